/*
 * Builds the ggml graphs of a decoder with rotary positions that attends to cached encoder rows.
 * There are four graphs: one writes each layer's cross keys and values into the cache, one runs a
 * pass over n tokens after n_past cached ones, and two run single-token steps for one sequence or
 * for n_seq sequences. All of them share one layer body. That body is pre-norm self-attention with
 * rotated queries and keys, whose new rows are written into the self cache and then read back over
 * the window, followed by cross-attention on the cached rows and a gated SiLU feed-forward. Each
 * cache tensor holds, per layer, n_seq blocks of rows of d values. The cross graph therefore has
 * to run before any decoder graph reads those rows.
 */
#include "graph/rotary_decoder.h"

#include <cmath>
#include <cstdio>

#include "dump.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo {

// Truncates head_dim x factor and clears the low bit so the rotated part holds whole pairs. For
// example, 64 x 0.5 gives 32, and 50 x 0.3 gives 15, which becomes 14.
int64_t rotary_dims(int64_t head_dim, float factor) {
    const int64_t n = static_cast<int64_t>(static_cast<double>(head_dim) * factor);
    return n & ~static_cast<int64_t>(1);
}

// Rounds up to a multiple: 80 with 64 gives 128, while a multiple below 1 leaves head_dim
// unchanged.
int64_t padded_head_dim(int64_t head_dim, int64_t multiple) {
    if (multiple < 1) return head_dim;
    return (head_dim + multiple - 1) / multiple * multiple;
}

// Mode 0 rotates adjacent pairs among the first n_rot values of each head by the angle pos x
// theta^(-2i/n_rot), and values past n_rot pass through. With freq_scale 1 and ext_factor 0 the
// positions are not rescaled.
ggml_tensor* rotary_positions(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, int64_t n_rot,
                              float theta) {
    return ggml_rope_ext(ctx, x, pos, nullptr, static_cast<int>(n_rot), 0, 0, theta, 1.0f, 0.0f,
                         1.0f, 32.0f, 1.0f);
}

// Splits the projected rows [D_out, T] into heads of D_out / n_heads values: [hd, H, T].
ggml_tensor* project_heads(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int64_t n_heads) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    return ggml_reshape_3d(ctx, y, y->ne[0] / n_heads, n_heads, y->ne[1]);
}

ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* x) {
    return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
}

// Expects q, k and v as [hd, T, H, B]. The scale is taken from the real hd before any padding.
// Padding with zeros adds nothing to q·k, and the extra output columns are zero and cut off below.
// For example, hd = 80 with hp = 128 appends 48 zeros per head.
ggml_tensor* attention_core(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                            ggml_tensor* mask, int64_t hp, bool flash) {
    const int64_t hd = q->ne[0], Tq = q->ne[1], H = q->ne[2], B = q->ne[3];
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    if (hp > hd) {
        auto pad = [&](ggml_tensor* t) {
            return ggml_pad(ctx, ggml_cont(ctx, t), static_cast<int>(hp - hd), 0, 0, 0);
        };
        q = pad(q);
        k = pad(k);
        v = pad(v);
    }
    ggml_tensor* o = nullptr;  // [hp, H, Tq, B]
    if (flash) {
        o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
    } else {
        // kq is [Tk, Tq, H, B]. v is permuted to [Tk, hp, H, B] so the product sums over keys, and
        // the final permute yields the flash layout [hp, H, Tq, B].
        ggml_tensor* kq = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, hp, H, B]
        o = ggml_permute(ctx, ggml_mul_mat(ctx, vt, kq), 0, 2, 1, 3);
    }
    if (hp > hd) {
        // Keeps the first hd values of every row by reusing the unpadded view's strides. The copy
        // below then makes it mergeable into [hd x H, Tq x B].
        o = ggml_view_4d(ctx, o, hd, o->ne[1], o->ne[2], o->ne[3], o->nb[1], o->nb[2], o->nb[3], 0);
    }
    return ggml_reshape_2d(ctx, ggml_cont(ctx, o), hd * H, Tq * B);
}

