/*
 * Checks, repairs, encodes and decodes UTF-8. sequence_at measures one sequence against the table
 * of well-formed UTF-8. It narrows the second byte's range to rule out overlong forms, surrogates
 * and values above U+10FFFF. The validator and the repairer both step through text with it. The
 * decoder does no checking of its own and relies on valid input.
 */
#include "utf8.h"

namespace quelo {
namespace {

// Length of the well-formed sequence at text[i], or 0 with `bad` set to the
// length of the maximal ill-formed subpart starting there.
size_t sequence_at(std::string_view text, size_t i, size_t& bad) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) return 1;
    size_t need = 0;
    // Only the second byte's bounds vary with the lead byte; later trail bytes always take 0x80 to
    // 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 == 0xE0) {
        need = 2, lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
        need = 2;
    } else if (b0 == 0xED) {
        need = 2, hi = 0x9F;
    } else if (b0 == 0xF0) {
        need = 3, lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        need = 3;
    } else if (b0 == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    size_t k = 1;
    // Stops at the first out-of-range byte or at the end. F0 80 breaks at k = 1 and gives bad = 1.
    // A trailing E2 82 runs out at k = 2 and gives bad = 2.
    for (; k <= need && i + k < text.size(); ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    if (k > need) return need + 1;
    bad = k;
    return 0;
}

}  // namespace

size_t utf8_error_offset(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        size_t bad = 0;
        const size_t n = sequence_at(text, i, bad);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

std::string repair_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t bad = 0;
        const size_t n = sequence_at(text, i, bad);
        if (n == 0) {
            // Each maximal ill-formed subpart gives one replacement, so a truncated E2 82 yields a
            // single U+FFFD for its two bytes.
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string repair_utf8(const char* text) {
    return text == nullptr ? std::string() : repair_utf8(std::string_view(text));
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+00E9: 0xE9 >> 6 is 3, giving C3, and 0xE9 & 0x3F is 0x29, giving A9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

char32_t next_code_point(std::string_view text, size_t& i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte alone; trail bytes are not checked.
    size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    if (i + n > text.size()) n = text.size() - i;  // never past the end, even on bad input
    char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    // For C3 A9 the lead gives 0x03, then (0x03 << 6) | 0x29 is 0xE9.
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    return c;
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view text) {
    size_t i = 0;
    while (i < text.size())
        if (!is_unicode_whitespace(next_code_point(text, i))) return false;
    // Empty text counts as blank.
    return true;
}

}  // namespace quelo
