/*
 * Runs batched recognition for audio-LLM families. Mel features for all recordings are computed in
 * parallel. Each recording is then encoded in turn into prompt ids and audio rows. A shared
 * batched KV cache is sized from the longest prompt plus a decode budget, and the active sequences
 * go to the causal-LM batched tail for prefill and decoding. BatchDriver holds the session,
 * backends, pointers to the caller's cache state and the family callbacks; run_batched refuses to
 * start unless every required callback is set. mel_features must run before run_batched, because
 * it sizes the outputs that the features callback writes.
 */
#include "audio_llm/batch.h"

#include <algorithm>

#include "env.h"
#include "graph/causal_lm_run.h"
#include "log.h"
#include "parallel.h"

namespace talvo::audio_llm {

// Keeps pointers to the caller's cache and counters so run_batched can update them in place. A
// null session gives kv_type 0 and zero threads, and run_batched later replaces zero threads with
// a default.
BatchDriver::BatchDriver(talvo_session* s, const BackendChoice& b, causal_lm::KvCache& batched,
                         int32_t& batched_n, int32_t& batched_capacity)
    : session(s),
      backends(&b.backends),
      primary(b.primary),
      cache(&batched),
      cache_n(&batched_n),
      cache_capacity(&batched_capacity),
      kv_type(s != nullptr ? s->kv_type : 0),
      threads(s != nullptr ? s->n_threads : 0) {}

// The outputs are sized before any closure runs, so parallel calls each write only slot i and
// never reallocate. The closure holds frontend and out by reference, so both must outlive it. A
// negative n_items leaves all three vectors empty.
std::function<bool(int)> mel_features(const MelFrontend& frontend, const float* const* samples,
                                      const int* n_samples, int n_items, MelFeatures& out) {
    const size_t n = static_cast<size_t>(std::max(n_items, 0));
    out.mels.assign(n, {});
    out.bins.assign(n, 0);
    out.frames.assign(n, 0);
    return [&frontend, samples, n_samples, &out](int i) {
        const size_t k = static_cast<size_t>(i);
        // Uses one thread per recording because run_batched already runs the recordings in
        // parallel.
        const talvo_status st = frontend.compute(samples[k], static_cast<uint64_t>(n_samples[k]),
                                                 out.mels[k], out.bins[k], out.frames[k], 1, 0);
        // A recording too short to give even one frame counts as a failure.
        return st == TALVO_STATUS_OK && out.frames[k] > 0;
    };
}

talvo_status run_batched(const BatchDriver& d, const float* const* samples, const int* n_samples,
                         int n_items, BatchFigures* figures) {
    talvo_session* s = d.session;
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n_items < 1 ||
        d.backends == nullptr || d.cache == nullptr || d.cache_n == nullptr ||
        d.cache_capacity == nullptr || !d.features || !d.encode || !d.serial || !d.budget ||
        !d.build_prefill || !d.build_step || !d.store) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const size_t n = static_cast<size_t>(n_items);
    BatchFigures fig;

    // Features, one single-threaded front end per recording.
    std::vector<uint8_t> ok(n, 0);
    // A thread count below 1 falls back to resolve_n_threads(8).
    const int threads = d.threads >= 1 ? d.threads : resolve_n_threads(8);
    const int64_t mel0 = ggml_time_us();
    parallel_for(n_items, threads, [&](int i) {
        const size_t k = static_cast<size_t>(i);
        // Null or empty recordings keep ok[k] at 0 and are skipped by the encoders. Failures go
        // into ok rather than the return value.
        if (samples[k] == nullptr || n_samples[k] < 1) return true;
        ok[k] = d.features(i) ? 1 : 0;
        return true;
    });
    fig.mel_us = ggml_time_us() - mel0;
    // The optional encode_all sees every success flag at once. Any status other than OK ends the
    // whole batch.
    if (d.encode_all) {
        if (s->abort_requested()) return TALVO_STATUS_ABORTED;
        const int64_t t0 = ggml_time_us();
        const talvo_status st = d.encode_all(ok);
        fig.encode_us += ggml_time_us() - t0;
        if (st != TALVO_STATUS_OK) return st;
    }

    // Encoders and prompts, one recording at a time.
    std::vector<BatchItem> items(n);
    std::vector<causal_lm::BatchedOutcome> outcomes(n);
    int32_t& audio_max = fig.audio_max;
    for (size_t i = 0; i < n; ++i) {
        if (s->abort_requested()) return TALVO_STATUS_ABORTED;
        if (!ok[i]) continue;
        bool go_serial = false;
        const int64_t t0 = ggml_time_us();
        const talvo_status st = d.encode(static_cast<int>(i), items[i], &go_serial);
        fig.encode_us += ggml_time_us() - t0;
        // An encoder can ask for serial handling. The whole batch then goes to d.serial, and
        // nothing batched is kept.
        if (go_serial) return d.serial();
        if (st == TALVO_STATUS_ABORTED) return st;
        // A failed item, or one with an empty prompt, keeps its own status and stays out of the
        // batch. An OK status with no ids is recorded as INVALID_ARGUMENT.
        if (st != TALVO_STATUS_OK || items[i].ids.empty()) {
            outcomes[i].status = st != TALVO_STATUS_OK ? st : TALVO_STATUS_INVALID_ARGUMENT;
            continue;
        }
        outcomes[i].encoded = true;
        fig.t_max = std::max(fig.t_max, static_cast<int32_t>(items[i].ids.size()));
        audio_max = std::max(audio_max, items[i].n_audio);
    }
    // When no item encoded, results are still appended so every item gets an outcome, with zero
    // timings.
    if (fig.t_max == 0) {
        causal_lm::append_batched_results(s, outcomes, d.eos, 0, 0, 0, d.store);
        if (figures != nullptr) *figures = fig;
        return TALVO_STATUS_OK;
    }

