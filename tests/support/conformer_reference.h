// Random FastConformer layers for builder tests and their naive reference:
// relative-position attention written from its definition (scores of query i
// and key j use the positional vector of their distance), the convolution
// module, the macaron feed-forward halves and the whole layer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "graph/conformer.h"
#include "support/graph_harness.h"
#include "support/graph_reference.h"

namespace talvo::test {

struct ConformerDims {
    int64_t D = 8;
    int64_t H = 2;
    int64_t Dff = 16;
    int64_t K = 3;
};

// A layer with every optional tensor present (biases, both norm kinds).
struct RandomConformer {
    ConformerDims dims;
    conformer::LayerWeights w;
    std::map<std::string, ref::Array> host;  // keyed by member name, filled by load()

    // `matrix_type` is the type of the projection and pointwise weights.
    RandomConformer(GraphHarness& h, ConformerDims d, ggml_type matrix_type = GGML_TYPE_F32);
    // Reads the committed weights back (F16 rounding included).
    void load(GraphHarness& h);
    const ref::Array& operator[](const std::string& name) const { return host.at(name); }
};

namespace ref {

// Column of the positional table for query i and key j, or -1 for a hidden
// pair (-inf score).
using PosColumn = std::function<int64_t(int64_t i, int64_t j)>;
// Additive score mask of query i, key j, sequence b.
using ScoreMask = std::function<double(int64_t i, int64_t j, int64_t b)>;

// Relative-position attention from its definition. xq [D, T_q, B]; k and v
// already projected [D, T_kv, B]; r the projected positions [D, P].
Array rel_attention(const RandomConformer& m, const Array& xq, const Array& k, const Array& v,
                    const Array& r, const PosColumn& col, const ScoreMask& mask = {});

// The same with the projections of x_kv and pos done here.
Array rel_attention_x(const RandomConformer& m, const Array& xq, const Array& xkv, const Array& pos,
                      const PosColumn& col, const ScoreMask& mask = {});

Array half_step_ffn(const RandomConformer& m, const Array& x, int which);

struct ConvRef {
    int left = -1;  // both negative: (K - 1) / 2 each
    int right = -1;
    bool layer_norm = false;
    const Array* time_mask = nullptr;  // [T, 1, B]
    const Array* cache = nullptr;      // [Lc, D] prepended when left != right
};
// Convolution module over x [D, T, B]; the prepended frames (cache or zeros)
// are returned through `extended` [T_ext, D, B] when given.
Array conv_module(const RandomConformer& m, const Array& x, const ConvRef& c,
                  Array* extended = nullptr);

}  // namespace ref
}  // namespace talvo::test
