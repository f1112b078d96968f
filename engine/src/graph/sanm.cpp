/*
 * Builds the ggml graph of a SANM encoder layer from the layer-norm, projection, FSMN and
 * attention pieces. One fused projection yields q, k and v, and v also feeds a depthwise FSMN
 * convolution whose result, plus v itself, is added after the attention's output projection.
 * Attention runs either as flash attention or as an explicit scaled softmax product, and both
 * paths end in the same [N, T, B] layout. encoder_layer wraps this in pre-norm residual steps with
 * a ReLU feed-forward. A null from fsmn_memory or self_attention passes up, so the caller sees a
 * failed layer instead of a mismatched graph.
 */
#include "graph/sanm.h"

#include <cmath>

#include "graph/ops.h"
#include "log.h"

namespace talvo::sanm {

namespace {

// Linear layer w·x plus an optional bias; with b null the product is returned as it is.
ggml_tensor* projection(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = f32_if_f16(ggml_mul_mat(ctx, w, x), w);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

}  // namespace

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
    return layer_norm_eps(ctx, x, weight, bias, 1e-12f);
}

ggml_tensor* fsmn_memory(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel,
                         uint32_t kernel_size, ggml_tensor* mask) {
    // A null input gives null, which self_attention treats as a failed layer.
    if (v == nullptr || kernel == nullptr) return nullptr;
    // The mask only shapes what the convolution sees; the residual add at the end uses the
    // unmasked v.
    ggml_tensor* vm = mask != nullptr ? ggml_mul(ctx, v, mask) : v;
    // Time moves to the innermost axis so the convolution runs along frames, one channel per row.
    ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, vm));  // [T, N, B]
    // Symmetric padding of (K-1)/2: K=11 pads 5 and keeps T frames, while K=4 pads 1 and gives
    // T+2-4+1 = T-1 frames, which the check below rejects. K=0 gives no padding.
    const int pad = static_cast<int>((kernel_size > 0 ? kernel_size - 1 : 0) / 2);
    ggml_tensor* y = conv1d_dw(ctx, kernel, vt, 1, pad, 1);
    if (y->ne[0] != v->ne[1]) {
        // An even kernel loses a frame and the residual add would not match.
        log_printf(TALVO_LOG_ERROR, "sanm fsmn_memory: kernel %u gives %lld frames for %lld",
                   kernel_size, (long long)y->ne[0], (long long)v->ne[1]);
        return nullptr;
    }
    // Back to [N, T, B] so it lines up with v for the add.
    y = ggml_cont(ctx, ggml_transpose(ctx, y));  // [N, T, B]
    return ggml_add(ctx, y, v);
}

ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                            const Options& opt) {
    const int64_t N = opt.n_att;
    const int64_t H = opt.n_head;
    // N must split evenly across heads: N=512, H=4 gives d=128, while N=510, H=4 is refused.
    if (x == nullptr || N <= 0 || H <= 0 || N % H != 0) {
        log_printf(TALVO_LOG_ERROR,
                   "sanm self_attention: width %lld does not split into %lld "
                   "heads",
                   (long long)N, (long long)H);
        return nullptr;
    }
    const int64_t d = N / H;
    const int64_t T = x->ne[1];
    const int64_t B = x->ne[2];
    ggml_tensor* qkv = projection(ctx, w.qkv_w, w.qkv_b, x);  // [3N, T, B]
    // Slice i takes elements i*N..(i+1)*N-1 of each frame's row (q, then k, then v). ggml_cont
    // makes each slice contiguous so the later reshape is valid.
    auto slice = [&](int64_t i) {
        return ggml_cont(ctx, ggml_view_3d(ctx, qkv, N, T, B, qkv->nb[1], qkv->nb[2],
                                           i * N * ggml_element_size(qkv)));
    };
    ggml_tensor* q = slice(0);
    ggml_tensor* k = slice(1);
    ggml_tensor* v = slice(2);
    ggml_tensor* memory = fsmn_memory(ctx, v, w.fsmn_w, opt.fsmn_kernel, opt.fsmn_mask);
    if (memory == nullptr) return nullptr;

    auto heads = [&](ggml_tensor* t) {
        // [N, T, B] is reshaped to [d, H, T, B] and the middle axes are swapped, giving [d, T, H,
        // B] per head.
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, d, H, T, B), 0, 2, 1, 3));
    };
    ggml_tensor* qh = heads(q);  // [d, T, H, B]
    ggml_tensor* kh = heads(k);
    ggml_tensor* vh = heads(v);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    ggml_tensor* out;
    // Flash attention is used only when there is no additive mask; a mask always takes the
    // explicit path. K and V are cast to F16 for the flash call.
    if (opt.flash && opt.attn_mask == nullptr) {
        out = ggml_flash_attn_ext(ctx, qh, ggml_cast(ctx, kh, GGML_TYPE_F16),
                                  ggml_cast(ctx, vh, GGML_TYPE_F16), nullptr, scale, 0.0f,
                                  0.0f);  // [d, H, T, B]
    } else {
        // Scores are k·q per head. The mask is added before the softmax, and soft_max_ext applies
        // the 1/sqrt(d) scale.
        ggml_tensor* kq = ggml_mul_mat(ctx, kh, qh);  // [T_kv, T, H, B]
        if (opt.attn_mask != nullptr) kq = ggml_add(ctx, kq, opt.attn_mask);
        ggml_tensor* a = ggml_soft_max_ext(ctx, kq, nullptr, scale, 0.0f);
        // v is transposed so the product contracts over keys. The permute then brings the result
        // to [d, H, T, B], the layout the flash path returns, so one reshape serves both paths.
        out = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, vh)), a);  // [d, T, H, B]
        out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
    }
    out = ggml_reshape_3d(ctx, out, N, T, B);
    // FSMN memory joins after the output projection.
    return ggml_add(ctx, projection(ctx, w.out_w, w.out_b, out), memory);
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w) {
    ggml_tensor* h = ggml_relu(ctx, projection(ctx, w.ff_w1, w.ff_b1, x));
    return projection(ctx, w.ff_w2, w.ff_b2, h);
}

ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                           const Options& opt) {
    ggml_tensor* att = self_attention(ctx, layer_norm(ctx, x, w.norm1_w, w.norm1_b), w, opt);
    if (att == nullptr) return nullptr;
    ggml_tensor* y = ggml_add(ctx, x, att);
    return ggml_add(ctx, y, feed_forward(ctx, layer_norm(ctx, y, w.norm2_w, w.norm2_b), w));
}

ggml_tensor* first_encoder_layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                                 const Options& opt) {
    // There is no residual here because x has width Din, which need not equal N.
    ggml_tensor* y = self_attention(ctx, layer_norm(ctx, x, w.norm1_w, w.norm1_b), w, opt);
    if (y == nullptr) return nullptr;
    return ggml_add(ctx, y, feed_forward(ctx, layer_norm(ctx, y, w.norm2_w, w.norm2_b), w));
}

}  // namespace talvo::sanm
