/*
 * Computes whisper's encoder and decoder outputs in double precision with plain loops over the
 * reference tensors, giving tests values to compare graph results against. from_tiny copies each
 * tensor of a tiny model into a name-keyed map, and every helper fetches weights by name through
 * Model::operator[], which throws on an unknown name. encoder runs two convolution stages, adds
 * positions, then pre-norm attention and feed-forward blocks and a final norm. decoder embeds
 * tokens with positions, runs causal self-attention, cross-attention over the encoder output and
 * feed-forward in each block, then projects through the token embedding.
 */
#include "support/whisper_reference.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace talvo::test::whisper_ref {
namespace {

using ref::Array;

// Pads a shape of up to four dimensions with ones and drops any dimension past the fourth, so {32,
// 10} becomes {32, 10, 1, 1}.
std::array<int64_t, 4> shape4(const std::vector<int64_t>& s) {
    std::array<int64_t, 4> ne{1, 1, 1, 1};
    for (size_t i = 0; i < s.size() && i < 4; ++i) ne[i] = s[i];
    return ne;
}

// An empty bias name means no bias is added; attention relies on this for the key projection,
// which has no bias.
Array linear(const Model& m, const std::string& w, const std::string& b, const Array& x) {
    Array y = ref::matmul(m[w], x);
    return b.empty() ? y : ref::add_bias(y, m[b]);
}

Array norm(const Model& m, const std::string& p, const Array& x) {
    // Weight and bias are read from "<p>.weight" and "<p>.bias", with epsilon 1e-5.
    return ref::layer_norm(x, &m[p + ".weight"], &m[p + ".bias"], 1e-5);
}

// p: "enc.blocks.0.attn." style prefix; x {D, Tq} normed, src {D, Tk}.
Array attention(const Model& m, const std::string& p, const Array& x, const Array& src, int heads,
                bool causal) {
    const Array q = linear(m, p + "q.weight", p + "q.bias", x);
    const Array k = linear(m, p + "k.weight", "", src);
    const Array v = linear(m, p + "v.weight", p + "v.bias", src);
    // Heads split the width evenly: with D = 32 and 2 heads, hd = 16, head h uses rows h*16 to
    // h*16+15 of q, k and v, and the score scale is 1/sqrt(16) = 0.25.
    const int64_t D = x.ne[0], Tq = x.ne[1], Tk = src.ne[1], hd = D / heads;
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    Array out({D, Tq, 1, 1});
    std::vector<double> p_row(static_cast<size_t>(Tk));
    for (int h = 0; h < heads; ++h) {
        for (int64_t i = 0; i < Tq; ++i) {
            double mx = -std::numeric_limits<double>::infinity();
            for (int64_t j = 0; j < Tk; ++j) {
                // A masked score stays at -infinity, so exp turns it into 0 and it drops out of
                // the softmax; the causal test j <= i assumes query and key positions line up from
                // 0.
                double s = -std::numeric_limits<double>::infinity();
                if (!causal || j <= i) {
                    s = 0.0;
                    for (int64_t d = 0; d < hd; ++d) s += q.at(h * hd + d, i) * k.at(h * hd + d, j);
                    s *= scale;
                }
                p_row[static_cast<size_t>(j)] = s;
                mx = std::max(mx, s);
            }
            double sum = 0.0;
            for (double& s : p_row) {
                // Subtracting the row maximum keeps exp from overflowing; the common factor
                // cancels in acc / sum, so the weights are unchanged.
                s = std::exp(s - mx);
                sum += s;
            }
            for (int64_t d = 0; d < hd; ++d) {
                double acc = 0.0;
                for (int64_t j = 0; j < Tk; ++j)
                    acc += p_row[static_cast<size_t>(j)] * v.at(h * hd + d, j);
                out.at(h * hd + d, i) = acc / sum;
            }
        }
    }
    // Each head wrote its own rows of out, so the out-projection sees all heads concatenated.
    return linear(m, p + "out.weight", p + "out.bias", out);
}

Array ffn(const Model& m, const std::string& p, const Array& x) {
    // Pre-norm feed-forward: x is normed, passed through fc1, GELU and fc2, and the unnormed x is
    // added back as the residual.
    Array h = norm(m, p + "norm_ffn", x);
    h = ref::gelu_erf(linear(m, p + "ffn.fc1.weight", p + "ffn.fc1.bias", h));
    return ref::add(x, linear(m, p + "ffn.fc2.weight", p + "ffn.fc2.bias", h));
}

// x {T, C}: conv, channel bias, GELU -> {C', T'} frame-major.
Array conv_stage(const Model& m, const std::string& p, const Array& x, int stride) {
    Array y = ref::conv1d(x, m[p + ".weight"], stride, 1, 1, 1);
    const Array& b = m[p + ".bias"];
    // The bias is indexed by output channel, the second dimension of the convolution result, and
    // is added before GELU.
    for (int64_t c = 0; c < y.ne[1]; ++c)
        for (int64_t t = 0; t < y.ne[0]; ++t) y.at(t, c) += b.v[static_cast<size_t>(c)];
    y = ref::gelu_erf(y);
    // Trailing dimensions are forced to 1 before the transpose turns {frames, channels} into
    // {channels, frames}.
    y.ne = {y.ne[0], y.ne[1], 1, 1};
    return ref::transpose(y);
}

}  // namespace

