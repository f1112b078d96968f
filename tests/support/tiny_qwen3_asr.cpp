#include "support/tiny_qwen3_asr.h"

#include <cmath>
#include <random>

namespace talvo::test {
namespace {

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

void add_matrix(std::vector<TinyTensor>& out, const std::string& name, ggml_type type,
                const CausalLmTensor& t) {
    out.push_back({name, type, t.shape, t.values});
}

}  // namespace

TinyQwen3Asr::TinyQwen3Asr(int32_t n_vocab)
    : tok_(std::make_shared<BpeTokenizerFixture>(qwen_vocab(n_vocab))) {}

int32_t TinyQwen3Asr::eos() const { return tok_->id("<|endoftext|>"); }

std::vector<TinyTensor> TinyQwen3Asr::tensors() const {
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
    const int64_t C = conv_channels, D = d_model, E = enc_ffn;
    const int64_t F = (((num_mels + 1) / 2 + 1) / 2 + 1) / 2;
    rand("enc.conv.0.weight", GGML_TYPE_F32, {3, 3, 1, C});
    rand("enc.conv.0.bias", GGML_TYPE_F32, {C});
    rand("enc.conv.1.weight", GGML_TYPE_F32, {3, 3, C, C});
    rand("enc.conv.1.bias", GGML_TYPE_F32, {C});
    rand("enc.conv.2.weight", GGML_TYPE_F32, {3, 3, C, C});
    rand("enc.conv.2.bias", GGML_TYPE_F32, {C});
    rand("enc.conv_out.weight", matrix_type, {C * F, D});
    for (int32_t il = 0; il < enc_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        rand(p + "norm_attn.weight", GGML_TYPE_F32, {D}, 1.0f);
        rand(p + "norm_attn.bias", GGML_TYPE_F32, {D});
        for (const char* m : {"q", "k", "v", "out"}) {
            rand(p + "attn." + m + ".weight", matrix_type, {D, D});
            rand(p + "attn." + m + ".bias", GGML_TYPE_F32, {D});
        }
        rand(p + "norm_ffn.weight", GGML_TYPE_F32, {D}, 1.0f);
        rand(p + "norm_ffn.bias", GGML_TYPE_F32, {D});
        rand(p + "ffn.fc1.weight", matrix_type, {D, E});
        rand(p + "ffn.fc1.bias", GGML_TYPE_F32, {E});
        rand(p + "ffn.fc2.weight", matrix_type, {E, D});
        rand(p + "ffn.fc2.bias", GGML_TYPE_F32, {D});
    }
    rand("enc.ln_post.weight", GGML_TYPE_F32, {D}, 1.0f);
    rand("enc.ln_post.bias", GGML_TYPE_F32, {D});
    rand("enc.proj1.weight", matrix_type, {D, D});
    rand("enc.proj1.bias", GGML_TYPE_F32, {D});
    rand("enc.proj2.weight", matrix_type, {D, hidden});
    rand("enc.proj2.bias", GGML_TYPE_F32, {hidden});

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
    const uint32_t half = static_cast<uint32_t>(head_dim / 2);
    b.u32(d + "rope_mrope_section_t", half - half / 2);
    b.u32(d + "rope_mrope_section_h", half / 2);
    b.u32(d + "rope_mrope_section_w", 0);
    b.boolean(d + "rope_mrope_interleaved", true);
    b.u32(d + "max_position_embeddings", static_cast<uint32_t>(max_positions));
    b.boolean(d + "tie_word_embeddings", true);
    b.u32(d + "vocab_size", static_cast<uint32_t>(tok_->n_vocab()));
    b.u32("stt.qwen3_asr.audio_token_id", static_cast<uint32_t>(tok_->id("<|audio_pad|>")));
    b.u32("stt.qwen3_asr.audio_start_token_id", static_cast<uint32_t>(tok_->id("<|audio_start|>")));
    b.u32("stt.qwen3_asr.audio_end_token_id", static_cast<uint32_t>(tok_->id("<|audio_end|>")));
    b.str("stt.frontend.type", "mel");
    b.u32("stt.frontend.num_mels", static_cast<uint32_t>(num_mels));
    b.u32("stt.frontend.sample_rate", 16000);
    b.u32("stt.frontend.n_fft", 64);
    b.u32("stt.frontend.win_length", 64);
    b.u32("stt.frontend.hop_length", static_cast<uint32_t>(hop_length));
    b.str("stt.frontend.window", "hann_periodic");
    b.str("stt.frontend.normalize", "per_feature");
    b.f32("stt.frontend.dither", 0.0f);
    b.f32("stt.frontend.pre_emphasis", 0.0f);
    b.f32("stt.frontend.f_min", 0.0f);
    b.f32("stt.frontend.f_max", 8000.0f);
    b.str("stt.frontend.pad_mode", "reflect");
    b.boolean("stt.frontend.center", true);
    b.str("stt.frontend.mel_norm", "slaney");
}

std::string TinyQwen3Asr::write(const std::string& path) const {
    GgufBuilder b;
    write_keys(b);
    if (edit_keys) edit_keys(b);
    for (const TinyTensor& t : tensors()) b.tensor(t.name, t.type, t.shape, t.values);
    return b.write(path);
}

QwenModelPtr load_qwen3_asr(const std::string& path, talvo_status* status) {
    talvo_model_load_params p;
    talvo_model_load_params_init(&p);
    p.backend = TALVO_BACKEND_CPU;
    talvo_model* m = nullptr;
    *status = talvo_model_load_file(path.c_str(), &p, &m);
    return QwenModelPtr(m);
}

QwenSessionPtr qwen3_asr_session(talvo_model* model, int32_t n_ctx, int32_t kv_type) {
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    talvo_session* s = nullptr;
    if (talvo_session_init(model, &sp, &s) != TALVO_STATUS_OK) return nullptr;
    return QwenSessionPtr(s);
}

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
