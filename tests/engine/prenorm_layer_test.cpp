// The pre-norm encoder layer against a plain double-precision loop: GELU and
// ReLU, with and without the K bias, with an additive mask, one and two
// sequences, and flash attention against the plain path.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "graph/prenorm.h"
#include "support/graph_harness.h"

namespace talvo {
namespace {

using test::GraphHarness;
using test::Tol;

// Each row has width D; H must divide D, giving a head slice of D / H = 4; fc1 maps D to E and fc2
// maps E back.
constexpr int64_t D = 8, H = 2, E = 12;

// Holds the graph tensors and host copies of the same values, which the double-precision reference
// reads.
struct Layer {
    prenorm::LayerWeights w;
    std::vector<std::vector<float>> host;  // in LayerWeights order; empty for a null bias
};

Layer random_layer(GraphHarness& h, bool k_bias) {
    Layer l;
    // slots and shapes are parallel arrays in LayerWeights order, and index 5 is the K bias.
    ggml_tensor** slots[] = {&l.w.norm_attn_w, &l.w.norm_attn_b, &l.w.q_w,        &l.w.q_b,
                             &l.w.k_w,         &l.w.k_b,         &l.w.v_w,        &l.w.v_b,
                             &l.w.out_w,       &l.w.out_b,       &l.w.norm_ffn_w, &l.w.norm_ffn_b,
                             &l.w.fc1_w,       &l.w.fc1_b,       &l.w.fc2_w,      &l.w.fc2_b};
    const std::vector<std::vector<int64_t>> shapes = {{D},    {D}, {D, D}, {D}, {D, D}, {D},
                                                      {D, D}, {D}, {D, D}, {D}, {D},    {D},
                                                      {D, E}, {E}, {E, D}, {D}};
    for (size_t i = 0; i < 16; ++i) {
        // Without a K bias, k_b stays null and its host entry is empty, which lin reads as a zero
        // bias.
        if (i == 5 && !k_bias) {
            l.host.emplace_back();
            continue;
        }
        size_t n = 1;
        for (int64_t d : shapes[i]) n *= static_cast<size_t>(d);
        std::vector<float> v = h.uniform(n, 0.5f);
        // Slots 0 and 10 are the two norm scales, and each is shifted by one.
        if (i == 0 || i == 10) {
            for (float& x : v) x += 1.0f;
        }
        *slots[i] = h.tensor(GGML_TYPE_F32, shapes[i], v);
        l.host.push_back(v);
    }
    h.commit();
    return l;
}

// x: T rows of D (one sequence); mask: T x T (row = query) or empty.
std::vector<double> reference(const Layer& l, const std::vector<double>& x, int64_t T,
                              const std::vector<float>& mask, bool relu) {
    auto& p = l.host;
    // Layer norm over each row of D, using the mean of squared deviations as the variance and 1e-5
    // inside the square root.
    auto ln = [&](const std::vector<double>& in, const std::vector<float>& w,
                  const std::vector<float>& b) {
        std::vector<double> out(in.size());
        for (int64_t t = 0; t < T; ++t) {
            double mean = 0, var = 0;
            for (int64_t i = 0; i < D; ++i) mean += in[t * D + i];
            mean /= D;
            for (int64_t i = 0; i < D; ++i) var += std::pow(in[t * D + i] - mean, 2);
            var /= D;
            for (int64_t i = 0; i < D; ++i) {
                out[t * D + i] = (in[t * D + i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
            }
        }
        return out;
    };
    // The weight is read as n_out rows of n_in, w[o * n_in + i], which matches a tensor of ne
    // {n_in, n_out}; an empty bias adds nothing.
    auto lin = [&](const std::vector<double>& in, int64_t n_in, const std::vector<float>& w,
                   const std::vector<float>& b, int64_t n_out) {
        std::vector<double> out(static_cast<size_t>(T * n_out));
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t o = 0; o < n_out; ++o) {
                double s = b.empty() ? 0.0 : b[o];
                for (int64_t i = 0; i < n_in; ++i) s += w[o * n_in + i] * in[t * n_in + i];
                out[t * n_out + o] = s;
            }
        }
        return out;
    };
    // Pre-norm order: Q, K and V come from the normed input, but the attention output is added to
    // the raw x.
    const std::vector<double> h = ln(x, p[0], p[1]);
    const auto q = lin(h, D, p[2], p[3], D), k = lin(h, D, p[4], p[5], D),
               v = lin(h, D, p[6], p[7], D);
    const int64_t d = D / H;
    std::vector<double> a(static_cast<size_t>(T * D), 0.0);
    for (int64_t hh = 0; hh < H; ++hh) {
        for (int64_t i = 0; i < T; ++i) {
            std::vector<double> s(T);
            double mx = -1e300;
            for (int64_t j = 0; j < T; ++j) {
                double dot = 0;
                for (int64_t c = 0; c < d; ++c)
                    dot += q[i * D + hh * d + c] * k[j * D + hh * d + c];
                // Scores are scaled by 1 / sqrt(D / H), and the mask row is the query index i,
                // column the key j.
                s[j] = dot / std::sqrt(double(d)) + (mask.empty() ? 0.0 : mask[i * T + j]);
                mx = std::max(mx, s[j]);
            }
            double sum = 0;
            // Subtracting the row maximum before exp keeps the values in range; a −∞ mask entry
            // becomes exactly 0.
            for (double& e : s) sum += (e = std::exp(e - mx));
            for (int64_t j = 0; j < T; ++j) {
                for (int64_t c = 0; c < d; ++c)
                    a[i * D + hh * d + c] += s[j] / sum * v[j * D + hh * d + c];
            }
        }
    }
    const auto o = lin(a, D, p[8], p[9], D);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < y.size(); ++i) y[i] = x[i] + o[i];
    // Second residual: the feed-forward block runs on the norm of y, and its output is added back
    // to y.
    auto f = lin(ln(y, p[10], p[11]), D, p[12], p[13], E);
    for (double& e : f)
        e = relu ? std::max(e, 0.0) : 0.5 * e * (1.0 + std::erf(e / std::sqrt(2.0)));
    const auto g = lin(f, E, p[14], p[15], D);
    for (size_t i = 0; i < y.size(); ++i) y[i] += g[i];
    return y;
}

TEST(PrenormLayer, MatchesThePlainLoop) {
    struct Case {
        bool relu, k_bias, masked, flash;
        int64_t B;
    };
    // Flash attention is tried only with a mask, and each of relu, K bias, mask and two sequences
    // is covered at least once.
    const Case cases[] = {
        {false, true, false, false, 1}, {true, false, false, false, 1},
        {false, true, true, false, 1},  {false, false, true, true, 1},
        {true, true, false, false, 2},  {false, true, true, true, 2},
    };
    const int64_t T = 5;
    for (const Case& c : cases) {
        GraphHarness h(11, 1);
        const Layer l = random_layer(h, c.k_bias);
        const std::vector<float> x = h.uniform(static_cast<size_t>(D * T * c.B), 1.0f);
        std::vector<float> mask;
        if (c.masked) {
            mask.assign(static_cast<size_t>(T * T), 0.0f);
            // Query i blocks key (i + 2) mod 5, so row 0 blocks key 2 and row 4 blocks key 1;
            // every row keeps four finite scores, and mask[1] adds a finite −0.75 to query 0's
            // score for key 1.
            for (int64_t i = 0; i < T; ++i) mask[i * T + (i + 2) % T] = -INFINITY;
            mask[1] = -0.75f;
        }
        ggml_tensor* xt = h.tensor(GGML_TYPE_F32, {D, T, c.B}, x);
        ggml_tensor* mt =
            c.masked ? h.tensor(c.flash ? GGML_TYPE_F16 : GGML_TYPE_F32, {T, T}, mask) : nullptr;
        h.commit();
        const std::vector<float> got = h.run1([&](ggml_context* ctx, ggml_cgraph*) {
            prenorm::Options opt;
            opt.n_heads = H;
            opt.activation = c.relu ? prenorm::Activation::relu : prenorm::Activation::gelu_erf;
            opt.flash = c.flash;
            opt.mask = mt;
            return prenorm::layer(ctx, xt, l.w, opt);
        });
        std::vector<double> want;
        // Sequence b occupies D × T contiguous floats of x ({D, T, B}); the one T × T mask applies
        // to every sequence, so the reference runs each sequence alone and concatenates the
        // results.
        for (int64_t b = 0; b < c.B; ++b) {
            const std::vector<double> xb(x.begin() + b * D * T, x.begin() + (b + 1) * D * T);
            const std::vector<double> yb = reference(l, xb, T, mask, c.relu);
            want.insert(want.end(), yb.begin(), yb.end());
        }
        // Flash results are compared at the looser F16 tolerance.
        EXPECT_TRUE(test::all_close(got, want, c.flash ? Tol::F16 : Tol::F32))
            << "relu " << c.relu << " k_bias " << c.k_bias << " mask " << c.masked << " flash "
            << c.flash << " B " << c.B;
    }
}

TEST(PrenormLayer, RefusesWidthsThatDoNotSplit) {
    GraphHarness h(3, 1);
    ggml_tensor* x = h.zeros(GGML_TYPE_F32, {D, 2});
    h.commit();
    prenorm::Options opt;
    opt.n_heads = 3;
    // Eight columns cannot split across 3 heads, so layer returns nullptr, even though the weights
    // are empty.
    EXPECT_EQ(prenorm::layer(h.scratch(), x, prenorm::LayerWeights{}, opt), nullptr);
}

}  // namespace
}  // namespace talvo
