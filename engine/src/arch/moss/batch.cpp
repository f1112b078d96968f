// moss batch run: one shared vocabulary suffix, each recording encoded in
// turn, time-marked prompts decoded together through the shared batched
// prefill and step, transcripts parsed per recording.
#include "audio_llm/batch.h"

#include <algorithm>
#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "arch/moss/transcript.h"
#include "batch.h"
#include "dump.h"
#include "graph/causal_lm_run.h"
#include "log.h"
#include "text/prompt.h"

namespace talvo::moss {

// Both guards return an empty graph, so callers can detect failure by its null graph. The decoder
// view is built with token_embd as its third argument, which is the same matrix the
// single-sequence head below multiplies by. Only the logits and argmax names are set here, so that
// dumps can find them.
causal_lm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w,
                                                           const Hparams& hp,
                                                           causal_lm::KvCache& kv, int32_t T_max,
                                                           int32_t n_batch, bool decoder_flash) {
    // The batched path exists only with flash attention. Without it the refusal is logged and an
    // empty graph comes back.
    if (!decoder_flash) {
        log_printf(TALVO_LOG_ERROR, "moss prefill(batched): invalid arg (requires use_flash)");
        return {};
    }
    // The cache must already have the shape the batch needs: T_max prompt rows for n_batch
    // sequences, checked with the flash flag set.
    if (ctx == nullptr || !causal_lm::batched_shape_ok(kv, T_max, n_batch, true)) {
        log_printf(TALVO_LOG_ERROR, "moss prefill(batched): kv_cache mismatch");
        return {};
    }
    causal_lm::BatchedPrefillGraph g = causal_lm::batched_prefill_body(
        ctx, audio_llm::decoder_view(w, hp, w.token_embd), kv, T_max, n_batch, kPrefillGraphSize);
    // A body that failed to build is passed through as is. Naming happens only when a graph
    // exists.
    if (g.graph != nullptr) {
        ggml_set_name(g.logits, "prefill.logits");
        ggml_set_name(g.argmax, "prefill.argmax");
    }
    return g;
}

// The step counterpart of the batched prefill: the same flash requirement and cache-shape check,
// with n_kv rows in place of T_max.
causal_lm::BatchedStepBody build_step_graph_batched(ggml_context* ctx, const Weights& w,
                                                    const Hparams& hp, causal_lm::KvCache& kv,
                                                    int32_t n_kv, int32_t n_batch,
                                                    bool decoder_flash) {
    if (!decoder_flash) {
        log_printf(TALVO_LOG_ERROR, "moss step(batched): invalid arg (requires use_flash)");
        return {};
    }
    // Other refusals are silent, as the graph's creation failures.
    if (ctx == nullptr || !causal_lm::batched_shape_ok(kv, n_kv, n_batch, true)) return {};
    causal_lm::BatchedStepBody b = causal_lm::batched_step_body(
        ctx, audio_llm::decoder_view(w, hp, w.token_embd), kv, n_kv, n_batch, kStepGraphSize);
    // b.step.next is the batched argmax tensor, so it takes the "step.argmax" name.
    if (b.step.graph != nullptr) {
        ggml_set_name(b.logits, "step.logits");
        ggml_set_name(b.step.next, "step.argmax");
    }
    return b;
}

// raw_text always keeps the decoded string. When the transcript parses, the parsed segments and
// speaker segments are filtered by the run's output switches, and the timestamp kind follows the
// params.
void batch_item_result(const talvo_run_params* params, const std::string& text, int64_t duration_ms,
                       BatchResult& r) {
    r.raw_text = text;
    if (parse_transcript(text, duration_ms, r.segments, r.speaker_segments, r.text)) {
        apply_output_switches(params, r.segments, r.speaker_segments);
        r.returned_timestamps = timestamp_kind_for(params);
        return;
    }
    // On a parse failure, the whole text becomes a single segment covering the full recording and
    // no timestamps are reported. For example, text that cannot be parsed from a 3000 ms recording
    // gives one segment spanning 0 to 3000.
    r.text = text;
    r.returned_timestamps = TALVO_TIMESTAMPS_NONE;
    SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    seg.t1_ms = duration_ms;
    r.segments.assign(1, seg);
}

// Runs each item through the single-recording run function, one after another.
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params) {
    return run_batch_serially(session, samples, n_samples, n_items, params, &run);
}

