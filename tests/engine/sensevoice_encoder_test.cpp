// sensevoice encoder graph: the prefix frames in front of the features, the
// output layout, the named layer outputs of deep stacks, and the whole tiny
// encoder against a plain-loop reference.
#include <gtest/gtest.h>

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

namespace talvo::sensevoice {
namespace {

using test::GraphHarness;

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

sanm::LayerWeights random_layer(GraphHarness& h, int64_t in, const Hparams& hp) {
    const int64_t N = hp.d_model, F = hp.d_ff, K = hp.kernel_size;
    auto norm = [&](int64_t n) {
        std::vector<float> v = h.uniform(static_cast<size_t>(n), 0.2f);
        for (float& x : v) x += 1.0f;
        return h.tensor(GGML_TYPE_F32, {n}, v);
    };
    sanm::LayerWeights w;
    w.norm1_w = norm(in);
    w.norm1_b = h.random(GGML_TYPE_F32, {in});
    w.qkv_w = h.random(GGML_TYPE_F32, {in, 3 * N});
    w.qkv_b = h.random(GGML_TYPE_F32, {3 * N});
    w.out_w = h.random(GGML_TYPE_F32, {N, N});
    w.out_b = h.random(GGML_TYPE_F32, {N});
    w.fsmn_w = h.random(GGML_TYPE_F32, {K, 1, N});
    w.norm2_w = norm(N);
    w.norm2_b = h.random(GGML_TYPE_F32, {N});
    w.ff_w1 = h.random(GGML_TYPE_F32, {N, F});
    w.ff_b1 = h.random(GGML_TYPE_F32, {F});
    w.ff_w2 = h.random(GGML_TYPE_F32, {F, N});
    w.ff_b2 = h.random(GGML_TYPE_F32, {N});
    return w;
}

Weights random_weights(GraphHarness& h, const Hparams& hp) {
    Weights w;
    const int64_t N = hp.d_model;
    w.embed = h.random(GGML_TYPE_F32, {hp.d_input, kPrefixRows}, 1.0f);
    w.first = random_layer(h, hp.d_input, hp);
    for (int i = 0; i + 1 < hp.n_blocks; ++i) w.encoders.push_back(random_layer(h, N, hp));
    w.after_norm_w = h.random(GGML_TYPE_F32, {N});
    w.after_norm_b = h.random(GGML_TYPE_F32, {N});
    for (int i = 0; i < hp.tp_blocks; ++i) w.tp_encoders.push_back(random_layer(h, N, hp));
    w.tp_norm_w = h.random(GGML_TYPE_F32, {N});
    w.tp_norm_b = h.random(GGML_TYPE_F32, {N});
    w.ctc_w = h.random(GGML_TYPE_F32, {N, hp.vocab_size});
    w.ctc_b = h.random(GGML_TYPE_F32, {hp.vocab_size});
    return w;
}

// Inputs of one graph: features, the language and text-normalisation rows,
// positions and, for batches with masks, valid lengths.
struct Feed {
    std::vector<float> features;  // B x T x D
    int32_t lid = 4, textnorm = 15;
    std::vector<int> valid;  // T_i + 4 per utterance; empty: no masks
    std::vector<float> positions;

    void upload(const EncoderGraph& g, int32_t T, int32_t B, int32_t D) {
        ggml_backend_tensor_set(g.features_in, features.data(), 0, features.size() * 4);
        const int32_t ev[2] = {1, 2};
        ggml_backend_tensor_set(g.lid_idx, &lid, 0, 4);
        ggml_backend_tensor_set(g.event_emo_idx, ev, 0, 8);
        ggml_backend_tensor_set(g.textnorm_idx, &textnorm, 0, 4);
        sinusoidal_positions(positions, D, T + kPrefixFrames);
        ggml_backend_tensor_set(g.pe_in, positions.data(), 0, positions.size() * 4);
        if (!valid.empty()) {
            key_padding_mask(g.attn_mask, valid, T + kPrefixFrames, B);
            valid_frame_mask(g.conv_mask, valid, T + kPrefixFrames, B);
        }
    }
};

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
                g = build_encoder_graph(ctx, w, hp, T, B, false);
                return std::vector<ggml_tensor*>{g.with_prefix, g.log_probs};
            },
            [&] { feed.upload(g, T, B, D); });
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(g.attn_mask, nullptr);
        EXPECT_EQ(g.log_probs, g.log_probs_out);
        EXPECT_EQ(g.log_probs->ne[0], V);
        EXPECT_EQ(g.log_probs->ne[1], T + 4);
        EXPECT_EQ(g.log_probs->ne[2], B);
        const std::vector<float> embed = h.read(w.embed);
        const int32_t rows[4] = {feed.lid, 1, 2, feed.textnorm};
        for (int32_t b = 0; b < B; ++b) {
            for (int32_t t = 0; t < T + 4; ++t) {
                for (int32_t d = 0; d < D; ++d) {
                    const float want =
                        t < 4 ? embed[static_cast<size_t>(rows[t] * D + d)]
                              : feed.features[static_cast<size_t>((b * T + t - 4) * D + d)];
                    ASSERT_EQ(out[0][static_cast<size_t>((b * (T + 4) + t) * D + d)], want)
                        << "b " << b << " t " << t << " d " << d;
                }
            }
        }
        for (int32_t f = 0; f < B * (T + 4); ++f) {
            double sum = 0.0;
            for (int32_t v = 0; v < V; ++v) sum += std::exp(out[1][static_cast<size_t>(f * V + v)]);
            EXPECT_NEAR(sum, 1.0, 1e-5) << f;
        }
    }
}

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
        ggml_init_params p = {graph_context_bytes(graph_size(hp)), nullptr, true};
        ggml_context* ctx = ggml_init(p);
        const EncoderGraph g = build_encoder_graph(ctx, w, hp, 7, 2, true);
        ASSERT_NE(g.graph, nullptr);
        auto name = [](const ggml_tensor* t) { return t != nullptr ? ggml_get_name(t) : nullptr; };
        EXPECT_STREQ(name(g.encoders_first), c.first);
        EXPECT_STREQ(name(g.encoders_mid), c.mid);
        EXPECT_STREQ(name(g.encoders_last), c.last);
        EXPECT_STREQ(name(g.tp_first), c.tp_first);
        EXPECT_STREQ(name(g.tp_mid), c.tp_mid);
        EXPECT_STREQ(name(g.tp_last), c.tp_last);
        EXPECT_NE(g.tp_norm, nullptr);
        EXPECT_NE(ggml_graph_get_tensor(g.graph, "enc.encoders0.0.out"), nullptr);
        EXPECT_NE(ggml_graph_get_tensor(g.graph, "batch.attn_pad_mask"), nullptr);
        EXPECT_NE(ggml_graph_get_tensor(g.graph, "batch.conv_pad_mask"), nullptr);
        EXPECT_LT(static_cast<size_t>(ggml_graph_n_nodes(g.graph)), graph_size(hp));
        ggml_free(ctx);
    }
    // The real model's 70 layers fit the default graph.
    EXPECT_EQ(graph_size(tiny_hparams(50, 20)), 8192u);
}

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
