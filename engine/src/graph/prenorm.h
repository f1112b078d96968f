// The pre-norm transformer encoder layer of the audio-LLM encoders: LayerNorm,
// multi-head self-attention with biases and an optional additive mask, then
// LayerNorm and a two-layer feed-forward, each added to the residual.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace talvo::prenorm {

// Biases may be null (skipped); the weights are required.
struct LayerWeights {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

enum class Activation { gelu_erf, relu };

struct Options {
    int32_t n_heads = 1;
    float eps = 1e-5f;  // both LayerNorms
    Activation activation = Activation::gelu_erf;
    bool flash = false;
    // Additive [T_kv, T] mask or null: F16 with flash, F32 without.
    ggml_tensor* mask = nullptr;
};

// x [D, T] or [D, T, B] -> same shape. Null (after a level-3 message) when D
// does not split into the heads.
ggml_tensor* layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Options& opt);

// The two-convolution audio front of these encoders: x [T, M] (time fastest)
// through GELU(conv k3 s1 p1 + b0) and GELU(conv k3 s2 p1 + b1), erf GELU,
// kernels [3, M, D] and [3, D, D], biases [D]; returns [D, T'] contiguous
// with T' = floor((T - 1) / 2) + 1. A batch of planes x [T, M, B] gives
// [D, T', B], each plane convolved on its own.
ggml_tensor* conv_front(ggml_context* ctx, ggml_tensor* x, ggml_tensor* conv0_w,
                        ggml_tensor* conv0_b, ggml_tensor* conv1_w, ggml_tensor* conv1_b);

}  // namespace talvo::prenorm
