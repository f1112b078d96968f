// gigaam host decoders: the LSTM cell against a double-precision cell, the
// chunked transducer decode against a plain unchunked greedy reference, the
// per-frame cap, ties, greedy CTC collapse and checks, and the stored result.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/gigaam/decoder.h"
#include "arch/gigaam/model.h"
#include "platform/blas.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_gigaam.h"

namespace talvo::gigaam {
namespace {

// Checks the gigaam host decoders against plain double-precision references that follow the greedy
// rules step by step. random_rnnt builds small random transducer weights, and cell plus
// reference_rnnt replay the greedy search one joint evaluation at a time; the decode_rnnt results
// must match them id for id and frame for frame. Ctc builds an identity head, so each one-hot
// encoder row picks a chosen class and the expected CTC collapse can be written out directly. The
// GigaamDecodeResult fixture loads a tiny CTC model, replaces its host head after init_context,
// and checks the tokens, times and texts that decode() stores on the session.
std::vector<float> uniform(std::mt19937& rng, size_t n, float scale) {
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Keeps the sizes and the weights together, so the decoder under test and the reference read the
// same dimensions.
struct Rnnt {
    GigaamHparams hp;
    HostDecoderWeights w;
};

// The defaults give an encoder width of 8, which is why the tests size enc as T*8. pred_vocab and
// joint_classes are both V, and the reference treats the last class, V-1, as blank.
Rnnt random_rnnt(uint32_t seed, int32_t D = 8, int32_t H = 5, int32_t J = 7, int32_t V = 6) {
    std::mt19937 rng(seed);
    Rnnt r;
    r.hp.head_kind = HEAD_RNNT;
    r.hp.d_model = D;
    r.hp.pred_hidden = H;
    // Only one layer, because reference_rnnt only reads lstm[0].
    r.hp.pred_layers = 1;
    r.hp.pred_vocab = V;
    r.hp.joint_hidden = J;
    r.hp.joint_classes = V;
    const size_t d = static_cast<size_t>(D), h = static_cast<size_t>(H), j = static_cast<size_t>(J),
                 v = static_cast<size_t>(V);
    // V rows of H floats; the reference copies row k, starting at k*H, as the next predictor input
    // after it emits id k.
    r.w.embed = uniform(rng, v * h, 1.0f);
    // Fields in the order wx, wh, bias. Each matrix is 4H by H with one row per gate unit, and the
    // bias has 4H entries, matching how cell indexes them.
    r.w.lstm.push_back(
        {uniform(rng, 4 * h * h, 0.8f), uniform(rng, 4 * h * h, 0.8f), uniform(rng, 4 * h, 0.5f)});
    r.w.joint_enc_w = uniform(rng, j * d, 0.8f);
    r.w.joint_enc_b = uniform(rng, j, 0.3f);
    r.w.joint_pred_w = uniform(rng, j * h, 0.8f);
    r.w.joint_pred_b = uniform(rng, j, 0.3f);
    // Row-major V by J matrix, read as joint_out_w[v*J + j].
    r.w.joint_out_w = uniform(rng, v * j, 1.0f);
    r.w.joint_out_b = uniform(rng, v, 0.3f);
    return r;
}

// A plain LSTM cell in double precision.
void cell(const HostLstm& l, const std::vector<float>& x, std::vector<double>& h,
          std::vector<double>& c) {
    // h and c are both input and output. All gates are computed from the old h before either
    // vector is overwritten.
    const size_t H = h.size();
    std::vector<double> g(4 * H);
    // Pre-activation g = bias + Wx x + Wh h. The input x also has H entries, so both matrices use
    // the row stride H.
    for (size_t r = 0; r < 4 * H; ++r) {
        double s = l.bias[r];
        for (size_t k = 0; k < H; ++k) s += l.wx[r * H + k] * x[k] + l.wh[r * H + k] * h[k];
        g[r] = s;
    }
    auto sig = [](double z) { return 1.0 / (1.0 + std::exp(-z)); };
    for (size_t k = 0; k < H; ++k) {
        // The gate blocks are input [0,H), forget [H,2H), candidate [2H,3H) and output [3H,4H). c
        // is updated first because h uses the new cell state.
        c[k] = sig(g[H + k]) * c[k] + sig(g[k]) * std::tanh(g[2 * H + k]);
        h[k] = sig(g[3 * H + k]) * std::tanh(c[k]);
    }
}

// The strict > keeps the first maximum, so ties go to the lowest index, which is the tie rule the
// later tests expect. An empty vector yields 0.
int32_t argmax(const std::vector<double>& v) {
    int32_t best = 0;
    for (size_t k = 1; k < v.size(); ++k) {
        if (v[k] > v[static_cast<size_t>(best)]) best = static_cast<int32_t>(k);
    }
    return best;
}

// Greedy transducer decoding frame by frame, one joint at a time.
void reference_rnnt(const Rnnt& r, const std::vector<float>& enc, int32_t T, int32_t max_symbols,
                    std::vector<int32_t>& ids, std::vector<int32_t>& frames) {
    const size_t D = static_cast<size_t>(r.hp.d_model), H = static_cast<size_t>(r.hp.pred_hidden),
                 J = static_cast<size_t>(r.hp.joint_hidden),
                 V = static_cast<size_t>(r.hp.joint_classes);
    const HostDecoderWeights& w = r.w;
    // h and c hold the committed predictor state. hc and cc hold the candidate state after feeding
    // x, and they are committed only when a non-blank symbol is emitted.
    std::vector<double> h(H, 0.0), c(H, 0.0), hc, cc;
    // The first predictor step gets an all-zero input instead of an embedding row.
    std::vector<float> x(H, 0.0f);
    // Always starts from the committed state, so emitting a blank never moves the predictor.
    auto advance = [&]() {
        hc = h;
        cc = c;
        cell(w.lstm[0], x, hc, cc);
    };
    // Primes the predictor once before the first frame, so the first joint already has a
    // prediction vector.
    advance();
    for (int32_t t = 0; t < T; ++t) {
        // Evaluates the joint on frame t again and again. n counts the symbols emitted on this
        // frame.
        for (int32_t n = 0;;) {
            std::vector<double> hid(J), logits(V);
            for (size_t j = 0; j < J; ++j) {
                double e = w.joint_enc_b[j], p = w.joint_pred_b[j];
                for (size_t k = 0; k < D; ++k)
                    e += w.joint_enc_w[j * D + k] * enc[static_cast<size_t>(t) * D + k];
                for (size_t k = 0; k < H; ++k) p += w.joint_pred_w[j * H + k] * hc[k];
                // The joint hidden layer is ReLU of the encoder projection plus the prediction
                // projection.
                hid[j] = std::max(e + p, 0.0);
            }
            for (size_t v = 0; v < V; ++v) {
                double s = w.joint_out_b[v];
                for (size_t j = 0; j < J; ++j) s += w.joint_out_w[v * J + j] * hid[j];
                logits[v] = s;
            }
            const int32_t k = argmax(logits);
            // A blank ends the frame and leaves h, c and x unchanged.
            if (k == static_cast<int32_t>(V) - 1) break;
            ids.push_back(k);
            frames.push_back(t);
            // Commits the candidate state, loads embedding row k as the next input, and recomputes
            // the candidate.
            h = hc;
            c = cc;
            std::copy_n(w.embed.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(k) * H),
                        H, x.begin());
            advance();
            // The per-frame cap: after max_symbols emissions the decoder moves to the next frame
            // even if the next symbol would not be blank. With a cap of 10, a frame yields at most
            // 10 ids.
            if (++n == max_symbols) break;
        }
    }
}

// The decoders accumulate into bias copies (beta 1) and project with
// row-major weights; both orientations against a plain loop.
TEST(GigaamDecoder, SgemvAsTheDecodersUseIt) {
    std::mt19937 rng(4);
    // With n = 5 and lda = 6, each row is padded by one float, so a can hold 7*6 = 42 floats. An
    // implementation that assumed lda == n would read the wrong elements.
    const int m = 7, n = 5, lda = 6;  // a row stride beyond the row
    const std::vector<float> a = uniform(rng, m * lda, 1.0f);
    for (bool trans : {false, true}) {
        for (auto [alpha, beta] :
             {std::pair{1.0f, 1.0f}, std::pair{0.5f, 0.0f}, std::pair{-2.0f, 0.25f}}) {
            // m and n describe A. Without trans, y has m = 7 entries and x has n = 5; with trans
            // the two lengths swap.
            const int nx = trans ? m : n, ny = trans ? n : m;
            const std::vector<float> x = uniform(rng, static_cast<size_t>(nx), 1.0f);
            std::vector<float> y = uniform(rng, static_cast<size_t>(ny), 1.0f);
            // want starts as a copy of y, so the beta term scales the original y. The beta 0 case
            // checks that the old y is dropped.
            std::vector<double> want(y.begin(), y.end());
            for (int i = 0; i < ny; ++i) {
                double s = 0.0;
                for (int k = 0; k < nx; ++k) {
                    // The transposed read walks column i of A, a[k*lda + i]; the plain read walks
                    // row i.
                    s += static_cast<double>(trans ? a[static_cast<size_t>(k * lda + i)]
                                                   : a[static_cast<size_t>(i * lda + k)]) *
                         x[static_cast<size_t>(k)];
                }
                // y = alpha * op(A) x + beta * y, accumulated in double.
                want[static_cast<size_t>(i)] = alpha * s + beta * want[static_cast<size_t>(i)];
            }
            platform::sgemv(trans, m, n, alpha, a.data(), lda, x.data(), beta, y.data());
            for (int i = 0; i < ny; ++i)
                EXPECT_NEAR(y[static_cast<size_t>(i)], want[static_cast<size_t>(i)], 1e-5);
        }
    }
}

TEST(GigaamDecoder, LstmStepMatchesDoubleCell) {
    std::mt19937 rng(11);
    const int32_t H = 3;
    // With H = 3, each weight matrix has 4*3*3 = 36 floats and the bias has 4*3 = 12.
    HostLstm l{uniform(rng, 36, 1.0f), uniform(rng, 36, 1.0f), uniform(rng, 12, 1.0f)};
    const std::vector<float> x = uniform(rng, 3, 1.0f), h = uniform(rng, 3, 1.0f),
                             c = uniform(rng, 3, 1.0f);
    // gates is scratch space of 4H floats for lstm_step.
    std::vector<float> h2(3), c2(3), gates(12);
    lstm_step(x.data(), h.data(), c.data(), l.wx.data(), l.wh.data(), l.bias.data(), H, h2.data(),
              c2.data(), gates.data());
    // The reference widens the same float inputs to double, so the 1e-6 tolerance only covers
    // float rounding inside lstm_step.
    std::vector<double> hd(h.begin(), h.end()), cd(c.begin(), c.end());
    cell(l, x, hd, cd);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(h2[k], hd[k], 1e-6);
        EXPECT_NEAR(c2[k], cd[k], 1e-6);
    }
}

TEST(GigaamDecoder, ChunkedTransducerMatchesPlainGreedy) {
    // Lengths run from a single frame up to 100 and include 31, 32 and 33, so the chunked decode
    // is compared over many frame counts.
    for (int32_t T : {1, 31, 32, 33, 70, 100}) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << "T=" << T << " seed=" << seed);
            Rnnt r = random_rnnt(seed);
            // Seed 3 leans towards one symbol so the per-frame cap is reached.
            if (seed == 3) r.w.joint_out_b[2] += 2.5f;
            std::mt19937 rng(seed + 100);
            // The width 8 matches the default d_model from random_rnnt.
            const std::vector<float> enc = uniform(rng, static_cast<size_t>(T) * 8, 1.0f);
            std::vector<int32_t> ids, frames, want_ids, want_frames;
            ASSERT_EQ(decode_rnnt(r.w, r.hp, enc.data(), T, 10, ids, frames), TALVO_STATUS_OK);
            reference_rnnt(r, enc, T, 10, want_ids, want_frames);
            EXPECT_EQ(ids, want_ids);
            EXPECT_EQ(frames, want_frames);
            // The seed 3 case must emit something, or the check on the biased weights would
            // compare two empty outputs.
            EXPECT_FALSE(want_ids.empty() && seed == 3);
        }
    }
}

