#include "arch/granite_conformer/shaw_block.h"

#include <algorithm>
#include <cmath>

#include "graph/conformer.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo::granite_conformer {

namespace {

ggml_tensor* project(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    return f32_if_f16(ggml_mul_mat(ctx, w, x), w);
}

}  // namespace

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad,
                             ggml_tensor* mask, const ShawAttnWeights& w, int32_t n_head,
                             int32_t head_dim, float eps, int32_t ctx_frames, int32_t n_blocks,
                             int32_t T_enc, ggml_tensor* pos_rows) {
    const int64_t C = ctx_frames;
    const int64_t H = n_head;
    const int64_t hd = head_dim;
    const int64_t inner = H * hd;
    const int64_t B = x->ne[2];
    const int64_t T_pad = static_cast<int64_t>(n_blocks) * C;
    const int64_t NB = static_cast<int64_t>(n_blocks) * B;
    if (T_pad > T_enc && zero_pad == nullptr) {
        log_printf(TALVO_LOG_ERROR,
                   "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
        return nullptr;
    }

    ggml_tensor* h = layer_norm_eps(ctx, x, w.norm_w, w.norm_b, eps);
    if (T_pad > T_enc) {
        h = ggml_concat(ctx, h, ggml_reshape_3d(ctx, zero_pad, zero_pad->ne[0], zero_pad->ne[1], B),
                        1);
    }

    // Frames are head after head; blocks of C frames run utterance after
    // utterance, so one [hd, H, C, NB] view covers the batch.
    ggml_tensor* q = ggml_reshape_4d(ctx, project(ctx, w.q_w, h), hd, H, C, NB);
    q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, C, H, NB]
    ggml_tensor* kv = project(ctx, w.kv_w, h);             // [2 inner, T_pad, B]
    const size_t es = ggml_element_size(kv);
    ggml_tensor* k = ggml_view_4d(ctx, kv, hd, H, C, NB, hd * es, kv->nb[1], C * kv->nb[1], 0);
    ggml_tensor* v =
        ggml_view_4d(ctx, kv, hd, H, C, NB, hd * es, kv->nb[1], C * kv->nb[1], inner * es);
    k = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));  // [hd, C, H, NB]
    v = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [C, hd, H, NB]

    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [C key, C query, H, NB]

    // Position scores: one product with the 2C - 1 gathered rows, then the
    // relative shift turns row (C - 1 + j - i) of query i into key column j.
    ggml_tensor* rows = ggml_get_rows(ctx, w.rel_pos, pos_rows);  // [hd, 2C - 1]
    ggml_tensor* pos = ggml_mul_mat(ctx, rows, q);                // [2C - 1, C, H, NB]
    pos = conformer::rel_shift(ctx, pos);
    pos = ggml_view_4d(ctx, pos, C, C, H, NB, pos->nb[1], pos->nb[2], pos->nb[3], 0);
    scores = ggml_add(ctx, scores, pos);

    const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
    ggml_tensor* m = ggml_reshape_4d(ctx, mask, C, C, 1, NB);
    ggml_tensor* att = ggml_soft_max_ext(ctx, scores, m, scale, 0.0f);

    ggml_tensor* o = ggml_mul_mat(ctx, v, att);            // [hd, C query, H, NB]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));  // [hd, H, C, NB]
    o = ggml_reshape_3d(ctx, o, inner, T_pad, B);
    if (T_pad > T_enc) {
        o = ggml_cont(ctx, ggml_view_3d(ctx, o, inner, T_enc, B, o->nb[1], o->nb[2], 0));
    }
    o = project(ctx, w.out_w, o);
    if (w.out_b != nullptr) o = ggml_add(ctx, o, w.out_b);
    return o;
}

std::vector<int32_t> shaw_pos_rows(int32_t ctx, int32_t max_pos_emb) {
    std::vector<int32_t> rows;
    if (ctx < 1) return rows;
    rows.resize(2 * static_cast<size_t>(ctx) - 1);
    for (int32_t k = 0; k < 2 * ctx - 1; ++k) {
        int32_t d = ctx - 1 - k;
        if (d < -ctx) d = -ctx;
        if (d > ctx) d = ctx;
        rows[k] = max_pos_emb + d;
    }
    return rows;
}

std::vector<float> shaw_block_mask(int32_t ctx, int32_t rem) {
    if (ctx < 1) return {};
    std::vector<float> mask(static_cast<size_t>(ctx) * ctx, 0.0f);
    if (rem > 0 && rem < ctx) {
        for (int32_t i = 0; i < ctx; ++i) {
            for (int32_t j = rem; j < ctx; ++j) mask[static_cast<size_t>(i) * ctx + j] = -INFINITY;
        }
    }
    return mask;
}

std::vector<float> last_block_mask(int32_t ctx, int32_t T) {
    if (ctx < 1 || T < 1) return {};
    const int64_t n_blocks = (static_cast<int64_t>(T) + ctx - 1) / ctx;
    const int64_t slice = static_cast<int64_t>(ctx) * ctx;
    std::vector<float> mask(static_cast<size_t>(n_blocks * slice), 0.0f);
    const int32_t rem = static_cast<int32_t>(T - ctx * (n_blocks - 1));
    const std::vector<float> last = shaw_block_mask(ctx, rem);
    std::copy(last.begin(), last.end(), mask.begin() + (n_blocks - 1) * slice);
    return mask;
}

}  // namespace talvo::granite_conformer
