/*
 * Builds small transducer and CTC heads and decodes them with plain loops, giving an exact
 * reference for the ggml decoder. RefHead holds float weights, which random_transducer or
 * identity_joint fill. HeadModel copies a RefHead into ggml tensors (optionally quantised) and
 * matching Hparams, and dequantised returns the float values a quantised tensor really holds.
 * RefNet evaluates the predictor LSTM, the encoder projection and the joint in double.
 * ref_decode_tdt and ref_decode_rnnt run greedy loops over RefNet, committing predictor state only
 * when a non-blank token is emitted. ref_decode_ctc works directly from per-frame logits.
 */
#include "support/parakeet_decoder_reference.h"

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include "support/gguf_builder.h"

namespace talvo::test {

namespace {

using Vec = std::vector<double>;

// Hidden and cell vectors for each predictor layer, each H long.
struct RefState {
    std::vector<Vec> h, c;
};

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The first maximum of v[0, n).
int argmax_first(const double* v, int n) {
    // Strict > keeps the lowest index among equal maxima; n must be at least 1.
    int best = 0;
    for (int i = 1; i < n; ++i) {
        if (v[i] > v[best]) best = i;
    }
    return best;
}

class RefNet {
public:
    explicit RefNet(const RefHead& r) : r_(r) {}

    RefState zero_state() const {
        RefState s;
        s.h.assign(r_.wx.size(), Vec(r_.hidden, 0.0));
        s.c.assign(r_.wx.size(), Vec(r_.hidden, 0.0));
        return s;
    }

    // One predictor step for `token`, returned as a new state; `s` is left untouched so the caller
    // decides whether to commit it. A negative token (start of sequence) feeds a zero input
    // instead of an embedding row.
    RefState lstm(int token, const RefState& s) const {
        const int H = r_.hidden;
        Vec x(H, 0.0);
        if (token >= 0) {
            for (int k = 0; k < H; ++k) x[k] = r_.embed[static_cast<size_t>(token) * H + k];
        }
        RefState out = s;
        for (size_t l = 0; l < r_.wx.size(); ++l) {
            Vec g(4 * H);
            // Row r of the 4H gate pre-activations is b + Wx·x + Wh·h_prev. The rows form four
            // groups of H: input, forget, candidate and output gates.
            for (int row = 0; row < 4 * H; ++row) {
                double acc = r_.b[l][row];
                for (int k = 0; k < H; ++k) {
                    acc += r_.wx[l][static_cast<size_t>(row) * H + k] * x[k];
                    acc += r_.wh[l][static_cast<size_t>(row) * H + k] * s.h[l][k];
                }
                g[row] = acc;
            }
            for (int k = 0; k < H; ++k) {
                const double i = sigmoid(g[k]);
                const double f = sigmoid(g[H + k]);
                const double cc = std::tanh(g[2 * H + k]);
                const double o = sigmoid(g[3 * H + k]);
                out.c[l][k] = f * s.c[l][k] + i * cc;
                out.h[l][k] = o * std::tanh(out.c[l][k]);
            }
            // Each layer's new hidden state is the next layer's input, so every layer's input
            // width is H.
            x = out.h[l];
        }
        return out;
    }

    // Computes enc_w·frame + enc_b once for each frame; frames are n_frames rows of d_enc floats.
    // The result does not depend on the predictor, so the decoders reuse it at every step.
    std::vector<Vec> project(const float* frames, int n_frames) const {
        const int D = r_.d_enc, J = r_.joint_hidden;
        std::vector<Vec> proj(n_frames, Vec(J));
        for (int t = 0; t < n_frames; ++t) {
            for (int j = 0; j < J; ++j) {
                double acc = r_.enc_b[j];
                for (int d = 0; d < D; ++d) {
                    acc += r_.enc_w[static_cast<size_t>(j) * D + d] *
                           frames[static_cast<size_t>(t) * D + d];
                }
                proj[t][j] = acc;
            }
        }
        return proj;
    }

