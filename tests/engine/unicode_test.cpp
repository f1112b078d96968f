/*
 * Tests the UTF-8 codec, the per-code-point category flags, the GPT-2 byte alphabet and the four
 * pre-tokenizer splitters against hand-written cases and against golden data from the included
 * files. The byte alphabet links the other parts: `split_gpt2_raw` returns plain UTF-8 pieces,
 * while the other splitters return each piece re-spelled one alphabet character per byte.
 * `to_byte_level` converts expected raw pieces into that form before comparing. Error tests match
 * the exact `std::invalid_argument` message, so a change to a message's wording fails them.
 */
#include "text/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace talvo::unicode;

// One golden corpus entry: an input text and the exact pieces a splitter must return for it.
struct SplitGolden {
    const char* text;
    std::vector<std::string> pieces;
};

#include "text_data/split_goldens.inc"
#include "text_data/unicode_goldens.inc"

// Builds a byte string from integer values, so test inputs can hold bytes that are not valid
// UTF-8.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}

std::string u8(uint32_t cp) { return encode_utf8(cp); }

// GPT-2's bytes_to_unicode written out independently of the engine.
std::vector<uint32_t> reference_alphabet() {
    // The 188 printable bytes ('!'..'~' is 94, 0xA1..0xAC is 12, 0xAE..0xFF is 82) map to the code
    // point of the same value.
    std::vector<int> bs;
    for (int b = '!'; b <= '~'; ++b) bs.push_back(b);
    for (int b = 0xA1; b <= 0xAC; ++b) bs.push_back(b);
    for (int b = 0xAE; b <= 0xFF; ++b) bs.push_back(b);
    std::vector<uint32_t> cps(256, 0);
    std::vector<bool> seen(256, false);
    for (int b : bs) {
        cps[b] = static_cast<uint32_t>(b);
        seen[b] = true;
    }
    uint32_t n = 0;
    // The remaining 68 bytes get 256, 257, ... in increasing byte order; for example 0x00 gets
    // 0x100, space (the 33rd unseen byte) gets 0x120, and 0xAD (the 68th) gets 0x143.
    for (int b = 0; b < 256; ++b) {
        if (!seen[b]) cps[b] = 256 + n++;
    }
    return cps;
}

std::string to_byte_level(const std::string& raw) {
    std::string out;
    // Each raw byte, not each code point, becomes one alphabet character, so a two-byte UTF-8
    // character turns into two alphabet characters.
    for (char c : raw) out += byte_alphabet().byte_text[static_cast<uint8_t>(c)];
    return out;
}

// Passes only if `f` throws `std::invalid_argument` whose `what()` equals `text`; another
// exception type escapes to gtest as an error, and no exception at all is recorded as a failure.
template <class F>
void expect_throw_text(F&& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// Each case sits on an encoding-length boundary, including the surrogate 0xD800, which the encoder
// accepts; every case must round-trip and its lead byte must predict its length.
TEST(Utf8, EncodesBoundaries) {
    const struct {
        uint32_t cp;
        std::string utf8;
    } cases[] = {
        {0x7F, bytes({0x7F})},
        {0x80, bytes({0xC2, 0x80})},
        {0x7FF, bytes({0xDF, 0xBF})},
        {0x800, bytes({0xE0, 0xA0, 0x80})},
        {0xD800, bytes({0xED, 0xA0, 0x80})},
        {0xFFFF, bytes({0xEF, 0xBF, 0xBF})},
        {0x10000, bytes({0xF0, 0x90, 0x80, 0x80})},
        {0x10FFFF, bytes({0xF4, 0x8F, 0xBF, 0xBF})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_utf8(c.cp), c.utf8) << std::hex << c.cp;
        EXPECT_EQ(decode_utf8(c.utf8), std::vector<uint32_t>{c.cp}) << std::hex << c.cp;
        EXPECT_EQ(utf8_length(static_cast<uint8_t>(c.utf8[0])), c.utf8.size());
    }
    expect_throw_text([] { encode_utf8(0x110000); }, "talvo::unicode: codepoint out of range");
}

// Length comes from the lead byte alone: continuation bytes report 1 and 0xF8..0xFF report 4, so
// validity is left to the decoder.
TEST(Utf8, LengthFromLeadByte) {
    EXPECT_EQ(utf8_length(0x41), 1u);
    EXPECT_EQ(utf8_length(0x80), 1u);  // continuation byte
    EXPECT_EQ(utf8_length(0xBF), 1u);
    EXPECT_EQ(utf8_length(0xC0), 2u);
    EXPECT_EQ(utf8_length(0xDF), 2u);
    EXPECT_EQ(utf8_length(0xE0), 3u);
    EXPECT_EQ(utf8_length(0xF0), 4u);
    EXPECT_EQ(utf8_length(0xFF), 4u);
}

// A truncated sequence or a bad continuation byte names the expected length, while a stray
// continuation byte or a 0xF8/0xFF lead is a lead-byte error, even though `utf8_length(0xFF)` is
// 4.
TEST(Utf8, DecodeErrorsCarryTheirTexts) {
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {bytes({0xC3}), "talvo::unicode: malformed UTF-8 (2-byte)"},
        {bytes({0xC3, 0x41}), "talvo::unicode: malformed UTF-8 (2-byte)"},
        {bytes({0xE2, 0x82}), "talvo::unicode: malformed UTF-8 (3-byte)"},
        {bytes({0xE2, 0x28, 0xA1}), "talvo::unicode: malformed UTF-8 (3-byte)"},
        {bytes({0xF0, 0x9F, 0x98}), "talvo::unicode: malformed UTF-8 (4-byte)"},
        {bytes({0xF0, 0x9F, 0xC0, 0x80}), "talvo::unicode: malformed UTF-8 (4-byte)"},
        {bytes({0x80}), "talvo::unicode: malformed UTF-8 lead byte"},
        {bytes({0x41, 0xBF}), "talvo::unicode: malformed UTF-8 lead byte"},
        {bytes({0xF8, 0x80, 0x80, 0x80}), "talvo::unicode: malformed UTF-8 lead byte"},
        {bytes({0xFF}), "talvo::unicode: malformed UTF-8 lead byte"},
    };
    for (const auto& c : cases) expect_throw_text([&] { decode_utf8(c.text); }, c.message);
}

