/*
 * Gives double-precision plain-loop versions of ggml operations, for use as test references.
 * Arrays carry four ggml-style dimensions with ne[0] varying fastest. Row-wise operations (norms,
 * softmax, bias) work on each run of ne[0] values, and matmul contracts ne[0] of both operands as
 * ggml_mul_mat does. Convolutions, rel_shift and the two rope forms index through at() using the
 * layouts described at each function. No state is shared: each function copies or builds a new
 * array and leaves its inputs unchanged.
 */
#include "support/graph_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace talvo::test::ref {

namespace {

// The element count is the product of all four dimensions.
int64_t count(const std::array<int64_t, 4>& ne) { return ne[0] * ne[1] * ne[2] * ne[3]; }

// Applies f to each element of a copy of x.
template <class F>
Array map(const Array& x, F f) {
    Array y = x;
    for (double& v : y.v) v = f(v);
    return y;
}

}  // namespace

Array::Array(std::array<int64_t, 4> shape, double fill)
    : ne(shape), v(static_cast<size_t>(count(shape)), fill) {}

Array::Array(std::array<int64_t, 4> shape, const std::vector<float>& values)
    : ne(shape), v(values.begin(), values.end()) {
    // The value count must equal the product of the shape, or invalid_argument is thrown.
    if (static_cast<int64_t>(v.size()) != count(shape)) throw std::invalid_argument("shape");
}

Array::Array(std::array<int64_t, 4> shape, const std::vector<double>& values)
    : ne(shape), v(values) {
    if (static_cast<int64_t>(v.size()) != count(shape)) throw std::invalid_argument("shape");
}

// w is [n, m] with output row o stored at o * n, and each n-value column of x gives m outputs: w
// [3, 2] times x [3, 5] gives [2, 5]. x's outer dimensions are kept, and only the dimensions of w
// that set n and m are read.
Array matmul(const Array& w, const Array& x) {
    const int64_t n = w.ne[0];
    const int64_t m = w.ne[1];
    if (x.ne[0] != n) throw std::invalid_argument("matmul shape");
    const int64_t cols = x.size() / n;
    Array y({m, x.ne[1], x.ne[2], x.ne[3]});
    for (int64_t c = 0; c < cols; ++c) {
        for (int64_t o = 0; o < m; ++o) {
            double s = 0.0;
            for (int64_t i = 0; i < n; ++i) s += w.v[o * n + i] * x.v[c * n + i];
            y.v[c * m + o] = s;
        }
    }
    return y;
}

Array add_bias(const Array& x, const Array& b) {
    Array y = x;
    // The bias repeats every ne[0] values, so one vector applies to every row.
    for (int64_t i = 0; i < y.size(); ++i) y.v[i] += b.v[i % x.ne[0]];
    return y;
}

Array add(const Array& a, const Array& b) {
    // Only total sizes are compared, so operands of different shape but equal count are still
    // added.
    if (a.v.size() != b.v.size()) throw std::invalid_argument("add shape");
    Array y = a;
    for (size_t i = 0; i < y.v.size(); ++i) y.v[i] += b.v[i];
    return y;
}

Array scale(const Array& a, double s) {
    return map(a, [s](double v) { return v * s; });
}

// Each row of ne[0] values is normalized with the population variance (divided by n) and eps
// inside the root, then scaled and shifted if w and b are given. The row [1, 3] gives mean 2,
// variance 1 and, with eps 0, [-1, 1].
Array layer_norm(const Array& x, const Array* w, const Array* b, double eps) {
    Array y = x;
    const int64_t n = x.ne[0];
    for (int64_t r = 0; r < x.size() / n; ++r) {
        double mean = 0.0;
        for (int64_t i = 0; i < n; ++i) mean += x.v[r * n + i];
        mean /= n;
        double var = 0.0;
        for (int64_t i = 0; i < n; ++i) var += (x.v[r * n + i] - mean) * (x.v[r * n + i] - mean);
        var /= n;
        const double inv = 1.0 / std::sqrt(var + eps);
        for (int64_t i = 0; i < n; ++i) {
            double v = (x.v[r * n + i] - mean) * inv;
            if (w != nullptr) v *= w->v[i];
            if (b != nullptr) v += b->v[i];
            y.v[r * n + i] = v;
        }
    }
    return y;
}

