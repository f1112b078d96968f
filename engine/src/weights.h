// Weight tensors: validation against the expected type and shape, reading
// their bytes from the model file, host-side float tables, and the load-time
// transforms: batch-norm folding and F32 copies of F16 or BF16 weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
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

// The type sets of most tensor catalogues: F32 only; F32 or F16 (kernels
// read by convolutions); any type a matrix product reads (F32, F16, BF16 and
// the quantised Q4_0 .. Q8_0, Q4_K .. Q6_K).
enum class TensorTypes { f32, f32_f16, any_matrix };

// 0 when the tensor's type is one of TensorTypes::any_matrix (tables that
// are looked up by row and multiplied, like token embeddings, whose shape the
// family checks itself); otherwise 4 after "<log_name>: tensor "<name>" type
// mismatch: expected a matrix type, got <type>". 1 for a NULL tensor.
talvo_status check_matrix_type(const ggml_tensor* t, const char* log_name);

// Binds catalogue tensors through check_tensors; after the first failure it
// binds nothing more and `ok` stays false.
struct TensorBinder {
    ggml_context* ctx = nullptr;
    const char* log_name = nullptr;
    bool ok = true;

    void operator()(ggml_tensor*& slot, const std::string& name, TensorTypes types,
                    std::initializer_list<int64_t> shape);
};

struct GgufDeleter {
    void operator()(gguf_context* g) const;
};
using GgufHandle = std::unique_ptr<gguf_context, GgufDeleter>;

// Opens the model file at `path` a second time without its data, creating its
// tensors in a new `*weight_ctx` for binding and placement. NULL after
// "<log_name>: failed to reopen "<path>" for tensor data".
GgufHandle reopen_for_tensor_data(const std::string& path, const char* log_name,
                                  ggml_context** weight_ctx);

// Reads every tensor of the weight context from the model file at ctx->path
// into its backend buffer. 0, or 4 after a level-3 message.
talvo_status load_tensor_data(const LoadContext* ctx, const gguf_context* gguf,
                              ggml_context* weights, const char* log_name);

// The placement steps every GGUF family loader shares: selects the backend
// for the load parameters (automatic and no device without them), stores the
// primary backend's name, allocates the weight context on the primary backend
// as a weights buffer and reads the tensor data from `file`. 0, the status of
// select_backend or load_tensor_data, or 7 after "<log_name>:
// ggml_backend_alloc_ctx_tensors failed". The caller owns what it got.
talvo_status place_weights(const LoadContext* ctx, const gguf_context* file,
                           const talvo_model_load_params* params, const char* log_name,
                           ggml_context* weights, BackendChoice& choice,
                           ggml_backend_buffer_t& buffer, std::string& backend_name);

// Reads an F32 tensor of the model file into host memory (expected_count 0
// accepts any size). Returns 0 stored, 1 absent (silently), 2 not F32, 3 bad
// size, 4 I/O failure; `out` is empty unless 0 is returned.
int load_f32_side_tensor(const gguf_context* gguf, const LoadContext* ctx, const char* name,
                         size_t expected_count, const char* log_name, std::vector<float>& out);

// Host copy of a tensor's values as floats, converting F16 and BF16. False
// (and `out` emptied) for another type or a tensor without storage.
bool read_tensor_f32(const ggml_tensor* t, std::vector<float>& out);

// Per channel, in single precision: scale = gamma / sqrt(var + eps) and
// shift = beta - mean * scale (one fused multiply-add).
void batch_norm_scale_shift(const float* gamma, const float* beta, const float* mean,
                            const float* var, size_t n, float eps, float* scale, float* shift);

// One batch norm to fold: its four source tensors (F32, F16 or BF16, each of
// the fold's channel count) and the model slots that receive the new F32
// scale and shift tensors, named as given (empty: unnamed).
struct BatchNormFold {
    const ggml_tensor* gamma = nullptr;
    const ggml_tensor* beta = nullptr;
    const ggml_tensor* mean = nullptr;
    const ggml_tensor* var = nullptr;
    ggml_tensor** scale_slot = nullptr;
    ggml_tensor** shift_slot = nullptr;
    std::string scale_name;
    std::string shift_name;
};

// Folds every entry into new F32 tensors of `channels` values held in one new
// context and one weights buffer of `backend` (families pass the last backend
// of their list, the CPU backend). All or nothing: on success every slot points
// at its folded tensor and the caller owns *ctx_out and *buffer_out; on failure
// no slot, context or buffer is changed. An empty list does nothing. Returns 0;
// 1 for a missing backend or output pointer; 4 after "<log_name>: batch-norm
// tensor ..." when a source is missing, of another type or size; 7 when the
// context or buffer cannot be made (the buffer after "<log_name>: batch-norm
// fold allocation failed").
talvo_status fold_batch_norm(const std::vector<BatchNormFold>& list, int64_t channels,
                             ggml_backend_t backend, const char* log_name, ggml_context** ctx_out,
                             ggml_backend_buffer_t* buffer_out, float eps = 1e-5f);

// (address of the model's tensor pointer, source tensor)
using WeightPromotion = std::pair<ggml_tensor**, ggml_tensor*>;
using ConvPwPromotion = WeightPromotion;

// Which primary backends a promotion runs on.
enum class PromoteOn { cpu_backend, any_backend };

// The family's texts of a promotion; a null text is not logged.
struct PromotionMessages {
    const char* alloc_failed = nullptr;   // level 3, the buffer cannot be made
    const char* no_conversion = nullptr;  // level 2, ggml cannot convert the type
    const char* promoted = nullptr;       // level 1, a format with one %zu: the count
};

// Copies the sources of type `from` (F16 or BF16) as F32 tensors of the same
// shape and name into a new context and weights buffer of the primary backend
// and points the slots at them. Runs when `when` allows the primary backend's
// kind (cpu_backend: DEVICE_KIND_CPU only) and a primary exists; entries whose
// source is not an allocated tensor of type `from` keep their pointer. Every
// copy is made before any pointer moves, so a failure part-way (an exception
// is passed on) leaves every slot as it was. The caller owns *ctx_out and
// *buffer_out after a promotion. Returns 0 (also when nothing was promoted, or
// ggml has no conversion for the type), 1 without output pointers, or 7 when
// the context or buffer cannot be made.
talvo_status promote_to_f32(const BackendChoice& choice, const std::vector<WeightPromotion>& list,
                            ggml_type from, PromoteOn when, const PromotionMessages& messages,
                            ggml_context** ctx_out, ggml_backend_buffer_t* buffer_out);

// F16 pointwise-convolution weights as F32 on a CPU primary backend, with the
// messages "<log_name>: promoted %zu conv pointwise weights from F16 → F32 for
// CPU backend" and "<log_name>: conv_pw f32 promotion buffer alloc failed".
talvo_status promote_conv_pw_f32(const BackendChoice& choice,
                                 const std::vector<ConvPwPromotion>& list, const char* log_name,
                                 ggml_context** ctx_out, ggml_backend_buffer_t* buffer_out);

// Test seam: a positive n makes the n-th tensor conversion of every later
// promotion throw std::bad_alloc; 0 turns it off.
void set_promotion_fault_for_test(int n);

}  // namespace talvo
