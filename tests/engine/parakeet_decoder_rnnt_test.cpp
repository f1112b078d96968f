// RNN-T greedy decoding, one-shot and streamed, and when the predictor runs.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "arch/parakeet/decoder.h"
#include "support/log_capture.h"
#include "support/parakeet_decoder_reference.h"

namespace {

using talvo::parakeet::DecodedToken;
using talvo::parakeet::Decoder;
using talvo::parakeet::LstmState;
using talvo::test::HeadModel;
using talvo::test::LogCapture;
using talvo::test::RefHead;

struct Head {
    explicit Head(const RefHead& r) : ref(r), model(ref) {
        EXPECT_EQ(talvo::parakeet::init_decoder(model.hp, model.w, dec), TALVO_STATUS_OK);
    }
    RefHead ref;
    HeadModel model;
    Decoder dec;
};

// Identity joint with vocabulary {0, 1, blank 2}: frame values are the logits.
std::vector<float> frames_of(const std::vector<std::vector<float>>& rows) {
    std::vector<float> out;
    for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

TEST(ParakeetDecoderRnnt, AtMostMaxSymbolsPerFrameAndBlankAdvances) {
    Head h(talvo::test::identity_joint(talvo::parakeet::HEAD_RNNT, 3, {}, 10, false));
    const std::vector<float> f = frames_of({{0, 1, 0}, {0, 0, 1}, {1, 1, 0}});
    std::vector<DecodedToken> out;
    ASSERT_EQ(talvo::parakeet::decode_rnnt(h.dec, f.data(), 3, 3, 1, out), TALVO_STATUS_OK);
    ASSERT_EQ(out.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(out[i].token, i < 10 ? 1 : 0);  // tie on frame 2 keeps token 0
        EXPECT_EQ(out[i].frame, i < 10 ? 0 : 2);
        EXPECT_EQ(out[i].duration, 1);
    }
}

TEST(ParakeetDecoderRnnt, WidthMismatch) {
    Head h(talvo::test::identity_joint(talvo::parakeet::HEAD_RNNT, 3, {}, 10, false));
    const std::vector<float> f(8, 0.0f);
    std::vector<DecodedToken> out;
    LogCapture log;
    EXPECT_EQ(talvo::parakeet::decode_rnnt(h.dec, f.data(), 2, 4, 1, out),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(
        log.contains("parakeet decoder (rnnt): enc d_model mismatch (got 4, expected 3)", 3));
}

// Hand-set predictor: Wx = Wh = 0 and saturated gates, so each accepted step
// grows the cell by about 0.02 and h follows it: h_n ~ 0.02 n after n runs
// from the zero state. joint.pred adds `gain` x h to token 0's logit.
RefHead counting_predictor(float gain) {
    RefHead r = talvo::test::identity_joint(talvo::parakeet::HEAD_RNNT, 3, {}, 10, false);
    const int H = r.hidden;
    std::fill(r.wx[0].begin(), r.wx[0].end(), 0.0f);
    std::fill(r.wh[0].begin(), r.wh[0].end(), 0.0f);
    for (int k = 0; k < H; ++k) {
        r.b[0][k] = 10.0f;          // i
        r.b[0][H + k] = 10.0f;      // f
        r.b[0][2 * H + k] = 0.02f;  // c~
        r.b[0][3 * H + k] = 10.0f;  // o
    }
    r.pred_w[0] = gain;  // row of token 0, first h component
    return r;
}

TEST(ParakeetDecoderRnnt, BlankReusesThePredictorOutput) {
    // Token 0 scores 0.1 + 10 h: 0.3 after one run, below the blank's 0.4; a
    // second run (state advanced on a blank) would lift it to 0.5.
    Head h(counting_predictor(10.0f));
    const std::vector<float> f = frames_of({{0.1f, 0, 0.4f}, {0.1f, 0, 0.4f}, {0.1f, 0, 0.4f}});
    std::vector<DecodedToken> out;
    ASSERT_EQ(talvo::parakeet::decode_rnnt(h.dec, f.data(), 3, 3, 1, out), TALVO_STATUS_OK);
    EXPECT_TRUE(out.empty());
}

TEST(ParakeetDecoderRnnt, TokenRerunsThePredictor) {
    // Token 0 scores 0.7 - 10 h: 0.5 after one run (emitted), 0.3 after the
    // second, so a, then blank forever.
    Head h(counting_predictor(-10.0f));
    const std::vector<float> f = frames_of({{0.7f, 0, 0.4f}, {0.7f, 0, 0.4f}, {0.7f, 0, 0.4f}});
    std::vector<DecodedToken> out;
    ASSERT_EQ(talvo::parakeet::decode_rnnt(h.dec, f.data(), 3, 3, 1, out), TALVO_STATUS_OK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].token, 0);
    EXPECT_EQ(out[0].frame, 0);
}

RefHead random_rnnt() {
    RefHead r = talvo::test::random_transducer(talvo::parakeet::HEAD_RNNT, 6, 5, 7, 8, 2, {}, 21);
    r.max_symbols = 10;
    r.activation = "tanh";
    return r;
}

void expect_same(const std::vector<DecodedToken>& a, const std::vector<DecodedToken>& b,
                 double conf_tol) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].token, b[i].token) << i;
        EXPECT_EQ(a[i].frame, b[i].frame) << i;
        EXPECT_EQ(a[i].duration, b[i].duration) << i;
        EXPECT_NEAR(a[i].confidence, b[i].confidence, conf_tol) << i;
    }
}

