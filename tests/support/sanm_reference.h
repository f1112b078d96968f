// A random SANM encoder layer (the engine's sanm builders) and its plain-loop
// reference: layer norm (eps 1e-12), fused q/k/v projection, FSMN memory (a
// depthwise convolution of the masked values plus the values), scaled
// dot-product attention with an additive key mask, output projection, then a
// ReLU feed-forward after a second layer norm.
//
//   GraphHarness h;
//   RandomSanm m(h, din);                      // din != N for a first layer
//   ... create inputs, compute sanm::encoder_layer(ctx, x, m.w, sanm_options({})) ...
//   ref::Array want = ref::sanm_layer(h, {}, m.w, h.read_array(x), &mask, &fmask, false);
#pragma once

#include <cstdint>

#include "graph/sanm.h"
#include "support/graph_harness.h"
#include "support/graph_reference.h"

namespace talvo::test {

struct SanmDims {
    int64_t N = 8;    // attention width
    int64_t H = 2;    // heads
    int64_t Ff = 12;  // feed-forward width
    int64_t Kf = 5;   // FSMN kernel (odd)
};

// Options with the dimensions' head count, width and kernel; no masks.
sanm::Options sanm_options(const SanmDims& d);

struct RandomSanm {
    sanm::LayerWeights w;
    // `type` is the type of the projection matrices.
    RandomSanm(GraphHarness& h, int64_t din, ggml_type type = GGML_TYPE_F32, SanmDims d = {});
};

namespace ref {

// One layer over x [Din, T, B] from its definition, reading the committed
// weights through the harness. attn_mask [T, 1, 1, B] is added to the scores;
// fsmn_mask [1, T, B] multiplies the values before the FSMN convolution;
// `first` drops the first residual (Din != N).
Array sanm_layer(GraphHarness& h, const SanmDims& d, const sanm::LayerWeights& w, const Array& x,
                 const Array* attn_mask, const Array* fsmn_mask, bool first);

}  // namespace ref
}  // namespace talvo::test
