/*
 * Builds recurring ggml graph pieces for the model families, plus a few host helpers. Convolutions
 * are expressed as im2col followed by a matrix multiply, or through the direct depthwise op. They
 * return time (or width) in ne[0], channels next and batch last, and attention, layer norm and the
 * per-channel affine work on the same layout. Precision requests, environment switches, a
 * NaN-skipping argmax (both as a custom graph op and on the host) and a sinusoidal position table
 * complete the set. None of these functions keeps state of its own.
 */
#include "graph/ops.h"

#include <cmath>
#include <cstring>

#include "env.h"
#include "graph/conformer.h"

namespace talvo {

// no_alloc makes the context hold tensor metadata only, so bytes sizes the headers, not the data,
// which a backend buffer supplies later.
ggml_context* new_tensor_context(size_t bytes) {
    ggml_init_params ip{};
    ip.mem_size = bytes;
    ip.mem_buffer = nullptr;
    ip.no_alloc = true;
    return ggml_init(ip);
}

// Any code other than 1 or 2 maps to kFlashKvAuto.
int32_t flash_kv_type_for(int32_t kv_type) {
    if (kv_type == 2) return 1;
    if (kv_type == 1) return 0;
    return conformer::kFlashKvAuto;
}

// Returns true only for the three ops that take a precision request; null or any other op is left
// untouched.
bool request_f32_precision(ggml_tensor* node) {
    if (node == nullptr) return false;
    switch (node->op) {
        case GGML_OP_MUL_MAT:
            ggml_mul_mat_set_prec(node, GGML_PREC_F32);
            return true;
        case GGML_OP_MUL_MAT_ID:
            // No setter exists; the backends read the same slot as for MUL_MAT.
            node->op_params[0] = GGML_PREC_F32;
            return true;
        case GGML_OP_FLASH_ATTN_EXT:
            ggml_flash_attn_ext_set_prec(node, GGML_PREC_F32);
            return true;
        default:
            return false;
    }
}

// Only products with F16 weights ask for F32 accumulation; product is returned so calls can be
// chained.
ggml_tensor* f32_if_f16(ggml_tensor* product, const ggml_tensor* weight) {
    if (product != nullptr && weight != nullptr && weight->type == GGML_TYPE_F16) {
        request_f32_precision(product);
    }
    return product;
}

ggml_tensor* ensure_contiguous(ggml_context* ctx, ggml_tensor* t) {
    return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
}

ggml_tensor* name_tensor(ggml_tensor* t, const char* name) {
    if (t != nullptr && name != nullptr) ggml_set_name(t, name);
    return t;
}

ggml_tensor* layer_norm_eps(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight,
                            ggml_tensor* bias, float eps) {
    // weight and bias are each optional; the plain layer_norm below uses eps 1e-5.
    ggml_tensor* y = ggml_norm(ctx, x, eps);
    if (weight != nullptr) y = ggml_mul(ctx, y, weight);
    if (bias != nullptr) y = ggml_add(ctx, y, bias);
    return y;
}

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
    return layer_norm_eps(ctx, x, weight, bias, 1e-5f);
}

ggml_tensor* channel_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale,
                            ggml_tensor* shift) {
    if (scale != nullptr) {
        // Reshaping a C-element vector to [1, C, 1, 1] makes it broadcast over ne[0] and the
        // batch; e.g. x [100, 256, 2] takes a 256-element scale.
        x = ggml_mul(ctx, x, ggml_reshape_4d(ctx, scale, 1, ggml_nelements(scale), 1, 1));
    }
    if (shift != nullptr) {
        x = ggml_add(ctx, x, ggml_reshape_4d(ctx, shift, 1, ggml_nelements(shift), 1, 1));
    }
    return x;
}

bool env_switch(const char* force_name, const char* disable_name, bool def) {
    // A force flag wins even when the disable flag is also set; the disable flag only matters when
    // def is true.
    if (env_flag(force_name)) return true;
    return def && !env_flag(disable_name);
}

bool use_direct_pw_conv(const char* device_description) {
    if (env_flag("TALVO_CONV_DIRECT_PW")) return true;
    if (env_flag("TALVO_CONV_NO_DIRECT_PW")) return false;
    // Without either flag, the direct pointwise conv is on unless the device description names
    // Vulkan; a null description counts as on.
    return device_description == nullptr || std::strstr(device_description, "Vulkan") == nullptr;
}

namespace {

// im2col writes F16 for F16 kernels and F32 otherwise.
ggml_type im2col_type(const ggml_tensor* kernel) {
    return kernel->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
}

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
    // Casts only when needed, so F32 tensors pass through unchanged.
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

}  // namespace

