// Shared pieces of the parakeet benchmarks: a random-weight model with the
// dimensions of a 0.6-billion-parameter parakeet (24 layers, d_model 1024,
// 8 heads, d_ff 4096, 128 mels, 8x subsampling), written without holding it
// in memory, and speech-like noise.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/bench_kit.h"
#include "parakeet_flops.h"
#include "support/tiny_parakeet.h"

namespace talvo::bench {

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

// Writes `desc` (plus the `extra` tensors, e.g. an embedded network) with random weights in
// [-scale, scale] (batch-norm variances in [0.5, 1.5]), after `edit` (when set) changed the
// specs; returns the weight bytes, or -1 with a message on stderr. The keys and the tensor list
// come from the test kit's writer run with one layer (its edit hooks see that one layer); the
// encoder block is repeated n_layers times here, so the whole model is never in memory.
inline int64_t write_parakeet(const test::TinyParakeet& desc, const std::string& path,
                              uint32_t seed = 1, const std::vector<TensorSpec>& extra = {},
                              const std::function<void(std::vector<TensorSpec>&)>& edit = {}) {
    test::TinyParakeet one = desc;
    one.n_layers = 1;
    one.init = test::TinyParakeet::Init::Zeros;
    one.fill = nullptr;
    std::vector<test::TinyTensor> list;
    one.edit_tensors = [&](std::vector<test::TinyTensor>& l) {
        if (desc.edit_tensors) desc.edit_tensors(l);
        for (test::TinyTensor& t : l) {
            t.values.clear();
            t.values.shrink_to_fit();
        }
        list = std::move(l);
        l.clear();
    };
    const std::string keys_path = path + ".keys.gguf";
    RandomGguf model;
    std::string error;
    try {
        one.write(keys_path);
    } catch (const std::exception& e) {
        error = e.what();
    }
    const bool have_keys = error.empty() && model.copy_keys(keys_path, &error);
    std::error_code ec;
    std::filesystem::remove(keys_path, ec);
    if (!have_keys) {
        std::fprintf(stderr, "cannot describe the model: %s\n", error.c_str());
        return -1;
    }
    gguf_set_val_u32(model.keys(), "stt.parakeet.encoder.n_layers",
                     static_cast<uint32_t>(desc.n_layers));

    const std::string block = "enc.blocks.0.";
    auto spec = [&](const test::TinyTensor& t, const std::string& name) {
        TensorSpec s{name, t.type, t.shape, desc.scale, 0.0f};
        if (name.find("running_var") != std::string::npos) s = {name, t.type, t.shape, 0.5f, 1.0f};
        model.tensors.push_back(std::move(s));
    };
    bool blocks_done = false;
    for (const test::TinyTensor& t : list) {
        if (t.name.rfind(block, 0) != 0) {
            spec(t, t.name);
        } else if (!blocks_done) {
            blocks_done = true;
            for (int il = 0; il < desc.n_layers; ++il) {
                const std::string prefix = "enc.blocks." + std::to_string(il) + ".";
                for (const test::TinyTensor& b : list) {
                    if (b.name.rfind(block, 0) == 0) spec(b, prefix + b.name.substr(block.size()));
                }
            }
        }
    }
    model.tensors.insert(model.tensors.end(), extra.begin(), extra.end());
    if (edit) edit(model.tensors);
    if (!model.write(path, seed, &error)) {
        std::fprintf(stderr, "cannot write the model: %s\n", error.c_str());
        return -1;
    }
    return model.weight_bytes();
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
