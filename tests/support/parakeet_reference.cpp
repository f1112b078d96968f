/*
 * Recomputes the parakeet encoder in double precision from a TinyParakeet's tensors, for
 * comparison with the graph. The constructor collects each layer's weights by name into a
 * RandomConformer's host map, folding batch-norm statistics into a scale and a shift. layer then
 * combines the shared conformer helpers: half-step feed-forward, relative-position attention, the
 * convolution module and the output norm. pre_encode subsamples the mel input, and encoder sends
 * it through every layer under a visibility rule. prompt, speaker_kernels and vad compute the
 * optional extra heads, and chunk_visibility and full_visibility build the rules that layer turns
 * into attention masks.
 */
#include "support/parakeet_reference.h"

#include <cmath>
#include <limits>

namespace talvo::test::pk {
namespace {

using ref::Array;

// Adds b[c] to every element of channel c across width, height and batch.
Array channel_bias(Array x, const Array& b) {  // x [W, H, C, B], b [C]
    for (int64_t n = 0; n < x.ne[3]; ++n)
        for (int64_t c = 0; c < x.ne[2]; ++c)
            for (int64_t h = 0; h < x.ne[1]; ++h)
                for (int64_t w = 0; w < x.ne[0]; ++w) x.at(w, h, c, n) += b.v[c];
    return x;
}

// Positional vectors of distance E0 - p for p in [0, P): [D, P].
Array positions(int64_t D, int64_t P, int64_t e0) {
    Array pos({D, P, 1, 1});
    // The frequency of sine/cosine pair k is exp(c * 2k), which is 1 at k = 0 and falls as k
    // grows; c is computed in float, then widened.
    const float c = -9.2103405f / static_cast<float>(D);
    for (int64_t p = 0; p < P; ++p)
        for (int64_t k = 0; k < D / 2; ++k) {
            const double inv = std::exp(static_cast<double>(c * static_cast<float>(2 * k)));
            // Column p encodes distance e0 - p. With e0 = T - 1 and P = 2T - 1, the columns run
            // from +(T - 1) down to -(T - 1).
            const double a = static_cast<double>(e0 - p) * inv;
            pos.at(2 * k, p) = std::sin(a);
            pos.at(2 * k + 1, p) = std::cos(a);
        }
    return pos;
}

}  // namespace

Reference::Reference(const TinyParakeet& m, GraphHarness& h) : m_(m), list_(m.tensors()) {
    ConformerDims dims;
    dims.D = m.d_model;
    dims.H = m.n_heads;
    dims.Dff = m.d_ff;
    dims.K = m.conv_kernel;
    for (int il = 0; il < m.n_layers; ++il) {
        // Each layer's RandomConformer is built with the harness, then its host weights are
        // replaced by the model's tensors under the keys the conformer helpers read.
        layers_.emplace_back(h, dims);
        RandomConformer& rc = layers_.back();
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        const int64_t D = m.d_model, F = m.d_ff, H = m.n_heads;
        auto set = [&](const char* key, const std::string& name, std::array<int64_t, 4> ne) {
            rc.host[key] = tensor(p + name, ne);
        };
        set("ff1_norm_w", "norm_ff1.weight", {D, 1, 1, 1});
        set("ff1_norm_b", "norm_ff1.bias", {D, 1, 1, 1});
        set("ff1_w1", "ff1.linear1.weight", {D, F, 1, 1});
        set("ff1_b1", "ff1.linear1.bias", {F, 1, 1, 1});
        set("ff1_w2", "ff1.linear2.weight", {F, D, 1, 1});
        set("ff1_b2", "ff1.linear2.bias", {D, 1, 1, 1});
        set("attn_norm_w", "norm_attn.weight", {D, 1, 1, 1});
        set("attn_norm_b", "norm_attn.bias", {D, 1, 1, 1});
        for (const char* n : {"q", "k", "v", "out"}) {
            set((std::string(n) + "_w").c_str(), std::string("attn.linear_") + n + ".weight",
                {D, D, 1, 1});
            set((std::string(n) + "_b").c_str(), std::string("attn.linear_") + n + ".bias",
                {D, 1, 1, 1});
        }
        set("pos_w", "attn.linear_pos.weight", {D, D, 1, 1});
        set("pos_bias_u", "attn.pos_bias_u", {D / H, H, 1, 1});
        set("pos_bias_v", "attn.pos_bias_v", {D / H, H, 1, 1});
        set("conv_norm_w", "norm_conv.weight", {D, 1, 1, 1});
        set("conv_norm_b", "norm_conv.bias", {D, 1, 1, 1});
        set("pw1_w", "conv.pointwise1.weight", {D, 2 * D, 1, 1});
        set("pw1_b", "conv.pointwise1.bias", {2 * D, 1, 1, 1});
        set("dw_w", "conv.depthwise.weight", {m.conv_kernel, 1, D, 1});
        set("dw_b", "conv.depthwise.bias", {D, 1, 1, 1});
        set("pw2_w", "conv.pointwise2.weight", {D, D, 1, 1});
        set("pw2_b", "conv.pointwise2.bias", {D, 1, 1, 1});
        set("conv_ln_w", "conv.bn.weight", {D, 1, 1, 1});
        set("conv_ln_b", "conv.bn.bias", {D, 1, 1, 1});
        Array scale({D, 1, 1, 1}), shift({D, 1, 1, 1});
        // Batch norm is folded to x * scale + shift, with scale = g / sqrt(var + 1e-5) and shift =
        // b - mean * scale; other conv norms leave both arrays as constructed.
        if (m.conv_norm == "batch_norm") {
            const Array g = tensor(p + "conv.bn.weight", {D, 1, 1, 1});
            const Array b = tensor(p + "conv.bn.bias", {D, 1, 1, 1});
            const Array mu = tensor(p + "conv.bn.running_mean", {D, 1, 1, 1});
            const Array var = tensor(p + "conv.bn.running_var", {D, 1, 1, 1});
            for (int64_t c = 0; c < D; ++c) {
                scale.v[c] = g.v[c] / std::sqrt(var.v[c] + 1e-5);
                shift.v[c] = b.v[c] - mu.v[c] * scale.v[c];
            }
        }
        rc.host["bn_scale"] = scale;
        rc.host["bn_shift"] = shift;
        set("ff2_norm_w", "norm_ff2.weight", {D, 1, 1, 1});
        set("ff2_norm_b", "norm_ff2.bias", {D, 1, 1, 1});
        set("ff2_w1", "ff2.linear1.weight", {D, F, 1, 1});
        set("ff2_b1", "ff2.linear1.bias", {F, 1, 1, 1});
        set("ff2_w2", "ff2.linear2.weight", {F, D, 1, 1});
        set("ff2_b2", "ff2.linear2.bias", {D, 1, 1, 1});
        set("out_norm_w", "norm_out.weight", {D, 1, 1, 1});
        set("out_norm_b", "norm_out.bias", {D, 1, 1, 1});
    }
}

Array Reference::tensor(const std::string& name, std::array<int64_t, 4> shape) const {
    for (const TinyTensor& t : list_) {
        // Linear search by name; a tensor that is absent yields an all-zero array.
        if (t.name == name) return Array(shape, effective_values(t));
    }
    return Array(shape, 0.0);
}

Array Reference::pre_encode(const Array& mel) const {
    const int64_t T = mel.ne[0], M = mel.ne[1], B = mel.ne[3], C = m_.sub_channels;
    const bool causal = m_.style == "chunked_limited";
    // Mel arrives with time first; frequency is made the fastest axis so that it acts as the image
    // width.
    Array x({M, T, 1, B});
    for (int64_t b = 0; b < B; ++b)
        for (int64_t t = 0; t < T; ++t)
            for (int64_t f = 0; f < M; ++f) x.at(f, t, 0, b) = mel.at(t, f, 0, b);
    auto stride2 = [&](const Array& in, const Array& k, bool depthwise) {
        // The causal style pads explicitly and convolves with no padding; the other styles pad 1
        // inside the convolution. Both use stride 2.
        Array p = causal ? ref::pad2(in, 2, 1, 2, 1) : in;
        const int pad = causal ? 0 : 1;
        return depthwise ? ref::conv2d_dw(p, k, 2, 2, pad, pad, 1, 1)
                         : ref::conv2d(p, k, 2, 2, pad, pad, 1, 1);
    };
    const std::string p = "enc.pre_encode.conv.";
    auto bias = [&](int i) { return tensor(p + std::to_string(i) + ".bias", {C, 1, 1, 1}); };
    // Three stride-2 stages cut time and frequency about eightfold: a full 3x3 conv, then two
    // depthwise 3x3 convs, each followed by a 1x1 pointwise conv. ReLU follows the first conv and
    // each pointwise one.
    x = ref::relu(channel_bias(stride2(x, tensor(p + "0.weight", {3, 3, 1, C}), false), bias(0)));
    x = channel_bias(stride2(x, tensor(p + "2.weight", {3, 3, 1, C}), true), bias(2));
    x = ref::relu(channel_bias(
        ref::conv2d(x, tensor(p + "3.weight", {1, 1, C, C}), 1, 1, 0, 0, 1, 1), bias(3)));
    x = channel_bias(stride2(x, tensor(p + "5.weight", {3, 3, 1, C}), true), bias(5));
    x = ref::relu(channel_bias(
        ref::conv2d(x, tensor(p + "6.weight", {1, 1, C, C}), 1, 1, 0, 0, 1, 1), bias(6)));
    const int64_t Fo = x.ne[0], To = x.ne[1];
    Array flat({Fo * C, To, B, 1});
    for (int64_t b = 0; b < B; ++b)
        for (int64_t t = 0; t < To; ++t)
            for (int64_t c = 0; c < C; ++c)
                for (int64_t f = 0; f < Fo; ++f) flat.at(c * Fo + f, t, b) = x.at(f, t, c, b);
    const int64_t D = m_.d_model;
    return ref::add_bias(ref::matmul(tensor("enc.pre_encode.out.weight", {Fo * C, D, 1, 1}), flat),
                         tensor("enc.pre_encode.out.bias", {D, 1, 1, 1}));
}

Array Reference::layer(int il, const Array& x, const Visible& visible,
                       const Array* conv_mask) const {
    const RandomConformer& rc = layers_[static_cast<size_t>(il)];
    const int64_t T = x.ne[1], D = x.ne[0];
    const Array x1 = ref::half_step_ffn(rc, x, 1);
    const Array h = ref::layer_norm(x1, &rc["attn_norm_w"], &rc["attn_norm_b"], 1e-5);
    // col maps query i and key j to the position column for distance i - j; for example, T = 3, i
    // = 2, j = 0 gives column 0, distance 2.
    const Array pos = positions(D, 2 * T - 1, T - 1);
    auto col = [&](int64_t i, int64_t j) { return T - 1 - i + j; };
    auto mask = [&](int64_t i, int64_t j, int64_t b) {
        // Visible pairs add 0 to the score; invisible ones get -inf before the softmax.
        return visible(i, j, b) ? 0.0 : -std::numeric_limits<double>::infinity();
    };
    const Array att = ref::rel_attention_x(rc, h, h, pos, col, mask);
    const Array x2 = ref::add(x1, att);
    ref::ConvRef cr;
    // -1 when the model sets no limit.
    cr.left = m_.conv_left.value_or(-1);
    cr.right = m_.conv_right.value_or(-1);
    cr.layer_norm = m_.conv_norm == "layer_norm";
    cr.time_mask = conv_mask;
    const Array c =
        ref::conv_module(rc, ref::layer_norm(x2, &rc["conv_norm_w"], &rc["conv_norm_b"], 1e-5), cr);
    const Array x3 = ref::add(x2, c);
    const Array x4 = ref::half_step_ffn(rc, x3, 2);
    return ref::layer_norm(x4, &rc["out_norm_w"], &rc["out_norm_b"], 1e-5);
}

Array Reference::encoder(const Array& mel, const Visible& visible) const {
    Array x = pre_encode(mel);
    if (m_.xscaling)
        x = ref::scale(x, std::sqrt(static_cast<double>(static_cast<float>(m_.d_model))));
    for (int il = 0; il < m_.n_layers; ++il) x = layer(il, x, visible);
    return x;
}

Array Reference::prompt(const Array& x, const std::vector<int32_t>& ids) const {
    const int64_t D = x.ne[0], T = x.ne[1], B = x.ne[2], Np = m_.num_prompts, Hp = m_.prompt_hidden;
    Array cat({D + Np, T, B, 1});
    for (int64_t b = 0; b < B; ++b)
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t e = 0; e < D; ++e) cat.at(e, t, b) = x.at(e, t, b);
            // The prompt id of batch item b sets a one-hot entry after the D features; ids needs
            // one entry per batch item, each in [0, Np).
            cat.at(D + ids[static_cast<size_t>(b)], t, b) = 1.0;
        }
    Array h =
        ref::relu(ref::add_bias(ref::matmul(tensor("prompt.mlp.0.weight", {D + Np, Hp, 1, 1}), cat),
                                tensor("prompt.mlp.0.bias", {Hp, 1, 1, 1})));
    return ref::add_bias(ref::matmul(tensor("prompt.mlp.2.weight", {Hp, D, 1, 1}), h),
                         tensor("prompt.mlp.2.bias", {D, 1, 1, 1}));
}

