// Single-sequence greedy decoding pieces shared by the audio-LLM families.
#include "graph/causal_lm_run.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/sample_time.h"
#include "dump.h"
#include "graph/compute.h"
#include "graph/decode.h"
#include "log.h"
#include "session.h"

namespace talvo::causal_lm {

// Provides the pieces around one greedy, single-sequence causal-LM decode: sizing the context, the
// output budget and the KV capacity, preparing a cleared KV cache, building the prompt embedding
// with audio rows spliced in, driving the step graph one token at a time, and turning how the
// decode ended into session flags and one stored segment. The sizes feed prepare_kv. greedy_decode
// continues from the first token already in out. finish_decode reads the same out and eos. The
// session's hit_limit and repetition flags carry the end reason to status_from_flags.
// effective_context falls back to positions when n_ctx is below 1 or larger than positions, e.g.
// (0, 4096) gives 4096 and (2048, 4096) gives 2048.
int32_t effective_context(int32_t n_ctx, int32_t positions) {
    return (n_ctx >= 1 && n_ctx <= positions) ? n_ctx : positions;
}

// With ms_per_token set, want is seconds of audio times 12. For example, 500 positions at 40 ms is
// 20 s, giving 240; that is raised to kOutputReserve (256) and then cut to room, and n_ctx_eff
// 4096 with t_prompt 600 leaves 3496, so the budget is 256.
int32_t output_budget(int64_t n_audio, double ms_per_token, int32_t n_ctx_eff, int32_t t_prompt) {
    int64_t want = 0;
    if (n_audio >= 1 && ms_per_token > 0.0) {
        const double w = static_cast<double>(n_audio) * ms_per_token / 1000.0 * 12.0;
        // Saturates in double before the conversion, so a very long input cannot push an
        // out-of-range value into the integer cast.
        want = w >= 2147483647.0 ? 2147483647 : (w <= 0.0 ? 0 : static_cast<int64_t>(w));
    } else if (n_audio >= 1) {
        // Without a per-token duration, one output token per audio position is allowed.
        want = n_audio;
    }
    // room is negative when the prompt already fills the context; the final clamp turns that into
    // a budget of 0.
    const int64_t room = static_cast<int64_t>(n_ctx_eff) - t_prompt;
    const int64_t budget = std::min(std::max<int64_t>(want, kOutputReserve), room);
    return budget < 0 ? 0 : static_cast<int32_t>(budget);
}

// Doubles from 1024 until need is covered: need 3000 gives 4096 and need 500 stays 1024. The 2^40
// bound ends the loop for huge need, and n_ctx_eff caps the result, so need 3000 with n_ctx_eff
// 2048 gives 2048.
int32_t pow2_capacity(int64_t need, int32_t n_ctx_eff) {
    int64_t cap = 1024;
    while (cap < need && cap < (int64_t{1} << 40)) cap *= 2;
    return static_cast<int32_t>(std::min<int64_t>(cap, n_ctx_eff));
}

int32_t kv_type_for_session(int32_t session_kv_type) { return session_kv_type == 1 ? 0 : 1; }

bool prepare_kv(KvCache& cache, ggml_backend_t backend, int32_t capacity, int32_t head_dim,
                int32_t n_head_kv, int32_t n_layer, int32_t session_kv_type) {
    // Reuse needs all three allocations, at most one sequence and at least capacity positions; a
    // larger cache is kept at its size, so capacity acts only as a lower bound.
    if (cache.k != nullptr && cache.v != nullptr && cache.buffer != nullptr && cache.n_seq <= 1 &&
        cache.n_ctx >= capacity) {
        // Zeroing the buffer and both counters lets the reused cache stand in for a fresh one for
        // the next prompt.
        ggml_backend_buffer_clear(cache.buffer, 0);
        cache.n_filled = 0;
        cache.n_pos = 0;
        return true;
    }
    // A partial or too small cache is released first, so kv_init starts from an empty KvCache.
    kv_free(cache);
    return kv_init(cache, backend, capacity, head_dim, n_head_kv, n_layer,
                   kv_type_for_session(session_kv_type));
}

// The mask accumulates across steps: columns opened earlier stay 0, so the step at p sees columns
// 0..p. With t_prompt 5, the first step (p 5) opens 0..5 and the next (p 6) opens only 6.
void open_step_mask(std::vector<ggml_fp16_t>& mask, int32_t p, int32_t t_prompt) {
    const int64_t n = static_cast<int64_t>(mask.size());
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    if (p == t_prompt) {
        for (int64_t j = 0; j <= t_prompt && j < n; ++j) mask[static_cast<size_t>(j)] = zero;
    } else if (p >= 0 && p < n) {
        mask[static_cast<size_t>(p)] = zero;
    }
}

// For T 10, prefix 3 and suffix 2, the result is rows 0..2 of e, then the 5 audio rows, then rows
// 8..9 of e. ggml_cont turns each strided view into a contiguous tensor before ggml_concat joins
// along dimension 1.
ggml_tensor* splice_rows(ggml_context* ctx, ggml_tensor* e, ggml_tensor* audio, int32_t prefix,
                         int32_t suffix) {
    if (audio == nullptr) return e;
    const int64_t H = e->ne[0];
    ggml_tensor* x = audio;
    if (prefix > 0) {
        ggml_tensor* head = ggml_cont(ctx, ggml_view_2d(ctx, e, H, prefix, e->nb[1], 0));
        x = ggml_concat(ctx, head, x, 1);
    }
    if (suffix > 0) {
        // Byte offset of the first suffix row: with T 10 and suffix 2 that is row 8 times the row
        // stride.
        const size_t offset = static_cast<size_t>(e->ne[1] - suffix) * e->nb[1];
        ggml_tensor* tail = ggml_cont(ctx, ggml_view_2d(ctx, e, H, suffix, e->nb[1], offset));
        x = ggml_concat(ctx, x, tail, 1);
    }
    return x;
}

// Reuses the same step graph for every token and only rewrites its inputs. stats falls back to a
// local so the timing code needs no null checks.
GreedyResult greedy_decode(ggml_backend_sched_t sched, int32_t n_threads, const StepGraph& step,
                           int32_t t_prompt, int32_t max_new, int32_t eos, const char* guard_tag,
                           const char* step_tag, std::vector<int32_t>& out, GreedyStats* stats,
                           const StepHooks* hooks) {
    GreedyResult result;
    GreedyStats local;
    GreedyStats& st = stats != nullptr ? *stats : local;
    // With nothing to continue from, or an answer already ended by eos, this returns OK without
    // running a step or touching the stats.
    if (out.empty() || out.back() == eos) return result;
    if (sched == nullptr || step.graph == nullptr || step.n_kv <= 0) {
        result.status = TALVO_STATUS_INVALID_ARGUMENT;
        return result;
    }
    // A step is a few small products: one thread, no worker pool to wake.
    const StepThreads one_thread(sched, n_threads);
    // Every column starts at -inf, so a step cannot attend to cache rows that have not been
    // written; open_step_mask zeroes them as positions fill.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(step.n_kv),
                                  ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    const int64_t loop0 = ggml_time_us();
    // p runs from t_prompt up to n_kv, the cache positions the step graph covers; taking the max
    // with t_prompt lets the loop exit at once when the prompt already fills the cache.
    const int32_t end = std::max(step.n_kv, t_prompt);
    for (int32_t p = t_prompt;; ++p) {
        // out already holds the prefill's token, so max_new 256 allows at most 255 steps.
        if (static_cast<int32_t>(out.size()) >= max_new || p >= end) break;
        int64_t t = ggml_time_us();
        const int32_t token = out.back();
        // The cache row written equals the position; it is copied through an int64 because the row
        // input is I64.
        const int64_t row = p;
        open_step_mask(mask, p, t_prompt);
        ggml_backend_tensor_set(step.token, &token, 0, sizeof token);
        ggml_backend_tensor_set(step.position, &p, 0, sizeof p);
        ggml_backend_tensor_set(step.row, &row, 0, sizeof row);
        ggml_backend_tensor_set(step.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const int64_t t1 = ggml_time_us();
        // Upload, compute and read times are summed separately so the stats show where a step's
        // time goes.
        st.upload_us += t1 - t;
        const ggml_status cs = ggml_backend_sched_graph_compute(sched, step.graph);
        const int64_t t2 = ggml_time_us();
        st.compute_us += t2 - t1;
        if (st.keep_steps) st.step_compute_us.push_back(t2 - t1);
        if (cs != GGML_STATUS_SUCCESS) {
            log_printf(TALVO_LOG_ERROR, "%s: graph compute failed (%d)", step_tag,
                       static_cast<int>(cs));
            result.status = TALVO_STATUS_BACKEND_ERROR;
            break;
        }
        // The hook sees out.size() before the new id is appended, so on the first step it gets 1.
        if (hooks != nullptr && hooks->after_compute) hooks->after_compute(out.size(), t2 - t1);
        const int64_t t3 = ggml_time_us();
        int32_t next = 0;
        ggml_backend_tensor_get(step.next, &next, 0, sizeof next);
        st.read_us += ggml_time_us() - t3;
        out.push_back(next);
        // p - t_prompt == 7 selects the eighth step.
        if (step.logits != nullptr && p - t_prompt == 7 && dump_active()) {
            dump_tensor("dec.logits_raw.gen8", step.logits, "decoder.logits.gen8");
        }
        // The guard runs only on non-eos tokens and with the new token already in out. A guard
        // stop leaves status OK and reports through result.repetition instead.
        if (next != eos && repetition_guard(out, guard_tag, TALVO_LOG_WARN)) {
            result.repetition = true;
            break;
        }
        // The abort is checked after the guard, so the token of the step that saw the request
        // stays in out.
        if (hooks != nullptr && hooks->abort_session != nullptr &&
            hooks->abort_session->abort_requested()) {
            result.status = TALVO_STATUS_ABORTED;
            break;
        }
        if (next == eos) break;
    }
    st.loop_us = ggml_time_us() - loop0;
    // Counts the tokens the loop appended, excluding the prefill token; a failed compute appended
    // nothing.
    st.steps = static_cast<int32_t>(out.size()) - 1;
    return result;
}

// Only out and repetition are read, so any decode that did not end on eos and was not stopped by
// the guard is reported as truncated, whatever ended the loop.
void finish_decode(talvo_session* session, std::vector<int32_t>& out, int32_t eos, bool repetition,
                   const char* truncation_format, const char* guard_tag) {
    if (repetition) {
        session->hit_limit = 1;
        session->repetition = 1;
    } else if (!out.empty() && out.back() != eos) {
        session->hit_limit = 1;
        log_printf(TALVO_LOG_WARN, truncation_format, static_cast<int>(out.size()));
        trim_repetition_tail(out, guard_tag, TALVO_LOG_WARN);
    }
    // Runs after the trim so that a trailing eos is never part of the returned tokens; an empty
    // out stays empty.
    if (!out.empty() && out.back() == eos) out.pop_back();
}

// Replaces any earlier segments with one that spans the whole input; a sample rate of 0 or below
// gives an end time of 0 ms.
void store_single_segment(talvo_session* session, const std::string& text,
                          const std::string& raw_text, int64_t n_samples, int32_t sample_rate) {
    session->text = text;
    session->raw_text = raw_text;
    session->returned_timestamps = 0;
    session->has_result = 1;
    SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    seg.t1_ms = sample_rate > 0 ? samples_to_ms(n_samples, sample_rate) : 0;
    session->segments.clear();
    session->segments.push_back(seg);
}

talvo_status status_from_flags(const talvo_session* session) {
    // Repetition is tested first because a guard stop also sets hit_limit.
    if (session->repetition) return TALVO_STATUS_OUTPUT_REPETITION;
    if (session->hit_limit) return TALVO_STATUS_OUTPUT_TRUNCATED;
    return TALVO_STATUS_OK;
}

// For T 10 and c 4 this gives {0, 4, 4}, {4, 4, 8} and {8, 2, 10}. start is 64-bit so that start
// += c cannot overflow near the int32 limit.
std::vector<PrefillChunk> prefill_chunks(int32_t T, int32_t c) {
    std::vector<PrefillChunk> out;
    if (T < 1 || c < 1) return out;
    for (int64_t start = 0; start < T; start += c) {
        const int32_t t_chunk = static_cast<int32_t>(std::min<int64_t>(c, T - start));
        out.push_back(
            {static_cast<int32_t>(start), t_chunk, static_cast<int32_t>(start) + t_chunk});
    }
    return out;
}

}  // namespace talvo::causal_lm
