/*
 * Builds the ggml graph of one conformer encoder layer and of the convolutional subsampling front
 * end. build_layer adds to the residual stream, in order: a half-weight feed-forward,
 * relative-position self-attention, a convolution module and a second half-weight feed-forward,
 * then applies a final layer norm. Attention has full, band-limited, rectangular cached and
 * chunk-windowed paths, and the LayerContext flags choose between explicit score tensors and flash
 * attention. Streaming caches are joined in front of the new frames, and their tails are copied
 * back by nodes added to lc.graph. Shape errors log and return null so the caller stops building.
 */
#include "graph/conformer.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "graph/ops.h"
#include "log.h"

namespace talvo::conformer {

namespace {

// Geometry messages go straight to stderr so a silenced engine log still
// shows them.
void geometry_message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A newline is appended after the formatted text, so callers pass messages without one.
void geometry_message(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// The bias is broadcast-added only when one is given.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Accepts the F32, F16 and BF16 float types and the quantized types; out-of-range numbers and
// types with an element size of 0 are rejected.
bool usable_kv_type(int32_t v) {
    if (v < 0 || v >= GGML_TYPE_COUNT) return false;
    const ggml_type t = static_cast<ggml_type>(v);
    if (ggml_type_size(t) == 0) return false;  // retired type numbers
    return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16 || ggml_is_quantized(t);
}

// The type K and V are converted to before flash attention.
ggml_type flash_kv_type(int32_t v, const ggml_tensor* k_weight) {
    // Auto follows the key weight: an F32 weight keeps K and V in F32, and any other or missing
    // weight gives F16. An explicit type that is not usable falls back to F32.
    if (v == kFlashKvAuto) {
        return (k_weight != nullptr && k_weight->type == GGML_TYPE_F32) ? GGML_TYPE_F32
                                                                        : GGML_TYPE_F16;
    }
    return usable_kv_type(v) ? static_cast<ggml_type>(v) : GGML_TYPE_F32;
}

// The type of the windowed path's key and value windows.
ggml_type window_type(const LayerContext& lc, const ggml_tensor* k_weight) {
    // Without flash the windows stay F32 for the matmul path. With flash, settings 0 and 1 give
    // F32 and F16, auto follows the key weight, and any other setting gives F32.
    if (!lc.flash) return GGML_TYPE_F32;
    if (lc.flash_kv_type == 0) return GGML_TYPE_F32;
    if (lc.flash_kv_type == 1) return GGML_TYPE_F16;
    if (lc.flash_kv_type == kFlashKvAuto) return flash_kv_type(kFlashKvAuto, k_weight);
    return GGML_TYPE_F32;
}

// A contiguous [n, rows, a, b] block of -inf.
ggml_tensor* neg_inf_block(ggml_context* ctx, ggml_tensor* like, int64_t n, int64_t rows, int64_t a,
                           int64_t b) {
    // A one-element view of like is filled with -inf and repeated out to n x rows x a x b.
    ggml_tensor* one = ggml_fill(ctx, ggml_view_1d(ctx, like, 1, 0), -INFINITY);
    return ggml_repeat_4d(ctx, one, n, rows, a, b);
}

// S[j, i] = bd[j - i + rows - 1, i] for j < cols: a view whose row stride is
// one element less than a row of bd. bd is contiguous [W, rows, ...] with
// W >= cols + rows - 1.
ggml_tensor* shifted_view(ggml_context* ctx, ggml_tensor* bd, int64_t cols, int64_t rows) {
    // Row i starts at element (rows - 1 - i) of bd's row i. With rows 3 and cols 4, row 0 reads bd
    // columns 2..5 and row 2 reads columns 0..3, which is why W must reach cols + rows - 1 = 6.
    // With one row the stride is never used.
    const size_t es = ggml_element_size(bd);
    const size_t nb1 = rows > 1 ? bd->nb[1] - es : cols * es;
    return ggml_view_4d(ctx, bd, cols, rows, bd->ne[2], bd->ne[3], nb1, bd->nb[2], bd->nb[3],
                        (rows - 1) * es);
}

// [D, T, B] as [d, T, H, B], contiguous.
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int64_t d, int64_t h) {
    // The contiguous copy comes first because the reshape needs contiguous data; the permute then
    // puts each head's tokens next to each other.
    ggml_tensor* x4 = ggml_reshape_4d(ctx, ensure_contiguous(ctx, x), d, h, x->ne[1], x->ne[2]);
    return ggml_cont(ctx, ggml_permute(ctx, x4, 0, 2, 1, 3));
}

// The positional projection as [d, P, H].
ggml_tensor* positional_projection(ggml_context* ctx, ggml_tensor* pos, const LayerWeights& w,
                                   const LayerContext& lc, int64_t d, int64_t h) {
    // A precomputed projection in lc.pos_proj is used directly and pos is not projected.
    if (lc.pos_proj != nullptr) return lc.pos_proj;
    ggml_tensor* r = ggml_mul_mat(ctx, w.pos_w, pos);  // [D, P]
    r = ggml_reshape_3d(ctx, r, d, h, r->ne[1]);
    return ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));
}

