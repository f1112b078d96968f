// granite_speech loading: chat pieces, keys and their checks, the derived
// audio limits, the front end (HTK bank built when the file has none), tensor
// binding, weight upload with gate/up packing, batch-norm folding, sessions.
#include "audio_llm/load.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "arch/granite/granite.h"
#include "env.h"
#include "gguf.h"
#include "gguf_read.h"
#include "graph/causal_lm_run.h"
#include "load_bounds.h"
#include "log.h"
#include "weights.h"

namespace talvo::granite {
namespace {

// Declared with the printf format attribute so the compiler checks each call's format string
// against its arguments.
talvo_status fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 512-byte buffer, truncating longer messages, and logs the result as an error. It
// always returns GGUF_LOAD_ERROR, so callers can write return fail(...).
talvo_status fail(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_printf(TALVO_LOG_ERROR, "%s", buf);
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

// A required u32 into a signed field; values above INT32_MAX are refused.
talvo_status require_int(const gguf_context* g, const char* key, int32_t& out) {
    if (gguf_require_int(g, key, kLogName, out) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // A u32 above INT32_MAX lands in the signed field as a negative value. Casting it back for the
    // message shows the file's value: 3000000000 reads as negative and prints as 3000000000.
    if (out < 0) {
        return fail("%s: \"%s\" = %u is above 2147483647", kLogName, key,
                    static_cast<uint32_t>(out));
    }
    return TALVO_STATUS_OK;
}

// Wraps TensorBinder so that a name pattern with %d takes the layer index. Patterns without %d are
// passed index 0, which is ignored. The one 160-byte name buffer is reused for every call. Callers
// test b.ok after each group of binds instead of after each one.
struct Binder {
    TensorBinder b;
    char name[160];

    void operator()(ggml_tensor*& slot, const char* fmt, int index, TensorTypes types,
                    std::initializer_list<int64_t> shape) {
        std::snprintf(name, sizeof name, fmt, index);
        b(slot, name, types, shape);
    }
};

// Type sets for binding: W accepts any matrix type, F only f32, and C f32 or f16.
constexpr TensorTypes W = TensorTypes::any_matrix;
constexpr TensorTypes F = TensorTypes::f32;
constexpr TensorTypes C = TensorTypes::f32_f16;

// Shapes are in ggml order, input width first. L is hidden*ff_mult, A is heads*head_dim, and E is
// hidden*conv_expansion. With hidden 1024 and ff_mult 4, the feed-forward up weight must be {1024,
// 4096}. The relative-position table has 2*max_pos_emb+1 rows.
void bind_encoder_layer(Binder& bind, const Hparams& hp, int i, EncoderLayer& l) {
    const int64_t H = hp.enc_hidden, L = int64_t{hp.enc_hidden} * hp.enc_ff_mult;
    const int64_t A = int64_t{hp.enc_n_heads} * hp.enc_head_dim, D = hp.enc_head_dim;
    const int64_t M = hp.enc_max_pos_emb, K = hp.enc_conv_kernel;
    const int64_t E = int64_t{hp.enc_hidden} * hp.enc_conv_expansion;
    bind(l.norm_ff1_w, "enc.blocks.%d.norm_ff1.weight", i, F, {H});
    bind(l.norm_ff1_b, "enc.blocks.%d.norm_ff1.bias", i, F, {H});
    bind(l.ff1_up_w, "enc.blocks.%d.ff1.up.weight", i, W, {H, L});
    bind(l.ff1_up_b, "enc.blocks.%d.ff1.up.bias", i, F, {L});
    bind(l.ff1_down_w, "enc.blocks.%d.ff1.down.weight", i, W, {L, H});
    bind(l.ff1_down_b, "enc.blocks.%d.ff1.down.bias", i, F, {H});
    bind(l.norm_attn_w, "enc.blocks.%d.norm_attn.weight", i, F, {H});
    bind(l.norm_attn_b, "enc.blocks.%d.norm_attn.bias", i, F, {H});
    bind(l.attn_q, "enc.blocks.%d.attn.q.weight", i, W, {H, A});
    bind(l.attn_kv, "enc.blocks.%d.attn.kv.weight", i, W, {H, 2 * A});
    bind(l.attn_out_w, "enc.blocks.%d.attn.out.weight", i, W, {A, H});
    bind(l.attn_out_b, "enc.blocks.%d.attn.out.bias", i, F, {H});
    bind(l.rel_pos_emb, "enc.blocks.%d.attn.rel_pos_emb.weight", i, W, {D, 2 * M + 1});
    bind(l.norm_conv_w, "enc.blocks.%d.norm_conv.weight", i, F, {H});
    bind(l.norm_conv_b, "enc.blocks.%d.norm_conv.bias", i, F, {H});
    bind(l.pw1_w, "enc.blocks.%d.conv.pointwise1.weight", i, C, {1, H, 2 * E});
    bind(l.pw1_b, "enc.blocks.%d.conv.pointwise1.bias", i, F, {2 * E});
    bind(l.dw_w, "enc.blocks.%d.conv.depthwise.weight", i, C, {K, 1, E});
    bind(l.bn_w, "enc.blocks.%d.conv.bn.weight", i, F, {E});
    bind(l.bn_b, "enc.blocks.%d.conv.bn.bias", i, F, {E});
    bind(l.bn_mean, "enc.blocks.%d.conv.bn.running_mean", i, F, {E});
    bind(l.bn_var, "enc.blocks.%d.conv.bn.running_var", i, F, {E});
    bind(l.pw2_w, "enc.blocks.%d.conv.pointwise2.weight", i, C, {1, E, H});
    bind(l.pw2_b, "enc.blocks.%d.conv.pointwise2.bias", i, F, {H});
    bind(l.norm_ff2_w, "enc.blocks.%d.norm_ff2.weight", i, F, {H});
    bind(l.norm_ff2_b, "enc.blocks.%d.norm_ff2.bias", i, F, {H});
    bind(l.ff2_up_w, "enc.blocks.%d.ff2.up.weight", i, W, {H, L});
    bind(l.ff2_up_b, "enc.blocks.%d.ff2.up.bias", i, F, {L});
    bind(l.ff2_down_w, "enc.blocks.%d.ff2.down.weight", i, W, {L, H});
    bind(l.ff2_down_b, "enc.blocks.%d.ff2.down.bias", i, F, {H});
    bind(l.norm_post_w, "enc.blocks.%d.norm_post.weight", i, F, {H});
    bind(l.norm_post_b, "enc.blocks.%d.norm_post.bias", i, F, {H});
}

// Joins the %d prefix with each suffix and uses the result as the format string, so the block
// index fills the prefix. at() returns a pointer into n, which stays valid until the next at()
// call; each bind finishes before that call. Cross-attention k and v read the encoder width S,
// while everything else is P wide.
void bind_qformer_block(Binder& bind, const Hparams& hp, int i, QFormerBlock& b) {
    const int64_t P = hp.prj_hidden, X = hp.prj_intermediate, S = hp.prj_encoder_hidden;
    const char* p = "proj.qformer.blocks.%d.";
    std::string n;
    auto at = [&](const char* suffix) {
        n = std::string(p) + suffix;
        return n.c_str();
    };
    bind(b.sa_q_w, at("self_attn.q.weight"), i, W, {P, P});
    bind(b.sa_q_b, at("self_attn.q.bias"), i, F, {P});
    bind(b.sa_k_w, at("self_attn.k.weight"), i, W, {P, P});
    bind(b.sa_k_b, at("self_attn.k.bias"), i, F, {P});
    bind(b.sa_v_w, at("self_attn.v.weight"), i, W, {P, P});
    bind(b.sa_v_b, at("self_attn.v.bias"), i, F, {P});
    bind(b.sa_out_w, at("self_attn.out.weight"), i, W, {P, P});
    bind(b.sa_out_b, at("self_attn.out.bias"), i, F, {P});
    bind(b.norm_sa_w, at("norm_self_attn.weight"), i, F, {P});
    bind(b.norm_sa_b, at("norm_self_attn.bias"), i, F, {P});
    bind(b.ca_q_w, at("cross_attn.q.weight"), i, W, {P, P});
    bind(b.ca_q_b, at("cross_attn.q.bias"), i, F, {P});
    bind(b.ca_k_w, at("cross_attn.k.weight"), i, W, {S, P});
    bind(b.ca_k_b, at("cross_attn.k.bias"), i, F, {P});
    bind(b.ca_v_w, at("cross_attn.v.weight"), i, W, {S, P});
    bind(b.ca_v_b, at("cross_attn.v.bias"), i, F, {P});
    bind(b.ca_out_w, at("cross_attn.out.weight"), i, W, {P, P});
    bind(b.ca_out_b, at("cross_attn.out.bias"), i, F, {P});
    bind(b.norm_ca_w, at("norm_cross_attn.weight"), i, F, {P});
    bind(b.norm_ca_b, at("norm_cross_attn.bias"), i, F, {P});
    bind(b.ffn_up_w, at("ffn.up.weight"), i, W, {P, X});
    bind(b.ffn_up_b, at("ffn.up.bias"), i, F, {X});
    bind(b.ffn_down_w, at("ffn.down.weight"), i, W, {X, P});
    bind(b.ffn_down_b, at("ffn.down.bias"), i, F, {P});
    bind(b.norm_ffn_w, at("norm_ffn.weight"), i, F, {P});
    bind(b.norm_ffn_b, at("norm_ffn.bias"), i, F, {P});
}

// Separate k and v widths allow grouped-query attention: Kd is n_kv_heads*head_dim, while Qd uses
// every head. Gate and up are bound as two tensors here.
void bind_decoder_layer(Binder& bind, const Hparams& hp, int i, DecoderLayer& l) {
    const int64_t G = hp.dec_hidden, F2 = hp.dec_intermediate;
    const int64_t Qd = int64_t{hp.dec_n_heads} * hp.dec_head_dim;
    const int64_t Kd = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim;
    bind(l.norm_attn, "dec.blocks.%d.norm_attn.weight", i, F, {G});
    bind(l.norm_ffn, "dec.blocks.%d.norm_ffn.weight", i, F, {G});
    bind(l.q, "dec.blocks.%d.attn.q.weight", i, W, {G, Qd});
    bind(l.k, "dec.blocks.%d.attn.k.weight", i, W, {G, Kd});
    bind(l.v, "dec.blocks.%d.attn.v.weight", i, W, {G, Kd});
    bind(l.o, "dec.blocks.%d.attn.o.weight", i, W, {Qd, G});
    bind(l.gate, "dec.blocks.%d.ffn.gate.weight", i, W, {G, F2});
    bind(l.up, "dec.blocks.%d.ffn.up.weight", i, W, {G, F2});
    bind(l.down, "dec.blocks.%d.ffn.down.weight", i, W, {F2, G});
}

// True when every value is at least 1. An empty list counts as positive.
bool positive(std::initializer_list<int32_t> values) {
    for (int32_t v : values) {
        if (v < 1) return false;
    }
    return true;
}

}  // namespace

// Frees the folded batch-norm storage and the packed weights before the weight context and buffer.
// Backends are released last, after every buffer and context built on them.
GraniteModel::~GraniteModel() {
    safe_buffer_free(bn_buffer);
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    packed.release();
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buffer);
    release_backends(backends);
}

// A session owns two caches, the single-stream kv and kv_batched, and frees both.
GraniteSession::~GraniteSession() {
    causal_lm::kv_free(kv);
    causal_lm::kv_free(kv_batched);
}

// Resets out first so no stale ids survive. The audio, end-of-text and pad pieces are required,
// and a missing one fails the load. The role markers are optional and keep whatever token_to_id
// returns, including a negative id.
talvo_status lookup_chat_pieces(const Tokenizer& tok, ChatPieces& out) {
    out = ChatPieces{};
    const char* const required[] = {"<|audio|>", "<|end_of_text|>", "<|pad|>"};
    int32_t* slots[] = {&out.audio, &out.end_of_text, &out.pad};
    for (int i = 0; i < 3; ++i) {
        *slots[i] = tok.token_to_id(required[i]);
        if (*slots[i] < 0) {
            return fail("%s: tokenizer missing required piece \"%s\"", kLogName, required[i]);
        }
    }
    out.start_of_role = tok.token_to_id("<|start_of_role|>");
    out.end_of_role = tok.token_to_id("<|end_of_role|>");
    return TALVO_STATUS_OK;
}

// The three lambdas turn a status into a bool, treating 0 as success. Inside the long || chains,
// reading stops at the first key that fails, and that helper has already logged it. After the keys
// are read, the checks tie the encoder, projector and decoder shapes together.
talvo_status read_hparams(const gguf_context* g, Hparams& hp) {
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    auto u32 = [&](const char* key, int32_t& field) { return require_int(g, key, field) == 0; };
    auto f32 = [&](const char* key, float& field) {
        return gguf_require_f32(g, key, kLogName, field) == 0;
    };
    auto str = [&](const char* key, std::string& field) {
        return gguf_require_str(g, key, kLogName, field) == 0;
    };
    if (gguf_optional_str(g, "stt.variant", kLogName, "", hp.variant) != 0 ||
        !u32("stt.granite.encoder.n_layers", hp.enc_n_layers) ||
        !u32("stt.granite.encoder.hidden", hp.enc_hidden) ||
        !u32("stt.granite.encoder.n_heads", hp.enc_n_heads) ||
        !u32("stt.granite.encoder.head_dim", hp.enc_head_dim) ||
        !u32("stt.granite.encoder.input_dim", hp.enc_input_dim) ||
        !u32("stt.granite.encoder.output_dim", hp.enc_output_dim) ||
        !u32("stt.granite.encoder.feedforward_mult", hp.enc_ff_mult) ||
        !u32("stt.granite.encoder.conv_kernel_size", hp.enc_conv_kernel) ||
        !u32("stt.granite.encoder.conv_expansion", hp.enc_conv_expansion) ||
        !u32("stt.granite.encoder.max_pos_emb", hp.enc_max_pos_emb) ||
        !u32("stt.granite.encoder.context_size", hp.enc_context_size)) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    hp.cat_hidden_layers.clear();
    // The layer list is optional. Only a return of 2, a wrong type, is refused; any other return
    // keeps what the call left in the list, which was cleared just before.
    if (gguf_get_i32_array(g, "stt.granite.encoder.cat_hidden_layers", hp.cat_hidden_layers) == 2) {
        return fail("%s: stt.granite.encoder.cat_hidden_layers has wrong type", kLogName);
    }
    if (!u32("stt.granite.projector.n_layers", hp.prj_n_layers) ||
        !u32("stt.granite.projector.hidden", hp.prj_hidden) ||
        !u32("stt.granite.projector.intermediate", hp.prj_intermediate) ||
        !u32("stt.granite.projector.n_heads", hp.prj_n_heads) ||
        !u32("stt.granite.projector.encoder_hidden_size", hp.prj_encoder_hidden) ||
        !u32("stt.granite.projector.cross_attn_frequency", hp.prj_cross_attn_frequency) ||
        !str("stt.granite.projector.hidden_act", hp.prj_hidden_act) ||
        !f32("stt.granite.projector.layer_norm_eps", hp.prj_eps) ||
        !u32("stt.granite.projector.max_pos_emb", hp.prj_max_pos_emb) ||
        !str("stt.granite.projector.position_embedding_type", hp.prj_position_embedding_type) ||
        !u32("stt.granite.decoder.n_layers", hp.dec_n_layers) ||
        !u32("stt.granite.decoder.hidden_size", hp.dec_hidden) ||
        !u32("stt.granite.decoder.intermediate_size", hp.dec_intermediate) ||
        !u32("stt.granite.decoder.n_heads", hp.dec_n_heads) ||
        !u32("stt.granite.decoder.n_kv_heads", hp.dec_n_kv_heads) ||
        !u32("stt.granite.decoder.head_dim", hp.dec_head_dim) ||
        !str("stt.granite.decoder.hidden_act", hp.dec_hidden_act) ||
        !f32("stt.granite.decoder.rms_norm_eps", hp.dec_rms_eps) ||
        !f32("stt.granite.decoder.rope_theta", hp.dec_rope_theta) ||
        !u32("stt.granite.decoder.max_position_embeddings", hp.dec_max_positions) ||
        gguf_optional_flag(g, "stt.granite.decoder.tie_word_embeddings", kLogName, false,
                           hp.dec_tie_embeddings) != 0 ||
        !u32("stt.granite.decoder.vocab_size", hp.dec_vocab_size) ||
        !f32("stt.granite.decoder.embedding_multiplier", hp.embedding_multiplier) ||
        !f32("stt.granite.decoder.logits_scaling", hp.logits_scaling) ||
        !f32("stt.granite.decoder.attention_multiplier", hp.attention_multiplier) ||
        !f32("stt.granite.decoder.residual_multiplier", hp.residual_multiplier) ||
        !u32("stt.granite.audio_token_id", hp.audio_token_id) ||
        !u32("stt.granite.downsample_rate", hp.downsample_rate) ||
        !u32("stt.granite.window_size", hp.window_size) ||
        !str("stt.frontend.type", hp.frontend_type) || !u32("stt.frontend.num_mels", hp.num_mels) ||
        !u32("stt.frontend.sample_rate", hp.sample_rate) || !u32("stt.frontend.n_fft", hp.n_fft) ||
        !u32("stt.frontend.win_length", hp.win_length) ||
        !u32("stt.frontend.hop_length", hp.hop_length) || !str("stt.frontend.window", hp.window) ||
        !str("stt.frontend.normalize", hp.normalize) || !f32("stt.frontend.dither", hp.dither) ||
        !f32("stt.frontend.pre_emphasis", hp.pre_emphasis) ||
        !f32("stt.frontend.f_min", hp.f_min) || !f32("stt.frontend.f_max", hp.f_max) ||
        gguf_optional_str(g, "stt.frontend.pad_mode", kLogName, "reflect", hp.pad_mode) != 0 ||
        gguf_optional_str(g, "stt.frontend.mel_norm", kLogName, "htk", hp.mel_norm) != 0 ||
        gguf_optional_flag(g, "stt.frontend.center", kLogName, true, hp.center) != 0) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    // 1-17.
    if (!positive({hp.enc_n_layers, hp.enc_hidden, hp.enc_n_heads, hp.enc_head_dim,
                   hp.enc_input_dim, hp.enc_output_dim, hp.enc_ff_mult, hp.enc_conv_kernel,
                   hp.enc_conv_expansion, hp.enc_max_pos_emb, hp.enc_context_size})) {
        return fail("%s: encoder hparams must be positive", kLogName);
    }
    // Multiplied in int64 so that large head counts cannot overflow the comparison.
    if (int64_t{hp.enc_n_heads} * hp.enc_head_dim != hp.enc_hidden) {
        return fail("%s: encoder n_heads * head_dim (%d * %d) != hidden (%d)", kLogName,
                    hp.enc_n_heads, hp.enc_head_dim, hp.enc_hidden);
    }
    // Keeps the 2C-1 within-block offsets inside the relative-position table of 2*max_pos_emb+1
    // rows.
    if (hp.enc_context_size > hp.enc_max_pos_emb) {
        return fail("%s: context_size (%d) > max_pos_emb (%d)", kLogName, hp.enc_context_size,
                    hp.enc_max_pos_emb);
    }
    const int64_t n_cat = static_cast<int64_t>(hp.cat_hidden_layers.size());
    // Each captured layer adds one more hidden-width slice to the encoder output. For example,
    // hidden 1024 with two entries needs encoder_hidden_size 3072.
    const int64_t cat_width = int64_t{hp.enc_hidden} * (1 + n_cat);
    if (cat_width != hp.prj_encoder_hidden) {
        return fail(
            "%s: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d "
            "* (1 + %d) = %lld",
            kLogName, hp.prj_encoder_hidden, hp.enc_hidden, static_cast<int>(n_cat),
            static_cast<long long>(cat_width));
    }
    for (int32_t entry : hp.cat_hidden_layers) {
        // The unsigned comparison also refuses negative entries. Together with the zero check
        // below, valid entries are 1 to n_layers-1. The last layer's output is always appended
        // anyway.
        if (static_cast<uint32_t>(entry) >= static_cast<uint32_t>(hp.enc_n_layers)) {
            return fail("%s: cat_hidden_layers entry %d out of range [0, %d)", kLogName, entry,
                        hp.enc_n_layers);
        }
    }
    if (!positive({hp.prj_n_layers, hp.prj_hidden, hp.prj_intermediate, hp.prj_n_heads})) {
        return fail("%s: projector hparams must be positive", kLogName);
    }
    if (hp.prj_hidden % hp.prj_n_heads != 0) {
        return fail("%s: projector hidden (%d) not divisible by n_heads (%d)", kLogName,
                    hp.prj_hidden, hp.prj_n_heads);
    }
    if (hp.prj_hidden_act != "gelu") {
        return fail("%s: unsupported projector hidden_act \"%s\" (only gelu)", kLogName,
                    hp.prj_hidden_act.c_str());
    }
    if (hp.prj_position_embedding_type != "absolute") {
        return fail("%s: unsupported projector position_embedding_type \"%s\" (only absolute)",
                    kLogName, hp.prj_position_embedding_type.c_str());
    }
    if (!positive({hp.dec_n_layers, hp.dec_hidden, hp.dec_n_heads, hp.dec_n_kv_heads,
                   hp.dec_head_dim, hp.dec_intermediate})) {
        return fail("%s: decoder hparams must be positive", kLogName);
    }
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return fail("%s: dec n_heads (%d) not divisible by n_kv_heads (%d)", kLogName,
                    hp.dec_n_heads, hp.dec_n_kv_heads);
    }
    if (int64_t{hp.dec_n_heads} * hp.dec_head_dim != hp.dec_hidden) {
        return fail("%s: dec n_heads * head_dim (%d * %d) != hidden (%d)", kLogName, hp.dec_n_heads,
                    hp.dec_head_dim, hp.dec_hidden);
    }
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return fail("%s: unsupported decoder hidden_act \"%s\" (only silu/swish)", kLogName,
                    hp.dec_hidden_act.c_str());
    }
    // Written as !(x > 0) so that NaN values are refused along with zero and negatives.
    if (!(hp.embedding_multiplier > 0.0f) || !(hp.logits_scaling > 0.0f) ||
        !(hp.attention_multiplier > 0.0f) || !(hp.residual_multiplier > 0.0f)) {
        return fail("%s: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                    kLogName, hp.embedding_multiplier, hp.logits_scaling, hp.attention_multiplier,
                    hp.residual_multiplier);
    }
    if (hp.frontend_type != "mel") {
        return fail("%s: unsupported frontend type \"%s\"", kLogName, hp.frontend_type.c_str());
    }
    if (hp.normalize != "per_utterance") {
        return fail("%s: unsupported frontend normalize \"%s\" (only \"per_utterance\")", kLogName,
                    hp.normalize.c_str());
    }
    if (hp.mel_norm != "htk") {
        return fail("%s: unsupported frontend mel_norm \"%s\" (only \"htk\")", kLogName,
                    hp.mel_norm.c_str());
    }

