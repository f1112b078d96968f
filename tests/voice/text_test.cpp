// Word handling of the front end: character tables, comparison keys, the
// committed/tentative split of partial results, and batch word timing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch.h"
#include "live.h"
#include "phrases.h"
#include "unicode_tables.h"
#include "words.h"

namespace {

using namespace quelo;

// Sums inclusive ranges, so an entry from 0x41 to 0x5A counts 26 code points.
template <class T>
size_t code_points_in(const T* table, size_t size) {
    size_t n = 0;
    for (size_t i = 0; i < size; ++i) n += table[i].last - table[i].first + 1;
    return n;
}

TEST(UnicodeTables, SizesAndOrder) {
    namespace t = unicode_tables;
    EXPECT_EQ(code_points_in(t::alphabetic, t::alphabetic_size), 138387u);
    EXPECT_EQ(code_points_in(t::numeric, t::numeric_size), 1831u);
    EXPECT_EQ(t::lowercase_size, 1433u);
    // Requiring a gap of at least one code point means each range comes after the one before and
    // no two ranges touch.
    for (size_t i = 1; i < t::alphabetic_size; ++i)
        EXPECT_GT(t::alphabetic[i].first, t::alphabetic[i - 1].last + 1);
    for (size_t i = 1; i < t::numeric_size; ++i)
        EXPECT_GT(t::numeric[i].first, t::numeric[i - 1].last + 1);
    // Lowercase entries strictly ascend by source code point, so each source appears once.
    for (size_t i = 1; i < t::lowercase_size; ++i)
        EXPECT_GT(t::lowercase[i].from, t::lowercase[i - 1].from);
}

TEST(UnicodeTables, Properties) {
    const struct {
        char32_t c;
        bool alphabetic, numeric;
    } cases[] = {
        {U'A', true, false},     {U'z', true, false},      {U'0', false, true},
        {U'_', false, false},    {U'\'', false, false},    {0x00AA, true, false},  // ª
        {0x0345, true, false},  // combining ypogegrammeni (Other_Alphabetic)
        {0x00B2, false, true},  // superscript two (No)
        {0x0660, false, true},  // Arabic-Indic zero (Nd)
        {0x2160, true, true},   // Roman numeral one (Nl, also Alphabetic)
        {0x4E00, true, false},   {0x2EBF0, true, false},  // CJK, Extension I (15.1)
        {0x1F600, false, false}, {0x10FFFF, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << std::hex << uint32_t(c.c);
        EXPECT_EQ(is_numeric(c.c), c.numeric) << std::hex << uint32_t(c.c);
    }
}

// Keys fold case per code point and drop anything neither alphabetic nor numeric; digits and No
// characters count as numeric and stay.
TEST(Words, ComparisonKey) {
    const struct {
        std::string word, key;
    } cases[] = {
        {"Hello,", "hello"},
        {"don't", "dont"},
        {"...", ""},
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // U+0130 lowers to two code points
        {"\xCE\xA3\xCE\x91\xCE\xA3",
         "\xCF\x83\xCE\xB1\xCF\x83"},              // no final-sigma rule per character
        {"\xE1\xBA\x9E", "\xC3\x9F"},              // capital sharp s
        {"\xE2\x85\xAB!", "\xE2\x85\xBB"},         // Roman twelve (Nl) lowers too
        {"\xC2\xB2\xC2\xBD", "\xC2\xB2\xC2\xBD"},  // ² ½ (No) stay
        {"\xC3\x85NGSTR\xC3\x96M", "\xC3\xA5ngstr\xC3\xB6m"},
        {"R2-D2", "r2d2"},
    };
    for (const auto& c : cases) EXPECT_EQ(comparison_key(c.word), c.key) << c.word;
    // Both keys are empty here, and two empty keys agree.
    EXPECT_TRUE(words_agree("...", "\xE2\x80\x94"));  // all punctuation: they agree
    EXPECT_FALSE(words_agree("there", "their"));
}

// Splitting and trimming treat Unicode spaces beyond ASCII as spaces too: no-break space,
// ideographic space and line separator.
TEST(Words, SplitAndTrim) {
    EXPECT_EQ(split_words_at_space(" a\xC2\xA0"
                                   "b\xE3\x80\x80"
                                   "c\t\n"),
              (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(split_words_at_space(" \xE2\x80\xA8 ").empty());
    EXPECT_EQ(trim_space("\xE3\x80\x80 x y\r\n"), "x y");
    EXPECT_EQ(trim_space("  "), "");
    // "été" is 5 bytes but 3 code points.
    EXPECT_EQ(count_code_points("\xC3\xA9t\xC3\xA9"), 3u);
}

// Each step returns the committed text and the tentative tail after it, or nothing when neither
// changed. "Hello," and "there" agree by key with the previous partial's first two words, so they
// are committed in the newer spelling. Later partials only shape the tentative words past that
// prefix, and an empty partial clears the last partial words.
TEST(Partials, CommitTheAgreedPrefix) {
    LiveStream stream("A");
    using Shown = std::optional<std::pair<std::string, std::string>>;
    const struct {
        std::string text;
        Shown shown;
    } steps[] = {
        {"hello there", Shown({"", "hello there"})},
        {"Hello, there you", Shown({"Hello, there", " you"})},
        {"well there you go", Shown({"Hello, there", " you go"})},
        {"yes  there you go", std::nullopt},  // same texts: nothing to send
        {"Hi", Shown({"Hello, there", ""})},  // fewer words than committed
        {"", std::nullopt},
    };
    for (size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(advance_partial(stream, steps[i].text), steps[i].shown) << i;
    EXPECT_EQ(stream.committed_words, (std::vector<std::string>{"Hello,", "there"}));
    EXPECT_TRUE(stream.last_partial_words.empty());
}

// Each word gets a share of the item's span in proportion to its code points. For 1100 ms over 5 +
// 3 + 5 = 13, the boundaries are 1100 * 5 / 13 = 423.1, kept as 423, and 1100 * 8 / 13 = 676.9,
// rounded to 677. A span that ends before it starts puts every word at its start, and a text of
// only spaces gives no words.
TEST(BatchWords, SplitByCharacterCounts) {
    const struct {
        TimedText item;
        std::vector<TimedText> words;
    } cases[] = {
        {{"hello are world", 0, 1100},
         {{"hello", 0, 423}, {"are", 423, 677}, {"world", 677, 1100}}},
        // Code points, not bytes.
        {{"\xC3\xA9\xC3\xA9 a", 100, 400}, {{"\xC3\xA9\xC3\xA9", 100, 300}, {"a", 300, 400}}},
        // Halves round away from zero.
        {{"a b", 0, 3}, {{"a", 0, 2}, {"b", 2, 3}}},
        {{"a b", 500, 100}, {{"a", 500, 500}, {"b", 500, 500}}},
        {{"a b", -100, 100}, {{"a", -100, 0}, {"b", 0, 100}}},
        {{" \t ", 0, 100}, {}},
    };
    for (const auto& c : cases) {
        const auto got = split_words({c.item});
        ASSERT_EQ(got.size(), c.words.size()) << c.item.text;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.words[i].text);
            EXPECT_EQ(got[i].start_ms, c.words[i].start_ms) << c.item.text << " " << i;
            EXPECT_EQ(got[i].end_ms, c.words[i].end_ms) << c.item.text << " " << i;
        }
    }
    // Extreme engine times neither overflow nor wrap.
    const auto wide = split_words({{"a b", INT64_MIN, INT64_MAX}});
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(wide[0].start_ms, INT64_MIN);
    EXPECT_EQ(wide[1].end_ms, INT64_MAX);
}

// Times are milliseconds after the base at 16 samples per ms, so 500 ms becomes 3040 + 8000 =
// 11040. The start is only raised to 1024 samples before speech (9216). The end is lowered to 1024
// after it (21504) and then raised to the start, which is why 1250 ms keeps its 23040 start and
// gets the same end.
TEST(BatchWords, PlaceWithinTheMargins) {
    // Utterance based at 3040, speech from 10240 to 20480.
    const struct {
        int64_t start_ms, end_ms;
        uint64_t start, end;
    } cases[] = {
        {500, 700, 11040, 14240},   {0, 100, 9216, 9216},  // before speech start - 1024
        {1000, 1200, 19040, 21504},                        // after speech end + 1024
        {1250, 1240, 23040, 23040},                        // end before start
        {-5, -1, 9216, 9216},                              // negative times count as 0
    };
    for (const auto& c : cases) {
        const WordSpan s = place_word({"w", c.start_ms, c.end_ms}, 3040, 10240, 20480);
        EXPECT_EQ(s.start, c.start) << c.start_ms;
        EXPECT_EQ(s.end, c.end) << c.start_ms;
    }
    // 500 - 1024 would be negative, so the lower margin stops at 0.
    EXPECT_EQ(place_word({"w", 0, 10}, 0, 500, 600).start, 0u);  // no margin below 0
    // Absurd engine times saturate instead of wrapping.
    EXPECT_EQ(place_word({"w", INT64_MAX, INT64_MAX}, 1, 2, 3).start, UINT64_MAX);
}

// The most frequent code wins, a tie goes to the one seen first, and no votes give nothing.
TEST(BatchWords, LanguageVote) {
    using V = std::vector<std::string>;
    EXPECT_EQ(vote_language(V{"en", "de", "en"}), "en");
    EXPECT_EQ(vote_language(V{"de", "en"}), "de");
    EXPECT_EQ(vote_language(V{"de", "en", "en", "de", "fr"}), "de");
    EXPECT_EQ(vote_language(V{}), std::nullopt);
}

}  // namespace
