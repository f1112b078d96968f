// moss graphs: the chunk encoder, the frame-merging adaptor, and the decoder's
// single-shot prefill, prefill chunk and one-token step.
#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "arch/moss/moss.h"
#include "dump.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo::moss {
namespace {

// Every graph input goes through here: it is named so it can be looked up and filled before
// compute, and flagged as an input so its data is provided from outside.
ggml_tensor* input(ggml_context* ctx, ggml_type type, const char* name,
                   std::initializer_list<int64_t> shape) {
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(shape.size()), shape.begin());
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// The bias is optional. A null b returns the bare projection.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = f32_if_f16(ggml_mul_mat(ctx, w, x), w);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// RMS-normalises each column, then scales it by the learned weight w.
ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// Expands the output, then each tap (marked as an output while dumps are on).
void expand(ggml_cgraph* gf, ggml_tensor* out, std::initializer_list<ggml_tensor*> taps) {
    ggml_build_forward_expand(gf, out);
    for (ggml_tensor* t : taps) {
        // Taps may be null, so optional dump tensors can be passed without checks.
        if (t == nullptr) continue;
        mark_dump_output(t);
        ggml_build_forward_expand(gf, t);
    }
}

// get_rows(token_embd, ids) x keep + dense: text rows keep their embedding,
// audio rows become exactly the audio embedding.
ggml_tensor* decoder_input(ggml_context* ctx, const Weights& w, ggml_tensor* ids, ggml_tensor* keep,
                           ggml_tensor* dense, ggml_tensor** token_emb) {
    // The plain embedding is handed back through token_emb only when asked for, so that the
    // prefill graph can name it for dumps.
    ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, ids);
    if (token_emb != nullptr) *token_emb = e;
    return ggml_add(ctx, ggml_mul(ctx, e, keep), dense);
}

// The output projection reuses token_embd. The result has one entry per vocabulary row and is
// flattened to 1-D. That flattening only holds for a single input column, which is why every
// caller first cuts the hidden state down to its last row.
ggml_tensor* head(ggml_context* ctx, const Weights& w, ggml_tensor* row) {
    ggml_tensor* x = ggml_mul_mat(ctx, w.token_embd, row);
    return ggml_reshape_1d(ctx, x, x->ne[0]);
}

}  // namespace

// Drops the session's previous graph context and makes a fresh one of the given size.
talvo_status new_graph_context(MossSession& s, size_t graph_size, const char* failure_message) {
    return replace_graph_context(s.graph_ctx, graph_size, failure_message);
}

// A failure to create the scheduler is logged with the given message and reported as a backend
// error.
talvo_status ensure_scheduler(MossSession& s, const MossModel& m) {
    return talvo::ensure_scheduler(s.sched, m.backends.backends, kSchedulerGraphSize,
                                   "moss run: ggml_backend_sched_new failed",
                                   TALVO_STATUS_BACKEND_ERROR);
}

// A negative max_positions is clamped to 0 before the cast, so n_ctx_orig never wraps to a huge
// unsigned value.
causal_lm::AttnParams attn_params(const Hparams& hp) {
    causal_lm::AttnParams p;
    p.n_head = hp.dec_n_heads;
    p.n_head_kv = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    p.n_ctx_orig = static_cast<uint32_t>(std::max(hp.max_positions, 0));
    p.rms_eps = hp.rms_norm_eps;
    p.rope_base = hp.rope_theta;
    return p;
}

// Maps this model's layer fields onto the shared causal-LM block weights. The gate and up
// projections travel as the single gate_up tensor.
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

