/*
 * Builds a tiny ecapa_tdnn language-ID model into a GgufBuilder and recomputes its logits in
 * double precision for comparison. add_tiny_ecapa writes the frontend and architecture keys, a
 * triangular filterbank and every weight through Writer. Writer draws values from one seeded
 * generator in call order. For each tensor it records the file bytes, the type and the floats the
 * engine should hold after loading. ecapa_reference reads only those recorded floats, so it
 * follows type overrides and quantisation. ecapa_test_signal supplies a fixed input recording.
 */
#include "support/tiny_ecapa.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace talvo::test {
namespace {

using Act = std::vector<std::vector<double>>;  // [channel][frame]

// Reads a payload back as floats. F32 is copied directly; any other type goes through ggml's
// to_float for that type.
std::vector<float> decode(ggml_type type, const std::vector<uint8_t>& bytes, size_t n) {
    std::vector<float> out(n);
    if (type == GGML_TYPE_F32) {
        std::memcpy(out.data(), bytes.data(), n * sizeof(float));
    } else {
        ggml_get_type_traits(type)->to_float(bytes.data(), out.data(), static_cast<int64_t>(n));
    }
    return out;
}

struct Writer {
    GgufBuilder& b;
    TinyEcapa& m;
    // One generator serves the whole model, and every uniform call advances it. Adding, removing
    // or reordering a tensor therefore changes the values of every tensor drawn after it.
    std::mt19937 rng;

    std::vector<float> uniform(size_t n, float lo, float hi) {
        std::uniform_real_distribution<float> dist(lo, hi);
        std::vector<float> v(n);
        for (float& x : v) x = dist(rng);
        return v;
    }

    void put(const std::string& name, ggml_type type, const std::vector<int64_t>& shape,
             const std::vector<float>& vals) {
        // An override replaces the type for that name, including vectors and convolution kernels.
        const auto ov = m.opt.type_override.find(name);
        if (ov != m.opt.type_override.end()) type = ov->second;
        const std::vector<uint8_t> bytes = encode_tensor_data(type, shape, vals);
        // Round-trips through the stored encoding, so the reference sees the storage rounding
        // rather than the values as drawn.
        std::vector<float> held = decode(type, bytes, vals.size());
        // Q8_0 tensors get a further F16 rounding on top of dequantisation, as TinyEcapa::values
        // describes. n_q8_0 counts them.
        if (type == GGML_TYPE_Q8_0) {
            ++m.n_q8_0;
            for (float& x : held) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
        }
        m.values[name] = std::move(held);
        m.file_bytes[name] = bytes;
        m.file_types[name] = type;
        // An omitted tensor has still used up its draws and still sits in values. The remaining
        // weights therefore match those of the full model, and the reference can still run.
        if (m.opt.omit.count(name) == 0) b.tensor_bytes(name, type, shape, bytes);
    }

    ggml_type matrix_type(int64_t in) const {
        const ggml_type t = m.opt.matrix_type;
        // Q8_0 packs 32 values per block along the input axis. For example, in = C = 32 stays
        // Q8_0, while the SE expansion with in = S = 8 falls back to F32.
        return t == GGML_TYPE_Q8_0 && in % 32 != 0 ? GGML_TYPE_F32 : t;
    }

    // Unit-variance inputs stay of unit scale through the product.
    void matrix(const std::string& name, int64_t in, int64_t out) {
        // uniform(-g, g) has variance g^2/3 = 1/in, so a sum over in unit-variance inputs has
        // variance about 1. For in = 32, g is about 0.306.
        const float g = std::sqrt(3.0f / static_cast<float>(in));
        put(name, matrix_type(in), {in, out}, uniform(static_cast<size_t>(in * out), -g, g));
    }

    void vec(const std::string& name, int64_t n, float lo, float hi) {
        put(name, GGML_TYPE_F32, {n}, uniform(static_cast<size_t>(n), lo, hi));
    }

    void affine(const std::string& prefix, int64_t n, bool bias) {
        if (bias) vec(prefix + ".bias", n, -0.1f, 0.1f);
        vec(prefix + ".bn.scale", n, 0.5f, 1.5f);
        vec(prefix + ".bn.shift", n, -0.2f, 0.2f);
    }