// The decoder accepts surrogates, overlong forms and 4-byte values above 0x10FFFF, up to 0x1FFFFF.
TEST(Utf8, DecodingIsLenient) {
    EXPECT_EQ(decode_utf8(bytes({0xED, 0xA0, 0x80})), std::vector<uint32_t>{0xD800});
    EXPECT_EQ(decode_utf8(bytes({0xC0, 0xBC})), std::vector<uint32_t>{'<'});  // overlong
    EXPECT_EQ(decode_utf8(bytes({0xE0, 0x80, 0xAF})), std::vector<uint32_t>{'/'});
    EXPECT_EQ(decode_utf8(bytes({0xF7, 0xBF, 0xBF, 0xBF})), std::vector<uint32_t>{0x1FFFFF});
    // Starting at offset 1 (the 0xC3 lead byte), `decode_utf8_at` reads two bytes, returns 0xE9,
    // and moves the offset to 3, the 'z'.
    size_t offset = 1;
    EXPECT_EQ(decode_utf8_at("a\xC3\xA9z", offset), 0xE9u);
    EXPECT_EQ(offset, 3u);
}

// The table is a sorted list of range starts: every range runs until the next entry begins, and
// the last entry is a zero-flag sentinel at 0x110000.
TEST(CodepointClasses, TableShape) {
    ASSERT_EQ(flag_table_size, 2273u);
    ASSERT_EQ(flag_table_size, kFlagRanges);
    EXPECT_EQ(flag_table[0].first, 0u);
    EXPECT_EQ(flag_table[flag_table_size - 1].first, 0x110000u);
    EXPECT_EQ(flag_table[flag_table_size - 1].flags, 0);
    // Interior entries must rise strictly, differ in flags from their predecessor (so equal
    // neighbours are merged), and carry exactly one bit.
    for (size_t i = 1; i + 1 < flag_table_size; ++i) {
        ASSERT_LT(flag_table[i - 1].first, flag_table[i].first);
        ASSERT_NE(flag_table[i - 1].flags, flag_table[i].flags);
        const uint16_t f = flag_table[i].flags;
        ASSERT_TRUE(f != 0 && (f & (f - 1)) == 0) << "range " << i << " has not one category";
    }
}

TEST(CodepointClasses, EveryCodepointMatchesTheReference) {
    // Digest of the flags computed from an independent Unicode implementation.
    uint64_t h = 0xCBF29CE484222325ULL;
    // Folds the low byte and then the high byte of every code point's flags into a 64-bit hash, so
    // any single flag change anywhere moves the digest away from `kFlagsDigest`.
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const uint16_t f = codepoint_flags(cp);
        h = (h ^ (f & 0xFF)) * 0x100000001B3ULL;
        h = (h ^ (f >> 8)) * 0x100000001B3ULL;
    }
    EXPECT_EQ(h, kFlagsDigest);
}

