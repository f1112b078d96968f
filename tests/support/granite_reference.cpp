/*
 * Double-precision reference versions of a Granite conformer layer, a windowed query projector, a
 * non-autoregressive decoder and greedy CTC decoding, for checking ggml graphs against.
 * `RandomGraniteLayer` creates random layer weights through a `GraphHarness`; `load()` must run
 * after the harness graph is built, since it commits the harness and reads each tensor back into a
 * host `Array` under its slot name. The `ref` functions then fetch weights by name, with `find`
 * for optional biases. The single slot table drives both creation and readback, so names and
 * shapes cannot drift apart.
 */
#include "support/granite_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace talvo::test {

namespace {

// `name` is the host map key, `t` points into the layer's weights, `ne` is in ggml order, and
// `kind` picks the value range and the tensor type.
struct Slot {
    const char* name;
    ggml_tensor** t;
    std::vector<int64_t> ne;
    int kind;  // 0 matrix, 1 norm weight (around 1), 2 bias or vector, 3 table
};

// Optional attention biases are dropped from the table when the options turn them off, so no
// tensor is created for them.
std::vector<Slot> slots(granite_conformer::LayerWeights& w, const GraniteDims& d,
                        const GraniteLayerOptions& o) {
    const int64_t D = d.d_model, F = d.ff, inner = d.n_head * d.head_dim;
    const int64_t E = d.d_model * d.expansion;
    // `pw1_w` outputs 2E channels for the gated unit, `dw_w` is {kernel, 1, E}, and `rel_pos` has
    // 2 × max_pos + 1 columns, one per relative distance from -max_pos to max_pos.
    std::vector<Slot> s = {
        {"ff1_norm_w", &w.ff1_norm_w, {D}, 1},
        {"ff1_norm_b", &w.ff1_norm_b, {D}, 2},
        {"ff1_w1", &w.ff1_w1, {D, F}, 0},
        {"ff1_b1", &w.ff1_b1, {F}, 2},
        {"ff1_w2", &w.ff1_w2, {F, D}, 0},
        {"ff1_b2", &w.ff1_b2, {D}, 2},
        {"attn_norm_w", &w.attn.norm_w, {D}, 1},
        {"attn_norm_b", &w.attn.norm_b, {D}, 2},
        {"q_w", &w.attn.q_w, {D, inner}, 0},
        {"kv_w", &w.attn.kv_w, {D, 2 * inner}, 0},
        {"rel_pos", &w.attn.rel_pos, {d.head_dim, 2 * d.max_pos + 1}, 3},
        {"out_w", &w.attn.out_w, {inner, D}, 0},
        {"out_b", &w.attn.out_b, {D}, 2},
        {"conv_norm_w", &w.conv_norm_w, {D}, 1},
        {"conv_norm_b", &w.conv_norm_b, {D}, 2},
        {"pw1_w", &w.pw1_w, {D, 2 * E}, 0},
        {"pw1_b", &w.pw1_b, {2 * E}, 2},
        {"dw_w", &w.dw_w, {d.kernel, 1, E}, 2},
        {"bn_scale", &w.bn_scale, {E}, 1},
        {"bn_shift", &w.bn_shift, {E}, 2},
        {"pw2_w", &w.pw2_w, {E, D}, 0},
        {"pw2_b", &w.pw2_b, {D}, 2},
        {"ff2_norm_w", &w.ff2_norm_w, {D}, 1},
        {"ff2_norm_b", &w.ff2_norm_b, {D}, 2},
        {"ff2_w1", &w.ff2_w1, {D, F}, 0},
        {"ff2_b1", &w.ff2_b1, {F}, 2},
        {"ff2_w2", &w.ff2_w2, {F, D}, 0},
        {"ff2_b2", &w.ff2_b2, {D}, 2},
        {"out_norm_w", &w.out_norm_w, {D}, 1},
        {"out_norm_b", &w.out_norm_b, {D}, 2},
    };
    std::vector<Slot> kept;
    for (const Slot& x : s) {
        if (!o.attn_norm_bias && x.t == &w.attn.norm_b) continue;
        if (!o.attn_out_bias && x.t == &w.attn.out_b) continue;
        kept.push_back(x);
    }
    return kept;
}

}  // namespace