// Every batching precondition that fails falls back to serial(), except bad arguments. The shared
// vocabulary suffix and the per-recording length estimates are settled before the BatchDriver is
// set up and run.
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n_items < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const talvo_model* base = session->model;
    // The descriptor check is what makes the static_casts below valid: only a model built with
    // this arch's descriptor is treated as a MossModel.
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const MossModel& m = *static_cast<const MossModel*>(base);
    MossSession& s = *static_cast<MossSession*>(session);
    if (m.backends.backends.empty() || m.frontend == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    auto serial = [&] { return run_batch_serial(session, samples, n_samples, n_items, params); };
    // Too few items, an unsuitable backend kind or no flash attention all send the batch down the
    // serial path.
    if (!batch_decodes_together(n_items, m.backends.kind, s.decoder_flash)) return serial();
    const Hparams& hp = m.hparams;
    const int32_t ctx_limit = causal_lm::effective_context(s.n_ctx, hp.max_positions);

    // One vocabulary suffix for every prompt.
    std::vector<int32_t> suffix;
    // The suffix is built once and shared by every prompt in the batch. n_context receives the
    // count the suffix routine reports, and each recording's room is measured against it below.
    int32_t n_context = 0;
    const bool has_terms = !vocabulary_terms(params).empty();
    if (has_terms) {
        // The budget is the context left after the output reserve and the fixed prompt prefix and
        // suffix tokens, clamped at zero. Suppose ctx_limit is 4096, the reserve 512, and prefix
        // plus suffix 20 tokens: the budget is 3564.
        const int64_t budget =
            int64_t{ctx_limit} - kOutputReserve -
            static_cast<int64_t>(hp.prompt_prefix_tokens.size() + hp.prompt_suffix_tokens.size());
        if (vocabulary_suffix(m, params, static_cast<int32_t>(std::max<int64_t>(budget, 0)), suffix,
                              n_context) != TALVO_STATUS_OK) {
            return serial();
        }
    }
    // Estimates from the whole recording: a recording whose own room would
    // keep fewer terms, or whose prompt needs a chunked prefill, runs alone.
    const int32_t chunk = causal_lm::prefill_chunk_len();
    // Null or empty recordings are not estimated here.
    for (int i = 0; i < n_items; ++i) {
        if (samples[i] == nullptr || n_samples[i] < 1) continue;
        const int32_t t_est = audio_token_count(n_samples[i], hp);
        std::vector<int32_t> prompt, audio_pos;
        // The estimate uses the prompt built without the vocabulary suffix, so it counts the stock
        // suffix tokens.
        build_prompt(hp, t_est, prompt, audio_pos, nullptr);
        if (has_terms) {
            const int64_t room =
                int64_t{ctx_limit} - static_cast<int64_t>(prompt.size()) - kOutputReserve;
            // If this recording's prompt leaves less room than the shared suffix's context count,
            // that suffix would not fit here, so the whole batch goes serial.
            if (std::max<int64_t>(room, 0) < n_context) return serial();
        }
        // The stock suffix is swapped for the vocabulary suffix. For example, a 300-token prompt
        // with a 10-token stock suffix and a 50-token vocabulary suffix is estimated at 340
        // tokens.
        const int64_t p_est = static_cast<int64_t>(prompt.size()) -
                              (has_terms ? static_cast<int64_t>(hp.prompt_suffix_tokens.size()) -
                                               static_cast<int64_t>(suffix.size())
                                         : 0);
        // The batched prefill has no chunked mode, so any prompt longer than one prefill chunk
        // forces the serial path.
        if (p_est > chunk) {
            log_printf(TALVO_LOG_DEBUG,
                       "moss run_batch: recording %d needs about %lld prompt tokens, above the "
                       "%d-token prefill chunk; running the batch serially",
                       i, static_cast<long long>(p_est), chunk);
            return serial();
        }
    }
    dump_enabled();

    // The driver works on the session's batched KV cache fields, and the batched graph builders
    // below write into the same s.kv_batched.
    audio_llm::BatchDriver d(&s, m.backends, s.kv_batched, s.kv_batched_n, s.kv_batched_n_kv);
    audio_llm::set_decoder_sizes(d, hp);
    d.n_ctx_eff = ctx_limit;
    d.report_times = false;
    d.tag = "moss run_batch";
    d.cache_failure = "moss run_batch: batched KV allocation failed (n_ctx=%d, n_batch=%d)";
    d.features = [](int) { return true; };  // the encoder computes its own chunks' features
    // Encodes one recording, then builds its prompt with the shared suffix. The prompt must hold
    // exactly one position per audio token; otherwise the ids are cleared and a load error is
    // returned.
    d.encode = [&](int i, audio_llm::BatchItem& item, bool*) {
        int64_t mel_us = 0, encode_us = 0;
        const talvo_status st = encode_audio(s, m, samples[i], n_samples[i], false, item.audio,
                                             item.n_audio, mel_us, encode_us);
        if (st != TALVO_STATUS_OK) return st;
        build_prompt(hp, item.n_audio, item.ids, item.audio_positions,
                     has_terms ? &suffix : nullptr);
        if (item.audio_positions.size() != static_cast<size_t>(item.n_audio)) {
            item.ids.clear();
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        // This is the real check that the earlier estimate only approximated. With a 4096-token
        // limit and a 512-token reserve, a 3600-token prompt fails because 4112 is greater than
        // 4096.
        if (static_cast<int64_t>(item.ids.size()) + kOutputReserve > ctx_limit) {
            log_printf(TALVO_LOG_ERROR,
                       "moss run_batch: recording %d too long — %d prompt + %d generation exceed "
                       "the %d-token context.",
                       i, static_cast<int>(item.ids.size()), kOutputReserve, ctx_limit);
            item.ids.clear();
            return TALVO_STATUS_AUDIO_TOO_LONG;
        }
        return TALVO_STATUS_OK;
    };
    d.serial = serial;
    // The new-token allowance comes from max_new_tokens, given the longest audio, the context
    // limit and the longest prompt the driver reports.
    d.budget = [&](int32_t t_max, int32_t audio_max) {
        return max_new_tokens(audio_max, ctx_limit, t_max);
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
    // The duration is in milliseconds: samples times 1000 over the sample rate. For example, 48000
    // samples at 16000 Hz give 3000 ms. A non-positive rate gives 0.
    d.store = [&](int item, const std::vector<int32_t>& ids, BatchResult& r) {
        const std::string text = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
        const int64_t duration = hp.frontend.sample_rate > 0
                                     ? int64_t{n_samples[item]} * 1000 / hp.frontend.sample_rate
                                     : 0;
        batch_item_result(params, text, duration, r);
    };
    return audio_llm::run_batched(d, samples, n_samples, n_items);
}

}  // namespace talvo::moss
