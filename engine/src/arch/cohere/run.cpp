// cohere_asr recognition: log-mel features, the conformer encoder, and greedy
// decoding from the fixed prompt.
#include "arch/encdec/run.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "arch/cohere/model.h"
#include "arch/encdec/batch.h"
#include "batch.h"
#include "dump.h"
#include "env.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"

namespace talvo::cohere {
namespace {

// Ten fixed prompt pieces in decoder order. The two null slots, indexes 4 and 5, are filled with
// the run's language piece by prompt_ids.
const char* const kPromptPieces[kPromptTokens] = {
    "\xE2\x96\x81",
    "<|startofcontext|>",
    "<|startoftranscript|>",
    "<|emo:undefined|>",
    nullptr,
    nullptr,
    "<|pnc|>",
    "<|noitn|>",
    "<|notimestamp|>",
    "<|nodiarize|>",
};

// The mid and last block outputs are optional in the graph and dumped only when present; their
// names carry the block index.
void dump_encoder(const EncoderGraph& g) {
    dump_graph_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    dump_graph_tensor("enc.block.0.out", g.block0_out, "encoder.block0.out");
    char name[64];
    if (g.mid_out != nullptr) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", g.mid_index);
        dump_graph_tensor(name, g.mid_out, "encoder.block_mid.out");
    }
    if (g.last_out != nullptr) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_index);
        dump_graph_tensor(name, g.last_out, "encoder.block_last.out");
    }
    dump_graph_tensor("enc.final", g.final_out, "encoder.final");
    dump_graph_tensor("enc_dec_proj.out", g.proj_out, "encoder.enc_dec_proj");
}

}  // namespace

int32_t capacity_for(const CohereSession& s, const Hparams& hp) {
    // max_seq_len is positive after read_hparams, so the 1024 fallback covers only unvalidated
    // hparams.
    const int32_t max_len = hp.max_seq_len > 0 ? hp.max_seq_len : 1024;
    // A positive n_ctx can only shrink the capacity, e.g. n_ctx 2048 with max_seq_len 1024 gives
    // 1024; n_ctx 0 gives max_seq_len.
    return s.n_ctx > 0 ? std::min(s.n_ctx, max_len) : max_len;
}

bool prompt_ids(const CohereModel& model, const char* language, std::vector<int32_t>& ids,
                std::string& missing) {
    // No language gives "<|en|>"; a language "de" gives "<|de|>", used for both null prompt slots.
    const std::string lang_piece =
        std::string("<|") + (language != nullptr ? language : "en") + "|>";
    // On failure, ids keeps -1 in the slot that failed and in every later slot; missing holds the
    // piece that was not found.
    ids.assign(kPromptTokens, -1);
    for (int i = 0; i < kPromptTokens; ++i) {
        const char* piece = kPromptPieces[i] != nullptr ? kPromptPieces[i] : lang_piece.c_str();
        const int32_t id = model.tok.token_to_id(piece);
        if (id < 0) {
            missing = piece;
            return false;
        }
        ids[static_cast<size_t>(i)] = id;
    }
    return true;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int n_mel_frames, int32_t attn_kv_type, bool flash,
                                 const char* device) {
    encdec::EncoderSpec spec;
    spec.tag = kLogName;
    spec.family = kLogName;
    // A plain substring match on the backend name; any other device, or no name, defaults to
    // false.
    const bool gpu_dw = device != nullptr && (std::strstr(device, "Vulkan") != nullptr ||
                                              std::strstr(device, "CUDA") != nullptr);
    // Two environment switch names can override the device-based default for both depthwise flags
    // below.
    const bool dw = env_switch("TALVO_CONV_DIRECT_DW", "TALVO_CONV_NO_DIRECT_DW", gpu_dw);
    spec.flags.pw_matmul = use_direct_pw_conv(device) ? 1 : 0;
    spec.flags.dw_direct = dw ? 1 : 0;
    spec.flags.sub_dw_direct = dw ? 1 : 0;
    spec.flash_kv_type = attn_kv_type;
    spec.flash = flash;
    // Index of the block whose output is exposed for dumps, e.g. 24 layers gives 11; a
    // single-layer encoder gives -1.
    spec.mid_block = hp.enc_n_layers / 2 - 1;
    spec.final_name = "enc.final";
    spec.proj_w = w.enc_dec_proj_w;
    spec.proj_b = w.enc_dec_proj_b;
    spec.proj_name = "enc_dec_proj.out";
    return encdec::build_encoder(ctx, spec, encoder_dims(hp), w.pre, w.layers, n_mel_frames);
}

