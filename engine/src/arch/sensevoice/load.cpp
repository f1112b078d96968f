// sensevoice model loading: keys and their validation, tensor binding, the
// filterbank front end, sessions and the family's table.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "arch/sensevoice/sensevoice.h"
#include "gguf.h"
#include "gguf_read.h"
#include "graph/sanm_encoder.h"
#include "log.h"
#include "token_ids.h"
#include "weights.h"

namespace talvo::sensevoice {
namespace {

// Turns an opened GGUF file into a ready SenseVoiceModel. load reads the metadata, the tokenizer
// and the hyper-parameters, then reopens the file and binds each named tensor against an allowed
// type list and shape. It places the weights on backends and builds the Kaldi filterbank front end
// from CMVN vectors read back from two of those tensors. The order matters: vocab_size comes from
// the tokenizer and sizes the CTC head, and the read-back needs weights that are already placed.
const ggml_type kF32[] = {GGML_TYPE_F32};
// Only the CTC projection may use half precision or a quantised type; every other tensor bound
// directly in this file must be F32.
const ggml_type kMatrixTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                  GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                  GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// Takes the allowed types as an array reference, so N is deduced and the table and its length
// cannot disagree. Every caller treats a null result as a load error.
template <size_t N>
ggml_tensor* bind_tensor(ggml_context* ctx, const char* name, const ggml_type (&types)[N],
                         std::initializer_list<int64_t> shape) {
    return check_tensors(ctx, name, types, N, shape.begin(), shape.size(), kLogName);
}

// Sizes the host vector by element count and copies four bytes per element, so it is only correct
// for F32 tensors; its callers pass the CMVN vectors, which are bound as F32 only. The data must
// already be on the backend, so load calls it after place_weights.
std::vector<float> read_back(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

}  // namespace

// weight_ctx is tested for null because a load can fail before the file is reopened, and a failed
// load destroys its partial model through this destructor.
SenseVoiceModel::~SenseVoiceModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buffer);
    release_backends(backends);
}

// Sets fixed capabilities for this family: 16 kHz input, with no translation or timestamps. The
// feature bits are ORed in, so bits set earlier are kept; load fills max_audio_ms later.
void set_capability_defaults(SenseVoiceModel& model) {
    model.capabilities.sample_rate = 16000;
    model.capabilities.translate = 0;
    model.capabilities.timestamps = 0;
    model.capabilities.features |= uint64_t{0x08} | TALVO_FEATURE_ITN;
}

