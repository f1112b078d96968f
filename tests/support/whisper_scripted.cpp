/*
 * Builds the weight-filling callback of a tiny whisper whose decoder output is fixed by position.
 * aim records targets in order, and spec copies them and the base writer's own fill into a lambda
 * that zeroes decoder out-projections and fc2, makes the final norm the identity, writes a signed
 * pair of entries per position into the position embedding and adds each aim's offset to its
 * token's embedding row. The base fill runs after these settings for weights and biases, so it can
 * override them, and aims added after spec are not in its result.
 */
#include "support/whisper_scripted.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace talvo::test {
namespace {

constexpr float kAlpha = 1000.0f;

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Decoder tensors that must not change the residual stream.
bool silenced(const std::string& name) {
    // Only decoder block tensors match; encoder tensors keep the writer's defaults.
    if (name.rfind("dec.blocks.", 0) != 0) return false;
    for (const char* part : {"self_attn.out.", "cross_attn.out.", "ffn.fc2."}) {
        if (name.find(part) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

ScriptedWhisper::ScriptedWhisper() {
    base.d_model = 32;
    base.n_heads = 2;
    base.ffn_dim = 32;
    base.enc_layers = 1;
    base.dec_layers = 1;
    base.scale = 0.05f;
}

ScriptedWhisper& ScriptedWhisper::aim(int position, int32_t token, float margin) {
    aims_.push_back({position, token, margin});
    return *this;
}

TinyWhisper ScriptedWhisper::spec() const {
    TinyWhisper m = base;
    const std::vector<Aim> aims = aims_;
    const auto user_fill = base.fill;
    m.fill = [aims, user_fill](const std::string& name, const std::vector<int64_t>& shape,
                               std::vector<float>& v) {
        const int64_t D = shape[0];
        if (silenced(name)) {
            std::fill(v.begin(), v.end(), 0.0f);
        } else if (name == "dec.final_norm.weight") {
            std::fill(v.begin(), v.end(), 1.0f);
        } else if (name == "dec.final_norm.bias") {
            std::fill(v.begin(), v.end(), 0.0f);
        } else if (name == "dec.pos_emb.weight") {
            std::fill(v.begin(), v.end(), 0.0f);
            for (int64_t p = 0; p < shape[1]; ++p) {
                // Position p writes +alpha at column 2k and -alpha at 2k+1 of its row; p = 18
                // gives k = 2, columns 4 and 5, the same as p = 2.
                const int64_t k = p % kDirections;
                v[static_cast<size_t>(p * D + 2 * k)] = kAlpha;
                v[static_cast<size_t>(p * D + 2 * k + 1)] = -kAlpha;
            }
        } else if (name == "dec.token_embd.weight") {
            // LN(alpha v_k) = sqrt(D/2) v_k, so E[t] = beta v_k scores beta * sqrt(2 D).
            const float score = std::sqrt(2.0f * static_cast<float>(D));
            for (const Aim& a : aims) {
                const int64_t k = a.position % kDirections;
                // beta is scaled so the aimed token's logit rises by margin: margin 25 at D = 32
                // gives score 8 and beta 3.125.
                const float beta = a.margin / score;
                // Offsets are added, not assigned, so aims on the same direction sum their betas.
                v[static_cast<size_t>(a.token * D + 2 * k)] += beta;
                v[static_cast<size_t>(a.token * D + 2 * k + 1)] -= beta;
            }
        }
        // The user's fill sees only tensors named .weight or .bias, after the settings above.
        if (ends_with(name, ".weight") || ends_with(name, ".bias")) {
            if (user_fill) user_fill(name, shape, v);
        }
    };
    return m;
}

}  // namespace talvo::test
