/*
 * Feeds each window of samples, tagged with a speech probability, through a small state machine.
 * Outside speech, samples fill a bounded pre-roll. A window at or above the start threshold opens
 * an utterance seeded with that pre-roll. A long silence run, a size cut or finish() closes it
 * through take_utterance. position_ counts every sample pushed, so speech offsets are absolute.
 */
#include "segmenter.h"

#include <utility>

namespace quelo {

// Moves the utterance out; it is dropped when it held too little speech.
SegmentEvent Segmenter::take_utterance(uint64_t speech_end) {
    std::vector<float> samples = std::exchange(utterance_, {});
    const uint64_t speech = std::exchange(speech_samples_, 0);
    // Only windows at or above the start threshold count as speech: with windows of 512, seven
    // give 3584 and are dropped, eight give 4096 and are kept.
    if (speech < MIN_SPEECH_SAMPLES) return {SegmentEvent::Dropped{}};
    return {SegmentEvent::Utterance{std::move(samples), speech_start_, speech_end}};
}

SegmentEvent Segmenter::push_window(std::span<const float> samples, float prob) {
    const uint64_t start = position_;
    const uint64_t n = samples.size();
    position_ += n;

    // NaN compares false both ways: neither speech nor silence.
    SegmentEvent event{SegmentEvent::Nothing{}};
    if (prob >= SPEECH_START_PROB) {
        if (in_speech_) {
            silence_run_ = 0;
            speech_samples_ += n;
        } else {
            in_speech_ = true;
            speech_start_ = start;
            utterance_.assign(pre_roll_.begin(), pre_roll_.end());
            pre_roll_.clear();
            silence_run_ = 0;
            speech_samples_ = n;
            event.value = SegmentEvent::SpeechStarted{start};
        }
    } else if (in_speech_) {
        // Between the two thresholds the run neither grows nor resets.
        if (prob < SPEECH_END_PROB) silence_run_ += n;
    } else {
        pre_roll_.insert(pre_roll_.end(), samples.begin(), samples.end());
        // Keeps only the newest samples: 7000 held plus 512 pushed is 7512, so the oldest 312 go.
        if (pre_roll_.size() > PRE_ROLL_SAMPLES)
            pre_roll_.erase(pre_roll_.begin(),
                            pre_roll_.begin() +
                                static_cast<std::ptrdiff_t>(pre_roll_.size() - PRE_ROLL_SAMPLES));
        return event;
    }

    utterance_.insert(utterance_.end(), samples.begin(), samples.end());

    if (silence_run_ >= END_SILENCE_SAMPLES) {
        in_speech_ = false;
        // With 512-sample windows, the run first passes 9600 at 19 windows, so speech ends 9728
        // samples before position_.
        const uint64_t speech_end = position_ - silence_run_;
        silence_run_ = 0;
        return take_utterance(speech_end);
    }
    // The soft cut waits for a window below the start threshold.
    if (utterance_.size() >= MAX_UTTERANCE_SAMPLES ||
        (prob < SPEECH_START_PROB && utterance_.size() >= SOFT_CUT_SAMPLES)) {
        // The utterance carries on from the cut; the silence run is kept.
        SegmentEvent cut = take_utterance(position_);
        speech_start_ = position_;
        return cut;
    }
    return event;
}

SegmentEvent Segmenter::finish() {
    if (!in_speech_) return {SegmentEvent::Nothing{}};
    in_speech_ = false;
    const uint64_t speech_end = position_ - silence_run_;
    silence_run_ = 0;
    return take_utterance(speech_end);
}

}  // namespace quelo
