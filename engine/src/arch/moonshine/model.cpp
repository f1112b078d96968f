// moonshine model loading: keys and their validation, the tensor catalogue,
// capabilities and the load sequence.
#include "arch/moonshine/model.h"

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>

#include "env.h"
#include "gguf.h"
#include "gguf_read.h"
#include "load_bounds.h"
#include "log.h"
#include "token_ids.h"
#include "weights.h"

namespace talvo::moonshine {
namespace {

// Every load failure in this file that is not an argument error returns this one status, so the
// logged message is the only thing that tells a missing key apart from a bad value.
constexpr talvo_status kBad = TALVO_STATUS_GGUF_LOAD_ERROR;

// Scope guard for the reopened gguf context in load: it frees that context on every return path,
// including the early error returns, while the ggml context it filled stays with the model.
struct GgufCloser {
    gguf_context* g = nullptr;
    ~GgufCloser() {
        if (g != nullptr) gguf_free(g);
    }
};

// Returns false at the first value below 1, so zero and negative values both fail; an empty list
// passes.
bool all_positive(std::initializer_list<int32_t> values) {
    for (int32_t v : values) {
        if (v < 1) return false;
    }
    return true;
}

// Checks run in a fixed order and stop at the first failure with one logged message. Later checks
// rely on earlier ones: the divisibility tests run only after all_positive has ruled out zero
// heads, and the stem vectors are indexed only after their sizes are known to be 3.
talvo_status validate(const Hparams& hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim})) {
        return log_error_status(kBad, "moonshine: encoder hparams must be positive");
    }
    // head_dim is d_model / n_heads, so the split must be exact; for example, 288 with 8 heads
    // gives 36 per head, while 288 with 7 heads is rejected.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return log_error_status(kBad, "moonshine: enc d_model (%d) not divisible by n_heads (%d)",
                                hp.enc_d_model, hp.enc_n_heads);
    }
    if (!all_positive({hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_ffn_dim,
                       hp.max_position_embeddings, hp.vocab_size})) {
        return log_error_status(kBad, "moonshine: decoder hparams must be positive");
    }
    // Every run sizes its text cache by it.
    if (check_size_key("moonshine", "stt.moonshine.decoder.max_position_embeddings",
                       hp.max_position_embeddings, 1, kMaxDecoderPositions) != TALVO_STATUS_OK) {
        // check_size_key logs its own message, so only the status is passed on here.
        return kBad;
    }
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        return log_error_status(kBad, "moonshine: dec d_model (%d) not divisible by n_heads (%d)",
                                hp.dec_d_model, hp.dec_n_heads);
    }
    // The cross-attention k and v weights are bound as [Dd, Dd] square matrices and are applied to
    // encoder output of width enc_d_model, so the two widths must be equal.
    if (hp.enc_d_model != hp.dec_d_model) {
        return log_error_status(
            kBad,
            "moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
            hp.enc_d_model, hp.dec_d_model);
    }
    if (hp.enc_activation != "gelu") {
        return log_error_status(
            kBad, "moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
            hp.enc_activation.c_str());
    }
    if (hp.dec_activation != "silu") {
        return log_error_status(
            kBad, "moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
            hp.dec_activation.c_str());
    }
    // bind_weights binds no separate output matrix, so a file that asks for untied embeddings
    // cannot be served.
    if (!hp.tie_word_embeddings) {
        return log_error_status(kBad,
                                "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not "
                                "supported (no separate lm_head tensor)");
    }
    if (hp.attention_bias) {
        return log_error_status(kBad,
                                "moonshine: stt.moonshine.attention_bias=true is not supported "
                                "(catalog has no attn bias slots)");
    }
    // The range is written as a negated conjunction so that a NaN factor also fails, because every
    // comparison with NaN is false.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
        return log_error_status(kBad,
                                "moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                                static_cast<double>(hp.partial_rotary_factor));
    }
    // Rotary embedding needs at least one pair of dimensions per head.
    for (int32_t head_dim : {hp.enc_d_model / hp.enc_n_heads, hp.dec_d_model / hp.dec_n_heads}) {
        // Both the encoder and the decoder head widths are tested, because the single
        // partial_rotary_factor key applies to both stacks.
        if (rotary_dims(head_dim, hp.partial_rotary_factor) < 2) {
            return log_error_status(
                kBad,
                "moonshine: head dimension %d leaves no rotary pair (partial_rotary_factor=%g)",
                head_dim, static_cast<double>(hp.partial_rotary_factor));
        }
    }
    if (hp.fe_type != "raw") {
        return log_error_status(kBad, "moonshine: unsupported frontend type \"%s\" (only \"raw\")",
                                hp.fe_type.c_str());
    }
    if (hp.fe_sample_rate != 16000) {
        return log_error_status(kBad, "moonshine: unsupported sample_rate=%d (only 16000 Hz)",
                                hp.fe_sample_rate);
    }
    // The stem is exactly three convolutions. The code below and bind_weights index entries 0 to 2
    // without further bounds checks.
    if (hp.stem_channels.size() != 3 || hp.stem_kernel_sizes.size() != 3 ||
        hp.stem_strides.size() != 3) {
        return log_error_status(kBad,
                                "moonshine: conv stem expected 3 entries each (channels=%zu, "
                                "kernel_sizes=%zu, strides=%zu)",
                                hp.stem_channels.size(), hp.stem_kernel_sizes.size(),
                                hp.stem_strides.size());
    }
    const std::vector<int32_t>& c = hp.stem_channels;
    // The first and last stem convolutions must output enc_d_model channels, because the GroupNorm
    // and final norm weights are bound with width D. The middle channel count c[1] is left free
    // here.
    if (c[0] != hp.enc_d_model || c[2] != c[0]) {
        return log_error_status(
            kBad, "moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c[0],
            c[1], c[2], hp.enc_d_model);
    }
    // GroupNorm is only accepted with one group; any other group count in the file is refused.
    if (hp.groupnorm_num_groups != 1) {
        return log_error_status(kBad,
                                "moonshine: only num_groups=1 GroupNorm is supported (got %d)",
                                hp.groupnorm_num_groups);
    }
    // read_hparams requires all four keys, so this catches stored negative values rather than
    // absent keys; -1 is also the default in Hparams.
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 ||
        hp.decoder_start_token_id < 0) {
        return log_error_status(kBad, "moonshine: special token IDs must be set");
    }
    // The length rule divides by the strides; a zero or negative size would
    // crash the first run. c1 sizes a tensor, so the binding checks it.
    for (int i = 0; i < 3; ++i) {
        // A kernel or stride of 0 would reach stem_lengths as a divisor, and a negative one would
        // produce meaningless frame counts.
        if (hp.stem_kernel_sizes[i] < 1 || hp.stem_strides[i] < 1) {
            return log_error_status(
                kBad, "moonshine: conv stem kernel sizes and strides must be positive");
        }
    }
    // The start token is looked up in the embedding before anything is decoded.
    if (first_id_out_of_range(&hp.decoder_start_token_id, 1, hp.vocab_size) >= 0) {
        return log_error_status(kBad,
                                "moonshine: decoder_start_token_id (%d) is outside the vocabulary "
                                "(%d)",
                                hp.decoder_start_token_id, hp.vocab_size);
    }
    return TALVO_STATUS_OK;
}

