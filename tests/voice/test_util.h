// Small helpers shared by the front-end tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace voice_test {

// Standard padded base64: every 3 input bytes become 4 alphabet characters. A trailing single byte
// becomes 2 characters and "==", and a trailing pair becomes 3 characters and "=", so 4 bytes give
// 8 characters.
inline std::string base64(const std::string& bytes) {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The three bytes form one 24-bit group, emitted next as four 6-bit indexes, highest
        // first.
        const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                           (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                           static_cast<uint8_t>(bytes[i + 2]);
        for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Little-endian f32 bytes of the samples.
inline std::string f32_bytes(const std::vector<float>& samples) {
    std::string out;
    for (float f : samples) {
        uint32_t w;
        // memcpy reads the float's bits without aliasing it through a pointer cast.
        std::memcpy(&w, &f, 4);
        // Shifting the bit pattern, rather than copying memory order, writes the low byte first on
        // any host.
        for (int k = 0; k < 4; ++k) out += static_cast<char>((w >> (8 * k)) & 0xFF);
    }
    return out;
}

}  // namespace voice_test