    // Sizes the graphs divide by or shape with.
    if (hp.window_size < 1 || hp.downsample_rate < 1) {
        return fail("%s: window_size (%d) and downsample_rate (%d) must be positive", kLogName,
                    hp.window_size, hp.downsample_rate);
    }
    // Queries per window is window_size/downsample_rate. For example, 15/5 gives 3. It must be a
    // multiple of 3 because the projector tiles its three learned queries across it.
    const int32_t q = hp.queries_per_window();
    if (q < 3 || q % 3 != 0) {
        return fail(
            "%s: window_size (%d) / downsample_rate (%d) = %d audio tokens per window is not a "
            "positive multiple of the 3 projector queries",
            kLogName, hp.window_size, hp.downsample_rate, q);
    }
    // Each encoder input column stacks two mel frames, so it must be exactly twice num_mels wide.
    if (int64_t{hp.num_mels} * 2 != hp.enc_input_dim) {
        return fail("%s: encoder input_dim (%d) != 2 * num_mels (%d)", kLogName, hp.enc_input_dim,
                    hp.num_mels);
    }
    if (hp.enc_conv_kernel % 2 == 0) {
        return fail("%s: conv_kernel_size (%d) must be odd", kLogName, hp.enc_conv_kernel);
    }
    // Entry 0 would never match a 1-based capture, and a repeated entry would widen the output
    // without naming a new layer. The scan compares each entry with those before it.
    for (size_t i = 0; i < hp.cat_hidden_layers.size(); ++i) {
        const int32_t e = hp.cat_hidden_layers[i];
        const bool repeated =
            std::find(hp.cat_hidden_layers.begin(), hp.cat_hidden_layers.begin() + i, e) !=
            hp.cat_hidden_layers.begin() + i;
        if (e == 0 || repeated) {
            return fail("%s: cat_hidden_layers entry %d names no distinct layer output", kLogName,
                        e);
        }
    }
    // check_size_key returns nonzero on failure. The ranges bound the front end's band count and
    // FFT sizes before any buffer is sized from them.
    if (check_size_key(kLogName, "stt.frontend.num_mels", hp.num_mels, 1, kMaxMelBands) ||
        check_size_key(kLogName, "stt.frontend.n_fft", hp.n_fft, 1, kMaxFftLength) ||
        check_size_key(kLogName, "stt.frontend.win_length", hp.win_length, 1, kMaxFftLength)) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

// Longest audio that fits the decoder. The positions left after kReservedPositions are divided by
// q to count windows. Each window covers window_size stacked frames of two hops each. Example:
// 3000 free positions, q=3, window 15, hop 160 and rate 16000 give 1000 windows, and
// 15*160*1000*2000/16000 = 300000 ms. A return of 0 means no limit could be derived.
int64_t max_audio_ms(const Hparams& hp) {
    const int64_t w = hp.window_size, d = hp.downsample_rate;
    if (w < 1 || hp.hop_length < 1 || hp.sample_rate < 1) return 0;
    if (d >= 1 && d > w) return 0;
    if (hp.dec_max_positions <= kReservedPositions) return 0;
    const uint64_t q = d >= 1 ? static_cast<uint64_t>(w / d) : 3u;
    if (q == 0) return 0;
    const uint64_t windows = static_cast<uint64_t>(hp.dec_max_positions - kReservedPositions) / q;
    return static_cast<int64_t>(static_cast<uint64_t>(w) * static_cast<uint64_t>(hp.hop_length) *
                                windows * 2000u / static_cast<uint64_t>(hp.sample_rate));
}

// Audio length per decoder token is window/q stacked frames of two hops each. Window 15, q=3, hop
// 160 at 16000 Hz gives 5*2*160*1000/16000 = 100 ms.
double ms_per_audio_token(const Hparams& hp) {
    const int64_t w = hp.window_size, d = hp.downsample_rate;
    if (w < 1 || hp.hop_length < 1 || hp.sample_rate < 1 || hp.dec_max_positions < 1) return 0.0;
    if (d >= 1 && d > w) return 0.0;
    const int64_t q = d >= 1 ? w / d : 3;
    if (q < 1) return 0.0;
    return static_cast<double>(w) / static_cast<double>(q) * 2.0 * hp.hop_length * 1000.0 /
           hp.sample_rate;
}

// Binds every tensor against the shapes the hparams imply. It checks the binder's status after
// each group, so the first mismatch stops the load.
talvo_status build_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
    if (ctx == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    Binder bind{{ctx, kLogName, true}, {}};
    const int64_t H = hp.enc_hidden, I = hp.enc_input_dim, O = hp.enc_output_dim;
    const int64_t P = hp.prj_hidden, G = hp.dec_hidden, V = hp.dec_vocab_size;
    bind(w.input_linear_w, "enc.input_linear.weight", 0, W, {I, H});
    bind(w.input_linear_b, "enc.input_linear.bias", 0, F, {H});
    bind(w.ctc_proj_w, "enc.ctc_proj.weight", 0, W, {H, O});
    bind(w.ctc_proj_b, "enc.ctc_proj.bias", 0, F, {O});
    bind(w.ctc_bypass_w, "enc.ctc_bypass.weight", 0, W, {O, H});
    bind(w.ctc_bypass_b, "enc.ctc_bypass.bias", 0, F, {H});
    if (!bind.b.ok) return TALVO_STATUS_GGUF_LOAD_ERROR;
    // One layer at a time: a count the file does not back fails at its first
    // missing tensor, before anything is sized by it.
    w.enc_layers.clear();
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        EncoderLayer l;
        bind_encoder_layer(bind, hp, i, l);
        if (!bind.b.ok) return TALVO_STATUS_GGUF_LOAD_ERROR;
        w.enc_layers.push_back(l);
    }
    bind(w.query, "proj.query", 0, W, {P, 3, 1});
    bind(w.proj_linear_w, "proj.linear.weight", 0, W, {P, G});
    bind(w.proj_linear_b, "proj.linear.bias", 0, F, {G});
    bind(w.final_norm_w, "proj.qformer.final_norm.weight", 0, F, {P});
    bind(w.final_norm_b, "proj.qformer.final_norm.bias", 0, F, {P});
    if (!bind.b.ok) return TALVO_STATUS_GGUF_LOAD_ERROR;
    w.qformer.clear();
    for (int32_t i = 0; i < hp.prj_n_layers; ++i) {
        QFormerBlock b;
        bind_qformer_block(bind, hp, i, b);
        if (!bind.b.ok) return TALVO_STATUS_GGUF_LOAD_ERROR;
        w.qformer.push_back(b);
    }
    bind(w.token_embd, "dec.token_embd.weight", 0, W, {G, V});
    if (!bind.b.ok) return TALVO_STATUS_GGUF_LOAD_ERROR;
    w.dec_layers.clear();
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        DecoderLayer l;
        bind_decoder_layer(bind, hp, i, l);
        if (!bind.b.ok) return TALVO_STATUS_GGUF_LOAD_ERROR;
        // Gate and up must share a dtype because they are later packed into one gate_up tensor.
        if (l.gate->type != l.up->type) {
            return fail("%s: ffn gate/up dtype mismatch at dec layer %d", kLogName, i);
        }
        w.dec_layers.push_back(l);
    }
    bind(w.output_norm, "dec.output_norm.weight", 0, F, {G});
    // With tied embeddings the head reuses the token embedding, so no dec.output.weight is read.
    if (hp.dec_tie_embeddings) {
        w.output = w.token_embd;
    } else {
        bind(w.output, "dec.output.weight", 0, W, {G, V});
    }
    return bind.b.ok ? TALVO_STATUS_OK : TALVO_STATUS_GGUF_LOAD_ERROR;
}

