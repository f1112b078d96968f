/*
 * Builds a random causal-LM decoder layer as engine weight tensors and recomputes one token's
 * output with plain double loops. The constructor creates the tensors on the harness. load()
 * commits them and reads them back into ref::Arrays, and only after that can kv() and token_out()
 * run. token_out() recomputes every earlier token's key and value instead of keeping a cache.
 */
#include "support/causal_lm_reference.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace talvo::test {

// Maps the test dimensions onto the block parameters, with n_ctx_orig fixed at 4096 and eps and
// rope base narrowed to float.
causal_lm::AttnParams attn_params(const CausalLmLayerDims& d) {
    causal_lm::AttnParams p;
    p.n_head = static_cast<int32_t>(d.H);
    p.n_head_kv = static_cast<int32_t>(d.Hkv);
    p.head_dim = static_cast<int32_t>(d.hd);
    p.n_ctx_orig = 4096;
    p.rms_eps = static_cast<float>(d.eps);
    p.rope_base = static_cast<float>(d.rope_base);
    return p;
}

RandomCausalLmLayer::RandomCausalLmLayer(GraphHarness& h, CausalLmLayerDims dims, ggml_type type,
                                         bool qk, bool extra_norm)
    : d(dims), qk_norm(qk), has_extra(extra_norm) {
    // Norm weights are F32, drawn with spread 0.2 and shifted by 1 so they sit near 1.
    auto norm = [&](int64_t n) {
        std::vector<float> v = h.uniform(n, 0.2f);
        for (float& x : v) x += 1.0f;
        return h.tensor(GGML_TYPE_F32, {n}, v);
    };
    w.attn_norm = norm(d.D);
    w.ffn_norm = norm(d.D);
    w.wq = h.random(type, {d.D, d.H * d.hd});
    w.wk = h.random(type, {d.D, d.Hkv * d.hd});
    w.wv = h.random(type, {d.D, d.Hkv * d.hd});
    w.wo = h.random(type, {d.H * d.hd, d.D});
    w.gate_up = h.random(type, {d.D, 2 * d.I});
    w.down = h.random(type, {d.I, d.D});
    if (qk) {
        w.q_norm = norm(d.hd);
        w.k_norm = norm(d.hd);
    }
    if (extra_norm) w.ffn_norm_extra = norm(d.D);
}

void RandomCausalLmLayer::load(GraphHarness& h) {
    // The commit must precede every read_array so the read-back values are the stored, possibly
    // rounded, weights.
    h.commit();
    attn_norm = h.read_array(w.attn_norm);
    ffn_norm = h.read_array(w.ffn_norm);
    wq = h.read_array(w.wq);
    wk = h.read_array(w.wk);
    wv = h.read_array(w.wv);
    wo = h.read_array(w.wo);
    gate_up = h.read_array(w.gate_up);
    down = h.read_array(w.down);
    if (qk_norm) {
        q_norm = h.read_array(w.q_norm);
        k_norm = h.read_array(w.k_norm);
    }
    if (has_extra) extra = h.read_array(w.ffn_norm_extra);
}

// K is reshaped to [hd, Hkv] so the optional k norm runs per head and rope rotates each head at
// pos. V stays flat, with head g at offset g * hd.
void RandomCausalLmLayer::kv(const ref::Array& x, int32_t pos, ref::Array& k, ref::Array& v) const {
    const ref::Array hn = ref::rms_norm(x, &attn_norm, d.eps);
    ref::Array kk = ref::matmul(wk, hn);
    kk.ne = {d.hd, d.Hkv, 1, 1};
    if (qk_norm) kk = ref::rms_norm(kk, &k_norm, d.eps);
    k = ref::rope_neox(kk, {pos}, d.rope_base);
    v = ref::matmul(wv, hn);
}

ref::Array RandomCausalLmLayer::token_out(const ref::Array& xs, int64_t i) const {
    // Column t of xs is the contiguous run of D values starting at t * D.
    auto column = [&](int64_t t) {
        return ref::Array({d.D, 1, 1, 1}, std::vector<double>(xs.v.begin() + t * d.D,
                                                              xs.v.begin() + (t + 1) * d.D));
    };
    const ref::Array x = column(i);
    const ref::Array hn = ref::rms_norm(x, &attn_norm, d.eps);
    ref::Array q = ref::matmul(wq, hn);
    q.ne = {d.hd, d.H, 1, 1};
    if (qk_norm) q = ref::rms_norm(q, &q_norm, d.eps);
    q = ref::rope_neox(q, {static_cast<int32_t>(i)}, d.rope_base);
    // Keys and values are rebuilt for tokens 0..i at their own positions, which is what makes the
    // output causal.
    std::vector<ref::Array> ks(i + 1), vs(i + 1);
    for (int64_t t = 0; t <= i; ++t) kv(column(t), static_cast<int32_t>(t), ks[t], vs[t]);
    ref::Array att({d.H * d.hd, 1, 1, 1});
    // An attn_scale of 0 selects 1 / sqrt(hd), for example 0.5 with hd 4.
    const double s = attn_scale != 0.0 ? attn_scale : 1.0 / std::sqrt(double(d.hd));
    for (int64_t hh = 0; hh < d.H; ++hh) {
        // With H 4 and Hkv 2, heads 0 and 1 read KV head 0 and heads 2 and 3 read KV head 1.
        const int64_t g = hh / (d.H / d.Hkv);  // query head h reads KV head h / (H / Hkv)
        std::vector<double> sc(i + 1);
        double mx = -INFINITY, sum = 0.0;
        for (int64_t t = 0; t <= i; ++t) {
            double dot = 0.0;
            for (int64_t e = 0; e < d.hd; ++e) dot += q.at(e, hh) * ks[t].at(e, g);
            sc[t] = s * dot;
            mx = std::max(mx, sc[t]);
        }
        // Subtracting the row maximum before exp keeps the softmax from overflowing; the weights
        // are normalized by sum in the next loop.
        for (double& e : sc) sum += (e = std::exp(e - mx));
        for (int64_t e = 0; e < d.hd; ++e) {
            double acc = 0.0;
            for (int64_t t = 0; t <= i; ++t) acc += sc[t] / sum * vs[t].v[g * d.hd + e];
            att.v[hh * d.hd + e] = acc;
        }
    }
    // Both the attention and the feed-forward branch are scaled by residual_scale before being
    // added back.
    const ref::Array x1 = ref::add(x, ref::scale(ref::matmul(wo, att), residual_scale));
    ref::Array f = ref::rms_norm(x1, &ffn_norm, d.eps);
    if (has_extra) {
        // The extra norm is an element-wise weight applied after the ffn RMS norm.
        for (int64_t e = 0; e < d.D; ++e) f.v[e] *= extra.v[e];
    }
    const ref::Array gu = ref::matmul(gate_up, f);
    ref::Array sw({d.I, 1, 1, 1});
    for (int64_t e = 0; e < d.I; ++e) {
        const double a = gu.v[e];
        sw.v[e] = a / (1.0 + std::exp(-a)) * gu.v[d.I + e];
    }
    return ref::add(x1, ref::scale(ref::matmul(down, sw), residual_scale));
}

}  // namespace talvo::test
