// Blocks of the rotary encoder-decoder families: partial adjacent-pair
// rotary positions, the attention core with optional per-head zero padding,
// and the gated SiLU feed-forward.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace talvo {

// Rotated values per head: trunc(hd * factor) with the lowest bit cleared.
int64_t rotary_dims(int64_t head_dim, float factor);
// hd rounded up to a multiple of `multiple` (hd itself when multiple < 1).
int64_t padded_head_dim(int64_t head_dim, int64_t multiple);

// Rotary positions on x [hd, H, T] at pos (I32 [T]): adjacent pairs of the
// first n_rot values (ggml rope mode 0), no context extension.
ggml_tensor* rotary_positions(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, int64_t n_rot,
                              float theta);

// Attention of q [hd, Tq, H] over k, v [hd, Tk, H] (views allowed), padded with
// zeros per head to hp when hp > hd, scale 1/sqrt(hd); mask F16 [Tk, Tq] or
// null. Flash attention or a softmax product. Returns [H*hd, Tq].
ggml_tensor* attention_core(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                            ggml_tensor* mask, int64_t hp, bool flash);

// x [d, T] as rotary-ready heads [hd, H, T] after the projection w.
ggml_tensor* project_heads(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int64_t n_heads);
// [hd, H, T] -> contiguous [hd, T, H].
ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* x);

// fc2 * (SiLU(g) * a) + b2 with [a; g] = fc1 * x + b1 (a the first half).
ggml_tensor* gated_silu_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w,
                            ggml_tensor* fc1_b, ggml_tensor* fc2_w, ggml_tensor* fc2_b);

}  // namespace talvo
