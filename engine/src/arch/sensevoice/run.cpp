// sensevoice runs: one utterance, and batches in one padded encoder pass with
// a one-by-one fallback when some utterance has no features.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "arch/sensevoice/sensevoice.h"
#include "audio/sample_time.h"
#include "batch.h"
#include "dump.h"
#include "ggml-backend.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"

namespace talvo::sensevoice {
namespace {

// Runs the encoder for one utterance or for a batch. Audio becomes Kaldi filterbank frames on the
// host, the SANM encoder graph is built for that frame count, and four prefix rows and sinusoidal
// positions are uploaded. The graph is computed on the model's backends, and greedy CTC decodes
// the log-probabilities into the session's results. The session's graph context, scheduler and
// buffers are rebuilt or overwritten on every call, so calls on one session must not overlap. A
// batch pads each utterance to the longest and masks the padding, or falls back to one run per
// item when any item is unusable.
constexpr const char* kGraphAllocFailed =
    "sensevoice run: encoder graph allocation failed — out of memory. Split long audio into "
    "shorter segments (see talvo_capabilities.max_audio_ms).";

// Builds, schedules and allocates the encoder graph of T frames x B utterances.
talvo_status prepare_graph(SenseVoiceSession& s, const SenseVoiceModel& m, int32_t T, int32_t B,
                           bool masks, EncoderGraph& g) {
    // The graph context is replaced on every call because the graph depends on T and B. The
    // scheduler can outlive a run, so it is reset before this graph is allocated; a failed
    // allocation is reported as out of memory.
    talvo_status st = replace_graph_context(
        s.graph_ctx, graph_size(m.hparams),
        "sensevoice run: compute context allocation failed — out of memory. Split long audio into "
        "shorter segments (see talvo_capabilities.max_audio_ms).");
    if (st != TALVO_STATUS_OK) return st;
    g = build_encoder_graph(s.graph_ctx, m.weights, m.hparams, T, B, masks);
    if (g.log_probs == nullptr || g.graph == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    st = ensure_scheduler(s.sched, m.backends.backends, graph_size(m.hparams),
                          "sensevoice run: ggml_backend_sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_printf(TALVO_LOG_ERROR, "%s", kGraphAllocFailed);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    return TALVO_STATUS_OK;
}

// Prefix ids and positions for T + 4 rows.
talvo_status upload_prefix_and_positions(SenseVoiceSession& s, const SenseVoiceModel& m,
                                         const EncoderGraph& g, int32_t T,
                                         const talvo_run_params* params) {
    const Hparams& hp = m.hparams;
    // The language row comes from params->language, and a null language is passed when params is
    // null. The event and emotion rows are fixed at 1 and 2, and one set of prefix ids serves
    // every item of a batch.
    const int32_t lid = language_token(hp, params != nullptr ? params->language : nullptr);
    const int32_t event_emo[2] = {1, 2};
    const int32_t textnorm = textnorm_token(hp, params);
    ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof lid);
    ggml_backend_tensor_set(g.event_emo_idx, event_emo, 0, sizeof event_emo);
    ggml_backend_tensor_set(g.textnorm_idx, &textnorm, 0, sizeof textnorm);

    // The position input is looked up by name rather than through pe_in, so the graph builder must
    // name it pe.in.
    ggml_tensor* pe = ggml_graph_get_tensor(g.graph, "pe.in");
    if (pe == nullptr) {
        log_printf(TALVO_LOG_ERROR, "sensevoice run: pe.in not found in graph");
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Positions cover the four prefix rows plus T frames; e.g. T = 100 gives 104 rows of d_input.
    // A batch uploads one table for T_max, which all items share.
    sinusoidal_positions(s.positions, hp.d_input, T + kPrefixFrames);
    ggml_backend_tensor_set(pe, s.positions.data(), 0, s.positions.size() * sizeof(float));
    return TALVO_STATUS_OK;
}

// A negative index marks the single-utterance form. The window is kMaxAudioMs in whole seconds, so
// 45000 ms is reported as 45.0 s beyond a ~30 s window.
void warn_long_audio(int64_t ms, int index) {
    const double seconds = static_cast<double>(ms) / 1000.0;
    const int window = static_cast<int>(kMaxAudioMs / 1000);
    if (index < 0) {
        log_printf(TALVO_LOG_WARN,
                   "sensevoice run: audio is %.1f s, beyond the ~%d s window this model was "
                   "trained on; accuracy may degrade and memory use grows quadratically. Split "
                   "long audio into <=%d s segments (e.g. with VAD). See "
                   "talvo_capabilities.max_audio_ms.",
                   seconds, window, window);
    } else {
        log_printf(TALVO_LOG_WARN,
                   "sensevoice run: utterance %d: audio is %.1f s, beyond the ~%d s window this "
                   "model was trained on; accuracy may degrade and memory use grows "
                   "quadratically. Split long audio into <=%d s segments (e.g. with VAD). See "
                   "talvo_capabilities.max_audio_ms.",
                   index, seconds, window, window);
    }
}

// Dumps the intermediate tensors in graph order and skips absent taps; it runs after compute so
// that the values are final.
void dump_single(const EncoderGraph& g) {
    struct Tap {
        ggml_tensor* t;
        const char* stage;
    };
    const Tap taps[] = {
        {g.features, "frontend.lfr.cmvn"},
        {g.lid_emb, "encoder.prefix.lid"},
        {g.event_emo_emb, "encoder.prefix.event_emo"},
        {g.textnorm_emb, "encoder.prefix.textnorm"},
        {g.with_prefix, "encoder.input.with_prefix"},
        {g.embed_out, "encoder.embed.pos_added"},
        {g.encoders0_out, "encoder.encoders0.0"},
        {g.encoders_first, "encoder.encoders.0"},
        {g.encoders_mid, "encoder.encoders.mid"},
        {g.encoders_last, "encoder.encoders.last"},
        {g.after_norm, "encoder.after_norm"},
        {g.tp_first, "encoder.tp_encoders.0"},
        {g.tp_mid, "encoder.tp_encoders.mid"},
        {g.tp_last, "encoder.tp_encoders.last"},
        {g.tp_norm, "encoder.tp_norm"},
        {g.logits, "ctc.logits.raw"},
        {g.log_probs, "ctc.log_probs"},
    };
    for (size_t i = 0; i < sizeof taps / sizeof taps[0]; ++i) {
        // A short stack names one tensor first, middle and last: dump it once.
        bool seen = false;
        for (size_t j = 0; j < i; ++j) seen = seen || taps[j].t == taps[i].t;
        if (taps[i].t == nullptr || seen) continue;
        dump_graph_tensor(ggml_get_name(taps[i].t), taps[i].t, taps[i].stage);
    }
}

// The family's session and model, when the model is a loaded sensevoice one.
bool resolve(talvo_session* session, SenseVoiceSession*& s, const SenseVoiceModel*& m) {
    // The descriptor pointer shows the model came from this family's load before the casts, and
    // the session is then taken to be this family's too. A model without backends or a front end
    // is refused, so callers use m->frontend unchecked.
    const talvo_model* base = session->model;
    if (base == nullptr || base->descriptor != &kArchDescriptor) return false;
    m = static_cast<const SenseVoiceModel*>(base);
    s = static_cast<SenseVoiceSession*>(session);
    return !m->backends.backends.empty() && m->frontend != nullptr;
}

}  // namespace

// Computes the filterbank, builds a graph for T frames with B = 1 and no masks, computes it, then
// runs greedy CTC. Decoding covers T + 4 rows because the encoder output keeps the prefix frames.
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params) {
    SenseVoiceSession* sp = nullptr;
    const SenseVoiceModel* mp = nullptr;
    if (session == nullptr || samples == nullptr || n_samples <= 0 || !resolve(session, sp, mp)) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    SenseVoiceSession& s = *sp;
    const SenseVoiceModel& m = *mp;
    // Abort is checked only once, before any work starts.
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;

    const bool dumps = dump_enabled();
    reset_result(&s);
    // The timers are zeroed so that a failed run leaves no figures from an earlier run.
    s.mel_us = s.encode_us = s.decode_us = 0;
    const Hparams& hp = m.hparams;

    const int64_t ms = samples_to_ms(n_samples, hp.sample_rate);
    // Long audio only triggers a warning; it is still encoded in one graph.
    if (ms > kMaxAudioMs) warn_long_audio(ms, -1);

    int64_t t0 = ggml_time_us();
    const int32_t T =
        kaldi_fbank(*m.frontend, samples, static_cast<uint64_t>(n_samples), s.features);
    s.mel_us = ggml_time_us() - t0;
    if (T <= 0) {
        log_printf(TALVO_LOG_ERROR,
                   "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)",
                   n_samples);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }

    EncoderGraph g;
    talvo_status st = prepare_graph(s, m, T, 1, false, g);
    if (st != TALVO_STATUS_OK) return st;
    // Inputs are written only after the scheduler has allocated the graph, because the input
    // tensors have no backend memory before that.
    ggml_backend_tensor_set(g.features_in, s.features.data(), 0, s.features.size() * sizeof(float));
    st = upload_prefix_and_positions(s, m, g, T, params);
    if (st != TALVO_STATUS_OK) return st;
    if (dumps) dump_tensor("frontend.in", g.features_in, "frontend.in");

    set_backend_threads(s.sched, s.n_threads);
    t0 = ggml_time_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "sensevoice run: graph compute failed (%d)",
                   static_cast<int>(cs));
        return TALVO_STATUS_BACKEND_ERROR;
    }
    s.encode_us = ggml_time_us() - t0;
    if (dumps) dump_single(g);

