/*
 * Builds double-precision reference outputs for the rotary encoder-decoder from the generic
 * operations in graph_reference: a raw-sample convolution stem, one pre-norm rotary encoder layer,
 * a gated SiLU feed-forward, the causal decoder's logits and log_softmax. Local helpers apply a
 * scalar function, add a per-channel bias and relabel shapes without moving data. Every attention
 * goes through attend, whose causal flag separates decoder self-attention from the unmasked
 * encoder attention and cross-attention.
 */
#include "support/moonshine_reference.h"

#include <algorithm>
#include <cmath>

namespace talvo::test::ref {
namespace {

Array apply(const Array& x, double (*f)(double)) {
    Array y = x;
    for (double& v : y.v) v = f(v);
    return y;
}

// x [T, C] plus b[c] on every frame.
Array add_channel_bias(const Array& x, const Array& b) {
    // Channel c is axis 1, so b needs at least x.ne[1] values; for x [4, 2], b.v[0] is added to
    // frames 0..3 of channel 0 and b.v[1] to those of channel 1.
    Array y = x;
    for (int64_t c = 0; c < x.ne[1]; ++c) {
        for (int64_t t = 0; t < x.ne[0]; ++t) y.at(t, c) += b.v[static_cast<size_t>(c)];
    }
    return y;
}

// Only the shape changes: y.v is replaced by x's values in their flat order, so the product of ne
// should equal x.size(). Splitting axis 0, as [d, T] to [hd, H, T], needs no data movement in ggml
// order.
Array reshape(const Array& x, std::array<int64_t, 4> ne) {
    Array y(ne);
    y.v = x.v;
    return y;
}

}  // namespace

Array moonshine_stem(const std::vector<float>& samples, const Array& k0, const Array& k1,
                     const Array& b1, const Array& k2, const Array& b2, const Array& gn_w,
                     const Array& gn_b, const std::vector<int>& strides, double gn_eps) {
    const Array x({static_cast<int64_t>(samples.size()), 1, 1, 1}, samples);
    Array y = apply(conv1d(x, k0, strides[0], 0, 0, 1), [](double v) { return std::tanh(v); });
    // One-group norm: a single mean and biased variance over every value of every channel, then a
    // per-channel affine with gn_w and gn_b indexed by axis 1.
    double mean = 0.0, var = 0.0;
    for (double v : y.v) mean += v;
    mean /= static_cast<double>(y.size());
    for (double v : y.v) var += (v - mean) * (v - mean);
    var /= static_cast<double>(y.size());
    const double inv = 1.0 / std::sqrt(var + gn_eps);
    for (int64_t c = 0; c < y.ne[1]; ++c) {
        for (int64_t t = 0; t < y.ne[0]; ++t) {
            y.at(t, c) = (y.at(t, c) - mean) * inv * gn_w.v[static_cast<size_t>(c)] +
                         gn_b.v[static_cast<size_t>(c)];
        }
    }
    // Two convolution, bias and exact GELU stages with strides[1] and strides[2]; the result is
    // [T_enc, d], which transpose turns into [d, T_enc].
    y = gelu_erf(add_channel_bias(conv1d(y, k1, strides[1], 0, 0, 1), b1));
    y = gelu_erf(add_channel_bias(conv1d(y, k2, strides[2], 0, 0, 1), b2));
    return transpose(y);
}

namespace {

// Query i sees keys 0..i when causal, else every key.
Array attend(const Array& q, const Array& k, const Array& v, bool causal) {
    // Scores are scaled by 1/sqrt(hd) and softmaxed per query and head; head h writes output rows
    // h * hd through h * hd + hd - 1.
    const int64_t hd = q.ne[0], H = q.ne[1], Tq = q.ne[2];
    Array out({hd * H, Tq, 1, 1});
    std::vector<double> p;
    for (int64_t h = 0; h < H; ++h) {
        for (int64_t i = 0; i < Tq; ++i) {
            // Causal query i sees i + 1 keys, so query 2 uses keys 0, 1 and 2; this indexing
            // relies on Tq not exceeding the key count.
            const int64_t Tk = causal ? i + 1 : k.ne[2];
            p.assign(static_cast<size_t>(Tk), 0.0);
            double mx = -INFINITY;
            for (int64_t j = 0; j < Tk; ++j) {
                double s = 0.0;
                for (int64_t c = 0; c < hd; ++c) s += q.at(c, h, i) * k.at(c, h, j);
                p[static_cast<size_t>(j)] = s / std::sqrt(static_cast<double>(hd));
                mx = std::max(mx, p[static_cast<size_t>(j)]);
            }
            double sum = 0.0;
            // Each p[j] becomes exp(score - max) in place while sum accumulates; subtracting the
            // maximum keeps exp from overflowing, and dividing by sum below completes the softmax.
            for (double& e : p) sum += (e = std::exp(e - mx));
            for (int64_t c = 0; c < hd; ++c) {
                double acc = 0.0;
                for (int64_t j = 0; j < Tk; ++j) acc += p[static_cast<size_t>(j)] * v.at(c, h, j);
                out.at(h * hd + c, i) = acc / sum;
            }
        }
    }
    return out;
}

}  // namespace

Array attention_heads(const Array& q, const Array& k, const Array& v) {
    return attend(q, k, v, false);
}

Array rotary_encoder_layer(const Array& x, const EncoderLayerRef& l, int64_t n_heads, int64_t n_rot,
                           double theta) {
    // hd is an integer quotient, so d is expected to be a multiple of n_heads.
    const int64_t d = x.ne[0], T = x.ne[1], hd = d / n_heads;
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int64_t t = 0; t < T; ++t) pos[static_cast<size_t>(t)] = static_cast<int32_t>(t);
    Array h = layer_norm(x, &l.norm_attn, nullptr, 1e-5);
    const std::array<int64_t, 4> heads{hd, n_heads, T, 1};
    // Only q and k are rotated; v keeps its projection. The reshape gives head h the rows h * hd
    // onward of each column.
    const Array q = rope_mode0(reshape(matmul(l.q, h), heads), pos, n_rot, theta);
    const Array k = rope_mode0(reshape(matmul(l.k, h), heads), pos, n_rot, theta);
    const Array v = reshape(matmul(l.v, h), heads);
    Array y = add(x, matmul(l.out, attention_heads(q, k, v)));
    // Second residual: bias-free norm, fc1 with bias, exact GELU, fc2 with bias, added to y.
    h = layer_norm(y, &l.norm_ffn, nullptr, 1e-5);
    h = gelu_erf(add_bias(matmul(l.fc1_w, h), l.fc1_b));
    return add(y, add_bias(matmul(l.fc2_w, h), l.fc2_b));
}

