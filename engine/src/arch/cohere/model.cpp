// cohere_asr model loading, load-time weight preparation and sessions.
#include "arch/cohere/model.h"

#include "env.h"
#include "gguf.h"
#include "gguf_read.h"
#include "graph/ops.h"
#include "log.h"
#include "weights.h"

namespace talvo::cohere {
namespace {

constexpr talvo_status kBad = TALVO_STATUS_GGUF_LOAD_ERROR;

// Logs the text through "%s" so any percent sign in it prints as-is, and returns kBad so callers
// can write `return fail(...)` in one step.
talvo_status fail(const char* text) {
    log_printf(TALVO_LOG_ERROR, "%s", text);
    return kBad;
}

// Required u32 into an i32 field (values above INT32_MAX turn negative and
// fail the positivity checks).
talvo_status req_u32(const gguf_context* g, const char* key, int32_t& out) {
    uint32_t v = 0;
    const talvo_status st = gguf_require_u32(g, key, kLogName, v);
    // The field is written only on success; on a missing or mistyped key it keeps its previous
    // value and the reader's status is returned unchanged.
    if (st == TALVO_STATUS_OK) out = static_cast<int32_t>(v);
    return st;
}

// Clearing the lowest set bit leaves zero only for powers of two: 512 & 511 is 0 (accepted), 400 &
// 399 is 384 (rejected); zero and negatives fail the first test.
bool power_of_two(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

// Every key is read first, in encoder, decoder, head, frontend order, and the first failing status
// is returned as-is; only then are the values checked. A failure can leave hp partly filled.
talvo_status read_hparams(const gguf_context* g, Hparams& hp) {
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const std::string e = "stt.cohere.encoder.", d = "stt.cohere.decoder.", f = "stt.frontend.";
    // Pairs a key name with the field it fills, so each group of required u32 keys is read by one
    // loop.
    struct IntKey {
        std::string key;
        int32_t* field;
    };
    talvo_status st = TALVO_STATUS_OK;
    // pos_emb_max_len is read but not checked for positivity below; a zero value makes run skip
    // its encoder-length limit, since that check requires it to be positive.
    const IntKey enc_keys[] = {
        {e + "n_layers", &hp.enc_n_layers},
        {e + "d_model", &hp.d_model},
        {e + "n_heads", &hp.enc_n_heads},
        {e + "d_ff", &hp.d_ff},
        {e + "conv_kernel", &hp.conv_kernel},
        {e + "subsampling_factor", &hp.subsampling_factor},
        {e + "subsampling_channels", &hp.subsampling_channels},
        {e + "pos_emb_max_len", &hp.pos_emb_max_len},
    };
    for (const IntKey& k : enc_keys) {
        if ((st = req_u32(g, k.key.c_str(), *k.field)) != TALVO_STATUS_OK) return st;
    }
    // Optional bools fall back to 1 when the key is absent.
    if ((st = gguf_optional_bool(g, (e + "use_bias").c_str(), kLogName, 1, hp.use_bias)) != 0)
        return st;
    const IntKey dec_keys[] = {
        {d + "n_layers", &hp.dec_n_layers},   {d + "hidden_size", &hp.hidden_size},
        {d + "n_heads", &hp.dec_n_heads},     {d + "inner_size", &hp.inner_size},
        {d + "max_seq_len", &hp.max_seq_len},
    };
    for (const IntKey& k : dec_keys) {
        if ((st = req_u32(g, k.key.c_str(), *k.field)) != TALVO_STATUS_OK) return st;
    }
    if ((st = gguf_require_str(g, (d + "activation").c_str(), kLogName, hp.activation)) != 0)
        return st;
    if ((st = req_u32(g, "stt.cohere.decoder_start_token_id", hp.decoder_start_token_id)) != 0)
        return st;
    if ((st = gguf_optional_bool(g, "stt.cohere.head.log_softmax", kLogName, 1, hp.log_softmax)) !=
        0)
        return st;
    if ((st = gguf_optional_bool(g, "stt.cohere.head.tied_weights", kLogName, 1,
                                 hp.tied_weights)) != 0)
        return st;
    if ((st = gguf_require_str(g, (f + "type").c_str(), kLogName, hp.frontend_type)) != 0)
        return st;
    const IntKey fe_keys[] = {
        {f + "num_mels", &hp.num_mels},     {f + "sample_rate", &hp.sample_rate},
        {f + "n_fft", &hp.n_fft},           {f + "win_length", &hp.win_length},
        {f + "hop_length", &hp.hop_length},
    };
    for (const IntKey& k : fe_keys) {
        if ((st = req_u32(g, k.key.c_str(), *k.field)) != TALVO_STATUS_OK) return st;
    }
    if ((st = gguf_require_str(g, (f + "window").c_str(), kLogName, hp.window)) != 0) return st;
    if ((st = gguf_require_str(g, (f + "normalize").c_str(), kLogName, hp.normalize)) != 0)
        return st;
    struct FloatKey {
        std::string key;
        float* field;
    };
    const FloatKey float_keys[] = {{f + "dither", &hp.dither},
                                   {f + "pre_emphasis", &hp.pre_emphasis},
                                   {f + "f_min", &hp.f_min},
                                   {f + "f_max", &hp.f_max}};
    for (const FloatKey& k : float_keys) {
        if ((st = gguf_require_f32(g, k.key.c_str(), kLogName, *k.field)) != 0) return st;
    }
    // pad_mode is optional and defaults to "reflect"; it is validated below like the required
    // strings.
    if ((st = gguf_optional_str(g, (f + "pad_mode").c_str(), kLogName, "reflect", hp.pad_mode)) !=
        0)
        return st;

    // Range checks run after all reads, so a missing key is always reported before a bad value.
    if (hp.enc_n_layers <= 0 || hp.d_model <= 0 || hp.enc_n_heads <= 0 || hp.d_ff <= 0 ||
        hp.conv_kernel <= 0 || hp.subsampling_factor <= 0 || hp.subsampling_channels <= 0) {
        return fail("cohere: encoder hparams must be positive");
    }
    // Attention splits d_model evenly across heads, e.g. 512 / 8 gives 64 per head; a remainder is
    // rejected here.
    if (hp.d_model % hp.enc_n_heads != 0) {
        log_printf(TALVO_LOG_ERROR, "cohere: encoder d_model (%d) not divisible by n_heads (%d)",
                   hp.d_model, hp.enc_n_heads);
        return kBad;
    }
    if (hp.dec_n_layers <= 0 || hp.hidden_size <= 0 || hp.dec_n_heads <= 0 || hp.inner_size <= 0 ||
        hp.max_seq_len <= 0) {
        return fail("cohere: decoder hparams must be positive");
    }
    if (hp.hidden_size % hp.dec_n_heads != 0) {
        log_printf(TALVO_LOG_ERROR, "cohere: decoder hidden (%d) not divisible by n_heads (%d)",
                   hp.hidden_size, hp.dec_n_heads);
        return kBad;
    }
    // Both "silu" and "swish" pass; decoder_spec treats any activation other than "relu" as SiLU.
    if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish") {
        log_printf(TALVO_LOG_ERROR,
                   "cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are "
                   "implemented)",
                   hp.activation.c_str());
        return kBad;
    }
    if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 ||
        hp.hop_length <= 0) {
        return fail("cohere: frontend dimensions must be positive");
    }
    if (hp.win_length > hp.n_fft) {
        log_printf(TALVO_LOG_ERROR, "cohere: frontend win_length (%d) > n_fft (%d)", hp.win_length,
                   hp.n_fft);
        return kBad;
    }
    // Written as negated comparisons so a NaN bound is rejected too: NaN >= 0 is false, so the
    // first test fails.
    if (!(hp.f_min >= 0.0f) || !(hp.f_max > hp.f_min)) {
        log_printf(TALVO_LOG_ERROR, "cohere: frontend mel band invalid: f_min=%f f_max=%f",
                   static_cast<double>(hp.f_min), static_cast<double>(hp.f_max));
        return kBad;
    }
    if (hp.frontend_type != "mel") {
        log_printf(TALVO_LOG_ERROR, "cohere: unsupported frontend type \"%s\" (only \"mel\")",
                   hp.frontend_type.c_str());
        return kBad;
    }
    if (hp.window != "hann") {
        log_printf(TALVO_LOG_ERROR,
                   "cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                   hp.window.c_str());
        return kBad;
    }
    if (hp.normalize != "per_feature") {
        log_printf(TALVO_LOG_ERROR,
                   "cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is "
                   "implemented)",
                   hp.normalize.c_str());
        return kBad;
    }
    // Any n_fft that is not a power of two is refused at load time.
    if (!power_of_two(hp.n_fft)) {
        log_printf(TALVO_LOG_ERROR, "cohere: frontend n_fft (%d) must be a power of 2", hp.n_fft);
        return kBad;
    }
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant") {
        log_printf(TALVO_LOG_ERROR,
                   "cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and "
                   "\"constant\" are implemented)",
                   hp.pad_mode.c_str());
        return kBad;
    }
    // The fixed prompt fills the first decoder positions, so a model whose max_seq_len is under
    // kPromptTokens (10) could never decode a token.
    if (hp.max_seq_len < kPromptTokens) {
        log_printf(TALVO_LOG_ERROR,
                   "cohere: decoder max_seq_len (%d) is shorter than the %d-token prompt",
                   hp.max_seq_len, kPromptTokens);
        return kBad;
    }
    return TALVO_STATUS_OK;
}

// A plain field copy with no checks of its own; it relies on read_hparams having validated the
// values.
encdec::EncoderDims encoder_dims(const Hparams& hp) {
    encdec::EncoderDims d;
    d.d_model = hp.d_model;
    d.n_heads = hp.enc_n_heads;
    d.d_ff = hp.d_ff;
    d.conv_kernel = hp.conv_kernel;
    d.sub_channels = hp.subsampling_channels;
    d.num_mels = hp.num_mels;
    d.subsampling = hp.subsampling_factor;
    d.n_layers = hp.enc_n_layers;
    return d;
}

// Binds the encoder through the shared encdec binder, then the encoder-to-decoder projection, then
// the decoder. bind.failed() is checked after each group, so the function stops at the first group
// with a missing or mis-shaped tensor.
talvo_status bind_weights(ggml_context* weights, const Hparams& hp, Weights& w) {
    if (weights == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    // Clears any pointers from an earlier call so a failed bind cannot leave stale tensors behind.
    w = Weights{};
    encdec::Binder bind(weights, kLogName);
    talvo_status st = encdec::bind_encoder(bind, encoder_dims(hp), w.pre, w.layers);
    if (st != TALVO_STATUS_OK) return st;
    const int64_t D = hp.d_model, H = hp.hidden_size, I = hp.inner_size, L = hp.max_seq_len;
    const encdec::Binder::Kind M = encdec::Binder::Linear, V = encdec::Binder::Vector;
    // The projection maps encoder width d_model (D) to decoder width hidden_size (H).
    bind(w.enc_dec_proj_w, "enc_dec_proj.weight", M, {D, H});
    bind(w.enc_dec_proj_b, "enc_dec_proj.bias", V, {H});
    if (bind.failed()) return kBad;

    encdec::DecoderWeights& dw = w.decoder;
    // Looked up by hand rather than through the binder because its second dimension, the
    // vocabulary size, is taken from the tensor instead of being checked against an expected
    // value.
    ggml_tensor* tok = ggml_get_tensor(weights, "dec.embed.token.weight");
    if (tok == nullptr) return fail("cohere: missing tensor \"dec.embed.token.weight\"");
    if (check_matrix_type(tok, "cohere") != TALVO_STATUS_OK) return kBad;
    // Only the row width is checked here; the row count is compared with the tokenizer's piece
    // count later, in load.
    if (tok->ne[0] != H) {
        log_printf(TALVO_LOG_ERROR, "cohere: dec.embed.token.weight ne[0]=%lld, expected %lld",
                   static_cast<long long>(tok->ne[0]), static_cast<long long>(H));
        return kBad;
    }
    const int64_t Vocab = tok->ne[1];
    dw.token_embd = tok;
    dw.head_w = tok;
    // One column of width H for each decoder position up to max_seq_len (L).
    bind(dw.pos_table, "dec.embed.pos_enc", V, {H, L});
    bind(dw.embed_norm_w, "dec.embed.norm.weight", V, {H});
    bind(dw.embed_norm_b, "dec.embed.norm.bias", V, {H});
    if (bind.failed()) return kBad;
    // A single name buffer is reused by every layer's lambda below.
    char name[128];
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        dw.layers.emplace_back();
        encdec::DecoderLayerWeights& l = dw.layers.back();
        // Captures il and name by reference, so each call formats "dec.blocks.<il>.<suffix>" for
        // the current layer before binding.
        auto b = [&](ggml_tensor*& slot, const char* suffix, encdec::Binder::Kind kind,
                     std::initializer_list<int64_t> ne) {
            std::snprintf(name, sizeof name, "dec.blocks.%d.%s", il, suffix);
            bind(slot, name, kind, ne);
        };
        b(l.self_norm_w, "norm_self.weight", V, {H});
        b(l.self_norm_b, "norm_self.bias", V, {H});
        b(l.self_q_w, "self_attn.q.weight", M, {H, H});
        b(l.self_q_b, "self_attn.q.bias", V, {H});
        b(l.self_k_w, "self_attn.k.weight", M, {H, H});
        b(l.self_k_b, "self_attn.k.bias", V, {H});
        b(l.self_v_w, "self_attn.v.weight", M, {H, H});
        b(l.self_v_b, "self_attn.v.bias", V, {H});
        b(l.self_o_w, "self_attn.out.weight", M, {H, H});
        b(l.self_o_b, "self_attn.out.bias", V, {H});
        b(l.cross_norm_w, "norm_cross.weight", V, {H});
        b(l.cross_norm_b, "norm_cross.bias", V, {H});
        b(l.cross_q_w, "cross_attn.q.weight", M, {H, H});
        b(l.cross_q_b, "cross_attn.q.bias", V, {H});
        b(l.cross_k_w, "cross_attn.k.weight", M, {H, H});
        b(l.cross_k_b, "cross_attn.k.bias", V, {H});
        b(l.cross_v_w, "cross_attn.v.weight", M, {H, H});
        b(l.cross_v_b, "cross_attn.v.bias", V, {H});
        b(l.cross_o_w, "cross_attn.out.weight", M, {H, H});
        b(l.cross_o_b, "cross_attn.out.bias", V, {H});
        b(l.ff_norm_w, "norm_ff.weight", V, {H});
        b(l.ff_norm_b, "norm_ff.bias", V, {H});
        // The feed-forward block widens from H to inner_size (I) and narrows back to H.
        b(l.ff_in_w, "ff.dense_in.weight", M, {H, I});
        b(l.ff_in_b, "ff.dense_in.bias", V, {I});
        b(l.ff_out_w, "ff.dense_out.weight", M, {I, H});
        b(l.ff_out_b, "ff.dense_out.bias", V, {H});
        // Checked per layer so binding stops at the first layer with a bad tensor.
        if (bind.failed()) return kBad;
    }
    bind(dw.final_norm_w, "dec.final_norm.weight", V, {H});
    bind(dw.final_norm_b, "dec.final_norm.bias", V, {H});
    // The head bias length follows the embedding's row count, so it matches the head weight that
    // shares that tensor.
    bind(dw.head_b, "head.bias", V, {Vocab});
    return bind.failed() ? kBad : TALVO_STATUS_OK;
}

// New tensors go into bn_ctx and bn_buffer, which the model owns, so they stay alive as long as
// the model.
talvo_status fuse_batch_norm(CohereModel& model) {
    return encdec::fuse_batch_norm(model.weights.layers, model.hparams.d_model, model.backend,
                                   kLogName, &model.bn_ctx, &model.bn_buffer);
}

void fuse_q_bias(CohereModel& model) {
    const Hparams& hp = model.hparams;
    // The divisibility check is repeated because this step can be called on its own; failing it
    // only logs and skips fusion, it does not fail the load.
    if (hp.enc_n_heads <= 0 || hp.d_model % hp.enc_n_heads != 0) {
        log_printf(TALVO_LOG_ERROR,
                   "cohere: d_model (%lld) != head_dim*n_heads; skipping encoder Q-bias fusion",
                   static_cast<long long>(hp.d_model));
        return;
    }
    // The returned count of changed blocks is logged only when at least one block changed.
    const int changed = encdec::fuse_q_bias(model.weights.layers, hp.d_model);
    if (changed > 0) {
        log_printf(TALVO_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks",
                   static_cast<size_t>(changed));
    }
}

talvo_status promote_pointwise_weights(CohereModel& model) {
    // Like fuse_batch_norm, any new tensors are stored in model-owned pw_ctx and pw_buffer.
    return encdec::promote_pointwise_weights(model.weights.layers, model.backend, kLogName,
                                             &model.pw_ctx, &model.pw_buffer);
}

uint64_t compute_max_audio_ms(const Hparams& hp) {
    return encdec::max_audio_ms(hp.pos_emb_max_len, hp.subsampling_factor, hp.hop_length,
                                hp.sample_rate);
}

// Runs first in load, before the GGUF metadata is read. The sample rate reported here is fixed and
// separate from hp.sample_rate.
void set_capability_defaults(CohereModel& model) {
    model.capabilities.sample_rate = 16000;
    model.capabilities.timestamps = 0;
    model.capabilities.translate = 0;
    model.capabilities.features |= 0x08;
    set_model_languages(&model, {});
}

SpectrogramConfig frontend_config(const Hparams& hp) { return encdec::frontend_config(hp); }

// The spec points into the model's decoder weights, so the model must outlive any spec built from
// it. silu is true for both "silu" and "swish".
encdec::DecoderSpec decoder_spec(const CohereModel& model) {
    encdec::DecoderSpec s;
    s.tag = kLogName;
    s.weights = &model.weights.decoder;
    s.hidden = model.hparams.hidden_size;
    s.n_heads = model.hparams.dec_n_heads;
    s.silu = model.hparams.activation != "relu";
    s.log_softmax = model.hparams.log_softmax != 0;
    return s;
}

// Steps run in a fixed order: capabilities, metadata, tokenizer, hparams, sizing, token ids,
// frontend, weight binding, placement, then the weight fusions. The unique_ptr frees the partly
// built model on every early return; ownership passes to *out only on success.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    if (ctx == nullptr || out == nullptr || ctx->gguf == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<CohereModel>();
    model->descriptor = &kArchDescriptor;
    // An empty variant in the load context falls back to kDefaultVariant.
    model->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;
    model->backend_name.clear();
    const gguf_context* g = ctx->gguf;