TEST(GigaamDecoder, TenSymbolsPerFrameAtMost) {
    Rnnt r = random_rnnt(5);
    // With zero output weights the logits equal the output bias, whatever the encoder and
    // predictor values are. Id 3 with bias 1 therefore beats blank, id 5 with bias 0, on every
    // evaluation.
    std::fill(r.w.joint_out_w.begin(), r.w.joint_out_w.end(), 0.0f);
    std::fill(r.w.joint_out_b.begin(), r.w.joint_out_b.end(), 0.0f);
    r.w.joint_out_b[3] = 1.0f;
    const int32_t T = 4;
    const std::vector<float> enc(static_cast<size_t>(T) * 8, 0.1f);
    std::vector<int32_t> ids, frames;
    ASSERT_EQ(decode_rnnt(r.w, r.hp, enc.data(), T, 10, ids, frames), TALVO_STATUS_OK);
    // 4 frames at the cap of 10 gives 40 ids.
    ASSERT_EQ(ids.size(), 40u);
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(ids[i], 3);
        // i/10 maps ids 0 to 9 to frame 0, ids 10 to 19 to frame 1, and so on.
        EXPECT_EQ(frames[i], static_cast<int32_t>(i / 10));
    }
    // Equal logits everywhere: the lowest id wins.
    r.w.joint_out_b[3] = 0.0f;
    ASSERT_EQ(decode_rnnt(r.w, r.hp, enc.data(), 1, 10, ids, frames), TALVO_STATUS_OK);
    // ids still held 40 entries from the previous call, so this expectation needs decode_rnnt to
    // replace the output rather than append to it.
    EXPECT_EQ(ids, std::vector<int32_t>(10, 0));
}

