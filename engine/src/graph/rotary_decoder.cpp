#include "graph/rotary_decoder.h"

#include <cmath>

namespace talvo {

int64_t rotary_dims(int64_t head_dim, float factor) {
    const int64_t n = static_cast<int64_t>(static_cast<double>(head_dim) * factor);
    return n & ~static_cast<int64_t>(1);
}

int64_t padded_head_dim(int64_t head_dim, int64_t multiple) {
    if (multiple < 1) return head_dim;
    return (head_dim + multiple - 1) / multiple * multiple;
}

ggml_tensor* rotary_positions(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, int64_t n_rot,
                              float theta) {
    return ggml_rope_ext(ctx, x, pos, nullptr, static_cast<int>(n_rot), 0, 0, theta, 1.0f, 0.0f,
                         1.0f, 32.0f, 1.0f);
}

ggml_tensor* project_heads(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int64_t n_heads) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    return ggml_reshape_3d(ctx, y, y->ne[0] / n_heads, n_heads, y->ne[1]);
}

ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* x) {
    return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
}

ggml_tensor* attention_core(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                            ggml_tensor* mask, int64_t hp, bool flash) {
    const int64_t hd = q->ne[0], Tq = q->ne[1], H = q->ne[2];
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    if (hp > hd) {
        auto pad = [&](ggml_tensor* t) {
            return ggml_pad(ctx, ggml_cont(ctx, t), static_cast<int>(hp - hd), 0, 0, 0);
        };
        q = pad(q);
        k = pad(k);
        v = pad(v);
    }
    ggml_tensor* o = nullptr;  // [hp, H, Tq]
    if (flash) {
        o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
    } else {
        ggml_tensor* kq = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, hp, H]
        o = ggml_permute(ctx, ggml_mul_mat(ctx, vt, kq), 0, 2, 1, 3);
    }
    if (hp > hd) {
        o = ggml_view_3d(ctx, o, hd, o->ne[1], o->ne[2], o->nb[1], o->nb[2], 0);
    }
    return ggml_reshape_2d(ctx, ggml_cont(ctx, o), hd * H, Tq);
}

ggml_tensor* gated_silu_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w,
                            ggml_tensor* fc1_b, ggml_tensor* fc2_w, ggml_tensor* fc2_b) {
    ggml_tensor* h = ggml_add(ctx, ggml_mul_mat(ctx, fc1_w, x), fc1_b);  // [2F, T]
    const int64_t F = h->ne[0] / 2, T = h->ne[1];
    ggml_tensor* a = ggml_view_2d(ctx, h, F, T, h->nb[1], 0);
    ggml_tensor* g = ggml_view_2d(ctx, h, F, T, h->nb[1], static_cast<size_t>(F) * h->nb[0]);
    ggml_tensor* y = ggml_mul(ctx, ggml_silu(ctx, ggml_cont(ctx, g)), ggml_cont(ctx, a));
    return ggml_add(ctx, ggml_mul_mat(ctx, fc2_w, y), fc2_b);
}

}  // namespace talvo