TEST(ParakeetDecoderRnnt, RandomHeadMatchesReference) {
    Head h(random_rnnt());
    const int T = 30;
    const std::vector<float> f = talvo::test::random_values(T * 6, 5, 2.0f);
    std::vector<DecodedToken> out;
    ASSERT_EQ(talvo::parakeet::decode_rnnt(h.dec, f.data(), T, 6, 2, out), TALVO_STATUS_OK);
    int status = -1;
    const auto want = talvo::test::ref_decode_rnnt(h.ref, f.data(), T, &status);
    EXPECT_EQ(status, 0);
    ASSERT_GE(want.size(), 3u);
    expect_same(out, want, 1e-5);
}

TEST(ParakeetDecoderRnnt, StreamEqualsOneShotForAnyChunking) {
    Head h(random_rnnt());
    const int T = 30, D = 6;
    const std::vector<float> f = talvo::test::random_values(T * D, 5, 2.0f);
    std::vector<DecodedToken> whole;
    ASSERT_EQ(talvo::parakeet::decode_rnnt(h.dec, f.data(), T, D, 1, whole), TALVO_STATUS_OK);
    ASSERT_GE(whole.size(), 3u);
    std::mt19937 rng(4);
    for (int trial = 0; trial < 3; ++trial) {
        LstmState state;  // wrong shape: reset on the first chunk
        int32_t last = 3;
        std::vector<DecodedToken> streamed;
        // A stream's chunks share one set of step graphs, made at the first.
        talvo::parakeet::DecoderGraphs graphs;
        const talvo::parakeet::PredictorGraph* made = nullptr;
        for (int start = 0; start < T;) {
            const int n = trial == 0 ? 1 : std::min<int>(1 + rng() % 9, T - start);
            ASSERT_EQ(talvo::parakeet::decode_rnnt_stream(h.dec, f.data() + start * D, n, D, state,
                                                          last, start, 1, streamed, &graphs),
                      TALVO_STATUS_OK);
            if (made == nullptr) made = graphs.pg.get();
            ASSERT_NE(made, nullptr);
            EXPECT_EQ(graphs.pg.get(), made);
            start += n;
        }
        expect_same(streamed, whole, 1e-6);
        ASSERT_FALSE(streamed.empty());
        EXPECT_EQ(last, streamed.back().token);
    }
}

TEST(ParakeetDecoderRnnt, StreamChecksAndCarriedState) {
    Head h(random_rnnt());
    const std::vector<float> f = talvo::test::random_values(4 * 6, 8, 2.0f);
    LstmState state;
    talvo::parakeet::reset_lstm_state(state, 2, 5);
    state.h[1][2] = 0.25f;
    int32_t last = 4;
    std::vector<DecodedToken> out;
    LogCapture log;
    EXPECT_EQ(talvo::parakeet::decode_rnnt_stream(h.dec, f.data(), 4, 5, state, last, 0, 1, out),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains(
        "parakeet decoder (rnnt-stream): enc d_model mismatch (got 5, expected 6)", 3));
    EXPECT_EQ(talvo::parakeet::decode_rnnt_stream(h.dec, nullptr, 4, 6, state, last, 0, 1, out),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(state.h[1][2], 0.25f);  // a failed chunk keeps the carried state
    EXPECT_EQ(last, 4);
    EXPECT_TRUE(out.empty());

    Head tdt(talvo::test::random_transducer(talvo::parakeet::HEAD_TDT, 6, 5, 7, 8, 2, {0, 1}, 21));
    EXPECT_EQ(talvo::parakeet::decode_rnnt_stream(tdt.dec, f.data(), 4, 6, state, last, 0, 1, out),
              TALVO_STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(
        log.contains("parakeet decoder (rnnt-stream): streaming decode requires an RNN-T "
                     "head; this model's head is not RNN-T",
                     3));

    // A carried state of another shape starts over from zeros and no token.
    LstmState odd;
    talvo::parakeet::reset_lstm_state(odd, 1, 3);
    int32_t odd_last = 2;
    std::vector<DecodedToken> from_odd, fresh;
    ASSERT_EQ(
        talvo::parakeet::decode_rnnt_stream(h.dec, f.data(), 4, 6, odd, odd_last, 7, 1, from_odd),
        TALVO_STATUS_OK);
    LstmState zero;
    talvo::parakeet::reset_lstm_state(zero, 2, 5);
    int32_t none = -1;
    ASSERT_EQ(talvo::parakeet::decode_rnnt_stream(h.dec, f.data(), 4, 6, zero, none, 7, 1, fresh),
              TALVO_STATUS_OK);
    expect_same(from_odd, fresh, 0.0);
    ASSERT_EQ(odd.h.size(), 2u);
    EXPECT_EQ(odd.h, zero.h);
    EXPECT_EQ(odd.c, zero.c);
    EXPECT_EQ(odd_last, none);
    for (const DecodedToken& t : fresh) EXPECT_GE(t.frame, 7);
}

}  // namespace
