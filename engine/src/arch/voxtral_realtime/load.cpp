// voxtral_realtime model loading: keys and their checks, the prompt ids,
// tensor binding, the front end, weight upload with gate/up packing, sessions,
// the per-delay ada scale and the family's table.
#include "audio_llm/load.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "env.h"
#include "gguf.h"
#include "gguf_read.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "load_bounds.h"
#include "log.h"
#include "parallel.h"
#include "token_ids.h"
#include "weights.h"

namespace talvo::voxtral_realtime {
namespace {

const ggml_type kF32[] = {GGML_TYPE_F32};
const ggml_type kConvTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16};
const ggml_type kMatrixTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                  GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                  GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
// Ceiling for sizes the run allocates by before any tensor bounds them.
constexpr int32_t kMaxWindow = 1 << 20;
// Mel frames per audio token (the released model has 8).
constexpr int32_t kMaxFramesPerToken = 64;

// Binds one named tensor into `slot` through check_tensors, which is given the allowed types and
// the expected shape; on failure `slot` ends up null and the call returns false, so callers chain
// binds with `||` and stop at the first failure.
template <size_t N>
bool bind(ggml_context* ctx, ggml_tensor*& slot, const std::string& name,
          const ggml_type (&types)[N], std::initializer_list<int64_t> shape) {
    slot = check_tensors(ctx, name.c_str(), types, N, shape.begin(), shape.size(), kLogName);
    return slot != nullptr;
}

// Formats into a 1024-byte buffer, so longer messages are cut short by vsnprintf. It then logs at
// error level and returns the load error, which lets every check end with `return fail(...)`. The
// format attribute lets the compiler check the arguments against the format string.
talvo_status fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
talvo_status fail(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_printf(TALVO_LOG_ERROR, "%s", buf);
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

// Treats "silu" and "swish" as the same activation; any other string, including an empty one, is
// rejected by the callers.
bool silu(const std::string& act) { return act == "silu" || act == "swish"; }

// Runs only after read_hparams has filled every field, and returns at the first rule broken, so
// only one problem is reported per load.
talvo_status check_hparams(const Hparams& hp) {
    // The layer lists are sized by these counts before any tensor is bound.
    if (check_size_key(kLogName, "stt.voxtral_realtime.encoder.n_layers", hp.enc_n_layers, 1,
                       kMaxLayerCount) != TALVO_STATUS_OK ||
        check_size_key(kLogName, "stt.voxtral_realtime.decoder.n_layers", hp.dec_n_layers, 1,
                       kMaxLayerCount) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Zero and negative values are rejected here, before any of them becomes a tensor dimension in
    // build_weights.
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 ||
        hp.enc_ffn_dim < 1 || hp.num_mel_bins < 1 || hp.enc_sliding_window < 1) {
        return fail("voxtral_realtime: encoder hparams must be positive");
    }
    // build_weights binds q, k and v all with width n_heads*head_dim, so the encoder has no
    // grouped key/value heads.
    if (hp.enc_n_heads != hp.enc_n_kv_heads) {
        return fail("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
    }
    // Computed in 64 bits so the product of two int32 values cannot overflow. For example, d_model
    // 1280 with downsample 4 needs input_dim 5120.
    const int64_t stacked = int64_t{hp.enc_d_model} * hp.downsample;
    if (hp.proj_input_dim != stacked) {
        return fail("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%lld)",
                    hp.proj_input_dim, static_cast<long long>(stacked));
    }
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate < 1) {
        return fail("voxtral_realtime: decoder hparams must be positive");
    }
    // Each key/value head serves n_heads/n_kv_heads query heads, so 32 heads over 8 kv heads gives
    // groups of 4; a remainder would leave heads without a group.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return fail("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)",
                    hp.dec_n_heads, hp.dec_n_kv_heads);
    }
    // No separate output matrix is bound in build_weights, only token_embd, so an untied model
    // could not be loaded.
    if (hp.tie_word_embeddings == 0) return fail("voxtral_realtime: decoder expects tied lm_head");
    if (!silu(hp.dec_hidden_act)) {
        return fail("voxtral_realtime: unsupported decoder hidden_act \"%s\"",
                    hp.dec_hidden_act.c_str());
    }
    if (!silu(hp.enc_hidden_act)) {
        return fail("voxtral_realtime: unsupported encoder hidden_act \"%s\"",
                    hp.enc_hidden_act.c_str());
    }
    if (hp.proj_hidden_act != "gelu") {
        return fail("voxtral_realtime: unsupported projector hidden_act \"%s\"",
                    hp.proj_hidden_act.c_str());
    }
    // time_embedding returns time_embed_dim values, and compute_ada_scale feeds them into an input
    // of dec_hidden elements, so the two must match.
    if (hp.time_embed_dim != hp.dec_hidden) {
        return fail("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.time_embed_dim,
                    hp.dec_hidden);
    }
    if (hp.frontend_type != "mel") {
        return fail("voxtral_realtime: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    }
    // Sizes every run divides or allocates by.
    if (hp.downsample < 1) {
        return fail("voxtral_realtime: projector downsample_factor (%d) must be positive",
                    hp.downsample);
    }
    // Runs divide by it, and even a one-sample run encodes 74 tokens of this
    // many mel frames under a square mask (about 11 MB at the ceiling).
    if (check_size_key(kLogName, "stt.voxtral_realtime.projector.audio_length_per_tok",
                       hp.audio_length_per_tok, 1, kMaxFramesPerToken) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.dec_sliding_window < 1) {
        return fail("voxtral_realtime: decoder sliding_window (%d) must be positive",
                    hp.dec_sliding_window);
    }
    // inv_freq is bound with time_embed_dim/2 elements and time_embedding doubles that count. An
    // odd value such as 3073 would give 1536*2 = 3072 values, one short of the input width.
    if (hp.time_embed_dim % 2 != 0) {
        return fail("voxtral_realtime: time embed_dim (%d) must be even", hp.time_embed_dim);
    }
    // The encoder window is capped by kMaxWindow because runs size buffers by it before any tensor
    // bounds it.
    if (hp.enc_sliding_window > kMaxWindow) {
        return fail("voxtral_realtime: encoder sliding_window=%d above the ceiling of %d",
                    hp.enc_sliding_window, kMaxWindow);
    }
    // The front-end sizes only have upper ceilings here. They are not checked for being positive.
    if (hp.num_mels > 4096 || hp.n_fft > 65536 || hp.win_length > 65536) {
        return fail(
            "voxtral_realtime: front-end sizes above their ceilings (num_mels=%d, "
            "n_fft=%d, win_length=%d)",
            hp.num_mels, hp.n_fft, hp.win_length);
    }
    // Both values are used as divisors or step sizes by the front end, so zero is refused.
    if (hp.sample_rate < 1 || hp.hop_length < 1) {
        return fail(
            "voxtral_realtime: stt.frontend sample_rate (%d) and hop_length (%d) must be "
            "positive",
            hp.sample_rate, hp.hop_length);
    }
    // Every run pads the audio by hop_length samples per frame and by the delay in tokens.
    if (check_size_key(kLogName, "stt.frontend.hop_length", hp.hop_length, 1, kMaxFftLength) !=
            TALVO_STATUS_OK ||
        check_size_key(kLogName, "stt.voxtral_realtime.time.default_num_delay_tokens",
                       hp.default_num_delay_tokens, 0, kMaxDelayTokens) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

}  // namespace

// Frees the weight context, the weight buffer, the packed storage and the backends.
// safe_buffer_free is called even when no buffer was allocated.
Model::~Model() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buffer);
    packed.release();
    release_backends(backends);
}

// Frees the three KV caches, then the ada buffer before the ada context whose tensor lives in that
// buffer.
Session::~Session() {
    causal_lm::kv_free(kv);
    causal_lm::kv_free(kv_batched);
    causal_lm::kv_free(enc_ring);
    safe_buffer_free(ada_buffer);
    if (ada_ctx != nullptr) ggml_free(ada_ctx);
}

// Sets defaults before read_capabilities runs in load, so values stored in the GGUF can override
// them; the language list starts empty.
void set_capability_defaults(Model& model) {
    model.capabilities.sample_rate = 16000;
    model.capabilities.timestamps = 0;
    model.capabilities.translate = 0;
    model.capabilities.streaming = 1;
    model.capabilities.realtime = 1;
    set_model_languages(&model, {});
}

// Reads every required key through the small lambdas below. Because `&&` short-circuits, the first
// missing or mistyped key stops the chain and leaves later fields unchanged. The decoder's
// tie_word_embeddings key is optional and defaults to 1; the streaming pad id is read next, then
// the front-end keys, and the values are validated last.
talvo_status read_hparams(const gguf_context* g, Hparams& hp) {
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    constexpr talvo_status kOk = TALVO_STATUS_OK;
    const std::string e = "stt.voxtral_realtime.encoder.";
    const std::string p = "stt.voxtral_realtime.projector.";
    const std::string d = "stt.voxtral_realtime.decoder.";
    const std::string t = "stt.voxtral_realtime.time.";
    const std::string f = "stt.frontend.";
    // Reads an integer key into an int32 field and reports true only on success; the lambda
    // captures the context and log name by reference.
    auto u32 = [&](const std::string& key, int32_t& field) {
        return gguf_require_int(g, key.c_str(), kLogName, field) == kOk;
    };
    auto f32 = [&](const std::string& key, float& field) {
        return gguf_require_f32(g, key.c_str(), kLogName, field) == kOk;
    };
    auto str = [&](const std::string& key, std::string& field) {
        return gguf_require_str(g, key.c_str(), kLogName, field) == kOk;
    };
    const bool ok =
        u32(e + "n_layers", hp.enc_n_layers) && u32(e + "d_model", hp.enc_d_model) &&
        u32(e + "n_heads", hp.enc_n_heads) && u32(e + "n_kv_heads", hp.enc_n_kv_heads) &&
        u32(e + "head_dim", hp.enc_head_dim) && u32(e + "ffn_dim", hp.enc_ffn_dim) &&
        u32(e + "num_mel_bins", hp.num_mel_bins) &&
        u32(e + "max_position_embeddings", hp.enc_max_positions) &&
        u32(e + "sliding_window", hp.enc_sliding_window) &&
        f32(e + "rope_theta", hp.enc_rope_theta) && f32(e + "rms_norm_eps", hp.enc_rms_norm_eps) &&
        str(e + "hidden_act", hp.enc_hidden_act) && u32(p + "downsample_factor", hp.downsample) &&
        u32(p + "input_dim", hp.proj_input_dim) && str(p + "hidden_act", hp.proj_hidden_act) &&
        u32(p + "audio_length_per_tok", hp.audio_length_per_tok) &&
        u32(d + "n_layers", hp.dec_n_layers) && u32(d + "hidden_size", hp.dec_hidden) &&
        u32(d + "intermediate_size", hp.dec_intermediate) && u32(d + "n_heads", hp.dec_n_heads) &&
        u32(d + "n_kv_heads", hp.dec_n_kv_heads) && u32(d + "head_dim", hp.dec_head_dim) &&
        str(d + "hidden_act", hp.dec_hidden_act) && f32(d + "rms_norm_eps", hp.dec_rms_norm_eps) &&
        f32(d + "rope_theta", hp.dec_rope_theta) &&
        u32(d + "sliding_window", hp.dec_sliding_window) &&
        u32(d + "max_position_embeddings", hp.dec_max_positions) &&
        gguf_optional_bool(g, (d + "tie_word_embeddings").c_str(), kLogName, 1,
                           hp.tie_word_embeddings) == kOk &&
        u32(d + "vocab_size", hp.vocab_size) &&
        u32(t + "default_num_delay_tokens", hp.default_num_delay_tokens) &&
        f32(t + "embed_theta", hp.time_embed_theta) && u32(t + "embed_dim", hp.time_embed_dim) &&
        u32(t + "ada_hidden", hp.ada_hidden);
    if (!ok) return TALVO_STATUS_GGUF_LOAD_ERROR;
    // The pad id is optional: when absent it defaults to 32, and a key of the wrong type is an
    // error. A stored value above INT32_MAX turns negative in the cast and is then rejected by
    // load.
    uint32_t pad = 0;
    switch (read_optional_u32(g, "stt.voxtral_realtime.streaming_pad_token_id", pad)) {
        case KvRead::absent:
            hp.streaming_pad_id = 32;
            break;
        case KvRead::found:
            hp.streaming_pad_id = static_cast<int32_t>(pad);
            break;
        default:
            return fail("voxtral_realtime: streaming_pad_token_id wrong type");
    }
    // pad_mode, mel_norm and center are optional, defaulting to "reflect", "slaney" and 1; all
    // other front-end keys are required.
    const bool front =
        str(f + "type", hp.frontend_type) && u32(f + "num_mels", hp.num_mels) &&
        u32(f + "sample_rate", hp.sample_rate) && u32(f + "n_fft", hp.n_fft) &&
        u32(f + "win_length", hp.win_length) && u32(f + "hop_length", hp.hop_length) &&
        str(f + "window", hp.window) && str(f + "normalize", hp.normalize) &&
        f32(f + "global_log_mel_max", hp.global_log_mel_max) && f32(f + "dither", hp.dither) &&
        f32(f + "pre_emphasis", hp.pre_emphasis) && f32(f + "f_min", hp.f_min) &&
        f32(f + "f_max", hp.f_max) &&
        gguf_optional_str(g, (f + "pad_mode").c_str(), kLogName, "reflect", hp.pad_mode) == kOk &&
        gguf_optional_str(g, (f + "mel_norm").c_str(), kLogName, "slaney", hp.mel_norm) == kOk &&
        gguf_optional_bool(g, (f + "center").c_str(), kLogName, 1, hp.center) == kOk;
    if (!front) return TALVO_STATUS_GGUF_LOAD_ERROR;
    // Range and consistency checks run only once every key has been read.
    return check_hparams(hp);
}

// Binds each named tensor in `ctx` with its allowed types and expected shape; load_weights calls
// it through a function pointer. The widths are derived from the hparams: for example, 32 decoder
// heads of dim 128 give q = 4096, and 8 kv heads of dim 128 give k = 1024. All products are taken
// in 64 bits.
talvo_status build_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
    if (ctx == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    constexpr talvo_status kBad = TALVO_STATUS_GGUF_LOAD_ERROR;
    const int64_t d = hp.enc_d_model, M = hp.num_mel_bins;
    const int64_t a = int64_t{hp.enc_n_heads} * hp.enc_head_dim, f = hp.enc_ffn_dim;
    const int64_t h = hp.dec_hidden, V = hp.vocab_size, I = hp.dec_intermediate;
    const int64_t q = int64_t{hp.dec_n_heads} * hp.dec_head_dim;
    const int64_t k = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim;
    // The first convolution has kernel width 3 and maps the M mel bins to d channels, while the
    // second maps d to d.
    if (!bind(ctx, w.conv0_w, "enc.conv.0.weight", kConvTypes, {3, M, d}) ||
        !bind(ctx, w.conv0_b, "enc.conv.0.bias", kF32, {d}) ||
        !bind(ctx, w.conv1_w, "enc.conv.1.weight", kConvTypes, {3, d, d}) ||
        !bind(ctx, w.conv1_b, "enc.conv.1.bias", kF32, {d}) ||
        !bind(ctx, w.enc_norm, "enc.final_norm.weight", kF32, {d})) {
        return kBad;
    }
    // Layer lists are rebuilt from zeroed entries with sizes already bounded by check_hparams, so
    // a failed bind can leave later entries null.
    w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), EncoderLayer{});
    for (int32_t il = 0; il < hp.enc_n_layers; ++il) {
        EncoderLayer& l = w.enc_layers[static_cast<size_t>(il)];
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        // In the encoder, q and v have biases but k does not, and out and down have output biases;
        // the decoder binds no biases at all.
        if (!bind(ctx, l.norm_attn, p + "norm_attn.weight", kF32, {d}) ||
            !bind(ctx, l.q_w, p + "attn.q.weight", kMatrixTypes, {d, a}) ||
            !bind(ctx, l.q_b, p + "attn.q.bias", kF32, {a}) ||
            !bind(ctx, l.k_w, p + "attn.k.weight", kMatrixTypes, {d, a}) ||
            !bind(ctx, l.v_w, p + "attn.v.weight", kMatrixTypes, {d, a}) ||
            !bind(ctx, l.v_b, p + "attn.v.bias", kF32, {a}) ||
            !bind(ctx, l.out_w, p + "attn.out.weight", kMatrixTypes, {a, d}) ||
            !bind(ctx, l.out_b, p + "attn.out.bias", kF32, {d}) ||
            !bind(ctx, l.norm_ffn, p + "norm_ffn.weight", kF32, {d}) ||
            !bind(ctx, l.gate, p + "ffn.gate.weight", kMatrixTypes, {d, f}) ||
            !bind(ctx, l.up, p + "ffn.up.weight", kMatrixTypes, {d, f}) ||
            !bind(ctx, l.down_w, p + "ffn.down.weight", kMatrixTypes, {f, d}) ||
            !bind(ctx, l.down_b, p + "ffn.down.bias", kF32, {d})) {
            return kBad;
        }
        // Gate and up must share one dtype. The check runs per layer and reports the first layer
        // where they differ.
        if (l.gate->type != l.up->type) {
            return fail("voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", il);
        }
    }
    // The projector input width is the proj_input_dim that check_hparams has already matched to
    // enc_d_model*downsample.
    if (!bind(ctx, w.proj1, "proj.linear_1.weight", kMatrixTypes, {hp.proj_input_dim, h}) ||
        !bind(ctx, w.proj2, "proj.linear_2.weight", kMatrixTypes, {h, h}) ||
        !bind(ctx, w.token_embd, "dec.token_embd.weight", kMatrixTypes, {h, V})) {
        return kBad;
    }
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), DecoderLayer{});
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        DecoderLayer& l = w.dec_layers[static_cast<size_t>(il)];
        const std::string p = "dec.blocks." + std::to_string(il) + ".";
        if (!bind(ctx, l.norm_attn, p + "norm_attn.weight", kF32, {h}) ||
            !bind(ctx, l.norm_ffn, p + "norm_ffn.weight", kF32, {h}) ||
            !bind(ctx, l.q, p + "attn.q.weight", kMatrixTypes, {h, q}) ||
            !bind(ctx, l.k, p + "attn.k.weight", kMatrixTypes, {h, k}) ||
            !bind(ctx, l.v, p + "attn.v.weight", kMatrixTypes, {h, k}) ||
            !bind(ctx, l.o, p + "attn.o.weight", kMatrixTypes, {q, h}) ||
            !bind(ctx, l.gate, p + "ffn.gate.weight", kMatrixTypes, {h, I}) ||
            !bind(ctx, l.up, p + "ffn.up.weight", kMatrixTypes, {h, I}) ||
            !bind(ctx, l.down, p + "ffn.down.weight", kMatrixTypes, {I, h}) ||
            !bind(ctx, l.ada_1, p + "ada.linear_1.weight", kMatrixTypes, {h, hp.ada_hidden}) ||
            !bind(ctx, l.ada_2, p + "ada.linear_2.weight", kMatrixTypes, {hp.ada_hidden, h})) {
            return kBad;
        }
        if (l.gate->type != l.up->type) {
            return fail("voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d", il);
        }
    }
    // inv_freq holds half of time_embed_dim, one frequency per cos/sin pair.
    if (!bind(ctx, w.output_norm, "dec.output_norm.weight", kF32, {h}) ||
        !bind(ctx, w.inv_freq, "dec.time_embed.inv_freq", kF32, {hp.time_embed_dim / 2})) {
        return kBad;
    }
    return TALVO_STATUS_OK;
}

