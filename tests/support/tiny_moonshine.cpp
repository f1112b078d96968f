/*
 * Builds and writes tiny moonshine model files. tensors() fills each tensor with seeded random
 * values, or zeros when init is not Random, then passes it through fill, and passes the whole list
 * through edit_tensors. counting() and constant_token() wrap whatever fill is already set, so
 * several calls compose in call order and must come before write. write() adds the keys, applies
 * edit_keys, then adds the tensors.
 */
#include "support/tiny_moonshine.h"

#include <algorithm>
#include <random>
#include <utility>

namespace talvo::test {

// Linear search returning the first matching index, or -1 when the piece is absent.
int32_t TinyMoonshine::id(const std::string& piece) const {
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i] == piece) return static_cast<int32_t>(i);
    }
    return -1;
}

// D, Fd, V and successor are captured by value here, so later changes to d_model, dec_ffn or
// pieces do not reach this fill. The embedding writes 1 at t*D + t, giving token t the unit vector
// for dimension t; those indices stay in range only while V ≤ D.
void TinyMoonshine::counting(const std::map<int32_t, int32_t>& successor) {
    const int64_t D = d_model, Fd = dec_ffn, V = vocab();
    auto previous = fill;
    fill = [=](const std::string& name, const std::vector<int64_t>& shape, std::vector<float>& v) {
        if (previous) previous(name, shape, v);
        // Prefix test on "dec.", so encoder tensors keep whatever earlier fills and the random
        // draw gave them.
        if (name.rfind("dec.", 0) != 0) return;
        auto ends = [&](const char* tail) {
            const std::string t(tail);
            return name.size() >= t.size() &&
                   name.compare(name.size() - t.size(), t.size(), t) == 0;
        };
        if (name == "dec.token_embd.weight") {
            std::fill(v.begin(), v.end(), 0.0f);
            for (int64_t t = 0; t < V; ++t) v[static_cast<size_t>(t * D + t)] = 1.0f;
        } else if (name.find("norm") != std::string::npos) {
            std::fill(v.begin(), v.end(), 1.0f);
        } else if (ends("attn.out.weight")) {
            std::fill(v.begin(), v.end(), 0.0f);
        } else if (ends("ffn.fc1.weight")) {  // [D, 2Fd]: a = identity, gate rows 0
            std::fill(v.begin(), v.end(), 0.0f);
            // Row r of width D gets 1 at column r, for r below both Fd and D.
            for (int64_t r = 0; r < Fd && r < D; ++r) v[static_cast<size_t>(r * D + r)] = 1.0f;
        } else if (ends("ffn.fc1.bias")) {  // gate bias 8: SiLU(8) ~ 8
            std::fill(v.begin(), v.end(), 0.0f);
            for (int64_t r = Fd; r < 2 * Fd; ++r) v[static_cast<size_t>(r)] = 8.0f;
        } else if (ends("ffn.fc2.weight")) {  // [Fd, D]: 4 at (t, successor)
            std::fill(v.begin(), v.end(), 0.0f);
            for (int64_t t = 0; t < V && t < Fd; ++t) {
                const auto it = successor.find(static_cast<int32_t>(t));
                const int64_t s = it != successor.end() ? it->second : t;
                // Token t puts 4 at index s*Fd + t. A token with no successor entry maps to
                // itself; for example, successor {1: 2} writes at 2*Fd + 1.
                v[static_cast<size_t>(s * Fd + t)] = 4.0f;
            }
        } else if (ends("ffn.fc2.bias")) {
            std::fill(v.begin(), v.end(), 0.0f);
        }
    };
}

// Wraps the existing fill and zeroes the decoder's final norm weight, so that norm outputs zeros
// at every position.
void TinyMoonshine::constant_token() {
    auto previous = fill;
    fill = [=](const std::string& name, const std::vector<int64_t>& shape, std::vector<float>& v) {
        if (previous) previous(name, shape, v);
        if (name == "dec.final_norm.weight") std::fill(v.begin(), v.end(), 0.0f);
    };
}