const ref::Array& Model::operator[](const std::string& name) const {
    auto it = t.find(name);
    // An unknown name throws instead of yielding an empty array, so a misspelled tensor name fails
    // the test loudly.
    if (it == t.end()) throw std::out_of_range("no reference tensor " + name);
    return it->second;
}

// Both head counts come from the single n_heads, and values go through effective_values so the
// reference sees the weights after type conversion.
Model from_tiny(const TinyWhisper& tw) {
    Model m;
    m.d_model = tw.d_model;
    m.enc_heads = tw.n_heads;
    m.dec_heads = tw.n_heads;
    m.enc_layers = tw.enc_layers;
    m.dec_layers = tw.dec_layers;
    for (const TinyTensor& t : tw.tensors()) {
        m.t.emplace(t.name, ref::Array(shape4(t.shape), effective_values(t)));
    }
    return m;
}

ref::Array encoder(const Model& m, const ref::Array& mel) {
    // mel is transposed to put frames first for the convolution; the second stage has stride 2,
    // which halves the frame count.
    Array x = conv_stage(m, "enc.conv.0", ref::transpose(mel), 1);
    x = conv_stage(m, "enc.conv.1", ref::transpose(x), 2);
    const int64_t D = x.ne[0], T = x.ne[1];
    const Array& pos = m["enc.pos_emb.weight"];
    // Position rows are read by frame index, so the position table needs at least T columns.
    for (int64_t t = 0; t < T; ++t)
        for (int64_t c = 0; c < D; ++c) x.at(c, t) += pos.at(c, t);
    for (int il = 0; il < m.enc_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        const Array h = norm(m, p + "norm_attn", x);
        // Encoder self-attention is unmasked, with queries, keys and values all from the same
        // normed h.
        x = ref::add(x, attention(m, p + "attn.", h, h, m.enc_heads, false));
        x = ffn(m, p, x);
    }
    return norm(m, "enc.final_norm", x);
}

ref::Array decoder(const Model& m, const std::vector<int32_t>& tokens, const ref::Array& enc) {
    const Array& E = m["dec.token_embd.weight"];
    const Array& P = m["dec.pos_emb.weight"];
    const int64_t D = E.ne[0], n = static_cast<int64_t>(tokens.size());
    Array x({D, n, 1, 1});
    for (int64_t i = 0; i < n; ++i)
        for (int64_t c = 0; c < D; ++c)
            x.at(c, i) = E.at(c, tokens[static_cast<size_t>(i)]) + P.at(c, i);
    for (int il = 0; il < m.dec_layers; ++il) {
        const std::string p = "dec.blocks." + std::to_string(il) + ".";
        Array h = norm(m, p + "norm_self", x);
        x = ref::add(x, attention(m, p + "self_attn.", h, h, m.dec_heads, true));
        h = norm(m, p + "norm_cross", x);
        // Cross-attention takes queries from the decoder stream and keys and values from the
        // encoder output, without a mask.
        x = ref::add(x, attention(m, p + "cross_attn.", h, enc, m.dec_heads, false));
        x = ffn(m, p, x);
    }
    // The token embedding doubles as the output matrix, so matmul(E, h) yields logits {V, n}.
    return ref::matmul(E, norm(m, "dec.final_norm", x));
}

}  // namespace talvo::test::whisper_ref