// Looks up one catalogue tensor; shapes are given innermost first.
struct Binder {
    // Context whose tensor metadata is searched by name.
    ggml_context* ctx;
    // Sticky flag: after the first failed lookup, later get calls return null without searching.
    // One test of ok after a group therefore stands for the whole group, and only the first
    // failure is logged, by check_tensors.
    bool ok = true;

    // N is deduced from the size of the type array, so kS, kC and kM pass their lengths
    // implicitly. The expected shape is copied into a vector so check_tensors receives a pointer
    // and a count.
    template <size_t N>
    ggml_tensor* get(const char* name, const ggml_type (&types)[N],
                     std::initializer_list<int64_t> shape) {
        if (!ok) return nullptr;
        const std::vector<int64_t> ne(shape);
        ggml_tensor* t = check_tensors(ctx, name, types, N, ne.data(), ne.size(), kLogName);
        if (t == nullptr) ok = false;
        return t;
    }
};

// Accepted storage types by role: kS (F32 only) for norms and biases, kC (F32 or F16) for stem
// convolutions, and kM for projection and embedding matrices, which may also use the listed
// quantized types.
constexpr ggml_type kS[] = {GGML_TYPE_F32};
constexpr ggml_type kC[] = {GGML_TYPE_F32, GGML_TYPE_F16};
constexpr ggml_type kM[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                            GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                            GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

}  // namespace

