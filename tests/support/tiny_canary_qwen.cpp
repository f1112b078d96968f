#include "support/tiny_canary_qwen.h"

#include <random>

namespace talvo::test {
namespace {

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

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

TinyCanaryQwen::TinyCanaryQwen(int32_t n_vocab)
    : tok_(std::make_shared<BpeTokenizerFixture>(canary_vocab(n_vocab))) {
    encoder.head = "ctc";
    encoder.n_layers = 1;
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
        if (starts_with(t.name, "enc.pre_encode.") || starts_with(t.name, "enc.blocks.")) {
            out.push_back(t);
        }
    }
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    auto rand = [&](const std::string& name, ggml_type type, std::vector<int64_t> shape) {
        size_t n = 1;
        for (int64_t d : shape) n *= static_cast<size_t>(d);
        std::vector<float> v(n);
        for (float& x : v) x = u(rng);
        out.push_back({name, type, std::move(shape), std::move(v)});
    };
    rand("enc.proj.weight", matrix_type, {encoder.d_model, hidden});
    rand("enc.proj.bias", GGML_TYPE_F32, {hidden});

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
    auto add = [&](const std::string& name, ggml_type type, const CausalLmTensor& t) {
        out.push_back({name, type, t.shape, t.values});
    };
    add(names.token_embd, matrix_type, w.token_embd);
    add(names.output_norm, GGML_TYPE_F32, w.output_norm);
    for (int32_t il = 0; il < dec_layers; ++il) {
        const CausalLmLayerValues& l = w.layers[static_cast<size_t>(il)];
        add(names.layer(il, names.attn_norm), GGML_TYPE_F32, l.attn_norm);
        add(names.layer(il, names.ffn_norm), GGML_TYPE_F32, l.ffn_norm);
        add(names.layer(il, names.q), matrix_type, l.q);
        add(names.layer(il, names.k), matrix_type, l.k);
        add(names.layer(il, names.v), matrix_type, l.v);
        add(names.layer(il, names.o), matrix_type, l.o);
        add(names.layer(il, names.q_norm), GGML_TYPE_F32, l.q_norm);
        add(names.layer(il, names.k_norm), GGML_TYPE_F32, l.k_norm);
        add(names.layer(il, names.gate), matrix_type, l.gate);
        add(names.layer(il, names.up), matrix_type, l.up);
        add(names.layer(il, names.down), matrix_type, l.down);
    }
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
    GgufBuilder b;
    write_keys(b);
    if (edit_keys) edit_keys(b);
    for (const TinyTensor& t : tensors()) b.tensor(t.name, t.type, t.shape, t.values);
    return b.write(path);
}

CanaryModelPtr load_canary_qwen(const std::string& path, talvo_status* status) {
    talvo_model_load_params p;
    talvo_model_load_params_init(&p);
    p.backend = TALVO_BACKEND_CPU;
    talvo_model* m = nullptr;
    *status = talvo_model_load_file(path.c_str(), &p, &m);
    return CanaryModelPtr(m);
}

CanarySessionPtr canary_qwen_session(talvo_model* model, int32_t n_ctx, int32_t kv_type) {
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    talvo_session* s = nullptr;
    if (talvo_session_init(model, &sp, &s) != TALVO_STATUS_OK) return nullptr;
    return CanarySessionPtr(s);
}

}  // namespace talvo::test
