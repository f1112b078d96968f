// Batched decoding of several utterances on GPU-class devices.
#include "arch/encdec/batch.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "arch/encdec/run.h"
#include "backend.h"
#include "dump.h"
#include "env.h"
#include "graph/compute.h"
#include "log.h"
#include "parallel.h"

namespace talvo::encdec {
namespace {

// A result that carries only a status. It is used for items with no decode output.
BatchResult empty_record(talvo_status status) {
    BatchResult r;
    r.status = status;
    return r;
}

}  // namespace

// Runs one utterance's encoder graph and copies its [H, T] output to out. t_enc stays 0 on any
// failure. encode_us is added to, not set, so the batch loop collects the total over all items.
talvo_status encode_to_host(Session& s, const std::vector<ggml_backend_t>& backends,
                            const BuildEncoderGraph& build, int32_t enc_d_model,
                            const EncodeTexts& texts, const std::vector<float>& mel, int32_t frames,
                            std::vector<float>& out, int32_t& t_enc, int64_t& encode_us) {
    t_enc = 0;
    if (frames <= 0) return TALVO_STATUS_INVALID_ARGUMENT;
    // The graph context is about to be replaced, so any earlier encoder_out tensor would no longer
    // be valid.
    s.encoder_out = nullptr;
    if (replace_graph_context(s.graph_ctx, kEncoderGraphNodes, nullptr) != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "%s", texts.context_failure);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    const EncoderGraph g = build(s.graph_ctx, frames);
    if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (ensure_scheduler(s.sched, backends, kEncoderGraphNodes, nullptr) != TALVO_STATUS_OK) {
        return TALVO_STATUS_BACKEND_ERROR;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_printf(TALVO_LOG_ERROR, "%s", texts.alloc_failure);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // Copies at most the tensor's byte size, so a longer host buffer is cut short.
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0,
                            std::min(mel.size() * sizeof(float), ggml_nbytes(g.mel_in)));
    if (g.pos_in != nullptr) {
        // The table length is taken from pos_in's second axis as ne[1]/2 + 1. For example, 9 gives
        // 5.
        encoder_position_table(s.pos_table, s.inv_freq, enc_d_model, g.pos_in->ne[1] / 2 + 1);
        ggml_backend_tensor_set(g.pos_in, s.pos_table.data(), 0,
                                s.pos_table.size() * sizeof(float));
    }
    set_backend_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return TALVO_STATUS_BACKEND_ERROR;
    }
    encode_us += ggml_time_us() - t0;
    const int64_t H = g.out->ne[0], T = g.out->ne[1];
    if (H < 1 || T < 1) return TALVO_STATUS_GGUF_LOAD_ERROR;
    out.resize(static_cast<size_t>(H * T));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    t_enc = static_cast<int32_t>(T);
    return TALVO_STATUS_OK;
}

// Largest power of two not above max_n_kv, capped at 64. For example, 40 gives 32 and 100 gives
// 64. A value below 2 gives 1.
int32_t initial_span(int32_t max_n_kv) {
    if (max_n_kv >= 64) return 64;
    int32_t span = 1;
    while (span * 2 <= max_n_kv) span *= 2;
    return span;
}

// Builds one fp16 row of T slots per item: 0 for the first length slots, -inf for the rest. With
// lengths {3,5} and t_max 5, row 0 is 0,0,0,-inf,-inf. Lengths are raised to at least 1 and capped
// at T, so no row is entirely -inf. A t_max below 1 is treated as 1.
void cross_mask(std::vector<ggml_fp16_t>& mask, const std::vector<int32_t>& lengths,
                int32_t t_max) {
    const size_t T = static_cast<size_t>(std::max(t_max, 1));
    mask.assign(T * lengths.size(), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    for (size_t i = 0; i < lengths.size(); ++i) {
        const size_t n = std::clamp<size_t>(static_cast<size_t>(std::max(lengths[i], 1)), 1, T);
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(i * T), n, open);
    }
}

