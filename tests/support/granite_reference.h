// Random Granite conformer layers for builder tests and their double-precision
// plain-loop references: the Shaw block written with explicit distances, the
// whole layer (stride 1 and 2, frame masks), self-conditioning, windowed
// attention and greedy CTC.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/granite_conformer/conformer_layer.h"
#include "support/graph_harness.h"
#include "support/graph_reference.h"

namespace talvo::test {

struct GraniteDims {
    int64_t d_model = 6;
    int64_t n_head = 2;
    int64_t head_dim = 4;
    int64_t ff = 12;
    int64_t kernel = 3;
    int64_t expansion = 2;  // conv width E = d_model * expansion
    int64_t max_pos = 4;
};

struct GraniteLayerOptions {
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type table_type = GGML_TYPE_F32;  // relative-position table
    bool attn_norm_bias = true;
    bool attn_out_bias = true;
};

// A layer's host values keyed by role ("ff1_w1", "q_w", "bn_scale", ...), as
// the references read them; absent biases stay out.
struct GraniteLayerHost {
    GraniteDims dims;
    std::map<std::string, ref::Array> host;
    const ref::Array& operator[](const std::string& name) const { return host.at(name); }
    const ref::Array* find(const std::string& name) const;
};

struct RandomGraniteLayer : GraniteLayerHost {
    granite_conformer::LayerWeights w;

    RandomGraniteLayer(GraphHarness& h, GraniteDims d, GraniteLayerOptions o = {});
    // Reads the committed weights back (F16 and quantisation rounding included).
    void load(GraphHarness& h);
};

namespace ref {

// Additive score of utterance b, block n, query i, key j (block-local indices).
using BlockMask = std::function<double(int64_t b, int64_t n, int64_t i, int64_t j)>;

// The Shaw block over x [d, T, B]; key frames past T are zero vectors.
Array shaw_block(const GraniteLayerHost& m, const Array& x, int64_t ctx, const BlockMask& mask);

// -inf at keys past T in the last block (one utterance length for all).
BlockMask last_block_mask(int64_t ctx, int64_t T);
// -1e30 at keys n * ctx + j >= lengths[b].
BlockMask length_mask(int64_t ctx, const std::vector<int64_t>& lengths);

// The whole layer. frame_mask [T, B] (1 inside) or null; stride 1 or 2.
Array granite_layer(const GraniteLayerHost& m, const Array& x, int64_t ctx, const BlockMask& mask,
                    const Array* frame_mask, int stride);

// x + W_bypass softmax(W_ctc x + b_ctc) + b_bypass.
Array self_condition(const Array& x, const Array& ctc_w, const Array& ctc_b, const Array& bypass_w,
                     const Array& bypass_b);

// q [P, n_q, n_w], k and v [P, n_k, n_w] -> [P, n_q, n_w].
Array window_attention(const Array& q, const Array& k, const Array& v, int64_t n_head);

// Named weights of a whole model (pointwise kernels [1, n, m] stored as [n, m]).
using WeightMap = std::map<std::string, Array>;

// ggml_gelu: the tanh form.
Array gelu_tanh(const Array& x);

// The windowed Q-Former of granite_speech_nar over the captures enc [E Lc, T]:
// [llm_dim, q n_w], and its pre-norm output [P, q, n_w] in qformer_out.
struct NarProjectorDims {
    int64_t E, Lc, P, H, block_size, downsample_rate, n_blocks;
    double eps;
};
Array nar_projector(const WeightMap& w, const NarProjectorDims& d, const Array& enc,
                    Array* qformer_out = nullptr);

// The bidirectional decoder of granite_speech_nar over audio [Hd, Na] and slot
// ids: logits [vocab, Ns].
struct NarDecoderDims {
    int64_t n_layers, n_heads, n_kv_heads, head_dim;
    double rms_eps, rope_theta, embedding_multiplier, attention_multiplier, residual_multiplier,
        logits_scaling;
};
Array nar_decoder(const WeightMap& w, const NarDecoderDims& d, const Array& audio,
                  const std::vector<int32_t>& ids);

struct CtcToken {
    int32_t id;
    double p;
    int32_t frame;
};
// Greedy CTC over logits [V, F]: first maximum, repeats merged unless a blank
// separates them, p the double-precision softmax probability.
std::vector<CtcToken> greedy_ctc(const Array& logits, int32_t blank);

}  // namespace ref
}  // namespace talvo::test
