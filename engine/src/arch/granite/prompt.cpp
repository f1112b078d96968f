// granite_speech prompts: the task and its instruction text, translation
// language names, keywords from the run's vocabulary, the chat or plain
// layout around the audio positions, and the family's run-parameter checks.
#include "text/prompt.h"

#include <cstring>
#include <string>
#include <vector>

#include "arch/granite/granite.h"
#include "log.h"

namespace talvo::granite {
namespace {

// Shared message for both places that reject a transcript prefix: run-parameter validation and the
// chat layout in build_prompt.
constexpr const char* kPrefixOnlyPlain =
    "granite: a transcript prefix is supported in plain transcription only (not word timestamps "
    "or speaker attribution)";
// Variant names are compared for exact equality with model.hparams.variant; any other variant gets
// the default instruction and system text.
constexpr const char* kVariant2b = "granite-speech-4.1-2b";
constexpr const char* kVariant2bPlus = "granite-speech-4.1-2b-plus";

// A prefix counts only when params and the string are non-null and the string is non-empty, so an
// empty prefix behaves as no prefix.
bool has_prefix(const talvo_run_params* p) {
    return p != nullptr && p->transcript_prefix != nullptr && p->transcript_prefix[0] != '\0';
}

// Expects a string that is already lowercased and returns the display name used in the translate
// instruction, or nullptr when no alias matches. For example, "ZH-CN" lowered to "zh-cn" maps to
// "Mandarin", and "deu" maps to "German".
const char* language_name(const std::string& lowered) {
    // Each entry holds up to five aliases. Unlisted slots are zero-initialised to nullptr, which
    // is why the lookup loop skips null codes.
    struct Entry {
        const char* codes[5];
        const char* name;
    };
    static const Entry kTable[] = {
        {{"en", "eng", "english"}, "English"},
        {{"de", "ger", "deu", "german"}, "German"},
        {{"fr", "fra", "fre", "french"}, "French"},
        {{"es", "spa", "spanish"}, "Spanish"},
        {{"pt", "por", "portuguese"}, "Portuguese"},
        {{"ja", "jpn", "japanese"}, "Japanese"},
        {{"it", "ita", "italian"}, "Italian"},
        {{"zh", "zh-cn", "cmn", "mandarin", "chinese"}, "Mandarin"},
    };
    for (const Entry& e : kTable) {
        for (const char* code : e.codes) {
            if (code != nullptr && lowered == code) return e.name;
        }
    }
    return nullptr;
}

// ASCII letters only; other bytes stay.
std::string ascii_lower(const char* s) {
    std::string out(s);
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The comparison is done on the unsigned byte, so non-ASCII bytes pass through unchanged
        // and can never match a table alias.
        if (u >= 'A' && u <= 'Z') c = static_cast<char>(u - 'A' + 'a');
    }
    return out;
}

// Encodes text and appends the ids to out. If encoding fails, the status is returned and out is
// left as it was.
talvo_status append(const Tokenizer& tok, const std::string& text, std::vector<int32_t>& out) {
    std::vector<int32_t> ids;
    const talvo_status st = tok.encode(text, ids);
    if (st != TALVO_STATUS_OK) return st;
    out.insert(out.end(), ids.begin(), ids.end());
    return TALVO_STATUS_OK;
}

}  // namespace

// True only when the model advertises diarization and diarize is exactly 2. A null model or null
// params yields false.
bool speaker_attribution_requested(const GraniteModel* model, const talvo_run_params* params) {
    return model != nullptr && params != nullptr &&
           (model->capabilities.features & TALVO_FEATURE_DIARIZATION) != 0 && params->diarize == 2;
}

// Requires a recognize task, a model timestamps capability of 3 and word timestamps requested, so
// translation never enters word mode.
bool word_timestamps_requested(const GraniteModel& model, const talvo_run_params* params) {
    return params != nullptr && params->task == TALVO_TASK_RECOGNIZE &&
           model.capabilities.timestamps == 3 && params->timestamps == TALVO_TIMESTAMPS_WORD;
}

