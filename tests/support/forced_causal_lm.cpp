/*
 * Builds host weights for a small causal-LM decoder whose greedy output follows a ForcedOutput
 * table, then turns them into named, typed tensors for a GgufBuilder file. The table's ascending
 * token list gives each preset token one hidden dimension, the next dimension stands for every
 * other token, and the rest are junk. forced_causal_lm wires layer 0's feed-forward from each code
 * to its successor's code and keeps every other write in junk. causal_lm_tensors then names the
 * values, and write_causal_lm encodes them into the builder.
 */
#include "support/forced_causal_lm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <stdexcept>

namespace talvo::test {

namespace {

// The gate of a code's own unit sees sqrt(hidden) after the feed-forward norm;
// this makes its pre-activation 4 (silu(4) ~ 3.93).
constexpr double kGatePreActivation = 4.0;

// The SwiGLU gate activation, x times sigmoid(x); silu(4) is about 3.928, which beta divides out.
double silu(double x) { return x / (1.0 + std::exp(-x)); }

// The value count is the product of the dimensions, so shape {4, 3} holds 12 values.
CausalLmTensor filled(std::vector<int64_t> shape, float value) {
    size_t n = 1;
    for (int64_t e : shape) n *= static_cast<size_t>(e);
    return {std::move(shape), std::vector<float>(n, value)};
}

// The state is the last token: a token twice in a preset would need two successors.
void require_distinct(const std::vector<int32_t>& ids) {
    std::set<int32_t> seen;
    for (int32_t id : ids) {
        if (!seen.insert(id).second) {
            throw std::invalid_argument("forced output: repeated token " + std::to_string(id));
        }
    }
}

}  // namespace

// With the default names, layer 2 and "attn.q.weight" give "dec.blocks.2.attn.q.weight".
std::string CausalLmNames::layer(int64_t il, const std::string& suffix) const {
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, block.c_str(), static_cast<int>(il));
    return prefix + suffix;
}

// Any token without an entry, such as a prompt token outside the preset, falls back to first, as
// the shared other-token code does in the weights.
int32_t ForcedOutput::after(int32_t token) const {
    const auto it = next.find(token);
    return it != next.end() ? it->second : first;
}

// Example: sequence({5, 7}, 2) from last 99 gives 5, 7, 2 and stops on eot; a loop never reaches
// eot and runs to max_tokens.
std::vector<int32_t> ForcedOutput::emitted(int32_t last, int32_t eot, size_t max_tokens) const {
    std::vector<int32_t> out;
    while (out.size() < max_tokens && (out.empty() || out.back() != eot)) {
        last = after(last);
        out.push_back(last);
    }
    return out;
}

// The std::set sorts and removes duplicates, which code_of's binary search needs; for sequence({5,
// 7}, 2) this is {2, 5, 7}, eot included.
std::vector<int32_t> ForcedOutput::tokens() const {
    std::set<int32_t> s{first};
    for (const auto& [from, to] : next) {
        s.insert(from);
        s.insert(to);
    }
    return {s.begin(), s.end()};
}

// eot joins the list only for the distinctness check, so an id equal to eot throws; an empty list
// makes eot the first token.
ForcedOutput ForcedOutput::sequence(const std::vector<int32_t>& ids, int32_t eot) {
    std::vector<int32_t> all = ids;
    all.push_back(eot);
    require_distinct(all);
    ForcedOutput f;
    f.first = ids.empty() ? eot : ids[0];
    for (size_t k = 0; k < ids.size(); ++k) f.next[ids[k]] = k + 1 < ids.size() ? ids[k + 1] : eot;
    return f;
}

ForcedOutput ForcedOutput::end_of_text(int32_t eot) { return sequence({}, eot); }

