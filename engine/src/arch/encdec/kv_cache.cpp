// Key/value cache allocation for the attention encoder-decoder families.
#include "arch/encdec/kv_cache.h"

#include "backend.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo::encdec {
namespace {

// Creates the four tensors and their buffer; false leaves the cache empty.
bool allocate(KvCache& cache, ggml_backend_t backend, int64_t self_elems, int64_t cross_elems,
              ggml_type type, const char* tag, bool verbose) {
    // The context holds only the four tensor headers plus 256 bytes of slack. Their data goes into
    // the backend buffer allocated below, so the element counts do not size this context.
    if (backend == nullptr || self_elems < 1 || cross_elems < 1) return false;
    ggml_context* ctx = new_tensor_context(4 * ggml_tensor_overhead() + 256);
    if (ctx == nullptr) {
        if (verbose) log_printf(TALVO_LOG_ERROR, "%s kv_cache: ggml_init failed", tag);
        return false;
    }
    ggml_tensor* ks = ggml_new_tensor_1d(ctx, type, self_elems);
    ggml_tensor* vs = ggml_new_tensor_1d(ctx, type, self_elems);
    ggml_tensor* kc = ggml_new_tensor_1d(ctx, type, cross_elems);
    ggml_tensor* vc = ggml_new_tensor_1d(ctx, type, cross_elems);
    ggml_set_name(ks, "kv_self_k");
    ggml_set_name(vs, "kv_self_v");
    ggml_set_name(kc, "kv_cross_k");
    ggml_set_name(vc, "kv_cross_v");
    // One buffer holds all four tensors. On failure the context is freed and the cache is not
    // written, so a failed init leaves earlier contents in place.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buffer == nullptr) {
        if (verbose) log_printf(TALVO_LOG_ERROR, "%s kv_cache: buffer alloc failed", tag);
        ggml_free(ctx);
        return false;
    }
    // Zeroing the buffer keeps positions not yet written from holding leftover memory.
    ggml_backend_buffer_clear(buffer, 0);
    cache.ctx = ctx;
    cache.buffer = buffer;
    cache.k_self = ks;
    cache.v_self = vs;
    cache.k_cross = kc;
    cache.v_cross = vc;
    cache.n_past = 0;
    cache.n_kv = 0;
    cache.cross_ready = 0;
    return true;
}

bool supported(ggml_type type) { return type == GGML_TYPE_F32 || type == GGML_TYPE_F16; }

}  // namespace

// Each tensor holds n_layers * dim values per position. For example, 8 layers, dim 1024 and n_ctx
// 512 give 4,194,304 elements per self tensor, which is 8 MiB each in F16. n_seq is not set here,
// so it keeps whatever the cache held.
bool kv_cache_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc,
                   int32_t dim, int32_t n_layers, ggml_type type, const char* tag) {
    if (!supported(type)) {
        log_printf(TALVO_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", tag,
                   static_cast<int>(type));
        return false;
    }
    // The product is taken in 64 bits so large contexts do not overflow int32 before reaching
    // allocate.
    const int64_t per_layer = static_cast<int64_t>(n_layers) * dim;
    if (!allocate(cache, backend, per_layer * n_ctx, per_layer * t_enc, type, tag, true)) {
        return false;
    }
    cache.n_ctx = n_ctx;
    cache.t_enc = t_enc;
    const size_t bytes = ggml_nbytes(cache.k_self) + ggml_nbytes(cache.v_self) +
                         ggml_nbytes(cache.k_cross) + ggml_nbytes(cache.v_cross);
    log_printf(TALVO_LOG_INFO,
               "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d "
               "T_enc x %d layers)",
               tag, static_cast<double>(bytes) / (1024.0 * 1024.0), ggml_type_name(type), n_ctx,
               n_layers, t_enc, n_layers);
    return true;
}

// For n_seq of 2 or more, each tensor is n_seq times the one-sequence size. Allocation messages
// are suppressed (verbose false), and no size line is logged.
bool kv_cache_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc,
                           int32_t dim, int32_t n_layers, int32_t n_seq, ggml_type type,
                           const char* tag) {
    // This path sets n_seq to 1 explicitly, because kv_cache_init leaves it as it was.
    if (n_seq <= 1) {
        if (!kv_cache_init(cache, backend, n_ctx, t_enc, dim, n_layers, type, tag)) return false;
        cache.n_seq = 1;
        return true;
    }
    if (!supported(type)) {
        log_printf(TALVO_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type", tag);
        return false;
    }
    const int64_t per_layer = static_cast<int64_t>(n_layers) * dim * n_seq;
    if (!allocate(cache, backend, per_layer * n_ctx, per_layer * t_enc, type, tag, false)) {
        return false;
    }
    cache.n_ctx = n_ctx;
    cache.t_enc = t_enc;
    cache.n_seq = n_seq;
    return true;
}

// Pointers are nulled and counters reset so a freed cache reads as empty. n_seq returns to 1 while
// n_ctx and t_enc keep their values.
void kv_cache_free(KvCache& cache) {
    safe_buffer_free(cache.buffer);
    cache.buffer = nullptr;
    if (cache.ctx != nullptr) ggml_free(cache.ctx);
    cache.ctx = nullptr;
    cache.k_self = cache.v_self = cache.k_cross = cache.v_cross = nullptr;
    cache.n_past = 0;
    cache.n_kv = 0;
    cache.n_seq = 1;
    cache.cross_ready = 0;
}

}  // namespace talvo::encdec
