// The working state of one whisper run: what the window loop, the prompt
// builder, the temperature fallback and finish_run share for one call.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "talvo.h"

namespace talvo::whisper {

struct WhisperModel;
struct WhisperSession;

// Prompt inputs that live for one run.
struct PromptState {
    int32_t sop = -1;                           // <|startofprev|>, -1 when the model has none
    int32_t budget = 0;                         // B: ids any one prompt takes from the context
    std::vector<int32_t> source;                // caller's prompt ids or initial prompt's ids
    std::vector<int32_t> prefix_ids;            // transcript prefix, first window only
    std::vector<int32_t> init_full;             // initial context with budget B
    std::vector<int32_t> init_first;            // with B minus the prefix length
    std::vector<std::vector<int32_t>> history;  // earlier windows' token lists
    bool condition = false;                     // the next prompt carries the history
};

// What the temperature fallback leaves for the window it decoded.
struct WindowOutcome {
    std::vector<int32_t> chosen;  // kept attempt's tokens (empty when silent)
    std::vector<int32_t> text;
    bool silent = false;
    float temperature = 0.0f;  // of the latest attempt
    float compression_ratio = 0.0f;
    float avg_logprob = 0.0f;
    float no_speech_prob = 0.0f;  // measured by the window's first attempt
    int32_t temperature_index = 0;
};

struct RunState {
    WhisperSession* session = nullptr;
    const WhisperModel* model = nullptr;
    const talvo_run_params* params = nullptr;  // NULL: defaults
    talvo_whisper_run_ext ext{};               // resolved: the caller's or the defaults
    std::mt19937 engine;
    int32_t task_token = -1;
    int32_t language_token = -1;
    bool use_timestamps = false;
    std::vector<int32_t> text_tokens;         // source of the full text
    std::vector<int32_t> timestamped_tokens;  // prefix ids + chosen tokens, for the raw text
    PromptState prompt;
    int64_t seek = 0;  // mel frame where the next window starts
    int64_t decode_start_us = 0;
    bool decode_start_taken = false;
    std::vector<float> logits;  // n_vocab, reused by every pass
    WindowOutcome window;
};

}  // namespace talvo::whisper