// Splits the frames into N chunks of C = att_right + 1 frames. Each query chunk attends to a
// window of W = (lcn + 1) * C keys: its own chunk plus the lcn = att_left / C chunks before it.
// For T 10, att_right 3 and att_left 8, that gives C 4, lcn 2, W 12, N 3 and pad 2, and pos_emb
// must then be 15 long with chunk_mask [12, 4, 1, 3].
ggml_tensor* windowed_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* q, ggml_tensor* r,
                                const LayerWeights& w, const LayerContext& lc, bool rect,
                                int64_t p_len) {
    const int64_t D = lc.d_model;
    const int64_t H = lc.n_head;
    const int64_t d = D / H;
    const int64_t T = x->ne[1];
    const int64_t batch = x->ne[2];
    const int64_t C = lc.att_right + 1;
    const int64_t lcn = lc.att_right >= 0 ? lc.att_left / C : 0;
    const int64_t W = (lcn + 1) * C;
    const int64_t N = C > 0 ? (T + C - 1) / C : 0;
    const ggml_tensor* m = lc.chunk_mask;
    // Only one sequence, square self-attention and exactly these positional and mask shapes are
    // accepted; anything else logs and returns null.
    const bool ok = batch == 1 && !rect && lc.att_right >= 0 && W >= 1 && N >= 1 &&
                    p_len == W + C - 1 && m != nullptr && m->ne[0] == W && m->ne[1] == C &&
                    m->ne[2] == 1 && m->ne[3] == N;
    if (!ok) {
        geometry_message(
            "conformer rel_pos_mhsa: invalid windowed chunk geometry (T=%lld C=%lld W=%lld "
            "N=%lld pos=%lld)",
            (long long)T, (long long)C, (long long)W, (long long)N, (long long)p_len);
        return nullptr;
    }
    const int64_t pad = N * C - T;
    const float s = 1.0f / std::sqrt(static_cast<float>(d));

    // Queries regrouped per chunk: [d, C, H, N].
    ggml_tensor* q4 = ggml_reshape_4d(ctx, q, d, H, T, 1);
    // Adds the per-head bias to every query, pads time to N * C with zero frames, and regroups as
    // [d, C, H, N] so that each chunk is one batch entry.
    auto chunked = [&](ggml_tensor* bias) {
        ggml_tensor* t = ggml_add(ctx, q4, ggml_reshape_4d(ctx, bias, d, H, 1, 1));
        if (pad > 0) t = ggml_pad_ext(ctx, t, 0, 0, 0, 0, 0, static_cast<int>(pad), 0, 0);
        t = ggml_reshape_4d(ctx, t, d, H, C, N);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
    };
    ggml_tensor* qu = chunked(w.pos_bias_u);
    ggml_tensor* qv = chunked(w.pos_bias_v);

    const ggml_type wtype = window_type(lc, w.k_w);
    // K and V are projected from all T frames; chunk_windows then cuts each chunk's W-frame window
    // in wtype.
    ggml_tensor* kw = chunk_windows(ctx, linear(ctx, w.k_w, w.k_b, x), d, H, C, lcn, N, wtype);
    ggml_tensor* vw = chunk_windows(ctx, linear(ctx, w.v_w, w.v_b, x), d, H, C, lcn, N, wtype);
    if (kw == nullptr || vw == nullptr) return nullptr;

    ggml_tensor* bd = ggml_mul_mat(ctx, r, qv);  // [P, C, H, N]
    // bd has W + C - 1 relative positions per query, and shifted_view picks for each of the C
    // queries the W positions of its window before lc.chunk_mask is added.
    ggml_tensor* scores_pos = ggml_add(ctx, shifted_view(ctx, bd, W, C), lc.chunk_mask);

    ggml_tensor* out;
    if (lc.flash) {
        // The positional scores are scaled by s before becoming the mask because flash scales only
        // Q·K and adds the mask unscaled; the result matches the matmul path, which scales the
        // sum.
        ggml_tensor* mask = ggml_cast(ctx, ggml_scale(ctx, scores_pos, s), GGML_TYPE_F16);
        out = ggml_flash_attn_ext(ctx, qu, kw, vw, mask, s, 0.0f, 0.0f);  // [d, H, C, N]
    } else {
        ggml_tensor* kq = ggml_add(ctx, ggml_mul_mat(ctx, kw, qu), scores_pos);  // [W, C, H, N]
        ggml_tensor* a = ggml_soft_max_ext(ctx, kq, nullptr, s, 0.0f);
        ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, vw));  // [W, d, H, N]
        out = ggml_mul_mat(ctx, vt, a);                             // [d, C, H, N]
        out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
    }
    // The chunks are flattened back to N * C frames, and a view of the first T drops the padded
    // frames.
    out = ggml_reshape_2d(ctx, out, D, N * C);
    if (pad > 0) out = ggml_cont(ctx, ggml_view_2d(ctx, out, D, T, out->nb[1], 0));
    out = ggml_reshape_3d(ctx, out, D, T, 1);
    return linear(ctx, w.out_w, w.out_b, out);
}

