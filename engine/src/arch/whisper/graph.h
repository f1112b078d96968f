// whisper graphs: the encoder, the cache-free decoder, the cross-attention
// projections, the decoder over the cache and the one-token step graphs.
// Builders only describe computation in a no-data context; they never
// allocate device memory and never throw: a refused build returns an empty
// record (or one without a graph) after its message.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/whisper/context.h"
#include "arch/whisper/model.h"
#include "ggml.h"

namespace talvo::whisper {

inline constexpr size_t kEncoderGraphNodes = 8192;
inline constexpr size_t kDecoderGraphNodes = 8192;
inline constexpr size_t kCrossGraphNodes = 4096;
inline constexpr size_t kBatchedStepGraphNodes = 16384;

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;  // "enc.mel.in" F32 {M, n_frames}, frame-major
    ggml_tensor* out = nullptr;     // "enc.final" {D, T_enc}
    ggml_tensor* mel = nullptr;
    ggml_tensor* conv1 = nullptr;
    ggml_tensor* conv2 = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed = nullptr;
    ggml_tensor* first_block = nullptr;
    ggml_tensor* last_block = nullptr;
    ggml_tensor* final_norm = nullptr;
    std::vector<ggml_tensor*> blocks;
    ggml_cgraph* graph = nullptr;
};

struct DecoderGraph {
    ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 {n}
    ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" (cache-free graph only)
    ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 (or null)
    ggml_tensor* cross_mask = nullptr;   // "dec.cross_mask" F32 (or null)
    ggml_tensor* out = nullptr;          // the graph's result
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed_sum = nullptr;
    std::vector<ggml_tensor*> blocks;
    ggml_tensor* before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;  // "dec.logits_raw" {V, n}, always readable
    ggml_tensor* logits = nullptr;      // "dec.logits" log-probabilities (or null)
    ggml_cgraph* graph = nullptr;
};

struct StepGraph {
    ggml_tensor* token_ids = nullptr;   // "step.token_id(s)" I32
    ggml_tensor* pos_ids = nullptr;     // "step.pos_id(s)" I32
    ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64: the cache row to write
    ggml_tensor* self_mask = nullptr;   // "step.mask" / "step.self_mask" F16
    ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" (or null)
    ggml_tensor* logits_raw = nullptr;  // "step.logits_raw(_b)" {V, n_seq}
    int32_t n_kv = 0;                   // the window length
    int32_t n_seq = 1;
    ggml_cgraph* graph = nullptr;
};

// Cache-free attention: self-attention over x without a source, else
// cross-attention over the source. x is already normalised.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* source, ggml_tensor* mask,
                       ggml_tensor* wq, ggml_tensor* bq, ggml_tensor* wk, ggml_tensor* wv,
                       ggml_tensor* bv, ggml_tensor* wo, ggml_tensor* bo, int n_head, int d_model,
                       bool flash);

// Cross-attention over the single-form cache rows of one layer.
ggml_tensor* attention_kv(ggml_context* ctx, ggml_tensor* x, const KvCache& kv,
                          ggml_tensor* cross_mask, ggml_tensor* wq, ggml_tensor* bq,
                          ggml_tensor* wo, ggml_tensor* bo, int n_head, int d_model, int layer,
                          int T_enc, bool flash);

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int n_mel_frames, bool flash);
DecoderGraph build_decoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int seq_len, int T_enc, bool flash);
// Projects an encoder output into the single-form cross rows.
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                  const KvCache& kv, ggml_tensor* encoder_out, int T_enc);
// n_tokens new tokens at n_past (a prompt pass or a step); pad >= 2 rounds the
// attention window up to a multiple of pad.
DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                    const KvCache& kv, int n_tokens, int n_past, int T_enc, int pad,
                                    bool raw_logits, bool flash);
// One token over a fixed window of max_n_kv rows; computed again for every step.
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           const KvCache& kv, int max_n_kv, int T_enc, bool flash);
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const KvCache& kv, int T_max, int n_seq);
// One token for each of n_seq sequences over n_kv rows; flash attention only.
StepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                   const KvCache& kv, int n_kv, int T_max, int n_seq, bool flash);

}  // namespace talvo::whisper
