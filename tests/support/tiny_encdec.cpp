/*
 * Builds tiny Cohere and Canary encoder-decoder speech models for tests, plus a double-precision
 * reference of the Cohere-layout decoder. Both models share TinyCohere::tensors(): the "enc."
 * tensors of a seeded encoder, then decoder tensors named in the layout chosen by canary_layout_.
 * The fill hook, which counting() and constant_token() compose, can overwrite any tensor with
 * hand-made weights, and edit_tensors sees the finished list. pieces() defines each vocabulary,
 * and write() lays out the tokenizer, architecture and frontend keys before the tensors.
 * load_cohere and load_canary read a file back through the architecture loaders. DecoderReference
 * recomputes decoder logits from a tensor list.
 */
#include "support/tiny_encdec.h"

#include <cmath>
#include <random>
#include <stdexcept>

#include "arch.h"
#include "arch/canary/model.h"
#include "arch/cohere/model.h"

namespace talvo::test {
namespace {

// These occupy ids 3 to 11 of TinyCohere's vocabulary; prompt() looks them up by name.
const char* const kSpecials[] = {"<|startofcontext|>",
                                 "<|startoftranscript|>",
                                 "<|emo:undefined|>",
                                 "<|en|>",
                                 "<|de|>",
                                 "<|pnc|>",
                                 "<|noitn|>",
                                 "<|notimestamp|>",
                                 "<|nodiarize|>"};

// Matches norm gains by name: "norm" anywhere plus a ".weight" suffix. Norm biases do not match.
bool is_norm_weight(const std::string& name) {
    return name.find("norm") != std::string::npos &&
           name.compare(name.size() - 7, 7, ".weight") == 0;
}

}  // namespace

std::vector<std::string> TinyCohere::pieces() const {
    // Ids 0, 1 and 2 are fixed: the unknown piece, eos_piece, and the piece write() names as the
    // decoder start. The specials follow at 3 to 11.
    std::vector<std::string> p = {"<unk>", eos_piece, "\xE2\x96\x81"};
    for (const char* s : kSpecials) p.emplace_back(s);
    // Fillers start at id 12. w = 0 and 1 get the third piece plus "a" or "b", w = 2 to 25 get a
    // bare letter, and later w get a letter plus w/26, so w = 27 gives "b1". An n_vocab below 12
    // leaves the list at 12 pieces.
    int w = 0;
    while (static_cast<int32_t>(p.size()) < n_vocab) {
        const std::string letter(1, static_cast<char>('a' + w % 26));
        const std::string word = w < 2 ? "\xE2\x96\x81" + letter : letter + std::to_string(w / 26);
        p.push_back(w < 26 && w >= 2 ? letter : word);
        ++w;
    }
    return p;
}

int32_t TinyCohere::id(const std::string& piece) const {
    // Rebuilds the list on every call; the linear scan returns the first match.
    const std::vector<std::string> p = pieces();
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == piece) return static_cast<int32_t>(i);
    }
    throw std::out_of_range("no tiny cohere piece " + piece);
}

// Ten ids, with the language tag repeated. A language that has no "<|code|>" piece throws from id.
std::vector<int32_t> TinyCohere::prompt(const std::string& language) const {
    const std::string lang = "<|" + language + "|>";
    return {id("\xE2\x96\x81"),
            id("<|startofcontext|>"),
            id("<|startoftranscript|>"),
            id("<|emo:undefined|>"),
            id(lang),
            id(lang),
            id("<|pnc|>"),
            id("<|noitn|>"),
            id("<|notimestamp|>"),
            id("<|nodiarize|>")};
}