// fc1 yields 2F values per token. The first F form the value half and the second F the gate, so
// the output is fc2(silu(gate) x value) plus the bias.
ggml_tensor* gated_silu_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w,
                            ggml_tensor* fc1_b, ggml_tensor* fc2_w, ggml_tensor* fc2_b) {
    ggml_tensor* h = ggml_add(ctx, ggml_mul_mat(ctx, fc1_w, x), fc1_b);  // [2F, T]
    const int64_t F = h->ne[0] / 2, T = h->ne[1];
    ggml_tensor* a = ggml_view_2d(ctx, h, F, T, h->nb[1], 0);
    ggml_tensor* g = ggml_view_2d(ctx, h, F, T, h->nb[1], static_cast<size_t>(F) * h->nb[0]);
    ggml_tensor* y = ggml_mul(ctx, ggml_silu(ctx, ggml_cont(ctx, g)), ggml_cont(ctx, a));
    return ggml_add(ctx, ggml_mul_mat(ctx, fc2_w, y), fc2_b);
}

namespace {

// Marking the tensor as an input makes the scheduler give it memory that the host can fill before
// compute.
ggml_tensor* new_input(ggml_context* ctx, ggml_type type, int64_t n0, int64_t n1, int64_t n2,
                       int64_t n3, const char* name) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, n0, n1, n2, n3);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Checks every required pointer and dimension, and also that d splits evenly into heads.
bool usable(const RotaryDecoderSpec& spec, const DecoderCacheView& cache) {
    return spec.token_embd != nullptr && spec.layers != nullptr && spec.final_norm != nullptr &&
           spec.head != nullptr && spec.d > 0 && spec.n_heads > 0 && spec.d % spec.n_heads == 0 &&
           cache.k_self != nullptr && cache.v_self != nullptr && cache.k_cross != nullptr &&
           cache.v_cross != nullptr && cache.n_ctx > 0 && cache.cross_rows > 0 && cache.n_seq > 0;
}

// [hd, H, n*S] heads (rotated or not) as attention queries [hd, n, H, S].
ggml_tensor* queries(ggml_context* ctx, ggml_tensor* q, int64_t n, int64_t S) {
    // Splits the token axis n x S into n tokens of S sequences, then moves the tokens ahead of the
    // heads.
    q = ggml_reshape_4d(ctx, q, q->ne[0], q->ne[1], n, S);
    return ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));
}

// Rows 0..rows-1 of sequences 0..S-1 of one layer's block of `t` (row stride
// d, `per_seq` rows per sequence, `seqs` sequences per layer) as [hd, rows, H, S].
ggml_tensor* head_rows(ggml_context* ctx, ggml_tensor* t, const RotaryDecoderSpec& spec,
                       int64_t seqs, int64_t layer, int64_t per_seq, int64_t rows, int64_t S) {
    // The strides are one row per key, hd values between heads inside a row, and per_seq rows
    // between sequences. The layer's block starts after layer x seqs sequences: with seqs 4 and
    // per_seq 448, layer 2 begins at row 3584.
    const size_t es = ggml_element_size(t);
    const int64_t d = spec.d, hd = d / spec.n_heads;
    const size_t row = static_cast<size_t>(d) * es;
    const size_t seq = static_cast<size_t>(per_seq) * row;
    return ggml_view_4d(ctx, t, hd, rows, spec.n_heads, S, row, static_cast<size_t>(hd) * es, seq,
                        static_cast<size_t>(layer * seqs) * seq);
}

// Self-attention keys and values of x [d, n*S] at positions pos (rotated
// keys); `write` puts them into the cache before they are read back.
struct SelfKv {
    ggml_tensor* q;  // [hd, H, n*S], rotated
    ggml_tensor* k;
    ggml_tensor* v;
};

SelfKv self_kv(ggml_context* ctx, const RotaryDecoderSpec& spec, const RotaryDecoderLayerWeights& l,
               ggml_tensor* x, ggml_tensor* pos) {
    // q and k are rotated by the same positions, while v is projected without rotation. The norm
    // here has no bias.
    ggml_tensor* h = layer_norm(ctx, x, l.norm_self, nullptr);
    ggml_tensor* q = rotary_positions(ctx, project_heads(ctx, l.self_q, h, spec.n_heads), pos,
                                      spec.n_rot, spec.theta);
    ggml_tensor* k = rotary_positions(ctx, project_heads(ctx, l.self_k, h, spec.n_heads), pos,
                                      spec.n_rot, spec.theta);
    return {q, k, project_heads(ctx, l.self_v, h, spec.n_heads)};
}

