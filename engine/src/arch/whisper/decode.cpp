/*
 * Runs the whisper decoder for one window over the single-form cache. prepare_window makes sure
 * the cache fits the window, then fills its cross-attention rows from the encoder output.
 * GraphAttemptRunner::run_attempt decodes one attempt: a prompt pass writes self rows 0..P-1,
 * attempt 0 also reads the no-speech probability, and then one token is added per step until
 * end-of-text, the context limit or kMaxSteps. Steps either rebuild a one-token graph each time or
 * reuse one step graph whose inputs are rewritten before each compute. Every build first calls
 * ensure_compute_ctx on the session's shared graph context, which drops the tensors of the
 * previous build.
 */
#include "arch/whisper/decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "arch/whisper/choice.h"
#include "arch/whisper/graph.h"
#include "backend.h"
#include "dump.h"
#include "ggml-backend.h"
#include "graph/compute.h"
#include "log.h"

namespace talvo::whisper {
namespace {

// Value written into hidden mask cells. The graph builders cast these masks to F16 before
// attention reads them.
constexpr float kHidden = -1e9f;

// Uploads all of v from offset 0, so t must hold at least v.size() int32 elements. The one-element
// calls below pass a braced list, which builds a temporary vector.
void set_ints(ggml_tensor* t, const std::vector<int32_t>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int32_t));
}

// Fills a float mask {cols, rows} row by row from visible(row, col).
template <class Visible>
void set_mask(ggml_tensor* t, Visible visible) {
    // A builder leaves the mask null when none is needed, for example one token with no padded
    // rows, or a cross cache with no spare rows. There is nothing to upload then.
    if (t == nullptr) return;
    const int64_t cols = t->ne[0];
    const int64_t rows = t->ne[1];
    // Element (r, c) sits at r*cols + c, which matches ggml's ne[0]-innermost layout. For example,
    // cols 4 and rows 2 give 8 floats, and row 1 starts at index 4.
    std::vector<float> m(static_cast<size_t>(cols * rows));
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < cols; ++c) {
            m[static_cast<size_t>(r * cols + c)] = visible(r, c) ? 0.0f : kHidden;
        }
    }
    ggml_backend_tensor_set(t, m.data(), 0, m.size() * sizeof(float));
}

// Hides the cross rows past the encoded frames. With n_audio_ctx 1500 and 1536 rounded cache rows,
// columns 1500..1535 get kHidden in every row.
void set_cross_mask(ggml_tensor* t, int32_t n_audio_ctx) {
    set_mask(t, [&](int64_t, int64_t c) { return c < n_audio_ctx; });
}

// The one row of logits at position `row` of a {V, n} F32 tensor.
void read_row(const ggml_tensor* t, int64_t row, std::vector<float>& out) {
    // Reads V floats starting at byte row*nb[1], so out is resized to exactly one row.
    const size_t n = static_cast<size_t>(t->ne[0]);
    out.resize(n);
    ggml_backend_tensor_get(t, out.data(), static_cast<size_t>(row) * t->nb[1], n * sizeof(float));
}

// Softmax probability of entry ns, taken over the finite entries only, so suppressed (infinite)
// logits contribute zero. Subtracting the finite maximum m keeps exp from overflowing. Example:
// row {0, ln 3} with ns 1 gives 3 / (1 + 3) = 0.75. The result is 0 when no entry is finite or
// entry ns itself is not finite.
float no_speech_probability(const std::vector<float>& row, int32_t ns) {
    float m = -std::numeric_limits<float>::infinity();
    bool found = false;
    for (float v : row) {
        if (std::isfinite(v) && (!found || v > m)) {
            m = v;
            found = true;
        }
    }
    if (!found || !std::isfinite(row[static_cast<size_t>(ns)])) return 0.0f;
    double sum = 0.0;
    for (float v : row) {
        if (std::isfinite(v)) sum += std::exp(static_cast<double>(v) - m);
    }
    // Also catches a NaN sum, because the comparison is false for NaN.
    if (!(sum > 0.0)) return 0.0f;
    return static_cast<float>(std::exp(static_cast<double>(row[static_cast<size_t>(ns)]) - m) /
                              sum);
}

// Each graph has different tensors, so the scheduler is reset and allocated again for every build
// before its inputs can be set.
bool alloc(WhisperSession& s, ggml_cgraph* graph) {
    ggml_backend_sched_reset(s.sched);
    return ggml_backend_sched_alloc_graph(s.sched, graph);
}

bool compute(WhisperSession& s, ggml_cgraph* graph) {
    return ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
}

// On Metal with flash decode, the attended self rows are rounded up to a multiple of 32. A value
// of 1 turns padding off, because build_decoder_kv_graph pads only when pad >= 2.
int32_t kv_padding(const WhisperModel& model, const WhisperSession& s) {
    return model.backend.kind == DEVICE_KIND_METAL && s.flash_dec ? 32 : 1;
}

