// gigaam model loading: hyper-parameters, tensor binding, host decoder copies,
// front-end settings; sessions.
#include "arch/gigaam/model.h"

#include <cstdio>
#include <limits>
#include <memory>

#include "arch/gigaam/run.h"
#include "gguf.h"
#include "gguf_read.h"
#include "log.h"
#include "weights.h"

namespace talvo::gigaam {
namespace {

// Every malformed or unsupported key is reported with this one status, whatever the underlying
// reader returned.
constexpr talvo_status kBad = TALVO_STATUS_GGUF_LOAD_ERROR;
// Lists sized by the file are bounded before they are allocated.
constexpr uint32_t kMaxLayers = 1024;
// The same kind of bound for the predictor's LSTM stack, whose depth sizes w.lstm and host.lstm.
constexpr uint32_t kMaxLstmLayers = 64;

// Frees the reopened reader on every early return out of load; load clears g itself once it has
// freed the reader.
struct GgufCloser {
    gguf_context* g = nullptr;
    ~GgufCloser() {
        if (g != nullptr) gguf_free(g);
    }
};

// A required u32 into a signed field; values that do not fit are refused.
talvo_status req_int(const gguf_context* g, const char* key, int32_t& out) {
    // GGUF stores these keys as u32; a value such as 3000000000 exceeds 2147483647 and is refused
    // instead of turning negative in the int32 field.
    uint32_t v = 0;
    if (gguf_require_u32(g, key, kLogName, v) != TALVO_STATUS_OK) return kBad;
    if (v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        return log_error_status(kBad, "%s: \"%s\" = %u is out of range", kLogName, key, v);
    }
    out = static_cast<int32_t>(v);
    return TALVO_STATUS_OK;
}

// Thin wrappers, so every required lookup logs under kLogName.
talvo_status req_str(const gguf_context* g, const char* key, std::string& out) {
    return gguf_require_str(g, key, kLogName, out);
}

talvo_status req_f32(const gguf_context* g, const char* key, float& out) {
    return gguf_require_f32(g, key, kLogName, out);
}

// Files that would crash or corrupt memory later are refused here.
talvo_status check_sizes(const GigaamHparams& hp) {
    // n_layers sizes w.layers in build_weights, so it must lie within 1…kMaxLayers before anything
    // is allocated.
    if (hp.n_layers < 1)
        return log_error_status(kBad, "%s: stt.gigaam.encoder.n_layers must be at least 1",
                                kLogName);
    if (hp.n_layers > static_cast<int32_t>(kMaxLayers)) {
        return log_error_status(kBad, "%s: stt.gigaam.encoder.n_layers = %d exceeds %u", kLogName,
                                hp.n_layers, kMaxLayers);
    }
    // The subsampling and depthwise kernel sizes must be odd; zero, negative and even sizes are
    // refused here.
    if (hp.subs_kernel_size < 1 || hp.subs_kernel_size % 2 == 0) {
        return log_error_status(kBad, "%s: stt.gigaam.encoder.subs_kernel_size = %d must be odd",
                                kLogName, hp.subs_kernel_size);
    }
    if (hp.conv_kernel < 1 || hp.conv_kernel % 2 == 0) {
        return log_error_status(kBad, "%s: stt.gigaam.encoder.conv_kernel = %d must be odd",
                                kLogName, hp.conv_kernel);
    }
    // Predictor depth matters only for the RNN-T head; a CTC file never reads it, so it stays 0
    // and is not checked.
    if (hp.head_kind == HEAD_RNNT) {
        if (hp.pred_layers < 1) {
            return log_error_status(kBad, "%s: stt.gigaam.predictor.n_layers must be at least 1",
                                    kLogName);
        }
        if (hp.pred_layers > static_cast<int32_t>(kMaxLstmLayers)) {
            return log_error_status(kBad, "%s: stt.gigaam.predictor.n_layers = %d exceeds %u",
                                    kLogName, hp.pred_layers, kMaxLstmLayers);
        }
    }
    if (hp.num_mels < 1)
        return log_error_status(kBad, "%s: stt.frontend.num_mels must be at least 1", kLogName);
    // The first pre-encode convolution is bound with feat_in input channels, while log_mel
    // produces num_mels rows, so the two must agree.
    if (hp.feat_in != hp.num_mels) {
        return log_error_status(kBad,
                                "%s: stt.gigaam.encoder.feat_in (%d) != stt.frontend.num_mels (%d)",
                                kLogName, hp.feat_in, hp.num_mels);
    }
    // n_fft and hop_length feed n_bins and the frame count in log_mel; win_length may not exceed
    // n_fft because each window is zero-padded up to n_fft.
    if (hp.n_fft < 1)
        return log_error_status(kBad, "%s: stt.frontend.n_fft must be at least 1", kLogName);
    if (hp.hop_length < 1)
        return log_error_status(kBad, "%s: stt.frontend.hop_length must be at least 1", kLogName);
    if (hp.win_length > hp.n_fft) {
        return log_error_status(kBad,
                                "%s: stt.frontend.win_length (%d) exceeds stt.frontend.n_fft (%d)",
                                kLogName, hp.win_length, hp.n_fft);
    }
    return TALVO_STATUS_OK;
}

}  // namespace

// Frees in turn the tensor-metadata context, the backend buffer holding the weight data, and the
// backends.
GigaamModel::~GigaamModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buffer);
    release_backends(backends);
}

