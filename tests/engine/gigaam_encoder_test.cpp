// gigaam encoder graph: the attention sub-block and the whole encoder against
// a plain-loop reference, lengths and masks, block names, and the
// flash-attention policy.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/gigaam/encoder.h"
#include "arch/gigaam/model.h"
#include "ggml-backend.h"
#include "graph/ops.h"
#include "parallel.h"
#include "support/graph_harness.h"
#include "support/graph_reference.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_gigaam.h"

namespace talvo::gigaam {
namespace {

using test::ref::Array;
namespace ref = test::ref;

// Compares the gigaam encoder graph from build_encoder_graph with a plain-loop reference computed
// from the tiny model's raw tensor values. Loaded keeps both the loaded model and those values.
// compute builds, allocates and runs the graph on the model's backends: it uploads mel, positions
// and any masks, then reads block 0's post-attention output and the encoded output.
// reference_layer and reference_encoder repeat the same stages with test::ref arrays in double
// precision. Further tests check shapes, names and mask presence, the flash-attention choice, and
// that a padded batch entry does not change another entry's output.
struct Loaded {
    test::TempDir dir;
    std::vector<test::TinyTensor> tensors;
    std::unique_ptr<talvo_model, void (*)(talvo_model*)> model{nullptr, talvo_model_free};
    const GigaamModel& m() const { return static_cast<const GigaamModel&>(*model); }

    explicit Loaded(const test::TinyGigaam& tiny) {
        tensors = tiny.tensors();
        talvo_model* raw = nullptr;
        EXPECT_EQ(test::load_gigaam(tiny.write(dir.file("m.gguf")), &raw), TALVO_STATUS_OK);
        model.reset(raw);
    }
    // arr gives the tensor values an explicit shape. vec wraps a one-dimensional tensor as an
    // [n,1,1,1] column for biases and norm weights.
    Array arr(const std::string& name, std::array<int64_t, 4> shape) const {
        return Array(shape, test::find_tensor(tensors, name).values);
    }
    Array vec(const std::string& name) const {
        const auto& t = test::find_tensor(tensors, name);
        return Array({t.shape[0], 1, 1, 1}, t.values);
    }
};

// Runs the encoder graph once on the model's backend and reads the chosen
// tensors.
struct EncoderRun {
    std::shared_ptr<ggml_context> ctx;  // keeps the graph's tensor metadata
    EncoderGraph g;
    // out[0] is block 0 after attention and out[1] is the encoded output, in the order of the read
    // loop below.
    std::vector<std::vector<float>> out;
};

EncoderRun compute(const Loaded& l, const std::vector<float>& mel, int32_t T, int32_t B,
                   const char* backend_name, bool masks, const std::vector<int>& mel_lengths = {}) {
    EncoderRun r;
    r.ctx.reset(new_tensor_context(4u << 20), ggml_free);
    r.g = build_encoder_graph(r.ctx.get(), l.m().weights, l.m().hparams, T, backend_name, B, masks);
    EXPECT_NE(r.g.graph, nullptr);
    // Marked as an output so the scheduler keeps this intermediate tensor readable after compute.
    ggml_set_output(r.g.block0_after_attn);
    std::vector<ggml_backend_t> list = l.m().backends.backends;
    ggml_backend_sched_t sched = ggml_backend_sched_new(
        list.data(), nullptr, static_cast<int>(list.size()), 8192, false, true);
    set_backend_threads(sched, 1);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, r.g.graph));
    ggml_backend_tensor_set(r.g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    // Rotary positions are 0 to Tp-1 over the subsampled frames.
    const int64_t Tp = r.g.positions->ne[0];
    std::vector<int32_t> pos(static_cast<size_t>(Tp));
    for (int32_t i = 0; i < Tp; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(r.g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    // Mask tensors exist only when the graph was built for a batch with masks requested.
    if (r.g.mask_s1 != nullptr) {
        auto upload = [&](ggml_tensor* t, const std::vector<int>& lens, float on, float off) {
            const int64_t R = t->ne[0];
            std::vector<float> v(static_cast<size_t>(R * B));
            for (int32_t b = 0; b < B; ++b) {
                for (int64_t i = 0; i < R; ++i)
                    v[static_cast<size_t>(b * R + i)] = i < lens[static_cast<size_t>(b)] ? on : off;
            }
            ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
        };
        std::vector<int> s1, s2;
        for (int L : mel_lengths) {
            // The lengths after each stride-2 subsampling. For L = 33: s1 = 16+1 = 17 and s2 = 8+1
            // = 9.
            s1.push_back((L - 1) / 2 + 1);
            s2.push_back(((L - 1) / 2) / 2 + 1);
        }
        upload(r.g.mask_s1, s1, 1.0f, 0.0f);
        upload(r.g.mask_s2, s2, 1.0f, 0.0f);
        // The attention mask is additive: 0 on valid frames and -1e30 on padding, so padded keys
        // get almost no weight after softmax. The other masks multiply by 1 or 0.
        upload(r.g.attn_pad_mask, s2, 0.0f, -1e30f);
        upload(r.g.conv_pad_mask, s2, 1.0f, 0.0f);
    }
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, r.g.graph), GGML_STATUS_SUCCESS);
    for (ggml_tensor* t : {r.g.block0_after_attn, r.g.encoded}) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        r.out.push_back(v);
    }
    ggml_backend_sched_free(sched);
    return r;
}

