/*
 * Builds the ggml graph of one conformer layer, the self-conditioning step and an unmasked
 * windowed attention. conformer_layer chains a half-step feed-forward, the Shaw block attention
 * added as a residual, conv_module, a second half-step feed-forward and a final layer norm. After
 * each stage it hands the running tensor to the optional tap. With stride 2 the residual is
 * averaged over frame pairs so that it matches the shorter convolution output.
 */
#include "arch/granite_conformer/conformer_layer.h"

#include <cmath>

#include "graph/ops.h"

namespace talvo::granite_conformer {

namespace {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = f32_if_f16(ggml_mul_mat(ctx, w, x), w);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Either the tap or its function may be null; then the stage goes unreported.
void report(const conformer::TapCallback* tap, const char* point, ggml_tensor* t) {
    if (tap != nullptr && tap->fn != nullptr) tap->fn(tap->user_data, point, t);
}

// LN, pointwise 1, GLU (first half the value), frame mask, depthwise along
// time, folded batch norm, SiLU, pointwise 2: [H, T', B].
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                         const LayerGeometry& g) {
    const int64_t B = x->ne[2];
    ggml_tensor* h = layer_norm_eps(ctx, x, w.conv_norm_w, w.conv_norm_b, g.eps);
    h = linear(ctx, w.pw1_w, w.pw1_b, h);  // [2E, T, B]
    const int64_t E = h->ne[0] / 2;
    const int64_t T = h->ne[1];
    // GLU split: value is the first E rows of each frame and gate the next E, offset by E
    // elements. Both keep h's strides, so they are copied contiguous before the multiply.
    ggml_tensor* value = ggml_view_3d(ctx, h, E, T, B, h->nb[1], h->nb[2], 0);
    ggml_tensor* gate = ggml_view_3d(ctx, h, E, T, B, h->nb[1], h->nb[2], E * ggml_element_size(h));
    h = ggml_mul(ctx, ggml_cont(ctx, value), ggml_sigmoid(ctx, ggml_cont(ctx, gate)));
    // Frames outside each utterance become zero, so the depthwise kernel reads zeros there.
    if (g.frame_mask != nullptr) h = ggml_mul(ctx, h, g.frame_mask);

    h = ggml_cont(ctx, ggml_transpose(ctx, h));  // [T, E, B]
    const int K = static_cast<int>(w.dw_w->ne[0]);
    // For odd K at stride 1 this keeps the length; e.g. K = 15 gives pad 7.
    const int pad = (K - 1) / 2;
    if (g.dw_direct) {
        ggml_tensor* k4 = ggml_reshape_4d(ctx, w.dw_w, K, 1, 1, E);
        h = conv2d_dw_direct(ctx, k4, ggml_reshape_4d(ctx, h, T, 1, E, B), g.stride, 1, pad, 0, 1,
                             1);
        h = ggml_reshape_3d(ctx, h, h->ne[0], E, B);
    } else {
        h = conv1d_dw(ctx, w.dw_w, h, g.stride, pad, 1);
    }
    // With stride 2 and odd T the convolution can yield one extra frame: T = 9, K = 15, pad 7
    // gives (9 + 14 - 15) / 2 + 1 = 5 against T_out = 4, so the view keeps the first 4 to match
    // the pooled residual.
    const int64_t T_out = T / g.stride;
    if (h->ne[0] != T_out) {
        h = ggml_view_3d(ctx, h, T_out, E, B, h->nb[1], h->nb[2], 0);
    }
    h = channel_affine(ctx, h, w.bn_scale, w.bn_shift);
    h = ggml_silu(ctx, h);
    h = ggml_cont(ctx, ggml_transpose(ctx, h));  // [E, T', B]
    return linear(ctx, w.pw2_w, w.pw2_b, h);
}

}  // namespace

