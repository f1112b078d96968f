// whisper model loading: the tokenizer and front end, binding and reading the
// weights, capabilities and language tokens.
#include "arch/whisper/model.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "arch/whisper/batch_run.h"
#include "arch/whisper/context.h"
#include "arch/whisper/prompt.h"
#include "gguf.h"
#include "gguf_read.h"
#include "load_bounds.h"
#include "log.h"
#include "token_ids.h"
#include "weights.h"

namespace talvo::whisper {

// Each code's index in this table is its language position, so the order must stay fixed; moving
// one entry shifts the position of every later language.
const char* const kLanguageCodes[kNumLanguageCodes] = {
    "en", "zh", "de", "es",  "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
    "it", "id", "hi", "fi",  "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
    "th", "ur", "hr", "bg",  "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
    "az", "sl", "kn", "et",  "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
    "gl", "mr", "pa", "si",  "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
    "am", "yi", "lo", "uz",  "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
    "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

namespace {

// Reads one side table; absent leaves it empty for binding to refuse.
talvo_status read_side_table(const gguf_context* g, const LoadContext* ctx, const char* name,
                             size_t expected, std::vector<float>& out) {
    // A return of 1 means the table is absent; `out` then stays empty and the file is refused
    // later, when its tensors are bound.
    const int rc = load_f32_side_tensor(g, ctx, name, expected, kLogName, out);
    // Only 0 and 1 are success; every other code from the side-table reader becomes a load error.
    if (rc == 0 || rc == 1) return TALVO_STATUS_OK;
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

// Rebuilds both lists from language_list in file order and skips empty codes. Token ids are looked
// up only when lang_detect is on, so the two vectors line up index by index only then. For
// example, code "de" must resolve "<|de|>" to a non-negative id, or the whole load fails.
talvo_status fill_languages(WhisperModel& model) {
    model.language_codes.clear();
    model.language_token_ids.clear();
    for (const std::string& code : model.language_list) {
        if (code.empty()) continue;
        model.language_codes.push_back(code);
        if (model.capabilities.lang_detect == 0) continue;
        const std::string token = "<|" + code + "|>";
        const int32_t id = model.tok.token_to_id(token);
        if (id < 0) {
            log_printf(TALVO_LOG_ERROR,
                       "whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(),
                       token.c_str());
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        model.language_token_ids.push_back(id);
    }
    return TALVO_STATUS_OK;
}

}  // namespace

// The weight buffer is freed before the backends that were used to place it, and the front end
// goes last.
WhisperModel::~WhisperModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    safe_buffer_free(weight_buffer);
    weight_buffer = nullptr;
    release_backends(backend);
    frontend.reset();
}

// The normalize check runs before `slot` is touched, so an unsupported name leaves any earlier
// front end in place. Only std::invalid_argument from the MelFrontend constructor is turned into a
// status; any other exception propagates to the caller.
talvo_status build_frontend(const Hparams& hp, std::vector<float>&& filterbank,
                            std::vector<float>&& window, std::unique_ptr<MelFrontend>& slot) {
    SpectrogramConfig cfg;
    cfg.sample_rate = hp.fe_sample_rate;
    cfg.n_mels = hp.fe_num_mels;
    cfg.n_fft = hp.fe_n_fft;
    cfg.win_length = hp.fe_win_length;
    cfg.hop_length = hp.fe_hop_length;
    cfg.pre_emphasis = hp.fe_pre_emphasis;
    cfg.f_min = hp.fe_f_min;
    cfg.f_max = hp.fe_f_max;
    cfg.pad_mode = hp.fe_pad_mode;
    cfg.window = hp.fe_window;
    // These four settings are fixed for every whisper file and do not come from the
    // hyper-parameters.
    cfg.global_log_mel_max = 1.5f;
    cfg.log_clamp_min = 0.0f;
    cfg.top_db = 0.0f;
    cfg.ceil_frames = false;
    if (hp.fe_normalize == "whisper_logmel" || hp.fe_normalize == "per_utterance") {
        cfg.normalize = "per_utterance";
    } else {
        log_printf(TALVO_LOG_ERROR, "whisper: unsupported fe_normalize='%s'",
                   hp.fe_normalize.c_str());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The reset comes before the empty-table return, so a file without tables always leaves `slot`
    // null.
    slot.reset();
    // Without the file's tables the front end would size its own from the
    // file's n_fft; such a file is refused when its tensors are bound.
    if (filterbank.empty() || window.empty()) return TALVO_STATUS_OK;
    cfg.mel_filterbank = std::move(filterbank);
    cfg.window_weights = std::move(window);
    try {
        slot = std::make_unique<MelFrontend>(cfg);
    } catch (const std::invalid_argument& e) {
        log_printf(TALVO_LOG_ERROR, "whisper: %s", e.what());  // "MelFrontend: ..."
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

// The bits are ORed into `features`, so any bits already set are kept. load calls this before
// fill_languages, which reads lang_detect to decide whether language token ids are resolved.
void set_capability_defaults(WhisperModel& model) {
    model.capabilities.sample_rate = 16000;
    model.capabilities.timestamps = 2;
    model.capabilities.lang_detect = 1;
    model.capabilities.translate = 1;
    model.capabilities.features |= TALVO_FEATURE_VOCABULARY | TALVO_FEATURE_CONTEXT_PROMPT |
                                   TALVO_FEATURE_TRANSCRIPT_PREFIX | 0x0f;
}

// A negative eos means the tokenizer has none, and the fixed id is used instead.
int32_t eot_id(const WhisperModel& model) {
    return model.tok.eos_id >= 0 ? model.tok.eos_id : 50257;
}

// The result can be negative when the hyper-parameter is absent and the vocabulary has no such
// token; check_special_ids skips that case.
int32_t prev_sot_id(const WhisperModel& model) {
    if (model.hparams.prev_sot_token_id >= 0) return model.hparams.prev_sot_token_id;
    return model.tok.token_to_id("<|startofprev|>");
}

// The "<|startofprev|>" row is checked only when the hyper-parameter is absent; otherwise it
// carries -1 and is skipped. For example, with dec_vocab_size 51865 the fallback end-of-text 50257
// passes, but 51865 itself is one past the last row and fails.
talvo_status check_special_ids(const WhisperModel& model) {
    const Hparams& hp = model.hparams;
    const struct {
        const char* what;
        int32_t id;
    } ids[] = {
        {"stt.whisper.decoder_start_token_id", hp.decoder_start_token_id},
        {"stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id},
        {"stt.whisper.transcribe_token_id", hp.transcribe_token_id},
        {"stt.whisper.translate_token_id", hp.translate_token_id},
        {"stt.whisper.prev_sot_token_id", hp.prev_sot_token_id},
        {"<|startofprev|>", hp.prev_sot_token_id < 0 ? prev_sot_id(model) : -1},
        {"end-of-text", eot_id(model)},
    };
    for (const auto& e : ids) {
        // Negative optional ids mean "absent"; every other id must be a row.
        if (e.id >= 0 && first_id_out_of_range(&e.id, 1, hp.dec_vocab_size) >= 0) {
            log_printf(TALVO_LOG_ERROR, "whisper: %s id %d is outside the vocabulary (%d tokens)",
                       e.what, e.id, hp.dec_vocab_size);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return TALVO_STATUS_OK;
}

// On any early return the unique_ptr destroys the partly built model through ~WhisperModel. `*out`
// is written only after every step has succeeded.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    if (ctx == nullptr || out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<WhisperModel>();
    model->descriptor = &kArchDescriptor;
    model->variant = ctx->variant.empty() ? "whisper" : ctx->variant;
    model->backend_name.clear();
    const gguf_context* g = ctx->gguf;

    talvo_status st = read_hparams(g, model->hparams);
    if (st != TALVO_STATUS_OK) return st;
    const Hparams& hp = model->hparams;

    st = model->tok.load_gguf(g);
    if (st != TALVO_STATUS_OK) return st;
    // Prompt texts are encoded as byte-level BPE whatever the file says.
    if (model->tok.model_name != "gpt2") model->tok.model_name = "gpt2";

    // The front end's tables are sized by these before any tensor fixes them.
    st = check_size_key(kLogName, "stt.frontend.n_fft", hp.fe_n_fft, 1, kMaxFftLength);
    if (st == TALVO_STATUS_OK) {
        st = check_size_key(kLogName, "stt.frontend.num_mels", hp.fe_num_mels, 1, kMaxMelBands);
    }
    // Every window of audio is padded to this many samples (0: the default).
    if (st == TALVO_STATUS_OK) {
        st = check_size_key(kLogName, "stt.frontend.n_samples", hp.fe_n_samples, 0,
                            kMaxWindowSamples);
    }
    // These bounds must pass before the sizes below multiply them, so the expected table lengths
    // stay within the checked maxima.
    if (st != TALVO_STATUS_OK) return st;

    std::vector<float> filterbank, window;
    // For example, n_fft 400 gives 201 frequency bins, so 80 mel bands expect a filterbank of 80 *
    // 201 = 16080 floats.
    const size_t n_freqs = static_cast<size_t>(hp.fe_n_fft) / 2 + 1;
    st = read_side_table(g, ctx, "frontend.mel_filterbank",
                         static_cast<size_t>(hp.fe_num_mels) * n_freqs, filterbank);
    if (st != TALVO_STATUS_OK) return st;
    st = read_side_table(g, ctx, "frontend.window", static_cast<size_t>(hp.fe_n_fft), window);
    if (st != TALVO_STATUS_OK) return st;
    st = build_frontend(hp, std::move(filterbank), std::move(window), model->frontend);
    if (st != TALVO_STATUS_OK) return st;

    // The second handle is kept open until place_weights has finished and is released right after;
    // metadata is still read from `g`.
    GgufHandle second = reopen_for_tensor_data(ctx->path, kLogName, &model->weight_ctx);
    if (!second) return TALVO_STATUS_GGUF_LOAD_ERROR;
    st = bind_weights(model->weight_ctx, hp, model->weights);
    if (st != TALVO_STATUS_OK) return st;

    st = place_weights(ctx, second.get(), params, kLogName, model->weight_ctx, model->backend,
                       model->weight_buffer, model->backend_name);
    if (st != TALVO_STATUS_OK) return st;
    second.reset();

    set_capability_defaults(*model);
    // Languages start empty here and are filled from the model metadata that follows.
    set_model_languages(model.get(), {});
    if (read_model_metadata(g, kLogName, *model) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    st = fill_languages(*model);
    if (st != TALVO_STATUS_OK) return st;
    // This runs last because eot_id and prev_sot_id depend on the tokenizer and hyper-parameters
    // loaded above.
    st = check_special_ids(*model);
    if (st != TALVO_STATUS_OK) return st;

    // The timing covers everything from the hyper-parameter read through the id checks.
    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

// Aggregate initialisation is positional, so every entry must stay in ArchDescriptor's field
// order.
const ArchDescriptor kArchDescriptor = {
    "whisper", &load,   &init_context, &run,    &whisper_run_batch, nullptr,
    nullptr,   nullptr, nullptr,       nullptr, &accepts_ext_kind,  &validate_run_params,
    nullptr,   nullptr, nullptr,
};

}  // namespace talvo::whisper