std::vector<TinyTensor> TinyMoonshine::tensors() const {
    enum class Kind { S, C, M };
    std::vector<TinyTensor> list;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    auto add = [&](const std::string& name, Kind kind, std::vector<int64_t> shape) {
        TinyTensor t;
        t.name = name;
        t.shape = std::move(shape);
        if (kind == Kind::C) t.type = conv_type;
        if (kind == Kind::M) {
            t.type = matrix_type;
            if (t.shape[0] % ggml_blck_size(t.type) != 0) t.type = GGML_TYPE_F32;
        }
        int64_t n = 1;
        for (int64_t d : t.shape) n *= d;
        t.values.assign(static_cast<size_t>(n), 0.0f);
        // Norm weights are names containing "norm" and ending in ".weight". They get +1 only under
        // Init::Random, so with another init they start at 0 unless fill sets them.
        const bool norm_weight = name.find("norm") != std::string::npos && name.size() > 7 &&
                                 name.compare(name.size() - 7, 7, ".weight") == 0;
        if (init == Init::Random) {
            for (float& v : t.values) v = dist(rng) + (norm_weight ? 1.0f : 0.0f);
        }
        if (fill) fill(t.name, t.shape, t.values);
        list.push_back(std::move(t));
    };
    const int64_t D = d_model, F = enc_ffn, Fd = dec_ffn, V = vocab();
    // Missing channel entries default to D and missing kernels to 1, so short lists still yield
    // tensors. write() stores the lists as given.
    const int64_t c0 = channels.size() > 0 ? channels[0] : D;
    const int64_t c1 = channels.size() > 1 ? channels[1] : D;
    const int64_t c2 = channels.size() > 2 ? channels[2] : D;
    const int64_t k0 = kernels.size() > 0 ? kernels[0] : 1;
    const int64_t k1 = kernels.size() > 1 ? kernels[1] : 1;
    const int64_t k2 = kernels.size() > 2 ? kernels[2] : 1;
    // The first convolution takes one input channel and has no bias; the next two chain c0 to c1
    // to c2.
    add("enc.conv.0.weight", Kind::C, {k0, 1, c0});
    add("enc.conv.1.weight", Kind::C, {k1, c0, c1});
    add("enc.conv.1.bias", Kind::S, {c1});
    add("enc.conv.2.weight", Kind::C, {k2, c1, c2});
    add("enc.conv.2.bias", Kind::S, {c2});
    add("enc.conv.norm.weight", Kind::S, {D});
    add("enc.conv.norm.bias", Kind::S, {D});
    add("enc.final_norm.weight", Kind::S, {D});
    for (int il = 0; il < enc_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        add(p + "norm_attn.weight", Kind::S, {D});
        for (const char* n : {"q", "k", "v", "out"})
            add(p + "attn." + n + ".weight", Kind::M, {D, D});
        add(p + "norm_ffn.weight", Kind::S, {D});
        add(p + "ffn.fc1.weight", Kind::M, {D, F});
        add(p + "ffn.fc1.bias", Kind::S, {F});
        add(p + "ffn.fc2.weight", Kind::M, {F, D});
        add(p + "ffn.fc2.bias", Kind::S, {D});
    }
    add("dec.token_embd.weight", Kind::M, {D, V});
    add("dec.final_norm.weight", Kind::S, {D});
    for (int il = 0; il < dec_layers; ++il) {
        const std::string p = "dec.blocks." + std::to_string(il) + ".";
        add(p + "norm_self.weight", Kind::S, {D});
        for (const char* n : {"q", "k", "v", "out"}) {
            add(p + "self_attn." + n + ".weight", Kind::M, {D, D});
        }
        add(p + "norm_cross.weight", Kind::S, {D});
        for (const char* n : {"q", "k", "v", "out"}) {
            add(p + "cross_attn." + n + ".weight", Kind::M, {D, D});
        }
        add(p + "norm_ffn.weight", Kind::S, {D});
        // The decoder fc1 is twice dec_ffn wide, unlike the encoder's F, which is the layout
        // counting() writes into.
        add(p + "ffn.fc1.weight", Kind::M, {D, 2 * Fd});
        add(p + "ffn.fc1.bias", Kind::S, {2 * Fd});
        add(p + "ffn.fc2.weight", Kind::M, {Fd, D});
        add(p + "ffn.fc2.bias", Kind::S, {D});
    }
    if (edit_tensors) edit_tensors(list);
    return list;
}

std::string TinyMoonshine::write(const std::string& path) const {
    GgufBuilder b;
    b.str("general.architecture", "moonshine");
    if (!variant.empty()) b.str("stt.variant", variant);
    const std::string e = "stt.moonshine.encoder.", d = "stt.moonshine.decoder.",
                      m = "stt.moonshine.", s = "stt.moonshine.conv_stem.";
    auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    b.u32(e + "n_layers", u(enc_layers));
    b.u32(e + "d_model", u(d_model));
    b.u32(e + "n_heads", u(enc_heads));
    b.u32(e + "ffn_dim", u(enc_ffn));
    b.str(e + "activation", "gelu");
    b.u32(d + "n_layers", u(dec_layers));
    b.u32(d + "d_model", u(d_model));
    b.u32(d + "n_heads", u(dec_heads));
    b.u32(d + "ffn_dim", u(dec_ffn));
    b.u32(d + "max_position_embeddings", u(max_positions));
    b.u32(d + "vocab_size", u(vocab()));
    b.str(d + "activation", "silu");
    b.u32(m + "bos_token_id", u(bos));
    b.u32(m + "eos_token_id", u(eos));
    b.u32(m + "pad_token_id", u(pad));
    b.u32(m + "decoder_start_token_id", u(start));
    // A negative rotary_factor leaves the key out, and pad_head_dim is written only when positive.
    if (rotary_factor >= 0.0f) b.f32(m + "partial_rotary_factor", rotary_factor);
    b.f32(m + "rope_theta", 10000.0f);
    if (pad_head_dim > 0) b.u32(m + "pad_head_dim_to_multiple_of", u(pad_head_dim));
    b.i32_array(s + "channels", channels);
    b.i32_array(s + "kernel_sizes", kernels);
    b.i32_array(s + "strides", strides);
    b.str("stt.frontend.type", "raw");
    b.u32("stt.frontend.sample_rate", 16000);
    if (translate) b.boolean("stt.capability.translate", true);
    b.str("tokenizer.ggml.model", "unigram");
    b.str_array("tokenizer.ggml.tokens", pieces);
    // Pieces starting with '<' get type 3 and all others, empty ones included, get 1.
    std::vector<int32_t> types(pieces.size(), 1);
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (!pieces[i].empty() && pieces[i][0] == '<') types[i] = 3;
    }
    b.i32_array("tokenizer.ggml.token_type", types);
    b.u32("tokenizer.ggml.eos_token_id", u(eos));
    if (edit_keys) edit_keys(b);
    for (const TinyTensor& t : tensors()) b.tensor(t.name, t.type, t.shape, t.values);
    return b.write(path);
}

talvo_status load_moonshine(const std::string& path, talvo_model** out,
                            const talvo_model_load_params* params) {
    *out = nullptr;
    return talvo_model_load_file(path.c_str(), params, out);
}

}  // namespace talvo::test
