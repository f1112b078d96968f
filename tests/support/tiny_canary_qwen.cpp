/*
 * Assembles a tiny canary_qwen speech model for tests from a BPE tokenizer fixture, the
 * subsampling and block tensors of a seeded encoder, a random projection into the decoder width
 * and a forced causal-LM decoder. tensors() and write_keys() supply the payload and GGUF keys that
 * write() hands to write_tiny_model. The load and session helpers pass straight through to the
 * shared ones.
 */
#include "support/tiny_canary_qwen.h"

namespace talvo::test {
namespace {

// The chat-start special serves as bos and the end-of-text special as eos. eos() and locator()
// look their ids up in the fixture built from this vocabulary, so they follow wherever the fixture
// places these specials.
BpeVocab canary_vocab(int32_t n_vocab) {
    BpeVocab v;
    v.n_vocab = n_vocab;
    v.words = {"user", "assistant", "Transcribe", " the", " following",
               ":",    "Hello",     " world",     "."};
    v.specials = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>"};
    v.bos = "<|im_start|>";
    v.eos = "<|endoftext|>";
    return v;
}

// True only when prefix sits at position 0, because rfind starting at 0 cannot match anywhere
// else.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

TinyCanaryQwen::TinyCanaryQwen(int32_t n_vocab)
    : tok_(std::make_shared<BpeTokenizerFixture>(canary_vocab(n_vocab))) {
    encoder.head = "ctc";
    encoder.n_layers = 1;
    // 128 bands, the same count written as stt.frontend.num_mels in write_keys.
    encoder.n_mels = 128;
    encoder.use_bias = true;
    encoder.scale = 0.3f;
    encoder.seed = 11;
}

int32_t TinyCanaryQwen::eos() const { return tok_->id("<|endoftext|>"); }
int32_t TinyCanaryQwen::locator() const { return tok_->id("<|audio|>"); }

std::vector<TinyTensor> TinyCanaryQwen::tensors() const {
    std::vector<TinyTensor> out;
    for (const TinyTensor& t : encoder.tensors()) {
        // Keeps only the encoder's subsampling and block tensors. Any other tensor it produces is
        // dropped, and enc.proj below takes over the link to the decoder.
        if (starts_with(t.name, "enc.pre_encode.") || starts_with(t.name, "enc.blocks.")) {
            out.push_back(t);
        }
    }
    // A generator separate from the encoder's, seeded from this model's seed and scale. enc.proj
    // maps the encoder width d_model to the decoder width hidden.
    RandomTensors rand(out, seed, scale);
    rand("enc.proj.weight", matrix_type, {encoder.d_model, hidden});
    rand("enc.proj.bias", GGML_TYPE_F32, {hidden});
    add_forced_decoder(out, *this, true);
    // The edit hook runs last, so it sees, and may change, the full list including the decoder
    // tensors.
    if (edit_tensors) edit_tensors(out);
    return out;
}

void TinyCanaryQwen::write_keys(GgufBuilder& b) const {
    b.str("general.architecture", "canary_qwen");
    tok_->write(b);
    const std::string e = "stt.canary_qwen.encoder.";
    b.u32(e + "n_layers", static_cast<uint32_t>(encoder.n_layers));
    b.u32(e + "d_model", static_cast<uint32_t>(encoder.d_model));
    b.u32(e + "n_heads", static_cast<uint32_t>(encoder.n_heads));
    b.u32(e + "d_ff", static_cast<uint32_t>(encoder.d_ff));
    b.u32(e + "conv_kernel", static_cast<uint32_t>(encoder.conv_kernel));
    b.u32(e + "subsampling_factor", 8);
    b.u32(e + "subsampling_channels", static_cast<uint32_t>(encoder.sub_channels));
    b.u32(e + "pos_emb_max_len", 5000);
    b.u32("stt.canary_qwen.perception.audio_locator_id", static_cast<uint32_t>(locator()));
    const std::string d = "stt.canary_qwen.decoder.";
    b.u32(d + "n_layers", static_cast<uint32_t>(dec_layers));
    b.u32(d + "hidden_size", static_cast<uint32_t>(hidden));
    b.u32(d + "intermediate_size", static_cast<uint32_t>(intermediate));
    b.u32(d + "n_heads", static_cast<uint32_t>(dec_heads));
    b.u32(d + "n_kv_heads", static_cast<uint32_t>(dec_kv_heads));
    b.u32(d + "head_dim", static_cast<uint32_t>(head_dim));
    b.u32(d + "max_position_embeddings", static_cast<uint32_t>(max_positions));
    b.u32(d + "vocab_size", static_cast<uint32_t>(tok_->n_vocab()));
    b.f32(d + "rms_norm_eps", 1e-6f);
    b.f32(d + "rope_theta", 10000.0f);
    b.boolean(d + "tie_word_embeddings", true);
    // Frontend keys are written by hand here rather than through write_tiny_mel_keys. The
    // 256-point FFT and window and the 0.97 pre-emphasis differ from that helper's 64-point keys,
    // which have no pre-emphasis.
    b.u32("stt.frontend.sample_rate", 16000);
    b.u32("stt.frontend.num_mels", 128);
    b.u32("stt.frontend.n_fft", 256);
    b.u32("stt.frontend.win_length", 256);
    b.u32("stt.frontend.hop_length", static_cast<uint32_t>(hop_length));
    b.f32("stt.frontend.pre_emphasis", 0.97f);
    b.f32("stt.frontend.f_min", 0.0f);
    b.f32("stt.frontend.f_max", 8000.0f);
    b.str("stt.frontend.pad_mode", "constant");
    b.str("stt.frontend.normalize", "per_feature");
}

std::string TinyCanaryQwen::write(const std::string& path) const {
    return write_tiny_model(*this, path);
}

CanaryModelPtr load_canary_qwen(const std::string& path, talvo_status* status) {
    return load_model_file(path, status);
}

CanarySessionPtr canary_qwen_session(talvo_model* model, int32_t n_ctx, int32_t kv_type) {
    return tiny_session(model, n_ctx, kv_type);
}

}  // namespace talvo::test
