/*
 * Builds the tiny voxtral_realtime fixture and plain-loop references for its encoder side.
 * tensors() draws from one generator in call order. With random_decoder false it writes zero
 * proj.linear_2 and ada.linear_2 next to the forced decoder; with true it writes random decoder
 * weights. write_keys writes the family's hyperparameters. open_voxtral_realtime writes to a temp
 * dir, loads the file and opens a session. The ref functions recompute the embedder, an encoder
 * layer, the whole encoder and the ada scale from the loaded Weights and Hparams with explicit
 * loops over Array.
 */
#include "support/tiny_voxtral_realtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "support/prenorm_reference.h"
#include "support/temp_dir.h"

namespace talvo::test {
namespace {

// Four control pieces; pad() looks up "[STREAMING_PAD]" by text.
BpeVocab vr_vocab(int32_t n_vocab) {
    BpeVocab v;
    v.n_vocab = n_vocab;
    v.words = {" Hello", " world", " again", "R"};
    v.specials = {"</s>", "<s>", "[STREAMING_PAD]", "[STREAMING_WORD]"};
    v.bos = "<s>";
    v.eos = "</s>";
    return v;
}

}  // namespace

TinyVoxtralRealtime::TinyVoxtralRealtime(int32_t n_vocab)
    : tok_(std::make_shared<BpeTokenizerFixture>(vr_vocab(n_vocab))) {}

std::vector<TinyTensor> TinyVoxtralRealtime::tensors() const {
    std::vector<TinyTensor> out;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    // Each value is offset + gain * u. Norm weights pass offset 1, so they fall in [0.6, 1.4] at
    // scale 0.4, and the token embedding passes gain 2, giving [-0.8, 0.8].
    auto rand = [&](const std::string& name, ggml_type type, std::vector<int64_t> shape,
                    float offset = 0.0f, float gain = 1.0f) {
        size_t n = 1;
        for (int64_t d : shape) n *= static_cast<size_t>(d);
        std::vector<float> v(n);
        for (float& x : v) x = offset + gain * u(rng);
        out.push_back({name, type, std::move(shape), std::move(v)});
    };
    auto zeros = [&](const std::string& name, ggml_type type, std::vector<int64_t> shape) {
        size_t n = 1;
        for (int64_t d : shape) n *= static_cast<size_t>(d);
        out.push_back({name, type, std::move(shape), std::vector<float>(n, 0.0f)});
    };
    // a is the attention width enc_heads * enc_head_dim, built in int64. It may differ from d,
    // though with the defaults 2 * 4 = 8 = d.
    const int64_t d = d_model, M = num_mels, a = int64_t{enc_heads} * enc_head_dim, f = enc_ffn;
    const int64_t h = hidden;
    rand("enc.conv.0.weight", GGML_TYPE_F32, {3, M, d});
    rand("enc.conv.0.bias", GGML_TYPE_F32, {d});
    rand("enc.conv.1.weight", GGML_TYPE_F32, {3, d, d});
    rand("enc.conv.1.bias", GGML_TYPE_F32, {d});
    rand("enc.final_norm.weight", GGML_TYPE_F32, {d}, 1.0f);
    for (int32_t il = 0; il < enc_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        rand(p + "norm_attn.weight", GGML_TYPE_F32, {d}, 1.0f);
        rand(p + "attn.q.weight", matrix_type, {d, a});
        rand(p + "attn.q.bias", GGML_TYPE_F32, {a});
        // k has no bias, matching the nullptr bias that vr_encoder_layer uses for k.
        rand(p + "attn.k.weight", matrix_type, {d, a});
        rand(p + "attn.v.weight", matrix_type, {d, a});
        rand(p + "attn.v.bias", GGML_TYPE_F32, {a});
        rand(p + "attn.out.weight", matrix_type, {a, d});
        rand(p + "attn.out.bias", GGML_TYPE_F32, {d});
        rand(p + "norm_ffn.weight", GGML_TYPE_F32, {d}, 1.0f);
        rand(p + "ffn.gate.weight", matrix_type, {d, f});
        rand(p + "ffn.up.weight", matrix_type, {d, f});
        rand(p + "ffn.down.weight", matrix_type, {f, d});
        rand(p + "ffn.down.bias", GGML_TYPE_F32, {d});
    }
    // d * downsample is the width of the stacked frames that vr_encoder builds.
    rand("proj.linear_1.weight", matrix_type, {d * downsample, h});
    if (random_decoder) {
        rand("proj.linear_2.weight", matrix_type, {h, h});
    } else {
        // A zero second projector makes every audio embedding zero.
        zeros("proj.linear_2.weight", matrix_type, {h, h});
    }

    CausalLmNames names;  // tied head: no output matrix
    // ada.linear_1 is always random. ada.linear_2 is zero unless random_decoder, which makes the
    // ada term zero.
    auto ada = [&](int32_t il) {
        rand(names.layer(il, "ada.linear_1.weight"), matrix_type, {h, ada_hidden});
        if (random_decoder) {
            rand(names.layer(il, "ada.linear_2.weight"), matrix_type, {ada_hidden, h});
        } else {
            zeros(names.layer(il, "ada.linear_2.weight"), matrix_type, {ada_hidden, h});
        }
    };
    const int64_t V = tok_->n_vocab();
    if (random_decoder) {
        const int64_t q = int64_t{dec_heads} * head_dim, k = int64_t{dec_kv_heads} * head_dim;
        const int64_t I = intermediate;
        // The head is tied, so this matrix is also the output projection. Gain 2 widens its range.
        rand(names.token_embd, matrix_type, {h, V}, 0.0f, 2.0f);
        for (int32_t il = 0; il < dec_layers; ++il) {
            rand(names.layer(il, names.attn_norm), GGML_TYPE_F32, {h}, 1.0f);
            rand(names.layer(il, names.ffn_norm), GGML_TYPE_F32, {h}, 1.0f);
            rand(names.layer(il, names.q), matrix_type, {h, q});
            rand(names.layer(il, names.k), matrix_type, {h, k});
            rand(names.layer(il, names.v), matrix_type, {h, k});
            rand(names.layer(il, names.o), matrix_type, {q, h});
            rand(names.layer(il, names.gate), matrix_type, {h, I});
            rand(names.layer(il, names.up), matrix_type, {h, I});
            rand(names.layer(il, names.down), matrix_type, {I, h});
            ada(il);
        }
        rand(names.output_norm, GGML_TYPE_F32, {h}, 1.0f);
    } else {
        add_forced_decoder(out, *this, false, names);
        for (int32_t il = 0; il < dec_layers; ++il) ada(il);
    }
    // Holds h / 2 entries inv[j] = 10000^(-2j / h). With h = 16, j = 0 gives 1 and j = 1 gives
    // about 0.316. These are computed, not drawn, and are added before edit_tensors.
    std::vector<float> inv(static_cast<size_t>(h / 2));
    for (size_t j = 0; j < inv.size(); ++j) {
        inv[j] = static_cast<float>(std::pow(10000.0, -2.0 * static_cast<double>(j) / h));
    }
    out.push_back({"dec.time_embed.inv_freq", GGML_TYPE_F32, {h / 2}, inv});
    if (edit_tensors) edit_tensors(out);
    return out;
}

void TinyVoxtralRealtime::write_keys(GgufBuilder& b) const {
    b.str("general.architecture", "voxtral_realtime");
    tok_->write(b);
    const std::string r = "stt.voxtral_realtime.";
    const std::string e = r + "encoder.";
    b.u32(e + "n_layers", static_cast<uint32_t>(enc_layers));
    b.u32(e + "d_model", static_cast<uint32_t>(d_model));
    b.u32(e + "n_heads", static_cast<uint32_t>(enc_heads));
    // The encoder has as many kv heads as query heads.
    b.u32(e + "n_kv_heads", static_cast<uint32_t>(enc_heads));
    b.u32(e + "head_dim", static_cast<uint32_t>(enc_head_dim));
    b.u32(e + "ffn_dim", static_cast<uint32_t>(enc_ffn));
    b.u32(e + "num_mel_bins", static_cast<uint32_t>(num_mels));
    b.u32(e + "max_position_embeddings", 8192);
    b.u32(e + "sliding_window", static_cast<uint32_t>(enc_window));
    b.f32(e + "rope_theta", 10000.0f);
    b.f32(e + "rms_norm_eps", 1e-5f);
    b.str(e + "hidden_act", "silu");
    const std::string p = r + "projector.";
    b.u32(p + "downsample_factor", static_cast<uint32_t>(downsample));
    b.u32(p + "input_dim", static_cast<uint32_t>(d_model * downsample));
    b.str(p + "hidden_act", "gelu");
    // With audio_length_per_tok 0 this is 2 * downsample = 4.
    b.u32(p + "audio_length_per_tok", static_cast<uint32_t>(frames_per_token()));
    const std::string d = r + "decoder.";
    b.u32(d + "n_layers", static_cast<uint32_t>(dec_layers));
    b.u32(d + "hidden_size", static_cast<uint32_t>(hidden));
    b.u32(d + "intermediate_size", static_cast<uint32_t>(intermediate));
    b.u32(d + "n_heads", static_cast<uint32_t>(dec_heads));
    b.u32(d + "n_kv_heads", static_cast<uint32_t>(dec_kv_heads));
    b.u32(d + "head_dim", static_cast<uint32_t>(head_dim));
    b.str(d + "hidden_act", "silu");
    b.f32(d + "rms_norm_eps", 1e-5f);
    b.f32(d + "rope_theta", 1000000.0f);
    b.u32(d + "sliding_window", static_cast<uint32_t>(dec_window));
    b.u32(d + "max_position_embeddings", static_cast<uint32_t>(dec_max_positions));
    b.boolean(d + "tie_word_embeddings", true);
    b.u32(d + "vocab_size", static_cast<uint32_t>(tok_->n_vocab()));
    const std::string t = r + "time.";
    b.u32(t + "default_num_delay_tokens", 30);
    b.f32(t + "embed_theta", 10000.0f);
    b.u32(t + "embed_dim", static_cast<uint32_t>(hidden));
    b.u32(t + "ada_hidden", static_cast<uint32_t>(ada_hidden));
    b.u32(r + "streaming_pad_token_id", static_cast<uint32_t>(pad()));
    write_tiny_mel_keys(b, num_mels, hop_length, normalize);
    // Added after the shared mel keys.
    b.f32("stt.frontend.global_log_mel_max", 1.5f);
}

std::string TinyVoxtralRealtime::write(const std::string& path) const {
    return write_tiny_model(*this, path);
}

VrModelPtr load_voxtral_realtime(const std::string& path, talvo_status* status) {
    return load_model_file(path, status);
}

VrSessionPtr voxtral_realtime_session(talvo_model* model, int32_t kv_type) {
    return tiny_session(model, 0, kv_type);
}

VrFixture open_voxtral_realtime(const TinyVoxtralRealtime& t, int32_t kv_type) {
    // dir is local, but the model is loaded inside this call while the file still exists.
    TempDir dir;
    VrFixture f;
    talvo_status st = TALVO_STATUS_OK;
    f.model = load_voxtral_realtime(t.write(dir.file("vr.gguf")), &st);
    // A failed load is recorded without stopping. The session is opened only when a model came
    // back.
    EXPECT_EQ(st, TALVO_STATUS_OK);
    if (f.model != nullptr) f.session = voxtral_realtime_session(f.model.get(), kv_type);
    return f;
}

// A 16 kHz signal: 440 Hz and 1870 Hz tones under a 1.3 Hz envelope between 0 and 1, plus uniform
// noise of ±0.05, so |x| stays at most 0.55.
std::vector<float> vr_test_audio(int64_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    std::vector<float> x(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 1.3 * t);
        x[static_cast<size_t>(i)] =
            static_cast<float>(env * (0.3 * std::sin(2.0 * M_PI * 440.0 * t) +
                                      0.2 * std::sin(2.0 * M_PI * 1870.0 * t)) +
                               u(rng));
    }
    return x;
}

