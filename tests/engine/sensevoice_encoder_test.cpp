// sensevoice encoder graph: the prefix frames in front of the features, the
// output layout, the named layer outputs of deep stacks, and the whole tiny
// encoder against a plain-loop reference built on the SANM layer reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "arch/sensevoice/sensevoice.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "parallel.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"
#include "support/sanm_reference.h"

namespace talvo::sensevoice {
namespace {

using test::GraphHarness;
namespace ref = test::ref;

// Tiny sizes: d_model 8, d_input 12, vocab 12; the special ids 0, 4, 14 and 15 all index rows of
// the prefix embedding.
Hparams tiny_hparams(int32_t n_blocks = 2, int32_t tp_blocks = 1) {
    Hparams hp;
    hp.n_blocks = n_blocks;
    hp.tp_blocks = tp_blocks;
    hp.d_model = 8;
    hp.d_input = 12;
    hp.n_heads = 2;
    hp.d_ff = 16;
    hp.kernel_size = 3;
    hp.vocab_size = 12;
    hp.lang_auto = 0;
    hp.lang_en = 4;
    hp.withitn = 14;
    hp.woitn = 15;
    return hp;
}

test::SanmDims sanm_dims(const Hparams& hp) {
    return {hp.d_model, hp.n_heads, hp.d_ff, hp.kernel_size};
}

// Random weights shaped as the graph expects; the embedding has kPrefixRows rows of width d_input.
Weights random_weights(GraphHarness& h, const Hparams& hp) {
    Weights w;
    const int64_t N = hp.d_model;
    w.embed = h.random(GGML_TYPE_F32, {hp.d_input, kPrefixRows}, 1.0f);
    const test::SanmDims dims = sanm_dims(hp);
    // Only the first layer takes the d_input-wide features; every later layer works at d_model.
    w.first = test::RandomSanm(h, hp.d_input, GGML_TYPE_F32, dims).w;
    // n_blocks counts the first layer, so n_blocks 3 adds two further encoders.
    for (int i = 0; i + 1 < hp.n_blocks; ++i) {
        w.encoders.push_back(test::RandomSanm(h, N, GGML_TYPE_F32, dims).w);
    }
    w.after_norm_w = h.random(GGML_TYPE_F32, {N});
    w.after_norm_b = h.random(GGML_TYPE_F32, {N});
    for (int i = 0; i < hp.tp_blocks; ++i) {
        w.tp_encoders.push_back(test::RandomSanm(h, N, GGML_TYPE_F32, dims).w);
    }
    w.tp_norm_w = h.random(GGML_TYPE_F32, {N});
    w.tp_norm_b = h.random(GGML_TYPE_F32, {N});
    w.ctc_w = h.random(GGML_TYPE_F32, {N, hp.vocab_size});
    w.ctc_b = h.random(GGML_TYPE_F32, {hp.vocab_size});
    return w;
}

// Inputs of one graph: features, the language and text-normalisation rows,
// positions and, for batches with masks, valid lengths.
struct Feed {
    // Row-major: feature d of frame t in utterance b sits at (b × T + t) × D + d.
    std::vector<float> features;  // B x T x D
    // Defaults are the English row (lang_en 4) and the text-normalisation row 15 (woitn).
    int32_t lid = 4, textnorm = 15;
    std::vector<int> valid;  // T_i + 4 per utterance; empty: no masks
    std::vector<float> positions;

