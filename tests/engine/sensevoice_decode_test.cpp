// sensevoice greedy CTC decoding on hand-made log-probabilities, and the
// prefix ids a run feeds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/sensevoice/sensevoice.h"
#include "support/temp_dir.h"
#include "support/tiny_sensevoice.h"

namespace talvo::sensevoice {
namespace {

// Vocabulary size of the tiny model; id 0 acts as the blank in these decodes.
constexpr int32_t kV = 12;

// One row per frame: 0 at the chosen id, -5 elsewhere.
std::vector<float> frames_choosing(const std::vector<int32_t>& ids, int32_t V = kV) {
    // For example, ids {5, 7} give two rows of 12 floats, with 0 at positions 5 and 19.
    std::vector<float> lp;
    for (int32_t id : ids) {
        for (int32_t v = 0; v < V; ++v) lp.push_back(v == id ? 0.0f : -5.0f);
    }
    return lp;
}

class SenseVoiceDecode : public ::testing::Test {
protected:
    void SetUp() override {
        talvo_status st = TALVO_STATUS_OK;
        model_ = test::load_sensevoice(test::TinySenseVoice().write(dir_.file("m.gguf")), &st);
        ASSERT_EQ(st, TALVO_STATUS_OK);
        session_ = test::sensevoice_session(model_.get());
        ASSERT_NE(session_, nullptr);
    }
    SenseVoiceModel& model() { return *static_cast<SenseVoiceModel*>(model_.get()); }
    SenseVoiceSession& session() { return *static_cast<SenseVoiceSession*>(session_.get()); }

    // Decodes after the reset a run does.
    void decode(const std::vector<float>& lp, const char* language = nullptr,
                const talvo_run_params* params = nullptr, int64_t samples = 16000, int32_t V = kV) {
        // Clears the previous result, so each decode starts as a fresh run would.
        reset_result(&session());
        // The frame count is lp.size() / V; samples sets only the segment end time.
        decode_ctc(session(), model(), params, lp.data(), static_cast<int32_t>(lp.size() / V), V,
                   language, samples);
    }

