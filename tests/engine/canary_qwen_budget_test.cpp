// canary_qwen with the repetition guard off for the process (the switch is
// read once): a decoder that never ends runs to its budget and returns 18
// with the truncation note.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_canary_qwen.h"
#include "support/tiny_qwen3_asr.h"

namespace talvo::canary_qwen {
namespace {

const int g_guard_off = setenv("TALVO_NO_REPETITION_GUARD", "1", 1);

TEST(CanaryQwenBudget, RunsToTheBudgetAndKeepsEveryToken) {
    ASSERT_EQ(g_guard_off, 0);
    test::TinyCanaryQwen t;
    t.set_forced(test::ForcedOutput::loop({t.tokenizer().id("Hello")}));
    test::TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    test::CanaryModelPtr model = test::load_canary_qwen(t.write(dir.file("c.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    test::CanarySessionPtr session = test::canary_qwen_session(model.get());
    ASSERT_NE(session, nullptr);
    const std::vector<float> x = test::qwen_test_audio(16000);
    test::LogCapture log;
    ASSERT_EQ(talvo_run(session.get(), x.data(), static_cast<int>(x.size()), nullptr),
              TALVO_STATUS_OUTPUT_TRUNCATED);
    // 32 audio frames x 32 ms want 12 tokens; the floor of 256 applies.
    std::string want;
    for (int i = 0; i < 256; ++i) want += "Hello";
    EXPECT_EQ(talvo_full_text(session.get()), want);
    EXPECT_TRUE(
        log.contains("canary_qwen run: output truncated at 256 tokens — decode reached the "
                     "generation budget before end-of-stream; the transcript may be incomplete.",
                     2))
        << log.dump();
    const auto& s = *static_cast<const CanaryQwenSession*>(session.get());
    EXPECT_EQ(s.hit_limit, 1);
    EXPECT_EQ(s.repetition, 0);
    EXPECT_EQ(talvo_n_segments(session.get()), 1);
}

}  // namespace
}  // namespace talvo::canary_qwen
