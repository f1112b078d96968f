// Blocks of the rotary encoder-decoder families: partial adjacent-pair
// rotary positions, the attention core with optional per-head zero padding,
// the gated SiLU feed-forward, and the decoder over a key/value cache (the
// cross projection, n tokens at a position, the reused one-token step graph
// and its batched form).
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace talvo {

// Rotated values per head: trunc(hd * factor) with the lowest bit cleared.
int64_t rotary_dims(int64_t head_dim, float factor);
// hd rounded up to a multiple of `multiple` (hd itself when multiple < 1).
int64_t padded_head_dim(int64_t head_dim, int64_t multiple);

// Rotary positions on x [hd, H, T] at pos (I32 [T]): adjacent pairs of the
// first n_rot values (ggml rope mode 0), no context extension.
ggml_tensor* rotary_positions(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, int64_t n_rot,
                              float theta);

// Attention of q [hd, Tq, H, B] over k, v [hd, Tk, H, B] (views allowed),
// padded with zeros per head to hp when hp > hd, scale 1/sqrt(hd); mask F16
// [Tk, Tq, 1, B or 1] or null. Flash attention or a softmax product (B 1
// only). Returns [H*hd, Tq*B].
ggml_tensor* attention_core(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                            ggml_tensor* mask, int64_t hp, bool flash);

// x [d, T] as rotary-ready heads [hd, H, T] after the projection w.
ggml_tensor* project_heads(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int64_t n_heads);
// [hd, H, T] -> contiguous [hd, T, H].
ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* x);

// fc2 * (SiLU(g) * a) + b2 with [a; g] = fc1 * x + b1 (a the first half).
ggml_tensor* gated_silu_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w,
                            ggml_tensor* fc1_b, ggml_tensor* fc2_w, ggml_tensor* fc2_b);

// One decoder layer: pre-norm rotary self-attention over the cache, cross-
// attention over the encoder rows, gated SiLU feed-forward. No biases but the
// feed-forward's.
struct RotaryDecoderLayerWeights {
    ggml_tensor* norm_self = nullptr;
    ggml_tensor* self_q = nullptr;
    ggml_tensor* self_k = nullptr;
    ggml_tensor* self_v = nullptr;
    ggml_tensor* self_out = nullptr;
    ggml_tensor* norm_cross = nullptr;
    ggml_tensor* cross_q = nullptr;
    ggml_tensor* cross_k = nullptr;
    ggml_tensor* cross_v = nullptr;
    ggml_tensor* cross_out = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* fc1_w = nullptr;  // [d, 2*F]: linear half first, gate half second
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

// What a family passes to every decoder builder.
struct RotaryDecoderSpec {
    const char* tag = "";               // "moonshine" gives "moonshine decoder_kv: ..."
    ggml_tensor* token_embd = nullptr;  // [d, V]
    const std::vector<RotaryDecoderLayerWeights>* layers = nullptr;
    ggml_tensor* final_norm = nullptr;  // [d]
    ggml_tensor* head = nullptr;        // [d, V]: a tied embedding or its own projection
    int64_t d = 0;
    int64_t n_heads = 0;
    int64_t n_rot = 0;     // rotary_dims
    int64_t head_pad = 0;  // padded_head_dim; at most hd means no padding
    float theta = 10000.0f;
};

// The cache tensors (1-D, F32 or F16) and their geometry; element offsets:
//   self  ((layer * n_seq + seq) * n_ctx + pos) * d + c
//   cross ((layer * n_seq + seq) * cross_rows + frame) * d + c
// The family chooses cross_rows (a run's own length, or a fixed capacity).
struct DecoderCacheView {
    ggml_tensor* k_self = nullptr;
    ggml_tensor* v_self = nullptr;
    ggml_tensor* k_cross = nullptr;
    ggml_tensor* v_cross = nullptr;
    int64_t n_ctx = 0;
    int64_t cross_rows = 0;
    int64_t n_seq = 1;
};

inline constexpr size_t kRotaryCrossKvNodes = 4096;
inline constexpr size_t kRotaryCrossKvBatchedNodes = 8192;
inline constexpr size_t kRotaryDecoderNodes = 8192;
inline constexpr size_t kRotaryStepNodes = 8192;
inline constexpr size_t kRotaryBatchedStepNodes = 16384;

struct RotaryCrossKvGraph {
    ggml_tensor* encoder_out = nullptr;  // F32 [d, T, n_seq]
    ggml_cgraph* graph = nullptr;
};

struct RotaryDecoderGraph {
    ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n]
    ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n]
    ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n_past + n, n]; null for n = 1
    ggml_tensor* final = nullptr;        // the graph's last node: argmax, or log-probabilities
    ggml_tensor* argmax = nullptr;       // "dec.argmax" I32 [1], last token (argmax flag)
    ggml_tensor* token_emb = nullptr;    // "dec.token_emb"
    ggml_tensor* embed_sum = nullptr;    // "dec.embed_sum"
    std::vector<ggml_tensor*> blocks;    // "dec.block.%d.out"
    ggml_tensor* before_head = nullptr;  // "dec.out_before_head"
    ggml_tensor* logits_raw = nullptr;   // "dec.logits_raw" [V, n]
    ggml_tensor* logits = nullptr;       // "dec.logits" log-probabilities; null with argmax
    ggml_cgraph* graph = nullptr;
};