// Each slot gets one uniform value per element: norm weights and batch-norm scales use 0.2 and
// then shift by 1 to sit around 1, everything else uses 0.5. Matrices take `matrix_type`, the
// position table `table_type`, the rest F32.
RandomGraniteLayer::RandomGraniteLayer(GraphHarness& h, GraniteDims d, GraniteLayerOptions o) {
    dims = d;
    for (Slot& s : slots(w, dims, o)) {
        int64_t n = 1;
        for (int64_t x : s.ne) n *= x;
        std::vector<float> v = h.uniform(static_cast<size_t>(n), s.kind == 1 ? 0.2f : 0.5f);
        if (s.kind == 1) {
            for (float& x : v) x += 1.0f;
        }
        const ggml_type type =
            s.kind == 0 ? o.matrix_type : (s.kind == 3 ? o.table_type : GGML_TYPE_F32);
        *s.t = h.tensor(type, s.ne, v);
    }
}

// Default options list every slot, and slots whose tensor pointer is null are skipped, so only
// what the constructor created is read back.
void RandomGraniteLayer::load(GraphHarness& h) {
    h.commit();
    GraniteLayerOptions all;
    for (Slot& s : slots(w, dims, all)) {
        if (*s.t == nullptr) continue;
        const ggml_tensor* t = *s.t;
        host[s.name] = ref::Array({t->ne[0], t->ne[1], t->ne[2], t->ne[3]}, h.read(t));
    }
}

// Null when the name is absent, which lets callers pass optional biases straight through.
const ref::Array* GraniteLayerHost::find(const std::string& name) const {
    auto it = host.find(name);
    return it == host.end() ? nullptr : &it->second;
}