Array rms_norm(const Array& x, const Array* w, double eps) {
    Array y = x;
    const int64_t n = x.ne[0];
    for (int64_t r = 0; r < x.size() / n; ++r) {
        double ss = 0.0;
        for (int64_t i = 0; i < n; ++i) ss += x.v[r * n + i] * x.v[r * n + i];
        const double inv = 1.0 / std::sqrt(ss / n + eps);
        for (int64_t i = 0; i < n; ++i) {
            y.v[r * n + i] = x.v[r * n + i] * inv * (w != nullptr ? w->v[i] : 1.0);
        }
    }
    return y;
}

// Each row is scaled by s before the exponential, and its maximum is subtracted so exp never
// overflows. Entries at -inf get exactly zero weight.
Array softmax(const Array& x, double s) {
    Array y = x;
    const int64_t n = x.ne[0];
    for (int64_t r = 0; r < x.size() / n; ++r) {
        double mx = -std::numeric_limits<double>::infinity();
        for (int64_t i = 0; i < n; ++i) mx = std::max(mx, s * x.v[r * n + i]);
        double sum = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            const double e = std::exp(s * x.v[r * n + i] - mx);
            y.v[r * n + i] = e;
            sum += e;
        }
        for (int64_t i = 0; i < n; ++i) y.v[r * n + i] /= sum;
    }
    return y;
}

Array silu(const Array& x) {
    return map(x, [](double v) { return v / (1.0 + std::exp(-v)); });
}

Array sigmoid(const Array& x) {
    return map(x, [](double v) { return 1.0 / (1.0 + std::exp(-v)); });
}

Array relu(const Array& x) {
    return map(x, [](double v) { return v > 0.0 ? v : 0.0; });
}

// The exact erf form of GELU, unlike gelu_tanh.
Array gelu_erf(const Array& x) {
    return map(x, [](double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); });
}

// Channels lie along ne[2] and are grouped in runs of ceil(C / n_groups), so the last group can be
// smaller, and fewer groups than asked can result. With C = 5, n_groups = 2 the groups are [0, 3)
// and [3, 5). With C = 5, n_groups = 4, per is 2 and only three groups form. Statistics cover each
// group's whole ne[0] x ne[1] planes for each ne[3] index.
Array group_norm(const Array& x, int64_t n_groups, const Array* w, const Array* b, double eps) {
    const int64_t C = x.ne[2];
    if (n_groups < 1 || n_groups > C) throw std::invalid_argument("group_norm groups");
    const int64_t per = (C + n_groups - 1) / n_groups;
    const int64_t plane = x.ne[0] * x.ne[1];
    Array y = x;
    for (int64_t i3 = 0; i3 < x.ne[3]; ++i3)
        for (int64_t g = 0; g * per < C; ++g) {
            const int64_t c0 = g * per, c1 = std::min(C, c0 + per);
            const int64_t from = (i3 * C + c0) * plane, to = (i3 * C + c1) * plane;
            double mean = 0.0;
            for (int64_t i = from; i < to; ++i) mean += x.v[i];
            mean /= static_cast<double>(to - from);
            double var = 0.0;
            for (int64_t i = from; i < to; ++i) var += (x.v[i] - mean) * (x.v[i] - mean);
            var /= static_cast<double>(to - from);
            const double inv = 1.0 / std::sqrt(var + eps);
            for (int64_t i = from; i < to; ++i) {
                // Recovers the channel of a flat index, to pick its per-channel weight and bias.
                const int64_t c = (i / plane) % C;
                double v = (x.v[i] - mean) * inv;
                if (w != nullptr) v *= w->v[c];
                if (b != nullptr) v += b->v[c];
                y.v[i] = v;
            }
        }
    return y;
}

// Swaps the first two dimensions and keeps the outer ones.
Array transpose(const Array& x) {
    Array y({x.ne[1], x.ne[0], x.ne[2], x.ne[3]});
    for (int64_t i3 = 0; i3 < x.ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < x.ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < x.ne[1]; ++i1)
                for (int64_t i0 = 0; i0 < x.ne[0]; ++i0)
                    y.at(i1, i0, i2, i3) = x.at(i0, i1, i2, i3);
    return y;
}

