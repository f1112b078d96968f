/*
 * Builds the tensor list and keys of a tiny medasr model, writes them to one file, and loads the
 * result with a session. tensors() draws all random values from one generator seeded by `seed` in
 * a fixed order: the front-end filterbank and window first, then subsampling, encoder blocks,
 * output norm and CTC projection. fill runs on each tensor made by add and on the filterbank, and
 * edit_tensors runs on the whole list at the end. write() puts the keys first, applies edit_keys,
 * then adds the tensors. LoadedMedasr ties one model and one session to an object's lifetime.
 */
#include "support/tiny_medasr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ggml-cpu.h"

namespace talvo::test {

std::vector<TinyTensor> TinyMedasr::tensors() const {
    std::vector<TinyTensor> list;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    // F32 is a plain uniform draw; Conv takes conv_type; Matrix takes matrix_type unless ne0 is
    // not a block multiple; Norm adds 1; Var maps x to 0.5 + |x|, so variances stay at least 0.5
    // (a draw of -0.2 gives 0.7).
    enum class Kind { F32, Conv, Matrix, Norm, Var };
    auto add = [&](const std::string& name, Kind kind, std::vector<int64_t> shape) {
        TinyTensor t;
        t.name = name;
        t.shape = std::move(shape);
        if (kind == Kind::Conv) t.type = conv_type;
        if (kind == Kind::Matrix) {
            t.type = matrix_type;
            if (t.shape[0] % ggml_blck_size(t.type) != 0) t.type = GGML_TYPE_F32;
        }
        int64_t n = 1;
        for (int64_t d : t.shape) n *= d;
        t.values.resize(static_cast<size_t>(n));
        for (float& v : t.values) {
            v = dist(rng);
            if (kind == Kind::Norm) v += 1.0f;
            if (kind == Kind::Var) v = 0.5f + std::fabs(v);
        }
        // fill sees the random values and may overwrite them. It runs before the push, so its
        // edits are what get written.
        if (fill) fill(t.name, t.shape, t.values);
        list.push_back(std::move(t));
    };
    const int64_t D = hidden, F = intermediate, K = conv_kernel, S = sub_kernel;
    const int64_t bins = n_fft / 2 + 1;
    const Kind f32 = Kind::F32, conv = Kind::Conv, mat = Kind::Matrix, norm = Kind::Norm;

    {
        // A given filterbank is used as is. When empty, bins times num_mels values (257 times 8 =
        // 2056 by default) are drawn from the shared generator, so supplying a filterbank shifts
        // the random values of every tensor after it.
        TinyTensor fb{"frontend.mel_filterbank", GGML_TYPE_F32, {num_mels, bins}, filterbank};
        if (fb.values.empty()) {
            std::uniform_real_distribution<float> pos(0.0f, 0.02f);
            fb.values.resize(static_cast<size_t>(bins * num_mels));
            for (float& v : fb.values) v = pos(rng);
        }
        if (fill) fill(fb.name, fb.shape, fb.values);
        list.push_back(fb);
        // The default is a symmetric Hann window with divisor win_length - 1, which starts and
        // ends at 0 (i = 0 and i = 399 for 400 points). max(..., 1) keeps win_length 1 from
        // dividing by zero, and no random numbers are drawn here.
        TinyTensor win{"frontend.window", GGML_TYPE_F32, {win_length}, window};
        if (win.values.empty()) {
            for (int32_t i = 0; i < win_length; ++i) {
                win.values.push_back(static_cast<float>(
                    0.5 - 0.5 * std::cos(2.0 * M_PI * i / std::max(win_length - 1, 1))));
            }
        }
        list.push_back(win);
    }
    // The subsampling stack maps num_mels to D, runs two kernel-S convolutions (the second ending
    // in sub_channels), then maps back to D. The keys record stride 2 and two layers.
    add("enc.subsampling.dense_0.weight", mat, {num_mels, D});
    add("enc.subsampling.dense_0.bias", f32, {D});
    add("enc.subsampling.conv_0.weight", conv, {S, D, D});
    add("enc.subsampling.conv_0.bias", f32, {D});
    add("enc.subsampling.conv_1.weight", conv, {S, D, sub_channels});
    add("enc.subsampling.conv_1.bias", f32, {sub_channels});
    add("enc.subsampling.dense_1.weight", mat, {sub_channels, D});
    add("enc.subsampling.dense_1.bias", f32, {D});
    for (int32_t il = 0; il < n_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        add(p + "norm_ff1.weight", norm, {D});
        add(p + "ff1_up.weight", mat, {D, F});
        add(p + "ff1_down.weight", mat, {F, D});
        add(p + "norm_attn.weight", norm, {D});
        // Four square D by D projections; write() sets n_kv_heads equal to n_heads to match.
        for (const char* n : {"q", "k", "v", "o"}) add(p + "attn_" + n + ".weight", mat, {D, D});
        add(p + "norm_conv.weight", norm, {D});
        add(p + "conv_pointwise1.weight", conv, {1, D, 2 * D});
        add(p + "conv_depthwise.weight", conv, {K, 1, D});
        add(p + "conv_pointwise2.weight", conv, {1, D, D});
        add(p + "conv_bn.weight", norm, {D});
        add(p + "conv_bn.bias", f32, {D});
        add(p + "conv_bn.running_mean", f32, {D});
        // Running variances use Kind::Var so each stays positive.
        add(p + "conv_bn.running_var", Kind::Var, {D});
        add(p + "norm_ff2.weight", norm, {D});
        add(p + "ff2_up.weight", mat, {D, F});
        add(p + "ff2_down.weight", mat, {F, D});
        add(p + "norm_post.weight", norm, {D});
    }
    add("enc.out_norm.weight", norm, {D});
    // The CTC head is a width-1 convolution [1, D, vocab] using conv_type. vocab is the token
    // count, 8 by default.
    add("ctc.proj.weight", conv, {1, D, vocab()});
    add("ctc.proj.bias", f32, {vocab()});
    if (edit_tensors) edit_tensors(list);
    return list;
}

std::string TinyMedasr::write(const std::string& path) const {
    GgufBuilder b;
    b.str("general.architecture", "medasr");
    b.str("tokenizer.ggml.model", "unigram");
    b.str_array("tokenizer.ggml.tokens", tokens);
    const std::string e = "stt.medasr.encoder.";
    // u prefixes every key with the encoder namespace and narrows to uint32.
    auto u = [&](const std::string& k, int32_t v) { b.u32(e + k, static_cast<uint32_t>(v)); };
    u("n_layers", n_layers);
    u("hidden", hidden);
    u("n_heads", n_heads);
    u("n_kv_heads", n_heads);
    // 8 / 2 gives 4 by default. With n_heads 0 the key is still written, as 0, so writing never
    // divides by zero.
    u("head_dim", n_heads > 0 ? hidden / n_heads : 0);
    u("intermediate", intermediate);
    b.str(e + "hidden_act", "silu");
    u("conv_kernel", conv_kernel);
    b.f32(e + "conv_residual_w0", conv_w0);
    b.f32(e + "conv_residual_w1", conv_w1);
    b.f32(e + "ff_residual_w0", ff_w0);
    b.f32(e + "ff_residual_w1", ff_w1);
    b.f32(e + "layer_norm_eps", layer_norm_eps);
    u("max_pos_emb", max_pos_emb);
    b.f32(e + "batch_norm_momentum", 0.01f);
    b.f32(e + "rope_theta", rope_theta);
    b.str(e + "rope_type", "default");
    u("num_mel_bins", num_mels);
    u("sub_kernel", sub_kernel);
    u("sub_stride", 2);
    u("sub_channels", sub_channels);
    u("sub_n_layers", 2);
    b.u32("stt.medasr.ctc.vocab_size", static_cast<uint32_t>(vocab()));
    b.u32("stt.medasr.ctc.blank_id", static_cast<uint32_t>(blank_id));
    b.str("stt.frontend.type", "medasr_mel");
    b.u32("stt.frontend.sample_rate", 16000);
    b.u32("stt.frontend.num_mels", static_cast<uint32_t>(num_mels));
    b.u32("stt.frontend.n_fft", static_cast<uint32_t>(n_fft));
    b.u32("stt.frontend.win_length", static_cast<uint32_t>(win_length));
    b.u32("stt.frontend.hop_length", static_cast<uint32_t>(hop_length));
    b.str("stt.frontend.window", "hann");
    b.str("stt.frontend.normalize", "none");
    b.str("stt.frontend.pad_mode", "none");
    b.str("stt.frontend.mel_norm", "slaney");
    b.f32("stt.frontend.log_clamp_min", 1e-5f);
    b.f32("stt.frontend.mel_lower_hz", 0.0f);
    b.f32("stt.frontend.mel_upper_hz", 8000.0f);
    // Called after all built-in keys, so an edit can replace any of them or add new ones.
    if (edit_keys) edit_keys(b);
    for (const TinyTensor& t : tensors()) b.tensor(t.name, t.type, t.shape, t.values);
    return b.write(path);
}

talvo_status load_medasr(const std::string& path, talvo_model** out) {
    *out = nullptr;
    // out is reset first, so it never holds a pointer from before the call. No load params are
    // passed.
    return talvo_model_load_file(path.c_str(), nullptr, out);
}

// EXPECT_EQ records a failure without stopping, and a null model returns early with session still
// null. The cast below assumes the loaded model is a MedAsrModel, and the CPU backends are set to
// one thread only after the session is made.
LoadedMedasr::LoadedMedasr(const TinyMedasr& m, const std::string& path, int32_t threads) {
    EXPECT_EQ(load_medasr(m.write(path), &model), TALVO_STATUS_OK);
    if (model == nullptr) return;
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = threads;
    EXPECT_EQ(talvo_session_init(model, &sp, &session), TALVO_STATUS_OK);
    for (ggml_backend_t b : static_cast<medasr::MedAsrModel*>(model)->backends.backends) {
        if (ggml_backend_is_cpu(b)) ggml_backend_cpu_set_n_threads(b, 1);
    }
}

LoadedMedasr::~LoadedMedasr() {
    // The session is freed before the model it was created on.
    talvo_session_free(session);
    talvo_model_free(model);
}

}  // namespace talvo::test
