// medasr encoder graph against a plain-loop reference: subsampling lengths,
// the weighted residuals, rotary attention, the batch-normalised convolution
// module with uploaded scale and shift, an even depthwise kernel, the flash
// switches, and a quantised dense_1.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/medasr/encoder.h"
#include "arch/medasr/model.h"
#include "ggml-backend.h"
#include "graph/ops.h"
#include "parallel.h"
#include "support/env_guard.h"
#include "support/graph_harness.h"
#include "support/graph_reference.h"
#include "support/temp_dir.h"
#include "support/tiny_medasr.h"

namespace talvo::medasr {
namespace {

using test::ref::Array;
namespace ref = test::ref;

// Keeps the generated tensors beside the loaded model, so reference computations read the same
// values the model was given. The unique_ptr frees the model with talvo_model_free, and m() views
// it as a MedAsrModel.
struct Loaded {
    test::TempDir dir;
    std::vector<test::TinyTensor> tensors;
    std::unique_ptr<talvo_model, void (*)(talvo_model*)> model{nullptr, talvo_model_free};
    const MedAsrModel& m() const { return static_cast<const MedAsrModel&>(*model); }

    explicit Loaded(const test::TinyMedasr& tiny) {
        tensors = tiny.tensors();
        talvo_model* raw = nullptr;
        EXPECT_EQ(test::load_medasr(tiny.write(dir.file("m.gguf")), &raw), TALVO_STATUS_OK);
        model.reset(raw);
    }
    // The values as the model holds them (after conversion to the file type).
    Array mat(const std::string& name) const {
        const auto& t = test::find_tensor(tensors, name);
        // The shape is padded to four dimensions with 1s, so a 2-D tensor [a, b] becomes {a, b, 1,
        // 1} and a vector [n] becomes {n, 1, 1, 1}.
        return Array({t.shape[0], t.shape.size() > 1 ? t.shape[1] : 1,
                      t.shape.size() > 2 ? t.shape[2] : 1, 1},
                     test::effective_values(t));
    }
    Array vec(const std::string& name) const { return mat(name); }
};

// These are reference values at the points the graph exposes. The post_* fields hold layer 0 only,
// since the graph taps only that block.
struct Taps {
    Array subsampling, post_ff1, post_attn, post_conv, post_ff2, out, logits;
};

// Adds b [C] along axis 1 of x [T, C].
Array add_channel(const Array& x, const Array& b) {
    // The transposes put the channel axis where add_bias adds its vector, and then restore [T, C].
    return ref::transpose(ref::add_bias(ref::transpose(x), b));
}

Array project(const Loaded& l, const std::string& name, const Array& x) {
    return ref::matmul(l.mat(name), x);
}

Array norm(const Loaded& l, const std::string& name, const Array& x) {
    Array w = l.vec(name);
    return ref::layer_norm(x, &w, nullptr, l.m().hparams.layer_norm_eps);
}

// Computes w0 * x + w1 * f; with both weights 1 this is a plain residual sum.
Array residual(const Array& x, double w0, const Array& f, double w1) {
    return ref::add(ref::scale(x, w0), ref::scale(f, w1));
}

// Feed-forward half: layer norm (weight only), up projection, SiLU, down projection, then the
// weighted residual using the feed-forward weights.
Array ffn(const Loaded& l, const std::string& p, const char* which, const Array& x) {
    const MedAsrHparams& hp = l.m().hparams;
    Array h = norm(l, p + "norm_" + which + ".weight", x);
    h = ref::silu(project(l, p + which + "_up.weight", h));
    return residual(x, hp.ff_residual_w0, project(l, p + which + "_down.weight", h),
                    hp.ff_residual_w1);
}

// Reference multi-head self-attention over all T frames with no mask. q and k get NeoX rotary
// embedding at positions 0 to T-1. Scores are scaled by 1/sqrt(hd), and each query's softmax
// subtracts the row maximum before exp so large scores cannot overflow. The weighted sum of v then
// goes through attn_o.
Array attention(const Loaded& l, const std::string& p, const Array& h) {
    const MedAsrHparams& hp = l.m().hparams;
    const int64_t D = hp.hidden, H = hp.n_heads, hd = D / H, T = h.ne[1];
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int64_t i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = static_cast<int32_t>(i);
    auto rot = [&](const Array& x) {
        // Viewing [D, T] as [hd, H, T] makes rope rotate each head's slice on its own; the result
        // is flattened back to [D, T].
        return Array({D, T, 1, 1},
                     ref::rope_neox(Array({hd, H, T, 1}, x.v), positions, hp.rope_theta).v);
    };
    Array q = rot(project(l, p + "attn_q.weight", h));
    Array k = rot(project(l, p + "attn_k.weight", h));
    Array v = project(l, p + "attn_v.weight", h);
    Array o({D, T, 1, 1});
    const double s = 1.0 / std::sqrt(static_cast<double>(hd));
    for (int64_t hh = 0; hh < H; ++hh) {
        for (int64_t i = 0; i < T; ++i) {
            std::vector<double> a(static_cast<size_t>(T));
            // Stands in for minus infinity, so any finite score becomes the maximum.
            double mx = -1e300;
            for (int64_t j = 0; j < T; ++j) {
                double dot = 0.0;
                for (int64_t e = 0; e < hd; ++e) dot += q.at(hh * hd + e, i) * k.at(hh * hd + e, j);
                a[static_cast<size_t>(j)] = dot * s;
                mx = std::max(mx, a[static_cast<size_t>(j)]);
            }
            double sum = 0.0;
            for (double& z : a) sum += (z = std::exp(z - mx));
            for (int64_t e = 0; e < hd; ++e) {
                double acc = 0.0;
                for (int64_t j = 0; j < T; ++j)
                    acc += a[static_cast<size_t>(j)] / sum * v.at(hh * hd + e, j);
                o.at(hh * hd + e, i) = acc;
            }
        }
    }
    return project(l, p + "attn_o.weight", o);
}

// Convolution module. pointwise1 produces 2D channels, and GLU gates the first D by the sigmoid of
// the second D. Then come the depthwise convolution, the per-channel scale and shift given by the
// caller, SiLU and pointwise2.
Array conv_module(const Loaded& l, const std::string& p, const Array& x,
                  const std::vector<float>& scale, const std::vector<float>& shift) {
    const MedAsrHparams& hp = l.m().hparams;
    const int64_t D = hp.hidden, T = x.ne[1];
    const int K = hp.conv_kernel;
    Array pw1 = l.mat(p + "conv_pointwise1.weight");
    Array y = ref::matmul(Array({D, 2 * D, 1, 1}, pw1.v), x);
    Array glu({D, T, 1, 1});
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t c = 0; c < D; ++c)
            glu.at(c, t) = y.at(c, t) / (1.0 + std::exp(-y.at(D + c, t)));
    }
    // The split padding keeps the length for any kernel size. K = 4 gives left 1 and right 2, K =
    // 3 gives 1 and 1, and the total is always K - 1.
    const int left = (K - 1) / 2, right = K - 1 - left;
    Array dw = ref::transpose(
        ref::conv1d_dw(ref::transpose(glu), l.mat(p + "conv_depthwise.weight"), 1, left, right, 1));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t c = 0; c < D; ++c) {
            dw.at(c, t) =
                dw.at(c, t) * scale[static_cast<size_t>(c)] + shift[static_cast<size_t>(c)];
        }
    }
    Array pw2 = l.mat(p + "conv_pointwise2.weight");
    return ref::matmul(Array({D, D, 1, 1}, pw2.v), ref::silu(dw));
}

