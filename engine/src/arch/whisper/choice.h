// whisper token choice: suppression, the timestamp-token rules, greedy or
// sampled choice and the chosen token's log-probability, on one logit row.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "arch/whisper/context.h"
#include "arch/whisper/model.h"

namespace talvo::whisper {

// Highest id that counts as text when it is not a timestamp.
inline constexpr int32_t kLastTextToken = 50256;

inline bool is_timestamp_token(int32_t id, int32_t ts_begin, int64_t n_vocab) {
    return id >= ts_begin && id < n_vocab;
}
// Ids 0 .. 50256 compared unsigned (negative ids are never text), not timestamps.
inline bool is_text_token(int32_t id, int32_t ts_begin, int64_t n_vocab) {
    return static_cast<uint32_t>(id) <= static_cast<uint32_t>(kLastTextToken) &&
           !is_timestamp_token(id, ts_begin, n_vocab);
}

// First maximum (strictly greater replaces, so a NaN never wins and a NaN at
// index 0 stays); its log-probability goes to *logprob when asked.
int32_t argmax_logprob(const float* begin, const float* end, float* logprob);

// The first index i with r < w[0] + ... + w[i] (accumulated in order in
// double); when none, the last index with a positive weight (the draw can
// round up to the total), else n - 1.
int32_t pick_weighted_index(const double* weights, int64_t n, double r);

// T <= 0: the first maximum. T > 0: one draw from the row's softmax at T,
// two engine outputs per draw; `scratch` (grown, never shrunk) holds the
// weights. NULL scratch uses a local list.
int32_t sample_token(float temperature, const float* row, int64_t n, std::mt19937& engine,
                     std::vector<double>* scratch);

// log-softmax of scale * row at index (scale <= 0 counts as 1); -inf for an
// index outside the row or a row without a finite value.
float token_logprob(const float* begin, const float* end, int64_t index, float scale);

// Appends the token to `chosen`, and to `text` when it is a text token.
void append_token(std::vector<int32_t>& chosen, std::vector<int32_t>& text, int32_t ts_begin,
                  int64_t n_vocab, int32_t token);

// Sets every listed id inside [0, n) to -inf.
void suppress_ids(float* row, int64_t n, const std::vector<int32_t>& ids);

// Edits the row in place so only tokens the timestamp grammar allows after
// `chosen` keep their logits. max_initial_index < 0: no limit on the first
// timestamp.
void apply_timestamp_rules(float* row, const int32_t* chosen_begin, const int32_t* chosen_end,
                           bool use_timestamps, int32_t no_timestamps_id, int32_t ts_begin,
                           int64_t n_vocab, int32_t eot, int32_t max_initial_index);

// What one position's choice needs of the model and the run.
struct ChoiceConfig {
    const std::vector<int32_t>* suppress = nullptr;        // every position
    const std::vector<int32_t>* begin_suppress = nullptr;  // an attempt's first position
    bool use_timestamps = false;
    int32_t no_timestamps_id = -1;
    int32_t ts_begin = 0;
    int64_t n_vocab = 0;  // the row's length
    int32_t eot = 50257;
    int32_t max_initial_index = -1;
};

// The model's suppression lists and ids with a run's settings.
ChoiceConfig choice_config(const Hparams& hp, bool use_timestamps, int32_t ts_begin,
                           int64_t n_vocab, int32_t eot, int32_t max_initial_index);

// Optional counters the callers time the four phases with.
struct ChoiceTimers {
    PerfTimer* suppress = nullptr;
    PerfTimer* rules = nullptr;
    PerfTimer* choice = nullptr;
    PerfTimer* logprob = nullptr;  // fed only when sampling
};

struct Choice {
    int32_t token = 0;
    float logprob = 0.0f;
};

// One position: suppression, timestamp rules, choice, log-probability.
Choice choose_token(float* row, const std::vector<int32_t>& chosen, bool first, float temperature,
                    std::mt19937& engine, std::vector<double>& scratch, const ChoiceConfig& config,
                    const ChoiceTimers* timers = nullptr);

}  // namespace talvo::whisper
