/*
 * Splits, trims, counts and normalises UTF-8 words by stepping through code points with
 * next_code_point, so each function expects valid UTF-8. Letter and digit tests search range
 * tables, and lower-casing looks up a mapping table. comparison_key combines both.
 */
#include "words.h"

#include <algorithm>

#include "unicode_tables.h"
#include "utf8.h"

namespace quelo {
namespace {

bool in_ranges(const unicode_tables::CodeRange* table, size_t size, char32_t c) {
    const auto* end = table + size;
    // The table must be sorted by first without overlaps. The last range starting at or below c is
    // the only candidate. With ranges 41–5A and 61–7A, c = 60 lands after the first range and
    // fails its upper bound.
    const auto* it =
        std::upper_bound(table, end, c, [](char32_t v, const auto& r) { return v < r.first; });
    return it != table && c <= (it - 1)->last;
}

}  // namespace

std::vector<std::string> split_words_at_space(std::string_view text) {
    std::vector<std::string> words;
    size_t i = 0, word_start = 0;
    bool in_word = false;
    while (i < text.size()) {
        // at keeps the byte offset where this code point starts, since the decoder advances i.
        const size_t at = i;
        const bool space = is_unicode_whitespace(next_code_point(text, i));
        if (space && in_word) {
            words.emplace_back(text.substr(word_start, at - word_start));
            in_word = false;
        } else if (!space && !in_word) {
            word_start = at;
            in_word = true;
        }
    }
    // The text may end inside a word with no trailing space.
    if (in_word) words.emplace_back(text.substr(word_start));
    return words;
}

std::string_view trim_space(std::string_view text) {
    size_t i = 0, first = text.size(), last = 0;
    while (i < text.size()) {
        const size_t at = i;
        if (!is_unicode_whitespace(next_code_point(text, i))) {
            first = std::min(first, at);
            // last is the byte just past the latest non-space code point.
            last = i;
        }
    }
    // Empty or all-space text leaves first at size and last at 0, giving an empty view.
    return first < last ? text.substr(first, last - first) : std::string_view();
}

size_t count_code_points(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
    return n;
}

bool is_alphabetic(char32_t c) {
    return in_ranges(unicode_tables::alphabetic, unicode_tables::alphabetic_size, c);
}

bool is_numeric(char32_t c) {
    return in_ranges(unicode_tables::numeric, unicode_tables::numeric_size, c);
}

void append_lowercase(std::string& out, char32_t c) {
    const auto* table = unicode_tables::lowercase;
    const auto* end = table + unicode_tables::lowercase_size;
    const auto* it =
        std::lower_bound(table, end, c, [](const auto& m, char32_t v) { return m.from < v; });
    // Code points without an entry are their own lower-case form.
    if (it == end || it->from != c) {
        append_utf8(out, c);
        return;
    }
    // Entries equal to 0 are skipped, so a mapping may be shorter than the array.
    for (char32_t to : it->to)
        if (to != 0) append_utf8(out, to);
}

std::string comparison_key(std::string_view word) {
    std::string key;
    for (size_t i = 0; i < word.size();) {
        const char32_t c = next_code_point(word, i);
        // "Ab-c" gives "abc": the hyphen is dropped and A is lower-cased.
        if (is_alphabetic(c) || is_numeric(c)) append_lowercase(key, c);
    }
    return key;
}

std::string join_words(const std::vector<std::string>& words, size_t from) {
    std::string out;
    for (size_t i = from; i < words.size(); ++i) {
        // A from at or past the end gives an empty string.
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

}  // namespace quelo