// x is [T, cin, B] and k is [K, cin, cout]. Taps falling outside [0, T) add nothing, which acts as
// zero padding. With T = 10, K = 3, pads 1 and 1, stride 2 and dilation 1, the output has (10 + 2
// - 2 - 1) / 2 + 1 = 5 frames.
Array conv1d(const Array& x, const Array& k, int stride, int pad_left, int pad_right,
             int dilation) {
    const int64_t T = x.ne[0];
    const int64_t cin = x.ne[1];
    const int64_t B = x.ne[2];
    const int64_t K = k.ne[0];
    const int64_t cout = k.ne[2];
    if (k.ne[1] != cin) throw std::invalid_argument("conv1d channels");
    const int64_t t_out = (T + pad_left + pad_right - dilation * (K - 1) - 1) / stride + 1;
    Array y({t_out, cout, B, 1});
    for (int64_t b = 0; b < B; ++b)
        for (int64_t o = 0; o < cout; ++o)
            for (int64_t t = 0; t < t_out; ++t) {
                double s = 0.0;
                for (int64_t c = 0; c < cin; ++c)
                    for (int64_t j = 0; j < K; ++j) {
                        const int64_t src = t * stride + j * dilation - pad_left;
                        if (src >= 0 && src < T) s += k.at(j, c, o) * x.at(src, c, b);
                    }
                y.at(t, o, b) = s;
            }
    return y;
}

// The kernel is [K, 1, C], and each channel is filtered only by its own taps.
Array conv1d_dw(const Array& x, const Array& k, int stride, int pad_left, int pad_right,
                int dilation) {
    const int64_t T = x.ne[0];
    const int64_t C = x.ne[1];
    const int64_t B = x.ne[2];
    const int64_t K = k.ne[0];
    const int64_t t_out = (T + pad_left + pad_right - dilation * (K - 1) - 1) / stride + 1;
    Array y({t_out, C, B, 1});
    for (int64_t b = 0; b < B; ++b)
        for (int64_t c = 0; c < C; ++c)
            for (int64_t t = 0; t < t_out; ++t) {
                double s = 0.0;
                for (int64_t j = 0; j < K; ++j) {
                    const int64_t src = t * stride + j * dilation - pad_left;
                    if (src >= 0 && src < T) s += k.at(j, 0, c) * x.at(src, c, b);
                }
                y.at(t, c, b) = s;
            }
    return y;
}

namespace {

// x is [W, H, cin, B] and k is [KW, KH, cin, cout], with padding p0 and p1 on both sides of each
// axis. In depthwise mode k is [KW, KH, 1, C], and output channel o reads only input channel o.
Array conv2d_impl(const Array& x, const Array& k, int s0, int s1, int p0, int p1, int d0, int d1,
                  bool depthwise) {
    const int64_t W = x.ne[0];
    const int64_t H = x.ne[1];
    const int64_t cin = x.ne[2];
    const int64_t B = x.ne[3];
    const int64_t KW = k.ne[0];
    const int64_t KH = k.ne[1];
    const int64_t cout = depthwise ? cin : k.ne[3];
    const int64_t ow = (W + 2 * p0 - d0 * (KW - 1) - 1) / s0 + 1;
    const int64_t oh = (H + 2 * p1 - d1 * (KH - 1) - 1) / s1 + 1;
    Array y({ow, oh, cout, B});
    for (int64_t b = 0; b < B; ++b)
        for (int64_t o = 0; o < cout; ++o)
            for (int64_t v = 0; v < oh; ++v)
                for (int64_t u = 0; u < ow; ++u) {
                    double s = 0.0;
                    const int64_t c0 = depthwise ? o : 0;
                    const int64_t c1 = depthwise ? o + 1 : cin;
                    for (int64_t c = c0; c < c1; ++c)
                        for (int64_t j = 0; j < KH; ++j)
                            for (int64_t i = 0; i < KW; ++i) {
                                const int64_t sx = u * s0 + i * d0 - p0;
                                const int64_t sy = v * s1 + j * d1 - p1;
                                if (sx < 0 || sx >= W || sy < 0 || sy >= H) continue;
                                const double kv = depthwise ? k.at(i, j, 0, o) : k.at(i, j, c, o);
                                s += kv * x.at(sx, sy, c, b);
                            }
                    y.at(u, v, o, b) = s;
                }
    return y;
}

}  // namespace

