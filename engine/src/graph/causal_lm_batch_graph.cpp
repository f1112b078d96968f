/*
 * Builds the generic batched prefill and step graphs over the core blocks and runs them in order
 * for a family. run_batched_tail packs the prompts, builds the prefill graph in the session's
 * graph context, has the scheduler allocate it, uploads the pack and reads back each sequence's
 * first token; it then replaces that context with a step graph and hands those tokens to
 * batched_decode. Both bodies write and read the same batched cache, so the prefill must run
 * first. batched_shape_ok is the shared check a family makes before building either body.
 */
#include "graph/causal_lm_batch_graph.h"

#include <algorithm>

#include "audio/sample_time.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"

namespace talvo::causal_lm {
namespace {

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
    ggml_set_input(t);
    return t;
}

// RMS norm scaled by output_norm, then the head product giving [V, n] logits; the scale is skipped
// when exactly 1.
ggml_tensor* head_rows(ggml_context* ctx, const DecoderView& d, ggml_tensor* x) {
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, d.norm_eps), d.output_norm);
    ggml_tensor* y = ggml_mul_mat(ctx, d.head, x);
    if (d.head_f32) y = f32_if_f16(y, d.head);
    return d.logits_scale != 1.0f ? ggml_scale(ctx, y, d.logits_scale) : y;
}

}  // namespace

BatchedPrefillGraph batched_prefill_body(ggml_context* ctx, const DecoderView& d, KvCache& cache,
                                         int32_t T, int32_t n, size_t graph_size) {
    BatchedPrefillGraph g;
    // A default result has a null graph, which callers treat as a build failure.
    if (ctx == nullptr || T < 1 || n < 1 || d.token_embd == nullptr || d.head == nullptr ||
        d.output_norm == nullptr) {
        return g;
    }
    const int64_t H = d.token_embd->ne[0];
    const int64_t cells = int64_t{T} * n;
    g.ids = input(ctx, GGML_TYPE_I32, T, n);
    g.audio = input(ctx, GGML_TYPE_F32, H, cells);
    g.keep = input(ctx, GGML_TYPE_F32, 1, cells);
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, cells);
    ggml_set_input(g.positions);
    g.mask = input(ctx, GGML_TYPE_F16, T, T);
    g.rows = input(ctx, GGML_TYPE_I64, T, n);
    g.last = input(ctx, GGML_TYPE_I32, 1, n);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, graph_size, false);
    if (gf == nullptr) return g;
    // The [T, n] ids are flattened so one lookup yields [H, T x n], in the same cell order as
    // audio and keep.
    ggml_tensor* e = ggml_get_rows(ctx, d.token_embd, ggml_reshape_1d(ctx, g.ids, cells));
    // keep [1, cells] broadcasts across H: at an audio cell it zeroes the placeholder id's
    // embedding and the audio row is added; elsewhere the audio row is zero and the embedding
    // passes unchanged, scaled afterwards either way.
    ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, e, g.keep), g.audio);
    if (d.embed_scale != 1.0f) x = ggml_scale(ctx, x, d.embed_scale);
    x = ggml_reshape_3d(ctx, x, H, T, n);
    for (size_t il = 0; il < d.layers.size(); ++il) {
        x = block_prefill_batched(ctx, gf, x, d.layers[il], d.attn, cache, static_cast<int32_t>(il),
                                  T, n, g.mask, g.positions, g.rows, true);
        // g.graph is set only at the end, so a failed block leaves it null with failed_layer
        // naming the block.
        if (x == nullptr) {
            g.failed_layer = static_cast<int32_t>(il);
            return g;
        }
    }
    // One row per sequence: index last[l] within sequence l.
    x = ggml_get_rows(ctx, x, g.last);  // [H, 1, n]
    x = ggml_reshape_2d(ctx, x, H, n);
    g.logits = head_rows(ctx, d, x);
    g.argmax = argmax_first(ctx, g.logits);
    ggml_set_output(g.logits);
    ggml_set_output(g.argmax);
    // Both are expanded so the graph computes the logits as well as the argmax the tail reads
    // back.
    ggml_build_forward_expand(gf, g.logits);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

