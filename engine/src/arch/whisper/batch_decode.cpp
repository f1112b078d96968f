/*
 * Decodes many recordings in lock-step over one batched KV cache, one position per step for every
 * sequence. decode_pass resets each item, feeds the shared-length prompt one position at a time,
 * then picks the first token from the last prompt step's logits and keeps stepping until every
 * item is done or the cache ends. The window bounds both the host self mask and the step graph, so
 * grow_window must run before any step_batched at a new position. finish_item then turns an item's
 * kept tokens into its stored result, or hands the item to the serial path.
 */
#include "arch/whisper/batch_decode.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "arch/whisper/choice.h"
#include "arch/whisper/decode.h"
#include "arch/whisper/segments.h"
#include "ggml-backend.h"
#include "graph/compute.h"
#include "log.h"

namespace talvo::whisper {
namespace {

constexpr ggml_fp16_t kF16Zero = 0x0000;
constexpr ggml_fp16_t kF16NegInf = 0xFC00;

// Copies the whole n_vocab x n logits block out of the step graph, so row r belongs to sequence r;
// it must follow each computed step, before any row is read.
void read_logits(BatchDecodeState& st) {
    st.logits.resize(static_cast<size_t>(st.n_vocab) * static_cast<size_t>(st.n));
    ggml_backend_tensor_get(st.graph.logits_raw, st.logits.data(), 0,
                            st.logits.size() * sizeof(float));
}

float* logits_row(BatchDecodeState& st, int32_t r) {
    return st.logits.data() + static_cast<size_t>(r) * static_cast<size_t>(st.n_vocab);
}

// Softmax probability of the no-speech id over the finite logits, in double.
float no_speech_probability(const float* row, int64_t n, int32_t id) {
    // The maximum is taken over finite logits only, so suppressed entries at negative infinity
    // neither set the shift nor add to the sum.
    float m = 0.0f;
    bool found = false;
    for (int64_t i = 0; i < n; ++i) {
        if (std::isfinite(row[i]) && (!found || row[i] > m)) {
            m = row[i];
            found = true;
        }
    }
    // Returns 0 when no logit is finite or the no-speech logit itself was suppressed.
    if (!found || !std::isfinite(row[id])) return 0.0f;
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        if (std::isfinite(row[i])) sum += std::exp(static_cast<double>(row[i]) - m);
    }
    // Also catches a NaN sum, since NaN > 0 is false.
    if (!(sum > 0.0)) return 0.0f;
    // For example, logits {0, ln 3, -inf} with id 1: m = ln 3, sum = 1/3 + 1 = 4/3, and the result
    // is 1 / (4/3) = 0.75.
    return static_cast<float>(std::exp(static_cast<double>(row[id]) - m) / sum);
}

// Records the token as the next step's input; end-of-text marks the item done and ended without
// appending, so chosen never holds end-of-text.
void take(BatchDecodeState& st, BatchItem& item, int32_t token) {
    item.last = token;
    if (token == st.eot) {
        item.done = 1;
        item.ended = 1;
        return;
    }
    append_token(item.chosen, item.text, st.ts_begin, st.n_vocab, token);
}

}  // namespace

// Any previous graph context is freed first, so tensors from the old graph must not be used after
// this call; the result is whatever ensure_compute_ctx returns for the new size.
bool reset_compute_ctx(WhisperSession& s, size_t bytes) {
    if (s.graph_ctx != nullptr) ggml_free(s.graph_ctx);
    s.graph_ctx = nullptr;
    s.compute_ctx_bytes = 0;
    return ensure_compute_ctx(s, bytes);
}

