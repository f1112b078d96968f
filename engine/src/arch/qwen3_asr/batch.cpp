// qwen3_asr batch run: parallel spectrograms, one encoder pass per recording,
// ragged prompts decoded together through the shared batched prefill and step.
#include "batch.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "audio_llm/batch.h"
#include "dump.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "log.h"
#include "parallel.h"

namespace talvo::qwen3_asr {

// Checks the arguments against the batched KV cache, then builds through
// causal_lm::batched_prefill_body with the qwen3_asr decoder view over token_embd. Any failed
// check returns a value-initialised graph.
causal_lm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w,
                                                           const Hparams& hp,
                                                           causal_lm::KvCache& kv, int32_t T_max,
                                                           int32_t n_batch, bool decoder_flash) {
    if (ctx == nullptr || T_max < 1 || n_batch < 1) {
        log_printf(TALVO_LOG_ERROR,
                   "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, n_batch=%d)", T_max,
                   n_batch);
        return {};
    }
    // The cache must hold exactly one sequence per batch row.
    if (kv.k == nullptr || kv.v == nullptr || kv.n_seq != n_batch) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch");
        return {};
    }
    // Batched prefill exists only for flash decoder attention.
    if (!decoder_flash) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr prefill(batched): requires use_flash");
        return {};
    }
    // T_max is the longest padded prompt, and all of it must fit the cache context.
    if (T_max > kv.n_ctx) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", T_max,
                   kv.n_ctx);
        return {};
    }
    causal_lm::BatchedPrefillGraph g =
        causal_lm::batched_prefill_body(ctx, audio_llm::decoder_view(w, hp, w.token_embd), kv,
                                        T_max, n_batch, kPrefillBatchedGraphSize);
    // A failed block is only logged. g is still returned, and its graph may then be null.
    if (g.failed_layer >= 0) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr prefill(batched): block %d failed", g.failed_layer);
    }
    // Names let the inputs be found for upload and the outputs for dumps and readback.
    if (g.graph != nullptr) {
        ggml_set_name(g.ids, "prefill.input_ids");
        ggml_set_name(g.audio, "prefill.audio_dense");
        ggml_set_name(g.keep, "prefill.keep_mask");
        ggml_set_name(g.positions, "prefill.positions");
        ggml_set_name(g.mask, "prefill.mask");
        ggml_set_name(g.rows, "prefill.kv_idx");
        ggml_set_name(g.last, "prefill.last_idx");
        ggml_set_name(g.logits, "prefill.logits");
        ggml_set_name(g.argmax, "prefill.argmax");
    }
    return g;
}

// Same checks and naming as the batched prefill, but for the one-token-per-row step. max_n_kv
// bounds how many cache rows each step attends to.
causal_lm::BatchedStepBody build_step_graph_batched(ggml_context* ctx, const Weights& w,
                                                    const Hparams& hp, causal_lm::KvCache& kv,
                                                    int32_t max_n_kv, int32_t n_batch,
                                                    bool decoder_flash) {
    if (ctx == nullptr || max_n_kv < 1 || n_batch < 1) {
        log_printf(TALVO_LOG_ERROR,
                   "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv,
                   n_batch);
        return {};
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr step(batched): kv_cache not initialized");
        return {};
    }
    if (kv.n_seq != n_batch) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", kv.n_seq,
                   n_batch);
        return {};
    }
    if (max_n_kv > kv.n_ctx) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d",
                   max_n_kv, kv.n_ctx);
        return {};
    }
    if (!decoder_flash) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr step(batched): requires use_flash");
        return {};
    }
    causal_lm::BatchedStepBody b =
        causal_lm::batched_step_body(ctx, audio_llm::decoder_view(w, hp, w.token_embd), kv,
                                     max_n_kv, n_batch, kStepBatchedGraphSize);
    if (b.step.graph != nullptr) {
        ggml_set_name(b.step.tokens, "step.input_ids");
        ggml_set_name(b.step.positions, "step.position");
        ggml_set_name(b.step.rows, "step.kv_idx");
        ggml_set_name(b.step.mask, "step.mask");
        ggml_set_name(b.logits, "step.logits");
        ggml_set_name(b.step.next, "step.argmax");
    }
    return b;
}