// Reads the encoder, special-id and front-end keys and returns GGUF_LOAD_ERROR at the first
// missing or mistyped one, then checks ranges and cross-field rules. Only normalize_before,
// upscale_samples and snip_edges are optional, each defaulting to 1. hp is written in place, so a
// failed read can leave it partly filled.
talvo_status read_hparams(const gguf_context* g, Hparams& hp) {
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    struct IntKey {
        const char* key;
        int32_t* field;
    };
    const IntKey encoder[] = {
        {"stt.sensevoice.encoder.n_blocks", &hp.n_blocks},
        {"stt.sensevoice.encoder.tp_blocks", &hp.tp_blocks},
        {"stt.sensevoice.encoder.d_model", &hp.d_model},
        {"stt.sensevoice.encoder.d_input", &hp.d_input},
        {"stt.sensevoice.encoder.n_heads", &hp.n_heads},
        {"stt.sensevoice.encoder.d_ff", &hp.d_ff},
        {"stt.sensevoice.encoder.kernel_size", &hp.kernel_size},
        {"stt.sensevoice.encoder.sanm_shift", &hp.sanm_shift},
    };
    for (const IntKey& k : encoder) {
        if (gguf_require_int(g, k.key, kLogName, *k.field) != TALVO_STATUS_OK)
            return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (gguf_require_str(g, "stt.sensevoice.encoder.attention_type", kLogName, hp.attention_type) !=
            TALVO_STATUS_OK ||
        gguf_optional_bool(g, "stt.sensevoice.encoder.normalize_before", kLogName, 1,
                           hp.normalize_before) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    struct SpecialKey {
        const char* name;
        int32_t* field;
    };
    // The order of this table matters: the range check below copies these nine ids by position and
    // uses the same index to name the failing key.
    const SpecialKey special[] = {
        {"lang_auto", &hp.lang_auto},         {"lang_zh", &hp.lang_zh}, {"lang_en", &hp.lang_en},
        {"lang_yue", &hp.lang_yue},           {"lang_ja", &hp.lang_ja}, {"lang_ko", &hp.lang_ko},
        {"lang_nospeech", &hp.lang_nospeech}, {"withitn", &hp.withitn}, {"woitn", &hp.woitn},
    };
    for (const SpecialKey& k : special) {
        const std::string key = std::string("stt.sensevoice.special.") + k.name;
        if (gguf_require_int(g, key.c_str(), kLogName, *k.field) != TALVO_STATUS_OK) {
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
    }

    if (gguf_require_str(g, "stt.frontend.type", kLogName, hp.frontend_type) != TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.frontend.num_mels", kLogName, hp.num_mels) != TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.frontend.sample_rate", kLogName, hp.sample_rate) !=
            TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.frontend.n_fft", kLogName, hp.n_fft) != TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.frontend.win_length", kLogName, hp.win_length) !=
            TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.frontend.hop_length", kLogName, hp.hop_length) !=
            TALVO_STATUS_OK ||
        gguf_require_str(g, "stt.frontend.window", kLogName, hp.window) != TALVO_STATUS_OK ||
        gguf_require_str(g, "stt.frontend.normalize", kLogName, hp.normalize) != TALVO_STATUS_OK ||
        gguf_require_str(g, "stt.frontend.fbank_style", kLogName, hp.fbank_style) !=
            TALVO_STATUS_OK ||
        gguf_require_f32(g, "stt.frontend.dither", kLogName, hp.dither) != TALVO_STATUS_OK ||
        gguf_optional_bool(g, "stt.frontend.upscale_samples", kLogName, 1, hp.upscale_samples) !=
            TALVO_STATUS_OK ||
        gguf_optional_bool(g, "stt.frontend.snip_edges", kLogName, 1, hp.snip_edges) !=
            TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.frontend.lfr_m", kLogName, hp.lfr_m) != TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.frontend.lfr_n", kLogName, hp.lfr_n) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    // n_blocks includes the separately bound first layer, so at least 2 leaves one layer in
    // enc.encoders; tp_blocks may be 0. kernel_size must be odd so that padding (K - 1) / 2 on
    // both sides keeps the frame count; e.g. K = 11 pads 5 on each side.
    if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model < 1 || hp.d_input < 1 || hp.n_heads < 1 ||
        hp.d_ff < 1 || hp.kernel_size < 1 || hp.kernel_size % 2 == 0) {
        log_printf(TALVO_LOG_ERROR,
                   "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d "
                   "d_input=%d n_heads=%d d_ff=%d kernel=%d — kernel must be positive and odd)",
                   hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff,
                   hp.kernel_size);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // For example, d_model 512 with 4 heads gives 128 channels per head, while 512 with 3 heads is
    // rejected.
    if (hp.d_model % hp.n_heads != 0) {
        log_printf(TALVO_LOG_ERROR,
                   "sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model,
                   hp.n_heads);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 ||
        hp.hop_length < 1 || hp.lfr_m < 1 || hp.lfr_n < 1) {
        log_printf(TALVO_LOG_ERROR, "sensevoice: frontend dimensions must be positive");
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The product is formed in 64 bits so that large values cannot overflow before the compare.
    // For example, 80 mels with lfr_m = 7 gives 560, and d_input must equal that.
    const int64_t stacked = static_cast<int64_t>(hp.num_mels) * hp.lfr_m;
    if (hp.d_input != stacked) {
        log_printf(TALVO_LOG_ERROR,
                   "sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld",
                   hp.d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Each string check below accepts only the one implemented choice and logs the rejected value.
    if (hp.attention_type != "sanm") {
        log_printf(TALVO_LOG_ERROR,
                   "sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                   hp.attention_type.c_str());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.frontend_type != "kaldi_fbank_lfr") {
        log_printf(TALVO_LOG_ERROR,
                   "sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is "
                   "implemented)",
                   hp.frontend_type.c_str());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.window != "hamming") {
        log_printf(TALVO_LOG_ERROR,
                   "sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is "
                   "implemented)",
                   hp.window.c_str());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.normalize != "per_feature") {
        log_printf(TALVO_LOG_ERROR,
                   "sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is "
                   "implemented)",
                   hp.normalize.c_str());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.fbank_style != "kaldi_htk") {
        log_printf(TALVO_LOG_ERROR,
                   "sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is "
                   "implemented)",
                   hp.fbank_style.c_str());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    // The ids index the prefix embedding; ggml's row gather aborts outside it.
    int32_t ids[9];
    // The ids are copied in the order of special. A non-negative result is the position of the
    // first id outside the kPrefixRows-row table, and it indexes special to name the key.
    for (size_t i = 0; i < 9; ++i) ids[i] = *special[i].field;
    const int64_t bad = first_id_out_of_range(ids, 9, kPrefixRows);
    if (bad >= 0) {
        log_printf(TALVO_LOG_ERROR,
                   "sensevoice: special id %s=%d outside the %d-row prefix embedding",
                   special[bad].name, ids[bad], kPrefixRows);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The positivity checks give no upper bound, so this caps the window at 65536 samples before
    // the filterbank sizes its tables from it.
    if (hp.win_length > kMaxWinLength) {
        log_printf(TALVO_LOG_ERROR,
                   "sensevoice: stt.frontend.win_length=%d above the %d-sample ceiling",
                   hp.win_length, kMaxWinLength);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

// Adds the model-wide d_ff and kernel_size to the per-layer widths; only the first layer's call
// passes d_input rather than d_model as d_in.
talvo_status bind_sanm_layer(ggml_context* ctx, const char* name, int32_t d_in, int32_t d_out,
                             const Hparams& hp, sanm::LayerWeights& w) {
    return sanm::bind_layer(ctx, name, d_in, d_out, hp.d_ff, hp.kernel_size, kLogName, w);
}

// Binds tensors in encoder order and stops at the first one rejected. vocab_size must already hold
// the tokenizer's piece count, because it sets the CTC head's output size. On failure w may be
// partly filled, and load then discards the whole model.
talvo_status build_sensevoice_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
    if (ctx == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if (hp.vocab_size <= 0) {
        log_printf(TALVO_LOG_ERROR,
                   "sensevoice: build_sensevoice_weights called before tokenizer load "
                   "(vocab_size=%d)",
                   hp.vocab_size);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t D = hp.d_input, N = hp.d_model, V = hp.vocab_size;
    w.cmvn_shift = bind_tensor(ctx, "frontend.cmvn.shift", kF32, {D});
    if (w.cmvn_shift == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    w.cmvn_scale = bind_tensor(ctx, "frontend.cmvn.scale", kF32, {D});
    if (w.cmvn_scale == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    // The prefix embedding is stored at input width, with kPrefixRows rows of d_input, so its rows
    // sit beside feature frames before the first layer.
    w.embed = bind_tensor(ctx, "enc.embed.weight", kF32, {D, kPrefixRows});
    if (w.embed == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    if (bind_sanm_layer(ctx, "enc.encoders0.0", hp.d_input, hp.d_model, hp, w.first) !=
        TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Layers are bound one by one (no reserve): a layer count the file does
    // not back with tensors fails at its first missing layer.
    char name[64];
    w.encoders.clear();
    // The condition i + 1 < n_blocks binds n_blocks - 1 layers, because the first layer is
    // enc.encoders0.0; e.g. n_blocks = 50 binds enc.encoders.0 through enc.encoders.48.
    for (int32_t i = 0; i + 1 < hp.n_blocks; ++i) {
        std::snprintf(name, sizeof name, "enc.encoders.%d", i);
        sanm::LayerWeights l;
        if (bind_sanm_layer(ctx, name, hp.d_model, hp.d_model, hp, l) != TALVO_STATUS_OK) {
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        w.encoders.push_back(l);
    }
    w.after_norm_w = bind_tensor(ctx, "enc.after_norm.weight", kF32, {N});
    if (w.after_norm_w == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    w.after_norm_b = bind_tensor(ctx, "enc.after_norm.bias", kF32, {N});
    if (w.after_norm_b == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    w.tp_encoders.clear();
    // tp_blocks may be 0, which leaves this stack empty, but the tp_norm tensors below are still
    // required.
    for (int32_t i = 0; i < hp.tp_blocks; ++i) {
        std::snprintf(name, sizeof name, "enc.tp_encoders.%d", i);
        sanm::LayerWeights l;
        if (bind_sanm_layer(ctx, name, hp.d_model, hp.d_model, hp, l) != TALVO_STATUS_OK) {
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        w.tp_encoders.push_back(l);
    }
    w.tp_norm_w = bind_tensor(ctx, "enc.tp_norm.weight", kF32, {N});
    if (w.tp_norm_w == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    w.tp_norm_b = bind_tensor(ctx, "enc.tp_norm.bias", kF32, {N});
    if (w.tp_norm_b == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    // The CTC head maps d_model to the vocabulary and is the only tensor bound here that accepts
    // kMatrixTypes.
    w.ctc_w = bind_tensor(ctx, "ctc.head.weight", kMatrixTypes, {N, V});
    if (w.ctc_w == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    w.ctc_b = bind_tensor(ctx, "ctc.head.bias", kF32, {V});
    if (w.ctc_b == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    return TALVO_STATUS_OK;
}

// The model stays in a unique_ptr until the last step, so every early return destroys the partial
// model; ownership passes to *out only on success.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    if (ctx == nullptr || out == nullptr || ctx->gguf == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<SenseVoiceModel>();
    model->descriptor = &kArchDescriptor;
    model->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;
    model->backend_name.clear();
    set_capability_defaults(*model);

    const gguf_context* g = ctx->gguf;
    if (read_model_metadata(g, kLogName, *model) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    talvo_status st = model->tok.load_gguf(g);
    if (st != TALVO_STATUS_OK) return st;
    st = read_hparams(g, model->hparams);
    if (st != TALVO_STATUS_OK) return st;
    Hparams& hp = model->hparams;
    // No key in the file gives the vocabulary size, so it is taken from the tokenizer's piece
    // count before the weights are bound.
    hp.vocab_size = static_cast<int32_t>(model->tok.pieces.size());
    model->capabilities.max_audio_ms = kMaxAudioMs;

    // The file is opened a second time for tensor data, which fills weight_ctx with the tensor
    // metadata that binding looks up by name. The handle stays open until place_weights has used
    // it and is released right after.
    GgufHandle second = reopen_for_tensor_data(ctx->path, kLogName, &model->weight_ctx);
    if (!second) return TALVO_STATUS_GGUF_LOAD_ERROR;
    st = build_sensevoice_weights(model->weight_ctx, hp, model->weights);
    if (st != TALVO_STATUS_OK) return st;

    st = place_weights(ctx, second.get(), params, kLogName, model->weight_ctx, model->backends,
                       model->weight_buffer, model->backend_name);
    if (st != TALVO_STATUS_OK) return st;
    second.reset();

    // Only these fields reach the filterbank: n_fft, window, dither and snip_edges are read but
    // not passed. CMVN is always applied, using the vectors read back from the placed weights.
    FbankConfig fc;
    fc.n_mels = hp.num_mels;
    fc.sample_rate = hp.sample_rate;
    fc.frame_length = hp.win_length;
    fc.frame_shift = hp.hop_length;
    fc.lfr_m = hp.lfr_m;
    fc.lfr_n = hp.lfr_n;
    fc.feat_dim = hp.d_input;
    fc.upscale_samples = hp.upscale_samples != 0;
    fc.apply_cmvn = true;
    fc.cmvn_shift = read_back(model->weights.cmvn_shift);
    fc.cmvn_scale = read_back(model->weights.cmvn_scale);
    // KaldiFbank reports bad settings by throwing std::invalid_argument, and this catch turns that
    // into a logged load error; other exception types are not caught here.
    try {
        model->frontend = std::make_unique<KaldiFbank>(std::move(fc));
    } catch (const std::invalid_argument& e) {
        log_printf(TALVO_LOG_ERROR, "sensevoice: invalid front-end settings: %s", e.what());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    // load_us covers the whole load, from metadata to front-end construction.
    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

// Creates a SenseVoiceSession for the model through the generic recognition-session template,
// tagged with this family's descriptor.
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out) {
    return init_recognition_session<SenseVoiceSession>(&kArchDescriptor, model, params, out);
}

// Only load, init_context, run and run_batch are set; the streaming hooks, run-parameter
// validation, external-kind check and the diarisation, language-ID and VAD tables are null.
const ArchDescriptor kArchDescriptor = {
    "sensevoice", &load, &init_context, &run, &run_batch,
    nullptr,  // stream_check
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finish
    nullptr,  // stream_reset
    nullptr,  // accepts_ext_kind
    nullptr,  // validate_run_params
    nullptr,  // diarize_ops
    nullptr,  // langid_ops
    nullptr,  // vad_ops
};

}  // namespace talvo::sensevoice
