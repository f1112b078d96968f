// What the SANM encoder families share around the layer builders: binding one
// layer's thirteen tensors, and running a named stack of layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "graph/sanm.h"
#include "talvo.h"

namespace talvo::sanm {

// Binds "<name>.norm_attn.*", ".attn.qkv.*", ".attn.out.*", ".attn.fsmn.weight",
// ".norm_ffn.*" and ".ffn.fc1/fc2.*" in LayerWeights order through the core's
// tensor checks (log_name in the messages). 0, or 4 at the first failure.
talvo_status bind_layer(ggml_context* ctx, const char* name, int64_t d_in, int64_t d_out,
                        int64_t d_ff, int64_t kernel, const char* log_name, LayerWeights& w);

// Runs the layers over x; names "<prefix>.0.out", "<prefix>.<mid>.out" and the
// last layer's "<prefix>.<i>.out", marks them for dumps and returns them
// through first, middle and last. NULL when a layer fails.
ggml_tensor* layer_stack(ggml_context* ctx, ggml_tensor* x, const std::vector<LayerWeights>& layers,
                         const Options& opt, const char* prefix, size_t mid, ggml_tensor** first,
                         ggml_tensor** middle, ggml_tensor** last);

}  // namespace talvo::sanm