namespace ref {

Array vr_embedder(const voxtral_realtime::Weights& w, const Array& mel) {
    const Array x = transpose(mel);  // [n, M]
    auto conv = [](const Array& in, const ggml_tensor* k, const ggml_tensor* b, int stride,
                   int left) {
        // The result is transposed back to channels-major before bias and GELU.
        const Array y = transpose(conv1d(in, tensor_array(k), stride, left, 0, 1));  // [d, T']
        return gelu_erf(add_bias(y, tensor_array(b)));
    };
    // The first conv uses stride 1 with two leading pad frames and keeps n frames. The second uses
    // stride 2 with one leading pad frame, so 100 frames become (100 - 2) / 2 + 1 = 50.
    const Array h = conv(x, w.conv0_w, w.conv0_b, 1, 2);
    return conv(transpose(h), w.conv1_w, w.conv1_b, 2, 1);
}

Array vr_encoder_layer(const voxtral_realtime::EncoderLayer& l, const voxtral_realtime::Hparams& hp,
                       const Array& x, int64_t first) {
    const int64_t T = x.ne[1], H = hp.enc_n_heads, hd = hp.enc_head_dim, A = H * hd;
    auto lin = [](const ggml_tensor* wt, const ggml_tensor* b, const Array& in) {
        const Array y = matmul(tensor_array(wt), in);
        return b != nullptr ? add_bias(y, tensor_array(b)) : y;
    };
    const Array na = tensor_array(l.norm_attn);
    const Array h = rms_norm(x, &na, hp.enc_rms_norm_eps);
    std::vector<int32_t> pos(static_cast<size_t>(T));
    // Positions are absolute (first + t), so a slice keeps the rotary phases it would have inside
    // a longer sequence.
    for (int64_t t = 0; t < T; ++t) pos[static_cast<size_t>(t)] = static_cast<int32_t>(first + t);
    // Reinterprets [A, T] as [hd, H, T] over the same values.
    auto heads = [&](const Array& m) { return Array({hd, H, T, 1}, m.v); };
    const Array q = rope_neox(heads(lin(l.q_w, l.q_b, h)), pos, hp.enc_rope_theta);
    const Array k = rope_neox(heads(lin(l.k_w, nullptr, h)), pos, hp.enc_rope_theta);
    const Array v = heads(lin(l.v_w, l.v_b, h));
    Array att({A, T, 1, 1});
    for (int64_t hh = 0; hh < H; ++hh)
        for (int64_t i = 0; i < T; ++i) {
            // Causal window of at most W keys ending at i. With W = 16 and i = 20, the keys are j
            // = 5..20, which is 16 keys.
            const int64_t j0 = std::max<int64_t>(0, i - hp.enc_sliding_window + 1);
            std::vector<double> s;
            // Subtracting the running maximum keeps exp from overflowing.
            double mx = -1e300, sum = 0;
            for (int64_t j = j0; j <= i; ++j) {
                double dot = 0;
                for (int64_t c = 0; c < hd; ++c) dot += q.at(c, hh, i) * k.at(c, hh, j);
                s.push_back(dot / std::sqrt(double(hd)));
                mx = std::max(mx, s.back());
            }
            // Replaces each score with its shifted exponential while summing, so s ends up holding
            // unnormalised weights.
            for (double& e : s) sum += (e = std::exp(e - mx));
            for (int64_t j = j0; j <= i; ++j)
                for (int64_t c = 0; c < hd; ++c)
                    att.at(hh * hd + c, i) += s[static_cast<size_t>(j - j0)] / sum * v.at(c, hh, j);
        }
    // Residual around attention; the FFN below adds a second residual onto y.
    const Array y = add(x, lin(l.out_w, l.out_b, att));
    const Array nf = tensor_array(l.norm_ffn);
    const Array f = rms_norm(y, &nf, hp.enc_rms_norm_eps);
    // Gated FFN: silu(gate) times up, element by element, then down.
    const Array g = silu(lin(l.gate, nullptr, f));
    Array gu = lin(l.up, nullptr, f);
    for (int64_t i = 0; i < gu.size(); ++i)
        gu.v[static_cast<size_t>(i)] *= g.v[static_cast<size_t>(i)];
    return add(y, lin(l.down_w, l.down_b, gu));
}

Array vr_encoder(const voxtral_realtime::Weights& w, const voxtral_realtime::Hparams& hp,
                 const Array& mel) {
    Array x = vr_embedder(w, mel);
    // Every layer starts at position 0, covering the whole sequence at once.
    for (const auto& l : w.enc_layers) x = vr_encoder_layer(l, hp, x, 0);
    const Array fn = tensor_array(w.enc_norm);
    x = rms_norm(x, &fn, hp.enc_rms_norm_eps);
    // Integer division drops trailing frames: 51 frames with ds = 2 give 25 tokens.
    const int64_t d = hp.enc_d_model, ds = hp.downsample, n_audio = x.ne[1] / ds;
    Array s({d * ds, n_audio, 1, 1});
    for (int64_t t = 0; t < n_audio; ++t)
        for (int64_t r = 0; r < ds; ++r)
            for (int64_t c = 0; c < d; ++c) s.at(r * d + c, t) = x.at(c, t * ds + r);
    // No biases; GELU sits between the two projector matrices.
    return matmul(tensor_array(w.proj2), gelu_erf(matmul(tensor_array(w.proj1), s)));
}

Array vr_ada_scale(const voxtral_realtime::Weights& w, const voxtral_realtime::Hparams& hp,
                   int32_t delay) {
    const Array inv = tensor_array(w.inv_freq);
    const int64_t half = inv.ne[0], h = hp.dec_hidden;
    Array e({2 * half, 1, 1, 1});
    // A time embedding of the delay: cosines in the first half and sines in the second, from delay
    // * inv_freq.
    for (int64_t j = 0; j < half; ++j) {
        e.at(j) = std::cos(double(delay) * inv.at(j));
        e.at(half + j) = std::sin(double(delay) * inv.at(j));
    }
    Array out({h, static_cast<int64_t>(w.dec_layers.size()), 1, 1});
    for (size_t il = 0; il < w.dec_layers.size(); ++il) {
        const auto& l = w.dec_layers[il];
        const Array a = matmul(tensor_array(l.ada_2), gelu_erf(matmul(tensor_array(l.ada_1), e)));
        const Array n = tensor_array(l.norm_ffn);
        // With ada.linear_2 zero, a = 0 and the column equals norm_ffn.
        for (int64_t j = 0; j < h; ++j) out.at(j, int64_t(il)) = (1.0 + a.at(j)) * n.at(j);
    }
    return out;
}

}  // namespace ref
}  // namespace talvo::test