void TinyCohere::counting(const std::map<int32_t, int32_t>& successor) {
    const int64_t H = hidden, I = inner, V = n_vocab;
    // Chains onto any earlier fill, which runs first. This fill then overrides only decoder
    // tensors and head.bias, so encoder tensors keep whatever earlier fills set.
    auto previous = fill;
    fill = [=](const std::string& name, const std::vector<int64_t>& shape, std::vector<float>& v) {
        if (previous) previous(name, shape, v);
        if (name.rfind("dec.", 0) != 0 && name != "head.bias") return;
        const bool ff_in = name.find("ff.dense_in.weight") != std::string::npos ||
                           name.find("ffn.up.weight") != std::string::npos;
        const bool ff_out = name.find("ff.dense_out.weight") != std::string::npos ||
                            name.find("ffn.down.weight") != std::string::npos;
        const bool attn_out =
            name.find(".out.") != std::string::npos || name.find(".o.") != std::string::npos;
        // Anything not set below ends up zero, including biases, positional encodings and
        // attention output projections. Attention therefore adds nothing to the residual stream.
        std::fill(v.begin(), v.end(), 0.0f);
        if (name == "dec.embed.token.weight" || name == "dec.head.weight") {
            // An identity from token t to hidden channel t, for both the embedding and the head.
            // Element [h, t] sits at t*H + h, so this needs n_vocab no larger than hidden.
            for (int64_t t = 0; t < V; ++t) v[static_cast<size_t>(t * H + t)] = 1.0f;
        } else if (is_norm_weight(name)) {
            std::fill(v.begin(), v.end(), 1.0f);
        } else if (ff_in) {
            // dense_in copies hidden channel i into inner channel i.
            for (int64_t i = 0; i < H && i < I; ++i) v[static_cast<size_t>(i * H + i)] = 1.0f;
        } else if (ff_out) {
            // Element [inner t, hidden s] sits at s*I + t and is set to 4. Each layer thus adds 4
            // to the channel of successor[t], or to t's own channel when t has no entry, and the
            // tied head reads that boost out. Token ids must stay below inner.
            for (int64_t t = 0; t < V; ++t) {
                const auto it = successor.find(static_cast<int32_t>(t));
                const int64_t s = it != successor.end() ? it->second : t;
                v[static_cast<size_t>(s * I + t)] = 4.0f;
            }
        } else if (name.find("attn.") != std::string::npos && !attn_out) {
            // Queries, keys and values stay random so attention computes real values.
            std::mt19937 rng(static_cast<uint32_t>(name.size()) * 7919u);
            std::uniform_real_distribution<float> d(-0.1f, 0.1f);
            for (float& x : v) x = d(rng);
        }
    };
}

void TinyCohere::constant_token(int32_t token) {
    auto previous = fill;
    // Composes like counting(): earlier fills run first.
    fill = [=](const std::string& name, const std::vector<int64_t>& shape, std::vector<float>& v) {
        if (previous) previous(name, shape, v);
        // A zero final norm gain and bias make the final hidden state all zero. The logits then
        // equal the head bias whatever the input, so the one-hot bias makes token the top logit in
        // either layout. token must be below n_vocab.
        if (name == "dec.final_norm.weight" || name == "dec.final_norm.bias" ||
            name == "dec.norm.weight" || name == "dec.norm.bias") {
            std::fill(v.begin(), v.end(), 0.0f);
        } else if (name == "head.bias" || name == "dec.head.bias") {
            std::fill(v.begin(), v.end(), 0.0f);
            v[static_cast<size_t>(token)] = 1.0f;
        }
    };
}

