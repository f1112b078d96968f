// Decoder graphs of the attention encoder-decoder families.
#include "arch/encdec/decoder.h"

#include <cmath>

#include "dump.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo::encdec {
namespace {

// Creates a 4-D tensor, names it and marks it as a graph input, so the allocator gives it its own
// buffer that the caller fills before each compute.
ggml_tensor* new_input(ggml_context* ctx, ggml_type type, int64_t n0, int64_t n1, int64_t n2,
                       int64_t n3, const char* name) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, n0, n1, n2, n3);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// ggml_mul_mat(w, x) multiplies along the shared first dimension, so a weight [in, out] on x [in,
// n] gives [out, n]; a null bias skips the add.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Marks the tensor as a graph output so its memory is not reused by later nodes and it can still
// be read after compute.
ggml_tensor* output(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    ggml_set_output(t);
    return t;
}

// q [hd, n_q, heads, B] (contiguous) over k, v [hd, n_kv, heads, B]: [H, n_q * B].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                    ggml_tensor* mask, int64_t H, bool flash) {
    // hd is the per-head width and cols counts every query column across the batch, which is the
    // column count of the [H, cols] result.
    const int64_t hd = q->ne[0];
    const int64_t cols = q->ne[1] * q->ne[3];
    // Standard scaled dot-product factor, for example hd = 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    // The flash kernel already returns [hd, heads, n_q, B], so a plain reshape merges hd and heads
    // into H per column; a null mask leaves every key visible.
    if (flash) {
        ggml_tensor* o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        request_f32_precision(o);
        return ggml_reshape_2d(ctx, o, H, cols);  // [hd, heads, n_q, B]
    }
    // Scores per head: each query column dotted with each key row, then masked and softmaxed over
    // n_kv with the same scale as the flash path.
    ggml_tensor* kq = ggml_mul_mat(ctx, k, q);  // [n_kv, n_q, heads, B]
    kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
    // V is transposed and made contiguous so the second mul_mat contracts over n_kv, the dimension
    // the softmax normalised.
    ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v));  // [n_kv, hd, heads, B]
    ggml_tensor* o = ggml_mul_mat(ctx, vt, kq);                // [hd, n_q, heads, B]
    // Moving heads next to hd makes each column's heads adjacent in memory, which the reshape to
    // [H, cols] needs.
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));      // [hd, heads, n_q, B]
    return ggml_reshape_2d(ctx, o, H, cols);
}

// Q of h [H, n] as [hd, n, heads], contiguous.
ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* q, int64_t hd, int64_t heads, int64_t n) {
    // Splits H into hd-wide heads and then swaps heads and tokens to give the [hd, n, heads]
    // layout attend expects for q; the copy makes it contiguous.
    q = ggml_reshape_3d(ctx, q, hd, heads, n);
    return ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));
}

// The three sub-layer outputs (before their residual adds) of one layer.
struct LayerTaps {
    ggml_tensor* self_attn = nullptr;
    ggml_tensor* cross_attn = nullptr;
    ggml_tensor* ffn = nullptr;
};

ggml_tensor* feed_forward(ggml_context* ctx, const DecoderSpec& spec, const DecoderLayerWeights& l,
                          ggml_tensor* x, ggml_tensor** tap = nullptr) {
    // Pre-norm feed-forward: norm, expand, activation chosen by spec.silu, project back, then a
    // residual add on the unnormalised input.
    ggml_tensor* h = layer_norm(ctx, x, l.ff_norm_w, l.ff_norm_b);
    h = linear(ctx, l.ff_in_w, l.ff_in_b, h);
    h = spec.silu ? ggml_silu(ctx, h) : ggml_relu(ctx, h);
    ggml_tensor* y = linear(ctx, l.ff_out_w, l.ff_out_b, h);
    // The tap receives the branch output before the residual add, matching LayerTaps.
    if (tap != nullptr) *tap = y;
    return ggml_add(ctx, x, y);
}

struct SelfQkv {
    ggml_tensor* q;
    ggml_tensor* k;
    ggml_tensor* v;
};

