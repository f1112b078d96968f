// A random causal-LM decoder layer (the engine's causal_lm blocks) and its
// plain-loop reference: pre-norm attention with grouped KV heads, optional
// per-head q/k RMS norms, NeoX rotary positions, then a SwiGLU feed-forward.
//
//   GraphHarness h;
//   RandomCausalLmLayer m(h, {}, GGML_TYPE_F32, /*qk_norm=*/true, /*extra_norm=*/false);
//   ... create inputs on h ...
//   m.load(h);                               // commits, reads the weights back
//   ref::Array out = m.token_out(xs, i);     // column i of xs [D, T], causal
//
// The reference reads the committed weights back, so F16 rounding of the
// weights is part of it.
#pragma once

#include <cstdint>

#include "graph/causal_lm.h"
#include "support/graph_harness.h"
#include "support/graph_reference.h"

namespace talvo::test {

struct CausalLmLayerDims {
    int64_t D = 16;   // hidden width
    int64_t H = 4;    // query heads
    int64_t Hkv = 2;  // key/value heads
    int64_t hd = 4;   // head width
    int64_t I = 12;   // feed-forward width
    double eps = 1e-6;
    double rope_base = 10000.0;
};

// The block parameters matching the dimensions (n_ctx_orig 4096).
causal_lm::AttnParams attn_params(const CausalLmLayerDims& d);

struct RandomCausalLmLayer {
    CausalLmLayerDims d;
    causal_lm::LayerWeights w;
    ref::Array attn_norm, ffn_norm, wq, wk, wv, wo, q_norm, k_norm, gate_up, down, extra;
    bool qk_norm, has_extra;
    double attn_scale = 0.0;      // 0: 1 / sqrt(hd), as AttnParams
    double residual_scale = 1.0;  // multiplies both branches, as AttnParams

    // `type` is the type of the projection matrices; the norms are F32 around 1.
    RandomCausalLmLayer(GraphHarness& h, CausalLmLayerDims dims, ggml_type type, bool qk,
                        bool extra_norm);
    // Commits the harness and reads the weights back.
    void load(GraphHarness& h);

    // Rotated key and value of one token at a position: K [hd, Hkv], V [Hkv x hd].
    void kv(const ref::Array& x, int32_t pos, ref::Array& k, ref::Array& v) const;

    // Output of the token in column i of xs [D, T], at position i, attending to
    // tokens 0..i of xs (causal).
    ref::Array token_out(const ref::Array& xs, int64_t i) const;
};

}  // namespace talvo::test
