// sortformer model files: keys, tensor binding, batch-norm fusion and the
// standalone loader.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "arch/sortformer/sortformer.h"
#include "gguf.h"
#include "gguf_read.h"
#include "load_bounds.h"
#include "log.h"
#include "weights.h"

namespace talvo::sortformer {
namespace {

// The status returned for every header or tensor fault found while loading.
constexpr talvo_status kBad = TALVO_STATUS_GGUF_LOAD_ERROR;
// Generous ceilings for counts the loader allocates by.
constexpr int32_t kMaxLayers = 4096;
constexpr int32_t kMaxSpeakers = 4096;

talvo_status fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Messages are formatted into 512 bytes, and vsnprintf truncates anything longer; returning kBad
// lets callers write "return fail(...)".
talvo_status fail(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_printf(TALVO_LOG_ERROR, "%s", buf);
    return kBad;
}

talvo_status missing_or_wrong(int rc, const char* key) {
    // rc from the gguf getters: 0 means the key is absent, 2 means it has another type, and any
    // other value means success.
    if (rc == 0) return fail("sortformer: missing KV %s", key);
    if (rc == 2) return fail("sortformer: KV %s has wrong type", key);
    return TALVO_STATUS_OK;
}

// The unsigned value is cast to int32_t, so a value above INT32_MAX turns negative; check_values
// rejects that for the keys it lists.
talvo_status req_u32(const gguf_context* g, const char* key, int32_t& out) {
    uint32_t v = 0;
    const talvo_status st = missing_or_wrong(gguf_get_u32(g, key, v), key);
    // out is left unchanged on failure.
    if (st == TALVO_STATUS_OK) out = static_cast<int32_t>(v);
    return st;
}

talvo_status req_str(const gguf_context* g, const char* key, std::string& out) {
    return missing_or_wrong(gguf_get_str(g, key, out), key);
}

talvo_status req_f32(const gguf_context* g, const char* key, float& out) {
    return missing_or_wrong(gguf_get_f32(g, key, out), key);
}

talvo_status opt_bool(const gguf_context* g, const char* key, bool& out) {
    // An absent key keeps out's prior value; a present key with a non-bool type is an error.
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) return TALVO_STATUS_OK;
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_BOOL) {
        return fail("sortformer: KV %s has wrong type", key);
    }
    out = gguf_get_val_bool(g, id);
    return TALVO_STATUS_OK;
}

talvo_status at_least(int32_t value, int32_t least, int32_t most, const char* key) {
    // Both bounds are inclusive.
    if (value < least || value > most) {
        return fail("sortformer: %s = %d out of range [%d, %d]", key, value, least, most);
    }
    return TALVO_STATUS_OK;
}

// Values later arithmetic divides by, allocates by or relies on.
talvo_status check_values(const SortformerHparams& hp) {
    // Checks run in table order and the first failure is returned.
    constexpr int32_t kBig = INT32_MAX;
    // subsampling_factor must be exactly 8, tf_n_layers may be 0 for a head with no transformer
    // blocks, and win_length may not exceed n_fft, which is itself checked earlier in the table.
    const struct {
        int32_t value, least, most;
        const char* key;
    } ranges[] = {
        {hp.max_speakers, 1, kMaxSpeakers, "stt.sortformer.max_speakers"},
        {hp.frame_hop, 1, kBig, "stt.sortformer.frame_hop"},
        {hp.enc_n_layers, 1, kMaxLayers, "stt.sortformer.encoder.n_layers"},
        {hp.enc_d_model, 1, kBig, "stt.sortformer.encoder.d_model"},
        {hp.enc_n_heads, 1, kBig, "stt.sortformer.encoder.n_heads"},
        {hp.enc_d_ff, 1, kBig, "stt.sortformer.encoder.d_ff"},
        {hp.enc_conv_kernel, 1, kBig, "stt.sortformer.encoder.conv_kernel"},
        {hp.enc_subsampling_factor, 8, 8, "stt.sortformer.encoder.subsampling_factor"},
        {hp.enc_subsampling_channels, 1, kBig, "stt.sortformer.encoder.subsampling_channels"},
        {hp.tf_n_layers, 0, kMaxLayers, "stt.sortformer.transformer.n_layers"},
        {hp.tf_d_ff, 1, kBig, "stt.sortformer.transformer.d_ff"},
        {hp.num_mels, 1, static_cast<int32_t>(kMaxMelBands), "stt.frontend.num_mels"},
        {hp.sample_rate, 1, kBig, "stt.frontend.sample_rate"},
        {hp.n_fft, 1, static_cast<int32_t>(kMaxFftLength), "stt.frontend.n_fft"},
        {hp.win_length, 1, hp.n_fft, "stt.frontend.win_length"},
        {hp.hop_length, 1, kBig, "stt.frontend.hop_length"},
    };
    for (const auto& r : ranges) {
        const talvo_status st = at_least(r.value, r.least, r.most, r.key);
        if (st != TALVO_STATUS_OK) return st;
    }
    // The modulo is safe because n_heads ≥ 1 has already passed; 512 with 8 heads passes, 512 with
    // 6 fails.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return fail("sortformer: encoder d_model %d not divisible by n_heads %d", hp.enc_d_model,
                    hp.enc_n_heads);
    }
    // Even kernels are rejected.
    if (hp.enc_conv_kernel % 2 == 0) {
        return fail("sortformer: encoder conv_kernel %d must be odd", hp.enc_conv_kernel);
    }
    return TALVO_STATUS_OK;
}