int32_t encoder_length(int32_t n_frames, int32_t subsampling_factor) {
    return encdec::encoder_length(n_frames, subsampling_factor);
}

// Scales the encoder length to milliseconds times 12, with a floor of 512, then caps it at the
// cache space left after the prompt. E.g. 80 ms frames, t_enc 1000: 80 * 1000 / 1000 * 12 = 960,
// and with cap 1024 the result is min(960, 1014) = 960.
int32_t token_budget(int32_t t_enc, double frame_ms, int32_t cap) {
    int64_t budget = t_enc;
    if (frame_ms > 0.0) {
        // Clamped to INT32_MAX before the integer cast, so a huge product cannot overflow the
        // conversion.
        const double b = std::min(frame_ms * t_enc / 1000.0 * 12.0, 2147483647.0);
        budget = b > 0.0 ? static_cast<int64_t>(b) : 0;
    }
    budget = std::max<int64_t>(budget, 512);
    // Applied after the floor, so a small cache wins: cap 300 gives 290 even though the floor is
    // 512.
    budget = std::min<int64_t>(budget, static_cast<int64_t>(cap) - kPromptTokens);
    return static_cast<int32_t>(budget);
}

void store_result(CohereSession& s, const CohereModel& model, const std::vector<int32_t>& tokens,
                  int64_t decode_start_us) {
    // A zero start time leaves decode_us untouched; run passes 0 here.
    if (decode_start_us > 0) s.decode_us = ggml_time_us() - decode_start_us;
    // With no tokens only the timing is updated, and has_result stays unset.
    if (tokens.empty()) return;
    s.raw_text = model.tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    // Drops exactly one leading space from the decoded text, e.g. " hello" becomes "hello";
    // raw_text keeps it.
    s.text = !s.raw_text.empty() && s.raw_text[0] == ' ' ? s.raw_text.substr(1) : s.raw_text;
    SegmentEntry seg;
    seg.text = s.text;
    s.segments.push_back(std::move(seg));
    s.returned_timestamps = 0;
    s.has_result = 1;
}

