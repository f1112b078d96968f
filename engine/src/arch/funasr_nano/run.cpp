// funasr_nano recognition run: filterbank features, SANM encoder, adaptor,
// the ChatML prompt with the hotword block, one prefill, greedy steps.
#include <algorithm>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "dump.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"

namespace talvo::funasr_nano {
namespace {

// Runs one transcription: the filterbank turns samples into stacked feature frames, the encoder
// and adaptor graphs turn them into audio embeddings, and a ChatML prompt with a hotword block and
// audio placeholders is prefilled into the KV cache before greedy decoding. Each stage replaces
// the session's graph context and reallocates the shared scheduler, so stages run strictly in
// order and pass data through host vectors held by the session: features, encoder_out,
// adaptor_out. kAdaptorContextNodes sizes the adaptor graph's context.
constexpr size_t kAdaptorContextNodes = 2048;

// Maps any scheduler status other than success to TALVO_STATUS_BACKEND_ERROR, logging the stage
// name and the raw code.
talvo_status compute(ggml_backend_sched_t sched, ggml_cgraph* gf, const char* what) {
    const ggml_status cs = ggml_backend_sched_graph_compute(sched, gf);
    if (cs == GGML_STATUS_SUCCESS) return TALVO_STATUS_OK;
    log_printf(TALVO_LOG_ERROR, "funasr_nano run: %s graph compute failed (%d)", what,
               static_cast<int>(cs));
    return TALVO_STATUS_BACKEND_ERROR;
}

// Resets the scheduler first so the previous stage's allocation is dropped; returns false when the
// new graph cannot be allocated.
bool allocate(ggml_backend_sched_t sched, ggml_cgraph* gf) {
    ggml_backend_sched_reset(sched);
    return ggml_backend_sched_alloc_graph(sched, gf);
}

// Taps a graph did not produce are null and are skipped.
void dump(ggml_tensor* t, const char* stage) {
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, stage);
}

}  // namespace

// Audio tokens for T frames: T itself, or ceil(T / 8) with low frame rate, e.g. T = 8 gives 1, T =
// 9 gives 2, T = 0 gives 0.
int32_t audio_token_count(int32_t T, bool low_frame_rate) {
    if (!low_frame_rate) return T;
    return T >= 1 ? (T - 1) / 8 + 1 : 0;
}

