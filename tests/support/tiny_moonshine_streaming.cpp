/*
 * Builds tiny moonshine_streaming test models: tensors() lays out the encoder, adapter and decoder
 * weight catalogue with seeded values, and write() stores the architecture, tokenizer and
 * front-end keys and then those tensors in one GGUF file. counting() and constant_token() borrow
 * the decoder recipes of TinyMoonshine and chain them onto the fill hook, so they must be called
 * before tensors() or write() reads that hook. Each of these hooks runs in a set order: initial
 * values, then fill, then edit_tensors, with edit_keys running before any tensor is added.
 */
#include "support/tiny_moonshine_streaming.h"

#include <algorithm>
#include <random>
#include <utility>

namespace talvo::test {

// Replaces fill with a chain: any earlier fill runs first, then the recipe overwrites the tensors
// it handles, then the separate head is forced one-hot. Calling it twice stacks both chains.
// Widths and vocabulary are captured by value here, so later edits to dec_d_model or pieces do not
// reach this fill.
void TinyMoonshineStreaming::counting(const std::map<int32_t, int32_t>& successor) {
    // moonshine's recipe on this decoder's width, with the separate head one-hot too.
    TinyMoonshine recipe;
    recipe.d_model = dec_d_model;
    recipe.dec_ffn = dec_ffn;
    recipe.pieces = pieces;
    // The recipe is built at this decoder's width so its one-hot embeddings and feed-forward rows
    // line up with dec.* shapes.
    recipe.counting(successor);
    auto previous = fill;
    auto decoder = recipe.fill;
    const int64_t D = dec_d_model, V = vocab();
    fill = [=](const std::string& name, const std::vector<int64_t>& shape, std::vector<float>& v) {
        if (previous) previous(name, shape, v);
        decoder(name, shape, v);
        // The head is stored with ne0 = D and ne1 = V, so element (row t, column t) sits at t * D
        // + t. For example, with D = 16 and t = 3 that is index 51. This stays in range only while
        // V <= D.
        if (name == "dec.lm_head.weight") {
            std::fill(v.begin(), v.end(), 0.0f);
            for (int64_t t = 0; t < V; ++t) v[static_cast<size_t>(t * D + t)] = 1.0f;
        }
    };
}

// Unlike counting(), the recipe keeps TinyMoonshine's default sizes. Only its by-name fill is
// reused, chained after any existing fill.
void TinyMoonshineStreaming::constant_token() {
    TinyMoonshine recipe;
    recipe.constant_token();
    auto previous = fill;
    auto decoder = recipe.fill;
    fill = [=](const std::string& name, const std::vector<int64_t>& shape, std::vector<float>& v) {
        if (previous) previous(name, shape, v);
        decoder(name, shape, v);
    };
}

// Builds every tensor in catalogue order. One generator serves all of them, so adding, removing or
// reordering a tensor shifts the random values of every tensor after it.
std::vector<TinyTensor> TinyMoonshineStreaming::tensors() const {
    enum class Kind { S, C, M };
    std::vector<TinyTensor> list;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    // S keeps TinyTensor's default type, C takes conv_type, and M takes matrix_type unless ne0 is
    // not a whole number of that type's blocks. With Q8_0 (block 32) and D = 16, for instance, the
    // matrix falls back to F32.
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
        // A norm weight is any name containing "norm" that ends in ".weight". It is centred on 1
        // rather than 0, so a random model still passes signals through its norms.
        const bool norm_weight = name.find("norm") != std::string::npos && name.size() > 7 &&
                                 name.compare(name.size() - 7, 7, ".weight") == 0;
        // With Init::Zeros everything stays 0, norm weights included. fill then sees those initial
        // values and may overwrite them.
        if (init == Init::Random) {
            for (float& v : t.values) v = dist(rng) + (norm_weight ? 1.0f : 0.0f);
        }
        if (fill) fill(t.name, t.shape, t.values);
        list.push_back(std::move(t));
    };
    // A is the attention width enc_heads * enc_head_dim, which need not equal D. The q, k and v
    // projections map D to A and out maps A back to D.
    const int64_t D = enc_d_model, Dd = dec_d_model, F = enc_ffn, Fd = dec_ffn, V = vocab(),
                  L = frame_len, P = max_positions,
                  A = static_cast<int64_t>(enc_heads) * enc_head_dim;
    add("enc.embedder.comp.log_k", Kind::S, {1});
    add("enc.embedder.linear.weight", Kind::M, {L, D});
    add("enc.embedder.conv1.weight", Kind::C, {5, D, 2 * D});
    add("enc.embedder.conv1.bias", Kind::S, {2 * D});
    add("enc.embedder.conv2.weight", Kind::C, {5, 2 * D, D});
    add("enc.embedder.conv2.bias", Kind::S, {D});
    add("enc.final_norm.weight", Kind::S, {D});
    for (int il = 0; il < enc_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        add(p + "norm_attn.weight", Kind::S, {D});
        for (const char* n : {"q", "k", "v"}) add(p + "attn." + n + ".weight", Kind::M, {D, A});
        add(p + "attn.out.weight", Kind::M, {A, D});
        add(p + "norm_ffn.weight", Kind::S, {D});
        add(p + "ffn.fc1.weight", Kind::M, {D, F});
        add(p + "ffn.fc1.bias", Kind::S, {F});
        add(p + "ffn.fc2.weight", Kind::M, {F, D});
        add(p + "ffn.fc2.bias", Kind::S, {D});
    }
    add("adapter.pos_emb.weight", Kind::M, {D, P});
    // This tensor is present only together with the adapter_has_proj key that write() emits from
    // the same flag.
    if (adapter_proj) add("adapter.proj.weight", Kind::M, {D, Dd});
    add("dec.token_embd.weight", Kind::M, {Dd, V});
    add("dec.final_norm.weight", Kind::S, {Dd});
    // The head is separate from dec.token_embd, which is why counting() must set it one-hot on its
    // own.
    add("dec.lm_head.weight", Kind::M, {Dd, V});
    for (int il = 0; il < dec_layers; ++il) {
        const std::string p = "dec.blocks." + std::to_string(il) + ".";
        add(p + "norm_self.weight", Kind::S, {Dd});
        for (const char* n : {"q", "k", "v", "out"}) {
            add(p + "self_attn." + n + ".weight", Kind::M, {Dd, Dd});
        }
        add(p + "norm_cross.weight", Kind::S, {Dd});
        for (const char* n : {"q", "k", "v", "out"}) {
            add(p + "cross_attn." + n + ".weight", Kind::M, {Dd, Dd});
        }
        add(p + "norm_ffn.weight", Kind::S, {Dd});
        // fc1 outputs 2 * Fd. fc2 takes Fd back to Dd.
        add(p + "ffn.fc1.weight", Kind::M, {Dd, 2 * Fd});
        add(p + "ffn.fc1.bias", Kind::S, {2 * Fd});
        add(p + "ffn.fc2.weight", Kind::M, {Fd, Dd});
        add(p + "ffn.fc2.bias", Kind::S, {Dd});
    }
    if (edit_tensors) edit_tensors(list);
    return list;
}

