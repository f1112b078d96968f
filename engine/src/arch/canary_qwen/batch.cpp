// canary_qwen batch run: parallel spectrograms, the FastConformer encoder per
// recording, prompts with one locator per audio frame, decoded together
// through the shared batched prefill and step.
#include "audio_llm/batch.h"

#include <algorithm>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "batch.h"
#include "dump.h"
#include "graph/causal_lm_run.h"
#include "log.h"

namespace talvo::canary_qwen {

// Forwards to the shared batched prefill builder, with the model's token embedding as the lookup
// table and the same node budget as the single-recording prefill.
causal_lm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w,
                                                           const Hparams& hp,
                                                           causal_lm::KvCache& kv, int32_t T_max,
                                                           int32_t n_batch, bool flash) {
    return audio_llm::prefill_graph_batched("canary_qwen", ctx, w, hp, w.token_embd, false, kv,
                                            T_max, n_batch, flash, kPrefillGraphSize);
}

// Forwards to the shared batched step builder in the same way, using the step graph's node budget.
causal_lm::BatchedStepBody build_step_graph_batched(ggml_context* ctx, const Weights& w,
                                                    const Hparams& hp, causal_lm::KvCache& kv,
                                                    int32_t max_n_kv, int32_t n_batch, bool flash) {
    return audio_llm::step_graph_batched("canary_qwen", ctx, w, hp, w.token_embd, false, kv,
                                         max_n_kv, n_batch, flash, kStepGraphSize);
}

// Runs each recording through the single-recording `run`, one after another. `run_batch` falls
// back to this, and the driver's `serial` callback uses it too.
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params) {
    return run_batch_serially(session, samples, n_samples, n_items, params, &run);
}

talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n_items < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const talvo_model* base = session->model;
    // The check on the descriptor pointer is what makes the two `static_cast`s below valid. Any
    // model from another architecture is rejected before it is cast.
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const CanaryQwenModel& m = *static_cast<const CanaryQwenModel*>(base);
    CanaryQwenSession& s = *static_cast<CanaryQwenSession*>(session);
    if (m.backends.backends.empty() || m.frontend == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    // Batched decoding is used only when `batch_decodes_together` accepts this item count, backend
    // kind and decoder flash setting. Otherwise every recording takes the serial path.
    if (!batch_decodes_together(n_items, m.backends.kind, s.flash_decoder != 0)) {
        return run_batch_serial(session, samples, n_samples, n_items, params);
    }
    dump_enabled();
    const Hparams& hp = m.hparams;
    // This context length limits each prompt plus its output reserve in `encode`, and it is also
    // the driver's effective context.
    const int32_t ctx_len = causal_lm::effective_context(s.n_ctx, hp.max_position_embeddings);
    // Every prompt starts with the same prefix, so the audio rows always begin at this index.
    const int32_t prefix_len = static_cast<int32_t>(m.prefix_ids.size());

    audio_llm::MelFeatures mel;
    // The driver is given the session's batched KV cache together with its recorded batch and KV
    // sizes.
    audio_llm::BatchDriver d(&s, m.backends, s.kv_batched, s.kv_batched_n, s.kv_batched_n_kv);
    audio_llm::set_decoder_sizes(d, hp);
    d.n_ctx_eff = ctx_len;
    d.tag = "canary_qwen run_batch";
    d.cache_failure =
        "canary_qwen run_batch: batched KV cache allocation failed (n_ctx=%d, n_batch=%d) — out "
        "of memory.";
    // The spectrograms stay in `mel`, indexed by item. `encode` reads them from there by index.
    d.features = audio_llm::mel_features(*m.frontend, samples, n_samples, n_items, mel);
    // `encode_mel` reads the session's own spectrogram. The item's buffer is therefore swapped
    // into `s.mel` for the call and swapped back afterwards, so neither buffer is copied or lost.
    d.encode = [&](int i, audio_llm::BatchItem& item, bool*) {
        const size_t k = static_cast<size_t>(i);
        s.mel.swap(mel.mels[k]);
        const talvo_status st = encode_mel(s, m, mel.bins[k], mel.frames[k], false, item.n_audio);
        s.mel.swap(mel.mels[k]);
        // A failing utterance keeps status 1 without a message of its own.
        if (st != TALVO_STATUS_OK) return TALVO_STATUS_INVALID_ARGUMENT;
        // The swap moves the encoder output into the item without copying it.
        item.audio.swap(s.audio_emb);
        // The prompt is the prefix ids, then one `audio_locator_id` per encoder frame, then the
        // suffix ids. For example, a 10-token prefix, 100 frames and a 5-token suffix give 115 ids
        // with `audio_at` = 10.
        item.ids = m.prefix_ids;
        item.ids.insert(item.ids.end(), static_cast<size_t>(item.n_audio), hp.audio_locator_id);
        item.ids.insert(item.ids.end(), m.suffix_ids.begin(), m.suffix_ids.end());
        item.audio_at = prefix_len;
        const int32_t t_prompt = static_cast<int32_t>(item.ids.size());
        // The sum is formed in 64 bits so it cannot overflow. The prompt plus `kOutputReserve`
        // output tokens must fit within `ctx_len`, or the utterance is refused.
        if (int64_t{t_prompt} + causal_lm::kOutputReserve > ctx_len) {
            log_printf(TALVO_LOG_ERROR,
                       "canary_qwen run_batch: utterance %d too long — %d audio + %d prompt "
                       "tokens leave no room for output within the %d-token context (need %d).",
                       i, item.n_audio, t_prompt - item.n_audio, ctx_len,
                       t_prompt + causal_lm::kOutputReserve);
            item.ids.clear();
            return TALVO_STATUS_AUDIO_TOO_LONG;
        }
        return TALVO_STATUS_OK;
    };
    // Gives the driver a way to rerun the whole batch serially.
    d.serial = [&] { return run_batch_serial(session, samples, n_samples, n_items, params); };
    // The output budget comes from the audio length, clamped to at least one frame, together with
    // the milliseconds per frame, the context length and `t_max`.
    d.budget = [&](int32_t t_max, int32_t audio_max) {
        return causal_lm::output_budget(std::max(audio_max, 1), m.capabilities.sizing.ms_per_frame,
                                        ctx_len, t_max);
    };
    // Both builders capture the session's batched cache and read its flash flag each time they
    // build a graph.
    d.build_prefill = [&](ggml_context* ctx, int32_t T, int32_t nb) {
        return build_prefill_graph_batched(ctx, m.weights, hp, s.kv_batched, T, nb,
                                           s.flash_decoder != 0);
    };
    d.build_step = [&](ggml_context* ctx, int32_t n_kv, int32_t nb) {
        return build_step_graph_batched(ctx, m.weights, hp, s.kv_batched, n_kv, nb,
                                        s.flash_decoder != 0);
    };
    d.prefill_graph_size = kPrefillGraphSize;
    d.step_graph_size = kStepGraphSize;
    // Decodes the generated ids into text and records it as one segment. The segment's timing
    // comes from the item's sample count and the model's sample rate.
    d.store = [&](int item, const std::vector<int32_t>& ids, BatchResult& r) {
        const std::string text = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
        causal_lm::single_segment_record(r, text, text, n_samples[item], hp.sample_rate);
    };
    // `run_batched` drives the callbacks above over all items and returns the batch status.
    return audio_llm::run_batched(d, samples, n_samples, n_items);
}

}  // namespace talvo::canary_qwen