// The last `len` frames of x [D, T_all] copied into `target` by a node of the graph.
bool write_back(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, ggml_tensor* target,
                int64_t len, const char* what) {
    // Rejects a length beyond x, or a target whose element count is not D x len; len 0 adds no
    // node and succeeds.
    const int64_t total = x->ne[1];
    if (len < 0 || len > total || ggml_nelements(target) != x->ne[0] * len) {
        log_printf(TALVO_LOG_ERROR, "conformer %s: cache write-back of %lld frames does not fit",
                   what, (long long)len);
        return false;
    }
    if (len == 0) return true;
    ggml_tensor* tail = ggml_view_2d(ctx, x, x->ne[0], len, x->nb[1], (total - len) * x->nb[1]);
    // The copy is added to the graph here because nothing else consumes its result, so without
    // this expand it would not be computed.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, tail, target));
    return true;
}

// Sigmoid gate over axis `axis` (0 or 1) of x: first half times sigmoid(second half).
ggml_tensor* glu(ggml_context* ctx, ggml_tensor* x, int axis) {
    // With axis 0 and ne[0] of 2D, a is elements 0..D-1 and g is D..2D-1, starting D elements in.
    // Both views keep x's strides, so ggml_cont makes them contiguous before the product.
    int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
    ne[axis] /= 2;
    const size_t offset = ne[axis] * x->nb[axis];
    ggml_tensor* a =
        ggml_view_4d(ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
    ggml_tensor* g =
        ggml_view_4d(ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3], offset);
    ggml_tensor* y = ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g)));
    return ggml_reshape_3d(ctx, y, ne[0], ne[1], ne[2]);
}

}  // namespace

// Layer norm first, then a SiLU two-layer feed-forward whose output is added to x at half weight.
ggml_tensor* half_step_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w,
                           ggml_tensor* norm_b, ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2,
                           ggml_tensor* b2) {
    ggml_tensor* h = layer_norm(ctx, x, norm_w, norm_b);
    h = ggml_silu(ctx, linear(ctx, w1, b1, h));
    h = linear(ctx, w2, b2, h);
    return ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
}

