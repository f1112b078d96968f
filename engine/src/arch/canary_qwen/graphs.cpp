// canary_qwen graphs: the FastConformer encoder with its projection into the
// decoder width, the prefill that splices the audio frames between the fixed
// prompt pieces, and the one-token step with its in-graph argmax.
#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "arch/canary_qwen/canary_qwen.h"
#include "dump.h"
#include "graph/causal_lm_run.h"
#include "graph/ops.h"
#include "graph/positional.h"
#include "log.h"

namespace talvo::canary_qwen {
namespace {

// Shape entries are in ggml order, with the first being `ne[0]`. The tensor is named and marked as
// an input so the host can fill it before compute.
ggml_tensor* input(ggml_context* ctx, ggml_type type, const char* name,
                   std::initializer_list<int64_t> shape) {
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(shape.size()), shape.begin());
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Normalizes and then scales element-wise by `w`; there is no bias.
ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

ggml_tensor* named_dump(ggml_tensor* t, const char* name) {
    return mark_dump_output(name_tensor(t, name));
}

// Null entries are skipped, so optional dump tensors can be passed without checks.
void expand(ggml_cgraph* gf, std::initializer_list<ggml_tensor*> tensors) {
    for (ggml_tensor* t : tensors) {
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    }
}

}  // namespace

causal_lm::AttnParams attn_params(const Hparams& hp) {
    causal_lm::AttnParams p;
    p.n_head = hp.dec_n_heads;
    p.n_head_kv = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    // Negative values are clamped to 0 before the unsigned cast.
    p.n_ctx_orig = static_cast<uint32_t>(std::max(hp.max_position_embeddings, 0));
    p.rms_eps = hp.rms_norm_eps;
    p.rope_base = hp.rope_theta;
    return p;
}

// Only the packed `gate_up` is copied; `gate` and `up` are left out.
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

void rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t T) {
    // When `d` or `T` is invalid, the table is emptied and `inv_freq` is set to `d / 2` zeros
    // (none when `d` < 2).
    if (d < 1 || T < 1) {
        table.clear();
        inv_freq.assign(static_cast<size_t>(std::max(d / 2, 0)), 0.0f);
        return;
    }
    // This produces `2T - 1` rows starting at position `T - 1`. For example, T = 3 gives five rows
    // for positions 2, 1, 0, -1 and -2.
    positional_table(table, inv_freq, d, 2 * int64_t{T} - 1, T - 1);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int32_t n_mel_frames, int32_t flash_kv_type, bool flash,
                                 const char* backend_name) {
    EncoderGraph g;
    conformer::ConvFlags flags;
    // The conv flags are set before the argument checks; a null backend name is treated as an
    // empty string.
    flags.pw_matmul = use_direct_pw_conv(backend_name != nullptr ? backend_name : "") ? 1 : 0;
    flags.dw_direct = env_switch("TALVO_CONV_DIRECT_DW", "TALVO_CONV_NO_DIRECT_DW", true) ? 1 : 0;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_printf(TALVO_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_mel_frames);
        return g;
    }
    // Only this geometry is built; any other returns an empty graph.
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        log_printf(TALVO_LOG_ERROR,
                   "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
                   hp.subsampling_factor, hp.num_mels);
        return g;
    }
    g.mel_in = input(ctx, GGML_TYPE_F32, "mel.in", {n_mel_frames, hp.num_mels});
    ggml_tensor* x =
        conformer::pre_encode(ctx, w.pre, g.mel_in, flags, "enc.pre_encode", kLogName, nullptr);
    if (x == nullptr) return g;
    g.pre_encode = mark_dump_output(x);
    // `T` is the frame count after subsampling. `pos_in` needs `2T - 1` columns, which matches
    // `rel_pos_table(d, T)`.
    const int64_t T = x->ne[1];
    const size_t n_layers = w.enc_layers.size();
    if (n_layers > 0)
        g.pos_in = input(ctx, GGML_TYPE_F32, "pos_emb.in", {hp.enc_d_model, 2 * T - 1});

    conformer::LayerContext lc;
    lc.d_model = hp.enc_d_model;
    lc.n_head = hp.enc_n_heads;
    lc.kernel_size = hp.conv_kernel;
    lc.flash_kv_type = flash_kv_type;
    lc.flash = flash ? 1 : 0;
    lc.conv.pw_matmul = flags.pw_matmul;
    lc.conv.dw_direct = flags.dw_direct;
    // For example, with 24 layers the dumps are layers 0, 12 and 23. With one layer only `block0`
    // is set, because layer 0 always takes the `continue`.
    const size_t mid = n_layers / 2;
    char name[64];
    for (size_t il = 0; il < n_layers; ++il) {
        x = conformer::build_layer(ctx, x, g.pos_in, conformer::layer_weights(w.enc_layers[il]),
                                   lc);
        if (x == nullptr) return g;
        if (il == 0) {
            g.block0 = named_dump(x, "enc.block.0.out");
            continue;
        }
        std::snprintf(name, sizeof name, "enc.block.%zu.out", il);
        if (il == mid) g.block_mid = named_dump(x, name);
        if (il + 1 == n_layers) g.block_last = named_dump(x, name);
    }
    // A transposed, contiguous copy kept for dumping. It is expanded into the graph so that it is
    // computed.
    g.final_out = named_dump(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final");
    // Projects every frame into the decoder width; the bias is added only when present.
    ggml_tensor* y = f32_if_f16(ggml_mul_mat(ctx, w.proj_w, x), w.proj_w);
    if (w.proj_b != nullptr) y = ggml_add(ctx, y, w.proj_b);
    g.proj = named_dump(y, "perception.proj.out");
    ggml_set_output(y);

    // Returns `g` without a graph on failure, so `out` stays null too.
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kEncoderGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
        return g;
    }
    expand(gf, {y, g.final_out});
    g.out = y;
    g.graph = gf;
    return g;
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 causal_lm::KvCache& kv, int32_t t_prompt, int32_t t_audio,
                                 int32_t prefix_len, int32_t suffix_len, int32_t flags) {
    PrefillGraph g;
    // The lengths are stored before validation, so a failed build still reports what it was asked
    // for.
    g.t_prompt = t_prompt;
    g.t_audio = t_audio;
    g.prefix_len = prefix_len;
    g.suffix_len = suffix_len;
    if (ctx == nullptr || t_prompt < 1 || t_audio < 0) {
        log_printf(TALVO_LOG_ERROR, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)",
                   t_prompt, t_audio);
        return g;
    }
    // The audio must exactly fill the gap between prefix and suffix. For example, 10 + 100 + 5
    // must equal `t_prompt` = 115.
    if (prefix_len < 0 || suffix_len < 0 ||
        int64_t{prefix_len} + t_audio + suffix_len != t_prompt) {
        log_printf(TALVO_LOG_ERROR,
                   "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != "
                   "T_prompt(%d)",
                   prefix_len, t_audio, suffix_len, t_prompt);
        return g;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_printf(TALVO_LOG_ERROR, "canary_qwen decoder: kv_cache not initialized");
        return g;
    }
    // The cache must hold the whole prompt.
    if (kv.n_ctx < t_prompt) {
        log_printf(TALVO_LOG_ERROR, "canary_qwen decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d",
                   t_prompt, kv.n_ctx);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    // The low byte selects flash attention and the second byte selects the last position only.
    const bool flash = (flags & 0xff) != 0;
    const bool last_only = ((flags >> 8) & 0xff) != 0;
    g.ids_in = input(ctx, GGML_TYPE_I32, "dec.input_ids", {t_prompt});
    if (t_audio > 0) g.audio_in = input(ctx, GGML_TYPE_F32, "dec.audio_in", {H, t_audio});
    g.pos_in = input(ctx, GGML_TYPE_I32, "dec.positions", {t_prompt});
    // F16 mask of `t_prompt` by `t_prompt`, filled by the host.
    g.mask_in = input(ctx, GGML_TYPE_F16, "dec.attn_mask", {t_prompt, t_prompt});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPrefillGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "canary_qwen decoder: ggml_new_graph_custom failed");
        return g;
    }
    // Every id is embedded first. `splice_rows` then puts the audio rows between the first
    // `prefix_len` rows and the last `suffix_len` rows, where the locator tokens sit.
    ggml_tensor* x = causal_lm::splice_rows(ctx, ggml_get_rows(ctx, w.token_embd, g.ids_in),
                                            g.audio_in, prefix_len, suffix_len);
    g.injected = named_dump(x, "dec.audio_injected");

    const causal_lm::AttnParams ap = attn_params(hp);
    const int32_t L = static_cast<int32_t>(w.dec_layers.size());
    char name[64];
    for (int32_t il = 0; il < L; ++il) {
        int32_t lf = flash ? causal_lm::kPrefillFlash : 0;
        // Only the final layer gets the last-row flag.
        if (last_only && il + 1 == L) lf |= causal_lm::kPrefillLastRow;
        x = causal_lm::block_prefill(ctx, gf, x, decoder_layer_weights(w.dec_layers[il]), ap, kv,
                                     il, t_prompt, g.mask_in, g.pos_in, lf, 0, 1);
        if (x == nullptr) return g;
        if (il == 0) {
            g.block0 = named_dump(x, "dec.block.0.out");
            continue;
        }
        std::snprintf(name, sizeof name, "dec.block.%d.out", il);
        // Because of the `else`, when `L` = 2 layer 1 equals `L / 2`, so `block_mid` is set and
        // `block_last` stays null.
        if (il == L / 2) {
            g.block_mid = named_dump(x, name);
        } else if (il == L - 1) {
            g.block_last = named_dump(x, name);
        }
    }
    ggml_tensor* y = rms_norm(ctx, x, w.output_norm, hp.rms_norm_eps);
    g.before_head = named_dump(y, "dec.out_before_head");
    // Without `last_only`, `y` holds one column per prompt token. This view keeps only the last
    // column, so the logits are for the final position.
    if (!last_only) {
        y = ggml_cont(ctx, ggml_view_2d(ctx, y, H, 1, y->nb[1], (y->ne[1] - 1) * y->nb[1]));
    }
    // The head reuses the token embedding; the result is flattened to one vocabulary-length
    // vector.
    y = ggml_mul_mat(ctx, w.token_embd, y);
    y = ggml_reshape_1d(ctx, y, y->ne[0]);
    g.logits = named_dump(y, "dec.logits_raw.gen0");
    ggml_set_output(y);
    expand(gf, {y, g.injected, g.block0, g.block_mid, g.block_last, g.before_head});
    g.graph = gf;
    return g;
}

StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           causal_lm::KvCache& kv, int32_t n_kv, bool flash) {
    StepGraph g;
    g.n_kv = n_kv;
    // At least one cache slot is needed, and `n_kv` may not exceed the cache size.
    if (ctx == nullptr || n_kv < 1) {
        log_printf(TALVO_LOG_ERROR, "canary_qwen step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    if (kv.k == nullptr) {
        log_printf(TALVO_LOG_ERROR, "canary_qwen step: kv_cache not initialized");
        return g;
    }
    if (n_kv > kv.n_ctx) {
        log_printf(TALVO_LOG_ERROR, "canary_qwen step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv,
                   kv.n_ctx);
        return g;
    }
    g.id_in = input(ctx, GGML_TYPE_I32, "step.input_id", {1});
    g.pos_in = input(ctx, GGML_TYPE_I32, "step.position", {1});
    g.row_in = input(ctx, GGML_TYPE_I64, "step.kv_idx", {1});
    // One mask value per cached slot for the single new token.
    g.mask_in = input(ctx, GGML_TYPE_F16, "step.mask", {n_kv, 1});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "canary_qwen step: ggml_new_graph_custom failed");
        return g;
    }
    // Embeds the single input token.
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
    g.argmax = name_tensor(argmax_first(ctx, g.logits), "step.argmax");
    // Both logits and argmax are outputs, so either can be read after compute.
    ggml_set_output(g.logits);
    ggml_set_output(g.argmax);
    expand(gf, {g.argmax, g.logits});
    g.graph = gf;
    return g;
}

}  // namespace talvo::canary_qwen
