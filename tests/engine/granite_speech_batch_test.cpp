// granite_speech batch runs on the shared batch driver: random decoder
// weights give the single runs' records, the timing line is the family's own,
// and the step graph serves a whole decode of several hundred steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/granite/granite.h"
#include "backend.h"
#include "support/audio_llm_batch.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/tiny_granite_speech.h"

namespace talvo::granite {
namespace {

using test::ForcedOutput;
using test::RunRecord;
using test::TinyGraniteSpeech;

constexpr int kClip = 4000;  // 0.25 s: 15 audio tokens

test::BatchRig rig_for(const TinyGraniteSpeech& m) {
    return test::BatchRig([m](const std::string& path) { return m.write(path); },
                          DEVICE_KIND_METAL);
}

GraniteSession& session_of(test::BatchRig& r) { return r.as<GraniteSession>(); }

TEST(GraniteSpeechBatchDriver, RandomDecoderGivesTheSingleRunsRecords) {
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        TinyGraniteSpeech m;
        m.matrix_type = type;
        m.edit_tensors = [](std::vector<test::TinyTensor>& t) {
            test::randomize_decoder(t, "dec.", 77, 0.6f);
        };
        test::BatchRig r = rig_for(m);
        ASSERT_NE(r.session, nullptr);
        const std::vector<std::vector<float>> pcm = {test::granite_test_audio(kClip, 1),
                                                     test::noise_audio(kClip, 2),
                                                     test::granite_test_audio(kClip, 3)};
        talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
        const std::vector<RunRecord> got = r.batch(pcm, nullptr, &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        EXPECT_EQ(session_of(r).kv_batched.n_seq, 3);  // the batched path ran
        const std::vector<RunRecord> want = r.singles(pcm);
        EXPECT_EQ(got, want);
        bool some_text = false;
        for (const RunRecord& w : want) some_text |= !w.raw.empty();
        EXPECT_TRUE(some_text);
    }
}

// 255 distinct tokens and end of text (the whole budget) decode in one step
// graph equal to the single runs, with the family's own timing line.
TEST(GraniteSpeechBatchDriver, LongDecodeAndTheTimingLine) {
    TinyGraniteSpeech m;
    m.dec_hidden = 264;  // room for 256 forced tokens
    m.dec_ffn = 264;
    std::vector<int32_t> ids;
    for (int32_t i = 1; i <= 255; ++i) ids.push_back(i);
    m.set_forced(ForcedOutput::sequence(ids, m.eos()));
    test::BatchRig r = rig_for(m);
    ASSERT_NE(r.session, nullptr);
    const std::vector<std::vector<float>> pcm = {test::granite_test_audio(kClip, 1),
                                                 test::granite_test_audio(6000, 2)};
    std::vector<RunRecord> got;
    {
        test::EnvGuard perf("TALVO_PERF_DEBUG", "1");
        test::LogCapture log;
        talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
        got = r.batch(pcm, nullptr, &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        EXPECT_TRUE(log.contains("granite run_batch: n=2 max_n_kv=1024 steps=256 max_T_prompt=",
                                 TALVO_LOG_DEBUG))
            << log.dump();
        EXPECT_TRUE(log.contains("(serial x2)  prefill=", TALVO_LOG_DEBUG));
        EXPECT_FALSE(log.contains("run_batch perf:"));
    }
    for (const BatchResult& b : session_of(r).batch_results) EXPECT_GT(b.decode_us, 0);
    ASSERT_EQ(got.size(), 2u);
    for (const RunRecord& g : got) {
        EXPECT_EQ(g.status, TALVO_STATUS_OK);
        EXPECT_FALSE(g.text.empty());
    }
    EXPECT_EQ(got, r.singles(pcm));
}

}  // namespace
}  // namespace talvo::granite