    void conv(const std::string& name, int64_t in, int64_t out, int64_t k) {
        const float g = std::sqrt(3.0f / static_cast<float>(in * k));
        // The kernel is laid out {in, out, k} with the input fastest and scaled over in*k taps.
        // conv_type is used as is, with no Q8_0 fallback.
        put(name, m.opt.conv_type, {in, out, k}, uniform(static_cast<size_t>(in * out * k), -g, g));
    }
};

// Mirrors without repeating the edge sample: for T = 5, -1 maps to 1 and 5 maps to 3. It reflects
// only once, so j must lie in [-(T-1), 2(T-1)], which means the padding must stay below T.
int reflect(int j, int T) {
    if (j < 0) return -j;
    if (j >= T) return 2 * (T - 1) - j;
    return j;
}

// relu(W * x + b) * scale + shift as a dilated convolution with reflect
// padding; W holds (input, output, tap) with the input fastest.
Act conv_unit(const TinyEcapa& m, const Act& x, const std::string& wname, const std::string& bname,
              const std::string& bn_prefix, int cin, int cout, int k, int d) {
    const std::vector<float>& W = m.v(wname);
    const std::vector<float>& b = m.v(bname);
    const std::vector<float>& sc = m.v(bn_prefix + ".scale");
    const std::vector<float>& sh = m.v(bn_prefix + ".shift");
    const int T = static_cast<int>(x[0].size());
    // Half the dilated span, so the output keeps length T. For example, k = 3 and d = 4 give p =
    // 4, with taps at t-4, t and t+4.
    const int p = d * (k - 1) / 2;
    Act y(static_cast<size_t>(cout), std::vector<double>(static_cast<size_t>(T)));
    for (int o = 0; o < cout; ++o) {
        for (int t = 0; t < T; ++t) {
            double acc = b[o];
            for (int tap = 0; tap < k; ++tap) {
                const int j = reflect(t - p + tap * d, T);
                for (int i = 0; i < cin; ++i) {
                    acc += static_cast<double>(W[i + static_cast<size_t>(cin) * (o + cout * tap)]) *
                           x[i][j];
                }
            }
            // The bias comes first, then ReLU, then the per-channel scale and shift.
            y[o][t] = std::max(acc, 0.0) * sc[o] + sh[o];
        }
    }
    return y;
}

// Row o of W holds the in inputs of output o contiguously. This is the same [in, out] layout the
// matrices are written with.
std::vector<double> matvec(const std::vector<float>& W, const std::vector<double>& x, int out,
                           const std::vector<float>& bias) {
    const int in = static_cast<int>(x.size());
    std::vector<double> y(static_cast<size_t>(out));
    for (int o = 0; o < out; ++o) {
        double acc = bias[o];
        for (int i = 0; i < in; ++i)
            acc += static_cast<double>(W[i + static_cast<size_t>(in) * o]) * x[i];
        y[o] = acc;
    }
    return y;
}

}  // namespace