// Runs each item on its own through the single-recording run.
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params) {
    return run_batch_serially(session, samples, n_samples, n_items, params, &run);
}

// Encodes all usable recordings in one batched encoder graph. A recording is usable when it is
// flagged ok and has mel features with the model's bin count. The graph is sized to the largest
// chunk count k_max, each recording is zero-padded to k_max chunks, and a per-recording mask opens
// only its valid tokens as keys. Unusable recordings keep empty audio and n_audio 0.
talvo_status encode_all_batched(QwenAsrSession& s, const QwenAsrModel& m,
                                const audio_llm::MelFeatures& mel, const std::vector<uint8_t>& ok,
                                std::vector<std::vector<float>>& audio,
                                std::vector<int32_t>& n_audio) {
    const Hparams& hp = m.hparams;
    const size_t n = ok.size();
    audio.assign(n, {});
    n_audio.assign(n, 0);
    std::vector<ChunkPlan> plans(n);
    int32_t k_max = 0;
    for (size_t i = 0; i < n; ++i) {
        // Skipped entries keep a default plan, which the later loops test through n_chunks <= 0.
        if (!ok[i] || i >= mel.bins.size() || mel.bins[i] != hp.num_mel_bins) continue;
        plans[i] = chunk_plan(mel.frames[i], hp);
        k_max = std::max(k_max, plans[i].n_chunks);
    }
    // With nothing usable, OK is returned with every output empty.
    if (k_max == 0) return TALVO_STATUS_OK;
    talvo_status st = replace_graph_context(
        s.graph_ctx, kEncoderGraphSize, "qwen3_asr run_batch: ggml_init for compute_ctx failed");
    if (st != TALVO_STATUS_OK) return st;
    const EncoderGraphBatched g = build_encoder_graph_batched(
        s.graph_ctx, m.weights, hp, k_max, static_cast<int32_t>(n), s.encoder_flash);
    if (g.graph == nullptr || g.out == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    // The scheduler is reset before allocation so the encoder graph gets fresh buffers.
    st = ensure_scheduler(s.sched, m.backends.backends, kPrefillGraphSize,
                          "qwen3_asr run: ggml_backend_sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_printf(TALVO_LOG_ERROR,
                   "qwen3_asr run_batch: batched encoder graph allocation failed — out of "
                   "memory.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // One plane is one chunk: 2*n_window frames by num_mel_bins. Each recording gets k_max planes
    // in a row, matching mel_in's plane axis.
    const size_t plane = static_cast<size_t>(2 * hp.n_window) * hp.num_mel_bins;
    const size_t per_rec = plane * static_cast<size_t>(k_max);
    // Zero-filled, so chunks past a recording's own count stay silent padding.
    std::vector<float> planes(per_rec * n, 0.0f);
    const size_t T = static_cast<size_t>(g.tokens);
    // n blocks of T×T, one per recording, each row T keys long. -INFINITY closes a key and 0 opens
    // it.
    std::vector<float> mask(T * T * n, -INFINITY);
    std::vector<float> packed;
    for (size_t i = 0; i < n; ++i) {
        size_t L = 1;  // a recording without features keeps one open key
        if (plans[i].n_chunks > 0) {
            pack_mel_chunks(mel.mels[i].data(), mel.bins[i], mel.frames[i], plans[i], packed);
            std::copy(packed.begin(), packed.end(),
                      planes.begin() + static_cast<std::ptrdiff_t>(i * per_rec));
            L = static_cast<size_t>(std::max(plans[i].valid_tokens, 1));
        }
        // Every query row, padded ones included, opens the same first L keys. Example: T 12 and 9
        // valid tokens give each of the 12 rows 9 zeros, then 3 closed keys.
        for (size_t r = 0; r < T; ++r) {
            std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>((i * T + r) * T), L, 0.0f);
        }
    }
    upload_input(g.mel_in, planes.data(), planes.size() * sizeof(float));
    // One table of tokens_per_chunk positions is broadcast onto every chunk, so positions restart
    // at each chunk.
    const std::vector<float> pos = sinusoid_table(hp.enc_d_model, g.tokens_per_chunk);
    upload_input(g.pos_in, pos.data(), pos.size() * sizeof(float));
    // The mask's element type must match the F16/F32 type the graph gave mask_in for the same
    // flag.
    if (s.encoder_flash) {
        std::vector<ggml_fp16_t> half(mask.size());
        ggml_fp32_to_fp16_row(mask.data(), half.data(), static_cast<int64_t>(mask.size()));
        upload_input(g.mask_in, half.data(), half.size() * sizeof(ggml_fp16_t));
    } else {
        upload_input(g.mask_in, mask.data(), mask.size() * sizeof(float));
    }
    set_backend_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr run_batch: batched encoder compute failed");
        return TALVO_STATUS_BACKEND_ERROR;
    }
    // O is the output width. Recording i's rows start at i*T*O, and only its first valid_tokens
    // rows are copied, dropping the padding.
    const size_t O = static_cast<size_t>(g.out->ne[0]);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, out.data(), 0, ggml_nbytes(g.out));
    for (size_t i = 0; i < n; ++i) {
        if (plans[i].n_chunks <= 0) continue;
        n_audio[i] = plans[i].valid_tokens;
        const auto first = out.begin() + static_cast<std::ptrdiff_t>(i * T * O);
        audio[i].assign(first, first + static_cast<std::ptrdiff_t>(n_audio[i] * O));
    }
    return TALVO_STATUS_OK;
}

