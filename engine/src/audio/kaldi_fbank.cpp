/*
 * Computes Kaldi-style log mel filterbank features and stacks them at a lower frame rate. The
 * constructor validates the configuration and precomputes the FFT size, an HTK mel bank and a
 * Hamming window. kaldi_fbank then, for each frame, scales the samples, removes DC, applies
 * pre-emphasis and the window, transforms and sums power into log mel energies. It then stacks
 * lfr_m frames into each output row and optionally applies CMVN. kaldi_fbank only reads the
 * KaldiFbank object, through a const reference.
 */
#include "audio/kaldi_fbank.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>

#include "audio/mel_frontend.h"
#include "platform/fft.h"

namespace talvo {
namespace {

// Pre-emphasis coefficient used on each frame after its mean is removed.
constexpr float kPreemph = 0.97f;
// Lower edge of the mel bank; the upper edge is half the sample rate.
constexpr double kLowEdgeHz = 20.0;
constexpr int32_t kMaxFrameLength = 1 << 30;  // keeps fft_size within 32 bits

void require(bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(std::string("KaldiFbank: ") + what);
}

}  // namespace

KaldiFbank::KaldiFbank(FbankConfig&& cfg) : config(std::move(cfg)) {
    const FbankConfig& c = config;
    require(c.n_mels > 0, "n_mels must be positive");
    require(c.sample_rate > 0, "sample_rate must be positive");
    require(c.frame_length > 0 && c.frame_length <= kMaxFrameLength,
            "frame_length must be in 1..2^30");
    require(c.frame_shift >= 0, "frame_shift must not be negative");
    require(c.lfr_m > 0, "lfr_m must be positive");
    require(c.lfr_n >= 0, "lfr_n must not be negative");
    require(static_cast<int64_t>(c.feat_dim) ==
                static_cast<int64_t>(c.lfr_m) * static_cast<int64_t>(c.n_mels),
            "feat_dim must equal lfr_m x n_mels");
    if (c.apply_cmvn) {
        require(c.cmvn_shift.size() >= static_cast<size_t>(c.feat_dim) &&
                    c.cmvn_scale.size() >= static_cast<size_t>(c.feat_dim),
                "CMVN lists must hold at least feat_dim values");
    }

    // Smallest power of two at least frame_length: 400 gives 512, so each mel row holds 257 bin
    // weights.
    fft_size = 1;
    while (fft_size < c.frame_length) fft_size *= 2;

    // HTK mel edges with triangles drawn in linear frequency; a range too
    // narrow for any band leaves the bank silent.
    const size_t n_bins = static_cast<size_t>(fft_size) / 2 + 1;
    // When half the rate is not above 20 Hz (sample_rate 40 or less), the helper rejects the range
    // and the fallback below applies.
    const double half_rate = static_cast<double>(static_cast<float>(c.sample_rate) * 0.5f);
    if (!htk_mel_filterbank(c.sample_rate, fft_size, c.n_mels, kLowEdgeHz, half_rate, mel_bank)) {
        mel_bank.assign(static_cast<size_t>(c.n_mels) * n_bins, 0.0f);
    }

    const int32_t len = c.frame_length;
    window.resize(static_cast<size_t>(len));
    for (int32_t i = 0; i < len; ++i) {
        // Symmetric Hamming over frame_length; a one-sample frame gets weight 1 instead of the 0/0
        // the formula would give.
        window[static_cast<size_t>(i)] =
            len == 1 ? 1.0f
                     : static_cast<float>(0.54 -
                                          0.46 * std::cos(2.0 * std::numbers::pi * i / (len - 1)));
    }
}

int32_t kaldi_fbank(const KaldiFbank& fe, const float* pcm, uint64_t n, std::vector<float>& out) {
    const FbankConfig& c = fe.config;
    const uint64_t len = static_cast<uint64_t>(c.frame_length);
    if (pcm == nullptr || n < len) {
        out.clear();
        return 0;
    }
    // Only whole frames count: 16000 samples, length 400 and shift 160 give 15600 / 160 + 1 = 98
    // frames.
    const uint64_t frames =
        c.frame_shift == 0 ? 1 : (n - len) / static_cast<uint64_t>(c.frame_shift) + 1;
    if (frames > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        out.clear();
        return 0;
    }
    const int64_t F = static_cast<int64_t>(frames);
    const size_t n_mels = static_cast<size_t>(c.n_mels);
    const size_t fft_size = static_cast<size_t>(fe.fft_size);
    const size_t n_bins = fft_size / 2 + 1;
    // Upscaling happens before mean removal, so every later step sees 16-bit-range values.
    const float scale = c.upscale_samples ? 32768.0f : 1.0f;

    std::vector<float> feats(static_cast<size_t>(F) * n_mels);
    std::vector<float> x(len);
    std::vector<double> re(fft_size);
    std::vector<double> im(fft_size);
    std::vector<float> power(n_bins);
    for (int64_t t = 0; t < F; ++t) {
        const float* src = pcm + static_cast<uint64_t>(t) * static_cast<uint64_t>(c.frame_shift);
        float sum = 0.0f;
        for (size_t i = 0; i < len; ++i) {
            x[i] = scale * src[i];
            sum += x[i];
        }
        // Each frame's own mean is removed before pre-emphasis.
        const float mean = sum / static_cast<float>(len);
        for (size_t i = 0; i < len; ++i) x[i] -= mean;
        // Backwards, so each step sees the unmodified previous sample.
        for (size_t i = len - 1; i >= 1; --i) x[i] -= kPreemph * x[i - 1];
        // x[0] has no predecessor inside the frame, so it is treated as if preceded by itself.
        x[0] *= 1.0f - kPreemph;
        for (size_t i = 0; i < len; ++i) x[i] *= fe.window[i];

        // The frame is zero-padded to fft_size in double precision, and the transform runs in
        // place on re and im.
        std::fill(re.begin(), re.end(), 0.0);
        std::fill(im.begin(), im.end(), 0.0);
        std::copy(x.begin(), x.end(), re.begin());
        platform::fft_radix2(re.data(), im.data(), fe.fft_size);
        for (size_t k = 0; k < n_bins; ++k) {
            power[k] = static_cast<float>(re[k] * re[k] + im[k] * im[k]);
        }
        float* dst = feats.data() + static_cast<size_t>(t) * n_mels;
        for (size_t m = 0; m < n_mels; ++m) {
            const float* w = fe.mel_bank.data() + m * n_bins;
            float e = 0.0f;
            for (size_t k = 0; k < n_bins; ++k) e += w[k] * power[k];
            // Energies are floored at FLT_EPSILON, so a silent band still gives a finite log.
            dst[m] = std::log(std::max(e, FLT_EPSILON));
        }
    }

    // Low frame rate: row r stacks lfr_m frames centred on r·lfr_n, with
    // indices clamped to the signal.
    const int64_t rows = c.lfr_n == 0 ? 0 : (F + c.lfr_n - 1) / c.lfr_n;
    const size_t feat_dim = static_cast<size_t>(c.feat_dim);
    out.assign(static_cast<size_t>(rows) * feat_dim, 0.0f);
    // For lfr_m 7, left is 3. With 98 frames and lfr_n 6 there are 17 rows: row 0 takes frames
    // 0,0,0,0,1,2,3 and row 16 takes 93 to 97, then 97 twice more.
    const int64_t left = (c.lfr_m - 1) / 2;
    for (int64_t r = 0; r < rows; ++r) {
        float* row = out.data() + static_cast<size_t>(r) * feat_dim;
        for (int64_t j = 0; j < c.lfr_m; ++j) {
            const int64_t f = std::clamp<int64_t>(r * c.lfr_n - left + j, 0, F - 1);
            std::copy_n(feats.data() + static_cast<size_t>(f) * n_mels, n_mels,
                        row + static_cast<size_t>(j) * n_mels);
        }
    }
    // CMVN maps each value to (x + shift[d]) × scale[d] per column; feat_dim 0 skips it.
    if (c.apply_cmvn && feat_dim > 0) {
        for (int64_t r = 0; r < rows; ++r) {
            float* row = out.data() + static_cast<size_t>(r) * feat_dim;
            for (size_t d = 0; d < feat_dim; ++d) {
                row[d] = (row[d] + c.cmvn_shift[d]) * c.cmvn_scale[d];
            }
        }
    }
    return static_cast<int32_t>(rows);
}

}  // namespace talvo