    // The budget is at least 1. For example, t_max 100 and budget 200 pass 300, together with
    // n_ctx_eff, to pow2_capacity.
    fig.budget = std::max(d.budget(fig.t_max, audio_max), 1);
    fig.capacity = causal_lm::pow2_capacity(int64_t{fig.t_max} + fig.budget, d.n_ctx_eff);
    if (!causal_lm::prepare_batched_cache(*d.cache, d.primary, fig.capacity, d.head_dim,
                                          d.n_head_kv, d.n_layer, n_items,
                                          causal_lm::kv_type_for_session(d.kv_type))) {
        log_printf(TALVO_LOG_ERROR, d.cache_failure, fig.capacity, n_items);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    *d.cache_n = n_items;
    *d.cache_capacity = fig.capacity;

    std::vector<causal_lm::PrefillSequence> seqs(n);
    for (size_t i = 0; i < n; ++i) {
        if (!outcomes[i].encoded) continue;
        seqs[i].active = true;
        seqs[i].ids = items[i].ids;
        seqs[i].audio = items[i].audio.data();
        // Audio given as explicit positions is scattered by place_audio, so such a sequence
        // carries no contiguous audio count.
        seqs[i].n_audio = items[i].audio_positions.empty() ? items[i].n_audio : 0;
        seqs[i].audio_at = items[i].audio_at;
    }
    causal_lm::BatchedTail tail;
    tail.session = s;
    tail.backends = d.backends;
    tail.build_prefill = d.build_prefill;
    tail.build_step = d.build_step;
    tail.prefill_graph_size = d.prefill_graph_size;
    tail.step_graph_size = d.step_graph_size;
    tail.hidden = d.hidden;
    tail.eos = d.eos;
    tail.budget = fig.budget;
    tail.n_kv = fig.capacity;
    tail.tag = d.tag;
    // For item i, row r goes to cell i*T + p. For example, with T = 50, i = 2 and p = 7 the cell
    // is 107: keep[107] becomes 0 and the row is copied to offset 107*G. Positions outside the
    // prompt are skipped.
    tail.place_audio = [&](causal_lm::PrefillPack& pack) {
        const size_t T = static_cast<size_t>(pack.T), G = static_cast<size_t>(pack.G);
        for (size_t i = 0; i < n; ++i) {
            const BatchItem& it = items[i];
            if (!outcomes[i].encoded || it.audio_positions.empty()) continue;
            // Caps the rows at the number of whole G-sized rows in audio, so the copy stays inside
            // it.
            const size_t rows = std::min(it.audio_positions.size(), it.audio.size() / G);
            for (size_t r = 0; r < rows; ++r) {
                const int32_t p = it.audio_positions[r];
                if (p < 0 || static_cast<size_t>(p) >= it.ids.size()) continue;
                const size_t cell = i * T + static_cast<size_t>(p);
                pack.keep[cell] = 0.0f;
                std::copy_n(it.audio.begin() + static_cast<std::ptrdiff_t>(r * G), G,
                            pack.audio_rows.begin() + static_cast<std::ptrdiff_t>(cell * G));
            }
        }
    };
    const talvo_status st = causal_lm::run_batched_tail(tail, seqs, outcomes, &fig.tail);
    if (st != TALVO_STATUS_OK) return st;
    if (d.report_times) {
        // loop_time_only reports the tail's loop time; otherwise it reports prefill plus decode.
        const int64_t decode_us =
            d.loop_time_only ? fig.tail.loop_us : fig.tail.prefill_us + fig.tail.decode_us;
        causal_lm::append_batched_results(s, outcomes, d.eos, fig.mel_us, fig.encode_us, decode_us,
                                          d.store);
    } else {
        causal_lm::append_batched_results(s, outcomes, d.eos, 0, 0, 0, d.store);
    }
    if (figures != nullptr) *figures = fig;
    // A family's perf_line replaces the default debug line. Both print only when TALVO_PERF_DEBUG
    // is set.
    if (d.perf_line) {
        if (env_flag("TALVO_PERF_DEBUG")) d.perf_line(fig);
    } else if (env_flag("TALVO_PERF_DEBUG")) {
        log_printf(TALVO_LOG_DEBUG,
                   "%s perf: n=%d T_max=%d budget=%d n_kv=%d features %.2f ms, encoders %.2f ms, "
                   "prefill %.2f ms, decode %.2f ms (%d steps)",
                   d.tag, n_items, fig.t_max, fig.budget, fig.capacity, fig.mel_us / 1000.0,
                   fig.encode_us / 1000.0, fig.tail.prefill_us / 1000.0,
                   fig.tail.decode_us / 1000.0, fig.tail.steps);
    }
    return TALVO_STATUS_OK;
}

bool batched_args_ok(const char* family, const char* what, ggml_context* ctx,
                     const causal_lm::KvCache& kv, int32_t n, int32_t n_batch, bool flash) {
    // Returns true only when ctx is non-null and batched_shape_ok accepts the shape; otherwise it
    // logs the family and operation names.
    if (ctx != nullptr && causal_lm::batched_shape_ok(kv, n, n_batch, flash)) return true;
    log_printf(TALVO_LOG_ERROR, "%s %s(batched): invalid arg", family, what);
    return false;
}

}  // namespace talvo::audio_llm
