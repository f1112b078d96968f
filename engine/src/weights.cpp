#include "weights.h"

#include <sys/types.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "arch.h"
#include "backend.h"
#include "ggml-alloc.h"
#include "gguf.h"
#include "log.h"

namespace talvo {
namespace {

constexpr size_t kMaxTypeListChars = 191;

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

// Data offset plus the tensor's offset, as a file position; false when it
// cannot be one.
bool tensor_file_offset(const gguf_context* gguf, int64_t id, off_t& out) {
    const size_t base = gguf_get_data_offset(gguf);
    const size_t rel = gguf_get_tensor_offset(gguf, id);
    if (rel > std::numeric_limits<size_t>::max() - base) return false;
    const size_t pos = base + rel;
    if (pos > static_cast<size_t>(std::numeric_limits<off_t>::max())) return false;
    out = static_cast<off_t>(pos);
    return true;
}

bool seek_to(std::FILE* f, const gguf_context* gguf, int64_t id) {
    off_t pos = 0;
    return tensor_file_offset(gguf, id, pos) && fseeko(f, pos, SEEK_SET) == 0;
}

}  // namespace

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

    if (n_expected == 0 || n_expected > GGML_MAX_DIMS || expected_ne == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", log_name, n_expected,
                   name);
        return nullptr;
    }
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

talvo_status load_tensor_data(const LoadContext* ctx, const gguf_context* gguf,
                              ggml_context* weights, const char* log_name) {
    log_name = or_empty(log_name);
    if (ctx == nullptr || gguf == nullptr || weights == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: failed to reopen %s for tensor data", log_name,
                   ctx != nullptr ? ctx->path.c_str() : "(null)");
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    File f(std::fopen(ctx->path.c_str(), "rb"));
    if (!f) {
        log_printf(TALVO_LOG_ERROR, "%s: failed to reopen %s for tensor data", log_name,
                   ctx->path.c_str());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    std::vector<uint8_t> staging;
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr;
         t = ggml_get_next_tensor(weights, t)) {
        const int64_t id = gguf_find_tensor(gguf, t->name);
        if (id < 0) {
            log_printf(TALVO_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", log_name, t->name);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        if (!seek_to(f.get(), gguf, id)) {
            log_printf(TALVO_LOG_ERROR, "%s: seek failed for tensor \"%s\"", log_name, t->name);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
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
        ggml_backend_tensor_set(t, staging.data(), 0, n);
    }
    return TALVO_STATUS_OK;
}

int load_f32_side_tensor(const gguf_context* gguf, const LoadContext* ctx, const char* name,
                         size_t expected_count, const char* log_name, std::vector<float>& out) {
    out.clear();
    log_name = or_empty(log_name);
    if (gguf == nullptr || name == nullptr) return 1;
    const int64_t id = gguf_find_tensor(gguf, name);
    if (id < 0) return 1;

    const ggml_type type = gguf_get_tensor_type(gguf, id);
    if (type != GGML_TYPE_F32) {
        log_printf(TALVO_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", log_name,
                   name, static_cast<int>(type), static_cast<int>(GGML_TYPE_F32));
        return 2;
    }
    const size_t bytes = gguf_get_tensor_size(gguf, id);
    if (bytes == 0 || bytes % sizeof(float) != 0) {
        log_printf(TALVO_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)",
                   log_name, name, bytes, sizeof(float));
        return 3;
    }
    const size_t count = bytes / sizeof(float);
    if (expected_count != 0 && expected_count != count) {
        log_printf(TALVO_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", log_name,
                   name, count, expected_count);
        return 3;
    }

    const char* path = ctx != nullptr ? ctx->path.c_str() : "(null)";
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
    out.resize(count);
    const size_t got = std::fread(out.data(), 1, bytes, f.get());
    if (got != bytes) {
        out.clear();
        log_printf(TALVO_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)",
                   log_name, name, got, bytes);
        return 4;
    }
    return 0;
}

talvo_status promote_conv_pw_f32(const BackendChoice& choice,
                                 const std::vector<ConvPwPromotion>& list, const char* log_name,
                                 ggml_context** ctx_out, ggml_backend_buffer_t* buffer_out) {
    log_name = or_empty(log_name);
    if (choice.kind != DEVICE_KIND_CPU || choice.primary == nullptr || list.empty()) {
        return TALVO_STATUS_OK;
    }
    if (ctx_out == nullptr || buffer_out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;

    // Converting anything but allocated F16 would give wrong weights: such
    // entries keep their tensor.
    std::vector<ConvPwPromotion> work;
    for (const ConvPwPromotion& e : list) {
        if (e.first != nullptr && e.second != nullptr && e.second->type == GGML_TYPE_F16 &&
            e.second->buffer != nullptr) {
            work.push_back(e);
        }
    }
    if (work.empty()) return TALVO_STATUS_OK;

    ggml_init_params params{ggml_tensor_overhead() * work.size() + 256, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) return TALVO_STATUS_OUT_OF_MEMORY;

    std::vector<ggml_tensor*> promoted;
    promoted.reserve(work.size());
    for (const ConvPwPromotion& e : work) {
        ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, e.second->ne);
        if (t == nullptr) {
            ggml_free(ctx);
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
        ggml_set_name(t, e.second->name);
        promoted.push_back(t);
    }

    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, choice.primary);
    if (buffer == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: conv_pw f32 promotion buffer alloc failed", log_name);
        ggml_free(ctx);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    const ggml_type_traits* traits = ggml_get_type_traits(GGML_TYPE_F16);
    if (traits == nullptr || traits->to_float == nullptr) {
        log_printf(TALVO_LOG_WARN, "%s: no f16 to_float trait — skipping conv pw promotion",
                   log_name);
        safe_buffer_free(buffer);
        ggml_free(ctx);
        return TALVO_STATUS_OK;
    }

    // Every copy is made before any pointer moves, so a failure part-way
    // leaves the model as it was.
    try {
        std::vector<uint8_t> half;
        std::vector<float> full;
        for (size_t i = 0; i < work.size(); ++i) {
            const ggml_tensor* src = work[i].second;
            const int64_t n = ggml_nelements(src);
            half.resize(ggml_nbytes(src));
            full.resize(static_cast<size_t>(n));
            ggml_backend_tensor_get(src, half.data(), 0, half.size());
            traits->to_float(half.data(), full.data(), n);
            ggml_backend_tensor_set(promoted[i], full.data(), 0, full.size() * sizeof(float));
        }
    } catch (...) {
        safe_buffer_free(buffer);
        ggml_free(ctx);
        throw;
    }
    for (size_t i = 0; i < work.size(); ++i) *work[i].first = promoted[i];

    *ctx_out = ctx;
    *buffer_out = buffer;
    log_printf(TALVO_LOG_INFO,
               "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend", log_name,
               work.size());
    return TALVO_STATUS_OK;
}

}  // namespace talvo