ForcedOutput ForcedOutput::loop(const std::vector<int32_t>& ids) {
    if (ids.empty()) throw std::invalid_argument("forced output: empty loop");
    require_distinct(ids);
    ForcedOutput f;
    f.first = ids[0];
    // The last id wraps to the first: {3, 4} gives 3, 4, 3, ...; a single id maps to itself.
    for (size_t k = 0; k < ids.size(); ++k) f.next[ids[k]] = ids[(k + 1) % ids.size()];
    return f;
}

ForcedOutput ForcedOutput::never_stop(int32_t first_id, int32_t period) {
    if (period < 1) throw std::invalid_argument("forced output: period below 1");
    std::vector<int32_t> ids;
    for (int32_t k = 0; k < period; ++k) ids.push_back(first_id + k);
    return loop(ids);
}

CausalLmWeights forced_causal_lm(const CausalLmDims& d, const ForcedOutput& forced, uint32_t seed) {
    const std::vector<int32_t> codes = forced.tokens();
    const auto n_codes = static_cast<int64_t>(codes.size());
    const int64_t D = d.hidden, I = d.ffn, V = d.n_vocab;
    const int64_t q_width = d.n_head * d.head_dim, kv_width = d.n_head_kv * d.head_dim;
    // At least one junk dimension is needed because b divides by sqrt(n_junk), and one
    // feed-forward unit per code plus the other-token unit. Gain above 1 lets the successor's
    // logit beat the current token's own 1.
    if (D < n_codes + 2 || I < n_codes + 1 || d.n_layer < 1 || d.n_head < 1 || d.n_head_kv < 1 ||
        d.head_dim < 1 || d.n_head % d.n_head_kv != 0 || d.gain <= 1.0f) {
        throw std::invalid_argument("forced causal LM: dimensions cannot hold " +
                                    std::to_string(n_codes) + " preset tokens");
    }
    for (int32_t t : codes) {
        if (t < 0 || t >= V) throw std::invalid_argument("forced causal LM: token outside vocab");
    }
    // A token outside the preset maps to n_codes, the dimension shared by every other token.
    auto code_of = [&](int32_t token) {
        const auto it = std::lower_bound(codes.begin(), codes.end(), token);
        return it != codes.end() && *it == token ? it - codes.begin() : n_codes;  // n_codes: other
    };
    const int64_t junk0 = n_codes + 1, n_junk = D - junk0;
    // All random values come from this generator in call order, so a seed gives the same weights
    // each time; reordering the draws changes them.
    std::mt19937 rng(seed);
    auto uniform = [&](std::vector<int64_t> shape, float scale) {
        CausalLmTensor t = filled(std::move(shape), 0.0f);
        std::uniform_real_distribution<float> u(-scale, scale);
        for (float& v : t.values) v = u(rng);
        return t;
    };
    // Only rows (output dimensions) in the junk range get values.
    auto into_junk = [&](int64_t n_in, float scale) {
        CausalLmTensor t = filled({n_in, D}, 0.0f);
        std::uniform_real_distribution<float> u(-scale, scale);
        for (int64_t row = junk0; row < D; ++row)
            for (int64_t i = 0; i < n_in; ++i) t.values[row * n_in + i] = u(rng);
        return t;
    };

    CausalLmWeights w;
    w.dims = d;
    w.token_embd = filled({D, V}, 0.0f);
    // Token t's row is the unit vector at code_of(t), and output copies it, so token t's logit is
    // the final hidden value at that code.
    for (int64_t t = 0; t < V; ++t) w.token_embd.values[t * D + code_of(int32_t(t))] = 1.0f;
    w.output = w.token_embd;
    w.output_norm = filled({D}, 1.0f);

    // |normed input| = sqrt(D): |v| <= 1 with entries of 1 / D, so the attention
    // adds at most 0.5 in norm to the junk (the code's gate then still fires
    // at ~0.8 of its strength).
    const float a = 1.0f / static_cast<float>(D);
    const float b = 0.5f / (std::sqrt(static_cast<float>(n_junk)) * static_cast<float>(q_width));
    // After the RMS norm a unit embedding reads sqrt(D) at its code: the gate sees gamma * sqrt(D)
    // = 4, and beta scales silu(4) * sqrt(D) to gain. With D = 32 and gain 8: gamma ~ 0.707, beta
    // ~ 0.36.
    const double gamma = kGatePreActivation / std::sqrt(double(D));
    const double beta = d.gain / (silu(kGatePreActivation) * std::sqrt(double(D)));
    for (int64_t il = 0; il < d.n_layer; ++il) {
        CausalLmLayerValues l;
        l.attn_norm = filled({D}, 1.0f);
        l.ffn_norm = filled({D}, 1.0f);
        l.q = uniform({D, q_width}, a);
        l.k = uniform({D, kv_width}, a);
        l.v = uniform({D, kv_width}, a);
        // q, k and v touch every dimension, but reach the residual only through o, whose nonzero
        // rows are all junk.
        l.o = into_junk(q_width, b);
        if (d.qk_norm) {
            l.q_norm = filled({d.head_dim}, 1.0f);
            l.k_norm = filled({d.head_dim}, 1.0f);
        }
        if (il == 0) {
            l.gate = filled({D, I}, 0.0f);
            l.up = filled({D, I}, 0.0f);
            l.down = filled({I, D}, 0.0f);
            // Unit c reads code c and writes beta into its successor's code; the other-token unit
            // leads to forced.first. Units above n_codes keep zero weights and add nothing.
            for (int64_t c = 0; c <= n_codes; ++c) {
                const int32_t target = c < n_codes ? forced.after(codes[c]) : forced.first;
                l.gate.values[c * D + c] = static_cast<float>(gamma);
                l.up.values[c * D + c] = 1.0f;
                l.down.values[code_of(target) * I + c] = static_cast<float>(beta);
            }
        } else {
            l.gate = uniform({D, I}, a);
            l.up = uniform({D, I}, a);
            // Later layers read every dimension but write only junk rows, so no code value moves.
            l.down = into_junk(I, b);
        }
        w.layers.push_back(std::move(l));
    }
    return w;
}

