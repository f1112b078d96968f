// funasr_nano model loading: keys and their checks, tensor binding, weight
// upload with gate/up packing, the filterbank front end, sessions and the
// family's table.
#include "audio_llm/load.h"

#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include "arch/funasr_nano/funasr_nano.h"
#include "audio_llm/session.h"
#include "env.h"
#include "gguf.h"
#include "gguf_read.h"
#include "graph/causal_lm_run.h"
#include "graph/conformer_encoder.h"
#include "graph/sanm_encoder.h"
#include "log.h"
#include "weights.h"

namespace talvo::funasr_nano {
namespace {

// Reads and checks the funasr_nano hyperparameters from GGUF metadata, binds each named weight
// tensor to its expected shape, and assembles a model that holds its weights, tokenizer, chat
// marker ids and filterbank front end. load is the entry point: it reads capabilities, languages
// and the tokenizer first, then the hyperparameter table through read_hparams and check_hparams,
// sizes the decoder from them, and hands build_weights to the shared weight loader as its binding
// callback. Every failure returns at once, and the model sits in a unique_ptr until the end, so
// its destructor frees whatever was already set up. init_context opens sessions on the finished
// model, and kArchDescriptor publishes both.
talvo_status fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed 1024-byte buffer, so longer text is cut short, logs it as an error and
// always returns TALVO_STATUS_GGUF_LOAD_ERROR, which lets each check be written as return
// fail(...).
talvo_status fail(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_printf(TALVO_LOG_ERROR, "%s", buf);
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

// One key of the table: exactly one of the fields is set.
struct Key {
    // Metadata key name; the single non-null pointer below decides how the key is read and where
    // its value is stored.
    const char* key;
    int32_t* u32 = nullptr;
    float* f32 = nullptr;
    std::string* str = nullptr;
    // Target for an optional boolean key; flag_default is handed to gguf_optional_bool as the
    // fallback value.
    uint8_t* flag = nullptr;
    uint8_t flag_default = 0;
};

// Builders fill the aggregate positionally, so each sets only its own pointer; b also stores the
// default as 1 or 0.
Key u(const char* k, int32_t& f) { return {k, &f}; }
Key f(const char* k, float& v) { return {k, nullptr, &v}; }
Key s(const char* k, std::string& v) { return {k, nullptr, nullptr, &v}; }
Key b(const char* k, uint8_t& v, bool def) {
    return {k, nullptr, nullptr, nullptr, &v, static_cast<uint8_t>(def ? 1 : 0)};
}

// Tests the pointers in the order int, float, string and otherwise treats the key as an optional
// boolean, so the three required kinds fail the load when missing while booleans fall back to
// flag_default.
talvo_status read_key(const gguf_context* g, const Key& k) {
    if (k.u32 != nullptr) return gguf_require_int(g, k.key, kLogName, *k.u32);
    if (k.f32 != nullptr) return gguf_require_f32(g, k.key, kLogName, *k.f32);
    if (k.str != nullptr) return gguf_require_str(g, k.key, kLogName, *k.str);
    return gguf_optional_bool(g, k.key, kLogName, k.flag_default, *k.flag);
}

// Runs only after every key has been read and returns on the first rule broken; the order of
// checks only decides which message is shown.
talvo_status check_hparams(const Hparams& hp) {
    // With the minimum of 2 blocks, build_weights binds encoders0.0 plus at least one enc.encoders
    // layer; tp_blocks may be zero, and the kernel must be odd.
    if (hp.enc_n_blocks < 2 || hp.enc_tp_blocks < 0 || hp.enc_d_model < 1 || hp.enc_d_input < 1 ||
        hp.enc_n_heads < 1 || hp.enc_d_ff < 1 || hp.enc_kernel_size < 1 ||
        hp.enc_kernel_size % 2 == 0) {
        return fail(
            "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d "
            "d_input=%d n_heads=%d d_ff=%d kernel=%d — kernel must be positive and odd)",
            hp.enc_n_blocks, hp.enc_tp_blocks, hp.enc_d_model, hp.enc_d_input, hp.enc_n_heads,
            hp.enc_d_ff, hp.enc_kernel_size);
    }
    // Each head gets d_model / n_heads channels, e.g. 512 with 4 heads gives 128 per head, while
    // 512 with 3 heads is rejected.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return fail("funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)",
                    hp.enc_d_model, hp.enc_n_heads);
    }
    // One encoder input row joins lfr_m frames of num_mels values, e.g. 80 × 7 = 560; the product
    // is formed in 64 bits before the comparison.
    const int64_t stacked = int64_t{hp.num_mels} * hp.lfr_m;
    if (hp.enc_d_input != stacked) {
        return fail(
            "funasr_nano: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld",
            hp.enc_d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
    }
    if (hp.enc_attention_type != "sanm") {
        return fail("funasr_nano: unsupported encoder attention type \"%s\"",
                    hp.enc_attention_type.c_str());
    }
    // The adaptor heads must tile llm_dim exactly, e.g. 8 heads × 128 = 1024 passes and 8 × 100
    // against 1024 fails.
    if (hp.ad_n_heads < 1 || hp.ad_d_head < 1 ||
        int64_t{hp.ad_n_heads} * hp.ad_d_head != hp.ad_llm_dim) {
        return fail("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)",
                    hp.ad_llm_dim, hp.ad_n_heads, hp.ad_d_head);
    }
    if (hp.ad_activation != "relu") {
        return fail(
            "funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is "
            "implemented)",
            hp.ad_activation.c_str());
    }
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate < 1) {
        return fail("funasr_nano: decoder hparams must be positive");
    }
    // Each kv head serves n_heads / n_kv_heads query heads, e.g. 16 / 8 = 2, so the ratio must be
    // whole.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return fail("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)",
                    hp.dec_n_heads, hp.dec_n_kv_heads);
    }
    if (hp.dec_activation != "silu" && hp.dec_activation != "swish") {
        return fail("funasr_nano: unsupported decoder activation \"%s\"",
                    hp.dec_activation.c_str());
    }
    if (!hp.tie_word_embeddings) {
        return fail(
            "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses "
            "dec.token_embd.weight as the lm_head)");
    }
    // The adaptor's output rows are fed to the decoder as embeddings in the prefill, so both
    // widths must agree.
    if (hp.ad_llm_dim != hp.dec_hidden) {
        return fail("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.ad_llm_dim,
                    hp.dec_hidden);
    }
    if (hp.frontend_type != "kaldi_fbank_lfr") {
        return fail("funasr_nano: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    }
    if (hp.window != "hamming") {
        return fail("funasr_nano: unsupported frontend window \"%s\"", hp.window.c_str());
    }
    if (hp.normalize != "none") {
        return fail(
            "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; "
            "CMVN was dropped at convert)",
            hp.normalize.c_str());
    }
    if (hp.fbank_style != "kaldi_htk") {
        return fail("funasr_nano: unsupported fbank_style \"%s\"", hp.fbank_style.c_str());
    }
    // The adaptor's first product takes the encoder output.
    if (hp.ad_encoder_dim != hp.enc_d_model) {
        return fail("funasr_nano: adaptor.encoder_dim (%d) != encoder.d_model (%d)",
                    hp.ad_encoder_dim, hp.enc_d_model);
    }
    // The front end sizes its window by this before any tensor could bound it.
    if (hp.win_length > audio_llm::kMaxWindow) {
        return fail("funasr_nano: stt.frontend.win_length=%d above the ceiling of %d",
                    hp.win_length, audio_llm::kMaxWindow);
    }
    return TALVO_STATUS_OK;
}

}  // namespace