// Takes x as [D, T, B] and returns [D, T, B]. In between, the depthwise convolution runs over time
// in the [T, D, B] layout.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                         const LayerContext& lc) {
    const int64_t D = x->ne[0];
    const int64_t T = x->ne[1];
    const int64_t B = x->ne[2];
    const int32_t K = lc.kernel_size;
    int32_t left = lc.conv_left;
    int32_t right = lc.conv_right;
    // A negative side in either setting gives symmetric padding of (K - 1) / 2 on both sides, e.g.
    // K 31 gives 15 each.
    if (left < 0 || right < 0) left = right = (K - 1) / 2;

    // Pointwise 1 and the sigmoid gate, ending as [T, D, B].
    ggml_tensor* y;
    // pw_matmul does pointwise 1 as a matmul in [D, T] layout and transposes afterwards; the other
    // branch transposes first and runs a kernel-1 conv1d. Both leave the gated result as [T, D,
    // B].
    if (lc.conv.pw_matmul) {
        ggml_tensor* pw = ggml_reshape_2d(ctx, w.pw1_w, D, 2 * D);
        y = f32_if_f16(ggml_mul_mat(ctx, pw, x), w.pw1_w);
        if (w.pw1_b != nullptr) y = ggml_add(ctx, y, w.pw1_b);
        y = glu(ctx, y, 0);
        y = ggml_cont(ctx, ggml_transpose(ctx, y));
    } else {
        ggml_tensor* xt = ggml_cont(ctx, ggml_transpose(ctx, x));
        y = conv1d(ctx, ggml_reshape_3d(ctx, w.pw1_w, 1, D, 2 * D), xt, 1, 0, 1);
        if (w.pw1_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, w.pw1_b, 1, 2 * D));
        y = glu(ctx, y, 1);
    }
    if (lc.conv_time_mask != nullptr) y = ggml_mul(ctx, y, lc.conv_time_mask);

    // Symmetric padding is left to the depthwise convolution; unequal sides are padded explicitly
    // here and dw_pad becomes 0.
    int dw_pad = left;
    if (left != right) {
        dw_pad = 0;
        // A streaming cache supplies the left context in place of zero padding. Its frames go in
        // front on the time axis, and the last `left` frames of the joined tensor are copied to
        // conv_cache_out for the next call.
        if (lc.conv_cache != nullptr && left >= 1) {
            const ggml_tensor* c = lc.conv_cache;
            if (c->ne[1] != D || c->ne[2] != B || c->ne[3] != 1) {
                log_printf(TALVO_LOG_ERROR,
                           "conformer conv_module: convolution cache [%lld, %lld] does not match "
                           "[%lld, %lld] frames",
                           (long long)c->ne[0], (long long)c->ne[1], (long long)T, (long long)D);
                return nullptr;
            }
            y = ggml_concat(ctx, lc.conv_cache, y, 0);
            if (lc.conv_cache_out != nullptr && lc.graph != nullptr) {
                const int64_t total = y->ne[0];
                if (left > total || ggml_nelements(lc.conv_cache_out) != left * D * B) {
                    log_printf(TALVO_LOG_ERROR,
                               "conformer conv_module: cache write-back of %d frames does not fit",
                               left);
                    return nullptr;
                }
                ggml_tensor* tail =
                    ggml_view_3d(ctx, y, left, D, B, y->nb[1], y->nb[2], (total - left) * y->nb[0]);
                ggml_build_forward_expand(lc.graph, ggml_cpy(ctx, tail, lc.conv_cache_out));
            }
        } else if (left >= 1) {
            y = ggml_pad_ext(ctx, y, left, 0, 0, 0, 0, 0, 0, 0);
        }
        // Right context is always zero padding, even when a cache was used.
        if (right >= 1) y = ggml_pad_ext(ctx, y, 0, right, 0, 0, 0, 0, 0, 0);
    }

    if (lc.conv.dw_direct) {
        // The direct path treats the depthwise convolution as a 2-D convolution with a kernel of
        // height 1 and one channel per input channel.
        ggml_tensor* k4 = ggml_reshape_4d(ctx, w.dw_w, w.dw_w->ne[0], 1, 1, D);
        ggml_tensor* y4 = ggml_reshape_4d(ctx, ensure_contiguous(ctx, y), y->ne[0], 1, D, B);
        y = conv2d_dw_direct(ctx, k4, y4, 1, 1, dw_pad, 0, 1, 1);
        y = ggml_reshape_3d(ctx, y, y->ne[0], D, B);
    } else {
        y = conv1d_dw(ctx, w.dw_w, y, 1, dw_pad, 1);
    }
    // With T 100, K 31, a 30-frame cache and right 0, the joined 130 frames give 130 - 31 + 1 =
    // 100, as required.
    if (y->ne[0] != T) {
        // An even kernel or a cache of the wrong length changes the frame count.
        log_printf(TALVO_LOG_ERROR,
                   "conformer conv_module: depthwise convolution gives %lld frames for %lld "
                   "(kernel %d, padding %d/%d)",
                   (long long)y->ne[0], (long long)T, K, left, right);
        return nullptr;
    }
    if (w.dw_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, w.dw_b, 1, D));

    // Layer norm works over the first axis, so the transposes put channels there and back. The
    // other choice applies a per-channel scale and shift.
    if (lc.conv_norm == 1) {
        y = ggml_cont(ctx, ggml_transpose(ctx, y));
        y = layer_norm(ctx, y, w.conv_ln_w, w.conv_ln_b);
        y = ggml_cont(ctx, ggml_transpose(ctx, y));
    } else {
        y = channel_affine(ctx, y, w.bn_scale, w.bn_shift);
    }
    y = ggml_silu(ctx, y);

    // Both branches return to [D, T, B]; the matmul branch transposes first and the conv1d branch
    // transposes afterwards.
    if (lc.conv.pw_matmul) {
        y = ggml_cont(ctx, ggml_transpose(ctx, y));
        ggml_tensor* pw = ggml_reshape_2d(ctx, w.pw2_w, D, D);
        y = f32_if_f16(ggml_mul_mat(ctx, pw, y), w.pw2_w);
        if (w.pw2_b != nullptr) y = ggml_add(ctx, y, w.pw2_b);
    } else {
        y = conv1d(ctx, ggml_reshape_3d(ctx, w.pw2_w, 1, D, D), y, 1, 0, 1);
        if (w.pw2_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, w.pw2_b, 1, D));
        y = ggml_cont(ctx, ggml_transpose(ctx, y));
    }
    return y;
}

// Pads one zero column in front, reads the [P + 1, T] data as [T, P + 1], skips that view's first
// row, and reads the rest back as [P, T], so each successive row ends up offset by one more
// position.
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* x) {
    const int64_t P = x->ne[0];
    const int64_t T = x->ne[1];
    const int64_t A = x->ne[2];
    const int64_t B = x->ne[3];
    ggml_tensor* padded = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);  // [P + 1, T, A, B]
    ggml_tensor* flipped = ggml_reshape_4d(ctx, padded, T, P + 1, A, B);
    ggml_tensor* rows = ggml_view_4d(ctx, flipped, T, P, A, B, flipped->nb[1], flipped->nb[2],
                                     flipped->nb[3], flipped->nb[1]);
    return ggml_reshape_4d(ctx, ggml_cont(ctx, rows), P, T, A, B);
}

