/*
 * Checks a model's weight tensors, fills them from the model file and builds the tensors derived
 * at load time. check_tensors is the validator behind TensorBinder. place_weights picks a backend,
 * allocates the weight context on it and hands off to load_tensor_data, which seeks to each
 * tensor's file position and uploads it through one reused host staging vector. fold_batch_norm
 * and promote_to_f32 build new tensors in a private context and weights buffer held by
 * OwnedTensors. They write all the data before repointing the caller's slots and releasing
 * ownership, so an early return or exception frees the new storage and leaves the model unchanged.
 */
#include "weights.h"

#include <sys/types.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "arch.h"
#include "backend.h"
#include "ggml-alloc.h"
#include "gguf.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo {
namespace {

// Cap on the characters of the allowed-type list in a type-mismatch message; a longer list is cut
// to this length.
constexpr size_t kMaxTypeListChars = 191;

// Deleter for File; unique_ptr calls it only for a non-null handle, so a failed fopen needs no
// extra check before the File goes out of scope.
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// Lets null names and log prefixes go into %s formats and std::string as empty text.
const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

// Data offset plus the tensor's offset, as a file position; false when it
// cannot be one.
bool tensor_file_offset(const gguf_context* gguf, int64_t id, off_t& out) {
    const size_t base = gguf_get_data_offset(gguf);
    const size_t rel = gguf_get_tensor_offset(gguf, id);
    // Both offsets are size_t, so the sum is refused if it would wrap: a base near SIZE_MAX plus
    // any large tensor offset fails here instead of seeking to a small wrapped position.
    if (rel > std::numeric_limits<size_t>::max() - base) return false;
    const size_t pos = base + rel;
    // off_t is signed, so a sum above its maximum would turn negative when cast.
    if (pos > static_cast<size_t>(std::numeric_limits<off_t>::max())) return false;
    out = static_cast<off_t>(pos);
    return true;
}

// fseeko takes an off_t, which can reach file positions that the long offset of fseek may not;
// false on an unrepresentable offset or a failed seek.
bool seek_to(std::FILE* f, const gguf_context* gguf, int64_t id) {
    off_t pos = 0;
    return tensor_file_offset(gguf, id, pos) && fseeko(f, pos, SEEK_SET) == 0;
}

}  // namespace

// Checks run in the order presence, type, shape and stop at the first failure, so a rejected
// tensor logs exactly one message.
ggml_tensor* check_tensors(ggml_context* weights, const char* name, const ggml_type* allowed,
                           size_t n_allowed, const int64_t* expected_ne, size_t n_expected,
                           const char* log_name) {
    log_name = or_empty(log_name);
    name = or_empty(name);
    ggml_tensor* t = weights != nullptr ? ggml_get_tensor(weights, name) : nullptr;
    if (t == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: missing tensor \"%s\"", log_name, name);
        return nullptr;
    }

    // A null type list counts as empty, so no type matches and the message shows an empty set.
    if (allowed == nullptr) n_allowed = 0;
    bool type_ok = false;
    for (size_t i = 0; i < n_allowed; ++i) type_ok = type_ok || allowed[i] == t->type;
    if (!type_ok) {
        std::string types;
        for (size_t i = 0; i < n_allowed; ++i) {
            if (i > 0) types += ',';
            types += or_empty(ggml_type_name(allowed[i]));
        }
        if (types.size() > kMaxTypeListChars) types.resize(kMaxTypeListChars);
        log_printf(TALVO_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s",
                   log_name, name, types.c_str(), or_empty(ggml_type_name(t->type)));
        return nullptr;
    }

    // The shape list must be non-null and hold 1 to GGML_MAX_DIMS sizes; since this runs after the
    // type check, a wrong-typed tensor reports its type first.
    if (n_expected == 0 || n_expected > GGML_MAX_DIMS || expected_ne == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", log_name, n_expected,
                   name);
        return nullptr;
    }
    // Example: expected {4096, 32000} compares ne[0] and ne[1], then the next loop requires every
    // later dimension to be 1, so a 4096x32000x2 tensor is refused as rank too high.
    for (size_t d = 0; d < n_expected; ++d) {
        if (t->ne[d] != expected_ne[d]) {
            log_printf(TALVO_LOG_ERROR,
                       "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld",
                       log_name, name, d, static_cast<long long>(expected_ne[d]),
                       static_cast<long long>(t->ne[d]));
            return nullptr;
        }
    }
    for (size_t d = n_expected; d < GGML_MAX_DIMS; ++d) {
        if (t->ne[d] != 1) {
            log_printf(TALVO_LOG_ERROR,
                       "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)",
                       log_name, name, d, static_cast<long long>(t->ne[d]));
            return nullptr;
        }
    }
    return t;
}