// One utterance in order: mel features, encoder graph, a host copy of the encoder output, prompt
// ids, KV cache setup, then greedy decoding.
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    talvo_model* base = session->model;
    // The descriptor comparison is what makes the static_cast to CohereModel below valid.
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const auto& model = static_cast<const CohereModel&>(*base);
    auto& s = static_cast<CohereSession&>(*session);
    if (model.backend.backends.empty()) return TALVO_STATUS_INVALID_ARGUMENT;
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    const bool dumps = dump_enabled();
    if (!model.frontend) {
        log_printf(TALVO_LOG_ERROR, "cohere run: model has no MelFrontend (load skipped?)");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const Hparams& hp = model.hparams;

    // The prompt occupies the first cache positions: a smaller capacity cannot work.
    const int32_t cap = capacity_for(s, hp);
    // Checked before any audio work, so an undersized n_ctx fails fast.
    if (cap < kPromptTokens) {
        log_printf(TALVO_LOG_ERROR,
                   "cohere run: a %d-token decoder prompt does not fit the %d-token decoder "
                   "context; raise talvo_session_params.n_ctx",
                   kPromptTokens, cap);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }

    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, F = 0;
    // Fills s.mel and reports n_mels and the frame count F used to size the encoder graph.
    talvo_status st =
        model.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.mel, n_mels, F);
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "cohere run: MelFrontend::compute failed (%s)",
                   talvo_status_string(st));
        return st;
    }
    s.mel_us = ggml_time_us() - t0;

    const int32_t t_len = encoder_length(F, hp.subsampling_factor);
    // Longer inputs would need encoder positions beyond pos_emb_max_len, so they are refused with
    // the audio-too-long status.
    if (hp.pos_emb_max_len > 0 && t_len > hp.pos_emb_max_len) {
        log_printf(TALVO_LOG_ERROR,
                   "cohere run: input too long — %d encoder frames exceed the %d the model "
                   "supports (~%.0f s max). See talvo_capabilities.max_audio_ms.",
                   t_len, hp.pos_emb_max_len,
                   static_cast<double>(model.capabilities.max_audio_ms) / 1000.0);
        return TALVO_STATUS_AUDIO_TOO_LONG;
    }

    // Cleared first because replacing the graph context frees any tensor it points into.
    s.encoder_out = nullptr;
    st = replace_graph_context(s.graph_ctx, encdec::kEncoderGraphNodes,
                               "cohere run: ggml_init for compute_ctx failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    const int32_t attn_type = flash_kv_type_for(s.kv_type);
    const EncoderGraph g = build_encoder_graph(s.graph_ctx, model.weights, hp, F, attn_type,
                                               s.flash_encoder, model.backend_name.c_str());
    // A missing input, output or graph is reported with the load-error status.
    if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    st = ensure_scheduler(s.sched, model.backend.backends, encdec::kEncoderGraphNodes,
                          "cohere run: ggml_backend_sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    // The scheduler is reused across runs, so it is reset before each new graph is allocated.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_printf(TALVO_LOG_ERROR, "cohere run: encoder graph allocation failed — out of memory.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // The whole mel buffer is copied into the graph input tensor in one call.
    ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
    if (dumps) dump_graph_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    if (g.pos_in != nullptr) {
        // Derives the position count from the input's second dimension, e.g. ne[1] = 199 gives 199
        // / 2 + 1 = 100.
        const int64_t T = g.pos_in->ne[1] / 2 + 1;
        encdec::encoder_position_table(s.pos_table, s.inv_freq, hp.d_model, T);
        ggml_backend_tensor_set(g.pos_in, s.pos_table.data(), 0,
                                s.pos_table.size() * sizeof(float));
        if (dumps) dump_graph_tensor("enc.pos_emb", g.pos_in, "encoder.pos_emb");
    }
    set_backend_threads(s.sched, s.n_threads);
    t0 = ggml_time_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "cohere run: encoder graph compute failed (%d)",
                   static_cast<int>(cs));
        return TALVO_STATUS_BACKEND_ERROR;
    }
    s.encode_us = ggml_time_us() - t0;
    if (dumps) dump_encoder(g);

    s.encoder_out = g.out;
    const int64_t H = g.out->ne[0], T_enc = g.out->ne[1];
    // An empty encoder output is reported with the load-error status.
    if (H < 1 || T_enc < 1) {
        log_printf(TALVO_LOG_ERROR, "cohere run: encoder output has degenerate shape [%d, %d]",
                   static_cast<int>(H), static_cast<int>(T_enc));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Copied to host because the decoder replaces the graph context that owns g.out.
    s.encoder_host.resize(static_cast<size_t>(H * T_enc));
    ggml_backend_tensor_get(g.out, s.encoder_host.data(), 0, s.encoder_host.size() * sizeof(float));

    std::vector<int32_t> prompt;
    std::string missing;
    if (!prompt_ids(model, params != nullptr ? params->language : nullptr, prompt, missing)) {
        log_printf(TALVO_LOG_ERROR, "cohere run: unknown prompt token '%s'", missing.c_str());
        return TALVO_STATUS_INVALID_ARGUMENT;
    }

    // kv_type 1 selects an F32 cache; every other value gives F16.
    const ggml_type cache_type = s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    // The cache is rebuilt only when none exists or the encoder length changed, since its
    // cross-attention part is sized by T_enc; capacity comes from capacity_for.
    if (s.kv.buffer == nullptr || s.kv.t_enc != T_enc) {
        encdec::kv_cache_free(s.kv);
        if (!encdec::kv_cache_init(s.kv, model.backend.primary, capacity_for(s, hp),
                                   static_cast<int32_t>(T_enc), hp.hidden_size, hp.dec_n_layers,
                                   cache_type, kLogName)) {
            log_printf(TALVO_LOG_ERROR,
                       "cohere run: KV cache allocation failed — out of memory. Lower "
                       "talvo_session_params.n_ctx or shorten the audio.");
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
    } else {
        // Reuse resets the position counters and marks the cross-attention entries stale, so they
        // are recomputed for this audio.
        s.kv.n_past = s.kv.n_kv = 0;
        s.kv.cross_ready = 0;
    }
    // The encoder's tensors die with the graph context the decoder replaces.
    s.encoder_out = nullptr;

    encdec::GreedyRun r;
    r.session = &s;
    r.spec = decoder_spec(model);
    r.cache = &s.kv;
    r.tag = "cohere run";
    r.device_kind = model.backend.kind;
    r.flash = s.flash_decoder;
    r.dumps = dumps;
    r.eos = hp.eos_id;
    // Budget is bounded by the cache's own n_ctx, so at least the prompt and the generated tokens
    // fit the allocated cache.
    r.budget = token_budget(static_cast<int32_t>(T_enc), model.capabilities.sizing.ms_per_frame,
                            s.kv.n_ctx);
    r.truncation_warning =
        "cohere run: output truncated at %d tokens — decode reached the context/budget before "
        "end-of-stream; transcript may be incomplete.";
    // Passes 0 as the start time, so store_result does not set decode_us.
    r.store = [&](const std::vector<int32_t>& tokens) { store_result(s, model, tokens, 0); };
    std::vector<int32_t> tokens;
    return encdec::run_greedy(r, s.encoder_host, static_cast<int>(T_enc), prompt, tokens);
}

}  // namespace talvo::cohere