// Uses im2col as a sliding window. Time is padded to N * C, each of the d * H channels becomes one
// row, and a kernel of width W with stride C and left padding left_chunks * C gives chunk n the
// frames n * C - left_chunks * C .. n * C + C - 1, with zeros before frame 0. For C 4 and
// left_chunks 2, chunk 1 covers frames -4..7, the first four being padding.
ggml_tensor* chunk_windows(ggml_context* ctx, ggml_tensor* proj, int64_t head_dim, int64_t n_head,
                           int64_t chunk, int64_t left_chunks, int64_t n_chunks, ggml_type type) {
    const int64_t T = proj->ne[1];
    const int64_t padded_len = n_chunks * chunk;
    const int64_t window = (left_chunks + 1) * chunk;
    if (padded_len < T || window < 1) {
        geometry_message("conformer rel_pos_mhsa: im2col produced too few chunk windows");
        return nullptr;
    }
    ggml_tensor* p = ggml_reshape_4d(ctx, ensure_contiguous(ctx, proj), head_dim, n_head, T, 1);
    if (padded_len > T) {
        p = ggml_pad_ext(ctx, p, 0, 0, 0, 0, 0, static_cast<int>(padded_len - T), 0, 0);
    }
    p = ggml_cont(ctx, ggml_permute(ctx, p, 1, 2, 0, 3));  // [NC, d, H, 1]
    p = ggml_reshape_4d(ctx, p, padded_len, 1, head_dim * n_head, 1);
    // im2col reads only the kernel's shape.
    ggml_tensor* shape = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, window, 1);
    ggml_tensor* cols = ggml_im2col(ctx, shape, p, static_cast<int>(chunk), 0,
                                    static_cast<int>(left_chunks * chunk), 0, 1, 0, false,
                                    type);  // [W, OW, d*H, 1]
    if (cols->ne[1] < n_chunks) {
        geometry_message("conformer rel_pos_mhsa: im2col produced too few chunk windows");
        return nullptr;
    }
    // Keeps the first n_chunks windows and splits the d * H channel axis back into d and H.
    ggml_tensor* v = ggml_view_4d(ctx, cols, window, n_chunks, head_dim, n_head, cols->nb[1],
                                  cols->nb[2], cols->nb[2] * head_dim, 0);
    return ggml_cont(ctx, ggml_permute(ctx, v, 1, 3, 0, 2));  // [d, W, H, N]
}

