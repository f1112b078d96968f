// medasr model loading: hyper-parameters, tensor binding, batch-norm folding,
// front-end settings, the audio budget; sessions.
#include "arch/medasr/model.h"

#include <cstdio>
#include <limits>
#include <stdexcept>

#include "arch/medasr/run.h"
#include "gguf.h"
#include "gguf_read.h"
#include "log.h"
#include "weights.h"

namespace talvo::medasr {
namespace {

// Every load failure in this file, whatever the underlying cause, is reported with this status.
constexpr talvo_status kBad = TALVO_STATUS_GGUF_LOAD_ERROR;

// One required key of the table; exactly one field pointer is set.
struct Key {
    const char* name;
    // read_keys tests i first, then f, then s.
    int32_t* i = nullptr;
    float* f = nullptr;
    std::string* s = nullptr;
};

// Reads keys in table order and stops at the first failure, returning kBad; values read before the
// failure stay written.
talvo_status read_keys(const gguf_context* g, const Key* keys, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        const Key& key = keys[k];
        talvo_status st;
        if (key.i != nullptr) {
            st = gguf_require_int(g, key.name, kLogName, *key.i);
        } else if (key.f != nullptr) {
            st = gguf_require_f32(g, key.name, kLogName, *key.f);
        } else {
            st = gguf_require_str(g, key.name, kLogName, *key.s);
        }
        if (st != TALVO_STATUS_OK) return kBad;
    }
    return TALVO_STATUS_OK;
}

// base^exp, saturating at the int64 maximum.
int64_t saturating_pow(int64_t base, int64_t exp) {
    // exp <= 0 returns 1; for a positive base, the check before each multiply stops overflow.
    // Example: base 2, exp 2 gives 4.
    int64_t r = 1;
    for (int64_t i = 0; i < exp; ++i) {
        if (r > std::numeric_limits<int64_t>::max() / base)
            return std::numeric_limits<int64_t>::max();
        r *= base;
    }
    return r;
}

int64_t saturating_mul(int64_t a, int64_t b) {
    // Only overflow past the int64 maximum is checked, so saturation applies to non-negative
    // operands; a = 0 returns 0.
    if (a != 0 && b > std::numeric_limits<int64_t>::max() / a) {
        return std::numeric_limits<int64_t>::max();
    }
    return a * b;
}

}  // namespace

MedAsrModel::~MedAsrModel() {
    // Releases the weight context, then its backend buffer, then the backends.
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buffer);
    release_backends(backends);
}

// Fixed capabilities set before metadata and hyper-parameters are read.
void apply_model_defaults(MedAsrModel& model) {
    model.capabilities.sample_rate = 16000;
    model.capabilities.lang_detect = 0;
    model.capabilities.translate = 0;
    model.capabilities.streaming = 0;
    model.capabilities.timestamps = TALVO_TIMESTAMPS_TOKEN;
    model.capabilities.features |= 0x08;
}

