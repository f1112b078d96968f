/*
 * Tests decoding and encoding for the three tokenizer kinds loaded from in-memory GGUF metadata:
 * SentencePiece ("unigram" and "bpe" models), byte-level BPE ("gpt2") and raw bytes ("char").
 * Helpers write the model name, pieces and optional merges and pre-tokenizer into a GgufBuilder,
 * load it, and wrap decode, encode and encode_sentencepiece. The encode wrappers prefill their
 * output with a sentinel id so a test can see whether the output was replaced. Golden tables from
 * the included text_data files fix the expected output for set vocabularies. Other tests cover
 * status codes, merge priority, pre-tokenizer fallback, malformed UTF-8, and the SentencePiece
 * normaliser, space handling and id ranges.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "log.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "text/tokenizer.h"
#include "text/unicode.h"

namespace {

using talvo::Tokenizer;
using talvo::test::GgufBuilder;
using talvo::test::LogCapture;
using Ids = std::vector<int32_t>;

// Row types for the included golden tables: encode rows map text to ids, and decode rows map ids
// to text.
struct SpmEncodeGolden {
    const char* text;
    Ids ids;
};
struct SpmDecodeGolden {
    Ids ids;
    const char* text;
};
struct BbpeEncodeGolden {
    const char* text;
    Ids ids;
};

#include "text_data/bbpe_goldens.inc"
#include "text_data/spm_goldens.inc"

const std::string kWs = "\xE2\x96\x81";  // U+2581

// Copies a fixed-size C string array, with its length deduced from the array type, into a string
// vector for GgufBuilder.
template <size_t N>
std::vector<std::string> to_vector(const char* const (&a)[N]) {
    return std::vector<std::string>(a, a + N);
}

// The EXPECT rather than an ASSERT lets a failed load still return a tokenizer, so the calling
// test goes on and reports its own checks.
Tokenizer load(GgufBuilder& g) {
    Tokenizer tok;
    EXPECT_EQ(tok.load_gguf(g.context()), 0);
    return tok;
}

// The merges key is written only when the list is non-empty and the pre key only when one is
// given; with no pre key, loading defaults pre_name to "qwen2".
Tokenizer make(const std::string& model, const std::vector<std::string>& pieces,
               const std::vector<std::string>& merges = {}, const char* pre = nullptr) {
    GgufBuilder g;
    g.str("tokenizer.ggml.model", model).str_array("tokenizer.ggml.tokens", pieces);
    if (!merges.empty()) g.str_array("tokenizer.ggml.merges", merges);
    if (pre != nullptr) g.str("tokenizer.ggml.pre", pre);
    return load(g);
}

// Byte-level vocabulary: the 256 alphabet characters, then extra pieces.
std::vector<std::string> byte_level_pieces(const std::vector<std::string>& extra) {
    std::vector<std::string> pieces;
    for (int b = 0; b < 256; ++b) pieces.push_back(talvo::unicode::byte_alphabet().byte_text[b]);
    pieces.insert(pieces.end(), extra.begin(), extra.end());
    return pieces;
}

// Both golden vocabularies share unknown id 0, bos id 1 and eos id 2.
Tokenizer spm_golden(bool bpe) {
    GgufBuilder g;
    if (bpe) {
        g.str("tokenizer.ggml.model", "bpe")
            .str_array("tokenizer.ggml.tokens", to_vector(kSpmBpePieces))
            .f32_array("tokenizer.ggml.scores",
                       std::vector<float>(std::begin(kSpmBpeScores), std::end(kSpmBpeScores)))
            .i32_array("tokenizer.ggml.token_type",
                       Ids(std::begin(kSpmBpeTypes), std::end(kSpmBpeTypes)));
    } else {
        g.str("tokenizer.ggml.model", "unigram")
            .str_array("tokenizer.ggml.tokens", to_vector(kSpmUnigramPieces))
            .f32_array("tokenizer.ggml.scores", std::vector<float>(std::begin(kSpmUnigramScores),
                                                                   std::end(kSpmUnigramScores)))
            .i32_array("tokenizer.ggml.token_type",
                       Ids(std::begin(kSpmUnigramTypes), std::end(kSpmUnigramTypes)));
    }
    g.i32("tokenizer.ggml.unknown_token_id", 0)
        .i32("tokenizer.ggml.bos_token_id", 1)
        .i32("tokenizer.ggml.eos_token_id", 2);
    return load(g);
}

std::string decode(const Tokenizer& tok, const Ids& ids) {
    return tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
}

// The sentinel 12345 makes stale output visible: an expected empty result proves encode cleared
// it.
Ids encode(const Tokenizer& tok, const std::string& text, int expect_status = 0) {
    Ids ids = {12345};
    EXPECT_EQ(tok.encode(text, ids), expect_status) << text;
    return ids;
}

// first and end bound the ids that may be chosen; the default end of -1 leaves the whole
// vocabulary available, as the range tests show.
Ids spm(const Tokenizer& tok, const std::string& text, bool collapse = false, int32_t first = 0,
        int32_t end = -1) {
    Ids ids = {12345};
    EXPECT_EQ(tok.encode_sentencepiece(text, ids, first, end, collapse), 0) << text;
    return ids;
}

TEST(TokenizerDecode, SkipsIdsOutsideTheVocabulary) {
    const Tokenizer tok = make("char", {"a", "bc"});
    // With pieces 0 "a" and 1 "bc", the ids -1, 2 and 1000 fall outside and are skipped, leaving
    // "bc" + "a".
    EXPECT_EQ(decode(tok, {-1, 2, 1, 0, 1000}), "bca");
    // A null pointer or a non-positive count decodes to an empty string.
    EXPECT_EQ(tok.decode(nullptr, 3), "");
    const int32_t one = 0;
    EXPECT_EQ(tok.decode(&one, 0), "");
    EXPECT_EQ(tok.decode(&one, -1), "");
}

TEST(TokenizerDecode, SentencePiecePieces) {
    // Byte pieces are decoded only in the form "<0x" plus two hex digits plus ">"; "<0X21>",
    // "<0x2G>" and the unclosed "<0x21" are copied as plain text.
    const Tokenizer tok =
        make("unigram", {kWs + "word", "<0x21>", "<0X21>", "<0x2G>", "<0x2f>", "a" + kWs + "b",
                         "<0x0A>", "<0xE2>", "<0x82>", "<0xAC>", "<0x21"});
    const struct {
        Ids ids;
        std::string text;
    } cases[] = {
        {{0, 1}, " word!"},
        {{2}, "<0X21>"},
        {{3}, "<0x2G>"},
        {{4}, "/"},
        {{5}, "a b"},
        {{6}, "\n"},
        {{7, 8, 9}, "\xE2\x82\xAC"},
        {{10}, "<0x21"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(tok, c.ids), c.text);
}

TEST(TokenizerDecode, ByteLevelPieces) {
    const auto& a = talvo::unicode::byte_alphabet();
    const Tokenizer tok = make(
        "gpt2",
        byte_level_pieces({a.byte_text[0x20] + "hi", a.byte_text[0xC3], "\xE4\xB8\x80", "x\xC4"}),
        {"a b"});
    EXPECT_EQ(decode(tok, {256}), " hi");
    EXPECT_EQ(decode(tok, {257}), "\xC3");  // alone, not valid UTF-8
    // Bytes from separate ids join, so a character split across two byte pieces reassembles.
    EXPECT_EQ(decode(tok, {257, 0xA9}), "\xC3\xA9");
    EXPECT_EQ(decode(tok, {258}), "\xE4\xB8\x80");  // outside the alphabet: copied
    EXPECT_EQ(decode(tok, {259}), "x\xC4");         // truncated character: copied
}

TEST(TokenizerDecode, UnigramMatchesSentencePiece) {
    const Tokenizer tok = spm_golden(false);
    for (const auto& g : kSpmUnigramDecode) EXPECT_EQ(decode(tok, g.ids), g.text);
}

TEST(TokenizerEncode, StatusTable) {
    LogCapture log;
    const Tokenizer sp = make("unigram", {"a"});
    // SentencePiece models have no encode path, so even empty text returns 2.
    encode(sp, "a", 2);
    encode(sp, "", 2);

    const Tokenizer no_merges = make("gpt2", byte_level_pieces({}));
    // A gpt2 model without merges fails with 4, clears the output and logs why.
    EXPECT_TRUE(encode(no_merges, "a", 4).empty());
    EXPECT_TRUE(
        log.contains("tokenizer.encode: \"gpt2\" tokenizer loaded without "
                     "tokenizer.ggml.merges; encode unavailable",
                     3));

    const Tokenizer gpt2 = make("gpt2", byte_level_pieces({}), {"a b"}, "gpt2");
    EXPECT_TRUE(encode(gpt2, "").empty());

    // can_encode is true here, yet encode fails with 1, because the default "qwen2" pre-tokenizer
    // cannot run over a raw-bytes vocabulary.
    const Tokenizer char_qwen = make("char", {"a"});  // no pre key: "qwen2"
    EXPECT_TRUE(char_qwen.can_encode());
    encode(char_qwen, "a", 1);
    EXPECT_TRUE(log.contains(
        "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab", 3));
    const Tokenizer char_gpt2 = make("char", {"a", "b"}, {}, "gpt2");
    // With pre "gpt2" or an empty pre, a raw-bytes vocabulary maps each byte to the piece of that
    // text.
    EXPECT_EQ(encode(char_gpt2, "ab"), (Ids{0, 1}));
    const Tokenizer char_empty = make("char", {"a", "b"}, {}, "");
    EXPECT_EQ(encode(char_empty, "ba"), (Ids{1, 0}));
    // A byte that has no piece fails with 4 and is logged in hex.
    encode(char_empty, "a\xC3\xA9", 4);
    EXPECT_TRUE(log.contains("tokenizer.encode: byte 0xC3 not in vocab", 3)) << log.dump();

    Tokenizer raw;
    // A RawBytes tokenizer with no pieces cannot encode "a", so it also gets 4.
    raw.kind = Tokenizer::RawBytes;
    encode(raw, "a", 4);

    const Tokenizer missing = make("gpt2", {"a", "b"}, {"a b"}, "gpt2");
    // "c" is missing from this two-piece gpt2 vocabulary, so the byte fallback finds no piece and
    // fails with 4.
    encode(missing, "ac", 4);
    EXPECT_TRUE(log.contains("tokenizer.encode: byte-fallback piece not in vocab (\"c\")", 3));
}

TEST(TokenizerEncode, MalformedUtf8Throws) {
    const Tokenizer gpt2 = make("gpt2", byte_level_pieces({}), {"a b"});
    Tokenizer raw;
    // The empty pre_name lets this raw-bytes tokenizer reach UTF-8 decoding instead of failing on
    // the pre-tokenizer first.
    ASSERT_EQ(raw.load_raw_vocab({"a"}, -1, -1, -1, -1), 0);
    for (const Tokenizer* tok : {&gpt2, static_cast<const Tokenizer*>(&raw)}) {
        Ids ids;
        try {
            tok->encode("a\xE2\x82", ids);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "talvo::unicode: malformed UTF-8 (3-byte)");
        }
    }
    // At the C API boundary the exception becomes "backend error".
    LogCapture log;
    Ids ids;
    // guard_api runs the lambda, turns the thrown std::invalid_argument into 8 and logs the
    // message under the given name.
    EXPECT_EQ(talvo::guard_api("talvo_run", [&] { return gpt2.encode("\xFF", ids); }), 8);
    EXPECT_TRUE(
        log.contains("talvo_run: caught backend exception: talvo::unicode: malformed "
                     "UTF-8 lead byte"));
}

TEST(TokenizerEncode, MergeOrder) {
    const struct {
        std::vector<std::string> merges;
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {{"a b", "b c"}, "abc", {"ab", "c"}},
        {{"b c", "a b"}, "abc", {"a", "bc"}},
        {{"a a"}, "aaa", {"aa", "a"}},
        {{"a a"}, "aaaa", {"aa", "aa"}},
        {{"a a", "aa aa"}, "aaaaa", {"aaaa", "a"}},
        {{"b c", "a bc", "a b"}, "abcd", {"abc", "d"}},
    };
    for (const auto& c : cases) {
        const Tokenizer tok =
            make("gpt2", byte_level_pieces({"ab", "bc", "aa", "aaaa", "abc"}), c.merges, "gpt2");
        std::vector<std::string> got;
        for (int32_t id : encode(tok, c.text)) got.push_back(tok.token_piece(id));
        EXPECT_EQ(got, c.pieces) << c.text;
    }
    // Raw bytes: the merged piece's id is its rank.
    Tokenizer low_ab;
    ASSERT_EQ(low_ab.load_raw_vocab({"a", "b", "c", "ab", "bc"}, -1, -1, -1, -1), 0);
    // Pieces "ab" (id 3) and "bc" (id 4) compete over "abc"; the lower id 3 wins, leaving "c" (2).
    EXPECT_EQ(encode(low_ab, "abc"), (Ids{3, 2}));
    Tokenizer low_bc;
    ASSERT_EQ(low_bc.load_raw_vocab({"a", "b", "c", "bc", "ab"}, -1, -1, -1, -1), 0);
    // With the ids swapped, "bc" is now id 3 and wins.
    EXPECT_EQ(encode(low_bc, "abc"), (Ids{0, 3}));
    // "abab" has no "bc" pair, so "ab" (id 4) is used twice.
    EXPECT_EQ(encode(low_bc, "abab"), (Ids{4, 4}));
}

TEST(TokenizerEncode, UnknownPreTokenizerWarnsEveryCall) {
    LogCapture log;
    const std::string msg = "tokenizer.encode: unknown tokenizer.ggml.pre \"llama3\"; falling back";
    const Tokenizer odd = make("gpt2", byte_level_pieces({}), {"a b"}, "llama3");
    const Tokenizer qwen = make("gpt2", byte_level_pieces({}), {"a b"}, "qwen2");
    const Tokenizer none = make("gpt2", byte_level_pieces({}), {"a b"}, "");
    // An empty pre gives the same ids as "qwen2" for this text, with no warning.
    const Ids expected = encode(qwen, "12 ab");
    EXPECT_EQ(encode(none, "12 ab"), expected);
    EXPECT_EQ(log.count("unknown tokenizer.ggml.pre"), 0);
    EXPECT_EQ(encode(odd, "12 ab"), expected);
    EXPECT_EQ(encode(odd, "12 ab"), expected);
    // An unknown pre falls back to the same result, and its warning is logged on each encode call,
    // not once per tokenizer.
    EXPECT_EQ(log.count(msg), 2);
}

TEST(TokenizerEncode, SpecialTokenTextIsOrdinaryText) {
    const Tokenizer base = make("gpt2", byte_level_pieces({"<|", "|>"}), {"< |", "| >"}, "gpt2");
    Tokenizer tok = base;
    tok.add_special_token("<|x|>", 999);
    const Ids ids = encode(tok, "<|x|>");
    // Although "<|x|>" is registered as special id 999, encode treats it as plain text: "<|"
    // (256), the byte 'x' and "|>" (257).
    EXPECT_EQ(ids, (Ids{256, 'x', 257}));
}

TEST(TokenizerEncode, ByteLevelMatchesClassicBpe) {
    const std::vector<std::string> tokens = to_vector(kBbpeTokens);
    const std::vector<std::string> merges = to_vector(kBbpeMerges);
    const Tokenizer gpt2 = make("gpt2", tokens, merges, "gpt2");
    const Tokenizer qwen = make("gpt2", tokens, merges, "qwen2");
    for (const auto& g : kBbpeGpt2Encode) {
        EXPECT_EQ(encode(gpt2, g.text), g.ids) << g.text;
        // The gpt2 goldens must also decode back to their text; the qwen2 goldens are checked only
        // for encoding.
        EXPECT_EQ(decode(gpt2, g.ids), g.text);
    }
    for (const auto& g : kBbpeQwen2Encode) EXPECT_EQ(encode(qwen, g.text), g.ids) << g.text;
}

TEST(TokenizerEncodeSentencePiece, MatchesSentencePieceBpe) {
    const Tokenizer tok = spm_golden(true);
    // The golden ids were made with whitespace collapsing on.
    for (const auto& g : kSpmBpeEncode) EXPECT_EQ(spm(tok, g.text, true), g.ids) << g.text;
}

// One piece per character, so the ids spell the normalised text.
Tokenizer char_spm() {
    // Id 0 is "<unk>", id 1 the word-boundary mark, and ASCII 0x21 to 0x7E follow at ids 2 to 95
    // (id = c - 0x1F), then "\v" at 96, "\f" at 97 and one two-byte character at 98. With no
    // merges, each character encodes on its own.
    std::vector<std::string> pieces = {"<unk>", kWs};
    for (int c = 0x21; c < 0x7F; ++c) pieces.push_back(std::string(1, static_cast<char>(c)));
    pieces.push_back("\v");
    pieces.push_back("\f");
    pieces.push_back("\xC3\xA9");
    GgufBuilder g;
    g.str("tokenizer.ggml.model", "bpe")
        .str_array("tokenizer.ggml.tokens", pieces)
        .i32("tokenizer.ggml.unknown_token_id", 0);
    return load(g);
}

TEST(TokenizerEncodeSentencePiece, Normaliser) {
    const Tokenizer tok = char_spm();
    const struct {
        std::string text;
        std::string same_as;
    } cases[] = {
        {"a\tb\nc\rd", "a b c d"},
        {"a\xC2\xA0"
         "b",
         "a b"},  // NBSP
        {"a\xE3\x80\x80"
         "b",
         "a b"},                                          // U+3000
        {"x\xE2\x80\xA6", "x..."},                        // U+2026
        {"\xEF\xBC\xA1\xEF\xBC\x81\xEF\xBD\x9E", "A!~"},  // fullwidth
        {"\xEF\xAC\x80\xEF\xAC\x81\xEF\xAC\x82\xEF\xAC\x83\xEF\xAC\x84", "fffiflffiffl"},
    };
    for (const auto& c : cases) EXPECT_EQ(spm(tok, c.text), spm(tok, c.same_as)) << c.text;
    // Vertical tab and form feed are not turned into spaces: they keep their own pieces after the
    // leading mark.
    EXPECT_EQ(spm(tok, "\v\f"), (Ids{1, 96, 97}));
    // Every non-empty result here starts with the boundary mark (id 1) that is put before the
    // text.
    EXPECT_EQ(spm(tok, "\xC3\xA9"), (Ids{1, 98}));
    EXPECT_EQ(spm(tok, "\xEF\xBD\x9F"), (Ids{1, 0}));  // U+FF5F stays as it is
    // Malformed input is tolerated: long continuation runs, stray bytes.
    EXPECT_EQ(spm(tok, "a" + std::string(40, '\x80') + "\xFF\xC3"), (Ids{1, 'a' - 0x1F, 0}));
    // A four-byte lead with ten continuation bytes shifts the code point far
    // past 32 bits: the accumulation must wrap without overflow (the sanitizer
    // pass halts on a signed one) and the unit stays as it is.
    std::string long_unit(11, '\xBF');
    long_unit[0] = '\xF7';
    EXPECT_EQ(spm(tok, long_unit), (Ids{1, 0}));
}

TEST(TokenizerEncodeSentencePiece, Spaces) {
    const Tokenizer tok = char_spm();
    // Piece ids for 'a' and 'b' under the id = c - 0x1F layout of char_spm.
    const int a = 'a' - 0x1F;
    const int b = 'b' - 0x1F;
    // Collapsing drops leading and trailing spaces and turns inner runs into one mark, though the
    // text still starts with a mark.
    EXPECT_EQ(spm(tok, " a  b ", true), (Ids{1, a, 1, b}));
    // Without collapsing, each space becomes its own mark after the leading one: 1 + 1 before "a",
    // two for the double space, and one at the end.
    EXPECT_EQ(spm(tok, " a  b ", false), (Ids{1, 1, a, 1, 1, b, 1}));
    // Whitespace-only text collapses to nothing, not even the leading mark.
    EXPECT_TRUE(spm(tok, "  \t ", true).empty());
    EXPECT_EQ(spm(tok, " ", false), (Ids{1, 1}));
    EXPECT_TRUE(spm(tok, "", false).empty());
}

TEST(TokenizerEncodeSentencePiece, RangesAndUnknowns) {
    const std::vector<std::string> pieces = {"<unk>", kWs, "a",       "b",  kWs + "a", "ab",
                                             "<unk>", "x", kWs + "x", "zz", "?"};
    GgufBuilder g;
    g.str("tokenizer.ggml.model", "unigram")
        .str_array("tokenizer.ggml.tokens", pieces)
        .i32_array("tokenizer.ggml.token_type", {2, 1, 1, 1, 1, 1, 1, 1, 1, 3, 2})
        .i32("tokenizer.ggml.unknown_token_id", 0);
    const Tokenizer tok = load(g);

    // Lowest id first: "▁a" (4) beats "ab" (5); then "▁a"+"b" is not a piece.
    EXPECT_EQ(spm(tok, "ab"), (Ids{4, 3}));
    // Runs of unknown symbols give one unknown id.
    EXPECT_EQ(spm(tok, "a??b?"), (Ids{4, 0, 3, 0}));
    EXPECT_EQ(spm(tok, "zz"), (Ids{1, 0}));  // control piece left out
    // A range with first past end leaves no usable piece, so the whole text, spaces included,
    // becomes one unknown id.
    EXPECT_EQ(spm(tok, "x a", true, 100, 50), (Ids{0}));
    // Within [5, 9): "<unk>" at 6 is the range's unknown id.
    EXPECT_EQ(spm(tok, "ab a", false, 5, 9), (Ids{6, 5, 6}));
    // A negative first and an end past the vocabulary act as the full range here, so "▁x" (8) is
    // found.
    EXPECT_EQ(spm(tok, "x", false, -3, 100), (Ids{8}));

    Tokenizer no_unk = tok;
    no_unk.unknown_id = -1;
    Ids ids;
    // With no unknown id and no usable piece, encoding fails with 4.
    EXPECT_EQ(no_unk.encode_sentencepiece("x", ids, 100, 50, true), 4);
    // Whitespace collapsed to nothing needs no unknown id, so the call succeeds.
    EXPECT_EQ(no_unk.encode_sentencepiece("   ", ids, 100, 50, true), 0);
    EXPECT_EQ(no_unk.encode_sentencepiece("xa", ids, 5, 9, true), 0);
    // Inside [5, 9), "▁x" is 8, and "a" (id 2) lies outside, so it takes the range's "<unk>" at 6.
    EXPECT_EQ(ids, (Ids{8, 6}));

    const Tokenizer gpt2 = make("gpt2", {"a"}, {"a a"});
    // encode_sentencepiece is refused with 2 for gpt2 and char models.
    EXPECT_EQ(gpt2.encode_sentencepiece("a", ids, 0, -1, true), 2);
    const Tokenizer chars = make("char", {"a"});
    EXPECT_EQ(chars.encode_sentencepiece("a", ids, 0, -1, true), 2);
}

}  // namespace