// The prompt pass sets these fields only when n_past is 0, so this is called only after the prompt
// graph.
void dump_prompt_pass(const DecoderGraph& g) {
    dump_graph_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_graph_tensor("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
    dump_graph_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    char name[64], stage[64];
    for (size_t i = 0; i < g.blocks.size(); ++i) {
        std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
        std::snprintf(stage, sizeof stage, "decoder.block%zu.out", i);
        dump_graph_tensor(name, g.blocks[i], stage);
    }
    dump_graph_tensor("dec.out_before_head", g.before_head, "decoder.output_before_head");
    dump_graph_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_graph_tensor("dec.logits", g.logits, "decoder.logits");
}

}  // namespace

// The context is created with no_alloc, so it holds only tensor and graph metadata while the data
// lives in scheduler buffers. A large-enough context is reset, which invalidates every tensor and
// graph built in it before.
bool ensure_compute_ctx(WhisperSession& s, size_t bytes) {
    if (s.graph_ctx != nullptr && s.compute_ctx_bytes >= bytes) {
        ggml_reset(s.graph_ctx);
        return true;
    }
    if (s.graph_ctx != nullptr) ggml_free(s.graph_ctx);
    s.graph_ctx = nullptr;
    s.compute_ctx_bytes = 0;
    // Fields are mem_size, mem_buffer (null lets ggml allocate) and no_alloc.
    ggml_init_params p = {bytes, nullptr, true};
    s.graph_ctx = ggml_init(p);
    if (s.graph_ctx == nullptr) return false;
    s.compute_ctx_bytes = bytes;
    return true;
}

bool use_persistent_step(const WhisperModel& model) {
    return !is_cpu_class_device(model.backend.kind) && !dump_active();
}

