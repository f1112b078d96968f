// voxtral_realtime batch runs through the family's entry: batched == single
// offline runs for recordings of different lengths, per-recording statuses,
// the serial road, the batched cache's reuse and aborts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_voxtral_realtime.h"

namespace talvo::voxtral_realtime {
namespace {

using test::ForcedOutput;
using test::LogCapture;
using test::TinyVoxtralRealtime;

using Fixture = test::VrFixture;

// kv_type 1 selects an F32 decoder cache. The session test in the load file shows that 1 gives F32
// and that 0 and 2 give F16.
Fixture open(const TinyVoxtralRealtime& t, int32_t kv_type = 1) {
    return test::open_voxtral_realtime(t, kv_type);
}

// Holds one synthetic recording per requested length. Each recording uses seed i + 3, so the
// recordings differ from one another. The pointer and count arrays are laid out the way run_batch
// takes them.
struct Batch {
    std::vector<std::vector<float>> audio;
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    explicit Batch(const std::vector<int>& lengths) {
        for (size_t i = 0; i < lengths.size(); ++i) {
            audio.push_back(test::vr_test_audio(lengths[i], static_cast<uint32_t>(i + 3)));
        }
        for (size_t i = 0; i < audio.size(); ++i) {
            // A zero length is passed as a null pointer with count 0. run_batch reports that entry
            // as INVALID_ARGUMENT and still runs the other recordings.
            ptrs.push_back(lengths[i] > 0 ? audio[i].data() : nullptr);
            counts.push_back(lengths[i]);
        }
    }
    // Clearing batch_results first means the test reads only this run's entries. A run that
    // appends nothing, such as an abort in a shared step, therefore leaves the vector empty.
    talvo_status run(Fixture& f) {
        f.s().batch_results.clear();
        return run_batch(f.session.get(), ptrs.data(), counts.data(), static_cast<int>(ptrs.size()),
                         nullptr);
    }
};

// One offline run on the same session, used as the reference for a batched entry. It replaces the
// session's last-run text, which the caller then reads through talvo_full_text.
std::string single(Fixture& f, const std::vector<float>& x) {
    EXPECT_EQ(talvo_run(f.session.get(), x.data(), static_cast<int>(x.size()), nullptr),
              TALVO_STATUS_OK);
    return talvo_raw_text(f.session.get());
}

TEST(VoxtralRealtimeBatch, BatchedEqualsSingleRunsForDifferentLengths) {
    TinyVoxtralRealtime t;
    t.random_decoder = true;
    Fixture f = open(t);
    Batch b({4000, 9000, 0, 6000});
    ASSERT_EQ(b.run(f), TALVO_STATUS_OK);
    // A non-null batched K tensor shows the batched path ran. On the serial path, used when flash
    // is off, it stays null.
    ASSERT_NE(f.s().kv_batched.k, nullptr);  // the batched road
    const std::vector<BatchResult> got = f.s().batch_results;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2].status, TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(got[2].has_result, 0);
    for (size_t i : {0u, 1u, 3u}) {
        EXPECT_EQ(got[i].status, TALVO_STATUS_OK) << i;
        // single() runs here, inside the loop, so the talvo_full_text read on the next line is the
        // text of this recording's own single run.
        EXPECT_EQ(got[i].raw_text, single(f, b.audio[i])) << i;
        EXPECT_EQ(got[i].text, std::string(talvo_full_text(f.session.get()))) << i;
        ASSERT_EQ(got[i].segments.size(), 1u);
        // At 16000 samples per second there are 16 samples per millisecond. For example, 4000
        // samples end at 250 ms.
        EXPECT_EQ(got[i].segments[0].t1_ms, b.counts[i] / 16);
    }
    EXPECT_NE(got[0].raw_text.size(), got[1].raw_text.size());  // each to its own end
}

TEST(VoxtralRealtimeBatch, EachRecordingStopsAtItsEndOfText) {
    TinyVoxtralRealtime t;
    // Both recordings are forced to emit the same two tokens and then end-of-text. The expected
    // text is identical even though one recording is four times longer.
    t.set_forced(ForcedOutput::sequence({t.id(" Hello"), t.id(" world")}, t.eos()));
    Fixture f = open(t);
    Batch b({3000, 12000});
    ASSERT_EQ(b.run(f), TALVO_STATUS_OK);
    for (const BatchResult& r : f.s().batch_results) {
        EXPECT_EQ(r.status, TALVO_STATUS_OK);
        EXPECT_EQ(r.text, "Hello world");
    }
}

TEST(VoxtralRealtimeBatch, StatusesWithoutAudioAndAtThePositionCap) {
    TinyVoxtralRealtime t;
    // With a 150-position cap, 16000 samples (198 audio tokens, per the logged message) are over
    // the limit, while 1000 samples fit.
    t.dec_max_positions = 150;
    t.set_forced(ForcedOutput::sequence({t.id(" Hello")}, t.eos()));
    Fixture f = open(t);
    Batch empty({0, 0});
    ASSERT_EQ(empty.run(f), TALVO_STATUS_OK);
    ASSERT_EQ(f.s().batch_results.size(), 2u);
    // Both empty recordings get a per-entry status, and the call as a whole still returns OK.
    for (const BatchResult& r : f.s().batch_results) EXPECT_EQ(r.status, 1);
    // The capture is opened before the over-long run so that its message is recorded.
    LogCapture log;
    Batch b({16000, 1000});
    ASSERT_EQ(b.run(f), TALVO_STATUS_OK);
    ASSERT_EQ(f.s().batch_results.size(), 2u);
    EXPECT_EQ(f.s().batch_results[0].status, TALVO_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(
        log.contains("voxtral_realtime run_batch: utterance 0 input too long — 198 audio "
                     "tokens exceed the model's 150-token absolute position cap"))
        << log.dump();
    // Only the over-long recording fails; the short one in the same batch still decodes.
    EXPECT_EQ(f.s().batch_results[1].status, TALVO_STATUS_OK);
    EXPECT_EQ(f.s().batch_results[1].text, "Hello");
}

TEST(VoxtralRealtimeBatch, TheBatchedCacheIsKeptUntilTheCountOrTheLengthGrows) {
    TinyVoxtralRealtime t;
    Fixture f = open(t);
    Batch two({4000, 5000});
    ASSERT_EQ(two.run(f), TALVO_STATUS_OK);
    const ggml_tensor* k = f.s().kv_batched.k;
    // After a batch of two short recordings, the batched cache holds two sequences with 1024 rows
    // each.
    EXPECT_EQ(f.s().kv_batched_n, 2);
    EXPECT_EQ(f.s().kv_batched_capacity, 1024);
    ASSERT_EQ(two.run(f), TALVO_STATUS_OK);
    // Running the same batch again keeps the same K tensor, so the cache was not reallocated.
    EXPECT_EQ(f.s().kv_batched.k, k);
    Batch three({4000, 5000, 3000});
    ASSERT_EQ(three.run(f), TALVO_STATUS_OK);
    EXPECT_EQ(f.s().kv_batched_n, 3);
    Batch longer({4000, 1000 * 128});  // 1073 audio tokens
    // 1073 audio tokens do not fit in 1024 rows, so the capacity rises to 2048.
    ASSERT_EQ(longer.run(f), TALVO_STATUS_OK);
    EXPECT_EQ(f.s().kv_batched_capacity, 2048);
}

// Counts abort polls. The callback returns false on calls 1 to at - 1 and true on call `at` and
// every call after it.
struct AbortAt {
    int calls = 0;
    int at = 0;
    static bool cb(void* p) {
        auto* a = static_cast<AbortAt*>(p);
        return ++a->calls >= a->at;
    }
};

TEST(VoxtralRealtimeBatch, AnAbortInASharedStepAppendsNothing) {
    TinyVoxtralRealtime t;
    t.random_decoder = true;
    Fixture f = open(t);
    // With at = 5, the first four polls pass and the fifth aborts. No per-recording result may be
    // appended, and the whole run reports ABORTED.
    AbortAt a{0, 5};  // the fifth batched step
    f.s().abort_callback = &AbortAt::cb;
    f.s().abort_user_data = &a;
    Batch b({4000, 5000});
    EXPECT_EQ(b.run(f), TALVO_STATUS_ABORTED);
    EXPECT_TRUE(f.s().batch_results.empty());
}

TEST(VoxtralRealtimeBatch, WithoutFlashTheSerialRoadKeepsEarlierResultsOnAbort) {
    // TALVO_NO_FLASH turns decoder flash off. The batched graphs refuse to build without flash, so
    // run_batch takes the serial path and kv_batched.k stays null.
    test::EnvGuard env("TALVO_NO_FLASH", "1");
    TinyVoxtralRealtime t;
    t.set_forced(ForcedOutput::sequence({t.id(" Hello")}, t.eos()));
    Fixture f = open(t);
    Batch b({4000, 0, 5000});
    ASSERT_EQ(b.run(f), TALVO_STATUS_OK);
    EXPECT_EQ(f.s().kv_batched.k, nullptr);
    ASSERT_EQ(f.s().batch_results.size(), 3u);
    EXPECT_EQ(f.s().batch_results[0].text, "Hello");
    EXPECT_EQ(f.s().batch_results[1].status, TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(f.s().batch_results[2].text, "Hello");
    // Stops once the first result is in: the second recording is aborted.
    f.s().abort_callback = [](void* p) { return !static_cast<Session*>(p)->batch_results.empty(); };
    f.s().abort_user_data = &f.s();
    EXPECT_EQ(b.run(f), TALVO_STATUS_ABORTED);
    ASSERT_EQ(f.s().batch_results.size(), 1u);
    EXPECT_EQ(f.s().batch_results[0].text, "Hello");
}

}  // namespace
}  // namespace talvo::voxtral_realtime
