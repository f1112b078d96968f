/*
 * Computes double-precision references for three stages of the streaming encoder:
 * streaming_embedder turns raw samples into per-frame features, streaming_stem halves the time
 * axis twice with convolutions, and window_encoder_layer runs one attention and feed-forward layer
 * limited to a local window. The functions share no state, only the Array helpers. Their shapes
 * chain in that order: the embedder's [d, c] output feeds the stem, whose [d, T_enc] output fits
 * the layer.
 */
#include "support/moonshine_streaming_reference.h"

#include <algorithm>
#include <cmath>

namespace talvo::test::ref {
namespace {

// Adds b[c] to every time step of column c; ne[0] is time and ne[1] is channels.
Array bias_channels(const Array& x, const Array& b) {  // x [T, C] + b[c]
    Array y = x;
    for (int64_t c = 0; c < x.ne[1]; ++c) {
        for (int64_t t = 0; t < x.ne[0]; ++t) y.at(t, c) += b.v[static_cast<size_t>(c)];
    }
    return y;
}

}  // namespace

Array streaming_embedder(const std::vector<float>& samples, int64_t L, double log_k,
                         const Array& linear_w, double eps) {
    // Trailing samples that do not fill a whole frame are dropped, so 1000 samples with L = 80
    // give 12 frames.
    const int64_t c = static_cast<int64_t>(samples.size()) / L;
    Array x({L, c, 1, 1});
    const double k = std::exp(log_k);
    for (int64_t f = 0; f < c; ++f) {
        double mean = 0.0, var = 0.0;
        for (int64_t i = 0; i < L; ++i) mean += samples[static_cast<size_t>(f * L + i)];
        mean /= static_cast<double>(L);
        for (int64_t i = 0; i < L; ++i) {
            const double dv = samples[static_cast<size_t>(f * L + i)] - mean;
            var += dv * dv;
        }
        // Population variance (divided by L). Because eps sits under the root below, a silent
        // frame normalises to zeros instead of dividing by zero.
        var /= static_cast<double>(L);
        for (int64_t i = 0; i < L; ++i) {
            const double n =
                (samples[static_cast<size_t>(f * L + i)] - mean) / std::sqrt(var + eps);
            x.at(i, f) = std::asinh(k * n);
        }
    }
    return silu(matmul(linear_w, x));
}

Array streaming_stem(const Array& x, const Array& k1, const Array& b1, const Array& k2,
                     const Array& b2) {
    // Time is put first for conv1d, and transposed back at the end; the stride and one-sided
    // padding come from the arguments given here.
    Array y = silu(bias_channels(conv1d(transpose(x), k1, 2, 4, 0, 1), b1));
    y = bias_channels(conv1d(y, k2, 2, 4, 0, 1), b2);
    return transpose(y);
}

Array window_encoder_layer(const Array& x, const EncoderLayerRef& l, int64_t heads,
                           int64_t head_dim, int left, int right) {
    const int64_t T = x.ne[1], hd = head_dim;
    Array h = layer_norm(x, &l.norm_attn, nullptr, 1e-5);
    const Array q = matmul(l.q, h), k = matmul(l.k, h), v = matmul(l.v, h);  // [A, T]
    Array a({hd * heads, T, 1, 1});
    std::vector<double> p(static_cast<size_t>(T));
    for (int64_t hh = 0; hh < heads; ++hh) {
        for (int64_t i = 0; i < T; ++i) {
            double mx = -INFINITY;
            for (int64_t j = 0; j < T; ++j) {
                // Key j is visible when it is at most left - 1 steps behind query i (i itself
                // included) or at most right - 1 steps ahead. With left = 2 and right = 1, query i
                // sees only i - 1 and i.
                const bool open = (j <= i && i - j < left) || (j > i && j - i < right);
                double s = -INFINITY;
                if (open) {
                    s = 0.0;
                    for (int64_t c = 0; c < hd; ++c)
                        s += q.at(hh * hd + c, i) * k.at(hh * hd + c, j);
                    s /= std::sqrt(static_cast<double>(hd));
                }
                p[static_cast<size_t>(j)] = s;
                mx = std::max(mx, s);
            }
            double sum = 0.0;
            // Masked scores are -inf and get weight 0 here. The others are shifted by the row
            // maximum before exp, so the largest weight is 1 and nothing overflows.
            for (double& e : p) sum += (e = std::isinf(e) ? 0.0 : std::exp(e - mx));
            for (int64_t c = 0; c < hd; ++c) {
                double acc = 0.0;
                for (int64_t j = 0; j < T; ++j)
                    acc += p[static_cast<size_t>(j)] * v.at(hh * hd + c, j);
                a.at(hh * hd + c, i) = acc / sum;
            }
        }
    }
    // Pre-norm residuals: attention and the feed-forward each add onto the unnormalised stream,
    // and neither norm has a bias.
    Array y = add(x, matmul(l.out, a));
    h = layer_norm(y, &l.norm_ffn, nullptr, 1e-5);
    h = gelu_erf(add_bias(matmul(l.fc1_w, h), l.fc1_b));
    return add(y, add_bias(matmul(l.fc2_w, h), l.fc2_b));
}

}  // namespace talvo::test::ref