talvo_status prepare_window(WhisperSession& s, const WhisperModel& model, int32_t n_audio_ctx) {
    const Hparams& hp = model.hparams;
    KvCache& kv = s.kv;
    const int32_t n_text_ctx = hp.dec_max_target_positions;
    // The cache is reused only if it is in the single form and has the same text context and frame
    // count. A batched cache (n_seq > 1) or a different window size is reallocated.
    const bool keep = kv.ctx != nullptr && kv.n_seq == 1 && kv.n_ctx == n_text_ctx &&
                      kv.n_audio_ctx == n_audio_ctx;
    if (!keep) {
        // kv_cache_init does not release an existing cache, so the old one must be freed first or
        // its buffer would be lost.
        kv_cache_free(kv);
        if (!kv_cache_init(kv, model.backend.primary, n_text_ctx, n_audio_ctx, hp.dec_d_model,
                           hp.dec_n_layers, cache_type(model, s.kv_type))) {
            log_printf(TALVO_LOG_ERROR, "whisper run: KV cache init failed");
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
    }
    PerfCounters& perf = s.perf;
    int64_t t0 = ggml_time_us();
    if (!ensure_compute_ctx(s, 8 * kMiB)) {
        log_printf(TALVO_LOG_ERROR, "whisper run: ggml_init for cross_kv failed");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // The cross graph projects the encoder output into K and V for each layer and copies them into
    // the cross cache. It has no host inputs, because the encoder output already lives on the
    // device.
    const DecoderGraph g =
        build_cross_kv_graph(s.graph_ctx, model.weights, hp, kv, s.enc_out.tensor, n_audio_ctx);
    if (g.graph == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    perf.cross_build.add_since(t0);
    t0 = ggml_time_us();
    if (!alloc(s, g.graph)) {
        log_printf(TALVO_LOG_ERROR, "whisper run: alloc_graph failed (cross_kv)");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    perf.cross_alloc.add_since(t0);
    t0 = ggml_time_us();
    const ggml_status cst = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "whisper run: cross_kv compute failed (%d)",
                   static_cast<int>(cst));
        return TALVO_STATUS_BACKEND_ERROR;
    }
    perf.cross_compute.add_since(t0);
    // Set only after a successful compute, so a failure above leaves the flag unchanged.
    kv.cross_valid = true;
    return TALVO_STATUS_OK;
}

talvo_status GraphAttemptRunner::run_attempt(RunState& state, const WindowInputs& in,
                                             float temperature, int32_t index,
                                             AttemptOutputs& out) {
    WhisperSession& s = *state.session;
    const WhisperModel& model = *state.model;
    const Hparams& hp = model.hparams;
    const Weights& w = model.weights;
    PerfCounters& perf = s.perf;
    KvCache& kv = s.kv;
    const int32_t P = static_cast<int32_t>(in.prompt.size());
    const int32_t T_enc = in.n_audio_ctx;
    const int32_t pad = kv_padding(model, s);
    const int64_t V = in.n_vocab;

    // Each attempt starts from an empty self cache. The prompt pass overwrites rows 0..P-1, and
    // any older rows beyond them are hidden by the masks.
    kv.n_past = 0;
    kv.n_used = 0;
    out = AttemptOutputs{};
    out.chosen.reserve(128);
    out.text.reserve(64);
    // Dumps are taken only for the first attempt of the first window.
    const bool dump = dumps_ && in.first_window && index == 0;

    const ChoiceConfig cfg =
        choice_config(hp, in.use_timestamps, in.ts_begin, V, in.eot, in.max_initial_index);
    std::vector<float>& logits = state.logits;

    // Prompt pass.
    int64_t t0 = ggml_time_us();
    if (!ensure_compute_ctx(s, 16 * kMiB)) return TALVO_STATUS_OUT_OF_MEMORY;
    const DecoderGraph g =
        build_decoder_kv_graph(s.graph_ctx, w, hp, kv, P, 0, T_enc, pad, false, s.flash_dec);
    if (g.graph == nullptr || g.out == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    perf.prompt_build.add_since(t0);
    t0 = ggml_time_us();
    if (!alloc(s, g.graph)) {
        log_printf(TALVO_LOG_ERROR, "whisper run: alloc_graph failed (prompt)");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // Inputs can be set only after alloc, because the scheduler assigns their buffers there.
    set_ints(g.token_ids, in.prompt);
    std::vector<int32_t> positions(static_cast<size_t>(P));
    for (int32_t i = 0; i < P; ++i) positions[static_cast<size_t>(i)] = i;
    set_ints(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), positions);
    // The mask is {A, P}: row r sees columns 0..r, and padding columns P..A-1 are hidden. Example:
    // P 3 with pad 32 gives A 32, and row 0 sees column 0 only.
    set_mask(g.causal_mask, [&](int64_t r, int64_t c) { return c <= r && c < P; });
    set_cross_mask(g.cross_mask, T_enc);
    perf.prompt_alloc.add_since(t0);
    t0 = ggml_time_us();
    if (!compute(s, g.graph)) return TALVO_STATUS_BACKEND_ERROR;
    perf.prompt_compute.add_since(t0);
    kv.n_past = P;
    kv.n_used = P;
    if (dump) dump_prompt_pass(g);

    const int32_t ns = hp.no_timestamps_token_id;
    // Only attempt 0 measures the no-speech probability, using the logits row at in.sot_index. The
    // range check 1 <= ns <= V keeps the index ns - 1 inside the V-entry row.
    if (index == 0 && ns >= 1 && ns <= V) {
        t0 = ggml_time_us();
        read_row(g.logits_raw, in.sot_index, logits);
        out.no_speech_prob = no_speech_probability(logits, ns - 1);
        perf.prompt_tget.add_since(t0);
    }
    t0 = ggml_time_us();
    // The last prompt position's logits pick the first generated token.
    read_row(g.logits_raw, P - 1, logits);
    perf.prompt_tget.add_since(t0);

    int32_t last = 0;
    {
        ScopedPerf cpu(&perf.prompt_cpu);
        const ChoiceTimers timers{&perf.prompt_suppress, &perf.prompt_ts, &perf.prompt_sample,
                                  &perf.prompt_logprob};
        const Choice c = choose_token(logits.data(), out.chosen, true, temperature, state.engine,
                                      s.sample_scratch, cfg, &timers);
        last = c.token;
        out.logprob_sum = c.logprob;
        out.logprob_count = 1;
    }

    // Persistent step graph, built and allocated once for the attempt.
    const bool persistent = use_persistent_step(model);
    StepGraph sg;
    std::vector<ggml_fp16_t> host_mask;
    int32_t max_n_kv = 0;
    if (persistent) {
        // want starts at 256 and doubles until it reaches at least P + 256. Example: P 10 gives
        // 512, and with dec_max_target_positions 448 max_n_kv becomes 448.
        int32_t want = 256;
        while (want < P + 256) want *= 2;
        max_n_kv = std::min(want, hp.dec_max_target_positions);
        if (!ensure_compute_ctx(s, 8 * kMiB)) return TALVO_STATUS_OUT_OF_MEMORY;
        sg = build_step_graph(s.graph_ctx, w, hp, kv, max_n_kv, T_enc, s.flash_dec);
        if (sg.graph == nullptr || sg.logits_raw == nullptr) {
            log_printf(TALVO_LOG_ERROR, "whisper run: build_step_graph failed");
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        if (!alloc(s, sg.graph)) {
            log_printf(TALVO_LOG_ERROR, "whisper run: sched_alloc_graph failed (step)");
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
        // All rows start hidden except the prompt rows. Each step unhides its own row before
        // uploading, so earlier rows stay visible.
        host_mask.assign(static_cast<size_t>(max_n_kv),
                         ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
        for (int32_t i = 0; i < std::min(P, max_n_kv); ++i) {
            host_mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
        }
        set_cross_mask(sg.cross_mask, T_enc);
    }

    // One-token graphs: one thread, no worker pool spinning for them.
    const StepThreads one_thread(s.sched, s.n_threads);
    const int32_t n_text_ctx = hp.dec_max_target_positions;
    for (int k = 0; k < kMaxSteps; ++k) {
        // End-of-text is checked before append_token, so it never enters out.chosen. A token
        // chosen when the cache is full is still appended before the break.
        if (last == in.eot) break;
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        append_token(out.chosen, out.text, in.ts_begin, V, last);
        if (kv.n_past >= n_text_ctx) break;
        // The persistent graph attends to exactly max_n_kv rows, so it cannot grow past them.
        if (persistent && kv.n_past >= max_n_kv) {
            log_printf(TALVO_LOG_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", max_n_kv,
                       kv.n_past);
            break;
        }
        const int32_t n_past = kv.n_past;
        if (!persistent) {
            t0 = ggml_time_us();
            if (!ensure_compute_ctx(s, 4 * kMiB)) return TALVO_STATUS_OUT_OF_MEMORY;
            const DecoderGraph sgk = build_decoder_kv_graph(s.graph_ctx, w, hp, kv, 1, n_past,
                                                            T_enc, pad, true, s.flash_dec);
            if (sgk.graph == nullptr || sgk.logits_raw == nullptr) {
                return TALVO_STATUS_GGUF_LOAD_ERROR;
            }
            perf.step_build.add_since(t0);
            t0 = ggml_time_us();
            if (!alloc(s, sgk.graph)) return TALVO_STATUS_OUT_OF_MEMORY;
            // The new token goes to position n_past, and its K/V row is written at n_past.
            set_ints(sgk.token_ids, {last});
            set_ints(ggml_graph_get_tensor(sgk.graph, "dec.pos_ids"), {n_past});
            // Only one row is queried, and it sees cache rows 0..n_past, which include its own new
            // row.
            set_mask(sgk.causal_mask, [&](int64_t, int64_t c) { return c <= n_past; });
            set_cross_mask(sgk.cross_mask, T_enc);
            perf.step_alloc.add_since(t0);
            t0 = ggml_time_us();
            if (!compute(s, sgk.graph)) return TALVO_STATUS_BACKEND_ERROR;
            perf.step_compute.add_since(t0);
            kv.n_past += 1;
            kv.n_used += 1;
            // k == 19 is the twentieth step's graph.
            if (dump && k == 19) {
                dump_graph_tensor("dec.logits_raw.gen20", sgk.logits_raw,
                                  "decoder.logits_raw.gen20");
            }
            t0 = ggml_time_us();
            // A one-token graph has a single logits row, row 0.
            read_row(sgk.logits_raw, 0, logits);
            perf.step_tget.add_since(t0);
        } else {
            t0 = ggml_time_us();
            set_ints(sg.token_ids, {last});
            set_ints(sg.pos_ids, {n_past});
            // set_rows uses this index as the target row in every layer's self block.
            const int64_t row = n_past;
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            host_mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
            ggml_backend_tensor_set(sg.self_mask, host_mask.data(), 0,
                                    host_mask.size() * sizeof(ggml_fp16_t));
            perf.step_alloc.add_since(t0);
            t0 = ggml_time_us();
            if (!compute(s, sg.graph)) return TALVO_STATUS_BACKEND_ERROR;
            perf.step_compute.add_since(t0);
            kv.n_past += 1;
            kv.n_used += 1;
            t0 = ggml_time_us();
            read_row(sg.logits_raw, 0, logits);
            perf.step_tget.add_since(t0);
        }
        // The timer covers token choice until the end of this iteration.
        ScopedPerf cpu(&perf.step_cpu);
        const ChoiceTimers timers{&perf.step_suppress, &perf.step_ts, &perf.step_sample,
                                  &perf.step_logprob};
        const Choice c = choose_token(logits.data(), out.chosen, false, temperature, state.engine,
                                      s.sample_scratch, cfg, &timers);
        last = c.token;
        // The sum and count give the fallback driver its average log-probability.
        out.logprob_sum += c.logprob;
        out.logprob_count += 1;
    }
    // Equals in.eot only when the loop stopped on end-of-text. The fallback driver uses this to
    // add end-of-text to its measured tokens.
    out.last_token = last;
    return TALVO_STATUS_OK;
}

}  // namespace talvo::whisper
