// The Shaw-attention branch of the Granite conformer layers: pre-norm
// multi-head attention inside fixed blocks of ctx frames, with position scores
// from a learned table indexed by the signed distance query - key; and the
// host tables that feed it.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace talvo::granite_conformer {

// The model owns the tensors; the record only points at them.
struct ShawAttnWeights {
    ggml_tensor* norm_w = nullptr;   // [d_model]
    ggml_tensor* norm_b = nullptr;   // [d_model], may be null
    ggml_tensor* q_w = nullptr;      // [d_model, inner]
    ggml_tensor* kv_w = nullptr;     // [d_model, 2 * inner]: K rows, then V rows
    ggml_tensor* rel_pos = nullptr;  // [head_dim, 2 * max_pos_emb + 1]
    ggml_tensor* out_w = nullptr;    // [inner, d_model]
    ggml_tensor* out_b = nullptr;    // [d_model], may be null
};

// The attention branch (no residual) of x [d_model, T_enc, B]: [d_model,
// T_enc, B], or null after logging when zero_pad is missing for a partial last
// block. zero_pad: zeros [d_model, n_blocks * ctx - T_enc(, B)]; mask: ctx x ctx
// x n_blocks x B additive values [key, query, block] shared by the heads;
// pos_rows: I32 [2 * ctx - 1] from shaw_pos_rows.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad,
                             ggml_tensor* mask, const ShawAttnWeights& w, int32_t n_head,
                             int32_t head_dim, float eps, int32_t ctx_frames, int32_t n_blocks,
                             int32_t T_enc, ggml_tensor* pos_rows);

// Row k (k = 0 .. 2 ctx - 2) stands for the distance ctx - 1 - k:
// max_pos_emb + ctx - 1 down to max_pos_emb - ctx + 1. Empty for ctx < 1.
std::vector<int32_t> shaw_pos_rows(int32_t ctx, int32_t max_pos_emb);

// ctx x ctx zeros; when 0 < rem < ctx every query row holds -inf at key
// columns rem .. ctx - 1.
std::vector<float> shaw_block_mask(int32_t ctx, int32_t rem);

// The block mask of one utterance of T frames: ceil(T / ctx) slices of zeros,
// the last one masking the keys past a partial last block.
std::vector<float> last_block_mask(int32_t ctx, int32_t T);

}  // namespace talvo::granite_conformer