    set_capability_defaults(*model);
    talvo_status st = read_model_metadata(g, kLogName, *model);
    if (st != TALVO_STATUS_OK) return st;
    st = model->tok.load_gguf(g);
    if (st != TALVO_STATUS_OK) return st;
    Hparams& hp = model->hparams;
    st = read_hparams(g, hp);
    if (st != TALVO_STATUS_OK) return st;

    model->capabilities.max_audio_ms = static_cast<int64_t>(compute_max_audio_ms(hp));
    // Guards the division by sample_rate below. read_hparams has already rejected non-positive
    // values for these fields.
    if (hp.max_seq_len > 0 && hp.subsampling_factor > 0 && hp.hop_length > 0 &&
        hp.sample_rate > 0) {
        DecoderSizing& s = model->capabilities.sizing;
        s.valid = 1;
        s.flag2 = 1;
        s.positions = hp.max_seq_len;
        s.prompt_tokens = kPromptTokens;
        s.output_tokens = 512;
        // Milliseconds of audio per encoder frame, e.g. factor 8, hop 160 at 16000 Hz gives 8 *
        // 160 * 1000 / 16000 = 80 ms.
        s.ms_per_frame =
            static_cast<double>(hp.subsampling_factor) * hp.hop_length * 1000.0 / hp.sample_rate;
        // Cache values per decoder position: one key and one value of width hidden_size per layer,
        // e.g. 2 * 1024 * 8 = 16384.
        s.kv_per_position = 2 * static_cast<int64_t>(hp.hidden_size) * hp.dec_n_layers;
    }

