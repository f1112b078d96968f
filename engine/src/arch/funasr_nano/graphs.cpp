// funasr_nano graphs: the SANM encoder, the adaptor into the decoder width,
// the prefill that splices the audio rows into the prompt, and the one-token
// step with its in-graph argmax.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "arch/funasr_nano/funasr_nano.h"
#include "dump.h"
#include "graph/causal_lm_run.h"
#include "graph/ops.h"
#include "graph/sanm_encoder.h"
#include "log.h"

namespace talvo::funasr_nano {
namespace {

// Makes a named graph input; the shape lists the fastest-varying dimension first, as ggml expects.
ggml_tensor* input(ggml_context* ctx, ggml_type type, const char* name,
                   std::initializer_list<int64_t> shape) {
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(shape.size()), shape.begin());
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* named_dump(ggml_tensor* t, const char* name) {
    return mark_dump_output(name_tensor(t, name));
}

// Projects x by w, passes the product through f32_if_f16 with w, and adds the bias only when one
// is given.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = f32_if_f16(ggml_mul_mat(ctx, w, x), w);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// RMS normalization followed by an elementwise scale by the learned weight.
ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// Adds each non-null tensor to the graph, so dump taps left null are skipped.
void expand(ggml_cgraph* gf, std::initializer_list<ggml_tensor*> tensors) {
    for (ggml_tensor* t : tensors) {
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    }
}

// A stack's middle dump exists from two layers on, its last dump only when it
// is not the middle one.
void keep_stack_dumps(size_t n, ggml_tensor*& mid, ggml_tensor*& last) {
    // For n = 4, the middle is layer 2 and the last is layer 3, so both are kept. For n = 2, the
    // middle is layer 1, which is also the last, so last is dropped. For n = 1, both are dropped.
    if (n < 2) mid = nullptr;
    if (n < 1 || n - 1 == n / 2) last = nullptr;
}

}  // namespace

causal_lm::AttnParams attn_params(const Hparams& hp) {
    causal_lm::AttnParams p;
    p.n_head = hp.dec_n_heads;
    p.n_head_kv = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    // A negative max_positions becomes 0 rather than wrapping to a huge unsigned value.
    p.n_ctx_orig = static_cast<uint32_t>(std::max(hp.max_positions, 0));
    p.rms_eps = hp.rms_norm_eps;
    p.rope_base = hp.rope_theta;
    return p;
}

// Maps the family's layer onto the shared causal-LM layout. Only the packed gate_up and down feed
// the MLP.
causal_lm::LayerWeights decoder_layer_weights(const DecoderLayer& l) {
    causal_lm::LayerWeights w;
    w.attn_norm = l.norm_attn;
    w.ffn_norm = l.norm_ffn;
    w.wq = l.q;
    w.wk = l.k;
    w.wv = l.v;
    w.wo = l.o;
    w.q_norm = l.q_norm;
    w.k_norm = l.k_norm;
    w.gate_up = l.gate_up;
    w.down = l.down;
    return w;
}

// Every failure returns g with graph left null; callers can test that member to detect a failed
// build.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int32_t T) {
    EncoderGraph g;
    if (ctx == nullptr || T <= 0) {
        log_printf(TALVO_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
                   static_cast<void*>(ctx), T);
        return g;
    }
    const int64_t Di = hp.enc_d_input;
    g.features_in = input(ctx, GGML_TYPE_F32, "frontend.in", {Di, T});
    // The input is renamed so its dump matches the frontend's output name; the rename adds nothing
    // to the compute.
    ggml_set_name(g.features_in, "frontend.fbank.lfr.cmvn.out");
    mark_dump_output(g.features_in);
    g.pos_in = input(ctx, GGML_TYPE_F32, "pe.in", {Di, T});
    // Features are scaled by sqrt(d_model) before the positions are added. For example, d_model
    // 512 scales by about 22.6.
    ggml_tensor* x = ggml_scale(ctx, g.features_in, std::sqrt(static_cast<float>(hp.enc_d_model)));
    g.embed = named_dump(ggml_add(ctx, x, g.pos_in), "enc.embed.out");

