// moonshine_streaming graphs: the sliding-window encoder over raw frames, the
// adapter, the four ways cross keys and values reach the cache, and the
// family's instances of the shared rotary decoder (own head).
#pragma once

#include <cstdint>
#include <vector>

#include "arch/encdec/kv_cache.h"
#include "arch/moonshine_streaming/model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/rotary_decoder.h"

namespace talvo::moonshine_streaming {

// The encoder-decoder cache; t_enc is the cross capacity (rows per layer).
using KvCache = encdec::KvCache;
using DecoderGraph = RotaryDecoderGraph;
using StepGraph = RotaryStepGraph;
using CrossKvGraph = RotaryCrossKvGraph;

bool kv_cache_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t cross_capacity,
                   int32_t dd, int32_t n_layers, ggml_type type);
bool kv_cache_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx,
                           int32_t cross_capacity, int32_t dd, int32_t n_layers, int32_t n_seq,
                           ggml_type type);
// Frees and zeroes the counters and the cross capacity; n_seq 1, n_ctx kept.
void kv_cache_free(KvCache& cache);

// Frames after the two stride-2 convolutions: ceil(ceil(c / 2) / 2).
int64_t encoder_frames(int64_t input_frames);

struct EncoderGraph {
    ggml_tensor* audio_in = nullptr;         // "enc.audio.in" F32 [n_samples]
    std::vector<ggml_tensor*> window_masks;  // "enc.swa_mask.%d" F32 [T, T], one per layer
    ggml_tensor* final = nullptr;            // "enc.final" [d, T_enc]
    ggml_tensor* cmvn_out = nullptr;
    ggml_tensor* comp_out = nullptr;
    ggml_tensor* linear_out = nullptr;
    ggml_tensor* conv1_out = nullptr;
    ggml_tensor* conv2_out = nullptr;
    std::vector<ggml_tensor*> block_out;
    ggml_cgraph* graph = nullptr;
    int32_t T_enc = 0;
};

// n_samples a positive multiple of frame_len; null graph after one line otherwise.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int n_samples, bool flash);

// Query i over key j: 0 when j <= i and i - j < left, or j > i and j - i <
// right; -inf otherwise. Rows in query order (T * T values).
void fill_window_mask(int T, int left, int right, std::vector<float>& out);

struct AdapterGraph {
    ggml_tensor* encoder_in = nullptr;  // "adapter.encoder_in" F32 [d, T]
    ggml_tensor* pos_ids = nullptr;     // "adapter.pos_ids" I32 [T], absolute frame indices
    ggml_tensor* out = nullptr;         // "adapter.out" [dd, T]
    ggml_tensor* pos_emb = nullptr;     // "adapter.pos_emb"
    ggml_cgraph* graph = nullptr;
};
AdapterGraph build_adapter_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int T);

// Whole input [dd, T] into the cache (its cross capacity must be T).
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                  const KvCache& cache, int T);

// Keys and values of new frames, read back by the caller.
struct CrossKvProjGraph {
    ggml_tensor* input = nullptr;    // "dec.encoder_in_adapted.proj" F32 [dd, n]
    std::vector<ggml_tensor*> k, v;  // "xkv.proj.k.%d", "xkv.proj.v.%d" F32 [dd, n]
    ggml_cgraph* graph = nullptr;
};
CrossKvProjGraph build_cross_kv_proj_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                           int n_frames);

// Host keys and values of T frames copied into the cache.
struct CrossKvCommitGraph {
    std::vector<ggml_tensor*> k_in, v_in;  // "xkv.commit.k_in.%d", "xkv.commit.v_in.%d" [dd, T]
    ggml_cgraph* graph = nullptr;
};
CrossKvCommitGraph build_cross_kv_commit_graph(ggml_context* ctx, const Hparams& hp,
                                               const KvCache& cache, int T);

CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const KvCache& cache, int T_max, int n_seq);

// The shared decoder's settings for this model (lm_head as the head).
RotaryDecoderSpec decoder_spec(const Weights& w, const Hparams& hp);

DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                    const KvCache& cache, int n_tokens, int n_past, int T_enc,
                                    bool argmax, bool flash);
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                          ggml_tensor* fc2_w, ggml_tensor* fc2_b, int64_t Fd);
StepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                   const KvCache& cache, int n_kv, int T_max, int n_seq,
                                   bool flash);

// Layers whose output is a dump point.
bool dump_block_selected(int layer, int n_layers);

}  // namespace talvo::moonshine_streaming
