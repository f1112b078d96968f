// parakeet result assembly as a pure function of the decoded tokens: times,
// words, hidden tokens, space collapsing and timestamp granularity.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/parakeet/model.h"
#include "arch/parakeet/text.h"

namespace talvo::parakeet {
namespace {

// Pieces that begin with this marker start a new word, and the assembled piece shows it as a
// leading space: kMark + "the" comes back as " the".
const std::string kMark = "\xE2\x96\x81";  // U+2581

// Each value is the index of the piece at the same position in the Fixture's pieces list, so the
// two must stay in the same order; N_IDS sizes token_types.
enum Id : int32_t {
    UNK = 0,
    THE,
    CAT,
    S,
    EN_US,
    YUE,
    ABCDEF,
    E_US,
    EN_US_UPPER,
    EN_USABC,
    CTL,
    A2,
    B3,
    SPACE,
    N_IDS
};

// A SentencePiece model with a fixed vocabulary and frame timing, plus the session that
// assemble_result reads decoded tokens from and writes the result into.
struct Fixture {
    ParakeetModel model;
    ParakeetSession session;

    Fixture() {
        model.tok.kind = Tokenizer::SentencePiece;
        model.tok.pieces = {"<unk>",
                            kMark + "the",
                            kMark + "cat",
                            "s",
                            "<en-US>",
                            "<yue-Hant>",
                            "<abcdef>",
                            "<e-US>",
                            "<EN-US>",
                            "<en-USABC>",
                            "<ctl>",
                            kMark + kMark + "a",
                            kMark + kMark + kMark + "b",
                            kMark};
        // Every piece is Normal except CTL, which is Control; HiddenTokenTable shows that the
        // Control type alone is enough to hide a piece.
        model.tok.token_types.assign(N_IDS, static_cast<int32_t>(TokenType::Normal));
        model.tok.token_types[CTL] = static_cast<int32_t>(TokenType::Control);
        // One output frame lasts 8 × 160 / 16000 s = 80 ms, so frame 3 starts at 240 ms;
        // timestamps = 4 is the model's granularity, and assembly falls back to it when the params
        // are null.
        model.hparams.subsampling_factor = 8;
        model.hparams.hop_length = 160;
        model.hparams.sample_rate = 16000;
        model.capabilities.timestamps = 4;
    }

