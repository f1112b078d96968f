// The batch run the audio-LLM families share once they decode together: the
// features of every recording in parallel, the family's encoder and prompt per
// recording (with an abort check each), the batched cache, the shared batched
// prefill and lockstep decode, and one record per recording.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "audio/mel_frontend.h"
#include "backend.h"
#include "ggml-backend.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_batch.h"
#include "graph/causal_lm_batch_graph.h"
#include "session.h"
#include "talvo.h"

namespace talvo::audio_llm {

// One recording's prompt, filled by the family's encode step: the prompt ids,
// the audio rows (`audio`, n_audio x the decoder width) and where they start.
struct BatchItem {
    std::vector<int32_t> ids;
    std::vector<float> audio;
    int32_t n_audio = 0;
    int32_t audio_at = 0;
    // When set (n_audio entries), the audio rows go to these prompt positions
    // instead of the run from audio_at.
    std::vector<int32_t> audio_positions;
};

struct BatchFigures;

struct BatchDriver {
    BatchDriver() = default;
    // The session's pieces: its threads and KV type, the model's backends,
    // the batched cache with the (n, capacity) it was made for.
    BatchDriver(talvo_session* s, const BackendChoice& b, causal_lm::KvCache& batched,
                int32_t& batched_n, int32_t& batched_capacity);

    talvo_session* session = nullptr;
    const std::vector<ggml_backend_t>* backends = nullptr;
    ggml_backend_t primary = nullptr;
    // The session's batched cache and the (n, capacity) it was made for.
    causal_lm::KvCache* cache = nullptr;
    int32_t* cache_n = nullptr;
    int32_t* cache_capacity = nullptr;
    int32_t head_dim = 0;
    int32_t n_head_kv = 0;
    int32_t n_layer = 0;
    int32_t hidden = 0;
    int32_t eos = -1;
    int32_t n_ctx_eff = 0;
    const char* tag = "";
    const char* cache_failure = "";  // format with the capacity and the sequence count

    // Features of one recording (runs on a worker thread); false leaves it
    // out with status 1. Recordings without samples never get here.
    std::function<bool(int item)> features;
    // Optional: one pass over every recording whose features succeeded
    // (ok[i]), before the per-recording step; a non-zero status ends the call
    // with nothing appended.
    std::function<talvo_status(const std::vector<uint8_t>& ok)> encode_all;
    // Encoder and prompt of one recording with features. 0: ready; any other
    // status becomes the record's. Setting *go_serial sends the whole batch
    // through `serial` (nothing has been appended then).
    std::function<talvo_status(int item, BatchItem& out, bool* go_serial)> encode;
    std::function<talvo_status()> serial;
    // Generated tokens per sequence from the longest prompt and the largest
    // audio count.
    std::function<int32_t(int32_t t_max, int32_t audio_max)> budget;
    causal_lm::BuildBatchedPrefill build_prefill;
    causal_lm::BuildBatchedStep build_step;
    size_t prefill_graph_size = 0;
    size_t step_graph_size = 0;
    causal_lm::StoreBatchedFn store;
    int32_t kv_type = 0;          // the session's KV type
    int threads = 0;              // feature threads; below 1: resolve_n_threads(8)
    bool report_times = true;     // stage times shared out over the decoded records
    bool loop_time_only = false;  // the records' decode time: the step loop without the prefill
    // Optional: the family's own TALVO_PERF_DEBUG line in place of the shared one.
    std::function<void(const BatchFigures&)> perf_line;
};

// The decoder sizes of a family's hyper-parameters (dec_head_dim,
// dec_n_kv_heads, dec_n_layers, dec_hidden, eos_id).
template <class Hparams>
void set_decoder_sizes(BatchDriver& d, const Hparams& hp) {
    d.head_dim = hp.dec_head_dim;
    d.n_head_kv = hp.dec_n_kv_heads;
    d.n_layer = hp.dec_n_layers;
    d.hidden = hp.dec_hidden;
    d.eos = hp.eos_id;
}

// The decoder of a family's weights (token_embd, dec_layers, output_norm)
// through its own attn_params and decoder_layer_weights.
template <class Weights, class Hparams>
causal_lm::DecoderView decoder_view(const Weights& w, const Hparams& hp, ggml_tensor* head,
                                    bool head_f32 = false) {
    causal_lm::DecoderView d;
    d.token_embd = w.token_embd;
    d.head = head;
    d.head_f32 = head_f32;
    d.output_norm = w.output_norm;
    d.attn = attn_params(hp);
    d.norm_eps = hp.rms_norm_eps;
    for (const auto& l : w.dec_layers) d.layers.push_back(decoder_layer_weights(l));
    return d;
}

// False, with "<family> <what>(batched): invalid arg" logged, when ctx is
// missing or the batched cache cannot take n positions for n_batch sequences.
bool batched_args_ok(const char* family, const char* what, ggml_context* ctx,
                     const causal_lm::KvCache& kv, int32_t n, int32_t n_batch, bool flash);

// A family's batched prefill and step over its decoder_view(w, hp, head,
// head_f32); `family` names it in the log lines.
template <class Weights, class Hparams>
causal_lm::BatchedPrefillGraph prefill_graph_batched(const char* family, ggml_context* ctx,
                                                     const Weights& w, const Hparams& hp,
                                                     ggml_tensor* head, bool head_f32,
                                                     causal_lm::KvCache& kv, int32_t T_max,
                                                     int32_t n_batch, bool flash,
                                                     size_t graph_size) {
    if (!batched_args_ok(family, "prefill", ctx, kv, T_max, n_batch, flash)) return {};
    return causal_lm::batched_prefill_body(ctx, decoder_view(w, hp, head, head_f32), kv, T_max,
                                           n_batch, graph_size);
}

template <class Weights, class Hparams>
causal_lm::BatchedStepBody step_graph_batched(const char* family, ggml_context* ctx,
                                              const Weights& w, const Hparams& hp,
                                              ggml_tensor* head, bool head_f32,
                                              causal_lm::KvCache& kv, int32_t max_n_kv,
                                              int32_t n_batch, bool flash, size_t graph_size) {
    if (!batched_args_ok(family, "step", ctx, kv, max_n_kv, n_batch, flash)) return {};
    return causal_lm::batched_step_body(ctx, decoder_view(w, hp, head, head_f32), kv, max_n_kv,
                                        n_batch, graph_size);
}

// Log-mel features of each recording on one thread, for BatchDriver::features.
struct MelFeatures {
    std::vector<std::vector<float>> mels;
    std::vector<int32_t> bins, frames;
};
std::function<bool(int)> mel_features(const MelFrontend& frontend, const float* const* samples,
                                      const int* n_samples, int n_items, MelFeatures& out);

struct BatchFigures {
    int32_t t_max = 0;
    int32_t audio_max = 0;
    int32_t budget = 0;
    int32_t capacity = 0;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    causal_lm::BatchedTailStats tail;
};

// 0 with one record per recording appended; 13 when aborted, 7, 8 or 4 from a
// batch-wide step (nothing appended then); 1 for missing pieces.
talvo_status run_batched(const BatchDriver& d, const float* const* samples, const int* n_samples,
                         int n_items, BatchFigures* figures = nullptr);

}  // namespace talvo::audio_llm
