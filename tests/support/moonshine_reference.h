// Double-precision plain-loop references for the rotary encoder-decoder
// blocks: the raw-sample convolution stem, one rotary encoder layer and the
// gated SiLU feed-forward. Arrays use ggml's shape order.
#pragma once

#include <cstdint>
#include <vector>

#include "support/graph_reference.h"

namespace talvo::test::ref {

// Stem over samples [n]: conv (no bias) + tanh, one-group norm over every
// value with per-channel weight and bias, then two convs with bias and exact
// GELU. Kernels [K, Cin, Cout]. Returns [d, T_enc].
Array moonshine_stem(const std::vector<float>& samples, const Array& k0, const Array& k1,
                     const Array& b1, const Array& k2, const Array& b2, const Array& gn_w,
                     const Array& gn_b, const std::vector<int>& strides, double gn_eps);

// Attention of q [hd, H, Tq] over k, v [hd, H, Tk] (no mask), scale 1/sqrt(hd):
// [hd * H, Tq].
Array attention_heads(const Array& q, const Array& k, const Array& v);

// One encoder layer on x [d, T]: pre-norm rotary self-attention (mode 0,
// n_rot values, positions 0..T-1), then the GELU feed-forward.
struct EncoderLayerRef {
    Array norm_attn, q, k, v, out, norm_ffn, fc1_w, fc1_b, fc2_w, fc2_b;
};
Array rotary_encoder_layer(const Array& x, const EncoderLayerRef& l, int64_t n_heads, int64_t n_rot,
                           double theta);

// fc2 * (SiLU(g) * a) + b2 with [a; g] = fc1 * x + b1.
Array gated_silu_ffn(const Array& x, const Array& fc1_w, const Array& fc1_b, const Array& fc2_w,
                     const Array& fc2_b);

}  // namespace talvo::test::ref
