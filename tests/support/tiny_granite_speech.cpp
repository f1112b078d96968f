/*
 * Builds the tensor list and metadata keys of a tiny granite_speech model and writes them as one
 * file, with helpers to load it, open a session on it and make test audio. tensors() lays out the
 * encoder blocks with this family's names, then the input, CTC and bypass layers, the Q-Former
 * projector, the forced decoder and an optional filterbank, and applies edit_tensors last. All
 * random values come from generators seeded by `seed`. write_keys derives every dimension from the
 * same fields as tensors(), so changing a field such as cat_hidden_layers changes both sides
 * together. write() hands both to write_tiny_model, which writes the keys before the tensors.
 */
#include "support/tiny_granite_speech.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace talvo::test {

// The struct is aggregate-initialised, so each pattern lands in the GraniteBlockNames field at the
// same position; %d takes the block index.
const GraniteBlockNames kGraniteSpeechBlockNames = {
    "enc.blocks.%d.norm_ff1.weight",         "enc.blocks.%d.norm_ff1.bias",
    "enc.blocks.%d.ff1.up.weight",           "enc.blocks.%d.ff1.up.bias",
    "enc.blocks.%d.ff1.down.weight",         "enc.blocks.%d.ff1.down.bias",
    "enc.blocks.%d.norm_attn.weight",        "enc.blocks.%d.norm_attn.bias",
    "enc.blocks.%d.attn.q.weight",           "enc.blocks.%d.attn.kv.weight",
    "enc.blocks.%d.attn.out.weight",         "enc.blocks.%d.attn.out.bias",
    "enc.blocks.%d.attn.rel_pos_emb.weight", "enc.blocks.%d.norm_conv.weight",
    "enc.blocks.%d.norm_conv.bias",          "enc.blocks.%d.conv.pointwise1.weight",
    "enc.blocks.%d.conv.pointwise1.bias",    "enc.blocks.%d.conv.depthwise.weight",
    "enc.blocks.%d.conv.bn.weight",          "enc.blocks.%d.conv.bn.bias",
    "enc.blocks.%d.conv.bn.running_mean",    "enc.blocks.%d.conv.bn.running_var",
    "enc.blocks.%d.conv.pointwise2.weight",  "enc.blocks.%d.conv.pointwise2.bias",
    "enc.blocks.%d.norm_ff2.weight",         "enc.blocks.%d.norm_ff2.bias",
    "enc.blocks.%d.ff2.up.weight",           "enc.blocks.%d.ff2.up.bias",
    "enc.blocks.%d.ff2.down.weight",         "enc.blocks.%d.ff2.down.bias",
    "enc.blocks.%d.norm_post.weight",        "enc.blocks.%d.norm_post.bias",
};

// Eleven ordinary words and five special pieces. eos() looks up "<|end_of_text|>", and write_keys
// searches the pieces for "<|audio|>" to set the audio token id.
BpeVocab TinyGraniteSpeech::default_vocab() {
    BpeVocab v;
    v.words = {"system", "user", "assistant", "Hello",   " world",       " again",
               "USER",   ":",    " [T:45]",   " [T:82]", " [Speaker 1]:"};
    v.specials = {"<|audio|>", "<|end_of_text|>", "<|pad|>", "<|start_of_role|>",
                  "<|end_of_role|>"};
    v.eos = "<|end_of_text|>";
    v.pre = "gpt2";
    return v;
}

// Copies of a TinyGraniteSpeech share one tokenizer fixture through the shared_ptr. tensors()
// recomputes intermediate on its own copy, so a later change to hidden or ff_mult still gives
// matching shapes.
TinyGraniteSpeech::TinyGraniteSpeech(BpeVocab vocab)
    : tok_(std::make_shared<BpeTokenizerFixture>(std::move(vocab))) {
    enc.intermediate = enc.hidden * ff_mult;
}