// [D, T] <-> [T, D]
Array half_ffn(const Loaded& l, const Array& x, const std::string& p, const char* which) {
    const std::string n = p + which;
    Array nw = l.vec(p + "norm_" + which + ".weight"), nb = l.vec(p + "norm_" + which + ".bias");
    // Pre-norm feed-forward: layer norm, linear1, SiLU, linear2.
    Array h = ref::layer_norm(x, &nw, &nb, 1e-5);
    const auto& w1 = test::find_tensor(l.tensors, n + ".linear1.weight");
    const auto& w2 = test::find_tensor(l.tensors, n + ".linear2.weight");
    h = ref::silu(ref::add_bias(ref::matmul(Array({w1.shape[0], w1.shape[1], 1, 1}, w1.values), h),
                                l.vec(n + ".linear1.bias")));
    h = ref::add_bias(ref::matmul(Array({w2.shape[0], w2.shape[1], 1, 1}, w2.values), h),
                      l.vec(n + ".linear2.bias"));
    // A half-step residual: x + 0.5 * FFN(x).
    return ref::add(x, ref::scale(h, 0.5));
}

// A linear layer, W x + b, on a [D, T] array.
Array proj(const Loaded& l, const std::string& name, const Array& x) {
    const auto& w = test::find_tensor(l.tensors, name + ".weight");
    return ref::add_bias(ref::matmul(Array({w.shape[0], w.shape[1], 1, 1}, w.values), x),
                         l.vec(name + ".bias"));
}

