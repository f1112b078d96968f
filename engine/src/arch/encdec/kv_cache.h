// Self- and cross-attention key/value caches of the attention encoder-decoder
// families. Element layout (dim = decoder width):
//   one sequence:  self ((layer*n_ctx)+pos)*dim+c      cross ((layer*t_enc)+frame)*dim+c
//   n sequences:   self (((layer*n_seq)+seq)*n_ctx+pos)*dim+c
//                  cross (((layer*n_seq)+seq)*t_enc+frame)*dim+c
#pragma once

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

namespace talvo::encdec {

struct KvCache {
    ggml_tensor* k_self = nullptr;
    ggml_tensor* v_self = nullptr;
    ggml_tensor* k_cross = nullptr;
    ggml_tensor* v_cross = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;  // positions per sequence
    int32_t n_past = 0;
    int32_t n_kv = 0;   // kept equal to n_past
    int32_t t_enc = 0;  // encoder frames per sequence
    int32_t n_seq = 1;
    uint8_t cross_ready = 0;
};

// Allocates the one-sequence cache of `type` (F32 or F16) on `backend`,
// cleared. Messages carry `tag` ("cohere" gives "cohere kv_cache: ...").
bool kv_cache_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc,
                   int32_t dim, int32_t n_layers, ggml_type type, const char* tag);
// The n-sequence form; n_seq <= 1 is the one-sequence form with n_seq 1.
bool kv_cache_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc,
                           int32_t dim, int32_t n_layers, int32_t n_seq, ggml_type type,
                           const char* tag);
// Releases buffer and context; n_ctx and t_enc keep their values.
void kv_cache_free(KvCache& cache);

}  // namespace talvo::encdec
