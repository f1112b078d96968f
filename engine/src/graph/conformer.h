// FastConformer layer builders: macaron feed-forward halves, relative-position
// self-attention (full, narrowed, windowed and rectangular forms, with caches),
// the convolution module and the 8x convolutional subsampling stack.
//
// Shapes are innermost first: activations [D, T, B], feature maps
// [F, T, C, B]. Builders only add nodes to the caller's context (and cache
// write-backs to the caller's graph); they return NULL on failure.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace talvo::conformer {

// The flash K/V type meaning "F16 unless the key weight is F32". A talvo value,
// never handed to ggml.
constexpr int32_t kFlashKvAuto = 43;

struct LayerWeights {
    ggml_tensor* ff1_norm_w = nullptr;
    ggml_tensor* ff1_norm_b = nullptr;
    ggml_tensor* ff1_w1 = nullptr;  // [D, Dff]
    ggml_tensor* ff1_b1 = nullptr;
    ggml_tensor* ff1_w2 = nullptr;  // [Dff, D]
    ggml_tensor* ff1_b2 = nullptr;
    ggml_tensor* attn_norm_w = nullptr;
    ggml_tensor* attn_norm_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* pos_w = nullptr;       // [D, D], no bias
    ggml_tensor* pos_bias_u = nullptr;  // [d, H]
    ggml_tensor* pos_bias_v = nullptr;  // [d, H]
    ggml_tensor* conv_norm_w = nullptr;
    ggml_tensor* conv_norm_b = nullptr;
    ggml_tensor* pw1_w = nullptr;  // D x 2D elements
    ggml_tensor* pw1_b = nullptr;
    ggml_tensor* dw_w = nullptr;  // [K, 1, D]
    ggml_tensor* dw_b = nullptr;
    ggml_tensor* pw2_w = nullptr;  // D x D elements
    ggml_tensor* pw2_b = nullptr;
    ggml_tensor* bn_scale = nullptr;  // batch norm folded from its running statistics
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* conv_ln_w = nullptr;  // layer-norm mode instead of the batch norm
    ggml_tensor* conv_ln_b = nullptr;
    ggml_tensor* ff2_norm_w = nullptr;
    ggml_tensor* ff2_norm_b = nullptr;
    ggml_tensor* ff2_w1 = nullptr;
    ggml_tensor* ff2_b1 = nullptr;
    ggml_tensor* ff2_w2 = nullptr;
    ggml_tensor* ff2_b2 = nullptr;
    ggml_tensor* out_norm_w = nullptr;
    ggml_tensor* out_norm_b = nullptr;
};

// One-byte switches (1 = on).
struct ConvFlags {
    uint8_t pw_matmul = 0;          // layer pointwise convolutions as matrix products
    uint8_t sub_conv0_direct = 0;   // first subsampling convolution with the direct kernel
    uint8_t dw_direct = 0;          // layer depthwise convolution with the direct kernel
    uint8_t sub_dw_direct = 0;      // subsampling depthwise convolutions with the direct kernel
    uint8_t sub_causal = 0;         // causal subsampling padding
    uint8_t sub_extent_masks = 0;   // extent-mask mode of the subsampling masks
    uint8_t sub_pw_f32_im2col = 0;  // subsampling pointwise convolutions through an F32 im2col
};

