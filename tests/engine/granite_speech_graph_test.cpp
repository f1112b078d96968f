// granite_speech encoder and projector graphs on a loaded tiny model: the
// Q-Former projector against a plain double-precision reference (three
// windows, fourteen zero frames), the stacked features, and the encoder
// output with captured layers in layer order (a capture at the
// self-conditioning layer is taken before the injection).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "arch/granite/granite.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "graph/compute.h"
#include "support/granite_reference.h"
#include "support/graph_reference.h"
#include "support/temp_dir.h"
#include "support/tiny_granite_speech.h"
#include "weights.h"

namespace talvo::granite {
namespace {

using test::TempDir;
namespace ref = test::ref;

// Test rig for the encoder and projector graphs. It loads the given tiny model spec, so tests can
// change layer counts, on a single-threaded CPU backend, and rebuilds graph contexts sized for
// kEncoderGraphSize.
struct Rig {
    TempDir dir;
    test::GraniteSpeechModelPtr model;
    // Created in the member initializer, so it exists before the constructor body sets its thread
    // count.
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_context* ctx = nullptr;
    ggml_gallocr_t galloc = nullptr;

    explicit Rig(const test::TinyGraniteSpeech& t) {
        ggml_backend_cpu_set_n_threads(backend, 1);
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_granite_speech(t.write(dir.file("g.gguf")), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
    }
    ~Rig() {
        if (galloc != nullptr) ggml_gallocr_free(galloc);
        if (ctx != nullptr) ggml_free(ctx);
        ggml_backend_free(backend);
    }
    const GraniteModel& m() const { return *static_cast<const GraniteModel*>(model.get()); }
    ggml_context* fresh() {
        EXPECT_EQ(replace_graph_context(ctx, kEncoderGraphSize, nullptr), TALVO_STATUS_OK);
        return ctx;
    }
    // A new allocator per graph, as in the decoder fixture: outputs stay readable only until the
    // next compute.
    bool compute(ggml_cgraph* gf, const std::function<void()>& fill) {
        if (galloc != nullptr) ggml_gallocr_free(galloc);
        galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
        if (!ggml_gallocr_alloc_graph(galloc, gf)) return false;
        fill();
        return ggml_backend_graph_compute(backend, gf) == GGML_STATUS_SUCCESS;
    }
};

std::vector<float> read(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// Reads a weight through read_tensor_f32 into a reference array, keeping all four ggml dimensions.
ref::Array host(const ggml_tensor* t) {
    std::vector<float> v;
    EXPECT_TRUE(read_tensor_f32(t, v));
    return ref::Array({t->ne[0], t->ne[1], t->ne[2], t->ne[3]}, v);
}

// Reference affine layer: weight matmul x, then the bias added.
ref::Array linear(const ggml_tensor* w, const ggml_tensor* b, const ref::Array& x) {
    return ref::add_bias(ref::matmul(host(w), x), host(b));
}

// Reference layer norm with the model's scale and shift and the given eps.
ref::Array norm(const ref::Array& x, const ggml_tensor* w, const ggml_tensor* b, double eps) {
    const ref::Array hw = host(w), hb = host(b);
    return ref::layer_norm(x, &hw, &hb, eps);
}

TEST(GraniteSpeechGraph, ProjectorMatchesReference) {
    Rig rig{test::TinyGraniteSpeech{}};
    ASSERT_NE(rig.model, nullptr);
    const Hparams& hp = rig.m().hparams;
    const Weights& w = rig.m().weights;
    // 31 frames in windows of 15 need 3 windows (45 slots), so 14 slots are zero padding. Three
    // windows of 3 queries give 9 audio tokens.
    const int32_t T = 31, S = hp.prj_encoder_hidden, P = hp.prj_hidden;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> enc(static_cast<size_t>(S) * T);
    for (float& x : enc) x = u(rng);

    const ProjectorGraph g = build_projector_graph(rig.fresh(), w, hp, T);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.n_win, 3);
    EXPECT_EQ(g.n_zero, 14);
    EXPECT_EQ(g.n_audio, 9);
    ASSERT_TRUE(rig.compute(g.graph, [&] {
        ggml_backend_tensor_set(g.enc_in, enc.data(), 0, ggml_nbytes(g.enc_in));
        // The padding input is filled with zeros, standing for the 14 frames past the clip.
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.enc_pad)), 0.0f);
        ggml_backend_tensor_set(g.enc_pad, zeros.data(), 0, ggml_nbytes(g.enc_pad));
    }));
    const std::vector<float> got = read(g.out);