// One utterance: x [D, T] -> (after attention, layer output).
std::pair<Array, Array> reference_layer(const Loaded& l, const Array& x, int il) {
    const GigaamHparams& hp = l.m().hparams;
    const int64_t D = hp.d_model, H = hp.n_heads, hd = D / H, T = x.ne[1];
    const std::string p = "enc.blocks." + std::to_string(il) + ".";
    // The order is: half FFN, attention, convolution module, second half FFN, final norm.
    Array r1 = half_ffn(l, x, p, "ff1");
    Array nw = l.vec(p + "norm_attn.weight"), nb = l.vec(p + "norm_attn.bias");
    Array h = ref::layer_norm(r1, &nw, &nb, 1e-5);
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int64_t i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = static_cast<int32_t>(i);
    // The [hd, H, T] view applies rotary per head to the normalised input, not to the projections.
    Array h3({hd, H, T, 1}, h.v);
    Array rot = ref::rope_neox(h3, positions, 5000.0);
    Array hrot({D, T, 1, 1}, rot.v);
    // q and k come from the rotated input and v from the unrotated h.
    Array q = proj(l, p + "attn.linear_q", hrot), k = proj(l, p + "attn.linear_k", hrot),
          v = proj(l, p + "attn.linear_v", h);
    Array o({D, T, 1, 1});
    // With d_model 8 and 2 heads, hd = 4, so the scale is 0.5.
    const double s = 1.0 / std::sqrt(static_cast<double>(hd));
    for (int64_t hh = 0; hh < H; ++hh) {
        for (int64_t i = 0; i < T; ++i) {
            std::vector<double> a(static_cast<size_t>(T));
            // Subtracting the row maximum before exp keeps the softmax from overflowing.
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
    Array r2 = ref::add(r1, proj(l, p + "attn.linear_out", o));

    Array cw = l.vec(p + "norm_conv.weight"), cb = l.vec(p + "norm_conv.bias");
    Array c = ref::layer_norm(r2, &cw, &cb, 1e-5);
    const auto& pw1 = test::find_tensor(l.tensors, p + "conv.pointwise1.weight");
    // pointwise1 doubles the channels to 2D for the GLU that follows.
    Array y = ref::add_bias(ref::matmul(Array({D, 2 * D, 1, 1}, pw1.values), c),
                            l.vec(p + "conv.pointwise1.bias"));  // [2D, T]
    Array glu({D, T, 1, 1});
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t ch = 0; ch < D; ++ch) {
            // GLU: the first D channels times the sigmoid of the second D.
            glu.at(ch, t) = y.at(ch, t) / (1.0 + std::exp(-y.at(D + ch, t)));
        }
    }
    const int K = hp.conv_kernel;
    // Depthwise convolution over time with (K-1)/2 padding on each side, so T is unchanged for an
    // odd K.
    Array dw = ref::conv1d_dw(ref::transpose(glu), l.arr(p + "conv.depthwise.weight", {K, 1, D, 1}),
                              1, (K - 1) / 2, (K - 1) / 2, 1);  // [T, D]
    Array dwt = ref::add_bias(ref::transpose(dw), l.vec(p + "conv.depthwise.bias"));
    Array lw = l.vec(p + "conv.ln.weight"), lb = l.vec(p + "conv.ln.bias");
    Array z = ref::silu(ref::layer_norm(dwt, &lw, &lb, 1e-5));
    const auto& pw2 = test::find_tensor(l.tensors, p + "conv.pointwise2.weight");
    z = ref::add_bias(ref::matmul(Array({D, D, 1, 1}, pw2.values), z),
                      l.vec(p + "conv.pointwise2.bias"));
    Array r3 = ref::add(r2, z);
    Array r4 = half_ffn(l, r3, p, "ff2");
    Array ow = l.vec(p + "norm_out.weight"), ob = l.vec(p + "norm_out.bias");
    // r2 is returned too, for the block 0 after-attention comparison.
    return {r2, ref::layer_norm(r4, &ow, &ob, 1e-5)};
}

// mel [T, M] (mel-major) -> (block 0 after attention, encoder output [D, T']).
std::pair<Array, Array> reference_encoder(const Loaded& l, const std::vector<float>& mel,
                                          int32_t T) {
    const GigaamHparams& hp = l.m().hparams;
    const int64_t D = hp.d_model, M = hp.num_mels, S = hp.subs_kernel_size;
    // Padding of (S-1)/2 with stride 2 maps T to (T-1)/2+1. For example 23 becomes 12, then 6.
    const int p = static_cast<int>((S - 1) / 2);
    Array x({T, M, 1, 1}, mel);
    for (const char* c : {"0", "2"}) {
        const std::string n = std::string("enc.pre_encode.conv.") + c;
        // cin is M for the first convolution and D for the second.
        const int64_t cin = x.ne[1];
        x = ref::conv1d(x, l.arr(n + ".weight", {S, cin, D, 1}), 2, p, p, 1);  // [T', D]
        // The bias is added along the channel axis by transposing to [D, T'] and back.
        x = ref::relu(ref::transpose(ref::add_bias(ref::transpose(x), l.vec(n + ".bias"))));
    }
    x = ref::transpose(x);  // [D, T']
    Array after_attn;
    for (int il = 0; il < hp.n_layers; ++il) {
        auto [a, out] = reference_layer(l, x, il);
        if (il == 0) after_attn = a;
        x = out;
    }
    return {after_attn, x};
}