// Releases the tensor-metadata context, then the weight data buffer, then the backends. Each
// pointer is nulled after it is released.
MoonshineModel::~MoonshineModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    safe_buffer_free(weight_buffer);
    weight_buffer = nullptr;
    release_backends(backend);
}

// Thin wrappers that fix the log name. Note the argument order: read_optional_f32 takes out before
// def, which is the reverse of read_optional_u32.
talvo_status read_optional_u32(const gguf_context* g, const char* key, int32_t def, int32_t& out) {
    return read_optional_u32_kv(g, key, kLogName, def, out);
}

talvo_status read_optional_f32(const gguf_context* g, const char* key, float& out, float def) {
    return read_optional_f32_kv(g, key, kLogName, def, out);
}

talvo_status read_int_array(const gguf_context* g, const char* key, std::vector<int32_t>& out) {
    return read_required_int_array(g, key, kLogName, out);
}

// Each reader returns nonzero on failure, so the || chain stops at the first bad key and leaves
// the later fields at their previous values; any failure becomes kBad. Order matters: the
// n_kv_heads defaults are copied from n_heads, which must therefore be read earlier in the chain.
// validate runs only after a complete read.
talvo_status read_hparams(const gguf_context* g, Hparams& hp) {
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    // Key prefixes; for example, k(e, "n_layers") builds "stt.moonshine.encoder.n_layers". The
    // temporary string behind each c_str() lives until the end of the full expression, so it stays
    // valid through the call.
    const std::string e = "stt.moonshine.encoder.", d = "stt.moonshine.decoder.",
                      m = "stt.moonshine.", s = "stt.moonshine.conv_stem.";
    auto k = [](const std::string& a, const char* b) { return a + b; };
    if (gguf_require_int(g, k(e, "n_layers").c_str(), kLogName, hp.enc_n_layers) ||
        gguf_require_int(g, k(e, "d_model").c_str(), kLogName, hp.enc_d_model) ||
        gguf_require_int(g, k(e, "n_heads").c_str(), kLogName, hp.enc_n_heads) ||
        read_optional_u32(g, k(e, "n_kv_heads").c_str(), hp.enc_n_heads, hp.enc_n_kv_heads) ||
        gguf_require_int(g, k(e, "ffn_dim").c_str(), kLogName, hp.enc_ffn_dim) ||
        gguf_require_str(g, k(e, "activation").c_str(), kLogName, hp.enc_activation) ||
        gguf_require_int(g, k(d, "n_layers").c_str(), kLogName, hp.dec_n_layers) ||
        gguf_require_int(g, k(d, "d_model").c_str(), kLogName, hp.dec_d_model) ||
        gguf_require_int(g, k(d, "n_heads").c_str(), kLogName, hp.dec_n_heads) ||
        read_optional_u32(g, k(d, "n_kv_heads").c_str(), hp.dec_n_heads, hp.dec_n_kv_heads) ||
        gguf_require_int(g, k(d, "ffn_dim").c_str(), kLogName, hp.dec_ffn_dim) ||
        gguf_require_str(g, k(d, "activation").c_str(), kLogName, hp.dec_activation) ||
        gguf_require_int(g, k(d, "vocab_size").c_str(), kLogName, hp.vocab_size) ||
        gguf_require_int(g, k(d, "max_position_embeddings").c_str(), kLogName,
                         hp.max_position_embeddings) ||
        gguf_optional_flag(g, k(d, "tie_word_embeddings").c_str(), kLogName, true,
                           hp.tie_word_embeddings) ||
        gguf_require_int(g, k(m, "bos_token_id").c_str(), kLogName, hp.bos_token_id) ||
        gguf_require_int(g, k(m, "eos_token_id").c_str(), kLogName, hp.eos_token_id) ||
        gguf_require_int(g, k(m, "pad_token_id").c_str(), kLogName, hp.pad_token_id) ||
        gguf_require_int(g, k(m, "decoder_start_token_id").c_str(), kLogName,
                         hp.decoder_start_token_id) ||
        read_optional_f32(g, k(m, "partial_rotary_factor").c_str(), hp.partial_rotary_factor,
                          0.9f) ||
        read_optional_f32(g, k(m, "rope_theta").c_str(), hp.rope_theta, 10000.0f) ||
        gguf_optional_flag(g, k(m, "attention_bias").c_str(), kLogName, false, hp.attention_bias) ||
        read_optional_u32(g, k(m, "pad_head_dim_to_multiple_of").c_str(), 0,
                          hp.pad_head_dim_to_multiple_of) ||
        read_int_array(g, k(s, "channels").c_str(), hp.stem_channels) ||
        read_int_array(g, k(s, "kernel_sizes").c_str(), hp.stem_kernel_sizes) ||
        read_int_array(g, k(s, "strides").c_str(), hp.stem_strides) ||
        read_optional_u32(g, k(s, "groupnorm_num_groups").c_str(), 1, hp.groupnorm_num_groups) ||
        read_optional_f32(g, k(s, "groupnorm_eps").c_str(), hp.groupnorm_eps, 1e-5f) ||
        gguf_require_str(g, "stt.frontend.type", kLogName, hp.fe_type) ||
        gguf_require_int(g, "stt.frontend.sample_rate", kLogName, hp.fe_sample_rate) ||
        gguf_optional_flag(g, "stt.capability.lang_detect", kLogName, false, hp.cap_lang_detect) ||
        gguf_optional_flag(g, "stt.capability.translate", kLogName, false, hp.cap_translate) ||
        gguf_optional_flag(g, "stt.capability.timestamps", kLogName, false, hp.cap_timestamps)) {
        return kBad;
    }
    return validate(hp);
}

