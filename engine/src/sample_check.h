// Finiteness test on PCM buffers that holds under any floating-point mode:
// it compares bit patterns instead of relying on std::isfinite.
#pragma once

#include <cstdint>
#include <cstring>

namespace talvo {

// True when some sample is NaN or infinite.
inline bool has_non_finite(const float* samples, int64_t n) {
    constexpr uint32_t kMaxFinite = 0x7F7FFFFFu;  // bits of the largest finite float
    for (int64_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, samples + i, sizeof bits);
        if ((bits & 0x7FFFFFFFu) > kMaxFinite) return true;
    }
    return false;
}

}  // namespace talvo
