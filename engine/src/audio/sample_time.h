// Sample counts as times. Counts times 1000 overflow 32 bits past about 37
// minutes at 16 kHz, so the arithmetic is 64-bit throughout.
#pragma once

#include <cstdint>

namespace talvo {

// floor(samples * 1000 / sample_rate) without intermediate overflow; 0 for a
// sample rate below 1. Families that round otherwise add their rounding on
// top of the same 64-bit arithmetic.
constexpr int64_t samples_to_ms(int64_t samples, int64_t sample_rate = 16000) {
    if (sample_rate < 1) return 0;
    int64_t q = samples / sample_rate;
    int64_t r = samples % sample_rate;
    if (r < 0) {
        q -= 1;
        r += sample_rate;
    }
    // r < sample_rate, so r * 1000 stays in range for any realistic rate.
    return q * 1000 + r * 1000 / sample_rate;
}

}  // namespace talvo