SelfQkv self_qkv(ggml_context* ctx, const DecoderLayerWeights& l, ggml_tensor* x) {
    // One shared norm output feeds all three projections, so Q, K and V come from the same
    // normalised input.
    ggml_tensor* h = layer_norm(ctx, x, l.self_norm_w, l.self_norm_b);
    return {linear(ctx, l.self_q_w, l.self_q_b, h), linear(ctx, l.self_k_w, l.self_k_b, h),
            linear(ctx, l.self_v_w, l.self_v_b, h)};
}

// The rest of a one-sequence layer after self-attention: output projection
// and residual, cross-attention, feed-forward.
ggml_tensor* layer_tail(ggml_context* ctx, const DecoderSpec& spec, const DecoderLayerWeights& l,
                        const KvCache& cache, ggml_tensor* x, ggml_tensor* attn, int layer,
                        int T_enc, bool flash, LayerTaps* taps = nullptr) {
    // Self-attention output projection and residual first; the cross block then normalises this
    // updated x, so the order of the residual adds matters.
    ggml_tensor* sa = linear(ctx, l.self_o_w, l.self_o_b, attn);
    x = ggml_add(ctx, x, sa);
    ggml_tensor* h = layer_norm(ctx, x, l.cross_norm_w, l.cross_norm_b);
    ggml_tensor* ca = cross_attention(ctx, h, cache, l.cross_q_w, l.cross_q_b, l.cross_o_w,
                                      l.cross_o_b, spec.n_heads, spec.hidden, layer, T_enc, flash);
    x = ggml_add(ctx, x, ca);
    // Without taps the same computation runs and no intermediate tensors are recorded.
    if (taps == nullptr) return feed_forward(ctx, spec, l, x);
    taps->self_attn = sa;
    taps->cross_attn = ca;
    return feed_forward(ctx, spec, l, x, &taps->ffn);
}

// Token rows + position rows, then the embedding norm.
ggml_tensor* embed(ggml_context* ctx, const DecoderWeights& w, ggml_tensor* ids, ggml_tensor* pos,
                   ggml_tensor** tok_out, ggml_tensor** pos_out) {
    // Both lookups take rows by index, so ids and pos must have the same length n and every
    // position must fall inside pos_table.
    ggml_tensor* te = ggml_get_rows(ctx, w.token_embd, ids);
    ggml_tensor* pe = ggml_get_rows(ctx, w.pos_table, pos);
    if (tok_out != nullptr) *tok_out = te;
    if (pos_out != nullptr) *pos_out = pe;
    return layer_norm(ctx, ggml_add(ctx, te, pe), w.embed_norm_w, w.embed_norm_b);
}

ggml_tensor* head(ggml_context* ctx, const DecoderWeights& w, ggml_tensor* x,
                  ggml_tensor** before) {
    // Final norm, then projection to vocabulary logits [V, n]; `before` captures the normed hidden
    // state for dumps.
    ggml_tensor* h = layer_norm(ctx, x, w.final_norm_w, w.final_norm_b);
    if (before != nullptr) *before = h;
    return linear(ctx, w.head_w, w.head_b, h);
}

// hidden must divide evenly by n_heads because every builder uses hd = hidden / n_heads; for
// example 1024 with 8 heads gives 128, while 1000 with 16 heads is refused.
bool usable(const DecoderSpec& spec, const KvCache& cache) {
    return spec.weights != nullptr && cache.k_self != nullptr && cache.v_self != nullptr &&
           cache.k_cross != nullptr && cache.v_cross != nullptr && spec.hidden > 0 &&
           spec.n_heads > 0 && spec.hidden % spec.n_heads == 0;
}

}  // namespace