// Looks up prefix + name with the expected shape (one or two sizes) and an
// allowed type.
class HeadBinder {
public:
    // After the first failure every call returns false without a lookup, so bind_head can bind in
    // sequence, check ok() once and log only that first failure.
    HeadBinder(ggml_context* ctx, const char* prefix) : ctx_(ctx), prefix_(prefix) {}

    bool operator()(ggml_tensor*& slot, const std::string& name, bool matrix, int64_t ne0,
                    int64_t ne1 = -1) {
        if (failed_) return false;
        const std::string full = prefix_ + name;
        ggml_tensor* t = ggml_get_tensor(ctx_, full.c_str());
        if (t == nullptr) return failed(fail("sortformer: missing tensor %s", full.c_str()));
        // ne1 < 0 asks for a vector whose second size is 1. For a matrix, ne0 is the input width
        // and ne1 the output width, as ggml_mul_mat(w, x) expects: encoder_proj is [D, T].
        const bool shape_ok = t->ne[0] == ne0 && (ne1 < 0 ? t->ne[1] == 1 : t->ne[1] == ne1) &&
                              t->ne[2] == 1 && t->ne[3] == 1;
        if (!shape_ok) {
            return failed(fail(
                "sortformer: tensor %s shape mismatch: have [%lld,%lld] want "
                "[%lld,%lld]",
                full.c_str(), static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                static_cast<long long>(ne0), static_cast<long long>(ne1)));
        }
        // F32 is always accepted; matrices may also be F16, BF16 or one of the listed quantized
        // types, while vectors must be F32.
        bool type_ok = t->type == GGML_TYPE_F32;
        if (matrix) {
            for (ggml_type ty :
                 {GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
                  GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
                type_ok = type_ok || t->type == ty;
            }
        }
        if (!type_ok) {
            return failed(fail("sortformer: tensor %s has unsupported type %s", full.c_str(),
                               ggml_type_name(t->type)));
        }
        // The slot is written only when name, shape and type all match.
        slot = t;
        return true;
    }
    bool ok() const { return !failed_; }

private:
    // The status is dropped because fail has already logged it.
    bool failed(talvo_status) {
        failed_ = true;
        return false;
    }
    ggml_context* ctx_;
    std::string prefix_;
    bool failed_ = false;
};

talvo_status bind_head(ggml_context* ctx, const char* prefix, const SortformerHparams& hp,
                       HeadWeights& h) {
    // D is the encoder width, T the transformer width, F the feed-forward width and S the speaker
    // count.
    const int64_t D = hp.enc_d_model, T = hp.tf_d_model, F = hp.tf_d_ff, S = hp.max_speakers;
    HeadBinder bind(ctx, prefix);
    bind(h.encoder_proj_w, "diar.encoder_proj.weight", true, D, T);
    bind(h.encoder_proj_b, "diar.encoder_proj.bias", false, T);
    // Blocks are sized before binding; the loop stops at the first failure, leaving later blocks
    // with default members.
    h.blocks.assign(static_cast<size_t>(hp.tf_n_layers), TransformerBlockWeights{});
    for (int32_t i = 0; i < hp.tf_n_layers && bind.ok(); ++i) {
        TransformerBlockWeights& b = h.blocks[static_cast<size_t>(i)];
        const std::string p = "tf.blocks." + std::to_string(i) + ".";
        bind(b.norm_1_w, p + "norm_1.weight", false, T);
        bind(b.norm_1_b, p + "norm_1.bias", false, T);
        bind(b.q_w, p + "attn.q.weight", true, T, T);
        bind(b.q_b, p + "attn.q.bias", false, T);
        bind(b.k_w, p + "attn.k.weight", true, T, T);
        bind(b.k_b, p + "attn.k.bias", false, T);
        bind(b.v_w, p + "attn.v.weight", true, T, T);
        bind(b.v_b, p + "attn.v.bias", false, T);
        bind(b.out_w, p + "attn.out.weight", true, T, T);
        bind(b.out_b, p + "attn.out.bias", false, T);
        bind(b.norm_2_w, p + "norm_2.weight", false, T);
        bind(b.norm_2_b, p + "norm_2.bias", false, T);
        bind(b.ff_in_w, p + "ff.in.weight", true, T, F);
        bind(b.ff_in_b, p + "ff.in.bias", false, F);
        bind(b.ff_out_w, p + "ff.out.weight", true, F, T);
        bind(b.ff_out_b, p + "ff.out.bias", false, T);
    }
    bind(h.fc1_w, "diar.fc1.weight", true, T, T);
    bind(h.fc1_b, "diar.fc1.bias", false, T);
    bind(h.single_spk_head_w, "diar.single_spk_head.weight", true, T, S);
    bind(h.single_spk_head_b, "diar.single_spk_head.bias", false, S);
    // spk_head's input width is 2 * T, not T.
    bind(h.spk_head_w, "diar.spk_head.weight", true, 2 * T, S);
    bind(h.spk_head_b, "diar.spk_head.bias", false, S);
    // Any failure maps to kBad, whichever check tripped.
    return bind.ok() ? TALVO_STATUS_OK : kBad;
}

talvo_status bind_all(ggml_context* ctx, const char* prefix, SortformerCore& core) {
    // Resetting first leaves no tensor from an earlier binding in core.weights.
    core.weights = parakeet::Weights{};
    talvo_status st =
        parakeet::bind_encoder_tensors(ctx, core.encoder, prefix, kLogName, core.weights,
                                       "sortformer: missing conformer tensor %s");
    if (st != TALVO_STATUS_OK) return st;
    return bind_head(ctx, prefix, core.hparams, core.head);
}

// Frees its gguf_context on destruction, covering every early return in load.
struct GgufCloser {
    gguf_context* g = nullptr;
    ~GgufCloser() {
        if (g != nullptr) gguf_free(g);
    }
};

}  // namespace