TEST(GigaamDecoder, TransducerRefusesMisSizedHostWeights) {
    const std::vector<float> enc(8, 0.1f);
    std::vector<int32_t> ids, frames;
    Rnnt r = random_rnnt(6);
    // An empty output bias no longer matches joint_classes.
    r.w.joint_out_b.clear();
    test::LogCapture log;
    EXPECT_EQ(decode_rnnt(r.w, r.hp, enc.data(), 1, 10, ids, frames),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("gigaam decoder (rnnt): host weights do not match the model sizes"));
    r = random_rnnt(6);
    // No LSTM layer, although the hparams ask for one.
    r.w.lstm.clear();
    EXPECT_EQ(decode_rnnt(r.w, r.hp, enc.data(), 1, 10, ids, frames),
              TALVO_STATUS_INVALID_ARGUMENT);
    // Fresh, correctly sized weights with r.hp, which the lstm clearing left untouched, isolate
    // the rejection of T = 0.
    EXPECT_EQ(decode_rnnt(random_rnnt(6).w, r.hp, enc.data(), 0, 10, ids, frames),
              TALVO_STATUS_INVALID_ARGUMENT);
}

// One-hot encoder rows picking a class through an identity head.
struct Ctc {
    GigaamHparams hp;
    HostDecoderWeights w;
    Ctc() {
        hp.head_kind = HEAD_CTC;
        hp.d_model = 4;
        hp.head_classes = 4;  // blank = 3
        w.ctc_w.assign(16, 0.0f);
        // A diagonal of 5 makes each logit 5 times the encoder value, so a one-hot row gives logit
        // 5 at the chosen class and 0 everywhere else.
        for (size_t k = 0; k < 4; ++k) w.ctc_w[k * 4 + k] = 5.0f;
        w.ctc_b.assign(4, 0.0f);
    }
    // Builds T rows of 4 floats, each one-hot at the requested class.
    std::vector<float> rows(const std::vector<int32_t>& best) const {
        std::vector<float> enc(best.size() * 4, 0.0f);
        for (size_t t = 0; t < best.size(); ++t) enc[t * 4 + static_cast<size_t>(best[t])] = 1.0f;
        return enc;
    }
};