// What follows self-attention: output projection and residual, cross-
// attention with its residual, the gated feed-forward with its residual.
ggml_tensor* layer_tail(ggml_context* ctx, const RotaryDecoderSpec& spec,
                        const DecoderCacheView& cache, const RotaryDecoderLayerWeights& l,
                        ggml_tensor* x, ggml_tensor* attn, int layer, int T, int n_seq,
                        ggml_tensor* cross_mask, bool flash) {
    // attn arrives as [hd x H, n x S]. The cross-attention then reads x after the self-attention
    // residual has been added.
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, l.self_out, attn));
    x = ggml_add(
        ctx, x, rotary_cross_attention(ctx, spec, cache, l, x, layer, T, n_seq, cross_mask, flash));
    ggml_tensor* h = layer_norm(ctx, x, l.norm_ffn, nullptr);
    return ggml_add(ctx, x, gated_silu_ffn(ctx, h, l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b));
}

// `before` receives the normalised hidden state that the head projects.
ggml_tensor* logits_of(ggml_context* ctx, const RotaryDecoderSpec& spec, ggml_tensor* x,
                       ggml_tensor** before) {
    ggml_tensor* h = layer_norm(ctx, x, spec.final_norm, nullptr);
    if (before != nullptr) *before = h;
    return ggml_mul_mat(ctx, spec.head, h);
}

// Output tensors keep their memory after compute, so their values can be read back.
ggml_tensor* output(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    ggml_set_output(t);
    return t;
}

}  // namespace

RotaryCrossKvGraph build_rotary_cross_kv_graph(ggml_context* ctx, const RotaryDecoderSpec& spec,
                                               const DecoderCacheView& cache, int T, int n_seq,
                                               const char* input_name) {
    RotaryCrossKvGraph g;
    // T must fit the cache's cross rows, and n_seq must fit its sequences.
    if (ctx == nullptr || T <= 0 || n_seq <= 0 || !usable(spec, cache) || T > cache.cross_rows ||
        n_seq > cache.n_seq) {
        return g;
    }
    const int64_t d = spec.d;
    // Holds d x T values for each of the n_seq sequences; the host uploads it once the graph is
    // allocated.
    g.encoder_out = new_input(ctx, GGML_TYPE_F32, d, T, n_seq, 1, input_name);
    ggml_cgraph* graph = ggml_new_graph_custom(
        ctx, n_seq > 1 ? kRotaryCrossKvBatchedNodes : kRotaryCrossKvNodes, false);
    if (graph == nullptr) return g;
    const size_t es = ggml_element_size(cache.k_cross);
    const size_t row = static_cast<size_t>(d) * es;
    const size_t seq = static_cast<size_t>(cache.cross_rows) * row;
    for (size_t il = 0; il < spec.layers->size(); ++il) {
        const RotaryDecoderLayerWeights& l = (*spec.layers)[il];
        // Layer il's block starts after il x n_seq sequences of cross_rows rows each. Within each
        // sequence only the first T rows are written.
        const size_t off = il * static_cast<size_t>(cache.n_seq) * seq;
        // Cross keys and values are plain projections of the encoder output, with no rotation or
        // bias.
        ggml_tensor* k = ggml_mul_mat(ctx, l.cross_k, g.encoder_out);
        ggml_tensor* v = ggml_mul_mat(ctx, l.cross_v, g.encoder_out);
        ggml_build_forward_expand(
            graph, ggml_cpy(ctx, k, ggml_view_3d(ctx, cache.k_cross, d, T, n_seq, row, seq, off)));
        ggml_build_forward_expand(
            graph, ggml_cpy(ctx, v, ggml_view_3d(ctx, cache.v_cross, d, T, n_seq, row, seq, off)));
    }
    g.graph = graph;
    return g;
}

ggml_tensor* rotary_cross_attention(ggml_context* ctx, const RotaryDecoderSpec& spec,
                                    const DecoderCacheView& cache,
                                    const RotaryDecoderLayerWeights& l, ggml_tensor* x, int layer,
                                    int T, int n_seq, ggml_tensor* mask, bool flash) {
    ggml_tensor* h = layer_norm(ctx, x, l.norm_cross, nullptr);
    // x holds n tokens for each of the n_seq sequences, so n = x->ne[1] / n_seq. For example, 3
    // sequences of one token give n = 1.
    const int64_t n = x->ne[1] / n_seq;
    ggml_tensor* q = queries(ctx, project_heads(ctx, l.cross_q, h, spec.n_heads), n, n_seq);
    // Reads the first T cross rows of each sequence. A non-null mask [T, 1, 1, S] can hide the
    // padded ones.
    ggml_tensor* k =
        head_rows(ctx, cache.k_cross, spec, cache.n_seq, layer, cache.cross_rows, T, n_seq);
    ggml_tensor* v =
        head_rows(ctx, cache.v_cross, spec, cache.n_seq, layer, cache.cross_rows, T, n_seq);
    return ggml_mul_mat(ctx, l.cross_out, attention_core(ctx, q, k, v, mask, spec.head_pad, flash));
}

