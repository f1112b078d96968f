// Shared pieces of the parakeet benchmarks: a random-weight model with the
// dimensions of a 0.6-billion-parameter parakeet (24 layers, d_model 1024,
// 8 heads, d_ff 4096, 128 mels, 8x subsampling), speech-like noise, a wall
// clock and a temp folder that removes itself (the model file is large).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "support/tiny_parakeet.h"

namespace talvo::bench {

inline double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct TempFolder {
    std::filesystem::path path;
    explicit TempFolder(const std::string& prefix) {
        path = std::filesystem::temp_directory_path() / (prefix + std::to_string(now_s()));
        std::filesystem::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
};

// The TDT model description; callers may change the head or style before
// writing it.
inline test::TinyParakeet large_parakeet(int n_layers) {
    test::TinyParakeet m;
    m.n_layers = n_layers;
    m.d_model = 1024;
    m.n_heads = 8;
    m.d_ff = 4096;
    m.conv_kernel = 9;
    m.sub_channels = 256;
    m.n_mels = 128;
    m.pred_hidden = 640;
    m.pred_layers = 2;
    m.joint_hidden = 640;
    m.scale = 0.03f;
    // A vocabulary the size of the real one, so the joint output is realistic.
    m.tokens.clear();
    m.tokens.push_back("<unk>");
    for (int i = 1; i < 1024; ++i) m.tokens.push_back("\xE2\x96\x81t" + std::to_string(i));
    return m;
}

// Speech-like noise: the decoder cost depends on what the random model emits.
inline std::vector<float> make_audio(double seconds, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> v(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = d(rng) + 0.2f * std::sin(static_cast<float>(i) * 0.05f);
    }
    return v;
}

}  // namespace talvo::bench