    // The vocabulary size comes from the tokenizer's pieces, not from the embedding tensor.
    hp.vocab_size = static_cast<int32_t>(model->tok.pieces.size());
    hp.bos_id = model->tok.bos_id;
    hp.eos_id = model->tok.eos_id;
    // Greedy decoding uses eos_id as its stop token, so a tokenizer without one is refused.
    if (hp.eos_id < 0) {
        return fail(
            "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date "
            "converter");
    }

    st = encdec::load_frontend(g, ctx, frontend_config(hp), kLogName, model->frontend);
    if (st != TALVO_STATUS_OK) return st;

    // The second GGUF handle supplies tensor data for the context filled into weight_ctx; it is
    // held only until placement finishes.
    GgufHandle second = reopen_for_tensor_data(ctx->path, kLogName, &model->weight_ctx);
    if (!second) return kBad;
    st = bind_weights(model->weight_ctx, hp, model->weights);
    if (st != TALVO_STATUS_OK) return st;
    // The embedding and head must have a row for every tokenizer piece; extra rows are allowed.
    const int64_t rows = model->weights.decoder.token_embd->ne[1];
    if (rows < static_cast<int64_t>(model->tok.pieces.size())) {
        log_printf(TALVO_LOG_ERROR,
                   "cohere: dec.embed.token.weight has %lld rows, fewer than the tokenizer's %zu "
                   "pieces",
                   static_cast<long long>(rows), model->tok.pieces.size());
        return kBad;
    }

