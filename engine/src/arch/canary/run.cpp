// canary recognition and translation: log-mel features, the conformer
// encoder, the prompt of the run's languages and greedy decoding.
#include "arch/encdec/run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "arch/canary/model.h"
#include "arch/encdec/batch.h"
#include "batch.h"
#include "dump.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"

namespace talvo::canary {
namespace {

// Sends the encoder's stage outputs to the dump sink: pre-encode, block 0, middle and last blocks,
// native and final outputs.
void dump_encoder(const EncoderGraph& g) {
    dump_graph_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    dump_graph_tensor("enc.block.0.out", g.block0_out, "encoder.block0.out");
    char name[64], stage[64];
    // A null tensor or an index below 1 is skipped, so block 0 is dumped only once, above.
    for (const auto& [t, index] : {std::pair{g.mid_out, g.mid_index}, {g.last_out, g.last_index}}) {
        if (t == nullptr || index < 1) continue;
        std::snprintf(name, sizeof name, "enc.block.%d.out", index);
        std::snprintf(stage, sizeof stage, "encoder.block%d.out", index);
        dump_graph_tensor(name, t, stage);
    }
    dump_graph_tensor("enc.native", g.final_out, "encoder.native_out");
    // Without the projection the final output is the native one.
    dump_graph_tensor("enc.final", g.proj_out != nullptr ? g.proj_out : g.final_out,
                      "encoder.final");
}

}  // namespace

// Fills the shared encdec encoder spec for canary. The pointwise matmul path is chosen per device.
// Direct depthwise convolution follows the TALVO_CONV_DIRECT_DW / TALVO_CONV_NO_DIRECT_DW switches
// and defaults to on. The subsampling depthwise direct path is set off here.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int n_mel_frames, int32_t attn_kv_type, bool flash,
                                 const char* device) {
    encdec::EncoderSpec spec;
    spec.tag = kLogName;
    spec.family = kLogName;
    spec.flags.pw_matmul = use_direct_pw_conv(device) ? 1 : 0;
    spec.flags.dw_direct = env_switch("TALVO_CONV_DIRECT_DW", "TALVO_CONV_NO_DIRECT_DW", true);
    spec.flags.sub_dw_direct = 0;
    spec.flash_kv_type = attn_kv_type;
    spec.flash = flash;
    // Integer half of the layer count, e.g. 24 layers mark block 12 and 17 layers mark block 8.
    spec.mid_block = hp.enc_n_layers / 2;
    spec.final_name = "enc.native";
    // Both projection tensors are null unless the model has encoder_decoder_proj.
    spec.proj_w = w.enc_proj_w;
    spec.proj_b = w.enc_proj_b;
    spec.proj_name = "enc.final";
    return encdec::build_encoder(ctx, spec, encoder_dims(hp), w.pre, w.layers, n_mel_frames);
}

// Frames after subsampling; run compares this with pos_emb_max_len before any graph is built.
int32_t encoder_length(int32_t n_frames, int32_t subsampling_factor) {
    return encdec::encoder_length(n_frames, subsampling_factor);
}

// encoder_out is cleared first because its tensor lives in the context being replaced. Returns
// false when the new context cannot be allocated.
bool reset_graph_context(CanarySession& s, size_t graph_nodes) {
    s.encoder_out = nullptr;
    return replace_graph_context(s.graph_ctx, graph_nodes, nullptr) == TALVO_STATUS_OK;
}

// About 12 tokens per second of encoded audio, at least 512, and never past the positions left
// after the prompt. E.g. 80 ms frames and t_enc 250 (20 s) give 240, which is raised to 512. With
// cap 1024 and a 10-token prompt the limit is 1014, so 512 stands.
int32_t token_budget(int32_t t_enc, double frame_ms, int32_t cap, int32_t n_prompt) {
    int64_t budget = t_enc;
    // Without a frame duration the budget starts at t_enc.
    if (frame_ms > 0.0) {
        // The value is clamped in double before the integer cast, so very long audio cannot
        // overflow it.
        const double b = std::min(frame_ms * t_enc / 1000.0 * 12.0, 2147483647.0);
        budget = b > 0.0 ? static_cast<int64_t>(b) : 0;
    }
    budget = std::max<int64_t>(budget, 512);
    // Applied after the 512 floor, so the context limit wins: cap 10 with a 9-token prompt gives
    // 1.
    budget = std::min<int64_t>(budget, static_cast<int64_t>(cap) - n_prompt);
    return static_cast<int32_t>(budget);
}

