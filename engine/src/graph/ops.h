// Small graph helpers shared by the encoder and decoder builders: naming,
// norms, precision requests, convolutions, a first-maximum argmax and the
// sinusoidal position table.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace talvo {

// A context that holds tensor and graph metadata only; the data lives in
// backend buffers or is placed by a scheduler. Null when out of memory.
ggml_context* new_tensor_context(size_t bytes);

// Asks for single-precision accumulation on a matrix product (plain or
// indexed) or flash-attention node. Returns true when the node took the
// request; any other node (or NULL) is left unchanged and gives false.
bool request_f32_precision(ggml_tensor* node);

// Requests single precision on a product whose weight is F16; returns the node.
ggml_tensor* f32_if_f16(ggml_tensor* product, const ggml_tensor* weight);

// The tensor itself when contiguous, else a contiguous copy.
ggml_tensor* ensure_contiguous(ggml_context* ctx, ggml_tensor* t);

// Names a non-null tensor and returns it; NULL passes through.
ggml_tensor* name_tensor(ggml_tensor* t, const char* name);

// Normalises over the feature axis (eps 1e-5), then times the weight and plus
// the bias when they are non-null.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);
ggml_tensor* layer_norm_eps(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight,
                            ggml_tensor* bias, float eps);

// x * scale[c] + shift[c] for x with channels on its second axis; a NULL shift
// is skipped.
ggml_tensor* channel_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale,
                            ggml_tensor* shift);

// On when `force_name` is on; otherwise `def` unless `disable_name` is on.
bool env_switch(const char* force_name, const char* disable_name, bool def);

// Pointwise convolutions as matrix products: on with TALVO_CONV_DIRECT_PW,
// otherwise on unless TALVO_CONV_NO_DIRECT_PW is on or the device description
// (may be NULL) names Vulkan.
bool use_direct_pw_conv(const char* device_description);

// 1-D convolution of x [T, Cin, B] with a kernel [K, Cin, Cout] through im2col
// and one product: [T', Cout, B].
ggml_tensor* conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int pad,
                    int dilation);

// Depthwise 1-D convolution of x [T, C, B] with a kernel [K, 1, C]: [T', C, B].
ggml_tensor* conv1d_dw(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int pad,
                       int dilation);

// Depthwise 2-D convolution of x [W, H, C, B] with a kernel [KW, KH, 1, C],
// with the direct kernel or through im2col: [OW, OH, C, B].
ggml_tensor* conv2d_dw_direct(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0,
                              int s1, int p0, int p1, int d0, int d1);
ggml_tensor* conv2d_dw_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0,
                              int s1, int p0, int p1, int d0, int d1);

// 2-D convolution of x [W, H, Cin, B] with a kernel [KW, KH, Cin, Cout] through
// an F32 im2col: [OW, OH, Cout, B].
ggml_tensor* conv2d_f32_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0,
                               int s1, int p0, int p1, int d0, int d1);

// Index of the largest value of each row of an F32 tensor [n, rows...], the
// first one when several are equal: I32 [rows...]. ggml's own argmax keeps the
// last. Runs as a CPU custom op.
ggml_tensor* argmax_first(ggml_context* ctx, ggml_tensor* logits);

// The same on host values; -1 for an empty row. NaN is never chosen over a
// number.
int32_t argmax_first(const float* values, int64_t n);

// Multi-head attention over q, k and v [hd, T, H, B] (contiguous): flash
// attention (single-precision accumulation) when `flash` and no mask is given,
// otherwise soft-max(scale * (k^T q + mask)) with the additive mask
// [T, 1, 1, B] when non-null. Returns [hd, H, T, B].
ggml_tensor* head_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                            ggml_tensor* mask, float scale, bool flash);

// A session's KV type (0 automatic, 1 F32, 2 F16) as the K/V type of flash
// attention: 0 F32, 1 F16, or conformer::kFlashKvAuto.
int32_t flash_kv_type_for(int32_t kv_type);

// Fills `table` with count rows of dim values (row r: position r + 1, sines in
// the first half, cosines in the second) and returns its data.
float* sinusoidal_positions(std::vector<float>& table, int dim, int count);

}  // namespace talvo