std::vector<TinyTensor> TinyCohere::tensors() const {
    // The encoder is configured with the same dims, seed and scale. Only names starting "enc."
    // survive, and each is passed through fill.
    TinyParakeet enc;
    enc.head = "ctc";
    enc.n_layers = enc_layers;
    enc.d_model = d_model;
    enc.n_heads = enc_heads;
    enc.d_ff = d_ff;
    enc.conv_kernel = conv_kernel;
    enc.sub_channels = sub_channels;
    enc.n_mels = 128;
    enc.use_bias = true;
    enc.matrix_type = matrix_type;
    enc.conv_type = conv_type;
    enc.seed = seed;
    enc.scale = scale;
    std::vector<TinyTensor> list;
    for (TinyTensor& t : enc.tensors()) {
        if (t.name.rfind("enc.", 0) != 0) continue;
        if (fill) fill(t.name, t.shape, t.values);
        list.push_back(std::move(t));
    }

    // A generator separate from the encoder's, so changing encoder dims does not shift decoder
    // values. The decoder values do depend on the order of the add calls below.
    std::mt19937 rng(seed * 31u + 5u);
    std::uniform_real_distribution<float> dist(-scale, scale);
    auto add = [&](const std::string& name, bool matrix, std::vector<int64_t> shape) {
        TinyTensor t;
        t.name = name;
        t.shape = std::move(shape);
        t.type = GGML_TYPE_F32;
        if (matrix) {
            t.type = matrix_type;
            // A quantised matrix needs its input dimension, shape[0], to be a multiple of the
            // type's block size; otherwise it falls back to F32.
            if (t.shape[0] % ggml_blck_size(t.type) != 0) t.type = GGML_TYPE_F32;
        }
        int64_t n = 1;
        for (int64_t d : t.shape) n *= d;
        t.values.resize(static_cast<size_t>(n));
        for (float& v : t.values) v = dist(rng);
        // Norm gains are centred on 1 rather than 0. fill runs afterwards, so it can overwrite
        // these random values.
        if (is_norm_weight(name)) {
            for (float& v : t.values) v += 1.0f;
        }
        if (fill) fill(t.name, t.shape, t.values);
        list.push_back(std::move(t));
    };
    const int64_t D = d_model, H = hidden, I = inner, L = max_seq_len, V = n_vocab;
    const bool c = canary_layout_;
    // Cohere always writes enc_dec_proj; Canary writes enc.proj only when writes_projection() is
    // true.
    if (!c) {
        add("enc_dec_proj.weight", true, {D, H});
        add("enc_dec_proj.bias", false, {H});
    } else if (writes_projection()) {
        add("enc.proj.weight", true, {D, H});
        add("enc.proj.bias", false, {H});
    }
    add("dec.embed.token.weight", true, {H, V});
    add("dec.embed.pos_enc", false, {H, L});
    add("dec.embed.norm.weight", false, {H});
    add("dec.embed.norm.bias", false, {H});
    for (int il = 0; il < dec_layers; ++il) {
        // The Canary layout uses dec.layer., norm1 to norm3, attention "o", ffn.up and ffn.down,
        // dec.norm, and its own dec.head weight and bias. The Cohere layout uses dec.blocks.,
        // norm_self, norm_cross and norm_ff, "out", ff.dense_in and ff.dense_out, dec.final_norm
        // and head.bias, with no head weight.
        const std::string p = (c ? "dec.layer." : "dec.blocks.") + std::to_string(il) + ".";
        for (const char* n : c ? std::vector<const char*>{"norm1", "norm2", "norm3"}
                               : std::vector<const char*>{"norm_self", "norm_cross", "norm_ff"}) {
            add(p + n + ".weight", false, {H});
            add(p + n + ".bias", false, {H});
        }
        for (const char* a : {"self_attn", "cross_attn"}) {
            for (const char* n : {"q", "k", "v", c ? "o" : "out"}) {
                add(p + a + "." + n + ".weight", true, {H, H});
                add(p + a + "." + n + ".bias", false, {H});
            }
        }
        const std::string up = c ? "ffn.up" : "ff.dense_in", down = c ? "ffn.down" : "ff.dense_out";
        add(p + up + ".weight", true, {H, I});
        add(p + up + ".bias", false, {I});
        add(p + down + ".weight", true, {I, H});
        add(p + down + ".bias", false, {H});
    }
    const std::string final_norm = c ? "dec.norm" : "dec.final_norm";
    add(final_norm + ".weight", false, {H});
    add(final_norm + ".bias", false, {H});
    if (c) add("dec.head.weight", true, {H, V});
    add(c ? "dec.head.bias" : "head.bias", false, {V});
    // Runs after fill, on the complete list.
    if (edit_tensors) edit_tensors(list);
    return list;
}