// Runs a batch through the shared batched decoder when the backend and flash setting allow it, and
// otherwise runs each item serially. The shared context, language hint and prompt budget are set
// up first. Then an audio_llm::BatchDriver gets callbacks for encoding, prompt building, graph
// building, output budget and result storage before run_batched drives them.
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n_items < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const talvo_model* base = session->model;
    // The descriptor check makes the static casts below refer to this architecture's model and
    // session types.
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const QwenAsrModel& m = *static_cast<const QwenAsrModel*>(base);
    QwenAsrSession& s = *static_cast<QwenAsrSession*>(session);
    if (m.backends.backends.empty() || m.frontend == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if (!batch_decodes_together(n_items, m.backends.kind, s.decoder_flash)) {
        return run_batch_serial(session, samples, n_samples, n_items, params);
    }
    dump_enabled();
    const Hparams& hp = m.hparams;

    std::vector<int32_t> hint;
    // An empty language string means no hint.
    const bool has_hint =
        params != nullptr && params->language != nullptr && params->language[0] != '\0';
    // An unknown language fails the whole batch.
    if (has_hint && language_hint(m.tok, params->language, hint) != TALVO_STATUS_OK) {
        return TALVO_STATUS_UNSUPPORTED_LANGUAGE;
    }
    const int32_t n_ctx_eff = causal_lm::effective_context(s.n_ctx, hp.max_positions);
    const int32_t fixed = kFixedPromptIds + causal_lm::kOutputReserve;
    // Tokens left for caller context once the hint, fixed prompt ids and output reserve are taken.
    // Example: n_ctx_eff 1000, a 2-id hint and 50 fixed leave 948. It can go negative and is
    // passed on clamped at -1.
    const int64_t shared_budget = int64_t{n_ctx_eff} - static_cast<int64_t>(hint.size()) - fixed;
    std::vector<int32_t> context;
    // Context that cannot be prepared within the budget sends the batch down the serial path
    // instead of failing it.
    if (context_tokens(m.tok, params, static_cast<int32_t>(std::max<int64_t>(shared_budget, -1)),
                       context) != TALVO_STATUS_OK) {
        return run_batch_serial(session, samples, n_samples, n_items, params);
    }

    audio_llm::MelFeatures mel;
    audio_llm::BatchDriver d(&s, m.backends, s.kv_batched, s.kv_batched_n, s.kv_batched_n_kv);
    audio_llm::set_decoder_sizes(d, hp);
    d.n_ctx_eff = n_ctx_eff;
    d.tag = "qwen3_asr run_batch";
    d.cache_failure =
        "qwen3_asr run_batch: batched KV cache allocation failed (n_ctx=%d, n_batch=%d) — out of "
        "memory.";
    // mel, encoded and encoded_n live in this frame and are captured by reference. run_batched
    // runs every callback before this function returns.
    d.features = audio_llm::mel_features(*m.frontend, samples, n_samples, n_items, mel);
    std::vector<std::vector<float>> encoded;
    std::vector<int32_t> encoded_n;
    d.encode_all = [&](const std::vector<uint8_t>& ok) {
        return encode_all_batched(s, m, mel, ok, encoded, encoded_n);
    };
    // Prepares item i's prompt from its encoder output.
    d.encode = [&](int i, audio_llm::BatchItem& item, bool* go_serial) {
        const size_t k = static_cast<size_t>(i);
        item.n_audio = encoded_n[k];
        // Recordings the batched encoder skipped arrive here with n_audio 0 and fail individually.
        if (item.n_audio < 1) return TALVO_STATUS_INVALID_ARGUMENT;
        // The swap hands the encoder output over without copying it.
        item.audio.swap(encoded[k]);
        // This recording's own room for the shared context.
        if (std::max<int64_t>(shared_budget - item.n_audio, 0) <
            static_cast<int64_t>(context.size())) {
            *go_serial = true;
            return TALVO_STATUS_OK;
        }
        // build_prompt fills the prompt ids and the prompt positions of the audio tokens.
        std::vector<int64_t> audio_pos;
        build_prompt(hp, m.chat, item.n_audio, context, has_hint ? &hint : nullptr, item.ids,
                     audio_pos);
        const int32_t t_prompt = static_cast<int32_t>(item.ids.size());
        // The prompt plus the output reserve must fit the effective context; otherwise this item
        // alone fails as AUDIO_TOO_LONG.
        if (int64_t{t_prompt} + causal_lm::kOutputReserve > n_ctx_eff) {
            log_printf(TALVO_LOG_ERROR,
                       "qwen3_asr run_batch: recording %d too long — %d audio + %d prompt tokens "
                       "leave no room for output within the %d-token context (need %d).",
                       i, item.n_audio, t_prompt - item.n_audio, n_ctx_eff,
                       t_prompt + causal_lm::kOutputReserve);
            item.ids.clear();
            return TALVO_STATUS_AUDIO_TOO_LONG;
        }
        // Prompt position of the first audio token, or 0 when none was reported.
        item.audio_at = audio_pos.empty() ? 0 : static_cast<int32_t>(audio_pos.front());
        return TALVO_STATUS_OK;
    };
    d.serial = [&] { return run_batch_serial(session, samples, n_samples, n_items, params); };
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
    d.prefill_graph_size = kPrefillBatchedGraphSize;
    d.step_graph_size = kStepBatchedGraphSize;
    // Decodes the generated ids, splits off the language with split_transcript, and records the
    // text as a single segment. It uses the item's sample count and the frontend sample rate.
    d.store = [&](int item, const std::vector<int32_t>& ids, BatchResult& r) {
        const std::string raw = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
        const SplitText split = split_transcript(raw, has_hint);
        r.language = split.language;
        causal_lm::single_segment_record(r, split.text, raw, n_samples[item],
                                         hp.frontend.sample_rate);
    };
    return audio_llm::run_batched(d, samples, n_samples, n_items);
}

}  // namespace talvo::qwen3_asr
