// UTF-8 helpers, Unicode character classes, the byte-level alphabet and the
// pre-tokenizers that cut text into words before byte-pair merging.
//
// Failures throw std::invalid_argument with a "talvo::unicode: ..." text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace talvo::unicode {

// One general-category bit per code point, plus Whitespace on top.
enum CodepointFlag : uint16_t {
    Undefined = 0x001,    // Cn
    Number = 0x002,       // Nd Nl No
    Letter = 0x004,       // Lu Ll Lt Lm Lo
    Separator = 0x008,    // Zs Zl Zp
    Mark = 0x010,         // Mn Mc Me
    Punctuation = 0x020,  // Pc Pd Ps Pe Pi Pf Po
    Symbol = 0x040,       // Sm Sc Sk So
    Control = 0x080,      // Cc Cf Cs Co
    Whitespace = 0x100,   // White_Space property
};

struct FlagRange {
    uint32_t first;  // range runs up to the next range's first code point
    uint16_t flags;
};

// Generated from the Unicode 15.1 character database; the last range starts at
// U+110000 with flags 0.
extern const FlagRange flag_table[];
extern const size_t flag_table_size;

// 1 to 4, from the lead byte's high nibble (a continuation byte counts as 1).
size_t utf8_length(uint8_t lead);

// Standard UTF-8 bytes; surrogates are encoded like any value. Throws above U+10FFFF.
std::string encode_utf8(uint32_t cp);

// Lenient decoder: overlong forms, surrogates and values up to 0x1FFFFF pass.
// Advances offset past the code point.
uint32_t decode_utf8_at(std::string_view text, size_t& offset);
std::vector<uint32_t> decode_utf8(std::string_view text);

uint16_t codepoint_flags(uint32_t cp);

// The 25 code points with the White_Space property.
const std::unordered_set<uint32_t>& whitespace_set();

// GPT-2 style bijection between bytes and printable code points.
struct ByteAlphabet {
    std::string byte_text[256];  // UTF-8 of each byte's character
    uint32_t byte_cp[256];
    std::unordered_map<uint32_t, uint8_t> cp_byte;
};
const ByteAlphabet& byte_alphabet();

// The byte whose alphabet character text is, or -1 (empty text, not exactly one
// strictly valid code point, or a code point outside the alphabet).
int byte_of_char(std::string_view text);

// End offsets (exclusive) of the gpt2 pre-tokenizer's pieces.
std::vector<size_t> gpt2_boundaries(const std::vector<uint32_t>& cps);

// Plain UTF-8 pieces.
std::vector<std::string> split_gpt2_raw(std::string_view text);
// Pieces written in the byte-level alphabet.
std::vector<std::string> split_gpt2(std::string_view text);
std::vector<std::string> split_qwen2(std::string_view text);
std::vector<std::string> split_granite(std::string_view text);
std::vector<std::string> split_tekken(std::string_view text);

}  // namespace talvo::unicode