    sanm::Options opt;
    opt.n_head = hp.enc_n_heads;
    opt.n_att = hp.enc_d_model;
    // A negative kernel size is clamped to 0 before the unsigned cast.
    opt.fsmn_kernel = static_cast<uint32_t>(std::max(hp.enc_kernel_size, 0));
    opt.flash = 1;
    x = sanm::first_encoder_layer(ctx, g.embed, w.first, opt);
    if (x == nullptr) return g;
    g.first_layer = named_dump(x, "enc.encoders0.0.out");
    const size_t n = w.encoders.size();
    // The stack's middle dump is taken at layer n / 2.
    x = sanm::layer_stack(ctx, x, w.encoders, opt, "enc.encoders", n / 2, &g.enc_first, &g.enc_mid,
                          &g.enc_last);
    if (x == nullptr) return g;
    keep_stack_dumps(n, g.enc_mid, g.enc_last);
    g.after_norm =
        named_dump(sanm::layer_norm(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
    const size_t n_tp = w.tp_encoders.size();
    x = sanm::layer_stack(ctx, g.after_norm, w.tp_encoders, opt, "enc.tp_encoders", n_tp / 2,
                          &g.tp_first, &g.tp_mid, &g.tp_last);
    if (x == nullptr) return g;
    keep_stack_dumps(n_tp, g.tp_mid, g.tp_last);
    g.tp_norm = named_dump(sanm::layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");
    ggml_set_output(g.tp_norm);

    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kEncoderGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
        return g;
    }
    // tp_norm is expanded first, and the dump taps follow so they are computed even where they lie
    // off the output's path.
    expand(gf, {g.tp_norm, g.embed, g.first_layer, g.enc_first, g.enc_mid, g.enc_last, g.after_norm,
                g.tp_first, g.tp_mid, g.tp_last});
    g.out = g.tp_norm;
    g.graph = gf;
    return g;
}

AdaptorGraph build_adaptor_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int32_t T) {
    AdaptorGraph g;
    if (ctx == nullptr || T <= 0) {
        log_printf(TALVO_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", T);
        return g;
    }
    // Input rows have the encoder width and T columns; linear1, ReLU and linear2 bring them to the
    // decoder width before the pre-norm blocks.
    g.in = input(ctx, GGML_TYPE_F32, "adaptor.enc_in", {hp.ad_encoder_dim, T});
    ggml_tensor* y = linear(ctx, w.linear1_w, w.linear1_b, g.in);
    g.linear1 = named_dump(y, "adaptor.linear1.out");
    y = linear(ctx, w.linear2_w, w.linear2_b, ggml_relu(ctx, y));
    g.linear2 = named_dump(y, "adaptor.linear2.out");
    prenorm::Options opt;
    opt.n_heads = hp.ad_n_heads;
    opt.eps = hp.ad_layer_norm_eps;
    opt.activation = prenorm::Activation::relu;
    opt.flash = true;
    for (size_t i = 0; i < w.adaptor_blocks.size(); ++i) {
        y = prenorm::layer(ctx, y, w.adaptor_blocks[i], opt);
        if (y == nullptr) return g;
        if (i == 0) g.block0 = named_dump(y, "adaptor.blocks.0.out");
    }
    // ggml_cont gives the adaptor output a contiguous layout.
    g.final_out = named_dump(ggml_cont(ctx, y), "adaptor.out");
    ggml_set_output(g.final_out);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kAdaptorGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "funasr_nano adaptor: ggml_new_graph_custom failed");
        return g;
    }
    expand(gf, {g.final_out, g.linear1, g.linear2, g.block0});
    g.out = g.final_out;
    g.graph = gf;
    return g;
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 causal_lm::KvCache& kv, int32_t t_prompt, int32_t t_audio,
                                 int32_t prefix_len, int32_t suffix_len, int32_t flags) {
    PrefillGraph g;
    g.t_prompt = t_prompt;
    g.t_audio = t_audio;
    g.prefix_len = prefix_len;
    g.suffix_len = suffix_len;
    if (ctx == nullptr || t_prompt <= 0 || t_audio < 0) {
        log_printf(TALVO_LOG_ERROR, "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)",
                   t_prompt, t_audio);
        return g;
    }
    if (prefix_len < 0 || suffix_len < 0 ||
        int64_t{prefix_len} + t_audio + suffix_len != t_prompt) {
        log_printf(TALVO_LOG_ERROR,
                   "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != "
                   "T_prompt(%d)",
                   prefix_len, t_audio, suffix_len, t_prompt);
        return g;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_printf(TALVO_LOG_ERROR, "funasr_nano decoder: kv_cache not initialized");
        return g;
    }
    // The whole prompt is written into the cache, so it must fit in n_ctx.
    if (kv.n_ctx < t_prompt) {
        log_printf(TALVO_LOG_ERROR, "funasr_nano decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d",
                   t_prompt, kv.n_ctx);
        return g;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPrefillGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "funasr_nano decoder: ggml_new_graph_custom failed");
        return g;
    }
    const int64_t H = hp.dec_hidden;
    // Decodes the flags: bits 0–7 choose flash, and bits 8–15 choose last-only logits.
    const bool flash = (flags & 0xff) != 0;
    const bool last_only = ((flags >> 8) & 0xff) != 0;
    g.ids_in = input(ctx, GGML_TYPE_I32, "dec.input_ids", {t_prompt});
    // With no audio, audio_in stays null when handed to splice_rows.
    if (t_audio > 0) g.audio_in = input(ctx, GGML_TYPE_F32, "dec.audio_in", {H, t_audio});
    g.pos_in = input(ctx, GGML_TYPE_I32, "dec.positions", {t_prompt});
    g.mask_in = input(ctx, GGML_TYPE_F16, "dec.attn_mask", {t_prompt, t_prompt});

    ggml_tensor* e = named_dump(ggml_get_rows(ctx, w.token_embd, g.ids_in), "dec.token_emb");
    g.token_emb = e;
    // splice_rows combines the token embeddings with the audio rows according to the prefix and
    // suffix lengths.
    ggml_tensor* x = causal_lm::splice_rows(ctx, e, g.audio_in, prefix_len, suffix_len);
    g.with_audio = named_dump(x, "dec.inputs_embeds.with_audio");

    const causal_lm::AttnParams ap = attn_params(hp);
    const int32_t L = static_cast<int32_t>(w.dec_layers.size());
    for (int32_t il = 0; il < L; ++il) {
        int32_t lf = flash ? causal_lm::kPrefillFlash : 0;
        // In last-only mode, only the final layer is asked for its last row alone.
        if (last_only && il + 1 == L) lf |= causal_lm::kPrefillLastRow;
        x = causal_lm::block_prefill(ctx, gf, x, decoder_layer_weights(w.dec_layers[il]), ap, kv,
                                     il, t_prompt, g.mask_in, g.pos_in, lf, 0, 1);
        if (x == nullptr) return g;
        if (il == 0) g.block0 = named_dump(x, "dec.block.0.out");
        // The last-block dump is named with its index and is taken only when more than one layer
        // exists, so it never duplicates block 0.
        if (il > 0 && il + 1 == L) {
            char name[64];
            std::snprintf(name, sizeof name, "dec.block.%d.out", il);
            g.block_last = named_dump(x, name);
        }
    }
    ggml_tensor* y = rms_norm(ctx, x, w.output_norm, hp.rms_norm_eps);
    g.before_head = named_dump(y, "dec.out_before_head");
    // Without last-only mode, every row is still present here, so a view keeps just the final row.
    // For t_prompt 130, that is the row at offset 129 * nb[1].
    if (!last_only) {
        y = ggml_cont(ctx, ggml_view_2d(ctx, y, H, 1, y->nb[1], (y->ne[1] - 1) * y->nb[1]));
    }
    // Logits come from the tied token embedding table, giving one vocabulary-length column.
    y = ggml_mul_mat(ctx, w.token_embd, y);
    g.logits = named_dump(ggml_reshape_1d(ctx, y, y->ne[0]), "dec.logits_raw.prefill");
    ggml_set_output(g.logits);
    expand(gf, {g.logits, g.token_emb, g.with_audio, g.block0, g.block_last, g.before_head});
    g.graph = gf;
    return g;
}

StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           causal_lm::KvCache& kv, int32_t n_kv, bool flash) {
    StepGraph g;
    g.n_kv = n_kv;
    if (ctx == nullptr || n_kv <= 0) {
        log_printf(TALVO_LOG_ERROR, "funasr_nano step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_printf(TALVO_LOG_ERROR, "funasr_nano step: kv_cache not initialized");
        return g;
    }
    // The step attends over n_kv cache rows, so n_kv cannot exceed the cache's capacity.
    if (n_kv > kv.n_ctx) {
        log_printf(TALVO_LOG_ERROR, "funasr_nano step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv,
                   kv.n_ctx);
        return g;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "funasr_nano step: ggml_new_graph_custom failed");
        return g;
    }
    g.id_in = input(ctx, GGML_TYPE_I32, "step.input_id", {1});
    g.pos_in = input(ctx, GGML_TYPE_I32, "step.position", {1});
    // The cache row index is a 64-bit integer, and block_step uses it to store this step's key and
    // value.
    g.row_in = input(ctx, GGML_TYPE_I64, "step.kv_idx", {1});
    g.mask_in = input(ctx, GGML_TYPE_F16, "step.mask", {n_kv, 1});
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.id_in);
    const causal_lm::AttnParams ap = attn_params(hp);
    for (size_t il = 0; il < w.dec_layers.size(); ++il) {
        x = causal_lm::block_step(ctx, gf, x, decoder_layer_weights(w.dec_layers[il]), ap, kv,
                                  static_cast<int32_t>(il), n_kv, g.mask_in, g.pos_in, g.row_in,
                                  flash);
        if (x == nullptr) return g;
    }
    x = rms_norm(ctx, x, w.output_norm, hp.rms_norm_eps);
    x = ggml_mul_mat(ctx, w.token_embd, x);
    g.logits = name_tensor(ggml_reshape_1d(ctx, x, x->ne[0]), "step.logits");
    // The argmax is computed inside the graph so the host can read one id. The logits are marked
    // as an output as well.
    g.argmax = name_tensor(argmax_first(ctx, g.logits), "step.argmax");
    ggml_set_output(g.logits);
    ggml_set_output(g.argmax);
    expand(gf, {g.argmax, g.logits});
    g.graph = gf;
    return g;
}

}  // namespace talvo::funasr_nano
