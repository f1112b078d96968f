// Pieces the tiny audio-LLM model writers share: seeded random tensors, the
// pre-norm encoder layer, the forced causal-LM decoder as tensors and the
// log-mel front-end keys (the file writer, load and session: tiny_model.h).
//
//   std::vector<TinyTensor> out;
//   RandomTensors rand(out, seed, scale);
//   rand("enc.proj.weight", matrix_type, {D, H});
//   add_forced_decoder(out, *this, /*qk_norm=*/true);
//   ...
//   std::string TinyX::write(const std::string& path) const { return write_tiny_model(*this, path);
//   }
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "support/forced_causal_lm.h"
#include "support/gguf_builder.h"
#include "support/tiny_model.h"
#include "talvo.h"

namespace talvo::test {

// Appends tensors of seeded uniform values in [-scale, scale), each plus an
// offset (1 for norm gains), drawn in call order from one generator.
class RandomTensors {
public:
    RandomTensors(std::vector<TinyTensor>& out, uint32_t seed, float scale);
    void operator()(const std::string& name, ggml_type type, std::vector<int64_t> shape,
                    float offset = 0.0f);

private:
    std::vector<TinyTensor>& out_;
    std::mt19937 rng_;
    std::uniform_real_distribution<float> u_;
};

// The tensors of one pre-norm encoder layer named "<prefix>..." (width D,
// feed-forward E): both layer norms, the Q, K, V and output projections each
// followed by its bias (K's only with k_bias), and the two feed-forward layers.
void random_prenorm_layer(RandomTensors& rand, const std::string& prefix, int64_t D, int64_t E,
                          ggml_type matrix_type, bool k_bias);

// Appends the forced decoder of a tiny writer `m` (its hidden, dec_layers,
// dec_heads, dec_kv_heads, head_dim, intermediate, seed, matrix_type, forced
// output or else end of text at once) in causal_lm_tensors order.
template <class Tiny>
void add_forced_decoder(std::vector<TinyTensor>& out, const Tiny& m, bool qk_norm,
                        const CausalLmNames& names = {}) {
    CausalLmDims dims;
    dims.n_vocab = m.vocab();
    dims.hidden = m.hidden;
    dims.n_layer = m.dec_layers;
    dims.n_head = m.dec_heads;
    dims.n_head_kv = m.dec_kv_heads;
    dims.head_dim = m.head_dim;
    dims.ffn = m.intermediate;
    dims.qk_norm = qk_norm;
    const ForcedOutput f = m.forced_set ? m.forced : ForcedOutput::end_of_text(m.eos());
    for (TinyTensor& t :
         causal_lm_tensors(names, forced_causal_lm(dims, f, m.seed), m.matrix_type)) {
        out.push_back(std::move(t));
    }
}

// The log-mel "stt.frontend.*" keys of the tiny writers: 16 kHz, a 64-point
// periodic Hann window and FFT, the given mel count, hop and normalisation,
// no dither or pre-emphasis, 0 to 8000 Hz.
void write_tiny_mel_keys(GgufBuilder& b, int32_t num_mels, int32_t hop_length,
                         const std::string& normalize);

}  // namespace talvo::test