Array conv2d(const Array& x, const Array& k, int s0, int s1, int p0, int p1, int d0, int d1) {
    return conv2d_impl(x, k, s0, s1, p0, p1, d0, d1, false);
}

Array conv2d_dw(const Array& x, const Array& k, int s0, int s1, int p0, int p1, int d0, int d1) {
    return conv2d_impl(x, k, s0, s1, p0, p1, d0, d1, true);
}

// Zeros are added before and after the first two dimensions.
Array pad2(const Array& x, int l0, int r0, int l1, int r1) {
    Array y({x.ne[0] + l0 + r0, x.ne[1] + l1 + r1, x.ne[2], x.ne[3]});
    for (int64_t i3 = 0; i3 < x.ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < x.ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < x.ne[1]; ++i1)
                for (int64_t i0 = 0; i0 < x.ne[0]; ++i0)
                    y.at(i0 + l0, i1 + l1, i2, i3) = x.at(i0, i1, i2, i3);
    return y;
}

// Works on each [P, T] plane. For P = 3, T = 2, row 0 becomes [x(1,0), x(2,0), 0] and row 1
// becomes [x(0,1), x(1,1), x(2,1)].
Array rel_shift(const Array& x) {
    const int64_t P = x.ne[0];
    const int64_t T = x.ne[1];
    Array y(x.ne);
    for (int64_t i3 = 0; i3 < x.ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < x.ne[2]; ++i2)
            for (int64_t t = 0; t < T; ++t)
                for (int64_t p = 0; p < P; ++p) {
                    // Flat index into the zero-padded [T, P + 1] plane after
                    // its first T values are dropped.
                    const int64_t k = T + t * P + p;
                    const int64_t row = k / (P + 1);
                    const int64_t col = k % (P + 1);
                    // Column 0 of the padded plane is the inserted zero; other columns map back
                    // one place.
                    y.at(p, t, i2, i3) = col == 0 ? 0.0 : x.at(col - 1, row, i2, i3);
                }
    return y;
}

// Rotates element i with element i + half, for each head along ne[1] and each token along ne[2].
// positions is indexed by ne[2], and the angle is position * base^(-2i/d): with d = 4 and base
// 10000, i = 1 turns by position * 0.01.
Array rope_neox(const Array& x, const std::vector<int32_t>& positions, double base) {
    const int64_t d = x.ne[0];
    const int64_t half = d / 2;
    Array y = x;
    for (int64_t i3 = 0; i3 < x.ne[3]; ++i3)
        for (int64_t t = 0; t < x.ne[2]; ++t)
            for (int64_t h = 0; h < x.ne[1]; ++h)
                for (int64_t i = 0; i < half; ++i) {
                    const double theta =
                        positions[t] * std::pow(base, -2.0 * static_cast<double>(i) / d);
                    const double a = x.at(i, h, t, i3);
                    const double b = x.at(i + half, h, t, i3);
                    y.at(i, h, t, i3) = a * std::cos(theta) - b * std::sin(theta);
                    y.at(i + half, h, t, i3) = a * std::sin(theta) + b * std::cos(theta);
                }
    return y;
}

// Rotates adjacent pairs (2k, 2k + 1) in the first n_rot elements only and copies the rest. n_rot
// must be even and no larger than ne[0], and it, not ne[0], sets the frequencies.
Array rope_mode0(const Array& x, const std::vector<int32_t>& positions, int64_t n_rot,
                 double base) {
    if (n_rot < 0 || n_rot % 2 != 0 || n_rot > x.ne[0]) throw std::invalid_argument("n_rot");
    Array y = x;
    for (int64_t i3 = 0; i3 < x.ne[3]; ++i3)
        for (int64_t t = 0; t < x.ne[2]; ++t)
            for (int64_t h = 0; h < x.ne[1]; ++h)
                for (int64_t k = 0; 2 * k < n_rot; ++k) {
                    const double theta = positions[t] * std::pow(base, -2.0 * k / n_rot);
                    const double a = x.at(2 * k, h, t, i3);
                    const double b = x.at(2 * k + 1, h, t, i3);
                    y.at(2 * k, h, t, i3) = a * std::cos(theta) - b * std::sin(theta);
                    y.at(2 * k + 1, h, t, i3) = a * std::sin(theta) + b * std::cos(theta);
                }
    return y;
}

}  // namespace talvo::test::ref
