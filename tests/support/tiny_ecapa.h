// A tiny ecapa_tdnn language-identification model with seeded random weights,
// and a plain double-precision reference of the network from log-mel frames
// on (direct dilated convolutions with reflect padding, no im2col, no gathers).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_builder.h"
#include "support/tiny_model.h"
#include "talvo.h"

namespace talvo::test {

struct TinyEcapaOptions {
    int M = 8;   // mel bands
    int C = 32;  // block channels (Res2 chunk width C / 8)
    int S = 8;   // SE bottleneck
    int A = 32;  // attention channels
    int E = 32;  // embedding
    int D = 32;  // classifier hidden
    std::array<int, 5> k = {5, 3, 3, 3, 1};
    std::array<int, 5> d = {1, 2, 3, 4, 1};
    int n_fft = 64;
    int win_length = 48;
    int hop_length = 16;
    float leaky_slope = 0.1f;
    float asp_eps = 1e-12f;
    // Type of the [in, out] matrices. With Q8_0, matrices whose rows cannot
    // be split into 32-value blocks stay F32.
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;  // first convolution and Res2 kernels
    std::map<std::string, ggml_type> type_override;
    std::set<std::string> omit;  // tensors left out of the file
    uint32_t seed = 7;
};

struct TinyEcapa {
    TinyEcapaOptions opt;
    std::vector<std::string> codes;
    // Weights as the engine holds them after loading (F16 rounding, Q8_0
    // dequantised and rounded to F16), keyed by tensor name.
    std::map<std::string, std::vector<float>> values;
    std::map<std::string, std::vector<uint8_t>> file_bytes;  // payloads as written
    std::map<std::string, ggml_type> file_types;
    int n_q8_0 = 0;  // tensors stored as Q8_0

    const std::vector<float>& v(const std::string& name) const { return values.at(name); }
};

// Writes every key and tensor of the model into the builder.
TinyEcapa add_tiny_ecapa(GgufBuilder& b, const TinyEcapaOptions& opt = {});

// Raw logits of the network for T frame-major mel frames (T rows of M values).
std::vector<double> ecapa_reference(const TinyEcapa& m, const std::vector<float>& mel_frames,
                                    int T);

// A deterministic test recording: two tones plus seeded noise.
std::vector<float> ecapa_test_signal(size_t n, uint32_t seed);

}  // namespace talvo::test
