// Double-precision plain-loop references for the moonshine_streaming encoder:
// the frame embedder (per-frame normalisation, asinh compression, linear and
// SiLU), the causal convolution stem and one sliding-window encoder layer.
// Arrays use ggml's shape order.
#pragma once

#include <cstdint>
#include <vector>

#include "support/graph_reference.h"
#include "support/moonshine_reference.h"

namespace talvo::test::ref {

// Samples in frames of L: each frame normalised (mean 0, variance 1 with eps
// inside the root), asinh(exp(log_k) * x), then SiLU(linear_w * x): [d, c].
Array streaming_embedder(const std::vector<float>& samples, int64_t L, double log_k,
                         const Array& linear_w, double eps);

// The two causal stride-2 kernel-5 convolutions (4 zero frames first) on
// x [d, c]: SiLU after the first, bias on both. Returns [d, T_enc].
Array streaming_stem(const Array& x, const Array& k1, const Array& b1, const Array& k2,
                     const Array& b2);

// One encoder layer on x [d, T]: pre-norm attention (He heads of hde over
// projections [d, A]) with the sliding window (left, right), then the GELU
// feed-forward.
Array window_encoder_layer(const Array& x, const EncoderLayerRef& l, int64_t heads,
                           int64_t head_dim, int left, int right);

}  // namespace talvo::test::ref
