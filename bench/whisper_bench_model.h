// Shared pieces of the whisper benchmarks: a random-weight model with the
// dimensions of whisper-base (6 encoder and 6 decoder layers, d_model 512,
// 8 heads, ffn 2048, 80 mels, 1500 source and 448 target positions, 51865
// tokens), F32 or F16 weights.
#pragma once

#include "common/bench_kit.h"
#include "ggml.h"
#include "support/tiny_whisper.h"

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

}  // namespace talvo::bench
