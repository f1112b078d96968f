// canary prompts: the run's languages, the "canary" and "canary2" formats,
// the transcript prefix and the check that a prompt fits the decoder.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#include "arch/canary/model.h"
#include "log.h"
#include "model.h"

namespace talvo::canary {
namespace {

// True only for a non-null, non-empty C string, so null and "" both fall back to the caller's
// default.
bool present(const char* s) { return s != nullptr && s[0] != '\0'; }

}  // namespace

// Reads the languages, task and style from params, with defaults. With no params or no language,
// the source is "en". The target copies the source unless the task is translate and a
// target_language is given. E.g. task translate with language "de" and no target gives source and
// target both "de".
RunLanguages run_languages(const talvo_run_params* params) {
    RunLanguages r;
    r.source = params != nullptr && present(params->language) ? params->language : "en";
    r.target = r.source;
    if (params != nullptr && params->task == TALVO_TASK_TRANSLATE) {
        r.task = "translate";
        if (present(params->target_language)) r.target = params->target_language;
    }
    // Punctuation stays on unless params->pnc is exactly 1; 0, any other value or null params keep
    // it.
    r.pnc = params == nullptr || params->pnc != 1;
    return r;
}

// Linear search that returns -1 for a null or unknown code. The loop stops at the shorter of
// lang_names and lang_ids, so a name with no matching id is never paired with an id.
int32_t lang_token_id(const Hparams& hp, const char* code) {
    if (code == nullptr) return -1;
    for (size_t i = 0; i < hp.lang_names.size() && i < hp.lang_ids.size(); ++i) {
        if (hp.lang_names[i] == code) return hp.lang_ids[i];
    }
    return -1;
}

bool pair_advertised(const Hparams& hp, const char* source, const char* target) {
    return translation_pair_listed(hp.translation_pairs, source, target);
}

std::vector<int32_t> build_prompt_canary(const Hparams& hp, int32_t source_id, int32_t target_id,
                                         const char* task, bool pnc) {
    // Any missing id yields an empty prompt, which run reports as a failed prompt build.
    if (hp.startoftranscript_id < 0 || source_id < 0 || target_id < 0) return {};
    // Differing source and target ids choose translation even when the task is "asr"; e.g. source
    // en and target de always take the translate path.
    const bool translate =
        (task != nullptr && std::strcmp(task, "translate") == 0) || source_id != target_id;
    // Without a translate token the transcribe token is used; if that is also -1, the check below
    // empties the prompt.
    const int32_t task_id = translate && hp.translate_id >= 0 ? hp.translate_id : hp.transcribe_id;
    const int32_t style = pnc ? hp.pnc_id : hp.nopnc_id;
    if (task_id < 0 || style < 0) return {};
    // Five ids: start-of-transcript, source language, task, target language, style.
    return {hp.startoftranscript_id, source_id, task_id, target_id, style};
}

// Builds an optional leading token (with single_sp), then nine control ids, then the prefix ids.
// The nine match kCanary2PromptTokens, which validate_run_params uses to size the prompt without
// building it.
std::vector<int32_t> build_prompt_canary2(const CanaryModel& model, const Hparams& hp,
                                          int32_t source_id, int32_t target_id, bool pnc,
                                          const std::vector<int32_t>& prefix) {
    std::vector<int32_t> p;
    if (hp.single_sp) {
        // The leading piece is looked up by its text; a tokenizer without it makes the whole
        // prompt empty.
        const int32_t space = model.tok.token_to_id("\xE2\x96\x81");
        if (space < 0) return {};
        p.push_back(space);
    }
    // Hparams keeps no id for the emotion token, so it is looked up by name; a missing one is
    // caught in the loop below.
    const int32_t emotion = model.tok.token_to_id("<|emo:undefined|>");
    const int32_t style = pnc ? hp.pnc_id : hp.nopnc_id;
    const int32_t ids[] = {
        hp.startofcontext_id, hp.startoftranscript_id, emotion,        source_id, target_id, style,
        hp.noitn_id,          hp.notimestamp_id,       hp.nodiarize_id};
    // One -1 among the nine ids abandons the prompt, so a partly built vector is never returned.
    for (int32_t id : ids) {
        if (id < 0) return {};
        p.push_back(id);
    }
    // The prefix goes last, so decoding continues the transcript from it.
    p.insert(p.end(), prefix.begin(), prefix.end());
    return p;
}

talvo_status tokenize_prefix(const CanaryModel& model, const char* prefix, const char* language,
                             std::vector<int32_t>& out) {
    // Cleared first, so every early return leaves out empty instead of holding earlier ids.
    out.clear();
    if (!present(prefix)) return TALVO_STATUS_OK;
    // A prefix that reject_control_tokens refuses returns that status unchanged.
    talvo_status st = model.tok.reject_control_tokens(prefix, "prefix");
    if (st != TALVO_STATUS_OK) return st;
    const Hparams& hp = model.hparams;
    int32_t first = 0, end = -1;
    // Without single_sp, encoding is limited to the chosen language's id range. With single_sp,
    // first 0 and end -1 pass through unchanged.
    if (!hp.single_sp) {
        int found = -1;
        // The scan keeps the last match, so with duplicate codes the later entry wins.
        for (size_t i = 0; i < hp.lang_codes.size(); ++i) {
            if (language != nullptr && hp.lang_codes[i] == language) found = static_cast<int>(i);
        }
        // An unknown language, or one missing its offset or size entry, fails here instead of
        // indexing past the vectors.
        if (found < 0 || static_cast<size_t>(found) >= hp.lang_offsets.size() ||
            static_cast<size_t>(found) >= hp.lang_sizes.size()) {
            log_printf(TALVO_LOG_ERROR, "canary run: no tokenizer for prefix language '%s'",
                       language != nullptr ? language : "");
            return TALVO_STATUS_UNSUPPORTED_LANGUAGE;
        }
        // 64-bit sum, clamped: a range the file gives out of bounds stays a range.
        const int64_t lo =
            std::clamp<int64_t>(hp.lang_offsets[static_cast<size_t>(found)], 0, INT32_MAX);
        // E.g. offset 100 and size 50 give [100, 150). A negative offset becomes 0, and a negative
        // size pulls hi up to lo, which leaves an empty range.
        const int64_t hi =
            std::clamp<int64_t>(static_cast<int64_t>(hp.lang_offsets[static_cast<size_t>(found)]) +
                                    hp.lang_sizes[static_cast<size_t>(found)],
                                lo, INT32_MAX);
        first = static_cast<int32_t>(lo);
        end = static_cast<int32_t>(hi);
    }
    // The final flag is true exactly when a language range was set above.
    return model.tok.encode_sentencepiece(prefix, out, first, end, !hp.single_sp);
}

// A record whose struct_size ends before transcript_prefix yields NULL without that field being
// read.
const char* transcript_prefix(const talvo_run_params* params) {
    if (params == nullptr || params->struct_size < offsetof(talvo_run_params, transcript_prefix) +
                                                       sizeof(params->transcript_prefix)) {
        return nullptr;
    }
    return present(params->transcript_prefix) ? params->transcript_prefix : nullptr;
}

// E.g. max_position 512 with n_ctx 256 gives 256; n_ctx 0 or 2048 gives 512; max_position 0 with
// n_ctx 0 gives 1024.
int32_t decoder_context(const Hparams& hp, int32_t n_ctx) {
    const int32_t limit = hp.max_position > 0 ? hp.max_position : 1024;
    return n_ctx > 0 && n_ctx < limit ? n_ctx : limit;
}

// Checks ahead of a run that a canary2 transcript prefix tokenizes and fits the decoder. Null
// arguments, another architecture, no prefix or the "canary" format all return OK and leave
// further checks to run.
talvo_status validate_run_params(talvo_session* session, const talvo_run_params* params) {
    if (session == nullptr || params == nullptr || session->model == nullptr ||
        session->model->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_OK;
    }
    const auto& model = static_cast<const CanaryModel&>(*session->model);
    const Hparams& hp = model.hparams;
    const char* prefix = transcript_prefix(params);
    if (prefix == nullptr || hp.prompt_format != "canary2") return TALVO_STATUS_OK;
    // Picks the same language run uses: the target when translating with a target given, else the
    // source, else "en".
    const char* language = "en";
    if (params->task == TALVO_TASK_TRANSLATE && present(params->target_language)) {
        language = params->target_language;
    } else if (present(params->language)) {
        language = params->language;
    }
    std::vector<int32_t> ids;
    const talvo_status st = tokenize_prefix(model, prefix, language, ids);
    if (st != TALVO_STATUS_OK) return st;
    const int32_t context = decoder_context(hp, session->n_ctx);
    // Sizes the prompt without building it: prefix ids, nine control ids and one more with
    // single_sp, summed in 64 bits. E.g. a 20-token prefix with single_sp needs 30 positions.
    const int64_t length =
        static_cast<int64_t>(ids.size()) + kCanary2PromptTokens + (hp.single_sp ? 1 : 0);
    if (length > context) {
        log_printf(TALVO_LOG_ERROR,
                   "canary run: a %d-token decoder prompt does not fit the %d-token decoder "
                   "context; shorten the transcript prefix or raise talvo_session_params.n_ctx",
                   static_cast<int>(std::min<int64_t>(length, INT32_MAX)), context);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    return TALVO_STATUS_OK;
}

}  // namespace talvo::canary