// Any early return drops the unique_ptr, which destroys the partly built model; ownership passes
// to `*out` only after every step has succeeded.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    if (ctx == nullptr || out == nullptr || ctx->gguf == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<Model>();
    model->descriptor = &kArchDescriptor;
    // An empty variant string falls back to kDefaultVariant.
    model->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;
    set_capability_defaults(*model);
    const gguf_context* g = ctx->gguf;

    talvo_status st = read_capabilities(g, model->capabilities);
    if (st == TALVO_STATUS_OK) st = read_languages(g, *model);
    if (st == TALVO_STATUS_OK) st = model->tok.load_gguf(g);
    if (st != TALVO_STATUS_OK) return st;
    Hparams& hp = model->hparams;
    st = read_hparams(g, hp);
    if (st != TALVO_STATUS_OK) return st;
    // Set after read_capabilities, so this overrides any value read from the file.
    model->capabilities.max_audio_ms = 0;

    // The tokenizer's piece count must equal the decoder vocab, otherwise embedding rows and token
    // ids would disagree.
    hp.n_tokenizer_pieces = static_cast<int32_t>(model->tok.pieces.size());
    if (hp.n_tokenizer_pieces != hp.vocab_size) {
        return fail("voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)",
                    hp.n_tokenizer_pieces, hp.vocab_size);
    }
    hp.bos_id = model->tok.bos_id;
    hp.eos_id = model->tok.eos_id;
    model->prompt.bos = hp.bos_id;
    model->prompt.pad = hp.streaming_pad_id;
    model->prompt.eos = hp.eos_id;
    // The ids are copied into the prompt before this check, but a failure here discards the whole
    // model anyway.
    if (hp.bos_id < 0 || hp.eos_id < 0)
        return fail("voxtral_realtime: tokenizer missing bos/eos id");
    if (hp.streaming_pad_id < 0) return fail("voxtral_realtime: invalid streaming_pad token id");
    // The run feeds the fixed fillers 32 and 11 besides bos and pad to get_rows.
    if (hp.vocab_size <= kCandidateFiller) {
        return fail("voxtral_realtime: vocab_size (%d) must exceed %d", hp.vocab_size,
                    kCandidateFiller);
    }
    // Only bos and the streaming pad are range-checked against vocab_size here.
    static const char* const kIdNames[] = {"tokenizer bos id", "streaming_pad_token_id"};
    const int32_t ids[] = {hp.bos_id, hp.streaming_pad_id};
    st = audio_llm::check_token_ids(kIdNames, ids, 2, hp.vocab_size, kLogName);
    if (st != TALVO_STATUS_OK) return st;

    // Copies the front-end hparams into the spectrogram config. num_mels feeds n_mels here,
    // separate from the encoder's num_mel_bins. read_frontend_tables then adds the tables stored
    // in the GGUF, and build_frontend builds the front end from the finished config.
    SpectrogramConfig cfg;
    cfg.sample_rate = hp.sample_rate;
    cfg.n_mels = hp.num_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    cfg.pre_emphasis = hp.pre_emphasis;
    cfg.f_min = hp.f_min;
    cfg.f_max = hp.f_max;
    cfg.pad_mode = hp.pad_mode;
    cfg.window = hp.window;
    cfg.normalize = hp.normalize;
    cfg.global_log_mel_max = hp.global_log_mel_max;
    st = audio_llm::read_frontend_tables(g, ctx, kLogName, cfg);
    if (st == TALVO_STATUS_OK) st = audio_llm::build_frontend(cfg, kLogName, model->frontend);
    if (st != TALVO_STATUS_OK) return st;

    // Passes build_weights as the callback that binds the named tensors.
    st = audio_llm::load_weights(ctx, params, kLogName, *model, &build_weights);
    if (st != TALVO_STATUS_OK) return st;
    // The load time covers every step since t0, including key reading, the front end and the
    // weight upload.
    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

