/*
 * Drives quelo::Segmenter with windows of samples, each carrying one speech probability, and
 * checks the event returned for each window along with the state the segmenter exposes. The cases
 * pin its rules with numbers. A window at 0.5 or above starts speech, and 9600 samples of silence
 * end it. Speech shorter than 4000 samples is dropped, and up to 7200 earlier samples are
 * prepended as pre-roll. An utterance is cut hard at 448000 samples, or softly once it holds
 * 320000 and a window falls below the start threshold. Every test builds a fresh Segmenter, so no
 * state crosses cases.
 */
#include "segmenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using quelo::Segmenter;
using quelo::SegmentEvent;

constexpr size_t kWindow = 512;
const float kNaN = std::nanf("");

// Pushes `count` windows of probability p; each sample holds its stream position.
std::vector<SegmentEvent> push(Segmenter& s, size_t count, float p, size_t window = kWindow) {
    std::vector<SegmentEvent> events;
    for (size_t i = 0; i < count; ++i) {
        std::vector<float> w(window);
        // Stamping every sample with its stream position lets a test tell which samples an
        // utterance kept from its first value alone.
        for (size_t k = 0; k < window; ++k) w[k] = static_cast<float>(s.position() + k);
        // One event per window, in push order, so events[i] belongs to the i-th window pushed by
        // this call.
        events.push_back(s.push_window(w, p));
    }
    return events;
}

template <class T>
size_t count_of(const std::vector<SegmentEvent>& events) {
    size_t n = 0;
    // holds_alternative yields a bool, which adds as 0 or 1.
    for (const auto& e : events) n += std::holds_alternative<T>(e.value);
    return n;
}

TEST(Segmenter, StartThreshold) {
    const struct {
        float p;
        bool starts;
    } cases[] = {{0.5f, true}, {0.9f, true}, {0.4999f, false}, {0.0f, false}, {kNaN, false}};
    for (const auto& c : cases) {
        Segmenter s;
        const auto e = push(s, 1, c.p);
        EXPECT_EQ(s.in_speech(), c.starts) << c.p;
        if (c.starts) {
            ASSERT_TRUE(std::holds_alternative<SegmentEvent::SpeechStarted>(e[0].value));
            EXPECT_EQ(std::get<SegmentEvent::SpeechStarted>(e[0].value).at, 0u);
        } else {
            EXPECT_TRUE(std::holds_alternative<SegmentEvent::Nothing>(e[0].value));
            // A rejected window goes to the pre-roll; 512 samples is under its 7200 limit, so the
            // window is kept whole.
            EXPECT_EQ(s.pre_roll_size(), kWindow);
        }
    }
}

// 18 silent windows are 9216 samples, under 9600; the nineteenth makes 9728 and ends the
// utterance, whose speech ended at 8 * 512 = 4096.
TEST(Segmenter, EndsOnTheNineteenthSilentWindow) {
    Segmenter s;
    push(s, 8, 0.9f);
    EXPECT_EQ(count_of<SegmentEvent::Nothing>(push(s, 18, 0.1f)), 18u);
    ASSERT_TRUE(s.in_speech());
    auto last = push(s, 1, 0.1f);
    ASSERT_TRUE(std::holds_alternative<SegmentEvent::Utterance>(last[0].value));
    const auto& u = std::get<SegmentEvent::Utterance>(last[0].value);
    EXPECT_EQ(u.speech_start, 0u);
    EXPECT_EQ(u.speech_end, s.position() - 9728);
    // 8 speech windows plus 19 silent ones make 27.
    EXPECT_EQ(u.samples.size(), 27 * kWindow);  // no pre-roll at stream start, silence kept
    EXPECT_EQ(u.samples.front(), 0.0f);
    EXPECT_FALSE(s.in_speech());
    EXPECT_TRUE(s.utterance().empty());
    EXPECT_EQ(s.silence_run(), 0u);
    EXPECT_EQ(s.speech_samples(), 0u);
}

