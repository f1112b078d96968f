/*
 * Random SANM layer weights are built in the harness, and sanm_layer recomputes one layer from
 * them in double loops, for comparison with the engine's builders. sanm_options hands the same
 * dimensions to the engine, so both sides agree on heads, width and FSMN kernel. The reference
 * reads every weight back through the harness, not from the generator.
 */
#include "support/sanm_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace talvo::test {

sanm::Options sanm_options(const SanmDims& d) {
    sanm::Options o;
    o.n_head = static_cast<int32_t>(d.H);
    o.n_att = static_cast<int32_t>(d.N);
    o.fsmn_kernel = static_cast<uint32_t>(d.Kf);
    return o;
}

RandomSanm::RandomSanm(GraphHarness& h, int64_t din, ggml_type type, SanmDims d) {
    auto norm = [&](int64_t n) {
        std::vector<float> v = h.uniform(n, 0.2f);
        // The norm scales sit near 1 rather than near 0, so the normalised activations keep their
        // size.
        for (float& x : v) x += 1.0f;
        return h.tensor(GGML_TYPE_F32, {n}, v);
    };
    w.norm1_w = norm(din);
    w.norm1_b = h.random(GGML_TYPE_F32, {din});
    // One fused matrix gives 3N outputs: queries in rows 0..N-1, keys in N..2N-1 and values in
    // 2N..3N-1, which is how sanm_layer reads them.
    w.qkv_w = h.random(type, {din, 3 * d.N});
    w.qkv_b = h.random(GGML_TYPE_F32, {3 * d.N});
    w.out_w = h.random(type, {d.N, d.N});
    w.out_b = h.random(GGML_TYPE_F32, {d.N});
    // One Kf-tap kernel per attention channel, for the depthwise FSMN convolution.
    w.fsmn_w = h.random(GGML_TYPE_F32, {d.Kf, 1, d.N});
    w.norm2_w = norm(d.N);
    w.norm2_b = h.random(GGML_TYPE_F32, {d.N});
    w.ff_w1 = h.random(type, {d.N, d.Ff});
    w.ff_b1 = h.random(GGML_TYPE_F32, {d.Ff});
    w.ff_w2 = h.random(type, {d.Ff, d.N});
    w.ff_b2 = h.random(GGML_TYPE_F32, {d.N});
}

namespace ref {

Array sanm_layer(GraphHarness& h, const SanmDims& dims, const sanm::LayerWeights& w, const Array& x,
                 const Array* attn_mask, const Array* fsmn_mask, bool first) {
    const int64_t kN = dims.N, kH = dims.H, kKf = dims.Kf;
    auto host = [&](ggml_tensor* t) { return h.read_array(t); };
    auto lin = [&](ggml_tensor* wt, ggml_tensor* b, const Array& in) {
        return add_bias(matmul(host(wt), in), host(b));
    };
    const Array n1w = host(w.norm1_w), n1b = host(w.norm1_b);
    const Array xn = layer_norm(x, &n1w, &n1b, 1e-12);
    const Array qkv = lin(w.qkv_w, w.qkv_b, xn);
    const int64_t T = x.ne[1], B = x.ne[2], d = kN / kH;
    Array v({kN, T, B, 1});
    for (int64_t b = 0; b < B; ++b)
        for (int64_t t = 0; t < T; ++t)
            for (int64_t c = 0; c < kN; ++c) v.at(c, t, b) = qkv.at(2 * kN + c, t, b);
    // FSMN: depthwise convolution of the masked values plus the values.
    Array vm = v;
    // Only the FSMN input is masked. The attention below still mixes the unmasked values v, and v
    // is added back unmasked after the convolution.
    if (fsmn_mask != nullptr) {
        for (int64_t b = 0; b < B; ++b)
            for (int64_t t = 0; t < T; ++t)
                for (int64_t c = 0; c < kN; ++c) vm.at(c, t, b) *= fsmn_mask->at(0, t, b);
    }
    // With an odd kernel, padding (Kf - 1) / 2 on both sides keeps T frames; for example, Kf = 5
    // pads 2.
    const int pad = static_cast<int>((kKf - 1) / 2);
    const Array mem = add(transpose(conv1d_dw(transpose(vm), host(w.fsmn_w), 1, pad, pad, 1)), v);
    Array att({kN, T, B, 1});
    const double s = 1.0 / std::sqrt(static_cast<double>(d));
    for (int64_t b = 0; b < B; ++b)
        for (int64_t hh = 0; hh < kH; ++hh)
            for (int64_t i = 0; i < T; ++i) {
                std::vector<double> sc(T);
                double mx = -std::numeric_limits<double>::infinity();
                for (int64_t j = 0; j < T; ++j) {
                    double dot = 0.0;
                    for (int64_t e = 0; e < d; ++e) {
                        dot += qkv.at(hh * d + e, i, b) * qkv.at(kN + hh * d + e, j, b);
                    }
                    // The key mask is added before the 1/sqrt(d) scale, so finite mask values are
                    // scaled as well.
                    if (attn_mask != nullptr) dot += attn_mask->at(j, 0, 0, b);
                    sc[j] = s * dot;
                    mx = std::max(mx, sc[j]);
                }
                double sum = 0.0;
                for (double& e : sc) sum += (e = std::exp(e - mx));
                for (int64_t e = 0; e < d; ++e) {
                    double acc = 0.0;
                    for (int64_t j = 0; j < T; ++j) acc += sc[j] / sum * v.at(hh * d + e, j, b);
                    att.at(hh * d + e, i, b) = acc;
                }
            }
    Array y = add(lin(w.out_w, w.out_b, att), mem);
    // A first layer has Din != N, so x cannot be added; its output starts from the projection plus
    // the memory.
    if (!first) y = add(x, y);
    const Array n2w = host(w.norm2_w), n2b = host(w.norm2_b);
    const Array ff =
        lin(w.ff_w2, w.ff_b2, relu(lin(w.ff_w1, w.ff_b1, layer_norm(y, &n2w, &n2b, 1e-12))));
    return add(y, ff);
}

}  // namespace ref
}  // namespace talvo::test
