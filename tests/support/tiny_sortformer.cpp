/*
 * Builds the tensor list and metadata keys of a small sortformer diarizer and writes them into a
 * GGUF file through GgufBuilder. tensors() makes every weight in a fixed order from one seeded
 * generator, so equal settings give equal values. add_keys writes the hyperparameters. add_to
 * joins keys, the edit_keys hook and the prefixed tensors, and write wraps add_to with the
 * architecture key. expected_frontend_config gives the front-end settings a loader should derive,
 * and load_sortformer opens a file and calls the sortformer loader directly.
 */
#include "support/tiny_sortformer.h"

#include <random>

#include "arch.h"
#include "arch/sortformer/sortformer.h"

namespace talvo::test {

// Applies the stride-2 length rule (x - 1) / 2 + 1 three times, which halves and rounds up for
// positive x. With n_mels = 16 it goes 16 → 8 → 4 → 2, and C times this result is the input width
// of pre_encode.out.
int32_t TinySortformer::freq_out() const {
    int32_t x = n_mels;
    for (int i = 0; i < 3; ++i) x = (x - 1) / 2 + 1;
    return x;
}

std::vector<TinyTensor> TinySortformer::tensors(const std::string& prefix) const {
    std::vector<TinyTensor> list;
    // One generator per call is shared by all tensors in add order, so inserting or reordering an
    // add changes the values of every later tensor.
    std::mt19937 rng(seed);
    // 'm' matrix, 'c' convolution kernel, 'v' F32 vector.
    const auto add = [&](const std::string& name, char kind, std::vector<int64_t> shape) {
        TinyTensor t;
        t.name = prefix + name;
        t.shape = std::move(shape);
        // Only 'm' tensors whose first dimension is a multiple of matrix_type's block size take
        // matrix_type; the rest keep TinyTensor's default type. For example, a {16, D} matrix with
        // a 32-element block type stays unconverted.
        if (kind == 'm' && t.shape[0] % ggml_blck_size(matrix_type) == 0) t.type = matrix_type;
        // Returns before any draw from rng and before fill, so value lists stay empty.
        if (shapes_only) {
            list.push_back(std::move(t));
            return;
        }
        int64_t n = 1;
        for (int64_t d : t.shape) n *= d;
        t.values.assign(static_cast<size_t>(n), 0.0f);
        // Batch-norm variances come from [0.5, 1.5] even under Init::Zeros, which keeps them
        // positive. They still consume rng draws.
        if (name.find("running_var") != std::string::npos) {
            std::uniform_real_distribution<float> var(0.5f, 1.5f);
            for (float& v : t.values) v = var(rng);
        } else if (init == Init::Random) {
            std::uniform_real_distribution<float> dist(-scale, scale);
            for (float& v : t.values) v = dist(rng);
        }
        if (fill) fill(name, t.shape, t.values);
        list.push_back(std::move(t));
    };
    const int64_t D = d_model, F = d_ff, K = conv_kernel, C = sub_channels;
    // Falls back to 1 head when n_heads <= 0, so the D / H shapes below never divide by zero. The
    // n_heads key is still written as given.
    const int64_t H = n_heads > 0 ? n_heads : 1;
    for (int i : {0, 2, 3, 5, 6}) {
        const std::string p = "enc.pre_encode.conv." + std::to_string(i);
        // Entries 3 and 6 are 1x1 kernels over C channels. Entries 0, 2 and 5 are 3x3 kernels with
        // one input channel.
        if (i == 3 || i == 6) {
            add(p + ".weight", 'c', {1, 1, C, C});
        } else {
            add(p + ".weight", 'c', {3, 3, 1, C});
        }
        add(p + ".bias", 'v', {C});
    }
    // With the defaults, the input width is C * freq_out() = 4 * 2 = 8.
    add("enc.pre_encode.out.weight", 'm', {C * freq_out(), D});
    add("enc.pre_encode.out.bias", 'v', {D});
    for (int il = 0; il < n_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        add(p + "norm_ff1.weight", 'v', {D});
        add(p + "norm_ff1.bias", 'v', {D});
        add(p + "ff1.linear1.weight", 'm', {D, F});
        add(p + "ff1.linear2.weight", 'm', {F, D});
        add(p + "norm_attn.weight", 'v', {D});
        add(p + "norm_attn.bias", 'v', {D});
        for (const char* n : {"q", "k", "v", "out", "pos"}) {
            add(p + "attn.linear_" + n + ".weight", 'm', {D, D});
        }
        // Per-head position biases, {D / H, H}. With the defaults that is {8, 2}.
        add(p + "attn.pos_bias_u", 'v', {D / H, H});
        add(p + "attn.pos_bias_v", 'v', {D / H, H});
        add(p + "norm_conv.weight", 'v', {D});
        add(p + "norm_conv.bias", 'v', {D});
        add(p + "conv.pointwise1.weight", 'c', {1, D, 2 * D});
        add(p + "conv.depthwise.weight", 'c', {K, 1, D});
        add(p + "conv.pointwise2.weight", 'c', {1, D, D});
        add(p + "conv.bn.weight", 'v', {D});
        add(p + "conv.bn.bias", 'v', {D});
        add(p + "conv.bn.running_mean", 'v', {D});
        add(p + "conv.bn.running_var", 'v', {D});
        add(p + "norm_ff2.weight", 'v', {D});
        add(p + "norm_ff2.bias", 'v', {D});
        add(p + "ff2.linear1.weight", 'm', {D, F});
        add(p + "ff2.linear2.weight", 'm', {F, D});
        add(p + "norm_out.weight", 'v', {D});
        add(p + "norm_out.bias", 'v', {D});
        // Biases come after all of a block's weights, and the list keeps this order.
        add(p + "ff1.linear1.bias", 'v', {F});
        add(p + "ff1.linear2.bias", 'v', {D});
        for (const char* n : {"q", "k", "v", "out"}) {
            add(p + "attn.linear_" + n + ".bias", 'v', {D});
        }
        add(p + "conv.pointwise1.bias", 'v', {2 * D});
        add(p + "conv.depthwise.bias", 'v', {D});
        add(p + "conv.pointwise2.bias", 'v', {D});
        add(p + "ff2.linear1.bias", 'v', {F});
        add(p + "ff2.linear2.bias", 'v', {D});
    }
    const int64_t T = tf_d_model, Ft = tf_d_ff, S = max_speakers;
    // Maps the encoder width D to the transformer width T.
    add("diar.encoder_proj.weight", 'm', {D, T});
    add("diar.encoder_proj.bias", 'v', {T});
    for (int ib = 0; ib < tf_layers; ++ib) {
        const std::string p = "tf.blocks." + std::to_string(ib) + ".";
        add(p + "norm_1.weight", 'v', {T});
        add(p + "norm_1.bias", 'v', {T});
        for (const char* n : {"q", "k", "v", "out"}) {
            add(p + "attn." + n + ".weight", 'm', {T, T});
            add(p + "attn." + n + ".bias", 'v', {T});
        }
        add(p + "norm_2.weight", 'v', {T});
        add(p + "norm_2.bias", 'v', {T});
        add(p + "ff.in.weight", 'm', {T, Ft});
        add(p + "ff.in.bias", 'v', {Ft});
        add(p + "ff.out.weight", 'm', {Ft, T});
        add(p + "ff.out.bias", 'v', {T});
    }
    add("diar.fc1.weight", 'm', {T, T});
    add("diar.fc1.bias", 'v', {T});
    add("diar.single_spk_head.weight", 'm', {T, S});
    add("diar.single_spk_head.bias", 'v', {S});
    // Takes a 2 * T wide input, twice the width of single_spk_head.
    add("diar.spk_head.weight", 'm', {2 * T, S});
    add("diar.spk_head.bias", 'v', {S});
    // Runs last, after fill and seeding, so it can drop, rename or add tensors freely.
    if (edit_tensors) edit_tensors(list);
    return list;
}

void TinySortformer::add_keys(GgufBuilder& b, bool frontend) const {
    // Casts int32 to uint32, so a negative member wraps to a large value.
    const auto u = [&b](const std::string& key, int32_t v) {
        b.u32(key, static_cast<uint32_t>(v));
    };
    const std::string s = "stt.sortformer.", e = s + "encoder.", t = s + "transformer.";
    u(s + "max_speakers", max_speakers);
    u(s + "frame_hop", frame_hop);
    u(e + "n_layers", n_layers);
    u(e + "d_model", d_model);
    u(e + "n_heads", n_heads);
    u(e + "d_ff", d_ff);
    u(e + "conv_kernel", conv_kernel);
    // Fixed values that no member controls.
    u(e + "subsampling_factor", 8);
    u(e + "subsampling_channels", sub_channels);
    u(e + "feat_in", n_mels);
    u(e + "pos_emb_max_len", 5000);
    b.str(e + "conv_norm_type", "batch_norm");
    u(t + "n_layers", tf_layers);
    u(t + "d_model", tf_d_model);
    u(t + "n_heads", tf_heads);
    u(t + "d_ff", tf_d_ff);
    b.str(t + "activation", activation);
    u(s + "stream.chunk_len", chunk_len);
    u(s + "stream.spkcache_len", spkcache_len);
    u(s + "stream.fifo_len", fifo_len);
    u(s + "stream.spkcache_update_period", update_period);
    // Without frontend, only the stt.sortformer.* keys are written.
    if (!frontend) return;
    u("stt.frontend.num_mels", n_mels);
    u("stt.frontend.sample_rate", 16000);
    u("stt.frontend.n_fft", 512);
    u("stt.frontend.win_length", 400);
    u("stt.frontend.hop_length", 160);
    // The window is written as set, but expected_frontend_config always expects "hann_symmetric".
    b.str("stt.frontend.window", window);
    b.str("stt.frontend.normalize", normalize);
    b.f32("stt.frontend.dither", 0.0f);
    b.f32("stt.frontend.pre_emphasis", pre_emphasis);
}

void TinySortformer::add_to(GgufBuilder& b, const std::string& prefix, bool frontend) const {
    // Keys go first, so edit_keys can overwrite or remove them. Tensors are added after the hook
    // and are out of its reach.
    add_keys(b, frontend);
    if (edit_keys) edit_keys(b);
    for (const TinyTensor& t : tensors(prefix)) b.tensor(t.name, t.type, t.shape, t.values);
}

// Empty prefix and front-end keys included; returns whatever b.write returns.
std::string TinySortformer::write(const std::string& path) const {
    GgufBuilder b;
    b.str("general.architecture", "sortformer");
    add_to(b, "");
    return b.write(path);
}

SpectrogramConfig expected_frontend_config(const TinySortformer& m) {
    SpectrogramConfig cfg;
    // These constants match the ones add_keys writes. Only n_mels, pre_emphasis and normalize
    // follow the fixture.
    cfg.sample_rate = 16000;
    cfg.n_mels = m.n_mels;
    cfg.n_fft = 512;
    cfg.win_length = 400;
    cfg.hop_length = 160;
    cfg.pre_emphasis = m.pre_emphasis;
    cfg.window = "hann_symmetric";
    cfg.pad_mode = "constant";
    cfg.normalize = m.normalize;
    cfg.global_log_mel_max = 1.5f;
    cfg.ceil_frames = true;
    return cfg;
}

talvo_status load_sortformer(const std::string& path, talvo_model** out,
                             const talvo_model_load_params* params) {
    *out = nullptr;
    LoadContext ctx;
    const talvo_status st = open_model_gguf(&ctx, path.c_str());
    if (st != TALVO_STATUS_OK) return st;
    return sortformer::load(&ctx, params, out);
}

}  // namespace talvo::test
