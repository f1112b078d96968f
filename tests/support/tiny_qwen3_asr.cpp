/*
 * Builds a tiny qwen3_asr model for tests. It has a BPE tokenizer fixture made from a fixed list
 * of words and special tokens, a seeded random audio encoder whose shapes follow the public size
 * fields, and decoder tensors added by add_forced_decoder. tensors() and write_keys() read the
 * same fields, so changing a size such as num_mels or head_dim keeps the keys and the shapes in
 * step. write() passes the whole object to write_tiny_model. The helpers at the end load a file,
 * open a session and make a test chirp.
 */
#include "support/tiny_qwen3_asr.h"

#include <cmath>

namespace talvo::test {
namespace {

// The fixture is built from n_vocab, these words and these specials. The token ids used later (end
// of text and the audio markers) are looked up in it rather than fixed, so they follow whatever
// ids it assigns.
BpeVocab qwen_vocab(int32_t n_vocab) {
    BpeVocab v;
    v.n_vocab = n_vocab;
    v.words = {"system", "user", "assistant", "language", " English", " German",
               "Hello",  ".",    "Alice",     " Bob",     " meeting"};
    v.specials = {"<|endoftext|>",   "<|im_start|>",  "<|im_end|>",   "<asr_text>",
                  "<|audio_start|>", "<|audio_pad|>", "<|audio_end|>"};
    v.bos = "<|im_start|>";
    v.eos = "<|endoftext|>";
    return v;
}

}  // namespace

TinyQwen3Asr::TinyQwen3Asr(int32_t n_vocab)
    : tok_(std::make_shared<BpeTokenizerFixture>(qwen_vocab(n_vocab))) {}

// Looked up by piece, so the id follows the fixture's layout, including any padding.
int32_t TinyQwen3Asr::eos() const { return tok_->id("<|endoftext|>"); }

std::vector<TinyTensor> TinyQwen3Asr::tensors() const {
    std::vector<TinyTensor> out;
    RandomTensors rand(out, seed, scale);
    const int64_t C = conv_channels, D = d_model, E = enc_ffn;
    // F is num_mels halved three times, rounding up each time. With 16 mels that is 16 → 8 → 4 →
    // 2, so conv_out takes C*F = 4*2 = 8 inputs.
    const int64_t F = (((num_mels + 1) / 2 + 1) / 2 + 1) / 2;
    rand("enc.conv.0.weight", GGML_TYPE_F32, {3, 3, 1, C});
    rand("enc.conv.0.bias", GGML_TYPE_F32, {C});
    rand("enc.conv.1.weight", GGML_TYPE_F32, {3, 3, C, C});
    rand("enc.conv.1.bias", GGML_TYPE_F32, {C});
    rand("enc.conv.2.weight", GGML_TYPE_F32, {3, 3, C, C});
    rand("enc.conv.2.bias", GGML_TYPE_F32, {C});
    rand("enc.conv_out.weight", matrix_type, {C * F, D});
    for (int32_t il = 0; il < enc_layers; ++il) {
        random_prenorm_layer(rand, "enc.blocks." + std::to_string(il) + ".", D, E, matrix_type,
                             true);
    }
    rand("enc.ln_post.weight", GGML_TYPE_F32, {D}, 1.0f);
    rand("enc.ln_post.bias", GGML_TYPE_F32, {D});
    rand("enc.proj1.weight", matrix_type, {D, D});
    rand("enc.proj1.bias", GGML_TYPE_F32, {D});
    rand("enc.proj2.weight", matrix_type, {D, hidden});
    rand("enc.proj2.bias", GGML_TYPE_F32, {hidden});
    // The decoder tensors come after the encoder's. edit_tensors runs last, so it sees and can
    // change the whole list.
    add_forced_decoder(out, *this, true);
    if (edit_tensors) edit_tensors(out);
    return out;
}

void TinyQwen3Asr::write_keys(GgufBuilder& b) const {
    b.str("general.architecture", "qwen3_asr");
    tok_->write(b);
    b.str("tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}");
    const std::string e = "stt.qwen3_asr.encoder.";
    b.u32(e + "n_layers", static_cast<uint32_t>(enc_layers));
    b.u32(e + "d_model", static_cast<uint32_t>(d_model));
    b.u32(e + "n_heads", static_cast<uint32_t>(enc_heads));
    b.u32(e + "ffn_dim", static_cast<uint32_t>(enc_ffn));
    b.u32(e + "num_mel_bins", static_cast<uint32_t>(num_mels));
    b.u32(e + "downsample_hidden", static_cast<uint32_t>(conv_channels));
    b.u32(e + "output_dim", static_cast<uint32_t>(hidden));
    b.u32(e + "max_source_positions", 1500);
    b.u32(e + "n_window", static_cast<uint32_t>(n_window));
    // n_window_infer is written equal to n_window, so a test that changes n_window moves both
    // keys.
    b.u32(e + "n_window_infer", static_cast<uint32_t>(n_window));
    b.u32(e + "conv_chunksize", 1);
    b.str(e + "activation", "gelu");
    const std::string d = "stt.qwen3_asr.decoder.";
    b.u32(d + "n_layers", static_cast<uint32_t>(dec_layers));
    b.u32(d + "hidden_size", static_cast<uint32_t>(hidden));
    b.u32(d + "intermediate_size", static_cast<uint32_t>(intermediate));
    b.u32(d + "n_heads", static_cast<uint32_t>(dec_heads));
    b.u32(d + "n_kv_heads", static_cast<uint32_t>(dec_kv_heads));
    b.u32(d + "head_dim", static_cast<uint32_t>(head_dim));
    b.str(d + "hidden_act", "silu");
    b.f32(d + "rms_norm_eps", 1e-6f);
    b.f32(d + "rope_theta", 10000.0f);
    // The mrope sections split half the head dimension. With head_dim 4, half is 2, giving t = 1,
    // h = 1 and w = 0. For any half, t + h equals half, because t takes the rounded-up share.
    const uint32_t half = static_cast<uint32_t>(head_dim / 2);
    b.u32(d + "rope_mrope_section_t", half - half / 2);
    b.u32(d + "rope_mrope_section_h", half / 2);
    b.u32(d + "rope_mrope_section_w", 0);
    b.boolean(d + "rope_mrope_interleaved", true);
    b.u32(d + "max_position_embeddings", static_cast<uint32_t>(max_positions));
    b.boolean(d + "tie_word_embeddings", true);
    // vocab_size comes from the fixture, so it includes any padding requested through n_vocab.
    b.u32(d + "vocab_size", static_cast<uint32_t>(tok_->n_vocab()));
    b.u32("stt.qwen3_asr.audio_token_id", static_cast<uint32_t>(tok_->id("<|audio_pad|>")));
    b.u32("stt.qwen3_asr.audio_start_token_id", static_cast<uint32_t>(tok_->id("<|audio_start|>")));
    b.u32("stt.qwen3_asr.audio_end_token_id", static_cast<uint32_t>(tok_->id("<|audio_end|>")));
    write_tiny_mel_keys(b, num_mels, hop_length, "per_feature");
    b.str("stt.frontend.pad_mode", "reflect");
    b.boolean("stt.frontend.center", true);
    b.str("stt.frontend.mel_norm", "slaney");
}

std::string TinyQwen3Asr::write(const std::string& path) const {
    return write_tiny_model(*this, path);
}

QwenModelPtr load_qwen3_asr(const std::string& path, talvo_status* status) {
    return load_model_file(path, status);
}

QwenSessionPtr qwen3_asr_session(talvo_model* model, int32_t n_ctx, int32_t kv_type) {
    return tiny_session(model, n_ctx, kv_type);
}

// Samples assume 16 kHz. The phase 2π(200 + 800t)t gives an instantaneous frequency of 200 + 1600t
// Hz, for example 1000 Hz at 0.5 s, at amplitude 0.1.
std::vector<float> qwen_test_audio(int n) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double t = i / 16000.0;
        v[static_cast<size_t>(i)] =
            static_cast<float>(0.1 * std::sin(2 * M_PI * (200 + 800 * t) * t));
    }
    return v;
}

}  // namespace talvo::test