std::string TinyCohere::write(const std::string& path) const {
    GgufBuilder b;
    b.str("general.architecture", "cohere_asr");
    b.str("tokenizer.ggml.model", "unigram");
    const std::vector<std::string> p = pieces();
    b.str_array("tokenizer.ggml.tokens", p);
    // A piece longer than two bytes that begins with '<' gets type 3; every other piece gets 1.
    std::vector<int32_t> types(p.size(), 1);
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i].size() > 2 && p[i][0] == '<') types[i] = 3;
    }
    b.i32_array("tokenizer.ggml.token_type", types);
    // Written only when write_eos is set, so tests can produce a file without it.
    if (write_eos) b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos()));
    const std::string e = "stt.cohere.encoder.", d = "stt.cohere.decoder.";
    b.u32(e + "n_layers", static_cast<uint32_t>(enc_layers));
    b.u32(e + "d_model", static_cast<uint32_t>(d_model));
    b.u32(e + "n_heads", static_cast<uint32_t>(enc_heads));
    b.u32(e + "d_ff", static_cast<uint32_t>(d_ff));
    b.u32(e + "conv_kernel", static_cast<uint32_t>(conv_kernel));
    b.u32(e + "subsampling_factor", 8);
    b.u32(e + "subsampling_channels", static_cast<uint32_t>(sub_channels));
    b.u32(e + "pos_emb_max_len", static_cast<uint32_t>(pos_emb_max_len));
    b.u32(d + "n_layers", static_cast<uint32_t>(dec_layers));
    b.u32(d + "hidden_size", static_cast<uint32_t>(hidden));
    b.u32(d + "n_heads", static_cast<uint32_t>(dec_heads));
    b.u32(d + "inner_size", static_cast<uint32_t>(inner));
    b.u32(d + "max_seq_len", static_cast<uint32_t>(max_seq_len));
    b.str(d + "activation", activation);
    // The decoder start is id 2, the fixed third piece of pieces().
    b.u32("stt.cohere.decoder_start_token_id", 2);
    b.str("stt.frontend.type", "mel");
    b.u32("stt.frontend.num_mels", 128);
    b.u32("stt.frontend.sample_rate", 16000);
    b.u32("stt.frontend.n_fft", 512);
    // At 16 kHz, a 400-sample window is 25 ms and a 160-sample hop is 10 ms.
    b.u32("stt.frontend.win_length", 400);
    b.u32("stt.frontend.hop_length", 160);
    b.str("stt.frontend.window", "hann");
    b.str("stt.frontend.normalize", "per_feature");
    b.f32("stt.frontend.dither", 0.0f);
    b.f32("stt.frontend.pre_emphasis", 0.97f);
    b.f32("stt.frontend.f_min", 0.0f);
    b.f32("stt.frontend.f_max", 8000.0f);
    // edit_keys runs after every fixed key and before any tensor is written.
    if (edit_keys) edit_keys(b);
    // Tensors are rebuilt here, so fill and edit_tensors shape what is written.
    for (const TinyTensor& t : tensors()) b.tensor(t.name, t.type, t.shape, t.values);
    return b.write(path);
}

namespace {

const char* const kCanarySpecials[] = {
    "startoftranscript", "startofcontext", "pad",        "pnc",      "nopnc", "noitn",
    "notimestamp",       "nodiarize",      "transcribe", "translate"};

}  // namespace

// Switches tensors() to the Canary tensor names.
TinyCanary::TinyCanary() { canary_layout_ = true; }

