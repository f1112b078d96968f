// TALVO_DUMP_DIR is read once per process: this program holds the dump tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "support/tiny_ecapa.h"
#include "support/tiny_granite.h"

namespace {

namespace fs = std::filesystem;
namespace g5 = talvo::granite5_ctc;

// Builds a four-block model with subsampling at block 1 and self-conditioning after block 2, runs
// one 16000-sample clip, and then checks which named .f32 files land in the dump directory.
TEST(Granite5CtcDump, NamesOfSingleAndBatchRuns) {
    talvo::test::TempDir dir;
    const fs::path dumps = dir.path() / "dumps";
    fs::create_directories(dumps);
    // The guard sets the variable before the model loads or runs, so the dump directory is already
    // in place when the engine reads it.
    talvo::test::EnvGuard env("TALVO_DUMP_DIR", dumps.string());
    talvo::test::TinyGranite5Ctc t;
    t.n_layers = 4;
    t.subsample_layers = {1};
    t.self_cond_layer = 2;
    talvo_status st = TALVO_STATUS_OK;
    auto model = talvo::test::load_model_file(t.write(dir.file("m.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    auto session = talvo::test::granite_session(model.get());
    ASSERT_TRUE(session);
    const std::vector<float> x(16000, 0.05f);
    ASSERT_EQ(talvo_run(session.get(), x.data(), 16000, nullptr), TALVO_STATUS_OK);
    // A dump point counts as written when its name plus ".f32" exists directly under the dump
    // directory.
    auto has = [&](const std::string& name) { return fs::exists(dumps / (name + ".f32")); };
    for (int b = 0; b < 4; ++b) {
        EXPECT_TRUE(has("enc.block." + std::to_string(b) + ".out")) << b;
        for (const char* p : {"post_ff1", "post_attn", "post_conv", "post_ff2"}) {
            // Intermediate points up to the last subsampling block + 1.
            EXPECT_EQ(has("enc.block." + std::to_string(b) + "." + p), b <= 2) << b << p;
        }
    }
    // The two enc.ctc.mid_* dumps come from self-conditioning, which this model enables after
    // block 2.
    for (const char* n : {"enc.input_linear.out", "enc.ctc.mid_logits", "enc.ctc.mid_injection",
                          "enc.out", "enc.ctc_logits", "dec.ctc_logits"}) {
        EXPECT_TRUE(has(n)) << n;
    }
    // A batch of two that shares one buffer, with the second utterance using only its first 8000
    // samples; run_batch returns 0 on success.
    const float* samples[] = {x.data(), x.data()};
    const int counts[] = {16000, 8000};
    ASSERT_EQ(g5::kArchDescriptor.run_batch(session.get(), samples, counts, 2, nullptr), 0);
    // Batched runs write the decoder logits once per utterance, with a .b<index> suffix.
    EXPECT_TRUE(has("dec.ctc_logits.b0"));
    EXPECT_TRUE(has("dec.ctc_logits.b1"));
}

}  // namespace
