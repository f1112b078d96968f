/*
 * Builds tiny moss test models around a shared BPE tokenizer fixture. The fixture supplies token
 * ids for the chat-style prompt lists that write_keys() stores, and it also supplies the
 * vocabulary size. tensors() draws a seeded random audio encoder and adaptor, then appends the
 * forced decoder and applies edit_tensors. write() hands the object to write_tiny_model, and the
 * load and session helpers wrap the shared tiny-model loaders.
 */
#include "support/tiny_moss.h"

namespace talvo::test {
namespace {

// The vocabulary holds the prompt words, speaker and time-marker strings and transcript words used
// by the tests, plus four special tokens. The first special starts the sequence and the second
// ends it.
BpeVocab moss_vocab(int32_t n_vocab) {
    BpeVocab v;
    v.n_vocab = n_vocab;
    v.words = {"user", "assistant", "Transcribe", " Hello", " Hi", "[S1]",
               "[S2]", "[2.5]",     "[4]",        " a",     " b",  "Alice"};
    v.specials = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_pad|>"};
    v.bos = "<|im_start|>";
    v.eos = "<|endoftext|>";
    return v;
}

}  // namespace

// The fixture is held through a shared_ptr, so copies of a TinyMoss share one tokenizer.
TinyMoss::TinyMoss(int32_t n_vocab)
    : tok_(std::make_shared<BpeTokenizerFixture>(moss_vocab(n_vocab))) {}

int32_t TinyMoss::eos() const { return tok_->id("<|endoftext|>"); }

// The prefix is "<|im_start|>", "user", newline. Each entry is a single id lookup, not an encoding
// of text.
std::vector<int32_t> TinyMoss::prefix() const { return {id("<|im_start|>"), id("user"), id("\n")}; }
std::vector<int32_t> TinyMoss::head() const {
    return {id("<|im_end|>"), id("\n"), id("<|im_start|>"), id("user"), id("\n")};
}
std::vector<int32_t> TinyMoss::tail() const {
    return {id("<|im_end|>"), id("\n"), id("<|im_start|>"), id("assistant"), id("\n")};
}
// The suffix is the head, then the id of "Transcribe", then the tail, for 11 ids in all. It is
// written whether or not instruction is set.
std::vector<int32_t> TinyMoss::suffix() const {
    std::vector<int32_t> s = head();
    s.push_back(id("Transcribe"));
    const std::vector<int32_t> t = tail();
    s.insert(s.end(), t.begin(), t.end());
    return s;
}
// Collects the ids of the ten single-character pieces '0' to '9', in that order.
std::vector<int32_t> TinyMoss::digits() const {
    std::vector<int32_t> d;
    for (char c = '0'; c <= '9'; ++c) d.push_back(id(std::string(1, c)));
    return d;
}

std::vector<TinyTensor> TinyMoss::tensors() const {
    std::vector<TinyTensor> out;
    RandomTensors rand(out, seed, scale);
    // The encoder width is hidden (D and H are the same value), as the adaptor's input of D *
    // merge requires.
    const int64_t D = hidden, M = num_mels, E = enc_ffn, H = hidden;
    rand("enc.conv.0.weight", GGML_TYPE_F32, {3, M, D});
    rand("enc.conv.0.bias", GGML_TYPE_F32, {D});
    rand("enc.conv.1.weight", GGML_TYPE_F32, {3, D, D});
    rand("enc.conv.1.bias", GGML_TYPE_F32, {D});
    rand("enc.pos_emb.weight", GGML_TYPE_F32, {D, max_source_positions});
    // The trailing 1.0f argument is passed only for norm weights, here and for adaptor.norm_out.
    rand("enc.final_norm.weight", GGML_TYPE_F32, {D}, 1.0f);
    rand("enc.final_norm.bias", GGML_TYPE_F32, {D});
    for (int32_t il = 0; il < enc_layers; ++il) {
        random_prenorm_layer(rand, "enc.blocks." + std::to_string(il) + ".", D, E, matrix_type,
                             false);
    }
    // fc1 takes merge consecutive encoder frames stacked together. With hidden 16 and merge 2 it
    // has ne0 = 32, which matches the adaptor.input_dim key.
    rand("adaptor.fc1.weight", matrix_type, {D * merge, H});
    rand("adaptor.fc1.bias", GGML_TYPE_F32, {H});
    rand("adaptor.fc2.weight", matrix_type, {H, H});
    rand("adaptor.fc2.bias", GGML_TYPE_F32, {H});
    rand("adaptor.norm_out.weight", GGML_TYPE_F32, {H}, 1.0f);
    rand("adaptor.norm_out.bias", GGML_TYPE_F32, {H});
    // The decoder comes after the encoder and adaptor, so edit_tensors sees the complete list.
    add_forced_decoder(out, *this, true);
    if (edit_tensors) edit_tensors(out);
    return out;
}

void TinyMoss::write_keys(GgufBuilder& b) const {
    b.str("general.architecture", "moss");
    tok_->write(b);
    const std::string e = "stt.moss.encoder.";
    b.u32(e + "n_layers", static_cast<uint32_t>(enc_layers));
    b.u32(e + "d_model", static_cast<uint32_t>(hidden));
    b.u32(e + "n_heads", static_cast<uint32_t>(enc_heads));
    b.u32(e + "ffn_dim", static_cast<uint32_t>(enc_ffn));
    b.u32(e + "num_mel_bins", static_cast<uint32_t>(num_mels));
    b.u32(e + "max_source_positions", static_cast<uint32_t>(max_source_positions));
    b.str(e + "activation", "gelu");
    // Derived from the same product as the fc1 input, so the key and the tensor agree unless
    // edited.
    b.u32("stt.moss.adaptor.input_dim", static_cast<uint32_t>(hidden * merge));
    b.u32("stt.moss.audio_merge_size", static_cast<uint32_t>(merge));
    const std::string d = "stt.moss.decoder.";
    b.u32(d + "n_layers", static_cast<uint32_t>(dec_layers));
    b.u32(d + "hidden_size", static_cast<uint32_t>(hidden));
    b.u32(d + "intermediate_size", static_cast<uint32_t>(intermediate));
    b.u32(d + "n_heads", static_cast<uint32_t>(dec_heads));
    b.u32(d + "n_kv_heads", static_cast<uint32_t>(dec_kv_heads));
    b.u32(d + "head_dim", static_cast<uint32_t>(head_dim));
    b.str(d + "hidden_act", "silu");
    b.f32(d + "rms_norm_eps", 1e-6f);
    b.f32(d + "rope_theta", 10000.0f);
    b.u32(d + "max_position_embeddings", static_cast<uint32_t>(max_positions));
    b.boolean(d + "tie_word_embeddings", true);
    // Taken from the fixture, not from n_vocab directly.
    b.u32(d + "vocab_size", static_cast<uint32_t>(tok_->n_vocab()));
    b.u32("stt.moss.audio_token_id", static_cast<uint32_t>(id("<|audio_pad|>")));
    b.f32("stt.moss.audio_tokens_per_second", tokens_per_second);
    b.u32("stt.moss.time_marker_every_seconds", static_cast<uint32_t>(marker_every));
    b.boolean("stt.moss.enable_time_marker", true);
    b.i32_array("stt.moss.prompt_prefix_tokens", prefix());
    b.i32_array("stt.moss.prompt_suffix_tokens", suffix());
    b.i32_array("stt.moss.digit_tokens", digits());
    // The instruction string and its head and tail lists are written only together. Turning
    // instruction off leaves prefix, suffix and digits in place.
    if (instruction) {
        b.str("stt.moss.prompt_instruction", "Transcribe");
        b.i32_array("stt.moss.prompt_instruction_head_tokens", head());
        b.i32_array("stt.moss.prompt_instruction_tail_tokens", tail());
    }
    write_tiny_mel_keys(b, num_mels, hop_length, "per_utterance");
    b.str("stt.frontend.pad_mode", "reflect");
    b.boolean("stt.frontend.center", true);
    b.str("stt.frontend.mel_norm", "slaney");
    b.u32("stt.frontend.n_samples", static_cast<uint32_t>(n_samples));
}

// Key writing and tensor writing are delegated to write_tiny_model, which receives the whole
// object.
std::string TinyMoss::write(const std::string& path) const { return write_tiny_model(*this, path); }

MossModelPtr load_moss(const std::string& path, talvo_status* status) {
    return load_model_file(path, status);
}

MossSessionPtr moss_session(talvo_model* model, int32_t n_ctx, int32_t kv_type) {
    return tiny_session(model, n_ctx, kv_type);
}

}  // namespace talvo::test