    // decode replaces the session's decoded list; assemble passes p as given, including nullptr.
    void decode(std::vector<DecodedToken> list) { session.decoded = std::move(list); }
    talvo_status assemble(const talvo_run_params* p) { return assemble_result(session, model, p); }
};

// Zero-initialises the params and sets struct_size to the full size, so every other field keeps
// its zero default.
talvo_run_params params(int32_t timestamps, bool keep = false) {
    talvo_run_params p{};
    p.struct_size = sizeof p;
    p.timestamps = timestamps;
    p.keep_special_tokens = keep ? 1 : 0;
    return p;
}

// The hidden rows are the language-like tags "<en-US>" and "<yue-Hant>", plus "<unk>" and the
// Control piece; the near misses ("<abcdef>", "<e-US>", the upper-case "<EN-US>" and "<en-USABC>")
// stay visible, as do plain word pieces.
TEST(ParakeetTextAssembly, HiddenTokenTable) {
    Fixture f;
    const struct {
        int32_t id;
        bool hidden;
    } table[] = {{EN_US, true},        {YUE, true},       {ABCDEF, false}, {E_US, false},
                 {EN_US_UPPER, false}, {EN_USABC, false}, {UNK, true},     {CTL, true},
                 {THE, false},         {S, false}};
    for (const auto& row : table) {
        EXPECT_EQ(is_hidden_token(f.model.tok, row.id), row.hidden) << f.model.tok.pieces[row.id];
    }
}

// Leading and trailing spaces go and each inner run of spaces becomes one space, but tabs are left
// alone; empty input and input made only of spaces both end as "".
TEST(ParakeetTextAssembly, CollapseSpacesTable) {
    const struct {
        const char* in;
        const char* out;
    } table[] = {{"  a   b ", "a b"},   {"", ""}, {"   ", ""}, {"a", "a"}, {"a\t\tb", "a\t\tb"},
                 {" a  b  c ", "a b c"}};
    for (const auto& row : table) {
        std::string s = row.in;
        collapse_spaces(s);
        EXPECT_EQ(s, row.out) << '"' << row.in << '"';
    }
}

// The result is frame length × frame index, rounded half away from zero: 62.5 × 1 = 62.5 gives 63,
// 62.5 × 3 = 187.5 gives 188, and −62.5 gives −63.
TEST(ParakeetTextAssembly, FrameTimesRoundHalfAwayFromZero) {
    EXPECT_EQ(frame_ms(80.0, 3), 240);
    EXPECT_EQ(frame_ms(80.0, 5), 400);
    EXPECT_EQ(frame_ms(62.5, 1), 63);
    EXPECT_EQ(frame_ms(62.5, 3), 188);
    EXPECT_EQ(frame_ms(62.5, -1), -63);
}

TEST(ParakeetTextAssembly, TokensWordsSegmentAndTexts) {
    Fixture f;
    // Each entry is read as {id, confidence, start frame, frame count}: THE covers frames 3 to 5
    // (240 to 400 ms), CAT covers 5 to 6 (400 to 480 ms), and S has zero length at 480 ms.
    f.decode({{THE, 0.5f, 3, 2}, {CAT, 0.25f, 5, 1}, {S, 1.0f, 6, 0}});
    const talvo_run_params p = params(TALVO_TIMESTAMPS_TOKEN);
    ASSERT_EQ(f.assemble(&p), TALVO_STATUS_OK);
    const ParakeetSession& s = f.session;
    ASSERT_EQ(s.tokens.size(), 3u);
    EXPECT_EQ(s.tokens[0].piece, " the");
    EXPECT_EQ(s.tokens[1].piece, " cat");
    EXPECT_EQ(s.tokens[2].piece, "s");
    EXPECT_EQ(s.tokens[0].t0_ms, 240);
    EXPECT_EQ(s.tokens[0].t1_ms, 400);
    EXPECT_EQ(s.tokens[1].t0_ms, 400);
    EXPECT_EQ(s.tokens[1].t1_ms, 480);
    EXPECT_EQ(s.tokens[2].t0_ms, 480);
    EXPECT_EQ(s.tokens[2].t1_ms, 480);
    EXPECT_FLOAT_EQ(s.tokens[1].confidence, 0.25f);
    // "s" has no marker, so it joins the word that " cat" opened; both tokens carry word index 1.
    EXPECT_EQ(s.tokens[0].word, 0);
    EXPECT_EQ(s.tokens[1].word, 1);
    EXPECT_EQ(s.tokens[2].word, 1);
    for (const TokenEntry& t : s.tokens) EXPECT_EQ(t.segment, 0);

    // A word runs from its first token's t0 to its last token's t1, and its text has the marker
    // space dropped: " cat" + "s" gives "cats".
    ASSERT_EQ(s.words.size(), 2u);
    EXPECT_EQ(s.words[0].text, "the");
    EXPECT_EQ(s.words[0].t0_ms, 240);
    EXPECT_EQ(s.words[0].t1_ms, 400);
    EXPECT_EQ(s.words[0].first_token, 0);
    EXPECT_EQ(s.words[0].n_tokens, 1);
    EXPECT_EQ(s.words[1].text, "cats");
    EXPECT_EQ(s.words[1].t0_ms, 400);
    EXPECT_EQ(s.words[1].t1_ms, 480);
    EXPECT_EQ(s.words[1].first_token, 1);
    EXPECT_EQ(s.words[1].n_tokens, 2);

    // The one segment covers both words and all three tokens; its text and s.text are trimmed,
    // while raw_text keeps the leading space from the first marker.
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].text, "the cats");
    EXPECT_EQ(s.segments[0].t0_ms, 240);
    EXPECT_EQ(s.segments[0].t1_ms, 480);
    EXPECT_EQ(s.segments[0].first_word, 0);
    EXPECT_EQ(s.segments[0].n_words, 2);
    EXPECT_EQ(s.segments[0].first_token, 0);
    EXPECT_EQ(s.segments[0].n_tokens, 3);
    EXPECT_EQ(s.segments[0].speaker, 0);
    EXPECT_EQ(s.text, "the cats");
    EXPECT_EQ(s.raw_text, " the cats");
    EXPECT_EQ(s.returned_timestamps, TALVO_TIMESTAMPS_TOKEN);
    EXPECT_EQ(s.has_result, 1);
}