// 8 speech, 10 silent and 3 pause windows, then 9 silent: the run reaches 19 * 512 only with the
// last one, and speech_end lands at 21 - 10 = 11 windows because pause windows neither extend nor
// reset the run.
TEST(Segmenter, WindowsBetweenThresholdsPauseTheSilenceRun) {
    for (float pause : {0.35f, 0.4f, 0.4999f, kNaN}) {
        Segmenter s;
        push(s, 8, 0.9f);
        push(s, 10, 0.1f);
        push(s, 3, pause);
        EXPECT_EQ(s.silence_run(), 10 * kWindow) << pause;
        EXPECT_EQ(count_of<SegmentEvent::Nothing>(push(s, 8, 0.1f)), 8u) << pause;
        auto last = push(s, 1, 0.1f);
        ASSERT_TRUE(std::holds_alternative<SegmentEvent::Utterance>(last[0].value)) << pause;
        // The pause windows count as speech time, not as silence.
        EXPECT_EQ(std::get<SegmentEvent::Utterance>(last[0].value).speech_end, 11 * kWindow);
    }
}

// 15 windows are 7680 samples, of which the last 7200 stay, so the first kept sample is the one at
// position 480.
TEST(Segmenter, PreRollHoldsTheLast7200Samples) {
    Segmenter s;
    push(s, 15, 0.1f);  // 7680 samples of non-speech
    EXPECT_EQ(s.pre_roll_size(), 7200u);
    auto started = push(s, 8, 0.9f);
    EXPECT_EQ(std::get<SegmentEvent::SpeechStarted>(started[0].value).at, 7680u);
    auto events = push(s, 19, 0.0f);
    const auto& u = std::get<SegmentEvent::Utterance>(events.back().value);
    EXPECT_EQ(u.speech_start, 7680u);
    // 8 speech windows plus 19 silent ones, after the 7200 pre-roll samples.
    EXPECT_EQ(u.samples.size(), 7200 + 27 * kWindow);
    EXPECT_EQ(u.samples.front(), 7680.0f - 7200.0f);  // samples carry their positions
    EXPECT_EQ(s.pre_roll_size(), 0u);
}

// One speech window of 3999 or 4000 samples and 1000 silent samples follow. Then either finish()
// or a 9600-sample silent window ends the utterance, the latter bringing the run to 10600. Both
// ways apply the same 4000-sample minimum.
TEST(Segmenter, MinimumSpeech) {
    const struct {
        size_t speech;
        bool kept;
    } cases[] = {{3999, false}, {4000, true}};
    for (const auto& c : cases) {
        for (bool by_finish : {false, true}) {
            Segmenter s;
            push(s, 1, 0.9f, c.speech);
            push(s, 1, 0.1f, 1000);
            auto e = by_finish ? s.finish() : push(s, 1, 0.1f, 9600).back();
            EXPECT_EQ(std::holds_alternative<SegmentEvent::Utterance>(e.value), c.kept)
                << c.speech << " finish=" << by_finish;
            EXPECT_EQ(std::holds_alternative<SegmentEvent::Dropped>(e.value), !c.kept);
            EXPECT_FALSE(s.in_speech());
            if (c.kept) {
                const auto& u = std::get<SegmentEvent::Utterance>(e.value);
                EXPECT_EQ(u.speech_end, c.speech);
                // With no pre-roll at stream start the utterance is the whole stream: the speech
                // plus 1000, plus 9600 more when ended by silence.
                EXPECT_EQ(u.samples.size(), s.position());
            }
        }
    }
}

TEST(Segmenter, FinishOutsideSpeechChangesNothing) {
    Segmenter s;
    push(s, 3, 0.1f);
    EXPECT_TRUE(std::holds_alternative<SegmentEvent::Nothing>(s.finish().value));
    EXPECT_EQ(s.pre_roll_size(), 3 * kWindow);
}