talvo_status read_hparams(const gguf_context* g, SortformerCore& core) {
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    SortformerHparams& hp = core.hparams;
    talvo_status st = TALVO_STATUS_OK;
    // step keeps the first failure; the && chain stops at the first false, so no key is read after
    // an error and one message is logged.
    const auto step = [&st](talvo_status s) {
        if (st == TALVO_STATUS_OK) st = s;
        return st == TALVO_STATUS_OK;
    };
    const std::string e = "stt.sortformer.encoder.", t = "stt.sortformer.transformer.";
    const std::string f = "stt.frontend.", s = "stt.sortformer.stream.";
    step(req_u32(g, "stt.sortformer.max_speakers", hp.max_speakers)) &&
        step(req_u32(g, "stt.sortformer.frame_hop", hp.frame_hop)) &&
        step(req_u32(g, (e + "n_layers").c_str(), hp.enc_n_layers)) &&
        step(req_u32(g, (e + "d_model").c_str(), hp.enc_d_model)) &&
        step(req_u32(g, (e + "n_heads").c_str(), hp.enc_n_heads)) &&
        step(req_u32(g, (e + "d_ff").c_str(), hp.enc_d_ff)) &&
        step(req_u32(g, (e + "conv_kernel").c_str(), hp.enc_conv_kernel)) &&
        step(req_u32(g, (e + "subsampling_factor").c_str(), hp.enc_subsampling_factor)) &&
        step(req_u32(g, (e + "subsampling_channels").c_str(), hp.enc_subsampling_channels)) &&
        step(req_u32(g, (e + "feat_in").c_str(), hp.enc_feat_in)) &&
        step(req_u32(g, (e + "pos_emb_max_len").c_str(), hp.enc_pos_emb_max_len)) &&
        step(req_str(g, (e + "conv_norm_type").c_str(), hp.enc_conv_norm_type)) &&
        step(req_u32(g, (t + "n_layers").c_str(), hp.tf_n_layers)) &&
        step(req_u32(g, (t + "d_model").c_str(), hp.tf_d_model)) &&
        step(req_u32(g, (t + "n_heads").c_str(), hp.tf_n_heads)) &&
        step(req_u32(g, (t + "d_ff").c_str(), hp.tf_d_ff)) &&
        step(req_str(g, (t + "activation").c_str(), hp.tf_activation)) &&
        step(opt_bool(g, (t + "pre_ln").c_str(), hp.tf_pre_ln)) &&
        step(req_u32(g, (f + "num_mels").c_str(), hp.num_mels)) &&
        step(req_u32(g, (f + "sample_rate").c_str(), hp.sample_rate)) &&
        step(req_u32(g, (f + "n_fft").c_str(), hp.n_fft)) &&
        step(req_u32(g, (f + "win_length").c_str(), hp.win_length)) &&
        step(req_u32(g, (f + "hop_length").c_str(), hp.hop_length)) &&
        step(req_str(g, (f + "window").c_str(), hp.window)) &&
        step(req_str(g, (f + "normalize").c_str(), hp.normalize)) &&
        step(req_f32(g, (f + "dither").c_str(), hp.dither)) &&
        step(req_f32(g, (f + "pre_emphasis").c_str(), hp.pre_emphasis)) &&
        step(req_u32(g, (s + "chunk_len").c_str(), hp.stream_chunk_len)) &&
        step(req_u32(g, (s + "spkcache_len").c_str(), hp.stream_spkcache_len)) &&
        step(req_u32(g, (s + "fifo_len").c_str(), hp.stream_fifo_len)) &&
        step(req_u32(g, (s + "spkcache_update_period").c_str(), hp.stream_spkcache_update_period));
    if (st != TALVO_STATUS_OK) return st;
    // n_heads ≤ 0 is checked before the modulo: 192 with 8 heads passes (24 each), 192 with 5
    // fails.
    if (hp.tf_n_heads <= 0 || hp.tf_d_model <= 0 || hp.tf_d_model % hp.tf_n_heads != 0) {
        return fail("sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model,
                    hp.tf_n_heads);
    }
    // Only a stored true is rejected; an absent key keeps the value hparams already held.
    if (hp.tf_pre_ln) {
        return fail("sortformer: pre_ln=true transformer not supported (post-LN only)");
    }
    return check_values(hp);
}

