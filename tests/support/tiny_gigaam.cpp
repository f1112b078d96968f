/*
 * Generates and writes tiny gigaam model files. tensors() builds the frontend filterbank and
 * window, two subsampling convolutions, n_layers conformer blocks, then either a CTC head or an
 * LSTM predictor with a joint network. All random values come from one mt19937 seeded by seed, so
 * adding, removing or reordering a tensor shifts the values of every later one. write() emits keys
 * that match the same fields and head choice, then the tensors. LoadedGigaam loads a written file,
 * opens a session, and pins every CPU backend to one thread; its destructor releases the session
 * and then the model.
 */
#include "support/tiny_gigaam.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ggml-cpu.h"

namespace talvo::test {

std::vector<TinyTensor> TinyGigaam::tensors() const {
    std::vector<TinyTensor> list;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    enum class Kind { F32, Conv, Matrix, Norm };
    // Conv tensors take conv_type. Matrix tensors take matrix_type only when their first dimension
    // is a whole number of that type's blocks; for example, a block size of 32 with D = 8 gives 8
    // % 32 != 0, so the tensor is stored as F32.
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
        // Norm weights are drawn from [1 - scale, 1 + scale), so each norm starts near unit gain;
        // all other tensors are drawn from [-scale, scale). fill runs afterwards and may overwrite
        // these values.
        for (float& v : t.values) v = dist(rng) + (kind == Kind::Norm ? 1.0f : 0.0f);
        if (fill) fill(t.name, t.shape, t.values);
        list.push_back(std::move(t));
    };
    const int64_t D = d_model, F = d_ff, K = conv_kernel, S = subs_kernel;
    // One-sided spectrum size: for example, n_fft 400 gives 201 bins.
    const int64_t bins = n_fft / 2 + 1;
    const Kind f32 = Kind::F32, conv = Kind::Conv, mat = Kind::Matrix, norm = Kind::Norm;

    {
        // A caller-supplied filterbank is used as given. An empty one is filled with values in [0,
        // 0.02) from the shared generator, so supplying a filterbank changes the values of every
        // tensor drawn after it.
        TinyTensor fb{"frontend.mel_filterbank", GGML_TYPE_F32, {bins, num_mels}, filterbank};
        if (fb.values.empty()) {
            std::uniform_real_distribution<float> pos(0.0f, 0.02f);
            fb.values.resize(static_cast<size_t>(bins * num_mels));
            for (float& v : fb.values) v = pos(rng);
        }
        list.push_back(fb);
        // Periodic Hann window 0.5 - 0.5 cos(2 pi i / N); for N = 4 it gives 0, 0.5, 1, 0.5. It
        // draws nothing from the generator.
        TinyTensor win{"frontend.window", GGML_TYPE_F32, {win_length}, window};
        if (win.values.empty()) {
            for (int32_t i = 0; i < win_length; ++i) {
                win.values.push_back(
                    static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / win_length)));
            }
        }
        list.push_back(win);
    }
    // Conv shapes read {kernel, in channels, out channels}: the first maps num_mels to D, the
    // second maps D to D.
    add("enc.pre_encode.conv.0.weight", conv, {S, num_mels, D});
    add("enc.pre_encode.conv.0.bias", f32, {D});
    add("enc.pre_encode.conv.2.weight", conv, {S, D, D});
    add("enc.pre_encode.conv.2.bias", f32, {D});
    for (int32_t il = 0; il < n_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        add(p + "norm_ff1.weight", norm, {D});
        add(p + "norm_ff1.bias", f32, {D});
        add(p + "ff1.linear1.weight", mat, {D, F});
        add(p + "ff1.linear1.bias", f32, {F});
        add(p + "ff1.linear2.weight", mat, {F, D});
        add(p + "ff1.linear2.bias", f32, {D});
        add(p + "norm_conv.weight", norm, {D});
        add(p + "norm_conv.bias", f32, {D});
        // pointwise1 outputs 2·D channels, while the depthwise kernel {K, 1, D} and pointwise2
        // both work at D channels.
        add(p + "conv.pointwise1.weight", conv, {1, D, 2 * D});
        add(p + "conv.pointwise1.bias", f32, {2 * D});
        add(p + "conv.depthwise.weight", conv, {K, 1, D});
        add(p + "conv.depthwise.bias", f32, {D});
        add(p + "conv.ln.weight", norm, {D});
        add(p + "conv.ln.bias", f32, {D});
        add(p + "conv.pointwise2.weight", conv, {1, D, D});
        add(p + "conv.pointwise2.bias", f32, {D});
        add(p + "norm_attn.weight", norm, {D});
        add(p + "norm_attn.bias", f32, {D});
        for (const char* n : {"q", "k", "v", "out"}) {
            add(p + "attn.linear_" + n + ".weight", mat, {D, D});
            add(p + "attn.linear_" + n + ".bias", f32, {D});
        }
        add(p + "norm_ff2.weight", norm, {D});
        add(p + "norm_ff2.bias", f32, {D});
        add(p + "ff2.linear1.weight", mat, {D, F});
        add(p + "ff2.linear1.bias", f32, {F});
        add(p + "ff2.linear2.weight", mat, {F, D});
        add(p + "ff2.linear2.bias", f32, {D});
        add(p + "norm_out.weight", norm, {D});
        add(p + "norm_out.bias", f32, {D});
    }
    const int64_t V = vocab();
    // Any head other than "ctc" builds the transducer tensors; write() tests the same condition,
    // so keys and tensors stay consistent.
    if (head == "ctc") {
        add("head.ctc.weight", conv, {1, D, V});
        add("head.ctc.bias", f32, {V});
    } else {
        const int64_t H = pred_hidden, J = joint_hidden;
        add("pred.embed.weight", mat, {H, V});
        for (int32_t il = 0; il < pred_layers; ++il) {
            const std::string p = "pred.lstm." + std::to_string(il) + ".";
            // 4·H columns give one H-wide block for each of the four LSTM gates.
            add(p + "Wx", mat, {H, 4 * H});
            add(p + "Wh", mat, {H, 4 * H});
            add(p + "bias", f32, {4 * H});
        }
        add("joint.enc.weight", mat, {D, J});
        add("joint.enc.bias", f32, {J});
        add("joint.pred.weight", mat, {H, J});
        add("joint.pred.bias", f32, {J});
        add("joint.out.weight", mat, {J, V});
        add("joint.out.bias", f32, {V});
    }
    if (edit_tensors) edit_tensors(list);
    return list;
}