std::vector<float> random_mel(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

TEST(GigaamEncoder, MatchesPlainLoopReference) {
    test::TinyGigaam tiny;
    tiny.n_layers = 2;
    Loaded l(tiny);
    ASSERT_NE(l.model, nullptr);
    const int32_t T = 23;
    const std::vector<float> mel = random_mel(static_cast<size_t>(T) * 8, 5);
    const EncoderRun r = compute(l, mel, T, 1, "CPU", false);
    const auto [after_attn, out] = reference_encoder(l, mel, T);
    // 23 mel frames subsample to 12 and then to 6.
    ASSERT_EQ(r.g.encoded->ne[1], 6);
    EXPECT_TRUE(test::all_close(r.out[0], after_attn.v, test::Tol::F32));
    EXPECT_TRUE(test::all_close(r.out[1], out.v, test::Tol::F32));
}

// With d_model 8 and 2 heads the attention block alone decides whether
// rotary goes on the normalised input (not the projections), v comes from the
// unrotated input, and the NEOX pairing, base and scale are right.
TEST(GigaamEncoder, AttentionSubBlockAtSixFrames) {
    test::TinyGigaam tiny;
    Loaded l(tiny);
    ASSERT_NE(l.model, nullptr);
    const int32_t T = 22;  // -> 11 -> 6 frames
    const std::vector<float> mel = random_mel(static_cast<size_t>(T) * 8, 9);
    const EncoderRun r = compute(l, mel, T, 1, "CPU", false);
    ASSERT_EQ(r.g.block0_after_attn->ne[1], 6);
    EXPECT_TRUE(test::all_close(r.out[0], reference_encoder(l, mel, T).first.v, test::Tol::F32));
}

bool has_op(const ggml_cgraph* g, ggml_op op) {
    // Reports whether any node in the graph uses the given op.
    for (int i = 0; i < ggml_graph_n_nodes(const_cast<ggml_cgraph*>(g)); ++i) {
        if (ggml_graph_node(const_cast<ggml_cgraph*>(g), i)->op == op) return true;
    }
    return false;
}

TEST(GigaamEncoder, LengthsNamesAndMasks) {
    for (int32_t layers : {1, 2}) {
        SCOPED_TRACE(layers);
        test::TinyGigaam tiny;
        tiny.n_layers = layers;
        Loaded l(tiny);
        ASSERT_NE(l.model, nullptr);
        ggml_context* ctx = new_tensor_context(4u << 20);
        const EncoderGraph g =
            build_encoder_graph(ctx, l.m().weights, l.m().hparams, 18, "CPU", 2, true);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.mask_s1->ne[0], 9);
        EXPECT_EQ(g.mask_s2->ne[0], 5);
        EXPECT_EQ(g.encoded->ne[1], 5);
        // enc_out is [T', D, B] = [5, 8, 2].
        EXPECT_EQ(g.enc_out->ne[0], 5);
        EXPECT_EQ(g.enc_out->ne[1], 8);
        EXPECT_EQ(g.enc_out->ne[2], 2);
        EXPECT_STREQ(g.enc_out->name, "enc.out");
        EXPECT_STREQ(g.encoded->name, "rnnt.encoded");
        EXPECT_EQ(g.block0_out, g.layer_outs[0]);
        EXPECT_EQ(g.last_index, layers - 1);
        // With one layer there is no middle output. With two layers, block 0 is the middle output.
        if (layers == 1) {
            EXPECT_EQ(g.mid_index, -1);
            EXPECT_EQ(g.mid_out, nullptr);
        } else {
            EXPECT_EQ(g.mid_index, 0);
            EXPECT_EQ(g.mid_out, g.block0_out);
            EXPECT_STREQ(g.block0_out->name, "enc.block.0.out");
        }
        // A single utterance never gets masks.
        const EncoderGraph one =
            build_encoder_graph(ctx, l.m().weights, l.m().hparams, 18, "CPU", 1, true);
        EXPECT_EQ(one.mask_s1, nullptr);
        EXPECT_EQ(one.attn_pad_mask, nullptr);
        EXPECT_EQ(one.conv_pad_mask, nullptr);
        ggml_free(ctx);
    }
    test::TinyGigaam tiny;
    Loaded l(tiny);
    test::LogCapture log;
    // A null context yields a null graph and an error log line instead of a build.
    const EncoderGraph bad =
        build_encoder_graph(nullptr, l.m().weights, l.m().hparams, 18, "CPU", 1, false);
    EXPECT_EQ(bad.graph, nullptr);
    EXPECT_TRUE(log.contains("gigaam encoder: invalid arg (ctx=", TALVO_LOG_ERROR));
}