// One utterance: mel [num_mels, T] frame-major.
Taps reference(const Loaded& l, const std::vector<float>& mel, int32_t T, double scale_mult = 1.0) {
    // Subsampling applies dense_0 with ReLU on each frame, two unpadded stride-2 convolutions with
    // ReLU, and then dense_1. Each block then runs ff1, attention on the normed input with a plain
    // residual, the conv module with its weighted residual, ff2 and norm_post. scale_mult
    // multiplies the batch-norm scale just as compute does when uploading.
    const MedAsrHparams& hp = l.m().hparams;
    const MedAsrWeights& w = l.m().weights;
    Taps r;
    Array x({hp.num_mels, T, 1, 1}, mel);
    x = ref::relu(ref::add_bias(project(l, "enc.subsampling.dense_0.weight", x),
                                l.vec("enc.subsampling.dense_0.bias")));
    x = ref::transpose(x);
    for (const char* c : {"conv_0", "conv_1"}) {
        const std::string n = std::string("enc.subsampling.") + c;
        x = ref::relu(
            add_channel(ref::conv1d(x, l.mat(n + ".weight"), 2, 0, 0, 1), l.vec(n + ".bias")));
    }
    x = ref::transpose(x);
    x = ref::add_bias(project(l, "enc.subsampling.dense_1.weight", x),
                      l.vec("enc.subsampling.dense_1.bias"));
    r.subsampling = x;
    for (int32_t il = 0; il < hp.n_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        Array x1 = ffn(l, p, "ff1", x);
        Array x2 = ref::add(x1, attention(l, p, norm(l, p + "norm_attn.weight", x1)));
        // Works on a copy, so scale_mult never alters the scale the model holds.
        std::vector<float> scale = w.bn_scale[static_cast<size_t>(il)];
        for (float& s : scale) s = static_cast<float>(s * scale_mult);
        Array c = conv_module(l, p, norm(l, p + "norm_conv.weight", x2), scale,
                              w.bn_shift[static_cast<size_t>(il)]);
        Array x3 = residual(x2, hp.conv_residual_w0, c, hp.conv_residual_w1);
        Array x4 = ffn(l, p, "ff2", x3);
        if (il == 0) {
            r.post_ff1 = x1;
            r.post_attn = x2;
            r.post_conv = x3;
            r.post_ff2 = x4;
        }
        x = norm(l, p + "norm_post.weight", x4);
    }
    r.out = norm(l, "enc.out_norm.weight", x);
    Array proj = l.mat("ctc.proj.weight");
    // The CTC weight is read as [hidden, vocab], so the matmul yields vocab_size logits per frame,
    // e.g. 8 x T2 here.
    r.logits = ref::add_bias(ref::matmul(Array({hp.hidden, hp.vocab_size, 1, 1}, proj.v), r.out),
                             l.vec("ctc.proj.bias"));
    return r;
}