// With 7200 pre-roll samples, 860 speech windows give 447520 samples and 861 give 448032, the
// first count at or past 448000.
TEST(Segmenter, HardCutCountsThePreRoll) {
    Segmenter s;
    push(s, 15, 0.1f);
    auto events = push(s, 861, 0.9f);
    EXPECT_EQ(count_of<SegmentEvent::Utterance>(events), 1u);
    ASSERT_TRUE(std::holds_alternative<SegmentEvent::Utterance>(events.back().value));
    const auto& u = std::get<SegmentEvent::Utterance>(events.back().value);
    EXPECT_EQ(u.samples.size(), 7200 + 861 * kWindow);
    EXPECT_EQ(u.speech_start, 7680u);
    EXPECT_EQ(u.speech_end, s.position());
    // The next utterance starts at the cut, empty, without a new SpeechStarted.
    EXPECT_TRUE(s.in_speech());
    EXPECT_EQ(s.speech_start(), s.position());
    EXPECT_TRUE(s.utterance().empty());
    auto next = push(s, 1, 0.9f);
    EXPECT_TRUE(std::holds_alternative<SegmentEvent::Nothing>(next[0].value));
}

// 874 windows are 447488 samples; the 875th makes exactly 448000 and cuts.
TEST(Segmenter, HardCutWithoutPreRollAt875Windows) {
    Segmenter s;
    auto events = push(s, 874, 0.9f);
    EXPECT_EQ(count_of<SegmentEvent::Utterance>(events), 0u);
    auto cut = push(s, 1, 0.9f);
    ASSERT_TRUE(std::holds_alternative<SegmentEvent::Utterance>(cut[0].value));
    EXPECT_EQ(std::get<SegmentEvent::Utterance>(cut[0].value).speech_end, 448000u);
}

// 625 windows fill exactly 320000 samples. The two NaN windows grow that to 321024 without a cut,
// and the 0.4 window, the 628th, is the first below 0.5.
TEST(Segmenter, SoftCutAtTheFirstWindowBelowStart) {
    Segmenter s;
    push(s, 625, 0.9f);  // exactly 320000 samples, all speech: no cut
    EXPECT_EQ(s.utterance().size(), 320000u);
    EXPECT_EQ(count_of<SegmentEvent::Nothing>(push(s, 2, kNaN)), 2u);  // NaN never cuts
    auto cut = push(s, 1, 0.4f);
    ASSERT_TRUE(std::holds_alternative<SegmentEvent::Utterance>(cut[0].value));
    const auto& u = std::get<SegmentEvent::Utterance>(cut[0].value);
    EXPECT_EQ(u.speech_start, 0u);
    EXPECT_EQ(u.speech_end, 628 * kWindow);
    EXPECT_EQ(u.samples.size(), 628 * kWindow);
}

// The fifth silent window is the 625th overall, at 320000 samples. The cut keeps the 2560-sample
// run, and 14 more windows bring it to 19 * 512 = 9728, which ends an utterance with no speech
// after the cut.
TEST(Segmenter, CutDuringSilenceKeepsTheSilenceRun) {
    Segmenter s;
    push(s, 620, 0.9f);
    auto events = push(s, 5, 0.1f);  // the fifth brings the buffer to 320000
    ASSERT_TRUE(std::holds_alternative<SegmentEvent::Utterance>(events.back().value));
    EXPECT_EQ(s.silence_run(), 5 * kWindow);
    EXPECT_EQ(s.speech_start(), 320000u);
    // 14 more silent windows reach 9600 samples of silence: nothing was said since the cut.
    events = push(s, 14, 0.1f);
    EXPECT_EQ(count_of<SegmentEvent::Nothing>(events), 13u);
    EXPECT_TRUE(std::holds_alternative<SegmentEvent::Dropped>(events.back().value));
    EXPECT_FALSE(s.in_speech());
}

}  // namespace
