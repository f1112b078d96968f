/*
 * Tests how prompting text and vocabulary terms become token ids under a token budget. A raw-bytes
 * tokenizer in which each byte's id equals its value makes id counts equal byte counts, so an
 * expected id list is just the bytes of the expected text. reject_control_tokens scans text for
 * bracketed markers that name control or special pieces, and encode_prompting_text runs that scan
 * before it encodes. vocabulary_terms, join_vocabulary_terms and encode_vocabulary_terms build the
 * vocabulary part, and tokenize_prompt combines them: it trims terms and prompt to fit the budget
 * and logs one warning describing what was cut.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "text/prompt.h"
#include "text/tokenizer.h"

namespace {

using talvo::PromptTokens;
using talvo::Tokenizer;
using talvo::VocabularyTemplate;
using talvo::test::LogCapture;
using Ids = std::vector<int32_t>;

// Markers sized exactly at and one past the 48-byte scan limit: 2 + 44 + 2 = 48 bytes and 2 + 45 +
// 2 = 49 bytes.
const std::string kLong48 = "<|" + std::string(44, 'a') + "|>";
const std::string kLong49 = "<|" + std::string(45, 'a') + "|>";

// Raw-bytes vocabulary: byte b has id b (one id per byte), then named pieces.
Tokenizer make_tokenizer() {
    std::vector<std::string> pieces;
    for (int b = 0; b < 256; ++b) pieces.push_back(std::string(1, static_cast<char>(b)));
    // Appended after the 256 byte pieces, these get ids 256 to 265 in this order, which is why the
    // tables below cite 256 for "<|endoftext|>", 257 for "<s>" and 264 for kLong48.
    const std::vector<std::string> named = {"<|endoftext|>", "<s>",   "</s>",  "[tag]", "<ctl>",
                                            "[|x|]",         "<|x|>", "<a>b>", kLong48, kLong49};
    pieces.insert(pieces.end(), named.begin(), named.end());
    Tokenizer tok;
    // The arguments after the list are the unknown, bos, eos and blank ids, so "<s>" (257) is bos
    // and "</s>" (258) is eos, and both are refused below even though their type stays 1.
    EXPECT_EQ(tok.load_raw_vocab(pieces, -1, 257, 258, -1), 0);
    // Type 3 is what is_control reports as control. The scan table shows that "<|...|>" and
    // "[|...|]" shaped pieces are refused at type 1 too, while "[tag]" is accepted.
    tok.token_types.assign(tok.pieces.size(), 1);
    tok.token_types[260] = 3;  // <ctl>
    tok.token_types[263] = 3;  // <a>b>
    tok.token_types[265] = 3;  // 49-byte marker
    // The special token's id 900 lies past the vocabulary, so it is found only through the
    // special-token map.
    tok.add_special_token("<|sp|>", 900);
    return tok;
}

// Rebuilds the exact refusal text that the tokenizer logs, so the tests compare whole messages and
// not fragments.
std::string refused(const char* name, const std::string& token, int id) {
    return std::string(name) + " contains the control token \"" + token + "\" (id " +
           std::to_string(id) + "); control tokens are not accepted in prompting text";
}

TEST(RejectControlTokens, ScanTable) {
    const Tokenizer tok = make_tokenizer();
    const struct {
        std::string text;
        const char* token;  // null: accepted
        int id;
    } cases[] = {
        {"hello <|endoftext|> x", "<|endoftext|>", 256},
        {"<|notapiece|>", nullptr, 0},
        {"a [tag] b", nullptr, 0},
        {"go <s>", "<s>", 257},
        {"</s>", "</s>", 258},
        {"x<ctl>", "<ctl>", 260},
        {"[|x|]", "[|x|]", 261},
        {"<a<|x|>", "<|x|>", 262},  // spans overlap: the scan resumes at i+1
        {"<a>b>", nullptr, 0},      // only the first closing bracket counts
        {"say " + kLong48, kLong48.c_str(), 264},
        {kLong49, nullptr, 0},      // longer than 48 bytes: not examined
        {"<|sp|>", "<|sp|>", 900},  // special pieces count too
        {"< > [ ] <<>> [[x]", nullptr, 0},
        {"", nullptr, 0},
        {"\xC0\xBC|endoftext|>", nullptr, 0},  // overlong '<' is not a marker byte
    };
    for (const auto& c : cases) {
        LogCapture log;
        // Each case gets a fresh LogCapture, so a log line from one case cannot satisfy the next
        // one.
        const int st = tok.reject_control_tokens(c.text, "prompt");
        if (c.token == nullptr) {
            EXPECT_EQ(st, 0) << c.text;
            // An accepted text must log nothing at all, not even a warning.
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        } else {
            EXPECT_EQ(st, 1) << c.text;
            // A refusal returns 1 and logs its message at level 3, naming the piece text and its
            // id.
            EXPECT_TRUE(log.contains(refused("prompt", c.token, c.id), 3)) << log.dump();
        }
    }
}

TEST(RejectControlTokens, OverlongMarkerNeverEncodesToTheControlId) {
    Tokenizer tok = make_tokenizer();
    Ids ids;
    // The same bytes that the scan accepts are now encoded, to check what ids they actually
    // produce.
    ASSERT_EQ(tok.encode_prompting_text("\xC0\xBC|endoftext|>", ids, "prompt"), 0);
    // The first id equals the byte value of '<', yet no id is 256, so for this input the control
    // piece cannot come back through the encoder.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 256), 0);
    EXPECT_EQ(ids.front(), '<');
}

TEST(EncodePromptingText, ChecksThenEncodes) {
    const Tokenizer tok = make_tokenizer();
    LogCapture log;
    // The output starts non-empty: a refusal must leave it untouched, while a success replaces it.
    Ids ids = {7};
    EXPECT_EQ(tok.encode_prompting_text("a </s>", ids, "prefix"), 1);
    EXPECT_EQ(ids, Ids{7});
    EXPECT_TRUE(log.contains(refused("prefix", "</s>", 258)));
    // Empty text passes the scan and clears the output.
    EXPECT_EQ(tok.encode_prompting_text("", ids, "prefix"), 0);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(tok.encode_prompting_text("hi [tag]", ids, "prefix"), 0);
    EXPECT_EQ(ids, (Ids{'h', 'i', ' ', '[', 't', 'a', 'g', ']'}));

    Tokenizer sp;
    sp.model_name = "unigram";
    sp.pieces = {"a"};
    // A unigram tokenizer has no encoder, so the call returns 2 ("not implemented") rather than 1.
    EXPECT_EQ(sp.encode_prompting_text("a", ids, "prompt"), 2);
}

TEST(VocabularyTerms, FromRunParams) {
    const char* list[] = {"a", nullptr, "", "b"};
    talvo_run_params p{};
    p.struct_size = sizeof p;
    p.vocabulary = list;
    p.n_vocabulary = 4;
    // Null and empty entries are skipped, so four slots give two terms.
    EXPECT_EQ(talvo::vocabulary_terms(&p), (std::vector<std::string>{"a", "b"}));
    p.n_vocabulary = 1;
    EXPECT_EQ(talvo::vocabulary_terms(&p), (std::vector<std::string>{"a"}));
    // A negative count reads no entries.
    p.n_vocabulary = -1;
    EXPECT_TRUE(talvo::vocabulary_terms(&p).empty());
    p.n_vocabulary = 4;
    // A struct_size too small to hold the vocabulary fields makes the function ignore them, even
    // though they are set.
    p.struct_size = 68;  // oldest layout: no vocabulary fields
    EXPECT_TRUE(talvo::vocabulary_terms(&p).empty());
    p.struct_size = sizeof p;
    p.vocabulary = nullptr;
    EXPECT_TRUE(talvo::vocabulary_terms(&p).empty());
    EXPECT_TRUE(talvo::vocabulary_terms(nullptr).empty());
}

TEST(TrimWhitespace, CLocaleSpacesOnly) {
    // Only the six C-locale whitespace bytes are stripped, from both ends; the inner space is
    // kept.
    EXPECT_EQ(talvo::trim_whitespace(" \t\n\v\f\r a b \r\n"), "a b");
    // Multibyte space characters are left untouched at both ends.
    EXPECT_EQ(talvo::trim_whitespace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
    EXPECT_EQ(talvo::trim_whitespace(" \t "), "");
    EXPECT_EQ(talvo::trim_whitespace(""), "");
}

TEST(JoinVocabularyTerms, Template) {
    const VocabularyTemplate t{"Terms: ", ", ", "."};
    const std::vector<std::string> terms = {"x", "y", "z"};
    // Keeping zero terms yields an empty string, without the prefix or suffix.
    EXPECT_EQ(talvo::join_vocabulary_terms(t, terms, 0), "");
    EXPECT_EQ(talvo::join_vocabulary_terms(t, terms, 1), "Terms: x.");
    EXPECT_EQ(talvo::join_vocabulary_terms(t, terms, 3), "Terms: x, y, z.");

    const Tokenizer tok = make_tokenizer();
    PromptTokens out;
    // The stale id proves that a zero-term call clears vocabulary_ids.
    out.vocabulary_ids = {1};
    EXPECT_EQ(talvo::encode_vocabulary_terms(tok, t, terms, 0, out), 0);
    EXPECT_TRUE(out.vocabulary_ids.empty());
    EXPECT_EQ(talvo::encode_vocabulary_terms(tok, t, terms, 2, out), 0);
    // With one id per byte, the 12 bytes of "Terms: x, y." give 12 ids.
    EXPECT_EQ(out.vocabulary_ids.size(), std::string("Terms: x, y.").size());
    LogCapture log;
    // Refusals from terms are logged under the name "vocabulary".
    EXPECT_EQ(talvo::encode_vocabulary_terms(tok, t, {"a", "<s>"}, 2, out), 1);
    EXPECT_TRUE(log.contains(refused("vocabulary", "<s>", 257)));
}

// One budget scenario: kept_terms is how many leading terms survive, and kept_prompt is the tail
// of the prompt that survives.
struct BudgetCase {
    std::vector<std::string> terms;
    std::string prompt;
    int32_t budget;
    size_t kept_terms;
    std::string kept_prompt;
    const char* note;  // null: no message
};

TEST(TokenizePrompt, Budgets) {
    const Tokenizer tok = make_tokenizer();
    const VocabularyTemplate space{"", " ", ""};
    const std::vector<std::string> five = {"ab", "cd", "ef", "gh", "ij"};  // 14 ids joined
    // Worked trace for the third case: "abcd" takes 4 ids, and 4 + 9 = 13 exceeds 10, so the
    // prompt gets 10 - 4 = 6 ids and keeps its last 6 bytes, "456789". A negative budget is
    // reported as 0 tokens, and five terms plus "xyz" at 17 fit exactly (14 + 3), so nothing is
    // logged.
    const BudgetCase cases[] = {
        {{"hi"}, "", 0, 0, "", "test: dropped 1 of 1 vocabulary terms (prompt budget: 0 tokens)"},
        {{"hi"}, "", -5, 0, "", "test: dropped 1 of 1 vocabulary terms (prompt budget: 0 tokens)"},
        {{"abcd"},
         "123456789",
         10,
         1,
         "456789",
         "test: kept the last 6 of 9 context tokens (prompt budget: 10 tokens)"},
        // The vocabulary alone is over budget: the prompt goes entirely, even
        // though the shrunk vocabulary (8 ids) leaves room.
        {five, "xyz", 10, 3, "",
         "test: dropped 2 of 5 vocabulary terms; kept the last 0 of 3 context tokens (prompt "
         "budget: 10 tokens)"},
        {five, "", 10, 3, "", "test: dropped 2 of 5 vocabulary terms (prompt budget: 10 tokens)"},
        {five, "xyz", 17, 5, "xyz", nullptr},
        {{},
         "hello",
         3,
         0,
         "llo",
         "test: kept the last 3 of 5 context tokens (prompt budget: 3 tokens)"},
        {{}, "", 0, 0, "", nullptr},
    };
    for (const auto& c : cases) {
        LogCapture log;
        PromptTokens out;
        // A stale count proves tokenize_prompt overwrites n_terms_kept.
        out.n_terms_kept = 99;
        ASSERT_EQ(talvo::tokenize_prompt(tok, c.terms, space, c.prompt, c.budget, "test", out), 0);
        // The expected vocabulary is the first kept_terms terms joined with the same template,
        // whose bytes are also its ids.
        const std::string kept_text = talvo::join_vocabulary_terms(space, c.terms, c.kept_terms);
        EXPECT_EQ(out.n_terms_kept, c.kept_terms) << c.budget;
        EXPECT_EQ(out.vocabulary_text, kept_text);
        EXPECT_EQ(out.vocabulary_ids, Ids(kept_text.begin(), kept_text.end()));
        EXPECT_EQ(out.prompt_ids, Ids(c.kept_prompt.begin(), c.kept_prompt.end()));
        if (c.note == nullptr) {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        } else {
            ASSERT_EQ(log.lines().size(), 1u) << log.dump();
            // Budget notes are logged at level 2, below the level-3 refusals.
            EXPECT_EQ(log.lines()[0].level, 2);
            EXPECT_EQ(log.lines()[0].text, c.note);
        }
    }
}

TEST(TokenizePrompt, FailuresAreReturned) {
    const Tokenizer tok = make_tokenizer();
    const VocabularyTemplate space{"", " ", ""};
    PromptTokens out;
    LogCapture log;
    // The vocabulary is scanned under the name "vocabulary" and the prompt under "prompt", so the
    // message shows which input held the control token.
    EXPECT_EQ(talvo::tokenize_prompt(tok, {"a", "<|endoftext|>"}, space, "", 100, "t", out), 1);
    EXPECT_TRUE(log.contains(refused("vocabulary", "<|endoftext|>", 256)));
    EXPECT_EQ(talvo::tokenize_prompt(tok, {"a"}, space, "x <ctl>", 100, "t", out), 1);
    EXPECT_TRUE(log.contains(refused("prompt", "<ctl>", 260)));

    Tokenizer qwen = tok;
    qwen.pre_name = "qwen2";  // raw bytes cannot encode with it
    // With pre_name "qwen2" a raw-bytes tokenizer cannot encode, so any non-empty term or prompt
    // fails with 1.
    EXPECT_EQ(talvo::tokenize_prompt(qwen, {"a"}, space, "", 100, "t", out), 1);
    EXPECT_EQ(talvo::tokenize_prompt(qwen, {}, space, "b", 100, "t", out), 1);
    // With nothing to encode the encoder is never reached, so the call succeeds.
    EXPECT_EQ(talvo::tokenize_prompt(qwen, {}, space, "", 100, "t", out), 0);
}

// The longest fitting prefix of terms, computed by trying every count.
TEST(TokenizePrompt, BinarySearchMatchesBruteForce) {
    const Tokenizer tok = make_tokenizer();
    const VocabularyTemplate tmpl{"<v> ", "; ", " </v>"};
    // The fixed seed makes the 400 random cases reproducible.
    std::mt19937 rng(42);
    LogCapture log;  // keeps the budget notes off stderr
    for (int iter = 0; iter < 400; ++iter) {
        std::vector<std::string> terms(1 + rng() % 9);
        for (auto& t : terms) t = std::string(1 + rng() % 6, static_cast<char>('a' + rng() % 26));
        const std::string prompt(rng() % 12, 'p');
        // Budgets run from -3 to 46, so negative budgets are covered.
        const auto budget = static_cast<int32_t>(rng() % 50) - 3;

        // A negative budget counts as zero, as tokenize_prompt does.
        const size_t b = budget < 0 ? 0 : static_cast<size_t>(budget);
        const size_t v = talvo::join_vocabulary_terms(tmpl, terms, terms.size()).size();
        size_t want_terms = terms.size();
        size_t want_prompt = prompt.size();
        // Nothing is cut when the full vocabulary plus the whole prompt fit.
        if (b < v + prompt.size()) {
            // The prompt gets only what the full vocabulary leaves, capped at its own length; if
            // the vocabulary alone is over budget, the prompt gets nothing.
            want_prompt = v <= b ? std::min(prompt.size(), b - v) : 0;
            if (v > b) {
                want_terms = 0;
                // The joined length grows with m, since each extra term adds a separator and the
                // term, so the last fitting m is the largest fitting prefix, which is what a
                // binary search must find.
                for (size_t m = 0; m <= terms.size(); ++m) {
                    if (talvo::join_vocabulary_terms(tmpl, terms, m).size() <= b) want_terms = m;
                }
            }
        }
        PromptTokens out;
        ASSERT_EQ(talvo::tokenize_prompt(tok, terms, tmpl, prompt, budget, "t", out), 0);
        EXPECT_EQ(out.n_terms_kept, want_terms) << iter;
        EXPECT_EQ(out.prompt_ids.size(), want_prompt) << iter;
        // Whatever was cut, the ids kept must fit within the (clamped) budget.
        EXPECT_LE(out.vocabulary_ids.size() + out.prompt_ids.size(), b) << iter;
    }
}

}  // namespace
