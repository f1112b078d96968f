// Naive double-precision reference operations for builder tests. Arrays use
// ggml's shape order (ne[0] innermost) so they compare directly with graph
// outputs.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace talvo::test::ref {

struct Array {
    std::array<int64_t, 4> ne{1, 1, 1, 1};
    std::vector<double> v;

    Array() = default;
    explicit Array(std::array<int64_t, 4> shape, double fill = 0.0);
    Array(std::array<int64_t, 4> shape, const std::vector<float>& values);
    Array(std::array<int64_t, 4> shape, const std::vector<double>& values);

    double& at(int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
        return v[((i3 * ne[2] + i2) * ne[1] + i1) * ne[0] + i0];
    }
    double at(int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) const {
        return v[((i3 * ne[2] + i2) * ne[1] + i1) * ne[0] + i0];
    }
    int64_t size() const { return static_cast<int64_t>(v.size()); }
};

// ggml_mul_mat with a 2-D weight: w [n, m] times x [n, ...] -> [m, ...].
Array matmul(const Array& w, const Array& x);
// Adds b [ne0] along axis 0.
Array add_bias(const Array& x, const Array& b);
Array add(const Array& a, const Array& b);  // same shapes
Array scale(const Array& a, double s);
Array layer_norm(const Array& x, const Array* w, const Array* b, double eps);
Array rms_norm(const Array& x, const Array* w, double eps);
Array softmax(const Array& x, double scale = 1.0);  // over axis 0
Array silu(const Array& x);
Array sigmoid(const Array& x);
Array relu(const Array& x);
// Exact GELU: x / 2 * (1 + erf(x / sqrt(2))) (ggml_gelu_erf, torch's default).
Array gelu_erf(const Array& x);
// ggml_group_norm: channels on axis 2 split into n_groups groups of
// ceil(C / n_groups) channels (the last may be smaller); each group of each
// axis-3 item is normalised over axes 0, 1 and its channels (biased variance,
// eps inside the root). w and b, when given, hold one value per channel
// (axis 2) and are applied after, as torch's GroupNorm does.
Array group_norm(const Array& x, int64_t n_groups, const Array* w, const Array* b, double eps);
// Swaps axes 0 and 1.
Array transpose(const Array& x);

// 1-D convolution of x [T, Cin, B] with k [K, Cin, Cout]: [T', Cout, B].
Array conv1d(const Array& x, const Array& k, int stride, int pad_left, int pad_right, int dilation);
// Depthwise: k [K, 1, C].
Array conv1d_dw(const Array& x, const Array& k, int stride, int pad_left, int pad_right,
                int dilation);
// 2-D convolution of x [W, H, Cin, B] with k [KW, KH, Cin, Cout]: [OW, OH, Cout, B].
Array conv2d(const Array& x, const Array& k, int s0, int s1, int p0, int p1, int d0, int d1);
// Depthwise: k [KW, KH, 1, C].
Array conv2d_dw(const Array& x, const Array& k, int s0, int s1, int p0, int p1, int d0, int d1);
// Zero padding with separate leading and trailing amounts on axes 0 and 1.
Array pad2(const Array& x, int l0, int r0, int l1, int r1);

// torch-style relative shift of x [P, T, A, B] (pad a zero column, view as
// [P + 1, T] rows, drop the first row).
Array rel_shift(const Array& x);

// NeoX rotary embedding of x [d, H, T] at positions[T].
Array rope_neox(const Array& x, const std::vector<int32_t>& positions, double base);
// ggml's rope mode 0 (GGML_ROPE_TYPE_NORMAL) on x [d, H, T] at positions[T]:
// the adjacent pairs (2k, 2k + 1) for 2k < n_rot rotate by
// position * base^(-2k / n_rot) (the exponent uses n_rot, not d); values from
// n_rot on pass unchanged. n_rot is even and at most d.
Array rope_mode0(const Array& x, const std::vector<int32_t>& positions, int64_t n_rot, double base);

}  // namespace talvo::test::ref
