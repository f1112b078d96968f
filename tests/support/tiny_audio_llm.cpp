/*
 * Tiny models are described as lists of named tensors filled with seeded uniform values.
 * RandomTensors appends one tensor per call to a list owned by the caller. random_prenorm_layer
 * adds the tensors of one pre-norm layer under a name prefix, and write_tiny_mel_keys writes the
 * mel frontend settings into a GGUF builder.
 */
#include "support/tiny_audio_llm.h"

namespace talvo::test {

// out_ is held by reference, so the list must outlive this object. The same seed and the same
// order of calls give the same values.
RandomTensors::RandomTensors(std::vector<TinyTensor>& out, uint32_t seed, float scale)
    : out_(out), rng_(seed), u_(-scale, scale) {}

void RandomTensors::operator()(const std::string& name, ggml_type type, std::vector<int64_t> shape,
                               float offset) {
    size_t n = 1;
    // An empty shape gives one value.
    for (int64_t d : shape) n *= static_cast<size_t>(d);
    std::vector<float> v(n);
    // Each value is uniform in [-scale, scale], shifted by offset.
    for (float& x : v) x = offset + u_(rng_);
    out_.push_back({name, type, std::move(shape), std::move(v)});
}

void random_prenorm_layer(RandomTensors& rand, const std::string& p, int64_t D, int64_t E,
                          ggml_type matrix_type, bool k_bias) {
    rand(p + "norm_attn.weight", GGML_TYPE_F32, {D}, 1.0f);
    rand(p + "norm_attn.bias", GGML_TYPE_F32, {D});
    for (const char* m : {"q", "k", "v", "out"}) {
        rand(p + "attn." + m + ".weight", matrix_type, {D, D});
        // The k bias is optional, which matches prenorm_layer skipping null biases. The norm
        // weights above use offset 1, so they sit near one.
        if (k_bias || std::string(m) != "k") rand(p + "attn." + m + ".bias", GGML_TYPE_F32, {D});
    }
    rand(p + "norm_ffn.weight", GGML_TYPE_F32, {D}, 1.0f);
    rand(p + "norm_ffn.bias", GGML_TYPE_F32, {D});
    rand(p + "ffn.fc1.weight", matrix_type, {D, E});
    rand(p + "ffn.fc1.bias", GGML_TYPE_F32, {E});
    rand(p + "ffn.fc2.weight", matrix_type, {E, D});
    rand(p + "ffn.fc2.bias", GGML_TYPE_F32, {D});
}

void write_tiny_mel_keys(GgufBuilder& b, int32_t num_mels, int32_t hop_length,
                         const std::string& normalize) {
    b.str("stt.frontend.type", "mel");
    b.u32("stt.frontend.num_mels", static_cast<uint32_t>(num_mels));
    b.u32("stt.frontend.sample_rate", 16000);
    b.u32("stt.frontend.n_fft", 64);
    b.u32("stt.frontend.win_length", 64);
    b.u32("stt.frontend.hop_length", static_cast<uint32_t>(hop_length));
    b.str("stt.frontend.window", "hann_periodic");
    b.str("stt.frontend.normalize", normalize);
    b.f32("stt.frontend.dither", 0.0f);
    b.f32("stt.frontend.pre_emphasis", 0.0f);
    b.f32("stt.frontend.f_min", 0.0f);
    b.f32("stt.frontend.f_max", 8000.0f);
}

}  // namespace talvo::test