// edit_keys runs after every standard key and before any tensor, so it can overwrite or remove
// keys but sees no tensors. tensors() is called afresh here, so fill and edit_tensors run once per
// write.
std::string TinyMoonshineStreaming::write(const std::string& path) const {
    GgufBuilder b;
    b.str("general.architecture", "moonshine_streaming");
    if (!variant.empty()) b.str("stt.variant", variant);
    const std::string e = "stt.moonshine_streaming.encoder.",
                      d = "stt.moonshine_streaming.decoder.", m = "stt.moonshine_streaming.";
    // Casts signed fields to uint32 by conversion, so a negative value such as -1 is stored as
    // 4294967295.
    auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    b.u32(e + "n_layers", u(enc_layers));
    b.u32(e + "d_model", u(enc_d_model));
    b.u32(e + "n_heads", u(enc_heads));
    b.u32(e + "head_dim", u(enc_head_dim));
    b.u32(e + "ffn_dim", u(enc_ffn));
    b.str(e + "activation", "gelu");
    b.f32(e + "frame_ms", frame_ms);
    b.u32(e + "frame_len", u(frame_len));
    b.i32_array(e + "sliding_windows", windows);
    b.u32(d + "n_layers", u(dec_layers));
    b.u32(d + "d_model", u(dec_d_model));
    b.u32(d + "n_heads", u(dec_heads));
    b.u32(d + "head_dim", u(dec_head_dim));
    b.u32(d + "ffn_dim", u(dec_ffn));
    b.str(d + "activation", "silu");
    b.u32(d + "vocab_size", u(vocab()));
    b.u32(d + "max_position_embeddings", u(max_positions));
    b.u32(m + "bos_token_id", u(bos));
    b.u32(m + "eos_token_id", u(eos));
    b.u32(m + "pad_token_id", u(pad));
    b.u32(m + "decoder_start_token_id", u(start));
    if (rotary_factor >= 0.0f) b.f32(m + "partial_rotary_factor", rotary_factor);
    b.f32(m + "rope_theta", 10000.0f);
    if (pad_head_dim > 0) b.u32(m + "pad_head_dim_to_multiple_of", u(pad_head_dim));
    if (adapter_proj) b.boolean(m + "adapter_has_proj", true);
    b.str("stt.frontend.type", "raw");
    b.u32("stt.frontend.sample_rate", 16000);
    // Any other value, the default -1 included, leaves the capability key out.
    if (streaming == 0 || streaming == 1) b.boolean("stt.capability.streaming", streaming == 1);
    b.str("tokenizer.ggml.model", "unigram");
    b.str_array("tokenizer.ggml.tokens", pieces);
    std::vector<int32_t> types(pieces.size(), 1);
    for (size_t i = 0; i < pieces.size(); ++i) {
        // Pieces starting with '<' (such as "<pad>", "<s>" and "</s>") get token type 3. All
        // others get 1.
        if (!pieces[i].empty() && pieces[i][0] == '<') types[i] = 3;
    }
    b.i32_array("tokenizer.ggml.token_type", types);
    b.u32("tokenizer.ggml.eos_token_id", u(eos));
    if (edit_keys) edit_keys(b);
    for (const TinyTensor& t : tensors()) b.tensor(t.name, t.type, t.shape, t.values);
    return b.write(path);
}

}  // namespace talvo::test