BatchedStepBody batched_step_body(ggml_context* ctx, const DecoderView& d, KvCache& cache,
                                  int32_t n_kv, int32_t n, size_t graph_size) {
    BatchedStepBody b;
    if (ctx == nullptr || n_kv < 1 || n < 1 || d.token_embd == nullptr || d.head == nullptr ||
        d.output_norm == nullptr) {
        return b;
    }
    BatchedStepGraph& s = b.step;
    s.tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    s.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    s.rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, n);
    // Unlike the prefill's shared [T, T] mask, each sequence gets its own n_kv-wide row in the
    // fourth dimension.
    s.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, n);
    for (ggml_tensor* t : {s.tokens, s.positions, s.rows, s.mask}) ggml_set_input(t);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, graph_size, false);
    if (gf == nullptr) return b;
    ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, s.tokens);  // [H, n]
    if (d.embed_scale != 1.0f) x = ggml_scale(ctx, x, d.embed_scale);
    for (size_t il = 0; il < d.layers.size(); ++il) {
        x = block_step_batched(ctx, gf, x, d.layers[il], d.attn, cache, static_cast<int32_t>(il),
                               n_kv, n, s.mask, s.positions, s.rows, true);
        if (x == nullptr) return b;
    }
    b.logits = head_rows(ctx, d, x);
    s.next = argmax_first(ctx, b.logits);
    ggml_set_output(b.logits);
    ggml_set_output(s.next);
    ggml_build_forward_expand(gf, s.next);
    ggml_build_forward_expand(gf, b.logits);
    s.graph = gf;
    return b;
}

// n must equal the cache's sequence count exactly, and size may not exceed its capacity.
bool batched_shape_ok(const KvCache& cache, int32_t size, int32_t n, bool flash) {
    return flash && size >= 1 && n >= 1 && cache.k != nullptr && cache.v != nullptr &&
           cache.n_seq == n && size <= cache.n_ctx;
}