TEST(GigaamDecoder, CtcCollapsesRepeatsAndBlanks) {
    Ctc c;
    // Run 1,1 collapses to one id at frame 0. The blank at frame 2 separates it from the 1 at
    // frame 3, which counts as a new token. Run 2,2 collapses to frame 4. frames records the first
    // frame of each run.
    const std::vector<float> enc = c.rows({1, 1, 3, 1, 2, 2});
    std::vector<int32_t> ids, frames;
    ASSERT_EQ(decode_ctc(c.w, c.hp, enc.data(), 6, ids, frames), TALVO_STATUS_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 1, 2}));
    EXPECT_EQ(frames, (std::vector<int32_t>{0, 3, 4}));
    // Ties resolve to the lower id.
    const std::vector<float> zeros(4, 0.0f);
    ASSERT_EQ(decode_ctc(c.w, c.hp, zeros.data(), 1, ids, frames), TALVO_STATUS_OK);
    // All-zero logits make class 0, which is not blank, win the tie.
    EXPECT_EQ(ids, std::vector<int32_t>{0});
}

TEST(GigaamDecoder, CtcChecks) {
    Ctc c;
    const std::vector<float> enc = c.rows({1});
    std::vector<int32_t> ids, frames;
    // A frame count of zero is rejected.
    EXPECT_EQ(decode_ctc(c.w, c.hp, enc.data(), 0, ids, frames), TALVO_STATUS_INVALID_ARGUMENT);
    // A null encoder pointer is rejected.
    EXPECT_EQ(decode_ctc(c.w, c.hp, nullptr, 1, ids, frames), TALVO_STATUS_INVALID_ARGUMENT);
    // Leaves 3 biases for 4 classes. The logged message reports both the actual and the expected
    // size of each head tensor.
    c.w.ctc_b.pop_back();
    test::LogCapture log;
    EXPECT_EQ(decode_ctc(c.w, c.hp, enc.data(), 1, ids, frames), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(
        log.contains("gigaam decoder (ctc): host head shape mismatch (ctc_w=16 expected=16, "
                     "ctc_b=3 expected=4)",
                     TALVO_LOG_ERROR))
        << log.dump();
}

// The stored result of decode() on a CTC model with a hand-made head.
class GigaamDecodeResult : public testing::Test {
protected:
    void SetUp() override {
        // The five token pieces take ids 0 to 4. The head built below has 6 classes, and the tests
        // use class 5 as blank.
        test::TinyGigaam m;
        m.head = "ctc";
        m.tokens = {
            "\xE2\x96\x81"
            "a",
            "b",
            "\xE2\x96\x81\xE2\x96\x81"
            "c",
            "d", "e"};
        talvo_model* raw = nullptr;
        ASSERT_EQ(test::load_gigaam(m.write(dir.file("m.gguf")), &raw), TALVO_STATUS_OK);
        model.reset(static_cast<GigaamModel*>(raw));
        talvo_session* s = nullptr;
        ASSERT_EQ(init_context(model.get(), nullptr, &s), TALVO_STATUS_OK);
        session.reset(static_cast<GigaamSession*>(s));
        // Identity-like head over the first 6 encoder channels.
        model->host.ctc_w.assign(48, 0.0f);
        for (size_t k = 0; k < 6; ++k) model->host.ctc_w[k * 8 + k] = 5.0f;
        model->host.ctc_b.assign(6, 0.0f);
    }
    // Encoder rows whose best class is the given id.
    std::vector<float> rows(const std::vector<int32_t>& best) {
        // Each row has the model's 8 channels and is one-hot at the requested class.
        std::vector<float> enc(best.size() * 8, 0.0f);
        for (size_t t = 0; t < best.size(); ++t) enc[t * 8 + static_cast<size_t>(best[t])] = 1.0f;
        return enc;
    }
    test::TempDir dir;
    std::unique_ptr<GigaamModel> model;
    struct Free {
        void operator()(GigaamSession* s) const { talvo_session_free(s); }
    };
    std::unique_ptr<GigaamSession, Free> session;
};

TEST_F(GigaamDecodeResult, TokenTimesAndTexts) {
    // 30 frames are all blank except frame 25, which carries id 0, so exactly one token comes out.
    std::vector<int32_t> best(30, 5);
    best[25] = 0;
    const std::vector<float> enc = rows(best);
    ASSERT_EQ(decode(*session, *model, enc.data(), 30, 8, -1), TALVO_STATUS_OK);
    ASSERT_EQ(session->tokens.size(), 1u);
    const TokenEntry& t = session->tokens[0];
    EXPECT_EQ(t.id, 0);
    EXPECT_EQ(t.piece,
              "\xE2\x96\x81"
              "a");
    // 25 frames at 40 ms give 1000 ms. The token ends one frame later, at 1040 ms.
    EXPECT_EQ(t.t0_ms, 1000);
    EXPECT_EQ(t.t1_ms, 1040);
    EXPECT_EQ(t.word, -1);
    EXPECT_EQ(session->raw_text, " a");
    EXPECT_EQ(session->text, "a");
    EXPECT_EQ(session->returned_timestamps, 4);
    EXPECT_EQ(session->has_result, 1);
    EXPECT_TRUE(session->words.empty());
    EXPECT_TRUE(session->segments.empty());

    // Ids 2 and 1 differ, so no collapse happens and both tokens are kept in order.
    const std::vector<float> two = rows({2, 1});
    ASSERT_EQ(decode(*session, *model, two.data(), 2, 8, -1), TALVO_STATUS_OK);
    EXPECT_EQ(session->raw_text, "  cb");
    EXPECT_EQ(session->text, " cb");
}

TEST_F(GigaamDecodeResult, AllBlankIsAnEmptyMarkedResult) {
    // Every frame is class 5, so nothing is emitted.
    const std::vector<float> enc = rows({5, 5, 5});
    ASSERT_EQ(decode(*session, *model, enc.data(), 3, 8, -1), TALVO_STATUS_OK);
    EXPECT_TRUE(session->tokens.empty());
    EXPECT_EQ(session->text, "");
    EXPECT_EQ(session->raw_text, "");
    // An empty decode is still marked as a stored result.
    EXPECT_EQ(session->has_result, 1);
}

}  // namespace
}  // namespace talvo::gigaam
