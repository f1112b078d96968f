// UTF-8 checks and repair shared by the reader, the writer and the engine binding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelo {

// Byte offset of the first ill-formed sequence, or npos when the text is valid.
size_t utf8_error_offset(std::string_view text);
inline bool is_valid_utf8(std::string_view text) {
    return utf8_error_offset(text) == std::string_view::npos;
}

// Every maximal ill-formed subpart becomes U+FFFD.
std::string repair_utf8(std::string_view text);
// Same for a C text owned by someone else; NULL gives "".
std::string repair_utf8(const char* text);

void append_utf8(std::string& out, char32_t code_point);

// Decodes the code point at text[i] and moves i past it; text must be valid UTF-8.
char32_t next_code_point(std::string_view text, size_t& i);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// True when the (valid UTF-8) text holds nothing but white space.
bool is_blank(std::string_view text);

}  // namespace quelo
