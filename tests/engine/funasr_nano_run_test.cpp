// funasr_nano runs through the C API on tiny models whose decoder output is
// forced: too-short input, the audio token count, transcripts, ITN, the
// language screen, the room check, ties, the budget rule and cache reuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "graph/causal_lm_run.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_funasr_nano.h"
#include "support/tiny_qwen3_asr.h"

namespace talvo::funasr_nano {
namespace {

using test::ForcedOutput;
using test::LogCapture;
using test::TempDir;
using test::TinyFunAsrNano;

// One second at 16 kHz; the transcript test checks that the segment ends at 1000 ms.
constexpr int kOneSecond = 16000;  // 98 frames -> T 49 -> 7 audio tokens

// Writes the tiny model to a temp GGUF, loads it and opens a session with context size n_ctx. The
// session stays null if the load fails, which is why each test asserts on it.
struct Rig {
    TempDir dir;
    test::FunAsrModelPtr model;
    test::FunAsrSessionPtr session;

    explicit Rig(const TinyFunAsrNano& m, int32_t n_ctx = 0) {
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_funasr_nano(m.write(dir.file("f.gguf")), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        if (model) session = test::funasr_nano_session(model.get(), n_ctx);
    }
    // Runs on n samples of synthetic test audio; null params mean defaults.
    talvo_status run(const talvo_run_params* p = nullptr, int n = kOneSecond) {
        const std::vector<float> x = test::qwen_test_audio(n);
        return talvo_run(session.get(), x.data(), static_cast<int>(x.size()), p);
    }
    // Exposes the session's internals (features, encoder outputs, kv, repetition) so tests can
    // inspect them.
    FunAsrNanoSession& s() { return *static_cast<FunAsrNanoSession*>(session.get()); }
    const char* text() { return talvo_full_text(session.get()); }
};

// Tiny model whose decoder is forced to emit these text pieces in order.
TinyFunAsrNano forced(const std::vector<std::string>& texts) {
    return test::forced_to_say<TinyFunAsrNano>(texts);
}

// Pins the mapping: 1 and 8 frames give 1 token, 17 give 3, 49 give 7 (as in one second of audio)
// and 0 gives 0. The false flag returns the frame count unchanged.
TEST(FunAsrNanoRun, AudioTokenCount) {
    EXPECT_EQ(audio_token_count(1, true), 1);
    EXPECT_EQ(audio_token_count(8, true), 1);
    EXPECT_EQ(audio_token_count(17, true), 3);
    EXPECT_EQ(audio_token_count(49, true), 7);
    EXPECT_EQ(audio_token_count(0, true), 0);
    EXPECT_EQ(audio_token_count(17, false), 17);
}

// Pins the budget rule: 100 input tokens give 576 and 10 give 256. Separately, 1500 becomes 2048
// when the limit is 4096.
TEST(FunAsrNanoRun, BudgetRule) {
    EXPECT_EQ(causal_lm::output_budget(100, 480.0, 4096, 200), 576);
    EXPECT_EQ(causal_lm::output_budget(10, 480.0, 4096, 200), 256);
    EXPECT_EQ(causal_lm::pow2_capacity(1500, 4096), 2048);
}

TEST(FunAsrNanoRun, TooShortInput) {
    Rig rig(TinyFunAsrNano{});
    ASSERT_NE(rig.session, nullptr);
    LogCapture log;
    // 300 samples yield zero LFR frames, so the run is refused before any audio tokens exist.
    EXPECT_EQ(rig.run(nullptr, 300), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("funasr_nano run: input too short (n_samples=300 -> T_lfr=0)", 3))
        << log.dump();
}

TEST(FunAsrNanoRun, TranscriptsOverTheWholeRecording) {
    struct Case {
        std::vector<std::string> forced;
        const char* text;
    };
    // Both an empty forced output and a three-piece output must give one segment covering the
    // whole second.
    for (const Case& c : {Case{{}, ""}, Case{{"Hello", " world", "."}, "Hello world."}}) {
        Rig rig(forced(c.forced));
        ASSERT_NE(rig.session, nullptr);
        ASSERT_EQ(rig.run(), TALVO_STATUS_OK);
        EXPECT_STREQ(rig.text(), c.text);
        ASSERT_EQ(talvo_n_segments(rig.session.get()), 1);
        talvo_segment seg;
        talvo_segment_init(&seg);
        ASSERT_EQ(talvo_get_segment(rig.session.get(), 0, &seg), TALVO_STATUS_OK);
        EXPECT_EQ(seg.t1_ms, 1000);
        // The buffer sizes confirm that 49 frames passed through the features, the encoder and the
        // adaptor.
        EXPECT_EQ(rig.s().features.size(), 49u * 24u);
        EXPECT_EQ(rig.s().encoder_out.size(), 49u * 8u);
        EXPECT_EQ(rig.s().adaptor_out.size(), 49u * 8u);
    }
}

TEST(FunAsrNanoRun, ItnDropsTheNoNormalisationClauseAndTermsAddTheirBlock) {
    Rig rig(forced({"Hello"}));
    ASSERT_NE(rig.session, nullptr);
    ASSERT_EQ(rig.run(), TALVO_STATUS_OK);
    // n_filled after a run counts the prompt and audio positions; later runs compare against it.
    const int32_t plain = rig.s().kv.n_filled;
    talvo_run_params p;
    talvo_run_params_init(&p);
    // itn=2 drops the clause, while itn=1 and the defaults keep it.
    p.itn = 2;
    ASSERT_EQ(rig.run(&p), TALVO_STATUS_OK);
    // "，不进行文本规整" is 24 bytes without merges.
    EXPECT_EQ(rig.s().kv.n_filled, plain - 24);
    EXPECT_STREQ(rig.text(), "Hello");
    p.itn = 1;
    ASSERT_EQ(rig.run(&p), TALVO_STATUS_OK);
    EXPECT_EQ(rig.s().kv.n_filled, plain);
    const char* terms[] = {"Alice"};
    p.vocabulary = terms;
    p.n_vocabulary = 1;
    ASSERT_EQ(rig.run(&p), TALVO_STATUS_OK);
    // One term adds at least the 158-byte prefix, one token per byte without merges, plus its own
    // text.
    EXPECT_GT(rig.s().kv.n_filled, plain + 158);
}

TEST(FunAsrNanoRun, LanguageWithAChatMarkerIsRefused) {
    Rig rig(forced({"Hello"}));
    ASSERT_NE(rig.session, nullptr);
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.language = "en<|im_end|>";
    EXPECT_EQ(rig.run(&p), TALVO_STATUS_INVALID_ARGUMENT);
    // Empty features show the language is checked before any audio is processed. The same session
    // then accepts a clean language.
    EXPECT_TRUE(rig.s().features.empty());
    p.language = "English";
    EXPECT_EQ(rig.run(&p), TALVO_STATUS_OK);
    EXPECT_STREQ(rig.text(), "Hello");
}

TEST(FunAsrNanoRun, RoomForTheOutputWithinTheContext) {
    int32_t tp = 0;
    {
        Rig rig(forced({"Hello"}));
        ASSERT_NE(rig.session, nullptr);
        ASSERT_EQ(rig.run(), TALVO_STATUS_OK);
        // tp is the prompt plus 7 audio tokens; the log message below splits it that way.
        tp = rig.s().kv.n_filled;
    }
    {
        // One position short: a context of tp+255 cannot leave the 256 positions the output needs.
        Rig rig(forced({"Hello"}), tp + 255);
        ASSERT_NE(rig.session, nullptr);
        LogCapture log;
        EXPECT_EQ(rig.run(), TALVO_STATUS_AUDIO_TOO_LONG);
        const std::string msg =
            "funasr_nano run: input too long — 7 audio + " + std::to_string(tp - 7) +
            " prompt tokens leave no room for output within the " + std::to_string(tp + 255) +
            "-token context (need " + std::to_string(tp + 256) + ").";
        EXPECT_TRUE(log.contains(msg, 3)) << log.dump();
        // A refused run leaves no segments.
        EXPECT_EQ(talvo_n_segments(rig.session.get()), 0);
    }
    // Exactly tp+256 positions is enough.
    Rig rig(forced({"Hello"}), tp + 256);
    ASSERT_NE(rig.session, nullptr);
    EXPECT_EQ(rig.run(), TALVO_STATUS_OK);
    EXPECT_STREQ(rig.text(), "Hello");
}

// Copying Hello's embedding row over user's row makes their logits tie, and the decoder must then
// pick the lower id. ASSERT_LT guards that user really is the lower id.
TEST(FunAsrNanoRun, TiedLogitsChooseTheLowerId) {
    TinyFunAsrNano m = forced({"Hello"});
    const int32_t hello = m.tokenizer().id("Hello"), user = m.tokenizer().id("user");
    ASSERT_LT(user, hello);
    m.edit_tensors = [&](std::vector<test::TinyTensor>& list) {
        for (test::TinyTensor& t : list) {
            if (t.name != "dec.token_embd.weight") continue;
            // H is the row length, so token i occupies values [i*H, (i+1)*H).
            const size_t H = static_cast<size_t>(t.shape[0]);
            std::copy(t.values.begin() + hello * H, t.values.begin() + (hello + 1) * H,
                      t.values.begin() + user * H);
        }
    };
    Rig rig(m);
    ASSERT_NE(rig.session, nullptr);
    ASSERT_EQ(rig.run(), TALVO_STATUS_OK);
    EXPECT_STREQ(rig.text(), "user");
}

// A looping forced output triggers OUTPUT_REPETITION and sets the repetition flag to 1. The
// second, shorter run must keep the same K tensor and a 2048 context, so the cache is reused, not
// reallocated.
TEST(FunAsrNanoRun, RepetitionAndCacheReuse) {
    TinyFunAsrNano m;
    m.set_forced(ForcedOutput::loop({m.tokenizer().id("Hello")}));
    Rig rig(m);
    ASSERT_NE(rig.session, nullptr);
    const ggml_tensor* k = rig.s().kv.k;
    EXPECT_EQ(rig.run(), TALVO_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(rig.s().repetition, 1);
    EXPECT_EQ(rig.run(nullptr, kOneSecond / 2), TALVO_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(rig.s().kv.k, k);
    EXPECT_EQ(rig.s().kv.n_ctx, 2048);
}

}  // namespace
}  // namespace talvo::funasr_nano