std::vector<TinyTensor> TinyGraniteSpeech::tensors() const {
    std::vector<TinyTensor> out;
    // A local copy lets the const method set intermediate from the current fields. For example,
    // hidden 8 times ff_mult 2 gives 16, even if enc.intermediate was edited after construction.
    GraniteEncoderShape shape = enc;
    shape.intermediate = enc.hidden * ff_mult;
    for (int32_t b = 0; b < enc_layers; ++b) {
        add_granite_block(out, kGraniteSpeechBlockNames, b, shape, matrix_type, scale, seed, true);
    }
    // The pointwise convolutions are stored [1, in, out].
    for (TinyTensor& t : out) {
        // Only two-dimensional pointwise tensors gain the leading 1, so [in, out] becomes [1, in,
        // out]; a tensor that already has three dimensions is left alone.
        if (t.name.find("pointwise") != std::string::npos && t.shape.size() == 2) {
            t.shape.insert(t.shape.begin(), 1);
        }
    }
    // A second generator, seeded from `seed` (seed 3 gives 98), serves all non-block tensors. add
    // draws values in call order, so inserting or reordering an add call changes the values of
    // every tensor added after it.
    std::mt19937 rng(seed * 31u + 5u);
    std::uniform_real_distribution<float> u(-scale, scale);
    // Uniform values in [-scale, scale] plus offset (1.0 for norm weights). A matrix keeps
    // matrix_type only when its first dimension is a multiple of that type's block size, and
    // vectors always stay F32. For example, a type with blocks of 32 on a matrix with ne0 of 8
    // falls back to F32.
    auto add = [&](const std::string& name, bool matrix, std::vector<int64_t> s, float offset) {
        size_t n = 1;
        for (int64_t d : s) n *= static_cast<size_t>(d);
        std::vector<float> v(n);
        for (float& x : v) x = u(rng) + offset;
        const ggml_type type =
            matrix && s[0] % ggml_blck_size(matrix_type) == 0 ? matrix_type : GGML_TYPE_F32;
        out.push_back({name, type, std::move(s), std::move(v)});
    };
    const int64_t H = enc.hidden, I = 2 * num_mels, O = output_dim;
    add("enc.input_linear.weight", true, {I, H}, 0.0f);
    add("enc.input_linear.bias", false, {H}, 0.0f);
    add("enc.ctc_proj.weight", true, {H, O}, 0.0f);
    add("enc.ctc_proj.bias", false, {O}, 0.0f);
    // Shaped [O, H], the reverse of ctc_proj, so it maps the CTC width back to the hidden width.
    add("enc.ctc_bypass.weight", true, {O, H}, 0.0f);
    add("enc.ctc_bypass.bias", false, {H}, 0.0f);
    const int64_t P = prj_hidden, X = prj_intermediate, G = dec_hidden;
    // S is the width the cross-attention keys and values read: the hidden size times one plus the
    // number of concatenated layers. For example, hidden 8 with two cat_hidden_layers gives 24;
    // write_keys writes the same product as encoder_hidden_size.
    const int64_t S = H * (1 + static_cast<int64_t>(cat_hidden_layers.size()));
    add("proj.query", true, {P, 3, 1}, 0.0f);
    add("proj.linear.weight", true, {P, G}, 0.0f);
    add("proj.linear.bias", false, {G}, 0.0f);
    add("proj.qformer.final_norm.weight", false, {P}, 1.0f);
    add("proj.qformer.final_norm.bias", false, {P}, 0.0f);
    // One Q-Former block per prj_layers. Each block has self-attention, cross-attention over
    // width-S features and a feed-forward of width X, and its three norm weights start near 1.
    for (int32_t b = 0; b < prj_layers; ++b) {
        const std::string p = "proj.qformer.blocks." + std::to_string(b) + ".";
        for (const char* a : {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out"}) {
            add(p + a + ".weight", true, {P, P}, 0.0f);
            add(p + a + ".bias", false, {P}, 0.0f);
        }
        add(p + "norm_self_attn.weight", false, {P}, 1.0f);
        add(p + "norm_self_attn.bias", false, {P}, 0.0f);
        add(p + "cross_attn.q.weight", true, {P, P}, 0.0f);
        add(p + "cross_attn.q.bias", false, {P}, 0.0f);
        add(p + "cross_attn.k.weight", true, {S, P}, 0.0f);
        add(p + "cross_attn.k.bias", false, {P}, 0.0f);
        add(p + "cross_attn.v.weight", true, {S, P}, 0.0f);
        add(p + "cross_attn.v.bias", false, {P}, 0.0f);
        add(p + "cross_attn.out.weight", true, {P, P}, 0.0f);
        add(p + "cross_attn.out.bias", false, {P}, 0.0f);
        add(p + "norm_cross_attn.weight", false, {P}, 1.0f);
        add(p + "norm_cross_attn.bias", false, {P}, 0.0f);
        add(p + "ffn.up.weight", true, {P, X}, 0.0f);
        add(p + "ffn.up.bias", false, {X}, 0.0f);
        add(p + "ffn.down.weight", true, {X, P}, 0.0f);
        add(p + "ffn.down.bias", false, {P}, 0.0f);
        add(p + "norm_ffn.weight", false, {P}, 1.0f);
        add(p + "norm_ffn.bias", false, {P}, 0.0f);
    }

    // head_dim is dec_hidden / dec_heads (16 / 2 = 8), the same division write_keys uses. n_vocab
    // comes from the tokenizer fixture, so an edited vocabulary resizes the decoder.
    CausalLmDims dims;
    dims.n_vocab = tok_->n_vocab();
    dims.hidden = dec_hidden;
    dims.n_layer = dec_layers;
    dims.n_head = dec_heads;
    dims.n_head_kv = dec_kv_heads;
    dims.head_dim = dec_hidden / dec_heads;
    dims.ffn = dec_ffn;
    // Without a set_forced call, the decoder is built from ForcedOutput::end_of_text with the
    // fixture's eos id.
    const ForcedOutput f = forced_set ? forced : ForcedOutput::end_of_text(eos());
    CausalLmNames names;
    // Only untied embeddings name a separate dec.output.weight; write_keys writes the same
    // tie_word_embeddings flag.
    if (!tie_word_embeddings) names.output = "dec.output.weight";
    for (TinyTensor& t : causal_lm_tensors(names, forced_causal_lm(dims, f, seed), matrix_type)) {
        out.push_back(std::move(t));
    }
    if (write_filterbank) {
        std::vector<float> bank;
        // Any table of the right size: the loader must use it as given.
        const size_t n = static_cast<size_t>(num_mels) * static_cast<size_t>(n_fft / 2 + 1);
        // n is num_mels times (n_fft/2 + 1): 4 times 33 = 132 values by default, set to 1 at every
        // seventh index and 0 elsewhere. They are stored as {bins, num_mels}.
        bank.assign(n, 0.0f);
        for (size_t i = 0; i < n; ++i) bank[i] = (i % 7 == 0) ? 1.0f : 0.0f;
        out.push_back({"frontend.mel_filterbank",
                       GGML_TYPE_F32,
                       {static_cast<int64_t>(n_fft / 2 + 1), num_mels},
                       bank});
    }
    // This runs last, so a test can change, drop or add any tensor, including the decoder and the
    // filterbank.
    if (edit_tensors) edit_tensors(out);
    return out;
}

// edit_keys is not applied here; write_tiny_model calls it afterwards so edits can overwrite these
// keys. variant, chat_template and cat_hidden_layers are written only when non-empty.
void TinyGraniteSpeech::write_keys(GgufBuilder& b) const {
    b.str("general.architecture", "granite_speech");
    if (!variant.empty()) b.str("stt.variant", variant);
    tok_->write(b);
    if (!chat_template.empty()) b.str("tokenizer.chat_template", chat_template);
    b.boolean("stt.capability.word_timestamps", word_timestamps);
    b.boolean("stt.capability.speaker_diarization", diarization);
    b.boolean("stt.capability.vocabulary", vocabulary);
    b.boolean("stt.capability.transcript_prefix", transcript_prefix);
    // static_cast narrows to uint32, so a negative field is written as a large unsigned value.
    auto u = [&](const std::string& k, int64_t v) { b.u32(k, static_cast<uint32_t>(v)); };
    const std::string e = "stt.granite.encoder.";
    u(e + "n_layers", enc_layers);
    u(e + "hidden", enc.hidden);
    u(e + "n_heads", enc.n_heads);
    u(e + "head_dim", enc.head_dim);
    u(e + "input_dim", 2 * num_mels);
    u(e + "output_dim", output_dim);
    u(e + "feedforward_mult", ff_mult);
    u(e + "conv_kernel_size", enc.kernel);
    u(e + "conv_expansion", enc.expansion);
    u(e + "max_pos_emb", enc.max_pos);
    u(e + "context_size", context_size);
    if (!cat_hidden_layers.empty()) b.i32_array(e + "cat_hidden_layers", cat_hidden_layers);
    const std::string p = "stt.granite.projector.";
    u(p + "n_layers", prj_layers);
    u(p + "hidden", prj_hidden);
    u(p + "intermediate", prj_intermediate);
    u(p + "n_heads", prj_heads);
    // The same S product that sizes the cross-attention key and value weights in tensors().
    u(p + "encoder_hidden_size", enc.hidden * (1 + static_cast<int64_t>(cat_hidden_layers.size())));
    u(p + "cross_attn_frequency", 1);
    b.str(p + "hidden_act", "gelu");
    b.f32(p + "layer_norm_eps", 1e-12f);
    u(p + "max_pos_emb", 2048);
    b.str(p + "position_embedding_type", "absolute");
    const std::string d = "stt.granite.decoder.";
    u(d + "n_layers", dec_layers);
    u(d + "hidden_size", dec_hidden);
    u(d + "intermediate_size", dec_ffn);
    u(d + "n_heads", dec_heads);
    u(d + "n_kv_heads", dec_kv_heads);
    u(d + "head_dim", dec_hidden / dec_heads);
    b.str(d + "hidden_act", "silu");
    b.f32(d + "rms_norm_eps", 1e-6f);
    b.f32(d + "rope_theta", 10000.0f);
    u(d + "max_position_embeddings", max_positions);
    b.boolean(d + "tie_word_embeddings", tie_word_embeddings);
    u(d + "vocab_size", tok_->n_vocab());
    b.f32(d + "embedding_multiplier", embedding_multiplier);
    b.f32(d + "logits_scaling", logits_scaling);
    b.f32(d + "attention_multiplier", attention_multiplier);
    b.f32(d + "residual_multiplier", residual_multiplier);
    const auto& pieces = tok_->tokens();
    const auto audio = std::find(pieces.begin(), pieces.end(), std::string("<|audio|>"));
    // The index of "<|audio|>" in the fixture's pieces, or 0 when the vocabulary lacks it.
    u("stt.granite.audio_token_id", audio == pieces.end() ? 0 : audio - pieces.begin());
    u("stt.granite.downsample_rate", downsample_rate);
    u("stt.granite.window_size", window_size);
    b.str("stt.frontend.type", "mel");
    u("stt.frontend.num_mels", num_mels);
    u("stt.frontend.sample_rate", 16000);
    u("stt.frontend.n_fft", n_fft);
    // win_length is written equal to n_fft. At 16000 Hz with n_fft 64 and hop 32, each frame spans
    // 4 ms and frames start 2 ms apart.
    u("stt.frontend.win_length", n_fft);
    u("stt.frontend.hop_length", hop_length);
    b.str("stt.frontend.window", "hann_periodic");
    b.str("stt.frontend.normalize", "per_utterance");
    b.f32("stt.frontend.dither", 0.0f);
    b.f32("stt.frontend.pre_emphasis", 0.0f);
    b.f32("stt.frontend.f_min", 0.0f);
    b.f32("stt.frontend.f_max", 8000.0f);
}

std::string TinyGraniteSpeech::write(const std::string& path) const {
    return write_tiny_model(*this, path);
}

GraniteSpeechModelPtr load_granite_speech(const std::string& path, talvo_status* status) {
    return load_model_file(path, status);
}

// release() hands ownership from the TinySessionPtr to a GraniteSessionPtr, so the session is
// freed once. A null session from tiny_session stays null.
GraniteSessionPtr granite_speech_session(talvo_model* model, int32_t n_ctx, int32_t kv_type) {
    return GraniteSessionPtr(tiny_session(model, n_ctx, kv_type).release());
}

// A chirp whose frequency term is 200 + 900 t Hz, with amplitude 0.3 and Gaussian noise of
// deviation 0.02, on a 16 kHz time base. At sample 16000 (t = 1 s) the sine argument is 2π times
// 1100. The same n and seed always give the same samples.
std::vector<float> granite_test_audio(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double t = i / 16000.0;
        pcm[static_cast<size_t>(i)] =
            static_cast<float>(0.3 * std::sin(2.0 * 3.14159265358979 * (200.0 + 900.0 * t) * t)) +
            noise(rng);
    }
    return pcm;
}

}  // namespace talvo::test
