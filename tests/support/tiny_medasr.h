// Writes tiny medasr model files at test time: seeded random or hand-set
// weights, batch-norm statistics, a chosen window and filterbank, tensor types,
// and key or tensor edits for validation tables.
//
//   TinyMedasr m;
//   m.fill = [](const std::string& name, const auto&, std::vector<float>& v) { ... };
//   m.edit_keys = [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); };
//   std::string path = m.write(dir.file("m.gguf"));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "arch/medasr/model.h"
#include "ggml.h"
#include "support/gguf_builder.h"
#include "support/tiny_parakeet.h"
#include "talvo.h"

namespace talvo::test {

struct TinyMedasr {
    int32_t n_layers = 1;
    int32_t hidden = 8;
    int32_t n_heads = 2;
    int32_t intermediate = 16;
    int32_t conv_kernel = 3;
    int32_t sub_kernel = 3;
    int32_t sub_channels = 8;
    int32_t num_mels = 8;
    int32_t n_fft = 512;
    int32_t win_length = 400;
    int32_t hop_length = 160;
    int32_t max_pos_emb = 4096;
    float rope_theta = 10000.0f;
    float conv_w0 = 1.0f, conv_w1 = 1.0f, ff_w0 = 1.0f, ff_w1 = 0.5f;
    float layer_norm_eps = 1e-5f;
    int32_t blank_id = 0;
    // Pieces by id; ids 1 to 3 are control pieces the decoder never emits.
    std::vector<std::string> tokens = {"<pad>",
                                       "<s>",
                                       "</s>",
                                       "<unk>",
                                       "\xE2\x96\x81"
                                       "a",
                                       "b",
                                       "\xE2\x96\x81"
                                       "c",
                                       "d"};

    // Types of the "any" matrices (quantised only where ne0 is a multiple of
    // the block size) and of the convolution kernels.
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;

    // Uniform in [-scale, scale] from `seed`; norm weights and batch-norm
    // gamma 1 + that, variances 0.5 + |that|. The window is a symmetric Hann
    // window and the filterbank uniform in [0, 0.02] unless given (the
    // filterbank as stored: n_fft/2+1 rows of num_mels values).
    uint32_t seed = 1;
    float scale = 0.3f;
    std::vector<float> window;
    std::vector<float> filterbank;
    std::function<void(const std::string& name, const std::vector<int64_t>& shape,
                       std::vector<float>& values)>
        fill;
    std::function<void(GgufBuilder&)> edit_keys;
    std::function<void(std::vector<TinyTensor>&)> edit_tensors;

    int32_t vocab() const { return static_cast<int32_t>(tokens.size()); }
    std::vector<TinyTensor> tensors() const;
    std::string write(const std::string& path) const;
};

// Loads through the C API; the model must be freed by the caller.
talvo_status load_medasr(const std::string& path, talvo_model** out);

// A model written to `path` and loaded, with one session of `threads`
// threads; the model's CPU backend is set to one thread (the single run keeps
// the backend's own count).
struct LoadedMedasr {
    talvo_model* model = nullptr;
    talvo_session* session = nullptr;
    LoadedMedasr(const TinyMedasr& m, const std::string& path, int32_t threads = 1);
    ~LoadedMedasr();
    LoadedMedasr(const LoadedMedasr&) = delete;
    LoadedMedasr& operator=(const LoadedMedasr&) = delete;
    medasr::MedAsrSession& s() { return static_cast<medasr::MedAsrSession&>(*session); }
    const medasr::MedAsrModel& m() const { return static_cast<const medasr::MedAsrModel&>(*model); }
};

}  // namespace talvo::test
