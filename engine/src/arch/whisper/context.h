// whisper recognition session: the encoder output and the self- and
// cross-attention key/value caches it keeps between runs.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "session.h"
#include "talvo.h"

namespace talvo::whisper {

struct WhisperModel;

// One timing counter: microseconds spent and number of measurements.
struct PerfTimer {
    int64_t total = 0;
    int32_t count = 0;
    // Adds the time since t0_us (ggml_time_us) as one measurement.
    void add_since(int64_t t0_us);
};

// Adds the time until the end of its scope to a timer (nothing for NULL).
class ScopedPerf {
public:
    explicit ScopedPerf(PerfTimer* timer)
        : timer_(timer), t0_(timer != nullptr ? ggml_time_us() : 0) {}
    ~ScopedPerf() {
        if (timer_ != nullptr) timer_->add_since(t0_);
    }
    ScopedPerf(const ScopedPerf&) = delete;
    ScopedPerf& operator=(const ScopedPerf&) = delete;

private:
    PerfTimer* timer_;
    int64_t t0_;
};

// The run's timing counters, zeroed when a run starts.
struct PerfCounters {
    PerfTimer enc_build, enc_alloc, enc_compute, enc_tget;
    PerfTimer cross_build, cross_alloc, cross_compute;
    PerfTimer prompt_build, prompt_alloc, prompt_compute, prompt_tget, prompt_cpu;
    PerfTimer step_build, step_alloc, step_compute, step_tget, step_cpu;
    PerfTimer prompt_suppress, prompt_ts, prompt_sample, prompt_logprob;
    PerfTimer step_suppress, step_ts, step_sample, step_logprob;
    int32_t chunks = 0;
};

// One encoder output kept on the device: F32 {width, frames}.
struct EncoderOutput {
    ggml_tensor* tensor = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t width = 0;
    int32_t frames = 0;
};

// Self and cross caches. Element index, innermost first (D width, L layer,
// s sequence, p position, f frame, c channel):
//   single:  self ((L*n_ctx)+p)*D+c            cross ((L*n_audio_cap)+f)*D+c
//   batched: self (((L*n_seq+s)*n_ctx)+p)*D+c  cross (((L*n_seq+s)*n_audio_cap)+f)*D+c
struct KvCache {
    ggml_tensor* k_self = nullptr;
    ggml_tensor* v_self = nullptr;
    ggml_tensor* k_cross = nullptr;
    ggml_tensor* v_cross = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;        // self rows per layer and sequence
    int32_t n_seq = 1;        // 1 in the single form and after a release
    int32_t n_past = 0;       // filled self rows
    int32_t n_used = 0;       // kept equal to n_past by the runs
    int32_t n_audio_ctx = 0;  // encoder frames the cross rows were made for
    int32_t n_audio_cap = 0;  // cross rows per layer and sequence
    bool cross_valid = false;
};

struct WhisperSession : talvo_session {
    WhisperSession() = default;
    ~WhisperSession() override;
    void after_run() override;

    uint64_t compute_ctx_bytes = 0;  // size of the graph context held in the base
    EncoderOutput enc_out;
    std::vector<float> enc_out_host;  // one encoder output, for language detection
    int32_t n_audio_ctx = 0;          // frames of the last encoded window
    std::vector<float> mel;           // the recording's log-mel, frame-major
    KvCache kv;
    bool flash_enc = true;
    bool flash_dec = true;  // the batched decode path requires it
    std::vector<talvo_whisper_chunk_trace> chunk_traces;
    PerfCounters perf;
    std::vector<double> sample_scratch;  // the temperature sampler's scratch
};

talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out);

// The cache element type for a session's kv_type: 1 F32, 2 F16, otherwise F16
// unless decoder layer 0's self-attention query weight is F32.
ggml_type cache_type(const WhisperModel& model, int32_t kv_type);

// (Re)allocates the encoder output; the buffer is not cleared.
bool enc_out_init(EncoderOutput& out, ggml_backend_t backend, int32_t width, int32_t frames);
void enc_out_free(EncoderOutput& out);

// Allocates the single form (cross rows rounded up to a multiple of 256),
// cleared to zero. Does not release an existing cache: callers do.
bool kv_cache_init(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_audio_ctx,
                   int32_t d_model, int32_t n_layers, int32_t type);
// The batched form (no rounding), cleared to zero; n_seq <= 1 is the single form.
bool kv_cache_init_batched(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_audio_ctx,
                           int32_t d_model, int32_t n_layers, int32_t n_seq, int32_t type);
// Releases the cache; n_ctx keeps its value.
void kv_cache_free(KvCache& kv);

}  // namespace talvo::whisper