std::vector<std::string> TinyCanary::pieces() const {
    // Ids 0 to 15 are fixed: the unknown piece, eos_piece, the third piece, the ten specials at 3
    // to 12, then the emotion, en and de tags at 13 to 15.
    std::vector<std::string> p = {"<unk>", eos_piece, "\xE2\x96\x81"};
    for (const char* s : kCanarySpecials) p.push_back(std::string("<|") + s + "|>");
    for (const char* s : {"<|emo:undefined|>", "<|en|>", "<|de|>"}) p.emplace_back(s);
    // A removed piece becomes "<|gone<i>|>" with its own index i, so no id moves. Dropping
    // "<|de|>" turns id 15 into "<|gone15|>", and special("de") then returns -1.
    for (std::string& piece : p) {
        for (const std::string& w : without) {
            if (piece == w) piece = "<|gone" + std::to_string(&piece - p.data()) + "|>";
        }
    }
    const char* const words[] = {
        "\xE2\x96\x81"
        "a",
        "\xE2\x96\x81"
        "b",
        "c",
        "d",
        "e",
        "f",
        "g",
        "h",
        "\xE2\x96\x81"
        "a",
        "\xE2\x96\x81"
        "x",
        "y",
        "z",
        "w",
        "v",
        "u",
        "t"};
    // The words fill ids 16 to 31; one word occurs twice, at 16 and 24.
    for (const char* w : words) p.emplace_back(w);
    while (static_cast<int32_t>(p.size()) < n_vocab) p.push_back("p" + std::to_string(p.size()));
    // Filler "p<i>" pads up to n_vocab, then resize trims the list. An n_vocab below 32 cuts off
    // words and possibly specials.
    p.resize(static_cast<size_t>(n_vocab));
    return p;
}

// Returns -1 when the piece is absent, whether replaced through without or cut off by a small
// n_vocab.
int32_t TinyCanary::special(const std::string& name) const {
    const std::vector<std::string> p = pieces();
    const std::string piece = "<|" + name + "|>";
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == piece) return static_cast<int32_t>(i);
    }
    return -1;
}

