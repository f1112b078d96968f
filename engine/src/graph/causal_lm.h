// The decoder-only language model behind the audio-LLM families: KV cache,
// one transformer block for a prompt, a step, a chunk and their batched forms,
// gate/up packing and the greedy batched decode loop.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "talvo.h"

namespace talvo {
struct SessionCore;
}

namespace talvo::causal_lm {

// K and V as 1-D tensors laid out [layer][sequence][position][Hkv x d]: the
// rows of layer l, sequence s start at row (l * n_seq + s) * n_ctx.
struct KvCache {
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;     // capacity in positions
    int32_t n_filled = 0;  // positions filled, kept by the families
    int32_t n_pos = 0;     // a second position counter, kept by the families
    int32_t n_seq = 0;
};

struct AttnParams {
    int32_t n_head = 0;
    int32_t n_head_kv = 0;
    int32_t head_dim = 0;
    uint32_t n_ctx_orig = 0;  // RoPE reference context length
    float rms_eps = 1e-6f;
    float rope_base = 10000.0f;
    float attn_scale = 0.0f;      // score scale; 0 means 1 / sqrt(head_dim)
    float residual_scale = 1.0f;  // multiplies the attention and feed-forward branches
};

struct LayerWeights {
    ggml_tensor* attn_norm = nullptr;
    ggml_tensor* ffn_norm = nullptr;
    ggml_tensor* wq = nullptr;
    ggml_tensor* wk = nullptr;
    ggml_tensor* wv = nullptr;
    ggml_tensor* wo = nullptr;
    ggml_tensor* q_norm = nullptr;          // optional, per head [d]
    ggml_tensor* k_norm = nullptr;          // optional, per head [d]
    ggml_tensor* gate_up = nullptr;         // packed [D, 2I]
    ggml_tensor* down = nullptr;            // [I, D]
    ggml_tensor* ffn_norm_extra = nullptr;  // optional, multiplied after the FFN norm
};

// Owns packed gate/up tensors.
struct PackedWeights {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    void release();
};

struct GateUpEntry {
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor** slot = nullptr;  // receives the packed tensor
};

struct BatchedStepGraph {
    ggml_tensor* tokens = nullptr;     // I32 [N]
    ggml_tensor* positions = nullptr;  // I32 [N]
    ggml_tensor* rows = nullptr;       // I64 [N], KV row per sequence
    ggml_tensor* mask = nullptr;       // F16 [n_kv, N]
    ggml_tensor* next = nullptr;       // I32 [N], in-graph argmax
    ggml_cgraph* graph = nullptr;
};

struct BatchInput {
    std::vector<uint8_t> active;
    std::vector<int32_t> tokens;     // the token each sequence's prefill produced
    std::vector<int32_t> positions;  // where that token goes
};

struct DecodeStats {
    int32_t steps = 0;
    int64_t elapsed_us = 0;
};

// Flag bits of block_prefill.
constexpr int32_t kPrefillFlash = 1;
constexpr int32_t kPrefillLastRow = 1 << 8;

// type 0 = F32, 1 = F16. Failures are logged and return false.
bool kv_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t head_dim,
             int32_t n_head_kv, int32_t n_layer, int32_t type);
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t head_dim,
                     int32_t n_head_kv, int32_t n_layer, int32_t n_seq, int32_t type);
// Single-sequence caches only; the old cache is kept on failure.
bool kv_grow(KvCache& cache, ggml_backend_t backend, int32_t new_n_ctx, int32_t head_dim,
             int32_t n_head_kv, int32_t n_layer);
// Frees the tensors; the capacity and the sequence count stay.
void kv_free(KvCache& cache);
// 1024, 2048 or 4096, or `need` rounded up to 4096s above that; capped at max.
int32_t kv_capacity(int64_t need, int32_t max);

// Rows i < t_chunk of n_kv F16 values: 0 up to column n_past + i, -inf after.
void prefill_mask(ggml_fp16_t* buf, int32_t n_kv, int32_t t_chunk, int32_t n_past);
// TALVO_PREFILL_CHUNK (1..32768), read on every call; 2048 otherwise.
int32_t prefill_chunk_len();

// x [D, T] of sequence `seq` (of n_seq) written to cache rows 0..T-1; mask F16
// [T, T]; positions I32 [T].
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                           const LayerWeights& w, const AttnParams& p, KvCache& cache,
                           int32_t layer, int32_t T, ggml_tensor* mask, ggml_tensor* positions,
                           int32_t flags, int32_t seq = 0, int32_t n_seq = 1);
// x [D, 1] written at row[0] (I64 [1]); attends to rows 0..n_kv-1 through mask F16 [n_kv, 1].
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                        const AttnParams& p, KvCache& cache, int32_t layer, int32_t n_kv,
                        ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row, bool flash);
// x [D, T] written at rows (I64 [T]); mask F16 [n_kv, T].
ggml_tensor* block_chunk(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                         const AttnParams& p, KvCache& cache, int32_t layer, int32_t T,
                         int32_t n_kv, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                         bool flash);
// x [D, N], one token per sequence of a batched cache; rows I64 [N]; mask F16
// [n_kv, N] (or [n_kv, 1, 1, N]). Flash attention only.
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                                const LayerWeights& w, const AttnParams& p, KvCache& cache,
                                int32_t layer, int32_t n_kv, int32_t N, ggml_tensor* mask,
                                ggml_tensor* positions, ggml_tensor* rows, bool flash);
// x [D, T, N]; positions I32 [T * N] and rows I64 [T, N] sequence-major; mask
// F16 [T, T, 1, N] (or [T, T]). Attends to rows 0..T-1. Flash attention only.
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                                   const LayerWeights& w, const AttnParams& p, KvCache& cache,
                                   int32_t layer, int32_t T, int32_t N, ggml_tensor* mask,
                                   ggml_tensor* positions, ggml_tensor* rows, bool flash);

// Packs each entry's gate [D, I] and up [D, I] into one [D, 2I] tensor (gate
// rows first) in a weights buffer of the backend. 0, 4 or 7.
talvo_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                          const std::vector<GateUpEntry>& entries, PackedWeights& packed,
                          const char* log_name);

// Greedy decode after the family's batched prefill, the scheduler's CPU
// backends on one thread meanwhile (StepThreads, restored to the session's
// count). Appends every generated
// token (end of text included) to outputs[n]. 0, 1, 8 or 13.
talvo_status batched_decode(SessionCore* session, ggml_backend_sched_t sched,
                            const BatchedStepGraph& step, int32_t N, int32_t n_kv, int32_t eot,
                            int32_t budget, const BatchInput& input, std::vector<int32_t>* outputs,
                            DecodeStats* stats = nullptr,
                            std::vector<uint8_t>* stop_reasons = nullptr);

}  // namespace talvo::causal_lm
