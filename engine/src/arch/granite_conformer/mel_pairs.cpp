/*
 * Packs a band-major log-mel matrix into frame-major pairs, with two input frames to each output
 * frame.
 */
#include "arch/granite_conformer/mel_pairs.h"

namespace talvo::granite_conformer {

void stack_mel_pairs(const float* mel, int32_t n_mels, int32_t F, std::vector<float>& out) {
    out.clear();
    if (mel == nullptr || n_mels < 1 || F < 2) return;
    const size_t bands = static_cast<size_t>(n_mels);
    const size_t frames = static_cast<size_t>(F);
    const size_t pairs = frames / 2;
    out.resize(pairs * 2 * bands);
    for (size_t t = 0; t < pairs; ++t) {
        float* dst = out.data() + t * 2 * bands;
        for (size_t m = 0; m < bands; ++m) {
            // Frame f of band m sits at m * frames + f; e.g. with 80 bands and t = 1, frame 2
            // fills dst[0..79] and frame 3 fills dst[80..159].
            dst[m] = mel[m * frames + 2 * t];
            dst[bands + m] = mel[m * frames + 2 * t + 1];
        }
    }
}

}  // namespace talvo::granite_conformer
