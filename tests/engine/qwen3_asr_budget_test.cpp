// qwen3_asr with the repetition guard off for the process (the switch is read
// once): a decoder that never ends runs to its budget and returns 18 with the
// truncation note.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "backend.h"
#include "support/audio_llm_batch.h"
#include "support/device_kind_seam.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_qwen3_asr.h"

namespace talvo::qwen3_asr {
namespace {

// The setenv call runs during static initialization, before any test body, so the repetition guard
// sees the switch when it reads it; keeping the return value lets each test assert that the
// variable was really set.
const int g_guard_off = setenv("TALVO_NO_REPETITION_GUARD", "1", 1);

TEST(Qwen3AsrBudget, RunsToTheBudgetAndKeepsEveryToken) {
    ASSERT_EQ(g_guard_off, 0);
    test::TinyQwen3Asr t;
    // A forced loop of the single "Hello" id never produces end-of-stream, so only the generation
    // budget can stop decoding.
    t.set_forced(test::ForcedOutput::loop({t.tokenizer().id("Hello")}));
    test::TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    test::QwenModelPtr model = test::load_qwen3_asr(t.write(dir.file("q.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    test::QwenSessionPtr session = test::qwen3_asr_session(model.get());
    ASSERT_NE(session, nullptr);
    const std::vector<float> x = test::qwen_test_audio(8000);
    test::LogCapture log;
    ASSERT_EQ(talvo_run(session.get(), x.data(), static_cast<int>(x.size()), nullptr),
              TALVO_STATUS_OUTPUT_TRUNCATED);
    // 32 audio tokens x 16 ms want 6 tokens; the floor of 256 applies.
    std::string want;
    for (int i = 0; i < 256; ++i) want += "Hello";
    EXPECT_EQ(talvo_full_text(session.get()), want);
    EXPECT_TRUE(
        log.contains("qwen3_asr run: output truncated at 256 tokens — decode reached "
                     "the generation budget before end-of-stream; the transcript may be "
                     "incomplete.",
                     2))
        << log.dump();
    // The session's counters show why decoding stopped: hit_limit counts the budget stop, and
    // repetition stays 0 because the guard is off.
    const auto& s = *static_cast<const QwenAsrSession*>(session.get());
    EXPECT_EQ(s.hit_limit, 1);
    EXPECT_EQ(s.repetition, 0);
    // Running to the budget still leaves the whole transcript in one segment.
    EXPECT_EQ(talvo_n_segments(session.get()), 1);
}

TEST(Qwen3AsrBudget, BatchedSequencesStopAtTheBudgetWith18) {
    ASSERT_EQ(g_guard_off, 0);
    test::TinyQwen3Asr t;
    t.set_forced(test::ForcedOutput::loop({t.tokenizer().id("Hello")}));
    test::TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    const std::string path = t.write(dir.file("q.gguf"));
    test::QwenModelPtr model;
    {
        // The device-kind seam is held only for the load, so the model is loaded under the Metal
        // device kind and the seam ends with the block.
        test::ScopedDeviceKind seam(DEVICE_KIND_METAL);
        model = test::load_qwen3_asr(path, &st);
    }
    ASSERT_EQ(st, TALVO_STATUS_OK);
    test::QwenSessionPtr session = test::qwen3_asr_session(model.get());
    const std::vector<std::vector<float>> pcm = {test::qwen_test_audio(8000),
                                                 test::noise_audio(8000, 5)};
    const std::vector<test::RunRecord> got =
        test::batch_items(model.get(), session.get(), pcm, nullptr, &st);
    // The batch call itself reports OK; truncation shows up per item in each RunRecord's status.
    EXPECT_EQ(st, TALVO_STATUS_OK);
    EXPECT_EQ(session->hit_limit, 1);
    ASSERT_EQ(got.size(), 2u);
    std::string want;
    for (int i = 0; i < 256; ++i) want += "Hello";
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].status, TALVO_STATUS_OUTPUT_TRUNCATED);
        EXPECT_EQ(got[i].text, want);
        // Each batched record must equal a run of the same audio on its own, so batching two
        // truncated sequences changes neither text nor status.
        EXPECT_EQ(got[i], test::single_item(model.get(), session.get(), pcm[i], nullptr));
    }
}

}  // namespace
}  // namespace talvo::qwen3_asr
