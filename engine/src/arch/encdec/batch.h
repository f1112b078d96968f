// The batched run of the attention encoder-decoder families on GPU-class
// devices: features in parallel, encodes one by one to the host, one batched
// cross-attention cache over the longest encoding (padded frames masked), and
// all sequences decoded together through the core's batched_decode.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "arch/encdec/decoder.h"
#include "arch/encdec/encoder.h"
#include "arch/encdec/model.h"
#include "audio/mel_frontend.h"
#include "batch.h"
#include "graph/decode.h"
#include "session.h"
#include "talvo.h"

namespace talvo::encdec {

// Encodes one utterance's mel frames [frames x mels] into `out` ([width x T]
// host floats), adding the compute time to `encode_us`. 0 or a status.
using EncodeToHost =
    std::function<talvo_status(const std::vector<float>& mel, int32_t frames,
                               std::vector<float>& out, int32_t& t_enc, int64_t& encode_us)>;

struct BatchRun {
    Session* session = nullptr;
    const MelFrontend* frontend = nullptr;
    ggml_backend_t backend = nullptr;  // the cache's
    DecoderSpec spec;
    const char* tag = "";  // "cohere run_batch": "<tag>: ..." messages and the debug line
    int32_t subsampling = 0;
    int32_t pos_emb_max_len = 0;  // 0: no length limit
    int64_t max_audio_ms = 0;
    EncodeToHost encode;
    std::vector<int32_t> prompt;
    int32_t cap = 0;  // decoder positions per sequence
    // The token budget for the longest encoding (clamped at 0 by the run).
    std::function<int32_t(int32_t t_max)> budget;
    int32_t eos = -1;
    // Level-3 texts; the cache one takes (n_ctx, T_enc, width, layers, batch) as %d.
    const char* cache_failure = "";
    const char* cross_context_failure = "";
    const char* cross_alloc_failure = "";
    // Fills a decoded utterance's text fields from its tokens.
    std::function<void(BatchResult& result, const std::vector<int32_t>& tokens)> fill;
};

// Texts of the encode step; both full level-3 lines.
struct EncodeTexts {
    const char* context_failure = "";
    const char* alloc_failure = "";
};
using BuildEncoderGraph = std::function<EncoderGraph(ggml_context* ctx, int32_t n_frames)>;

// One utterance's encoder pass to the host: a fresh graph context, the
// family's encoder graph, the session scheduler (made when missing), the mel
// and position uploads, the computation on the session's threads. `out`
// receives [width x t_enc] floats and the compute time is added to
// `encode_us`. 0, 1 (no frames), 4 (no graph or an empty output), 7 or 8.
talvo_status encode_to_host(Session& session, const std::vector<ggml_backend_t>& backends,
                            const BuildEncoderGraph& build, int32_t enc_d_model,
                            const EncodeTexts& texts, const std::vector<float>& mel, int32_t frames,
                            std::vector<float>& out, int32_t& t_enc, int64_t& encode_us);

// Appends one record per utterance to the session's batch results and
// returns 0; 1 for missing arguments, 13 for an abort (nothing appended), or
// the status of a failing batch-wide step (nothing appended).
talvo_status run_batched(BatchRun& run, const float* const* samples, const int* n_samples,
                         int n_items);

// The initial step span: 64, or the largest power of two not above max_n_kv.
int32_t initial_span(int32_t max_n_kv);

// Cross mask [T_max, n] in F16: 0 for the first min(length, T_max) frames of
// each row (at least one), -inf elsewhere.
void cross_mask(std::vector<ggml_fp16_t>& mask, const std::vector<int32_t>& lengths, int32_t t_max);

}  // namespace talvo::encdec