Array gated_silu_ffn(const Array& x, const Array& fc1_w, const Array& fc1_b, const Array& fc2_w,
                     const Array& fc2_b) {
    const Array h = add_bias(matmul(fc1_w, x), fc1_b);
    // The fc1 output is split in halves on axis 0: rows 0..F-1 are a and rows F..2F-1 the gate g.
    // The expression a * g / (1 + exp(-g)) is a * SiLU(g); for example, a = 2 and g = 0 give 0.
    const int64_t F = h.ne[0] / 2, T = h.ne[1];
    Array y({F, T, 1, 1});
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t f = 0; f < F; ++f) {
            const double a = h.at(f, t), g = h.at(F + f, t);
            y.at(f, t) = a * g / (1.0 + std::exp(-g));
        }
    }
    return add_bias(matmul(fc2_w, y), fc2_b);
}

Array log_softmax(const Array& x) {
    Array y = x;
    // Each run of ne[0] consecutive values is one row; the result is x - max - log(sum of exp(x -
    // max)), which stays finite for large inputs.
    const int64_t n = x.ne[0], rows = x.size() / n;
    for (int64_t r = 0; r < rows; ++r) {
        double mx = -INFINITY, sum = 0.0;
        for (int64_t i = 0; i < n; ++i) mx = std::max(mx, x.v[static_cast<size_t>(r * n + i)]);
        for (int64_t i = 0; i < n; ++i) sum += std::exp(x.v[static_cast<size_t>(r * n + i)] - mx);
        for (int64_t i = 0; i < n; ++i) {
            y.v[static_cast<size_t>(r * n + i)] =
                x.v[static_cast<size_t>(r * n + i)] - mx - std::log(sum);
        }
    }
    return y;
}

Array rotary_decoder_logits(const DecoderRef& w, const Array& enc,
                            const std::vector<int32_t>& tokens, int64_t n_heads, int64_t n_rot,
                            double theta) {
    // d comes from the embedding's rows, T from the encoder's columns; each token id selects one
    // embedding column.
    const int64_t d = w.token_embd.ne[0], n = static_cast<int64_t>(tokens.size());
    const int64_t hd = d / n_heads, T = enc.ne[1];
    Array x({d, n, 1, 1});
    for (int64_t t = 0; t < n; ++t) {
        for (int64_t c = 0; c < d; ++c)
            x.at(c, t) = w.token_embd.at(c, tokens[static_cast<size_t>(t)]);
    }
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (int64_t t = 0; t < n; ++t) pos[static_cast<size_t>(t)] = static_cast<int32_t>(t);
    const std::array<int64_t, 4> heads{hd, n_heads, n, 1}, cross_heads{hd, n_heads, T, 1};
    for (const DecoderLayerRef& l : w.layers) {
        Array h = layer_norm(x, &l.norm_self, nullptr, 1e-5);
        const Array q = rope_mode0(reshape(matmul(l.self_q, h), heads), pos, n_rot, theta);
        const Array k = rope_mode0(reshape(matmul(l.self_k, h), heads), pos, n_rot, theta);
        const Array v = reshape(matmul(l.self_v, h), heads);
        x = add(x, matmul(l.self_out, attend(q, k, v, true)));
        h = layer_norm(x, &l.norm_cross, nullptr, 1e-5);
        // Cross-attention queries come from the decoder state, while keys and values come from
        // enc; neither is rotated or masked.
        const Array cq = reshape(matmul(l.cross_q, h), heads);
        const Array ck = reshape(matmul(l.cross_k, enc), cross_heads);
        const Array cv = reshape(matmul(l.cross_v, enc), cross_heads);
        x = add(x, matmul(l.cross_out, attend(cq, ck, cv, false)));
        h = layer_norm(x, &l.norm_ffn, nullptr, 1e-5);
        x = add(x, gated_silu_ffn(h, l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b));
    }
    // The final norm has no bias; the head maps each d-vector to V logits, giving [V, n].
    return matmul(w.head, layer_norm(x, &w.final_norm, nullptr, 1e-5));
}

}  // namespace talvo::test::ref
