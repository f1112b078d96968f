// The 41-slot FastConformer layer record shared by the families that bind
// "enc.pre_encode.*" / "enc.blocks.%d.*" tensors, its binder, the batch-norm
// fold over its layers and its view as the layer builder's weights.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/conformer.h"
#include "talvo.h"

namespace talvo::conformer {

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
    ggml_tensor* q_b = nullptr;  // a family may fold it into the position biases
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
talvo_status bind_encoder(Binder& bind, const EncoderDims& dims, PreEncodeWeights& pre,
                          std::vector<EncoderLayer>& layers);

// Folds every layer's batch norm into F32 scale/shift tensors on the last
// backend of the choice. 0 or 7.
talvo_status fuse_batch_norm(std::vector<EncoderLayer>& layers, int64_t d_model,
                             const BackendChoice& choice, const char* log_name,
                             ggml_context** ctx_out, ggml_backend_buffer_t* buffer_out);
// The layer builder's view of a layer: folded batch norm, no conv layer norm.
conformer::LayerWeights layer_weights(const EncoderLayer& l);

}  // namespace talvo::conformer