// Shapes are innermost first: conv0 is [kernel0, 1, c0], and an encoder fc1 is [D, F]. The
// function returns kBad at the first group that fails, so the layer vectors may be left partly
// filled.
talvo_status bind_weights(ggml_context* weight_ctx, const Hparams& hp, Weights& w) {
    if (weight_ctx == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const int64_t D = hp.enc_d_model, Dd = hp.dec_d_model, F = hp.enc_ffn_dim, Fd = hp.dec_ffn_dim,
                  V = hp.vocab_size;
    const std::vector<int32_t>&c = hp.stem_channels, &ks = hp.stem_kernel_sizes;
    Binder b{weight_ctx};
    w.conv0_w = b.get("enc.conv.0.weight", kC, {ks[0], 1, c[0]});
    w.conv1_w = b.get("enc.conv.1.weight", kC, {ks[1], c[0], c[1]});
    w.conv1_b = b.get("enc.conv.1.bias", kS, {c[1]});
    w.conv2_w = b.get("enc.conv.2.weight", kC, {ks[2], c[1], c[2]});
    w.conv2_b = b.get("enc.conv.2.bias", kS, {c[2]});
    w.groupnorm_w = b.get("enc.conv.norm.weight", kS, {D});
    w.groupnorm_b = b.get("enc.conv.norm.bias", kS, {D});
    w.enc_final_norm = b.get("enc.final_norm.weight", kS, {D});
    if (!b.ok) return kBad;

    // Layers are appended as they bind, so a file cannot make the list large
    // without holding the tensors for it.
    w.enc_layers.clear();
    // nm writes into one per-thread buffer and returns a pointer to it. Each get call consumes the
    // name before the next nm call overwrites it.
    static thread_local char name[128];
    auto nm = [](const char* fmt, int il) -> const char* {
        std::snprintf(name, sizeof name, fmt, il);
        return name;
    };
    // The layer count is known to be at least 1 because validate checked it before any binding
    // happens.
    for (int il = 0; il < hp.enc_n_layers; ++il) {
        EncoderLayerWeights l;
        l.norm_attn = b.get(nm("enc.blocks.%d.norm_attn.weight", il), kS, {D});
        l.q = b.get(nm("enc.blocks.%d.attn.q.weight", il), kM, {D, D});
        l.k = b.get(nm("enc.blocks.%d.attn.k.weight", il), kM, {D, D});
        l.v = b.get(nm("enc.blocks.%d.attn.v.weight", il), kM, {D, D});
        l.out = b.get(nm("enc.blocks.%d.attn.out.weight", il), kM, {D, D});
        l.norm_ffn = b.get(nm("enc.blocks.%d.norm_ffn.weight", il), kS, {D});
        l.fc1_w = b.get(nm("enc.blocks.%d.ffn.fc1.weight", il), kM, {D, F});
        l.fc1_b = b.get(nm("enc.blocks.%d.ffn.fc1.bias", il), kS, {F});
        l.fc2_w = b.get(nm("enc.blocks.%d.ffn.fc2.weight", il), kM, {F, D});
        l.fc2_b = b.get(nm("enc.blocks.%d.ffn.fc2.bias", il), kS, {D});
        if (!b.ok) return kBad;
        w.enc_layers.push_back(l);
    }

    // token_embd is [Dd, V] and comes before the decoder layers; a vocabulary size that disagrees
    // with the file fails here.
    w.token_embd = b.get("dec.token_embd.weight", kM, {Dd, V});
    w.dec_final_norm = b.get("dec.final_norm.weight", kS, {Dd});
    if (!b.ok) return kBad;

    w.dec_layers.clear();
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        DecoderLayerWeights l;
        l.norm_self = b.get(nm("dec.blocks.%d.norm_self.weight", il), kS, {Dd});
        l.self_q = b.get(nm("dec.blocks.%d.self_attn.q.weight", il), kM, {Dd, Dd});
        l.self_k = b.get(nm("dec.blocks.%d.self_attn.k.weight", il), kM, {Dd, Dd});
        l.self_v = b.get(nm("dec.blocks.%d.self_attn.v.weight", il), kM, {Dd, Dd});
        l.self_out = b.get(nm("dec.blocks.%d.self_attn.out.weight", il), kM, {Dd, Dd});
        l.norm_cross = b.get(nm("dec.blocks.%d.norm_cross.weight", il), kS, {Dd});
        l.cross_q = b.get(nm("dec.blocks.%d.cross_attn.q.weight", il), kM, {Dd, Dd});
        l.cross_k = b.get(nm("dec.blocks.%d.cross_attn.k.weight", il), kM, {Dd, Dd});
        l.cross_v = b.get(nm("dec.blocks.%d.cross_attn.v.weight", il), kM, {Dd, Dd});
        l.cross_out = b.get(nm("dec.blocks.%d.cross_attn.out.weight", il), kM, {Dd, Dd});
        l.norm_ffn = b.get(nm("dec.blocks.%d.norm_ffn.weight", il), kS, {Dd});
        // fc1 outputs 2*Fd values, which the silu decoder halves, and fc2 maps Fd back to Dd. For
        // example, Fd=1152 gives fc1 as [Dd, 2304] and fc1_b as [2304].
        l.fc1_w = b.get(nm("dec.blocks.%d.ffn.fc1.weight", il), kM, {Dd, 2 * Fd});
        l.fc1_b = b.get(nm("dec.blocks.%d.ffn.fc1.bias", il), kS, {2 * Fd});
        l.fc2_w = b.get(nm("dec.blocks.%d.ffn.fc2.weight", il), kM, {Fd, Dd});
        l.fc2_b = b.get(nm("dec.blocks.%d.ffn.fc2.bias", il), kS, {Dd});
        if (!b.ok) return kBad;
        w.dec_layers.push_back(l);
    }
    return TALVO_STATUS_OK;
}

