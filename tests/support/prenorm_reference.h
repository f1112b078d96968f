// Plain-loop references of the pre-norm audio encoders' pieces (the shared
// two-convolution front and the pre-norm layer), reading the weights from
// loaded model tensors.
//
//   ref::Array x = ref::conv_front(mel_frames_by_bins, w.conv0_w, w.conv0_b, w.conv1_w, w.conv1_b);
//   x = ref::prenorm_layer(layer_weights, x, n_heads);
#pragma once

#include <cstdint>

#include "ggml.h"
#include "graph/prenorm.h"
#include "support/graph_reference.h"

namespace talvo::test::ref {

// A loaded tensor's values (F32, F16 or BF16) with its shape.
Array tensor_array(const ggml_tensor* t);

// x [T, M] -> GELU(conv k3 s1 p1 + b0) -> GELU(conv k3 s2 p1 + b1): [D, T'].
Array conv_front(const Array& x, const ggml_tensor* conv0_w, const ggml_tensor* conv0_b,
                 const ggml_tensor* conv1_w, const ggml_tensor* conv1_b);

// x [D, T]: LayerNorm (1e-5), attention over all frames (biases that are
// null are skipped), residual; LayerNorm, GELU feed-forward, residual.
Array prenorm_layer(const prenorm::LayerWeights& l, const Array& x, int64_t heads);

}  // namespace talvo::test::ref