// Copies the validated sizes into parakeet's encoder settings and fixes those the file does not
// carry: biases on, xscaling on, -1 contexts, regular attention and batch conv norm.
void fill_encoder_geometry(SortformerCore& core) {
    const SortformerHparams& hp = core.hparams;
    parakeet::Hparams& g = core.encoder;
    g.n_layers = hp.enc_n_layers;
    g.d_model = hp.enc_d_model;
    g.n_heads = hp.enc_n_heads;
    g.d_ff = hp.enc_d_ff;
    g.conv_kernel = hp.enc_conv_kernel;
    g.subsampling_factor = hp.enc_subsampling_factor;
    g.subsampling_channels = hp.enc_subsampling_channels;
    g.pos_emb_max_len = hp.enc_pos_emb_max_len;
    g.use_bias = true;
    g.xscaling = true;
    g.att_context_left = -1;
    g.att_context_right = -1;
    g.att_context_style = parakeet::ATT_REGULAR;
    g.conv_context_left = -1;
    g.conv_context_right = -1;
    g.conv_norm_type = parakeet::CONV_NORM_BATCH;
    g.num_mels = hp.num_mels;
    g.sample_rate = hp.sample_rate;
    g.n_fft = hp.n_fft;
    g.win_length = hp.win_length;
    g.hop_length = hp.hop_length;
    g.normalize = hp.normalize;
    g.dither = hp.dither;
    g.pre_emphasis = hp.pre_emphasis;
}

SpectrogramConfig frontend_config(const SortformerHparams& hp) {
    // Besides values from the file, the frontend gets fixed settings: mels from 0 to 8000 Hz,
    // constant padding, a symmetric Hann window, log-mel max 1.5, no top_db, and filterbank and
    // window weights left empty.
    SpectrogramConfig cfg;
    cfg.sample_rate = hp.sample_rate;
    cfg.n_mels = hp.num_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    cfg.pre_emphasis = hp.pre_emphasis;
    cfg.f_min = 0.0f;
    cfg.f_max = 8000.0f;
    cfg.pad_mode = "constant";
    cfg.window = "hann_symmetric";
    cfg.normalize = hp.normalize;
    cfg.global_log_mel_max = 1.5f;
    cfg.mel_filterbank.clear();
    cfg.window_weights.clear();
    cfg.log_clamp_min = 0.0f;
    cfg.top_db = 0.0f;
    cfg.ceil_frames = true;
    return cfg;
}