    // Must run after the graph is built, because it writes into the graph's input tensors; byte
    // counts are 4 per float or int32.
    void upload(const EncoderGraph& g, int32_t T, int32_t B, int32_t D) {
        ggml_backend_tensor_set(g.features_in, features.data(), 0, features.size() * 4);
        // Event and emotion always use prefix rows 1 and 2.
        const int32_t ev[2] = {1, 2};
        ggml_backend_tensor_set(g.lid_idx, &lid, 0, 4);
        ggml_backend_tensor_set(g.event_emo_idx, ev, 0, 8);
        ggml_backend_tensor_set(g.textnorm_idx, &textnorm, 0, 4);
        // Positions cover the prefix frames too; they are kept in the Feed so that reference()
        // adds the very same values.
        sinusoidal_positions(positions, D, T + kPrefixFrames);
        ggml_backend_tensor_set(g.pe_in, positions.data(), 0, positions.size() * 4);
        // Masks are filled only when lengths are given, which must match a graph built with masks
        // on.
        if (!valid.empty()) {
            key_padding_mask(g.attn_mask, valid, T + kPrefixFrames, B);
            valid_frame_mask(g.conv_mask, valid, T + kPrefixFrames, B);
        }
    }
};

// For B of 1 and 3, checks that four prefix rows precede each utterance's features and that each
// output frame's log-probabilities sum to one.
TEST(SenseVoiceEncoder, PrefixRowsThenFeaturesAndNormalisedLogProbs) {
    const Hparams hp = tiny_hparams();
    const int32_t T = 5, D = hp.d_input, V = hp.vocab_size;
    for (int32_t B : {1, 3}) {
        SCOPED_TRACE(B);
        GraphHarness h;
        const Weights w = random_weights(h, hp);
        Feed feed;
        feed.features = h.uniform(static_cast<size_t>(B * T * D), 2.0f);
        EncoderGraph g;
        const auto out = h.run(
            [&](ggml_context* ctx, ggml_cgraph*) {
                // Built without masks, so attn_mask must come back null.
                g = build_encoder_graph(ctx, w, hp, T, B, false);
                return std::vector<ggml_tensor*>{g.with_prefix, g.log_probs};
            },
            [&] { feed.upload(g, T, B, D); });
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(g.attn_mask, nullptr);
        EXPECT_EQ(g.log_probs, g.log_probs_out);
        // Output is V wide, T + 4 frames long and B deep.
        EXPECT_EQ(g.log_probs->ne[0], V);
        EXPECT_EQ(g.log_probs->ne[1], T + 4);
        EXPECT_EQ(g.log_probs->ne[2], B);
        const std::vector<float> embed = h.read(w.embed);
        // Prefix order: language, event, emotion, text normalisation.
        const int32_t rows[4] = {feed.lid, 1, 2, feed.textnorm};
        for (int32_t b = 0; b < B; ++b) {
            for (int32_t t = 0; t < T + 4; ++t) {
                for (int32_t d = 0; d < D; ++d) {
                    // The prefix rows are the same for every utterance; from t = 4 on, frame t
                    // holds feature frame t − 4, so b = 1, t = 4 reads features[(5 + 0) × 12 + d].
                    const float want =
                        t < 4 ? embed[static_cast<size_t>(rows[t] * D + d)]
                              : feed.features[static_cast<size_t>((b * T + t - 4) * D + d)];
                    // Exact equality, since the prefix step only copies values.
                    ASSERT_EQ(out[0][static_cast<size_t>((b * (T + 4) + t) * D + d)], want)
                        << "b " << b << " t " << t << " d " << d;
                }
            }
        }
        // exp of a log-softmax row must sum to one, checked for each of the B × (T + 4) frames.
        for (int32_t f = 0; f < B * (T + 4); ++f) {
            double sum = 0.0;
            for (int32_t v = 0; v < V; ++v) sum += std::exp(out[1][static_cast<size_t>(f * V + v)]);
            EXPECT_NEAR(sum, 1.0, 1e-5) << f;
        }
    }
}

// The encoder from its definition: prefix rows and features, scaled, plus
// positions; the SANM stacks with their norms; the head's log-softmax.
ref::Array reference(GraphHarness& h, const Weights& w, const Hparams& hp, const Feed& feed,
                     int32_t T, int32_t B) {
    const int64_t D = hp.d_input, Tp = T + kPrefixFrames;
    const ref::Array embed = h.read_array(w.embed);
    const int32_t rows[4] = {feed.lid, 1, 2, feed.textnorm};
    ref::Array x({D, Tp, B, 1});
    // Prefix rows and features are both scaled by √d_model (√8 ≈ 2.83) before positions are added.
    const double scale = std::sqrt(static_cast<double>(hp.d_model));
    for (int64_t b = 0; b < B; ++b)
        for (int64_t t = 0; t < Tp; ++t)
            for (int64_t d = 0; d < D; ++d) {
                const double v = t < 4
                                     ? embed.at(d, rows[t])
                                     : feed.features[static_cast<size_t>((b * T + t - 4) * D + d)];
                x.at(d, t, b) = v * scale + feed.positions[static_cast<size_t>(t * D + d)];
            }
    ref::Array am, fm;
    const bool masks = !feed.valid.empty();
    // Validity counts the prefix: an utterance of 3 frames has valid length 7 of Tp; attention
    // gets an additive −1e30 on later keys, and the frame mask zeroes later frames.
    if (masks) {
        am = ref::Array({Tp, 1, 1, B});
        fm = ref::Array({1, Tp, B, 1});
        for (int64_t b = 0; b < B; ++b)
            for (int64_t t = 0; t < Tp; ++t) {
                const bool valid = t < feed.valid[static_cast<size_t>(b)];
                am.at(t, 0, 0, b) = valid ? 0.0 : -1e30;
                fm.at(0, t, b) = valid ? 1.0 : 0.0;
            }
    }
    const test::SanmDims dims = sanm_dims(hp);
    // The first flag marks the layer that takes d_input-wide input; masks are passed only when
    // lengths were given.
    auto layer = [&](const sanm::LayerWeights& lw, const ref::Array& in, bool first) {
        return ref::sanm_layer(h, dims, lw, in, masks ? &am : nullptr, masks ? &fm : nullptr,
                               first);
    };
    // Layer norm with eps 1e-12 and the graph's own weight and bias.
    auto norm = [&](const ref::Array& in, ggml_tensor* wt, ggml_tensor* bt) {
        const ref::Array nw = h.read_array(wt), nb = h.read_array(bt);
        return ref::layer_norm(in, &nw, &nb, 1e-12);
    };
    // Same order as the graph: first layer, further encoders, after_norm, tp stack, tp_norm.
    x = layer(w.first, x, true);
    for (const sanm::LayerWeights& lw : w.encoders) x = layer(lw, x, false);
    x = norm(x, w.after_norm_w, w.after_norm_b);
    for (const sanm::LayerWeights& lw : w.tp_encoders) x = layer(lw, x, false);
    x = norm(x, w.tp_norm_w, w.tp_norm_b);
    // CTC head as matmul plus bias, then softmax, with the log taken afterwards to compare against
    // log_probs.
    ref::Array p =
        ref::softmax(ref::add_bias(ref::matmul(h.read_array(w.ctc_w), x), h.read_array(w.ctc_b)));
    for (double& v : p.v) v = std::log(v);
    return p;
}

TEST(SenseVoiceEncoder, MatchesThePlainLoopReference) {
    const Hparams hp = tiny_hparams(3, 2);
    const int32_t D = hp.d_input;
    const struct {
        const char* what;
        std::vector<int32_t> frames;  // per utterance; unequal lengths take the masked path
        test::Tol tol;                // unmasked attention keeps K and V in F16
    } cases[] = {
        {"single", {6}, test::Tol::F16},
        {"equal lengths", {5, 5}, test::Tol::F16},
        {"masked", {6, 3, 4}, test::Tol::F32},
    };
    // Each case builds its own harness and weights, so the cases share no state.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GraphHarness h;
        const Weights w = random_weights(h, hp);
        const int32_t B = static_cast<int32_t>(c.frames.size());
        // T is the longest utterance; shorter ones are padded with random features that the masks
        // must hide.
        const int32_t T = *std::max_element(c.frames.begin(), c.frames.end());
        // Masks are used only in the F32 case, the one with unequal lengths.
        const bool masks = c.tol == test::Tol::F32;
        Feed feed;
        feed.lid = 0;  // the automatic language row
        // The text-normalisation row 14 (withitn), in place of the default 15.
        feed.textnorm = 14;
        feed.features = h.uniform(static_cast<size_t>(B * T * D), 2.0f);
        if (masks) {
            // Valid lengths include the four prefix frames.
            for (int32_t f : c.frames) feed.valid.push_back(f + kPrefixFrames);
        }
        EncoderGraph g;
        const std::vector<float> got = h.run1(
            [&](ggml_context* ctx, ggml_cgraph*) {
                g = build_encoder_graph(ctx, w, hp, T, B, masks);
                return g.log_probs;
            },
            [&] { feed.upload(g, T, B, D); });
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(g.attn_mask != nullptr, masks);
        // The tolerance follows the case: looser when attention keeps K and V in F16.
        EXPECT_TRUE(test::all_close(got, reference(h, w, hp, feed, T, B).v, c.tol));
    }
}

// Across these cases the middle layer index is the stack size / 2: 49 further encoders give 24, 20
// tp layers give 10, and 2 give 1, so mid and last coincide.
TEST(SenseVoiceEncoder, DeepStacksNameFirstMiddleAndLast) {
    const struct {
        int32_t n_blocks, tp_blocks;
        const char *first, *mid, *last, *tp_first, *tp_mid, *tp_last;
    } cases[] = {
        {50, 20, "enc.encoders.0.out", "enc.encoders.24.out", "enc.encoders.48.out",
         "enc.tp_encoders.0.out", "enc.tp_encoders.10.out", "enc.tp_encoders.19.out"},
        {3, 0, "enc.encoders.0.out", "enc.encoders.1.out", "enc.encoders.1.out", nullptr, nullptr,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n_blocks);
        GraphHarness h;
        const Hparams hp = tiny_hparams(c.n_blocks, c.tp_blocks);
        const Weights w = random_weights(h, hp);
        // no_alloc context sized by graph_size: tensors carry metadata only, enough to build and
        // inspect the graph.
        ggml_init_params p = {graph_context_bytes(graph_size(hp)), nullptr, true};
        ggml_context* ctx = ggml_init(p);
        const EncoderGraph g = build_encoder_graph(ctx, w, hp, 7, 2, true);
        ASSERT_NE(g.graph, nullptr);
        // Maps a null tensor to nullptr, so EXPECT_STREQ can check that absent stages stay null.
        auto name = [](const ggml_tensor* t) { return t != nullptr ? ggml_get_name(t) : nullptr; };
        EXPECT_STREQ(name(g.encoders_first), c.first);
        EXPECT_STREQ(name(g.encoders_mid), c.mid);
        EXPECT_STREQ(name(g.encoders_last), c.last);
        EXPECT_STREQ(name(g.tp_first), c.tp_first);
        EXPECT_STREQ(name(g.tp_mid), c.tp_mid);
        EXPECT_STREQ(name(g.tp_last), c.tp_last);
        // tp_norm exists even with zero tp blocks.
        EXPECT_NE(g.tp_norm, nullptr);
        EXPECT_NE(ggml_graph_get_tensor(g.graph, "enc.encoders0.0.out"), nullptr);
        EXPECT_NE(ggml_graph_get_tensor(g.graph, "batch.attn_pad_mask"), nullptr);
        EXPECT_NE(ggml_graph_get_tensor(g.graph, "batch.conv_pad_mask"), nullptr);
        // The built graph must stay under the size reserved for it.
        EXPECT_LT(static_cast<size_t>(ggml_graph_n_nodes(g.graph)), graph_size(hp));
        ggml_free(ctx);
    }
    // The real model's 70 layers fit the default graph.
    EXPECT_EQ(graph_size(tiny_hparams(50, 20)), 8192u);
}

// A null context logs its arguments at error level; zero frames or zero utterances yield an empty
// EncoderGraph.
TEST(SenseVoiceEncoder, InvalidArguments) {
    GraphHarness h;
    const Hparams hp = tiny_hparams();
    const Weights w = random_weights(h, hp);
    test::LogCapture log;
    EXPECT_EQ(build_encoder_graph(nullptr, w, hp, 4, 1, false).graph, nullptr);
    EXPECT_TRUE(log.contains("sensevoice encoder: invalid arg (ctx=", TALVO_LOG_ERROR));
    EXPECT_TRUE(log.contains("n_lfr_frames=4, n_batch=1)", TALVO_LOG_ERROR));
    for (auto [T, B] : {std::pair{0, 1}, std::pair{3, 0}}) {
        const EncoderGraph g = build_encoder_graph(h.scratch(), w, hp, T, B, false);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_EQ(g.features_in, nullptr);
        EXPECT_EQ(g.log_probs, nullptr);
    }
}

}  // namespace
}  // namespace talvo::sensevoice