Array Reference::speaker_kernels(const Array& x0, const std::vector<double>& spk,
                                 const std::vector<double>& bg) const {
    const int64_t D = x0.ne[0], T = x0.ne[1];
    auto branch = [&](const std::string& p, const Array& in) {
        Array h = ref::relu(ref::add_bias(ref::matmul(tensor(p + "0.weight", {D, D, 1, 1}), in),
                                          tensor(p + "0.bias", {D, 1, 1, 1})));
        return ref::add_bias(ref::matmul(tensor(p + "3.weight", {D, D, 1, 1}), h),
                             tensor(p + "3.bias", {D, 1, 1, 1}));
    };
    auto masked = [&](const Array& in, const std::vector<double>& mask) {
        Array out = in;
        for (int64_t t = 0; t < T; ++t)
            for (int64_t e = 0; e < D; ++e) out.at(e, t) *= mask[static_cast<size_t>(t)];
        return out;
    };
    Array x = x0;
    // Each configured layer applies the same enc.spk_kernel.0 weights, so only the number of
    // spk_layers entries matters here.
    for (size_t k = 0; k < m_.spk_layers.size(); ++k) {
        // With no speaker activity, the kernel runs on the unmasked frames, and the background
        // kernel, given a zero input, adds one constant vector to every frame.
        if (spk.empty()) {
            x = ref::add(x, branch("enc.spk_kernel.0.", x));
            if (m_.bg_spk) {
                const Array zero({D, 1, 1, 1});
                const Array b = branch("enc.bg_spk_kernel.0.", zero);
                for (int64_t t = 0; t < T; ++t)
                    for (int64_t e = 0; e < D; ++e) x.at(e, t) += b.v[e];
            }
            continue;
        }
        // With activity, each frame is scaled by its speaker weight before the kernel. The
        // background branch then reads the updated x masked by bg, and runs only when bg is given
        // and the model has that branch.
        x = ref::add(x, branch("enc.spk_kernel.0.", masked(x, spk)));
        if (!bg.empty() && m_.bg_spk)
            x = ref::add(x, branch("enc.bg_spk_kernel.0.", masked(x, bg)));
    }
    return x;
}