// The graph's tensors live in ctx, and the shared_ptr frees it with ggml_free once no GraphRun
// copy holds it.
struct GraphRun {
    std::shared_ptr<ggml_context> ctx;
    EncoderGraph g;
    std::vector<std::vector<float>> out;  // subsampling, 4 taps, block out, logits
};

// The order is fixed: index 5 is block 0's output, or null when there are no layers, and index 6
// is the raw logits. expect_matches indexes out by this order.
std::vector<ggml_tensor*> tapped(const EncoderGraph& g) {
    return {g.subsampling_out, g.post_ff1, g.post_attn,
            g.post_conv,       g.post_ff2, g.layer_outs.empty() ? nullptr : g.layer_outs[0],
            g.logits_raw};
}

// Builds the graph for T mel frames and B utterances on CPU and marks the taps as outputs. It then
// allocates through a scheduler and uploads the mel, positions 0 to T2-1, the per-layer batch-norm
// scale (times scale_mult) and shift, and the masks if any. Finally it computes and reads every
// tap back.
GraphRun compute(const Loaded& l, const std::vector<float>& mel, int32_t T, int32_t B = 1,
                 double scale_mult = 1.0, bool masks = false) {
    GraphRun r;
    r.ctx.reset(new_tensor_context(8u << 20), ggml_free);
    r.g = build_encoder_graph(r.ctx.get(), l.m().weights, l.m().hparams, T, "CPU", B, masks);
    EXPECT_NE(r.g.graph, nullptr);
    // An input too short to build leaves out empty, and callers check graph before reading it.
    if (r.g.graph == nullptr) return r;
    for (ggml_tensor* t : tapped(r.g))
        if (t != nullptr) ggml_set_output(t);
    std::vector<ggml_backend_t> list = l.m().backends.backends;
    ggml_backend_sched_t sched = ggml_backend_sched_new(
        list.data(), nullptr, static_cast<int>(list.size()), 8192, false, true);
    set_backend_threads(sched, 1);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, r.g.graph));
    ggml_backend_tensor_set(r.g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    // T2 is the length after subsampling, taken from the graph's positions tensor rather than
    // worked out again.
    const int64_t T2 = r.g.positions->ne[0];
    std::vector<int32_t> pos(static_cast<size_t>(T2));
    for (int32_t i = 0; i < T2; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(r.g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    const MedAsrWeights& w = l.m().weights;
    for (size_t il = 0; il < r.g.bn_scale.size(); ++il) {
        std::vector<float> s = w.bn_scale[il];
        for (float& v : s) v = static_cast<float>(v * scale_mult);
        ggml_backend_tensor_set(r.g.bn_scale[il], s.data(), 0, s.size() * sizeof(float));
        ggml_backend_tensor_set(r.g.bn_shift[il], w.bn_shift[il].data(), 0,
                                w.bn_shift[il].size() * sizeof(float));
    }
    if (r.g.attn_pad_mask != nullptr) {
        // Every utterance is given the full length T2, so the masks hide nothing and a masked
        // batch can be compared with the unmasked reference.
        std::vector<int> lengths(static_cast<size_t>(B), static_cast<int>(T2));
        key_padding_mask(r.g.attn_pad_mask, lengths, static_cast<int>(T2), B);
        valid_frame_mask(r.g.conv_pad_mask, lengths, static_cast<int>(T2), B);
    }
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, r.g.graph), GGML_STATUS_SUCCESS);
    for (ggml_tensor* t : tapped(r.g)) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        r.out.push_back(v);
    }
    ggml_backend_sched_free(sched);
    return r;
}

