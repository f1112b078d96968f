// moss recognition run: encode, prompt with time markers (and vocabulary
// suffix), single-shot or chunked prefill, greedy steps, transcript parsing;
// with TALVO_PERF_DEBUG a node-by-node op profile.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "dump.h"
#include "env.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"
#include "text/prompt.h"

namespace talvo::moss {
namespace {

// Runs one recognition pass for a moss session. It encodes the audio, builds the prompt with audio
// placeholders and an optional hotword suffix, checks the prompt against the context limit, sizes
// and prepares the KV cache, and fills it with a single-shot or chunked prefill. It then decodes
// greedily within a computed token budget. The first token comes from the prefill logits; later
// tokens come from one step graph that greedy_decode drives. The session's scheduler, KV cache,
// graph context and timing counters are shared across the stages, which run in this fixed order.
// With TALVO_PERF_DEBUG set, a scheduler eval callback collects per-op timings, first into an
// encode table and then into a decode table.
double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// Removes the profiling callback however the run ends.
struct CallbackGuard {
    ggml_backend_sched_t sched = nullptr;
    ~CallbackGuard() {
        if (sched != nullptr) ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
    }
};

}  // namespace

// The budget is twice the encoded length with a floor of 128, plus 128. It is capped by the room
// left after the prompt and is never negative. For example, T_enc 300, ctx_limit 4096 and T_prompt
// 400 give want 728 and room 3696, so 728; T_enc 40 gives max(80, 128) + 128 = 256.
int32_t max_new_tokens(int32_t T_enc, int32_t ctx_limit, int32_t T_prompt) {
    const int64_t want = std::max<int64_t>(2 * int64_t{T_enc}, 128) + 128;
    const int64_t room = int64_t{ctx_limit} - T_prompt;
    return static_cast<int32_t>(std::max<int64_t>(0, std::min(want, room)));
}

// The result is 1024 doubled until it reaches need, but never above capacity. need 1500 with
// capacity 4096 gives 2048; need 900 gives 1024; capacity 800 gives 800.
int32_t step_width(int64_t need, int32_t capacity) {
    int64_t n = 1024;
    while (n < need && n < capacity) n *= 2;
    return static_cast<int32_t>(std::min<int64_t>(n, capacity));
}

// On the ask call it stamps the start time and returns true, so every node is observed. On the
// following call it charges the elapsed time and one count to the node's op. Ops above 100 are not
// recorded, and the graph always continues.
bool op_profile_callback(ggml_tensor* t, bool ask, void* user_data) {
    OpProfile* p = static_cast<OpProfile*>(user_data);
    if (p == nullptr || t == nullptr) return true;
    if (ask) {
        p->t_start = ggml_time_us();
        return true;
    }
    const int op = static_cast<int>(t->op);
    if (op >= 0 && op <= 100) {
        p->us[op] += ggml_time_us() - p->t_start;
        p->count[op] += 1;
    }
    return true;
}

// Logs the total wall time, then each op with nonzero time in descending order, with its share and
// node count. stable_sort keeps equal times in op order. The loop stops at the first op under 1
// microsecond, since every op after it has no more time.
void print_op_profile(const char* phase, const OpProfile& p) {
    int64_t total = 0;
    for (const int64_t v : p.us) total += v;
    log_printf(TALVO_LOG_DEBUG, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", phase,
               ms(total));
    int order[101];
    std::iota(order, order + 101, 0);
    std::stable_sort(order, order + 101, [&](int a, int b) { return p.us[a] > p.us[b]; });
    for (const int op : order) {
        if (p.us[op] < 1) break;
        const double share = total > 0 ? 100.0 * static_cast<double>(p.us[op]) / total : 0.0;
        log_printf(TALVO_LOG_DEBUG, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld",
                   ggml_op_name(static_cast<ggml_op>(op)), ms(p.us[op]), share,
                   static_cast<long long>(p.count[op]));
    }
}

// Prefills the prompt in pieces from prefill_chunks. Each piece is a fresh graph for t_chunk new
// tokens against n_kv cache rows, so the chunks run in order and each one writes the cache before
// the next reads it. Only the last chunk's graph must produce logits, which are copied out. A
// failure returns at once, with earlier chunks already written to the cache.
talvo_status chunked_prefill(MossSession& s, const MossModel& m, const std::vector<int32_t>& prompt,
                             const std::vector<float>& dense, const std::vector<float>& keep,
                             int32_t chunk, std::vector<float>& logits) {
    const Hparams& hp = m.hparams;
    const int32_t T = static_cast<int32_t>(prompt.size());
    const size_t H = static_cast<size_t>(hp.dec_hidden);
    const std::vector<causal_lm::PrefillChunk> plan = causal_lm::prefill_chunks(T, chunk);
    if (plan.empty()) return TALVO_STATUS_INVALID_ARGUMENT;
    const int32_t n_chunks = static_cast<int32_t>(plan.size());
    log_printf(TALVO_LOG_DEBUG, "moss prefill: %d tokens in %d chunks of %d", T, n_chunks, chunk);
    std::vector<ggml_fp16_t> mask;
    std::vector<int32_t> positions;
    std::vector<int64_t> rows;
    for (int32_t i = 0; i < n_chunks; ++i) {
        const causal_lm::PrefillChunk& c = plan[static_cast<size_t>(i)];
        const bool last = i + 1 == n_chunks;
        talvo_status st = new_graph_context(s, kPrefillGraphSize);
        if (st != TALVO_STATUS_OK) return st;
        const ChunkGraph cg = build_chunk_graph(s.graph_ctx, m.weights, hp, s.kv, c.t_chunk, c.n_kv,
                                                s.decoder_flash, last);
        if (cg.graph == nullptr || (last && cg.logits == nullptr)) {
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, cg.graph)) {
            log_printf(TALVO_LOG_ERROR, "moss prefill: chunk %d/%d graph alloc failed", i + 1,
                       n_chunks);
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
        // Positions and KV row indices are both absolute prompt indices. For example, a chunk with
        // start 2048 and t_chunk 952 uses positions and rows 2048..2999.
        const size_t start = static_cast<size_t>(c.start);
        const size_t n = static_cast<size_t>(c.t_chunk);
        positions.resize(n);
        rows.resize(n);
        for (size_t j = 0; j < n; ++j) {
            positions[j] = static_cast<int32_t>(start + j);
            rows[j] = static_cast<int64_t>(start + j);
        }
        // The mask has n_kv * t_chunk entries, and prefill_mask is given the chunk start so it can
        // account for the tokens already cached.
        mask.resize(static_cast<size_t>(c.n_kv) * n);
        causal_lm::prefill_mask(mask.data(), c.n_kv, c.t_chunk, c.start);
        upload_input(cg.input_ids, prompt.data() + start, n * sizeof(int32_t));
        // dense and keep are sliced at the same start as the token ids: H floats per row for
        // dense, one float per row for keep.
        upload_input(cg.audio_dense, dense.data() + start * H, n * H * sizeof(float));
        upload_input(cg.keep_mask, keep.data() + start, n * sizeof(float));
        upload_input(cg.positions, positions.data(), n * sizeof(int32_t));
        upload_input(cg.kv_rows, rows.data(), n * sizeof(int64_t));
        upload_input(cg.attn_mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
        set_backend_threads(s.sched, s.n_threads);
        if (ggml_backend_sched_graph_compute(s.sched, cg.graph) != GGML_STATUS_SUCCESS) {
            log_printf(TALVO_LOG_ERROR, "moss prefill: chunk %d/%d compute failed", i + 1,
                       n_chunks);
            return TALVO_STATUS_BACKEND_ERROR;
        }
        if (last) {
            if (dump_active()) dump_graph_tensor("dec.logits_raw", cg.logits);
            logits.resize(static_cast<size_t>(ggml_nelements(cg.logits)));
            ggml_backend_tensor_get(cg.logits, logits.data(), 0, ggml_nbytes(cg.logits));
        }
    }
    return TALVO_STATUS_OK;
}

// The model and session are checked against this architecture's descriptor before the casts below.
// The text and the duration are stored in the session, and the returned status comes from the
// session flags.
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const talvo_model* base = session->model;
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const MossModel& m = *static_cast<const MossModel*>(base);
    MossSession& s = *static_cast<MossSession*>(session);
    if (m.backends.backends.empty() || m.frontend == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    const Hparams& hp = m.hparams;

    dump_enabled();
    const bool dumps = dump_active();
    const bool profile = env_flag("TALVO_PERF_DEBUG");
    OpProfile encode_table, decode_table;
    CallbackGuard callback;
    talvo_status st = TALVO_STATUS_OK;
    // The scheduler must exist before the callback can be attached, so it is created here ahead of
    // encode_audio. The guard then takes over detaching the callback.
    if (profile) {
        st = ensure_scheduler(s, m);
        if (st != TALVO_STATUS_OK) return st;
        ggml_backend_sched_set_eval_callback(s.sched, op_profile_callback, &encode_table);
        callback.sched = s.sched;
    }

    // 1-2. Audio embeddings.
    int32_t T_enc = 0;
    // The embeddings are kept in the session for injection_inputs after the prompt is built.
    // mel_us and encode_us add up in the session.
    st = encode_audio(s, m, samples, n_samples, true, s.audio_embd, T_enc, s.mel_us, s.encode_us);
    if (st != TALVO_STATUS_OK) return st;
    const int64_t t_dec = ggml_time_us();
    // Pointing the callback at a new table after encoding splits the op profile into an encode
    // part and a decode part.
    if (profile) ggml_backend_sched_set_eval_callback(s.sched, op_profile_callback, &decode_table);

    // 3. Prompt.
    const int32_t ctx_limit = causal_lm::effective_context(s.n_ctx, hp.max_positions);
    std::vector<int32_t> prompt, audio_pos;
    build_prompt(hp, T_enc, prompt, audio_pos, nullptr);
    // With vocabulary terms, the budget is the context left after the default prompt and the
    // output reserve. The default suffix is then cut from the end of the prompt and replaced,
    // which works because build_prompt with nullptr appended exactly hp.prompt_suffix_tokens.
    if (!vocabulary_terms(params).empty()) {
        std::vector<int32_t> suffix;
        int32_t n_context = 0;
        const int64_t budget =
            int64_t{ctx_limit} - static_cast<int64_t>(prompt.size()) - kOutputReserve;
        st = vocabulary_suffix(m, params, static_cast<int32_t>(std::max<int64_t>(budget, 0)),
                               suffix, n_context);
        if (st != TALVO_STATUS_OK) return st;
        prompt.resize(prompt.size() - hp.prompt_suffix_tokens.size());
        prompt.insert(prompt.end(), suffix.begin(), suffix.end());
    }
    // Every encoded frame must map to exactly one placeholder; otherwise injection_inputs would
    // leave frames unused or placeholders empty.
    if (audio_pos.size() != static_cast<size_t>(T_enc)) {
        log_printf(TALVO_LOG_ERROR, "moss run: audio_positions(%zu) != T_enc(%d)", audio_pos.size(),
                   T_enc);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The first test keeps the int32 cast and the addition below from overflowing. The second
    // rejects prompts that leave fewer than kOutputReserve tokens for generation.
    if (prompt.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() - kOutputReserve) ||
        static_cast<int64_t>(prompt.size()) + kOutputReserve > ctx_limit) {
        log_printf(TALVO_LOG_ERROR,
                   "moss run: input too long — %d prompt + %d generation exceed the %d-token "
                   "context.",
                   static_cast<int>(std::min<size_t>(prompt.size(), INT32_MAX)), kOutputReserve,
                   ctx_limit);
        return TALVO_STATUS_AUDIO_TOO_LONG;
    }
    const int32_t T_prompt = static_cast<int32_t>(prompt.size());
    const int32_t max_new = max_new_tokens(T_enc, ctx_limit, T_prompt);
    const int64_t need = int64_t{T_prompt} + max_new;
    const int32_t capacity = causal_lm::kv_capacity(need, ctx_limit);

    // 4. KV cache.
    if (!causal_lm::prepare_kv(s.kv, m.backends.primary, capacity, hp.dec_head_dim,
                               hp.dec_n_kv_heads, hp.dec_n_layers, s.kv_type)) {
        log_printf(TALVO_LOG_ERROR, "moss run: KV cache allocation failed (n_ctx=%d)", capacity);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    st = ensure_scheduler(s, m);
    if (st != TALVO_STATUS_OK) return st;

    // 5. Prefill.
    const int32_t chunk = causal_lm::prefill_chunk_len();
    std::vector<float> logits;
    std::vector<float> dense, keep;
    // dense and keep are built from the final prompt, suffix included, so their row count matches
    // T_prompt.
    injection_inputs(hp.dec_hidden, T_prompt, s.audio_embd, audio_pos, dense, keep);
    const int64_t prefill0 = ggml_time_us();
    int64_t prefill_us = 0;
    // Prompts longer than one prefill chunk go through chunked_prefill. Intermediate decoder
    // tensors are dumped only on the single-shot path.
    if (T_prompt > chunk) {
        if (dumps) {
            log_printf(TALVO_LOG_WARN,
                       "moss run: T_prompt=%d exceeds the %d-token prefill chunk — only "
                       "dec.logits_raw is dumped (per-chunk hidden states have no single-shot "
                       "counterpart)",
                       T_prompt, chunk);
        }
        st = chunked_prefill(s, m, prompt, dense, keep, chunk, logits);
        if (st != TALVO_STATUS_OK) return st;
        prefill_us = ggml_time_us() - prefill0;
    } else {
        st = new_graph_context(s, kPrefillGraphSize, "moss run: graph context failed");
        if (st != TALVO_STATUS_OK) return st;
        const PrefillGraph pg = build_prefill_graph(s.graph_ctx, m.weights, hp, s.kv, T_prompt,
                                                    s.decoder_flash, !dumps);
        if (pg.graph == nullptr || pg.logits == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) {
            log_printf(TALVO_LOG_ERROR, "moss run: prefill graph allocation failed");
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
        // Single-shot prefill uses positions 0..T_prompt-1 and a square T_prompt * T_prompt mask
        // built from start 0. No kv_rows input is uploaded on this path.
        std::vector<int32_t> positions(static_cast<size_t>(T_prompt));
        std::iota(positions.begin(), positions.end(), 0);
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(T_prompt) * T_prompt);
        causal_lm::prefill_mask(mask.data(), T_prompt, T_prompt, 0);
        upload_input(pg.input_ids, prompt.data(), prompt.size() * sizeof(int32_t));
        upload_input(pg.audio_dense, dense.data(), dense.size() * sizeof(float));
        upload_input(pg.keep_mask, keep.data(), keep.size() * sizeof(float));
        upload_input(pg.positions, positions.data(), positions.size() * sizeof(int32_t));
        upload_input(pg.attn_mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
        set_backend_threads(s.sched, s.n_threads);
        const int64_t c0 = ggml_time_us();
        const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, pg.graph);
        prefill_us = ggml_time_us() - c0;
        if (cs != GGML_STATUS_SUCCESS) {
            log_printf(TALVO_LOG_ERROR, "moss run: prefill compute failed");
            return TALVO_STATUS_BACKEND_ERROR;
        }
        if (dumps) {
            dump_graph_tensor("dec.token_emb", pg.token_emb);
            dump_graph_tensor("dec.audio_injected", pg.audio_injected);
            dump_graph_tensor("dec.block.0.out", pg.block0, "dec.block.0");
            if (pg.block_last != nullptr) {
                dump_graph_tensor(ggml_get_name(pg.block_last), pg.block_last, "dec.block.last");
            }
            dump_graph_tensor("dec.out_before_head", pg.out_before_head);
            dump_graph_tensor("dec.logits_raw", pg.logits_raw);
        }
        logits.resize(static_cast<size_t>(ggml_nelements(pg.logits)));
        ggml_backend_tensor_get(pg.logits, logits.data(), 0, ggml_nbytes(pg.logits));
    }

    // 6. First token and steps.
    std::vector<int32_t> out;
    // The first generated token is the argmax of the prefill logits, or token 0 if no logits were
    // read. Step decoding runs only when that token is not eos_id.
    out.push_back(
        logits.empty() ? 0 : argmax_first(logits.data(), static_cast<int64_t>(logits.size())));
    // The step graph is built once with this KV width and reused for every step; step_width keeps
    // it within the allocated cache.
    const int32_t n_kv = step_width(need, s.kv.n_ctx);
    causal_lm::GreedyStats gs;
    std::vector<int64_t> step_us;
    bool repetition = false;
    if (out.back() != hp.eos_id) {
        st = new_graph_context(s, kStepGraphSize, "moss step: graph context failed");
        if (st != TALVO_STATUS_OK) return st;
        const StepGraph sg =
            build_step_graph(s.graph_ctx, m.weights, hp, s.kv, n_kv, s.decoder_flash);
        if (sg.graph == nullptr || sg.argmax == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) {
            log_printf(TALVO_LOG_ERROR, "moss step: graph allocation failed");
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
        if (profile) step_us.reserve(512);
        causal_lm::StepHooks hooks;
        hooks.abort_session = &s;
        // This hook records each step's compute time for the profile and dumps the logits once,
        // when 8 tokens are out.
        hooks.after_compute = [&](size_t n_out, int64_t compute_us) {
            if (profile) step_us.push_back(compute_us);
            if (dumps && n_out == 8) {
                char name[64];
                std::snprintf(name, sizeof name, "dec.logits_raw.gen%d", 8);
                dump_graph_tensor(name, sg.logits, "dec.logits_raw.gen");
            }
        };
        // The fields are given by position, so their order must match causal_lm::StepGraph.
        const causal_lm::StepGraph io{sg.input_id, sg.position, sg.kv_row, sg.mask,
                                      sg.argmax,   sg.graph,    sg.n_kv};
        const causal_lm::GreedyResult gr =
            causal_lm::greedy_decode(s.sched, s.n_threads, io, T_prompt, max_new, hp.eos_id,
                                     kRunTag, "moss step", out, &gs, &hooks);
        if (gr.status != TALVO_STATUS_OK) return gr.status;
        repetition = gr.repetition;
    }
    // n_steps does not count the token taken from the prefill logits.
    const int32_t n_steps = static_cast<int32_t>(out.size()) - 1;
    causal_lm::finish_decode(&s, out, hp.eos_id, repetition,
                             "moss run: output truncated at %d tokens", kRunTag);
    const std::string text = m.tok.decode(out.data(), static_cast<int32_t>(out.size()));
    s.decode_us = ggml_time_us() - t_dec;

    if (profile) {
        // The callback is detached and the guard disarmed before the summary, so the tables no
        // longer change while they are printed.
        ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
        callback.sched = nullptr;
        log_printf(TALVO_LOG_DEBUG,
                   "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  "
                   "(decoder_use_flash=%d encoder_use_flash=%d)",
                   ms(s.mel_us), ms(s.encode_us), ms(s.decode_us), s.decoder_flash ? 1 : 0,
                   s.encoder_flash ? 1 : 0);
        log_printf(TALVO_LOG_DEBUG,
                   "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d",
                   ms(prefill_us), n_steps, T_prompt, T_enc);
        if (!step_us.empty()) {
            std::vector<int64_t> sorted = step_us;
            std::sort(sorted.begin(), sorted.end());
            // Percentiles read the sorted step times at index floor((n-1)*q). For example, with
            // 200 steps p90 reads index floor(199 * 0.9) = 179.
            const size_t k = sorted.size() - 1;
            const size_t last = sorted.size() - 1;
            auto pick = [&](double q) {
                return ms(sorted[std::min(last, static_cast<size_t>(std::floor(k * q)))]);
            };
            const int64_t total = std::accumulate(sorted.begin(), sorted.end(), int64_t{0});
            const double steps = static_cast<double>(sorted.size());
            log_printf(TALVO_LOG_DEBUG,
                       "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f "
                       "p90=%.3f p99=%.3f max=%.3f ms",
                       ms(total), ms(total) / steps, pick(0.5), pick(0.9), pick(0.99),
                       ms(sorted.back()));
            log_printf(TALVO_LOG_DEBUG,
                       "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  "
                       "argmax_get total=%.1f ms (%.3f/step)",
                       ms(gs.upload_us), ms(gs.upload_us) / steps, ms(gs.read_us),
                       ms(gs.read_us) / steps);
        }
        print_op_profile("ENCODE", encode_table);
        print_op_profile("DECODE", decode_table);
    }
    // The duration is in milliseconds from the sample count, and 0 when the sample rate is not
    // positive. For example, 48000 samples at 16000 Hz give 3000.
    const int64_t duration =
        hp.frontend.sample_rate > 0 ? int64_t{n_samples} * 1000 / hp.frontend.sample_rate : 0;
    store_result(&s, params, text, duration);
    return causal_lm::status_from_flags(&s);
}

}  // namespace talvo::moss
