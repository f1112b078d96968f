// Double-precision FFTs of power-of-two lengths, written in-house so the engine
// carries no copyleft FFT library. RealFftD follows the packed layout and the
// scale of Accelerate's vDSP_fft_zripD, so the feature code reads the same on
// every platform.
#pragma once

#include <vector>

namespace talvo::platform {

// Forward complex DFT in place, X[k] = sum_j x[j]·exp(-2πi·jk/n), on split
// arrays of n points; n must be a power of two (n = 1 leaves the data as is).
// Bit-reversal permutation, then radix-2 butterflies for lengths 2, 4, ..., n;
// within a block the twiddle starts at 1 and is multiplied by exp(-2πi/length)
// after each butterfly.
void fft_radix2(double* re, double* im, int n);

// Forward real FFT of n = 2^log2n samples (1 <= log2n <= 30), in vDSP's packed
// split layout. Input: re[k] = x[2k], im[k] = x[2k+1] for k < n/2. Output,
// scaled by 2 like vDSP: re[0] = 2·X[0] and im[0] = 2·X[n/2] (both real), and
// re[k] + i·im[k] = 2·X[k] for 0 < k < n/2.
class RealFftD {
public:
    explicit RealFftD(int log2n);  // throws std::invalid_argument outside 1..30

    int size() const { return n_; }
    void forward(double* re, double* im) const;

private:
    int n_;
    std::vector<double> cos_;  // cos(2πk/n), k <= n/4
    std::vector<double> sin_;  // sin(2πk/n), k <= n/4
};

}  // namespace talvo::platform
