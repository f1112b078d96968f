/*
 * Builds the tiny voxtral fixture: a tokenizer from a fixed vocab with a configurable
 * control-piece list, a seeded random encoder and projector, the shared forced decoder, and the
 * voxtral metadata keys. tensors() and write_keys are what write_tiny_model consumes through
 * write. load_voxtral and voxtral_session forward to the shared loading and session helpers.
 */
#include "support/tiny_voxtral.h"

namespace talvo::test {
namespace {

// "</s>", "<s>" and "[AUDIO]" always come first. An empty specials list means the four default
// control pieces, and any given list replaces those four, so the ids of later pieces depend on it.
BpeVocab voxtral_vocab(int32_t n_vocab, std::vector<std::string> specials) {
    BpeVocab v;
    v.n_vocab = n_vocab;
    v.words = {" Hello", " Hi", " world", "Translate", "lang", ":", "de"};
    v.specials = {"</s>", "<s>", "[AUDIO]"};
    if (specials.empty()) specials = {"[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBE]"};
    v.specials.insert(v.specials.end(), specials.begin(), specials.end());
    v.bos = "<s>";
    v.eos = "</s>";
    return v;
}

}  // namespace

// tok_ is shared, so copies of the fixture share one tokenizer.
TinyVoxtral::TinyVoxtral(int32_t n_vocab, std::vector<std::string> specials)
    : tok_(std::make_shared<BpeTokenizerFixture>(voxtral_vocab(n_vocab, std::move(specials)))) {}

int32_t TinyVoxtral::eos() const { return tok_->id("</s>"); }

std::vector<TinyTensor> TinyVoxtral::tensors() const {
    std::vector<TinyTensor> out;
    // RandomTensors appends to out using seed and scale, so the call order below fixes every
    // value.
    RandomTensors rand(out, seed, scale);
    const int64_t D = d_model, M = num_mels, E = enc_ffn, H = hidden;
    // Kernel 3 over M mel bins, giving D channels.
    rand("enc.conv.0.weight", GGML_TYPE_F32, {3, M, D});
    rand("enc.conv.0.bias", GGML_TYPE_F32, {D});
    rand("enc.conv.1.weight", GGML_TYPE_F32, {3, D, D});
    rand("enc.conv.1.bias", GGML_TYPE_F32, {D});
    rand("enc.pos_emb.weight", GGML_TYPE_F32, {D, max_source_positions});
    rand("enc.ln_post.weight", GGML_TYPE_F32, {D}, 1.0f);
    rand("enc.ln_post.bias", GGML_TYPE_F32, {D});
    for (int32_t il = 0; il < enc_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        rand(p + "norm_attn.weight", GGML_TYPE_F32, {D}, 1.0f);
        rand(p + "norm_attn.bias", GGML_TYPE_F32, {D});
        for (const char* m : {"q", "k", "v", "out"})
            rand(p + "attn." + m + ".weight", matrix_type, {D, D});
        // Biases for q, v and out only; there is no k bias.
        for (const char* m : {"q", "v", "out"}) rand(p + "attn." + m + ".bias", GGML_TYPE_F32, {D});
        rand(p + "norm_ffn.weight", GGML_TYPE_F32, {D}, 1.0f);
        rand(p + "norm_ffn.bias", GGML_TYPE_F32, {D});
        rand(p + "ffn.fc1.weight", matrix_type, {D, E});
        rand(p + "ffn.fc1.bias", GGML_TYPE_F32, {E});
        rand(p + "ffn.fc2.weight", matrix_type, {E, D});
        rand(p + "ffn.fc2.bias", GGML_TYPE_F32, {D});
    }
    // The input width D * downsample equals the projector input_dim key written below. With the
    // defaults that is 8 * 2 = 16.
    rand("proj.linear_1.weight", matrix_type, {D * downsample, H});
    rand("proj.linear_2.weight", matrix_type, {H, H});
    CausalLmNames names;
    // Names the decoder's separate output matrix, which the header describes as an untied head.
    names.output = "dec.output.weight";
    add_forced_decoder(out, *this, false, names);
    // Runs after the decoder tensors, so edits can reach them too.
    if (edit_tensors) edit_tensors(out);
    return out;
}

void TinyVoxtral::write_keys(GgufBuilder& b) const {
    b.str("general.architecture", "voxtral");
    tok_->write(b);
    const std::string e = "stt.voxtral.encoder.";
    b.u32(e + "n_layers", static_cast<uint32_t>(enc_layers));
    b.u32(e + "d_model", static_cast<uint32_t>(d_model));
    b.u32(e + "n_heads", static_cast<uint32_t>(enc_heads));
    // Integer division: 8 / 2 = 4. A d_model that heads do not divide is truncated.
    b.u32(e + "head_dim", static_cast<uint32_t>(d_model / enc_heads));
    b.u32(e + "ffn_dim", static_cast<uint32_t>(enc_ffn));
    b.u32(e + "num_mel_bins", static_cast<uint32_t>(num_mels));
    b.u32(e + "max_source_positions", static_cast<uint32_t>(max_source_positions));
    b.str(e + "activation", "gelu");
    b.u32("stt.voxtral.projector.downsample_factor", static_cast<uint32_t>(downsample));
    b.u32("stt.voxtral.projector.input_dim", static_cast<uint32_t>(d_model * downsample));
    b.str("stt.voxtral.projector.hidden_act", "gelu");
    const std::string d = "stt.voxtral.decoder.";
    b.u32(d + "n_layers", static_cast<uint32_t>(dec_layers));
    b.u32(d + "hidden_size", static_cast<uint32_t>(hidden));
    b.u32(d + "intermediate_size", static_cast<uint32_t>(intermediate));
    b.u32(d + "n_heads", static_cast<uint32_t>(dec_heads));
    b.u32(d + "n_kv_heads", static_cast<uint32_t>(dec_kv_heads));
    b.u32(d + "head_dim", static_cast<uint32_t>(head_dim));
    b.str(d + "hidden_act", "silu");
    b.f32(d + "rms_norm_eps", 1e-5f);
    // The decoder RoPE base is 1e8.
    b.f32(d + "rope_theta", 100000000.0f);
    b.u32(d + "max_position_embeddings", static_cast<uint32_t>(max_positions));
    b.boolean(d + "tie_word_embeddings", false);
    // Taken from the tokenizer, not from the constructor argument.
    b.u32(d + "vocab_size", static_cast<uint32_t>(tok_->n_vocab()));
    // Looked up by piece, so it follows the order of the specials list.
    b.u32("stt.voxtral.audio_token_id", static_cast<uint32_t>(id("[AUDIO]")));
    write_tiny_mel_keys(b, num_mels, hop_length, "per_feature");
    b.u32("stt.frontend.n_samples", static_cast<uint32_t>(n_samples));
    b.u32("stt.frontend.nb_max_frames", static_cast<uint32_t>(nb_max_frames));
}

std::string TinyVoxtral::write(const std::string& path) const {
    return write_tiny_model(*this, path);
}

VoxtralModelPtr load_voxtral(const std::string& path, talvo_status* status) {
    return load_model_file(path, status);
}

VoxtralSessionPtr voxtral_session(talvo_model* model, int32_t n_ctx, int32_t kv_type) {
    return tiny_session(model, n_ctx, kv_type);
}

}  // namespace talvo::test
