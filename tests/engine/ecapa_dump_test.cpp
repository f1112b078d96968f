// ecapa_tdnn with tensor dumps: the dump switch is latched once per process,
// so the dumping run happens in a child process and the parent compares it
// with its own run without dumps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "dump.h"
#include "support/env_guard.h"
#include "support/gguf_builder.h"
#include "support/temp_dir.h"
#include "support/tiny_ecapa.h"

namespace {

namespace fs = std::filesystem;
using talvo::test::GgufBuilder;

// Carries the parent's temp directory into the re-run child; its presence is how a process knows
// it is the child.
constexpr const char* kSharedDirVar = "TALVO_ECAPA_DUMP_TEST_DIR";
// With the tiny model's hop of 16, 2400 / 16 + 1 = 151 frames, the T used below.
constexpr size_t kSamples = 2400;  // 151 frames

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> read_f32(const fs::path& p) {
    const std::string bytes = read_file(p);
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

// Loads the model and identifies the test recording; empty on failure.
std::vector<float> identify(const std::string& model_path) {
    // Any load or identify failure returns an empty vector, which the child turns into exit code 1
    // and the parent's size check catches.
    talvo_status st = TALVO_STATUS_OK;
    auto model = talvo::test::load_model_file(model_path, &st);
    if (st != TALVO_STATUS_OK) return {};
    const talvo::LangIdOps* ops = talvo::find_arch_ops("ecapa_tdnn")->langid_ops;
    std::unique_ptr<talvo_langid_session> s(ops->create_session(model.get()));
    s->model = model.get();
    s->n_threads = 2;
    const std::vector<float> pcm = talvo::test::ecapa_test_signal(kSamples, 11);
    std::vector<float> scores;
    if (ops->identify(s.get(), pcm.data(), static_cast<int>(pcm.size()), &scores) != 0) return {};
    return scores;
}

TEST(EcapaDump, DumpsOnAndOffGiveTheSameScores) {
    // The child re-runs this test from the start in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* inherited = std::getenv(kSharedDirVar);
    std::optional<talvo::test::TempDir> own;
    // Only the parent creates a TempDir; the child reuses the parent's directory through
    // kSharedDirVar.
    if (inherited == nullptr) own.emplace();
    const fs::path shared = inherited != nullptr ? fs::path(inherited) : own->path();
    const std::string model_path = (shared / "m.gguf").string();
    const fs::path dump_dir = shared / "dumps";

    talvo::test::EnvGuard env;
    // Only the parent builds the model and exports the directory; unsetting TALVO_DUMP_DIR keeps
    // its own identify run below latched off, while the child sets the variable before its first
    // dump call.
    if (inherited == nullptr) {
        GgufBuilder b;
        talvo::test::add_tiny_ecapa(b);
        b.write(model_path);
        env.set(kSharedDirVar, shared.string()).unset("TALVO_DUMP_DIR");
    }

    // The child hands its scores to the parent through scores_on.f32 and leaves with _exit, with
    // code 0 only if it got scores and dumping is active.
    EXPECT_EXIT(
        {
            fs::create_directories(dump_dir);
            ::setenv("TALVO_DUMP_DIR", dump_dir.c_str(), 1);
            const std::vector<float> scores = identify(model_path);
            std::ofstream out(shared / "scores_on.f32", std::ios::binary);
            out.write(reinterpret_cast<const char*>(scores.data()),
                      static_cast<std::streamsize>(scores.size() * sizeof(float)));
            out.close();
            ::_exit(scores.empty() || !talvo::dump_active() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");

    const std::vector<float> off = identify(model_path);
    EXPECT_FALSE(talvo::dump_active());
    ASSERT_EQ(off.size(), 3u);
    // Bit-exact equality: dumping must not change the result.
    EXPECT_EQ(read_f32(shared / "scores_on.f32"), off);

    // T frames, M mels, C block channels and C3 = 3 x C MFA channels, matching the tiny model's 32
    // and 96.
    const int64_t T = 151, M = 8, C = 32, C3 = 96;
    const nlohmann::json mel = nlohmann::json::parse(read_file(dump_dir / "fe.mel.json"));
    EXPECT_EQ(mel["shape"], nlohmann::json::array({T, M}));
    EXPECT_EQ(mel["stage"], "frontend");

    struct Expect {
        const char* name;
        size_t count;
        const char* stage;
    };
    // asp.out holds 2 x C3 = 192 values and the raw logits hold 3, one per label.
    const Expect expected[] = {
        {"enc.blk.0.out", C * T, "encoder"},
        {"enc.blk.1.tdnn1.out", C * T, "encoder"},
        {"enc.blk.1.res2.out", C * T, "encoder"},
        {"enc.blk.1.se.out", C * T, "encoder"},
        {"enc.blk.1.out", C * T, "encoder"},
        {"enc.blk.2.out", C * T, "encoder"},
        {"enc.blk.3.out", C * T, "encoder"},
        {"enc.mfa.out", C3 * T, "encoder"},
        {"enc.asp.attn_logits", C3 * T, "encoder"},
        {"enc.asp.out", 2 * C3, "encoder"},
        {"enc.emb", 32, "encoder"},
        {"cls.hidden", 32, "classifier"},
        {"cls.logits_raw", 3, "classifier"},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.name);
        const fs::path f32 = dump_dir / (std::string(e.name) + ".f32");
        ASSERT_TRUE(fs::exists(f32));
        EXPECT_EQ(fs::file_size(f32), e.count * sizeof(float));
        const nlohmann::json j =
            nlohmann::json::parse(read_file(dump_dir / (std::string(e.name) + ".json")));
        EXPECT_EQ(j["stage"], e.stage);
    }
    // The raw logits dump equals the scores identify returns.
    EXPECT_EQ(read_f32(dump_dir / "cls.logits_raw.f32"), off);

    // Res2 chunk 0 passes through: the first C/8 channels of the Res2 output
    // equal those of the first TDNN's output, the rest differ.
    const std::vector<float> u = read_f32(dump_dir / "enc.blk.1.tdnn1.out.f32");
    const std::vector<float> r = read_f32(dump_dir / "enc.blk.1.res2.out.f32");
    ASSERT_EQ(u.size(), r.size());
    bool rest_differs = false;
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t c = 0; c < C; ++c) {
            const size_t i = static_cast<size_t>(t * C + c);
            if (c < C / 8) {
                ASSERT_EQ(r[i], u[i]) << t << "," << c;
            } else {
                rest_differs = rest_differs || r[i] != u[i];
            }
        }
    }
    EXPECT_TRUE(rest_differs);
}

}  // namespace
