// Recognition C API: sessions, runs with their ordered option checks, and the
// getters over the session's result store.
#include "recognition_api.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "arch.h"
#include "log.h"
#include "model.h"
#include "records.h"
#include "sample_check.h"
#include "session.h"
#include "text/tokenizer.h"

namespace talvo {
namespace {

// Used in place of a null model's capabilities, so every feature test fails and every language
// list is empty, which listed treats as accepting any code.
const talvo_capabilities kNoCapabilities{};

const talvo_capabilities& caps_of(const talvo_model* model) {
    return model != nullptr ? model->capabilities : kNoCapabilities;
}

bool has_feature(const talvo_model* model, uint64_t bit) {
    return (caps_of(model).features & bit) != 0;
}

bool non_empty(const char* text) { return text != nullptr && text[0] != '\0'; }

// The fallback text keeps the warning messages printable when the model or its descriptor is
// missing.
const char* model_name(const talvo_model* model) {
    if (model != nullptr && model->descriptor != nullptr && model->descriptor->name != nullptr) {
        return model->descriptor->name;
    }
    return "(unknown)";
}

const char* model_variant(const talvo_model* model) {
    if (model != nullptr && !model->variant.empty()) return model->variant.c_str();
    return "(unknown)";
}

// Granularity level a timestamp capability delivers; 1 (automatic) and unknown
// values give -1, below every request.
int delivered_level(int32_t capability) {
    // For example, a capability of 3 delivers level 2, which is enough for a WORD request but not
    // for TOKEN.
    switch (capability) {
        case 0:
            return 0;
        case 2:
            return 1;
        case 3:
            return 2;
        case 4:
            return 3;
        default:
            return -1;
    }
}

// Level a request needs, or -1 for AUTO, which is never compared.
int needed_level(int32_t timestamps) {
    switch (timestamps) {
        case TALVO_TIMESTAMPS_NONE:
            return 0;
        case TALVO_TIMESTAMPS_SEGMENT:
            return 1;
        case TALVO_TIMESTAMPS_WORD:
            return 2;
        case TALVO_TIMESTAMPS_TOKEN:
            return 3;
        default:
            return -1;
    }
}

// An empty list accepts any code; NULL entries never match.
bool listed(const char* const* list, int32_t n, const char* code) {
    // A NULL list or a nonpositive count also accepts. The match is exact and case-sensitive
    // through strcmp.
    if (list == nullptr || n <= 0) return true;
    for (int32_t i = 0; i < n; ++i) {
        if (list[i] != nullptr && std::strcmp(list[i], code) == 0) return true;
    }
    return false;
}

talvo_status refuse(talvo_status status, const char* why) {
    // Logs the reason under the talvo_run prefix and passes the status through, so each check can
    // refuse in one statement.
    log_printf(TALVO_LOG_ERROR, "talvo_run: %s", why);
    return status;
}

// A value of 2 prints ON and any other value prints OFF; the callers pass only nonzero values.
void warn_option(const char* option, int32_t value, const char* control, const char* feature,
                 const talvo_model* model) {
    // snprintf truncates a message longer than the buffer, such as one with a very long model
    // name, rather than writing past it.
    char text[512];
    std::snprintf(text, sizeof text,
                  "talvo_run: caller requested %s=%s but model '%s' (variant '%s') does not "
                  "support %s control; output will use the model's default behavior. Use "
                  "talvo_model_supports(model, %s) to pre-check.",
                  option, value == 2 ? "ON" : "OFF", model_name(model), model_variant(model),
                  control, feature);
    log_printf(TALVO_LOG_WARN, "%s", text);
}

// Clamps list sizes to INT_MAX for the int-returning count getters.
int count_of(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// Every getter consults this flag, so while it is zero the session answers with empty values.
bool has_result(const talvo_session* s) { return s != nullptr && s->has_result != 0; }

template <class Entry>
const Entry* entry_at(const talvo_session* s, const std::vector<Entry>& list, int index) {
    // A null session, no result or an index outside the list yields nullptr. The getters then
    // still return OK, with a zeroed record.
    if (!has_result(s) || index < 0 || static_cast<size_t>(index) >= list.size()) return nullptr;
    return &list[static_cast<size_t>(index)];
}

}  // namespace

talvo_status check_instruct_and_prefix(const talvo_model* model, const talvo_run_params& p) {
    // The vocabulary's shape is checked for every task, before the task split below.
    if (p.n_vocabulary < 0 || (p.n_vocabulary > 0 && p.vocabulary == nullptr)) {
        return refuse(TALVO_STATUS_INVALID_ARGUMENT,
                      "vocabulary is NULL or n_vocabulary is negative");
    }
    for (int32_t i = 0; i < p.n_vocabulary; ++i) {
        if (p.vocabulary[i] == nullptr) {
            return refuse(TALVO_STATUS_INVALID_ARGUMENT, "vocabulary has a NULL entry");
        }
    }
    // Outside the instruction task, the only rule left is that a prefix needs
    // TALVO_FEATURE_TRANSCRIPT_PREFIX.
    if (p.task != TALVO_TASK_INSTRUCT) {
        if (non_empty(p.transcript_prefix) &&
            !has_feature(model, TALVO_FEATURE_TRANSCRIPT_PREFIX)) {
            return refuse(TALVO_STATUS_INVALID_ARGUMENT,
                          "this model does not support a transcript prefix "
                          "(TALVO_FEATURE_TRANSCRIPT_PREFIX)");
        }
        return TALVO_STATUS_OK;
    }
    // The instruction checks run in this order, so a model without the feature gets
    // UNSUPPORTED_TASK even when the prompt is also missing.
    if (!has_feature(model, TALVO_FEATURE_INSTRUCT)) {
        return refuse(TALVO_STATUS_UNSUPPORTED_TASK,
                      "this model does not support TALVO_TASK_INSTRUCT (TALVO_FEATURE_INSTRUCT)");
    }
    if (!non_empty(p.prompt)) {
        return refuse(TALVO_STATUS_INVALID_ARGUMENT,
                      "TALVO_TASK_INSTRUCT requires a non-empty prompt");
    }
    if (p.target_language != nullptr) {
        return refuse(TALVO_STATUS_INVALID_ARGUMENT,
                      "TALVO_TASK_INSTRUCT does not take a target_language");
    }
    // Refuses any timestamps value numerically above TALVO_TIMESTAMPS_AUTO.
    if (p.timestamps > TALVO_TIMESTAMPS_AUTO) {
        return refuse(TALVO_STATUS_INVALID_ARGUMENT,
                      "TALVO_TASK_INSTRUCT supports timestamps NONE or AUTO only");
    }
    if (non_empty(p.transcript_prefix)) {
        return refuse(TALVO_STATUS_INVALID_ARGUMENT,
                      "a transcript prefix is not supported with TALVO_TASK_INSTRUCT");
    }
    return TALVO_STATUS_OK;
}

talvo_status check_run_params(const talvo_model* model, const talvo_run_params& p) {
    // Compared unsigned so that negative values fail too.
    if (static_cast<uint32_t>(p.task) > 2 || static_cast<uint32_t>(p.timestamps) > 4 ||
        static_cast<uint32_t>(p.pnc) > 2 || static_cast<uint32_t>(p.itn) > 2 ||
        static_cast<uint32_t>(p.diarize) > 2) {
        // Range failures return without a log line, unlike the refusals that go through refuse.
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const talvo_capabilities& caps = caps_of(model);
    const int needed = needed_level(p.timestamps);
    // AUTO gives -1 and skips this test. A WORD request needs level 2, so a model with capability
    // 2 (level 1) gets UNSUPPORTED_TIMESTAMPS. Capability 1 delivers -1 and so refuses even a NONE
    // request.
    if (needed >= 0 && needed > delivered_level(caps.timestamps)) {
        return TALVO_STATUS_UNSUPPORTED_TIMESTAMPS;
    }
    // A NULL language skips the list test.
    if (p.language != nullptr && !listed(caps.languages, caps.n_languages, p.language)) {
        return TALVO_STATUS_UNSUPPORTED_LANGUAGE;
    }
    if (p.task == TALVO_TASK_TRANSLATE) {
        if (p.target_language != nullptr &&
            !listed(caps.targets, caps.n_targets, p.target_language)) {
            return TALVO_STATUS_UNSUPPORTED_LANGUAGE;
        }
        // The pair test runs only when both ends are named; if either is NULL, it is skipped.
        if (p.language != nullptr && p.target_language != nullptr &&
            !translation_pair_allowed(model, p.language, p.target_language)) {
            return TALVO_STATUS_UNSUPPORTED_LANGUAGE;
        }
    }
    return check_instruct_and_prefix(model, p);
}

void warn_uncontrolled_options(const talvo_model* model, const talvo_run_params& p) {
    // These are warnings only: the run goes on, and the switches stay in the parameters.
    if (p.pnc != 0 && !has_feature(model, TALVO_FEATURE_PNC)) {
        warn_option("pnc", p.pnc, "pnc", "TALVO_FEATURE_PNC", model);
    }
    if (p.itn != 0 && !has_feature(model, TALVO_FEATURE_ITN)) {
        warn_option("itn", p.itn, "itn", "TALVO_FEATURE_ITN", model);
    }
    if (p.diarize != 0 && !has_feature(model, TALVO_FEATURE_DIARIZATION)) {
        warn_option("diarize", p.diarize, "diarization", "TALVO_FEATURE_DIARIZATION", model);
    }
}

talvo_status check_prompting_options(const talvo_model* model, talvo_run_params& p) {
    // Drops the vocabulary rather than refusing the run, so the control-token scan below sees none
    // of it.
    if (p.n_vocabulary > 0 && !has_feature(model, TALVO_FEATURE_VOCABULARY)) {
        log_printf(TALVO_LOG_WARN,
                   "talvo_run: model '%s' does not support vocabulary; ignoring %d term(s). Use "
                   "talvo_model_supports(model, TALVO_FEATURE_VOCABULARY) to pre-check.",
                   model_name(model), p.n_vocabulary);
        p.vocabulary = nullptr;
        p.n_vocabulary = 0;
    }
    // Empty prompts become NULL so later code tests only one form. The instruction task keeps its
    // prompt without needing the context-prompt feature.
    if (!non_empty(p.prompt)) {
        p.prompt = nullptr;
    } else if (p.task != TALVO_TASK_INSTRUCT && !has_feature(model, TALVO_FEATURE_CONTEXT_PROMPT)) {
        log_printf(TALVO_LOG_WARN,
                   "talvo_run: model '%s' has no context-prompt slot; ignoring prompt. Use "
                   "talvo_model_supports(model, TALVO_FEATURE_CONTEXT_PROMPT) to pre-check, or "
                   "TALVO_TASK_INSTRUCT on models with TALVO_FEATURE_INSTRUCT.",
                   model_name(model));
        p.prompt = nullptr;
    }
    if (!non_empty(p.transcript_prefix)) p.transcript_prefix = nullptr;

    const Tokenizer* tok = model != nullptr ? model->tokenizer() : nullptr;
    // Without a tokenizer, the control-token scan is skipped and the texts pass as they are.
    if (tok == nullptr) return TALVO_STATUS_OK;
    // Scans the vocabulary, then the prompt, then the prefix, and stops at the first refusal.
    // Inputs dropped above are not scanned.
    for (int32_t i = 0; i < p.n_vocabulary; ++i) {
        talvo_status st = tok->reject_control_tokens(p.vocabulary[i], "vocabulary");
        if (st != TALVO_STATUS_OK) return st;
    }
    if (p.prompt != nullptr) {
        talvo_status st = tok->reject_control_tokens(p.prompt, "prompt");
        if (st != TALVO_STATUS_OK) return st;
    }
    if (p.transcript_prefix != nullptr) {
        talvo_status st = tok->reject_control_tokens(p.transcript_prefix, "prefix");
        if (st != TALVO_STATUS_OK) return st;
    }
    return TALVO_STATUS_OK;
}

talvo_status run_with_params(talvo_session* s, const float* samples, int n_samples,
                             const talvo_run_params* params, bool& started) {
    // Failures here return before started is set, so talvo_run calls no end_run.
    if (s == nullptr || samples == nullptr || n_samples < 1) return TALVO_STATUS_INVALID_ARGUMENT;

    talvo_run_params defaults;
    talvo_run_params_init(&defaults);
    // A record shorter than kMinRunParams is refused, while a NULL params runs on the defaults.
    if (params != nullptr && params->struct_size < kMinRunParams) {
        return TALVO_STATUS_BAD_STRUCT_SIZE;
    }
    // The family sees a whole record of this version, never the caller's.
    talvo_run_params p = overlay_params(defaults, params);
    p.struct_size = sizeof p;

    // Checked after the overlay but before any option check, so this refusal outranks option
    // errors.
    if (s->stream_state == 1) return TALVO_STATUS_INVALID_ARGUMENT;

    const talvo_model* model = s->model;
    const ArchDescriptor* table = model != nullptr ? model->descriptor : nullptr;
    // The extension header is read through memcpy, which needs no alignment of the caller's
    // pointer: struct_size from the start and kind from byte 8, matching talvo_ext_header's
    // layout. The header is checked only when the model has a descriptor.
    if (p.extension != nullptr && table != nullptr) {
        talvo_ext_header header;
        std::memcpy(&header.struct_size, p.extension, sizeof header.struct_size);
        if (header.struct_size < 16) return TALVO_STATUS_BAD_STRUCT_SIZE;
        std::memcpy(&header.kind, static_cast<const char*>(p.extension) + 8, sizeof header.kind);
        if (talvo_model_accepts_ext_kind(model, TALVO_EXT_SLOT_RUN, header.kind) == 0) {
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
    }

    // The check order fixes which status a caller sees when several options are wrong: ranges and
    // languages, then instruction rules, then the translate capability, then prompting, then the
    // family's own validator.
    talvo_status st = check_run_params(model, p);
    if (st != TALVO_STATUS_OK) return st;
    // Warnings are logged before the translate test, so a run refused there may already have
    // warned.
    warn_uncontrolled_options(model, p);
    if (p.task == TALVO_TASK_TRANSLATE && caps_of(model).translate != 1) {
        return TALVO_STATUS_UNSUPPORTED_TASK;
    }
    // May clear the vocabulary, prompt and prefix in p, so the validator and the run both see the
    // pruned copy.
    st = check_prompting_options(model, p);
    if (st != TALVO_STATUS_OK) return st;
    if (table != nullptr && table->validate_run_params != nullptr) {
        st = table->validate_run_params(s, &p);
        if (st != TALVO_STATUS_OK) return st;
    }

    // From here on the previous result is gone. Every return before this point leaves that result
    // and the timing counters untouched.
    started = true;
    reset_result(s);
    s->aborted = 0;
    s->hit_limit = 0;
    s->repetition = 0;
    s->stream_state = 0;
    s->mel_us = 0;
    s->encode_us = 0;
    s->decode_us = 0;

    // This is reached with started already true, so even this status is followed by end_run.
    if (table == nullptr || table->run == nullptr) return TALVO_STATUS_NOT_IMPLEMENTED;
    return table->run(s, samples, n_samples, &p);
}

}  // namespace talvo

extern "C" {

talvo_status talvo_session_init(talvo_model* model, const talvo_session_params* params,
                                talvo_session** out) {
    // out is cleared before the model check, so every later failure leaves the caller with NULL.
    if (out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    if (model == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if ((model->roles & TALVO_ROLE_ASR) == 0) return TALVO_STATUS_ROLE_NOT_SERVED;

    // A whole record of this version; n_ctx keeps its default when the
    // caller's record ends before it.
    talvo_session_params p{};
    talvo_session_params_init(&p);
    if (params != nullptr) {
        if (params->struct_size < talvo::kMinSessionParams) return TALVO_STATUS_BAD_STRUCT_SIZE;
        p.n_threads = params->n_threads;
        p.kv_type = params->kv_type;
        // n_ctx occupies bytes 16 to 19, so only a record of at least 20 bytes carries it.
        if (params->struct_size >= 20) p.n_ctx = params->n_ctx;
    }
    // kv_type is compared unsigned, so negative values fail as well. Zero n_threads and n_ctx
    // pass.
    if (p.n_threads < 0 || static_cast<uint32_t>(p.kv_type) > 2 || p.n_ctx < 0) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const talvo::ArchDescriptor* table = model->descriptor;
    if (table == nullptr || table->init_context == nullptr) return TALVO_STATUS_NOT_IMPLEMENTED;

    talvo_status st =
        talvo::guard_api("talvo_session_init", [&] { return table->init_context(model, &p, out); });
    // A family that fails after allocating may still hand back its session; it is freed here so
    // that out ends as NULL.
    if (st != TALVO_STATUS_OK && *out != nullptr) {
        talvo_session_free(*out);
        *out = nullptr;
    }
    return st;
}

void talvo_session_free(talvo_session* session) {
    if (session == nullptr) return;
    talvo::guard_teardown("talvo_session_free", [&] {
        // owns_model and model are read before delete, since the session is gone afterwards. The
        // model is freed last.
        talvo_model* owned = session->owns_model == 1 ? session->model : nullptr;
        delete session;
        talvo_model_free(owned);
    });
}

talvo_status talvo_run(talvo_session* session, const float* samples, int n_samples,
                       const talvo_run_params* params) {
    // Before any other test, the session's included.
    if (samples != nullptr && n_samples >= 1 && talvo::has_non_finite(samples, n_samples)) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    if (session != nullptr && samples != nullptr && n_samples >= 1) {
        // Batch results are cleared only for well-formed audio and before the session's own
        // checks, so a call refused later still loses them.
        session->batch_results.clear();
    }
    bool started = false;
    talvo_status st = talvo::guard_api("talvo_run", [&] {
        return talvo::run_with_params(session, samples, n_samples, params, started);
    });
    // end_run follows every run that got past the checks, whatever status the family returned.
    if (started) talvo::guard_teardown("talvo_run", [&] { talvo::end_run(session); });
    return st;
}

const char* talvo_full_text(const talvo_session* session) {
    // The pointer refers to the session's own string. With no result, it is a static empty string.
    return talvo::has_result(session) ? session->text.c_str() : "";
}

const char* talvo_raw_text(const talvo_session* session) {
    return talvo::has_result(session) ? session->raw_text.c_str() : "";
}

const char* talvo_detected_language(const talvo_session* session) {
    return talvo::has_result(session) ? session->language.c_str() : "";
}

int talvo_returned_timestamp_kind(const talvo_session* session) {
    return talvo::has_result(session) ? session->returned_timestamps : 0;
}

int talvo_n_segments(const talvo_session* session) {
    return talvo::has_result(session) ? talvo::count_of(session->segments.size()) : 0;
}

int talvo_n_words(const talvo_session* session) {
    return talvo::has_result(session) ? talvo::count_of(session->words.size()) : 0;
}

int talvo_n_tokens(const talvo_session* session) {
    return talvo::has_result(session) ? talvo::count_of(session->tokens.size()) : 0;
}

int talvo_n_speaker_segments(const talvo_session* session) {
    return talvo::has_result(session) ? talvo::count_of(session->speaker_segments.size()) : 0;
}

talvo_status talvo_get_segment(const talvo_session* session, int index, talvo_segment* out) {
    if (out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    // struct_size is read from the caller's record before anything is written, so the caller must
    // set it, as talvo_segment_init does.
    if (out->struct_size < talvo::kMinSegment) return TALVO_STATUS_BAD_STRUCT_SIZE;
    // The record starts zeroed, so a missing result or a bad index copies zeros and a NULL text.
    talvo_segment r{};
    if (session != nullptr) {
        if (const talvo::SegmentEntry* e = talvo::entry_at(session, session->segments, index)) {
            r.t0_ms = e->t0_ms;
            r.t1_ms = e->t1_ms;
            r.first_word = e->first_word;
            r.n_words = e->n_words;
            r.first_token = e->first_token;
            r.n_tokens = e->n_tokens;
            // text points into the session's entry, not into a copy.
            r.text = e->text.c_str();
            r.speaker = e->speaker;
        }
    }
    talvo::copy_result(r, out);
    return TALVO_STATUS_OK;
}

talvo_status talvo_get_word(const talvo_session* session, int index, talvo_word* out) {
    if (out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < talvo::kMinWord) return TALVO_STATUS_BAD_STRUCT_SIZE;
    talvo_word r{};
    if (session != nullptr) {
        if (const talvo::WordEntry* e = talvo::entry_at(session, session->words, index)) {
            r.t0_ms = e->t0_ms;
            r.t1_ms = e->t1_ms;
            r.segment = e->segment;
            r.first_token = e->first_token;
            r.n_tokens = e->n_tokens;
            r.text = e->text.c_str();
        }
    }
    talvo::copy_result(r, out);
    return TALVO_STATUS_OK;
}

talvo_status talvo_get_token(const talvo_session* session, int index, talvo_token* out) {
    if (out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < talvo::kMinToken) return TALVO_STATUS_BAD_STRUCT_SIZE;
    talvo_token r{};
    if (session != nullptr) {
        if (const talvo::TokenEntry* e = talvo::entry_at(session, session->tokens, index)) {
            r.id = e->id;
            r.confidence = e->confidence;
            r.t0_ms = e->t0_ms;
            r.t1_ms = e->t1_ms;
            r.segment = e->segment;
            r.word = e->word;
            // The token's text comes from its piece string.
            r.text = e->piece.c_str();
        }
    }
    talvo::copy_result(r, out);
    return TALVO_STATUS_OK;
}

talvo_status talvo_get_speaker_segment(const talvo_session* session, int index,
                                       talvo_speaker_segment* out) {
    if (out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < talvo::kMinSpeakerSegment) return TALVO_STATUS_BAD_STRUCT_SIZE;
    talvo_speaker_segment r{};
    if (session != nullptr) {
        if (const talvo::SpeakerSegmentEntry* e =
                talvo::entry_at(session, session->speaker_segments, index)) {
            r.start_ms = e->start_ms;
            r.end_ms = e->end_ms;
            r.speaker = e->speaker;
            r.score = e->score;
        }
    }
    talvo::copy_result(r, out);
    return TALVO_STATUS_OK;
}

talvo_status talvo_get_timings(const talvo_session* session, talvo_timings* out) {
    // Unlike the other getters, this one treats a NULL session as an error.
    if (session == nullptr || out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < talvo::kMinTimings) return TALVO_STATUS_BAD_STRUCT_SIZE;
    // Converts microseconds to milliseconds through double: 1500 us gives 1.5 ms.
    auto ms = [](int64_t us) { return static_cast<float>(static_cast<double>(us) / 1000.0); };
    talvo_timings r{};
    // The load time comes from the model, so it reads the same in every session that points to
    // that model.
    r.load_ms = session->model != nullptr ? ms(session->model->load_us) : 0.0f;
    r.mel_ms = ms(session->mel_us);
    r.encode_ms = ms(session->encode_us);
    r.decode_ms = ms(session->decode_us);
    talvo::copy_result(r, out);
    return TALVO_STATUS_OK;
}

}  // extern "C"