struct LayerContext {
    int32_t d_model = 0;
    int32_t n_head = 0;
    int32_t kernel_size = 0;
    // 0 keeps K and V in F32, 1 converts to F16, kFlashKvAuto chooses, any
    // other value is the ggml type to convert to.
    int32_t flash_kv_type = kFlashKvAuto;
    uint8_t flash = 0;
    ConvFlags conv;
    int32_t att_left = -1;  // -1 = unlimited
    int32_t att_right = -1;
    int32_t chunked_mask_mode = 0;  // 1 = add chunk_mask, never narrow the window
    uint8_t windowed = 0;
    ggml_tensor* chunk_mask = nullptr;  // F32 [T_kv, T_q, 1, 1], or [W, C, 1, N] windowed
    ggml_tensor* pad_mask = nullptr;    // F32 [T_kv, 1, 1, B]
    int32_t conv_left = -1;             // either negative: both (K - 1) / 2
    int32_t conv_right = -1;
    ggml_tensor* conv_time_mask = nullptr;  // F32 [T, 1, B]
    int32_t conv_norm = 0;                  // 1 = layer norm, otherwise the folded batch norm
    ggml_tensor* attn_cache = nullptr;      // [D, L]
    ggml_tensor* attn_cache_out = nullptr;
    ggml_tensor* conv_cache = nullptr;  // [Lc, D], frames innermost
    ggml_tensor* conv_cache_out = nullptr;
    ggml_tensor* k_cache = nullptr;  // [D, L]
    ggml_tensor* v_cache = nullptr;
    ggml_tensor* k_cache_out = nullptr;
    ggml_tensor* v_cache_out = nullptr;
    ggml_tensor* pos_proj = nullptr;  // [d, P, H] of this layer; NULL = project pos here
    ggml_cgraph* graph = nullptr;     // receives the cache write-back copies
};

// Observes the tensor after each step of a layer; NULL fn observes nothing.
struct TapCallback {
    void (*fn)(void* user_data, const char* point, ggml_tensor* t) = nullptr;
    void* user_data = nullptr;
};

struct PreEncodeWeights {
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv2_w = nullptr;  // depthwise
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* conv3_w = nullptr;  // pointwise
    ggml_tensor* conv3_b = nullptr;
    ggml_tensor* conv5_w = nullptr;  // depthwise
    ggml_tensor* conv5_b = nullptr;
    ggml_tensor* conv6_w = nullptr;  // pointwise
    ggml_tensor* conv6_b = nullptr;
    ggml_tensor* out_w = nullptr;  // [F' x Cs, D]
    ggml_tensor* out_b = nullptr;
};

// Input tensors created by pre_encode (F32 [1, T_s, 1, B]); the caller fills
// them with 1 inside the valid length and 0 outside.
struct PreEncodeMasks {
    ggml_tensor* valid_s1 = nullptr;
    ggml_tensor* valid_s2 = nullptr;
    ggml_tensor* valid_s3 = nullptr;
    ggml_tensor* extent_s2 = nullptr;
    ggml_tensor* extent_s3 = nullptr;
};

// x + 0.5 * (W2 SiLU(W1 LN(x) + b1) + b2).
ggml_tensor* half_step_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w,
                           ggml_tensor* norm_b, ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2,
                           ggml_tensor* b2);

// Convolution module over x [D, T, B] (already normalised): [D, T, B].
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                         const LayerContext& lc);

// Relative-position multi-head attention. x_kv [D, T_kv, B]; pos [D, P]. With
// k and v given ([D, T_kv, B]) x_kv is the query source; with x_q given and
// distinct from x_kv, x_q is. Returns [D, T_q, B] or NULL (geometry messages
// go to stderr).
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x_kv, ggml_tensor* pos,
                          const LayerWeights& w, const LayerContext& lc, ggml_tensor* x_q = nullptr,
                          ggml_tensor* k = nullptr, ggml_tensor* v = nullptr);

// The Transformer-XL relative shift of x [P, T, A, B].
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* x);

// Key or value windows of the windowed path: proj [D, T] as [d, W, H, N]
// windows of W frames every C frames, starting lc * C frames before each
// chunk, zeros outside the sequence. NULL when im2col yields fewer than N.
ggml_tensor* chunk_windows(ggml_context* ctx, ggml_tensor* proj, int64_t head_dim, int64_t n_head,
                           int64_t chunk, int64_t left_chunks, int64_t n_chunks, ggml_type type);

// Two zero rows before and one after on both axes of [F, T, C, B].
ggml_tensor* causal_pad(ggml_context* ctx, ggml_tensor* x);

// One FastConformer layer over x [D, T, B]: [D, T, B] or NULL.
ggml_tensor* build_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const LayerWeights& w,
                         const LayerContext& lc, const TapCallback* tap = nullptr);

// 8x subsampling of mel [T, n_mels, 1, B]: [D, T', B] or NULL. Masks are
// created only when `masks` is given.
ggml_tensor* pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                        const ConvFlags& flags, const char* name_prefix, const char* log_name,
                        PreEncodeMasks* masks);

}  // namespace talvo::conformer