std::string transcript_text(const CanaryModel& model, const talvo_run_params* params,
                            const std::vector<int32_t>& tokens) {
    // Filtering works on ids before decoding, so dropped pieces leave no text; the space check
    // looks only at the first byte.
    const bool keep_special = params != nullptr && (params->keep_special_tokens & 1) != 0;
    std::vector<int32_t> kept;
    kept.reserve(tokens.size());
    for (int32_t id : tokens) {
        if (keep_special || !model.tok.is_unknown_or_control(id)) kept.push_back(id);
    }
    const std::string text = model.tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
    return !text.empty() && text[0] == ' ' ? text.substr(1) : text;
}

// Stores one segment with the cleaned text and no timestamps. raw_text decodes the prefix plus the
// generated tokens with nothing filtered. An empty token list leaves text, segments and has_result
// as they were.
void store_result(CanarySession& s, const CanaryModel& model, const talvo_run_params* params,
                  const std::vector<int32_t>& prefix, const std::vector<int32_t>& tokens) {
    if (tokens.empty()) return;
    s.text = transcript_text(model, params, tokens);
    SegmentEntry seg;
    seg.text = s.text;
    s.segments.push_back(std::move(seg));
    std::vector<int32_t> all = prefix;
    all.insert(all.end(), tokens.begin(), tokens.end());
    s.raw_text = model.tok.decode(all.data(), static_cast<int32_t>(all.size()));
    s.returned_timestamps = 0;
    s.has_result = 1;
}

