// The published silero v5 weights (converted by the test set-up) against
// probabilities onnxruntime computed on the committed test signal.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "silero_fixtures.h"

namespace {

class SileroReal : public ::testing::Test {
protected:
    // Skips the whole fixture when the real weights report a skip reason. Otherwise both converted
    // files must exist.
    void SetUp() override {
        weights = talvo::test::real_weights();
        if (!weights.skip_reason.empty()) GTEST_SKIP() << weights.skip_reason;
        ASSERT_FALSE(weights.gguf.empty()) << "the silero weight set-up did not run";
        ASSERT_FALSE(weights.bin.empty()) << "the silero weight set-up did not run";
        signal = talvo::test::load_test_signal();
        goldens = talvo::test::load_v5_goldens();
        // Expects one golden per complete 512-sample window. A 160000-sample signal, for example,
        // gives 312 windows, and a trailing partial window has no golden.
        ASSERT_EQ(goldens.size(), signal.size() / 512);
        ASSERT_GT(goldens.size(), 300u);
    }

    std::vector<float> run(const std::string& path, const std::vector<size_t>& pieces = {}) {
        talvo_status st;
        auto model = talvo::test::load_model(path, &st);
        EXPECT_EQ(st, TALVO_STATUS_OK) << path;
        if (model == nullptr) return {};
        auto vad = talvo::test::new_vad_session(model.get(), 1);
        return talvo::test::feed_pieces(vad.get(), signal, pieces);
    }

    talvo::test::RealWeights weights;
    std::vector<float> signal;
    std::vector<float> goldens;
};

// Each window must be within 1e-4 of onnxruntime and on the same side of the 0.5 threshold. The
// two counts then require more than 50 speech and more than 50 non-speech windows.
TEST_F(SileroReal, MatchesOnnxruntimeOnEveryWindow) {
    const std::vector<float> probs = run(weights.gguf);
    ASSERT_EQ(probs.size(), goldens.size());
    int speech = 0;
    for (size_t w = 0; w < probs.size(); ++w) {
        EXPECT_NEAR(probs[w], goldens[w], 1e-4) << "window " << w;
        EXPECT_EQ(probs[w] >= 0.5f, goldens[w] >= 0.5f) << "window " << w;
        speech += goldens[w] >= 0.5f;
    }
    // The signal holds speech and non-speech.
    EXPECT_GT(speech, 50);
    EXPECT_LT(speech, static_cast<int>(probs.size()) - 50);
}

TEST_F(SileroReal, LegacyFileGivesTheSameProbabilities) {
    // Exact equality: the .bin and GGUF forms of the real weights must load to identical values.
    EXPECT_EQ(run(weights.bin), run(weights.gguf));
}

TEST_F(SileroReal, AnySplitGivesTheSameProbabilities) {
    const std::vector<float> whole = run(weights.gguf);
    // Random pieces (5000, seed 17) and whole 512-sample windows must both reproduce the
    // single-feed output exactly, so chunking cannot affect state.
    EXPECT_EQ(run(weights.gguf, talvo::test::random_pieces(signal.size(), 5000, 17)), whole);
    EXPECT_EQ(run(weights.gguf, std::vector<size_t>(signal.size() / 512, 512)), whole);
}

}  // namespace