// Reads header values from gguf and binds tensors named prefix + name in an already-loaded weights
// context; it neither places weights nor folds batch norm.
talvo_status load_embedded(const gguf_context* gguf, ggml_context* weights, const char* prefix,
                           SortformerCore& core) {
    if (gguf == nullptr || weights == nullptr || prefix == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    talvo_status st = read_hparams(gguf, core);
    if (st != TALVO_STATUS_OK) return st;
    fill_encoder_geometry(core);
    return bind_all(weights, prefix, core);
}

talvo_status fuse_batch_norm(SortformerCore& core, ggml_backend_t backend, ggml_context** ctx_out,
                             ggml_backend_buffer_t* buffer_out) {
    // Outputs are nulled first, so every failure path leaves them null.
    if (ctx_out == nullptr || buffer_out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    *ctx_out = nullptr;
    *buffer_out = nullptr;
    // With no encoder layers there is nothing to fold, and this succeeds even with a null backend.
    if (core.weights.layers.empty()) return TALVO_STATUS_OK;
    if (backend == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    std::vector<BatchNormFold> list;
    list.reserve(core.weights.layers.size());
    // One fold entry per layer: BN weight, bias, mean and variance in, with the fold writing
    // results into the layer's bn_scale and bn_shift; epsilon is 1e-5.
    for (parakeet::LayerTensors& l : core.weights.layers) {
        list.push_back({l.bn_w, l.bn_b, l.bn_mean, l.bn_var, &l.bn_scale, &l.bn_shift, "", ""});
    }
    const talvo_status st =
        fold_batch_norm(list, core.encoder.d_model, backend, kLogName, ctx_out, buffer_out, 1e-5f);
    // A source the binder let through but the fold refuses is a file fault;
    // everything else here is an allocation failure.
    if (st == TALVO_STATUS_GGUF_LOAD_ERROR || st == TALVO_STATUS_OK) return st;
    return st == TALVO_STATUS_INVALID_ARGUMENT ? st : TALVO_STATUS_OUT_OF_MEMORY;
}

SortformerModel::~SortformerModel() {
    // Batch-norm and weight storage are freed before the backends they live on are released.
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    safe_buffer_free(bn_buffer);
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buffer);
    release_backends(backends);
}

talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    if (ctx == nullptr || out == nullptr || ctx->gguf == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    // The unique_ptr owns the model until the final release, so each early return destroys it and
    // the destructor frees whatever was allocated.
    auto model = std::make_unique<SortformerModel>();
    model->descriptor = &kArchDescriptor;
    // An empty variant falls back to kDefaultVariant.
    model->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;
    model->backend_name.clear();
    SortformerCore& core = model->core;

    // Header values come from ctx->gguf; tensors come from a second open of ctx->path.
    talvo_status st = read_hparams(ctx->gguf, core);
    if (st != TALVO_STATUS_OK) return st;
    fill_encoder_geometry(core);

    try {
        // MelFrontend construction errors of type std::invalid_argument become a load error; other
        // exceptions propagate.
        model->frontend = std::make_unique<MelFrontend>(frontend_config(core.hparams));
    } catch (const std::invalid_argument& e) {
        log_printf(TALVO_LOG_ERROR, "sortformer: invalid front-end settings: %s", e.what());
        return kBad;
    }
    model->frontend_built = true;

    gguf_init_params gp{};
    // no_alloc makes gguf create weight_ctx with tensor descriptions but no data; place_weights
    // then supplies the data using second.g.
    gp.no_alloc = true;
    gp.ctx = &model->weight_ctx;
    GgufCloser second{gguf_init_from_file(ctx->path.c_str(), gp)};
    if (second.g == nullptr) return kBad;

    // A standalone file names tensors without a prefix.
    st = bind_all(model->weight_ctx, "", core);
    if (st != TALVO_STATUS_OK) return st;

    st = place_weights(ctx, second.g, params, kLogName, model->weight_ctx, model->backends,
                       model->weight_buffer, model->backend_name);
    if (st != TALVO_STATUS_OK) return st;
    // Freed once the weights are placed; nulling the pointer keeps GgufCloser from freeing it
    // again.
    gguf_free(second.g);
    second.g = nullptr;

    // The fold runs on the last backend in the model's list.
    st = fuse_batch_norm(core, model->backends.backends.back(), &model->bn_ctx, &model->bn_buffer);
    if (st != TALVO_STATUS_OK) return st;

    model->roles = TALVO_ROLE_DIARIZE;
    model->capabilities.features |= 0x08;
    // load_us covers the whole load, from header parsing to the batch-norm fold.
    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

}  // namespace talvo::sortformer
