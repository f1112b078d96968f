#include "support/tiny_funasr_nano.h"

#include <random>

namespace talvo::test {
namespace {

BpeVocab funasr_vocab(int32_t n_vocab) {
    BpeVocab v;
    v.n_vocab = n_vocab;
    v.words = {"system", "user", "assistant", "Hello", " world", ".", "Alice", "Bob"};
    v.specials = {"<|endoftext|>", "<|im_start|>", "<|im_end|>"};
    v.bos = "<|im_start|>";
    v.eos = "<|endoftext|>";
    return v;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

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
    for (const TinyTensor& t : encoder.tensors()) {
        if (starts_with(t.name, "enc.encoders") || starts_with(t.name, "enc.tp_") ||
            starts_with(t.name, "enc.after_norm")) {
            out.push_back(t);
        }
    }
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
    const int64_t E = encoder.d_model, P = ad_pre_ffn, L = hidden, B = ad_block_ffn;
    rand("adaptor.linear1.weight", matrix_type, {E, P});
    rand("adaptor.linear1.bias", GGML_TYPE_F32, {P});
    rand("adaptor.linear2.weight", matrix_type, {P, L});
    rand("adaptor.linear2.bias", GGML_TYPE_F32, {L});
    for (int32_t i = 0; i < ad_blocks; ++i) {
        const std::string p = "adaptor.blocks." + std::to_string(i) + ".";
        rand(p + "norm_attn.weight", GGML_TYPE_F32, {L}, 1.0f);
        rand(p + "norm_attn.bias", GGML_TYPE_F32, {L});
        for (const char* m : {"q", "k", "v", "out"}) {
            rand(p + "attn." + m + ".weight", matrix_type, {L, L});
            rand(p + "attn." + m + ".bias", GGML_TYPE_F32, {L});
        }
        rand(p + "norm_ffn.weight", GGML_TYPE_F32, {L}, 1.0f);
        rand(p + "norm_ffn.bias", GGML_TYPE_F32, {L});
        rand(p + "ffn.fc1.weight", matrix_type, {L, B});
        rand(p + "ffn.fc1.bias", GGML_TYPE_F32, {B});
        rand(p + "ffn.fc2.weight", matrix_type, {B, L});
        rand(p + "ffn.fc2.bias", GGML_TYPE_F32, {L});
    }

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
    CausalLmNames names;
    names.block = "dec.layers.%d.";
    auto add = [&](const std::string& name, ggml_type type, const CausalLmTensor& t) {
        out.push_back({name, type, t.shape, t.values});
    };
    add(names.token_embd, matrix_type, w.token_embd);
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
    add(names.output_norm, GGML_TYPE_F32, w.output_norm);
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
    b.u32("stt.frontend.lfr_m", static_cast<uint32_t>(encoder.lfr_m));
    b.u32("stt.frontend.lfr_n", static_cast<uint32_t>(encoder.lfr_n));
    b.boolean("stt.frontend.apply_cmvn", false);
}

std::string TinyFunAsrNano::write(const std::string& path) const {
    GgufBuilder b;
    write_keys(b);
    if (edit_keys) edit_keys(b);
    for (const TinyTensor& t : tensors()) b.tensor(t.name, t.type, t.shape, t.values);
    return b.write(path);
}

FunAsrModelPtr load_funasr_nano(const std::string& path, talvo_status* status) {
    talvo_model_load_params p;
    talvo_model_load_params_init(&p);
    p.backend = TALVO_BACKEND_CPU;
    talvo_model* m = nullptr;
    *status = talvo_model_load_file(path.c_str(), &p, &m);
    return FunAsrModelPtr(m);
}

FunAsrSessionPtr funasr_nano_session(talvo_model* model, int32_t n_ctx, int32_t kv_type) {
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    talvo_session* s = nullptr;
    if (talvo_session_init(model, &sp, &s) != TALVO_STATUS_OK) return nullptr;
    return FunAsrSessionPtr(s);
}

}  // namespace talvo::test