// Draws M * T values uniform in [-1, 1), the same for each seed.
std::vector<float> random_mel(int32_t M, int32_t T, uint32_t seed = 3) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(M) * static_cast<size_t>(T));
    for (float& x : v) x = d(rng);
    return v;
}

void expect_matches(const GraphRun& r, const Taps& want, test::Tol tol) {
    // out[5], the block output, is produced but not compared here.
    ASSERT_EQ(r.out.size(), 7u);
    EXPECT_TRUE(test::all_close(r.out[0], want.subsampling.v, tol)) << "subsampling";
    EXPECT_TRUE(test::all_close(r.out[1], want.post_ff1.v, tol)) << "post_ff1";
    EXPECT_TRUE(test::all_close(r.out[2], want.post_attn.v, tol)) << "post_attn";
    EXPECT_TRUE(test::all_close(r.out[3], want.post_conv.v, tol)) << "post_conv";
    EXPECT_TRUE(test::all_close(r.out[4], want.post_ff2.v, tol)) << "post_ff2";
    EXPECT_TRUE(test::all_close(r.out[6], want.logits.v, tol)) << "logits";
}

TEST(MedasrEncoder, SubsamplingLengths) {
    test::TinyMedasr tiny;
    Loaded l(tiny);
    struct Row {
        int32_t T;
        int64_t T1, T2;
    };
    // Each row gives T -> conv_0 -> subsampled length: 101 -> 50 -> 24, 9 -> 4 -> 1, 5 -> 2 -> 1
    // and 6 -> 2 -> 1. logits_raw is [8, T2] and logits puts T2 first.
    for (const Row& row : {Row{9, 4, 1}, Row{101, 50, 24}, Row{5, 2, 1}, Row{6, 2, 1}}) {
        SCOPED_TRACE(row.T);
        GraphRun r = compute(l, random_mel(8, row.T), row.T);
        ASSERT_NE(r.g.graph, nullptr);
        EXPECT_EQ(r.g.conv0_out->ne[0], row.T1);
        EXPECT_EQ(r.g.subsampling_out->ne[1], row.T2);
        EXPECT_EQ(r.g.logits_raw->ne[0], 8);
        EXPECT_EQ(r.g.logits_raw->ne[1], row.T2);
        EXPECT_EQ(r.g.logits->ne[0], row.T2);
    }
    // With (L - K) / S + 1, an input of 4 gives 1, and an input of 1, shorter than the kernel,
    // gives 0.
    EXPECT_EQ(conv_out_length(4, 3, 2), 1);
    EXPECT_EQ(conv_out_length(1, 3, 2), 0);
    struct Len {
        int32_t L, e;
    };
    // encoder_length applies two kernel-3, stride-2 reductions: 101 -> 50 -> 24, 11 -> 5 -> 2 and
    // 7 -> 3 -> 1. Inputs of 2, 4 and 6 give 0.
    for (const Len& row :
         {Len{2, 0}, Len{4, 0}, Len{6, 0}, Len{7, 1}, Len{101, 24}, Len{10, 1}, Len{11, 2}}) {
        EXPECT_EQ(encoder_length(row.L, 3, 2), row.e) << row.L;
    }
}