// Keys go first and edit_keys runs before any tensor is added. tensors() is called again here, and
// because it reseeds from seed, the written values match a separate tensors() call on the same
// object.
std::string TinyGigaam::write(const std::string& path) const {
    GgufBuilder b;
    b.str("general.architecture", "gigaam");
    b.str("tokenizer.ggml.model", "unigram");
    b.str_array("tokenizer.ggml.tokens", tokens);
    b.str("stt.gigaam.head_kind", head);
    const std::string e = "stt.gigaam.encoder.";
    b.u32(e + "n_layers", static_cast<uint32_t>(n_layers));
    b.u32(e + "d_model", static_cast<uint32_t>(d_model));
    b.u32(e + "n_heads", static_cast<uint32_t>(n_heads));
    b.u32(e + "d_ff", static_cast<uint32_t>(d_ff));
    b.u32(e + "conv_kernel", static_cast<uint32_t>(conv_kernel));
    // Fixed at 4 whatever the fields say, as is pos_emb_max_len 5000.
    b.u32(e + "subsampling_factor", 4);
    b.u32(e + "subs_kernel_size", static_cast<uint32_t>(subs_kernel));
    b.u32(e + "pos_emb_max_len", 5000);
    b.u32(e + "feat_in", static_cast<uint32_t>(num_mels));
    b.str(e + "self_attention_model", "rotary");
    b.str(e + "conv_norm_type", "layer_norm");
    const uint32_t V = static_cast<uint32_t>(vocab());
    if (head == "ctc") {
        b.u32("stt.gigaam.head.feat_in", static_cast<uint32_t>(d_model));
        b.u32("stt.gigaam.head.num_classes", V);
    } else {
        b.u32("stt.gigaam.predictor.hidden", static_cast<uint32_t>(pred_hidden));
        b.u32("stt.gigaam.predictor.n_layers", static_cast<uint32_t>(pred_layers));
        b.u32("stt.gigaam.predictor.vocab", V);
        b.u32("stt.gigaam.joint.hidden", static_cast<uint32_t>(joint_hidden));
        b.u32("stt.gigaam.joint.num_classes", V);
        b.str("stt.gigaam.joint.activation", "relu");
    }
    b.str("stt.frontend.type", "gigaam_mel");
    b.u32("stt.frontend.num_mels", static_cast<uint32_t>(num_mels));
    b.u32("stt.frontend.sample_rate", 16000);
    b.u32("stt.frontend.n_fft", static_cast<uint32_t>(n_fft));
    b.u32("stt.frontend.win_length", static_cast<uint32_t>(win_length));
    b.u32("stt.frontend.hop_length", static_cast<uint32_t>(hop_length));
    b.str("stt.frontend.window", "hann");
    b.str("stt.frontend.normalize", "none");
    b.f32("stt.frontend.dither", 0.0f);
    b.f32("stt.frontend.pre_emphasis", 0.0f);
    b.f32("stt.frontend.f_min", 0.0f);
    b.f32("stt.frontend.f_max", 8000.0f);
    b.str("stt.frontend.mel_norm", "slaney");
    b.f32("stt.frontend.log_clamp_min", 1e-9f);
    b.f32("stt.frontend.log_clamp_max", 1e9f);
    if (edit_keys) edit_keys(b);
    for (const TinyTensor& t : tensors()) b.tensor(t.name, t.type, t.shape, t.values);
    return b.write(path);
}

// Clears *out before loading and passes null load params.
talvo_status load_gigaam(const std::string& path, talvo_model** out) {
    *out = nullptr;
    return talvo_model_load_file(path.c_str(), nullptr, out);
}

// EXPECT rather than ASSERT records a failure without leaving the constructor. When no model
// loads, no session is opened. The backends are set to one thread after session init, and the cast
// assumes the loaded model is a gigaam::GigaamModel.
LoadedGigaam::LoadedGigaam(const TinyGigaam& m, const std::string& path, int32_t threads) {
    EXPECT_EQ(load_gigaam(m.write(path), &model), TALVO_STATUS_OK);
    if (model == nullptr) return;
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = threads;
    EXPECT_EQ(talvo_session_init(model, &sp, &session), TALVO_STATUS_OK);
    for (ggml_backend_t b : static_cast<gigaam::GigaamModel*>(model)->backends.backends) {
        if (ggml_backend_is_cpu(b)) ggml_backend_cpu_set_n_threads(b, 1);
    }
}

// The session is freed before the model it was opened on.
LoadedGigaam::~LoadedGigaam() {
    talvo_session_free(session);
    talvo_model_free(model);
}

}  // namespace talvo::test
