// Writes tiny granite_speech_nar model files at test time: the encoder blocks
// through the Granite block writer under this family's names, the projector,
// the decoder, a character tokenizer of 16 pieces ("<eos>", "a" .. "o") and the
// optional front-end tensors, with key and tensor edits so each malformed file
// is one table row.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "arch/granite_nar/granite_nar.h"
#include "support/gguf_builder.h"
#include "support/temp_dir.h"
#include "support/tiny_ecapa.h"
#include "support/tiny_granite.h"
#include "support/tiny_parakeet.h"

namespace talvo::test {

extern const GraniteBlockNames kGraniteNarBlockNames;

struct TinyGraniteNar {
    int32_t n_layers = 2;
    GraniteEncoderShape enc;  // intermediate = hidden x feedforward_mult
    int32_t output_dim = 4;
    int32_t bpe_output_dim = 6;
    int32_t bpe_pool_window = 2;
    int32_t bpe_blank_id = -1;  // < 0: key left out
    int32_t context_size = 4;
    std::vector<int32_t> layer_indices;  // empty: key left out ([-1])
    int32_t prj_n_layers = 1;
    int32_t prj_hidden = 8;
    int32_t prj_mlp_ratio = 2;
    int32_t prj_n_heads = 2;
    int32_t block_size = 4;
    int32_t downsample_rate = 2;
    int32_t dec_n_layers = 1;
    int32_t dec_hidden = 16;
    int32_t dec_intermediate = 8;
    int32_t dec_n_heads = 2;
    int32_t dec_n_kv_heads = 1;
    int32_t dec_head_dim = 8;
    int32_t max_position_embeddings = 512;
    float embedding_multiplier = 1.0f;
    float logits_scaling = 1.0f;
    float attention_multiplier = 0.25f;
    float residual_multiplier = 1.0f;
    int32_t num_mels = 4;
    int32_t sample_rate = 16000;
    int32_t n_fft = 64;
    int32_t win_length = 64;
    int32_t hop_length = 32;
    bool with_bank = true;
    bool with_window = true;
    std::vector<std::string> pieces;  // empty: "<eos>", "a" .. "o"
    int32_t eos_id = 0;               // < 0: key left out

    ggml_type matrix_type = GGML_TYPE_F32;
    uint32_t seed = 1;
    float scale = 0.3f;
    bool with_values = true;  // false: shapes only (large benchmark models)
    std::function<void(const std::string& name, std::vector<float>& values)> fill;
    std::function<void(GgufBuilder&)> edit_keys;
    std::function<void(std::vector<TinyTensor>&)> edit_tensors;

    int32_t vocab_size() const;
    int32_t captures() const {
        return layer_indices.empty() ? 1 : static_cast<int32_t>(layer_indices.size());
    }
    void keys(GgufBuilder& b) const;
    std::vector<TinyTensor> tensors() const;
    std::string write(const std::string& path) const;
};

// A tiny granite_speech_nar written to a temporary folder and loaded through
// the C API on the CPU backend.
struct LoadedGraniteNar {
    TempDir dir;
    ModelPtr model;
    explicit LoadedGraniteNar(const TinyGraniteNar& t);
    const granite_nar::GraniteNarModel& m() const {
        return *static_cast<const granite_nar::GraniteNarModel*>(model.get());
    }
};

}  // namespace talvo::test