// The frame count must be positive and even, because the conv front halves it: 3000 mel frames
// give T_enc = 1500. T_enc must also fit the learned position table.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int32_t n_frames, bool flash) {
    EncoderGraph g;
    if (ctx == nullptr || n_frames < 1 || n_frames % 2 != 0) {
        log_printf(TALVO_LOG_ERROR, "moss encoder: invalid n_mel_frames=%d", n_frames);
        return g;
    }
    const int32_t T_enc = n_frames / 2;
    if (T_enc > hp.max_source_positions) {
        log_printf(TALVO_LOG_ERROR, "moss encoder: T_enc=%d exceeds max_source_positions=%d", T_enc,
                   hp.max_source_positions);
        return g;
    }
    const int64_t D = hp.enc_d_model;
    g.mel_in = input(ctx, GGML_TYPE_F32, "enc.mel.in", {n_frames, hp.num_mel_bins});
    ggml_tensor* x = prenorm::conv_front(ctx, g.mel_in, w.conv0_w, w.conv0_b, w.conv1_w,
                                         w.conv1_b);  // [D, T_enc]
    ggml_tensor* pos = w.pos_emb;
    // A shorter input takes only the first T_enc rows of the position table. At exactly the table
    // length, the full table is added unchanged.
    if (T_enc < hp.max_source_positions) pos = ggml_view_2d(ctx, pos, D, T_enc, pos->nb[1], 0);
    x = ggml_add(ctx, x, pos);
    g.pos_add = name_tensor(x, "enc.pos_add.out");

    prenorm::Options opt;
    opt.n_heads = hp.enc_n_heads;
    opt.flash = flash;
    for (size_t il = 0; il < w.enc_layers.size(); ++il) {
        x = prenorm::layer(ctx, x, w.enc_layers[il], opt);
        // A layer that fails to build returns a fully empty graph, discarding the partial one.
        if (x == nullptr) return EncoderGraph{};
        if (il == 0) {
            g.block0 = name_tensor(x, "enc.block.0.out");
        }
        // The il > 0 check keeps a single-layer encoder from giving block 0 a second, conflicting
        // name.
        if (il + 1 == w.enc_layers.size() && il > 0) {
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%zu.out", il);
            g.block_last = name_tensor(x, name);
        }
    }
    x = layer_norm_eps(ctx, x, w.final_norm_w, w.final_norm_b, 1e-5f);
    g.ln_post = name_tensor(x, "enc.ln_post.out");
    ggml_set_output(x);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kEncoderGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "moss encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    expand(gf, x, {g.ln_post, g.pos_add, g.block0, g.block_last});
    g.out = x;
    g.graph = gf;
    return g;
}

// The frame count must be a multiple of merge. Reshaping [D, T_trim] to [D*merge, T_out]
// concatenates each run of merge consecutive frames into one column. For example, D=1280, merge=4
// and 100 frames give [5120, 25]. The columns then pass through fc1, SiLU, fc2 and a mean-variance
// norm with an optional bias.
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int32_t T_trim) {
    AdaptorGraph g;
    if (ctx == nullptr || T_trim < 1 || hp.merge < 1 || T_trim % hp.merge != 0) {
        log_printf(TALVO_LOG_ERROR, "moss adaptor: invalid T_trim=%d (merge=%d)", T_trim, hp.merge);
        return g;
    }
    const int64_t D = hp.enc_d_model;
    const int32_t T_out = T_trim / hp.merge;
    g.input = input(ctx, GGML_TYPE_F32, "enc.merge.in", {D, T_trim});
    ggml_tensor* merged = ggml_cont(ctx, ggml_reshape_2d(ctx, g.input, D * hp.merge, T_out));
    g.merge_out = name_tensor(merged, "enc.merge.out");
    ggml_tensor* h = ggml_silu(ctx, linear(ctx, w.adaptor_fc1_w, w.adaptor_fc1_b, merged));
    h = linear(ctx, w.adaptor_fc2_w, w.adaptor_fc2_b, h);
    h = ggml_mul(ctx, ggml_norm(ctx, h, hp.rms_norm_eps), w.adaptor_norm_w);
    if (w.adaptor_norm_b != nullptr) h = ggml_add(ctx, h, w.adaptor_norm_b);
    g.adaptor_out = name_tensor(h, "enc.adaptor.out");
    ggml_set_output(h);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kAdaptorGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "moss adaptor: ggml_new_graph_custom failed");
        return AdaptorGraph{};
    }
    expand(gf, h, {g.merge_out});
    g.output = h;
    g.graph = gf;
    g.T_out = T_out;
    return g;
}

