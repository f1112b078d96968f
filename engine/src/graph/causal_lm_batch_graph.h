// Graph side of a batched prefill and decode for the causal-LM decoder
// families: the generic batched prefill and step bodies over the core blocks,
// and the tail that runs them after a family's own encoders and prompts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_batch.h"
#include "session.h"
#include "talvo.h"

namespace talvo::causal_lm {

// The decoder a batched body runs: embedding rows, blocks, final norm, head.
struct DecoderView {
    ggml_tensor* token_embd = nullptr;  // [H, V]
    std::vector<LayerWeights> layers;
    ggml_tensor* output_norm = nullptr;
    ggml_tensor* head = nullptr;  // [H, V]: the tied embedding or an output matrix
    bool head_f32 = false;        // accumulate the head product at F32 for F16 weights
    AttnParams attn;
    float norm_eps = 1e-6f;
    float embed_scale = 1.0f;   // multiplies the input rows (token and audio alike)
    float logits_scale = 1.0f;  // multiplies the head's output
};

// Inputs and outputs of a batched prefill over n prompts padded to T.
struct BatchedPrefillGraph {
    ggml_tensor* ids = nullptr;        // I32 [T, n]
    ggml_tensor* audio = nullptr;      // F32 [H, T x n], the audio rows, zeros elsewhere
    ggml_tensor* keep = nullptr;       // F32 [1, T x n], 0 at audio rows
    ggml_tensor* positions = nullptr;  // I32 [T x n]
    ggml_tensor* mask = nullptr;       // F16 [T, T]
    ggml_tensor* rows = nullptr;       // I64 [T, n]
    ggml_tensor* last = nullptr;       // I32 [1, n], the row each sequence's logits come from
    ggml_tensor* logits = nullptr;     // F32 [V, n]
    ggml_tensor* argmax = nullptr;     // I32 [n]
    ggml_cgraph* graph = nullptr;
    int32_t failed_layer = -1;  // the block that could not be built
};

struct BatchedStepBody {
    BatchedStepGraph step;
    ggml_tensor* logits = nullptr;  // F32 [V, n]
};

// Callers check the family's refusals first; a null graph means a block (or
// the graph itself) could not be built. Flash attention only.
BatchedPrefillGraph batched_prefill_body(ggml_context* ctx, const DecoderView& d, KvCache& cache,
                                         int32_t T, int32_t n, size_t graph_size);
BatchedStepBody batched_step_body(ggml_context* ctx, const DecoderView& d, KvCache& cache,
                                  int32_t n_kv, int32_t n, size_t graph_size);

// What every family's batched builder refuses: no flash attention, a cache
// without tensors or made for another sequence count, a prompt length or key
// count above its capacity (`size`), or sizes below 1.
bool batched_shape_ok(const KvCache& cache, int32_t size, int32_t n, bool flash);

// Uploads a pack into a built prefill graph (mask converted to F16, the
// last-row indices as given).
void upload_prefill_pack(const BatchedPrefillGraph& g, const PrefillPack& pack);

using BuildBatchedPrefill = std::function<BatchedPrefillGraph(ggml_context*, int32_t T, int32_t n)>;
using BuildBatchedStep = std::function<BatchedStepBody(ggml_context*, int32_t n_kv, int32_t n)>;

// What a family's batch hands to the shared tail once its prompts are built
// and its batched cache prepared.
struct BatchedTail {
    talvo_session* session = nullptr;
    const std::vector<ggml_backend_t>* backends = nullptr;
    BuildBatchedPrefill build_prefill;
    BuildBatchedStep build_step;
    size_t prefill_graph_size = 0;
    size_t step_graph_size = 0;
    int32_t hidden = 0;  // width of the audio rows
    int32_t eos = -1;
    int32_t budget = 0;  // generated tokens per sequence, the prefill's first one included
    int32_t n_kv = 0;    // the step's key count: the batched cache's capacity
    const char* tag = "";
    // Optional: puts audio rows the sequences do not hold contiguously into
    // the packed inputs (rows of `audio_rows`, zeros in `keep`).
    std::function<void(PrefillPack&)> place_audio;
};

struct BatchedTailStats {
    int64_t prefill_us = 0;
    int64_t decode_us = 0;  // step graph and loop
    int64_t loop_us = 0;    // the loop alone
    int32_t steps = 0;
    int32_t longest = 0;  // the longest token list, the prefill's token included
};

// Batched prefill (each active sequence's first token from its last prompt
// row), then batched_decode to the budget; fills each active outcome's tokens
// and stop reason. 0; 4 when a graph cannot be built; 7 when it cannot be
// allocated; 8 on a compute failure; 13 when aborted (outcomes untouched).
talvo_status run_batched_tail(const BatchedTail& tail, const std::vector<PrefillSequence>& seqs,
                              std::vector<BatchedOutcome>& outcomes,
                              BatchedTailStats* stats = nullptr);

// A record holding one segment over the whole recording (64-bit end).
void single_segment_record(BatchResult& r, const std::string& text, const std::string& raw_text,
                           int64_t n_samples, int32_t sample_rate);

}  // namespace talvo::causal_lm
