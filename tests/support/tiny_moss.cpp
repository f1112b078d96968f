#include "support/tiny_moss.h"

#include <random>

namespace talvo::test {
namespace {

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

void add_matrix(std::vector<TinyTensor>& out, const std::string& name, ggml_type type,
                const CausalLmTensor& t) {
    out.push_back({name, type, t.shape, t.values});
}

}  // namespace

TinyMoss::TinyMoss(int32_t n_vocab)
    : tok_(std::make_shared<BpeTokenizerFixture>(moss_vocab(n_vocab))) {}

int32_t TinyMoss::eos() const { return tok_->id("<|endoftext|>"); }

std::vector<int32_t> TinyMoss::prefix() const { return {id("<|im_start|>"), id("user"), id("\n")}; }
std::vector<int32_t> TinyMoss::head() const {
    return {id("<|im_end|>"), id("\n"), id("<|im_start|>"), id("user"), id("\n")};
}
std::vector<int32_t> TinyMoss::tail() const {
    return {id("<|im_end|>"), id("\n"), id("<|im_start|>"), id("assistant"), id("\n")};
}
std::vector<int32_t> TinyMoss::suffix() const {
    std::vector<int32_t> s = head();
    s.push_back(id("Transcribe"));
    const std::vector<int32_t> t = tail();
    s.insert(s.end(), t.begin(), t.end());
    return s;
}
std::vector<int32_t> TinyMoss::digits() const {
    std::vector<int32_t> d;
    for (char c = '0'; c <= '9'; ++c) d.push_back(id(std::string(1, c)));
    return d;
}

std::vector<TinyTensor> TinyMoss::tensors() const {
    std::vector<TinyTensor> out;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    auto rand = [&](const std::string& name, ggml_type type, std::vector<int64_t> shape,
                    float offset = 0.0f) {
        size_t n = 1;
        for (int64_t d : shape) n *= static_cast<size_t>(d);
        std::vector<float> v(n);
        for (float& x : v) x = offset + u(rng);
        out.push_back({name, type, std::move(shape), std::move(v)});
    };
    const int64_t D = hidden, M = num_mels, E = enc_ffn, H = hidden;
    rand("enc.conv.0.weight", GGML_TYPE_F32, {3, M, D});
    rand("enc.conv.0.bias", GGML_TYPE_F32, {D});
    rand("enc.conv.1.weight", GGML_TYPE_F32, {3, D, D});
    rand("enc.conv.1.bias", GGML_TYPE_F32, {D});
    rand("enc.pos_emb.weight", GGML_TYPE_F32, {D, max_source_positions});
    rand("enc.final_norm.weight", GGML_TYPE_F32, {D}, 1.0f);
    rand("enc.final_norm.bias", GGML_TYPE_F32, {D});
    for (int32_t il = 0; il < enc_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        rand(p + "norm_attn.weight", GGML_TYPE_F32, {D}, 1.0f);
        rand(p + "norm_attn.bias", GGML_TYPE_F32, {D});
        rand(p + "attn.q.weight", matrix_type, {D, D});
        rand(p + "attn.q.bias", GGML_TYPE_F32, {D});
        rand(p + "attn.k.weight", matrix_type, {D, D});
        rand(p + "attn.v.weight", matrix_type, {D, D});
        rand(p + "attn.v.bias", GGML_TYPE_F32, {D});
        rand(p + "attn.out.weight", matrix_type, {D, D});
        rand(p + "attn.out.bias", GGML_TYPE_F32, {D});
        rand(p + "norm_ffn.weight", GGML_TYPE_F32, {D}, 1.0f);
        rand(p + "norm_ffn.bias", GGML_TYPE_F32, {D});
        rand(p + "ffn.fc1.weight", matrix_type, {D, E});
        rand(p + "ffn.fc1.bias", GGML_TYPE_F32, {E});
        rand(p + "ffn.fc2.weight", matrix_type, {E, D});
        rand(p + "ffn.fc2.bias", GGML_TYPE_F32, {D});
    }
    rand("adaptor.fc1.weight", matrix_type, {D * merge, H});
    rand("adaptor.fc1.bias", GGML_TYPE_F32, {H});
    rand("adaptor.fc2.weight", matrix_type, {H, H});
    rand("adaptor.fc2.bias", GGML_TYPE_F32, {H});
    rand("adaptor.norm_out.weight", GGML_TYPE_F32, {H}, 1.0f);
    rand("adaptor.norm_out.bias", GGML_TYPE_F32, {H});

    CausalLmDims dims;
    dims.n_vocab = tok_->n_vocab();
    dims.hidden = hidden;
    dims.n_layer = dec_layers;
    dims.n_head = dec_heads;
    dims.n_head_kv = dec_kv_heads;
    dims.head_dim = head_dim;
    dims.ffn = intermediate;
    dims.qk_norm = true;
    const ForcedOutput f = forced_set ? forced : ForcedOutput::end_of_text(eos());
    const CausalLmWeights w = forced_causal_lm(dims, f, seed);
    const CausalLmNames names;
    add_matrix(out, names.token_embd, matrix_type, w.token_embd);
    for (int32_t il = 0; il < dec_layers; ++il) {
        const CausalLmLayerValues& l = w.layers[static_cast<size_t>(il)];
        add_matrix(out, names.layer(il, names.attn_norm), GGML_TYPE_F32, l.attn_norm);
        add_matrix(out, names.layer(il, names.ffn_norm), GGML_TYPE_F32, l.ffn_norm);
        add_matrix(out, names.layer(il, names.q), matrix_type, l.q);
        add_matrix(out, names.layer(il, names.k), matrix_type, l.k);
        add_matrix(out, names.layer(il, names.v), matrix_type, l.v);
        add_matrix(out, names.layer(il, names.o), matrix_type, l.o);
        add_matrix(out, names.layer(il, names.q_norm), GGML_TYPE_F32, l.q_norm);
        add_matrix(out, names.layer(il, names.k_norm), GGML_TYPE_F32, l.k_norm);
        add_matrix(out, names.layer(il, names.gate), matrix_type, l.gate);
        add_matrix(out, names.layer(il, names.up), matrix_type, l.up);
        add_matrix(out, names.layer(il, names.down), matrix_type, l.down);
    }
    add_matrix(out, names.output_norm, GGML_TYPE_F32, w.output_norm);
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
    b.u32(d + "vocab_size", static_cast<uint32_t>(tok_->n_vocab()));
    b.u32("stt.moss.audio_token_id", static_cast<uint32_t>(id("<|audio_pad|>")));
    b.f32("stt.moss.audio_tokens_per_second", tokens_per_second);
    b.u32("stt.moss.time_marker_every_seconds", static_cast<uint32_t>(marker_every));
    b.boolean("stt.moss.enable_time_marker", true);
    b.i32_array("stt.moss.prompt_prefix_tokens", prefix());
    b.i32_array("stt.moss.prompt_suffix_tokens", suffix());
    b.i32_array("stt.moss.digit_tokens", digits());
    if (instruction) {
        b.str("stt.moss.prompt_instruction", "Transcribe");
        b.i32_array("stt.moss.prompt_instruction_head_tokens", head());
        b.i32_array("stt.moss.prompt_instruction_tail_tokens", tail());
    }
    b.str("stt.frontend.type", "mel");
    b.u32("stt.frontend.num_mels", static_cast<uint32_t>(num_mels));
    b.u32("stt.frontend.sample_rate", 16000);
    b.u32("stt.frontend.n_fft", 64);
    b.u32("stt.frontend.win_length", 64);
    b.u32("stt.frontend.hop_length", static_cast<uint32_t>(hop_length));
    b.str("stt.frontend.window", "hann_periodic");
    b.str("stt.frontend.normalize", "per_utterance");
    b.f32("stt.frontend.dither", 0.0f);
    b.f32("stt.frontend.pre_emphasis", 0.0f);
    b.f32("stt.frontend.f_min", 0.0f);
    b.f32("stt.frontend.f_max", 8000.0f);
    b.str("stt.frontend.pad_mode", "reflect");
    b.boolean("stt.frontend.center", true);
    b.str("stt.frontend.mel_norm", "slaney");
    b.u32("stt.frontend.n_samples", static_cast<uint32_t>(n_samples));
}

std::string TinyMoss::write(const std::string& path) const {
    GgufBuilder b;
    write_keys(b);
    if (edit_keys) edit_keys(b);
    for (const TinyTensor& t : tensors()) b.tensor(t.name, t.type, t.shape, t.values);
    return b.write(path);
}

MossModelPtr load_moss(const std::string& path, talvo_status* status) {
    talvo_model_load_params p;
    talvo_model_load_params_init(&p);
    p.backend = TALVO_BACKEND_CPU;
    talvo_model* m = nullptr;
    *status = talvo_model_load_file(path.c_str(), &p, &m);
    return MossModelPtr(m);
}

MossSessionPtr moss_session(talvo_model* model, int32_t n_ctx, int32_t kv_type) {
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    talvo_session* s = nullptr;
    if (talvo_session_init(model, &sp, &s) != TALVO_STATUS_OK) return nullptr;
    return MossSessionPtr(s);
}

}  // namespace talvo::test
