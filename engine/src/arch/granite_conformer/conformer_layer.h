// The conformer layer shared by the Granite encoders (macaron feed-forward
// halves around a Shaw-attention block and a convolution module with an
// optional time-halving depthwise convolution), self-conditioning through a
// middle CTC layer, and the windowed attention of the Q-Former projectors.
#pragma once

#include <cstdint>

#include "arch/granite_conformer/shaw_block.h"
#include "ggml.h"
#include "graph/conformer.h"

namespace talvo::granite_conformer {

struct LayerWeights {
    ggml_tensor* ff1_norm_w = nullptr;
    ggml_tensor* ff1_norm_b = nullptr;
    ggml_tensor* ff1_w1 = nullptr;  // [H, F]
    ggml_tensor* ff1_b1 = nullptr;
    ggml_tensor* ff1_w2 = nullptr;  // [F, H]
    ggml_tensor* ff1_b2 = nullptr;
    ShawAttnWeights attn;
    ggml_tensor* conv_norm_w = nullptr;
    ggml_tensor* conv_norm_b = nullptr;
    ggml_tensor* pw1_w = nullptr;  // [H, 2E] matrix
    ggml_tensor* pw1_b = nullptr;
    ggml_tensor* dw_w = nullptr;      // [K, 1, E]
    ggml_tensor* bn_scale = nullptr;  // folded batch norm [E]
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* pw2_w = nullptr;  // [E, H] matrix
    ggml_tensor* pw2_b = nullptr;
    ggml_tensor* ff2_norm_w = nullptr;
    ggml_tensor* ff2_norm_b = nullptr;
    ggml_tensor* ff2_w1 = nullptr;
    ggml_tensor* ff2_b1 = nullptr;
    ggml_tensor* ff2_w2 = nullptr;
    ggml_tensor* ff2_b2 = nullptr;
    ggml_tensor* out_norm_w = nullptr;
    ggml_tensor* out_norm_b = nullptr;
};

// The sizes and shared graph inputs of one layer at one frame rate.
struct LayerGeometry {
    int32_t n_head = 0;
    int32_t head_dim = 0;
    int32_t ctx = 0;       // attention block length in frames
    int32_t n_blocks = 0;  // ceil(T / ctx)
    int32_t T = 0;         // frames entering the layer
    int32_t kernel_size = 0;
    float eps = 1e-5f;
    ggml_tensor* zero_pad = nullptr;    // see shaw_block_attn
    ggml_tensor* block_mask = nullptr;  // see shaw_block_attn
    ggml_tensor* pos_rows = nullptr;    // I32 [2 ctx - 1]
    ggml_tensor* frame_mask = nullptr;  // F32 [1, T, B], 1 inside each utterance; may be null
    // 2: the residual is pooled by pairs and the depthwise convolution halves
    // the rate, leaving floor(T / 2) frames.
    int32_t stride = 1;
    // 1: conv2d_dw_direct with the kernel viewed [K, 1, 1, E]; 0: conv1d_dw.
    uint8_t dw_direct = 0;
};

// One layer over x [H, T, B]: [H, T / stride, B], or null when the Shaw block
// refuses. Taps "post_ff1", "post_attn", "post_conv", "post_ff2", "out".
ggml_tensor* conformer_layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                             const LayerGeometry& g, const conformer::TapCallback* tap = nullptr);

struct SelfCondition {
    ggml_tensor* out = nullptr;     // x + W_bypass softmax(logits) + b_bypass
    ggml_tensor* logits = nullptr;  // W_ctc x + b_ctc [V, T, B]
    ggml_tensor* probs = nullptr;   // softmax over V
    ggml_tensor* injection = nullptr;
};

SelfCondition self_condition(ggml_context* ctx, ggml_tensor* x, ggml_tensor* ctc_w,
                             ggml_tensor* ctc_b, ggml_tensor* bypass_w, ggml_tensor* bypass_b);

// Per window and head: softmax over keys of (k . q) / sqrt(P / n_head), no
// mask. q [P, n_q, n_w], k and v [P, n_k, n_w] -> [P, n_q, n_w], heads
// concatenated head after head.
ggml_tensor* window_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                              int32_t n_head);

}  // namespace talvo::granite_conformer
