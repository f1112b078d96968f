/*
 * Converts a TinyWhisper into the legacy single-file ggml layout and serialises it. from() copies
 * the header sizes, the mel filterbank, a raw-byte vocabulary and each weight under its legacy
 * name, encoded by legacy_payload. bytes() lays these out in file order, and write() stores that
 * buffer. All fields are public, so a test may edit the result of from() before calling bytes() or
 * write().
 */
#include "support/tiny_whisper_bin.h"

#include <cstdio>
#include <map>
#include <stdexcept>

#include "ggml.h"
#include "support/raw_file.h"

namespace talvo::test {
namespace {

// Canonical name -> legacy name (layer names with the index substituted).
std::string legacy_name(const std::string& canonical) {
    // Names outside the block layers map one to one.
    static const std::map<std::string, std::string> global = {
        {"enc.pos_emb.weight", "encoder.positional_embedding"},
        {"enc.conv.0.weight", "encoder.conv1.weight"},
        {"enc.conv.0.bias", "encoder.conv1.bias"},
        {"enc.conv.1.weight", "encoder.conv2.weight"},
        {"enc.conv.1.bias", "encoder.conv2.bias"},
        {"enc.final_norm.weight", "encoder.ln_post.weight"},
        {"enc.final_norm.bias", "encoder.ln_post.bias"},
        {"dec.pos_emb.weight", "decoder.positional_embedding"},
        {"dec.token_embd.weight", "decoder.token_embedding.weight"},
        {"dec.final_norm.weight", "decoder.ln.weight"},
        {"dec.final_norm.bias", "decoder.ln.bias"},
    };
    static const std::map<std::string, std::string> enc = {
        {"norm_attn", "attn_ln"}, {"attn.q", "attn.query"}, {"attn.k", "attn.key"},
        {"attn.v", "attn.value"}, {"attn.out", "attn.out"}, {"norm_ffn", "mlp_ln"},
        {"ffn.fc1", "mlp.0"},     {"ffn.fc2", "mlp.2"},
    };
    static const std::map<std::string, std::string> dec = {
        {"norm_self", "attn_ln"},
        {"self_attn.q", "attn.query"},
        {"self_attn.k", "attn.key"},
        {"self_attn.v", "attn.value"},
        {"self_attn.out", "attn.out"},
        {"norm_cross", "cross_attn_ln"},
        {"cross_attn.q", "cross_attn.query"},
        {"cross_attn.k", "cross_attn.key"},
        {"cross_attn.v", "cross_attn.value"},
        {"cross_attn.out", "cross_attn.out"},
        {"norm_ffn", "mlp_ln"},
        {"ffn.fc1", "mlp.0"},
        {"ffn.fc2", "mlp.2"},
    };
    const auto g = global.find(canonical);
    if (g != global.end()) return g->second;
    // "enc.blocks.<i>.<part>.<weight|bias>"
    const bool is_enc = canonical.rfind("enc.blocks.", 0) == 0;
    // Both prefixes are 11 characters long, so one offset serves both;
    // "dec.blocks.1.cross_attn.q.weight" yields layer "1", part "cross_attn.q" and leaf "weight",
    // hence "decoder.blocks.1.cross_attn.query.weight".
    const size_t start = 11;  // after "enc.blocks." / "dec.blocks."
    const size_t dot = canonical.find('.', start);
    const std::string layer = canonical.substr(start, dot - start);
    const size_t last = canonical.rfind('.');
    const std::string part = canonical.substr(dot + 1, last - dot - 1);
    const std::string leaf = canonical.substr(last + 1);
    const auto& table = is_enc ? enc : dec;
    const auto it = table.find(part);
    if (it == table.end()) throw std::invalid_argument("no legacy name for " + canonical);
    return std::string(is_enc ? "encoder" : "decoder") + ".blocks." + layer + "." + it->second +
           "." + leaf;
}

}  // namespace

std::vector<uint8_t> legacy_payload(int32_t type, const std::vector<float>& values) {
    std::vector<uint8_t> out;
    if (type == GGML_TYPE_F32) {
        // F32 payloads are the floats' bytes in host order.
        const auto* p = reinterpret_cast<const uint8_t*>(values.data());
        out.assign(p, p + values.size() * sizeof(float));
    } else if (type == GGML_TYPE_F16) {
        out.resize(values.size() * sizeof(ggml_fp16_t));
        auto* h = reinterpret_cast<ggml_fp16_t*>(out.data());
        // F16 is converted element by element, so the payload is half the F32 size.
        for (size_t i = 0; i < values.size(); ++i) h[i] = ggml_fp32_to_fp16(values[i]);
    } else {
        // Any other type throws, so from() throws for a model whose matrices or kernels are Q8_0.
        throw std::invalid_argument("legacy_payload: F32 or F16 only");
    }
    return out;
}

TinyWhisperBin TinyWhisperBin::from(const TinyWhisper& m) {
    TinyWhisperBin b;
    const WhisperIds ids = m.ids();
    b.header[0] = ids.vocab;
    b.header[1] = m.n_audio;
    b.header[2] = m.d_model;
    b.header[3] = m.n_heads;
    b.header[4] = m.enc_layers;
    b.header[5] = m.n_text;
    // The text state repeats d_model because the canonical model uses one width for encoder and
    // decoder; header[10] keeps its default.
    b.header[6] = m.d_model;
    b.header[7] = m.n_heads;
    b.header[8] = m.dec_layers;
    b.header[9] = m.n_mels;
    b.filter_n_mel = m.n_mels;
    const std::vector<std::string> pieces = m.pieces();
    // Only ids below end-of-text get vocabulary entries; in the Real layout the ids past the
    // merged words are empty fillers and stay empty strings.
    for (int32_t i = 0; i < ids.eot; ++i) {
        if (i < 256) {
            b.vocabulary.emplace_back(1, static_cast<char>(i));
        } else {
            // Merged pieces in the byte-level alphabet: only "Ġ" (space) occurs.
            const std::string& piece = pieces[static_cast<size_t>(i)];
            std::string raw;
            for (size_t k = 0; k < piece.size(); ++k) {
                // The two-byte sequence becomes one space byte, and every other byte is copied
                // unchanged.
                if (k + 1 < piece.size() && piece[k] == '\xC4' && piece[k + 1] == '\xA0') {
                    raw += ' ';
                    ++k;
                } else {
                    raw += piece[k];
                }
            }
            b.vocabulary.push_back(raw);
        }
    }
    for (const TinyTensor& t : m.tensors()) {
        if (t.name == "frontend.mel_filterbank") {
            // {201, M} -> M rows of 201.
            b.filterbank = t.values;
            continue;
        }
        // The window has no legacy counterpart, so it is dropped.
        if (t.name == "frontend.window") continue;
        LegacyTensor lt;
        lt.name = legacy_name(t.name);
        lt.type = static_cast<int32_t>(t.type);
        lt.ne = t.shape;
        // Conv biases gain a leading dimension of 1, so they are stored as {1, D}.
        if (t.name == "enc.conv.0.bias" || t.name == "enc.conv.1.bias") lt.ne = {1, t.shape[0]};
        lt.payload = legacy_payload(lt.type, t.values);
        b.tensors.push_back(std::move(lt));
    }
    return b;
}

std::vector<uint8_t> TinyWhisperBin::bytes() const {
    RawFile f;
    // The magic number comes first, then the eleven header ints in order.
    f.u32(0x67676d6c);
    for (int32_t v : header) f.i32(v);
    f.i32(filter_n_mel).i32(filter_n_fft).f32s(filterbank);
    f.i32(static_cast<int32_t>(vocabulary.size()));
    for (const std::string& p : vocabulary) f.u32(static_cast<uint32_t>(p.size())).text(p);
    // Each tensor record holds its dimension count, name length and type, then the dimensions
    // innermost first, the name bytes and the payload.
    for (const LegacyTensor& t : tensors) {
        f.i32(static_cast<int32_t>(t.ne.size()))
            .i32(static_cast<int32_t>(t.name.size()))
            .i32(t.type);
        for (int64_t d : t.ne) f.i32(static_cast<int32_t>(d));
        f.text(t.name).bytes(t.payload.data(), t.payload.size());
    }
    return f.data();
}

std::string TinyWhisperBin::write(const std::string& path) const {
    RawFile f;
    const std::vector<uint8_t> b = bytes();
    f.bytes(b.data(), b.size());
    return f.write(path);
}

}  // namespace talvo::test