namespace {

// Types accepted for matrix-product weights; TensorBinder's any_matrix and check_matrix_type both
// read this list.
const ggml_type kMatrix[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

}  // namespace

// Checks only the type, not the shape or whether the tensor is in a context; a null tensor returns
// the invalid-argument status without a message.
talvo_status check_matrix_type(const ggml_tensor* t, const char* log_name) {
    if (t == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    for (ggml_type type : kMatrix) {
        if (t->type == type) return TALVO_STATUS_OK;
    }
    log_printf(TALVO_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected a matrix type, got %s",
               or_empty(log_name), t->name, or_empty(ggml_type_name(t->type)));
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

void TensorBinder::operator()(ggml_tensor*& slot, const std::string& name, TensorTypes types,
                              std::initializer_list<int64_t> shape) {
    // Static arrays keep the pointer handed to check_tensors valid; TensorTypes::f32 uses kF32
    // through the defaults below.
    static const ggml_type kF32[] = {GGML_TYPE_F32};
    static const ggml_type kF32F16[] = {GGML_TYPE_F32, GGML_TYPE_F16};
    // After a failed bind, later calls leave their slots untouched, so a catalogue can bind
    // everything and test ok once at the end.
    if (!ok) return;
    const ggml_type* allowed = kF32;
    size_t n = 1;
    if (types == TensorTypes::f32_f16) {
        allowed = kF32F16;
        n = 2;
    } else if (types == TensorTypes::any_matrix) {
        allowed = kMatrix;
        n = sizeof kMatrix / sizeof kMatrix[0];
    }
    // The shape list's begin and size become expected_ne and n_expected, so an empty list is
    // refused by check_tensors.
    slot = check_tensors(ctx, name.c_str(), allowed, n, shape.begin(), shape.size(), log_name);
    // On failure the slot itself is overwritten with NULL.
    ok = slot != nullptr;
}

talvo_status place_weights(const LoadContext* ctx, const gguf_context* file,
                           const talvo_model_load_params* params, const char* log_name,
                           ggml_context* weights, BackendChoice& choice,
                           ggml_backend_buffer_t& buffer, std::string& backend_name) {
    // Without params the request stays automatic and no device is named.
    int32_t request = TALVO_BACKEND_AUTO;
    ggml_backend_dev_t device = nullptr;
    if (params != nullptr) {
        // The field's bytes are copied into an int32_t, so whatever value it holds goes to
        // select_backend without conversion.
        std::memcpy(&request, &params->backend, sizeof request);
        device = params->device;
    }
    talvo_status st = select_backend(request, device, log_name, choice);
    if (st != TALVO_STATUS_OK) return st;
    const char* name = ggml_backend_name(choice.primary);
    backend_name = name != nullptr ? name : "";

    // Gives every tensor of the weight context storage in one buffer on the primary backend;
    // load_tensor_data refuses any tensor left without a buffer.
    buffer = ggml_backend_alloc_ctx_tensors(weights, choice.primary);
    if (buffer == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed",
                   or_empty(log_name));
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // On a read failure, choice, backend_name and buffer are already set, and the caller owns and
    // frees them.
    return load_tensor_data(ctx, file, weights, log_name);
}

void GgufDeleter::operator()(gguf_context* g) const { gguf_free(g); }

GgufHandle reopen_for_tensor_data(const std::string& path, const char* log_name,
                                  ggml_context** weight_ctx) {
    gguf_init_params gp{};
    // With no_alloc, gguf creates only tensor headers in the new context; their data is read later
    // by load_tensor_data, once the context has been placed on a backend.
    gp.no_alloc = true;
    gp.ctx = weight_ctx;
    GgufHandle file(gguf_init_from_file(path.c_str(), gp));
    if (!file) {
        log_printf(TALVO_LOG_ERROR, "%s: failed to reopen \"%s\" for tensor data",
                   or_empty(log_name), path.c_str());
    }
    return file;
}

talvo_status load_tensor_data(const LoadContext* ctx, const gguf_context* gguf,
                              ggml_context* weights, const char* log_name) {
    log_name = or_empty(log_name);
    if (ctx == nullptr || gguf == nullptr || weights == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: failed to reopen %s for tensor data", log_name,
                   ctx != nullptr ? ctx->path.c_str() : "(null)");
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The file is opened again by path; File closes it on every return below.
    File f(std::fopen(ctx->path.c_str(), "rb"));
    if (!f) {
        log_printf(TALVO_LOG_ERROR, "%s: failed to reopen %s for tensor data", log_name,
                   ctx->path.c_str());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    // One host vector reused for all tensors: it only grows, so it is reallocated only when a
    // larger tensor than any before comes up.
    std::vector<uint8_t> staging;
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr;
         t = ggml_get_next_tensor(weights, t)) {
        // Tensors are matched by name, so the weight context may list them in any order, and each
        // is read from its own offset.
        const int64_t id = gguf_find_tensor(gguf, t->name);
        if (id < 0) {
            log_printf(TALVO_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", log_name, t->name);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        if (!seek_to(f.get(), gguf, id)) {
            log_printf(TALVO_LOG_ERROR, "%s: seek failed for tensor \"%s\"", log_name, t->name);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        // n is the tensor's byte size in its own type, quantised or not; exactly that many bytes
        // are read from its offset.
        const size_t n = ggml_nbytes(t);
        if (staging.size() < n) staging.resize(n);
        if (std::fread(staging.data(), 1, n, f.get()) != n) {
            log_printf(TALVO_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", log_name,
                       t->name, n);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        // ggml aborts on a tensor without storage; report it instead.
        if (t->buffer == nullptr) {
            log_printf(TALVO_LOG_ERROR, "%s: tensor \"%s\" has no backend buffer", log_name,
                       t->name);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        // Copies from host staging into the tensor's backend buffer, whether that lives on the
        // host or a device.
        ggml_backend_tensor_set(t, staging.data(), 0, n);
    }
    return TALVO_STATUS_OK;
}

int load_f32_side_tensor(const gguf_context* gguf, const LoadContext* ctx, const char* name,
                         size_t expected_count, const char* log_name, std::vector<float>& out) {
    // Emptied first so that every failure, including absence, leaves out empty.
    out.clear();
    log_name = or_empty(log_name);
    if (gguf == nullptr || name == nullptr) return 1;
    const int64_t id = gguf_find_tensor(gguf, name);
    // An absent tensor is optional: status 1 and no message.
    if (id < 0) return 1;

    const ggml_type type = gguf_get_tensor_type(gguf, id);
    if (type != GGML_TYPE_F32) {
        log_printf(TALVO_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", log_name,
                   name, static_cast<int>(type), static_cast<int>(GGML_TYPE_F32));
        return 2;
    }
    const size_t bytes = gguf_get_tensor_size(gguf, id);
    // Zero bytes, or a count that is not a whole number of floats, is refused; 10 bytes, for
    // example, would be 2.5 floats.
    if (bytes == 0 || bytes % sizeof(float) != 0) {
        log_printf(TALVO_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)",
                   log_name, name, bytes, sizeof(float));
        return 3;
    }
    const size_t count = bytes / sizeof(float);
    // Example: expected_count 80 with a 256-byte tensor gives 64 elements and status 3;
    // expected_count 0 skips this check.
    if (expected_count != 0 && expected_count != count) {
        log_printf(TALVO_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", log_name,
                   name, count, expected_count);
        return 3;
    }

    const char* path = ctx != nullptr ? ctx->path.c_str() : "(null)";
    // Opened only when a context exists; without one, path is the text "(null)" for the message.
    File f(ctx != nullptr ? std::fopen(path, "rb") : nullptr);
    if (!f) {
        log_printf(TALVO_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", log_name, path,
                   name);
        return 4;
    }
    if (!seek_to(f.get(), gguf, id)) {
        log_printf(TALVO_LOG_ERROR, "%s: seek failed for tensor \"%s\"", log_name, name);
        return 4;
    }
    // File bytes go straight into the float vector, so they are taken in the host's float layout.
    out.resize(count);
    const size_t got = std::fread(out.data(), 1, bytes, f.get());
    if (got != bytes) {
        // A short read must not leave partial values, keeping out empty on every nonzero return.
        out.clear();
        log_printf(TALVO_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)",
                   log_name, name, got, bytes);
        return 4;
    }
    return 0;
}

bool read_tensor_f32(const ggml_tensor* t, std::vector<float>& out) {
    out.clear();
    // Backend get reads from the tensor's buffer, so a tensor with no storage is refused here.
    if (t == nullptr || t->buffer == nullptr) return false;
    const int64_t n = ggml_nelements(t);
    switch (t->type) {
        case GGML_TYPE_F32:
            out.resize(static_cast<size_t>(n));
            ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
            return true;
        case GGML_TYPE_F16:
        case GGML_TYPE_BF16: {
            // F16 and BF16 take two steps: the raw bytes are fetched first, then ggml's per-type
            // to_float converts all n elements on the host in one call.
            const ggml_type_traits* traits = ggml_get_type_traits(t->type);
            if (traits == nullptr || traits->to_float == nullptr) return false;
            std::vector<uint8_t> raw(ggml_nbytes(t));
            ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
            out.resize(static_cast<size_t>(n));
            traits->to_float(raw.data(), out.data(), n);
            return true;
        }
        default:
            return false;
    }
}

void batch_norm_scale_shift(const float* gamma, const float* beta, const float* mean,
                            const float* var, size_t n, float eps, float* scale, float* shift) {
    for (size_t c = 0; c < n; ++c) {
        // Example with eps taken as 0: gamma 2 and var 4 give scale 2 / 2 = 1; with mean 3 and
        // beta 1, shift = 1 - 3 * 1 = -2.
        scale[c] = gamma[c] / std::sqrt(var[c] + eps);
        // fmaf computes beta + (-mean) * scale with a single rounding.
        shift[c] = std::fmaf(-mean[c], scale[c], beta[c]);
    }
}

namespace {

// A context and buffer that are freed unless released to the caller.
struct OwnedTensors {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    // Frees whatever is still held, so any return or exception after allocation leaves nothing
    // behind.
    ~OwnedTensors() {
        safe_buffer_free(buffer);
        if (ctx != nullptr) ggml_free(ctx);
    }
    // Hands both objects to the caller and nulls the members so the destructor frees nothing;
    // callers release only after every slot has been repointed.
    void release_to(ggml_context** ctx_out, ggml_backend_buffer_t* buffer_out) {
        *ctx_out = ctx;
        *buffer_out = buffer;
        ctx = nullptr;
        buffer = nullptr;
    }
};

// The first reason a batch-norm source cannot be folded, tested in this order, or nullptr when it
// is usable; the text completes a log line after the tensor's role.
const char* source_problem(const ggml_tensor* t, int64_t channels) {
    if (t == nullptr) return "is missing";
    if (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16 && t->type != GGML_TYPE_BF16)
        return "is not F32, F16 or BF16";
    if (ggml_nelements(t) != channels) return "has the wrong number of values";
    if (t->buffer == nullptr) return "has no data";
    return nullptr;
}

// 0 is off; n > 0 makes promote_to_f32 throw before its n-th conversion. Relaxed order suffices
// because only the value is read.
std::atomic<int> g_promotion_fault{0};

// A format for log_printf whose fixed part is `text`: every '%' doubled.
std::string literal(const char* text) {
    std::string out;
    for (const char* p = or_empty(text); *p != '\0'; ++p) {
        out += *p;
        if (*p == '%') out += '%';
    }
    return out;
}

}  // namespace

talvo_status fold_batch_norm(const std::vector<BatchNormFold>& list, int64_t channels,
                             ggml_backend_t backend, const char* log_name, ggml_context** ctx_out,
                             ggml_backend_buffer_t* buffer_out, float eps) {
    log_name = or_empty(log_name);
    // An empty list returns before the argument checks, so null outputs are accepted then and
    // nothing is written.
    if (list.empty()) return TALVO_STATUS_OK;
    if (backend == nullptr || ctx_out == nullptr || buffer_out == nullptr || channels < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }

    // Every value is computed before anything is allocated or any slot moves.
    const size_t n = static_cast<size_t>(channels);
    // Entry i takes 2n floats: its scale at i*2n and its shift at i*2n + n. With n = 3, entry 1's
    // scale is at 6..8 and its shift at 9..11.
    std::vector<float> folded(list.size() * 2 * n);
    // Reused for every entry; read_tensor_f32 clears and refills them.
    std::vector<float> gamma, beta, mean, var;
    for (size_t i = 0; i < list.size(); ++i) {
        const BatchNormFold& e = list[i];
        // Every slot is checked before allocation, so a null slot cannot be found after other
        // entries are already placed.
        if (e.scale_slot == nullptr || e.shift_slot == nullptr) {
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
        const std::pair<const ggml_tensor*, const char*> sources[] = {
            {e.gamma, "gamma"}, {e.beta, "beta"}, {e.mean, "mean"}, {e.var, "var"}};
        for (const auto& [t, role] : sources) {
            if (const char* problem = source_problem(t, channels)) {
                log_printf(TALVO_LOG_ERROR, "%s: batch-norm tensor \"%s\" (%s of entry %zu) %s",
                           log_name, t != nullptr ? t->name : "", role, i, problem);
                return TALVO_STATUS_GGUF_LOAD_ERROR;
            }
        }
        // source_problem has already passed the type and storage, so a failure here can only mean
        // that ggml has no conversion for the type.
        if (!read_tensor_f32(e.gamma, gamma) || !read_tensor_f32(e.beta, beta) ||
            !read_tensor_f32(e.mean, mean) || !read_tensor_f32(e.var, var)) {
            log_printf(TALVO_LOG_ERROR, "%s: batch-norm tensors of entry %zu cannot be read",
                       log_name, i);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        float* scale = folded.data() + i * 2 * n;
        batch_norm_scale_shift(gamma.data(), beta.data(), mean.data(), var.data(), n, eps, scale,
                               scale + n);
    }

    OwnedTensors owned;
    // Room for the headers of two tensors per entry, plus a fixed 256 bytes.
    owned.ctx = new_tensor_context(list.size() * 2 * ggml_tensor_overhead() + 256);
    if (owned.ctx == nullptr) return TALVO_STATUS_OUT_OF_MEMORY;
    std::vector<ggml_tensor*> made;
    made.reserve(list.size() * 2);
    for (const BatchNormFold& e : list) {
        ggml_tensor* scale = ggml_new_tensor_1d(owned.ctx, GGML_TYPE_F32, channels);
        ggml_tensor* shift = ggml_new_tensor_1d(owned.ctx, GGML_TYPE_F32, channels);
        // An empty name leaves ggml's default name.
        if (!e.scale_name.empty()) ggml_set_name(scale, e.scale_name.c_str());
        if (!e.shift_name.empty()) ggml_set_name(shift, e.shift_name.c_str());
        made.push_back(scale);
        made.push_back(shift);
    }
    owned.buffer = ggml_backend_alloc_ctx_tensors(owned.ctx, backend);
    if (owned.buffer == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: batch-norm fold allocation failed", log_name);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(owned.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // made alternates scale and shift per entry, the same order as folded, so made[k] reads from
    // folded + k * n.
    for (size_t k = 0; k < made.size(); ++k) {
        ggml_backend_tensor_set(made[k], folded.data() + k * n, 0, n * sizeof(float));
    }
    // Slots change only after every upload, so any earlier return leaves them as they were.
    for (size_t i = 0; i < list.size(); ++i) {
        *list[i].scale_slot = made[2 * i];
        *list[i].shift_slot = made[2 * i + 1];
    }
    owned.release_to(ctx_out, buffer_out);
    return TALVO_STATUS_OK;
}

talvo_status promote_to_f32(const BackendChoice& choice, const std::vector<WeightPromotion>& list,
                            ggml_type from, PromoteOn when, const PromotionMessages& messages,
                            ggml_context** ctx_out, ggml_backend_buffer_t* buffer_out) {
    // Cases with nothing to do return success before the output pointers are checked, so for
    // example a non-CPU primary under cpu_backend touches no output.
    if (choice.primary == nullptr || list.empty()) return TALVO_STATUS_OK;
    if (when == PromoteOn::cpu_backend && choice.kind != DEVICE_KIND_CPU) return TALVO_STATUS_OK;
    if (ctx_out == nullptr || buffer_out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;

    // Converting anything but allocated tensors of the named type would give
    // wrong weights: such entries keep their tensor.
    std::vector<WeightPromotion> work;
    // The filtered list keeps the caller's order, so promoted[i] always belongs to work[i].
    for (const WeightPromotion& e : list) {
        if (e.first != nullptr && e.second != nullptr && e.second->type == from &&
            e.second->buffer != nullptr) {
            work.push_back(e);
        }
    }
    if (work.empty()) return TALVO_STATUS_OK;

    OwnedTensors owned;
    // Headers for one tensor per promoted entry, plus a fixed 256 bytes.
    owned.ctx = new_tensor_context(ggml_tensor_overhead() * work.size() + 256);
    if (owned.ctx == nullptr) return TALVO_STATUS_OUT_OF_MEMORY;
    std::vector<ggml_tensor*> promoted;
    promoted.reserve(work.size());
    for (const WeightPromotion& e : work) {
        // Keeps all GGML_MAX_DIMS sizes and the source's name; only the type changes.
        ggml_tensor* t = ggml_new_tensor(owned.ctx, GGML_TYPE_F32, GGML_MAX_DIMS, e.second->ne);
        // A return here lets owned free the partly filled context.
        if (t == nullptr) return TALVO_STATUS_OUT_OF_MEMORY;
        ggml_set_name(t, e.second->name);
        promoted.push_back(t);
    }

    owned.buffer = ggml_backend_alloc_ctx_tensors(owned.ctx, choice.primary);
    if (owned.buffer == nullptr) {
        if (messages.alloc_failed != nullptr)
            log_printf(TALVO_LOG_ERROR, "%s", messages.alloc_failed);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(owned.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    // Checked after allocation: when ggml has no conversion, owned frees the new context and
    // buffer, and success returns with every slot and output unchanged.
    const ggml_type_traits* traits = ggml_get_type_traits(from);
    if (traits == nullptr || traits->to_float == nullptr) {
        if (messages.no_conversion != nullptr)
            log_printf(TALVO_LOG_WARN, "%s", messages.no_conversion);
        return TALVO_STATUS_OK;
    }

    // Every copy is made before any pointer moves, so a failure part-way
    // leaves the model as it was.
    std::vector<uint8_t> raw;
    std::vector<float> full;
    for (size_t i = 0; i < work.size(); ++i) {
        // With the counter at 2, the second tensor (i == 1) throws; owned's destructor frees the
        // context and buffer while the exception propagates.
        if (g_promotion_fault.load(std::memory_order_relaxed) == static_cast<int>(i) + 1)
            throw std::bad_alloc();
        const ggml_tensor* src = work[i].second;
        const int64_t n = ggml_nelements(src);
        // raw and full are resized for each source and reused across the loop.
        raw.resize(ggml_nbytes(src));
        full.resize(static_cast<size_t>(n));
        ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
        traits->to_float(raw.data(), full.data(), n);
        ggml_backend_tensor_set(promoted[i], full.data(), 0, full.size() * sizeof(float));
    }
    for (size_t i = 0; i < work.size(); ++i) *work[i].first = promoted[i];
    // Ownership passes only after all the slots have moved.
    owned.release_to(ctx_out, buffer_out);

    if (messages.promoted != nullptr) {
        // The count is formatted into at most 511 characters, then logged through "%s" so any '%'
        // in the result is printed literally.
        char line[512];
        std::snprintf(line, sizeof line, messages.promoted, work.size());
        log_printf(TALVO_LOG_INFO, "%s", line);
    }
    return TALVO_STATUS_OK;
}

talvo_status promote_conv_pw_f32(const BackendChoice& choice,
                                 const std::vector<ConvPwPromotion>& list, const char* log_name,
                                 ggml_context** ctx_out, ggml_backend_buffer_t* buffer_out) {
    // The texts live in these locals for the whole call; messages only points at them.
    const std::string name = or_empty(log_name);
    const std::string alloc_failed = name + ": conv_pw f32 promotion buffer alloc failed";
    const std::string no_conversion = name + ": no f16 to_float trait — skipping conv pw promotion";
    // Only this text is used as a format, so only here is log_name escaped: "a%b" ends up logged
    // as "a%b: promoted 3 ...".
    const std::string promoted =
        literal(log_name) + ": promoted %zu conv pointwise weights from F16 → F32 for CPU backend";
    PromotionMessages messages;
    messages.alloc_failed = alloc_failed.c_str();
    messages.no_conversion = no_conversion.c_str();
    messages.promoted = promoted.c_str();
    return promote_to_f32(choice, list, GGML_TYPE_F16, PromoteOn::cpu_backend, messages, ctx_out,
                          buffer_out);
}

// Zero or negative values turn the fault off.
void set_promotion_fault_for_test(int n) { g_promotion_fault.store(n > 0 ? n : 0); }

}  // namespace talvo