ggml_tensor* conformer_layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                             const LayerGeometry& g, const conformer::TapCallback* tap) {
    x = conformer::half_step_ffn(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2,
                                 w.ff1_b2);
    report(tap, "post_ff1", x);
    ggml_tensor* a = shaw_block_attn(ctx, x, g.zero_pad, g.block_mask, w.attn, g.n_head, g.head_dim,
                                     g.eps, g.ctx, g.n_blocks, g.T, g.pos_rows);
    // A null from the attention block ends the layer with null.
    if (a == nullptr) return nullptr;
    x = ggml_add(ctx, x, a);
    report(tap, "post_attn", x);

    ggml_tensor* y = conv_module(ctx, x, w, g);
    // Frame t becomes the mean of frames 2t and 2t + 1, read through doubled row strides. An odd
    // last frame is dropped, so T = 9 yields 4 frames.
    if (g.stride == 2) {
        const int64_t half = x->ne[1] / 2;
        ggml_tensor* even =
            ggml_view_3d(ctx, x, x->ne[0], half, x->ne[2], 2 * x->nb[1], x->nb[2], 0);
        ggml_tensor* odd =
            ggml_view_3d(ctx, x, x->ne[0], half, x->ne[2], 2 * x->nb[1], x->nb[2], x->nb[1]);
        x = ggml_scale(ctx, ggml_add(ctx, ggml_cont(ctx, even), odd), 0.5f);
    }
    x = ggml_add(ctx, x, y);
    report(tap, "post_conv", x);

    x = conformer::half_step_ffn(ctx, x, w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1, w.ff2_w2,
                                 w.ff2_b2);
    report(tap, "post_ff2", x);
    x = layer_norm_eps(ctx, x, w.out_norm_w, w.out_norm_b, g.eps);
    report(tap, "out", x);
    return x;
}

// The softmax probabilities of the CTC head pass through the bypass projection back into x. All
// four tensors are returned, so callers can read the logits and probabilities as well.
SelfCondition self_condition(ggml_context* ctx, ggml_tensor* x, ggml_tensor* ctc_w,
                             ggml_tensor* ctc_b, ggml_tensor* bypass_w, ggml_tensor* bypass_b) {
    SelfCondition r;
    r.logits = linear(ctx, ctc_w, ctc_b, x);
    r.probs = ggml_soft_max(ctx, r.logits);
    r.injection = linear(ctx, bypass_w, bypass_b, r.probs);
    r.out = ggml_add(ctx, x, r.injection);
    return r;
}

ggml_tensor* window_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                              int32_t n_head) {
    const int64_t P = q->ne[0];
    const int64_t hd = P / n_head;
    const int64_t n_q = q->ne[1], n_k = k->ne[1], n_w = q->ne[2];
    // [hd, n, H, n_w] per head.
    ggml_tensor* qh = ggml_cont(
        ctx,
        ggml_permute(ctx, ggml_reshape_4d(ctx, ensure_contiguous(ctx, q), hd, n_head, n_q, n_w), 0,
                     2, 1, 3));
    ggml_tensor* kh = ggml_cont(
        ctx,
        ggml_permute(ctx, ggml_reshape_4d(ctx, ensure_contiguous(ctx, k), hd, n_head, n_k, n_w), 0,
                     2, 1, 3));
    ggml_tensor* vt = ggml_cont(
        ctx,
        ggml_permute(ctx, ggml_reshape_4d(ctx, ensure_contiguous(ctx, v), hd, n_head, n_k, n_w), 1,
                     2, 0, 3));                  // [n_k, hd, H, n_w]
    ggml_tensor* s = ggml_mul_mat(ctx, kh, qh);  // [n_k, n_q, H, n_w]
    // Equal to 1 / sqrt(hd) when n_head divides P; e.g. P = 1024, 16 heads: 1 / 8.
    const float scale = 1.0f / std::sqrt(static_cast<float>(P) / static_cast<float>(n_head));
    s = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
    ggml_tensor* o = ggml_mul_mat(ctx, vt, s);             // [hd, n_q, H, n_w]
    // Heads move back beside the head dimension, so the reshape concatenates them head after head
    // for each query.
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));  // [hd, H, n_q, n_w]
    return ggml_reshape_3d(ctx, o, P, n_q, n_w);
}

}  // namespace talvo::granite_conformer