    test::TempDir dir_;
    test::SenseVoiceModelPtr model_;
    test::SenseVoiceSessionPtr session_;
};

TEST_F(SenseVoiceDecode, CollapsesRepeatsAndDropsBlanks) {
    // The blanks are dropped and 5,5 collapses to 5, but the blank between the two 5s keeps them
    // apart; 7,7 collapses, giving {5, 5, 7}.
    decode(frames_choosing({0, 5, 5, 0, 5, 7, 7}));
    EXPECT_EQ(session().ids, (std::vector<int32_t>{5, 5, 7}));

    // A tie keeps the lower id.
    std::vector<float> tie(kV, -3.0f);
    // A single frame where ids 9 and 10 tie at the maximum.
    tie[10] = tie[9] = 1.0f;
    decode(tie);
    EXPECT_EQ(session().ids, (std::vector<int32_t>{9}));
}

TEST_F(SenseVoiceDecode, NothingStoredWithoutTokens) {
    struct Case {
        const char* what;
        std::vector<float> lp;
        int32_t V;
    };
    const Case cases[] = {
        {"all blank", frames_choosing({0, 0, 0}), kV},
        {"one class", {3.0f, -1.0f, 2.0f}, 1},  // V < 2: every frame is the blank
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        decode(c.lp, nullptr, nullptr, 16000, c.V);
        EXPECT_TRUE(session().ids.empty());
        EXPECT_EQ(session().has_result, 0);
        EXPECT_TRUE(session().tokens.empty());
        EXPECT_TRUE(session().segments.empty());
        EXPECT_EQ(session().text, "");
        EXPECT_EQ(session().raw_text, "");
    }
}

TEST_F(SenseVoiceDecode, LanguageComesFromALeadingTag) {
    // Pieces 4 and 6 are rewritten to test an empty tag and a tag led by the space marker.
    model().tok.pieces[4] = "<||>";                // a control piece with nothing inside
    model().tok.pieces[6] = "\xE2\x96\x81<|ko|>";  // decodes with one leading space
    struct Case {
        const char* requested;
        int32_t first;
        const char* language;
    } const cases[] = {
        {"auto", 3, "en"}, {nullptr, 3, "en"}, {"", 3, "en"},
        {"auto", 6, "ko"}, {"auto", 5, ""},  // <|nospeech|>
        {"ja", 3, ""},                       // asked for, not detected
        {"en", 3, ""},     {"auto", 9, ""},  // not a control token
        {"auto", 4, ""},                     // "<||>"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.requested != nullptr ? c.requested : "(none)") + " " +
                     std::to_string(c.first));
        // Each case starts from a stale value, to show that decode always overwrites the language.
        session().language = "stale";
        // The frame sequence is the tag under test, a blank, then the ordinary token 9.
        decode(frames_choosing({c.first, 0, 9}), c.requested);
        EXPECT_EQ(session().language, c.language);
    }
}

TEST_F(SenseVoiceDecode, TextsTokensAndSegment) {
    // This decodes to ids 3, 6, 9, 10, 11: the 6s and 11s collapse and the blank drops out.
    const std::vector<float> lp = frames_choosing({3, 6, 6, 9, 0, 10, 11, 11});
    talvo_run_params keep;
    talvo_run_params_init(&keep);
    keep.keep_special_tokens = 1;
    talvo_run_params other_bits = keep;
    // Value 2 has bit 0 clear, so special tokens are still stripped.
    other_bits.keep_special_tokens = 2;  // only bit 0 counts

    // 8 samples at 16000 Hz last 0.5 ms, which gives the end time checked below.
    decode(lp, "auto", nullptr, 8);
    const SenseVoiceSession& s = session();
    // The text loses the tags and the leading space that " a" brings, while the raw text keeps
    // both.
    EXPECT_EQ(s.text, "ab c");
    EXPECT_EQ(s.raw_text, "<|en|><|HAPPY|> ab c");
    EXPECT_EQ(s.has_result, 1);
    EXPECT_EQ(s.returned_timestamps, 0);
    ASSERT_EQ(s.tokens.size(), 5u);
    const int32_t ids[] = {3, 6, 9, 10, 11};
    const char* pieces[] = {"<|en|>", "<|HAPPY|>", " a", "b", " c"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(s.tokens[i].id, ids[i]);
        EXPECT_EQ(s.tokens[i].piece, pieces[i]);
        // Greedy decoding gives tokens no timing or confidence, which matches returned_timestamps
        // staying 0.
        EXPECT_EQ(s.tokens[i].t0_ms, 0);
        EXPECT_EQ(s.tokens[i].t1_ms, 0);
        EXPECT_EQ(s.tokens[i].confidence, 0.0f);
    }
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].text, "ab c");
    EXPECT_EQ(s.segments[0].t0_ms, 0);
    EXPECT_EQ(s.segments[0].t1_ms, 1);  // 0.5 ms rounds away from zero
    EXPECT_EQ(s.segments[0].first_token, 0);
    EXPECT_EQ(s.segments[0].n_tokens, 5);

    // 3200000 samples at 16000 Hz last 200 s, so the segment ends at 200000 ms; bit 0 set keeps
    // the tags in the text.
    decode(lp, "auto", &keep, 3200000);
    EXPECT_EQ(s.text, "<|en|><|HAPPY|> ab c");
    EXPECT_EQ(s.segments[0].t1_ms, 200000);
    decode(lp, "auto", &other_bits, 7);
    EXPECT_EQ(s.text, "ab c");
    EXPECT_EQ(s.segments[0].t1_ms, 0);  // 0.4375 ms

    // One leading space leaves the text, none the raw text.
    decode(frames_choosing({9, 10}));
    EXPECT_EQ(s.text, "ab");
    EXPECT_EQ(s.raw_text, " ab");
}

TEST(SenseVoicePrefix, LanguageAndNormalisationRows) {
    test::TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    auto model = test::load_sensevoice(test::TinySenseVoice().write(dir.file("m.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    const Hparams& hp = static_cast<const SenseVoiceModel*>(model.get())->hparams;
    const struct {
        const char* language;
        int32_t row;
    } langs[] = {{"zh", 3},        {"en", 4}, {"yue", 7},  {"ja", 11}, {"ko", 12},
                 {"nospeech", 13}, {"", 0},   {"auto", 0}, {"fr", 0},  {nullptr, 0}};
    // Known names map to fixed prefix rows, and empty, "auto", unknown or null names map to row 0.
    for (const auto& l : langs) EXPECT_EQ(language_token(hp, l.language), l.row);

    talvo_run_params p;
    talvo_run_params_init(&p);
    EXPECT_EQ(textnorm_token(hp, nullptr), 14);
    for (int32_t itn : {0, 1, 2}) {
        p.itn = itn;
        // Only itn == 1 selects row 15; 0, 2 and null params all give 14.
        EXPECT_EQ(textnorm_token(hp, &p), itn == 1 ? 15 : 14) << itn;
    }
}

}  // namespace
}  // namespace talvo::sensevoice