TEST(CodepointClasses, SpotValues) {
    const struct {
        uint32_t cp;
        uint16_t flags;
    } cases[] = {
        {0x0020, 0x108},  {0x0009, 0x180},  {0x0030, 0x002},  {0x0300, 0x010},  {0x1FAE9, 0x001},
        {0x110000, 0},    {0xFFFFFFFF, 0},  {0x0041, 0x004},  {0x002C, 0x020},  {0x002B, 0x040},
        {0xD800, 0x080},  {0xE000, 0x080},  {0x3000, 0x108},  {0x0085, 0x180},  {0x2FFC, 0x040},
        {0x31EF, 0x040},  {0x2EBF0, 0x004}, {0x2EE5D, 0x004}, {0x2EE5E, 0x001}, {0x10FFFF, 0x001},
        {0x1F600, 0x040}, {0x20000, 0x004}, {0xFFFE, 0x001},  {0x2028, 0x108},
    };
    // Values past 0x10FFFF, up to 0xFFFFFFFF, must report no flags rather than fail.
    for (const auto& c : cases) EXPECT_EQ(codepoint_flags(c.cp), c.flags) << std::hex << c.cp;
}

// With both counts at 25 and every flagged code point in the set, the Whitespace bit and
// `whitespace_set()` cover exactly the same code points.
TEST(CodepointClasses, WhitespaceBitOnExactlyTheSet) {
    EXPECT_EQ(whitespace_set().size(), 25u);
    size_t count = 0;
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (codepoint_flags(cp) & Whitespace) {
            ++count;
            EXPECT_EQ(whitespace_set().count(cp), 1u) << std::hex << cp;
        }
    }
    EXPECT_EQ(count, 25u);
}

TEST(ByteAlphabet, IsGpt2BytesToUnicode) {
    const std::vector<uint32_t> ref = reference_alphabet();
    const ByteAlphabet& a = byte_alphabet();
    // A reverse map of size 256 means no two bytes share an alphabet code point.
    ASSERT_EQ(a.cp_byte.size(), 256u);
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(a.byte_cp[b], ref[b]) << b;
        EXPECT_EQ(a.byte_text[b], encode_utf8(ref[b])) << b;
        EXPECT_EQ(a.cp_byte.at(ref[b]), b);
        EXPECT_EQ(byte_of_char(a.byte_text[b]), b);
    }
    EXPECT_EQ(a.byte_cp[0x20], 0x120u);
    EXPECT_EQ(a.byte_cp[0xAD], 0x143u);
}

