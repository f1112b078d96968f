// canary_qwen runs through the C API on tiny models whose decoder output is
// forced: end of text, transcripts, the repetition stop, the room check,
// aborts, run parameters that steer nothing, cache reuse, the budget rule and
// the decode profile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "graph/causal_lm_run.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_canary_qwen.h"
#include "support/tiny_qwen3_asr.h"

namespace talvo::canary_qwen {
namespace {

using test::ForcedOutput;
using test::LogCapture;
using test::TempDir;
using test::TinyCanaryQwen;

// Runs the canary_qwen engine end to end through the public C API on tiny generated models, then
// checks both the returned text and the session internals. Rig writes a model into a temporary
// directory, loads it and opens one session. Each run feeds synthetic audio of a chosen sample
// count, and s() exposes the concrete session so a test can read the cache, embeddings and flags
// that a run leaves behind. The last tests call the budget helpers of graph/causal_lm_run directly
// and read the profile lines a run logs when the perf debug variable is set.
constexpr int kOneSecond = 16000;  // 251 frames -> 32 audio frames; T_prompt 8 + 32 + 5

// dir is declared first, so it is destroyed last, after session and model.
struct Rig {
    TempDir dir;
    test::CanaryModelPtr model;
    test::CanarySessionPtr session;

    // n_ctx reaches the session as given; with 0, LaterRunsReuseTheCache expects a 2048-entry
    // cache. A failed load leaves session null.
    explicit Rig(const TinyCanaryQwen& m, int32_t n_ctx = 0) {
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_canary_qwen(m.write(dir.file("c.gguf")), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        if (model) session = test::canary_qwen_session(model.get(), n_ctx);
    }
    // A null p means default parameters; n counts samples, not frames.
    talvo_status run(const talvo_run_params* p = nullptr, int n = kOneSecond) {
        const std::vector<float> x = test::qwen_test_audio(n);
        return talvo_run(session.get(), x.data(), static_cast<int>(x.size()), p);
    }
    // Valid only after the constructor has opened a session.
    CanaryQwenSession& s() { return *static_cast<CanaryQwenSession*>(session.get()); }
};

// The decoder emits these pieces in order and then ends; a default TinyCanaryQwen ends at once.
TinyCanaryQwen forced(const std::vector<std::string>& texts) {
    return test::forced_to_say<TinyCanaryQwen>(texts);
}

TEST(CanaryQwenRun, EndOfTextFirstGivesAnEmptyTranscriptOverTheWholeRecording) {
    Rig rig(TinyCanaryQwen{});
    ASSERT_NE(rig.session, nullptr);
    ASSERT_EQ(rig.run(), TALVO_STATUS_OK);
    talvo_session* s = rig.session.get();
    EXPECT_STREQ(talvo_full_text(s), "");
    ASSERT_EQ(talvo_n_segments(s), 1);
    talvo_segment seg;
    talvo_segment_init(&seg);
    ASSERT_EQ(talvo_get_segment(s, 0, &seg), TALVO_STATUS_OK);
    // Even with no words, the one segment spans all 16000 samples, from 0 to 1000 ms.
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 1000);
    EXPECT_EQ(rig.s().audio_emb.size(), 32u * 8u);
    // 45 prompt positions and no output token.
    EXPECT_EQ(rig.s().kv.n_filled, 45);
    EXPECT_EQ(rig.s().pos_table.size(), 63u * 8u);
}

TEST(CanaryQwenRun, ForcedTranscripts) {
    struct Case {
        std::vector<std::string> forced;
        const char* text;
    };
    const Case cases[] = {{{"Hello"}, "Hello"}, {{"Hello", " world", "."}, "Hello world."}};
    for (const Case& c : cases) {
        Rig rig(forced(c.forced));
        ASSERT_NE(rig.session, nullptr);
        EXPECT_EQ(rig.run(), TALVO_STATUS_OK);
        EXPECT_STREQ(talvo_full_text(rig.session.get()), c.text);
        EXPECT_STREQ(talvo_raw_text(rig.session.get()), c.text);
    }
}

TEST(CanaryQwenRun, RunParametersSteerNothing) {
    Rig rig(forced({"Hello", " world"}));
    ASSERT_NE(rig.session, nullptr);
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.language = "de";
    p.prompt = "Transcribe";
    EXPECT_EQ(rig.run(&p), TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(rig.session.get()), "Hello world");
}

TEST(CanaryQwenRun, RepetitionStops) {
    TinyCanaryQwen m;
    // One piece repeating forever never reaches end of text, so only the repetition guard can end
    // the run.
    m.set_forced(ForcedOutput::loop({m.tokenizer().id("Hello")}));
    Rig rig(m);
    ASSERT_NE(rig.session, nullptr);
    EXPECT_EQ(rig.run(), TALVO_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(rig.s().repetition, 1);
    EXPECT_EQ(rig.s().hit_limit, 1);
    EXPECT_EQ(talvo_n_segments(rig.session.get()), 1);
}

TEST(CanaryQwenRun, RoomForTheOutputWithinTheContext) {
    {
        // 32 + 13 = 45 prompt positions; the needed 301 is 45 + 256, the same sum BudgetRule
        // passes to pow2_capacity, so 300 falls one short.
        Rig rig(forced({"Hello"}), 300);
        ASSERT_NE(rig.session, nullptr);
        LogCapture log;
        EXPECT_EQ(rig.run(), TALVO_STATUS_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains(
            "canary_qwen run: input too long — 32 audio + 13 prompt tokens leave no room for "
            "output within the 300-token context (need 301). Shorten the audio (see "
            "talvo_capabilities.max_audio_ms) or split it into segments.",
            3))
            << log.dump();
        EXPECT_EQ(talvo_n_segments(rig.session.get()), 0);
        EXPECT_STREQ(talvo_full_text(rig.session.get()), "");
    }
    // Exactly 301 is enough: the bound is inclusive.
    Rig rig(forced({"Hello"}), 301);
    ASSERT_NE(rig.session, nullptr);
    EXPECT_EQ(rig.run(), TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(rig.session.get()), "Hello");
}

TEST(CanaryQwenRun, AbortIsAskedAtTheStart) {
    Rig rig(forced({"Hello"}));
    ASSERT_NE(rig.session, nullptr);
    int calls = 0;
    rig.s().abort_callback = [](void* user) {
        ++*static_cast<int*>(user);
        return true;
    };
    rig.s().abort_user_data = &calls;
    EXPECT_EQ(rig.run(), TALVO_STATUS_ABORTED);
    // A single ask, with mel still empty, means the callback runs before any features are
    // computed.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(rig.s().mel.empty());
}

TEST(CanaryQwenRun, LaterRunsReuseTheCache) {
    Rig rig(forced({"Hello"}));
    ASSERT_NE(rig.session, nullptr);
    const ggml_tensor* k = rig.s().kv.k;
    ASSERT_EQ(rig.run(), TALVO_STATUS_OK);
    ASSERT_EQ(rig.run(nullptr, kOneSecond / 2), TALVO_STATUS_OK);
    // The same key tensor after two runs of different lengths means the cache was not reallocated.
    EXPECT_EQ(rig.s().kv.k, k);
    EXPECT_EQ(rig.s().kv.n_ctx, 2048);
    // Half the samples give 16 audio frames: 8 + 16 + 5 = 29 positions.
    EXPECT_EQ(rig.s().kv.n_filled, 8 + 16 + 5);
    EXPECT_STREQ(talvo_full_text(rig.session.get()), "Hello");
}

TEST(CanaryQwenRun, BudgetRule) {
    // 80 ms per audio frame, 4096 positions.
    EXPECT_EQ(causal_lm::output_budget(125, 80.0, 4096, 140), 256);
    // 125 frames are 10 s and give 256; 750 frames are 60 s and give 720.
    EXPECT_EQ(causal_lm::output_budget(750, 80.0, 4096, 765), 720);
    EXPECT_EQ(causal_lm::effective_context(0, 4096), 4096);
    // A value of 0 takes the model's 4096, and 9000 is capped to it.
    EXPECT_EQ(causal_lm::effective_context(9000, 4096), 4096);
    EXPECT_EQ(causal_lm::pow2_capacity(45 + 256, 1024), 1024);
}

TEST(CanaryQwenRun, DecodeProfileLines) {
    test::EnvGuard env("TALVO_PERF_DEBUG", "1");
    Rig rig(forced({"Hello", " world", "."}));
    ASSERT_NE(rig.session, nullptr);
    LogCapture log;
    ASSERT_EQ(rig.run(), TALVO_STATUS_OK);
    EXPECT_TRUE(log.contains("[profile_decode] step graph: n_nodes=", 4)) << log.dump();
    const int ops = log.count("[profile_decode]   op ");
    EXPECT_GE(ops, 3);
    EXPECT_LE(ops, 12);
    // steps=3 matches the three forced pieces, and max_n_kv=1024 is BudgetRule's pow2_capacity
    // result for 45 + 256.
    EXPECT_TRUE(log.contains("[profile_decode] T_prompt=45 max_n_kv=1024 steps=3 use_flash=1", 4))
        << log.dump();
    EXPECT_TRUE(log.contains("[profile_decode] prefill_compute=", 4));
    EXPECT_TRUE(log.contains("[profile_decode] step totals: input_set=", 4));
    EXPECT_TRUE(log.contains("[profile_decode] per-step compute ms: mean=", 4));
    EXPECT_TRUE(log.contains("[profile_decode] per-step argmax_get ms: mean=", 4));
}

}  // namespace
}  // namespace talvo::canary_qwen
