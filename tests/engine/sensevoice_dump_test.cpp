// Debug dumps of the sensevoice runs. TALVO_DUMP_DIR is latched per process,
// so this runs in its own executable; a second copy of it, started without
// dumps, gives the result to compare against.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/sensevoice/sensevoice.h"
#include "dump.h"
#include "support/dump_dir.h"
#include "support/tiny_sensevoice.h"

namespace talvo::sensevoice {
namespace {

namespace fs = std::filesystem;

// Holds the file path the child copy writes its log-probabilities to; its presence in the
// environment is also what marks a process as the child copy.
constexpr const char* kChildVar = "SENSEVOICE_DUMP_TEST_RESULT";

// In the child copy, dumps are latched off before the test environment
// switches them on.
const bool g_child = [] {
    // Without the variable this is the parent, and dumps stay as the test environment below sets
    // them.
    if (std::getenv(kChildVar) == nullptr) return false;
    ::unsetenv("TALVO_DUMP_DIR");
    dump_enabled();
    return true;
}();

// Registers the test environment that switches dumps on under "dumps"; it has no effect in the
// child, whose latch is already set.
const auto* const g_env = test::enable_dumps("dumps");

// Four blocks give encoders0.0 plus encoders.0 to .2, so the table's first, mid and last stages
// land on three distinct layers; three tp blocks do the same for the tp stack.
test::TinySenseVoice dump_model() {
    test::TinySenseVoice m;
    m.n_blocks = 4;  // three further layers: first, middle and last differ
    m.tp_blocks = 3;
    return m;
}

// Reads a dump's JSON sidecar whole; a missing file yields an empty string, so the stage search
// below fails rather than crashing.
std::string json_of(const std::string& name) {
    std::ifstream in(test::dump_path() / (name + ".json"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One model loaded from a tiny file written into the given directory, one session on it, and 9600
// samples of test audio with seed 21.
struct Rig {
    test::SenseVoiceModelPtr model;
    test::SenseVoiceSessionPtr session;
    std::vector<float> audio = test::sensevoice_audio(9600, 21);

    explicit Rig(const std::string& dir) {
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_sensevoice(dump_model().write(dir + "/m.gguf"), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        session = test::sensevoice_session(model.get());
    }
    // Casts to the family session type to reach log_probs, which every test compares against.
    SenseVoiceSession& s() { return *static_cast<SenseVoiceSession*>(session.get()); }
    // The family entry directly, so the session keeps its log-probabilities.
    talvo_status run_once() {
        talvo_run_params p;
        talvo_run_params_init(&p);
        // "yue" and itn choose the prefix rows that SingleRunWritesTheTable checks against the
        // embedding.
        p.language = "yue";
        p.itn = 1;
        return run(session.get(), audio.data(), static_cast<int>(audio.size()), &p);
    }
};

// Run by the child copy only: writes the log-probabilities of a run without
// dumps. Suites named *ChildProcess are left out of the ctest list.
TEST(SenseVoiceDumpChildProcess, RunWithoutDumps) {
    // The parent test launches this one in a separate process; run in the parent's own process, it
    // only skips.
    if (!g_child) GTEST_SKIP() << "started by ResultsEqualARunWithoutDumps";
    ASSERT_FALSE(dump_active());
    Rig rig(test::dump_temp_dir().path().string());
    ASSERT_EQ(rig.run_once(), TALVO_STATUS_OK);
    // Writes the raw floats in native byte order with no header; the parent reads back exactly as
    // many floats as its own run produced.
    std::ofstream out(std::getenv(kChildVar), std::ios::binary);
    out.write(reinterpret_cast<const char*>(rig.s().log_probs.data()),
              static_cast<std::streamsize>(rig.s().log_probs.size() * sizeof(float)));
}

TEST(SenseVoiceDump, SingleRunWritesTheTable) {
    if (g_child) GTEST_SKIP();
    ASSERT_TRUE(dump_active());
    Rig rig(test::dump_temp_dir().path().string());
    // Whatever the run prints to stderr is captured and dropped, so it stays out of the test
    // output.
    testing::internal::CaptureStderr();
    ASSERT_EQ(rig.run_once(), TALVO_STATUS_OK);
    testing::internal::GetCapturedStderr();

    // 9600 samples: 58 filterbank frames, 29 stacked frames, 33 with the prefix.
    const size_t T = 29, Tp = 33, D = 12, N = 8, V = 12;
    // For each dump name: the stage string its JSON must carry and its float count, e.g.
    // frontend.in is 29 × 12 = 348 floats and the encoder layers 33 × 8 = 264.
    const struct {
        const char* name;
        const char* stage;
        size_t floats;
    } table[] = {
        {"frontend.in", "frontend.in", T * D},
        {"frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn", T * D},
        {"enc.prefix.lid_emb", "encoder.prefix.lid", D},
        {"enc.prefix.event_emo_emb", "encoder.prefix.event_emo", 2 * D},
        {"enc.prefix.textnorm_emb", "encoder.prefix.textnorm", D},
        {"enc.input.with_prefix", "encoder.input.with_prefix", Tp * D},
        {"enc.embed.out", "encoder.embed.pos_added", Tp * D},
        {"enc.encoders0.0.out", "encoder.encoders0.0", Tp * N},
        {"enc.encoders.0.out", "encoder.encoders.0", Tp * N},
        {"enc.encoders.1.out", "encoder.encoders.mid", Tp * N},
        {"enc.encoders.2.out", "encoder.encoders.last", Tp * N},
        {"enc.after_norm.out", "encoder.after_norm", Tp * N},
        {"enc.tp_encoders.0.out", "encoder.tp_encoders.0", Tp * N},
        {"enc.tp_encoders.1.out", "encoder.tp_encoders.mid", Tp * N},
        {"enc.tp_encoders.2.out", "encoder.tp_encoders.last", Tp * N},
        {"enc.tp_norm.out", "encoder.tp_norm", Tp * N},
        {"ctc.logits.raw", "ctc.logits.raw", Tp * V},
        {"ctc.log_probs", "ctc.log_probs", Tp * V},
    };
    for (const auto& e : table) {
        SCOPED_TRACE(e.name);
        // read_dump returns the floats of the named dump; a wrong count means a wrong shape or a
        // missing file.
        EXPECT_EQ(test::read_dump(e.name).size(), e.floats);
        EXPECT_NE(json_of(e.name).find(std::string("\"stage\": \"") + e.stage + "\""),
                  std::string::npos)
            << json_of(e.name);
    }
    // The final dump must equal, bit for bit, what the session keeps.
    EXPECT_EQ(test::read_dump("ctc.log_probs"), rig.s().log_probs);

    // The prefix rows are the embedding rows of "yue" (7), event 1, emotion 2
    // and of inverse normalisation off (15).
    const std::vector<float> embed =
        test::find_tensor(dump_model().tensors(), "enc.embed.weight").values;
    // Row r of the prefix embedding, D floats from r × D; row(7) is floats 84 to 95.
    auto row = [&](size_t r) {
        return std::vector<float>(embed.begin() + static_cast<long>(r * D),
                                  embed.begin() + static_cast<long>((r + 1) * D));
    };
    EXPECT_EQ(test::read_dump("enc.prefix.lid_emb"), row(7));
    // The event/emotion dump is two rows back to back: row 1, then row 2, 24 floats in all.
    std::vector<float> event_emo = row(1);
    const std::vector<float> emo = row(2);
    event_emo.insert(event_emo.end(), emo.begin(), emo.end());
    EXPECT_EQ(test::read_dump("enc.prefix.event_emo_emb"), event_emo);
    EXPECT_EQ(test::read_dump("enc.prefix.textnorm_emb"), row(15));
}

// Compares exactly, so writing dumps must not change a single float of the result.
TEST(SenseVoiceDump, ResultsEqualARunWithoutDumps) {
    if (g_child) GTEST_SKIP();
    Rig rig(test::dump_temp_dir().path().string());
    testing::internal::CaptureStderr();
    ASSERT_EQ(rig.run_once(), TALVO_STATUS_OK);
    testing::internal::GetCapturedStderr();

    const fs::path result = test::dump_temp_dir().path() / "child.f32";
    // Reads the running executable's path through /proc, so this test depends on Linux.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The shell prefix sets the variable for the child alone; the filter runs just the child test,
    // and its output is discarded.
    const std::string cmd =
        std::string(kChildVar) + "='" + result.string() + "' '" + self +
        "' --gtest_filter=SenseVoiceDumpChildProcess.RunWithoutDumps >/dev/null 2>&1";
    // A nonzero status covers both a failed child test and a child that could not start.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(result, std::ios::binary);
    // Sized from the parent's run; if the child wrote fewer floats, the read comes up short and
    // in.good() fails.
    std::vector<float> plain(rig.s().log_probs.size());
    in.read(reinterpret_cast<char*>(plain.data()),
            static_cast<std::streamsize>(plain.size() * sizeof(float)));
    ASSERT_TRUE(in.good());
    EXPECT_EQ(plain, rig.s().log_probs);
}

TEST(SenseVoiceDump, BatchNamesEachUtterance) {
    if (g_child) GTEST_SKIP();
    Rig rig(test::dump_temp_dir().path().string());
    // 9600 and 6400 samples give 29 and 19 stacked frames.
    const std::vector<float> a = test::sensevoice_audio(9600, 1),
                             b = test::sensevoice_audio(6400, 2);
    const float* pcm[2] = {a.data(), b.data()};
    const int n[2] = {9600, 6400};
    testing::internal::CaptureStderr();
    // Goes through the architecture table with null run params, which the batch path must accept.
    ASSERT_EQ(find_arch_ops("sensevoice")->run_batch(rig.session.get(), pcm, n, 2, nullptr),
              TALVO_STATUS_OK);
    testing::internal::GetCapturedStderr();
    // 29 and 19 stacked frames; the batch pads both to 33 rows with the prefix.
    const size_t V = 12, rows[2] = {33, 23};
    for (size_t i = 0; i < 2; ++i) {
        // Batch dumps add a .b<index> suffix per utterance but keep the plain ctc.log_probs stage.
        const std::string name = "ctc.log_probs.b" + std::to_string(i);
        const std::vector<float> got = test::read_dump(name);
        ASSERT_EQ(got.size(), rows[i] * V) << name;
        // The session holds the padded batch with a stride of 33 × V per utterance; utterance 1
        // starts at float 396, and only its first 23 × 12 = 276 floats, the unpadded rows, are in
        // the dump.
        const float* slice = rig.s().log_probs.data() + i * 33 * V;
        EXPECT_EQ(got, std::vector<float>(slice, slice + rows[i] * V)) << name;
        EXPECT_NE(json_of(name).find("\"stage\": \"ctc.log_probs\""), std::string::npos);
    }
}

}  // namespace
}  // namespace talvo::sensevoice