// Queries come from x_q when it is given and differs from x_kv, otherwise from x_kv. Keys and
// values come from k and v when both are given, otherwise from x_kv. The pos length must be 2T - 1
// for square attention, T_q + T_kv - 1 for rectangular attention, and att_left + att_right + 1
// when narrowed.
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x_kv, ggml_tensor* pos,
                          const LayerWeights& w, const LayerContext& lc, ggml_tensor* x_q,
                          ggml_tensor* k, ggml_tensor* v) {
    if (x_kv == nullptr) return nullptr;
    const int64_t D = lc.d_model;
    const int64_t H = lc.n_head;
    if (D <= 0 || H <= 0 || D % H != 0 || x_kv->ne[0] != D) {
        geometry_message("conformer rel_pos_mhsa: d_model %lld does not split into %lld heads",
                         (long long)D, (long long)H);
        return nullptr;
    }
    if (lc.pos_proj == nullptr && pos == nullptr) {
        geometry_message("conformer rel_pos_mhsa: no positional encoding");
        return nullptr;
    }
    const int64_t d = D / H;
    const bool kv_given = k != nullptr && v != nullptr;
    const bool rect = kv_given || (x_q != nullptr && x_q != x_kv);
    ggml_tensor* src_q = kv_given ? x_kv : (x_q != nullptr ? x_q : x_kv);
    const int64_t T_q = src_q->ne[1];
    const int64_t B = src_q->ne[2];
    const int64_t T_kv = kv_given ? k->ne[1] : x_kv->ne[1];
    const int64_t P = lc.pos_proj != nullptr ? lc.pos_proj->ne[1] : pos->ne[1];

    if (rect && P != T_q + T_kv - 1) {
        geometry_message(
            "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv "
            "- 1 = %lld",
            (long long)P, (long long)(T_q + T_kv - 1));
        return nullptr;
    }

    ggml_tensor* q = linear(ctx, w.q_w, w.q_b, src_q);
    ggml_tensor* r = positional_projection(ctx, pos, w, lc, d, H);  // [d, P, H]
    if (lc.windowed == 1) return windowed_attention(ctx, x_kv, q, r, w, lc, rect, P);

    // Band-limited attention uses P = left + right + 1 positions; they are widened below so the
    // shift view still sees T_kv + T_q - 1 columns.
    const bool narrowed = lc.chunked_mask_mode != 1 && lc.att_left >= 0 && lc.att_right >= 0;
    if (narrowed && P != static_cast<int64_t>(lc.att_left) + lc.att_right + 1) {
        geometry_message(
            "conformer rel_pos_mhsa: narrowed pos_emb length %lld != left + right + "
            "1 = %lld",
            (long long)P, (long long)lc.att_left + lc.att_right + 1);
        return nullptr;
    }
    if (!narrowed && !rect && P != 2 * T_q - 1) {
        // A wrong length would read neighbouring rows through the shift view.
        geometry_message("conformer rel_pos_mhsa: pos_emb length %lld != 2 * T - 1 = %lld",
                         (long long)P, (long long)(2 * T_q - 1));
        return nullptr;
    }

    ggml_tensor* kp = kv_given ? k : linear(ctx, w.k_w, w.k_b, x_kv);
    ggml_tensor* vp = kv_given ? v : linear(ctx, w.v_w, w.v_b, x_kv);
    const float s = 1.0f / std::sqrt(static_cast<float>(d));

    ggml_tensor* q4 = ggml_reshape_4d(ctx, q, d, H, T_q, B);
    auto biased = [&](ggml_tensor* bias) {
        ggml_tensor* t = ggml_add(ctx, q4, ggml_reshape_4d(ctx, bias, d, H, 1, 1));
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [d, T_q, H, B]
    };
    ggml_tensor* qu = biased(w.pos_bias_u);
    ggml_tensor* qv = biased(w.pos_bias_v);
    ggml_tensor* kh = split_heads(ctx, kp, d, H);  // [d, T_kv, H, B]
    ggml_tensor* vh = split_heads(ctx, vp, d, H);

    const bool use_flash = lc.flash && !rect;
    // Scores become one explicit tensor whenever flash is off or a band or mask must be added.
    // Otherwise the else branch gives flash a per-head F16 bias.
    const bool explicit_scores =
        !use_flash || narrowed || lc.pad_mask != nullptr || lc.chunked_mask_mode == 1;
    ggml_tensor* out;
    if (explicit_scores) {
        ggml_tensor* bd = ggml_mul_mat(ctx, r, qv);  // [P, T_q, H, B]
        if (narrowed) {
            // a and b are the columns missing at each end. For T 10, left 2 and right 1, P is 4, a
            // is 7 and b is 8, so bd grows to 19 = T_kv + T_q - 1 with -inf outside the band. A
            // negative a or b means the band is wider than the sequence, and that many columns are
            // dropped instead.
            const int64_t a = T_kv - 1 - lc.att_left;
            const int64_t b = T_q - 1 - lc.att_right;
            const int64_t drop_front = a < 0 ? -a : 0;
            const int64_t drop_back = b < 0 ? -b : 0;
            if (drop_front + drop_back > 0) {
                bd = ggml_cont(
                    ctx, ggml_view_4d(ctx, bd, P - drop_front - drop_back, T_q, H, B, bd->nb[1],
                                      bd->nb[2], bd->nb[3], drop_front * ggml_element_size(bd)));
            }
            if (a > 0) bd = ggml_concat(ctx, neg_inf_block(ctx, bd, a, T_q, H, B), bd, 0);
            if (b > 0) bd = ggml_concat(ctx, bd, neg_inf_block(ctx, bd, b, T_q, H, B), 0);
        }
        if (bd->ne[0] < T_kv + T_q - 1) {
            geometry_message(
                "conformer rel_pos_mhsa: pos_emb length %lld too short for %lld x "
                "%lld scores",
                (long long)P, (long long)T_q, (long long)T_kv);
            return nullptr;
        }
        // The shifted view gives each query its T_kv relative scores, as [T_kv, T_q, H, B].
        ggml_tensor* sc = ggml_cont(ctx, shifted_view(ctx, bd, T_kv, T_q));  // [T_kv, T_q, H, B]
        if (lc.chunked_mask_mode == 1 && lc.chunk_mask != nullptr) {
            sc = ggml_add(ctx, sc, lc.chunk_mask);
        }
        if (lc.pad_mask != nullptr) sc = ggml_add(ctx, sc, lc.pad_mask);
        if (use_flash) {
            ggml_tensor* mask = ggml_cast(ctx, ggml_scale(ctx, sc, s), GGML_TYPE_F16);
            // With flash, the mask is pre-scaled as in the windowed path, and K and V are cast
            // only when the chosen type is not F32.
            const ggml_type kvt = flash_kv_type(lc.flash_kv_type, w.k_w);
            ggml_tensor* kf = kvt == GGML_TYPE_F32 ? kh : ggml_cast(ctx, kh, kvt);
            ggml_tensor* vf = kvt == GGML_TYPE_F32 ? vh : ggml_cast(ctx, vh, kvt);
            out = ggml_flash_attn_ext(ctx, qu, kf, vf, mask, s, 0.0f, 0.0f);  // [d, H, T_q, B]
        } else {
            ggml_tensor* kq = ggml_add(ctx, ggml_mul_mat(ctx, kh, qu), sc);
            ggml_tensor* a = ggml_soft_max_ext(ctx, kq, nullptr, s, 0.0f);
            ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, vh));  // [T_kv, d, H, B]
            out = ggml_mul_mat(ctx, vt, a);                             // [d, T_q, H, B]
            out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
        }
    } else {
        // Positional bias built head by head in F16, so no F32 score tensor of
        // all heads exists at once.
        ggml_tensor* mask = nullptr;
        // Each head's [T_kv, T_q] bias is scaled, cast to F16 and joined along the head axis,
        // giving [T_kv, T_q, H, B].
        for (int64_t h = 0; h < H; ++h) {
            ggml_tensor* rh = ggml_view_2d(ctx, r, d, P, r->nb[1], h * r->nb[2]);
            ggml_tensor* qvh =
                ggml_view_4d(ctx, qv, d, T_q, 1, B, qv->nb[1], qv->nb[2], qv->nb[3], h * qv->nb[2]);
            ggml_tensor* bd = ggml_mul_mat(ctx, rh, qvh);  // [P, T_q, 1, B]
            ggml_tensor* sh = ggml_cont(ctx, shifted_view(ctx, bd, T_kv, T_q));
            sh = ggml_cast(ctx, ggml_scale(ctx, sh, s), GGML_TYPE_F16);
            mask = mask == nullptr ? sh : ggml_concat(ctx, mask, sh, 2);
        }
        const ggml_type kvt = flash_kv_type(lc.flash_kv_type, w.k_w);
        ggml_tensor* kf = kvt == GGML_TYPE_F32 ? kh : ggml_cast(ctx, kh, kvt);
        ggml_tensor* vf = kvt == GGML_TYPE_F32 ? vh : ggml_cast(ctx, vh, kvt);
        out = ggml_flash_attn_ext(ctx, qu, kf, vf, mask, s, 0.0f, 0.0f);
    }
    // Both branches leave each token's heads adjacent, so the reshape merges them into D.
    out = ggml_reshape_3d(ctx, out, D, T_q, B);
    return linear(ctx, w.out_w, w.out_b, out);
}