// The prompt must be at least one token and no longer than the cache's n_ctx. The caller fills
// ids, audio rows, keep mask, positions and the T_prompt×T_prompt F16 mask.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 causal_lm::KvCache& kv, int32_t T_prompt, bool flash,
                                 bool last_only) {
    PrefillGraph g;
    if (ctx == nullptr || T_prompt < 1) {
        log_printf(TALVO_LOG_ERROR, "moss decoder: invalid T_prompt=%d", T_prompt);
        return g;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_printf(TALVO_LOG_ERROR, "moss decoder: kv_cache not initialized");
        return g;
    }
    if (kv.n_ctx < T_prompt) {
        log_printf(TALVO_LOG_ERROR, "moss decoder: T_prompt=%d exceeds n_ctx=%d", T_prompt,
                   kv.n_ctx);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.T_prompt = T_prompt;
    g.input_ids = input(ctx, GGML_TYPE_I32, "dec.input_ids", {T_prompt});
    g.audio_dense = input(ctx, GGML_TYPE_F32, "dec.audio_dense", {H, T_prompt});
    // keep_mask has one value per token and is broadcast across the hidden size. With 0 there, an
    // audio row carries only its dense audio embedding.
    g.keep_mask = input(ctx, GGML_TYPE_F32, "dec.keep_mask", {1, T_prompt});
    g.positions = input(ctx, GGML_TYPE_I32, "dec.positions", {T_prompt});
    g.attn_mask = input(ctx, GGML_TYPE_F16, "dec.attn_mask", {T_prompt, T_prompt});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPrefillGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "moss decoder: ggml_new_graph_custom failed");
        return PrefillGraph{};
    }
    ggml_tensor* e = nullptr;
    ggml_tensor* x = decoder_input(ctx, w, g.input_ids, g.keep_mask, g.audio_dense, &e);
    g.token_emb = name_tensor(e, "dec.token_emb");
    g.audio_injected = name_tensor(x, "dec.audio_injected");
    const causal_lm::AttnParams ap = attn_params(hp);
    const size_t L = w.dec_layers.size();
    for (size_t il = 0; il < L; ++il) {
        int32_t flags = flash ? causal_lm::kPrefillFlash : 0;
        // With last_only, the final layer is flagged to produce just the last row.
        if (last_only && il + 1 == L) flags |= causal_lm::kPrefillLastRow;
        x = causal_lm::block_prefill(ctx, gf, x, decoder_layer_weights(w.dec_layers[il]), ap, kv,
                                     static_cast<int32_t>(il), T_prompt, g.attn_mask, g.positions,
                                     flags, 0, 1);
        if (x == nullptr) return PrefillGraph{};
        if (il == 0) g.block0 = name_tensor(x, "dec.block.0.out");
        if (il + 1 == L && il > 0) {
            char name[64];
            std::snprintf(name, sizeof name, "dec.block.%zu.out", il);
            g.block_last = name_tensor(x, name);
        }
    }
    x = rms_norm(ctx, x, w.output_norm, hp.rms_norm_eps);
    g.out_before_head = name_tensor(x, "dec.out_before_head");
    // Only the last token's hidden state is needed for the next-token logits. The view starts at
    // (ne1-1)*nb1, and it is skipped when only one row remains.
    if (x->ne[1] > 1) {
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, H, 1, x->nb[1], (x->ne[1] - 1) * x->nb[1]));
    }
    x = head(ctx, w, x);
    // logits and logits_raw point at the same tensor.
    g.logits = g.logits_raw = name_tensor(x, "dec.logits_raw");
    ggml_set_output(x);
    expand(
        gf, x,
        {g.logits_raw, g.token_emb, g.audio_injected, g.block0, g.block_last, g.out_before_head});
    g.graph = gf;
    return g;
}