TinyEcapa add_tiny_ecapa(GgufBuilder& b, const TinyEcapaOptions& opt) {
    TinyEcapa m;
    m.opt = opt;
    Writer w{b, m, std::mt19937(opt.seed)};
    const int M = opt.M, C = opt.C, C3 = 3 * opt.C, S = opt.S, A = opt.A, E = opt.E, D = opt.D;
    // Number of one-sided spectrum bins: an n_fft of 64 gives 33.
    const int F = opt.n_fft / 2 + 1;
    // The label order fixes the logit order: index 0 is en, 1 is de and 2 is fr.
    m.codes = {"en", "de", "fr"};
    const int L = static_cast<int>(m.codes.size());

    b.str("general.architecture", "ecapa_tdnn")
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", static_cast<uint32_t>(opt.n_fft))
        .u32("stt.frontend.hop_length", static_cast<uint32_t>(opt.hop_length))
        .u32("stt.frontend.win_length", static_cast<uint32_t>(opt.win_length))
        .u32("stt.frontend.num_mels", static_cast<uint32_t>(M))
        .str("stt.frontend.window", "hamming_periodic")
        .str("stt.frontend.pad_mode", "constant")
        .f32("stt.frontend.log_clamp_min", 1e-10f)
        .f32("stt.frontend.top_db", 80.0f)
        .str("stt.frontend.normalize", "sentence_mean")
        .i32_array("stt.ecapa_tdnn.channels", {C, C, C, C, C3})
        .i32_array("stt.ecapa_tdnn.kernel_sizes", {opt.k.begin(), opt.k.end()})
        .i32_array("stt.ecapa_tdnn.dilations", {opt.d.begin(), opt.d.end()})
        .u32("stt.ecapa_tdnn.res2net_scale", 8)
        .u32("stt.ecapa_tdnn.se_channels", static_cast<uint32_t>(S))
        .u32("stt.ecapa_tdnn.attention_channels", static_cast<uint32_t>(A))
        .f32("stt.ecapa_tdnn.asp_eps", opt.asp_eps)
        .u32("stt.ecapa_tdnn.embedding_dim", static_cast<uint32_t>(E))
        .u32("stt.ecapa_tdnn.classifier_hidden", static_cast<uint32_t>(D))
        .f32("stt.ecapa_tdnn.classifier_leaky_slope", opt.leaky_slope)
        .str_array("stt.langid.labels.codes", m.codes)
        .str_array("stt.langid.labels.names", {"English", "German", "French"})
        .str_array("stt.langid.labels.aliases", {"eng=en"});

    // Triangular bands over the spectrum.
    std::vector<float> bank(static_cast<size_t>(F * M), 0.0f);
    // Spaces M bands evenly with their outer edges at bins 0 and F-1. With F = 33 and M = 8, step
    // is about 3.56. Band 0 then peaks at bin 3.56 and falls to zero one step away on each side.
    const double step = static_cast<double>(F - 1) / (M + 1);
    for (int band = 0; band < M; ++band) {
        const double centre = (band + 1) * step;
        for (int f = 0; f < F; ++f) {
            bank[static_cast<size_t>(band * F + f)] =
                static_cast<float>(std::max(0.0, 1.0 - std::fabs(f - centre) / step));
        }
    }
    // Uses no draws, so the generator is not shifted. The index band*F + f gives shape {F, M} with
    // bins fastest.
    w.put("frontend.mel_filterbank", GGML_TYPE_F32, {F, M}, bank);

    w.conv("blk.0.conv.weight", M, C, opt.k[0]);
    w.vec("blk.0.conv.bias", C, -0.1f, 0.1f);
    w.vec("blk.0.bn.scale", C, 0.02f, 0.06f);  // brings dB-scale features to unit scale
    w.vec("blk.0.bn.shift", C, -0.2f, 0.2f);
    // Res2 splits C channels into eight chunks. Chunk 0 passes through untouched, so each block
    // has only seven kernels; C = 32 gives a width of 4.
    const int width = C / 8;
    for (int n = 1; n <= 3; ++n) {
        const std::string p = "blk." + std::to_string(n);
        // tdnn1 and tdnn2 are 1x1 convolutions stored as plain [C, C] matrices. conv_unit with k =
        // 1 indexes them in exactly this layout.
        w.matrix(p + ".tdnn1.weight", C, C);
        w.affine(p + ".tdnn1", C, true);
        w.matrix(p + ".tdnn2.weight", C, C);
        w.affine(p + ".tdnn2", C, true);
        for (int i = 0; i < 7; ++i) {
            const std::string r = p + ".res2." + std::to_string(i);
            w.conv(r + ".conv.weight", width, width, opt.k[n]);
            w.vec(r + ".conv.bias", width, -0.1f, 0.1f);
            w.affine(r, width, false);
        }
        w.matrix(p + ".se.c1.weight", C, S);
        w.vec(p + ".se.c1.bias", S, -0.1f, 0.1f);
        w.matrix(p + ".se.c2.weight", S, C);
        w.vec(p + ".se.c2.bias", C, -0.1f, 0.1f);
    }
    // One [C, C3] matrix per block output. Summing their three products equals a single layer over
    // the stacked 3C channels.
    for (int i = 1; i <= 3; ++i) w.matrix("mfa.w" + std::to_string(i) + ".weight", C, C3);
    w.affine("mfa", C3, true);
    // The x, mean and std branches share the one asp.tdnn bias and the batch norm written next.
    w.matrix("asp.tdnn.x.weight", C3, A);
    w.matrix("asp.tdnn.mean.weight", C3, A);
    w.matrix("asp.tdnn.std.weight", C3, A);
    w.affine("asp.tdnn", A, true);
    w.matrix("asp.attn.weight", A, C3);
    w.vec("asp.attn.bias", C3, -0.5f, 0.5f);
    // The input is the 2*C3 pooled vector: the weighted means first, then the weighted deviations.
    w.matrix("fc.weight", 2 * C3, E);
    w.vec("fc.bias", E, -0.1f, 0.1f);
    w.matrix("cls.l1.weight", E, D);
    w.vec("cls.l1.bias", D, -0.1f, 0.1f);
    w.matrix("cls.out.weight", D, L);
    w.vec("cls.out.bias", L, -0.1f, 0.1f);
    return m;
}

