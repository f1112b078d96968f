/*
 * Checks the radix-2 FFT routines against a direct O(n²) DFT computed here in double precision.
 * The complex transform takes random real and imaginary parts and is compared bin by bin. The real
 * transform takes a real signal split into even and odd samples and is compared against a doubled,
 * packed view of the same reference. A last test checks that the real transform's constructor
 * throws std::invalid_argument for exponents 0 and 31.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "platform/fft.h"

namespace {

using talvo::platform::fft_radix2;
using talvo::platform::RealFftD;

// Reference spectrum out[k] = Σ x[j]·e^(−2πi·jk/n), at n² complex multiplies; an empty input gives
// an empty result.
std::vector<std::complex<double>> naive_dft(const std::vector<std::complex<double>>& x) {
    const size_t n = x.size();
    std::vector<std::complex<double>> out(n);
    for (size_t k = 0; k < n; ++k) {
        std::complex<double> acc = 0.0;
        for (size_t j = 0; j < n; ++j) {
            // Taking j·k modulo n first keeps the angle within one turn, so cos and sin stay
            // accurate for large products; e.g. n=8, j=5, k=7 gives 35 % 8 = 3, an angle of −3π/4.
            const double a =
                -2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / static_cast<double>(n);
            acc += x[j] * std::complex<double>(std::cos(a), std::sin(a));
        }
        out[k] = acc;
    }
    return out;
}

// Uniform samples in [−1, 1) from a seeded generator, so the same seed always gives the same
// vector and a failure reproduces exactly.
std::vector<double> noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v) x = dist(gen);
    return v;
}

TEST(FftRadix2, ComplexTransformMatchesPlainDft) {
    // Sizes run from the trivial n=1, where the output equals the input, up to 512, all powers of
    // two.
    for (int n : {1, 2, 4, 8, 64, 512}) {
        const std::vector<double> a = noise(static_cast<size_t>(n), 1);
        const std::vector<double> b = noise(static_cast<size_t>(n), 2);
        std::vector<std::complex<double>> x(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            x[static_cast<size_t>(i)] = {a[static_cast<size_t>(i)], b[static_cast<size_t>(i)]};
        std::vector<double> re = a;
        std::vector<double> im = b;
        // The transform works in place on split arrays, so re and im hold the spectrum afterwards.
        fft_radix2(re.data(), im.data(), n);
        const auto want = naive_dft(x);
        for (int k = 0; k < n; ++k) {
            // Absolute tolerance of 1e-10 per component; the message names the size and bin that
            // failed.
            EXPECT_NEAR(re[static_cast<size_t>(k)], want[static_cast<size_t>(k)].real(), 1e-10)
                << "n=" << n << " k=" << k;
            EXPECT_NEAR(im[static_cast<size_t>(k)], want[static_cast<size_t>(k)].imag(), 1e-10)
                << "n=" << n << " k=" << k;
        }
    }
}

// Packed layout with vDSP's factor 2: DC and Nyquist share bin 0.
TEST(FftRadix2, RealTransformUsesPackedScaledLayout) {
    for (int log2n : {1, 2, 3, 5, 9}) {
        // log2n of 1..9 gives n = 2..512, and the real transform works on half = n/2 complex
        // pairs.
        const int n = 1 << log2n;
        const int half = n / 2;
        const std::vector<double> x = noise(static_cast<size_t>(n), 7);
        std::vector<std::complex<double>> xc(x.begin(), x.end());
        const auto want = naive_dft(xc);

        std::vector<double> re(static_cast<size_t>(half));
        std::vector<double> im(static_cast<size_t>(half));
        for (int k = 0; k < half; ++k) {
            // Even samples go into re and odd samples into im, the split packing the real
            // transform reads.
            re[static_cast<size_t>(k)] = x[static_cast<size_t>(2 * k)];
            im[static_cast<size_t>(k)] = x[static_cast<size_t>(2 * k + 1)];
        }
        RealFftD fft(log2n);
        ASSERT_EQ(fft.size(), n);
        fft.forward(re.data(), im.data());
        // For a real input, DC and the Nyquist bin (k = n/2) are both real, so bin 0 holds DC in
        // re and Nyquist in im, each doubled; e.g. n=2 gives re[0] = 2(x0+x1) and im[0] =
        // 2(x0−x1).
        EXPECT_NEAR(re[0], 2.0 * want[0].real(), 1e-10) << "n=" << n;
        EXPECT_NEAR(im[0], 2.0 * want[static_cast<size_t>(half)].real(), 1e-10) << "n=" << n;
        // Bins 1..half−1 hold the ordinary spectrum times 2; bins above half are conjugate mirrors
        // and aren't stored.
        for (int k = 1; k < half; ++k) {
            EXPECT_NEAR(re[static_cast<size_t>(k)], 2.0 * want[static_cast<size_t>(k)].real(),
                        1e-10)
                << "n=" << n << " k=" << k;
            EXPECT_NEAR(im[static_cast<size_t>(k)], 2.0 * want[static_cast<size_t>(k)].imag(),
                        1e-10)
                << "n=" << n << " k=" << k;
        }
    }
}

TEST(FftRadix2, RealTransformRejectsUnsupportedSizes) {
    // Exponent 0, a one-point transform, is rejected by throwing, as is exponent 31.
    EXPECT_THROW(RealFftD(0), std::invalid_argument);
    EXPECT_THROW(RealFftD(31), std::invalid_argument);
}

}  // namespace