    const int32_t frames = T + kPrefixFrames;
    const int32_t V = hp.vocab_size;
    // The buffer holds frames rows of V floats; e.g. T = 100 and V = 1000 gives 104000 floats in
    // the reused session buffer.
    s.log_probs.resize(static_cast<size_t>(frames) * static_cast<size_t>(V));
    ggml_backend_tensor_get(g.log_probs, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
    decode_ctc(s, m, params, s.log_probs.data(), frames, V,
               params != nullptr ? params->language : nullptr, n_samples);
    return TALVO_STATUS_OK;
}

talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params) {
    SenseVoiceSession* sp = nullptr;
    const SenseVoiceModel* mp = nullptr;
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n_items <= 0 ||
        !resolve(session, sp, mp)) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    SenseVoiceSession& s = *sp;
    const SenseVoiceModel& m = *mp;
    dump_enabled();

    const size_t B = static_cast<size_t>(n_items);
    std::vector<std::vector<float>> features(B);
    std::vector<int32_t> frames(B, 0);
    const int64_t t0 = ggml_time_us();
    // Each worker writes only its own slot of features and frames, so no locking is needed. A null
    // item, a non-positive count or zero frames makes all_ok false.
    const bool all_ok = parallel_for(n_items, s.n_threads, [&](int i) {
        if (samples[i] == nullptr || n_samples[i] <= 0) return false;
        const size_t k = static_cast<size_t>(i);
        frames[k] =
            kaldi_fbank(*m.frontend, samples[i], static_cast<uint64_t>(n_samples[i]), features[k]);
        return frames[k] > 0;
    });
    const int64_t frontend_us = ggml_time_us() - t0;
    s.mel_us = frontend_us;

    // If any item is unusable, the computed features are dropped and each item goes through run,
    // which recomputes its features and rejects bad items with INVALID_ARGUMENT.
    if (!all_ok) {
        return run_batch_serially(
            &s, samples, n_samples, n_items,
            [&](const float* pcm, int count) { return run(&s, pcm, count, params); });
    }
    return run_batch_encode(s, m, features, frames, n_samples, frontend_us, params);
}