TEST(ParakeetTextAssembly, FrameTimeOf62AndAHalfMilliseconds) {
    Fixture f;
    f.model.hparams.hop_length = 125;  // 8 x 1000 x 125 / 16000 = 62.5 ms
    // Frame 1 with a one-frame duration gives t0 = round(62.5) = 63 and t1 = round(62.5 × 2) =
    // 125, so the end is rounded on its own, not as 63 + 63 = 126.
    f.decode({{THE, 1.0f, 1, 1}});
    ASSERT_EQ(f.assemble(nullptr), TALVO_STATUS_OK);
    ASSERT_EQ(f.session.tokens.size(), 1u);
    EXPECT_EQ(f.session.tokens[0].t0_ms, 63);
    EXPECT_EQ(f.session.tokens[0].t1_ms, 125);
}

// The tag and the Control piece are dropped from the tokens and from text, but raw_text keeps
// their pieces verbatim; the segment starts at 80 ms because THE (frame 1) is its first visible
// token, not the tag at frame 0.
TEST(ParakeetTextAssembly, HiddenTokensDroppedButKeptInRawText) {
    Fixture f;
    f.decode({{EN_US, 1.0f, 0, 1}, {THE, 1.0f, 1, 1}, {CTL, 1.0f, 2, 1}, {CAT, 1.0f, 3, 1}});
    ASSERT_EQ(f.assemble(nullptr), TALVO_STATUS_OK);
    const ParakeetSession& s = f.session;
    ASSERT_EQ(s.tokens.size(), 2u);
    EXPECT_EQ(s.tokens[0].id, THE);
    EXPECT_EQ(s.tokens[1].id, CAT);
    EXPECT_EQ(s.text, "the cat");
    EXPECT_EQ(s.raw_text, "<en-US> the<ctl> cat");
    EXPECT_EQ(s.segments[0].t0_ms, 80);
}

// When only hidden tokens are decoded, raw_text is also left empty, unlike the mixed case above,
// and has_result stays 0.
TEST(ParakeetTextAssembly, HiddenOnlyDecodeLeavesAnUnmarkedResult) {
    Fixture f;
    f.decode({{EN_US, 1.0f, 0, 1}});
    ASSERT_EQ(f.assemble(nullptr), TALVO_STATUS_OK);
    EXPECT_EQ(f.session.has_result, 0);
    EXPECT_TRUE(f.session.tokens.empty());
    EXPECT_TRUE(f.session.words.empty());
    EXPECT_TRUE(f.session.segments.empty());
    EXPECT_EQ(f.session.text, "");
    EXPECT_EQ(f.session.raw_text, "");
}

// With keep_special_tokens the language tag becomes an ordinary visible token, so it is the text
// and the result counts as present.
TEST(ParakeetTextAssembly, KeepSpecialTokensKeepsTheTag) {
    Fixture f;
    f.decode({{EN_US, 1.0f, 0, 1}});
    const talvo_run_params p = params(TALVO_TIMESTAMPS_AUTO, true);
    ASSERT_EQ(f.assemble(&p), TALVO_STATUS_OK);
    ASSERT_EQ(f.session.tokens.size(), 1u);
    EXPECT_EQ(f.session.text, "<en-US>");
    EXPECT_EQ(f.session.has_result, 1);
}