// The null check on weight_ctx lets a model whose load stopped before its weights existed be
// destroyed through the same path.
FunAsrNanoModel::~FunAsrNanoModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buffer);
    packed.release();
    release_backends(backends);
}

// Frees both KV caches, kv used by run and kv_batched.
FunAsrNanoSession::~FunAsrNanoSession() {
    causal_lm::kv_free(kv);
    causal_lm::kv_free(kv_batched);
}

// Defaults set before load reads capabilities from the file; the feature bits are OR-ed in so bits
// already present are kept.
void set_capability_defaults(FunAsrNanoModel& model) {
    talvo_capabilities& c = model.capabilities;
    c.sample_rate = 16000;
    c.timestamps = 0;
    c.translate = 0;
    c.features |= TALVO_FEATURE_ITN | TALVO_FEATURE_VOCABULARY;
    c.n_languages = 0;
    c.languages = nullptr;
}

// Fills hp one key at a time in table order, stops at the first missing or mistyped required key,
// and only then validates the whole set; booleans take the listed defaults, e.g.
// tie_word_embeddings true and apply_cmvn false.
talvo_status read_hparams(const gguf_context* g, Hparams& hp) {
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const Key keys[] = {
        u("stt.funasr_nano.encoder.n_blocks", hp.enc_n_blocks),
        u("stt.funasr_nano.encoder.tp_blocks", hp.enc_tp_blocks),
        u("stt.funasr_nano.encoder.d_model", hp.enc_d_model),
        u("stt.funasr_nano.encoder.d_input", hp.enc_d_input),
        u("stt.funasr_nano.encoder.n_heads", hp.enc_n_heads),
        u("stt.funasr_nano.encoder.d_ff", hp.enc_d_ff),
        u("stt.funasr_nano.encoder.kernel_size", hp.enc_kernel_size),
        u("stt.funasr_nano.encoder.sanm_shift", hp.enc_sanm_shift),
        s("stt.funasr_nano.encoder.attention_type", hp.enc_attention_type),
        b("stt.funasr_nano.encoder.normalize_before", hp.enc_normalize_before, true),
        u("stt.funasr_nano.adaptor.n_blocks", hp.ad_n_blocks),
        u("stt.funasr_nano.adaptor.encoder_dim", hp.ad_encoder_dim),
        u("stt.funasr_nano.adaptor.llm_dim", hp.ad_llm_dim),
        u("stt.funasr_nano.adaptor.pre_ffn_dim", hp.ad_pre_ffn_dim),
        u("stt.funasr_nano.adaptor.block_ffn_dim", hp.ad_block_ffn_dim),
        u("stt.funasr_nano.adaptor.n_heads", hp.ad_n_heads),
        u("stt.funasr_nano.adaptor.d_head", hp.ad_d_head),
        f("stt.funasr_nano.adaptor.layer_norm_eps", hp.ad_layer_norm_eps),
        s("stt.funasr_nano.adaptor.activation", hp.ad_activation),
        u("stt.funasr_nano.adaptor.downsample_rate", hp.ad_downsample_rate),
        b("stt.funasr_nano.adaptor.use_low_frame_rate", hp.use_low_frame_rate, true),
        u("stt.funasr_nano.decoder.n_layers", hp.dec_n_layers),
        u("stt.funasr_nano.decoder.hidden_size", hp.dec_hidden),
        u("stt.funasr_nano.decoder.intermediate_size", hp.dec_intermediate),
        u("stt.funasr_nano.decoder.n_heads", hp.dec_n_heads),
        u("stt.funasr_nano.decoder.n_kv_heads", hp.dec_n_kv_heads),
        u("stt.funasr_nano.decoder.head_dim", hp.dec_head_dim),
        u("stt.funasr_nano.decoder.vocab_size", hp.vocab_size),
        u("stt.funasr_nano.decoder.max_position_embeddings", hp.max_positions),
        f("stt.funasr_nano.decoder.rms_norm_eps", hp.rms_norm_eps),
        f("stt.funasr_nano.decoder.rope_theta", hp.rope_theta),
        b("stt.funasr_nano.decoder.tie_word_embeddings", hp.tie_word_embeddings, true),
        s("stt.funasr_nano.decoder.activation", hp.dec_activation),
        s("stt.frontend.type", hp.frontend_type),
        u("stt.frontend.num_mels", hp.num_mels),
        u("stt.frontend.sample_rate", hp.sample_rate),
        u("stt.frontend.n_fft", hp.n_fft),
        u("stt.frontend.win_length", hp.win_length),
        u("stt.frontend.hop_length", hp.hop_length),
        s("stt.frontend.window", hp.window),
        s("stt.frontend.normalize", hp.normalize),
        s("stt.frontend.fbank_style", hp.fbank_style),
        f("stt.frontend.dither", hp.dither),
        b("stt.frontend.upscale_samples", hp.upscale_samples, true),
        b("stt.frontend.snip_edges", hp.snip_edges, true),
        u("stt.frontend.lfr_m", hp.lfr_m),
        u("stt.frontend.lfr_n", hp.lfr_n),
        b("stt.frontend.apply_cmvn", hp.apply_cmvn, false),
    };
    for (const Key& k : keys) {
        const talvo_status st = read_key(g, k);
        if (st != TALVO_STATUS_OK) return st;
    }
    return check_hparams(hp);
}