std::string TinyCanary::write(const std::string& path) const {
    GgufBuilder b;
    b.str("general.architecture", "canary");
    b.str("tokenizer.ggml.model", "unigram");
    const std::vector<std::string> p = pieces();
    b.str_array("tokenizer.ggml.tokens", p);
    std::vector<int32_t> types(p.size(), 1);
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i].size() > 2 && p[i][0] == '<') types[i] = 3;
    }
    b.i32_array("tokenizer.ggml.token_type", types);
    // The unknown piece is always id 0.
    b.u32("tokenizer.ggml.unknown_token_id", 0);
    if (write_eos) b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos()));
    const std::string e = "stt.canary.encoder.", d = "stt.canary.decoder.",
                      t = "stt.canary.tokenizer.", s = "stt.canary.special.";
    b.u32(e + "n_layers", static_cast<uint32_t>(enc_layers));
    b.u32(e + "d_model", static_cast<uint32_t>(d_model));
    b.u32(e + "n_heads", static_cast<uint32_t>(enc_heads));
    b.u32(e + "d_ff", static_cast<uint32_t>(d_ff));
    b.u32(e + "conv_kernel", static_cast<uint32_t>(conv_kernel));
    b.u32(e + "subsampling_factor", 8);
    b.u32(e + "subsampling_channels", static_cast<uint32_t>(sub_channels));
    b.u32(e + "pos_emb_max_len", static_cast<uint32_t>(pos_emb_max_len));
    b.u32(d + "n_layers", static_cast<uint32_t>(dec_layers));
    b.u32(d + "d_model", static_cast<uint32_t>(hidden));
    b.u32(d + "n_heads", static_cast<uint32_t>(dec_heads));
    b.u32(d + "d_ff", static_cast<uint32_t>(inner));
    b.u32(d + "max_position", static_cast<uint32_t>(max_seq_len));
    b.u32(d + "vocab_size", static_cast<uint32_t>(n_vocab));
    b.str(d + "activation", activation);
    b.boolean(d + "encoder_decoder_proj", projection);
    b.str(t + "prompt_format", prompt_format);
    b.boolean(t + "single_sp", single_sp);
    if (write_sub_vocabularies) {
        b.str_array(t + "lang_codes", lang_codes);
        b.i32_array(t + "lang_offsets", lang_offsets);
        b.i32_array(t + "lang_sizes", lang_sizes);
    }
    // The endoftext id comes from id() rather than special(). The other special keys are written
    // only for pieces that still exist, so a removed special leaves its key out of the file.
    b.u32(s + "endoftext_id", static_cast<uint32_t>(id("<|endoftext|>")));
    for (const char* name : kCanarySpecials) {
        const int32_t v = special(name);
        if (v >= 0) b.u32(s + name + "_id", static_cast<uint32_t>(v));
    }
    for (const char* code : {"en", "de"}) {
        const int32_t v = special(code);
        // Language ids are written as signed values under special.lang.<code>_id.
        if (v >= 0) b.i32(s + "lang." + code + "_id", v);
    }
    // Each list is written only when non-empty.
    if (!languages.empty()) b.str_array("general.languages", languages);
    if (!pairs.empty()) b.str_array("stt.translation.pairs", pairs);
    b.str("stt.frontend.type", "mel");
    b.u32("stt.frontend.num_mels", 128);
    b.u32("stt.frontend.sample_rate", 16000);
    b.u32("stt.frontend.n_fft", 512);
    b.u32("stt.frontend.win_length", 400);
    b.u32("stt.frontend.hop_length", 160);
    b.str("stt.frontend.window", "hann");
    b.str("stt.frontend.normalize", "per_feature");
    b.f32("stt.frontend.dither", 0.0f);
    b.f32("stt.frontend.pre_emphasis", 0.97f);
    b.f32("stt.frontend.f_min", 0.0f);
    b.f32("stt.frontend.f_max", 8000.0f);
    if (edit_keys) edit_keys(b);
    for (const TinyTensor& tt : tensors()) b.tensor(tt.name, tt.type, tt.shape, tt.values);
    return b.write(path);
}

talvo_status load_canary(const std::string& path, talvo_model** out,
                         const talvo_model_load_params* params) {
    *out = nullptr;
    LoadContext ctx;
    // The context opened here is handed to the architecture loader; if opening fails, its status
    // is returned unchanged.
    const talvo_status st = open_model_gguf(&ctx, path.c_str());
    if (st != TALVO_STATUS_OK) return st;
    return canary::load(&ctx, params, out);
}

talvo_status load_cohere(const std::string& path, talvo_model** out,
                         const talvo_model_load_params* params) {
    *out = nullptr;
    LoadContext ctx;
    const talvo_status st = open_model_gguf(&ctx, path.c_str());
    if (st != TALVO_STATUS_OK) return st;
    return cohere::load(&ctx, params, out);
}

DecoderReference::DecoderReference(const std::vector<TinyTensor>& tensors, int32_t hidden,
                                   int32_t heads, int32_t layers, bool silu)
    : H_(hidden), heads_(heads), layers_(layers), silu_(silu) {
    // Keeps the decoder tensors and head.bias, converted to double from effective_values.
    for (const TinyTensor& t : tensors) {
        if (t.name.rfind("dec.", 0) != 0 && t.name != "head.bias") continue;
        const std::vector<float> v = effective_values(t);
        w_[t.name] = std::vector<double>(v.begin(), v.end());
    }
    // The vocabulary size comes from the length of head.bias. A Canary-layout list names it
    // dec.head.bias, so get throws there.
    V_ = static_cast<int64_t>(get("head.bias").size());
}

const std::vector<double>& DecoderReference::get(const std::string& name) const {
    const auto it = w_.find(name);
    // A missing name throws rather than yielding an empty vector.
    if (it == w_.end()) throw std::out_of_range("no reference tensor " + name);
    return it->second;
}