RotaryDecoderGraph build_rotary_decoder_graph(ggml_context* ctx, const RotaryDecoderSpec& spec,
                                              const DecoderCacheView& cache, int n_tokens,
                                              int n_past, int T_enc, bool argmax, bool flash) {
    RotaryDecoderGraph g;
    const int n = n_tokens;
    if (ctx == nullptr || n <= 0 || T_enc <= 0 || n_past < 0 || !usable(spec, cache) ||
        T_enc > cache.cross_rows) {
        log_printf(TALVO_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                   spec.tag, static_cast<void*>(ctx), n_tokens, T_enc);
        return g;
    }
    // The new tokens follow the cached ones, so n_past 10 with 3 tokens needs 13 rows in the
    // window.
    const int64_t n_kv = static_cast<int64_t>(n_past) + n;
    if (n_kv > cache.n_ctx) {
        log_printf(TALVO_LOG_ERROR, "%s decoder_kv: n_kv=%d exceeds n_ctx=%d", spec.tag,
                   static_cast<int>(n_kv), static_cast<int>(cache.n_ctx));
        return g;
    }
    // Dumps are kept for the first pass only.
    auto dump = [&](ggml_tensor* t, const char* name) {
        name_tensor(t, name);
        return n_past == 0 ? mark_dump_output(t) : t;
    };
    const int64_t d = spec.d;
    g.token_ids = new_input(ctx, GGML_TYPE_I32, n, 1, 1, 1, "dec.token_ids");
    g.pos_ids = new_input(ctx, GGML_TYPE_I32, n, 1, 1, 1, "dec.pos_ids");
    ggml_tensor* mask = nullptr;
    // A single token attends to every row in the window, so a causal mask is only built for two or
    // more tokens.
    if (n >= 2) {
        g.causal_mask = new_input(ctx, GGML_TYPE_F32, n_kv, n, 1, 1, "dec.causal_mask");
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kRotaryDecoderNodes, false);
    if (graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", spec.tag);
        return g;
    }
    g.token_emb = dump(ggml_get_rows(ctx, spec.token_embd, g.token_ids), "dec.token_emb");
    // No position embedding: positions enter through the rotary encoding only.
    g.embed_sum = dump(ggml_scale(ctx, g.token_emb, 1.0f), "dec.embed_sum");
    ggml_tensor* x = g.embed_sum;
    const size_t es = ggml_element_size(cache.k_self);
    char name[64];
    for (size_t il = 0; il < spec.layers->size(); ++il) {
        const RotaryDecoderLayerWeights& l = (*spec.layers)[il];
        const SelfKv kv = self_kv(ctx, spec, l, x, g.pos_ids);
        // The new rows start at row n_past of sequence 0 of layer il. With d = 4, n_seq = 2, n_ctx
        // = 8, 2-byte elements, il = 1 and n_past = 3, the offset is (16 + 3) x 8 = 152 bytes.
        const size_t off =
            (il * static_cast<size_t>(cache.n_seq * cache.n_ctx) + static_cast<size_t>(n_past)) *
            static_cast<size_t>(d) * es;
        // These copies are expanded before the final output, so they come earlier in the node
        // order than the attention that reads the same rows.
        ggml_build_forward_expand(graph,
                                  ggml_cpy(ctx, kv.k, ggml_view_1d(ctx, cache.k_self, d * n, off)));
        ggml_build_forward_expand(graph,
                                  ggml_cpy(ctx, kv.v, ggml_view_1d(ctx, cache.v_self, d * n, off)));
        const int layer = static_cast<int>(il);
        // Reads rows 0..n_kv-1 of sequence 0, which are the cached rows followed by the ones just
        // written.
        ggml_tensor* keys =
            head_rows(ctx, cache.k_self, spec, cache.n_seq, layer, cache.n_ctx, n_kv, 1);
        ggml_tensor* vals =
            head_rows(ctx, cache.v_self, spec, cache.n_seq, layer, cache.n_ctx, n_kv, 1);
        ggml_tensor* a =
            attention_core(ctx, queries(ctx, kv.q, n, 1), keys, vals, mask, spec.head_pad, flash);
        // One sequence with no cross mask, so all T_enc encoder rows are visible.
        x = layer_tail(ctx, spec, cache, l, x, a, layer, T_enc, 1, nullptr, flash);
        std::snprintf(name, sizeof name, "dec.block.%d.out", layer);
        g.blocks.push_back(dump(x, name));
    }
    ggml_tensor* logits = logits_of(ctx, spec, x, &g.before_head);
    dump(g.before_head, "dec.out_before_head");
    g.logits_raw = mark_dump_output(name_tensor(logits, "dec.logits_raw"));
    if (argmax) {
        ggml_tensor* last = logits;
        // Only the last token's row is ranked: with n = 3 the view starts at 2 x nb[1].
        if (n > 1) {
            last = ggml_cont(ctx, ggml_view_1d(ctx, logits, logits->ne[0],
                                               static_cast<size_t>(n - 1) * logits->nb[1]));
        }
        g.argmax = output(argmax_first(ctx, last), "dec.argmax");
        g.final = g.argmax;
    } else {
        // Log-probabilities for every token row.
        g.logits = output(ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits");
        g.final = g.logits;
    }
    ggml_build_forward_expand(graph, g.final);
    g.graph = graph;
    return g;
}

RotaryStepGraph build_rotary_step_graph(ggml_context* ctx, const RotaryDecoderSpec& spec,
                                        const DecoderCacheView& cache, int n_kv, int T_enc,
                                        bool flash) {
    RotaryStepGraph g;
    if (ctx == nullptr || n_kv <= 0 || T_enc <= 0 || !usable(spec, cache) ||
        T_enc > cache.cross_rows) {
        log_printf(TALVO_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", spec.tag, n_kv,
                   T_enc);
        return g;
    }
    if (n_kv > cache.n_ctx) {
        log_printf(TALVO_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", spec.tag,
                   n_kv, static_cast<int>(cache.n_ctx));
        return g;
    }
    g.token_ids = new_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.token_id");
    g.pos_ids = new_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.pos_id");
    // The target row comes in at run time as an I64 index. The same graph can therefore write any
    // row below n_ctx and be reused across the steps of one window.
    g.kv_idx = new_input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
    // An additive F16 mask over the n_kv rows that are read.
    g.self_mask = new_input(ctx, GGML_TYPE_F16, n_kv, 1, 1, 1, "step.mask");
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kRotaryStepNodes, false);
    if (graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s step: ggml_new_graph_custom failed", spec.tag);
        return g;
    }
    const int64_t d = spec.d;
    const size_t es = ggml_element_size(cache.k_self);
    ggml_tensor* x = ggml_get_rows(ctx, spec.token_embd, g.token_ids);
    for (size_t il = 0; il < spec.layers->size(); ++il) {
        const RotaryDecoderLayerWeights& l = (*spec.layers)[il];
        const SelfKv kv = self_kv(ctx, spec, l, x, g.pos_ids);
        // The view covers all n_ctx rows of sequence 0 in layer il. Only rows 0..n_kv-1 are read
        // below, so a row written at or past n_kv is not seen on this step.
        const size_t off = il * static_cast<size_t>(cache.n_seq * cache.n_ctx * d) * es;
        const size_t row = static_cast<size_t>(d) * es;
        ggml_tensor* kb = ggml_view_2d(ctx, cache.k_self, d, cache.n_ctx, row, off);
        ggml_tensor* vb = ggml_view_2d(ctx, cache.v_self, d, cache.n_ctx, row, off);
        ggml_build_forward_expand(
            graph, ggml_set_rows(ctx, kb, ggml_reshape_2d(ctx, kv.k, d, 1), g.kv_idx));
        ggml_build_forward_expand(
            graph, ggml_set_rows(ctx, vb, ggml_reshape_2d(ctx, kv.v, d, 1), g.kv_idx));
        const int layer = static_cast<int>(il);
        ggml_tensor* keys =
            head_rows(ctx, cache.k_self, spec, cache.n_seq, layer, cache.n_ctx, n_kv, 1);
        ggml_tensor* vals =
            head_rows(ctx, cache.v_self, spec, cache.n_seq, layer, cache.n_ctx, n_kv, 1);
        ggml_tensor* a = attention_core(ctx, queries(ctx, kv.q, 1, 1), keys, vals, g.self_mask,
                                        spec.head_pad, flash);
        x = layer_tail(ctx, spec, cache, l, x, a, layer, T_enc, 1, nullptr, flash);
    }
    g.logits = output(logits_of(ctx, spec, x, nullptr), "step.logits");
    g.argmax = output(argmax_first(ctx, g.logits), "step.argmax");
    ggml_build_forward_expand(graph, g.argmax);
    g.n_kv = n_kv;
    g.n_seq = 1;
    g.graph = graph;
    return g;
}

