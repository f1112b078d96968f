/*
 * Computes forward FFTs in place on split real and imaginary arrays. fft_radix2 handles complex
 * data of power-of-two length, and RealFftD reuses it at half length for real input. RealFftD's
 * constructor fills cosine and sine tables once, and forward reads them to separate the two real
 * spectra packed into one complex transform. The tables cover k up to n/4, which are exactly the
 * bins forward's pairing loop visits.
 */
#include "platform/fft.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace talvo::platform {

void fft_radix2(double* re, double* im, int n) {
    if (n <= 1) return;
    // j tracks the bit-reversal of i by adding one from the top bit down. For n = 8 this swaps
    // positions 1 and 4, and 3 and 6. Swapping only when i < j moves each pair once.
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (int len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * std::numbers::pi / len;
        const double step_re = std::cos(angle);
        const double step_im = std::sin(angle);
        const int half = len >> 1;
        for (int base = 0; base < n; base += len) {
            double w_re = 1.0;
            double w_im = 0.0;
            for (int j = 0; j < half; ++j) {
                const int a = base + j;
                const int b = a + half;
                const double t_re = re[b] * w_re - im[b] * w_im;
                const double t_im = re[b] * w_im + im[b] * w_re;
                re[b] = re[a] - t_re;
                im[b] = im[a] - t_im;
                re[a] += t_re;
                im[a] += t_im;
                const double next_re = w_re * step_re - w_im * step_im;
                w_im = w_re * step_im + w_im * step_re;
                w_re = next_re;
            }
        }
    }
}

RealFftD::RealFftD(int log2n) {
    // The upper bound keeps 1 << log2n within int.
    if (log2n < 1 || log2n > 30) throw std::invalid_argument("RealFftD: log2n must be 1..30");
    n_ = 1 << log2n;
    const int quarter = n_ / 4;
    cos_.resize(static_cast<size_t>(quarter) + 1);
    sin_.resize(static_cast<size_t>(quarter) + 1);
    for (int k = 0; k <= quarter; ++k) {
        const double angle = 2.0 * std::numbers::pi * k / n_;
        cos_[static_cast<size_t>(k)] = std::cos(angle);
        sin_[static_cast<size_t>(k)] = std::sin(angle);
    }
}

void RealFftD::forward(double* re, double* im) const {
    // z[k] = x[2k] + i·x[2k+1] is transformed at half length; the two
    // interleaved spectra are then separated with one twiddle per bin pair.
    const int m = n_ / 2;
    fft_radix2(re, im, m);

    const double z0_re = re[0];
    const double z0_im = im[0];
    // Z[0] is the sum of the even samples plus i times the sum of the odd ones, so their sum is
    // X[0] and their difference is X[n/2].
    re[0] = 2.0 * (z0_re + z0_im);
    im[0] = 2.0 * (z0_re - z0_im);

    // Visits k up to m/2 only, each pass filling bins k and m-k. With n = 8, m = 4 gives k = 1
    // (bins 1 and 3) and k = 2, the middle bin paired with itself.
    for (int k = 1; 2 * k <= m; ++k) {
        const int q = m - k;
        const double a_re = re[k], a_im = im[k];
        const double b_re = re[q], b_im = im[q];
        // e = Z[k] + conj(Z[m-k]), o = Z[k] - conj(Z[m-k]), t = w^k·o with
        // w = exp(-2πi/n); then 2X[k] = e - i·t and 2X[m-k] = conj(e) - i·conj(t).
        const double e_re = a_re + b_re;
        const double e_im = a_im - b_im;
        const double o_re = a_re - b_re;
        const double o_im = a_im + b_im;
        const double w_re = cos_[static_cast<size_t>(k)];
        const double w_im = -sin_[static_cast<size_t>(k)];
        const double t_re = w_re * o_re - w_im * o_im;
        const double t_im = w_re * o_im + w_im * o_re;
        re[k] = e_re + t_im;
        im[k] = e_im - t_re;
        // The middle bin k = m/2 would otherwise be written twice; the first write already holds
        // its value.
        if (q != k) {
            re[q] = e_re - t_im;
            im[q] = -e_im - t_re;
        }
    }
}

}  // namespace talvo::platform