namespace {

using Vec = std::vector<double>;

// Row o of w holds all in inputs of output o contiguously. A null b means no bias.
Vec linear(const Vec& w, const Vec* b, const Vec& x, int64_t out) {
    const int64_t in = static_cast<int64_t>(x.size());
    Vec y(static_cast<size_t>(out));
    for (int64_t o = 0; o < out; ++o) {
        double s = b != nullptr ? (*b)[static_cast<size_t>(o)] : 0.0;
        for (int64_t i = 0; i < in; ++i)
            s += w[static_cast<size_t>(o * in + i)] * x[static_cast<size_t>(i)];
        y[static_cast<size_t>(o)] = s;
    }
    return y;
}

// Uses the population variance, with eps 1e-5 inside the root.
Vec layer_norm(const Vec& x, const Vec& w, const Vec& b) {
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    for (double v : x) var += (v - mean) * (v - mean);
    var /= static_cast<double>(x.size());
    Vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
    return y;
}

// Attention of q over keys/values rows [0, n_keys): one output row.
Vec attend(const Vec& q, const std::vector<Vec>& k, const std::vector<Vec>& v, size_t n_keys,
           int heads) {
    // Head h owns channels [h*hd, (h+1)*hd), so heads must divide H.
    const size_t H = q.size(), hd = H / static_cast<size_t>(heads);
    Vec out(H, 0.0);
    for (int h = 0; h < heads; ++h) {
        std::vector<double> s(n_keys);
        double mx = -1e300;
        for (size_t j = 0; j < n_keys; ++j) {
            double d = 0;
            for (size_t c = 0; c < hd; ++c) d += q[h * hd + c] * k[j][h * hd + c];
            // Scores are scaled by sqrt(hd), then shifted by their maximum before exp.
            s[j] = d / std::sqrt(static_cast<double>(hd));
            mx = std::max(mx, s[j]);
        }
        double sum = 0;
        for (double& x : s) sum += (x = std::exp(x - mx));
        for (size_t j = 0; j < n_keys; ++j) {
            for (size_t c = 0; c < hd; ++c) out[h * hd + c] += s[j] / sum * v[j][h * hd + c];
        }
    }
    return out;
}

}  // namespace

double DecoderReference::cross_key(const std::vector<float>& enc, int T, int l, int f,
                                   int c) const {
    (void)T;
    const std::string p = "dec.blocks." + std::to_string(l) + ".cross_attn.k.";
    // enc is frame-major with H_ values per frame, already at decoder width. The method projects
    // the whole of frame f and returns channel c of layer l's cross-attention key.
    Vec e(enc.begin() + static_cast<long>(f) * H_, enc.begin() + static_cast<long>(f + 1) * H_);
    return linear(get(p + "weight"), &get(p + "bias"), e, H_)[static_cast<size_t>(c)];
}