RotaryStepGraph build_rotary_step_graph_batched(ggml_context* ctx, const RotaryDecoderSpec& spec,
                                                const DecoderCacheView& cache, int n_kv, int T_max,
                                                int n_seq, bool flash) {
    RotaryStepGraph g;
    if (ctx == nullptr || n_kv <= 0 || T_max <= 0 || n_seq <= 0 || !usable(spec, cache) ||
        n_kv > cache.n_ctx || T_max > cache.cross_rows || n_seq > cache.n_seq) {
        return g;
    }
    // Only the flash path is built here; without it an empty record comes back after the message.
    if (!flash) {
        log_printf(TALVO_LOG_ERROR, "%s step(batched): requires flash path", spec.tag);
        return g;
    }
    g.token_ids = new_input(ctx, GGML_TYPE_I32, n_seq, 1, 1, 1, "step.token_ids");
    g.pos_ids = new_input(ctx, GGML_TYPE_I32, n_seq, 1, 1, 1, "step.pos_ids");
    // One write index per sequence, with a separate self mask and cross mask for each sequence.
    g.kv_idx = new_input(ctx, GGML_TYPE_I64, 1, n_seq, 1, 1, "step.kv_idx");
    g.self_mask = new_input(ctx, GGML_TYPE_F16, n_kv, 1, 1, n_seq, "step.self_mask");
    g.cross_mask = new_input(ctx, GGML_TYPE_F16, T_max, 1, 1, n_seq, "step.cross_mask");
    // Uploaded once per decode: as an output its memory is never reused by the graph.
    ggml_set_output(g.cross_mask);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kRotaryBatchedStepNodes, false);
    if (graph == nullptr) return g;
    const int64_t d = spec.d, S = n_seq;
    const size_t es = ggml_element_size(cache.k_self);
    const size_t row = static_cast<size_t>(d) * es;
    const size_t seq = static_cast<size_t>(cache.n_ctx) * row;
    ggml_tensor* x = ggml_get_rows(ctx, spec.token_embd, g.token_ids);  // [d, S]
    for (size_t il = 0; il < spec.layers->size(); ++il) {
        const RotaryDecoderLayerWeights& l = (*spec.layers)[il];
        const SelfKv kv = self_kv(ctx, spec, l, x, g.pos_ids);
        // Views the S sequences of layer il. set_rows writes each sequence's one new row at that
        // sequence's own index.
        const size_t off = il * static_cast<size_t>(cache.n_seq) * seq;
        ggml_tensor* kb = ggml_view_3d(ctx, cache.k_self, d, cache.n_ctx, S, row, seq, off);
        ggml_tensor* vb = ggml_view_3d(ctx, cache.v_self, d, cache.n_ctx, S, row, seq, off);
        ggml_build_forward_expand(
            graph, ggml_set_rows(ctx, kb, ggml_reshape_3d(ctx, kv.k, d, 1, S), g.kv_idx));
        ggml_build_forward_expand(
            graph, ggml_set_rows(ctx, vb, ggml_reshape_3d(ctx, kv.v, d, 1, S), g.kv_idx));
        const int layer = static_cast<int>(il);
        ggml_tensor* keys =
            head_rows(ctx, cache.k_self, spec, cache.n_seq, layer, cache.n_ctx, n_kv, S);
        ggml_tensor* vals =
            head_rows(ctx, cache.v_self, spec, cache.n_seq, layer, cache.n_ctx, n_kv, S);
        // One query per sequence, each attending to the first n_kv rows of its own sequence.
        ggml_tensor* a = attention_core(ctx, queries(ctx, kv.q, 1, S), keys, vals, g.self_mask,
                                        spec.head_pad, true);
        // The cross mask hides each sequence's padded encoder frames up to T_max.
        x = layer_tail(ctx, spec, cache, l, x, a, layer, T_max, n_seq, g.cross_mask, true);
    }
    g.logits = output(logits_of(ctx, spec, x, nullptr), "step.logits");
    // The logits are [vocab, S], so the first-maximum argmax gives one token id per sequence.
    g.argmax = output(argmax_first(ctx, g.logits), "step.argmax");
    ggml_build_forward_expand(graph, g.argmax);
    g.n_kv = n_kv;
    g.n_seq = n_seq;
    g.graph = graph;
    return g;
}

}  // namespace talvo