ggml_tensor* build_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const LayerWeights& w,
                         const LayerContext& lc, const TapCallback* tap) {
    auto report = [&](const char* point, ggml_tensor* t) {
        if (tap != nullptr && tap->fn != nullptr) tap->fn(tap->user_data, point, t);
    };
    ggml_tensor* x1 =
        half_step_ffn(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2);
    report("after_ff1", x1);
    ggml_tensor* h = layer_norm(ctx, x1, w.attn_norm_w, w.attn_norm_b);

    // With caches, the new frames are the queries while keys and values also cover cached frames,
    // which needs a batch of one.
    const bool cached = lc.attn_cache != nullptr;
    if (cached && x->ne[2] != 1) {
        log_printf(TALVO_LOG_ERROR, "conformer layer: caches need a single sequence (B=%lld)",
                   (long long)x->ne[2]);
        return nullptr;
    }
    ggml_tensor* att;
    // New K and V projections are appended to the cached ones, and the last cache-length frames
    // are written back, so each cache keeps a sliding window of its own length.
    if (cached && lc.k_cache != nullptr && lc.v_cache != nullptr) {
        ggml_tensor* kc = ggml_concat(ctx, lc.k_cache, linear(ctx, w.k_w, w.k_b, h), 1);
        ggml_tensor* vc = ggml_concat(ctx, lc.v_cache, linear(ctx, w.v_w, w.v_b, h), 1);
        if (lc.k_cache_out != nullptr && lc.v_cache_out != nullptr && lc.graph != nullptr) {
            if (!write_back(ctx, lc.graph, kc, lc.k_cache_out, lc.k_cache->ne[1], "layer") ||
                !write_back(ctx, lc.graph, vc, lc.v_cache_out, lc.v_cache->ne[1], "layer")) {
                return nullptr;
            }
        }
        att = rel_pos_mhsa(ctx, h, pos, w, lc, nullptr, kc, vc);
    } else if (cached) {
        // Otherwise the normed inputs themselves are cached: attention runs with h as queries over
        // hc, projecting keys and values from both cached and new frames.
        ggml_tensor* hc = ggml_concat(ctx, lc.attn_cache, h, 1);
        if (lc.attn_cache_out != nullptr && lc.graph != nullptr &&
            !write_back(ctx, lc.graph, hc, lc.attn_cache_out, lc.attn_cache->ne[1], "layer")) {
            return nullptr;
        }
        att = rel_pos_mhsa(ctx, hc, pos, w, lc, h);
    } else {
        att = rel_pos_mhsa(ctx, h, pos, w, lc);
    }
    if (att == nullptr) return nullptr;

    ggml_tensor* x2 = ggml_add(ctx, x1, att);
    report("after_attn", x2);
    ggml_tensor* c = conv_module(ctx, layer_norm(ctx, x2, w.conv_norm_w, w.conv_norm_b), w, lc);
    if (c == nullptr) return nullptr;
    ggml_tensor* x3 = ggml_add(ctx, x2, c);
    report("after_conv", x3);
    ggml_tensor* x4 =
        half_step_ffn(ctx, x3, w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2);
    report("after_ff2", x4);
    ggml_tensor* out = layer_norm(ctx, x4, w.out_norm_w, w.out_norm_b);
    report("out", out);
    return out;
}

// Pads two frames before and one after on each of the first two axes, frequency and time.
ggml_tensor* causal_pad(ggml_context* ctx, ggml_tensor* x) {
    return ggml_pad_ext(ctx, x, 2, 1, 2, 1, 0, 0, 0, 0);
}