talvo_status rebuild_batched_step(BatchDecodeState& st, int32_t window) {
    WhisperSession& s = *st.session;
    const WhisperModel& model = *st.model;
    // Clearing the graph first means a failed rebuild leaves null tensor pointers rather than
    // pointers into the freed context.
    st.graph = StepGraph{};
    if (!reset_compute_ctx(s, 32 * kMiB)) {
        log_printf(TALVO_LOG_ERROR, "whisper run_batch: ggml_init for the step graph failed");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    st.graph = build_step_graph_batched(s.graph_ctx, model.weights, model.hparams, s.kv, window,
                                        st.T_max, st.n, s.flash_dec);
    if (st.graph.graph == nullptr || st.graph.logits_raw == nullptr) {
        log_printf(TALVO_LOG_ERROR, "whisper run_batch: build_step_graph_batched failed");
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, st.graph.graph)) {
        log_printf(TALVO_LOG_ERROR, "whisper run_batch: sched_alloc_graph failed (step)");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // The cross mask is uploaded once per graph, because it does not change across steps; the self
    // mask, by contrast, is re-uploaded on every step.
    ggml_backend_tensor_set(st.graph.cross_mask, st.cross_mask.data(), 0,
                            st.cross_mask.size() * sizeof(ggml_fp16_t));
    return TALVO_STATUS_OK;
}

talvo_status grow_window(BatchDecodeState& st, int32_t p) {
    if (p < st.window) return TALVO_STATUS_OK;
    // Doubles until the window passes p or reaches cap, then clamps; for example window 256, p 256
    // and cap 448 gives 512, which is clamped to 448.
    int64_t grown = st.window;
    while (grown < st.cap && grown <= p) grown *= 2;
    grown = std::min<int64_t>(grown, st.cap);
    // Already at cap: the window cannot grow, and step_batched will reject p.
    if (grown == st.window) return TALVO_STATUS_OK;
    const size_t w = static_cast<size_t>(grown);
    // The new mask has a different row width, so it is rebuilt: columns before p are reopened in
    // every row and column p is left for step_batched to open.
    std::vector<ggml_fp16_t> mask(w * static_cast<size_t>(st.n), kF16NegInf);
    const size_t open = std::min(static_cast<size_t>(p), w);
    for (int32_t s = 0; s < st.n; ++s) std::fill_n(mask.begin() + s * w, open, kF16Zero);
    st.self_mask.swap(mask);
    st.window = static_cast<int32_t>(grown);
    return rebuild_batched_step(st, st.window);
}

talvo_status step_batched(BatchDecodeState& st, int32_t p) {
    // The mask row and cache rows end at the window.
    if (p < 0 || p >= st.window) {
        log_printf(TALVO_LOG_ERROR, "whisper run_batch: position %d outside the %d-row window", p,
                   st.window);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const size_t n = static_cast<size_t>(st.n);
    // Every sequence sits at the same position, so one value serves as both the position id and
    // the cache row.
    st.positions.assign(n, p);
    st.rows.assign(n, p);
    for (size_t s = 0; s < n; ++s) {
        // Opening column p in each row lets a sequence attend to everything it has written so far,
        // including this step.
        st.self_mask[s * static_cast<size_t>(st.window) + static_cast<size_t>(p)] = kF16Zero;
    }
    const StepGraph& g = st.graph;
    ggml_backend_tensor_set(g.token_ids, st.tokens.data(), 0, n * sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_ids, st.positions.data(), 0, n * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, st.rows.data(), 0, n * sizeof(int64_t));
    ggml_backend_tensor_set(g.self_mask, st.self_mask.data(), 0,
                            st.self_mask.size() * sizeof(ggml_fp16_t));
    const ggml_status cst = ggml_backend_sched_graph_compute(st.session->sched, g.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "whisper run_batch: step compute failed (%d)",
                   static_cast<int>(cst));
        return TALVO_STATUS_BACKEND_ERROR;
    }
    return TALVO_STATUS_OK;
}

// The item's chosen tokens and its random engine feed the choice; the returned log-probability is
// accumulated so the caller can average it as sum / count.
int32_t choose_token_batched(BatchDecodeState& st, int32_t r, bool first, float temperature) {
    BatchItem& item = st.items[static_cast<size_t>(r)];
    const ChoiceConfig cfg = choice_config(st.model->hparams, st.want_ts, st.ts_begin, st.n_vocab,
                                           st.eot, st.max_initial_index);
    const Choice c = choose_token(logits_row(st, r), item.chosen, first, temperature, item.engine,
                                  st.session->sample_scratch, cfg);
    item.sum += c.logprob;
    item.count += 1;
    return c.token;
}

talvo_status decode_pass(BatchDecodeState& st, int32_t t, float temperature) {
    WhisperSession& s = *st.session;
    // Each pass starts from a fully closed mask, so nothing written by a previous temperature pass
    // is visible.
    std::fill(st.self_mask.begin(), st.self_mask.end(), kF16NegInf);
    for (BatchItem& item : st.items) {
        item.chosen.clear();
        item.text.clear();
        item.sum = 0.0;
        item.count = 0;
        item.ended = 0;
        item.last = 0;
        // Recordings outside the batched path start as done, so the all-done test ignores them and
        // they only ever receive end-of-text.
        item.done = item.batched ? 0 : 1;
    }
    const size_t n = static_cast<size_t>(st.n);
    st.tokens.assign(n, st.eot);
    // One-token graphs: one thread, no worker pool spinning for them.
    const StepThreads one_thread(s.sched, s.n_threads);
    talvo_status status = TALVO_STATUS_OK;

    // Prompt positions 0..P-1 are fed as forced tokens; logits are only read where needed.
    for (int32_t j = 0; j < st.P; ++j) {
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        if ((status = grow_window(st, j)) != TALVO_STATUS_OK) return status;
        for (size_t r = 0; r < n; ++r) {
            const BatchItem& item = st.items[r];
            st.tokens[r] = item.batched ? item.initial[static_cast<size_t>(j)] : st.eot;
        }
        if ((status = step_batched(st, j)) != TALVO_STATUS_OK) return status;
        // No-speech probability is taken only on the first temperature, at the start-of-transcript
        // position; later passes keep that value because the reset loop does not clear it.
        if (t == 0 && j == st.context_len && st.no_speech_id >= 0 && st.no_speech_id < st.n_vocab) {
            read_logits(st);
            for (size_t r = 0; r < n; ++r) {
                BatchItem& item = st.items[r];
                if (!item.batched) continue;
                item.no_speech_prob = no_speech_probability(logits_row(st, static_cast<int32_t>(r)),
                                                            st.n_vocab, st.no_speech_id);
            }
        }
    }
    // The last prompt step's logits give each item its first free token.
    read_logits(st);
    for (size_t r = 0; r < n; ++r) {
        BatchItem& item = st.items[r];
        if (!item.batched) continue;
        take(st, item, choose_token_batched(st, static_cast<int32_t>(r), true, temperature));
    }

    // The first token plus these kMaxSteps - 1 steps cap every item at kMaxSteps chosen tokens per
    // pass.
    for (int32_t k = st.P; k < st.P + kMaxSteps - 1; ++k) {
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        if (std::all_of(st.items.begin(), st.items.end(),
                        [](const BatchItem& item) { return item.done != 0; })) {
            return TALVO_STATUS_OK;
        }
        // Positions beyond cap have no cache rows, so decoding stops with whatever each item has
        // so far.
        if (k >= st.cap) break;
        if ((status = grow_window(st, k)) != TALVO_STATUS_OK) return status;
        for (size_t r = 0; r < n; ++r) {
            const BatchItem& item = st.items[r];
            // Items that are done keep feeding end-of-text; their choices are skipped below.
            st.tokens[r] = item.done ? st.eot : item.last;
        }
        if ((status = step_batched(st, k)) != TALVO_STATUS_OK) return status;
        read_logits(st);
        for (size_t r = 0; r < n; ++r) {
            BatchItem& item = st.items[r];
            if (item.done) continue;
            take(st, item, choose_token_batched(st, static_cast<int32_t>(r), false, temperature));
        }
    }
    return TALVO_STATUS_OK;
}

void finish_item(BatchDecodeState& st, int32_t r, const std::vector<int32_t>& tokens,
                 const std::vector<int32_t>& text) {
    const WhisperModel& model = *st.model;
    BatchItem& item = st.items[static_cast<size_t>(r)];
    WindowResult split;
    split_window_segments(split, tokens, model.tok, 0, st.W, st.want_ts, st.ts_begin, st.n_vocab);
    // A seek advance inside the window means the tokens end inside an unfinished segment, so no
    // result is stored and the serial path will decode the recording.
    if (split.seek_advance > 0 && split.seek_advance < st.W) {
        item.serial = 1;
        item.finalized = 1;
        return;
    }
    BatchResult res;
    if (!text.empty()) {
        res.text = trim_whisper(model.tok.decode(text.data(), static_cast<int32_t>(text.size())));
    }
    if (st.want_ts) {
        res.segments = std::move(split.segments);
        res.returned_timestamps = TALVO_TIMESTAMPS_SEGMENT;
    } else {
        SegmentEntry seg;
        seg.text = res.text;
        res.segments.push_back(std::move(seg));
        res.returned_timestamps = TALVO_TIMESTAMPS_NONE;
    }
    render_timestamped_text(res.raw_text, model.tok, tokens.data(), tokens.data() + tokens.size(),
                            st.ts_begin);
    res.language = item.language;
    res.has_result = 1;
    res.status = TALVO_STATUS_OK;
    // Batch-wide timings are split evenly over the batched recordings, for example mel_us 900000
    // over 3 gives 300000 each; the max with 1 avoids division by zero.
    const int64_t share = std::max(st.n_batched, 1);
    res.mel_us = st.mel_us / share;
    res.encode_us = st.encode_us / share;
    res.decode_us = st.decode_us / share;
    item.result = std::move(res);
    item.stored = 1;
    item.finalized = 1;
}

}  // namespace talvo::whisper
