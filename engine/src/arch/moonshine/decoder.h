// moonshine decoder: the key/value cache and the family's instances of the
// shared rotary decoder graphs (cross projection, decoder over the cache, the
// reused step graph and the batched forms).
#pragma once

#include <cstdint>

#include "arch/encdec/kv_cache.h"
#include "arch/moonshine/model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/rotary_decoder.h"

namespace talvo::moonshine {

// The encoder-decoder cache; t_enc is the cross capacity. A single run packs
// layer i's cross rows at i * T * d with T its own encoder length.
using KvCache = encdec::KvCache;
using DecoderGraph = RotaryDecoderGraph;
using StepGraph = RotaryStepGraph;
using CrossKvGraph = RotaryCrossKvGraph;

bool kv_cache_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t cross_capacity,
                   int32_t d, int32_t n_layers, ggml_type type);
bool kv_cache_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx,
                           int32_t cross_capacity, int32_t d, int32_t n_layers, int32_t n_seq,
                           ggml_type type);
// Frees and zeroes the counters and the cross capacity; n_seq 1, n_ctx kept.
void kv_cache_free(KvCache& cache);

// The shared decoder's settings for this model.
RotaryDecoderSpec decoder_spec(const Weights& w, const Hparams& hp);

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                  const KvCache& cache, int T_enc);
DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                    const KvCache& cache, int n_tokens, int n_past, int T_enc,
                                    bool argmax, bool flash);
// Cross-attention of x [d, n] over layer `layer`'s T_enc cross rows (no mask).
ggml_tensor* cross_attention(ggml_context* ctx, const Weights& w, const Hparams& hp,
                             const KvCache& cache, ggml_tensor* x, int layer, int T_enc,
                             bool flash);
// fc2 * (SiLU(g) * a) + b2 of layer `layer` on x.
ggml_tensor* feed_forward(ggml_context* ctx, const DecoderLayerWeights& l, ggml_tensor* x);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           const KvCache& cache, int max_n_kv, int T_enc, bool flash);
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const KvCache& cache, int T_max, int n_seq);
StepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                   const KvCache& cache, int n_kv, int T_max, int n_seq,
                                   bool flash);

}  // namespace talvo::moonshine