// Returns the byte only when the text is exactly one well-formed alphabet character; empty,
// longer, truncated, overlong and non-alphabet texts all give -1.
TEST(ByteAlphabet, ByteOfChar) {
    const struct {
        std::string text;
        int byte;
    } cases[] = {
        {u8(0x120), 0x20},
        {"A", 0x41},
        {u8(0x4E00), -1},
        {"AB", -1},
        {"", -1},
        {u8(0x20), -1},             // space is not an alphabet character
        {bytes({0xC4}), -1},        // truncated
        {bytes({0xC1, 0x81}), -1},  // overlong 'A'
        {bytes({0xC4, 0xA0, 0x41}), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(byte_of_char(c.text), c.byte) << c.text;
}

// Brackets each piece so that failure messages show piece boundaries and whitespace.
std::string show(const std::vector<std::string>& pieces) {
    std::string s;
    for (const auto& p : pieces) s += "[" + p + "]";
    return s;
}

using Splitter = std::vector<std::string> (*)(std::string_view);

struct SplitCase {
    const char* name;
    Splitter split;
    std::string text;
    std::vector<std::string> raw_pieces;  // plain UTF-8
};

// Each row shows one rule of a splitter, such as qwen2 splitting digits one at a time where
// granite groups them in threes ("12345" becomes "123" and "45").
TEST(Splitters, ExamplesOfEachRuleSet) {
    const std::string acute = u8(0x301);
    const SplitCase cases[] = {
        {"gpt2", split_gpt2_raw, "don't", {"don", "'t"}},
        {"gpt2", split_gpt2_raw, "DON'T", {"DON", "'", "T"}},
        {"gpt2", split_gpt2_raw, "x  \ty", {"x", " ", " ", "\t", "y"}},
        {"gpt2", split_gpt2_raw, "12345", {"12345"}},
        {"gpt2", split_gpt2_raw, "a" + acute + "b", {"a", acute, "b"}},
        {"gpt2", split_gpt2_raw, "hi  there", {"hi", " ", " there"}},
        {"gpt2", split_gpt2_raw, "we're 2 ok!?", {"we", "'re", " 2", " ok", "!?"}},
        {"qwen2", split_qwen2, "DON'T", {"DON", "'T"}},
        {"qwen2", split_qwen2, "12345", {"1", "2", "3", "4", "5"}},
        {"qwen2", split_qwen2, "x !!!\n\ny", {"x", " !!!\n\n", "y"}},
        {"qwen2", split_qwen2, "hi\t\tthere", {"hi", "\t", "\tthere"}},
        {"qwen2", split_qwen2, " \n  b", {" \n", " ", " b"}},
        {"qwen2", split_qwen2, "tail  ", {"tail", "  "}},
        {"granite", split_granite, "12345", {"123", "45"}},
        {"granite", split_granite, "x !!!\n\ny", {"x", " !!!", "\n\n", "y"}},
        {"granite", split_granite, "DON'T", {"DON", "'T"}},
        {"tekken",
         split_tekken,
         "HelloWorld camelCase ABCdef",
         {"Hello", "World", " camel", "Case", " ABCdef"}},
        {"tekken", split_tekken, "!\n/x", {"!\n/", "x"}},
        {"tekken", split_tekken, "a" + acute + "b", {"a" + acute + "b"}},
        {"tekken", split_tekken, "don't", {"don", "'t"}},
        {"tekken", split_tekken, "ABC", {"ABC"}},
        // U* Lw+ gives back to the last mark of the upper-case run.
        {"tekken", split_tekken, "A" + acute + "B1", {"A" + acute, "B", "1"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> expected = c.raw_pieces;
        // Only the raw GPT-2 splitter returns plain UTF-8; the expected pieces of every other
        // splitter are mapped into the byte alphabet first.
        if (c.split != split_gpt2_raw) {
            for (auto& p : expected) p = to_byte_level(p);
        }
        EXPECT_EQ(c.split(c.text), expected)
            << c.name << ": " << c.text << " -> " << show(c.split(c.text));
    }
}

// Every splitter must return no pieces for empty text, keep a run of spaces as one piece, and
// report the decoder's malformed message; the decoder accepts 0x1FFFFF, so the out-of-range error
// comes from the splitting stage.
TEST(Splitters, EmptyTextSpacesAndErrors) {
    const Splitter all[] = {split_gpt2_raw, split_gpt2, split_qwen2, split_granite, split_tekken};
    const std::string bad_tail = "ok " + bytes({0xE2, 0x82});
    const std::string too_big = "a " + bytes({0xF7, 0xBF, 0xBF, 0xBF});
    for (Splitter split : all) {
        EXPECT_TRUE(split("").empty());
        EXPECT_EQ(split("   ").size(), 1u);
        expect_throw_text([&] { split(bad_tail); }, "talvo::unicode: malformed UTF-8 (3-byte)");
        expect_throw_text([&] { split(too_big); }, "talvo::unicode: codepoint out of range");
    }
    // Boundaries are piece end offsets in code points: "x  \ty" is five pieces of one code point
    // each, ending at 1 through 5.
    EXPECT_EQ(gpt2_boundaries(decode_utf8("x  \ty")), (std::vector<size_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(gpt2_boundaries({}).empty());
}

TEST(Splitters, Gpt2ByteLevelIsTheRawPiecesInTheAlphabet) {
    for (const auto& g : kGpt2RawGolden) {
        std::vector<std::string> expected = g.pieces;
        for (auto& p : expected) p = to_byte_level(p);
        EXPECT_EQ(split_gpt2(g.text), expected) << g.text;
    }
}

// Compares pieces as stored, so the qwen2, granite and tekken goldens must already hold byte-level
// text.
void check_golden(const char* name, Splitter split, const SplitGolden* begin,
                  const SplitGolden* end) {
    for (const SplitGolden* g = begin; g != end; ++g) {
        EXPECT_EQ(split(g->text), g->pieces) << name << ": " << g->text;
    }
}

TEST(Splitters, MatchTheRegexReferenceOnAVariedCorpus) {
    check_golden("gpt2", split_gpt2_raw, std::begin(kGpt2RawGolden), std::end(kGpt2RawGolden));
    check_golden("qwen2", split_qwen2, std::begin(kQwen2Golden), std::end(kQwen2Golden));
    check_golden("granite", split_granite, std::begin(kGraniteGolden), std::end(kGraniteGolden));
    check_golden("tekken", split_tekken, std::begin(kTekkenGolden), std::end(kTekkenGolden));
}

}  // namespace
