// granite_speech with the repetition guard off for the process (the switch is
// read once): a self-looping decoder runs to its budget in single and batch
// runs and returns 18 with the truncation note; an end of text as the token
// after the last one allowed is no truncation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "arch/granite/granite.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_granite_speech.h"

namespace talvo::granite {
namespace {

const int g_guard_off = setenv("TALVO_NO_REPETITION_GUARD", "1", 1);

constexpr int kClip = 4000;  // 15 audio tokens: the budget is the 256 floor

struct Rig {
    test::TempDir dir;
    test::GraniteSpeechModelPtr model;
    test::GraniteSessionPtr session;
    explicit Rig(const test::TinyGraniteSpeech& t) {
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_granite_speech(t.write(dir.file("g.gguf")), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        if (model) session = test::granite_speech_session(model.get());
    }
    GraniteSession& s() { return *static_cast<GraniteSession*>(session.get()); }
};

TEST(GraniteSpeechBudget, SelfLoopRunsToTheBudget) {
    ASSERT_EQ(g_guard_off, 0);
    test::TinyGraniteSpeech t;
    const int32_t hello = t.id("Hello");
    t.set_forced(test::ForcedOutput::loop({hello}));
    Rig rig(t);
    ASSERT_NE(rig.session, nullptr);
    const std::vector<float> pcm = test::granite_test_audio(kClip);
    test::LogCapture log;
    EXPECT_EQ(talvo_run(rig.session.get(), pcm.data(), kClip, nullptr),
              TALVO_STATUS_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.contains("granite run: output truncated at 256 tokens", TALVO_LOG_WARN))
        << log.dump();
    EXPECT_EQ(rig.s().hit_limit, 1);
    EXPECT_EQ(rig.s().repetition, 0);
    std::string want;
    for (int i = 0; i < 256; ++i) want += "Hello";
    EXPECT_EQ(rig.s().text, want);

    const std::vector<float> other = test::granite_test_audio(6000, 2);
    const float* ptrs[] = {pcm.data(), other.data()};
    const int lengths[] = {kClip, 6000};
    ASSERT_EQ(run_batch(rig.session.get(), ptrs, lengths, 2, nullptr), TALVO_STATUS_OK);
    ASSERT_EQ(rig.s().batch_results.size(), 2u);
    for (const BatchResult& r : rig.s().batch_results) {
        EXPECT_EQ(r.status, TALVO_STATUS_OUTPUT_TRUNCATED);
        EXPECT_EQ(r.text, want);
    }
}

TEST(GraniteSpeechBudget, EndOfTextRightAfterTheLimitIsNoTruncation) {
    // 256 distinct tokens, then end of text as the 257th.
    test::TinyGraniteSpeech t;
    t.dec_hidden = 272;
    t.dec_heads = 2;
    t.dec_ffn = 272;
    std::vector<int32_t> ids;
    for (int32_t i = 1; i <= 256; ++i) ids.push_back(i);
    t.set_forced(test::ForcedOutput::sequence(ids, t.eos()));
    Rig rig(t);
    ASSERT_NE(rig.session, nullptr);
    const std::vector<float> pcm = test::granite_test_audio(kClip);
    test::LogCapture log;
    EXPECT_EQ(talvo_run(rig.session.get(), pcm.data(), kClip, nullptr), TALVO_STATUS_OK);
    EXPECT_FALSE(log.contains("output truncated")) << log.dump();
    EXPECT_EQ(rig.s().hit_limit, 0);
}

}  // namespace
}  // namespace talvo::granite
