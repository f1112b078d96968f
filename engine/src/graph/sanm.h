// SANM encoder layers: self-attention with an FSMN memory on the values,
// followed by a ReLU feed-forward. Activations are [N, T, B].
#pragma once

#include <cstdint>

#include "ggml.h"

namespace talvo::sanm {

struct LayerWeights {
    ggml_tensor* norm1_w = nullptr;
    ggml_tensor* norm1_b = nullptr;
    ggml_tensor* qkv_w = nullptr;  // [Din, 3N]
    ggml_tensor* qkv_b = nullptr;  // [3N]
    ggml_tensor* out_w = nullptr;  // [N, N]
    ggml_tensor* out_b = nullptr;
    ggml_tensor* fsmn_w = nullptr;  // [Kf, 1, N]
    ggml_tensor* norm2_w = nullptr;
    ggml_tensor* norm2_b = nullptr;
    ggml_tensor* ff_w1 = nullptr;
    ggml_tensor* ff_b1 = nullptr;
    ggml_tensor* ff_w2 = nullptr;
    ggml_tensor* ff_b2 = nullptr;
};

struct Options {
    int32_t n_head = 0;
    int32_t n_att = 0;  // attention width N
    uint32_t fsmn_kernel = 0;
    ggml_tensor* attn_mask = nullptr;  // additive, broadcast onto the scores
    ggml_tensor* fsmn_mask = nullptr;  // multiplies v before the FSMN convolution
    uint8_t flash = 0;
};

// ggml_norm over the feature axis with eps 1e-12, weight and optional bias.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

// Depthwise convolution of the (masked) v along time plus the unmasked v.
ggml_tensor* fsmn_memory(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel,
                         uint32_t kernel_size, ggml_tensor* mask);

ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                            const Options& opt);
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w);

// x + attention(LN1(x)), then y + feed_forward(LN2(y)).
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                           const Options& opt);
// The same without the first residual (the input width differs from N).
ggml_tensor* first_encoder_layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                                 const Options& opt);

}  // namespace talvo::sanm
