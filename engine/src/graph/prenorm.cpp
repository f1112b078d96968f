// Pre-norm encoder layer shared by the audio-LLM encoders.
#include "graph/prenorm.h"

#include <cmath>

#include "graph/ops.h"
#include "log.h"

namespace talvo::prenorm {
namespace {

// A projection whose bias is optional; an F16 weight also gets single-precision accumulation on
// its product.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = f32_if_f16(ggml_mul_mat(ctx, w, x), w);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

}  // namespace

ggml_tensor* layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Options& opt) {
    const int64_t D = x != nullptr ? x->ne[0] : 0;
    const int64_t H = opt.n_heads;
    // The split must be exact because each head takes d = D / H values; for example D = 512 and H
    // = 8 give 64-wide heads.
    if (ctx == nullptr || x == nullptr || H <= 0 || D % H != 0) {
        log_printf(TALVO_LOG_ERROR, "prenorm layer: width %lld does not split into %lld heads",
                   static_cast<long long>(D), static_cast<long long>(H));
        return nullptr;
    }
    const int64_t d = D / H;
    const int64_t T = x->ne[1];
    const int64_t B = x->ne[2];

    ggml_tensor* h = layer_norm_eps(ctx, x, w.norm_attn_w, w.norm_attn_b, opt.eps);
    // Splits the feature axis into [d, H] and then swaps H with T. The copy makes each head's
    // queries, keys or values contiguous for the products or flash attention.
    auto heads = [&](ggml_tensor* t) {  // [D, T, B] -> [d, T, H, B]
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, d, H, T, B), 0, 2, 1, 3));
    };
    ggml_tensor* q = heads(linear(ctx, w.q_w, w.q_b, h));
    ggml_tensor* k = heads(linear(ctx, w.k_w, w.k_b, h));
    ggml_tensor* v = heads(linear(ctx, w.v_w, w.v_b, h));
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    ggml_tensor* a;
    if (opt.flash) {
        // Flash attention reads K and V as F16, so both are cast here, and the mask must already
        // be F16. Its output comes out directly as [d, H, T, B].
        a = ggml_flash_attn_ext(ctx, q, ggml_cast(ctx, k, GGML_TYPE_F16),
                                ggml_cast(ctx, v, GGML_TYPE_F16), opt.mask, scale, 0.0f, 0.0f);
        request_f32_precision(a);  // [d, H, T, B]
    } else {
        // Each head's k^T q has one column per query and one row per key. The soft-max then runs
        // over the keys, with the scale and the additive mask folded in.
        ggml_tensor* kq = ggml_mul_mat(ctx, k, q);  // [T_kv, T, H, B]
        kq = ggml_soft_max_ext(ctx, kq, opt.mask, scale, 0.0f);
        // v is transposed so that the product sums over the keys. The following permute moves H
        // ahead of T to match the flash layout.
        a = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, v)), kq);  // [d, T, H, B]
        a = ggml_cont(ctx, ggml_permute(ctx, a, 0, 2, 1, 3));
    }
    // Merging [d, H] back into D relies on the heads lying next to each other in each row. A
    // single item drops the batch axis.
    a = B > 1 ? ggml_reshape_3d(ctx, a, D, T, B) : ggml_reshape_2d(ctx, a, D, T);
    x = ggml_add(ctx, x, linear(ctx, w.out_w, w.out_b, a));

    h = layer_norm_eps(ctx, x, w.norm_ffn_w, w.norm_ffn_b, opt.eps);
    h = linear(ctx, w.fc1_w, w.fc1_b, h);
    h = opt.activation == Activation::relu ? ggml_relu(ctx, h) : ggml_gelu_erf(ctx, h);
    return ggml_add(ctx, x, linear(ctx, w.fc2_w, w.fc2_b, h));
}

ggml_tensor* conv_front(ggml_context* ctx, ggml_tensor* x, ggml_tensor* conv0_w,
                        ggml_tensor* conv0_b, ggml_tensor* conv1_w, ggml_tensor* conv1_b) {
    // The bias is viewed as [1, D] so it broadcasts along time over every output channel.
    auto conv_gelu = [&](ggml_tensor* w, ggml_tensor* b, ggml_tensor* in, int stride) {
        ggml_tensor* y = conv1d(ctx, w, in, stride, 1, 1);  // [T', D, B]
        y = ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
        return ggml_gelu_erf(ctx, y);
    };
    ggml_tensor* y = conv_gelu(conv0_w, conv0_b, x, 1);
    y = conv_gelu(conv1_w, conv1_b, y, 2);
    // With k3 and p1 the first, stride-1 convolution keeps T, and the stride-2 one halves it: T =
    // 100 gives 50. The permute then swaps time and channels so features run fastest.
    return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
}

}  // namespace talvo::prenorm