void causal_mask(std::vector<float>& mask, int n_past, int n) {
    // Rows are stored query-major: query q's keys start at q * n_kv.
    const int n_kv = n_past + n;
    // A non-positive n leaves an empty mask instead of a negative size.
    mask.assign(static_cast<size_t>(n_kv) * static_cast<size_t>(n > 0 ? n : 0), 0.0f);
    for (int q = 0; q < n; ++q) {
        for (int k = 0; k < n_kv; ++k) {
            // Key k is visible to query q when k <= n_past + q; for n_past = 2 and n = 2, row 0
            // sees keys 0..2 and row 1 sees keys 0..3.
            mask[static_cast<size_t>(q) * n_kv + k] = k <= n_past + q ? 0.0f : -1e9f;
        }
    }
}

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const DecoderSpec& spec, const KvCache& cache,
                                  int T_enc) {
    // Every refusal logs and returns the record with a null graph, which callers can test for.
    CrossKvGraph g;
    if (ctx == nullptr || T_enc <= 0 || !usable(spec, cache) || T_enc > cache.t_enc) {
        log_printf(TALVO_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", spec.tag,
                   static_cast<void*>(ctx), T_enc);
        return g;
    }
    const int64_t H = spec.hidden;
    g.encoder_out = new_input(ctx, GGML_TYPE_F32, H, T_enc, 1, 1, "dec.encoder_out");
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kCrossKvGraphNodes, false);
    if (graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s cross_kv: ggml_new_graph_custom failed", spec.tag);
        return g;
    }
    // Byte offsets use the cache's element size, and ggml_cpy converts the F32 projections to the
    // cache's type.
    const size_t es = ggml_element_size(cache.k_cross);
    // Layers are packed at a stride of H * T_enc elements, not cache.t_enc, so cross_attention
    // must be given the same T_enc to find each layer; for H = 512 and T_enc = 100, layer 2 starts
    // at element 102400.
    const int64_t block = H * T_enc;
    for (size_t l = 0; l < spec.weights->layers.size(); ++l) {
        const DecoderLayerWeights& lw = spec.weights->layers[l];
        ggml_tensor* k = linear(ctx, lw.cross_k_w, lw.cross_k_b, g.encoder_out);
        ggml_tensor* v = linear(ctx, lw.cross_v_w, lw.cross_v_b, g.encoder_out);
        // Layer l's K and V go to the same offset in their two cache tensors.
        const size_t off = static_cast<size_t>(l) * static_cast<size_t>(block) * es;
        ggml_build_forward_expand(graph,
                                  ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.k_cross, block, off)));
        ggml_build_forward_expand(graph,
                                  ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.v_cross, block, off)));
    }
    g.graph = graph;
    return g;
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const DecoderSpec& spec,
                                          const KvCache& cache, int T_max, int n_seq) {
    // Unlike the single-sequence builder, refusals here return silently.
    CrossKvGraph g;
    if (ctx == nullptr || T_max <= 0 || n_seq <= 0 || !usable(spec, cache) || T_max > cache.t_enc ||
        n_seq > cache.n_seq) {
        return g;
    }
    const int64_t H = spec.hidden;
    // All sequences are padded to T_max frames; the padded frames are projected too and are hidden
    // later through the step graph's cross mask.
    g.encoder_out = new_input(ctx, GGML_TYPE_F32, H, T_max, n_seq, 1, "dec.encoder_out");
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kCrossKvBatchedGraphNodes, false);
    if (graph == nullptr) return g;
    const size_t es = ggml_element_size(cache.k_cross);
    for (size_t l = 0; l < spec.weights->layers.size(); ++l) {
        const DecoderLayerWeights& lw = spec.weights->layers[l];
        ggml_tensor* k = linear(ctx, lw.cross_k_w, lw.cross_k_b, g.encoder_out);
        ggml_tensor* v = linear(ctx, lw.cross_v_w, lw.cross_v_b, g.encoder_out);
        // Each layer holds n_seq slabs of H * T_max elements, and the stride uses the n_seq passed
        // in, so the step graph must be built with the same T_max and n_seq.
        const size_t off = static_cast<size_t>(l) * static_cast<size_t>(H * T_max * n_seq) * es;
        // Strides step one frame (H elements) and one sequence (H * T_max elements), so a [H,
        // T_max, n_seq] projection lands slab by slab.
        ggml_tensor* kd = ggml_view_3d(ctx, cache.k_cross, H, T_max, n_seq, H * es,
                                       static_cast<size_t>(H * T_max) * es, off);
        ggml_tensor* vd = ggml_view_3d(ctx, cache.v_cross, H, T_max, n_seq, H * es,
                                       static_cast<size_t>(H * T_max) * es, off);
        ggml_build_forward_expand(graph, ggml_cpy(ctx, k, kd));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, v, vd));
    }
    g.graph = graph;
    return g;
}

ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* h, const KvCache& cache,
                             ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* o_w, ggml_tensor* o_b,
                             int n_heads, int H, int layer, int T_enc, bool flash) {
    // n is the number of query columns in h.
    const int64_t hd = H / n_heads, n = h->ne[1];
    ggml_tensor* q = heads_first(ctx, linear(ctx, q_w, q_b, h), hd, n_heads, n);
    const size_t es = ggml_element_size(cache.k_cross);
    // Same packed layout as build_cross_kv_graph: layer blocks of H * T_enc elements.
    const size_t off = static_cast<size_t>(layer) * static_cast<size_t>(H) * T_enc * es;
    // Each cache row holds H values, so nb1 = H * es steps frames and nb2 = hd * es steps heads,
    // viewing the rows per head without a copy.
    ggml_tensor* k = ggml_view_3d(ctx, cache.k_cross, hd, T_enc, n_heads, H * es, hd * es, off);
    ggml_tensor* v = ggml_view_3d(ctx, cache.v_cross, hd, T_enc, n_heads, H * es, hd * es, off);
    // No mask: all T_enc frames are attended, so here T_enc has to be the real encoding length.
    return linear(ctx, o_w, o_b, attend(ctx, q, k, v, nullptr, H, flash));
}

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const DecoderSpec& spec,
                                    const KvCache& cache, int n_tokens, int n_past, int T_enc,
                                    bool argmax, bool flash) {
    DecoderGraph g;
    const int n = n_tokens;
    if (ctx == nullptr || n <= 0 || T_enc <= 0 || n_past < 0 || !usable(spec, cache) ||
        T_enc > cache.t_enc) {
        log_printf(TALVO_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                   spec.tag, static_cast<void*>(ctx), n_tokens, T_enc);
        return g;
    }
    // Keys span every cached row plus the n new ones; for n_ctx = 448, n_past = 440 and n = 10,
    // n_kv = 450 is refused.
    const int n_kv = n_past + n;
    if (n_kv > cache.n_ctx) {
        log_printf(TALVO_LOG_ERROR, "%s decoder_kv: n_kv=%d exceeds n_ctx=%d", spec.tag, n_kv,
                   cache.n_ctx);
        return g;
    }
    const DecoderWeights& w = *spec.weights;
    const int64_t H = spec.hidden, heads = spec.n_heads, hd = H / heads;
    g.token_ids = new_input(ctx, GGML_TYPE_I32, n, 1, 1, 1, "dec.token_ids");
    g.pos_ids = new_input(ctx, GGML_TYPE_I32, n, 1, 1, 1, "dec.pos_ids");
    // The embedding parts are kept as named outputs so they can be read or dumped after compute.
    ggml_tensor* x = embed(ctx, w, g.token_ids, g.pos_ids, &g.token_emb, &g.pos_emb);
    output(g.token_emb, "dec.token_emb");
    output(g.pos_emb, "dec.pos_emb");
    g.embed_norm = output(x, "dec.embed_norm");

    // A single token may see every key, so no mask is built; for n >= 2 the F32 mask filled by
    // causal_mask is cast to F16 for the attention kernels.
    ggml_tensor* mask = nullptr;
    if (n >= 2) {
        g.causal_mask = new_input(ctx, GGML_TYPE_F32, n_kv, n, 1, 1, "dec.causal_mask");
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kDecoderGraphNodes, false);
    if (graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", spec.tag);
        return g;
    }
    // Self cache layout: per layer n_ctx rows of H elements, one row per position.
    const size_t es = ggml_element_size(cache.k_self);
    for (size_t l = 0; l < w.layers.size(); ++l) {
        const DecoderLayerWeights& lw = w.layers[l];
        const auto [q, k, v] = self_qkv(ctx, lw, x);
        // layer_off is the start of layer l's n_ctx rows.
        const size_t layer_off = static_cast<size_t>(l) * static_cast<size_t>(cache.n_ctx) * H * es;
        // New K and V go to rows n_past .. n_past + n - 1.
        const size_t write_off = layer_off + static_cast<size_t>(n_past) * H * es;
        // Expanding the copies first puts them ahead of the attention nodes in graph order; those
        // nodes read the same cache memory through views, with no data edge to the copies.
        ggml_build_forward_expand(
            graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.k_self, H * n, write_off)));
        ggml_build_forward_expand(
            graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.v_self, H * n, write_off)));
        // Views rows 0 .. n_kv - 1 of this layer as [hd, n_kv, heads], cached and new positions
        // together.
        ggml_tensor* keys =
            ggml_view_3d(ctx, cache.k_self, hd, n_kv, heads, H * es, hd * es, layer_off);
        ggml_tensor* vals =
            ggml_view_3d(ctx, cache.v_self, hd, n_kv, heads, H * es, hd * es, layer_off);
        ggml_tensor* a = attend(ctx, heads_first(ctx, q, hd, heads, n), keys, vals, mask, H, flash);
        LayerTaps taps;
        x = layer_tail(ctx, spec, lw, cache, x, a, static_cast<int>(l), T_enc, flash, &taps);
        ggml_format_name(x, "dec.block.%d.out", static_cast<int>(l));
        ggml_set_output(x);
        // Every block output is a graph output, but only the first kRecordedBlocks layers keep
        // handles and sub-layer taps.
        if (l < static_cast<size_t>(kRecordedBlocks)) {
            g.blocks[l] = x;
            ggml_format_name(taps.self_attn, "dec.layer.%d.self_attn.out", static_cast<int>(l));
            ggml_format_name(taps.cross_attn, "dec.layer.%d.cross_attn.out", static_cast<int>(l));
            ggml_format_name(taps.ffn, "dec.layer.%d.ffn.out", static_cast<int>(l));
            g.self_attn_out[l] = mark_dump_output(taps.self_attn);
            g.cross_attn_out[l] = mark_dump_output(taps.cross_attn);
            g.ffn_out[l] = mark_dump_output(taps.ffn);
        }
    }
    ggml_tensor* logits = head(ctx, w, x, &g.before_head);
    output(g.before_head, "dec.out_before_head");
    g.logits_raw = output(logits, "dec.logits_raw");
    // Log-softmax keeps the order of the logits, so the argmax path skips it and takes the argmax
    // of the raw logits.
    if (!argmax && spec.log_softmax) {
        logits = ggml_log(ctx, ggml_soft_max(ctx, logits));
    }
    // With no transform the raw logits are reused rather than marked a second time.
    if (logits == g.logits_raw) {
        g.logits = g.logits_raw;
    } else {
        g.logits = output(logits, "dec.logits");
    }
    if (argmax) {
        ggml_tensor* last = logits;
        // Only the last token's column predicts the next token; for n = 3 the view starts at 2 *
        // nb[1].
        if (n > 1) {
            last = ggml_cont(ctx, ggml_view_1d(ctx, logits, logits->ne[0],
                                               static_cast<size_t>(n - 1) * logits->nb[1]));
        }
        g.argmax = output(argmax_first(ctx, last), "dec.argmax");
        ggml_build_forward_expand(graph, g.argmax);
    } else {
        ggml_build_forward_expand(graph, g.logits);
    }
    g.graph = graph;
    return g;
}

