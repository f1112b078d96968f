// The single-sequence pieces of a greedy causal-LM decode that the audio-LLM
// families share: context and output budgets, KV-cache preparation, the step
// mask, the step loop over an in-graph argmax, and how a decode ends and is
// stored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "graph/causal_lm.h"
#include "talvo.h"

struct talvo_session;
namespace talvo {
struct SessionCore;
}

namespace talvo::causal_lm {

// Tokens of output reserved after the prompt.
inline constexpr int32_t kOutputReserve = 256;

// n_ctx when 1 <= n_ctx <= positions, else positions.
int32_t effective_context(int32_t n_ctx, int32_t positions);

// Tokens the decode may produce (counting the one taken from the prefill): 12
// per second of audio from `ms_per_token` (n_audio when it is <= 0), at least
// kOutputReserve, at most n_ctx_eff - t_prompt, never below 0.
int32_t output_budget(int64_t n_audio, double ms_per_token, int32_t n_ctx_eff, int32_t t_prompt);

// The smallest power of two >= 1024 that covers `need`, capped by n_ctx_eff.
// (kv_capacity rounds differently above 4096; both rules are in use.)
int32_t pow2_capacity(int64_t need, int32_t n_ctx_eff);

// kv_init's element type for a session KV type: 1 (single precision) gives 0
// (F32); 0 and 2 give 1 (F16).
int32_t kv_type_for_session(int32_t session_kv_type);

// Makes `cache` a cleared single-sequence cache of at least `capacity`
// positions: one at least as large is reused (its buffer zeroed, both fill
// counters 0); otherwise it is freed and kv_init makes a new one. False when
// kv_init fails (the caller logs its own message).
bool prepare_kv(KvCache& cache, ggml_backend_t backend, int32_t capacity, int32_t head_dim,
                int32_t n_head_kv, int32_t n_layer, int32_t session_kv_type);

// The prompt's token rows e [H, T] with the rows prefix .. T - suffix - 1
// replaced by audio [H, T - prefix - suffix]: contiguous copies joined along
// the token axis (no empty view). e itself when audio is null.
ggml_tensor* splice_rows(ggml_context* ctx, ggml_tensor* e, ggml_tensor* audio, int32_t prefix,
                         int32_t suffix);

// The tensors of a single-sequence step graph as greedy_decode drives it.
struct StepGraph {
    ggml_tensor* token = nullptr;     // I32 [1]
    ggml_tensor* position = nullptr;  // I32 [1]
    ggml_tensor* row = nullptr;       // I64 [1], the cache row written
    ggml_tensor* mask = nullptr;      // F16 [n_kv, 1]
    ggml_tensor* next = nullptr;      // I32 [1], in-graph argmax
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
    // Optional: written as "dec.logits_raw.gen8" after the eighth step while
    // dumps are active.
    ggml_tensor* logits = nullptr;
};

// Opens the mask columns of the step at position p: 0..t_prompt on the
// first step (p == t_prompt), else column p. Columns outside the mask stay.
void open_step_mask(std::vector<ggml_fp16_t>& mask, int32_t p, int32_t t_prompt);

struct GreedyStats {
    int32_t steps = 0;
    int64_t upload_us = 0;
    int64_t compute_us = 0;
    int64_t read_us = 0;
    int64_t loop_us = 0;
    bool keep_steps = false;               // also record every step's compute time
    std::vector<int64_t> step_compute_us;  // filled when keep_steps
};

// Optional per-step additions of a family's loop.
struct StepHooks {
    // Asked after every step (after the guard): a true answer ends with 13.
    SessionCore* abort_session = nullptr;
    // Called after each compute, before the id is read: |out| then and the
    // compute time in microseconds.
    std::function<void(size_t n_out, int64_t compute_us)> after_compute;
};

struct GreedyResult {
    talvo_status status = TALVO_STATUS_OK;
    bool repetition = false;  // the guard stopped the decode
};

// Decodes after the prefill: `out` holds the first token. Skipped when that is
// `eos`. Each step stops (budget) when |out| >= max_new or p reaches
// max(n_kv, t_prompt), else uploads the last token, p, row p and the mask,
// computes on one thread (StepThreads; the scheduler goes back to n_threads
// afterwards), appends the argmax; eos ends it, and
// repetition_guard (tag, level 2) may end it. 8 after "<step_tag>: graph
// compute failed (%d)".
GreedyResult greedy_decode(ggml_backend_sched_t sched, int32_t n_threads, const StepGraph& step,
                           int32_t t_prompt, int32_t max_new, int32_t eos, const char* guard_tag,
                           const char* step_tag, std::vector<int32_t>& out,
                           GreedyStats* stats = nullptr, const StepHooks* hooks = nullptr);

// The end of a greedy decode: unless it ended on eos or by the guard, sets
// the session's truncated flag, logs `truncation_format` (one %d: |out|) at
// level 2 and trims a repeating tail (guard_tag); then drops one trailing eos.
// A guard stop sets both flags.
void finish_decode(talvo_session* session, std::vector<int32_t>& out, int32_t eos, bool repetition,
                   const char* truncation_format, const char* guard_tag);

// Stores one segment [0, n_samples in ms] with the text, the raw text, the
// result flag and timestamp kind 0.
void store_single_segment(talvo_session* session, const std::string& text,
                          const std::string& raw_text, int64_t n_samples, int32_t sample_rate);

// One chunk of a chunked prefill over T prompt tokens: tokens and cache rows
// start .. n_kv - 1 (t_chunk of them), attending to rows 0 .. n_kv - 1.
struct PrefillChunk {
    int32_t start = 0;
    int32_t t_chunk = 0;
    int32_t n_kv = 0;
};
// ceil(T / c) chunks of c tokens, the last one shorter; none when T or c < 1.
std::vector<PrefillChunk> prefill_chunks(int32_t T, int32_t c);

// 19 when the repetition flag is set, else 18 when truncated, else 0.
talvo_status status_from_flags(const talvo_session* session);

}  // namespace talvo::causal_lm
