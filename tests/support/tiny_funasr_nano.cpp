/*
 * Assembles a tiny funasr_nano model from a BPE tokenizer fixture, a TinySenseVoice encoder, a
 * random adaptor and a forced causal-LM decoder. The constructor fixes the encoder's mel count,
 * frame stacking and seed. tensors() keeps a subset of the encoder's tensors, appends the adaptor,
 * then the decoder built from this object's fields, and hands the result to edit_tensors.
 * write_keys derives every size key from the same fields and the tokenizer, so changing a field
 * changes tensors and keys together. Writing, loading and session setup go through the shared
 * tiny-model helpers.
 */
#include "support/tiny_funasr_nano.h"

namespace talvo::test {
namespace {

// Eight plain words and three ChatML specials; "<|im_start|>" serves as bos and "<|endoftext|>" as
// eos, which is the piece eos() looks up. n_vocab is passed through unchanged (0 when the
// constructor's default is used).
BpeVocab funasr_vocab(int32_t n_vocab) {
    BpeVocab v;
    v.n_vocab = n_vocab;
    v.words = {"system", "user", "assistant", "Hello", " world", ".", "Alice", "Bob"};
    v.specials = {"<|endoftext|>", "<|im_start|>", "<|im_end|>"};
    v.bos = "<|im_start|>";
    v.eos = "<|endoftext|>";
    return v;
}

// rfind starting at position 0 can only match at the very start, so this is true exactly when s
// begins with prefix; an empty prefix always matches.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// 8 mels with lfr_m 3 and lfr_n 2 stack three frames at a stride of two, the 8 x 3 = 24 input
// width the header gives; lfr_m and lfr_n are written again as frontend keys.
TinyFunAsrNano::TinyFunAsrNano(int32_t n_vocab)
    : tok_(std::make_shared<BpeTokenizerFixture>(funasr_vocab(n_vocab))) {
    encoder.num_mels = 8;
    encoder.lfr_m = 3;
    encoder.lfr_n = 2;
    encoder.seed = 17;
}

int32_t TinyFunAsrNano::eos() const { return tok_->id("<|endoftext|>"); }

std::vector<TinyTensor> TinyFunAsrNano::tensors() const {
    std::vector<TinyTensor> out;
    // Only the encoder block, tp block and after-norm tensors are kept; any other TinySenseVoice
    // tensor is left out of this file.
    for (const TinyTensor& t : encoder.tensors()) {
        if (starts_with(t.name, "enc.encoders") || starts_with(t.name, "enc.tp_") ||
            starts_with(t.name, "enc.after_norm")) {
            out.push_back(t);
        }
    }
    RandomTensors rand(out, seed, scale);
    // Adaptor widths: linear1 maps E to P and linear2 maps P to L, so the defaults give 8 -> 16 ->
    // 8. The ad_blocks pre-norm blocks then run at width L with inner size B.
    const int64_t E = encoder.d_model, P = ad_pre_ffn, L = hidden, B = ad_block_ffn;
    rand("adaptor.linear1.weight", matrix_type, {E, P});
    rand("adaptor.linear1.bias", GGML_TYPE_F32, {P});
    rand("adaptor.linear2.weight", matrix_type, {P, L});
    rand("adaptor.linear2.bias", GGML_TYPE_F32, {L});
    for (int32_t i = 0; i < ad_blocks; ++i) {
        random_prenorm_layer(rand, "adaptor.blocks." + std::to_string(i) + ".", L, B, matrix_type,
                             true);
    }
    // Decoder tensors use the "dec.layers.%d." block prefix.
    CausalLmNames names;
    names.block = "dec.layers.%d.";
    add_forced_decoder(out, *this, true, names);
    // Runs last, so the callback sees and can change encoder, adaptor and decoder tensors alike.
    if (edit_tensors) edit_tensors(out);
    return out;
}

void TinyFunAsrNano::write_keys(GgufBuilder& b) const {
    b.str("general.architecture", "funasr_nano");
    tok_->write(b);
    b.str("tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}");
    const std::string e = "stt.funasr_nano.encoder.";
    b.u32(e + "n_blocks", static_cast<uint32_t>(encoder.n_blocks));
    b.u32(e + "tp_blocks", static_cast<uint32_t>(encoder.tp_blocks));
    b.u32(e + "d_model", static_cast<uint32_t>(encoder.d_model));
    b.u32(e + "d_input", static_cast<uint32_t>(encoder.d_input()));
    b.u32(e + "n_heads", static_cast<uint32_t>(encoder.n_heads));
    b.u32(e + "d_ff", static_cast<uint32_t>(encoder.d_ff));
    b.u32(e + "kernel_size", static_cast<uint32_t>(encoder.kernel));
    b.u32(e + "sanm_shift", 0);
    b.str(e + "attention_type", "sanm");
    b.boolean(e + "normalize_before", true);
    const std::string a = "stt.funasr_nano.adaptor.";
    b.u32(a + "n_blocks", static_cast<uint32_t>(ad_blocks));
    b.u32(a + "encoder_dim", static_cast<uint32_t>(encoder.d_model));
    b.u32(a + "llm_dim", static_cast<uint32_t>(hidden));
    b.u32(a + "pre_ffn_dim", static_cast<uint32_t>(ad_pre_ffn));
    b.u32(a + "block_ffn_dim", static_cast<uint32_t>(ad_block_ffn));
    b.u32(a + "n_heads", static_cast<uint32_t>(ad_heads));
    // Integer division: the defaults give 8 / 2 = 4. hidden must be a multiple of ad_heads, or
    // d_head x n_heads falls short of llm_dim.
    b.u32(a + "d_head", static_cast<uint32_t>(hidden / ad_heads));
    b.f32(a + "layer_norm_eps", 1e-5f);
    b.str(a + "activation", "relu");
    b.u32(a + "downsample_rate", 1);
    b.boolean(a + "use_low_frame_rate", true);
    const std::string d = "stt.funasr_nano.decoder.";
    b.u32(d + "n_layers", static_cast<uint32_t>(dec_layers));
    b.u32(d + "hidden_size", static_cast<uint32_t>(hidden));
    b.u32(d + "intermediate_size", static_cast<uint32_t>(intermediate));
    b.u32(d + "n_heads", static_cast<uint32_t>(dec_heads));
    b.u32(d + "n_kv_heads", static_cast<uint32_t>(dec_kv_heads));
    b.u32(d + "head_dim", static_cast<uint32_t>(head_dim));
    // The vocabulary size comes from the tokenizer, not from a field, so it always matches the
    // written token list.
    b.u32(d + "vocab_size", static_cast<uint32_t>(tok_->n_vocab()));
    b.u32(d + "max_position_embeddings", static_cast<uint32_t>(max_positions));
    b.f32(d + "rms_norm_eps", 1e-6f);
    b.f32(d + "rope_theta", 1000000.0f);
    b.boolean(d + "tie_word_embeddings", true);
    b.str(d + "activation", "silu");
    b.str("stt.frontend.type", "kaldi_fbank_lfr");
    b.u32("stt.frontend.num_mels", static_cast<uint32_t>(encoder.num_mels));
    b.u32("stt.frontend.sample_rate", 16000);
    b.u32("stt.frontend.n_fft", 512);
    b.u32("stt.frontend.win_length", 400);
    b.u32("stt.frontend.hop_length", static_cast<uint32_t>(encoder.hop_length));
    b.str("stt.frontend.window", "hamming");
    b.str("stt.frontend.normalize", "none");
    b.str("stt.frontend.fbank_style", "kaldi_htk");
    b.f32("stt.frontend.dither", 0.0f);
    b.boolean("stt.frontend.upscale_samples", true);
    b.boolean("stt.frontend.snip_edges", true);
    // These must equal the encoder's lfr settings from the constructor, since d_input above was
    // computed from them.
    b.u32("stt.frontend.lfr_m", static_cast<uint32_t>(encoder.lfr_m));
    b.u32("stt.frontend.lfr_n", static_cast<uint32_t>(encoder.lfr_n));
    b.boolean("stt.frontend.apply_cmvn", false);
}

std::string TinyFunAsrNano::write(const std::string& path) const {
    return write_tiny_model(*this, path);
}

// Returns the owning pointer; the load status is written to *status.
FunAsrModelPtr load_funasr_nano(const std::string& path, talvo_status* status) {
    return load_model_file(path, status);
}

FunAsrSessionPtr funasr_nano_session(talvo_model* model, int32_t n_ctx, int32_t kv_type) {
    return tiny_session(model, n_ctx, kv_type);
}

}  // namespace talvo::test