// Gives the longest audio, in ms, whose tokens fit the positions left after 304 are set aside, and
// 0 below 305 positions or with a non-positive hop, rate or lfr_n. Worked: 1024 positions, low
// frame rate on, hop 160, lfr_n 6 at 16000 Hz gives (1024 − 304) × 8 = 5760 frames and 160 × 6 ×
// 5760 × 1000 / 16000 = 345600 ms.
uint64_t compute_max_audio_ms(const Hparams& hp) {
    if (hp.max_positions < 305 || hp.hop_length < 1 || hp.sample_rate < 1 || hp.lfr_n < 1) {
        return 0;
    }
    const uint64_t tokens = uint64_t(hp.max_positions - 304) * (hp.use_low_frame_rate ? 8u : 1u);
    // Everything is multiplied before the single division, so the result is truncated only once.
    return uint64_t(hp.hop_length) * uint64_t(hp.lfr_n) * tokens * 1000u / uint64_t(hp.sample_rate);
}

// Supplies this family's log name to the shared SANM layer binder.
talvo_status bind_sanm_layer(ggml_context* ctx, const char* prefix, int32_t d_in, int32_t d_model,
                             int32_t d_ff, int32_t kernel, sanm::LayerWeights& w) {
    return sanm::bind_layer(ctx, prefix, d_in, d_model, d_ff, kernel, kLogName, w);
}

