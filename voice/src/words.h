// Words of recognised text: splitting, trimming and the comparison key that
// decides whether two spellings of a word agree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quelo {

// Pieces of the text between runs of Unicode white space; no empty pieces.
std::vector<std::string> split_words_at_space(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_space(std::string_view text);

// Number of code points of valid UTF-8 text.
size_t count_code_points(std::string_view text);

bool is_alphabetic(char32_t c);
// General categories Nd, Nl and No.
bool is_numeric(char32_t c);
// Appends the full lower-case form of c (one to three code points).
void append_lowercase(std::string& out, char32_t c);

// The word with everything but letters and digits removed, lower-cased.
std::string comparison_key(std::string_view word);
inline bool words_agree(std::string_view a, std::string_view b) {
    return comparison_key(a) == comparison_key(b);
}

// The words joined with single spaces.
std::string join_words(const std::vector<std::string>& words, size_t from = 0);

}  // namespace quelo
