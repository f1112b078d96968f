// Pure tables of the parakeet long-form run: the scan-block plan, speech
// intervals from probabilities, pauses, and the segmentation with a fake scan.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "arch/parakeet/longform.h"
#include "arch/parakeet/model.h"

namespace talvo::parakeet {
namespace {

using Blocks = std::vector<int64_t>;
using Segments = std::vector<std::pair<int64_t, int64_t>>;

LongformConfig cfg_with_scan(double scan_block_seconds) {
    LongformConfig c;
    c.scan_block_seconds = scan_block_seconds;
    return c;
}

Segments pairs(const std::vector<AudioSegment>& s) {
    Segments out;
    for (const AudioSegment& a : s) out.emplace_back(a.start, a.length);
    return out;
}

void expect_intervals(const std::vector<SpeechInterval>& got,
                      const std::vector<std::pair<double, double>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].start, want[i].first);
        EXPECT_EQ(got[i].end, want[i].second);
    }
}

TEST(ParakeetLongformPlan, ScanBlocks) {
    EXPECT_EQ(plan_scan_blocks(1040000, cfg_with_scan(30.0)), (Blocks{480000, 480000, 80000}));
    // 60.2 s: a remainder of 3200 would be shorter than the 8000-sample tail.
    EXPECT_EQ(plan_scan_blocks(963200, cfg_with_scan(30.0)), (Blocks{480000, 475200, 8000}));
    EXPECT_EQ(plan_scan_blocks(480000, cfg_with_scan(30.0)), (Blocks{480000}));
    EXPECT_TRUE(plan_scan_blocks(0, cfg_with_scan(30.0)).empty());
    EXPECT_TRUE(plan_scan_blocks(-5, cfg_with_scan(30.0)).empty());
}

TEST(ParakeetLongformPlan, ScanBlockNotLongerThanTheTailTerminates) {
    // B = 160 < T = 8000: blocks of 160 until the remainder minus the tail
    // drops below one block, then 1 sample, then the tail as one block.
    Blocks want(50, 160);
    want.push_back(1);
    want.push_back(8000);
    EXPECT_EQ(plan_scan_blocks(16001, cfg_with_scan(0.01)), want);
    // No block of 0 or fewer samples even with a zero scan block.
    EXPECT_EQ(plan_scan_blocks(16001, cfg_with_scan(0.0)), (Blocks{16001}));
    EXPECT_EQ(plan_scan_blocks(8000, cfg_with_scan(0.01)), (Blocks{8000}));
}

TEST(ParakeetLongformPlan, IntervalsFromProbabilities) {
    LongformConfig c;  // 0.08 s frames, threshold 0.5
    const float p[] = {0.4f, 0.6f, 0.6f, 0.3f};
    expect_intervals(speech_intervals_from_probs(p, 4, c), {{0.08, 3 * 0.08}});
    EXPECT_TRUE(speech_intervals_from_probs(p, 0, c).empty());
    // The last frame closes a run that reaches the end.
    const float tail[] = {0.1f, 0.5f, 0.9f};
    expect_intervals(speech_intervals_from_probs(tail, 3, c), {{0.08, 3 * 0.08}});
}

TEST(ParakeetLongformPlan, NanIsNotSpeech) {
    LongformConfig c;
    c.min_gap_seconds = 0.0;
    c.min_speech_seconds = 0.0;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float p[] = {0.9f, nan, 0.9f};
    expect_intervals(speech_intervals_from_probs(p, 3, c), {{0.0, 0.08}, {2 * 0.08, 3 * 0.08}});
}

TEST(ParakeetLongformPlan, GapOfExactlyMinGapKeepsRunsApart) {
    LongformConfig c;
    c.frame_seconds = 0.25;  // exact binary fractions
    c.min_gap_seconds = 0.5;
    c.min_speech_seconds = 0.0;
    const float apart[] = {1, 0, 0, 1};
    expect_intervals(speech_intervals_from_probs(apart, 4, c), {{0.0, 0.25}, {0.75, 1.0}});
    const float joined[] = {1, 0, 1};
    expect_intervals(speech_intervals_from_probs(joined, 3, c), {{0.0, 0.75}});

    // The same rule in the arithmetic of 0.05 s frames and a 0.1 s gap.
    c.frame_seconds = 0.05;
    c.min_gap_seconds = 0.1;
    const double gap = 3 * 0.05 - 1 * 0.05;
    if (gap < 0.1) {
        expect_intervals(speech_intervals_from_probs(apart, 4, c), {{0.0, 4 * 0.05}});
    } else {
        expect_intervals(speech_intervals_from_probs(apart, 4, c),
                         {{0.0, 1 * 0.05}, {3 * 0.05, 4 * 0.05}});
    }
}

