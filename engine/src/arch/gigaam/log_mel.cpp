/*
 * Turns PCM samples into log-mel features in three stages. log_mel checks the settings and counts
 * frames. Worker threads running log_mel_worker then fill a frames × n_bins power matrix. Finally
 * one sgemm against the filterbank gives n_mels × frames values, and each value is clamped and
 * logged. Each worker owns its own FFT scratch and writes only its own rows of the shared power
 * buffer, so the workers take no locks. fft halves even and odd samples recursively and switches
 * to a direct DFT once the length is odd.
 */
#include "arch/gigaam/log_mel.h"

#include <algorithm>
#include <cmath>

#include "parallel.h"
#include "platform/blas.h"

namespace talvo::gigaam {
namespace {

// Value handed to resolve_n_threads when the caller passes a thread count below 1.
constexpr int32_t kDefaultThreads = 8;
// The clamp bounds keep every output between log(1e-9) ≈ -20.7 and log(1e9) ≈ 20.7, and they keep
// silent frames away from log(0).
constexpr float kClampMin = 1e-9f;
constexpr float kClampMax = 1e9f;
constexpr double kTwoPi = 6.283185307179586476925286766559;

// Every later index into window and filterbank relies on these sizes; for example n_fft 400 must
// come with n_bins 201, a window of win_length values and a filterbank of 201·n_mels values.
bool usable(const LogMelConfig& c) {
    return c.n_fft >= 1 && c.hop_length >= 1 && c.win_length >= 1 && c.win_length <= c.n_fft &&
           c.n_mels >= 1 && c.n_bins == c.n_fft / 2 + 1 &&
           c.window.size() == static_cast<size_t>(c.win_length) &&
           c.filterbank.size() == static_cast<size_t>(c.n_bins) * static_cast<size_t>(c.n_mels);
}

}  // namespace

void fft(float* x, int32_t n, Complex32* X) {
    if (n == 1) {
        X[0] = {x[0], 0.0f};
        return;
    }
    // An odd length stops the halving and uses a direct O(n²) DFT in double; n = 400 splits 400 →
    // 200 → 100 → 50 → 25, and the 25-point leaves run here.
    if (n % 2 != 0) {
        for (int32_t k = 0; k < n; ++k) {
            double re = 0.0, im = 0.0;
            for (int32_t j = 0; j < n; ++j) {
                const double theta = -kTwoPi * static_cast<double>(j) * k / n;
                const double c = std::cos(theta), s = std::sin(theta);
                re = std::fma(static_cast<double>(x[j]), c, re);
                im = std::fma(static_cast<double>(x[j]), s, im);
            }
            X[k] = {static_cast<float>(re), static_cast<float>(im)};
        }
        return;
    }
    // Each half is copied into x + n and transformed into X + n or X + n + h, and its own
    // recursion reuses the space beyond that; so x needs n + n/2 + n/4 + … < 2n floats and X stays
    // within 4n.
    const int32_t h = n / 2;
    float* sub = x + n;
    Complex32* even = X + n;
    Complex32* odd = X + n + h;
    for (int32_t i = 0; i < h; ++i) sub[i] = x[2 * i];
    fft(sub, h, even);
    for (int32_t i = 0; i < h; ++i) sub[i] = x[2 * i + 1];
    fft(sub, h, odd);
    // Butterfly: the twiddle e^(-2πik/n) times odd[k], added to and subtracted from even[k], gives
    // bins k and k + h of the full transform.
    for (int32_t k = 0; k < h; ++k) {
        const double angle = -kTwoPi * k / n;
        const float w_re = static_cast<float>(std::cos(angle));
        const float w_im = static_cast<float>(std::sin(angle));
        const Complex32 o = odd[k];
        const float t_re = std::fma(w_re, o.re, -(w_im * o.im));
        const float t_im = std::fma(w_im, o.re, w_re * o.im);
        const Complex32 e = even[k];
        X[k] = {e.re + t_re, e.im + t_im};
        X[k + h] = {e.re - t_re, e.im - t_im};
    }
}

void log_mel_worker(const LogMelJob& job, int32_t w) {
    const LogMelConfig& c = *job.cfg;
    const size_t n_fft = static_cast<size_t>(c.n_fft);
    std::vector<float> buf(2 * n_fft);
    std::vector<Complex32> spec(4 * n_fft);
    // Worker w takes frames w, w + W, w + 2W and so on; these rows are disjoint, so no two workers
    // write the same output.
    for (int32_t f = w; f < job.n_frames; f += job.n_workers) {
        // Only the first n_fft floats are fft input; clearing them zero-pads the frame past
        // win_length, while the upper half is fft scratch and needs no clearing.
        std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n_fft), 0.0f);
        const float* frame =
            job.samples + static_cast<size_t>(f) * static_cast<size_t>(c.hop_length);
        for (int32_t i = 0; i < c.win_length; ++i)
            buf[static_cast<size_t>(i)] = frame[i] * c.window[static_cast<size_t>(i)];
        fft(buf.data(), c.n_fft, spec.data());
        float* row = job.power + static_cast<size_t>(f) * static_cast<size_t>(c.n_bins);
        for (int32_t k = 0; k < c.n_bins; ++k) {
            const Complex32 v = spec[static_cast<size_t>(k)];
            // Power is re² + im²; only bins 0…n_fft/2 are kept, because a real input gives a
            // mirrored spectrum.
            row[k] = std::fma(v.re, v.re, v.im * v.im);
        }
    }
}

talvo_status log_mel(const LogMelConfig& cfg, const float* samples, int32_t n_samples,
                     std::vector<float>& out, int32_t& out_frames, int32_t n_threads) {
    if (samples == nullptr || !usable(cfg)) return TALVO_STATUS_INVALID_ARGUMENT;
    if (n_samples < cfg.win_length) return TALVO_STATUS_INVALID_ARGUMENT;
    // Frames are unpadded: n_samples 16000, win_length 400 and hop 160 give 15600 / 160 = 97, plus
    // 1, so 98 frames; the last frame ends at sample 97·160 + 400 = 15920.
    const uint32_t frames_u =
        static_cast<uint32_t>(n_samples - cfg.win_length) / static_cast<uint32_t>(cfg.hop_length) +
        1u;
    const int32_t frames = static_cast<int32_t>(frames_u);
    out_frames = frames;
    out.assign(static_cast<size_t>(frames) * static_cast<size_t>(cfg.n_mels), 0.0f);
    std::vector<float> power(static_cast<size_t>(frames) * static_cast<size_t>(cfg.n_bins), 0.0f);

    const int32_t budget = n_threads >= 1 ? n_threads : resolve_n_threads(kDefaultThreads);
    LogMelJob job;
    job.cfg = &cfg;
    job.samples = samples;
    job.power = power.data();
    job.n_frames = frames;
    // Never more workers than frames, and never fewer than one.
    job.n_workers = std::max(std::min(budget, frames), 1);
    run_workers(job.n_workers, [&job](int w) { log_mel_worker(job, w); });

    // out[m][f] = Σ_k filterbank[m][k] · power[f][k], so out holds n_mels rows of frames values
    // each.
    platform::sgemm(false, true, cfg.n_mels, frames, cfg.n_bins, 1.0f, cfg.filterbank.data(),
                    cfg.n_bins, power.data(), cfg.n_bins, 0.0f, out.data(), frames);
    for (float& v : out) {
        if (v < kClampMin) {
            v = kClampMin;
        } else if (v > kClampMax) {
            v = kClampMax;
        }
        v = std::log(v);
    }
    return TALVO_STATUS_OK;
}

}  // namespace talvo::gigaam
