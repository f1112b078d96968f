/*
 * Unit tests for the host-side helpers of the granite_nar path: windowed BPE CTC decoding weighted
 * by importance, interleaving and collapsing of slots, and pairing of mel frames into stacked
 * features. Logits are built as T rows of V floats, row-major. Each decoding call starts from a
 * non-empty output vector, so the expectations also show that the result replaces earlier contents
 * instead of adding to them. The feature test recomputes the mel frames directly and checks the
 * stacked layout element by element.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/granite_nar/granite_nar.h"
#include "audio/mel_frontend.h"
#include "support/log_capture.h"

namespace {

namespace gn = talvo::granite_nar;
using talvo::test::LogCapture;

// Rows of V logits with a clear winner per frame.
std::vector<float> one_hot_rows(const std::vector<int>& winners, int V, float hi = 5.0f) {
    // Row t occupies out[t * V .. t * V + V). Every entry is zero except the winner, so each row's
    // arg-max is winners[t].
    std::vector<float> out(winners.size() * static_cast<size_t>(V), 0.0f);
    for (size_t t = 0; t < winners.size(); ++t) out[t * V + winners[t]] = hi;
    return out;
}

std::vector<int32_t> hypothesis(const std::vector<float>& importance,
                                const std::vector<float>& logits, int V, int T, int W, int blank) {
    // Seeded with 99 so a passing expectation also shows that bpe_hypothesis clears out before
    // writing.
    std::vector<int32_t> out = {99};
    gn::bpe_hypothesis(importance, logits.data(), V, T, W, blank, out);
    return out;
}

TEST(GraniteNarHost, BpeHypothesisTable) {
    const std::vector<float> ones(4, 1.0f);
    struct Case {
        const char* what;
        std::vector<float> logits;  // T rows of V = 6
        std::vector<float> importance;
        int T, W, blank;
        std::vector<int32_t> want;
    };
    // Each logits row has 6 classes, and with T = 2 and W = 2 the frames form one window. With
    // blank 0, class 5 shifts down to token 4. With blank 3 it stays token 5, yet a window won by
    // entry 0 still yields nothing.
    const Case cases[] = {
        {"blank 0: class 5 is token 4", one_hot_rows({5, 5}, 6), ones, 2, 2, 0, {4}},
        {"blank 3: class 5 is token 5", one_hot_rows({5, 5}, 6), ones, 2, 2, 3, {5}},
        {"entry 0 largest with blank 3: blank window", one_hot_rows({0, 0}, 6), ones, 2, 2, 3, {}},
        {"a tie with entry 0 is blank", {2, 0, 2, 0, 0, 0}, ones, 1, 1, 3, {}},
        {"the first maximum, not the first rise", {0, 1, 5, 0, 0, 0}, ones, 1, 1, 0, {1}},
        {"repeats merge", one_hot_rows({2, 2, 2, 2}, 6), ones, 4, 2, 0, {1}},
        {"a zero-importance window separates repeats",
         one_hot_rows({2, 2, 1, 1, 2, 2}, 6),
         {1, 1, 0, 0, 1, 1},
         6,
         2,
         0,
         {1, 1}},
        {"a short last window", one_hot_rows({2, 2, 4}, 6), ones, 3, 2, 0, {1, 3}},
        {"window 0: nothing", one_hot_rows({2}, 6), ones, 1, 0, 0, {}},
    };
    // In "repeats merge", two windows of class 2 give token 1 once. The zero-importance middle
    // window yields nothing and so splits two class-2 windows. T = 3 with W = 2 leaves a last
    // window of one frame. W = 0 yields no token at all.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hypothesis(c.importance, c.logits, 6, c.T, c.W, c.blank), c.want);
    }
    // One class only: no token.
    EXPECT_EQ(hypothesis(ones, {3.0f, 3.0f}, 1, 2, 2, 0), std::vector<int32_t>{});
}

TEST(GraniteNarHost, BpeHypothesisWeightsByImportance) {
    // Frame 0 says class 1 by 3, frame 1 says class 2 by 2. Importance 0.2 and
    // 0.6 (s = 0.8): class 1 pools to 0.25 x 3 = 0.75, class 2 to 0.75 x 2 =
    // 1.5, so class 2 (token 1) wins; equal importance would make class 1 win.
    const std::vector<float> logits = {0, 3, 0, 0, 0, 2};
    // Importance 0.2 and 0.6 pool to class 2, which is token 1, as traced above.
    EXPECT_EQ(hypothesis({0.2f, 0.6f}, logits, 3, 2, 2, 0), std::vector<int32_t>{1});
    // With equal weights, class 1 pools to 0.5 × 3 = 1.5 against 0.5 × 2 = 1.0 for class 2, so the
    // result is token 0.
    EXPECT_EQ(hypothesis({0.5f, 0.5f}, logits, 3, 2, 2, 0), std::vector<int32_t>{0});
}

TEST(GraniteNarHost, BpeHypothesisShortImportance) {
    LogCapture log;
    // Two frames need two importance entries. With only one, the output is empty and a level-3
    // error is logged.
    EXPECT_EQ(hypothesis({1.0f}, one_hot_rows({2, 2}, 6), 6, 2, 2, 0), std::vector<int32_t>{});
    EXPECT_TRUE(log.contains("granite_nar BPE CTC: importance has 1 entries, need >= 2", 3));
}

TEST(GraniteNarHost, InterleaveAndCollapse) {
    std::vector<int32_t> slots;
    // Tokens sit at odd slots, with the fill value between and around them. One token still gives
    // eight slots, four tokens give 2 × 4 + 1 = 9, and no tokens give eight fill values.
    gn::interleave_slots({12}, 0, slots);
    EXPECT_EQ(slots, (std::vector<int32_t>{0, 12, 0, 0, 0, 0, 0, 0}));
    gn::interleave_slots({1, 2, 3, 4}, 7, slots);
    EXPECT_EQ(slots, (std::vector<int32_t>{7, 1, 7, 2, 7, 3, 7, 4, 7}));
    gn::interleave_slots({}, 7, slots);
    EXPECT_EQ(slots, std::vector<int32_t>(8, 7));

    const int V = 10;
    const std::vector<float> logits = one_hot_rows({0, 9, 9, 0, 4, 4, 9}, V);
    std::vector<int32_t> out = {99};
    // The slot arg-maxes are 0, 9, 9, 0, 4, 4, 9 with blank 0. Blanks drop and adjacent repeats
    // merge, leaving 9, 4, 9 in place of the seeded 99.
    gn::collapse_slots(logits.data(), V, 7, 0, out);
    EXPECT_EQ(out, (std::vector<int32_t>{9, 4, 9}));
    // Ties take the lowest index.
    const std::vector<float> tie = {1, 3, 3, 0};
    gn::collapse_slots(tie.data(), 4, 1, 0, out);
    EXPECT_EQ(out, std::vector<int32_t>{1});
    // One class: every slot is class 0.
    const std::vector<float> single = {4, 2, 7};
    // With V = 1 all three slots are class 0, which differs from blank 5, and the repeats merge to
    // a single 0.
    gn::collapse_slots(single.data(), 1, 3, 5, out);
    EXPECT_EQ(out, std::vector<int32_t>{0});
}

TEST(GraniteNarHost, FeaturesStackPairs) {
    talvo::SpectrogramConfig c;
    c.sample_rate = 16000;
    c.n_mels = 4;
    c.n_fft = 64;
    c.win_length = 64;
    c.hop_length = 32;
    c.pre_emphasis = 0.0f;
    c.f_max = 8000.0f;
    c.pad_mode = "reflect";
    c.window = "hann_periodic";
    c.normalize = "per_utterance";
    const talvo::MelFrontend fe(c);
    // 35 hops of 32 samples give the 35 mel frames asserted below.
    std::vector<float> pcm(35 * 32);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = std::sin(0.05f * i) + 0.1f * std::cos(0.7f * i);

    std::vector<float> mel;
    int32_t mels = 0, F = 0;
    ASSERT_EQ(fe.compute(pcm.data(), pcm.size(), mel, mels, F, 1, 0), TALVO_STATUS_OK);
    ASSERT_EQ(F, 35);  // kept frames: odd, so the last one is dropped

    std::vector<float> out;
    int32_t T = 0;
    // Stacking pairs frames 2t and 2t + 1, so 35 frames give T = 17 rows of 2 × n_mels = 8 values.
    ASSERT_EQ(gn::compute_features(fe, pcm.data(), pcm.size(), 1, out, T), TALVO_STATUS_OK);
    EXPECT_EQ(T, 17);
    ASSERT_EQ(out.size(), 17u * 8u);
    for (int t = 0; t < T; ++t) {
        for (int m = 0; m < 4; ++m) {
            // mel is mel-major (m * F + frame) while the stacked output is frame-major. The first
            // half of a row comes from the even frame and the second half from the odd one.
            EXPECT_EQ(out[t * 8 + m], mel[m * F + 2 * t]);
            EXPECT_EQ(out[t * 8 + 4 + m], mel[m * F + 2 * t + 1]);
        }
    }
    // Too little audio for a pair: 1.
    EXPECT_EQ(gn::compute_features(fe, pcm.data(), 40, 1, out, T), TALVO_STATUS_INVALID_ARGUMENT);
    // A null PCM pointer is refused with the same status.
    EXPECT_EQ(gn::compute_features(fe, nullptr, 40, 1, out, T), TALVO_STATUS_INVALID_ARGUMENT);
}

}  // namespace