// Sizes the cache with the decoder's head dim, kv heads and layer count, and takes the element
// type from the session's kv_type.
bool init_decoder_kv(causal_lm::KvCache& kv, const Model& m, const Session& s, int32_t capacity) {
    const Hparams& hp = m.hparams;
    return causal_lm::kv_init(kv, m.backends.primary, capacity, hp.dec_head_dim, hp.dec_n_kv_heads,
                              hp.dec_n_layers, causal_lm::kv_type_for_session(s.kv_type));
}

// The descriptor check confirms that the model belongs to this family before the static_cast to
// Model.
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out) {
    if (model == nullptr || out == nullptr || model->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const Model& m = *static_cast<const Model*>(model);
    if (m.backends.primary == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    auto s = std::make_unique<Session>();
    s->model = model;
    if (params != nullptr) {
        s->n_threads = params->n_threads;
        s->kv_type = params->kv_type;
        // n_ctx is read only when the caller's struct is at least 20 bytes, so smaller structs
        // without that field get 0.
        s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    // Flash attention starts enabled for both encoder and decoder, and use_flash_attn may then
    // clear either flag.
    s->encoder_flash = true;
    s->decoder_flash = true;
    use_flash_attn(&s->encoder_flash, &s->decoder_flash);
    // Allocates the decoder cache at kInitialKv capacity; on failure the unique_ptr frees the
    // session.
    if (!init_decoder_kv(s->kv, m, *s, kInitialKv)) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral_realtime init_context: KV cache allocation failed — out of memory.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    *out = s.release();
    return TALVO_STATUS_OK;
}

// Builds a sinusoidal embedding of position `t`, with cos values in the first half and sin values
// in the second, computed in double. For example, t = 0 gives all ones followed by all zeros; an
// empty inv_freq gives an empty vector.
std::vector<float> time_embedding(const std::vector<float>& inv_freq, int32_t t) {
    const size_t half = inv_freq.size();
    std::vector<float> e(2 * half);
    for (size_t j = 0; j < half; ++j) {
        const double angle = static_cast<double>(t) * static_cast<double>(inv_freq[j]);
        e[j] = static_cast<float>(std::cos(angle));
        e[half + j] = static_cast<float>(std::sin(angle));
    }
    return e;
}

// The result is cached per delay: a second call with the same delay returns at once, and any other
// delay rebuilds the h×L scale tensor from scratch.
talvo_status compute_ada_scale(Session& s, const Model& m, int32_t delay) {
    if (s.ada_scale != nullptr && s.ada_delay == delay) return TALVO_STATUS_OK;
    const Hparams& hp = m.hparams;
    const Weights& w = m.weights;
    const int64_t h = hp.dec_hidden, L = hp.dec_n_layers;
    // Copies inv_freq from its backend into host memory to build the embedding on the CPU.
    std::vector<float> inv(static_cast<size_t>(ggml_nelements(w.inv_freq)));
    ggml_backend_tensor_get(w.inv_freq, inv.data(), 0, inv.size() * sizeof(float));
    const std::vector<float> e = time_embedding(inv, delay);

    // The old scale is dropped and ada_scale and ada_delay are cleared first, so any early return
    // below leaves no cached scale and the next call recomputes. The destructor frees whatever was
    // allocated before the failure.
    safe_buffer_free(s.ada_buffer);
    s.ada_buffer = nullptr;
    if (s.ada_ctx != nullptr) ggml_free(s.ada_ctx);
    s.ada_scale = nullptr;
    s.ada_delay = -1;
    // A no-alloc context with room for four tensor headers; the scale's data is placed on the
    // primary backend by ggml_backend_alloc_ctx_tensors.
    ggml_init_params ip{4 * ggml_tensor_overhead(), nullptr, true};
    s.ada_ctx = ggml_init(ip);
    if (s.ada_ctx == nullptr) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral_realtime: ada-scale context allocation failed — out of memory.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // One h-wide row per decoder layer, so row il belongs to layer il.
    ggml_tensor* scale = ggml_new_tensor_2d(s.ada_ctx, GGML_TYPE_F32, h, L);
    ggml_set_name(scale, "ada.scale_all");
    s.ada_buffer = ggml_backend_alloc_ctx_tensors(s.ada_ctx, m.backends.primary);
    if (s.ada_buffer == nullptr) return TALVO_STATUS_OUT_OF_MEMORY;

    // A 16 MiB no-alloc context that holds only graph metadata; the guard frees it on every return
    // path below.
    ggml_init_params gp{size_t{16} << 20, nullptr, true};
    ggml_context* gctx = ggml_init(gp);
    if (gctx == nullptr) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral_realtime: ada-scale compute context allocation failed — out of "
                   "memory.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    struct Free {
        ggml_context* c;
        ~Free() { ggml_free(c); }
    } guard{gctx};
    ggml_tensor* in = ggml_new_tensor_1d(gctx, GGML_TYPE_F32, h);
    ggml_set_input(in);
    ggml_tensor* all = nullptr;
    // For each layer this computes ada_2·gelu_erf(ada_1·in), reshaped to h×1 and concatenated
    // along dimension 1. Layer order is kept, so the result is h×L.
    for (const DecoderLayer& l : w.dec_layers) {
        ggml_tensor* y = ggml_gelu_erf(gctx, ggml_mul_mat(gctx, l.ada_1, in));
        y = ggml_reshape_2d(gctx, ggml_mul_mat(gctx, l.ada_2, y), h, 1);
        all = all == nullptr ? y : ggml_concat(gctx, all, y, 1);
    }
    ggml_set_output(all);
    ggml_cgraph* gf = ggml_new_graph_custom(gctx, kPrefillGraphSize, false);
    ggml_build_forward_expand(gf, all);
    // Creates the scheduler if it does not exist yet, then resets it so the allocation below
    // starts clean.
    talvo_status st = ensure_scheduler(s.sched, m.backends.backends, kPrefillGraphSize,
                                       "voxtral_realtime: ggml_backend_sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, gf)) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral_realtime: ada-scale graph allocation failed — out of memory.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // The input is uploaded only after the scheduler has allocated the graph, because `in` has no
    // storage before that.
    upload_input(in, e.data(), e.size() * sizeof(float));
    set_backend_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, gf) != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "voxtral_realtime: ada-scale compute failed");
        return TALVO_STATUS_BACKEND_ERROR;
    }
    ++s.ada_computes;
    std::vector<float> values(static_cast<size_t>(h * L));
    ggml_backend_tensor_get(all, values.data(), 0, values.size() * sizeof(float));
    std::vector<float> norm(static_cast<size_t>(h));
    // Folds each layer's ffn norm weight into its column as (1 + ada) × norm; for example, ada 0.5
    // and norm 2 give 3.
    for (int64_t il = 0; il < L; ++il) {
        ggml_backend_tensor_get(w.dec_layers[static_cast<size_t>(il)].norm_ffn, norm.data(), 0,
                                norm.size() * sizeof(float));
        float* col = values.data() + il * h;
        for (int64_t j = 0; j < h; ++j) col[j] = (1.0f + col[j]) * norm[static_cast<size_t>(j)];
    }
    // The graph allocation is released before the finished values are written into the session's
    // own buffer.
    ggml_backend_sched_reset(s.sched);
    ggml_backend_tensor_set(scale, values.data(), 0, values.size() * sizeof(float));
    // The scale and its delay are recorded only after a full success.
    s.ada_scale = scale;
    s.ada_delay = delay;
    return TALVO_STATUS_OK;
}

// Entries follow the order of ArchDescriptor's fields; the slots left null are operations this
// family does not provide.
const ArchDescriptor kArchDescriptor = {
    "voxtral_realtime",
    &load,
    &init_context,
    &run,
    nullptr,  // run_batch
    &stream_check,
    &stream_begin,
    &stream_feed,
    &stream_finish,
    &stream_reset,
    &accepts_ext_kind,
    nullptr,  // validate_run_params
    nullptr,  // diarize_ops
    nullptr,  // langid_ops
    nullptr,  // vad_ops
};

}  // namespace talvo::voxtral_realtime
