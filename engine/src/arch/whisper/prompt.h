// whisper decoder prompts: the transcript prefix, the initial context (caller
// ids, initial prompt, or the generic vocabulary and prompt), the per-window
// prompt with its previous-text history, and the run extension's checks.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/whisper/run_state.h"
#include "talvo.h"

namespace talvo::whisper {

struct WhisperModel;
struct WindowResult;

// Refusals of extension values that would harm the run: a caller prompt id
// outside the vocabulary, a non-finite first temperature (both 1).
talvo_status check_run_ext(const WhisperModel& model, const talvo_whisper_run_ext& ext);

bool accepts_ext_kind(const talvo_model* model, int slot, uint32_t kind);
talvo_status validate_run_params(talvo_session* session, const talvo_run_params* params);

// The initial prompt text's ids (" " + the trimmed text; nothing when only
// whitespace): a "<|...|>" span or an id at or above eot is refused (1);
// a tokenizer failure gives 4.
talvo_status initial_prompt_tokens(const WhisperModel& model, const char* prompt, int32_t eot,
                                   std::vector<int32_t>& out);

talvo_status tokenize_prefix(const WhisperModel& model, const char* prefix,
                             std::vector<int32_t>& out);

// " Glossary: " + terms joined by ", ", then " " + prompt, trimmed to the budget.
talvo_status build_generic_prompt(const WhisperModel& model, const talvo_run_params* params,
                                  int32_t budget, int32_t eot, std::vector<int32_t>& out);

talvo_status initial_context_tokens(const talvo_run_params* params, int32_t sop,
                                    const WhisperModel& model, int32_t eot,
                                    const std::vector<int32_t>& source, int32_t budget,
                                    std::vector<int32_t>& out);

// The run-start checks and preparation of state.prompt (state.model, .params
// and .ext set); the prefix ids are also appended to state.timestamped_tokens.
talvo_status prepare_prompt_state(RunState& state);

// The decoder prompt of one window and the index of its start-of-transcript.
void assemble_window_prompt(const RunState& state, bool first_window, std::vector<int32_t>& ids,
                            int32_t& sot_index);

// After a window: the next prompt's condition flag, and the history.
void update_prompt_history(RunState& state, float kept_temperature, bool silent,
                           const WindowResult& result);

}  // namespace talvo::whisper
