// granite_speech batch run on the shared audio-LLM batch driver: features in
// parallel, encoder and projector per utterance, one prompt for all, then the
// batched prefill and lockstep decode; the serial path runs each utterance on
// its own.
#include "audio_llm/batch.h"

#include <algorithm>
#include <string>
#include <vector>

#include "arch/granite/granite.h"
#include "audio/sample_time.h"
#include "dump.h"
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
};

// Resets the scheduler before each allocation so the previous graph's buffers are not reused. On
// failure it logs the given message at error level and returns false, so callers need no logging
// of their own.
bool allocate(ggml_backend_sched_t sched, ggml_cgraph* gf, const char* message) {
    ggml_backend_sched_reset(sched);
    if (ggml_backend_sched_alloc_graph(sched, gf)) return true;
    log_printf(TALVO_LOG_ERROR, "%s", message);
    return false;
}

// Encoder and projector of one utterance; false skips it (status 1).
bool encode_one(GraniteSession& s, const GraniteModel& m, Utterance& u) {
    // The features callback sets T to 0 when feature extraction fails, so a failed or empty
    // utterance stops here before any graph is built.
    if (u.T < 1) return false;
    const Hparams& hp = m.hparams;
    // The encoder graph lives in this context. The context is replaced again for the projector,
    // which frees the encoder tensors, so the encoder output must be copied to the host before
    // then.
    if (replace_graph_context(
            s.graph_ctx, kEncoderGraphSize,
            "granite encode_one: compute context allocation failed — out of memory.") != 0) {
        return false;
    }
    const EncoderGraph eg = build_encoder_graph(s.graph_ctx, m.weights, hp, u.T);
    if (eg.graph == nullptr || eg.out == nullptr) return false;
    if (ensure_scheduler(s.sched, m.backends.backends, kSchedulerGraphSize, nullptr) != 0) {
        return false;
    }
    if (!allocate(s.sched, eg.graph,
                  "granite encode_one: encoder graph allocation failed — out of memory.")) {
        return false;
    }
    // Both host inputs go in after allocation and before compute: the stacked frames here, and the
    // positional rows, block mask and zero pad through upload_encoder_inputs.
    upload_input(eg.mel_in, u.features.data(), u.features.size() * sizeof(float));
    upload_encoder_inputs(eg, hp);
    // Thread count is set once and kept by the scheduler for the projector compute below, which
    // does not set it again.
    set_backend_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, eg.graph) != GGML_STATUS_SUCCESS) {
        return false;
    }
    // Host copy of the encoder output, sized from the output tensor. It survives the context swap
    // and becomes the projector's input.
    std::vector<float> enc(static_cast<size_t>(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, enc.data(), 0, ggml_nbytes(eg.out));

    if (replace_graph_context(s.graph_ctx, kProjectorGraphSize,
                              "granite encode_one: projector compute context allocation failed — "
                              "out of memory.") != 0) {
        return false;
    }
    const ProjectorGraph pg = build_projector_graph(s.graph_ctx, m.weights, hp, u.T);
    if (pg.graph == nullptr || pg.out == nullptr) return false;
    if (!allocate(s.sched, pg.graph,
                  "granite encode_one: projector graph allocation failed — out of memory.")) {
        return false;
    }
    upload_input(pg.enc_in, enc.data(), enc.size() * sizeof(float));
    // The padding input exists only for some lengths. When present it is filled with zeros.
    if (pg.enc_pad != nullptr) {
        std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.enc_pad)), 0.0f);
        upload_input(pg.enc_pad, zeros.data(), zeros.size() * sizeof(float));
    }
    if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS) {
        return false;
    }
    // The embedding count comes from the projector graph built for T, not from the encoder output.
    // The batch prompt reserves exactly this many placeholder ids.
    u.n_audio = pg.n_audio;
    u.audio.resize(static_cast<size_t>(ggml_nelements(pg.out)));
    ggml_backend_tensor_get(pg.out, u.audio.data(), 0, ggml_nbytes(pg.out));
    return true;
}

}  // namespace

talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params) {
    // Bad pointers and an empty or negative batch are rejected before anything is touched.
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n_items <= 0) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const talvo_model* base = session->model;
    // The descriptor check is what makes the static casts below valid. A model of any other
    // architecture is rejected as an invalid argument.
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const GraniteModel& m = *static_cast<const GraniteModel*>(base);
    GraniteSession& s = *static_cast<GraniteSession*>(session);
    if (m.backends.backends.empty() || m.frontend == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    // No caller-facing entry clears them before a batch.
    s.batch_results.clear();
    // The batched prefill and step graphs are always built with flash attention on. Sessions
    // without decoder flash, one-item batches and dump runs therefore take the serial path.
    if (!s.decoder_flash || n_items == 1 || dump_enabled()) {
        return run_batch_serial(session, samples, n_samples, n_items, params);
    }
    const Hparams& hp = m.hparams;
    // Run-wide flags are cleared before the batched run so earlier runs leave no trace in them.
    s.hit_limit = 0;
    s.repetition = 0;

    // One prompt for all.
    const int32_t K = causal_lm::effective_context(s.n_ctx, hp.dec_max_positions);
    std::vector<int32_t> prefix, suffix;
    int32_t n_keywords = 0;
    if (build_prompt(m, params, K - kReservedPositions, prefix, suffix, &n_keywords) != 0) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int32_t n_text = static_cast<int32_t>(prefix.size() + suffix.size());

    std::vector<Utterance> utts(static_cast<size_t>(n_items));
    int32_t A = 1;  // the largest audio count, at least 1
    audio_llm::BatchDriver d(&s, m.backends, s.kv_batched, s.kv_batched_n, s.kv_batched_n_kv);
    audio_llm::set_decoder_sizes(d, hp);
    d.n_ctx_eff = K;
    d.tag = "granite run_batch";
    d.cache_failure =
        "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) — out of "
        "memory.";
    // Returns true only when at least one stacked frame came out. Each item's extraction uses one
    // thread.
    d.features = [&](int i) {
        Utterance& u = utts[static_cast<size_t>(i)];
        if (compute_features(*m.frontend, samples[i], n_samples[i], 1, u.features, u.T) != 0) {
            u.T = 0;
        }
        return u.T >= 1;
    };
    d.encode = [&](int i, audio_llm::BatchItem& item, bool* go_serial) {
        Utterance& u = utts[static_cast<size_t>(i)];
        if (!encode_one(s, m, u)) return TALVO_STATUS_INVALID_ARGUMENT;
        // An item's own keyword room is K minus the reserve minus its audio. For example, with
        // K=4096 and 3900 audio tokens, max(0, -124) is 0, so any keyword sends the whole batch to
        // the serial path.
        if (n_keywords > std::max(0, K - kReservedPositions - u.n_audio)) {
            // Each utterance's own prompt gets its own keyword budget there.
            *go_serial = true;
            return TALVO_STATUS_OK;
        }
        // Example: 40 text tokens and 300 audio tokens give t_prompt 340. The item fails with
        // AUDIO_TOO_LONG unless K is at least 340 plus kOutputReserve.
        const int32_t t_prompt = n_text + u.n_audio;
        if (K < int64_t{t_prompt} + causal_lm::kOutputReserve) {
            log_printf(TALVO_LOG_WARN,
                       "granite run_batch: utterance %d input too long — %d audio + %d prompt "
                       "tokens leave no room for output within the %d-token context (need %d). "
                       "Shorten the audio (see talvo_capabilities.max_audio_ms) or split it.",
                       i, u.n_audio, n_text, K, t_prompt + causal_lm::kOutputReserve);
            return TALVO_STATUS_AUDIO_TOO_LONG;
        }
        // The ids are the prefix, then n_audio placeholder zeros, then the suffix. audio_at, the
        // prefix length, marks where the embeddings replace the placeholders.
        item.ids = prefix;
        item.ids.insert(item.ids.end(), static_cast<size_t>(u.n_audio), 0);
        item.ids.insert(item.ids.end(), suffix.begin(), suffix.end());
        // The swap moves the embeddings without copying and leaves the utterance's buffer empty.
        item.audio.swap(u.audio);
        item.n_audio = u.n_audio;
        item.audio_at = static_cast<int32_t>(prefix.size());
        return TALVO_STATUS_OK;
    };
    d.serial = [&] { return run_batch_serial(session, samples, n_samples, n_items, params); };
    // Stores the largest audio count, at least 1, for the prefill builder. Returns
    // max(generation_budget, kOutputReserve), capped at K - t_max and floored at 0. For example,
    // K=4096 with t_max=3900 caps any budget at 196.
    d.budget = [&](int32_t t_max, int32_t audio_max) {
        A = std::max(audio_max, 1);
        return std::max(
            0, std::min(std::max(generation_budget(m, params, A), causal_lm::kOutputReserve),
                        K - t_max));
    };
    // A is whatever the budget callback last stored, or 1 before it has run. It sizes the audio
    // input of the batched prefill.
    d.build_prefill = [&](ggml_context* ctx, int32_t T, int32_t n) {
        return build_prefill_batched_graph(ctx, m.weights, hp, s.kv_batched, T, A, n, true);
    };
    d.build_step = [&](ggml_context* ctx, int32_t n_kv, int32_t n) {
        return build_step_batched_graph(ctx, m.weights, hp, s.kv_batched, n_kv, n, true);
    };
    d.prefill_graph_size = kPrefillBatchedGraphSize;
    d.step_graph_size = kStepBatchedGraphSize;
    // Decodes the item's generated ids to text. The duration comes from that item's own sample
    // count.
    d.store = [&](int item, const std::vector<int32_t>& ids, BatchResult& r) {
        const std::string text = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
        store_batch_result(m, params, text, samples_to_ms(n_samples[item], hp.sample_rate), r);
    };
    d.loop_time_only = true;
    // The per-step figure is the loop time divided by the longest decode. It is 0 when no step
    // ran, to avoid dividing by zero.
    d.perf_line = [&](const audio_llm::BatchFigures& f) {
        const double loop_ms = static_cast<double>(f.tail.loop_us) / 1000.0;
        log_printf(TALVO_LOG_DEBUG,
                   "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n"
                   "  mel=%.1fms enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  "
                   "step_loop=%.1fms (%.2fms/step, batched)",
                   n_items, f.capacity, f.tail.longest, f.t_max, A, f.mel_us / 1000.0,
                   f.encode_us / 1000.0, n_items, f.tail.prefill_us / 1000.0, loop_ms,
                   f.tail.longest > 0 ? loop_ms / f.tail.longest : 0.0);
    };
    // The driver calls the callbacks set above. The serial callback is the fallback whenever an
    // encode callback sets go_serial.
    return audio_llm::run_batched(d, samples, n_samples, n_items);
}

}  // namespace talvo::granite
