/*
 * Builds and checks the token ids that come before each whisper decoder window.
 * validate_run_params checks run parameters before a run. prepare_prompt_state then fills
 * state.prompt once per run with the sop id, the token budget, the caller's source ids, the
 * tokenized transcript prefix and two initial contexts, one shortened for the first window to
 * leave room for the prefix. assemble_window_prompt reads that state for every window.
 * update_prompt_history appends each decoded window's token lists and resets the condition flag,
 * so the history grows across windows and is cut to the budget only when a prompt is assembled.
 */
#include "arch/whisper/prompt.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "arch/whisper/choice.h"
#include "arch/whisper/model.h"
#include "arch/whisper/segments.h"
#include "log.h"
#include "text/prompt.h"
#include "text/tokenizer.h"
#include "token_ids.h"

namespace talvo::whisper {
namespace {

// Needs both a non-null pointer and a positive count; a null array, or a count of zero or below,
// means no caller ids.
bool has_prompt_tokens(const talvo_whisper_run_ext& ext) {
    return ext.prompt_tokens != nullptr && ext.n_prompt_tokens > 0;
}

bool non_empty(const char* s) { return s != nullptr && s[0] != '\0'; }

// Generic prompting is the run's own vocabulary list or prompt text, as opposed to the extension's
// initial_prompt or prompt_tokens; validate_run_params refuses a run that sets both kinds.
bool has_generic_prompting(const talvo_run_params* params) {
    return params != nullptr && (params->n_vocabulary > 0 || non_empty(params->prompt));
}

// Caller ids reach the embedding lookup, which aborts on a row outside it.
talvo_status check_prompt_token_range(const WhisperModel& model, const talvo_whisper_run_ext& ext) {
    if (!has_prompt_tokens(ext)) return TALVO_STATUS_OK;
    const int32_t n_vocab = model.hparams.dec_vocab_size;
    // Gives the index of the first id outside [0, n_vocab), or a negative value when every id
    // fits; that index is then used to log the offending id.
    const int64_t bad =
        first_id_out_of_range(ext.prompt_tokens, static_cast<size_t>(ext.n_prompt_tokens), n_vocab);
    if (bad < 0) return TALVO_STATUS_OK;
    log_printf(TALVO_LOG_ERROR,
               "whisper run: prompt_tokens[%llu] = %d is outside the vocabulary [0, %d)",
               static_cast<unsigned long long>(bad), ext.prompt_tokens[bad], n_vocab);
    return TALVO_STATUS_INVALID_ARGUMENT;
}

// encode() throws on malformed UTF-8; that is a refusal, not a crash.
talvo_status encode_text(const Tokenizer& tok, const std::string& text, std::vector<int32_t>& out) {
    try {
        return tok.encode(text, out);
    } catch (const std::invalid_argument&) {
        // Partial output is dropped, so the caller never sees half-encoded ids.
        out.clear();
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
}

}  // namespace

// Refuses special tokens in two passes: written-out "<|...|>" spans are looked up before encoding,
// and then every encoded id is checked again against eot.
talvo_status initial_prompt_tokens(const WhisperModel& model, const char* prompt, int32_t eot,
                                   std::vector<int32_t>& out) {
    out.clear();
    const std::string trimmed = trim_whisper(prompt);
    if (trimmed.empty()) return TALVO_STATUS_OK;
    // The single leading space matches tokenize_prefix and build_generic_prompt, which also
    // prepend one before encoding.
    const std::string text = " " + trimmed;
    // Scans for "<|" and then the next "|>" after it. A "<|" with no closing "|>" is stepped over
    // one character at a time and left to the encoder. For " a <|en|> b", the span "<|en|>" is
    // looked up and i jumps past its "|>".
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] != '<' || text[i + 1] != '|') {
            ++i;
            continue;
        }
        const size_t close = text.find("|>", i + 2);
        if (close == std::string::npos) {
            ++i;
            continue;
        }
        const std::string span = text.substr(i, close + 2 - i);
        const int32_t id = model.tok.token_to_id(span);
        // Ids below eot are ordinary text and pass; only ids at or above eot are refused.
        if (id >= eot) {
            log_printf(TALVO_LOG_ERROR,
                       "whisper run: initial_prompt contains disallowed special token \"%s\" (id "
                       "%d)",
                       span.c_str(), id);
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
        i = close + 2;
    }
    // Any encode failure, including malformed UTF-8 that encode_text turns into INVALID_ARGUMENT,
    // is reported from here as GGUF_LOAD_ERROR.
    if (encode_text(model.tok, text, out) != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    for (int32_t id : out) {
        if (id >= eot) {
            log_printf(TALVO_LOG_ERROR,
                       "whisper run: initial_prompt contains disallowed special token id %d", id);
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
    }
    return TALVO_STATUS_OK;
}

talvo_status check_run_ext(const WhisperModel& model, const talvo_whisper_run_ext& ext) {
    // The range check runs first, so an out-of-range id is reported even when the temperature is
    // also bad.
    talvo_status st = check_prompt_token_range(model, ext);
    if (st != TALVO_STATUS_OK) return st;
    // A non-finite first temperature never lets the fallback list end.
    if (!std::isfinite(ext.temperature)) {
        log_printf(TALVO_LOG_ERROR, "whisper run: temperature must be finite (got %g)",
                   static_cast<double>(ext.temperature));
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    return TALVO_STATUS_OK;
}

// Accepts only the whisper run extension in the run slot; the model argument is not consulted.
bool accepts_ext_kind(const talvo_model*, int slot, uint32_t kind) {
    return slot == TALVO_EXT_SLOT_RUN && kind == TALVO_EXT_WHISPER_RUN;
}

talvo_status validate_run_params(talvo_session* session, const talvo_run_params* params) {
    // With no params there is nothing to check, and the result is OK.
    if (params == nullptr) return TALVO_STATUS_OK;
    // The extension header is checked against the whisper run kind before any of its fields, or
    // the session, are read.
    talvo_status st = talvo_ext_check(params->extension, TALVO_EXT_WHISPER_RUN, 80);
    if (st != TALVO_STATUS_OK) return st;
    // The descriptor pointer must be whisper's own; only then are the static_casts below valid.
    if (session == nullptr || session->model == nullptr ||
        session->model->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const auto& model = *static_cast<const WhisperModel*>(session->model);
    const auto* ext = static_cast<const talvo_whisper_run_ext*>(params->extension);
    if (ext != nullptr) {
        st = check_run_ext(model, *ext);
        if (st != TALVO_STATUS_OK) return st;
    }

    // The prefix is tokenized here only to measure it; prepare_prompt_state tokenizes it again at
    // run start.
    if (non_empty(params->transcript_prefix)) {
        if (params->timestamps == TALVO_TIMESTAMPS_SEGMENT) {
            log_printf(TALVO_LOG_ERROR,
                       "whisper run: a transcript prefix does not compose with segment "
                       "timestamps; use NONE or AUTO");
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
        std::vector<int32_t> ids;
        st = tokenize_prefix(model, params->transcript_prefix, ids);
        if (st != TALVO_STATUS_OK) return st;
        // The prefix must stay under half the decoder context. With 448 positions, h is 224 and a
        // 224-id prefix is refused, so 223 ids, the h - 1 in the message, is the most allowed. A
        // negative h is clamped to zero, which refuses every prefix that reaches this check.
        const int32_t h = model.hparams.dec_max_target_positions / 2;
        if (ids.size() >= static_cast<size_t>(std::max(h, 0))) {
            log_printf(TALVO_LOG_ERROR,
                       "whisper run: transcript prefix is %zu tokens; the limit is %d", ids.size(),
                       h - 1);
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
    }

    // Generic prompting and the extension's prompt sources cannot both be used. An extension that
    // sets neither initial_prompt nor prompt_tokens may accompany generic prompting.
    if (has_generic_prompting(params) && ext != nullptr &&
        (has_prompt_tokens(*ext) || non_empty(ext->initial_prompt))) {
        log_printf(TALVO_LOG_ERROR,
                   "whisper run: generic vocabulary/prompt cannot be combined with the whisper "
                   "extension's initial_prompt/prompt_tokens");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    return TALVO_STATUS_OK;
}

// Trims the surrounding whitespace, prepends one space and encodes. A null or all-whitespace
// prefix gives no ids and OK; on every failure out is left empty.
talvo_status tokenize_prefix(const WhisperModel& model, const char* prefix,
                             std::vector<int32_t>& out) {
    out.clear();
    if (prefix == nullptr) return TALVO_STATUS_OK;
    const std::string trimmed = trim_whitespace(prefix);
    if (trimmed.empty()) return TALVO_STATUS_OK;
    talvo_status st;
    try {
        st = model.tok.encode_prompting_text(" " + trimmed, out, "prefix");
    } catch (const std::invalid_argument&) {
        st = TALVO_STATUS_INVALID_ARGUMENT;
    }
    if (st != TALVO_STATUS_OK) {
        out.clear();
        return st;
    }
    // When the tokenizer has no eos id, the fixed id is taken as the first special id; every
    // prefix id must be below it.
    const int32_t eot = model.tok.eos_id >= 0 ? model.tok.eos_id : 50257;
    for (int32_t id : out) {
        if (id >= eot) {
            log_printf(TALVO_LOG_ERROR, "whisper run: prefix encodes to special token id %d", id);
            out.clear();
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
    }
    return TALVO_STATUS_OK;
}

talvo_status build_generic_prompt(const WhisperModel& model, const talvo_run_params* params,
                                  int32_t budget, int32_t eot, std::vector<int32_t>& out) {
    out.clear();
    std::string prompt;
    if (params != nullptr && params->prompt != nullptr) {
        const std::string trimmed = trim_whitespace(params->prompt);
        if (!trimmed.empty()) prompt = " " + trimmed;
    }
    const std::vector<std::string> terms = vocabulary_terms(params);
    const VocabularyTemplate format{" Glossary: ", ", ", ""};
    PromptTokens tokens;
    talvo_status st;
    try {
        st = tokenize_prompt(model.tok, terms, format, prompt, budget, "whisper run", tokens);
    } catch (const std::invalid_argument&) {
        st = TALVO_STATUS_INVALID_ARGUMENT;
    }
    if (st != TALVO_STATUS_OK) return st;
    // Vocabulary ids come first in out, followed by the prompt text ids.
    out = tokens.vocabulary_ids;
    out.insert(out.end(), tokens.prompt_ids.begin(), tokens.prompt_ids.end());
    for (int32_t id : out) {
        if (id >= eot) {
            log_printf(TALVO_LOG_ERROR,
                       "whisper run: prompting text encodes to special token id %d", id);
            out.clear();
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
    }
    return TALVO_STATUS_OK;
}

// Picks one source for the initial context: the run's generic vocabulary and prompt when present,
// otherwise the tail of source. The generic path needs a startofprev id and ignores source
// entirely.
talvo_status initial_context_tokens(const talvo_run_params* params, int32_t sop,
                                    const WhisperModel& model, int32_t eot,
                                    const std::vector<int32_t>& source, int32_t budget,
                                    std::vector<int32_t>& out) {
    out.clear();
    if (has_generic_prompting(params)) {
        if (sop < 0) {
            log_printf(TALVO_LOG_ERROR,
                       "whisper run: model has no <|startofprev|> token; prompting unavailable");
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        return build_generic_prompt(model, params, budget, eot, out);
    }
    // Keeps the last budget ids. With 300 source ids and a budget of 223, the first 77 are
    // dropped; a budget of zero or below gives an empty context.
    const size_t keep = std::min(source.size(), static_cast<size_t>(std::max(budget, 0)));
    out.assign(source.end() - static_cast<std::ptrdiff_t>(keep), source.end());
    return TALVO_STATUS_OK;
}

talvo_status prepare_prompt_state(RunState& state) {
    const WhisperModel& model = *state.model;
    const talvo_whisper_run_ext& ext = state.ext;
    PromptState& p = state.prompt;
    // Cleared before filling, so no field carries over from an earlier preparation.
    p = PromptState{};

    // ALL_SEGMENTS is refused unless conditioning on previous tokens is enabled.
    if (ext.prompt_condition == TALVO_WHISPER_PROMPT_ALL_SEGMENTS &&
        ext.condition_on_prev_tokens == 0) {
        log_printf(TALVO_LOG_ERROR,
                   "whisper run: prompt_condition=ALL_SEGMENTS requires "
                   "condition_on_prev_tokens=true (HF parity)");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    p.sop = prev_sot_id(model);
    // A missing sop only matters when a prompt source or conditioning is asked for. Otherwise
    // p.sop stays negative, and assemble_window_prompt then never adds a previous-text block.
    if (p.sop < 0 && (has_prompt_tokens(ext) || non_empty(ext.initial_prompt) ||
                      ext.condition_on_prev_tokens == 1)) {
        log_printf(TALVO_LOG_ERROR,
                   "whisper run: model has no <|startofprev|> token; initial_prompt / "
                   "condition_on_prev_tokens unavailable");
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t n_text_ctx = model.hparams.dec_max_target_positions;
    // The default budget is half the decoder context minus one, so 448 positions give 223 ids. A
    // positive max_prev_tokens replaces it, with no cap applied here.
    p.budget = ext.max_prev_tokens > 0 ? ext.max_prev_tokens : n_text_ctx / 2 - 1;

    const int32_t eot = eot_id(model);
    talvo_status st = TALVO_STATUS_OK;
    // Caller ids take priority over initial_prompt text; when both are set, only prompt_tokens is
    // used.
    if (has_prompt_tokens(ext)) {
        // The library adds sop itself, so a caller list that starts with it is refused rather than
        // doubled.
        if (p.sop >= 0 && ext.prompt_tokens[0] == p.sop) {
            log_printf(TALVO_LOG_ERROR,
                       "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at "
                       "index 0; the library prepends it. See talvo_whisper_run_ext docs.",
                       p.sop);
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
        // This is the same range check as in check_run_ext, applied again before the ids are
        // copied.
        st = check_prompt_token_range(model, ext);
        if (st != TALVO_STATUS_OK) return st;
        p.source.assign(ext.prompt_tokens, ext.prompt_tokens + ext.n_prompt_tokens);
    } else if (non_empty(ext.initial_prompt)) {
        st = initial_prompt_tokens(model, ext.initial_prompt, eot, p.source);
        if (st != TALVO_STATUS_OK) return st;
    }

    st = tokenize_prefix(model, state.params != nullptr ? state.params->transcript_prefix : nullptr,
                         p.prefix_ids);
    if (st != TALVO_STATUS_OK) return st;
    // The prefix ids are appended once at run start, so they lead the run's timestamped token
    // record.
    state.timestamped_tokens.insert(state.timestamped_tokens.end(), p.prefix_ids.begin(),
                                    p.prefix_ids.end());

    st = initial_context_tokens(state.params, p.sop, model, eot, p.source, p.budget, p.init_full);
    if (st != TALVO_STATUS_OK) return st;
    // Without a prefix, the first window uses the same context as later ones. With a prefix, the
    // first window's budget shrinks by its length: a budget of 223 and a 5-id prefix leave 218
    // context ids.
    if (p.prefix_ids.empty()) {
        p.init_first = p.init_full;
    } else {
        const int32_t first_budget = p.budget - static_cast<int32_t>(p.prefix_ids.size());
        st = initial_context_tokens(state.params, p.sop, model, eot, p.source, first_budget,
                                    p.init_first);
        if (st != TALVO_STATUS_OK) return st;
    }
    // FIRST_SEGMENT seeds the history with the first window's context. With conditioning on, the
    // first window gets it through the history path; later windows see it only as older history,
    // which is trimmed away as history grows.
    if (ext.prompt_condition == TALVO_WHISPER_PROMPT_FIRST_SEGMENT && !p.init_first.empty()) {
        p.history.push_back(p.init_first);
    }
    p.condition = ext.condition_on_prev_tokens != 0;
    return TALVO_STATUS_OK;
}

// Lays out one window's decoder input in this order: an optional previous-text block led by sop,
// then SOT at sot_index, then language and task ids for multilingual models, then no_timestamps
// when timestamps are off, and on the first window the prefix ids.
void assemble_window_prompt(const RunState& state, bool first_window, std::vector<int32_t>& ids,
                            int32_t& sot_index) {
    const WhisperModel& model = *state.model;
    const Hparams& hp = model.hparams;
    const PromptState& p = state.prompt;
    const std::vector<int32_t>& init = first_window ? p.init_first : p.init_full;
    const bool all_segments = state.ext.prompt_condition == TALVO_WHISPER_PROMPT_ALL_SEGMENTS;
    // Timestamp ids start one past no_timestamps and run to the end of the vocabulary.
    const int32_t ts_begin = hp.no_timestamps_token_id + 1;
    const int64_t n_vocab = hp.dec_vocab_size;

    ids.clear();
    // With conditioning on and history present, the block is sop, then the initial context when
    // ALL_SEGMENTS is set, then the newest budget ids of the flattened history. The init ids do
    // not count against that budget.
    if (p.condition && !p.history.empty() && p.sop >= 0) {
        ids.push_back(p.sop);
        if (all_segments) ids.insert(ids.end(), init.begin(), init.end());
        std::vector<int32_t> flat;
        for (const std::vector<int32_t>& list : p.history) {
            size_t n = list.size();
            // A list ending in a timestamp pair gives up its second timestamp.
            if (n >= 3 && is_timestamp_token(list[n - 2], ts_begin, n_vocab)) --n;
            flat.insert(flat.end(), list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
        }
        const size_t keep = std::min(flat.size(), static_cast<size_t>(std::max(p.budget, 0)));
        ids.insert(ids.end(), flat.end() - static_cast<std::ptrdiff_t>(keep), flat.end());
    } else if (!init.empty() && p.sop >= 0 && (first_window || all_segments)) {
        ids.push_back(p.sop);
        ids.insert(ids.end(), init.begin(), init.end());
    }
    // sot_index counts the ids before SOT, so it is zero when no previous-text block was added.
    sot_index = static_cast<int32_t>(ids.size());
    ids.push_back(hp.decoder_start_token_id);
    if (model.capabilities.lang_detect != 0) {
        ids.push_back(state.language_token);
        ids.push_back(state.task_token);
    }
    if (!state.use_timestamps) ids.push_back(hp.no_timestamps_token_id);
    if (first_window) ids.insert(ids.end(), p.prefix_ids.begin(), p.prefix_ids.end());
}

void update_prompt_history(RunState& state, float kept_temperature, bool silent,
                           const WindowResult& result) {
    // The flag for the next window is set even when this window was silent. A kept temperature of
    // 0.5 or more turns conditioning off, so a window decoded at 0.6 is followed by one with no
    // history block.
    state.prompt.condition = kept_temperature < 0.5f && state.ext.condition_on_prev_tokens != 0;
    // Silent windows add nothing to the history.
    if (silent) return;
    state.prompt.history.insert(state.prompt.history.end(), result.token_lists.begin(),
                                result.token_lists.end());
}

}  // namespace talvo::whisper