// Binding callback for the shared weight loader: looks up each tensor by name in ctx, checks its
// shape and stores the pointer in w. Layer vectors are cleared first so a reused Weights ends with
// exactly hp's block counts.
talvo_status build_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
    if (ctx == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    constexpr talvo_status kBad = TALVO_STATUS_GGUF_LOAD_ERROR;
    const int32_t D = hp.enc_d_model, Df = hp.enc_d_ff, K = hp.enc_kernel_size;
    // Only the first encoder layer reads the stacked features, so it takes enc_d_input as input
    // width; each later layer maps D to D.
    if (bind_sanm_layer(ctx, "enc.encoders0.0", hp.enc_d_input, D, Df, K, w.first) != 0) {
        return kBad;
    }
    char name[64];
    w.encoders.clear();
    // enc_n_blocks counts encoders0.0 too, so this binds indices 0 to n_blocks − 2, e.g. 50 blocks
    // give encoders.0 to encoders.48.
    for (int32_t i = 0; i + 1 < hp.enc_n_blocks; ++i) {
        std::snprintf(name, sizeof name, "enc.encoders.%d", i);
        if (bind_sanm_layer(ctx, name, D, D, Df, K, w.encoders.emplace_back()) != 0) return kBad;
    }
    // The binder records failure rather than returning it, so each group of binds is followed by
    // one failed() check; matrix shapes are given in ggml order, input width first.
    conformer::Binder bind(ctx, kLogName);
    const conformer::Binder::Kind M = conformer::Binder::Linear, V = conformer::Binder::Vector;
    bind(w.after_norm_w, "enc.after_norm.weight", V, {D});
    bind(w.after_norm_b, "enc.after_norm.bias", V, {D});
    if (bind.failed()) return kBad;
    w.tp_encoders.clear();
    for (int32_t i = 0; i < hp.enc_tp_blocks; ++i) {
        std::snprintf(name, sizeof name, "enc.tp_encoders.%d", i);
        if (bind_sanm_layer(ctx, name, D, D, Df, K, w.tp_encoders.emplace_back()) != 0) {
            return kBad;
        }
    }
    // linear1 maps E to P and linear2 maps P to L; check_hparams already tied E to the encoder's D
    // and L to the decoder width.
    const int64_t E = hp.ad_encoder_dim, P = hp.ad_pre_ffn_dim, L = hp.ad_llm_dim,
                  B = hp.ad_block_ffn_dim;
    bind(w.tp_norm_w, "enc.tp_norm.weight", V, {D});
    bind(w.tp_norm_b, "enc.tp_norm.bias", V, {D});
    bind(w.linear1_w, "adaptor.linear1.weight", M, {E, P});
    bind(w.linear1_b, "adaptor.linear1.bias", V, {P});
    bind(w.linear2_w, "adaptor.linear2.weight", M, {P, L});
    bind(w.linear2_b, "adaptor.linear2.bias", V, {L});
    if (bind.failed()) return kBad;
    w.adaptor_blocks.clear();
    // Shared by both lambdas below, which write each block's full name into it using the loop
    // index captured by reference.
    char full[128];
    for (int32_t i = 0; i < hp.ad_n_blocks; ++i) {
        AdaptorBlock& a = w.adaptor_blocks.emplace_back();
        auto bb = [&](ggml_tensor*& slot, const char* suffix, conformer::Binder::Kind kind,
                      std::initializer_list<int64_t> ne) {
            std::snprintf(full, sizeof full, "adaptor.blocks.%d.%s", i, suffix);
            return bind(slot, full, kind, ne);
        };
        bb(a.norm_attn_w, "norm_attn.weight", V, {L});
        bb(a.norm_attn_b, "norm_attn.bias", V, {L});
        bb(a.q_w, "attn.q.weight", M, {L, L});
        bb(a.q_b, "attn.q.bias", V, {L});
        bb(a.k_w, "attn.k.weight", M, {L, L});
        bb(a.k_b, "attn.k.bias", V, {L});
        bb(a.v_w, "attn.v.weight", M, {L, L});
        bb(a.v_b, "attn.v.bias", V, {L});
        bb(a.out_w, "attn.out.weight", M, {L, L});
        bb(a.out_b, "attn.out.bias", V, {L});
        bb(a.norm_ffn_w, "norm_ffn.weight", V, {L});
        bb(a.norm_ffn_b, "norm_ffn.bias", V, {L});
        bb(a.fc1_w, "ffn.fc1.weight", M, {L, B});
        bb(a.fc1_b, "ffn.fc1.bias", V, {B});
        bb(a.fc2_w, "ffn.fc2.weight", M, {B, L});
        bb(a.fc2_b, "ffn.fc2.bias", V, {L});
        if (bind.failed()) return kBad;
    }

    // Decoder projections: q yields nh·h channels, k and v nkv·h each, and o maps nh·h back to H.
    const int64_t H = hp.dec_hidden, I = hp.dec_intermediate, h = hp.dec_head_dim;
    const int64_t nh = hp.dec_n_heads, nkv = hp.dec_n_kv_heads;
    // The token embedding is looked up directly rather than through the binder, and its type,
    // width H and row count vocab_size are checked here one by one.
    w.token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (w.token_embd == nullptr)
        return fail("funasr_nano: missing tensor \"dec.token_embd.weight\"");
    if (check_matrix_type(w.token_embd, kLogName) != TALVO_STATUS_OK) return kBad;
    if (w.token_embd->ne[0] != H) {
        return fail("funasr_nano: dec.token_embd.weight ne[0]=%lld, expected %lld",
                    static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(H));
    }
    if (w.token_embd->ne[1] != hp.vocab_size) {
        return fail("funasr_nano: dec.token_embd.weight ne[1]=%lld, expected %lld",
                    static_cast<long long>(w.token_embd->ne[1]),
                    static_cast<long long>(hp.vocab_size));
    }
    w.dec_layers.clear();
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        DecoderLayer& l = w.dec_layers.emplace_back();
        auto bd = [&](ggml_tensor*& slot, const char* suffix, conformer::Binder::Kind kind,
                      std::initializer_list<int64_t> ne) {
            std::snprintf(full, sizeof full, "dec.layers.%d.%s", il, suffix);
            return bind(slot, full, kind, ne);
        };
        bd(l.norm_attn, "norm_attn.weight", V, {H});
        bd(l.norm_ffn, "norm_ffn.weight", V, {H});
        bd(l.q, "attn.q.weight", M, {H, nh * h});
        bd(l.k, "attn.k.weight", M, {H, nkv * h});
        bd(l.v, "attn.v.weight", M, {H, nkv * h});
        bd(l.o, "attn.o.weight", M, {nh * h, H});
        bd(l.q_norm, "attn.q_norm.weight", V, {h});
        bd(l.k_norm, "attn.k_norm.weight", V, {h});
        bd(l.gate, "ffn.gate.weight", M, {H, I});
        bd(l.up, "ffn.up.weight", M, {H, I});
        if (bind.failed()) return kBad;
        // Gate and up are compared right after binding and before down, so a type mismatch is
        // reported with its layer index.
        if (l.gate->type != l.up->type) {
            return fail("funasr_nano: ffn gate/up dtype mismatch at layer %d", il);
        }
        bd(l.down, "ffn.down.weight", M, {I, H});
        if (bind.failed()) return kBad;
    }
    // The final norm goes through the same binder, so the return value covers its failure as well.
    bind(w.output_norm, "dec.output_norm.weight", V, {H});
    return bind.failed() ? kBad : TALVO_STATUS_OK;
}