namespace talvo::cohere {

talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params) {
    // Each item is decoded through run, with the same params.
    return run_batch_serially(
        session, samples, n_samples, n_items,
        [&](const float* pcm, int count) { return run(session, pcm, count, params); });
}

// Batched path: validates, falls back to one-by-one decoding when the batch cannot be decoded
// together, then hands encode, budget and fill callbacks to encdec::run_batched.
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n_items < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    talvo_model* base = session->model;
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const auto& model = static_cast<const CohereModel&>(*base);
    auto& s = static_cast<CohereSession&>(*session);
    if (model.backend.backends.empty() || !model.frontend) return TALVO_STATUS_INVALID_ARGUMENT;
    dump_enabled();
    if (!batch_decodes_together(n_items, model.backend.kind, s.flash_decoder)) {
        return run_batch_serial(session, samples, n_samples, n_items, params);
    }
    const Hparams& hp = model.hparams;
    // Refused before any work: every sequence starts with the prompt.
    const int32_t cap = capacity_for(s, hp);
    // Same capacity rule as run, applied once for the whole batch.
    if (cap < kPromptTokens) {
        log_printf(TALVO_LOG_ERROR,
                   "cohere run_batch: a %d-token decoder prompt does not fit the %d-token decoder "
                   "context; raise talvo_session_params.n_ctx",
                   kPromptTokens, cap);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    encdec::BatchRun r;
    std::string missing;
    // Unlike run, an unknown prompt piece is not logged here; missing is filled but discarded.
    if (!prompt_ids(model, params != nullptr ? params->language : nullptr, r.prompt, missing)) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    r.session = &s;
    r.frontend = model.frontend.get();
    r.backend = model.backend.primary;
    r.spec = decoder_spec(model);
    r.tag = "cohere run_batch";
    r.subsampling = hp.subsampling_factor;
    r.pos_emb_max_len = hp.pos_emb_max_len;
    r.max_audio_ms = model.capabilities.max_audio_ms;
    const encdec::EncodeTexts texts = {
        "cohere encode_one_to_host: ggml_init failed — out of memory.",
        "cohere encode_one_to_host: encoder graph allocation failed — out of memory."};
    const int32_t attn_type = flash_kv_type_for(s.kv_type);
    // Encodes one item's mel frames to host memory, building the same encoder graph that run
    // builds.
    r.encode = [&](const std::vector<float>& mel, int32_t frames, std::vector<float>& out,
                   int32_t& t_enc, int64_t& encode_us) {
        return encdec::encode_to_host(
            s, model.backend.backends,
            [&](ggml_context* ctx, int32_t n) {
                return build_encoder_graph(ctx, model.weights, hp, n, attn_type, s.flash_encoder,
                                           model.backend_name.c_str());
            },
            hp.d_model, texts, mel, frames, out, t_enc, encode_us);
    };
    r.cap = cap;
    const double frame_ms = model.capabilities.sizing.ms_per_frame;
    // Uses the batch-wide cap rather than a cache's n_ctx; t_max is supplied by run_batched.
    r.budget = [&](int32_t t_max) { return token_budget(t_max, frame_ms, cap); };
    r.eos = hp.eos_id;
    r.cache_failure = "cohere run_batch: batched KV cache allocation failed — out of memory.";
    r.cross_context_failure = "cohere run_batch: ggml_init for cross_kv failed — out of memory.";
    r.cross_alloc_failure = "cohere run_batch: cross_kv graph allocation failed — out of memory.";
    // Decodes an item's tokens and strips one leading space, as store_result does.
    r.fill = [&](BatchResult& res, const std::vector<int32_t>& tokens) {
        res.raw_text = model.tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
        res.text =
            !res.raw_text.empty() && res.raw_text[0] == ' ' ? res.raw_text.substr(1) : res.raw_text;
    };
    return encdec::run_batched(r, samples, n_samples, n_items);
}

}  // namespace talvo::cohere
