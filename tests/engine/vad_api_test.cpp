/*
 * Tests the C streaming VAD API on a fake model family whose per-window probability is the
 * window's first sample. Because `feed` values each sample by its stream index, every probability
 * equals the stream position where its window began. A session keeps the samples short of a whole
 * window as carry between feeds, counts the windows fed, and keeps the probabilities, position and
 * segments of the last feed until the next one. A failed feed resets the family stream, and a
 * reset that throws is left pending for the next feed. The other tests cover argument checks,
 * `struct_size` checks on records and the log lines written on failure.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "log.h"
#include "session.h"
#include "support/fake_family.h"
#include "support/log_capture.h"
#include "talvo.h"

namespace {

using talvo::test::FakeFamily;
using talvo::test::FakeModel;
using talvo::test::LogCapture;

// The fake's window length; the carry arithmetic in the tests below is worked out for 512.
constexpr int kWindow = 512;

// A VAD model of the fake family whose probability is the first sample of
// each window, so each probability names the stream sample its window began at.
class VadApi : public ::testing::Test {
protected:
    // The fake serves only the VAD role with VAD operations; it is installed before the model is
    // made, and the session is opened with default parameters (null params).
    void SetUp() override {
        fake.roles = TALVO_ROLE_VAD;
        fake.with_init_context = false;
        fake.with_run = false;
        fake.with_vad_ops = true;
        fake.window = kWindow;
        // Records every received sample into `seen` and returns each window's first sample as its
        // probability.
        fake.process_windows = [this](talvo_vad_session*, const float* x, int n, float* probs) {
            seen.insert(seen.end(), x, x + static_cast<size_t>(n) * kWindow);
            for (int i = 0; i < n; ++i) probs[i] = x[static_cast<size_t>(i) * kWindow];
            return TALVO_STATUS_OK;
        };
        fake.install();
        model = make_model(TALVO_ROLE_VAD);
        ASSERT_EQ(talvo_vad_session_init(model.get(), nullptr, &vad), TALVO_STATUS_OK);
    }
    void TearDown() override { talvo_vad_session_free(vad); }

    std::unique_ptr<FakeModel> make_model(uint32_t roles) {
        auto m = std::make_unique<FakeModel>();
        m->descriptor = &fake.descriptor;
        m->roles = roles;
        return m;
    }

    // Feeds the next n stream samples, valued by their index since the last reset.
    talvo_status feed(int n) {
        std::vector<float> x(static_cast<size_t>(n));
        std::iota(x.begin(), x.end(), static_cast<float>(next));
        next += n;
        return talvo_vad_stream_feed(vad, x.data(), n);
    }

    // Also checks that `talvo_vad_get_result` succeeds on an initialised record.
    talvo_vad_result result() {
        talvo_vad_result r;
        talvo_vad_result_init(&r);
        EXPECT_EQ(talvo_vad_get_result(vad, &r), TALVO_STATUS_OK);
        return r;
    }

    // Also checks that the probability pointer is null whenever the result reports no
    // probabilities.
    std::vector<float> probs() {
        const talvo_vad_result r = result();
        const float* p = talvo_vad_probs(vad);
        if (r.n_probs == 0) {
            EXPECT_EQ(p, nullptr);
            return {};
        }
        return std::vector<float>(p, p + r.n_probs);
    }

    // Collects log lines, so tests can check their level, text and order.
    LogCapture log;
    FakeFamily fake;
    std::unique_ptr<FakeModel> model;
    talvo_vad_session* vad = nullptr;
    // Lets tests prove that windows carry the stream's samples in order.
    std::vector<float> seen;  // every sample the family received, in order
    // Value of the next fed sample; after a stream reset the tests set it back to 0.
    int next = 0;
};

// The position is the number of windows fed before this feed: the 100-sample feed leaves 176
// samples and no window, so the next feed's window still reports position 2.
TEST_F(VadApi, WindowArithmeticKeepsCarryInOrder) {
    struct Row {
        int n;
        std::vector<float> probs;  // first stream sample of each window
        int64_t position;
        size_t carry;
    };
    const Row rows[] = {
        {700, {0}, 0, 188},          //
        {400, {512}, 1, 76},         // 76 + 400 + 36 of the next: 588 = 512 + 76
        {100, {}, 2, 176},           //
        {336, {1024}, 2, 0},         // 176 + 336 = one window exactly
        {1024, {1536, 2048}, 3, 0},  //
        {0, {}, 5, 0},               //
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.n);
        ASSERT_EQ(feed(row.n), TALVO_STATUS_OK);
        EXPECT_EQ(probs(), row.probs);
        EXPECT_EQ(result().stream_position, row.position);
        EXPECT_EQ(vad->carry.size(), row.carry);
    }
    // Every sample the family received must equal its index, which fails if carry and new samples
    // are joined in the wrong order.
    std::vector<float> all(seen.size());
    std::iota(all.begin(), all.end(), 0.0f);
    EXPECT_EQ(seen, all);  // no sample skipped, repeated or reordered
    EXPECT_EQ(vad->windows_fed, 5);
}

// A feed of nearly INT_MAX samples behind a carry: carry + samples passes
// INT_MAX, so the lengths and the window arithmetic must run in 64 bits. The
// samples are a sparse zero mapping: only the marked pages take memory, and
// only the window that starts in the carry is copied.
TEST_F(VadApi, FeedPastIntMaxBehindACarry) {
    // The 100 head samples, all 7, stay as carry because they are short of a window.
    const std::vector<float> head(100, 7.0f);
    ASSERT_EQ(talvo_vad_stream_feed(vad, head.data(), 100), TALVO_STATUS_OK);
    ASSERT_EQ(vad->carry.size(), 100u);

    const int n = std::numeric_limits<int>::max() - 50;
    const size_t bytes = static_cast<size_t>(n) * sizeof(float);
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    float* x = static_cast<float*>(map);
    // The first window takes the 100 carried samples plus x[0..411], so the next window, read
    // straight from `x`, starts at x[412].
    x[kWindow - 100] = 3.0f;  // the first window read in place starts here
    // INT_MAX is 511 modulo 512, so INT_MAX + 50 leaves a remainder of 49: the last 49 samples,
    // set to 1..49, must end up as the carry.
    for (int i = 0; i < 49; ++i) x[n - 49 + i] = static_cast<float>(i + 1);
    int64_t windows = 0;
    // Counts windows and writes only each call's first probability, without recording samples, so
    // the multi-gigabyte input is never copied into `seen`.
    fake.process_windows = [&](talvo_vad_session*, const float* in, int count, float* probs) {
        windows += count;
        probs[0] = in[0];
        return TALVO_STATUS_OK;
    };
    const talvo_status st = talvo_vad_stream_feed(vad, x, n);
    // Unmapped before the status assertion, which would otherwise return early and keep the
    // mapping.
    munmap(map, bytes);
    ASSERT_EQ(st, TALVO_STATUS_OK);

    const int64_t total = 100 + static_cast<int64_t>(n);  // INT_MAX + 50
    EXPECT_EQ(windows, total / kWindow);
    EXPECT_EQ(vad->windows_fed, total / kWindow);
    EXPECT_EQ(result().stream_position, 0);
    const std::vector<float> p = probs();
    ASSERT_EQ(static_cast<int64_t>(p.size()), total / kWindow);
    EXPECT_EQ(p[0], 7.0f);  // the window that starts in the carry
    EXPECT_EQ(p[1], 3.0f);
    std::vector<float> tail(49);
    std::iota(tail.begin(), tail.end(), 1.0f);
    EXPECT_EQ(vad->carry, tail);
}

// 100 samples give no window, so the family is never called and no probabilities exist; adding
// 1024 makes 1124, which gives two windows and keeps 100.
TEST_F(VadApi, ShortAndEmptyFeeds) {
    ASSERT_EQ(feed(100), TALVO_STATUS_OK);
    EXPECT_EQ(talvo_vad_probs(vad), nullptr);
    EXPECT_EQ(result().stream_position, 0);
    EXPECT_EQ(fake.calls.vad_process_windows, 0);

    ASSERT_EQ(feed(1024), TALVO_STATUS_OK);
    EXPECT_EQ(probs().size(), 2u);
    // An empty feed (NULL allowed) clears the previous probabilities and keeps the carry.
    EXPECT_EQ(talvo_vad_stream_feed(vad, nullptr, 0), TALVO_STATUS_OK);
    EXPECT_EQ(talvo_vad_probs(vad), nullptr);
    EXPECT_EQ(result().stream_position, 2);
    EXPECT_EQ(vad->carry.size(), 100u);
}

// Refused: a null session, a negative count, and null samples with a positive count.
TEST_F(VadApi, BadFeedArguments) {
    float x[4] = {0, 0, 0, 0};
    EXPECT_EQ(talvo_vad_stream_feed(nullptr, x, 4), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(talvo_vad_stream_feed(vad, x, -1), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(talvo_vad_stream_feed(vad, nullptr, 4), TALVO_STATUS_INVALID_ARGUMENT);
}

// After the 700-sample feed the carry holds samples 512..699 and the last probabilities are {0}.
TEST_F(VadApi, NonFiniteSampleLeavesPreviousStateUntouched) {
    ASSERT_EQ(feed(700), TALVO_STATUS_OK);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {nan, -nan, inf, -inf}) {
        std::vector<float> x(600, 0.25f);
        x[599] = bad;
        // The 188 + 600 samples would complete a window, yet the family is never called again, so
        // the whole feed is checked for non-finite values before any window runs.
        EXPECT_EQ(talvo_vad_stream_feed(vad, x.data(), 600), TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(probs(), std::vector<float>{0});
        EXPECT_EQ(vad->carry.size(), 188u);
        EXPECT_EQ(vad->carry.front(), 512.0f);
    }
    EXPECT_EQ(fake.calls.vad_process_windows, 1);
    // Extreme finite values are samples like any other.
    std::vector<float> edge = {std::numeric_limits<float>::max(),
                               -std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::denorm_min()};
    EXPECT_EQ(talvo_vad_stream_feed(vad, edge.data(), 3), TALVO_STATUS_OK);
}

// A backend error clears the carry and window count and resets the family stream once; since that
// reset succeeds, nothing is left pending.
TEST_F(VadApi, FailedFeedResetsTheStream) {
    ASSERT_EQ(feed(700), TALVO_STATUS_OK);
    const int resets = fake.calls.vad_reset_stream;
    auto good = fake.process_windows;
    fake.process_windows = [](talvo_vad_session*, const float*, int, float*) {
        return TALVO_STATUS_BACKEND_ERROR;
    };
    EXPECT_EQ(feed(400), TALVO_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(vad->carry.empty());
    EXPECT_EQ(vad->windows_fed, 0);
    EXPECT_EQ(vad->reset_pending, 0);
    EXPECT_EQ(fake.calls.vad_reset_stream, resets + 1);
    EXPECT_EQ(talvo_vad_probs(vad), nullptr);

    fake.process_windows = good;
    // The stream restarted, so sample values count from 0 again.
    next = 0;
    ASSERT_EQ(feed(512), TALVO_STATUS_OK);
    EXPECT_EQ(result().stream_position, 0);
    EXPECT_EQ(probs(), std::vector<float>{0});  // the old carry is gone
}

// The family's reset message must come before the error line, so the stream is reset before the
// caught exception is logged.
TEST_F(VadApi, ExceptionIsReportedAfterTheReset) {
    ASSERT_EQ(feed(700), TALVO_STATUS_OK);
    fake.reset_stream = [](talvo_vad_session*) {
        talvo::log_printf(TALVO_LOG_INFO, "family reset");
    };
    fake.process_windows = [](talvo_vad_session*, const float*, int, float*) -> talvo_status {
        throw std::runtime_error("boom");
    };
    log.clear();
    EXPECT_EQ(feed(400), TALVO_STATUS_BACKEND_ERROR);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.dump();
    EXPECT_EQ(lines[0].text, "family reset");
    EXPECT_EQ(lines[1].level, TALVO_LOG_ERROR);
    EXPECT_EQ(lines[1].text, "talvo_vad_stream_feed: caught backend exception: boom");
    EXPECT_TRUE(vad->carry.empty());
    EXPECT_EQ(vad->windows_fed, 0);
}

// The reset throws while the failed feed is being handled; a warning is logged and the reset is
// marked as still pending.
TEST_F(VadApi, ResetThatThrowsIsRepeatedByTheNextFeed) {
    ASSERT_EQ(feed(700), TALVO_STATUS_OK);
    fake.process_windows = [](talvo_vad_session*, const float*, int, float*) {
        return TALVO_STATUS_BACKEND_ERROR;
    };
    fake.reset_stream = [](talvo_vad_session*) { throw std::runtime_error("stuck"); };
    EXPECT_EQ(feed(400), TALVO_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log.contains("talvo_vad_cleanup: caught backend exception during teardown: stuck",
                             TALVO_LOG_WARN))
        << log.dump();
    EXPECT_EQ(vad->reset_pending, 1);

    // The next feed resets first, before any window is processed.
    std::vector<int> order;
    fake.reset_stream = [&](talvo_vad_session*) { order.push_back(1); };
    fake.process_windows = [&](talvo_vad_session*, const float*, int n, float* p) {
        order.push_back(2);
        std::fill(p, p + n, 0.0f);
        return TALVO_STATUS_OK;
    };
    EXPECT_EQ(feed(512), TALVO_STATUS_OK);
    // The pending reset runs before the first window of the next feed, and the position restarts
    // at 0.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(vad->reset_pending, 0);
    EXPECT_EQ(result().stream_position, 0);
}

// A stream reset clears carry and window count but keeps the last feed's probabilities, position
// and segments readable.
TEST_F(VadApi, StreamResetKeepsLastFeedOutputs) {
    ASSERT_EQ(feed(700), TALVO_STATUS_OK);
    ASSERT_EQ(feed(400), TALVO_STATUS_OK);
    vad->segments.push_back({3, 7});
    const int resets = fake.calls.vad_reset_stream;
    talvo_vad_stream_reset(vad);
    EXPECT_EQ(fake.calls.vad_reset_stream, resets + 1);
    EXPECT_TRUE(vad->carry.empty());
    EXPECT_EQ(vad->windows_fed, 0);
    EXPECT_EQ(probs(), std::vector<float>{512});
    EXPECT_EQ(result().stream_position, 1);
    EXPECT_EQ(result().n_segments, 1);

    fake.reset_stream = [](talvo_vad_session*) { throw std::runtime_error("stuck"); };
    // A throwing reset is logged as a warning and left pending, as it is after a failed feed.
    talvo_vad_stream_reset(vad);
    EXPECT_TRUE(log.contains(
        "talvo_vad_stream_reset: caught backend exception during teardown: stuck", TALVO_LOG_WARN));
    EXPECT_EQ(vad->reset_pending, 1);
    talvo_vad_stream_reset(nullptr);  // ignored
}

// The window size is read from the family at each feed and each info query, so changing it after
// the session is open takes effect at once.
TEST_F(VadApi, WindowSizeOfZeroOrLessIsRefused) {
    ASSERT_EQ(feed(700), TALVO_STATUS_OK);
    for (int w : {0, -512}) {
        fake.window = w;
        log.clear();
        EXPECT_EQ(feed(600), TALVO_STATUS_BACKEND_ERROR);
        EXPECT_TRUE(log.contains("invalid window size", TALVO_LOG_ERROR)) << log.dump();
        talvo_vad_info info;
        talvo_vad_info_init(&info);
        EXPECT_EQ(talvo_vad_get_info(model.get(), &info), TALVO_STATUS_BACKEND_ERROR);
    }
    // The carry still holds the 188 samples from the 700-sample feed, and the last probabilities
    // are unchanged.
    EXPECT_EQ(vad->carry.size(), 188u);  // refused before any state changed
    EXPECT_EQ(probs(), std::vector<float>{0});
}

TEST_F(VadApi, GetInfo) {
    talvo_vad_info info;
    talvo_vad_info_init(&info);
    ASSERT_EQ(talvo_vad_get_info(model.get(), &info), TALVO_STATUS_OK);
    EXPECT_EQ(info.struct_size, 16u);
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.window, kWindow);

    EXPECT_EQ(talvo_vad_get_info(nullptr, &info), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(talvo_vad_get_info(model.get(), nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    // A record whose `struct_size` is smaller than 16 is refused.
    info.struct_size = 15;
    EXPECT_EQ(talvo_vad_get_info(model.get(), &info), TALVO_STATUS_BAD_STRUCT_SIZE);
    info.struct_size = 16;
    auto asr = make_model(TALVO_ROLE_ASR);
    EXPECT_EQ(talvo_vad_get_info(asr.get(), &info), TALVO_STATUS_ROLE_NOT_SERVED);
}

TEST_F(VadApi, SessionInitChecks) {
    // Starts from a non-null value to show that a failed init writes null to the output.
    talvo_vad_session* s = reinterpret_cast<talvo_vad_session*>(8);
    EXPECT_EQ(talvo_vad_session_init(nullptr, nullptr, &s), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(talvo_vad_session_init(model.get(), nullptr, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    auto asr = make_model(TALVO_ROLE_ASR);
    EXPECT_EQ(talvo_vad_session_init(asr.get(), nullptr, &s), TALVO_STATUS_ROLE_NOT_SERVED);

    talvo_vad_session_params p;
    talvo_vad_session_params_init(&p);
    // A size of 8 is refused, while 12 is accepted below.
    p.struct_size = 8;
    EXPECT_EQ(talvo_vad_session_init(model.get(), &p, &s), TALVO_STATUS_BAD_STRUCT_SIZE);
    p.struct_size = 12;
    p.n_threads = -1;
    EXPECT_EQ(talvo_vad_session_init(model.get(), &p, &s), TALVO_STATUS_INVALID_ARGUMENT);
    p.n_threads = 3;
    ASSERT_EQ(talvo_vad_session_init(model.get(), &p, &s), TALVO_STATUS_OK);
    EXPECT_EQ(s->model, model.get());
    EXPECT_EQ(s->n_threads, 3);
    talvo_vad_session_free(s);
    talvo_vad_session_free(nullptr);

    // A reset that throws destroys the new session.
    const int destroyed = fake.calls.sessions_destroyed;
    fake.reset_stream = [](talvo_vad_session*) { throw std::runtime_error("no state"); };
    EXPECT_EQ(talvo_vad_session_init(model.get(), nullptr, &s), TALVO_STATUS_BACKEND_ERROR);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(fake.calls.sessions_destroyed, destroyed + 1);
    EXPECT_TRUE(log.contains("talvo_vad_session_init: caught backend exception: no state",
                             TALVO_LOG_ERROR));
}

TEST_F(VadApi, ResultAndSegmentRecords) {
    ASSERT_EQ(feed(1024), TALVO_STATUS_OK);
    vad->segments.push_back({3, 7});

    // A 28-byte record is filled up to its size and not beyond.
    unsigned char buf[32];
    // Fills the buffer with 0xEE and writes the 28-byte size into the leading 8-byte
    // `struct_size`, so any write past byte 27 shows up.
    std::memset(buf, 0xEE, sizeof buf);
    const uint64_t size28 = 28;
    std::memcpy(buf, &size28, 8);
    auto* r = reinterpret_cast<talvo_vad_result*>(buf);
    ASSERT_EQ(talvo_vad_get_result(vad, r), TALVO_STATUS_OK);
    EXPECT_EQ(r->struct_size, 28u);
    EXPECT_EQ(r->n_probs, 2);
    EXPECT_EQ(r->stream_position, 0);
    EXPECT_EQ(r->n_segments, 1);
    // The first byte past the stated size must keep its fill value.
    EXPECT_EQ(buf[28], 0xEE);
    r->struct_size = 27;
    EXPECT_EQ(talvo_vad_get_result(vad, r), TALVO_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(talvo_vad_get_result(nullptr, r), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(talvo_vad_get_result(vad, nullptr), TALVO_STATUS_INVALID_ARGUMENT);

    talvo_vad_segment seg;
    talvo_vad_segment_init(&seg);
    ASSERT_EQ(talvo_vad_get_segment(vad, 0, &seg), TALVO_STATUS_OK);
    EXPECT_EQ(seg.start, 3);
    EXPECT_EQ(seg.end, 7);
    // Out-of-range indexes still succeed and give a zeroed segment.
    for (int index : {-1, 1}) {
        EXPECT_EQ(talvo_vad_get_segment(vad, index, &seg), TALVO_STATUS_OK);
        EXPECT_EQ(seg.start, 0);
        EXPECT_EQ(seg.end, 0);
    }
    seg.start = 9;
    // A null session also succeeds and zeroes the output, which shows that `start` was overwritten
    // from 9.
    EXPECT_EQ(talvo_vad_get_segment(nullptr, 0, &seg), TALVO_STATUS_OK);
    EXPECT_EQ(seg.start, 0);
    EXPECT_EQ(talvo_vad_get_segment(vad, 0, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    seg.struct_size = 23;
    EXPECT_EQ(talvo_vad_get_segment(vad, 0, &seg), TALVO_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(talvo_vad_probs(nullptr), nullptr);
}

}  // namespace
