/*
 * Tests how Tokenizer::load_gguf reads tokenizer keys from an in-memory GGUF built with
 * GgufBuilder, and the lookups built from them. base writes a valid unigram model of seven pieces
 * with one duplicate text; each test adds, replaces or removes keys and checks the returned status
 * and the filled fields. As these tests show, a null context gives 1, an unrecognised model name
 * 2, and a missing or mistyped key 4. Further tests cover parsing merge rules into merge_ranks,
 * special ids, control and unknown lookups, special tokens added after loading, load_raw_vocab
 * replacing a loaded vocabulary, and can_encode for each model kind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "text/tokenizer.h"

namespace {

using talvo::Tokenizer;
using talvo::test::GgufBuilder;
using talvo::test::LogCapture;

// Ids 0 to 6; "a" appears at 3 and 6, which tests the duplicate handling.
const std::vector<std::string> kPieces = {"<unk>", "<s>", "</s>", "a", "b", "ab", "a"};

// A valid unigram tokenizer; tests change one key at a time.
void base(GgufBuilder& g, const std::string& model = "unigram") {
    g.str("tokenizer.ggml.model", model).str_array("tokenizer.ggml.tokens", kPieces);
}

int load(GgufBuilder& g, Tokenizer& tok) { return tok.load_gguf(g.context()); }

TEST(TokenizerLoad, ModelNameSelectsKind) {
    const struct {
        const char* model;
        int status;
        Tokenizer::Kind kind;
    } cases[] = {
        {"unigram", 0, Tokenizer::SentencePiece}, {"bpe", 0, Tokenizer::SentencePiece},
        {"gpt2", 0, Tokenizer::ByteLevelBpe},     {"char", 0, Tokenizer::RawBytes},
        {"GPT2", 2, Tokenizer::SentencePiece},    {"wordpiece", 2, Tokenizer::SentencePiece},
    };
    for (const auto& c : cases) {
        GgufBuilder g;
        base(g, c.model);
        Tokenizer tok;
        EXPECT_EQ(load(g, tok), c.status) << c.model;
        EXPECT_EQ(tok.kind, c.kind) << c.model;
        EXPECT_EQ(tok.model_name, c.model);
    }
}

TEST(TokenizerLoad, NullContextAndMissingOrMistypedModel) {
    Tokenizer tok;
    EXPECT_EQ(tok.load_gguf(nullptr), 1);
    GgufBuilder missing;
    missing.str_array("tokenizer.ggml.tokens", kPieces);
    // A missing model key and a model key that is not a string both fail with 4.
    EXPECT_EQ(load(missing, tok), 4);
    GgufBuilder wrong;
    base(wrong);
    wrong.u32("tokenizer.ggml.model", 1);
    EXPECT_EQ(load(wrong, tok), 4);
}

TEST(TokenizerLoad, PreTokenizerName) {
    {
        GgufBuilder g;
        base(g);
        Tokenizer tok;
        ASSERT_EQ(load(g, tok), 0);
        // With no pre key at all, the name defaults to "qwen2".
        EXPECT_EQ(tok.pre_name, "qwen2");
    }
    {
        GgufBuilder g;
        base(g);
        g.str("tokenizer.ggml.pre", "");
        Tokenizer tok;
        ASSERT_EQ(load(g, tok), 0);
        // A present but empty pre name is kept as empty, which is distinct from the default.
        EXPECT_EQ(tok.pre_name, "");
    }
    {
        GgufBuilder g;
        base(g);
        g.str("tokenizer.ggml.pre", "tekken");
        Tokenizer tok;
        ASSERT_EQ(load(g, tok), 0);
        EXPECT_EQ(tok.pre_name, "tekken");
    }
    {
        GgufBuilder g;
        base(g);
        g.i32("tokenizer.ggml.pre", 3);
        Tokenizer tok;
        // A non-string pre value fails the load.
        EXPECT_EQ(load(g, tok), 4);
    }
}

TEST(TokenizerLoad, PiecesAndTheirIds) {
    GgufBuilder g;
    base(g);
    Tokenizer tok;
    ASSERT_EQ(load(g, tok), 0);
    EXPECT_EQ(tok.pieces, kPieces);
    // The duplicate "a" keeps one map entry, so 7 pieces give 6 ids.
    EXPECT_EQ(tok.piece_ids.size(), 6u);
    EXPECT_EQ(tok.token_to_id("a"), 3);  // duplicate text: lowest id
    EXPECT_EQ(tok.token_piece(3), "a");
    EXPECT_EQ(tok.token_piece(6), "a");
    EXPECT_EQ(tok.token_piece(-1), "");
    EXPECT_EQ(tok.token_piece(7), "");
    // Out-of-range ids return the same empty string object, not a fresh one each call.
    EXPECT_EQ(&tok.token_piece(-5), &tok.token_piece(100));
    EXPECT_EQ(tok.token_to_id("zz"), -1);
    // Optional arrays that are absent stay empty, and absent special ids stay -1.
    EXPECT_TRUE(tok.scores.empty());
    EXPECT_TRUE(tok.token_types.empty());
    EXPECT_TRUE(tok.merge_ranks.empty());
    EXPECT_EQ(tok.unknown_id, -1);
    EXPECT_EQ(tok.bos_id, -1);
    EXPECT_EQ(tok.eos_id, -1);
    EXPECT_EQ(tok.blank_id, -1);
}

TEST(TokenizerLoad, BadTokenLists) {
    const auto variants = std::vector<void (*)(GgufBuilder&)>{
        [](GgufBuilder& g) { g.remove("tokenizer.ggml.tokens"); },
        [](GgufBuilder& g) { g.str_array("tokenizer.ggml.tokens", {}); },
        [](GgufBuilder& g) { g.str("tokenizer.ggml.tokens", "a"); },
        [](GgufBuilder& g) {
            g.i32_array("tokenizer.ggml.tokens", {1, 2});
        },
    };
    for (size_t i = 0; i < variants.size(); ++i) {
        GgufBuilder g;
        base(g);
        variants[i](g);
        Tokenizer tok;
        // The token list must exist, be non-empty and be an array of strings; any other shape
        // fails with 4.
        EXPECT_EQ(load(g, tok), 4) << i;
    }
}

TEST(TokenizerLoad, ScoresAndTokenTypes) {
    const std::vector<float> scores = {0, 0, 0, -1, -2, -3, -4};
    const std::vector<int32_t> types = {2, 3, 3, 1, 1, 1, 1};
    {
        GgufBuilder g;
        base(g);
        g.f32_array("tokenizer.ggml.scores", scores).i32_array("tokenizer.ggml.token_type", types);
        Tokenizer tok;
        ASSERT_EQ(load(g, tok), 0);
        // Both arrays are kept as read when each has one entry per piece (7 here).
        EXPECT_EQ(tok.scores, scores);
        EXPECT_EQ(tok.token_types, types);
    }
    // Rejected: scalars, arrays of the wrong element type (u32 counts as wrong for token_type),
    // and arrays whose length differs from the 7 pieces, including an empty one.
    const auto bad = std::vector<void (*)(GgufBuilder&)>{
        [](GgufBuilder& g) { g.f32("tokenizer.ggml.scores", 1.0f); },
        [](GgufBuilder& g) { g.str("tokenizer.ggml.scores", "x"); },
        [](GgufBuilder& g) {
            g.i32_array("tokenizer.ggml.scores", {0, 0, 0, 0, 0, 0, 0});
        },
        [](GgufBuilder& g) { g.str_array("tokenizer.ggml.scores", {"0"}); },
        [](GgufBuilder& g) {
            g.f32_array("tokenizer.ggml.scores", {0, 0, 0, 0, 0, 0});
        },
        [](GgufBuilder& g) { g.f32_array("tokenizer.ggml.scores", {}); },
        [](GgufBuilder& g) { g.i32("tokenizer.ggml.token_type", 1); },
        [](GgufBuilder& g) {
            g.u32_array("tokenizer.ggml.token_type", {1, 1, 1, 1, 1, 1, 1});
        },
        [](GgufBuilder& g) { g.str_array("tokenizer.ggml.token_type", {"1"}); },
        [](GgufBuilder& g) {
            g.i32_array("tokenizer.ggml.token_type", {1, 1, 1, 1, 1, 1});
        },
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        GgufBuilder g;
        base(g);
        bad[i](g);
        Tokenizer tok;
        EXPECT_EQ(load(g, tok), 4) << i;
    }
}

TEST(TokenizerLoad, MergeRules) {
    GgufBuilder g;
    base(g, "gpt2");
    // Each rule splits at its first space after the first byte, and the key joins the two halves
    // with byte 0x1F. The rank is the rule's index in the list, so "p  q" keeps rank 4 even though
    // the repeated rule at index 3 is dropped.
    g.str_array("tokenizer.ggml.merges", {"a b c", " a b", "x y", "a b c", "p  q"});
    Tokenizer tok;
    ASSERT_EQ(load(g, tok), 0);
    EXPECT_EQ(tok.merge_ranks.size(), 4u);
    EXPECT_EQ(tok.merge_ranks.at("a\x1F"
                                 "b c"),
              0);  // the first rule of a pair keeps its rank
    EXPECT_EQ(tok.merge_ranks.at(" a\x1F"
                                 "b"),
              1);  // a leading space stays on the left
    EXPECT_EQ(tok.merge_ranks.at("x\x1Fy"), 2);
    EXPECT_EQ(tok.merge_ranks.at("p\x1F q"), 4);
    EXPECT_TRUE(tok.can_encode());
}

TEST(TokenizerLoad, MergeWithoutSeparatorFails) {
    const struct {
        std::vector<std::string> merges;
        const char* message;
    } cases[] = {
        {{"ab"}, "tokenizer.load: merge 0 has no space separator: \"ab\""},
        {{"a b", " ab"}, "tokenizer.load: merge 1 has no space separator: \" ab\""},
        {{"a b", "c d", ""}, "tokenizer.load: merge 2 has no space separator: \"\""},
    };
    for (const auto& c : cases) {
        GgufBuilder g;
        base(g, "gpt2");
        g.str_array("tokenizer.ggml.merges", c.merges);
        LogCapture log;
        Tokenizer tok;
        EXPECT_EQ(load(g, tok), 4);
        EXPECT_TRUE(log.contains(c.message, 3)) << log.dump();
    }
    GgufBuilder g;
    base(g, "gpt2");
    // A merges key holding a single string, not an array, also fails.
    g.str("tokenizer.ggml.merges", "a b");
    Tokenizer tok;
    EXPECT_EQ(load(g, tok), 4);
}

TEST(TokenizerLoad, SpecialIds) {
    {
        GgufBuilder g;
        base(g);
        g.i32("tokenizer.ggml.unknown_token_id", 0)
            .u32("tokenizer.ggml.bos_token_id", 1)
            .i32("tokenizer.ggml.eos_token_id", 2)
            .u32("tokenizer.ggml.blank_token_id", 4294967295u);
        Tokenizer tok;
        ASSERT_EQ(load(g, tok), 0);
        EXPECT_EQ(tok.unknown_id, 0);
        EXPECT_EQ(tok.bos_id, 1);
        EXPECT_EQ(tok.eos_id, 2);
        EXPECT_EQ(tok.blank_id, -1);
    }
    // A wrong type stops the load; the later ids of the first three are not read.
    const char* const keys[] = {"tokenizer.ggml.unknown_token_id", "tokenizer.ggml.bos_token_id",
                                "tokenizer.ggml.eos_token_id", "tokenizer.ggml.blank_token_id"};
    // Keys are read in the order unknown, bos, eos, blank, and the first wrong type stops the
    // load.
    for (int bad = 0; bad < 4; ++bad) {
        GgufBuilder g;
        base(g);
        for (int k = 0; k < 4; ++k) {
            if (k == bad) {
                g.f32(keys[k], 1.0f);
            } else {
                g.i32(keys[k], 10 + k);
            }
        }
        Tokenizer tok;
        EXPECT_EQ(load(g, tok), 4) << keys[bad];
        const int32_t got[] = {tok.unknown_id, tok.bos_id, tok.eos_id, tok.blank_id};
        // For bad = 2, unknown and bos keep 10 and 11 while eos and blank stay -1.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], k < bad ? 10 + k : -1) << bad << k;
    }
}

TEST(TokenizerLookups, ControlAndUnknown) {
    GgufBuilder g;
    base(g);
    g.i32_array("tokenizer.ggml.token_type", {1, 3, 3, 1, 2, 1, 1});
    Tokenizer tok;
    ASSERT_EQ(load(g, tok), 0);
    // Only type 3 counts as control, and ids outside the vocabulary are never control.
    EXPECT_FALSE(tok.is_control(0));
    EXPECT_TRUE(tok.is_control(1));
    EXPECT_FALSE(tok.is_control(-1));
    EXPECT_FALSE(tok.is_control(7));
    EXPECT_TRUE(tok.is_unknown_or_control(0));  // "<unk>" text
    EXPECT_TRUE(tok.is_unknown_or_control(2));
    // Id 4 has type 2, which counts as unknown even though its text is "b".
    EXPECT_TRUE(tok.is_unknown_or_control(4));
    EXPECT_FALSE(tok.is_unknown_or_control(3));
    EXPECT_FALSE(tok.is_unknown_or_control(-1));  // even though unknown_id is -1
    // Setting unknown_id adds that id to the check, but only while it is inside the vocabulary.
    tok.unknown_id = 5;
    EXPECT_TRUE(tok.is_unknown_or_control(5));
    EXPECT_FALSE(tok.is_unknown_or_control(100));

    Tokenizer untyped;
    GgufBuilder plain;
    base(plain);
    ASSERT_EQ(load(plain, untyped), 0);
    // Without token types nothing is control, but the "<unk>" text still counts as unknown.
    EXPECT_FALSE(untyped.is_control(1));
    EXPECT_TRUE(untyped.is_unknown_or_control(0));
    EXPECT_FALSE(untyped.is_unknown_or_control(1));
}

TEST(TokenizerLookups, SpecialTokensComeAfterPieces) {
    Tokenizer tok;
    ASSERT_EQ(tok.load_raw_vocab({"a", "b", "<|x|>"}, -1, -1, 7, -1), 0);
    tok.add_special_token("<|x|>", 9);
    tok.add_special_token("<|y|>", 8);
    tok.add_special_token("<|y|>", 10);  // overwrites
    // Piece lookup comes first: "<|x|>" is piece 2, so its special id 9 is ignored.
    EXPECT_EQ(tok.token_to_id("<|x|>"), 2);
    EXPECT_EQ(tok.token_to_id("<|y|>"), 10);
}

TEST(TokenizerLoad, RawVocabulary) {
    GgufBuilder g;
    base(g, "gpt2");
    g.str_array("tokenizer.ggml.merges", {"a b"})
        .f32_array("tokenizer.ggml.scores", {0, 0, 0, 0, 0, 0, 0})
        .i32("tokenizer.ggml.eos_token_id", 2);
    Tokenizer tok;
    ASSERT_EQ(load(g, tok), 0);
    tok.add_special_token("<|s|>", 50);

    // An empty list is refused with 1 and leaves the loaded tokenizer as it was.
    EXPECT_EQ(tok.load_raw_vocab({}, 1, 2, 3, 4), 1);
    EXPECT_EQ(tok.pieces, kPieces);
    EXPECT_EQ(tok.model_name, "gpt2");
    EXPECT_EQ(tok.eos_id, 2);

    // A non-empty list replaces everything: kind becomes RawBytes, and the names, scores, merges
    // and special tokens are cleared. The four ids are taken from the arguments in the order
    // unknown, bos, eos, blank.
    ASSERT_EQ(tok.load_raw_vocab({"x", "y", "x"}, 1, 2, 3, 4), 0);
    EXPECT_EQ(tok.kind, Tokenizer::RawBytes);
    EXPECT_EQ(tok.model_name, "");
    EXPECT_EQ(tok.pre_name, "");
    EXPECT_TRUE(tok.scores.empty());
    EXPECT_TRUE(tok.merge_ranks.empty());
    EXPECT_TRUE(tok.special_ids.empty());
    EXPECT_EQ(tok.piece_ids.size(), 2u);
    EXPECT_EQ(tok.token_to_id("x"), 0);
    EXPECT_EQ(tok.token_to_id("a"), -1);
    EXPECT_EQ(tok.unknown_id, 1);
    EXPECT_EQ(tok.bos_id, 2);
    EXPECT_EQ(tok.eos_id, 3);
    EXPECT_EQ(tok.blank_id, 4);
}

TEST(TokenizerLookups, CanEncode) {
    const struct {
        const char* model;
        bool merges;
        bool can;
    } cases[] = {
        {"gpt2", true, true},     {"gpt2", false, false}, {"char", false, true},
        {"unigram", true, false}, {"bpe", false, false},
    };
    for (const auto& c : cases) {
        GgufBuilder g;
        base(g, c.model);
        if (c.merges) g.str_array("tokenizer.ggml.merges", {"a b"});
        Tokenizer tok;
        ASSERT_EQ(load(g, tok), 0);
        EXPECT_EQ(tok.can_encode(), c.can) << c.model << c.merges;
    }
    Tokenizer empty;
    // A default-built tokenizer reports that it cannot encode.
    EXPECT_FALSE(empty.can_encode());
}

}  // namespace
