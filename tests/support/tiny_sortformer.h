// Writes tiny sortformer diarizer files at test time, standalone or as keys
// and tensors added under a prefix to another file (a parakeet file with an
// embedded diarizer). Seeded random or zero weights, a per-tensor fill
// callback for hand-set heads, and key or tensor edits for refusal tables.
//
//   TinySortformer m;
//   m.fill = [](const std::string& name, const auto&, std::vector<float>& v) { ... };
//   m.edit_keys = [](GgufBuilder& b) { b.remove("stt.sortformer.frame_hop"); };
//   std::string path = m.write(dir.file("diar.gguf"));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/mel_frontend.h"
#include "support/gguf_builder.h"
#include "support/tiny_parakeet.h"
#include "talvo.h"

namespace talvo::test {

struct TinySortformer {
    enum class Init { Random, Zeros };

    int32_t max_speakers = 2;
    int32_t frame_hop = 1280;
    // Encoder.
    int32_t n_layers = 1;
    int32_t d_model = 16;
    int32_t n_heads = 2;
    int32_t d_ff = 32;
    int32_t conv_kernel = 3;
    int32_t sub_channels = 4;
    int32_t n_mels = 16;
    // Transformer head.
    int32_t tf_layers = 1;
    int32_t tf_d_model = 8;
    int32_t tf_heads = 2;
    int32_t tf_d_ff = 16;
    std::string activation = "relu";
    // Front end.
    std::string window = "hann";
    std::string normalize = "per_feature";
    float pre_emphasis = 0.97f;
    // Streaming defaults.
    int32_t chunk_len = 4;
    int32_t spkcache_len = 12;
    int32_t fifo_len = 4;
    int32_t update_period = 4;

    ggml_type matrix_type = GGML_TYPE_F32;

    Init init = Init::Random;
    bool shapes_only = false;  // tensors() leaves every value list empty
    uint32_t seed = 1;
    float scale = 0.1f;
    std::function<void(const std::string& name, const std::vector<int64_t>& shape,
                       std::vector<float>& values)>
        fill;
    std::function<void(GgufBuilder&)> edit_keys;
    std::function<void(std::vector<TinyTensor>&)> edit_tensors;

    int32_t freq_out() const;
    // The tensors, each named prefix + name (edit_tensors applied).
    std::vector<TinyTensor> tensors(const std::string& prefix = "") const;
    // The stt.sortformer.* keys, and the stt.frontend.* keys when `frontend`.
    void add_keys(GgufBuilder& b, bool frontend = true) const;
    // Keys (edit_keys applied) and tensors under `prefix`.
    void add_to(GgufBuilder& b, const std::string& prefix, bool frontend = true) const;
    // A standalone file ("general.architecture" "sortformer").
    std::string write(const std::string& path) const;
};

// The front-end settings a diarizer written with `m` must end up with: the
// symmetric window whatever the file says, 0-8000 Hz, frames rounded up.
SpectrogramConfig expected_frontend_config(const TinySortformer& m);

// Opens the file and runs the sortformer load entry directly.
talvo_status load_sortformer(const std::string& path, talvo_model** out,
                             const talvo_model_load_params* params = nullptr);

}  // namespace talvo::test
