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
#include "talvo.h"

namespace talvo::encdec {

// One encoder layer: 41 tensor slots.
struct EncoderLayer {
    ggml_tensor* ff1_norm_w = nullptr;
    ggml_tensor* ff1_norm_b = nullptr;
    ggml_tensor* ff1_w1 = nullptr;
    ggml_tensor* ff1_b1 = nullptr;
    ggml_tensor* ff1_w2 = nullptr;
    ggml_tensor* ff1_b2 = nullptr;
    ggml_tensor* attn_norm_w = nullptr;
    ggml_tensor* attn_norm_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;  // emptied by fuse_q_bias
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* pos_w = nullptr;
    ggml_tensor* pos_bias_u = nullptr;
    ggml_tensor* pos_bias_v = nullptr;
    ggml_tensor* conv_norm_w = nullptr;
    ggml_tensor* conv_norm_b = nullptr;
    ggml_tensor* pw1_w = nullptr;
    ggml_tensor* pw1_b = nullptr;
    ggml_tensor* dw_w = nullptr;
    ggml_tensor* dw_b = nullptr;
    ggml_tensor* pw2_w = nullptr;
    ggml_tensor* pw2_b = nullptr;
    ggml_tensor* bn_w = nullptr;
    ggml_tensor* bn_b = nullptr;
    ggml_tensor* bn_mean = nullptr;
    ggml_tensor* bn_var = nullptr;
    ggml_tensor* bn_scale = nullptr;  // folded at load
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* ff2_norm_w = nullptr;
    ggml_tensor* ff2_norm_b = nullptr;
    ggml_tensor* ff2_w1 = nullptr;
    ggml_tensor* ff2_b1 = nullptr;
    ggml_tensor* ff2_w2 = nullptr;
    ggml_tensor* ff2_b2 = nullptr;
    ggml_tensor* out_norm_w = nullptr;
    ggml_tensor* out_norm_b = nullptr;
};

struct EncoderDims {
    int64_t d_model = 0;
    int64_t n_heads = 0;
    int64_t d_ff = 0;
    int64_t conv_kernel = 0;
    int64_t sub_channels = 0;
    int64_t num_mels = 0;
    int64_t subsampling = 0;
    int32_t n_layers = 0;
};

// The matrix, convolution and vector type sets of the family tables.
extern const ggml_type kLinearTypes[11];
extern const ggml_type kConvTypes[2];
extern const ggml_type kVectorTypes[1];

// Checks and binds one tensor through the core's check_tensors; after the
// first failure later calls do nothing.
class Binder {
public:
    Binder(ggml_context* ctx, const char* log_name) : ctx_(ctx), log_name_(log_name) {}
    enum Kind { Linear, Conv, Vector };
    bool operator()(ggml_tensor*& slot, const char* name, Kind kind,
                    std::initializer_list<int64_t> ne);
    bool failed() const { return failed_; }

private:
    ggml_context* ctx_;
    const char* log_name_;
    bool failed_ = false;
};

// Binds the twelve pre-encode tensors and dims.n_layers layers (every bias
// required). 0, or 4 at the first failing tensor.
talvo_status bind_encoder(Binder& bind, const EncoderDims& dims, conformer::PreEncodeWeights& pre,
                          std::vector<EncoderLayer>& layers);

// Folds every layer's batch norm into F32 scale/shift tensors on the last
// backend of the choice. 0 or 7.
talvo_status fuse_batch_norm(std::vector<EncoderLayer>& layers, int64_t d_model,
                             const BackendChoice& choice, const char* log_name,
                             ggml_context** ctx_out, ggml_backend_buffer_t* buffer_out);
// Adds the query bias into both position biases and empties the query-bias
// slot. Returns the number of layers changed; -1 when a layer could not be read.
int fuse_q_bias(std::vector<EncoderLayer>& layers, int64_t d_model);
// F32 copies of the F16 pointwise weights when the primary backend is the CPU.
talvo_status promote_pointwise_weights(std::vector<EncoderLayer>& layers,
                                       const BackendChoice& choice, const char* log_name,
                                       ggml_context** ctx_out, ggml_backend_buffer_t* buffer_out);

// The conformer builder's view of a layer: folded batch norm, no conv layer norm.
conformer::LayerWeights layer_weights(const EncoderLayer& l);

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