std::vector<TinyTensor> causal_lm_tensors(const CausalLmNames& names, const CausalLmWeights& w,
                                          ggml_type matrix_type) {
    std::vector<TinyTensor> out;
    auto put = [&](const std::string& name, const CausalLmTensor& t, ggml_type type) {
        out.push_back({name, type, t.shape, t.values});
    };
    // Norms stay F32 whatever matrix_type is.
    put(names.token_embd, w.token_embd, matrix_type);
    put(names.output_norm, w.output_norm, GGML_TYPE_F32);
    if (!names.output.empty()) put(names.output, w.output, matrix_type);
    for (size_t il = 0; il < w.layers.size(); ++il) {
        const CausalLmLayerValues& l = w.layers[il];
        auto at = [&](const std::string& suffix) { return names.layer(int64_t(il), suffix); };
        put(at(names.attn_norm), l.attn_norm, GGML_TYPE_F32);
        put(at(names.ffn_norm), l.ffn_norm, GGML_TYPE_F32);
        put(at(names.q), l.q, matrix_type);
        put(at(names.k), l.k, matrix_type);
        put(at(names.v), l.v, matrix_type);
        put(at(names.o), l.o, matrix_type);
        if (w.dims.qk_norm) {
            put(at(names.q_norm), l.q_norm, GGML_TYPE_F32);
            put(at(names.k_norm), l.k_norm, GGML_TYPE_F32);
        }
        put(at(names.gate), l.gate, matrix_type);
        put(at(names.up), l.up, matrix_type);
        put(at(names.down), l.down, matrix_type);
    }
    return out;
}

void write_causal_lm(GgufBuilder& g, const CausalLmNames& names, const CausalLmWeights& w,
                     ggml_type matrix_type) {
    for (const TinyTensor& t : causal_lm_tensors(names, w, matrix_type)) {
        g.tensor(t.name, t.type, t.shape, t.values);
    }
}

}  // namespace talvo::test
