// The FastConformer encoder the attention encoder-decoder families share: its
// layer record, the binder of the "enc.pre_encode.*" / "enc.blocks.%d.*"
// tensors, the load-time transforms (batch-norm fold, query-bias fusion,
// pointwise promotion) and the whole-utterance encoder graph.
#pragma once

#include <cstdint>
#include <vector>

#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/conformer.h"
#include "graph/conformer_encoder.h"
#include "talvo.h"

namespace talvo::encdec {

// The layer record, binder and batch-norm fold live with the core's conformer
// builders; the names stay reachable here.
using conformer::bind_encoder;
using conformer::Binder;
using conformer::EncoderDims;
using conformer::EncoderLayer;
using conformer::fuse_batch_norm;
using conformer::kConvTypes;
using conformer::kLinearTypes;
using conformer::kVectorTypes;
using conformer::layer_weights;

// Adds the query bias into both position biases and empties the query-bias
// slot. Returns the number of layers changed; -1 when a layer could not be read.
int fuse_q_bias(std::vector<EncoderLayer>& layers, int64_t d_model);
// F32 copies of the F16 pointwise weights when the primary backend is the CPU.
talvo_status promote_pointwise_weights(std::vector<EncoderLayer>& layers,
                                       const BackendChoice& choice, const char* log_name,
                                       ggml_context** ctx_out, ggml_backend_buffer_t* buffer_out);

// What a family sets for its encoder graph.
struct EncoderSpec {
    const char* tag = "";     // messages: "<tag> encoder: ..."
    const char* family = "";  // pre-encode log name
    conformer::ConvFlags flags;
    int32_t flash_kv_type = conformer::kFlashKvAuto;
    bool flash = true;
    // Index of the middle block named as a dump point (negative: none).
    int32_t mid_block = -1;
    // Name of the last block's output (the encoder output before projection).
    const char* final_name = "enc.final";
    ggml_tensor* proj_w = nullptr;  // optional output projection
    ggml_tensor* proj_b = nullptr;
    const char* proj_name = "";
};

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;  // "mel.in" F32 [frames, mels]
    ggml_tensor* pos_in = nullptr;  // "pos_emb.in" F32 [D, 2T - 1] (NULL without layers)
    ggml_tensor* out = nullptr;     // graph output
    ggml_tensor* pre_encode_out = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* mid_out = nullptr;
    ggml_tensor* last_out = nullptr;
    ggml_tensor* final_out = nullptr;  // before the projection
    ggml_tensor* proj_out = nullptr;
    int32_t mid_index = -1;
    int32_t last_index = -1;
    ggml_cgraph* graph = nullptr;
};

inline constexpr size_t kEncoderGraphNodes = 16384;

// The whole-utterance encoder. A refused build returns a record without graph
// (its message already logged).
EncoderGraph build_encoder(ggml_context* ctx, const EncoderSpec& spec, const EncoderDims& dims,
                           const conformer::PreEncodeWeights& pre,
                           const std::vector<EncoderLayer>& layers, int n_mel_frames);

// The relative-position table of a T-frame encoder: row r holds p = T - 1 - r.
void encoder_position_table(std::vector<float>& table, std::vector<float>& inv, int D, int64_t T);

// Frames after subsampling F mel frames by S.
int32_t encoder_length(int32_t F, int32_t S);

}  // namespace talvo::encdec