ggml_tensor* conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int pad,
                    int dilation) {
    // kernel is [K, Cin, Cout] and x is [T, Cin, B]; the result is [T', Cout, B].
    const int64_t k_len = kernel->ne[0];
    const int64_t c_in = kernel->ne[1];
    const int64_t c_out = kernel->ne[2];
    const int64_t batch = x->ne[2];
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, 0, pad, 0, dilation, 0, false,
                                    im2col_type(kernel));  // [Cin*K, T', B]
    const int64_t t_out = cols->ne[1];
    // With one sequence, the operands are swapped so mul_mat yields [T', Cout] directly and no
    // permute or copy is needed.
    if (batch < 2) {
        ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], t_out),
                                      ggml_reshape_2d(ctx, kernel, k_len * c_in, c_out));
        f32_if_f16(y, kernel);
        return ggml_reshape_3d(ctx, y, t_out, c_out, 1);
    }
    // With a batch, the product comes out as [Cout, T', B] and is permuted and copied to put time
    // back in ne[0].
    ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, kernel, k_len * c_in, c_out),
                                  ggml_reshape_2d(ctx, cols, cols->ne[0], t_out * batch));
    f32_if_f16(y, kernel);
    y = ggml_reshape_3d(ctx, y, c_out, t_out, batch);
    return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
}

ggml_tensor* conv1d_dw(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int pad,
                       int dilation) {
    const int64_t k_len = kernel->ne[0];
    const int64_t channels = x->ne[1];
    const int64_t batch = x->ne[2];
    // One sequence: each channel becomes its own image for im2col, and a single mul_mat with the
    // kernel computes all channels at once.
    if (batch < 2) {
        ggml_tensor* xs = ggml_reshape_4d(ctx, ensure_contiguous(ctx, x), x->ne[0], 1, channels, 1);
        ggml_tensor* cols = ggml_im2col(ctx, kernel, xs, stride, 0, pad, 0, dilation, 0, false,
                                        im2col_type(kernel));  // [K, T', C]
        ggml_tensor* y = ggml_mul_mat(ctx, cols, kernel);      // [T', 1, C]
        return ggml_reshape_3d(ctx, y, y->ne[0], channels, 1);
    }
    // Batched input uses the direct depthwise op with height 1, which takes an F32 kernel reshaped
    // to [K, 1, 1, C].
    ggml_tensor* k4 = ggml_reshape_4d(ctx, as_f32(ctx, kernel), k_len, 1, 1, channels);
    ggml_tensor* x4 = ggml_reshape_4d(ctx, ensure_contiguous(ctx, x), x->ne[0], 1, channels, batch);
    ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, k4, x4, stride, 1, pad, 0, dilation, 1);
    return ggml_reshape_3d(ctx, y, y->ne[0], channels, batch);
}

ggml_tensor* conv2d_dw_direct(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0,
                              int s1, int p0, int p1, int d0, int d1) {
    // Only the kernel is cast to F32; x is passed as it is.
    return ggml_conv_2d_dw_direct(ctx, as_f32(ctx, kernel), x, s0, s1, p0, p1, d0, d1);
}

ggml_tensor* conv2d_dw_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0,
                              int s1, int p0, int p1, int d0, int d1) {
    const int64_t kw = kernel->ne[0];
    const int64_t kh = kernel->ne[1];
    const int64_t channels = x->ne[2];
    const int64_t batch = x->ne[3];
    // Every channel of every sequence is an image of its own.
    ggml_tensor* k1 = ggml_reshape_4d(ctx, kernel, kw, kh, 1, channels);
    ggml_tensor* xs =
        ggml_reshape_4d(ctx, ensure_contiguous(ctx, x), x->ne[0], x->ne[1], 1, channels * batch);
    ggml_tensor* cols = ggml_im2col(ctx, k1, xs, s0, s1, p0, p1, d0, d1, true,
                                    im2col_type(kernel));  // [KW*KH, OW, OH, C*B]
    const int64_t ow = cols->ne[1];
    const int64_t oh = cols->ne[2];
    ggml_tensor* c4 = ggml_reshape_4d(ctx, cols, kw * kh, ow * oh, channels, batch);
    // The [KW*KH, 1, C, 1] kernel broadcasts over the batch, giving one output row per channel and
    // sequence, which is reshaped back to [OW, OH, C, B].
    ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_4d(ctx, kernel, kw * kh, 1, channels, 1), c4);
    return ggml_reshape_4d(ctx, y, ow, oh, channels, batch);
}

ggml_tensor* conv2d_f32_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0,
                               int s1, int p0, int p1, int d0, int d1) {
    const int64_t taps = kernel->ne[0] * kernel->ne[1] * kernel->ne[2];
    const int64_t c_out = kernel->ne[3];
    // The columns are F32 whatever the kernel type.
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, s0, s1, p0, p1, d0, d1, true,
                                    GGML_TYPE_F32);  // [KW*KH*Cin, OW, OH, B]
    const int64_t ow = cols->ne[1];
    const int64_t oh = cols->ne[2];
    const int64_t batch = cols->ne[3];
    ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, kernel, taps, c_out),
                                  ggml_reshape_2d(ctx, cols, taps, ow * oh * batch));
    y = ggml_reshape_4d(ctx, y, c_out, ow, oh, batch);
    // The permute moves Cout from ne[0] to ne[2], turning [Cout, OW, OH, B] into [OW, OH, Cout,
    // B].
    return ggml_cont(ctx, ggml_permute(ctx, y, 2, 0, 1, 3));
}