// Runs encoder then adaptor over the T frames in s.features and leaves the audio embeddings in
// s.adaptor_out; each graph's output is copied to host before the context is replaced for the next
// stage.
talvo_status encode_features(FunAsrNanoSession& s, const FunAsrNanoModel& m, int32_t T,
                             bool dumps) {
    const Hparams& hp = m.hparams;
    // 2. Encoder.
    talvo_status st = replace_graph_context(s.graph_ctx, kEncoderGraphSize,
                                            "funasr_nano run: ggml_init for compute_ctx failed");
    if (st != TALVO_STATUS_OK) return st;
    const EncoderGraph eg = build_encoder_graph(s.graph_ctx, m.weights, hp, T);
    if (eg.graph == nullptr || eg.out == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    // Creates the scheduler on first use, sized with kPrefillGraphSize, and keeps it for later
    // stages and runs.
    st = ensure_scheduler(s.sched, m.backends.backends, kPrefillGraphSize,
                          "funasr_nano run: ggml_backend_sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    if (!allocate(s.sched, eg.graph)) {
        log_printf(TALVO_LOG_ERROR,
                   "funasr_nano run: encoder graph allocation failed — out of memory.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // Inputs are uploaded only after allocation, once the input tensors have backend memory.
    upload_input(eg.features_in, s.features.data(), s.features.size() * sizeof(float));
    // Positions are built with width enc_d_input and T rows, matching the stacked features.
    sinusoidal_positions(s.positions, hp.enc_d_input, T);
    upload_input(eg.pos_in, s.positions.data(), s.positions.size() * sizeof(float));
    set_backend_threads(s.sched, s.n_threads);
    const int64_t t = ggml_time_us();
    st = compute(s.sched, eg.graph, "encoder");
    if (st != TALVO_STATUS_OK) return st;
    s.encode_us = ggml_time_us() - t;
    if (dumps) {
        dump(eg.embed, "encoder.embed.pos_added");
        dump(eg.first_layer, "encoder.encoders0.0");
        dump(eg.enc_first, "encoder.encoders.0");
        dump(eg.enc_mid, "encoder.encoders.mid");
        dump(eg.enc_last, "encoder.encoders.last");
        dump(eg.after_norm, "encoder.after_norm");
        dump(eg.tp_first, "encoder.tp_encoders.0");
        dump(eg.tp_mid, "encoder.tp_encoders.mid");
        dump(eg.tp_last, "encoder.tp_encoders.last");
        dump(eg.tp_norm, "encoder.tp_norm");
    }
    // encoder_out holds the whole encoder output on host and is the adaptor graph's input.
    s.encoder_out.resize(static_cast<size_t>(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, s.encoder_out.data(), 0, ggml_nbytes(eg.out));

    // 3. Adaptor.
    st = replace_graph_context(s.graph_ctx, kAdaptorContextNodes, nullptr);
    if (st != TALVO_STATUS_OK) return st;
    const AdaptorGraph ag = build_adaptor_graph(s.graph_ctx, m.weights, hp, T);
    if (ag.graph == nullptr || ag.out == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s.sched, ag.graph)) {
        log_printf(TALVO_LOG_ERROR,
                   "funasr_nano run: adaptor graph allocation failed — out of memory.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    upload_input(ag.in, s.encoder_out.data(), s.encoder_out.size() * sizeof(float));
    st = compute(s.sched, ag.graph, "adaptor");
    if (st != TALVO_STATUS_OK) return st;
    if (dumps) {
        dump(ag.linear1, "adaptor.linear1");
        dump(ag.linear2, "adaptor.linear2");
        dump(ag.block0, "adaptor.blocks.0");
        dump(ag.final_out, "adaptor.out");
    }
    // The prefill reads up to n_audio × ad_llm_dim floats from adaptor_out.
    s.adaptor_out.resize(static_cast<size_t>(ggml_nelements(ag.out)));
    ggml_backend_tensor_get(ag.out, s.adaptor_out.data(), 0, ggml_nbytes(ag.out));

    return TALVO_STATUS_OK;
}

// Validates the session, transcribes samples in one pass and stores the text as a single segment;
// any failing stage returns its status at once.
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples <= 0) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const talvo_model* base = session->model;
    // The descriptor check makes the static casts below land on the right types.
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const FunAsrNanoModel& m = *static_cast<const FunAsrNanoModel*>(base);
    FunAsrNanoSession& s = *static_cast<FunAsrNanoSession*>(session);
    if (m.backends.backends.empty() || m.frontend == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    const Hparams& hp = m.hparams;
    const char* language = params != nullptr ? params->language : nullptr;
    // The language goes into the chat text, where a marker would become a real
    // marker id.
    if (language != nullptr && language[0] != '\0') {
        const talvo_status st = m.tok.reject_control_tokens(language, "language");
        if (st != TALVO_STATUS_OK) return st;
    }
    const bool dumps = dump_enabled();
    reset_result(&s);

    // 1. Features.
    int64_t t = ggml_time_us();
    const int32_t T =
        kaldi_fbank(*m.frontend, samples, static_cast<uint64_t>(n_samples), s.features);
    s.mel_us = ggml_time_us() - t;
    // T counts stacked frames; audio too short for one frame is rejected.
    if (T <= 0) {
        log_printf(TALVO_LOG_ERROR, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)",
                   n_samples);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    if (dump_active()) {
        const int64_t shape[2] = {T, hp.enc_d_input};
        dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(),
                      static_cast<int64_t>(s.features.size()), shape, 2, "frontend.lfr.cmvn");
    }

    // 2-3. Encoder and adaptor.
    talvo_status st = encode_features(s, m, T, dumps);
    if (st != TALVO_STATUS_OK) return st;

    // 4. Prompt, room and budget.
    const int32_t n_audio = audio_token_count(T, hp.use_low_frame_rate != 0);
    const int32_t n_ctx_eff = causal_lm::effective_context(s.n_ctx, hp.max_positions);
    PromptTokens hot;
    // Room for hotwords after the audio tokens and kHotwordReserve; a negative value is clamped to
    // −1 before the int32 cast, so a large shortfall cannot wrap.
    const int64_t hot_budget = int64_t{n_ctx_eff} - n_audio - kHotwordReserve;
    st = context_prompt(m.tok, params, static_cast<int32_t>(std::max<int64_t>(hot_budget, -1)),
                        kRunTag, hot);
    if (st != TALVO_STATUS_OK) return st;
    // ITN is on only when params->itn is exactly 2; otherwise the prompt asks for no text
    // normalization.
    const bool itn_on = params != nullptr && params->itn == 2;
    std::vector<int32_t> prompt;
    int32_t audio_start = 0;
    st = build_prompt(m.tok, m.chat, hot.vocabulary_text, language, itn_on, n_audio, prompt,
                      &audio_start);
    if (st != TALVO_STATUS_OK) return st;
    const int32_t t_prompt = static_cast<int32_t>(prompt.size());
    // The prompt, placeholders included, must leave kOutputReserve tokens in the effective
    // context; e.g. with a 2048 context and a reserve of 64, a 2000-token prompt is rejected.
    if (int64_t{t_prompt} + causal_lm::kOutputReserve > n_ctx_eff) {
        log_printf(TALVO_LOG_ERROR,
                   "funasr_nano run: input too long — %d audio + %d prompt tokens leave no room "
                   "for output within the %d-token context (need %d). Shorten the audio (see "
                   "talvo_capabilities.max_audio_ms) or split it into segments.",
                   n_audio, t_prompt - n_audio, n_ctx_eff, t_prompt + causal_lm::kOutputReserve);
        return TALVO_STATUS_AUDIO_TOO_LONG;
    }
    const int32_t max_new =
        causal_lm::output_budget(n_audio, m.capabilities.sizing.ms_per_frame, n_ctx_eff, t_prompt);
    const int64_t need = int64_t{t_prompt} + max_new;
    // pow2_capacity derives the KV size from the prompt plus output budget and n_ctx_eff, and
    // prepare_kv then sizes the cache to it.
    const int32_t cap = causal_lm::pow2_capacity(need, n_ctx_eff);
    if (!causal_lm::prepare_kv(s.kv, m.backends.primary, cap, hp.dec_head_dim, hp.dec_n_kv_heads,
                               hp.dec_n_layers, s.kv_type)) {
        log_printf(TALVO_LOG_ERROR,
                   "funasr_nano run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d "
                   "head-dim x %d layers) — out of memory. Lower talvo_session_params.n_ctx or "
                   "shorten the audio.",
                   cap, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }

    // 5. Prefill.
    const int64_t dec0 = ggml_time_us();
    st = replace_graph_context(s.graph_ctx, kPrefillGraphSize, nullptr);
    if (st != TALVO_STATUS_OK) return st;
    // kFlagLastOnly is set unless dumping; flash attention follows the session setting.
    const int32_t flags = (s.decoder_flash ? kFlagFlash : 0) | (dumps ? 0 : kFlagLastOnly);
    const PrefillGraph pg =
        build_prefill_graph(s.graph_ctx, m.weights, hp, s.kv, t_prompt, n_audio, audio_start,
                            t_prompt - audio_start - n_audio, flags);
    if (pg.graph == nullptr || pg.logits == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s.sched, pg.graph)) {
        log_printf(TALVO_LOG_ERROR,
                   "funasr_nano run: prefill graph allocation failed (T_prompt=%d) — out of "
                   "memory. Lower talvo_session_params.n_ctx or shorten the audio.",
                   t_prompt);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    {
        upload_input(pg.ids_in, prompt.data(), prompt.size() * sizeof(int32_t));
        if (n_audio > 0) {
            const size_t floats = static_cast<size_t>(n_audio) * hp.ad_llm_dim;
            // Uploads no more floats than the adaptor produced, even when n_audio × ad_llm_dim
            // asks for more.
            upload_input(pg.audio_in, s.adaptor_out.data(),
                         std::min(floats, s.adaptor_out.size()) * sizeof(float));
        }
        // Positions run 0 to t_prompt − 1, and the mask is t_prompt × t_prompt with no earlier
        // cache entries.
        std::vector<int32_t> positions(static_cast<size_t>(t_prompt));
        for (int32_t i = 0; i < t_prompt; ++i) positions[static_cast<size_t>(i)] = i;
        upload_input(pg.pos_in, positions.data(), positions.size() * sizeof(int32_t));
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(t_prompt) * t_prompt);
        causal_lm::prefill_mask(mask.data(), t_prompt, t_prompt, 0);
        upload_input(pg.mask_in, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    }
    st = compute(s.sched, pg.graph, "prefill");
    if (st != TALVO_STATUS_OK) return st;
    // The cache now holds t_prompt entries, so steps append from position t_prompt.
    s.kv.n_filled = t_prompt;
    s.kv.n_pos = t_prompt;
    if (dumps) {
        dump(pg.token_emb, "dec.token_emb");
        dump(pg.with_audio, "dec.audio_injected");
        dump(pg.block0, "dec.block.0");
        dump(pg.block_last, "dec.block.last");
        dump(pg.before_head, "dec.out_before_head");
        dump(pg.logits, "decoder.logits.prefill");
    }
    std::vector<float> logits(static_cast<size_t>(ggml_nelements(pg.logits)));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, ggml_nbytes(pg.logits));
    std::vector<int32_t> out;
    // The first generated token is the first argmax over the prefill logits.
    out.push_back(argmax_first(logits.data(), static_cast<int64_t>(logits.size())));

    // 6. Steps.
    const int32_t n_kv = causal_lm::pow2_capacity(need, s.kv.n_ctx);
    st = replace_graph_context(s.graph_ctx, kStepGraphSize, nullptr);
    if (st != TALVO_STATUS_OK) return st;
    const StepGraph sg = build_step_graph(s.graph_ctx, m.weights, hp, s.kv, n_kv, s.decoder_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s.sched, sg.graph)) {
        log_printf(TALVO_LOG_ERROR,
                   "funasr_nano step: decode graph allocation failed — out of memory. Lower "
                   "talvo_session_params.n_ctx or shorten the audio.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    causal_lm::StepGraph io{sg.id_in,  sg.pos_in, sg.row_in, sg.mask_in,
                            sg.argmax, sg.graph,  sg.n_kv};
    io.logits = sg.logits;
    const causal_lm::GreedyResult gr =
        causal_lm::greedy_decode(s.sched, s.n_threads, io, t_prompt, max_new, hp.eos_id, kRunTag,
                                 "funasr_nano run: step", out);
    if (gr.status != TALVO_STATUS_OK) return gr.status;
    // Per its message, a decode that reached the budget before end-of-stream is reported as
    // truncated.
    causal_lm::finish_decode(
        &s, out, hp.eos_id, gr.repetition,
        "funasr_nano run: output truncated at %d tokens — decode reached the generation budget "
        "before end-of-stream; the transcript may be incomplete.",
        kRunTag);

    // 7. Text.
    const std::string text = m.tok.decode(out.data(), static_cast<int32_t>(out.size()));
    s.decode_us = ggml_time_us() - dec0;
    // The whole input becomes one segment whose length comes from n_samples at the model's sample
    // rate.
    causal_lm::store_single_segment(&s, text, text, n_samples, hp.sample_rate);
    return causal_lm::status_from_flags(&s);
}

}  // namespace talvo::funasr_nano