    Vec joint(const Vec& proj, const Vec& p) const {
        const int H = r_.hidden, J = r_.joint_hidden, N = r_.n_out();
        Vec a(J);
        for (int j = 0; j < J; ++j) {
            // Projected frame plus pred_w·p + pred_b, then the named activation; any name other
            // than relu or sigmoid falls through to tanh.
            double z = proj[j] + r_.pred_b[j];
            for (int k = 0; k < H; ++k) z += r_.pred_w[static_cast<size_t>(j) * H + k] * p[k];
            if (r_.activation == "relu") {
                a[j] = z > 0.0 ? z : 0.0;
            } else if (r_.activation == "sigmoid") {
                a[j] = sigmoid(z);
            } else {
                a[j] = std::tanh(z);
            }
        }
        // N = vocab + durations: token logits come first, duration logits after them.
        Vec out(N);
        for (int n = 0; n < N; ++n) {
            double acc = r_.out_b[n];
            for (int j = 0; j < J; ++j) acc += r_.out_w[static_cast<size_t>(n) * J + j] * a[j];
            out[n] = acc;
        }
        return out;
    }

private:
    const RefHead& r_;
};

parakeet::DecodedToken token_of(int id, const Vec& logits, int V, int64_t frame, int64_t dur) {
    parakeet::DecodedToken tok;
    tok.token = id;
    // Confidence is computed over the V token logits only, never the duration logits.
    tok.confidence =
        static_cast<float>(ref_entropy_confidence(Vec(logits.begin(), logits.begin() + V)));
    tok.frame = static_cast<int32_t>(frame);
    tok.duration = static_cast<int32_t>(dur);
    return tok;
}

}  // namespace

std::vector<float> random_values(size_t n, uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

std::vector<float> dequantised(ggml_type type, const std::vector<int64_t>& shape,
                               const std::vector<float>& values) {
    // F32 needs no round trip. Other types are encoded as ggml stores them and decoded back.
    if (type == GGML_TYPE_F32) return values;
    const std::vector<uint8_t> bytes = encode_tensor_data(type, shape, values);
    std::vector<float> out(values.size());
    ggml_get_type_traits(type)->to_float(bytes.data(), out.data(),
                                         static_cast<int64_t>(out.size()));
    return out;
}

RefHead random_transducer(int32_t head_kind, int d_enc, int hidden, int vocab, int joint_hidden,
                          int n_layers, std::vector<int32_t> durations, uint32_t seed) {
    RefHead r;
    r.head_kind = head_kind;
    r.d_enc = d_enc;
    r.hidden = hidden;
    r.vocab = vocab;
    r.joint_hidden = joint_hidden;
    r.durations = std::move(durations);
    const size_t H = hidden;
    // Each tensor uses its own offset from `seed`, so the whole head can be reproduced from one
    // seed.
    r.embed = random_values(static_cast<size_t>(vocab) * H, seed + 1, 0.8f);
    for (int l = 0; l < n_layers; ++l) {
        // Wx is 4H x H for every layer, the first included, because the embedding width is also H.
        r.wx.push_back(random_values(4 * H * H, seed + 10 + l, 0.6f));
        r.wh.push_back(random_values(4 * H * H, seed + 20 + l, 0.6f));
        r.b.push_back(random_values(4 * H, seed + 30 + l, 0.3f));
    }
    r.enc_w = random_values(static_cast<size_t>(joint_hidden) * d_enc, seed + 2, 0.6f);
    r.enc_b = random_values(joint_hidden, seed + 3, 0.2f);
    r.pred_w = random_values(static_cast<size_t>(joint_hidden) * H, seed + 4, 0.8f);
    r.pred_b = random_values(joint_hidden, seed + 5, 0.2f);
    r.out_w = random_values(static_cast<size_t>(r.n_out()) * joint_hidden, seed + 6, 0.8f);
    r.out_b = random_values(r.n_out(), seed + 7, 0.2f);
    return r;
}

RefHead identity_joint(int32_t head_kind, int vocab, std::vector<int32_t> durations,
                       int32_t max_symbols, bool global_budget) {
    RefHead r;
    r.head_kind = head_kind;
    r.vocab = vocab;
    r.durations = std::move(durations);
    r.max_symbols = max_symbols;
    r.global_budget = global_budget;
    const int N = r.n_out();
    r.d_enc = N;
    r.joint_hidden = N;
    // With H = 2, 8 * H equals 4 * H * H, so these are full-size Wx and Wh. Their values never
    // reach the logits because pred_w is zero.
    r.hidden = 2;
    r.embed = random_values(static_cast<size_t>(vocab) * r.hidden, 7, 0.5f);
    r.wx.push_back(random_values(8 * r.hidden, 8, 0.5f));
    r.wh.push_back(random_values(8 * r.hidden, 9, 0.5f));
    r.b.push_back(std::vector<float>(4 * r.hidden, 0.0f));
    // Identity enc_w and out_w with zero biases make each logit relu(frame value) under the
    // default relu activation, so negative frame entries read as 0.
    r.enc_w.assign(static_cast<size_t>(N) * N, 0.0f);
    r.out_w.assign(static_cast<size_t>(N) * N, 0.0f);
    for (int i = 0; i < N; ++i) {
        r.enc_w[static_cast<size_t>(i) * N + i] = 1.0f;
        r.out_w[static_cast<size_t>(i) * N + i] = 1.0f;
    }
    r.enc_b.assign(N, 0.0f);
    r.pred_w.assign(static_cast<size_t>(N) * r.hidden, 0.0f);
    r.pred_b.assign(N, 0.0f);
    r.out_b.assign(N, 0.0f);
    return r;
}

HeadModel::HeadModel(const RefHead& ref, ggml_type matrix_type) {
    // 16 MiB with allocation on, so tensor data lives inside the context and add can copy straight
    // into it.
    ggml_init_params params = {16u << 20, nullptr, false};
    ctx = ggml_init(params);
    if (ctx == nullptr) throw std::runtime_error("ggml_init failed");
    hp.head_kind = ref.head_kind;
    hp.d_model = ref.d_enc;
    // A CTC head fills only the ctc fields and returns; the predictor and joint fields of hp and w
    // keep their defaults.
    if (ref.head_kind == parakeet::HEAD_CTC) {
        hp.ctc_classes = ref.ctc_classes;
        hp.max_symbols = 0;
        w.ctc_w = add("head.ctc.weight", matrix_type, {1, ref.d_enc, ref.ctc_classes}, ref.ctc_w);
        w.ctc_b = add("head.ctc.bias", GGML_TYPE_F32, {ref.ctc_classes}, ref.ctc_b);
        return;
    }
    const int64_t H = ref.hidden, J = ref.joint_hidden, N = ref.n_out();
    hp.predictor_hidden = ref.hidden;
    hp.predictor_layers = static_cast<int32_t>(ref.wx.size());
    hp.predictor_vocab = ref.vocab;
    hp.joint_hidden = ref.joint_hidden;
    hp.joint_extra_outputs = static_cast<int32_t>(ref.durations.size());
    hp.joint_activation = ref.activation;
    hp.tdt_durations = ref.durations;
    hp.max_symbols = ref.max_symbols;
    hp.global_symbol_budget = ref.global_budget;
    // Shapes are in ggml order (fastest dimension first), so a row-major [4H x H] matrix is
    // written {H, 4H}.
    w.pred_embed = add("pred.embed.weight", matrix_type, {H, ref.vocab}, ref.embed);
    for (size_t l = 0; l < ref.wx.size(); ++l) {
        const std::string p = "pred.lstm." + std::to_string(l);
        parakeet::PredictorLayer layer;
        layer.wx = add((p + ".Wx").c_str(), matrix_type, {H, 4 * H}, ref.wx[l]);
        layer.wh = add((p + ".Wh").c_str(), matrix_type, {H, 4 * H}, ref.wh[l]);
        layer.bias = add((p + ".bias").c_str(), GGML_TYPE_F32, {4 * H}, ref.b[l]);
        w.pred_layers.push_back(layer);
    }
    w.joint_enc_w = add("joint.enc.weight", matrix_type, {ref.d_enc, J}, ref.enc_w);
    w.joint_enc_b = add("joint.enc.bias", GGML_TYPE_F32, {J}, ref.enc_b);
    w.joint_pred_w = add("joint.pred.weight", matrix_type, {H, J}, ref.pred_w);
    w.joint_pred_b = add("joint.pred.bias", GGML_TYPE_F32, {J}, ref.pred_b);
    w.joint_out_w = add("joint.out.weight", matrix_type, {J, N}, ref.out_w);
    w.joint_out_b = add("joint.out.bias", GGML_TYPE_F32, {N}, ref.out_b);
}

HeadModel::~HeadModel() {
    if (ctx != nullptr) ggml_free(ctx);
}

ggml_tensor* HeadModel::add(const char* name, ggml_type type, std::vector<int64_t> shape,
                            const std::vector<float>& values) {
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(shape.size()), shape.data());
    ggml_set_name(t, name);
    const std::vector<uint8_t> bytes = encode_tensor_data(type, shape, values);
    // The encoded payload must be exactly ggml_nbytes; any mismatch throws rather than copying a
    // partial or overlong buffer.
    if (bytes.size() != ggml_nbytes(t)) throw std::runtime_error("tensor payload size");
    std::memcpy(t->data, bytes.data(), bytes.size());
    return t;
}

double ref_entropy_confidence(const std::vector<double>& logits) {
    const size_t n = logits.size();
    // With fewer than two logits there is no spread to measure, so the token counts as fully
    // confident.
    if (n < 2) return 1.0;
    double mx = logits[0];
    for (double v : logits) mx = std::max(mx, v);
    double sum = 0.0;
    for (double v : logits) sum += std::exp(v - mx);
    double h = 0.0;
    for (double v : logits) {
        const double q = std::exp(v - mx) / sum;
        h -= q * std::log(q + 1e-10);
    }
    // One minus normalised entropy. Uniform logits over 4 classes give h = log 4 and confidence 0,
    // while one dominant logit gives h near 0 and confidence near 1. The 1e-10 keeps log finite
    // when a probability underflows to 0.
    return 1.0 - h / std::log(static_cast<double>(n));
}

std::vector<parakeet::DecodedToken> ref_decode_tdt(const RefHead& ref, const float* frames,
                                                   int n_frames, int* status) {
    RefNet net(ref);
    const std::vector<Vec> proj = net.project(frames, n_frames);
    std::vector<parakeet::DecodedToken> out;
    const int V = ref.vocab, n_dur = static_cast<int>(ref.durations.size());
    // cap limits the total number of joint evaluations to 16 per frame plus 1024, which ends loops
    // that never advance. C is the per-frame symbol limit.
    const int64_t C = ref.max_symbols, cap = 16 * static_cast<int64_t>(n_frames) + 1024;
    RefState state = net.zero_state(), cand;
    int last = -1;
    // u is the current frame, i the iteration count and s the symbols emitted on this frame.
    // budget is a shared pool that replaces s when global_budget is set.
    int64_t u = 0, i = 0, s = 0, budget = n_frames * C;
    bool need = true;
    while (u < n_frames && i < cap && !(ref.global_budget && budget < 1)) {
        // The predictor runs again only after an emission; after a blank, the state and last token
        // are unchanged, so the cached candidate is still valid.
        if (need) cand = net.lstm(last, state);
        need = false;
        const Vec logits = net.joint(proj[u], cand.h.back());
        const int t = argmax_first(logits.data(), V);
        const int64_t w =
            n_dur < 2 ? ref.durations[0] : ref.durations[argmax_first(logits.data() + V, n_dur)];
        const bool blank = t == V - 1;
        if (!blank) {
            out.push_back(token_of(t, logits, V, u, w));
            state = cand;
            last = t;
            need = true;
        }
        ++i;
        // Global mode: every step spends one unit of budget and advances by w, except that a blank
        // of duration 0 still moves one frame.
        if (ref.global_budget) {
            --budget;
            u += (blank && w == 0) ? 1 : w;
        } else if (w > 0) {
            u += w;
            s = 0;
        } else if (s + 1 >= C && C >= 1) {
            s = 0;
            ++u;
        } else if (blank && C >= 1 && (C - (s + 1)) + i < cap) {
            i += C - (s + 1);
            s = 0;
            ++u;
        } else {
            // A token of duration 0 stays on the frame and counts toward C. With C below 1 there
            // is no per-frame limit, and only cap ends the loop.
            ++s;
        }
    }
    // 8 means the cap stopped decoding before the last frame; global-budget mode always reports 0,
    // even when the budget runs out first.
    if (status != nullptr) *status = (!ref.global_budget && u < n_frames) ? 8 : 0;
    return out;
}

std::vector<parakeet::DecodedToken> ref_decode_rnnt(const RefHead& ref, const float* frames,
                                                    int n_frames, int* status) {
    RefNet net(ref);
    const std::vector<Vec> proj = net.project(frames, n_frames);
    std::vector<parakeet::DecodedToken> out;
    const int V = ref.vocab;
    const int64_t cap = 16 * static_cast<int64_t>(n_frames) + 1024;
    RefState state = net.zero_state(), cand;
    int last = -1;
    int64_t t = 0, per_frame = 0, i = 0;
    bool need = true;
    // The same greedy loop as TDT, with every step one frame long: a blank moves to the next
    // frame, while a token stays on the frame and counts toward max_symbols.
    while (t < n_frames && i < cap) {
        if (need) cand = net.lstm(last, state);
        need = false;
        const Vec logits = net.joint(proj[t], cand.h.back());
        const int k = argmax_first(logits.data(), V);
        ++i;
        if (k == V - 1) {
            ++t;
            per_frame = 0;
            continue;
        }
        out.push_back(token_of(k, logits, V, t, 1));
        state = cand;
        last = k;
        need = true;
        // After max_symbols tokens on one frame, decoding moves on without waiting for a blank; a
        // max_symbols below 1 turns this off.
        if (++per_frame >= ref.max_symbols && ref.max_symbols >= 1) {
            ++t;
            per_frame = 0;
        }
    }
    if (status != nullptr) *status = t < n_frames ? 8 : 0;
    return out;
}

std::vector<parakeet::DecodedToken> ref_decode_ctc(const RefHead& ref, const float* frames,
                                                   int n_frames) {
    // ctc_w is K rows of D values, and the last class, K - 1, is the blank.
    const int K = ref.ctc_classes, D = ref.d_enc;
    std::vector<parakeet::DecodedToken> out;
    int prev = -1;
    for (int f = 0; f < n_frames; ++f) {
        Vec lp(K);
        for (int k = 0; k < K; ++k) {
            double acc = ref.ctc_b[k];
            for (int d = 0; d < D; ++d) {
                acc += static_cast<double>(ref.ctc_w[static_cast<size_t>(k) * D + d]) *
                       frames[static_cast<size_t>(f) * D + d];
            }
            lp[k] = acc;
        }
        double mx = lp[0], sum = 0.0;
        for (double v : lp) mx = std::max(mx, v);
        for (double v : lp) sum += std::exp(v - mx);
        // Log-softmax with the maximum subtracted first, so exp(lp[c]) below is the softmax
        // probability of the chosen class.
        for (double& v : lp) v -= mx + std::log(sum);
        const int c = argmax_first(lp.data(), K);
        // Collapses repeats: a token is emitted only when the argmax changes and is not blank.
        // prev is updated on blanks too, so a, blank, a gives two tokens while a, a gives one.
        if (c != prev && c != K - 1) {
            out.push_back({c, static_cast<float>(std::exp(lp[c])), f, 1});
        }
        prev = c;
    }
    return out;
}

}  // namespace talvo::test