// Sessions of other architectures, and null inputs, pass through as OK. Only granite models are
// checked here.
talvo_status validate_run_params(talvo_session* session, const talvo_run_params* params) {
    if (session == nullptr || params == nullptr || session->model == nullptr ||
        session->model->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_OK;
    }
    const GraniteModel* m = static_cast<const GraniteModel*>(session->model);
    const bool speakers = speaker_attribution_requested(m, params);
    // This check reads params->timestamps directly instead of word_timestamps_requested, so a
    // prefix with word timestamps is rejected even when the model cannot produce them.
    if (has_prefix(params) && (params->timestamps == TALVO_TIMESTAMPS_WORD || speakers)) {
        log_printf(TALVO_LOG_ERROR, "%s", kPrefixOnlyPlain);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    // Speaker attribution is only accepted with the recognize task.
    if (speakers && params->task != TALVO_TASK_RECOGNIZE) return TALVO_STATUS_INVALID_ARGUMENT;
    // Segment, word or token timestamps combined with speaker attribution return a
    // timestamp-specific status instead of a generic invalid argument.
    if (speakers && (params->timestamps == TALVO_TIMESTAMPS_SEGMENT ||
                     params->timestamps == TALVO_TIMESTAMPS_WORD ||
                     params->timestamps == TALVO_TIMESTAMPS_TOKEN)) {
        return TALVO_STATUS_UNSUPPORTED_TIMESTAMPS;
    }
    return TALVO_STATUS_OK;
}

// The prefix holds the tokens that go before the audio positions and the suffix holds those after
// them. Both are cleared first, but an error return may leave them partly filled. n_keyword_tokens
// is optional.
talvo_status build_prompt(const GraniteModel& model, const talvo_run_params* params,
                          int32_t keyword_budget, std::vector<int32_t>& prefix,
                          std::vector<int32_t>& suffix, int32_t* n_keyword_tokens) {
    prefix.clear();
    suffix.clear();
    if (n_keyword_tokens != nullptr) *n_keyword_tokens = 0;
    const std::string& variant = model.hparams.variant;
    std::string instruction;
    // The leading space in the 2b-plus default instruction is kept, because it is part of the text
    // passed to the tokenizer.
    if (variant == kVariant2b) {
        instruction = "transcribe the speech with proper punctuation and capitalization.";
    } else if (variant == kVariant2bPlus) {
        instruction = " can you transcribe the speech into a written format?";
    } else {
        instruction = "can you transcribe the speech into a written format?";
    }

    // Modes are chosen in priority order: translate, then word timestamps, then speakers. With
    // null params the result is plain transcription.
    bool translating = false, word_mode = false, speakers = false;
    if (params != nullptr) {
        speakers = speaker_attribution_requested(&model, params);
        if (params->task == TALVO_TASK_TRANSLATE) {
            translating = true;
            if (params->target_language == nullptr || params->target_language[0] == '\0') {
                log_printf(TALVO_LOG_ERROR, "granite: translate task requires --target-language");
                return TALVO_STATUS_INVALID_ARGUMENT;
            }
            const char* name = language_name(ascii_lower(params->target_language));
            if (name == nullptr) {
                log_printf(TALVO_LOG_ERROR, "granite: target_language '%s' is not advertised",
                           params->target_language);
                return TALVO_STATUS_INVALID_ARGUMENT;
            }
            // For example, target_language "FR" produces "translate the speech to French.".
            instruction = std::string("translate the speech to ") + name + ".";
        } else if (word_timestamps_requested(model, params)) {
            word_mode = true;
            if (speakers) {
                log_printf(TALVO_LOG_ERROR,
                           "granite: diarize=ON and timestamps=word are mutually exclusive tasks; "
                           "request one or the other");
                return TALVO_STATUS_INVALID_ARGUMENT;
            }
            instruction =
                " Timestamps: Transcribe the speech. After each word, add a timestamp tag "
                "showing the end time in centiseconds, e.g. hello [T:45] world [T:82]";
        } else if (speakers) {
            instruction =
                " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker "
                "1]: and [Speaker 2]: tags before speaker turns.";
        }
    }
    // plain is used only later, to decide whether a transcript prefix is allowed in the chat
    // layout.
    const bool plain = !translating && !word_mode && !speakers;

    const std::vector<std::string> terms = vocabulary_terms(params);
    if (!terms.empty()) {
        // Keywords are allowed with translation only on the 2b variant. Other variants log a
        // warning and skip them.
        if (translating && variant != kVariant2b) {
            log_printf(TALVO_LOG_WARN,
                       "granite: vocabulary is not supported with translation on this variant; "
                       "ignoring %zu term(s)",
                       terms.size());
        } else if (word_mode || speakers) {
            log_printf(TALVO_LOG_WARN,
                       "granite: vocabulary applies to plain transcription only (not word "
                       "timestamps or speaker attribution); ignoring %zu term(s)",
                       terms.size());
        } else {
            // Keywords are rendered as " Keywords: " followed by the terms joined with ", ". A
            // negative keyword budget is clamped to 0 before tokenizing.
            const VocabularyTemplate format{" Keywords: ", ", ", ""};
            PromptTokens kept;
            const talvo_status st =
                tokenize_prompt(model.tok, terms, format, "",
                                keyword_budget < 0 ? 0 : keyword_budget, kLogName, kept);
            if (st != TALVO_STATUS_OK) return st;
            // If the budget keeps no terms, the instruction is left unchanged and n_keyword_tokens
            // stays 0.
            if (kept.n_terms_kept > 0) {
                // For 2b-plus transcription with keywords, the default instruction is replaced by
                // a capitalised form before the keyword text is appended.
                if (variant == kVariant2bPlus && !translating) {
                    instruction = " Can you transcribe the speech into a written format?";
                }
                instruction += kept.vocabulary_text;
                if (n_keyword_tokens != nullptr) {
                    *n_keyword_tokens = static_cast<int32_t>(kept.vocabulary_ids.size());
                }
            }
        }
    }

    const ChatPieces& c = model.chat;
    // The chat layout requires the role marker in the template and valid (non-negative) start and
    // end role ids. end_of_text is not checked.
    const bool chat = model.chat_template.find("<|start_of_role|>") != std::string::npos &&
                      c.start_of_role >= 0 && c.end_of_role >= 0;
    const Tokenizer& tok = model.tok;
    talvo_status st = TALVO_STATUS_OK;
    if (chat) {
        const char* system =
            variant == kVariant2bPlus
                ? "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are "
                  "Granite, developed by IBM. You are a helpful AI assistant"
                : "You are a helpful assistant. Please ensure responses are professional, "
                  "accurate, and safe.";
        // The prefix ends with the user role open, so the audio sits at the start of the user
        // turn. The suffix then carries the instruction, closes the turn and opens the assistant
        // role.
        prefix.push_back(c.start_of_role);
        if ((st = append(tok, "system", prefix)) != 0) return st;
        prefix.push_back(c.end_of_role);
        if ((st = append(tok, system, prefix)) != 0) return st;
        prefix.push_back(c.end_of_text);
        if ((st = append(tok, "\n", prefix)) != 0) return st;
        prefix.push_back(c.start_of_role);
        if ((st = append(tok, "user", prefix)) != 0) return st;
        prefix.push_back(c.end_of_role);
        if ((st = append(tok, instruction, suffix)) != 0) return st;
        suffix.push_back(c.end_of_text);
        if ((st = append(tok, "\n", suffix)) != 0) return st;
        suffix.push_back(c.start_of_role);
        if ((st = append(tok, "assistant", suffix)) != 0) return st;
        suffix.push_back(c.end_of_role);
        // The transcript prefix is placed after the opened assistant role, so decoding continues
        // from it. The plain layout below never adds it.
        if (has_prefix(params)) {
            // This repeats the mode check because build_prompt may run without validation, and
            // here translation also counts as not plain.
            if (!plain) {
                log_printf(TALVO_LOG_ERROR, "%s", kPrefixOnlyPlain);
                return TALVO_STATUS_INVALID_ARGUMENT;
            }
            std::vector<int32_t> ids;
            st = tok.encode_prompting_text(params->transcript_prefix, ids, "prefix");
            if (st != TALVO_STATUS_OK) return st;
            suffix.insert(suffix.end(), ids.begin(), ids.end());
        }
        return TALVO_STATUS_OK;
    }
    // The plain layout is "USER: ", then the audio, then the instruction followed by a newline and
    // " ASSISTANT:".
    if ((st = append(tok, "USER: ", prefix)) != 0) {
        log_printf(TALVO_LOG_ERROR, "granite: tokenize(prefix) failed");
        return st;
    }
    if ((st = append(tok, instruction + "\n ASSISTANT:", suffix)) != 0) {
        log_printf(TALVO_LOG_ERROR, "granite: tokenize(suffix) failed");
        return st;
    }
    return TALVO_STATUS_OK;
}

}  // namespace talvo::granite
