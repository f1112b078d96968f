// TDT greedy decoding: exact decisions through an identity joint (each frame
// is its own logits) and a random head against the plain-loop reference.
#include <gtest/gtest.h>

#include <vector>

#include "arch/parakeet/decoder.h"
#include "support/log_capture.h"
#include "support/parakeet_decoder_reference.h"

namespace {

using talvo::parakeet::DecodedToken;
using talvo::parakeet::Decoder;
using talvo::test::HeadModel;
using talvo::test::LogCapture;
using talvo::test::RefHead;

// With the identity joint, a frame row holds kVocab token logits followed by one logit per
// duration. Here that is 6 + 5 = 11 values, which is also the head's d_enc, as the mismatch
// message in ArgumentChecks shows.
constexpr int kVocab = 6;  // blank 5
constexpr int kBlank = kVocab - 1;
// A duration index i advances the decoder by kDurations[i] frames. Index 0 means duration 0, which
// keeps the current frame.
const std::vector<int32_t> kDurations = {0, 1, 2, 3, 4};

// Frames for an identity joint: each frame picks a token and a duration index.
struct Frames {
    explicit Frames(int n_out) : n(n_out) {}
    // Appends one row with logit 1 on the token and 1 on the duration index, and 0 everywhere
    // else. For example, add(2, 0) sets entries 2 and 6. It returns *this so that calls can be
    // chained.
    Frames& add(int token, int dur_index) {
        std::vector<float> f(n, 0.0f);
        f[token] = 1.0f;
        f[kVocab + dur_index] = 1.0f;
        data.insert(data.end(), f.begin(), f.end());
        return *this;
    }
    // Every add appends exactly n values, so the integer division gives the exact row count.
    int count() const { return static_cast<int>(data.size()) / n; }
    int n;
    std::vector<float> data;
};

// Builds an identity-joint TDT head with the given symbol cap, global flag and durations, and
// initialises a decoder from it. run decodes with two threads.
struct Tdt {
    explicit Tdt(int32_t max_symbols, bool global = false,
                 std::vector<int32_t> durations = kDurations)
        : ref(talvo::test::identity_joint(talvo::parakeet::HEAD_TDT, kVocab, durations, max_symbols,
                                          global)),
          model(ref) {
        EXPECT_EQ(talvo::parakeet::init_decoder(model.hp, model.w, dec), TALVO_STATUS_OK);
    }
    talvo_status run(const Frames& f, std::vector<DecodedToken>& out) {
        // Frames rows are passed as encoder frames of width d_enc, and this relies on the identity
        // joint's row width being d_enc.
        return talvo::parakeet::decode_tdt(dec, f.data.data(), f.count(), ref.d_enc, 2, out);
    }
    RefHead ref;
    HeadModel model;
    Decoder dec;
};

// Each expected entry is a {token, frame, duration} triple, compared in order.
void expect_tokens(const std::vector<DecodedToken>& got,
                   const std::vector<std::vector<int>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].token, want[i][0]) << "entry " << i;
        EXPECT_EQ(got[i].frame, want[i][1]) << "entry " << i;
        EXPECT_EQ(got[i].duration, want[i][2]) << "entry " << i;
    }
}

// Only the first frame is filled. Token 1 and token 3 tie, as do duration indices 1 and 3, and the
// first index wins both ties. That gives a single token 1 on frame 0 with duration 1, which steps
// past the last frame.
TEST(ParakeetDecoderTdt, TiesKeepTheFirstTokenAndDuration) {
    Tdt t(10);
    Frames f(t.ref.n_out());
    f.add(1, 1);
    f.data[3] = 1.0f;           // token 3 ties token 1
    f.data[kVocab + 3] = 1.0f;  // duration 3 ties duration 1
    std::vector<DecodedToken> out;
    ASSERT_EQ(t.run(f, out), TALVO_STATUS_OK);
    expect_tokens(out, {{1, 0, 1}});
}

// Trace: frame 0 asks for token 2 with duration 0, so the decoder stays there until the cap of 10
// symbols and then moves one frame. Frame 1 emits token 1 with duration 2 and jumps to frame 3.
// Frame 3 emits token 3 with duration 1 and ends the decode.
TEST(ParakeetDecoderTdt, DurationsMoveFramesAndZeroKeepsTheFrameUpToTheCap) {
    Tdt t(10);
    Frames f(t.ref.n_out());
    f.add(2, 0).add(1, 2).add(4, 1).add(3, 1);  // frame 2 is skipped by duration 2
    std::vector<DecodedToken> out;
    ASSERT_EQ(t.run(f, out), TALVO_STATUS_OK);
    std::vector<std::vector<int>> want(10, {2, 0, 0});  // ten duration-0 steps, then move on
    want.push_back({1, 1, 2});
    want.push_back({3, 3, 1});
    expect_tokens(out, want);
    // Confidences fall in (0, 1].
    for (const DecodedToken& tok : out) {
        EXPECT_GT(tok.confidence, 0.0f);
        EXPECT_LE(tok.confidence, 1.0f);
    }
}