// Lists each encoder layer's raw batch-norm tensors together with pointers to its bn_scale and
// bn_shift slots, which the fold fills. It passes the last backend, and the model keeps the new
// context and buffer that its destructor frees. A model without encoder layers has nothing to fold
// and succeeds.
talvo_status fuse_batch_norm(GraniteModel& model) {
    if (model.weights.enc_layers.empty()) return TALVO_STATUS_OK;
    if (model.backends.backends.empty()) return TALVO_STATUS_INVALID_ARGUMENT;
    std::vector<BatchNormFold> list;
    for (EncoderLayer& l : model.weights.enc_layers) {
        list.push_back({l.bn_w, l.bn_b, l.bn_mean, l.bn_var, &l.bn_scale, &l.bn_shift, "", ""});
    }
    const int64_t E = int64_t{model.hparams.enc_hidden} * model.hparams.enc_conv_expansion;
    const talvo_status st = fold_batch_norm(list, E, model.backends.backends.back(), kLogName,
                                            &model.bn_ctx, &model.bn_buffer);
    if (st == TALVO_STATUS_OUT_OF_MEMORY) {
        // The core's status does not tell the context from the buffer.
        log_printf(TALVO_LOG_ERROR,
                   "%s: BatchNorm-fusion buffer allocation failed — out of memory.", kLogName);
    }
    return st;
}