StepGraph build_step_graph(ggml_context* ctx, const DecoderSpec& spec, const KvCache& cache,
                           int max_n_kv, int T_enc, bool flash) {
    // The graph is built for a fixed window and reused across positions; each step the caller
    // supplies the token, its position, the cache row to write and a mask over the window.
    StepGraph g;
    if (ctx == nullptr || max_n_kv < 1 || T_enc < 1 || !usable(spec, cache) ||
        T_enc > cache.t_enc) {
        log_printf(TALVO_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", spec.tag,
                   max_n_kv, T_enc);
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        log_printf(TALVO_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", spec.tag,
                   max_n_kv, cache.n_ctx);
        return g;
    }
    const DecoderWeights& w = *spec.weights;
    const int64_t H = spec.hidden, heads = spec.n_heads, hd = H / heads;
    g.token_id = new_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.token_id");
    g.pos_id = new_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.pos_id");
    // An I64 row index, as ggml_set_rows takes, so the write row is a runtime input rather than an
    // offset fixed when the graph is built.
    g.kv_idx = new_input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
    g.mask = new_input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepGraphNodes, false);
    if (graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s step: ggml_new_graph_custom failed", spec.tag);
        return g;
    }
    ggml_tensor* x = embed(ctx, w, g.token_id, g.pos_id, nullptr, nullptr);
    const size_t es = ggml_element_size(cache.k_self);
    for (size_t l = 0; l < w.layers.size(); ++l) {
        const DecoderLayerWeights& lw = w.layers[l];
        const auto [q, k, v] = self_qkv(ctx, lw, x);
        const size_t layer_off = static_cast<size_t>(l) * static_cast<size_t>(cache.n_ctx) * H * es;
        // The layer's cache as [H, n_ctx] rows, the target for set_rows.
        ggml_tensor* kb = ggml_view_2d(ctx, cache.k_self, H, cache.n_ctx, H * es, layer_off);
        ggml_tensor* vb = ggml_view_2d(ctx, cache.v_self, H, cache.n_ctx, H * es, layer_off);
        // The new K and V rows are written at kv_idx before attention, in the same graph order as
        // the decoder graph's copies.
        ggml_build_forward_expand(graph,
                                  ggml_set_rows(ctx, kb, ggml_reshape_2d(ctx, k, H, 1), g.kv_idx));
        ggml_build_forward_expand(graph,
                                  ggml_set_rows(ctx, vb, ggml_reshape_2d(ctx, v, H, 1), g.kv_idx));
        // Attention reads all max_n_kv rows whatever the current position, so the mask has to hide
        // rows not yet written.
        ggml_tensor* keys =
            ggml_view_3d(ctx, cache.k_self, hd, max_n_kv, heads, H * es, hd * es, layer_off);
        ggml_tensor* vals =
            ggml_view_3d(ctx, cache.v_self, hd, max_n_kv, heads, H * es, hd * es, layer_off);
        ggml_tensor* a =
            attend(ctx, heads_first(ctx, q, hd, heads, 1), keys, vals, g.mask, H, flash);
        x = layer_tail(ctx, spec, lw, cache, x, a, static_cast<int>(l), T_enc, flash);
    }
    // Logits stay readable and the argmax gives the next token without copying V values to the
    // host.
    g.logits = output(head(ctx, w, x, nullptr), "step.logits");
    g.argmax = output(argmax_first(ctx, g.logits), "step.argmax");
    ggml_build_forward_expand(graph, g.argmax);
    g.max_n_kv = max_n_kv;
    g.graph = graph;
    return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const DecoderSpec& spec,
                                          const KvCache& cache, int max_n_kv, int T_max, int n_seq,
                                          bool flash) {
    // Refusals here do not log, except the non-flash case below.
    BatchedStepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || T_max <= 0 || n_seq <= 0 || !usable(spec, cache) ||
        max_n_kv > cache.n_ctx || T_max > cache.t_enc || n_seq > cache.n_seq) {
        return g;
    }
    // Only the flash path is built, because attend's non-flash branch does not broadcast a
    // per-sequence mask over heads and sequences.
    if (!flash) {
        log_printf(TALVO_LOG_ERROR, "%s step(batched): requires flash path", spec.tag);
        return g;
    }
    const DecoderWeights& w = *spec.weights;
    const int64_t H = spec.hidden, heads = spec.n_heads, hd = H / heads;
    const int64_t n_ctx = cache.n_ctx;
    g.token_ids = new_input(ctx, GGML_TYPE_I32, n_seq, 1, 1, 1, "step.token_ids");
    g.pos_ids = new_input(ctx, GGML_TYPE_I32, n_seq, 1, 1, 1, "step.pos_ids");
    // One write row per sequence, so sequences can be at different positions.
    g.kv_idx = new_input(ctx, GGML_TYPE_I64, 1, n_seq, 1, 1, "step.kv_idx");
    // One mask row per sequence, broadcast over heads by the flash kernel.
    g.self_mask = new_input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n_seq, "step.self_mask");
    g.cross_mask = new_input(ctx, GGML_TYPE_F16, T_max, 1, 1, n_seq, "step.cross_mask");
    // Uploaded once per decode: as an output its memory is never reused by the graph.
    ggml_set_output(g.cross_mask);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kBatchedStepGraphNodes, false);
    if (graph == nullptr) return g;
    ggml_tensor* x = embed(ctx, w, g.token_ids, g.pos_ids, nullptr, nullptr);  // [H, n_seq]
    const size_t es = ggml_element_size(cache.k_self);
    const size_t ces = ggml_element_size(cache.k_cross);
    // Turns [H, n_seq] into [hd, 1, heads, n_seq]: one query per sequence, heads split out.
    auto query = [&](ggml_tensor* q) {
        q = ggml_reshape_4d(ctx, q, hd, heads, 1, n_seq);
        return ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, 1, heads, n_seq]
    };
    for (size_t l = 0; l < w.layers.size(); ++l) {
        const DecoderLayerWeights& lw = w.layers[l];
        const auto [q, k, v] = self_qkv(ctx, lw, x);
        // Self cache per layer: n_seq slabs of n_ctx rows; for H = 512, n_ctx = 256 and n_seq = 4,
        // the layer stride is 524288 elements and the sequence stride is 131072.
        const size_t layer_off = l * static_cast<size_t>(n_ctx * n_seq * H) * es;
        const size_t seq_stride = static_cast<size_t>(H * n_ctx) * es;
        ggml_tensor* kb =
            ggml_view_3d(ctx, cache.k_self, H, n_ctx, n_seq, H * es, seq_stride, layer_off);
        ggml_tensor* vb =
            ggml_view_3d(ctx, cache.v_self, H, n_ctx, n_seq, H * es, seq_stride, layer_off);
        // Each sequence's new K row is written into its own slab at its own kv_idx entry.
        ggml_build_forward_expand(
            graph, ggml_set_rows(ctx, kb, ggml_reshape_3d(ctx, k, H, 1, n_seq), g.kv_idx));
        ggml_build_forward_expand(
            graph, ggml_set_rows(ctx, vb, ggml_reshape_3d(ctx, v, H, 1, n_seq), g.kv_idx));
        // Each sequence's first max_n_kv rows, viewed per head; the self mask hides rows past that
        // sequence's position.
        ggml_tensor* keys = ggml_view_4d(ctx, cache.k_self, hd, max_n_kv, heads, n_seq, H * es,
                                         hd * es, seq_stride, layer_off);
        ggml_tensor* vals = ggml_view_4d(ctx, cache.v_self, hd, max_n_kv, heads, n_seq, H * es,
                                         hd * es, seq_stride, layer_off);
        ggml_tensor* a = attend(ctx, query(q), keys, vals, g.self_mask, H, true);
        // Written inline rather than through layer_tail because cross-attention here needs
        // per-sequence views and a mask.
        x = ggml_add(ctx, x, linear(ctx, lw.self_o_w, lw.self_o_b, a));

        ggml_tensor* h = layer_norm(ctx, x, lw.cross_norm_w, lw.cross_norm_b);
        ggml_tensor* cq = query(linear(ctx, lw.cross_q_w, lw.cross_q_b, h));
        // Same layout as build_cross_kv_graph_batched: per layer n_seq slabs of H * T_max
        // elements.
        const size_t cross_off = l * static_cast<size_t>(T_max * n_seq * H) * ces;
        const size_t cross_seq = static_cast<size_t>(H * T_max) * ces;
        ggml_tensor* ck = ggml_view_4d(ctx, cache.k_cross, hd, T_max, heads, n_seq, H * ces,
                                       hd * ces, cross_seq, cross_off);
        ggml_tensor* cv = ggml_view_4d(ctx, cache.v_cross, hd, T_max, heads, n_seq, H * ces,
                                       hd * ces, cross_seq, cross_off);
        // The cross mask hides each sequence's padded frames beyond its own encoding length.
        ggml_tensor* c = attend(ctx, cq, ck, cv, g.cross_mask, H, true);
        x = ggml_add(ctx, x, linear(ctx, lw.cross_o_w, lw.cross_o_b, c));
        x = feed_forward(ctx, spec, lw, x);
    }
    g.logits = output(head(ctx, w, x, nullptr), "step.logits");
    // One argmax per sequence column of the [V, n_seq] logits.
    g.argmax = output(argmax_first(ctx, g.logits), "step.argmax");
    ggml_build_forward_expand(graph, g.argmax);
    g.max_n_kv = max_n_kv;
    g.n_seq = n_seq;
    g.graph = graph;
    return g;
}

}  // namespace talvo::encdec
