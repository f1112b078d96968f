/*
 * Tests the batch helpers that push several utterances through one session and leave one
 * BatchResult per utterance in session.batch_results. snapshot_result copies the session's current
 * output, status and timings into a record. run_batch_serially calls a per-utterance callable for
 * each input, clearing per-utterance session state before each call and appending a record after
 * it. decode_batch_items does the same for items that share one encoder output, handing each item
 * its own slice and a share of the shared timings. Abort paths are driven through the session's
 * abort_callback and abort_user_data, with AbortAt choosing which poll trips.
 */
#include "batch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "session.h"

namespace {

// Abort callback that answers true from the given check on (0-based).
struct AbortAt {
    // Index of the first poll that answers true: with at = 2, polls 0 and 1 return false and poll
    // 2 returns true.
    int at;
    int checks = 0;
    // Fits the callback shape, which takes only an opaque user pointer. The post-increment
    // compares the count before bumping it, so checks also ends up holding how many times the loop
    // polled.
    static bool fn(void* user) {
        auto* self = static_cast<AbortAt*>(user);
        return self->checks++ >= self->at;
    }
};

// Fills every output field, with one entry in each of the four arrays, so a copied record can be
// told apart from an empty one. raw_text differs from text by a trailing "!" so the two fields
// cannot be swapped unnoticed.
void store_result(talvo_session& s, const std::string& text) {
    s.text = text;
    s.raw_text = text + "!";
    s.language = "en";
    s.tokens.push_back({});
    s.words.push_back({});
    s.segments.push_back({});
    s.speaker_segments.push_back({});
    s.returned_timestamps = 3;
    s.has_result = 1;
}

// A record that carries only its status: no text, no array entries, no timestamps, has_result 0
// and the three timings summing to 0.
void expect_empty(const talvo::BatchResult& r, talvo_status status) {
    EXPECT_EQ(r.status, status);
    EXPECT_TRUE(r.tokens.empty() && r.words.empty() && r.segments.empty() &&
                r.speaker_segments.empty());
    EXPECT_TRUE(r.text.empty() && r.raw_text.empty() && r.language.empty());
    EXPECT_EQ(r.returned_timestamps, 0);
    EXPECT_EQ(r.has_result, 0);
    EXPECT_EQ(r.mel_us + r.encode_us + r.decode_us, 0);
}

// The snapshot keeps the result even though the status is not OK.
TEST(Snapshot, CopiesResultStatusAndTimes) {
    talvo_session s;
    store_result(s, "hi");
    s.mel_us = 1;
    s.encode_us = 2;
    s.decode_us = 3;
    const talvo::BatchResult r = talvo::snapshot_result(&s, TALVO_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(r.status, TALVO_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(r.text, "hi");
    EXPECT_EQ(r.raw_text, "hi!");
    EXPECT_EQ(r.language, "en");
    // One entry in each of the four arrays gives 4.
    EXPECT_EQ(r.tokens.size() + r.words.size() + r.segments.size() + r.speaker_segments.size(), 4u);
    EXPECT_EQ(r.returned_timestamps, 3);
    EXPECT_EQ(r.has_result, 1);
    EXPECT_EQ(r.mel_us, 1);
    EXPECT_EQ(r.encode_us, 2);
    EXPECT_EQ(r.decode_us, 3);
}

// Input 2 is a null pointer and input 1 has a count of 0. Both get an INVALID_ARGUMENT record with
// nothing else in it, and the callable only ever sees the counts 4 and 2.
TEST(RunBatchSerially, MissingInputGetsStatusOneAndTheRestStillRuns) {
    talvo_session s;
    s.batch_results.resize(1);  // earlier records are kept
    const float pcm[4] = {};
    const float* samples[] = {pcm, pcm, nullptr, pcm};
    const int counts[] = {4, 0, 4, 2};
    std::vector<int> seen;
    const auto rc = talvo::run_batch_serially(&s, samples, counts, 4, [&](const float*, int n) {
        EXPECT_EQ(s.has_result, 0);  // reset before every utterance
        EXPECT_EQ(s.hit_limit, 0);
        EXPECT_EQ(s.repetition, 0);
        EXPECT_EQ(s.mel_us, 0);
        seen.push_back(n);
        store_result(s, "u" + std::to_string(seen.size()));
        // Leaving these flags and timings nonzero lets the checks at the top of the next call
        // prove that the loop clears them between utterances.
        s.hit_limit = 1;
        s.repetition = 1;
        s.mel_us = 9;
        return TALVO_STATUS_OK;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(seen, (std::vector<int>{4, 2}));
    // One record from before the call plus four new ones, so this batch's records sit at indices 1
    // to 4.
    ASSERT_EQ(s.batch_results.size(), 5u);
    EXPECT_EQ(s.batch_results[1].text, "u1");
    EXPECT_EQ(s.batch_results[1].mel_us, 9);
    expect_empty(s.batch_results[2], TALVO_STATUS_INVALID_ARGUMENT);
    expect_empty(s.batch_results[3], TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s.batch_results[4].text, "u2");
    // The last call set hit_limit to 1, yet it ends at 0. The final flag follows the returned
    // statuses, and every status here was OK.
    EXPECT_EQ(s.hit_limit, 0);
}

// Each case makes the first utterance return a non-OK status, with or without a stored result. It
// checks whether that record keeps the result or is emptied, and which statuses leave hit_limit
// set.
TEST(RunBatchSerially, StatusHandling) {
    const struct {
        const char* what;
        talvo_status status;
        bool stores_result;
        bool empty_record;
        int hit_limit;
    } cases[] = {
        {"repetition with a result", TALVO_STATUS_OUTPUT_REPETITION, true, false, 1},
        {"truncated without a result", TALVO_STATUS_OUTPUT_TRUNCATED, false, true, 1},
        {"failure with a result", TALVO_STATUS_BACKEND_ERROR, true, false, 0},
        {"failure without a result", TALVO_STATUS_BACKEND_ERROR, false, true, 0},
    };
    for (const auto& c : cases) {
        talvo_session s;
        const float pcm[2] = {};
        const float* samples[] = {pcm, pcm};
        const int counts[] = {2, 2};
        int calls = 0;
        const auto rc = talvo::run_batch_serially(&s, samples, counts, 2, [&](const float*, int) {
            s.text = "partial";
            // text is written on every call, so a failing call without store_result still leaves
            // text in the session. An empty record in that case shows that a non-OK status records
            // only a stored result, while an OK status snapshots whatever is there.
            if (calls++ > 0) return TALVO_STATUS_OK;
            if (c.stores_result) store_result(s, "first");
            return c.status;
        });
        EXPECT_EQ(rc, 0) << c.what;
        ASSERT_EQ(s.batch_results.size(), 2u) << c.what;
        if (c.empty_record) {
            expect_empty(s.batch_results[0], c.status);
        } else {
            EXPECT_EQ(s.batch_results[0].status, c.status) << c.what;
            EXPECT_EQ(s.batch_results[0].text, "first") << c.what;
        }
        EXPECT_EQ(s.batch_results[1].status, TALVO_STATUS_OK);
        EXPECT_EQ(s.batch_results[1].text, "partial");  // status 0 always snapshots
        // REPETITION and TRUNCATED leave the flag at 1 even though an OK utterance follows, while
        // BACKEND_ERROR leaves it at 0.
        EXPECT_EQ(s.hit_limit, c.hit_limit) << c.what;
    }
}

// With at = 1, poll 0 lets the first utterance run and poll 1 aborts before the second, so one
// record remains; at = 2 leaves two records. The polls happen before each utterance, and the
// records made so far are kept.
TEST(RunBatchSerially, AbortBeforeSecondOrThirdUtterance) {
    for (int at : {1, 2}) {
        talvo_session s;
        AbortAt abort{at};
        s.abort_callback = &AbortAt::fn;
        s.abort_user_data = &abort;
        const float pcm[1] = {};
        const float* samples[] = {pcm, pcm, pcm};
        const int counts[] = {1, 1, 1};
        const auto rc = talvo::run_batch_serially(&s, samples, counts, 3, [&](const float*, int) {
            store_result(s, "x");
            return TALVO_STATUS_OUTPUT_TRUNCATED;
        });
        EXPECT_EQ(rc, TALVO_STATUS_ABORTED);
        EXPECT_EQ(s.aborted, 1);
        EXPECT_EQ(s.batch_results.size(), static_cast<size_t>(at));
        EXPECT_EQ(s.hit_limit, 1);  // the flag is stored on abort too
    }
}

// An ABORTED status from the callable stops the loop after the first call, without a second poll.
// That record is emptied like any other failure without a result.
TEST(RunBatchSerially, CallableAbortEndsTheLoop) {
    talvo_session s;
    const float pcm[1] = {};
    const float* samples[] = {pcm, pcm};
    const int counts[] = {1, 1};
    int calls = 0;
    const auto rc = talvo::run_batch_serially(&s, samples, counts, 2, [&](const float*, int) {
        ++calls;
        return TALVO_STATUS_ABORTED;
    });
    EXPECT_EQ(rc, TALVO_STATUS_ABORTED);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(s.batch_results.size(), 1u);
    expect_empty(s.batch_results[0], TALVO_STATUS_ABORTED);
}

// Three items read a six-float encoder output with a stride of 2, so item i starts at element 2i,
// giving the first values 0, 2 and 4. The shared encode time of 10 and mel time of 7 are split by
// integer division into 3 and 2 per record. Each decode_us keeps what its item set, and item 1's
// BACKEND_ERROR does not stop the batch or change the return value of 0.
TEST(DecodeBatchItems, SharesTimesAndPassesSlices) {
    talvo_session s;
    store_result(s, "stale");
    const std::vector<float> enc{0, 1, 2, 3, 4, 5};
    std::vector<float> firsts;
    const auto rc = talvo::decode_batch_items(
        &s, 3, enc.data(), 2, /*encode*/ 10, /*mel*/ 7, [&](int i, const float* slice) {
            EXPECT_TRUE(s.text.empty());  // reset before every item
            firsts.push_back(slice[0]);
            s.text = "item" + std::to_string(i);
            s.has_result = 1;
            s.decode_us = 100 + i;
            return i == 1 ? TALVO_STATUS_BACKEND_ERROR : TALVO_STATUS_OK;
        });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(firsts, (std::vector<float>{0, 2, 4}));
    ASSERT_EQ(s.batch_results.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const auto& r = s.batch_results[static_cast<size_t>(i)];
        EXPECT_EQ(r.text, "item" + std::to_string(i));
        EXPECT_EQ(r.status, i == 1 ? TALVO_STATUS_BACKEND_ERROR : TALVO_STATUS_OK);
        EXPECT_EQ(r.encode_us, 3);
        EXPECT_EQ(r.mel_us, 2);
        EXPECT_EQ(r.decode_us, 100 + i);
    }
}

TEST(DecodeBatchItems, AbortKeepsEarlierRecords) {
    talvo_session s;
    AbortAt abort{2};
    s.abort_callback = &AbortAt::fn;
    s.abort_user_data = &abort;
    int calls = 0;
    // A null encoder buffer with a stride of 0 works here only because the callable never reads
    // its slice. With at = 2, two items decode before the third poll aborts.
    const auto rc = talvo::decode_batch_items(&s, 4, nullptr, 0, 0, 0, [&](int, const float*) {
        ++calls;
        return TALVO_STATUS_OK;
    });
    EXPECT_EQ(rc, TALVO_STATUS_ABORTED);
    EXPECT_EQ(s.aborted, 1);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(s.batch_results.size(), 2u);
}

// An empty callable throws only once an item needs it. With zero items it is never called, the
// return value is 0 and no record is added.
TEST(DecodeBatchItems, EmptyCallableThrows) {
    talvo_session s;
    EXPECT_THROW(talvo::decode_batch_items(&s, 1, nullptr, 0, 0, 0, talvo::DecodeItemFn{}),
                 std::bad_function_call);
    EXPECT_EQ(talvo::decode_batch_items(&s, 0, nullptr, 0, 5, 5, talvo::DecodeItemFn{}), 0);
    EXPECT_TRUE(s.batch_results.empty());
}

}  // namespace