// Loads in order: capabilities, languages and tokenizer, hyperparameters and limits, vocabulary
// checks, front end, then tensors. The model is held by a unique_ptr, so any early return frees
// what was built so far through ~GraniteModel.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    if (ctx == nullptr || out == nullptr || ctx->gguf == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<GraniteModel>();
    model->descriptor = &kArchDescriptor;
    model->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;
    const gguf_context* g = ctx->gguf;

    // 2. Capabilities.
    talvo_capabilities& caps = model->capabilities;
    // Defaults that read_capabilities and the flags below may override. word_timestamps being
    // absent or false clears timestamps.
    caps.sample_rate = 16000;
    caps.timestamps = 3;
    caps.translate = 1;
    caps.features = 0;
    if (read_capabilities(g, caps) != 0) {
        return fail("%s: a stt.capability.* key has the wrong type", kLogName);
    }
    bool words = false, diarize = false, vocab = false, prefix = false;
    if (gguf_optional_flag(g, "stt.capability.word_timestamps", kLogName, false, words) != 0 ||
        gguf_optional_flag(g, "stt.capability.speaker_diarization", kLogName, false, diarize) !=
            0 ||
        gguf_optional_flag(g, "stt.capability.vocabulary", kLogName, false, vocab) != 0 ||
        gguf_optional_flag(g, "stt.capability.transcript_prefix", kLogName, false, prefix) != 0) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (!words) caps.timestamps = 0;
    if (diarize) caps.features |= TALVO_FEATURE_DIARIZATION;
    if (vocab) caps.features |= TALVO_FEATURE_VOCABULARY;
    if (prefix) caps.features |= TALVO_FEATURE_TRANSCRIPT_PREFIX;

    // 3-4. Languages, tokenizer, template, chat pieces.
    if (read_languages(g, *model) != 0) {
        return fail("%s: a language list key has the wrong type", kLogName);
    }
    talvo_status st = model->tok.load_gguf(g);
    if (st != TALVO_STATUS_OK) return st;
    if (gguf_optional_str(g, "tokenizer.chat_template", kLogName, "", model->chat_template) != 0) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    st = lookup_chat_pieces(model->tok, model->chat);
    if (st != TALVO_STATUS_OK) return st;

    // 5-6. Keys, checks, limits.
    Hparams& hp = model->hparams;
    st = read_hparams(g, hp);
    if (st != TALVO_STATUS_OK) return st;
    // A 0 from max_audio_ms is stored as is. Decoder sizing is set only when a positive time per
    // token could be derived.
    caps.max_audio_ms = max_audio_ms(hp);
    const double ms_token = ms_per_audio_token(hp);
    if (ms_token > 0.0) {
        audio_llm::set_decoder_sizing(*model, hp.dec_max_positions, 64, causal_lm::kOutputReserve,
                                      ms_token, hp.dec_n_kv_heads, hp.dec_head_dim,
                                      hp.dec_n_layers);
    }

    // 7. Vocabulary.
    const int32_t n_pieces = static_cast<int32_t>(model->tok.pieces.size());
    // Token ids index the decoder's embedding and head, so the tokenizer size must equal
    // vocab_size exactly.
    if (n_pieces != hp.dec_vocab_size) {
        return fail("%s: tokenizer vocab (%d) != decoder vocab_size (%d)", kLogName, n_pieces,
                    hp.dec_vocab_size);
    }
    if (model->tok.eos_id < 0 || model->tok.eos_id >= n_pieces) {
        return fail("%s: tokenizer has no eos_token_id", kLogName);
    }
    hp.eos_id = model->tok.eos_id;
    hp.pad_id = model->chat.pad;

    // 8. Front end.
    {
        SpectrogramConfig c;
        c.sample_rate = hp.sample_rate;
        c.n_mels = hp.num_mels;
        c.n_fft = hp.n_fft;
        c.win_length = hp.win_length;
        c.hop_length = hp.hop_length;
        c.pre_emphasis = hp.pre_emphasis;
        c.f_min = hp.f_min;
        c.f_max = hp.f_max;
        c.pad_mode = hp.pad_mode;
        c.window = hp.window;
        c.normalize = hp.normalize;
        c.global_log_mel_max = 1.5f;
        // Number of one-sided FFT bins, n_fft/2+1. For example, 512 gives 257, so the bank must
        // hold num_mels*257 values.
        const size_t bins = static_cast<size_t>(hp.n_fft) / 2 + 1;
        // A return above 1 is an error. A return of 1 means the file has no bank, and an HTK bank
        // is computed in its place.
        const int bank = load_f32_side_tensor(g, ctx, "frontend.mel_filterbank",
                                              static_cast<size_t>(hp.num_mels) * bins, kLogName,
                                              c.mel_filterbank);
        if (bank > 1) return TALVO_STATUS_GGUF_LOAD_ERROR;
        // The core front end builds a Slaney bank; these files need HTK.
        if (bank == 1 && !htk_mel_filterbank(hp.sample_rate, hp.n_fft, hp.num_mels, hp.f_min,
                                             hp.f_max, c.mel_filterbank)) {
            return fail("%s: invalid front-end settings: %s", kLogName,
                        "no HTK filterbank for this frequency range");
        }
        if (load_f32_side_tensor(g, ctx, "frontend.window", static_cast<size_t>(hp.win_length),
                                 kLogName, c.window_weights) > 1) {
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        st = audio_llm::build_frontend(c, kLogName, model->frontend);
        if (st != TALVO_STATUS_OK) return st;
    }

    // 9-13. Tensors, upload, folding, packing.
    GgufHandle second = reopen_for_tensor_data(ctx->path, kLogName, &model->weight_ctx);
    if (!second) return TALVO_STATUS_GGUF_LOAD_ERROR;
    st = build_weights(model->weight_ctx, hp, model->weights);
    if (st != TALVO_STATUS_OK) return st;
    st = place_weights(ctx, second.get(), params, kLogName, model->weight_ctx, model->backends,
                       model->weight_buffer, model->backend_name);
    if (st != TALVO_STATUS_OK) return st;
    second.reset();
    // The order is bind, place, fold, then pack. The encoder graph reads the folded bn_scale and
    // bn_shift, and the decoder blocks read the packed gate_up.
    st = fuse_batch_norm(*model);
    if (st != TALVO_STATUS_OK) return st;
    st = audio_llm::pack_decoder_gate_up(*model, kLogName);
    if (st != TALVO_STATUS_OK) return st;

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

// Refuses a model whose descriptor is not this one, so a model loaded by another architecture is
// never treated as a GraniteModel. n_ctx is read only from parameter structs at least 20 bytes
// long; shorter structs leave it 0.
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out) {
    if (model == nullptr || out == nullptr || model->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    auto s = std::make_unique<GraniteSession>();
    s->model = model;
    if (params != nullptr) {
        s->n_threads = params->n_threads;
        s->kv_type = params->kv_type;
        s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    // The defaults are encoder flash attention off and decoder flash attention on, and
    // use_flash_attn is then given both flags.
    s->encoder_flash = false;
    s->decoder_flash = true;
    use_flash_attn(&s->encoder_flash, &s->decoder_flash);
    *out = s.release();
    return TALVO_STATUS_OK;
}

// Positional table whose field order must follow ArchDescriptor. Only load, context creation, run,
// batch run and parameter validation are provided; the streaming, diarization, language-id and VAD
// hooks are null.
const ArchDescriptor kArchDescriptor = {
    "granite_speech",
    &load,
    &init_context,
    &run,
    &run_batch,
    nullptr,  // stream_check
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finish
    nullptr,  // stream_reset
    nullptr,  // accepts_ext_kind
    &validate_run_params,
    nullptr,  // diarize_ops
    nullptr,  // langid_ops
    nullptr,  // vad_ops
};

}  // namespace talvo::granite
