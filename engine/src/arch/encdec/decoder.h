// The Transformer decoder of the attention encoder-decoder families: weight
// records, the family's settings, and the graphs that fill and use the caches
// (cross K/V projection, the decoder over the self cache, the reused one-token
// step graph and its batched form). Builders only describe computation in a
// no-data context; a refused build returns a record without graph.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "arch/encdec/kv_cache.h"
#include "ggml.h"

namespace talvo::encdec {

struct DecoderLayerWeights {
    ggml_tensor* self_norm_w = nullptr;
    ggml_tensor* self_norm_b = nullptr;
    ggml_tensor* self_q_w = nullptr;
    ggml_tensor* self_q_b = nullptr;
    ggml_tensor* self_k_w = nullptr;
    ggml_tensor* self_k_b = nullptr;
    ggml_tensor* self_v_w = nullptr;
    ggml_tensor* self_v_b = nullptr;
    ggml_tensor* self_o_w = nullptr;
    ggml_tensor* self_o_b = nullptr;
    ggml_tensor* cross_norm_w = nullptr;
    ggml_tensor* cross_norm_b = nullptr;
    ggml_tensor* cross_q_w = nullptr;
    ggml_tensor* cross_q_b = nullptr;
    ggml_tensor* cross_k_w = nullptr;
    ggml_tensor* cross_k_b = nullptr;
    ggml_tensor* cross_v_w = nullptr;
    ggml_tensor* cross_v_b = nullptr;
    ggml_tensor* cross_o_w = nullptr;
    ggml_tensor* cross_o_b = nullptr;
    ggml_tensor* ff_norm_w = nullptr;
    ggml_tensor* ff_norm_b = nullptr;
    ggml_tensor* ff_in_w = nullptr;
    ggml_tensor* ff_in_b = nullptr;
    ggml_tensor* ff_out_w = nullptr;
    ggml_tensor* ff_out_b = nullptr;
};

struct DecoderWeights {
    ggml_tensor* token_embd = nullptr;  // [H, V]
    ggml_tensor* pos_table = nullptr;   // [H, L]
    ggml_tensor* embed_norm_w = nullptr;
    ggml_tensor* embed_norm_b = nullptr;
    std::vector<DecoderLayerWeights> layers;
    ggml_tensor* final_norm_w = nullptr;
    ggml_tensor* final_norm_b = nullptr;
    ggml_tensor* head_w = nullptr;  // [H, V]
    ggml_tensor* head_b = nullptr;  // [V]
};

// What a family passes to every builder.
struct DecoderSpec {
    const char* tag = "";  // "cohere" gives "cohere decoder_kv: ..."
    const DecoderWeights* weights = nullptr;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    bool silu = false;         // feed-forward activation; ReLU otherwise
    bool log_softmax = false;  // on the prompt graph's logits
};

inline constexpr size_t kCrossKvGraphNodes = 4096;
inline constexpr size_t kCrossKvBatchedGraphNodes = 8192;
inline constexpr size_t kDecoderGraphNodes = 8192;
inline constexpr size_t kStepGraphNodes = 8192;
inline constexpr size_t kBatchedStepGraphNodes = 16384;
inline constexpr int kRecordedBlocks = 64;

struct CrossKvGraph {
    ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" F32 [H, T] or [H, T_max, n_seq]
    ggml_cgraph* graph = nullptr;
};

struct DecoderGraph {
    ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n]
    ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n]
    ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n_past + n, n]; NULL for n = 1
    ggml_tensor* argmax = nullptr;       // "dec.argmax" I32 [1] (argmax flag only)
    ggml_tensor* logits = nullptr;       // "dec.logits" [V, n]
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed_norm = nullptr;
    std::array<ggml_tensor*, kRecordedBlocks> blocks{};  // the first 64 block outputs
    // Their sub-layer outputs before the residual adds, "dec.layer.%d.self_attn.out",
    // ".cross_attn.out", ".ffn.out" (graph outputs while dumps are on).
    std::array<ggml_tensor*, kRecordedBlocks> self_attn_out{};
    std::array<ggml_tensor*, kRecordedBlocks> cross_attn_out{};
    std::array<ggml_tensor*, kRecordedBlocks> ffn_out{};
    ggml_tensor* before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct StepGraph {
    ggml_tensor* token_id = nullptr;  // "step.token_id" I32 [1]
    ggml_tensor* pos_id = nullptr;    // "step.pos_id" I32 [1]
    ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]
    ggml_tensor* mask = nullptr;      // "step.mask" F16 [max_n_kv, 1]
    ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
    ggml_tensor* logits = nullptr;    // "step.logits" [V, 1], readable after compute
    int32_t max_n_kv = 0;
    ggml_cgraph* graph = nullptr;
};

struct BatchedStepGraph {
    ggml_tensor* token_ids = nullptr;  // "step.token_ids" I32 [n_seq]
    ggml_tensor* pos_ids = nullptr;    // "step.pos_ids" I32 [n_seq]
    ggml_tensor* kv_idx = nullptr;     // "step.kv_idx" I64 [1, n_seq]
    ggml_tensor* self_mask = nullptr;  // "step.self_mask" F16 [max_n_kv, 1, 1, n_seq]
    ggml_tensor* cross_mask =
        nullptr;  // "step.cross_mask" F16 [T_max, 1, 1, n_seq], kept between steps
    ggml_tensor* argmax = nullptr;  // "step.argmax" I32 [n_seq]
    ggml_tensor* logits = nullptr;  // "step.logits" [V, n_seq], readable after compute
    int32_t max_n_kv = 0;
    int32_t n_seq = 0;
    ggml_cgraph* graph = nullptr;
};

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const DecoderSpec& spec, const KvCache& cache,
                                  int T_enc);
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const DecoderSpec& spec,
                                          const KvCache& cache, int T_max, int n_seq);
// n tokens at positions n_past .. n_past + n - 1 over the self cache.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const DecoderSpec& spec,
                                    const KvCache& cache, int n_tokens, int n_past, int T_enc,
                                    bool argmax, bool flash);
// Unmasked attention of h [H, n] over one layer's cross rows: [H, n].
ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* h, const KvCache& cache,
                             ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* o_w, ggml_tensor* o_b,
                             int n_heads, int H, int layer, int T_enc, bool flash);
// One token over a fixed window of max_n_kv cache rows; built once per run.
StepGraph build_step_graph(ggml_context* ctx, const DecoderSpec& spec, const KvCache& cache,
                           int max_n_kv, int T_enc, bool flash);
// One token for each of n_seq sequences (flash attention only).
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const DecoderSpec& spec,
                                          const KvCache& cache, int max_n_kv, int T_max, int n_seq,
                                          bool flash);

// Additive causal mask of n query rows over n_past + n keys: 0 where the key
// is at or before the query's position, -1e9 elsewhere.
void causal_mask(std::vector<float>& mask, int n_past, int n);

}  // namespace talvo::encdec
