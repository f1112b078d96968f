// granite_speech5_ctc front end: log-mel frames padded to an even count,
// first-order deltas, and two frames stacked side by side.
#include <algorithm>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "log.h"

namespace talvo::granite5_ctc {

// Turns one clip of samples into the encoder's input rows: log-mel frames, optional first-order
// deltas, then consecutive frames stacked side by side. The frame count is the number of whole
// hops, rounded up to a multiple of the stack factor. The signal is zero-extended when it is too
// short to reach the last frame. The spectrogram comes back band-major, with band m at m x F + t,
// while the stacked output is frame-major. Each output row holds stack frames, and each of those
// frames gives its M mel values followed by its M deltas.
talvo_status frontend(const MelFrontend& fe, const Hparams& hp, const float* samples, int64_t n,
                      int32_t n_threads, std::vector<float>& out, int32_t& n_frames) {
    if (samples == nullptr || n <= 0 || hp.hop_length < 1) return TALVO_STATUS_INVALID_ARGUMENT;
    const int64_t T0 = n / hp.hop_length;
    if (T0 < 1) return TALVO_STATUS_INVALID_ARGUMENT;
    const int64_t stack = hp.stack_factor;
    // Rounds up to a multiple of stack, e.g. T0 = 7 with stack 2 gives T = 8.
    const int64_t T = (T0 + stack - 1) / stack * stack;

    // Enough samples for T frames: the last frame starts at (T - 1) x hop.
    std::vector<float> extended;
    const float* pcm = samples;
    uint64_t count = static_cast<uint64_t>(n);
    // With hop 160 and n = 480: T0 = 3 and T = 4, and the last frame starts at 480, so the signal
    // is extended with zeros to 481 samples.
    if ((T - 1) * hp.hop_length >= n) {
        extended.assign(static_cast<size_t>((T - 1) * hp.hop_length + 1), 0.0f);
        std::copy(samples, samples + n, extended.begin());
        pcm = extended.data();
        count = extended.size();
    }
    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    const talvo_status st =
        fe.compute(pcm, count, mel, mels, frames, n_threads, static_cast<int32_t>(T));
    if (st != TALVO_STATUS_OK) return st;
    // A shape mismatch is reported as a model-file error, not a bad argument.
    if (mels != hp.num_mels || frames != T) {
        log_printf(TALVO_LOG_ERROR, "%s: frontend produced [%d, %d], expected [%d, %d]", kLogName,
                   mels, frames, hp.num_mels, static_cast<int>(T));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    const size_t M = static_cast<size_t>(mels), F = static_cast<size_t>(frames);
    std::vector<float> delta;
    if (hp.deltas) {
        delta.resize(M * F);
        for (size_t m = 0; m < M; ++m) {
            const float* x = mel.data() + m * F;
            for (size_t t = 0; t < F; ++t) {
                // Central difference with clamped edges: t = 0 uses x[1] - x[0], and the last
                // frame uses x[F-1] - x[F-2]. A single frame gives 0.
                const size_t next = std::min(t + 1, F - 1);
                const size_t prev = t > 0 ? t - 1 : 0;
                delta[m * F + t] = (x[next] - x[prev]) * 0.5f;
            }
        }
    }
    const int64_t per_frame = static_cast<int64_t>(M) * (hp.deltas ? 2 : 1);
    const int64_t W = stack * per_frame;
    // Checked again here even though loading checks the same product. For example, 80 mels with
    // deltas and stack 2 give 320.
    if (W != hp.input_dim) {
        log_printf(TALVO_LOG_ERROR, "%s: stacked width %lld != encoder input_dim %d", kLogName,
                   static_cast<long long>(W), hp.input_dim);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // F is exactly T, so the division leaves no remainder.
    const size_t N = F / static_cast<size_t>(stack);
    std::vector<float> stacked(N * static_cast<size_t>(W));
    float* dst = stacked.data();
    for (size_t i = 0; i < N; ++i) {
        for (size_t k = 0; k < static_cast<size_t>(stack); ++k) {
            const size_t t = i * static_cast<size_t>(stack) + k;
            for (size_t m = 0; m < M; ++m) *dst++ = mel[m * F + t];
            if (hp.deltas) {
                for (size_t m = 0; m < M; ++m) *dst++ = delta[m * F + t];
            }
        }
    }
    out = std::move(stacked);
    n_frames = static_cast<int32_t>(N);
    return TALVO_STATUS_OK;
}

}  // namespace talvo::granite5_ctc