// Defaults are set before read_capabilities, which may replace them from stt.capability.* keys in
// the file.
void set_capability_defaults(MoonshineModel& model) {
    model.capabilities.sample_rate = 16000;
    model.capabilities.translate = 0;
    model.capabilities.timestamps = 0;
    model.capabilities.features |= 0x08;
}

// Steps: capabilities and languages, tokenizer, hparams, the audio limit, reopening the file for
// tensors, binding, then placement. The unique_ptr destroys the partial model on any early return;
// *out is set only on full success.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    if (ctx == nullptr || out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<MoonshineModel>();
    model->descriptor = &kArchDescriptor;
    // An empty variant string falls back to the architecture name.
    model->variant = ctx->variant.empty() ? "moonshine" : ctx->variant;
    model->backend_name.clear();
    const gguf_context* g = ctx->gguf;
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;

    set_capability_defaults(*model);
    set_model_languages(model.get(), {});
    if (read_capabilities(g, model->capabilities) != TALVO_STATUS_OK) {
        return log_error_status(kBad, "%s: a stt.capability.* key has the wrong type", kLogName);
    }
    if (read_languages(g, *model) != TALVO_STATUS_OK) {
        return log_error_status(kBad, "%s: a language list key has the wrong type", kLogName);
    }

    talvo_status st = model->tok.load_gguf(g);
    if (st != TALVO_STATUS_OK) return st;
    st = read_hparams(g, model->hparams);
    if (st != TALVO_STATUS_OK) return st;
    const Hparams& hp = model->hparams;
    // The audio limit scales with the decoder position cap; for example, 448 positions give
    // 112000.
    model->capabilities.max_audio_ms = hp.max_position_embeddings >= 1
                                           ? static_cast<int64_t>(hp.max_position_embeddings) * 250
                                           : 0;

    // Reopened with no_alloc, so weight_ctx receives tensor metadata without data. The data is
    // placed by place_weights from the reopened context.
    gguf_init_params gp{};
    gp.no_alloc = true;
    gp.ctx = &model->weight_ctx;
    GgufCloser second{gguf_init_from_file(ctx->path.c_str(), gp)};
    if (second.g == nullptr) {
        return log_error_status(kBad, "%s: failed to reopen \"%s\" for tensor data", kLogName,
                                ctx->path.c_str());
    }
    st = bind_weights(model->weight_ctx, hp, model->weights);
    if (st != TALVO_STATUS_OK) return st;
    st = place_weights(ctx, second.g, params, kLogName, model->weight_ctx, model->backend,
                       model->weight_buffer, model->backend_name);
    if (st != TALVO_STATUS_OK) return st;

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

// Sessions use one sequence. The encoder starts with flash attention and the decoder uses it
// except on Metal. use_flash_attn receives both flags by pointer and may change them.
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out) {
    const talvo_status st =
        init_recognition_session<MoonshineSession>(&kArchDescriptor, model, params, out);
    if (st != TALVO_STATUS_OK) return st;
    auto& s = static_cast<MoonshineSession&>(**out);
    // n_seq=1 is also what run_batch compares against before it reuses a cache, so a batched run
    // always rebuilds after single runs.
    s.kv.n_seq = 1;
    s.flash_encoder = true;
    s.flash_decoder = static_cast<const MoonshineModel*>(model)->backend.kind != DEVICE_KIND_METAL;
    use_flash_attn(&s.flash_encoder, &s.flash_decoder);
    return TALVO_STATUS_OK;
}

// Only load, init_context, run and run_batch are filled in; every other slot is null. resolve in
// the run code identifies sessions by comparing descriptor addresses with this object.
const ArchDescriptor kArchDescriptor = {
    "moonshine", &load,   &init_context, &run,    &run_batch, nullptr, nullptr, nullptr,
    nullptr,     nullptr, nullptr,       nullptr, nullptr,    nullptr, nullptr,
};

}  // namespace talvo::moonshine
