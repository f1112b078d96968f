// Writes tiny gigaam model files at test time: RNN-T or CTC head, seeded
// random or hand-set weights, a chosen window and filterbank, tensor types,
// and key or tensor edits for validation tables.
//
//   TinyGigaam m;
//   m.head = "ctc";
//   m.fill = [](const std::string& name, const auto&, std::vector<float>& v) { ... };
//   m.edit_keys = [](GgufBuilder& b) { b.remove("stt.frontend.center"); };
//   std::string path = m.write(dir.file("m.gguf"));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "arch/gigaam/model.h"
#include "ggml.h"
#include "support/gguf_builder.h"
#include "support/tiny_parakeet.h"
#include "talvo.h"

namespace talvo::test {

struct TinyGigaam {
    std::string head = "rnnt";  // "rnnt" or "ctc"
    int32_t n_layers = 1;
    int32_t d_model = 8;
    int32_t n_heads = 2;
    int32_t d_ff = 16;
    int32_t conv_kernel = 3;
    int32_t subs_kernel = 3;
    int32_t num_mels = 8;
    int32_t n_fft = 400;
    int32_t win_length = 400;
    int32_t hop_length = 160;
    int32_t pred_hidden = 4;
    int32_t pred_layers = 1;
    int32_t joint_hidden = 6;
    // Pieces of ids 0 .. V - 2; the blank (V - 1) has none.
    std::vector<std::string> tokens = {
        "\xE2\x96\x81"
        "a",
        "b",
        "\xE2\x96\x81"
        "c",
        "d", "e"};

    // Types of the "any" matrices (Q8_0 only where ne0 is a multiple of 32)
    // and of the convolution kernels.
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;

    // Uniform in [-scale, scale] from `seed`; norm weights 1 + that. The
    // window is a periodic Hann window and the filterbank uniform in [0, 0.02]
    // unless `window` / `filterbank` are given.
    uint32_t seed = 1;
    float scale = 0.3f;
    std::vector<float> window;
    std::vector<float> filterbank;
    std::function<void(const std::string& name, const std::vector<int64_t>& shape,
                       std::vector<float>& values)>
        fill;
    std::function<void(GgufBuilder&)> edit_keys;
    std::function<void(std::vector<TinyTensor>&)> edit_tensors;

    int32_t vocab() const { return static_cast<int32_t>(tokens.size()) + 1; }
    std::vector<TinyTensor> tensors() const;
    std::string write(const std::string& path) const;
};

// Loads through the C API; the model must be freed by the caller.
talvo_status load_gigaam(const std::string& path, talvo_model** out);

// A model written to `path` and loaded, with one session of `threads`
// threads. The single run keeps the CPU backend's own thread count, so the
// model's CPU backend is set to one thread: tiny graphs need no more.
struct LoadedGigaam {
    talvo_model* model = nullptr;
    talvo_session* session = nullptr;
    LoadedGigaam(const TinyGigaam& m, const std::string& path, int32_t threads = 1);
    ~LoadedGigaam();
    LoadedGigaam(const LoadedGigaam&) = delete;
    LoadedGigaam& operator=(const LoadedGigaam&) = delete;
    gigaam::GigaamSession& s() { return static_cast<gigaam::GigaamSession&>(*session); }
    const gigaam::GigaamModel& m() const { return static_cast<const gigaam::GigaamModel&>(*model); }
};

}  // namespace talvo::test