// Pipeline: front end in parallel per utterance, serial encodes to the host, one batched
// cross-attention KV pass, then batched greedy decoding. One BatchResult is appended per input
// item, in input order.
talvo_status run_batched(BatchRun& r, const float* const* samples, const int* n_samples,
                         int n_items) {
    if (r.session == nullptr || r.frontend == nullptr || samples == nullptr ||
        n_samples == nullptr || n_items < 1 || !r.encode || !r.budget || !r.fill ||
        r.prompt.empty()) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    Session& s = *r.session;
    const size_t n = static_cast<size_t>(n_items);

    // Features, one front-end thread per utterance.
    std::vector<std::vector<float>> mels(n);
    std::vector<int32_t> frames(n, 0);
    std::vector<uint8_t> ok(n, 0);
    // Items keep INVALID_ARGUMENT unless they are found too long. This covers null or empty audio
    // and front-end or encode failures.
    std::vector<talvo_status> statuses(n, TALVO_STATUS_INVALID_ARGUMENT);
    const int threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(0);
    const int64_t mel0 = ggml_time_us();
    parallel_for(n_items, threads, [&](int i) {
        const size_t k = static_cast<size_t>(i);
        if (samples[k] == nullptr || n_samples[k] < 1) return true;
        int32_t n_mels = 0;
        // Parallelism comes from running utterances side by side, so each front-end call gets one
        // thread.
        const talvo_status st = r.frontend->compute(samples[k], static_cast<uint64_t>(n_samples[k]),
                                                    mels[k], n_mels, frames[k], 1);
        ok[k] = st == TALVO_STATUS_OK && frames[k] > 0 ? 1 : 0;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - mel0;

    // Encodes, one at a time, to the host.
    std::vector<std::vector<float>> enc(n);
    std::vector<int32_t> lengths(n, 0);
    int64_t encode_us = 0;
    int encoded = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        if (!ok[i]) continue;
        // The encoder length check comes before encoding, so an over-long utterance is never
        // encoded.
        const int32_t t = encoder_length(frames[i], r.subsampling);
        if (r.pos_emb_max_len > 0 && t > r.pos_emb_max_len) {
            log_printf(TALVO_LOG_ERROR,
                       "%s: utterance %d too long — %d encoder frames exceed the %d the model "
                       "supports (~%.0f s max). See talvo_capabilities.max_audio_ms.",
                       r.tag, static_cast<int>(i), t, r.pos_emb_max_len,
                       static_cast<double>(r.max_audio_ms) / 1000.0);
            statuses[i] = TALVO_STATUS_AUDIO_TOO_LONG;
            ok[i] = 0;
            continue;
        }
        const talvo_status st = r.encode(mels[i], frames[i], enc[i], lengths[i], encode_us);
        // Counts attempted encodes for the perf log, whether or not they succeed.
        ++encoded;
        if (st != TALVO_STATUS_OK || lengths[i] < 1) ok[i] = 0;
    }
    int32_t t_max = 0;
    for (size_t i = 0; i < n; ++i) {
        if (ok[i]) t_max = std::max(t_max, lengths[i]);
    }
    // With no usable item, every item gets a status-only record and the call still returns OK.
    if (t_max < 1) {
        for (size_t i = 0; i < n; ++i) s.batch_results.push_back(empty_record(statuses[i]));
        return TALVO_STATUS_OK;
    }

    const int32_t n_prompt = static_cast<int32_t>(r.prompt.size());
    const int32_t budget = std::max(r.budget(t_max), 0);
    const int32_t max_n_kv = step_window(n_prompt, budget, r.cap);
    const int32_t H = r.spec.hidden;
    const int32_t layers = static_cast<int32_t>(r.spec.weights->layers.size());
    KvCache& cache = s.kv;
    // The cache is kept only if its sequence count, encoder length and context all match.
    // Otherwise it is rebuilt; when it is reused, its buffer and counters are zeroed.
    if (cache.buffer == nullptr || cache.n_seq != n_items || cache.t_enc != t_max ||
        cache.n_ctx != max_n_kv) {
        kv_cache_free(cache);
        const ggml_type type = s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        if (!kv_cache_init_batched(cache, r.backend, max_n_kv, t_max, H, layers, n_items, type,
                                   r.spec.tag)) {
            log_printf(TALVO_LOG_ERROR, r.cache_failure, max_n_kv, t_max, H, layers, n_items);
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
    } else {
        ggml_backend_buffer_clear(cache.buffer, 0);
        cache.n_past = cache.n_kv = 0;
        cache.cross_ready = 0;
    }

    // Cross-attention keys and values of every utterance, padded to t_max.
    const int64_t decode0 = ggml_time_us();
    if (replace_graph_context(s.graph_ctx, kCrossKvBatchedGraphNodes, nullptr) != 0) {
        log_printf(TALVO_LOG_ERROR, "%s", r.cross_context_failure);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    const CrossKvGraph cg =
        build_cross_kv_graph_batched(s.graph_ctx, r.spec, cache, t_max, n_items);
    if (cg.graph == nullptr || cg.encoder_out == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, cg.graph)) {
        log_printf(TALVO_LOG_ERROR, "%s", r.cross_alloc_failure);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    const size_t block = static_cast<size_t>(t_max) * static_cast<size_t>(H);
    // Encoder outputs are packed into blocks of t_max*H per item. Shorter items and failed items
    // stay zero in the unused part.
    std::vector<float> padded(block * n, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        if (!ok[i]) continue;
        std::copy_n(enc[i].begin(), std::min(enc[i].size(), static_cast<size_t>(lengths[i]) * H),
                    padded.begin() + static_cast<std::ptrdiff_t>(i * block));
    }
    ggml_backend_tensor_set(cg.encoder_out, padded.data(), 0, padded.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(s.sched, cg.graph) != GGML_STATUS_SUCCESS) {
        return TALVO_STATUS_BACKEND_ERROR;
    }
    cache.cross_ready = 1;

    // Failed items get length 1, so their mask rows still have one open slot. The ok flags passed
    // to batched_decode keep them out of decoding.
    std::vector<int32_t> open(n, 1);
    for (size_t i = 0; i < n; ++i) {
        if (ok[i]) open[i] = lengths[i];
    }
    std::vector<ggml_fp16_t> mask;
    cross_mask(mask, open, t_max);

    // Called by batched_decode for each needed span. It rebuilds the step graph in a fresh
    // context, so the cross mask has to be uploaded again on every call.
    const StepGraphBuilder build = [&](int32_t span, EncDecStepIO& io) -> talvo_status {
        if (replace_graph_context(s.graph_ctx, kBatchedStepGraphNodes, nullptr) != 0) {
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
        const BatchedStepGraph g = build_step_graph_batched(s.graph_ctx, r.spec, cache, span, t_max,
                                                            n_items, s.flash_decoder);
        if (g.graph == nullptr || g.argmax == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TALVO_STATUS_OUT_OF_MEMORY;
        ggml_backend_tensor_set(g.cross_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        io.tokens = g.token_ids;
        io.positions = g.pos_ids;
        io.kv_slots = g.kv_idx;
        io.mask = g.self_mask;
        io.next = g.argmax;
        io.graph = g.graph;
        return TALVO_STATUS_OK;
    };
    std::vector<std::vector<int32_t>> outputs(n);
    std::vector<uint8_t> reasons;
    const talvo_status st = batched_decode(&s, s.sched, build, r.prompt.data(), n_prompt,
                                           initial_span(max_n_kv), budget, max_n_kv, r.eos, n_items,
                                           ok.data(), outputs.data(), nullptr, &reasons);
    if (st != TALVO_STATUS_OK) return st;
    const int64_t decode_us = ggml_time_us() - decode0;

    int valid = 0;
    for (uint8_t f : ok) valid += f != 0 ? 1 : 0;
    // Timings are split evenly across valid items. The floor of 1 avoids dividing by zero.
    const int64_t share = std::max(valid, 1);
    bool limit = false;
    for (size_t i = 0; i < n; ++i) {
        if (!ok[i]) {
            s.batch_results.push_back(empty_record(statuses[i]));
            continue;
        }
        BatchResult res;
        // If reasons is shorter than the batch, missing entries count as end of text.
        const uint8_t reason =
            i < reasons.size() ? reasons[i] : static_cast<uint8_t>(STOP_END_OF_TEXT);
        res.status = reason == STOP_REPETITION ? TALVO_STATUS_OUTPUT_REPETITION
                     : reason == STOP_BUDGET   ? TALVO_STATUS_OUTPUT_TRUNCATED
                                               : TALVO_STATUS_OK;
        // Any item that stopped for repetition or budget sets the session's hit_limit.
        limit = limit || reason != STOP_END_OF_TEXT;
        // The whole decoded text becomes a single segment without timestamps.
        if (!outputs[i].empty()) {
            r.fill(res, outputs[i]);
            SegmentEntry seg;
            seg.text = res.text;
            res.segments.push_back(std::move(seg));
            res.returned_timestamps = 0;
            res.has_result = 1;
        }
        res.mel_us = mel_us / share;
        res.encode_us = encode_us / share;
        res.decode_us = decode_us / share;
        s.batch_results.push_back(std::move(res));
    }
    if (limit) s.hit_limit = 1;

    if (env_flag("TALVO_PERF_DEBUG")) {
        log_printf(TALVO_LOG_DEBUG,
                   "%s: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  "
                   "enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                   r.tag, n_items, t_max, max_n_kv, n_prompt, static_cast<double>(mel_us) / 1000.0,
                   static_cast<double>(encode_us) / 1000.0, encoded,
                   static_cast<double>(decode_us) / 1000.0);
    }
    return TALVO_STATUS_OK;
}

}  // namespace talvo::encdec
