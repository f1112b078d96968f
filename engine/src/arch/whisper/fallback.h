// whisper temperature fallback: the temperature list, the first-timestamp
// limit, the quality measures and the per-window accept/retry/silence driver.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/whisper/run_state.h"
#include "talvo.h"

namespace talvo::whisper {

// Longest temperature list; a longer one is never intended.
inline constexpr int kMaxTemperatures = 1000;

// first, then first + inc, ... while <= 1.0001 (single precision), each value
// strictly above the one before, at most kMaxTemperatures entries.
std::vector<float> temperature_list(float first, float inc);

// floor(value / 0.02) for a finite value >= 0 (at most n_timestamps), else -1.
int32_t max_initial_index(float value, int32_t n_timestamps);

// Raw bytes of the ids (k bytes each by vocabulary size) over their zlib size;
// 0 for an empty list or a failed compression.
float compression_ratio(const std::vector<int32_t>& tokens, int64_t vocab_size);

// The one-shot compressor (zlib's compress2 at the default level by default);
// tests replace it. Returns zlib's status and sets *dst_len.
using CompressFn = int (*)(unsigned char* dst, unsigned long* dst_len, const unsigned char* src,
                           unsigned long src_len);
void set_compress_for_test(CompressFn fn);  // NULL restores zlib

// What a window's attempts share.
struct WindowInputs {
    std::vector<int32_t> prompt;
    int32_t sot_index = 0;
    int32_t n_audio_ctx = 0;
    bool use_timestamps = false;
    int32_t max_initial_index = -1;
    int32_t eot = 50257;
    int32_t ts_begin = 0;
    int64_t n_vocab = 0;
    int32_t n_text_ctx = 0;
    bool first_window = false;
    int64_t seek = 0;           // the window's first mel frame
    int32_t window_frames = 0;  // min(remaining, W)
};

// Outputs of one decode attempt.
struct AttemptOutputs {
    std::vector<int32_t> chosen;  // end-of-text excluded
    std::vector<int32_t> text;
    double logprob_sum = 0.0;
    int32_t logprob_count = 0;
    int32_t last_token = -1;
    float no_speech_prob = 0.0f;  // meaningful for attempt 0
};

// One decode attempt at temperature T with attempt index i.
class AttemptRunner {
public:
    virtual ~AttemptRunner() = default;
    virtual talvo_status run_attempt(RunState& state, const WindowInputs& inputs, float temperature,
                                     int32_t index, AttemptOutputs& out) = 0;
};

// Decodes the window at rising temperatures until one attempt is accepted or
// judged silent; leaves state.window and appends the window's chunk trace.
// A failing attempt ends the window with its status and no trace.
talvo_status decode_window_with_fallback(RunState& state, const WindowInputs& inputs,
                                         AttemptRunner& runner);

}  // namespace talvo::whisper