    st = place_weights(ctx, second.get(), params, kLogName, model->weight_ctx, model->backend,
                       model->weight_buffer, model->backend_name);
    if (st != TALVO_STATUS_OK) return st;
    // Closes the second handle once the weights are placed.
    second.reset();

    // The three weight fusions run in this order, after placement; batch-norm and pointwise
    // failures abort the load, while Q-bias fusion cannot fail.
    st = fuse_batch_norm(*model);
    if (st != TALVO_STATUS_OK) return st;
    fuse_q_bias(*model);
    st = promote_pointwise_weights(*model);
    if (st != TALVO_STATUS_OK) return st;

    // Records the load time in microseconds, measured from entry.
    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out) {
    // Session creation is fully delegated to the shared encdec template, instantiated with this
    // family's model and session types.
    return encdec::init_session<CohereModel, CohereSession>(&kArchDescriptor, model, params, out);
}

// Only load, init_context, run and run_batch are provided; every other slot is null. run and
// run_batch compare a model's descriptor with this object's address before casting.
const ArchDescriptor kArchDescriptor = {
    "cohere_asr", &load,   &init_context, &run,    &run_batch, nullptr, nullptr, nullptr,
    nullptr,      nullptr, nullptr,       nullptr, nullptr,    nullptr, nullptr,
};

}  // namespace talvo::cohere
