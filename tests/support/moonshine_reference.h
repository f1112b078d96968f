// Double-precision plain-loop references for the rotary encoder-decoder
// blocks: the raw-sample convolution stem, one rotary encoder layer, the
// gated SiLU feed-forward and the decoder over its earlier tokens. Arrays use
// ggml's shape order.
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

// The rotary decoder: token embedding [d, V], layers of pre-norm causal
// rotary self-attention, cross-attention over the encoder rows, gated SiLU
// feed-forward (norms without bias), final norm and the head [d, V].
struct DecoderLayerRef {
    Array norm_self, self_q, self_k, self_v, self_out, norm_cross, cross_q, cross_k, cross_v,
        cross_out, norm_ffn, fc1_w, fc1_b, fc2_w, fc2_b;
};
struct DecoderRef {
    Array token_embd, final_norm, head;
    std::vector<DecoderLayerRef> layers;
};
// Logits [V, n] of tokens at positions 0..n-1, each attending to itself and
// the tokens before it, over enc [d, T].
Array rotary_decoder_logits(const DecoderRef& w, const Array& enc,
                            const std::vector<int32_t>& tokens, int64_t n_heads, int64_t n_rot,
                            double theta);
// log(softmax) over axis 0.
Array log_softmax(const Array& x);

}  // namespace talvo::test::ref