// The one-token step graph, for one sequence or n_seq at once.
struct RotaryStepGraph {
    ggml_tensor* token_ids = nullptr;   // "step.token_id" / "step.token_ids" I32 [n_seq]
    ggml_tensor* pos_ids = nullptr;     // "step.pos_id" / "step.pos_ids" I32 [n_seq]
    ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64 [1, n_seq]: the row written
    ggml_tensor* self_mask = nullptr;   // "step.mask" / "step.self_mask" F16 [n_kv, 1, 1, n_seq]
    ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F16 [T_max, 1, 1, n_seq] (batched)
    ggml_tensor* logits = nullptr;      // "step.logits" [V, n_seq]
    ggml_tensor* argmax = nullptr;      // "step.argmax" I32 [n_seq]
    int32_t n_kv = 0;
    int32_t n_seq = 0;
    ggml_cgraph* graph = nullptr;
};

// Cross keys and values of the encoder rows input [d, T, n_seq] (named
// `input_name`) written to every layer's cross block (rows 0..T-1 of each
// sequence). Empty record, without a message, for bad arguments.
RotaryCrossKvGraph build_rotary_cross_kv_graph(ggml_context* ctx, const RotaryDecoderSpec& spec,
                                               const DecoderCacheView& cache, int T, int n_seq,
                                               const char* input_name);

// n tokens at positions n_past.. of sequence 0: rotated keys and values are
// written to the cache first, then read back for the first n_past + n rows.
// With `argmax` the last token's first maximum; otherwise log-probabilities.
// Logs "<tag> decoder_kv: ..." and returns no graph on refusal.
RotaryDecoderGraph build_rotary_decoder_graph(ggml_context* ctx, const RotaryDecoderSpec& spec,
                                              const DecoderCacheView& cache, int n_tokens,
                                              int n_past, int T_enc, bool argmax, bool flash);

// Unmasked attention of x [d, n*n_seq] over a layer's first T cross rows of
// each sequence, with the output projection; mask F16 [T, 1, 1, n_seq] or null.
ggml_tensor* rotary_cross_attention(ggml_context* ctx, const RotaryDecoderSpec& spec,
                                    const DecoderCacheView& cache,
                                    const RotaryDecoderLayerWeights& l, ggml_tensor* x, int layer,
                                    int T, int n_seq, ggml_tensor* mask, bool flash);

// One token over the first n_kv cache rows, written at row "step.kv_idx";
// built once and recomputed per token. Logs "<tag> step: ..." on refusal.
RotaryStepGraph build_rotary_step_graph(ggml_context* ctx, const RotaryDecoderSpec& spec,
                                        const DecoderCacheView& cache, int n_kv, int T_enc,
                                        bool flash);

// One token for each of n_seq sequences (flash attention only), each over its
// own rows; the cross mask hides padded frames. Empty record for bad sizes;
// "<tag> step(batched): requires flash path" without flash.
RotaryStepGraph build_rotary_step_graph_batched(ggml_context* ctx, const RotaryDecoderSpec& spec,
                                                const DecoderCacheView& cache, int n_kv, int T_max,
                                                int n_seq, bool flash);

}  // namespace talvo