    // Reference: windows of 15 frames (zeros after frame 30), 3 queries each.
    ref::Array frames({S, 15, 3, 1});
    // Frame t goes to slot t % 15 of window t / 15, so frame 30 is slot 0 of window 2. Slots from
    // frame 31 on are not written.
    for (int32_t t = 0; t < T; ++t) {
        for (int32_t c = 0; c < S; ++c) frames.at(c, t % 15, t / 15) = enc[t * S + c];
    }
    const double eps = hp.prj_eps;
    // The learned queries are layer-normed once, then copied unchanged into each of the 3 windows.
    const ref::Array q3 = norm(host(w.query), w.final_norm_w, w.final_norm_b, eps);
    ref::Array m({P, 3, 3, 1});
    for (int64_t win = 0; win < 3; ++win) {
        for (int64_t r = 0; r < 3; ++r) {
            for (int64_t c = 0; c < P; ++c) m.at(c, r, win) = q3.at(c, r);
        }
    }
    // Per block: query self-attention, then a residual and norm; cross-attention from the queries
    // to the window's frames, then a residual and norm; a GELU-erf feed-forward, then a residual
    // and norm.
    for (const QFormerBlock& b : w.qformer) {
        ref::Array a =
            ref::window_attention(linear(b.sa_q_w, b.sa_q_b, m), linear(b.sa_k_w, b.sa_k_b, m),
                                  linear(b.sa_v_w, b.sa_v_b, m), hp.prj_n_heads);
        ref::Array h =
            norm(ref::add(m, linear(b.sa_out_w, b.sa_out_b, a)), b.norm_sa_w, b.norm_sa_b, eps);
        a = ref::window_attention(linear(b.ca_q_w, b.ca_q_b, h), linear(b.ca_k_w, b.ca_k_b, frames),
                                  linear(b.ca_v_w, b.ca_v_b, frames), hp.prj_n_heads);
        h = norm(ref::add(h, linear(b.ca_out_w, b.ca_out_b, a)), b.norm_ca_w, b.norm_ca_b, eps);
        const ref::Array f =
            linear(b.ffn_down_w, b.ffn_down_b, ref::gelu_erf(linear(b.ffn_up_w, b.ffn_up_b, h)));
        m = norm(ref::add(h, f), b.norm_ffn_w, b.norm_ffn_b, eps);
    }
    // Flattens the 3 queries of 3 windows into 9 rows, window by window, to match the graph's
    // audio token order.
    m.ne = {P, 9, 1, 1};
    const ref::Array want = linear(w.proj_linear_w, w.proj_linear_b, m);
    ASSERT_EQ(got.size(), want.v.size());
    // Compared element by element with an absolute tolerance of 1e-4.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want.v[i], 1e-4) << i;
}

TEST(GraniteSpeechGraph, ExactGelu) {
    // The Q-Former's activation is the error-function GELU.
    ggml_init_params ip = {1 << 20, nullptr, false};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    *static_cast<float*>(x->data) = 1.0f;
    ggml_tensor* y = ggml_gelu_erf(ctx, x);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_graph_compute_with_ctx(ctx, gf, 1);
    // Φ(1) ≈ 0.8413447 is the erf form's value at 1; the tanh approximation gives about 0.84119,
    // outside the 1e-6 tolerance.
    EXPECT_NEAR(*static_cast<float*>(y->data), 0.8413447f, 1e-6);
    ggml_free(ctx);
}

