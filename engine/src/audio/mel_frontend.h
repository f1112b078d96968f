// Log-mel spectrogram front end shared by most families: pre-emphasis,
// padding, framing, windowing, power spectrum, mel projection, logarithm and
// normalisation, spread over worker threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "talvo.h"

namespace talvo {

namespace platform {
class RealFftD;
}

struct SpectrogramConfig {
    int32_t sample_rate = 16000;
    int32_t n_mels = 128;
    int32_t n_fft = 512;  // a power of two takes the FFT path
    int32_t win_length = 400;
    int32_t hop_length = 160;
    float pre_emphasis = 0.97f;  // 0 switches it off
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode = "constant";      // "constant", "none", anything else reflects
    std::string window = "hann_symmetric";  // or "hann_periodic", "hamming_periodic"
    std::string normalize = "per_feature";  // "none", "per_utterance", "global", "sentence_mean"
    float global_log_mel_max = 1.5f;
    std::vector<float> mel_filterbank;  // n_mels x (n_fft/2+1) from the model file, or empty
    float log_clamp_min = 0.0f;         // <= 0: default guard
    float top_db = 0.0f;                // <= 0: no dynamic-range clamp
    std::vector<float> window_weights;  // win_length values from the model file, or empty
    bool ceil_frames = false;           // centred framing yields ceil(n/hop) frames
};

class MelFrontend {
public:
    // Throws std::invalid_argument when the configuration breaks the
    // invariants the tables rely on (non-positive sizes, win_length > n_fft,
    // a filterbank or window of the wrong size, a bad frequency range).
    explicit MelFrontend(const SpectrogramConfig& cfg);

    // Band-major log-mel features: out holds out_n_mels rows of out_n_frames
    // values. n_threads < 1 picks the default; n_keep < 1 keeps all frames but
    // the last for "per_utterance" and "global". Returns 0, or 1 for invalid
    // input, in which case out and the counts are left untouched.
    talvo_status compute(const float* pcm, uint64_t n, std::vector<float>& out, int32_t& out_n_mels,
                         int32_t& out_n_frames, int32_t n_threads = 0, int32_t n_keep = 0) const;
    // The frame count compute() gives for n samples, or -1 where it refuses the
    // length. Cheap: a caller can see whether enough audio arrived first.
    int64_t frame_count(uint64_t n) const;

    SpectrogramConfig config;
    int32_t n_freqs = 0;
    std::vector<double> analysis_window;  // n_fft entries
    std::vector<float> filterbank;        // n_mels x n_freqs, row-major by band
    std::vector<int32_t> band_begin;      // first non-zero bin, rounded down to a multiple of 4
    std::vector<int32_t> band_end;        // one past the last non-zero bin
    std::vector<float> dft_cos;           // only when n_fft is not a power of two
    std::vector<float> dft_sin;

private:
    void build();
};

// Shared state of one compute call, read by every worker.
struct StftJob {
    const MelFrontend* fe = nullptr;
    const double* padded_d = nullptr;         // FFT path
    const platform::RealFftD* fft = nullptr;  // FFT path, n_fft >= 2
    const float* padded_f = nullptr;          // generic path
    const float* window_f = nullptr;          // generic path
    float* out = nullptr;  // FFT path: F x n_freqs power rows; generic: n_mels x F
    int32_t n_frames = 0;
    int32_t n_workers = 1;
    int log_mode = 0;  // 0 natural log, 1 log10, 2 dB
    double guard = 0.0;
};

// Worker w handles frames w, w + T, w + 2T, ... of the job.
void stft_worker_pow2(const StftJob& job, int worker);
void stft_worker_generic(const StftJob& job, int worker);

// Complex DFT of the n real values x[0], x[stride], ... into re[0..n),
// im[0..n), with cos/sin tables of length table_len (a multiple of n):
// radix-2 splits while n is even, a direct transform for the odd rest.
void recursive_dft(const float* x, int n, int stride, const float* cos_table,
                   const float* sin_table, int table_len, float* re, float* im);

// Triangular mel filters without area normalisation: n_mels + 2 edges equally
// spaced on the HTK mel scale from f_min to f_max, bin k at
// k * sample_rate / n_fft, weight max(0, min(rising, falling)) computed in
// double. Band-major (n_mels rows of n_fft / 2 + 1). False for sizes below 1
// or a range other than 0 <= f_min < f_max.
bool htk_mel_filterbank(int32_t sample_rate, int32_t n_fft, int32_t n_mels, double f_min,
                        double f_max, std::vector<float>& out);

}  // namespace talvo