TEST(ParakeetDecoderTdt, BlankOfDurationZeroSkipsTheFrameAndCountsItsAttempts) {
    Tdt t(10);
    Frames f(t.ref.n_out());
    // Blanks on frames 0 and 2 emit nothing, even with duration 0. Only token 1 on frame 1 is
    // emitted, with duration 1.
    f.add(kBlank, 0).add(1, 1).add(kBlank, 0);
    std::vector<DecodedToken> out;
    LogCapture log;
    ASSERT_EQ(t.run(f, out), TALVO_STATUS_OK);
    expect_tokens(out, {{1, 1, 1}});
    // 10 + 1 + 10 iterations: each blank frame is charged all ten attempts.
    EXPECT_TRUE(log.contains("decoder: 21 iters, 1 tokens, T_enc=3  enc_proj=", 4)) << log.dump();
}

// The cap for T = 2 is 1056. With C = 500 the charge is 1000, which stays under the cap and
// decodes cleanly. With C = 600 it is 1200, which trips the cap, and the status becomes
// BACKEND_ERROR.
TEST(ParakeetDecoderTdt, ChargedAttemptsRunIntoTheIterationCap) {
    // Two blank duration-0 frames cost 2 x C iterations against a cap of 16 x 2 + 1024.
    for (int C : {500, 600}) {
        Tdt t(C);
        Frames f(t.ref.n_out());
        f.add(kBlank, 0).add(kBlank, 0);
        std::vector<DecodedToken> out;
        LogCapture log;
        const talvo_status st = t.run(f, out);
        EXPECT_TRUE(out.empty());
        if (C == 500) {
            EXPECT_EQ(st, TALVO_STATUS_OK);
        } else {
            EXPECT_EQ(st, TALVO_STATUS_BACKEND_ERROR);
            EXPECT_TRUE(
                log.contains("parakeet decoder: hit iteration cap (1056) — pathological "
                             "logits or loop bug",
                             3))
                << log.dump();
        }
    }
}

// With no symbol cap and only duration 0, token 1 repeats on frame 0 until the iteration cap of 16
// x 1 + 1024 = 1040. Every iteration emits a token, and those 1040 tokens stay in out despite the
// error status.
TEST(ParakeetDecoderTdt, ZeroDurationsWithoutASymbolCapStopAtTheIterationCap) {
    Tdt t(0, false, {0});
    Frames f(t.ref.n_out());
    f.add(1, 0);
    std::vector<DecodedToken> out;
    LogCapture log;
    EXPECT_EQ(t.run(f, out), TALVO_STATUS_BACKEND_ERROR);
    EXPECT_EQ(out.size(), 1040u);
    EXPECT_TRUE(log.contains(
        "parakeet decoder: hit iteration cap (1040) — pathological logits or loop bug", 3));
}

// With the global flag, the symbol cap acts as a budget shared across the utterance.
TEST(ParakeetDecoderTdt, GlobalBudget) {
    {  // no budget: nothing emitted, success
        Tdt t(0, true);
        Frames f(t.ref.n_out());
        f.add(1, 1).add(2, 1);
        std::vector<DecodedToken> out;
        EXPECT_EQ(t.run(f, out), TALVO_STATUS_OK);
        EXPECT_TRUE(out.empty());
    }
    {  // a blank of duration 0 advances one frame
        Tdt t(2, true);
        Frames f(t.ref.n_out());
        f.add(kBlank, 0).add(1, 1);
        std::vector<DecodedToken> out;
        EXPECT_EQ(t.run(f, out), TALVO_STATUS_OK);
        expect_tokens(out, {{1, 1, 1}});
    }
    {  // duration-0 tokens on one frame stop at T x C in total
        // With T = 2 and C = 3 the budget is 6. Frame 0 spends all six on duration-0 tokens, so
        // frame 1's token 2 is never emitted.
        Tdt t(3, true);
        Frames f(t.ref.n_out());
        f.add(1, 0).add(2, 0);
        std::vector<DecodedToken> out;
        EXPECT_EQ(t.run(f, out), TALVO_STATUS_OK);
        expect_tokens(out, std::vector<std::vector<int>>(6, {1, 0, 0}));
    }
}

