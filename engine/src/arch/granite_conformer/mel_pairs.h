// Two consecutive log-mel frames side by side: the encoder input of the
// Granite models that stack without deltas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvo::granite_conformer {

// mel: band-major, n_mels rows of F frames. out: F / 2 frames (an odd last
// frame is dropped), frame-major; frame t = all bands of frame 2t, then all
// bands of frame 2t + 1.
void stack_mel_pairs(const float* mel, int32_t n_mels, int32_t F, std::vector<float>& out);

}  // namespace talvo::granite_conformer