TEST(MedasrEncoder, TooShortInputBuildsNothing) {
    test::TinyMedasr tiny;
    Loaded l(tiny);
    // For T from 1 to 4 the builder returns no graph and no mel input, and it creates no tensor in
    // the context.
    for (int32_t T : {1, 2, 3, 4}) {
        std::shared_ptr<ggml_context> ctx(new_tensor_context(8u << 20), ggml_free);
        EncoderGraph g =
            build_encoder_graph(ctx.get(), l.m().weights, l.m().hparams, T, "CPU", 1, false);
        EXPECT_EQ(g.mel_in, nullptr) << T;
        EXPECT_EQ(g.graph, nullptr) << T;
        EXPECT_EQ(ggml_get_first_tensor(ctx.get()), nullptr) << T;
    }
}

TEST(MedasrEncoder, DefaultLayerMatchesReference) {
    test::TinyMedasr tiny;
    // Two layers, so block 0's output passes through norm_post into a second block before the
    // final norm.
    tiny.n_layers = 2;
    Loaded l(tiny);
    const std::vector<float> mel = random_mel(8, 41);
    expect_matches(compute(l, mel, 41), reference(l, mel, 41), test::Tol::F32);
}

TEST(MedasrEncoder, WeightedResidualsMatchReference) {
    test::TinyMedasr tiny;
    // Residual weights other than 1 on both halves, checked against the reference at F32
    // tolerance.
    tiny.ff_w0 = 0.5f;
    tiny.ff_w1 = 2.0f;
    tiny.conv_w0 = 0.5f;
    tiny.conv_w1 = 2.0f;
    Loaded l(tiny);
    const std::vector<float> mel = random_mel(8, 37);
    expect_matches(compute(l, mel, 37), reference(l, mel, 37), test::Tol::F32);
}

// Counts the nodes of a 21-frame graph. plain sets ff_w1 to 1 and gives the base count. Changing
// any one of the four residual weights to 0.75 must add nodes, since a weight of 1 needs no
// scaling node.
TEST(MedasrEncoder, UnitResidualWeightsAddNoNodes) {
    auto nodes = [](const test::TinyMedasr& tiny) {
        Loaded l(tiny);
        std::shared_ptr<ggml_context> ctx(new_tensor_context(8u << 20), ggml_free);
        EncoderGraph g =
            build_encoder_graph(ctx.get(), l.m().weights, l.m().hparams, 21, "CPU", 1, false);
        return g.graph != nullptr ? ggml_graph_n_nodes(g.graph) : -1;
    };
    test::TinyMedasr plain;
    plain.ff_w1 = 1.0f;
    const int base = nodes(plain);
    ASSERT_GT(base, 0);
    for (int which = 0; which < 4; ++which) {
        test::TinyMedasr t = plain;
        // slot points into the copy t, so plain stays unchanged as the baseline for every weight.
        float* slot[] = {&t.ff_w0, &t.ff_w1, &t.conv_w0, &t.conv_w1};
        *slot[which] = 0.75f;
        EXPECT_GT(nodes(t), base) << which;
    }
}

TEST(MedasrEncoder, EvenDepthwiseKernelKeepsTheLength) {
    test::TinyMedasr tiny;
    // An even kernel needs the uneven padding: post_conv must keep the subsampled length and still
    // match the reference.
    tiny.conv_kernel = 4;
    Loaded l(tiny);
    const std::vector<float> mel = random_mel(8, 45);
    GraphRun r = compute(l, mel, 45);
    ASSERT_NE(r.g.graph, nullptr);
    EXPECT_EQ(r.g.post_conv->ne[1], r.g.subsampling_out->ne[1]);
    expect_matches(r, reference(l, mel, 45), test::Tol::F32);
}

TEST(MedasrEncoder, GraphReadsTheUploadedScale) {
    test::TinyMedasr tiny;
    Loaded l(tiny);
    const std::vector<float> mel = random_mel(8, 33);
    // Only the uploaded scale is doubled; the model's weights stay the same. post_conv must differ
    // from the first run and match a reference with a doubled scale, so the graph reads bn_scale
    // at compute time.
    GraphRun one = compute(l, mel, 33, 1, 1.0);
    GraphRun two = compute(l, mel, 33, 1, 2.0);
    EXPECT_FALSE(test::all_close(two.out[3], one.out[3], test::Tol::F32));
    expect_matches(two, reference(l, mel, 33, 2.0), test::Tol::F32);
}

