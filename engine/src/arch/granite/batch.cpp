// granite_speech batch run: features in parallel, encoder and projector per
// utterance, then one batched prefill over the padded prompts and the core's
// batched greedy decode; the serial path runs each utterance on its own.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "arch/granite/granite.h"
#include "audio/sample_time.h"
#include "dump.h"
#include "env.h"
#include "graph/causal_lm_batch.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "log.h"
#include "parallel.h"

namespace talvo::granite {
namespace {

struct Utterance {
    std::vector<float> features;
    int32_t T = 0;
    std::vector<float> audio;
    int32_t n_audio = 0;
    talvo_status status = TALVO_STATUS_INVALID_ARGUMENT;
    bool encoded = false;
};

enum class EncodeResult { ok, skipped, aborted };

bool allocate(ggml_backend_sched_t sched, ggml_cgraph* gf, const char* message) {
    ggml_backend_sched_reset(sched);
    if (ggml_backend_sched_alloc_graph(sched, gf)) return true;
    log_printf(TALVO_LOG_ERROR, "%s", message);
    return false;
}

// Encoder and projector of one utterance; failures skip it (status 1).
EncodeResult encode_one(GraniteSession& s, const GraniteModel& m, Utterance& u,
                        int64_t& encode_us) {
    if (s.abort_requested()) return EncodeResult::aborted;
    if (u.T < 1) return EncodeResult::skipped;
    const Hparams& hp = m.hparams;
    if (replace_graph_context(
            s.graph_ctx, kEncoderGraphSize,
            "granite encode_one: compute context allocation failed — out of memory.") != 0) {
        return EncodeResult::skipped;
    }
    const EncoderGraph eg = build_encoder_graph(s.graph_ctx, m.weights, hp, u.T);
    if (eg.graph == nullptr || eg.out == nullptr) return EncodeResult::skipped;
    if (ensure_scheduler(s.sched, m.backends.backends, kSchedulerGraphSize, nullptr) != 0) {
        return EncodeResult::skipped;
    }
    if (!allocate(s.sched, eg.graph,
                  "granite encode_one: encoder graph allocation failed — out of memory.")) {
        return EncodeResult::skipped;
    }
    upload_input(eg.mel_in, u.features.data(), u.features.size() * sizeof(float));
    upload_encoder_inputs(eg, hp);
    set_backend_threads(s.sched, s.n_threads);
    int64_t t = ggml_time_us();
    if (ggml_backend_sched_graph_compute(s.sched, eg.graph) != GGML_STATUS_SUCCESS) {
        return EncodeResult::skipped;
    }
    encode_us += ggml_time_us() - t;
    std::vector<float> enc(static_cast<size_t>(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, enc.data(), 0, ggml_nbytes(eg.out));

    if (replace_graph_context(s.graph_ctx, kProjectorGraphSize,
                              "granite encode_one: projector compute context allocation failed — "
                              "out of memory.") != 0) {
        return EncodeResult::skipped;
    }
    const ProjectorGraph pg = build_projector_graph(s.graph_ctx, m.weights, hp, u.T);
    if (pg.graph == nullptr || pg.out == nullptr) return EncodeResult::skipped;
    if (!allocate(s.sched, pg.graph,
                  "granite encode_one: projector graph allocation failed — out of memory.")) {
        return EncodeResult::skipped;
    }
    upload_input(pg.enc_in, enc.data(), enc.size() * sizeof(float));
    if (pg.enc_pad != nullptr) {
        std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.enc_pad)), 0.0f);
        upload_input(pg.enc_pad, zeros.data(), zeros.size() * sizeof(float));
    }
    t = ggml_time_us();
    if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS) {
        return EncodeResult::skipped;
    }
    encode_us += ggml_time_us() - t;
    u.n_audio = pg.n_audio;
    u.audio.resize(static_cast<size_t>(ggml_nelements(pg.out)));
    ggml_backend_tensor_get(pg.out, u.audio.data(), 0, ggml_nbytes(pg.out));
    return EncodeResult::ok;
}

}  // namespace

talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n_items <= 0) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const talvo_model* base = session->model;
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const GraniteModel& m = *static_cast<const GraniteModel*>(base);
    GraniteSession& s = *static_cast<GraniteSession*>(session);
    if (m.backends.backends.empty() || m.frontend == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    // No caller-facing entry clears them before a batch.
    s.batch_results.clear();
    if (!s.decoder_flash || n_items == 1 || dump_enabled()) {
        return run_batch_serial(session, samples, n_samples, n_items, params);
    }
    const Hparams& hp = m.hparams;
    s.hit_limit = 0;
    s.repetition = 0;

    // 3. One prompt for all.
    const int32_t K = causal_lm::effective_context(s.n_ctx, hp.dec_max_positions);
    std::vector<int32_t> prefix, suffix;
    int32_t n_keywords = 0;
    if (build_prompt(m, params, K - kReservedPositions, prefix, suffix, &n_keywords) != 0) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }

    // 4. Features in parallel, one front-end thread each.
    const size_t n = static_cast<size_t>(n_items);
    std::vector<Utterance> utts(n);
    int64_t t = ggml_time_us();
    const int threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
    parallel_for(n_items, threads, [&](int i) {
        Utterance& u = utts[static_cast<size_t>(i)];
        if (samples[i] != nullptr && n_samples[i] >= 1 &&
            compute_features(*m.frontend, samples[i], n_samples[i], 1, u.features, u.T) != 0) {
            u.T = 0;
        }
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t;

    // 5. Encoding, one by one.
    int64_t encode_us = 0;
    const int32_t n_text = static_cast<int32_t>(prefix.size() + suffix.size());
    for (size_t k = 0; k < n; ++k) {
        Utterance& u = utts[k];
        const EncodeResult r = encode_one(s, m, u, encode_us);
        if (r == EncodeResult::aborted) return TALVO_STATUS_ABORTED;
        if (r == EncodeResult::skipped) continue;
        if (n_keywords > std::max(0, K - kReservedPositions - u.n_audio)) {
            return run_batch_serial(session, samples, n_samples, n_items, params);
        }
        const int32_t t_prompt = n_text + u.n_audio;
        if (K < int64_t{t_prompt} + causal_lm::kOutputReserve) {
            log_printf(TALVO_LOG_WARN,
                       "granite run_batch: utterance %d input too long — %d audio + %d prompt "
                       "tokens leave no room for output within the %d-token context (need %d). "
                       "Shorten the audio (see talvo_capabilities.max_audio_ms) or split it.",
                       static_cast<int>(k), u.n_audio, n_text, K,
                       t_prompt + causal_lm::kOutputReserve);
            u.status = TALVO_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        u.encoded = true;
    }
    std::vector<causal_lm::BatchedOutcome> outcomes(n);
    for (size_t k = 0; k < n; ++k) {
        outcomes[k].encoded = utts[k].encoded;
        outcomes[k].status = utts[k].status;
    }
    auto store = [&](int item, const std::vector<int32_t>& ids, BatchResult& r) {
        const std::string text = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
        store_batch_result(m, params, text, samples_to_ms(n_samples[item], hp.sample_rate), r);
    };
    if (std::none_of(utts.begin(), utts.end(), [](const Utterance& u) { return u.encoded; })) {
        causal_lm::append_batched_results(&s, outcomes, hp.eos_id, 0, 0, 0, store);
        return TALVO_STATUS_OK;
    }

    // 7. Sizes.
    int32_t T = 1, A = 1;
    for (const Utterance& u : utts) {
        if (!u.encoded) continue;
        T = std::max(T, n_text + u.n_audio);
        A = std::max(A, u.n_audio);
    }
    const int32_t W = std::max(
        0, std::min(std::max(generation_budget(m, params, A), causal_lm::kOutputReserve), K - T));
    const int32_t N = causal_lm::pow2_capacity(int64_t{T} + W, K);

    // 8. Cache.
    if (!causal_lm::prepare_batched_cache(s.kv_batched, m.backends.primary, N, hp.dec_head_dim,
                                          hp.dec_n_kv_heads, hp.dec_n_layers, n_items,
                                          causal_lm::kv_type_for_session(s.kv_type))) {
        log_printf(TALVO_LOG_ERROR,
                   "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) — "
                   "out of memory.",
                   N, n_items);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }

    // 9. Batched prefill.
    const int64_t prefill0 = ggml_time_us();
    if (replace_graph_context(s.graph_ctx, kPrefillBatchedGraphSize,
                              "granite run_batch: prefill compute context allocation failed — "
                              "out of memory.") != 0) {
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    PrefillBatchedGraph fg =
        build_prefill_batched_graph(s.graph_ctx, m.weights, hp, s.kv_batched, T, A, n_items, true);
    if (fg.graph == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s.sched, fg.graph,
                  "granite run_batch: batched prefill graph allocation failed — out of memory.")) {
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    std::vector<causal_lm::PrefillSequence> seqs(n);
    for (size_t k = 0; k < n; ++k) {
        const Utterance& u = utts[k];
        if (!u.encoded) continue;
        causal_lm::PrefillSequence& q = seqs[k];
        q.active = true;
        q.ids = prefix;
        q.ids.insert(q.ids.end(), static_cast<size_t>(u.n_audio), 0);
        q.ids.insert(q.ids.end(), suffix.begin(), suffix.end());
        q.audio = u.audio.data();
        q.n_audio = u.n_audio;
        q.audio_at = static_cast<int32_t>(prefix.size());
    }
    causal_lm::PrefillPack pack;
    if (!causal_lm::pack_prefill(seqs, T, hp.dec_hidden, pack)) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    std::vector<ggml_fp16_t> mask(pack.mask.size());
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = ggml_fp32_to_fp16(pack.mask[i]);
    upload_input(fg.ids_in, pack.ids.data(), pack.ids.size() * sizeof(int32_t));
    upload_input(fg.audio_in, pack.audio_rows.data(), pack.audio_rows.size() * sizeof(float));
    upload_input(fg.keep_in, pack.keep.data(), pack.keep.size() * sizeof(float));
    upload_input(fg.pos_in, pack.positions.data(), pack.positions.size() * sizeof(int32_t));
    upload_input(fg.mask_in, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    upload_input(fg.rows_in, pack.rows.data(), pack.rows.size() * sizeof(int64_t));
    upload_input(fg.last_in, pack.last.data(), pack.last.size() * sizeof(int32_t));
    set_backend_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, fg.graph) != GGML_STATUS_SUCCESS) {
        return TALVO_STATUS_BACKEND_ERROR;
    }
    causal_lm::BatchInput input;
    input.active.resize(n);
    input.tokens.resize(n);
    input.positions.resize(n);
    std::vector<int32_t> first(n);
    ggml_backend_tensor_get(fg.argmax, first.data(), 0, n * sizeof(int32_t));
    std::vector<std::vector<int32_t>> tokens(n);
    for (size_t k = 0; k < n; ++k) {
        input.active[k] = utts[k].encoded ? 1 : 0;
        input.tokens[k] = first[k];
        input.positions[k] = pack.last[k] + 1;
        if (utts[k].encoded) tokens[k].push_back(first[k]);
    }
    const int64_t prefill_us = ggml_time_us() - prefill0;

    // 10. Batched steps.
    if (replace_graph_context(s.graph_ctx, kStepBatchedGraphSize,
                              "granite run_batch: step compute context allocation failed — out of "
                              "memory.") != 0) {
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    const StepBatchedGraph sg =
        build_step_batched_graph(s.graph_ctx, m.weights, hp, s.kv_batched, N, n_items, true);
    if (sg.io.graph == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s.sched, sg.io.graph,
                  "granite run_batch: batched step graph allocation failed — out of memory.")) {
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    causal_lm::DecodeStats stats;
    std::vector<uint8_t> reasons;
    const talvo_status st = causal_lm::batched_decode(&s, s.sched, sg.io, n_items, N, hp.eos_id, W,
                                                      input, tokens.data(), &stats, &reasons);
    if (st != TALVO_STATUS_OK) return st;

    // 11. Timing line.
    if (env_flag("TALVO_PERF_DEBUG")) {
        size_t longest = 0;
        for (const auto& list : tokens) longest = std::max(longest, list.size());
        const double loop_ms = static_cast<double>(stats.elapsed_us) / 1000.0;
        log_printf(TALVO_LOG_DEBUG,
                   "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n"
                   "  mel=%.1fms enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  "
                   "step_loop=%.1fms (%.2fms/step, batched)",
                   n_items, N, static_cast<int>(longest), T, A, mel_us / 1000.0, encode_us / 1000.0,
                   n_items, prefill_us / 1000.0, loop_ms,
                   longest > 0 ? loop_ms / static_cast<double>(longest) : 0.0);
    }

    // 12. Records.
    for (size_t k = 0; k < n; ++k) {
        outcomes[k].tokens = std::move(tokens[k]);
        outcomes[k].stop_reason = k < reasons.size() ? reasons[k] : 0;
    }
    causal_lm::append_batched_results(&s, outcomes, hp.eos_id, mel_us, encode_us, stats.elapsed_us,
                                      store);
    return TALVO_STATUS_OK;
}

}  // namespace talvo::granite