namespace {

// Custom-op callback: thread ith takes rows ith, ith + nth, and so on, so no two threads write the
// same output. Row r is split into i1, i2 and i3 and addressed through the byte strides, so a
// non-contiguous source works.
void argmax_first_rows(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* src = dst->src[0];
    const int64_t n = src->ne[0];
    const int64_t rows = ggml_nrows(src);
    for (int64_t r = ith; r < rows; r += nth) {
        const int64_t i1 = r % src->ne[1];
        const int64_t i2 = (r / src->ne[1]) % src->ne[2];
        const int64_t i3 = r / (src->ne[1] * src->ne[2]);
        const char* row = static_cast<const char*>(src->data) + i1 * src->nb[1] + i2 * src->nb[2] +
                          i3 * src->nb[3];
        int64_t best = n > 0 ? 0 : -1;
        float best_v = 0.0f;
        bool have = false;
        for (int64_t i = 0; i < n; ++i) {
            float v;
            // memcpy reads one float at the strided offset.
            std::memcpy(&v, row + i * src->nb[0], sizeof(v));
            // NaN values are skipped, and ties keep the earliest index because only a strictly
            // larger value replaces best. A row of only NaN yields 0, and an empty row yields -1.
            if (std::isnan(v)) continue;
            if (!have || v > best_v) {
                best = i;
                best_v = v;
                have = true;
            }
        }
        static_cast<int32_t*>(dst->data)[r] = static_cast<int32_t>(best);
    }
}

}  // namespace

ggml_tensor* head_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                            ggml_tensor* mask, float scale, bool flash) {
    // The flash path is taken only without a mask, with F32 precision requested on it.
    if (flash && mask == nullptr) {
        ggml_tensor* o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
        request_f32_precision(o);
        return o;
    }
    ggml_tensor* a = ggml_mul_mat(ctx, k, q);  // [T keys, T queries, H, B]
    if (mask != nullptr) a = ggml_add(ctx, a, mask);
    // The scale is applied by soft_max_ext rather than on q beforehand.
    a = ggml_soft_max_ext(ctx, a, nullptr, scale, 0.0f);
    // v is transposed and copied so the second product contracts over the keys.
    ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v));  // [T, hd, H, B]
    ggml_tensor* o = ggml_mul_mat(ctx, vt, a);                 // [hd, T, H, B]
    // Swaps ne[1] and ne[2], giving [hd, H, T, B] so each token's heads lie next to each other.
    return ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
}

ggml_tensor* argmax_first(ggml_context* ctx, ggml_tensor* logits) {
    ggml_tensor* args[1] = {logits};
    // One I32 index per logits row, in shape [ne1, ne2, ne3, 1]; GGML_N_TASKS_MAX lets every
    // available thread take rows.
    return ggml_custom_4d(ctx, GGML_TYPE_I32, logits->ne[1], logits->ne[2], logits->ne[3], 1, args,
                          1, argmax_first_rows, GGML_N_TASKS_MAX, nullptr);
}

// Host twin of the graph op with the same rules: null or n <= 0 gives -1, NaN is skipped, the
// first maximum is kept, and all NaN gives 0.
int32_t argmax_first(const float* values, int64_t n) {
    if (values == nullptr || n <= 0) return -1;
    int64_t best = 0;
    bool have = false;
    for (int64_t i = 0; i < n; ++i) {
        if (std::isnan(values[i])) continue;
        if (!have || values[i] > values[best]) {
            best = i;
            have = true;
        }
    }
    return static_cast<int32_t>(best);
}

float* sinusoidal_positions(std::vector<float>& table, int dim, int count) {
    // The table is zeroed first, so non-positive sizes leave it empty, and dim 3 or less (where
    // half - 1 would be 0) leaves count rows of zeros. The returned pointer may then be null, and
    // it is invalidated when table reallocates.
    const size_t total = (dim > 0 && count > 0) ? static_cast<size_t>(dim) * count : 0;
    table.assign(total, 0.0f);
    if (dim <= 3 || count <= 0) return table.data();
    const int half = dim / 2;
    // inv[i] = 10000^(-i/(half-1)) falls from 1 to 1e-4; e.g. dim 8 gives half 4 and roughly 1,
    // 0.0464, 0.00215 and 0.0001.
    const double step = -std::log(10000.0) / (half - 1);
    std::vector<double> inv(half);
    for (int i = 0; i < half; ++i) inv[i] = std::exp(i * step);
    for (int r = 0; r < count; ++r) {
        // Positions are counted from 1, so row 0 encodes position 1.
        const double p = r + 1;
        float* row = table.data() + static_cast<size_t>(r) * dim;
        for (int i = 0; i < half; ++i) {
            row[i] = static_cast<float>(std::sin(p * inv[i]));
            // Sines fill the first half of each row and cosines the second; with an odd dim, the
            // last column stays zero.
            row[half + i] = static_cast<float>(std::cos(p * inv[i]));
        }
    }
    return table.data();
}

}  // namespace talvo
