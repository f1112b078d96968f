// gigaam's own log-mel spectrogram: unpadded frames windowed by the model's
// window, a recursive radix-2 FFT with direct odd-size leaves, power spectra on
// worker threads, one matrix product onto the model's filterbank, clamp, log.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/model.h"
#include "talvo.h"

namespace talvo::gigaam {

struct Complex32 {
    float re = 0.0f;
    float im = 0.0f;
};

// Shared by the workers of one log_mel call.
struct LogMelJob {
    const LogMelConfig* cfg = nullptr;
    const float* samples = nullptr;
    float* power = nullptr;  // n_frames rows of n_bins values
    int32_t n_frames = 0;
    int32_t n_workers = 1;
};

// n_mels x frames values, mel-major, into `out`. 0, or 1 when the samples are
// missing, shorter than one window, or the settings are unusable. A thread
// count below 1 means resolve_n_threads(8). Worker exceptions (and a failure
// to start a worker) are rethrown after every started worker has finished.
talvo_status log_mel(const LogMelConfig& cfg, const float* samples, int32_t n_samples,
                     std::vector<float>& out, int32_t& out_frames, int32_t n_threads);

// Power rows of frames w, w + W, w + 2W, ... (W = the job's worker count).
void log_mel_worker(const LogMelJob& job, int32_t w);

// Out-of-place DFT of n real values. x holds the input and has room for 2n
// values; X receives n values and has room for 4n (the rest is scratch).
void fft(float* x, int32_t n, Complex32* X);

}  // namespace talvo::gigaam
