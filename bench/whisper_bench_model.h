// Shared pieces of the whisper benchmarks: a random-weight model with the
// dimensions of whisper-base (6 encoder and 6 decoder layers, d_model 512,
// 8 heads, ffn 2048, 80 mels, 1500 source and 448 target positions, 51865
// tokens), F32 or F16 weights, written without holding the weights in memory.
#pragma once

#include <cstdio>
#include <string>

#include "common/bench_kit.h"
#include "ggml.h"
#include "support/tiny_whisper.h"
#include "talvo.h"

namespace talvo::bench {

inline test::TinyWhisper base_whisper(ggml_type weights, int n_layers = 6) {
    test::TinyWhisper m;
    m.enc_layers = n_layers;
    m.dec_layers = n_layers;
    m.d_model = 512;
    m.n_heads = 8;
    m.ffn_dim = 2048;
    m.n_mels = 80;
    m.n_audio = 1500;
    m.n_text = 448;
    m.matrix_type = weights;
    m.conv_type = weights == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    m.scale = 0.03f;
    return m;
}

// Writes a random-weight model of the description: the test kit's keys and
// catalogue, values streamed by the bench kit (norm weights around 1). False
// with *error when a file cannot be written.
inline bool write_whisper_model(test::TinyWhisper m, const std::string& path, std::string* error) {
    m.shapes_only = true;
    const std::string keys_path = path + ".keys";
    m.write(keys_path);  // keys only
    RandomGguf g;
    const bool copied = g.copy_keys(keys_path, error);
    std::remove(keys_path.c_str());
    if (!copied) return false;
    for (const test::TinyTensor& t : m.tensors()) {
        TensorSpec spec;
        spec.name = t.name;
        spec.type = t.type;
        spec.shape = t.shape;
        spec.scale = m.scale;
        const bool norm = t.name.find("norm") != std::string::npos && t.name.size() > 7 &&
                          t.name.compare(t.name.size() - 7, 7, ".weight") == 0;
        if (norm) spec.offset = 1.0f;
        g.tensors.push_back(spec);
    }
    return g.write(path, 1, error);
}

// A model loaded from a file with one session of `threads` threads.
struct WhisperBenchSession {
    talvo_model* model = nullptr;
    talvo_session* session = nullptr;
    WhisperBenchSession() = default;
    WhisperBenchSession(const WhisperBenchSession&) = delete;
    WhisperBenchSession& operator=(const WhisperBenchSession&) = delete;
    ~WhisperBenchSession() {
        talvo_session_free(session);
        talvo_model_free(model);
    }
    bool load(const std::string& path, int threads) {
        if (talvo_model_load_file(path.c_str(), nullptr, &model) != TALVO_STATUS_OK) return false;
        talvo_session_params sp;
        talvo_session_params_init(&sp);
        sp.n_threads = threads;
        return talvo_session_init(model, &sp, &session) == TALVO_STATUS_OK;
    }
};

}  // namespace talvo::bench