talvo_status run_batch_encode(SenseVoiceSession& s, const SenseVoiceModel& m,
                              const std::vector<std::vector<float>>& features,
                              const std::vector<int32_t>& frames, const int* n_samples,
                              int64_t frontend_us, const talvo_run_params* params) {
    // Pads every utterance to the longest, runs one graph over B items and decodes each over its
    // own valid length. Masks are built only when lengths differ: frames {90, 120, 120} give T_max
    // = 120 with masks, while {120, 120} give none.
    const Hparams& hp = m.hparams;
    const int B = static_cast<int>(features.size());
    if (B < 1 || frames.size() != features.size() || n_samples == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int32_t T_max = *std::max_element(frames.begin(), frames.end());
    bool masks = false;
    for (int32_t f : frames) masks = masks || f != T_max;

    if (hp.sample_rate > 0) {
        for (int i = 0; i < B; ++i) {
            const int64_t ms = samples_to_ms(n_samples[i], hp.sample_rate);
            if (ms > kMaxAudioMs) warn_long_audio(ms, i);
        }
    }

    const int D = hp.d_input;
    // lengths and the padded row width are int, so T_max × D must fit in 32 bits; with D = 560,
    // any T_max above 3834792 is refused.
    if (static_cast<int64_t>(T_max) * D > INT32_MAX) {
        // No graph of this length could be allocated; the padded copy would not even index.
        log_printf(TALVO_LOG_ERROR, "%s", kGraphAllocFailed);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    std::vector<int> lengths(frames.size());
    // Lengths are counted in floats, frames times D, and pad_batch lays each utterance into a row
    // of T_max × D.
    for (size_t i = 0; i < frames.size(); ++i) lengths[i] = frames[i] * D;
    pad_batch(s.features, features, lengths, 1, T_max * D);

    EncoderGraph g;
    talvo_status st = prepare_graph(s, m, T_max, B, masks, g);
    if (st != TALVO_STATUS_OK) return st;
    ggml_backend_tensor_set(g.features_in, s.features.data(), 0, s.features.size() * sizeof(float));
    st = upload_prefix_and_positions(s, m, g, T_max, params);
    if (st != TALVO_STATUS_OK) return st;

    // Valid lengths include each utterance's four prefix rows; e.g. 90 frames with T_max = 120
    // gives 94 valid rows out of Tp = 124.
    const int32_t Tp = T_max + kPrefixFrames;
    std::vector<int> valid(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) valid[i] = frames[i] + kPrefixFrames;
    // Without masks the mask tensors may be absent from the graph, so they are filled only when
    // masks is true.
    if (masks) {
        key_padding_mask(g.attn_mask, valid, Tp, B);
        valid_frame_mask(g.conv_mask, valid, Tp, B);
    }

    set_backend_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "sensevoice run_batch: graph compute failed (%d)",
                   static_cast<int>(cs));
        return TALVO_STATUS_BACKEND_ERROR;
    }
    s.encode_us = ggml_time_us() - t0;
    const int64_t encode_us = s.encode_us;

    const int32_t V = hp.vocab_size;
    // The output holds one utterance after another, Tp × V floats each; e.g. Tp = 124 and V = 1000
    // puts item 2 at offset 248000.
    const size_t stride = static_cast<size_t>(Tp) * static_cast<size_t>(V);
    s.log_probs.resize(stride * static_cast<size_t>(B));
    ggml_backend_tensor_get(g.log_probs, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));

    const char* language = params != nullptr ? params->language : nullptr;
    // Each slice is decoded over its first valid rows only, so padded frames never reach CTC.
    // Dumps, when active, are named per item, e.g. ctc.log_probs.b3.
    return decode_batch_items(
        &s, B, s.log_probs.data(), stride, encode_us, frontend_us, [&](int i, const float* slice) {
            const int32_t n = valid[static_cast<size_t>(i)];
            if (dump_active()) {
                const std::string name = "ctc.log_probs.b" + std::to_string(i);
                const int64_t shape[2] = {n, V};
                dump_host_f32(name.c_str(), slice, static_cast<int64_t>(n) * V, shape, 2,
                              "ctc.log_probs");
            }
            decode_ctc(s, m, params, slice, n, V, language, n_samples[i]);
            return TALVO_STATUS_OK;
        });
}

}  // namespace talvo::sensevoice