// A null frame pointer, zero frames, zero width and a width one short of d_enc (10 instead of 11)
// are each rejected with INVALID_ARGUMENT, and none of them appends to out.
TEST(ParakeetDecoderTdt, ArgumentChecks) {
    Tdt t(10);
    Frames f(t.ref.n_out());
    f.add(1, 1);
    std::vector<DecodedToken> out;
    LogCapture log;
    EXPECT_EQ(talvo::parakeet::decode_tdt(t.dec, nullptr, 1, t.ref.d_enc, 1, out),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(talvo::parakeet::decode_tdt(t.dec, f.data.data(), 0, t.ref.d_enc, 1, out),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(talvo::parakeet::decode_tdt(t.dec, f.data.data(), 1, 0, 1, out),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(talvo::parakeet::decode_tdt(t.dec, f.data.data(), 1, t.ref.d_enc - 1, 1, out),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("parakeet decoder: enc d_model mismatch (got 10, expected 11)", 3));
    EXPECT_TRUE(out.empty());
    // A thread count below 1 falls back to the default.
    EXPECT_EQ(talvo::parakeet::decode_tdt(t.dec, f.data.data(), 1, t.ref.d_enc, 0, out),
              TALVO_STATUS_OK);
    EXPECT_EQ(out.size(), 1u);
}

// Decodes with two threads and compares token, frame and duration exactly, and confidence to
// within 1e-5. The reference must report status 0 and emit at least three tokens, so the match is
// not trivial.
void compare_with_reference(const RefHead& ref, const std::vector<float>& frames, int T) {
    HeadModel model(ref);
    Decoder dec;
    ASSERT_EQ(talvo::parakeet::init_decoder(model.hp, model.w, dec), TALVO_STATUS_OK);
    std::vector<DecodedToken> out;
    ASSERT_EQ(talvo::parakeet::decode_tdt(dec, frames.data(), T, ref.d_enc, 2, out),
              TALVO_STATUS_OK);
    int status = -1;
    const std::vector<DecodedToken> want =
        talvo::test::ref_decode_tdt(ref, frames.data(), T, &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(out.size(), want.size());
    ASSERT_GE(want.size(), 3u);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(out[i].token, want[i].token) << i;
        EXPECT_EQ(out[i].frame, want[i].frame) << i;
        EXPECT_EQ(out[i].duration, want[i].duration) << i;
        EXPECT_NEAR(out[i].confidence, want[i].confidence, 1e-5) << i;
    }
}

TEST(ParakeetDecoderTdt, RandomHeadMatchesReference) {
    const int T = 24;
    // The same seeded head and frames are used for each joint activation, and max_symbols 3 limits
    // repeats on any one frame.
    for (const char* act : {"relu", "sigmoid", "tanh"}) {
        RefHead ref = talvo::test::random_transducer(talvo::parakeet::HEAD_TDT, 6, 5, 7, 8, 2,
                                                     {0, 1, 2, 3}, 11);
        ref.activation = act;
        ref.max_symbols = 3;
        compare_with_reference(ref, talvo::test::random_values(T * ref.d_enc, 99, 2.0f), T);
    }
}

// The head's weights are stored as F16 or Q8_0, while the reference uses dequantised float copies.
// Any difference therefore comes from the decode, not from rounding of the weights.
TEST(ParakeetDecoderTdt, QuantisedHeadMatchesReferenceOnDequantisedWeights) {
    const int T = 12;
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        RefHead ref = talvo::test::random_transducer(talvo::parakeet::HEAD_TDT, 32, 32, 5, 32, 1,
                                                     {0, 1, 2}, 5);
        RefHead deq = ref;
        // Only these six matrices are rounded through the type at the listed shapes. Biases and
        // the other fields keep the same float values in both heads.
        for (auto [dst, shape] : std::vector<std::pair<std::vector<float>*, std::vector<int64_t>>>{
                 {&deq.embed, {32, 5}},
                 {&deq.wx[0], {32, 128}},
                 {&deq.wh[0], {32, 128}},
                 {&deq.enc_w, {32, 32}},
                 {&deq.pred_w, {32, 32}},
                 {&deq.out_w, {32, 8}}}) {
            *dst = talvo::test::dequantised(type, shape, *dst);
        }
        HeadModel model(ref, type);
        Decoder dec;
        ASSERT_EQ(talvo::parakeet::init_decoder(model.hp, model.w, dec), TALVO_STATUS_OK);
        // The decoder's converted embedding must equal the dequantised copy bit for bit.
        EXPECT_EQ(dec.pred.embed, deq.embed);  // conversion is exact
        const std::vector<float> frames = talvo::test::random_values(T * 32, 3, 1.0f);
        std::vector<DecodedToken> out;
        ASSERT_EQ(talvo::parakeet::decode_tdt(dec, frames.data(), T, 32, 1, out), TALVO_STATUS_OK);
        const std::vector<DecodedToken> want = talvo::test::ref_decode_tdt(deq, frames.data(), T);
        ASSERT_EQ(out.size(), want.size());
        ASSERT_FALSE(want.empty());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(out[i].token, want[i].token) << i;
            EXPECT_EQ(out[i].frame, want[i].frame) << i;
            EXPECT_EQ(out[i].duration, want[i].duration) << i;
            EXPECT_NEAR(out[i].confidence, want[i].confidence, 1e-5) << i;
        }
    }
}

}  // namespace
