/*
 * Checks the moonshine encoder in four ways: the stem length arithmetic and the rotary width and
 * head padding helpers as plain numbers, the whole encoder graph against a plain-loop reference
 * with flash and softmax attention, padded heads against the unpadded reference, and the gated
 * feed-forward op on its own. TinyEncoder draws random harness weights and keeps a copy of each as
 * a reference array, so the graph run and the reference run read identical values. The refusal
 * test checks both the graph results and the error lines written to the log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/moonshine/encoder.h"
#include "graph/rotary_decoder.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"
#include "support/moonshine_reference.h"

namespace {

using talvo::test::GraphHarness;
using talvo::test::LogCapture;
using talvo::test::Tol;
namespace ms = talvo::moonshine;
namespace ref = talvo::test::ref;

// Stem kernels 4, 3 and 3 with strides 4, 2 and 2; every other field keeps its default.
ms::Hparams stem_hparams() {
    ms::Hparams hp;
    hp.stem_kernel_sizes = {4, 3, 3};
    hp.stem_strides = {4, 2, 2};
    return hp;
}

// Each row follows (n - k) / s + 1 per stage: 1000 gives 250, then 124, then 61. When the last
// stage is not positive, all three come back 0; 27 samples would reach 6 and 2 frames before the
// last conv, yet l1 and l2 are reported as 0.
TEST(MoonshineEncoder, LengthRule) {
    const ms::Hparams hp = stem_hparams();
    const struct {
        int64_t n, l1, l2, t;
    } cases[] = {{1000, 250, 124, 61}, {28, 7, 3, 1}, {27, 0, 0, 0}, {3, 0, 0, 0}, {4, 0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        const ms::StemLengths r = ms::stem_lengths(hp, c.n);
        EXPECT_EQ(r.l1, c.l1);
        EXPECT_EQ(r.l2, c.l2);
        EXPECT_EQ(r.t_enc, c.t);
    }
}

TEST(MoonshineEncoder, RotaryWidthAndHeadPadding) {
    // The rotary width rounds down to an even count: 64 × 0.9 = 57.6 gives 56, and 8 × 0.9 = 7.2
    // gives 6. Padding rounds the head dim up to the multiple, and a multiple of 0 leaves it
    // unchanged.
    EXPECT_EQ(talvo::rotary_dims(64, 0.9f), 56);
    EXPECT_EQ(talvo::rotary_dims(48, 0.9f), 42);
    EXPECT_EQ(talvo::rotary_dims(64, 1.0f), 64);
    EXPECT_EQ(talvo::rotary_dims(8, 0.9f), 6);
    EXPECT_EQ(talvo::padded_head_dim(20, 8), 24);
    EXPECT_EQ(talvo::padded_head_dim(20, 0), 20);
    EXPECT_EQ(talvo::padded_head_dim(24, 8), 24);
}

// A tiny encoder with harness weights and its reference arrays.
struct TinyEncoder {
    ms::Hparams hp;
    ms::Weights w;
    ref::Array k0, k1, b1, k2, b2, gn_w, gn_b, final_norm;
    std::vector<ref::EncoderLayerRef> layers;

    // Each weight is committed to the backend before it is read back, so the reference arrays hold
    // exactly the values the graph uses; conv0 has no bias.
    TinyEncoder(GraphHarness& g, int d, int heads, int n_layers, int pad_multiple) {
        hp = stem_hparams();
        hp.enc_d_model = hp.dec_d_model = d;
        hp.enc_n_heads = heads;
        hp.enc_ffn_dim = 2 * d;
        hp.enc_n_layers = n_layers;
        hp.stem_channels = {d, 8, d};
        hp.pad_head_dim_to_multiple_of = pad_multiple;
        const int64_t D = d, F = 2 * d;
        auto t = [&](std::vector<int64_t> ne, ref::Array& out, float scale = 0.5f) {
            ggml_tensor* x = g.random(GGML_TYPE_F32, ne, scale);
            g.commit();
            out = g.read_array(x);
            return x;
        };
        w.conv0_w = t({4, 1, D}, k0);
        w.conv1_w = t({3, D, 8}, k1, 0.3f);
        w.conv1_b = t({8}, b1);
        w.conv2_w = t({3, 8, D}, k2, 0.3f);
        w.conv2_b = t({D}, b2);
        w.groupnorm_w = t({D}, gn_w);
        w.groupnorm_b = t({D}, gn_b);
        w.enc_final_norm = t({D}, final_norm);
        for (int il = 0; il < n_layers; ++il) {
            ms::EncoderLayerWeights l;
            ref::EncoderLayerRef r;
            l.norm_attn = t({D}, r.norm_attn);
            l.q = t({D, D}, r.q, 0.3f);
            l.k = t({D, D}, r.k, 0.3f);
            l.v = t({D, D}, r.v, 0.3f);
            l.out = t({D, D}, r.out, 0.3f);
            l.norm_ffn = t({D}, r.norm_ffn);
            l.fc1_w = t({D, F}, r.fc1_w, 0.3f);
            l.fc1_b = t({F}, r.fc1_b);
            l.fc2_w = t({F, D}, r.fc2_w, 0.3f);
            l.fc2_b = t({D}, r.fc2_b);
            w.enc_layers.push_back(l);
            layers.push_back(r);
        }
    }

    // Runs the graph: outputs conv3 and final.
    std::vector<std::vector<float>> run(GraphHarness& g, const std::vector<float>& audio,
                                        bool flash) {
        ms::EncoderGraph r;
        return g.run(
            [&](ggml_context* ctx, ggml_cgraph* gf) -> std::vector<ggml_tensor*> {
                // r is filled here and then read by the input lambda below, so the build must run
                // before the fill; a refusal yields a single null output.
                r = ms::build_encoder_graph(ctx, w, hp, static_cast<int>(audio.size()), flash);
                if (r.graph == nullptr) return {nullptr};
                ggml_build_forward_expand(gf, r.final);
                return {r.conv3_out, r.final};
            },
            [&] {
                g.write(r.audio_in, audio);
                // Positions 0..T_enc-1 are written as int32.
                std::vector<float> pos(static_cast<size_t>(r.T_enc));
                for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<float>(i);
                ggml_backend_tensor_set(r.pos_ids,
                                        std::vector<int32_t>(pos.begin(), pos.end()).data(), 0,
                                        pos.size() * sizeof(int32_t));
            });
    }

    ref::Array reference_stem(const std::vector<float>& audio) const {
        // The strides repeat those of stem_hparams; 1e-5 is the norm epsilon.
        return ref::moonshine_stem(audio, k0, k1, b1, k2, b2, gn_w, gn_b, {4, 2, 2}, 1e-5);
    }

    ref::Array reference(const std::vector<float>& audio) const {
        ref::Array x = reference_stem(audio);
        const int64_t hd = hp.enc_d_model / hp.enc_n_heads;
        for (const auto& l : layers) {
            // The rotary fraction 0.9 and theta 10000 are fixed in the reference, and hd is the
            // unpadded d / heads.
            x = ref::rotary_encoder_layer(x, l, hp.enc_n_heads, talvo::rotary_dims(hd, 0.9f),
                                          10000.0);
        }
        return ref::layer_norm(x, &final_norm, nullptr, 1e-5);
    }
};

TEST(MoonshineEncoder, MatchesThePlainLoopReference) {
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "softmax");
        GraphHarness g(7, 1);
        TinyEncoder enc(g, 16, 2, 2, 0);
        const std::vector<float> audio = g.uniform(1000, 0.8f);
        const auto out = enc.run(g, audio, flash);
        ASSERT_EQ(out.size(), 2u);
        const ref::Array stem = enc.reference_stem(audio);
        // 1000 samples give 61 frames; the stem output uses no attention, so it is held to F32
        // tolerance even on the flash path.
        ASSERT_EQ(stem.ne[1], 61);
        EXPECT_TRUE(talvo::test::all_close(out[0], stem.v, Tol::F32));
        EXPECT_TRUE(
            talvo::test::all_close(out[1], enc.reference(audio).v, flash ? Tol::F16 : Tol::F32));
    }
}

TEST(MoonshineEncoder, PaddedHeadsGiveTheUnpaddedResult) {
    // hd 20 padded to 24: the zero values change nothing and the scale stays 1/sqrt(20).
    GraphHarness g(11, 1);
    // d 40 over 2 heads gives hd 20, which pad multiple 8 raises to 24.
    TinyEncoder enc(g, 40, 2, 1, 8);
    const std::vector<float> audio = g.uniform(200, 0.8f);
    const ref::Array want = enc.reference(audio);
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "softmax");
        const auto padded = enc.run(g, audio, flash);
        ASSERT_EQ(padded.size(), 2u);
        EXPECT_TRUE(talvo::test::all_close(padded[1], want.v, flash ? Tol::F16 : Tol::F32));
    }
}

TEST(MoonshineEncoder, RefusesBadArgumentsAndShortInput) {
    GraphHarness g(3, 1);
    TinyEncoder enc(g, 16, 2, 1, 0);
    LogCapture log;
    ggml_context* ctx = g.scratch();
    // 27 samples gives no frames; 0 samples is an invalid argument; 28 is the smallest input that
    // yields one frame.
    EXPECT_EQ(ms::build_encoder_graph(ctx, enc.w, enc.hp, 27, true).graph, nullptr);
    EXPECT_TRUE(log.contains("moonshine encoder: input too short (n_samples=27 produces T_enc<=0)",
                             TALVO_LOG_ERROR));
    EXPECT_EQ(ms::build_encoder_graph(ctx, enc.w, enc.hp, 0, true).graph, nullptr);
    EXPECT_TRUE(log.contains("moonshine encoder: invalid arg (ctx=", TALVO_LOG_ERROR));
    const ms::EncoderGraph ok = ms::build_encoder_graph(ctx, enc.w, enc.hp, 28, true);
    ASSERT_NE(ok.graph, nullptr);
    EXPECT_EQ(ok.T_enc, 1);
}

TEST(MoonshineEncoder, GatedFeedForwardMatchesTheReference) {
    // Asymmetric halves: swapping the linear and gate rows changes the result.
    GraphHarness g(5, 1);
    const int64_t D = 16, F = 16, T = 5;
    ggml_tensor* x = g.random(GGML_TYPE_F32, {D, T});
    // w1 has 2F output rows: two halves of F rows each, one linear and one gate.
    ggml_tensor* w1 = g.random(GGML_TYPE_F32, {D, 2 * F});
    ggml_tensor* b1 = g.random(GGML_TYPE_F32, {2 * F});
    ggml_tensor* w2 = g.random(GGML_TYPE_F32, {F, D});
    ggml_tensor* b2 = g.random(GGML_TYPE_F32, {D});
    g.commit();
    const auto got = g.run1([&](ggml_context* ctx, ggml_cgraph*) {
        return talvo::gated_silu_ffn(ctx, x, w1, b1, w2, b2);
    });
    const ref::Array want = ref::gated_silu_ffn(g.read_array(x), g.read_array(w1), g.read_array(b1),
                                                g.read_array(w2), g.read_array(b2));
    EXPECT_TRUE(talvo::test::all_close(got, want.v, Tol::F32));
    // The same reference with the halves swapped must differ.
    ref::Array w1s = g.read_array(w1), b1s = g.read_array(b1);
    for (int64_t r = 0; r < F; ++r) {
        // Swaps row r with row r + F in both the weight and the bias, which exchanges the two
        // halves.
        for (int64_t c = 0; c < D; ++c) std::swap(w1s.at(c, r), w1s.at(c, r + F));
        std::swap(b1s.v[static_cast<size_t>(r)], b1s.v[static_cast<size_t>(r + F)]);
    }
    const ref::Array swapped =
        ref::gated_silu_ffn(g.read_array(x), w1s, b1s, g.read_array(w2), g.read_array(b2));
    // Even at the looser F16 tolerance, the result with swapped halves must not match.
    EXPECT_FALSE(talvo::test::all_close(got, swapped.v, Tol::F16));
}

}  // namespace