int64_t ms_per_encoder_frame(const MedAsrHparams& hp) {
    if (hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
    // Frames shrink by stride^n_layers through subsampling; 4 is the fallback when either value is
    // non-positive. Example: hop 160, stride 2, two layers, 16000 Hz: 160 * 4 * 1000 / 16000 = 40
    // ms, with integer division truncating.
    const int64_t factor = hp.sub_stride > 0 && hp.sub_n_layers > 0
                               ? saturating_pow(hp.sub_stride, hp.sub_n_layers)
                               : 4;
    return saturating_mul(saturating_mul(hp.hop_length, factor), 1000) / hp.sample_rate;
}

// The audio limit is set by the positional-embedding range: e.g. 40 ms per frame and max_pos_emb
// 5000 give 200000 ms. Returns 0 when either factor is non-positive.
int64_t max_audio_ms(const MedAsrHparams& hp) {
    const int64_t per_frame = ms_per_encoder_frame(hp);
    if (per_frame <= 0 || hp.max_pos_emb <= 0) return 0;
    return saturating_mul(per_frame, hp.max_pos_emb);
}

talvo_status read_hparams(const gguf_context* g, MedAsrHparams& hp) {
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    // The key names are built into a local array so the c_str pointers in encoder_keys stay valid
    // for the whole function.
    const std::string e = "stt.medasr.encoder.";
    const std::string names[] = {
        e + "n_layers",         e + "hidden",         e + "n_heads",
        e + "n_kv_heads",       e + "head_dim",       e + "intermediate",
        e + "hidden_act",       e + "conv_kernel",    e + "conv_residual_w0",
        e + "conv_residual_w1", e + "ff_residual_w0", e + "ff_residual_w1",
        e + "layer_norm_eps",   e + "max_pos_emb",    e + "batch_norm_momentum",
        e + "rope_theta",       e + "rope_type",      e + "num_mel_bins",
        e + "sub_kernel",       e + "sub_stride",     e + "sub_channels",
        e + "sub_n_layers",
    };
    // Brace order fills name, i, f, s, so leading nullptrs select the float or string field.
    const Key encoder_keys[] = {
        {names[0].c_str(), &hp.n_layers},
        {names[1].c_str(), &hp.hidden},
        {names[2].c_str(), &hp.n_heads},
        {names[3].c_str(), &hp.n_kv_heads},
        {names[4].c_str(), &hp.head_dim},
        {names[5].c_str(), &hp.intermediate},
        {names[6].c_str(), nullptr, nullptr, &hp.hidden_act},
        {names[7].c_str(), &hp.conv_kernel},
        {names[8].c_str(), nullptr, &hp.conv_residual_w0},
        {names[9].c_str(), nullptr, &hp.conv_residual_w1},
        {names[10].c_str(), nullptr, &hp.ff_residual_w0},
        {names[11].c_str(), nullptr, &hp.ff_residual_w1},
        {names[12].c_str(), nullptr, &hp.layer_norm_eps},
        {names[13].c_str(), &hp.max_pos_emb},
        {names[14].c_str(), nullptr, &hp.batch_norm_momentum},
        {names[15].c_str(), nullptr, &hp.rope_theta},
        {names[16].c_str(), nullptr, nullptr, &hp.rope_type},
        {names[17].c_str(), &hp.num_mel_bins},
        {names[18].c_str(), &hp.sub_kernel},
        {names[19].c_str(), &hp.sub_stride},
        {names[20].c_str(), &hp.sub_channels},
        {names[21].c_str(), &hp.sub_n_layers},
    };
    if (read_keys(g, encoder_keys, std::size(encoder_keys)) != TALVO_STATUS_OK) return kBad;
    // Testing n_heads <= 0 first keeps the modulo from dividing by zero.
    if (hp.n_heads <= 0 || hp.hidden % hp.n_heads != 0) {
        return log_error_status(kBad,
                                "%s: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)",
                                kLogName, hp.hidden, hp.n_heads);
    }
    // Rotary embedding turns pairs of head dimensions.
    if ((hp.hidden / hp.n_heads) % 2 != 0) {
        return log_error_status(kBad, "%s: head dimension %d (hidden=%d, n_heads=%d) is odd",
                                kLogName, hp.hidden / hp.n_heads, hp.hidden, hp.n_heads);
    }
    // The encoder builds exactly two stride-2 convolutions, and ms_per_encoder_frame then uses a
    // factor of 4.
    if (hp.sub_n_layers != 2 || hp.sub_stride != 2) {
        return log_error_status(kBad,
                                "%s: unsupported subsampling shape (n_layers=%d, stride=%d) — only "
                                "2 stride-2 convs implemented",
                                kLogName, hp.sub_n_layers, hp.sub_stride);
    }
    if (hp.rope_type != "default") {
        return log_error_status(kBad, "%s: unsupported rope_type=%s (expected default)", kLogName,
                                hp.rope_type.c_str());
    }
    // Read only after the encoder settings pass their checks.
    const Key other_keys[] = {
        {"stt.medasr.ctc.vocab_size", &hp.vocab_size},
        {"stt.medasr.ctc.blank_id", &hp.blank_id},
        {"stt.frontend.type", nullptr, nullptr, &hp.frontend_type},
        {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.num_mels", &hp.num_mels},
        {"stt.frontend.n_fft", &hp.n_fft},
        {"stt.frontend.win_length", &hp.win_length},
        {"stt.frontend.hop_length", &hp.hop_length},
        {"stt.frontend.window", nullptr, nullptr, &hp.window},
        {"stt.frontend.normalize", nullptr, nullptr, &hp.normalize},
        {"stt.frontend.pad_mode", nullptr, nullptr, &hp.pad_mode},
        {"stt.frontend.mel_norm", nullptr, nullptr, &hp.mel_norm},
        {"stt.frontend.log_clamp_min", nullptr, &hp.log_clamp_min},
        {"stt.frontend.mel_lower_hz", nullptr, &hp.mel_lower_hz},
        {"stt.frontend.mel_upper_hz", nullptr, &hp.mel_upper_hz},
    };
    if (read_keys(g, other_keys, std::size(other_keys)) != TALVO_STATUS_OK) return kBad;

    // The layer list is sized by this count before any tensor is bound.
    if (hp.n_layers < 1 || hp.n_layers > kMaxLayers) {
        return log_error_status(kBad,
                                "%s: stt.medasr.encoder.n_layers = %u is out of range [1, %d]",
                                kLogName, static_cast<uint32_t>(hp.n_layers), kMaxLayers);
    }
    // The first dense layer reads num_mels values per frame.
    if (hp.num_mel_bins != hp.num_mels) {
        return log_error_status(kBad, "%s: encoder num_mel_bins (%d) != frontend num_mels (%d)",
                                kLogName, hp.num_mel_bins, hp.num_mels);
    }
    return TALVO_STATUS_OK;
}

// TensorBinder records any failure in bind.ok; the layer loop stops once a bind fails, and the
// final status reflects every bind attempted. Shapes are in ggml order, innermost dimension first.
talvo_status build_weights(ggml_context* ctx, const MedAsrHparams& hp, MedAsrWeights& w) {
    if (ctx == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    // Zero layers passes here; read_hparams already rejects it for a loaded model.
    if (hp.n_layers < 0 || hp.n_layers > kMaxLayers) return kBad;
    const int64_t D = hp.hidden, F = hp.intermediate, K = hp.conv_kernel, S = hp.sub_kernel;
    TensorBinder bind{ctx, kLogName};
    const TensorTypes f32 = TensorTypes::f32, conv = TensorTypes::f32_f16,
                      any = TensorTypes::any_matrix;

    // Stored with num_mels innermost, e.g. n_fft 512 gives 257 rows of num_mels; frontend_config
    // transposes it.
    bind(w.mel_filterbank, "frontend.mel_filterbank", f32, {hp.num_mels, hp.n_fft / 2 + 1});
    bind(w.window, "frontend.window", f32, {hp.win_length});
    bind(w.dense0_w, "enc.subsampling.dense_0.weight", any, {hp.num_mel_bins, D});
    bind(w.dense0_b, "enc.subsampling.dense_0.bias", f32, {D});
    // Kernel, input channels, output channels; conv1 outputs sub_channels, which dense_1 maps back
    // to D.
    bind(w.conv0_w, "enc.subsampling.conv_0.weight", conv, {S, D, D});
    bind(w.conv0_b, "enc.subsampling.conv_0.bias", f32, {D});
    bind(w.conv1_w, "enc.subsampling.conv_1.weight", conv, {S, D, hp.sub_channels});
    bind(w.conv1_b, "enc.subsampling.conv_1.bias", f32, {hp.sub_channels});
    bind(w.dense1_w, "enc.subsampling.dense_1.weight", any, {hp.sub_channels, D});
    bind(w.dense1_b, "enc.subsampling.dense_1.bias", f32, {D});

    // Both lists are sized before binding so each layer index is valid even when binding stops
    // early.
    w.layers.assign(static_cast<size_t>(hp.n_layers), MedAsrLayerWeights{});
    w.raw_bn.assign(static_cast<size_t>(hp.n_layers), RawBatchNorm{});
    for (int32_t il = 0; il < hp.n_layers && bind.ok; ++il) {
        MedAsrLayerWeights& l = w.layers[static_cast<size_t>(il)];
        RawBatchNorm& bn = w.raw_bn[static_cast<size_t>(il)];
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        bind(l.norm_ff1_w, p + "norm_ff1.weight", f32, {D});
        bind(l.ff1_up_w, p + "ff1_up.weight", any, {D, F});
        bind(l.ff1_down_w, p + "ff1_down.weight", any, {F, D});
        bind(l.norm_attn_w, p + "norm_attn.weight", f32, {D});
        bind(l.attn_q_w, p + "attn_q.weight", any, {D, D});
        bind(l.attn_k_w, p + "attn_k.weight", any, {D, D});
        bind(l.attn_v_w, p + "attn_v.weight", any, {D, D});
        bind(l.attn_o_w, p + "attn_o.weight", any, {D, D});
        bind(l.norm_conv_w, p + "norm_conv.weight", f32, {D});
        // The first pointwise convolution doubles the channels to 2 * D; the second keeps D.
        bind(l.conv_pw1_w, p + "conv_pointwise1.weight", conv, {1, D, 2 * D});
        bind(l.conv_dw_w, p + "conv_depthwise.weight", conv, {K, 1, D});
        bind(l.conv_pw2_w, p + "conv_pointwise2.weight", conv, {1, D, D});
        // The four batch-norm tensors go to raw_bn, not to the layer weights, because
        // fuse_batch_norm replaces them with folded vectors.
        bind(bn.weight, p + "conv_bn.weight", f32, {D});
        bind(bn.bias, p + "conv_bn.bias", f32, {D});
        bind(bn.running_mean, p + "conv_bn.running_mean", f32, {D});
        bind(bn.running_var, p + "conv_bn.running_var", f32, {D});
        bind(l.norm_ff2_w, p + "norm_ff2.weight", f32, {D});
        bind(l.ff2_up_w, p + "ff2_up.weight", any, {D, F});
        bind(l.ff2_down_w, p + "ff2_down.weight", any, {F, D});
        bind(l.norm_post_w, p + "norm_post.weight", f32, {D});
    }
    bind(w.out_norm_w, "enc.out_norm.weight", f32, {D});
    // Bound as a width-1 convolution; the encoder reshapes it to a matrix.
    bind(w.ctc_w, "ctc.proj.weight", conv, {1, D, hp.vocab_size});
    bind(w.ctc_b, "ctc.proj.bias", f32, {hp.vocab_size});
    return bind.ok ? TALVO_STATUS_OK : kBad;
}

// Reads each layer's four batch-norm tensors into host vectors and folds them with kBatchNormEps
// into w.bn_scale and w.bn_shift. load calls it only after place_weights, because it reads tensor
// values.
talvo_status fuse_batch_norm(const gguf_context* /*reader*/, ggml_context* /*weights_ctx*/,
                             const MedAsrHparams& hp, MedAsrWeights& w) {
    if (hp.n_layers <= 0 || hp.hidden <= 0) return TALVO_STATUS_INVALID_ARGUMENT;
    if (w.raw_bn.size() != static_cast<size_t>(hp.n_layers)) {
        return log_error_status(kBad,
                                "medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d",
                                w.raw_bn.size(), hp.n_layers);
    }
    const size_t n = static_cast<size_t>(hp.hidden);
    // Each layer gets hidden zeroed floats before folding; if a later layer fails, earlier layers
    // stay folded and raw_bn is kept.
    w.bn_scale.assign(static_cast<size_t>(hp.n_layers), std::vector<float>(n, 0.0f));
    w.bn_shift.assign(static_cast<size_t>(hp.n_layers), std::vector<float>(n, 0.0f));
    std::vector<float> gamma, beta, mean, var;
    for (int32_t il = 0; il < hp.n_layers; ++il) {
        const RawBatchNorm& bn = w.raw_bn[static_cast<size_t>(il)];
        // Short-circuit order: every tensor must exist and read, and each vector must hold exactly
        // hidden values.
        const bool read = bn.weight != nullptr && bn.bias != nullptr &&
                          bn.running_mean != nullptr && bn.running_var != nullptr &&
                          read_tensor_f32(bn.weight, gamma) && read_tensor_f32(bn.bias, beta) &&
                          read_tensor_f32(bn.running_mean, mean) &&
                          read_tensor_f32(bn.running_var, var) && gamma.size() == n &&
                          beta.size() == n && mean.size() == n && var.size() == n;
        if (!read) {
            return log_error_status(
                kBad, "medasr fuse_batch_norm: missing raw BN tensor at layer %d", il);
        }
        // Writes hidden scale values and hidden shift values for this layer.
        batch_norm_scale_shift(gamma.data(), beta.data(), mean.data(), var.data(), n, kBatchNormEps,
                               w.bn_scale[static_cast<size_t>(il)].data(),
                               w.bn_shift[static_cast<size_t>(il)].data());
    }
    // Clearing raw_bn makes a second call fail the size check with kBad.
    w.raw_bn.clear();
    return TALVO_STATUS_OK;
}

// Copies sizes and mel limits from hparams, but fixes pre-emphasis at 0, no padding, a symmetric
// Hann window, no normalisation, top_db 0 and no rounding up of the frame count, whatever the
// stored front-end strings say.
SpectrogramConfig frontend_config(const MedAsrHparams& hp, const MedAsrWeights& w) {
    SpectrogramConfig cfg;
    cfg.sample_rate = hp.sample_rate;
    cfg.n_mels = hp.num_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    cfg.pre_emphasis = 0.0f;
    cfg.f_min = hp.mel_lower_hz;
    cfg.f_max = hp.mel_upper_hz;
    cfg.pad_mode = "none";
    cfg.window = "hann_symmetric";
    cfg.normalize = "none";
    cfg.global_log_mel_max = 1.5f;
    cfg.log_clamp_min = hp.log_clamp_min;
    cfg.top_db = 0.0f;
    cfg.ceil_frames = false;
    if (w.window != nullptr) read_tensor_f32(w.window, cfg.window_weights);
    if (w.mel_filterbank != nullptr) {
        // Stored as n_fft/2+1 rows of num_mels values; the front end wants
        // num_mels rows of n_fft/2+1.
        std::vector<float> stored;
        read_tensor_f32(w.mel_filterbank, stored);
        // M is num_mels (ne[0]) and F the frequency bins. Element (f, m) moves from f * M + m to m
        // * F + f; e.g. M = 128, F = 257: bin 3, mel 5 moves from 389 to 1288. A size mismatch
        // leaves the filterbank empty.
        const size_t M = static_cast<size_t>(w.mel_filterbank->ne[0]);
        const size_t F = static_cast<size_t>(w.mel_filterbank->ne[1]);
        if (stored.size() == M * F) {
            cfg.mel_filterbank.resize(M * F);
            for (size_t f = 0; f < F; ++f) {
                for (size_t m = 0; m < M; ++m) cfg.mel_filterbank[m * F + f] = stored[f * M + m];
            }
        }
    }
    return cfg;
}

talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    if (ctx == nullptr || out == nullptr || ctx->gguf == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    // The unique_ptr frees a partly built model through the destructor on every early return;
    // ownership passes to *out only on success.
    auto model = std::make_unique<MedAsrModel>();
    model->descriptor = &kArchDescriptor;
    model->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;
    model->backend_name.clear();
    apply_model_defaults(*model);

    const gguf_context* g = ctx->gguf;
    talvo_status st = read_model_metadata(g, kLogName, *model);
    if (st != TALVO_STATUS_OK) return st;
    st = model->tok.load_gguf(g);
    if (st != TALVO_STATUS_OK) return st;
    st = read_hparams(g, model->hparams);
    if (st != TALVO_STATUS_OK) return st;
    // Derived from hparams, so it must follow read_hparams.
    model->capabilities.max_audio_ms = max_audio_ms(model->hparams);

    // Reopens the file for tensor data and creates model->weight_ctx, which build_weights then
    // fills.
    GgufHandle reader = reopen_for_tensor_data(ctx->path, kLogName, &model->weight_ctx);
    if (reader == nullptr) return kBad;
    st = build_weights(model->weight_ctx, model->hparams, model->weights);
    if (st != TALVO_STATUS_OK) return st;
    st = place_weights(ctx, reader.get(), params, kLogName, model->weight_ctx, model->backends,
                       model->weight_buffer, model->backend_name);
    if (st != TALVO_STATUS_OK) return st;
    // The reader is dropped right after folding, whatever the status.
    st = fuse_batch_norm(reader.get(), model->weight_ctx, model->hparams, model->weights);
    reader.reset();
    if (st != TALVO_STATUS_OK) return st;

    // MelFrontend rejects bad settings by throwing std::invalid_argument, which becomes a load
    // error here.
    try {
        model->frontend =
            std::make_unique<MelFrontend>(frontend_config(model->hparams, model->weights));
    } catch (const std::invalid_argument& e) {
        return log_error_status(kBad, "%s: invalid front-end settings: %s", kLogName, e.what());
    }

    // Load time in microseconds, measured from entry.
    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out) {
    // Sessions come from the shared recognition-session template with this architecture's
    // descriptor.
    return init_recognition_session<MedAsrSession>(&kArchDescriptor, model, params, out);
}

// Registers the name with load, session creation, single and batched runs; every other entry is
// null.
const ArchDescriptor kArchDescriptor = {
    "medasr", &load,   &init_context, &run,    &run_batch, nullptr, nullptr, nullptr,
    nullptr,  nullptr, nullptr,       nullptr, nullptr,    nullptr, nullptr,
};

}  // namespace talvo::medasr