std::vector<double> ecapa_reference(const TinyEcapa& m, const std::vector<float>& mel_frames,
                                    int T) {
    const TinyEcapaOptions& o = m.opt;
    const int M = o.M, C = o.C, C3 = 3 * o.C, S = o.S, A = o.A, E = o.E, D = o.D;
    const int L = static_cast<int>(m.codes.size());
    const int width = C / 8;

    // Transposes the frame-major input (t*M + b) into channel-major [band][frame].
    Act mel(static_cast<size_t>(M), std::vector<double>(static_cast<size_t>(T)));
    for (int t = 0; t < T; ++t)
        for (int b = 0; b < M; ++b) mel[b][t] = mel_frames[static_cast<size_t>(t * M + b)];

    // T must exceed every padding d*(k-1)/2 for reflect to stay in range. With the default k and d
    // the largest padding is 4, so T must be at least 5.
    Act x =
        conv_unit(m, mel, "blk.0.conv.weight", "blk.0.conv.bias", "blk.0.bn", M, C, o.k[0], o.d[0]);
    std::vector<Act> outs;
    for (int n = 1; n <= 3; ++n) {
        const std::string p = "blk." + std::to_string(n);
        const Act u =
            conv_unit(m, x, p + ".tdnn1.weight", p + ".tdnn1.bias", p + ".tdnn1.bn", C, C, 1, 1);
        // r starts with chunk 0 unchanged. From chunk 2 on, each chunk adds the previous chunk's
        // convolved output before its own convolution. Results are appended in order, so r ends
        // with all C channels.
        Act r(u.begin(), u.begin() + width);
        Act prev;
        for (int s = 1; s < 8; ++s) {
            Act a(u.begin() + s * width, u.begin() + (s + 1) * width);
            if (s >= 2)
                for (int c = 0; c < width; ++c)
                    for (int t = 0; t < T; ++t) a[c][t] += prev[c][t];
            const std::string rp = p + ".res2." + std::to_string(s - 1);
            prev = conv_unit(m, a, rp + ".conv.weight", rp + ".conv.bias", rp + ".bn", width, width,
                             o.k[n], o.d[n]);
            r.insert(r.end(), prev.begin(), prev.end());
        }
        Act v =
            conv_unit(m, r, p + ".tdnn2.weight", p + ".tdnn2.bias", p + ".tdnn2.bn", C, C, 1, 1);
        // Squeeze-excite: a time mean per channel, a bottleneck with ReLU, then a sigmoid gate.
        // The gated output plus the block input becomes the next block's input.
        std::vector<double> mean(static_cast<size_t>(C), 0.0);
        for (int c = 0; c < C; ++c) {
            for (int t = 0; t < T; ++t) mean[c] += v[c][t];
            mean[c] /= T;
        }
        std::vector<double> z = matvec(m.v(p + ".se.c1.weight"), mean, S, m.v(p + ".se.c1.bias"));
        for (double& q : z) q = std::max(q, 0.0);
        std::vector<double> g = matvec(m.v(p + ".se.c2.weight"), z, C, m.v(p + ".se.c2.bias"));
        for (int c = 0; c < C; ++c) {
            const double gate = 1.0 / (1.0 + std::exp(-g[c]));
            for (int t = 0; t < T; ++t) v[c][t] = v[c][t] * gate + x[c][t];
        }
        x = v;
        // outs keeps each block output after the residual add; MFA stacks these.
        outs.push_back(v);
    }

    // MFA over the three block outputs stacked on the channel axis.
    Act h(static_cast<size_t>(C3), std::vector<double>(static_cast<size_t>(T)));
    {
        const std::vector<float>* mw[3] = {&m.v("mfa.w1.weight"), &m.v("mfa.w2.weight"),
                                           &m.v("mfa.w3.weight")};
        const auto& b = m.v("mfa.bias");
        const auto& sc = m.v("mfa.bn.scale");
        const auto& sh = m.v("mfa.bn.shift");
        for (int oc = 0; oc < C3; ++oc) {
            for (int t = 0; t < T; ++t) {
                double acc = b[oc];
                for (int blk = 0; blk < 3; ++blk)
                    for (int i = 0; i < C; ++i)
                        acc += static_cast<double>((*mw[blk])[i + static_cast<size_t>(C) * oc]) *
                               outs[blk][i][t];
                h[oc][t] = std::max(acc, 0.0) * sc[oc] + sh[oc];
            }
        }
    }

    // Attentive statistics pooling.
    const double eps = o.asp_eps;
    // Global statistics per channel. The variance is floored at eps before the square root, so a
    // constant channel gives sqrt(eps) rather than 0.
    std::vector<double> mu(static_cast<size_t>(C3)), sd(static_cast<size_t>(C3));
    for (int c = 0; c < C3; ++c) {
        double s = 0.0;
        for (int t = 0; t < T; ++t) s += h[c][t];
        mu[c] = s / T;
        double q = 0.0;
        for (int t = 0; t < T; ++t) q += (h[c][t] - mu[c]) * (h[c][t] - mu[c]);
        sd[c] = std::sqrt(std::max(q / T, eps));
    }
    const auto& wx = m.v("asp.tdnn.x.weight");
    std::vector<float> zero_f(static_cast<size_t>(A), 0.0f);
    // The mean and std context terms are constant over time. The std branch gets a zero bias so
    // that asp.tdnn.bias is added only once.
    std::vector<double> gm = matvec(m.v("asp.tdnn.mean.weight"), mu, A, m.v("asp.tdnn.bias"));
    std::vector<double> gs = matvec(m.v("asp.tdnn.std.weight"), sd, A, zero_f);
    const auto& asc = m.v("asp.tdnn.bn.scale");
    const auto& ash = m.v("asp.tdnn.bn.shift");
    Act att(static_cast<size_t>(A), std::vector<double>(static_cast<size_t>(T)));
    for (int a = 0; a < A; ++a) {
        for (int t = 0; t < T; ++t) {
            double acc = gm[a] + gs[a];
            for (int c = 0; c < C3; ++c)
                acc += static_cast<double>(wx[c + static_cast<size_t>(C3) * a]) * h[c][t];
            // Attention features pass through ReLU, then the batch-norm scale and shift, then
            // tanh.
            att[a][t] = std::tanh(std::max(acc, 0.0) * asc[a] + ash[a]);
        }
    }
    const auto& wa = m.v("asp.attn.weight");
    const auto& ba = m.v("asp.attn.bias");
    std::vector<double> pooled(static_cast<size_t>(2 * C3));
    std::vector<double> logit(static_cast<size_t>(T));
    for (int c = 0; c < C3; ++c) {
        // The softmax runs over frames for each channel, shifted by the largest logit so exp
        // cannot overflow.
        double mx = -1e300;
        for (int t = 0; t < T; ++t) {
            double acc = ba[c];
            for (int a = 0; a < A; ++a)
                acc += static_cast<double>(wa[a + static_cast<size_t>(A) * c]) * att[a][t];
            logit[t] = acc;
            mx = std::max(mx, acc);
        }
        double den = 0.0;
        for (int t = 0; t < T; ++t) den += std::exp(logit[t] - mx);
        double mw = 0.0;
        // Attention-weighted mean, then the weighted variance around that mean, again floored at
        // eps.
        for (int t = 0; t < T; ++t) mw += std::exp(logit[t] - mx) / den * h[c][t];
        double vw = 0.0;
        for (int t = 0; t < T; ++t)
            vw += std::exp(logit[t] - mx) / den * (h[c][t] - mw) * (h[c][t] - mw);
        pooled[c] = mw;
        pooled[C3 + c] = std::sqrt(std::max(vw, eps));
    }

    const double slope = o.leaky_slope;
    auto leaky = [slope](std::vector<double>& v) {
        for (double& q : v) q = q > 0.0 ? q : slope * q;
    };
    std::vector<double> emb = matvec(m.v("fc.weight"), pooled, E, m.v("fc.bias"));
    leaky(emb);
    std::vector<double> hid = matvec(m.v("cls.l1.weight"), emb, D, m.v("cls.l1.bias"));
    leaky(hid);
    // Returns unnormalised logits, one per label in codes order; no softmax is applied.
    return matvec(m.v("cls.out.weight"), hid, L, m.v("cls.out.bias"));
}

// Two tones at 440 and 1250 Hz sampled at 16 kHz, matching the frontend key, plus uniform noise of
// amplitude 0.05. The peak magnitude is at most 0.55, and equal seeds give identical samples.
std::vector<float> ecapa_test_signal(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        x[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 440.0 * t) +
                                  0.2 * std::sin(2.0 * M_PI * 1250.0 * t)) +
               0.05f * noise(rng);
    }
    return x;
}

}  // namespace talvo::test