// Single utterance. The steps run in order: features, encoder graph and compute, copy of the
// encoder output to the host, prompt, KV cache, then encdec::run_greedy with store_result as its
// store callback.
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    talvo_model* base = session->model;
    // The descriptor check guards the static casts below.
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const auto& model = static_cast<const CanaryModel&>(*base);
    auto& s = static_cast<CanarySession&>(*session);
    if (model.backend.backends.empty()) return TALVO_STATUS_INVALID_ARGUMENT;
    // An abort requested before any work returns ABORTED with nothing computed.
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    const bool dumps = dump_enabled();
    if (!model.frontend) {
        log_printf(TALVO_LOG_ERROR, "canary run: model has no MelFrontend");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const Hparams& hp = model.hparams;

    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, F = 0;
    // The frontend writes features into s.mel and reports n_mels and the frame count F.
    talvo_status st =
        model.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.mel, n_mels, F);
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "canary run: MelFrontend::compute failed (%s)",
                   talvo_status_string(st));
        return st;
    }
    s.mel_us = ggml_time_us() - t0;

    // The limit is the model's positional-embedding length, and 0 disables the check; it is
    // applied before any graph allocation.
    const int32_t t_len = encoder_length(F, hp.subsampling_factor);
    if (hp.pos_emb_max_len > 0 && t_len > hp.pos_emb_max_len) {
        log_printf(TALVO_LOG_ERROR,
                   "canary run: input too long — %d encoder frames exceed the %d the model "
                   "supports (~%.0f s max). See talvo_capabilities.max_audio_ms.",
                   t_len, hp.pos_emb_max_len,
                   static_cast<double>(model.capabilities.max_audio_ms) / 1000.0);
        return TALVO_STATUS_AUDIO_TOO_LONG;
    }

    // A fresh context each run holds the graph built for this run's frame count F.
    if (!reset_graph_context(s, encdec::kEncoderGraphNodes)) {
        log_printf(TALVO_LOG_ERROR,
                   "canary run: compute context allocation failed — out of memory.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // The flash-attention KV type follows the session's cache type.
    const int32_t attn_type = flash_kv_type_for(s.kv_type);
    const EncoderGraph g = build_encoder_graph(s.graph_ctx, model.weights, hp, F, attn_type,
                                               s.flash_encoder, model.backend_name.c_str());
    // A graph missing its input, output or graph object is reported as GGUF_LOAD_ERROR.
    if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    st = ensure_scheduler(s.sched, model.backend.backends, encdec::kEncoderGraphNodes,
                          "canary run: ggml_backend_sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    // Reset so this run's graph is allocated afresh on the shared scheduler.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_printf(TALVO_LOG_ERROR, "canary run: encoder graph allocation failed — out of memory.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // Inputs are written only after alloc_graph, since graph tensors get backend memory there.
    ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
    if (dumps) dump_graph_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    if (g.pos_in != nullptr) {
        // T is recovered from the position input's width as ne[1]/2 + 1; e.g. a width of 499 gives
        // T 250, and the table is built for that length.
        const int64_t T = g.pos_in->ne[1] / 2 + 1;
        encdec::encoder_position_table(s.pos_table, s.inv_freq, hp.enc_d_model, T);
        ggml_backend_tensor_set(g.pos_in, s.pos_table.data(), 0,
                                s.pos_table.size() * sizeof(float));
        if (dumps) dump_graph_tensor("enc.pos_emb", g.pos_in, "encoder.pos_emb");
    }
    // The session's thread count is applied right before compute.
    set_backend_threads(s.sched, s.n_threads);
    t0 = ggml_time_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "canary run: encoder compute failed (%d)",
                   static_cast<int>(cs));
        return TALVO_STATUS_BACKEND_ERROR;
    }
    s.encode_us = ggml_time_us() - t0;
    if (dumps) dump_encoder(g);

    s.encoder_out = g.out;
    const int64_t H = g.out->ne[0], T_enc = g.out->ne[1];
    // The decoder cross-attends over this output, so its width must equal dec_d_model; an empty or
    // mismatched shape stops the run.
    if (H < 1 || T_enc < 1 || H != hp.dec_d_model) {
        log_printf(TALVO_LOG_ERROR, "canary run: encoder output has degenerate shape [%d, %d]",
                   static_cast<int>(H), static_cast<int>(T_enc));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Copied to the host because the graph context holding g.out is replaced during decoding.
    s.encoder_host.resize(static_cast<size_t>(H * T_enc));
    ggml_backend_tensor_get(g.out, s.encoder_host.data(), 0, s.encoder_host.size() * sizeof(float));

    // Languages and the prompt.
    const RunLanguages langs = run_languages(params);
    // Both ids must exist even for asr, where the target equals the source.
    const int32_t source_id = lang_token_id(hp, langs.source.c_str());
    const int32_t target_id = lang_token_id(hp, langs.target.c_str());
    if (source_id < 0) {
        log_printf(TALVO_LOG_ERROR,
                   "canary run: source language '%s' has no token id (model supports %zu langs)",
                   langs.source.c_str(), hp.lang_names.size());
        return TALVO_STATUS_UNSUPPORTED_LANGUAGE;
    }
    if (target_id < 0) {
        log_printf(TALVO_LOG_ERROR,
                   "canary run: target language '%s' has no token id (model supports %zu langs)",
                   langs.target.c_str(), hp.lang_names.size());
        return TALVO_STATUS_UNSUPPORTED_LANGUAGE;
    }
    // Translation also needs the source>target pair listed in translation_pairs.
    if (std::strcmp(langs.task, "translate") == 0 &&
        !pair_advertised(hp, langs.source.c_str(), langs.target.c_str())) {
        log_printf(TALVO_LOG_ERROR, "canary run: translation pair '%s>%s' is not advertised",
                   langs.source.c_str(), langs.target.c_str());
        return TALVO_STATUS_UNSUPPORTED_LANGUAGE;
    }
    std::vector<int32_t> prefix, prompt;
    // Only canary2 takes the transcript prefix, tokenized in the target language as
    // validate_run_params does; in the canary format a prefix is ignored.
    if (hp.prompt_format == "canary2") {
        st = tokenize_prefix(model, transcript_prefix(params), langs.target.c_str(), prefix);
        if (st != TALVO_STATUS_OK) return st;
        prompt = build_prompt_canary2(model, hp, source_id, target_id, langs.pnc, prefix);
    } else {
        prompt = build_prompt_canary(hp, source_id, target_id, langs.task, langs.pnc);
    }
    if (prompt.empty()) {
        log_printf(TALVO_LOG_ERROR, "canary run: failed to build prompt for format='%s'",
                   hp.prompt_format.c_str());
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int32_t cap = decoder_context(hp, s.n_ctx);
    const int32_t n_prompt = static_cast<int32_t>(prompt.size());
    // Repeats the size check on the built prompt, which also covers the canary format that
    // validate_run_params skips.
    if (n_prompt > cap) {
        log_printf(TALVO_LOG_ERROR,
                   "canary run: a %d-token decoder prompt does not fit the %d-token decoder "
                   "context; shorten the transcript prefix or raise talvo_session_params.n_ctx",
                   n_prompt, cap);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }

    // A cache is reused only when its frames and its capacity both match this run.
    if (s.kv.buffer != nullptr && s.kv.t_enc == T_enc && s.kv.n_ctx == cap) {
        // Reuse only rewinds the counters and clears cross_ready, so the cross entries are filled
        // again for this run.
        s.kv.n_past = s.kv.n_kv = 0;
        s.kv.cross_ready = 0;
    } else {
        encdec::kv_cache_free(s.kv);
        s.kv.n_seq = 1;
        // kv_type 1 selects an F32 cache; any other value selects F16.
        const ggml_type cache_type = s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        // Sized for cap decoder positions and T_enc cross frames on the primary backend.
        if (!encdec::kv_cache_init(s.kv, model.backend.primary, cap, static_cast<int32_t>(T_enc),
                                   hp.dec_d_model, hp.dec_n_layers, cache_type, kLogName)) {
            log_printf(TALVO_LOG_ERROR,
                       "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x "
                       "%d layers) — out of memory. Lower talvo_session_params.n_ctx or shorten "
                       "the audio.",
                       cap, static_cast<int>(T_enc), hp.dec_d_model, hp.dec_n_layers);
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
    }
    // The encoder's tensors die with the graph context the decoder replaces.
    s.encoder_out = nullptr;

    encdec::GreedyRun r;
    r.session = &s;
    r.spec = decoder_spec(model);
    r.cache = &s.kv;
    r.tag = "canary run";
    r.device_kind = model.backend.kind;
    r.flash = s.flash_decoder;
    r.dumps = dumps;
    r.layer_dumps = true;
    r.eos = hp.eos_id;
    // Longer audio allows more tokens, always bounded by cap minus the prompt length.
    r.budget = token_budget(static_cast<int32_t>(T_enc), model.capabilities.sizing.ms_per_frame,
                            cap, n_prompt);
    r.truncation_warning =
        "canary run: output truncated at %d tokens — decode reached the generation budget / "
        "decoder context (%d) before end-of-stream; the transcript may be incomplete.";
    // Captures prefix by reference, so raw_text begins with the prefix ids.
    r.store = [&](const std::vector<int32_t>& tokens) {
        store_result(s, model, params, prefix, tokens);
    };
    std::vector<int32_t> tokens;
    return encdec::run_greedy(r, s.encoder_host, static_cast<int>(T_enc), prompt, tokens);
}

}  // namespace talvo::canary

namespace talvo::canary {

// Encoder-only pass for the batched path. It builds the same canary graph for each frame count n
// and hands it to encdec::encode_to_host, together with the texts for the two allocation failures.
talvo_status encode_one_to_host(CanarySession& s, const CanaryModel& model,
                                const std::vector<float>& mel, int32_t frames,
                                std::vector<float>& out, int32_t& t_enc, int64_t& encode_us) {
    const encdec::EncodeTexts texts = {
        "canary encode_one_to_host: compute context allocation failed — out of memory.",
        "canary encode_one_to_host: encoder graph allocation failed — out of memory."};
    const int32_t attn_type = flash_kv_type_for(s.kv_type);
    return encdec::encode_to_host(
        s, model.backend.backends,
        [&](ggml_context* ctx, int32_t n) {
            return build_encoder_graph(ctx, model.weights, model.hparams, n, attn_type,
                                       s.flash_encoder, model.backend_name.c_str());
        },
        model.hparams.enc_d_model, texts, mel, frames, out, t_enc, encode_us);
}

// The callback feeds one utterance at a time to run with the shared params, so the transcript
// prefix applies here, unlike the batched path.
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params) {
    return run_batch_serially(
        session, samples, n_samples, n_items,
        [&](const float* pcm, int count) { return run(session, pcm, count, params); });
}

// Checks arguments and languages once, builds one prompt and hands encoding and decoding to
// encdec::run_batched. Falls back to run_batch_serial when batch_decodes_together declines or the
// prompt exceeds the context.
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n_items < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    talvo_model* base = session->model;
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const auto& model = static_cast<const CanaryModel&>(*base);
    auto& s = static_cast<CanarySession&>(*session);
    if (model.backend.backends.empty() || !model.frontend) return TALVO_STATUS_INVALID_ARGUMENT;
    dump_enabled();
    if (!batch_decodes_together(n_items, model.backend.kind, s.flash_decoder)) {
        return run_batch_serial(session, samples, n_samples, n_items, params);
    }
    const Hparams& hp = model.hparams;
    const RunLanguages langs = run_languages(params);
    const int32_t source_id = lang_token_id(hp, langs.source.c_str());
    const int32_t target_id = lang_token_id(hp, langs.target.c_str());
    // Unsupported languages or pairs fail here without a log message, unlike run.
    if (source_id < 0 || target_id < 0 ||
        (std::strcmp(langs.task, "translate") == 0 &&
         !pair_advertised(hp, langs.source.c_str(), langs.target.c_str()))) {
        return TALVO_STATUS_UNSUPPORTED_LANGUAGE;
    }
    // The batched path decodes without the transcript prefix.
    encdec::BatchRun r;
    // One prompt serves every item; canary2 gets an empty prefix.
    r.prompt = hp.prompt_format == "canary2"
                   ? build_prompt_canary2(model, hp, source_id, target_id, langs.pnc, {})
                   : build_prompt_canary(hp, source_id, target_id, langs.task, langs.pnc);
    if (r.prompt.empty()) return TALVO_STATUS_INVALID_ARGUMENT;
    const int32_t cap = decoder_context(hp, s.n_ctx);
    const int32_t n_prompt = static_cast<int32_t>(r.prompt.size());
    // A prompt too long for the context takes the serial path, where run reports it.
    if (n_prompt > cap) return run_batch_serial(session, samples, n_samples, n_items, params);

    r.session = &s;
    r.frontend = model.frontend.get();
    r.backend = model.backend.primary;
    r.spec = decoder_spec(model);
    r.tag = "canary run_batch";
    r.subsampling = hp.subsampling_factor;
    r.pos_emb_max_len = hp.pos_emb_max_len;
    r.max_audio_ms = model.capabilities.max_audio_ms;
    // Each utterance is encoded with the session's flash and cache settings through
    // encode_one_to_host.
    r.encode = [&](const std::vector<float>& mel, int32_t frames, std::vector<float>& out,
                   int32_t& t_enc, int64_t& encode_us) {
        return encode_one_to_host(s, model, mel, frames, out, t_enc, encode_us);
    };
    r.cap = cap;
    const double frame_ms = model.capabilities.sizing.ms_per_frame;
    // frame_ms, cap and n_prompt are locals captured by reference; they stay alive because
    // run_batched is called within this function.
    r.budget = [&](int32_t t_max) { return token_budget(t_max, frame_ms, cap, n_prompt); };
    r.eos = hp.eos_id;
    r.cache_failure =
        "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x "
        "%d layers x %d batch) — out of memory.";
    r.cross_context_failure =
        "canary run_batch: cross-KV compute context allocation failed — out of memory.";
    r.cross_alloc_failure = "canary run_batch: cross-KV graph allocation failed — out of memory.";
    // Unlike store_result, raw_text here decodes only the generated tokens, since the batched
    // prompt has no prefix.
    r.fill = [&](BatchResult& res, const std::vector<int32_t>& tokens) {
        res.text = transcript_text(model, params, tokens);
        res.raw_text = model.tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    };
    return encdec::run_batched(r, samples, n_samples, n_items);
}

}  // namespace talvo::canary