// Builds a model in the order capabilities, languages, tokenizer, chat ids, hyperparameters,
// decoder sizing, vocabulary check, weights and front end; on success *out takes ownership.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    if (ctx == nullptr || out == nullptr || ctx->gguf == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<FunAsrNanoModel>();
    model->descriptor = &kArchDescriptor;
    // An empty variant from the context falls back to kDefaultVariant.
    model->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;
    model->backend_name.clear();
    set_capability_defaults(*model);
    const gguf_context* g = ctx->gguf;

    talvo_status st = read_capabilities(g, model->capabilities);
    if (st == TALVO_STATUS_OK) st = read_languages(g, *model);
    if (st == TALVO_STATUS_OK) st = model->tok.load_gguf(g);
    if (st != TALVO_STATUS_OK) return st;
    (void)gguf_optional_str(g, "tokenizer.chat_template", kLogName, "", model->chat_template);

    // All six pieces must exist in the tokenizer; lookup_pieces fills ids in this order and
    // model->chat keeps the same order for the prompt code.
    static const char* const kPieces[] = {"<|im_start|>", "<|im_end|>", "\xC4\x8A",
                                          "system",       "user",       "assistant"};
    int32_t ids[6];
    st = audio_llm::lookup_pieces(model->tok, kPieces, 6, ids, kLogName);
    if (st != TALVO_STATUS_OK) return st;
    model->chat = {ids[0], ids[1], ids[2], ids[3], ids[4], ids[5]};

    Hparams& hp = model->hparams;
    st = read_hparams(g, hp);
    if (st != TALVO_STATUS_OK) return st;
    // compute_max_audio_ms yields 0 when the sizes are unusable, and that 0 is stored as is.
    model->capabilities.max_audio_ms = static_cast<int64_t>(compute_max_audio_ms(hp));
    if (hp.max_positions >= 1 && hp.hop_length >= 1 && hp.sample_rate >= 1 && hp.lfr_n >= 1) {
        // Milliseconds of audio per audio token, e.g. low frame rate on, lfr_n 6, hop 160 at 16000
        // Hz gives 8 × 6 × 160 × 1000 / 16000 = 480 ms.
        const double per_token = (hp.use_low_frame_rate ? 8.0 : 1.0) * hp.lfr_n * hp.hop_length *
                                 1000.0 / hp.sample_rate;
        audio_llm::set_decoder_sizing(*model, hp.max_positions, kPromptReserve,
                                      causal_lm::kOutputReserve, per_token, hp.dec_n_kv_heads,
                                      hp.dec_head_dim, hp.dec_n_layers);
    }

    // Start and end ids come from the tokenizer, not from metadata keys; eos_id later ends greedy
    // decoding.
    hp.bos_id = model->tok.bos_id;
    hp.eos_id = model->tok.eos_id;
    hp.n_tokenizer_pieces = static_cast<int32_t>(model->tok.pieces.size());
    // The tokenizer is checked against vocab_size before any weights load; build_weights then
    // requires token_embd to have vocab_size rows.
    st = audio_llm::check_vocabulary(model->tok, hp.vocab_size, kLogName);
    if (st != TALVO_STATUS_OK) return st;

    // The shared loader calls build_weights with hp, so hp must be complete by this point.
    st = audio_llm::load_weights(ctx, params, kLogName, *model, &build_weights);
    if (st != TALVO_STATUS_OK) return st;

    // The front end is built last; feat_dim is enc_d_input, which check_hparams tied to num_mels ×
    // lfr_m.
    FbankConfig cfg;
    cfg.n_mels = hp.num_mels;
    cfg.sample_rate = hp.sample_rate;
    cfg.frame_length = hp.win_length;
    cfg.frame_shift = hp.hop_length;
    cfg.lfr_m = hp.lfr_m;
    cfg.lfr_n = hp.lfr_n;
    cfg.feat_dim = hp.enc_d_input;
    cfg.upscale_samples = hp.upscale_samples != 0;
    cfg.apply_cmvn = hp.apply_cmvn != 0;
    // KaldiFbank signals bad settings with std::invalid_argument, which becomes a load error here;
    // other exception types pass through.
    try {
        model->frontend = std::make_unique<KaldiFbank>(std::move(cfg));
    } catch (const std::invalid_argument& e) {
        return fail("funasr_nano: invalid front-end settings: %s", e.what());
    }
    // Load time spans everything from the start of load, weight upload included.
    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

// Opens a session through the shared audio_llm helper with this family's descriptor, the initial
// KV size kInitialKv and the message logged if that KV allocation fails.
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out) {
    return audio_llm::init_session<FunAsrNanoModel, FunAsrNanoSession>(
        model, params, out, &kArchDescriptor, kInitialKv, true,
        "funasr_nano init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads "
        "x %d head-dim x %d layers) — out of memory.");
}

// load stores this object's address in each model, and run compares against it before casting.
const ArchDescriptor kArchDescriptor =
    recognition_descriptor("funasr_nano", &load, &init_context, &run, &run_batch);

}  // namespace talvo::funasr_nano
