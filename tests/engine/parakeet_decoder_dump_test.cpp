// Decoder dumps: TALVO_DUMP_DIR is set before the first dump_enabled call (the
// switch is latched per process), so this runs in its own executable.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/decoder.h"
#include "dump.h"
#include "support/dump_dir.h"
#include "support/parakeet_decoder_reference.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs during static initialisation, before any test body, so the first dump_enabled call in this
// process already sees dumps switched on.
const auto* const g_env = talvo::test::enable_dumps();

// Sums exp(v[i]) in double precision and returns 0 when n is 0. For a row of log-probabilities the
// result is 1, which the tests check to within 1e-5.
double exp_sum(const float* v, size_t n) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += std::exp(static_cast<double>(v[i]));
    return s;
}

// Decodes a random TDT head and checks two things: the tokens still match the plain-loop
// reference, and the first decoder step leaves its embedding, LSTM state and joint values in the
// dump directory.
TEST(ParakeetDecoderDump, TransducerFirstStepAndLogSoftmaxJoint) {
    ASSERT_TRUE(talvo::dump_enabled());
    const talvo::test::RefHead ref =
        talvo::test::random_transducer(talvo::parakeet::HEAD_TDT, 6, 5, 7, 8, 2, {0, 1, 2, 3}, 11);
    talvo::test::HeadModel model(ref);
    talvo::parakeet::Decoder dec;
    ASSERT_EQ(talvo::parakeet::init_decoder(model.hp, model.w, dec), TALVO_STATUS_OK);
    const int T = 16;
    const std::vector<float> f = talvo::test::random_values(T * 6, 99, 2.0f);
    std::vector<talvo::parakeet::DecodedToken> out;
    // Captures stderr and throws it away, so nothing the decode writes to stderr reaches the test
    // output.
    testing::internal::CaptureStderr();
    ASSERT_EQ(talvo::parakeet::decode_tdt(dec, f.data(), T, 6, 1, out), TALVO_STATUS_OK);
    testing::internal::GetCapturedStderr();

    // Log-probabilities leave every decision as it was.
    const auto want = talvo::test::ref_decode_tdt(ref, f.data(), T);
    ASSERT_EQ(out.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(out[i].token, want[i].token);
        EXPECT_EQ(out[i].frame, want[i].frame);
        EXPECT_EQ(out[i].duration, want[i].duration);
        EXPECT_NEAR(out[i].confidence, want[i].confidence, 1e-5);
    }
    EXPECT_EQ(talvo::test::read_dump("dec.embed.0"), std::vector<float>(5, 0.0f));  // no token yet
    // Each LSTM layer's h and c for step 0 hold 5 values, the same width as the embedding dump.
    EXPECT_EQ(talvo::test::read_dump("dec.lstm.0.h.0").size(), 5u);
    EXPECT_EQ(talvo::test::read_dump("dec.lstm.1.c.0").size(), 5u);
    const std::vector<float> joint = talvo::test::read_dump("dec.joint.0");
    ASSERT_EQ(joint.size(), 11u);
    // All 11 joint values together exponentiate to a total of one, so the joint dump is a single
    // normalised log-distribution rather than raw logits.
    EXPECT_NEAR(exp_sum(joint.data(), joint.size()), 1.0, 1e-5);
}

// Builds a CTC head from only a K x D weight and a K-wide bias, then checks the whole-utterance
// log-probability dump and the dump for frame 0.
TEST(ParakeetDecoderDump, CtcLogProbabilities) {
    const int D = 4, K = 5, T = 3;
    talvo::test::RefHead ref;
    ref.head_kind = talvo::parakeet::HEAD_CTC;
    ref.d_enc = D;
    ref.ctc_classes = K;
    ref.ctc_w = talvo::test::random_values(K * D, 1, 1.0f);
    ref.ctc_b = talvo::test::random_values(K, 2, 1.0f);
    talvo::test::HeadModel model(ref);
    talvo::parakeet::Decoder dec;
    ASSERT_EQ(talvo::parakeet::init_decoder(model.hp, model.w, dec), TALVO_STATUS_OK);
    const std::vector<float> f = talvo::test::random_values(T * D, 3, 1.0f);
    std::vector<talvo::parakeet::DecodedToken> out;
    testing::internal::CaptureStderr();
    ASSERT_EQ(talvo::parakeet::decode_ctc(dec, f.data(), T, D, 1, out), TALVO_STATUS_OK);
    testing::internal::GetCapturedStderr();
    const std::vector<float> all = talvo::test::read_dump("dec.ctc.logprobs");
    ASSERT_EQ(all.size(), static_cast<size_t>(T * K));
    const std::vector<float> first = talvo::test::read_dump("dec.ctc.logprobs.0");
    // The frame-0 dump equals the first K values of the full dump, so the full dump is
    // frame-major: row t starts at t * K.
    EXPECT_EQ(first, std::vector<float>(all.begin(), all.begin() + K));
    // Each of the T rows is its own normalised distribution over the K classes.
    for (int t = 0; t < T; ++t) EXPECT_NEAR(exp_sum(all.data() + t * K, K), 1.0, 1e-5);
}

}  // namespace
