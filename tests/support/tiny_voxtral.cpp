#include "support/tiny_voxtral.h"

#include <random>

namespace talvo::test {
namespace {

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

TinyVoxtral::TinyVoxtral(int32_t n_vocab, std::vector<std::string> specials)
    : tok_(std::make_shared<BpeTokenizerFixture>(voxtral_vocab(n_vocab, std::move(specials)))) {}

int32_t TinyVoxtral::eos() const { return tok_->id("</s>"); }

std::vector<TinyTensor> TinyVoxtral::tensors() const {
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
    const int64_t D = d_model, M = num_mels, E = enc_ffn, H = hidden;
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
        for (const char* m : {"q", "v", "out"}) rand(p + "attn." + m + ".bias", GGML_TYPE_F32, {D});
        rand(p + "norm_ffn.weight", GGML_TYPE_F32, {D}, 1.0f);
        rand(p + "norm_ffn.bias", GGML_TYPE_F32, {D});
        rand(p + "ffn.fc1.weight", matrix_type, {D, E});
        rand(p + "ffn.fc1.bias", GGML_TYPE_F32, {E});
        rand(p + "ffn.fc2.weight", matrix_type, {E, D});
        rand(p + "ffn.fc2.bias", GGML_TYPE_F32, {D});
    }
    rand("proj.linear_1.weight", matrix_type, {D * downsample, H});
    rand("proj.linear_2.weight", matrix_type, {H, H});

    CausalLmDims dims;
    dims.n_vocab = tok_->n_vocab();
    dims.hidden = hidden;
    dims.n_layer = dec_layers;
    dims.n_head = dec_heads;
    dims.n_head_kv = dec_kv_heads;
    dims.head_dim = head_dim;
    dims.ffn = intermediate;
    dims.qk_norm = false;
    const ForcedOutput f = forced_set ? forced : ForcedOutput::end_of_text(eos());
    const CausalLmWeights w = forced_causal_lm(dims, f, seed);
    CausalLmNames names;
    names.output = "dec.output.weight";
    auto add = [&](const std::string& name, ggml_type type, const CausalLmTensor& t) {
        out.push_back({name, type, t.shape, t.values});
    };
    add(names.token_embd, matrix_type, w.token_embd);
    add(names.output, matrix_type, w.output);
    for (int32_t il = 0; il < dec_layers; ++il) {
        const CausalLmLayerValues& l = w.layers[static_cast<size_t>(il)];
        add(names.layer(il, names.attn_norm), GGML_TYPE_F32, l.attn_norm);
        add(names.layer(il, names.ffn_norm), GGML_TYPE_F32, l.ffn_norm);
        add(names.layer(il, names.q), matrix_type, l.q);
        add(names.layer(il, names.k), matrix_type, l.k);
        add(names.layer(il, names.v), matrix_type, l.v);
        add(names.layer(il, names.o), matrix_type, l.o);
        add(names.layer(il, names.gate), matrix_type, l.gate);
        add(names.layer(il, names.up), matrix_type, l.up);
        add(names.layer(il, names.down), matrix_type, l.down);
    }
    add(names.output_norm, GGML_TYPE_F32, w.output_norm);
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
    b.f32(d + "rope_theta", 100000000.0f);
    b.u32(d + "max_position_embeddings", static_cast<uint32_t>(max_positions));
    b.boolean(d + "tie_word_embeddings", false);
    b.u32(d + "vocab_size", static_cast<uint32_t>(tok_->n_vocab()));
    b.u32("stt.voxtral.audio_token_id", static_cast<uint32_t>(id("[AUDIO]")));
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
    b.u32("stt.frontend.n_samples", static_cast<uint32_t>(n_samples));
    b.u32("stt.frontend.nb_max_frames", static_cast<uint32_t>(nb_max_frames));
}

std::string TinyVoxtral::write(const std::string& path) const {
    GgufBuilder b;
    write_keys(b);
    if (edit_keys) edit_keys(b);
    for (const TinyTensor& t : tensors()) b.tensor(t.name, t.type, t.shape, t.values);
    return b.write(path);
}

VoxtralModelPtr load_voxtral(const std::string& path, talvo_status* status) {
    talvo_model_load_params p;
    talvo_model_load_params_init(&p);
    p.backend = TALVO_BACKEND_CPU;
    talvo_model* m = nullptr;
    *status = talvo_model_load_file(path.c_str(), &p, &m);
    return VoxtralModelPtr(m);
}

VoxtralSessionPtr voxtral_session(talvo_model* model, int32_t n_ctx, int32_t kv_type) {
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    talvo_session* s = nullptr;
    if (talvo_session_init(model, &sp, &s) != TALVO_STATUS_OK) return nullptr;
    return VoxtralSessionPtr(s);
}

}  // namespace talvo::test