TEST(ParakeetTextAssembly, FullTextCollapsesSpaces) {
    Fixture f;
    // Two marks + "a" gives "  a", three marks + "b" gives "   b" and the lone mark gives " ", so
    // raw_text is "  a   b " while the collapsed text is "a b".
    f.decode({{A2, 1.0f, 0, 1}, {B3, 1.0f, 1, 1}, {SPACE, 1.0f, 2, 1}});
    ASSERT_EQ(f.assemble(nullptr), TALVO_STATUS_OK);
    EXPECT_EQ(f.session.text, "a b");
    EXPECT_EQ(f.session.segments[0].text, "a b");
    EXPECT_EQ(f.session.raw_text, "  a   b ");
}

// NONE returns kind 0 with zero segment times; SEGMENT (kind 2) keeps segment times but no words
// or tokens; WORD (kind 3) keeps words but no token counts; TOKEN and AUTO both give kind 4, AUTO
// taking the model's granularity. Segment text is filled in every row.
TEST(ParakeetTextAssembly, GranularityTable) {
    const struct {
        int32_t requested;
        int32_t kind;
        size_t tokens, words;
        int64_t seg_t0, seg_t1;
        int32_t n_words, n_tokens, word_tokens;
    } table[] = {
        {TALVO_TIMESTAMPS_NONE, 0, 0, 0, 0, 0, 0, 0, 0},
        {TALVO_TIMESTAMPS_SEGMENT, 2, 0, 0, 240, 480, 0, 0, 0},
        {TALVO_TIMESTAMPS_WORD, 3, 0, 2, 240, 480, 2, 0, 0},
        {TALVO_TIMESTAMPS_TOKEN, 4, 3, 2, 240, 480, 2, 3, 2},
        {TALVO_TIMESTAMPS_AUTO, 4, 3, 2, 240, 480, 2, 3, 2},
    };
    for (const auto& row : table) {
        Fixture f;
        f.decode({{THE, 1.0f, 3, 2}, {CAT, 1.0f, 5, 1}, {S, 1.0f, 6, 0}});
        const talvo_run_params p = params(row.requested);
        ASSERT_EQ(f.assemble(&p), TALVO_STATUS_OK);
        const ParakeetSession& s = f.session;
        SCOPED_TRACE(row.requested);
        EXPECT_EQ(s.returned_timestamps, row.kind);
        EXPECT_EQ(s.tokens.size(), row.tokens);
        EXPECT_EQ(s.words.size(), row.words);
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].text, "the cats");
        EXPECT_EQ(s.segments[0].t0_ms, row.seg_t0);
        EXPECT_EQ(s.segments[0].t1_ms, row.seg_t1);
        EXPECT_EQ(s.segments[0].first_word, 0);
        EXPECT_EQ(s.segments[0].n_words, row.n_words);
        EXPECT_EQ(s.segments[0].first_token, 0);
        EXPECT_EQ(s.segments[0].n_tokens, row.n_tokens);
        // Without tokens a word reports first_token 0 and n_tokens 0, yet its time (400 ms) is
        // still taken from the decoded frames.
        if (s.words.size() == 2) {
            EXPECT_EQ(s.words[1].n_tokens, row.word_tokens);
            EXPECT_EQ(s.words[1].first_token, row.word_tokens == 0 ? 0 : 1);
            EXPECT_EQ(s.words[1].t0_ms, 400);
        }
        EXPECT_EQ(s.has_result, 1);
    }
}

// With null params the model's granularity 3 applies: the word is kept, but no tokens.
TEST(ParakeetTextAssembly, AbsentParametersTakeTheModelsGranularity) {
    Fixture f;
    f.model.capabilities.timestamps = 3;
    f.decode({{THE, 1.0f, 0, 1}});
    ASSERT_EQ(f.assemble(nullptr), TALVO_STATUS_OK);
    EXPECT_EQ(f.session.returned_timestamps, 3);
    EXPECT_TRUE(f.session.tokens.empty());
    EXPECT_EQ(f.session.words.size(), 1u);
}

}  // namespace
}  // namespace talvo::parakeet
