// funasr_nano batch run: the language screen, parallel fbank features, the
// encoder and adaptor per recording, prompts around one shared hotword block,
// decoded together through the shared batched prefill and step.
#include "audio_llm/batch.h"

#include <algorithm>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "batch.h"
#include "dump.h"
#include "graph/causal_lm_run.h"
#include "log.h"

namespace talvo::funasr_nano {

// Binds the family's name, its token embedding table and its prefill node capacity to the shared
// batched prefill builder. T_max, n_batch and flash pass through unchanged, and the graph writes
// into the batched cache kv.
causal_lm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w,
                                                           const Hparams& hp,
                                                           causal_lm::KvCache& kv, int32_t T_max,
                                                           int32_t n_batch, bool flash) {
    return audio_llm::prefill_graph_batched("funasr_nano", ctx, w, hp, w.token_embd, false, kv,
                                            T_max, n_batch, flash, kPrefillGraphSize);
}

// The batched step counterpart of the prefill builder above, with the step node capacity. max_n_kv
// sets the attention span the step graph is built for, and it is rebuilt by the driver through
// d.build_step.
causal_lm::BatchedStepBody build_step_graph_batched(ggml_context* ctx, const Weights& w,
                                                    const Hparams& hp, causal_lm::KvCache& kv,
                                                    int32_t max_n_kv, int32_t n_batch, bool flash) {
    return audio_llm::step_graph_batched("funasr_nano", ctx, w, hp, w.token_embd, false, kv,
                                         max_n_kv, n_batch, flash, kStepGraphSize);
}

// Runs the recordings one at a time through the single-recording run. Every path in run_batch that
// cannot decode the items together falls back here.
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params) {
    return run_batch_serially(session, samples, n_samples, n_items, params, &run);
}

talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params) {
    // Rejects null arrays or an empty batch before the session is read.
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n_items < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const talvo_model* base = session->model;
    // Comparing the descriptor address proves the model is a funasr_nano one, which is what makes
    // the static_casts below valid.
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const FunAsrNanoModel& m = *static_cast<const FunAsrNanoModel*>(base);
    FunAsrNanoSession& s = *static_cast<FunAsrNanoSession*>(session);
    if (m.backends.backends.empty() || m.frontend == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const char* language = params != nullptr ? params->language : nullptr;
    // The language goes into every prompt's chat text, where a marker would
    // become a real marker id.
    if (language != nullptr && language[0] != '\0' &&
        m.tok.reject_control_tokens(language, "language") != TALVO_STATUS_OK) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    // batch_decodes_together weighs the item count, the backend kind and the decoder flash
    // setting; a refusal is not an error, and the batch simply runs serially.
    if (!batch_decodes_together(n_items, m.backends.kind, s.decoder_flash)) {
        return run_batch_serial(session, samples, n_samples, n_items, params);
    }
    dump_enabled();
    const Hparams& hp = m.hparams;
    const size_t n = static_cast<size_t>(n_items);
    // n_ctx_eff is the session context bounded by the model's positions. shared_budget is what
    // remains for the hotword block after kHotwordReserve; for example, 4096 gives 3792.
    const int32_t n_ctx_eff = causal_lm::effective_context(s.n_ctx, hp.max_positions);
    const int64_t shared_budget = int64_t{n_ctx_eff} - kHotwordReserve;
    PromptTokens hot;
    // The budget is clamped to at least -1 before narrowing to int32. A hotword block that cannot
    // be built sends the batch down the serial path instead of failing it.
    if (context_prompt(m.tok, params, static_cast<int32_t>(std::max<int64_t>(shared_budget, -1)),
                       "funasr_nano run_batch", hot) != TALVO_STATUS_OK) {
        return run_batch_serial(session, samples, n_samples, n_items, params);
    }
    // Inverse text normalization is on only when itn is exactly 2.
    const bool itn_on = params != nullptr && params->itn == 2;

    // One feature buffer and frame count per recording. d.features fills them, and d.encode reads
    // them by the same index.
    std::vector<std::vector<float>> feats(n);
    std::vector<int32_t> frames(n, 0);
    audio_llm::BatchDriver d(&s, m.backends, s.kv_batched, s.kv_batched_n, s.kv_batched_n_kv);
    audio_llm::set_decoder_sizes(d, hp);
    d.n_ctx_eff = n_ctx_eff;
    d.tag = "funasr_nano run_batch";
    d.cache_failure =
        "funasr_nano run_batch: batched KV cache allocation failed (n_ctx=%d, n_batch=%d) — out "
        "of memory.";
    // A recording whose fbank yields no frames reports false to the driver.
    d.features = [&](int i) {
        const size_t k = static_cast<size_t>(i);
        frames[k] =
            kaldi_fbank(*m.frontend, samples[k], static_cast<uint64_t>(n_samples[k]), feats[k]);
        return frames[k] > 0;
    };
    d.encode = [&](int i, audio_llm::BatchItem& item, bool* go_serial) {
        const size_t k = static_cast<size_t>(i);
        // encode_features reads s.features, so the item's buffer is swapped in and then swapped
        // back. This restores both the session buffer and feats[k] without copying.
        s.features.swap(feats[k]);
        const talvo_status st = encode_features(s, m, frames[k], false);
        s.features.swap(feats[k]);
        if (st != TALVO_STATUS_OK) return st;
        item.n_audio = audio_token_count(frames[k], hp.use_low_frame_rate != 0);
        // Moves the adaptor rows into the item; s.adaptor_out receives the item's previous buffer.
        item.audio.swap(s.adaptor_out);
        // The shared hotword block must fit this recording's own room.
        const int64_t room = std::max<int64_t>(shared_budget - item.n_audio, 0);
        if (static_cast<int64_t>(hot.vocabulary_ids.size()) > room) {
            *go_serial = true;
            return TALVO_STATUS_OK;
        }
        const talvo_status pst = build_prompt(m.tok, m.chat, hot.vocabulary_text, language, itn_on,
                                              item.n_audio, item.ids, &item.audio_at);
        // On failure the ids are cleared so the driver never decodes a partial prompt.
        if (pst != TALVO_STATUS_OK) {
            item.ids.clear();
            return pst;
        }
        const int32_t t_prompt = static_cast<int32_t>(item.ids.size());
        // Each prompt must leave kOutputReserve tokens of context for output. Otherwise the
        // recording fails as too long, and the log splits the prompt into audio and text token
        // counts.
        if (int64_t{t_prompt} + causal_lm::kOutputReserve > n_ctx_eff) {
            log_printf(TALVO_LOG_ERROR,
                       "funasr_nano run_batch: recording %d too long — %d audio + %d prompt "
                       "tokens leave no room for output within the %d-token context (need %d).",
                       i, item.n_audio, t_prompt - item.n_audio, n_ctx_eff,
                       t_prompt + causal_lm::kOutputReserve);
            item.ids.clear();
            return TALVO_STATUS_AUDIO_TOO_LONG;
        }
        return TALVO_STATUS_OK;
    };
    d.serial = [&] { return run_batch_serial(session, samples, n_samples, n_items, params); };
    // The output budget comes from the longest audio and the longest prompt, the frame duration
    // and the effective context.
    d.budget = [&](int32_t t_max, int32_t audio_max) {
        return causal_lm::output_budget(audio_max, m.capabilities.sizing.ms_per_frame, n_ctx_eff,
                                        t_max);
    };
    d.build_prefill = [&](ggml_context* ctx, int32_t T, int32_t nb) {
        return build_prefill_graph_batched(ctx, m.weights, hp, s.kv_batched, T, nb,
                                           s.decoder_flash);
    };
    d.build_step = [&](ggml_context* ctx, int32_t n_kv, int32_t nb) {
        return build_step_graph_batched(ctx, m.weights, hp, s.kv_batched, n_kv, nb,
                                        s.decoder_flash);
    };
    d.prefill_graph_size = kPrefillGraphSize;
    d.step_graph_size = kStepGraphSize;
    // Decodes the item's ids into text and records it as a single segment spanning the recording's
    // own sample count at the model's sample rate.
    d.store = [&](int item, const std::vector<int32_t>& ids, BatchResult& r) {
        const std::string text = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
        causal_lm::single_segment_record(r, text, text, n_samples[item], hp.sample_rate);
    };
    return audio_llm::run_batched(d, samples, n_samples, n_items);
}

}  // namespace talvo::funasr_nano
