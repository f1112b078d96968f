// moonshine encoder graph: the convolution stem over raw samples and the
// rotary transformer layers.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moonshine/model.h"
#include "ggml.h"

namespace talvo::moonshine {

// Frames after each stem convolution (no padding); all 0 when too short.
struct StemLengths {
    int64_t l1 = 0, l2 = 0, t_enc = 0;
};
StemLengths stem_lengths(const Hparams& hp, int64_t n_samples);

struct EncoderGraph {
    ggml_tensor* audio_in = nullptr;  // "enc.audio.in" F32 [n_samples]
    ggml_tensor* pos_ids = nullptr;   // "enc.pos_ids" I32 [T_enc], 0..T_enc-1
    ggml_tensor* final = nullptr;     // "enc.final" [d, T_enc]
    ggml_tensor* conv1_out = nullptr;
    ggml_tensor* groupnorm_out = nullptr;
    ggml_tensor* conv2_out = nullptr;
    ggml_tensor* conv3_out = nullptr;
    std::vector<ggml_tensor*> block_out;
    ggml_cgraph* graph = nullptr;
    int32_t T_enc = 0;
};

// Null graph after one level-3 line for bad arguments or too short an input.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int n_samples, bool flash);

}  // namespace talvo::moonshine