std::vector<double> Reference::vad(const Array& x) const {
    const int64_t D = x.ne[0], T = x.ne[1], h = m_.vad_hidden, k = m_.vad_kernel;
    Array p = ref::silu(ref::add_bias(ref::matmul(tensor("vad.proj.weight", {D, h, 1, 1}), x),
                                      tensor("vad.proj.bias", {h, 1, 1, 1})));
    // The context conv over time pads k / 2 on each side, so T frames are kept for odd k; its
    // output is [T, h].
    Array c = ref::conv1d(ref::transpose(p), tensor("vad.ctx.weight", {k, h, h, 1}), 1,
                          static_cast<int>(k / 2), static_cast<int>(k / 2), 1);  // [T, h]
    const Array cb = tensor("vad.ctx.bias", {h, 1, 1, 1});
    for (int64_t ch = 0; ch < h; ++ch)
        for (int64_t t = 0; t < T; ++t) c.at(t, ch) += cb.v[ch];
    c = ref::transpose(ref::silu(c));  // [h, T]
    const Array o = ref::add_bias(ref::matmul(tensor("vad.out.weight", {h, 1, 1, 1}), c),
                                  tensor("vad.out.bias", {1, 1, 1, 1}));
    std::vector<double> prob(static_cast<size_t>(T));
    for (int64_t t = 0; t < T; ++t)
        prob[static_cast<size_t>(t)] = 1.0 / (1.0 + std::exp(-o.at(0, t)));
    return prob;
}

Reference::Visible chunk_visibility(int32_t left, int32_t right) {
    // Chunks are C = right + 1 frames long, and left is counted in whole chunks: lc = left / C.
    const int64_t C = right + 1, lc = left / C;
    return [C, lc](int64_t i, int64_t j, int64_t) {
        const int64_t v = i / C;
        // Query i in chunk v sees every key from the start of chunk max(v - lc, 0) to the end of
        // its own chunk. With left 4 and right 1: C = 2 and lc = 2, so i = 7 sees j in [2, 8).
        return j >= std::max<int64_t>(v - lc, 0) * C && j < (v + 1) * C;
    };
}

Reference::Visible full_visibility(int32_t left, int32_t right) {
    return [left, right](int64_t i, int64_t j, int64_t) {
        // A negative limit on either side removes the window, so every key is visible.
        if (left < 0 || right < 0) return true;
        const int64_t d = i - j;
        // Otherwise key j is visible when it is at most left steps behind i and at most right
        // steps ahead of it.
        return d <= left && d >= -right;
    };
}

}  // namespace talvo::test::pk