TEST(GigaamEncoder, FlashPolicy) {
    // By these cases, flash attention is chosen for the non-null names "Metal" and "C", but not
    // for "CPU", "BLAS_CPU", a null name, or when masks are requested.
    EXPECT_FALSE(uses_flash_attention("CPU", false));
    EXPECT_FALSE(uses_flash_attention("BLAS_CPU", false));
    EXPECT_TRUE(uses_flash_attention("Metal", false));
    EXPECT_TRUE(uses_flash_attention("C", false));
    EXPECT_FALSE(uses_flash_attention(nullptr, false));
    EXPECT_FALSE(uses_flash_attention("Metal", true));

    test::TinyGigaam tiny;
    Loaded l(tiny);
    ASSERT_NE(l.model, nullptr);
    const int32_t T = 30;
    const std::vector<float> mel = random_mel(static_cast<size_t>(T) * 8 * 2, 13);
    const EncoderRun soft = compute(l, mel, T, 2, "CPU", false);
    const EncoderRun flash = compute(l, mel, T, 2, "Metal", false);
    // Full-length masks on "Metal" take the non-flash path, as the op check below shows.
    const EncoderRun masked = compute(l, mel, T, 2, "Metal", true, {30, 30});
    EXPECT_FALSE(has_op(soft.g.graph, GGML_OP_FLASH_ATTN_EXT));
    EXPECT_TRUE(has_op(flash.g.graph, GGML_OP_FLASH_ATTN_EXT));
    EXPECT_FALSE(has_op(masked.g.graph, GGML_OP_FLASH_ATTN_EXT));
    std::vector<double> want(soft.out[1].begin(), soft.out[1].end());
    // Flash results are compared at F16 tolerance, while the masked path must match at F32.
    EXPECT_TRUE(test::all_close(flash.out[1], want, test::Tol::F16));
    // Full-length masks change nothing.
    EXPECT_TRUE(test::all_close(masked.out[1], want, test::Tol::F32));
}

// A padded second utterance leaves the first one's output as a batch of one.
TEST(GigaamEncoder, MasksKeepPaddingOut) {
    test::TinyGigaam tiny;
    Loaded l(tiny);
    ASSERT_NE(l.model, nullptr);
    const int32_t T = 40, Ts = 33;
    std::vector<float> a = random_mel(static_cast<size_t>(T) * 8, 21);
    std::vector<float> b = random_mel(static_cast<size_t>(Ts) * 8, 22);
    // The batch is mel-major per utterance as [M][T]. Each of b's 8 mel rows of Ts values is
    // copied into a row of T, and the tail stays zero padding.
    std::vector<float> batch(static_cast<size_t>(T) * 8 * 2, 0.0f);
    std::copy(a.begin(), a.end(), batch.begin());
    for (int m = 0; m < 8; ++m) {
        std::copy_n(b.begin() + m * Ts, Ts, batch.begin() + T * 8 + m * T);
    }
    const EncoderRun both = compute(l, batch, T, 2, "CPU", true, {T, Ts});
    const EncoderRun single = compute(l, b, Ts, 1, "CPU", false);
    // For Ts = 33, len = 32/4+1 = 9, the same value as s2 in compute.
    const int64_t D = 8, Tp = both.g.encoded->ne[1], len = (Ts - 1) / 4 + 1;
    ASSERT_EQ(single.g.encoded->ne[1], len);
    std::vector<float> got(static_cast<size_t>(len * D));
    // The second utterance's encoded frames start at offset Tp*D. Only its first len frames are
    // compared.
    std::copy_n(both.out[1].begin() + Tp * D, len * D, got.begin());
    EXPECT_TRUE(test::all_close(got, single.out[1], test::Tol::F32));
}

}  // namespace
}  // namespace talvo::gigaam