namespace ref {

namespace {

// A null bias gives the plain matrix product.
Array linear(const Array& w, const Array* b, const Array& x) {
    Array y = matmul(w, x);
    return b != nullptr ? add_bias(y, *b) : y;
}

// Half-step residual: x + 0.5 × FFN(LN(x)), with `p` picking "ff1_" or "ff2_" weights.
Array half_ffn(const GraniteLayerHost& m, const Array& x, const std::string& p) {
    Array h = layer_norm(x, &m[p + "norm_w"], &m[p + "norm_b"], 1e-5);
    h = silu(add_bias(matmul(m[p + "w1"], h), m[p + "b1"]));
    h = add_bias(matmul(m[p + "w2"], h), m[p + "b2"]);
    return add(x, scale(h, 0.5));
}

}  // namespace

// Block-local attention: time is split into blocks of `ctx` frames and each query attends only to
// keys of its own block. A score is (q·k + q·E[dist]) × s, where `dist` = i - j is clamped to
// [-ctx, ctx] and reads column M + dist; with ctx 4, i 0 and j 3, dist is -3 and the column is M -
// 3.
Array shaw_block(const GraniteLayerHost& m, const Array& x, int64_t ctx, const BlockMask& mask) {
    const int64_t D = m.dims.d_model, H = m.dims.n_head, hd = m.dims.head_dim;
    const int64_t inner = H * hd, M = m.dims.max_pos;
    const int64_t T = x.ne[1], B = x.ne[2];
    // Rounds up: T 10 and ctx 4 give 3 blocks, the last holding frames 8 and 9.
    const int64_t n_blocks = (T + ctx - 1) / ctx;
    const Array h = layer_norm(x, &m["attn_norm_w"], m.find("attn_norm_b"), 1e-5);
    const Array q = matmul(m["q_w"], h);
    const Array kv = matmul(m["kv_w"], h);
    const Array& E = m["rel_pos"];
    const double s = 1.0 / std::sqrt(static_cast<double>(static_cast<float>(hd)));
    Array o({inner, T, B, 1});
    std::vector<double> score(static_cast<size_t>(ctx));
    for (int64_t b = 0; b < B; ++b)
        for (int64_t n = 0; n < n_blocks; ++n)
            for (int64_t a = 0; a < H; ++a)
                for (int64_t i = 0; i < ctx; ++i) {
                    const int64_t ti = n * ctx + i;
                    // Query rows past T in the last block produce no output.
                    if (ti >= T) continue;
                    double mx = -std::numeric_limits<double>::infinity();
                    for (int64_t j = 0; j < ctx; ++j) {
                        const int64_t tj = n * ctx + j;
                        const int64_t dist = std::clamp(i - j, -ctx, ctx);
                        double content = 0.0, position = 0.0;
                        for (int64_t e = 0; e < hd; ++e) {
                            const double qe = q.at(a * hd + e, ti, b);
                            // Keys past T lose their content term but keep the position term, so
                            // unless the mask removes them they still take a share of the softmax
                            // sum while their values are skipped below.
                            if (tj < T) content += qe * kv.at(a * hd + e, tj, b);
                            position += qe * E.at(e, M + dist);
                        }
                        // The mask adds a bias for (batch, block, query, key); without a mask
                        // nothing is added.
                        score[j] = (content + position) * s + (mask ? mask(b, n, i, j) : 0.0);
                        mx = std::max(mx, score[j]);
                    }
                    double sum = 0.0;
                    for (double& v : score) {
                        // Subtracting the row maximum keeps the exponentials from overflowing
                        // without changing the softmax.
                        v = std::exp(v - mx);
                        sum += v;
                    }
                    for (int64_t e = 0; e < hd; ++e) {
                        double acc = 0.0;
                        for (int64_t j = 0; j < ctx; ++j) {
                            const int64_t tj = n * ctx + j;
                            if (tj < T) acc += score[j] / sum * kv.at(inner + a * hd + e, tj, b);
                        }
                        o.at(a * hd + e, ti, b) = acc;
                    }
                }
    (void)D;
    return linear(m["out_w"], m.find("out_b"), o);
}

// Keys at or past T get minus infinity and thus weight exactly 0: with ctx 4 and T 10, block 2
// masks j 2 and 3 (frames 10 and 11).
BlockMask last_block_mask(int64_t ctx, int64_t T) {
    return [ctx, T](int64_t, int64_t n, int64_t, int64_t j) {
        return n * ctx + j >= T ? -std::numeric_limits<double>::infinity() : 0.0;
    };
}

// Per-item lengths need one entry per batch item. The finite -1e30 keeps a row whose keys are all
// masked finite, where minus infinity would give infinity minus infinity in the softmax.
BlockMask length_mask(int64_t ctx, const std::vector<int64_t>& lengths) {
    return [ctx, lengths](int64_t b, int64_t n, int64_t, int64_t j) {
        return n * ctx + j >= lengths[static_cast<size_t>(b)] ? -1e30 : 0.0;
    };
}

// Order: first half FFN, attention residual, convolution module, second half FFN, final norm. With
// `stride` 2 the convolution reads every second position and the residual averages frame pairs,
// halving time.
Array granite_layer(const GraniteLayerHost& m, const Array& x, int64_t ctx, const BlockMask& mask,
                    const Array* frame_mask, int stride) {
    const int64_t D = m.dims.d_model, E = D * m.dims.expansion, K = m.dims.kernel;
    Array y = half_ffn(m, x, "ff1_");
    y = add(y, shaw_block(m, y, ctx, mask));
    const int64_t T = y.ne[1], B = y.ne[2];

    // Convolution module.
    Array c = layer_norm(y, &m["conv_norm_w"], &m["conv_norm_b"], 1e-5);
    // Gated unit: channel `ch` is multiplied by the sigmoid of channel E + ch, then `frame_mask`
    // zeroes padded frames so they add nothing to neighbours in the depthwise convolution.
    c = add_bias(matmul(m["pw1_w"], c), m["pw1_b"]);  // [2E, T, B]
    Array g({T, E, B, 1});
    for (int64_t b = 0; b < B; ++b)
        for (int64_t t = 0; t < T; ++t)
            for (int64_t ch = 0; ch < E; ++ch) {
                double v = c.at(ch, t, b) / (1.0 + std::exp(-c.at(E + ch, t, b)));
                if (frame_mask != nullptr) v *= frame_mask->at(t, b);
                g.at(t, ch, b) = v;
            }
    // Rounds down: T 7 with stride 2 gives 3 outputs, and frame 6 reaches them only as convolution
    // input.
    const int64_t T_out = T / stride;
    Array conv({T_out, E, B, 1});
    const Array& k = m["dw_w"];
    // Centred kernel for odd K: with K 5, output t reads frames t × stride - 2 to t × stride + 2,
    // treating frames outside [0, T) as zero.
    const int64_t pad = (K - 1) / 2;
    for (int64_t b = 0; b < B; ++b)
        for (int64_t ch = 0; ch < E; ++ch)
            for (int64_t t = 0; t < T_out; ++t) {
                double acc = 0.0;
                for (int64_t r = 0; r < K; ++r) {
                    const int64_t src = t * stride - pad + r;
                    if (src >= 0 && src < T) acc += k.at(r, 0, ch) * g.at(src, ch, b);
                }
                // Batch norm applied as a per-channel scale and shift, followed by SiLU (acc ×
                // sigmoid(acc)).
                acc = acc * m["bn_scale"].v[ch] + m["bn_shift"].v[ch];
                conv.at(t, ch, b) = acc / (1.0 + std::exp(-acc));
            }
    // `conv` is time-first, so it is transposed back to channels-first for the pointwise
    // projection.
    const Array conv_out = add_bias(matmul(m["pw2_w"], transpose(conv)), m["pw2_b"]);

    Array res({D, T_out, B, 1});
    for (int64_t b = 0; b < B; ++b)
        for (int64_t t = 0; t < T_out; ++t)
            for (int64_t ch = 0; ch < D; ++ch) {
                res.at(ch, t, b) = stride == 2 ? 0.5 * (y.at(ch, 2 * t, b) + y.at(ch, 2 * t + 1, b))
                                               : y.at(ch, t, b);
            }
    y = add(res, conv_out);
    y = half_ffn(m, y, "ff2_");
    return layer_norm(y, &m["out_norm_w"], &m["out_norm_b"], 1e-5);
}

// CTC softmax probabilities over the vocabulary are projected back to the model width and added to
// `x`.
Array self_condition(const Array& x, const Array& ctc_w, const Array& ctc_b, const Array& bypass_w,
                     const Array& bypass_b) {
    const Array p = softmax(add_bias(matmul(ctc_w, x), ctc_b));
    return add(x, add_bias(matmul(bypass_w, p), bypass_b));
}

// Plain multi-head attention inside each window (dimension 2), with no mask and no position term;
// query and key counts may differ. Each of `n_head` heads uses hd = P / n_head rows, scaled by 1 /
// sqrt(P / n_head).
Array window_attention(const Array& q, const Array& k, const Array& v, int64_t n_head) {
    const int64_t P = q.ne[0], hd = P / n_head, n_q = q.ne[1], n_k = k.ne[1], n_w = q.ne[2];
    const double s = 1.0 / std::sqrt(static_cast<double>(P) / static_cast<double>(n_head));
    Array out({P, n_q, n_w, 1});
    std::vector<double> w(static_cast<size_t>(n_k));
    for (int64_t win = 0; win < n_w; ++win)
        for (int64_t a = 0; a < n_head; ++a)
            for (int64_t i = 0; i < n_q; ++i) {
                double mx = -std::numeric_limits<double>::infinity();
                for (int64_t j = 0; j < n_k; ++j) {
                    double dot = 0.0;
                    for (int64_t e = 0; e < hd; ++e)
                        dot += q.at(a * hd + e, i, win) * k.at(a * hd + e, j, win);
                    w[j] = dot * s;
                    mx = std::max(mx, w[j]);
                }
                double sum = 0.0;
                for (double& x : w) {
                    x = std::exp(x - mx);
                    sum += x;
                }
                for (int64_t e = 0; e < hd; ++e) {
                    double acc = 0.0;
                    for (int64_t j = 0; j < n_k; ++j) acc += w[j] / sum * v.at(a * hd + e, j, win);
                    out.at(a * hd + e, i, win) = acc;
                }
            }
    return out;
}

// Tanh approximation of GELU: 0.5x(1 + tanh(sqrt(2/π)(x + 0.044715x³))).
Array gelu_tanh(const Array& x) {
    Array y = x;
    const double c = std::sqrt(2.0 / 3.14159265358979323846);
    for (double& v : y.v) v = 0.5 * v * (1.0 + std::tanh(c * (v + 0.044715 * v * v * v)));
    return y;
}

namespace {

// Columns [first, first + n) of a [rows, cols] array.
Array columns(const Array& x, int64_t first, int64_t n) {
    Array out({x.ne[0], n, 1, 1});
    for (int64_t j = 0; j < n; ++j)
        for (int64_t i = 0; i < x.ne[0]; ++i) out.at(i, j) = x.at(i, first + j);
    return out;
}

// Only relabels the dimensions; element order is kept, so {P, q, n_w} to {P, q × n_w} lines the
// windows' queries up one after another.
Array reshape(Array x, std::array<int64_t, 4> ne) {
    x.ne = ne;
    return x;
}

}  // namespace

// `enc` stacks Lc encoder layers of E rows each; every layer gets its own layer norm before they
// are concatenated and projected to P with GELU. Frames are cut into windows of `bs`; keys and
// values are the frames plus learned window positions, `A` starts as the mean of each `ds`
// consecutive frames, and `B` as the learned queries. Each block runs pre-norm cross-attention
// from A + B to the window, then sets B to the FFN of the new A, and the result is A + B.
Array nar_projector(const WeightMap& w, const NarProjectorDims& d, const Array& enc,
                    Array* qformer_out) {
    const int64_t T = enc.ne[1], P = d.P, bs = d.block_size, ds = d.downsample_rate, q = bs / ds;
    // T 10 and bs 4 give 3 windows, the last with 2 zero frames; bs 4 and ds 2 give 2 queries per
    // window, frames 0 and 1 pooling into query 0.
    const int64_t n_w = (T + bs - 1) / bs;
    Array cat({d.E * d.Lc, T, 1, 1});
    for (int64_t c = 0; c < d.Lc; ++c) {
        Array part({d.E, T, 1, 1});
        for (int64_t t = 0; t < T; ++t)
            for (int64_t e = 0; e < d.E; ++e) part.at(e, t) = enc.at(c * d.E + e, t);
        const std::string k = "prj.layer_norms." + std::to_string(c) + ".";
        part = layer_norm(part, &w.at(k + "weight"), &w.at(k + "bias"), d.eps);
        for (int64_t t = 0; t < T; ++t)
            for (int64_t e = 0; e < d.E; ++e) cat.at(c * d.E + e, t) = part.at(e, t);
    }
    const Array u = gelu_tanh(add_bias(matmul(w.at("prj.layer_projector.weight"), cat),
                                       w.at("prj.layer_projector.bias")));
    const Array& pos = w.at("prj.window_positions");
    const Array& query = w.at("prj.query");
    Array kv({P, bs, n_w, 1}), A({P, q, n_w, 1}), B({P, q, n_w, 1});
    for (int64_t win = 0; win < n_w; ++win)
        for (int64_t f = 0; f < bs; ++f)
            for (int64_t p = 0; p < P; ++p) {
                const int64_t t = win * bs + f;
                // Padding frames still carry their position embedding, and `window_attention` has
                // no mask, so they take part in attention.
                const double val = t < T ? u.at(p, t) : 0.0;  // padding frames are zeros
                kv.at(p, f, win) = val + pos.at(p, f);
                A.at(p, f / ds, win) += val / static_cast<double>(ds);
            }
    for (int64_t win = 0; win < n_w; ++win)
        for (int64_t k = 0; k < q; ++k)
            for (int64_t p = 0; p < P; ++p) B.at(p, k, win) = query.at(p, k);
    for (int64_t b = 0; b < d.n_blocks; ++b) {
        const std::string k = "prj.blocks." + std::to_string(b) + ".";
        auto lin = [&](const std::string& name, const Array& x) {
            return add_bias(matmul(w.at(k + name + ".weight"), x), w.at(k + name + ".bias"));
        };
        const Array X = add(A, B);
        const Array g =
            layer_norm(X, &w.at(k + "norm_attn.weight"), &w.at(k + "norm_attn.bias"), d.eps);
        const Array O = window_attention(lin("cross_attn_q", g), lin("cross_attn_k", kv),
                                         lin("cross_attn_v", kv), d.H);
        A = add(X, lin("cross_attn_o", O));
        const Array f =
            layer_norm(A, &w.at(k + "norm_ffn.weight"), &w.at(k + "norm_ffn.bias"), d.eps);
        B = lin("ffn_fc2", silu(lin("ffn_fc1", f)));
    }
    const Array qf = add(A, B);
    if (qformer_out != nullptr) *qformer_out = qf;
    const Array o = layer_norm(reshape(qf, {P, q * n_w, 1, 1}), &w.at("prj.out_norm.weight"),
                               &w.at("prj.out_norm.bias"), d.eps);
    return add_bias(matmul(w.at("prj.out_linear.weight"), o), w.at("prj.out_linear.bias"));
}

// Audio frames come first, then the embedded ids, all scaled by `embedding_multiplier`. Every
// layer attends over the whole sequence with no causal mask, NeoX RoPE on positions 0 to L - 1 and
// grouped key-value heads; both residual branches are scaled by `residual_multiplier`, and the FFN
// is gated SiLU. Only the token columns are normed and projected through the embedding matrix into
// logits.
Array nar_decoder(const WeightMap& w, const NarDecoderDims& d, const Array& audio,
                  const std::vector<int32_t>& ids) {
    const Array& embd = w.at("dec.token_embd.weight");
    const int64_t Hd = embd.ne[0], Na = audio.ne[1], Ns = static_cast<int64_t>(ids.size());
    // G heads share one key-value head: 8 heads over 2 key-value heads give G 4, so heads 0 to 3
    // read key-value head 0.
    const int64_t L = Na + Ns, hd = d.head_dim, H = d.n_heads, G = d.n_heads / d.n_kv_heads;
    Array r({Hd, L, 1, 1});
    for (int64_t t = 0; t < L; ++t)
        for (int64_t i = 0; i < Hd; ++i)
            r.at(i, t) =
                (t < Na ? audio.at(i, t) : embd.at(i, ids[t - Na])) * d.embedding_multiplier;
    std::vector<int32_t> positions(static_cast<size_t>(L));
    for (int64_t t = 0; t < L; ++t) positions[t] = static_cast<int32_t>(t);
    for (int64_t l = 0; l < d.n_layers; ++l) {
        const std::string k = "dec.blocks." + std::to_string(l) + ".";
        const Array n = rms_norm(r, &w.at(k + "norm_attn.weight"), d.rms_eps);
        const Array q = rope_neox(reshape(matmul(w.at(k + "attn.q.weight"), n), {hd, H, L, 1}),
                                  positions, d.rope_theta);
        const Array kk =
            rope_neox(reshape(matmul(w.at(k + "attn.k.weight"), n), {hd, d.n_kv_heads, L, 1}),
                      positions, d.rope_theta);
        const Array v = reshape(matmul(w.at(k + "attn.v.weight"), n), {hd, d.n_kv_heads, L, 1});
        Array o({hd * H, L, 1, 1});
        std::vector<double> s(static_cast<size_t>(L));
        for (int64_t h = 0; h < H; ++h)
            for (int64_t i = 0; i < L; ++i) {
                double mx = -std::numeric_limits<double>::infinity();
                for (int64_t j = 0; j < L; ++j) {
                    double dot = 0.0;
                    for (int64_t e = 0; e < hd; ++e) dot += q.at(e, h, i) * kk.at(e, h / G, j);
                    // `attention_multiplier` takes the place of a 1 / sqrt(hd) scale.
                    s[j] = dot * d.attention_multiplier;
                    mx = std::max(mx, s[j]);
                }
                double sum = 0.0;
                for (double& x : s) sum += (x = std::exp(x - mx));
                for (int64_t e = 0; e < hd; ++e) {
                    double acc = 0.0;
                    for (int64_t j = 0; j < L; ++j) acc += s[j] / sum * v.at(e, h / G, j);
                    o.at(h * hd + e, i) = acc;
                }
            }
        r = add(r, scale(matmul(w.at(k + "attn.o.weight"), o), d.residual_multiplier));
        const Array m = rms_norm(r, &w.at(k + "norm_ffn.weight"), d.rms_eps);
        Array gate = silu(matmul(w.at(k + "ffn.gate.weight"), m));
        const Array up = matmul(w.at(k + "ffn.up.weight"), m);
        // Gate and up projections have the same shape, so the product is element-wise.
        for (size_t i = 0; i < gate.v.size(); ++i) gate.v[i] *= up.v[i];
        r = add(r, scale(matmul(w.at(k + "ffn.down.weight"), gate), d.residual_multiplier));
    }
    // Columns Na to Na + Ns - 1 hold the token positions; the audio positions produce no logits.
    const Array o = rms_norm(columns(r, Na, Ns), &w.at("dec.output_norm.weight"), d.rms_eps);
    Array logits = matmul(embd, o);
    // A scaling of 0, a negative one or exactly 1 leaves the logits unchanged.
    if (d.logits_scaling > 0.0 && d.logits_scaling != 1.0)
        logits = scale(logits, 1.0 / d.logits_scaling);
    return logits;
}

// Takes the argmax of each frame, with ties going to the lower id because of the strict
// comparison, and emits it when it differs from the previous frame's argmax and is not blank;
// argmaxes 5, 5, blank, 5 emit two 5s, at frames 0 and 3. Confidence is the argmax's softmax
// probability, 1 / Σ exp(l_c - l_best).
std::vector<CtcToken> greedy_ctc(const Array& logits, int32_t blank) {
    std::vector<CtcToken> out;
    const int64_t V = logits.ne[0], F = logits.ne[1];
    int32_t prev = -1;
    for (int64_t t = 0; t < F; ++t) {
        int32_t best = 0;
        for (int64_t c = 1; c < V; ++c) {
            if (logits.at(c, t) > logits.at(best, t)) best = static_cast<int32_t>(c);
        }
        if (best != prev && best != blank) {
            double sum = 0.0;
            for (int64_t c = 0; c < V; ++c) sum += std::exp(logits.at(c, t) - logits.at(best, t));
            out.push_back({best, 1.0 / sum, static_cast<int32_t>(t)});
        }
        prev = best;
    }
    return out;
}

}  // namespace ref
}  // namespace talvo::test