// A chunk attends over n_kv cache rows, which must include its own T_chunk tokens, so n_kv ≥
// T_chunk and n_kv ≤ n_ctx.
ChunkGraph build_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                             causal_lm::KvCache& kv, int32_t T_chunk, int32_t n_kv, bool flash,
                             bool is_last) {
    ChunkGraph g;
    if (ctx == nullptr || T_chunk < 1 || n_kv < T_chunk) {
        log_printf(TALVO_LOG_ERROR, "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", T_chunk,
                   n_kv);
        return g;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_printf(TALVO_LOG_ERROR, "moss decoder: kv_cache not initialized");
        return g;
    }
    if (kv.n_ctx < n_kv) {
        log_printf(TALVO_LOG_ERROR, "moss decoder: max_n_kv=%d exceeds n_ctx=%d", n_kv, kv.n_ctx);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.T_chunk = T_chunk;
    g.n_kv = n_kv;
    g.input_ids = input(ctx, GGML_TYPE_I32, "dec.chunk.input_ids", {T_chunk});
    g.audio_dense = input(ctx, GGML_TYPE_F32, "dec.chunk.audio_dense", {H, T_chunk});
    g.keep_mask = input(ctx, GGML_TYPE_F32, "dec.chunk.keep_mask", {1, T_chunk});
    g.positions = input(ctx, GGML_TYPE_I32, "dec.chunk.positions", {T_chunk});
    // One I64 cache index per chunk token, filled by the caller and passed to block_chunk.
    g.kv_rows = input(ctx, GGML_TYPE_I64, "dec.chunk.kv_idx", {T_chunk});
    g.attn_mask = input(ctx, GGML_TYPE_F16, "dec.chunk.attn_mask", {n_kv, T_chunk});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPrefillGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "moss decoder: ggml_new_graph_custom failed");
        return ChunkGraph{};
    }
    ggml_tensor* x = decoder_input(ctx, w, g.input_ids, g.keep_mask, g.audio_dense, nullptr);
    const causal_lm::AttnParams ap = attn_params(hp);
    for (size_t il = 0; il < w.dec_layers.size(); ++il) {
        x = causal_lm::block_chunk(ctx, gf, x, decoder_layer_weights(w.dec_layers[il]), ap, kv,
                                   static_cast<int32_t>(il), T_chunk, n_kv, g.attn_mask,
                                   g.positions, g.kv_rows, flash);
        if (x == nullptr) return ChunkGraph{};
    }
    // Only the last chunk computes logits. Earlier chunks just run the layers, which block_chunk
    // builds onto gf with the cache, and their final hidden state is expanded so those layers are
    // still computed.
    if (is_last) {
        x = rms_norm(ctx, x, w.output_norm, hp.rms_norm_eps);
        if (x->ne[1] > 1) {
            x = ggml_cont(ctx, ggml_view_2d(ctx, x, H, 1, x->nb[1], (x->ne[1] - 1) * x->nb[1]));
        }
        x = head(ctx, w, x);
        g.logits = name_tensor(x, "dec.logits_raw");
        mark_dump_output(x);
        ggml_set_output(x);
    }
    ggml_build_forward_expand(gf, x);
    g.graph = gf;
    return g;
}

// One token at a time: the step takes a plain token embedding with no audio injection, and attends
// over n_kv cache rows through the 1-row mask.
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           causal_lm::KvCache& kv, int32_t n_kv, bool flash) {
    StepGraph g;
    if (ctx == nullptr || n_kv < 1 || kv.k == nullptr || kv.n_ctx < n_kv) {
        log_printf(TALVO_LOG_ERROR, "moss step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    g.n_kv = n_kv;
    g.input_id = input(ctx, GGML_TYPE_I32, "step.input_id", {1});
    g.position = input(ctx, GGML_TYPE_I32, "step.position", {1});
    g.kv_row = input(ctx, GGML_TYPE_I64, "step.kv_idx", {1});
    g.mask = input(ctx, GGML_TYPE_F16, "step.mask", {n_kv, 1});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepGraphSize, false);
    if (gf == nullptr) return StepGraph{};
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_id);
    const causal_lm::AttnParams ap = attn_params(hp);
    for (size_t il = 0; il < w.dec_layers.size(); ++il) {
        x = causal_lm::block_step(ctx, gf, x, decoder_layer_weights(w.dec_layers[il]), ap, kv,
                                  static_cast<int32_t>(il), n_kv, g.mask, g.position, g.kv_row,
                                  flash);
        if (x == nullptr) return StepGraph{};
    }
    x = rms_norm(ctx, x, w.output_norm, hp.rms_norm_eps);
    g.logits = name_tensor(head(ctx, w, x), "step.logits");
    mark_dump_output(g.logits);
    // argmax is the graph output. The logits are expanded too, but only marked for dumping.
    g.argmax = name_tensor(argmax_first(ctx, g.logits), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

}  // namespace talvo::moss
