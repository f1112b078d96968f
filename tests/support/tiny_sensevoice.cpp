/*
 * Builds a tiny sensevoice model file for tests. tensors() lists every tensor in a fixed order:
 * CMVN, embedding, the first block on the LFR input width, the remaining encoder blocks, the tp
 * blocks and the CTC head. All random values come from one generator seeded by `seed`. write()
 * sets the tokenizer, encoder, special-id and Kaldi front-end keys, lets edit_keys change them,
 * then adds the tensors. hand_set_head makes a model whose output ignores the audio, and
 * sensevoice_audio makes seeded test input.
 */
#include "support/tiny_sensevoice.h"

#include <cmath>
#include <random>

namespace talvo::test {

std::vector<TinyTensor> TinySenseVoice::tensors() const {
    std::vector<TinyTensor> list;
    // One generator serves every tensor in list order, so inserting or resizing a tensor changes
    // the values of every tensor drawn after it.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    enum Kind { Matrix, Kernel, Vector, Norm };
    auto add = [&](const std::string& name, Kind kind, std::vector<int64_t> shape) {
        TinyTensor t;
        t.name = name;
        t.shape = std::move(shape);
        if (kind == Matrix) {
            t.type = matrix_type;
            // The block size is 1 for F32, so the fallback only applies to block types. With the
            // default sizes every matrix's first dimension is 8, 12 or 16, so Q8_0 (blocks of 32)
            // falls back to F32 everywhere.
            if (t.shape[0] % ggml_blck_size(t.type) != 0) t.type = GGML_TYPE_F32;
        } else if (kind == Kernel) {
            t.type = fsmn_type;
        }
        // With with_values false, no values are drawn and fill is not called, so names, types and
        // shapes can be listed without advancing the generator.
        if (with_values) {
            int64_t n = 1;
            for (int64_t d : t.shape) n *= d;
            t.values.resize(static_cast<size_t>(n));
            // Norm weights get 1 added, which puts them in [1 - scale, 1 + scale].
            for (float& v : t.values) v = dist(rng) + (kind == Norm ? 1.0f : 0.0f);
            if (fill) fill(t.name, t.shape, t.values);
        }
        list.push_back(std::move(t));
    };
    const int64_t D = d_input(), N = d_model, F = d_ff, K = kernel, V = vocab();
    {
        TinyTensor shift{"frontend.cmvn.shift", GGML_TYPE_F32, {D}, {}};
        TinyTensor scl{"frontend.cmvn.scale", GGML_TYPE_F32, {D}, {}};
        // CMVN values follow a fixed pattern and use no random draws. Shift runs from -12 to -10.5
        // over d % 7, and scale from 0.2 to 0.28 over d % 5. With D = 4 * 3 = 12, each tensor
        // holds 12 values.
        for (int64_t d = 0; with_values && d < D; ++d) {
            shift.values.push_back(-12.0f + 0.25f * static_cast<float>(d % 7));
            scl.values.push_back(0.2f + 0.02f * static_cast<float>(d % 5));
        }
        // fill is applied here too, so tests can override the fixed pattern. These two tensors are
        // always first in the list.
        for (TinyTensor* t : {&shift, &scl}) {
            if (fill && with_values) fill(t->name, t->shape, t->values);
            list.push_back(std::move(*t));
        }
    }
    add("enc.embed.weight", Vector, {D, 16});
    // `in` is the block's input width. Only the first block reads D-wide features, so its
    // attention norm and qkv weight use D, while its output, FSMN kernel and feed-forward use N.
    auto layer = [&](const std::string& p, int64_t in) {
        add(p + ".norm_attn.weight", Norm, {in});
        add(p + ".norm_attn.bias", Vector, {in});
        add(p + ".attn.qkv.weight", Matrix, {in, 3 * N});
        add(p + ".attn.qkv.bias", Vector, {3 * N});
        add(p + ".attn.out.weight", Matrix, {N, N});
        add(p + ".attn.out.bias", Vector, {N});
        add(p + ".attn.fsmn.weight", Kernel, {K, 1, N});
        add(p + ".norm_ffn.weight", Norm, {N});
        add(p + ".norm_ffn.bias", Vector, {N});
        add(p + ".ffn.fc1.weight", Matrix, {N, F});
        add(p + ".ffn.fc1.bias", Vector, {F});
        add(p + ".ffn.fc2.weight", Matrix, {F, N});
        add(p + ".ffn.fc2.bias", Vector, {N});
    };
    layer("enc.encoders0.0", D);
    // n_blocks counts the first block too. With n_blocks 2 this adds encoders.0 alongside
    // encoders0.0, and values of 0 or 1 leave only encoders0.0.
    for (int i = 0; i + 1 < n_blocks; ++i) layer("enc.encoders." + std::to_string(i), N);
    add("enc.after_norm.weight", Norm, {N});
    add("enc.after_norm.bias", Vector, {N});
    for (int i = 0; i < tp_blocks; ++i) layer("enc.tp_encoders." + std::to_string(i), N);
    add("enc.tp_norm.weight", Norm, {N});
    add("enc.tp_norm.bias", Vector, {N});
    // The head maps N to all V pieces, which is 12 by default.
    add("ctc.head.weight", Matrix, {N, V});
    add("ctc.head.bias", Vector, {V});
    if (edit_tensors) edit_tensors(list);
    return list;
}

std::string TinySenseVoice::write(const std::string& path) const {
    GgufBuilder b;
    b.str("general.architecture", "sensevoice");
    b.str("tokenizer.ggml.model", "unigram");
    b.str_array("tokenizer.ggml.tokens", pieces);
    b.i32_array("tokenizer.ggml.token_type", token_types);
    const std::string e = "stt.sensevoice.encoder.";
    b.u32(e + "n_blocks", static_cast<uint32_t>(n_blocks));
    b.u32(e + "tp_blocks", static_cast<uint32_t>(tp_blocks));
    b.u32(e + "d_model", static_cast<uint32_t>(d_model));
    b.u32(e + "d_input", static_cast<uint32_t>(d_input()));
    b.u32(e + "n_heads", static_cast<uint32_t>(n_heads));
    b.u32(e + "d_ff", static_cast<uint32_t>(d_ff));
    b.u32(e + "kernel_size", static_cast<uint32_t>(kernel));
    b.u32(e + "sanm_shift", 0);
    b.str(e + "attention_type", "sanm");
    const std::string s = "stt.sensevoice.special.";
    // The special ids are fixed numbers, written independently of `pieces`, so editing pieces does
    // not move them.
    const std::pair<const char*, uint32_t> special[] = {
        {"lang_auto", 0}, {"lang_zh", 3},        {"lang_en", 4},  {"lang_yue", 7}, {"lang_ja", 11},
        {"lang_ko", 12},  {"lang_nospeech", 13}, {"withitn", 14}, {"woitn", 15}};
    for (const auto& [name, id] : special) b.u32(s + name, id);
    b.str("stt.frontend.type", "kaldi_fbank_lfr");
    b.u32("stt.frontend.num_mels", static_cast<uint32_t>(num_mels));
    b.u32("stt.frontend.sample_rate", 16000);
    b.u32("stt.frontend.n_fft", 512);
    b.u32("stt.frontend.win_length", 400);
    b.u32("stt.frontend.hop_length", static_cast<uint32_t>(hop_length));
    b.str("stt.frontend.window", "hamming");
    b.str("stt.frontend.normalize", "per_feature");
    b.str("stt.frontend.fbank_style", "kaldi_htk");
    b.f32("stt.frontend.dither", 0.0f);
    b.u32("stt.frontend.lfr_m", static_cast<uint32_t>(lfr_m));
    b.u32("stt.frontend.lfr_n", static_cast<uint32_t>(lfr_n));
    // edit_keys runs after every standard key and before any tensor, so it can overwrite or remove
    // any key. tensors() is called here, so fill and edit_tensors shape what is stored.
    if (edit_keys) edit_keys(b);
    for (const TinyTensor& t : tensors()) b.tensor(t.name, t.type, t.shape, t.values);
    return b.write(path);
}

TinySenseVoice hand_set_head(int32_t id, float peak) {
    TinySenseVoice m;
    // Zero weights leave the logits equal to the bias, so every frame's best piece is id whenever
    // peak is positive. id must lie in [0, vocab()), because the bias is indexed without a check.
    m.fill = [id, peak](const std::string& name, const std::vector<int64_t>&,
                        std::vector<float>& v) {
        if (name == "ctc.head.weight") v.assign(v.size(), 0.0f);
        if (name == "ctc.head.bias") {
            v.assign(v.size(), 0.0f);
            v[static_cast<size_t>(id)] = peak;
        }
    };
    return m;
}

SenseVoiceModelPtr load_sensevoice(const std::string& path, talvo_status* status) {
    return load_model_file(path, status);
}

SenseVoiceSessionPtr sensevoice_session(talvo_model* model) { return tiny_session(model); }

std::vector<float> sensevoice_audio(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    std::vector<float> x(n);
    // The tone frequencies depend on the seed. Seed 7 gives f1 = 220 + 40*2 = 300 Hz and f2 = 1300
    // + 90*1 = 1390 Hz.
    const double f1 = 220.0 + 40.0 * (seed % 5), f2 = 1300.0 + 90.0 * (seed % 3);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        // The 2.5 Hz envelope runs from 0 to 1, so the tones together peak at 0.35, and with noise
        // the samples stay within ±0.45.
        const double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 2.5 * t);
        x[i] = static_cast<float>(env * (0.25 * std::sin(2.0 * M_PI * f1 * t) +
                                         0.1 * std::sin(2.0 * M_PI * f2 * t))) +
               noise(rng);
    }
    return x;
}

}  // namespace talvo::test