std::vector<std::vector<double>> DecoderReference::logits(const std::vector<int32_t>& tokens,
                                                          const std::vector<float>& enc,
                                                          int T) const {
    const size_t n = tokens.size();
    const Vec& tok = get("dec.embed.token.weight");
    const Vec& pos = get("dec.embed.pos_enc");
    std::vector<Vec> x(n, Vec(static_cast<size_t>(H_)));
    for (size_t t = 0; t < n; ++t) {
        for (int32_t c = 0; c < H_; ++c) {
            // Adds the token row and position row t. Tokens must be below V_, and n must not
            // exceed the rows of pos_enc.
            x[t][static_cast<size_t>(c)] =
                tok[static_cast<size_t>(tokens[t]) * H_ + c] + pos[t * static_cast<size_t>(H_) + c];
        }
        x[t] = layer_norm(x[t], get("dec.embed.norm.weight"), get("dec.embed.norm.bias"));
    }
    std::vector<Vec> encv(static_cast<size_t>(T));
    for (int f = 0; f < T; ++f) {
        encv[static_cast<size_t>(f)] = Vec(enc.begin() + static_cast<long>(f) * H_,
                                           enc.begin() + static_cast<long>(f + 1) * H_);
    }
    for (int l = 0; l < layers_; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        auto W = [&](const std::string& s) -> const Vec& { return get(p + s); };
        std::vector<Vec> q(n), k(n), v(n);
        // Every q, k and v of the layer comes from the state before self-attention. The residual
        // update waits for the next loop, so no position sees another position's update.
        for (size_t t = 0; t < n; ++t) {
            const Vec h = layer_norm(x[t], W("norm_self.weight"), W("norm_self.bias"));
            q[t] = linear(W("self_attn.q.weight"), &W("self_attn.q.bias"), h, H_);
            k[t] = linear(W("self_attn.k.weight"), &W("self_attn.k.bias"), h, H_);
            v[t] = linear(W("self_attn.v.weight"), &W("self_attn.v.bias"), h, H_);
        }
        for (size_t t = 0; t < n; ++t) {
            // Passing t + 1 keys makes self-attention causal.
            const Vec a = attend(q[t], k, v, t + 1, heads_);
            const Vec o = linear(W("self_attn.out.weight"), &W("self_attn.out.bias"), a, H_);
            for (int32_t c = 0; c < H_; ++c)
                x[t][static_cast<size_t>(c)] += o[static_cast<size_t>(c)];
        }
        // Cross-attention keys and values are projected from the raw encoder rows for each layer,
        // and every position attends to all T frames.
        std::vector<Vec> ck(static_cast<size_t>(T)), cv(static_cast<size_t>(T));
        for (int f = 0; f < T; ++f) {
            ck[static_cast<size_t>(f)] = linear(W("cross_attn.k.weight"), &W("cross_attn.k.bias"),
                                                encv[static_cast<size_t>(f)], H_);
            cv[static_cast<size_t>(f)] = linear(W("cross_attn.v.weight"), &W("cross_attn.v.bias"),
                                                encv[static_cast<size_t>(f)], H_);
        }
        for (size_t t = 0; t < n; ++t) {
            const Vec h = layer_norm(x[t], W("norm_cross.weight"), W("norm_cross.bias"));
            const Vec cq = linear(W("cross_attn.q.weight"), &W("cross_attn.q.bias"), h, H_);
            const Vec a = attend(cq, ck, cv, static_cast<size_t>(T), heads_);
            const Vec o = linear(W("cross_attn.out.weight"), &W("cross_attn.out.bias"), a, H_);
            for (int32_t c = 0; c < H_; ++c)
                x[t][static_cast<size_t>(c)] += o[static_cast<size_t>(c)];
        }
        // The inner size is read from the length of the bias.
        const int64_t I = static_cast<int64_t>(W("ff.dense_in.bias").size());
        for (size_t t = 0; t < n; ++t) {
            const Vec h = layer_norm(x[t], W("norm_ff.weight"), W("norm_ff.bias"));
            Vec f = linear(W("ff.dense_in.weight"), &W("ff.dense_in.bias"), h, I);
            // Applies SiLU when silu_ is set, else ReLU.
            for (double& z : f) z = silu_ ? z / (1.0 + std::exp(-z)) : std::max(z, 0.0);
            const Vec o = linear(W("ff.dense_out.weight"), &W("ff.dense_out.bias"), f, H_);
            for (int32_t c = 0; c < H_; ++c)
                x[t][static_cast<size_t>(c)] += o[static_cast<size_t>(c)];
        }
    }
    std::vector<Vec> out(n);
    for (size_t t = 0; t < n; ++t) {
        const Vec h = layer_norm(x[t], get("dec.final_norm.weight"), get("dec.final_norm.bias"));
        // The output reuses the token embedding as the head weight, plus head.bias, giving one row
        // of V_ logits per token.
        out[t] = linear(tok, &get("head.bias"), h, V_);
    }
    return out;
}

}  // namespace talvo::test