TEST(ParakeetLongformPlan, ShortSpeechIsDroppedAfterJoining) {
    LongformConfig c;  // min_speech 0.1, min_gap 0.1, 0.08 s frames
    const float p[] = {1, 0, 0, 0, 1, 1};
    expect_intervals(speech_intervals_from_probs(p, 6, c), {{4 * 0.08, 6 * 0.08}});
    // Two one-frame runs 0.08 s apart join into one long enough to keep.
    const float q[] = {1, 0, 1};
    expect_intervals(speech_intervals_from_probs(q, 3, c), {{0.0, 3 * 0.08}});
}

TEST(ParakeetLongformPlan, PausesAreSortedAndUseTheFurthestEnd) {
    LongformConfig c;  // min_pause 0.2
    expect_intervals(find_pauses({{1.0, 1.5}, {0.1, 0.5}}, c, 2.0), {{0.5, 1.0}, {1.5, 2.0}});
    // The short interval inside the first does not open a pause before 1.0.
    EXPECT_TRUE(find_pauses({{0.0, 1.0}, {0.1, 0.2}, {0.5, 0.6}}, c, 1.0).empty());
    // No speech: the whole window is one pause.
    expect_intervals(find_pauses({}, c, 0.7), {{0.0, 0.7}});
    // Tail pause to the window's end.
    expect_intervals(find_pauses({{0.0, 1.0}}, c, 1.5), {{1.0, 1.5}});
    EXPECT_TRUE(find_pauses({{0.0, 1.0}}, c, 1.1).empty());
}

TEST(ParakeetLongformPlan, PauseThresholdIsMinPauseLessOneMicrosecond) {
    LongformConfig c;
    const double just_in = 1.0 + 0.2 - 5e-7;
    const double just_out = 1.0 + 0.2 - 2e-6;
    expect_intervals(find_pauses({{0.0, 1.0}, {just_in, 2.0}}, c, 2.0), {{1.0, just_in}});
    EXPECT_TRUE(find_pauses({{0.0, 1.0}, {just_out, 2.0}}, c, 2.0).empty());
}

// A scan callable over fixed absolute speech intervals (seconds).
struct FakeScan {
    std::vector<SpeechInterval> speech;
    double rate = 16000.0;
    int fail_at = -1;  // call index that returns `fail_status`
    talvo_status fail_status = TALVO_STATUS_BACKEND_ERROR;
    std::vector<std::pair<int64_t, int64_t>> calls;

    ScanFn fn() {
        return [this](int64_t start, int64_t length, std::vector<SpeechInterval>& out) {
            out.clear();
            if (static_cast<int>(calls.size()) == fail_at) return fail_status;
            calls.emplace_back(start, length);
            const double b0 = static_cast<double>(start) / rate;
            const double b1 = static_cast<double>(start + length) / rate;
            for (const SpeechInterval& s : speech) {
                const double a = std::max(s.start, b0), e = std::min(s.end, b1);
                if (e > a) out.push_back({a - b0, e - b0});
            }
            return TALVO_STATUS_OK;
        };
    }
};

// max 2 s, min 0.5 s, min pause 0.2 s, scan block 4 s (the tiny model's).
LongformConfig seg_cfg() {
    LongformConfig c;
    c.max_segment_seconds = 2.0;
    c.min_segment_seconds = 0.5;
    c.scan_block_seconds = 4.0;
    return c;
}

Segments segment(int64_t n, FakeScan& scan, const LongformConfig& c = seg_cfg()) {
    std::vector<AudioSegment> out{{7, 7}};  // cleared first
    EXPECT_EQ(segment_long_audio(n, c, scan.fn(), out), TALVO_STATUS_OK);
    return pairs(out);
}

TEST(ParakeetLongformPlan, OneSegmentWhenItFits) {
    FakeScan scan;
    EXPECT_EQ(segment(32000, scan), (Segments{{0, 32000}}));
    EXPECT_TRUE(scan.calls.empty());
    EXPECT_TRUE(segment(0, scan).empty());
    EXPECT_TRUE(fits_one_segment(32000, seg_cfg()));
    EXPECT_FALSE(fits_one_segment(32001, seg_cfg()));
}

TEST(ParakeetLongformPlan, CutsAtTheLastPauseInsideTheWindow) {
    FakeScan scan;
    scan.speech = {{0.0, 0.6}, {0.9, 1.2}, {1.5, 2.8}};
    // Pauses (0.6, 0.9) and (1.2, 1.5) lie in [0.5, 2]: cut at 1.35 s.
    EXPECT_EQ(segment(48000, scan), (Segments{{0, 21600}, {21600, 26400}}));
    EXPECT_EQ(scan.calls, (Segments{{0, 48000}}));
}