TEST(GraniteSpeechGraph, FeaturesStackMelPairs) {
    Rig rig{test::TinyGraniteSpeech{}};
    ASSERT_NE(rig.model, nullptr);
    const MelFrontend& fe = *rig.m().frontend;
    // 202 samples, a length not a whole multiple of 32.
    const std::vector<float> pcm = test::granite_test_audio(32 * 6 + 10);
    std::vector<float> mel;
    int32_t n_mels = 0, F = 0;
    ASSERT_EQ(fe.compute(pcm.data(), pcm.size(), mel, n_mels, F, 1, 0), TALVO_STATUS_OK);
    std::vector<float> stacked;
    int32_t T = 0;
    ASSERT_EQ(compute_features(fe, pcm.data(), static_cast<int64_t>(pcm.size()), 1, stacked, T),
              TALVO_STATUS_OK);
    // Consecutive mel frames are stacked in pairs, so T is F / 2, rounded down, which drops an odd
    // last frame.
    EXPECT_EQ(T, F / 2);
    // The mel buffer is band-major: each band holds stride frames in a row.
    const int64_t stride = static_cast<int64_t>(mel.size()) / n_mels;
    for (int32_t t = 0; t < T; ++t) {
        for (int32_t b = 0; b < n_mels; ++b) {
            // Stacked row t holds frame 2t in its first n_mels values and frame 2t+1 in the next
            // n_mels.
            EXPECT_EQ(stacked[t * 2 * n_mels + b], mel[b * stride + 2 * t]);
            EXPECT_EQ(stacked[t * 2 * n_mels + n_mels + b], mel[b * stride + 2 * t + 1]);
        }
    }
    // Zero samples are refused.
    EXPECT_EQ(compute_features(fe, pcm.data(), 0, 1, stacked, T), TALVO_STATUS_INVALID_ARGUMENT);
}

TEST(GraniteSpeechGraph, EncoderOutputConcatenatesCapturesInLayerOrder) {
    test::TinyGraniteSpeech t;
    t.enc_layers = 4;
    // Captures are listed out of order; the output must still place them by layer.
    t.cat_hidden_layers = {3, 2};
    Rig rig(t);
    ASSERT_NE(rig.model, nullptr);
    const Hparams& hp = rig.m().hparams;
    const int32_t T = 10, H = hp.enc_hidden;
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> mel(static_cast<size_t>(hp.enc_input_dim) * T);
    for (float& x : mel) x = u(rng);
    const EncoderGraph g = build_encoder_graph(rig.fresh(), rig.m().weights, hp, T);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_NE(g.zero_pad, nullptr);  // 10 frames in blocks of 4
    // Two captured layers plus the final output, each H wide, are concatenated per frame.
    ASSERT_EQ(g.out->ne[0], 3 * H);
    ggml_set_output(g.block_mid);  // kept readable after the compute
    ggml_set_output(g.block_last);
    ASSERT_TRUE(rig.compute(g.graph, [&] {
        ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
        // Fills the graph's remaining inputs, including the zero padding, from hp.
        upload_encoder_inputs(g, hp);
    }));
    const std::vector<float> out = read(g.out), mid = read(g.block_mid), last = read(g.block_last);
    // Slices: after layer 2 (before the self-conditioning added there),
    // after layer 3 (the checkpoint of layer index 2), the final output.
    for (int32_t f = 0; f < T; ++f) {
        for (int32_t c = 0; c < H; ++c) {
            // Slice 1 equals block_mid exactly and slice 2 equals block_last, since both are the
            // same values copied; slice 0 is not checked.
            EXPECT_EQ(out[f * 3 * H + H + c], mid[f * H + c]);
            EXPECT_EQ(out[f * 3 * H + 2 * H + c], last[f * H + c]);
        }
    }
}

}  // namespace
}  // namespace talvo::granite