// Fixed capability values, applied before the file's capability keys are read.
void apply_model_defaults(GigaamModel& model) {
    model.capabilities.sample_rate = 16000;
    model.capabilities.translate = 0;
    model.capabilities.timestamps = TALVO_TIMESTAMPS_TOKEN;
    model.capabilities.features |= 0x08;
}

talvo_status read_hparams(const gguf_context* g, GigaamHparams& hp) {
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    std::string head;
    if (req_str(g, "stt.gigaam.head_kind", head) != TALVO_STATUS_OK) return kBad;
    // Only two head strings are accepted; the choice decides which keys and tensors are required
    // later.
    if (head == "rnnt") {
        hp.head_kind = HEAD_RNNT;
    } else if (head == "ctc") {
        hp.head_kind = HEAD_CTC;
    } else {
        return log_error_status(kBad, "%s: unsupported stt.gigaam.head_kind=%s", kLogName,
                                head.c_str());
    }

    // Table of required encoder keys, read in order; the first missing or out-of-range key stops
    // the load.
    const struct {
        const char* key;
        int32_t* field;
    } encoder_keys[] = {
        {"stt.gigaam.encoder.n_layers", &hp.n_layers},
        {"stt.gigaam.encoder.d_model", &hp.d_model},
        {"stt.gigaam.encoder.n_heads", &hp.n_heads},
        {"stt.gigaam.encoder.d_ff", &hp.d_ff},
        {"stt.gigaam.encoder.conv_kernel", &hp.conv_kernel},
        {"stt.gigaam.encoder.subsampling_factor", &hp.subsampling_factor},
        {"stt.gigaam.encoder.subs_kernel_size", &hp.subs_kernel_size},
        {"stt.gigaam.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
        {"stt.gigaam.encoder.feat_in", &hp.feat_in},
    };
    for (const auto& k : encoder_keys) {
        if (req_int(g, k.key, *k.field) != TALVO_STATUS_OK) return kBad;
    }
    if (req_str(g, "stt.gigaam.encoder.self_attention_model", hp.self_attention_model) !=
            TALVO_STATUS_OK ||
        req_str(g, "stt.gigaam.encoder.conv_norm_type", hp.conv_norm_type) != TALVO_STATUS_OK) {
        return kBad;
    }
    // n_heads must be positive and divide d_model, e.g. 768 with 16 heads gives 48 per head; the
    // positive check also keeps the modulo from dividing by zero.
    if (hp.n_heads <= 0 || hp.d_model % hp.n_heads != 0) {
        return log_error_status(kBad,
                                "%s: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)",
                                kLogName, hp.d_model, hp.n_heads);
    }
    // Only rotary attention and layer-norm convolution are accepted; any other value refuses the
    // file instead of being computed differently.
    if (hp.self_attention_model != "rotary") {
        return log_error_status(kBad, "%s: unsupported self_attention_model=%s (expected rotary)",
                                kLogName, hp.self_attention_model.c_str());
    }
    if (hp.conv_norm_type != "layer_norm") {
        return log_error_status(kBad, "%s: unsupported conv_norm_type=%s (expected layer_norm)",
                                kLogName, hp.conv_norm_type.c_str());
    }

    // CTC reads only its head keys, and the head's input width must equal the encoder output width
    // d_model.
    if (hp.head_kind == HEAD_CTC) {
        if (req_int(g, "stt.gigaam.head.feat_in", hp.head_feat_in) != TALVO_STATUS_OK ||
            req_int(g, "stt.gigaam.head.num_classes", hp.head_classes) != TALVO_STATUS_OK) {
            return kBad;
        }
        if (hp.head_feat_in != hp.d_model) {
            return log_error_status(kBad, "%s: ctc head.feat_in (%d) != encoder.d_model (%d)",
                                    kLogName, hp.head_feat_in, hp.d_model);
        }
    } else {
        // RNN-T needs the predictor and joint sizes; the predictor vocabulary must equal the
        // joint's output classes.
        if (req_int(g, "stt.gigaam.predictor.hidden", hp.pred_hidden) != TALVO_STATUS_OK ||
            req_int(g, "stt.gigaam.predictor.n_layers", hp.pred_layers) != TALVO_STATUS_OK ||
            req_int(g, "stt.gigaam.predictor.vocab", hp.pred_vocab) != TALVO_STATUS_OK ||
            req_int(g, "stt.gigaam.joint.hidden", hp.joint_hidden) != TALVO_STATUS_OK ||
            req_int(g, "stt.gigaam.joint.num_classes", hp.joint_classes) != TALVO_STATUS_OK ||
            req_str(g, "stt.gigaam.joint.activation", hp.joint_activation) != TALVO_STATUS_OK) {
            return kBad;
        }
        if (hp.pred_vocab != hp.joint_classes) {
            return log_error_status(kBad, "%s: pred_vocab (%d) != joint_n_classes (%d)", kLogName,
                                    hp.pred_vocab, hp.joint_classes);
        }
    }

    // Front-end keys: center goes through gguf_optional_bool, every other key is required, and the
    // first failure stops the load.
    if (req_str(g, "stt.frontend.type", hp.frontend_type) != TALVO_STATUS_OK ||
        req_int(g, "stt.frontend.num_mels", hp.num_mels) != TALVO_STATUS_OK ||
        req_int(g, "stt.frontend.sample_rate", hp.sample_rate) != TALVO_STATUS_OK ||
        req_int(g, "stt.frontend.n_fft", hp.n_fft) != TALVO_STATUS_OK ||
        req_int(g, "stt.frontend.win_length", hp.win_length) != TALVO_STATUS_OK ||
        req_int(g, "stt.frontend.hop_length", hp.hop_length) != TALVO_STATUS_OK ||
        req_str(g, "stt.frontend.window", hp.window) != TALVO_STATUS_OK ||
        req_str(g, "stt.frontend.normalize", hp.normalize) != TALVO_STATUS_OK ||
        req_f32(g, "stt.frontend.dither", hp.dither) != TALVO_STATUS_OK ||
        req_f32(g, "stt.frontend.pre_emphasis", hp.pre_emphasis) != TALVO_STATUS_OK ||
        req_f32(g, "stt.frontend.f_min", hp.f_min) != TALVO_STATUS_OK ||
        req_f32(g, "stt.frontend.f_max", hp.f_max) != TALVO_STATUS_OK ||
        gguf_optional_bool(g, "stt.frontend.center", kLogName, 0, hp.center) != TALVO_STATUS_OK ||
        req_str(g, "stt.frontend.mel_norm", hp.mel_norm) != TALVO_STATUS_OK ||
        req_f32(g, "stt.frontend.log_clamp_min", hp.log_clamp_min) != TALVO_STATUS_OK ||
        req_f32(g, "stt.frontend.log_clamp_max", hp.log_clamp_max) != TALVO_STATUS_OK) {
        return kBad;
    }
    // Cross-field checks run only once every key has been read.
    return check_sizes(hp);
}

// Looks up each tensor by name, type and shape and records the pointer; TensorBinder keeps a
// running ok flag, so a single test at the end reports any failed binding.
talvo_status build_weights(ggml_context* ctx, const GigaamHparams& hp, GigaamWeights& w) {
    if (ctx == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const int64_t D = hp.d_model, F = hp.d_ff, K = hp.conv_kernel, S = hp.subs_kernel_size;
    TensorBinder bind{ctx, kLogName};
    const TensorTypes f32 = TensorTypes::f32, conv = TensorTypes::f32_f16,
                      any = TensorTypes::any_matrix;

    // Shapes are in ggml order, innermost first: the filterbank is num_mels rows of n_fft/2 + 1
    // values, the layout LogMelConfig::filterbank expects.
    bind(w.mel_filterbank, "frontend.mel_filterbank", f32, {hp.n_fft / 2 + 1, hp.num_mels});
    bind(w.window, "frontend.window", f32, {hp.win_length});
    // Pre-encode convolutions: kernel S over feat_in input channels, then kernel S over D
    // channels.
    bind(w.conv0_w, "enc.pre_encode.conv.0.weight", conv, {S, hp.feat_in, D});
    bind(w.conv0_b, "enc.pre_encode.conv.0.bias", f32, {D});
    bind(w.conv2_w, "enc.pre_encode.conv.2.weight", conv, {S, D, D});
    bind(w.conv2_b, "enc.pre_encode.conv.2.bias", f32, {D});

    w.layers.assign(static_cast<size_t>(hp.n_layers), GigaamLayerWeights{});
    // The loop stops after the first layer with a failed binding, so later layers keep null
    // tensors and the function returns kBad.
    for (int32_t il = 0; il < hp.n_layers && bind.ok; ++il) {
        GigaamLayerWeights& l = w.layers[static_cast<size_t>(il)];
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        bind(l.norm_ff1_w, p + "norm_ff1.weight", f32, {D});
        bind(l.norm_ff1_b, p + "norm_ff1.bias", f32, {D});
        bind(l.ff1_w1, p + "ff1.linear1.weight", any, {D, F});
        bind(l.ff1_b1, p + "ff1.linear1.bias", f32, {F});
        bind(l.ff1_w2, p + "ff1.linear2.weight", any, {F, D});
        bind(l.ff1_b2, p + "ff1.linear2.bias", f32, {D});
        bind(l.norm_conv_w, p + "norm_conv.weight", f32, {D});
        bind(l.norm_conv_b, p + "norm_conv.bias", f32, {D});
        // The pointwise convolutions are kernel-1 convolutions; the first widens to 2D channels,
        // and the depthwise one has a single input channel per output.
        bind(l.pw1_w, p + "conv.pointwise1.weight", conv, {1, D, 2 * D});
        bind(l.pw1_b, p + "conv.pointwise1.bias", f32, {2 * D});
        bind(l.dw_w, p + "conv.depthwise.weight", conv, {K, 1, D});
        bind(l.dw_b, p + "conv.depthwise.bias", f32, {D});
        bind(l.conv_ln_w, p + "conv.ln.weight", f32, {D});
        bind(l.conv_ln_b, p + "conv.ln.bias", f32, {D});
        bind(l.pw2_w, p + "conv.pointwise2.weight", conv, {1, D, D});
        bind(l.pw2_b, p + "conv.pointwise2.bias", f32, {D});
        bind(l.norm_attn_w, p + "norm_attn.weight", f32, {D});
        bind(l.norm_attn_b, p + "norm_attn.bias", f32, {D});
        bind(l.q_w, p + "attn.linear_q.weight", any, {D, D});
        bind(l.q_b, p + "attn.linear_q.bias", f32, {D});
        bind(l.k_w, p + "attn.linear_k.weight", any, {D, D});
        bind(l.k_b, p + "attn.linear_k.bias", f32, {D});
        bind(l.v_w, p + "attn.linear_v.weight", any, {D, D});
        bind(l.v_b, p + "attn.linear_v.bias", f32, {D});
        bind(l.out_w, p + "attn.linear_out.weight", any, {D, D});
        bind(l.out_b, p + "attn.linear_out.bias", f32, {D});
        bind(l.norm_ff2_w, p + "norm_ff2.weight", f32, {D});
        bind(l.norm_ff2_b, p + "norm_ff2.bias", f32, {D});
        bind(l.ff2_w1, p + "ff2.linear1.weight", any, {D, F});
        bind(l.ff2_b1, p + "ff2.linear1.bias", f32, {F});
        bind(l.ff2_w2, p + "ff2.linear2.weight", any, {F, D});
        bind(l.ff2_b2, p + "ff2.linear2.bias", f32, {D});
        bind(l.norm_out_w, p + "norm_out.weight", f32, {D});
        bind(l.norm_out_b, p + "norm_out.bias", f32, {D});
    }

    // Only the active head's tensors are bound; the other head's pointers stay null.
    if (hp.head_kind == HEAD_CTC) {
        bind(w.ctc_w, "head.ctc.weight", conv, {1, D, hp.head_classes});
        bind(w.ctc_b, "head.ctc.bias", f32, {hp.head_classes});
    } else {
        const int64_t H = hp.pred_hidden, J = hp.joint_hidden, V = hp.joint_classes;
        bind(w.pred_embed, "pred.embed.weight", any, {H, hp.pred_vocab});
        w.lstm.assign(static_cast<size_t>(hp.pred_layers), LstmTensors{});
        for (int32_t il = 0; il < hp.pred_layers && bind.ok; ++il) {
            LstmTensors& l = w.lstm[static_cast<size_t>(il)];
            const std::string p = "pred.lstm." + std::to_string(il) + ".";
            // Wx and Wh each map H values to 4H, one H-sized block per gate.
            bind(l.wx, p + "Wx", any, {H, 4 * H});
            bind(l.wh, p + "Wh", any, {H, 4 * H});
            bind(l.bias, p + "bias", f32, {4 * H});
        }
        bind(w.joint_enc_w, "joint.enc.weight", any, {D, J});
        bind(w.joint_enc_b, "joint.enc.bias", f32, {J});
        bind(w.joint_pred_w, "joint.pred.weight", any, {H, J});
        bind(w.joint_pred_b, "joint.pred.bias", f32, {J});
        bind(w.joint_out_w, "joint.out.weight", any, {J, V});
        bind(w.joint_out_b, "joint.out.bias", f32, {V});
    }
    return bind.ok ? TALVO_STATUS_OK : kBad;
}

// out ends empty on a null tensor, on zero elements or on a type without to_float, so callers can
// see a failure from the size alone.
void to_host_f32(const ggml_tensor* t, std::vector<float>& out) {
    out.clear();
    if (t == nullptr) return;
    const int64_t n = ggml_nelements(t);
    if (n <= 0) return;
    // F32 data needs no conversion and is read straight into out.
    if (t->type == GGML_TYPE_F32) {
        out.resize(static_cast<size_t>(n));
        ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
        return;
    }
    const ggml_type_traits* traits = ggml_get_type_traits(t->type);
    if (traits == nullptr || traits->to_float == nullptr) {
        log_printf(TALVO_LOG_ERROR, "gigaam decoder: tensor \"%s\" type %s has no to_float",
                   t->name, ggml_type_name(t->type));
        return;
    }
    // Any other type is first fetched as raw bytes and then expanded into floats.
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    out.resize(static_cast<size_t>(n));
    // Row by row: quantised blocks never straddle rows.
    const int64_t row = t->ne[0];
    const size_t row_bytes = ggml_row_size(t->type, row);
    for (int64_t r = 0; r < n / row; ++r) {
        traits->to_float(raw.data() + static_cast<size_t>(r) * row_bytes,
                         out.data() + static_cast<size_t>(r * row), row);
    }
}

talvo_status convert_host_decoder(const GigaamWeights& w, const GigaamHparams& hp,
                                  HostDecoderWeights& host) {
    // The host weights are reset first, so vectors left from an earlier conversion never mix with
    // new ones.
    host = HostDecoderWeights{};
    // CTC needs only the head matrix and bias; the predictor and joint copies stay empty.
    if (hp.head_kind == HEAD_CTC) {
        to_host_f32(w.ctc_w, host.ctc_w);
        to_host_f32(w.ctc_b, host.ctc_b);
        return TALVO_STATUS_OK;
    }
    to_host_f32(w.pred_embed, host.embed);
    host.lstm.resize(w.lstm.size());
    for (size_t i = 0; i < w.lstm.size(); ++i) {
        to_host_f32(w.lstm[i].wx, host.lstm[i].wx);
        to_host_f32(w.lstm[i].wh, host.lstm[i].wh);
        to_host_f32(w.lstm[i].bias, host.lstm[i].bias);
    }
    to_host_f32(w.joint_enc_w, host.joint_enc_w);
    to_host_f32(w.joint_enc_b, host.joint_enc_b);
    to_host_f32(w.joint_pred_w, host.joint_pred_w);
    to_host_f32(w.joint_pred_b, host.joint_pred_b);
    to_host_f32(w.joint_out_w, host.joint_out_w);
    to_host_f32(w.joint_out_b, host.joint_out_b);
    return TALVO_STATUS_OK;
}

// Sets every size to what usable in log_mel requires: n_bins = n_fft / 2 + 1, a window of
// win_length floats and a filterbank of n_bins·n_mels floats.
void init_log_mel(LogMelConfig& cfg, const GigaamHparams& hp, const GigaamWeights& w) {
    cfg.n_bins = hp.n_fft / 2 + 1;
    cfg.n_mels = hp.num_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    cfg.window.assign(static_cast<size_t>(hp.win_length), 0.0f);
    // A missing tensor leaves zeros in place; both reads copy raw floats, which matches the f32
    // type build_weights demanded.
    if (w.window != nullptr) {
        ggml_backend_tensor_get(w.window, cfg.window.data(), 0, cfg.window.size() * sizeof(float));
    }
    cfg.filterbank.assign(static_cast<size_t>(cfg.n_bins) * static_cast<size_t>(cfg.n_mels), 0.0f);
    if (w.mel_filterbank != nullptr) {
        ggml_backend_tensor_get(w.mel_filterbank, cfg.filterbank.data(), 0,
                                cfg.filterbank.size() * sizeof(float));
    }
}

// Reads capabilities, languages, the tokenizer and hyper-parameters from the already open gguf,
// reopens the file to create tensor metadata, binds and places the weights, then makes host
// copies; the unique_ptr frees the partly built model on any failure.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    if (ctx == nullptr || out == nullptr || ctx->gguf == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<GigaamModel>();
    model->descriptor = &kArchDescriptor;
    // An empty variant from the loader falls back to kDefaultVariant.
    model->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;
    model->backend_name.clear();
    apply_model_defaults(*model);

    const gguf_context* g = ctx->gguf;
    talvo_status st = read_capabilities(g, model->capabilities);
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "%s: a stt.capability.* key has the wrong type", kLogName);
        return st;
    }
    st = read_languages(g, *model);
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "%s: a language list key has the wrong type", kLogName);
        return st;
    }
    st = model->tok.load_gguf(g);
    if (st != TALVO_STATUS_OK) return st;
    st = read_hparams(g, model->hparams);
    if (st != TALVO_STATUS_OK) return st;
    // Set after read_capabilities, so this limit replaces whatever that call stored.
    model->capabilities.max_audio_ms = kMaxAudioMs;

    // With no_alloc the reader creates only tensor descriptions in weight_ctx, without their data;
    // place_weights fills in the data later.
    gguf_init_params gp{};
    gp.no_alloc = true;
    gp.ctx = &model->weight_ctx;
    GgufCloser reader{gguf_init_from_file(ctx->path.c_str(), gp)};
    if (reader.g == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: failed to reopen \"%s\" for tensor data", kLogName,
                   ctx->path.c_str());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Binding needs the hyper-parameters for every shape, so it must follow read_hparams.
    st = build_weights(model->weight_ctx, model->hparams, model->weights);
    if (st != TALVO_STATUS_OK) return st;

    st = place_weights(ctx, reader.g, params, kLogName, model->weight_ctx, model->backends,
                       model->weight_buffer, model->backend_name);
    // The reader is freed as soon as placement is done and cleared so that GgufCloser does not
    // free it a second time.
    gguf_free(reader.g);
    reader.g = nullptr;
    if (st != TALVO_STATUS_OK) return st;

    // Both copies read tensor data from the backend, so they must come after place_weights.
    convert_host_decoder(model->weights, model->hparams, model->host);
    init_log_mel(model->frontend, model->hparams, model->weights);

    // Load time covers everything from the first capability read to the host copies.
    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

// Builds a GigaamSession through the shared recognition-session helper.
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out) {
    return init_recognition_session<GigaamSession>(&kArchDescriptor, model, params, out);
}

// Name and entry points of this architecture: load, init_context, run and run_batch; the remaining
// entries are null.
const ArchDescriptor kArchDescriptor = {
    "gigaam", &load,   &init_context, &run,    &run_batch, nullptr, nullptr, nullptr,
    nullptr,  nullptr, nullptr,       nullptr, nullptr,    nullptr, nullptr,
};

}  // namespace talvo::gigaam
