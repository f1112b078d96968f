/*
 * Creates every conformer layer tensor with random values and recomputes the layer's pieces with
 * naive double loops. The slot table drives both the constructor and load(), so they visit the
 * same tensors with the same shapes. load() fills host by member name, and the ref functions look
 * weights up by those names through operator[], which throws for a name that was not loaded.
 * Attention, feed-forward and convolution references each take [D, T, B] inputs.
 */
#include "support/conformer_reference.h"

#include <cmath>
#include <limits>
#include <vector>

namespace talvo::test {

namespace {

// kind decides the tensor type and values: only kind 0 uses the caller's matrix type, and kind 1
// is shifted to sit around 1.
struct Slot {
    const char* name;
    ggml_tensor** t;
    std::vector<int64_t> ne;
    int kind;  // 0 matrix weight, 1 norm weight (around 1), 2 bias or F32 vector
};

// hd is D / H; the positional biases are laid out [hd, H], one column per head.
std::vector<Slot> slots(conformer::LayerWeights& w, const ConformerDims& d) {
    const int64_t D = d.D, F = d.Dff, hd = d.D / d.H;
    return {
        {"ff1_norm_w", &w.ff1_norm_w, {D}, 1},
        {"ff1_norm_b", &w.ff1_norm_b, {D}, 2},
        {"ff1_w1", &w.ff1_w1, {D, F}, 0},
        {"ff1_b1", &w.ff1_b1, {F}, 2},
        {"ff1_w2", &w.ff1_w2, {F, D}, 0},
        {"ff1_b2", &w.ff1_b2, {D}, 2},
        {"attn_norm_w", &w.attn_norm_w, {D}, 1},
        {"attn_norm_b", &w.attn_norm_b, {D}, 2},
        {"q_w", &w.q_w, {D, D}, 0},
        {"q_b", &w.q_b, {D}, 2},
        {"k_w", &w.k_w, {D, D}, 0},
        {"k_b", &w.k_b, {D}, 2},
        {"v_w", &w.v_w, {D, D}, 0},
        {"v_b", &w.v_b, {D}, 2},
        {"out_w", &w.out_w, {D, D}, 0},
        {"out_b", &w.out_b, {D}, 2},
        {"pos_w", &w.pos_w, {D, D}, 0},
        {"pos_bias_u", &w.pos_bias_u, {hd, d.H}, 2},
        {"pos_bias_v", &w.pos_bias_v, {hd, d.H}, 2},
        {"conv_norm_w", &w.conv_norm_w, {D}, 1},
        {"conv_norm_b", &w.conv_norm_b, {D}, 2},
        {"pw1_w", &w.pw1_w, {D, 2 * D}, 0},
        {"pw1_b", &w.pw1_b, {2 * D}, 2},
        {"dw_w", &w.dw_w, {d.K, 1, D}, 2},
        {"dw_b", &w.dw_b, {D}, 2},
        {"pw2_w", &w.pw2_w, {D, D}, 0},
        {"pw2_b", &w.pw2_b, {D}, 2},
        {"bn_scale", &w.bn_scale, {D}, 1},
        {"bn_shift", &w.bn_shift, {D}, 2},
        {"conv_ln_w", &w.conv_ln_w, {D}, 1},
        {"conv_ln_b", &w.conv_ln_b, {D}, 2},
        {"ff2_norm_w", &w.ff2_norm_w, {D}, 1},
        {"ff2_norm_b", &w.ff2_norm_b, {D}, 2},
        {"ff2_w1", &w.ff2_w1, {D, F}, 0},
        {"ff2_b1", &w.ff2_b1, {F}, 2},
        {"ff2_w2", &w.ff2_w2, {F, D}, 0},
        {"ff2_b2", &w.ff2_b2, {D}, 2},
        {"out_norm_w", &w.out_norm_w, {D}, 1},
        {"out_norm_b", &w.out_norm_b, {D}, 2},
    };
}

// Copies a committed tensor back to the host with all four of its dimensions.
ref::Array host_of(GraphHarness& h, const ggml_tensor* t) {
    return ref::Array({t->ne[0], t->ne[1], t->ne[2], t->ne[3]}, h.read(t));
}

}  // namespace

RandomConformer::RandomConformer(GraphHarness& h, ConformerDims d, ggml_type matrix_type)
    : dims(d) {
    for (Slot& s : slots(w, dims)) {
        int64_t n = 1;
        for (int64_t x : s.ne) n *= x;
        // Norm weights use spread 0.2 and everything else uses 0.5.
        std::vector<float> v = h.uniform(static_cast<size_t>(n), s.kind == 1 ? 0.2f : 0.5f);
        if (s.kind == 1) {
            for (float& x : v) x += 1.0f;
        }
        *s.t = h.tensor(s.kind == 0 ? matrix_type : GGML_TYPE_F32, s.ne, v);
    }
}

void RandomConformer::load(GraphHarness& h) {
    h.commit();
    // Each host entry is keyed by the slot name, which matches the LayerWeights member name.
    for (Slot& s : slots(w, dims)) host[s.name] = host_of(h, *s.t);
}

namespace ref {

namespace {

// w [n, m] x + b over x [n, T, B].
Array linear(const RandomConformer& m, const char* w, const char* b, const Array& x) {
    // Projects x with weight w and adds bias b, both looked up by name.
    return add_bias(matmul(m[w], x), m[b]);
}

}  // namespace

// For each sequence, head and query, the score of key j is content (q + u)·k plus position (q +
// v_bias)·r at the column col(i, j). Both terms are scaled by s and the result is softmaxed over
// all Tkv keys.
Array rel_attention(const RandomConformer& m, const Array& xq, const Array& k, const Array& v,
                    const Array& r, const PosColumn& col, const ScoreMask& mask) {
    const int64_t D = m.dims.D, H = m.dims.H, d = D / H;
    const int64_t Tq = xq.ne[1], Tkv = k.ne[1], B = xq.ne[2];
    const Array q = linear(m, "q_w", "q_b", xq);
    const Array& u = m["pos_bias_u"];
    const Array& pv = m["pos_bias_v"];
    // d is routed through float before the square root.
    const double s = 1.0 / std::sqrt(static_cast<double>(static_cast<float>(d)));
    Array out({D, Tq, B, 1});
    std::vector<double> score(static_cast<size_t>(Tkv));
    for (int64_t b = 0; b < B; ++b)
        for (int64_t h = 0; h < H; ++h)
            for (int64_t i = 0; i < Tq; ++i) {
                double mx = -std::numeric_limits<double>::infinity();
                for (int64_t j = 0; j < Tkv; ++j) {
                    double content = 0.0, position = 0.0;
                    const int64_t c = col(i, j);
                    for (int64_t e = 0; e < d; ++e) {
                        const double qe = q.at(h * d + e, i, b);
                        content += (qe + u.at(e, h)) * k.at(h * d + e, j, b);
                        // The positional term is only read for a visible pair, so a hidden pair
                        // never indexes r with -1.
                        if (c >= 0) position += (qe + pv.at(e, h)) * r.at(h * d + e, c);
                    }
                    // A hidden pair scores -inf and gets zero weight after exp.
                    double sc = c >= 0 ? s * (content + position)
                                       : -std::numeric_limits<double>::infinity();
                    // The additive mask is scaled by s as well.
                    if (mask) sc += s * mask(i, j, b);
                    score[j] = sc;
                    mx = std::max(mx, sc);
                }
                double sum = 0.0;
                for (double& x : score) {
                    x = std::exp(x - mx);
                    sum += x;
                }
                for (int64_t e = 0; e < d; ++e) {
                    double acc = 0.0;
                    for (int64_t j = 0; j < Tkv; ++j) acc += score[j] / sum * v.at(h * d + e, j, b);
                    out.at(h * d + e, i, b) = acc;
                }
            }
    // The per-head outputs are concatenated along D and passed through the output projection.
    return linear(m, "out_w", "out_b", out);
}

// Projects xkv to keys and values and pos through pos_w, then defers to rel_attention.
Array rel_attention_x(const RandomConformer& m, const Array& xq, const Array& xkv, const Array& pos,
                      const PosColumn& col, const ScoreMask& mask) {
    return rel_attention(m, xq, linear(m, "k_w", "k_b", xkv), linear(m, "v_w", "v_b", xkv),
                         matmul(m["pos_w"], pos), col, mask);
}

// which == 1 picks the ff1_ weights and any other value picks ff2_. The branch is LayerNorm, then
// linear with SiLU, then linear, and it is added back at half weight.
Array half_step_ffn(const RandomConformer& m, const Array& x, int which) {
    const std::string p = which == 1 ? "ff1_" : "ff2_";
    Array h = layer_norm(x, &m[p + "norm_w"], &m[p + "norm_b"], 1e-5);
    h = silu(add_bias(matmul(m[p + "w1"], h), m[p + "b1"]));
    h = add_bias(matmul(m[p + "w2"], h), m[p + "b2"]);
    return add(x, scale(h, 0.5));
}

// A pointwise projection to 2D channels is gated (GLU: the first D channels times the sigmoid of
// the second D), then optionally time-masked. The result is stored as [T, D, B] for the depthwise
// convolution.
Array conv_module(const RandomConformer& m, const Array& x, const ConvRef& c, Array* extended) {
    const int64_t D = x.ne[0], T = x.ne[1], B = x.ne[2];
    Array y = add_bias(matmul(m["pw1_w"], x), m["pw1_b"]);  // [2D, T, B]
    Array g({T, D, B, 1});
    for (int64_t b = 0; b < B; ++b)
        for (int64_t t = 0; t < T; ++t)
            for (int64_t ch = 0; ch < D; ++ch) {
                const double a = y.at(ch, t, b);
                const double gate = 1.0 / (1.0 + std::exp(-y.at(D + ch, t, b)));
                double val = a * gate;
                if (c.time_mask != nullptr) val *= c.time_mask->at(t, 0, b);
                g.at(t, ch, b) = val;
            }
    int left = c.left, right = c.right;
    // If either side is negative, both become (K - 1) / 2, so K 3 gives one frame on each side.
    if (left < 0 || right < 0) left = right = static_cast<int>((m.dims.K - 1) / 2);
    Array conv;
    // Symmetric padding is left to conv1d_dw; the asymmetric path builds the padded input by hand.
    if (left == right) {
        conv = conv1d_dw(g, m["dw_w"], 1, left, right, 1);
    } else {
        // With a cache and left ≥ 1, the cache's frames are prepended, and the count is the cache
        // length rather than left. Otherwise left zero frames are prepended, so left 2 and right 0
        // prepend two zeros.
        const int64_t pre = (c.cache != nullptr && left >= 1) ? c.cache->ne[0] : left;
        Array ext({pre + T + right, D, B, 1});
        for (int64_t b = 0; b < B; ++b)
            for (int64_t ch = 0; ch < D; ++ch) {
                for (int64_t t = 0; t < pre; ++t) {
                    ext.at(t, ch, b) = (c.cache != nullptr && left >= 1) ? c.cache->at(t, ch) : 0.0;
                }
                for (int64_t t = 0; t < T; ++t) ext.at(pre + t, ch, b) = g.at(t, ch, b);
            }
        // The caller receives the input exactly as it was convolved, including the prepended
        // frames.
        if (extended != nullptr) *extended = ext;
        conv = conv1d_dw(ext, m["dw_w"], 1, 0, 0, 1);
    }
    for (int64_t b = 0; b < B; ++b)
        for (int64_t ch = 0; ch < D; ++ch)
            for (int64_t t = 0; t < conv.ne[0]; ++t) conv.at(t, ch, b) += m["dw_b"].v[ch];
    if (c.layer_norm) {
        // The transposes put channels first so the LayerNorm runs across channels at each frame.
        conv = transpose(layer_norm(transpose(conv), &m["conv_ln_w"], &m["conv_ln_b"], 1e-5));
    } else {
        // Without LayerNorm, the batch norm is applied as a per-channel scale and shift.
        for (int64_t b = 0; b < B; ++b)
            for (int64_t ch = 0; ch < D; ++ch)
                for (int64_t t = 0; t < conv.ne[0]; ++t) {
                    conv.at(t, ch, b) =
                        conv.at(t, ch, b) * m["bn_scale"].v[ch] + m["bn_shift"].v[ch];
                }
    }
    // SiLU, then back to [D, T, B] for the second pointwise projection.
    conv = transpose(silu(conv));  // [D, T, B]
    return add_bias(matmul(m["pw2_w"], conv), m["pw2_b"]);
}

}  // namespace ref
}  // namespace talvo::test
