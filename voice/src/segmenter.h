// Turns per-window speech probabilities into utterances.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <variant>
#include <vector>

namespace quelo {

inline constexpr float SPEECH_START_PROB = 0.5f;
inline constexpr float SPEECH_END_PROB = 0.35f;
inline constexpr uint64_t END_SILENCE_SAMPLES = 9600;
inline constexpr uint64_t PRE_ROLL_SAMPLES = 7200;
inline constexpr uint64_t MAX_UTTERANCE_SAMPLES = 448000;
inline constexpr uint64_t SOFT_CUT_SAMPLES = 320000;
inline constexpr uint64_t MIN_SPEECH_SAMPLES = 4000;

struct SegmentEvent {
    struct Nothing {};
    struct SpeechStarted {
        uint64_t at = 0;
    };
    struct Utterance {
        std::vector<float> samples;  // pre-roll, speech and any trailing silence
        uint64_t speech_start = 0;
        uint64_t speech_end = 0;  // just after the last sample of speech
    };
    struct Dropped {};
    using Value = std::variant<Nothing, SpeechStarted, Utterance, Dropped>;

    Value value;
};

class Segmenter {
public:
    SegmentEvent push_window(std::span<const float> samples, float prob);
    // Ends the utterance in progress; outside one it changes nothing and
    // returns Nothing.
    SegmentEvent finish();

    bool in_speech() const { return in_speech_; }
    // The utterance in progress, pre-roll included; it ends at position().
    const std::vector<float>& utterance() const { return utterance_; }
    uint64_t position() const { return position_; }
    uint64_t speech_start() const { return speech_start_; }
    uint64_t silence_run() const { return silence_run_; }
    uint64_t speech_samples() const { return speech_samples_; }
    size_t pre_roll_size() const { return pre_roll_.size(); }

private:
    SegmentEvent take_utterance(uint64_t speech_end);

    std::deque<float> pre_roll_;
    std::vector<float> utterance_;
    uint64_t speech_start_ = 0;
    uint64_t silence_run_ = 0;
    uint64_t speech_samples_ = 0;
    uint64_t position_ = 0;
    bool in_speech_ = false;
};

}  // namespace quelo