void upload_prefill_pack(const BatchedPrefillGraph& g, const PrefillPack& p) {
    upload_input(g.ids, p.ids.data(), p.ids.size() * sizeof(int32_t));
    upload_input(g.audio, p.audio_rows.data(), p.audio_rows.size() * sizeof(float));
    upload_input(g.keep, p.keep.data(), p.keep.size() * sizeof(float));
    upload_input(g.positions, p.positions.data(), p.positions.size() * sizeof(int32_t));
    // The pack holds the mask as F32 while the graph input is F16, so it is converted through a
    // temporary.
    std::vector<ggml_fp16_t> mask(p.mask.size());
    ggml_fp32_to_fp16_row(p.mask.data(), mask.data(), static_cast<int64_t>(mask.size()));
    upload_input(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    upload_input(g.rows, p.rows.data(), p.rows.size() * sizeof(int64_t));
    upload_input(g.last, p.last.data(), p.last.size() * sizeof(int32_t));
}

talvo_status run_batched_tail(const BatchedTail& tail, const std::vector<PrefillSequence>& seqs,
                              std::vector<BatchedOutcome>& outcomes, BatchedTailStats* stats) {
    talvo_session* s = tail.session;
    if (s == nullptr || tail.backends == nullptr || !tail.build_prefill || !tail.build_step ||
        seqs.empty() || outcomes.size() != seqs.size() || tail.hidden < 1 || tail.n_kv < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int32_t n = static_cast<int32_t>(seqs.size());
    int32_t T = 0;
    // T is the longest active prompt; with none active it stays 0 and the call fails.
    for (const PrefillSequence& q : seqs) {
        if (q.active) T = std::max(T, static_cast<int32_t>(q.ids.size()));
    }
    PrefillPack pack;
    // hidden is the pack's G, so it must equal the embedding width H the prefill graph gives its
    // audio input, or the uploaded sizes differ.
    if (T < 1 || !pack_prefill(seqs, T, tail.hidden, pack)) {
        log_printf(TALVO_LOG_ERROR, "%s: batched prefill inputs do not fit (T_max=%d)", tail.tag,
                   T);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    // Runs on the finished pack, so it may overwrite audio_rows and keep beyond what pack_prefill
    // placed.
    if (tail.place_audio) tail.place_audio(pack);
    if (s->abort_requested()) return TALVO_STATUS_ABORTED;

    // Prefill.
    const int64_t t0 = ggml_time_us();
    talvo_status st = replace_graph_context(s->graph_ctx, tail.prefill_graph_size, nullptr);
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR,
                   "%s: prefill compute context allocation failed — out of memory.", tail.tag);
        return st;
    }
    const BatchedPrefillGraph pg = tail.build_prefill(s->graph_ctx, T, n);
    if (pg.graph == nullptr || pg.argmax == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    st = ensure_scheduler(s->sched, *tail.backends, std::max(tail.prefill_graph_size, size_t{8192}),
                          nullptr);
    if (st != TALVO_STATUS_OK) return st;
    // Reset before each alloc_graph, since the scheduler may still hold an earlier graph.
    ggml_backend_sched_reset(s->sched);
    if (!ggml_backend_sched_alloc_graph(s->sched, pg.graph)) {
        log_printf(TALVO_LOG_ERROR, "%s: batched prefill graph allocation failed — out of memory.",
                   tail.tag);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // Follows alloc_graph, which gives the input tensors their memory.
    upload_prefill_pack(pg, pack);
    // The prefill uses the session's thread count; batched_decode drops CPU backends to one thread
    // and restores it.
    set_backend_threads(s->sched, s->n_threads);
    if (ggml_backend_sched_graph_compute(s->sched, pg.graph) != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "%s: batched prefill compute failed", tail.tag);
        return TALVO_STATUS_BACKEND_ERROR;
    }
    // An inactive sequence also gets a value, from its all-padding row 0, which is never used.
    std::vector<int32_t> first(static_cast<size_t>(n), 0);
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    const int64_t t1 = ggml_time_us();

    // Steps.
    st = replace_graph_context(s->graph_ctx, tail.step_graph_size, nullptr);
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "%s: step compute context allocation failed — out of memory.",
                   tail.tag);
        return st;
    }
    // The step attends over tail.n_kv keys, the cache's capacity, not the prompt length; its mask
    // decides which rows count.
    const BatchedStepBody sb = tail.build_step(s->graph_ctx, tail.n_kv, n);
    if (sb.step.graph == nullptr || sb.step.next == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s->sched);
    if (!ggml_backend_sched_alloc_graph(s->sched, sb.step.graph)) {
        log_printf(TALVO_LOG_ERROR, "%s: batched step graph allocation failed — out of memory.",
                   tail.tag);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    BatchInput in;
    in.active.resize(static_cast<size_t>(n));
    in.tokens = first;
    in.positions.resize(static_cast<size_t>(n));
    std::vector<std::vector<int32_t>> out(static_cast<size_t>(n));
    for (size_t i = 0; i < seqs.size(); ++i) {
        in.active[i] = seqs[i].active ? 1 : 0;
        // A prompt of 5 ids fills positions 0..4, so its first generated token is fed at position
        // 5.
        in.positions[i] = static_cast<int32_t>(seqs[i].ids.size());
        // Seeding out with the prefill's token makes it count toward the budget and appear in the
        // outcome.
        if (seqs[i].active) out[i].push_back(first[i]);
    }
    DecodeStats ds;
    std::vector<uint8_t> reasons;
    st = batched_decode(s, s->sched, sb.step, n, tail.n_kv, tail.eos, tail.budget, in, out.data(),
                        &ds, &reasons);
    if (st != TALVO_STATUS_OK) return st;
    for (size_t i = 0; i < seqs.size(); ++i) {
        if (!seqs[i].active) continue;
        outcomes[i].tokens = std::move(out[i]);
        // A sequence beyond the returned reasons gets 0, which stop_status maps to OK.
        outcomes[i].stop_reason = i < reasons.size() ? reasons[i] : 0;
    }
    if (stats != nullptr) {
        stats->prefill_us = t1 - t0;
        stats->decode_us = ggml_time_us() - t1;
        stats->loop_us = ds.elapsed_us;
        stats->steps = ds.steps;
        stats->longest = 0;
        for (const BatchedOutcome& o : outcomes) {
            stats->longest = std::max(stats->longest, static_cast<int32_t>(o.tokens.size()));
        }
    }
    return TALVO_STATUS_OK;
}

void single_segment_record(BatchResult& r, const std::string& text, const std::string& raw_text,
                           int64_t n_samples, int32_t sample_rate) {
    r.text = text;
    r.raw_text = raw_text;
    r.returned_timestamps = 0;
    SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    seg.t1_ms = sample_rate > 0 ? samples_to_ms(n_samples, sample_rate) : 0;
    r.segments.assign(1, seg);
}

}  // namespace talvo::causal_lm