// Runs three stride-2 stages on the transposed mel: a full convolution, then two depthwise plus
// pointwise stages, each followed by ReLU. It then flattens channels and frequency into features
// and projects them with out_w.
ggml_tensor* pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                        const ConvFlags& flags, const char* name_prefix, const char* log_name,
                        PreEncodeMasks* masks) {
    const char* who = log_name != nullptr ? log_name : "conformer";
    if (mel == nullptr || w.conv0_w == nullptr || w.conv2_w == nullptr || w.conv3_w == nullptr ||
        w.conv5_w == nullptr || w.conv6_w == nullptr || w.out_w == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s encoder: pre_encode weights or input missing", who);
        return nullptr;
    }
    auto named = [&](ggml_tensor* t, const char* step) {
        if (name_prefix != nullptr) {
            char buf[64];
            std::snprintf(buf, sizeof(buf), "%s.%s", name_prefix, step);
            ggml_set_name(t, buf);
        }
        return t;
    };
    auto bias = [&](ggml_tensor* x, ggml_tensor* b) {
        return b != nullptr ? ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, ggml_nelements(b), 1))
                            : x;
    };
    auto new_mask = [&](ggml_tensor* like, const char* name) {
        ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, like->ne[1], 1, like->ne[3]);
        ggml_set_name(m, name);
        ggml_set_input(m);
        return m;
    };
    const bool causal = flags.sub_causal != 0;
    const bool extent = flags.sub_extent_masks != 0;
    // Causal mode pads explicitly through causal_pad, so the convolutions get padding 0; otherwise
    // they pad 1 on each side.
    const int pad = causal ? 0 : 1;

    ggml_tensor* x = named(ggml_cont(ctx, ggml_transpose(ctx, mel)), "mel_t");  // [F, T, 1, B]

    // Stage 1.
    if (causal) x = causal_pad(ctx, x);
    x = flags.sub_conv0_direct ? ggml_conv_2d_direct(ctx, w.conv0_w, x, 2, 2, pad, pad, 1, 1)
                               : ggml_conv_2d(ctx, w.conv0_w, x, 2, 2, pad, pad, 1, 1);
    x = named(bias(x, w.conv0_b), "conv0");
    x = named(ggml_relu(ctx, x), "relu0");
    // Each mask is a new F32 graph input of shape [1, T', 1, B] that broadcasts over frequency and
    // channels, so its values are supplied from outside this function.
    if (masks != nullptr) {
        masks->valid_s1 = new_mask(x, "pre_encode.valid_mask.s1");
        x = ggml_mul(ctx, x, masks->valid_s1);
    }

    // Stages 2 and 3: depthwise stride 2, pointwise, ReLU.
    struct Stage {
        ggml_tensor *dw_w, *dw_b, *pw_w, *pw_b;
        const char *dw_name, *pw_name, *relu_name, *valid_name, *extent_name;
        ggml_tensor** valid_slot;
        ggml_tensor** extent_slot;
    };
    PreEncodeMasks unused;
    // The throwaway struct gives the stage table valid slot addresses when no masks are wanted;
    // the slots are written only when masks is set.
    PreEncodeMasks* m = masks != nullptr ? masks : &unused;
    const Stage stages[2] = {
        {w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b, "conv2", "conv3", "relu3",
         "pre_encode.valid_mask.s2", "pre_encode.extent_mask.s2", &m->valid_s2, &m->extent_s2},
        {w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, "conv5", "conv6", "relu6",
         "pre_encode.valid_mask.s3", "pre_encode.extent_mask.s3", &m->valid_s3, &m->extent_s3},
    };
    for (const Stage& st : stages) {
        if (causal) x = causal_pad(ctx, x);
        x = flags.sub_dw_direct ? conv2d_dw_direct(ctx, st.dw_w, x, 2, 2, pad, pad, 1, 1)
                                : conv2d_dw_im2col(ctx, st.dw_w, x, 2, 2, pad, pad, 1, 1);
        x = named(bias(x, st.dw_b), st.dw_name);
        ggml_tensor* valid = nullptr;
        ggml_tensor* ext = nullptr;
        if (masks != nullptr) {
            valid = *st.valid_slot = new_mask(x, st.valid_name);
            if (extent) ext = *st.extent_slot = new_mask(x, st.extent_name);
        }
        // With extent masks, the valid mask is applied before the pointwise convolution and the
        // extent mask after the ReLU. Without them, only the valid mask is applied, after the
        // ReLU.
        if (extent && valid != nullptr) x = ggml_mul(ctx, x, valid);
        x = flags.sub_pw_f32_im2col ? conv2d_f32_im2col(ctx, st.pw_w, x, 1, 1, 0, 0, 1, 1)
                                    : ggml_conv_2d(ctx, st.pw_w, x, 1, 1, 0, 0, 1, 1);
        x = named(bias(x, st.pw_b), st.pw_name);
        x = named(ggml_relu(ctx, x), st.relu_name);
        if (masks != nullptr) x = ggml_mul(ctx, x, extent ? ext : valid);
    }

    // [F', T', Cs, B] -> [F' x Cs, T', B]: feature = channel x F' + frequency.
    const int64_t f_out = x->ne[0];
    const int64_t t_out = x->ne[1];
    const int64_t c_out = x->ne[2];
    const int64_t batch = x->ne[3];
    x = named(ggml_permute(ctx, x, 0, 2, 1, 3), "permuted");
    x = named(ggml_cont(ctx, x), "flat_pre");
    x = named(ggml_reshape_3d(ctx, x, f_out * c_out, t_out, batch), "flat");
    // Checked after flattening because F' x Cs depends on the input's frequency count as well as
    // on the convolution shapes.
    if (w.out_w->ne[0] != f_out * c_out) {
        log_printf(TALVO_LOG_ERROR,
                   "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w "
                   "expects %lld",
                   who, (long long)(f_out * c_out), (long long)w.out_w->ne[0]);
        return nullptr;
    }
    x = named(ggml_mul_mat(ctx, w.out_w, x), "linear");
    if (w.out_b != nullptr) x = ggml_add(ctx, x, w.out_b);
    return named(x, "out");
}

}  // namespace talvo::conformer