// Counts flash-attention nodes; in the two-layer model a full flash path gives one per layer, 2 in
// all.
int flash_nodes(const EncoderGraph& g) {
    int n = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i)
        n += ggml_graph_node(g.graph, i)->op == GGML_OP_FLASH_ATTN_EXT ? 1 : 0;
    return n;
}

TEST(MedasrEncoder, FlashSwitchesAgreeAndMasksForceTheExplicitPath) {
    test::TinyMedasr tiny;
    tiny.n_layers = 2;
    Loaded l(tiny);
    const std::vector<float> mel = random_mel(8, 29);
    const Taps want = reference(l, mel, 29);
    struct Row {
        const char* no_flash;
        const char* force_flash;
        int flash;
    };
    // Rows: with neither variable set, both layers use flash; TALVO_NO_FLASH alone turns it off;
    // with both set, TALVO_FORCE_FLASH wins. Flash results are compared at F16 tolerance.
    for (const Row& row : {Row{nullptr, nullptr, 2}, Row{"1", nullptr, 0}, Row{"1", "1", 2}}) {
        test::EnvGuard env;
        if (row.no_flash != nullptr)
            env.set("TALVO_NO_FLASH", row.no_flash);
        else
            env.unset("TALVO_NO_FLASH");
        if (row.force_flash != nullptr)
            env.set("TALVO_FORCE_FLASH", row.force_flash);
        else
            env.unset("TALVO_FORCE_FLASH");
        GraphRun r = compute(l, mel, 29);
        ASSERT_NE(r.g.graph, nullptr);
        EXPECT_EQ(flash_nodes(r.g), row.flash);
        expect_matches(r, want, row.flash > 0 ? test::Tol::F16 : test::Tol::F32);
    }
    // Two utterances with masks never take the flash path, even when forced.
    test::EnvGuard force("TALVO_FORCE_FLASH", "1");
    // Two copies of the same mel, so each utterance's logits should equal the single-utterance
    // reference.
    std::vector<float> two = mel;
    two.insert(two.end(), mel.begin(), mel.end());
    GraphRun masked = compute(l, two, 29, 2, 1.0, true);
    ASSERT_NE(masked.g.attn_pad_mask, nullptr);
    EXPECT_EQ(flash_nodes(masked.g), 0);
    // The first want.logits.size() values are utterance 0's logits, which are checked at F32
    // tolerance.
    std::vector<float> first(masked.out[6].begin(), masked.out[6].begin() + want.logits.size());
    EXPECT_TRUE(test::all_close(first, want.logits.v, test::Tol::F32));
}

TEST(MedasrEncoder, QuantisedDense1IsCastAndComputes) {
    test::TinyMedasr tiny;
    // Q8_0 stores values in blocks of 32, so sub_channels is raised to 32 for dense_1 to be
    // quantised.
    tiny.sub_channels = 32;
    tiny.matrix_type = GGML_TYPE_Q8_0;
    Loaded l(tiny);
    ASSERT_EQ(l.m().weights.dense1_w->type, GGML_TYPE_Q8_0);
    const std::vector<float> mel = random_mel(8, 25);
    GraphRun r = compute(l, mel, 25);
    ASSERT_NE(r.g.graph, nullptr);
    bool cast = false;
    // Looks for a GGML_OP_CPY node that reads the quantised weight directly, which shows the graph
    // casts dense_1 before using it.
    for (int i = 0; i < ggml_graph_n_nodes(r.g.graph); ++i) {
        const ggml_tensor* n = ggml_graph_node(r.g.graph, i);
        cast = cast || (n->op == GGML_OP_CPY && n->src[0] == l.m().weights.dense1_w);
    }
    EXPECT_TRUE(cast);
    // The reference reads the converted values, so the F16 tolerance only has to cover the
    // rounding of the cast.
    EXPECT_TRUE(test::all_close(r.out[0], reference(l, mel, 25).subsampling.v, test::Tol::F16));
}

}  // namespace
}  // namespace talvo::medasr
