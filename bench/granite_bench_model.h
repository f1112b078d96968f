// Shared pieces of the Granite benches: a test-kit model description written
// as a random-weight file of the same keys and shapes, and the floating-point
// operations of one conformer block for the GFLOP/s figures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bench_kit.h"
#include "support/tiny_parakeet.h"

namespace talvo::bench {

// Writes `desc` (a Granite test-kit writer with `with_values`, `tensors()`,
// `edit_tensors` and `write`) to `path` with random weights: norm and
// batch-norm scales around 1, running variances in [0.5, 1.5], side tensors
// in [0, 1]. Returns the weight bytes, or -1 after a message on stderr.
template <typename Desc>
int64_t write_granite_model(Desc desc, const std::string& path) {
    desc.with_values = false;
    const std::vector<test::TinyTensor> list = desc.tensors();
    desc.edit_tensors = [](std::vector<test::TinyTensor>& l) { l.clear(); };
    const std::string keys_path = path + ".keys.gguf";
    desc.write(keys_path);
    RandomGguf model;
    std::string error;
    const bool have_keys = model.copy_keys(keys_path, &error);
    std::filesystem::remove(keys_path);
    if (!have_keys) {
        std::fprintf(stderr, "cannot describe the model: %s\n", error.c_str());
        return -1;
    }
    for (const test::TinyTensor& t : list) {
        TensorSpec spec{t.name, t.type, t.shape};
        const bool norm = t.name.find("norm") != std::string::npos && t.name.ends_with(".weight");
        if (norm || t.name.ends_with("bn.weight")) spec.offset = 1.0f;
        if (t.name.ends_with("running_var")) spec = {t.name, t.type, t.shape, 0.5f, 1.0f};
        if (t.name.starts_with("frontend.")) spec = {t.name, t.type, t.shape, 0.5f, 0.5f};
        model.tensors.push_back(spec);
    }
    if (!model.write(path, 1, &error)) {
        std::fprintf(stderr, "cannot write the model: %s\n", error.c_str());
        return -1;
    }
    return model.weight_bytes();
}

struct GraniteLayerShape {
    double d = 0;           // model width
    double ff = 0;          // feed-forward width
    double inner = 0;       // heads x head width
    double context = 0;     // attention block length
    double conv_width = 0;  // width x convolution expansion
    double kernel = 0;      // depthwise kernel
};

// One block (two feed-forward halves, block-local attention with relative
// positions, the convolution module) over T frames.
inline double granite_layer_flops(const GraniteLayerShape& s, double T) {
    return 8 * T * s.d * s.ff + 2 * T * s.d * 4 * s.inner + 2 * T * (2 * s.context) * s.inner +
           2 * T * s.context * s.inner * 2 + 2 * T * s.d * 2 * s.conv_width +
           2 * T * s.conv_width * s.kernel + 2 * T * s.conv_width * s.d;
}

}  // namespace talvo::bench