TEST(ParakeetLongformPlan, FallsBackToAPauseMidpoint) {
    FakeScan scan;
    scan.speech = {{0.0, 0.3}, {1.8, 2.9}};
    // The pause (0.3, 1.8) starts before 0.5 s; its midpoint 1.05 s is inside.
    EXPECT_EQ(segment(48000, scan), (Segments{{0, 16800}, {16800, 31200}}));
}

TEST(ParakeetLongformPlan, CutsAtExactlyMaxSegmentWithoutPauses) {
    FakeScan scan;
    scan.speech = {{0.0, 10.0}};
    EXPECT_EQ(segment(48000, scan), (Segments{{0, 32000}, {32000, 16000}}));
    // 65 s of speech over 4 s blocks: 2 s segments, the last one shorter.
    Segments want;
    for (int64_t i = 0; i < 32; ++i) want.emplace_back(i * 32000, 32000);
    want.emplace_back(32 * 32000, 16000);
    scan.speech = {{0.0, 100.0}};
    scan.calls.clear();
    EXPECT_EQ(segment(65 * 16000, scan), want);
    EXPECT_EQ(scan.calls.size(), plan_scan_blocks(65 * 16000, seg_cfg()).size());
}

TEST(ParakeetLongformPlan, SilentStretchesEmitNothing) {
    FakeScan scan;
    scan.speech = {{4.0, 4.8}};
    // Blocks 64000 and 16000; the first two cuts hold no speech.
    EXPECT_EQ(segment(80000, scan), (Segments{{48000, 32000}}));
    scan.speech.clear();
    EXPECT_TRUE(segment(80000, scan).empty());
}

TEST(ParakeetLongformPlan, ShortTailAfterACutIsDropped) {
    FakeScan scan;
    scan.speech = {{0.0, 10.0}};
    EXPECT_EQ(segment(32000 + 319, scan), (Segments{{0, 32000}}));
    EXPECT_EQ(segment(32000 + 320, scan), (Segments{{0, 32000}, {32000, 320}}));
}

TEST(ParakeetLongformPlan, ScanFailureEndsTheSegmentation) {
    FakeScan scan;
    scan.speech = {{0.0, 100.0}};
    scan.fail_at = 1;
    std::vector<AudioSegment> out;
    EXPECT_EQ(segment_long_audio(80000, seg_cfg(), scan.fn(), out), TALVO_STATUS_BACKEND_ERROR);
    EXPECT_EQ(pairs(out), (Segments{{0, 32000}}));  // emitted before the failure
    scan.calls.clear();
    scan.fail_at = 0;
    scan.fail_status = TALVO_STATUS_ABORTED;
    EXPECT_EQ(segment_long_audio(80000, seg_cfg(), scan.fn(), out), TALVO_STATUS_ABORTED);
    EXPECT_TRUE(out.empty());
}

TEST(ParakeetLongformPlan, ZeroSampleCutIsClampedAndFinishes) {
    // A pause (0, 0) with min_segment 0 puts the cut at 0 s.
    LongformConfig c;
    c.max_segment_seconds = 0.01;
    c.min_segment_seconds = 0.0;
    c.min_pause_seconds = 0.0;
    c.scan_block_seconds = 0.01;
    FakeScan scan;
    scan.speech = {{0.0, 0.01}};
    std::vector<AudioSegment> out;
    ASSERT_EQ(segment_long_audio(16001, c, scan.fn(), out), TALVO_STATUS_OK);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front().start, 0);
    EXPECT_EQ(out.front().length, 1);
    int64_t end = 0;
    for (const AudioSegment& s : out) {
        EXPECT_GE(s.start, end);
        EXPECT_GE(s.length, 1);
        EXPECT_LE(s.length, 160);
        end = s.start + s.length;
    }
    EXPECT_LE(end, 16001);
}

TEST(ParakeetLongformPlan, ShortBlockIsSpeechWithoutTheHead) {
    LongformConfig c;
    ParakeetSession session;  // no model: the head must not run
    ParakeetModel model;
    int32_t blocks = 0;
    std::vector<float> probs;
    bool asked = false;
    session.abort_callback = [](void* u) {
        *static_cast<bool*>(u) = true;
        return true;
    };
    session.abort_user_data = &asked;
    const std::vector<float> pcm(400, 0.0f);
    const ScanFn scan = scan_block_vad(c, session, model, pcm.data(), blocks, probs);
    std::vector<SpeechInterval> out{{9, 9}};
    ASSERT_EQ(scan(10, 319, out), TALVO_STATUS_OK);
    expect_intervals(out, {{0.0, 319 / 16000.0}});
    EXPECT_EQ(blocks, 0);
    EXPECT_FALSE(asked);
    // A block of 320 polls the abort callback first and is not counted.
    EXPECT_EQ(scan(0, 320, out), TALVO_STATUS_ABORTED);
    EXPECT_TRUE(asked);
    EXPECT_EQ(session.aborted, 1);
    EXPECT_EQ(blocks, 0);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace talvo::parakeet
