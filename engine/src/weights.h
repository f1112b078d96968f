// Weight tensors: validation against the expected type and shape, reading
// their bytes from the model file, host-side float tables, and the F32 copy of
// pointwise-convolution weights for the CPU backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "talvo.h"

struct gguf_context;

namespace talvo {

struct BackendChoice;
struct LoadContext;

// The named tensor of the weight context when its type is one of `allowed`
// and its shape matches `expected_ne` (1 to 4 sizes; missing trailing
// dimensions must be 1). Otherwise NULL after one level-3 message.
ggml_tensor* check_tensors(ggml_context* weights, const char* name, const ggml_type* allowed,
                           size_t n_allowed, const int64_t* expected_ne, size_t n_expected,
                           const char* log_name);

// Reads every tensor of the weight context from the model file at ctx->path
// into its backend buffer. 0, or 4 after a level-3 message.
talvo_status load_tensor_data(const LoadContext* ctx, const gguf_context* gguf,
                              ggml_context* weights, const char* log_name);

// Reads an F32 tensor of the model file into host memory (expected_count 0
// accepts any size). Returns 0 stored, 1 absent (silently), 2 not F32, 3 bad
// size, 4 I/O failure; `out` is empty unless 0 is returned.
int load_f32_side_tensor(const gguf_context* gguf, const LoadContext* ctx, const char* name,
                         size_t expected_count, const char* log_name, std::vector<float>& out);

// (address of the model's tensor pointer, F16 source tensor)
using ConvPwPromotion = std::pair<ggml_tensor**, ggml_tensor*>;

// On a CPU primary backend, copies the F16 sources as F32 tensors into a new
// context and weights buffer and points the model's pointers at them. The
// caller owns *ctx_out and *buffer_out afterwards. Entries whose source is not
// an allocated F16 tensor keep their pointer. Returns 0, or 7 when the context
// or buffer cannot be made (nothing is changed then).
talvo_status promote_conv_pw_f32(const BackendChoice& choice,
                                 const std::vector<ConvPwPromotion>& list, const char* log_name,
                                 ggml_context** ctx_out, ggml_backend_buffer_t* buffer_out);

}  // namespace talvo
