// whisper run: the recording's log-mel, 30 s windows, encoding, language
// detection, prompts, the temperature fallback over decode attempts, segments
// and the seek to the next window.
#include "arch/whisper/run.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "arch/whisper/choice.h"
#include "arch/whisper/decode.h"
#include "arch/whisper/fallback.h"
#include "arch/whisper/graph.h"
#include "arch/whisper/prompt.h"
#include "arch/whisper/segments.h"
#include "dump.h"
#include "ggml-backend.h"
#include "graph/compute.h"
#include "log.h"
#include "parallel.h"

namespace talvo::whisper {
namespace {

// Writes the encoder's intermediate tensors under fixed names; block names carry their index, so
// the fourth block becomes enc.block.3.out.
void dump_encoder(const EncoderGraph& g) {
    dump_graph_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    dump_graph_tensor("enc.conv1.out", g.conv1, "encoder.conv1");
    dump_graph_tensor("enc.conv2.out", g.conv2, "encoder.conv2");
    dump_graph_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
    dump_graph_tensor("enc.embed.out", g.embed, "encoder.embed");
    char name[64], stage[64];
    for (size_t i = 0; i < g.blocks.size(); ++i) {
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        std::snprintf(stage, sizeof stage, "encoder.block%zu.out", i);
        dump_graph_tensor(name, g.blocks[i], stage);
    }
    dump_graph_tensor("enc.final", g.out, "encoder.final");
}

// Options of step 8: timestamps, task and language tokens.
talvo_status resolve_options(RunState& st, const talvo_run_params* p) {
    const WhisperModel& model = *st.model;
    const Hparams& hp = model.hparams;
    // Without params, the run uses no timestamps, the recognition task and no named language.
    const int32_t timestamps = p != nullptr ? p->timestamps : TALVO_TIMESTAMPS_NONE;
    const int32_t task = p != nullptr ? p->task : TALVO_TASK_RECOGNIZE;
    const char* language = p != nullptr ? p->language : nullptr;
    const bool has_prefix =
        p != nullptr && p->transcript_prefix != nullptr && p->transcript_prefix[0] != '\0';
    // Word timestamps are refused before any other option takes effect.
    if (timestamps == TALVO_TIMESTAMPS_WORD) return TALVO_STATUS_UNSUPPORTED_TIMESTAMPS;
    // AUTO turns timestamps on only when no transcript prefix is given; SEGMENT turns them on
    // regardless of the prefix.
    st.use_timestamps = timestamps == TALVO_TIMESTAMPS_SEGMENT ||
                        (timestamps == TALVO_TIMESTAMPS_AUTO && !has_prefix);
    const bool named = language != nullptr && language[0] != '\0';
    if (model.capabilities.lang_detect != 0) {
        st.task_token =
            task == TALVO_TASK_TRANSLATE ? hp.translate_token_id : hp.transcribe_token_id;
        // A negative task id means the model lacks that token, and it is reported as a load error.
        if (st.task_token < 0) return TALVO_STATUS_GGUF_LOAD_ERROR;
        // With no named language, language_token stays unset here and is left for detection on the
        // first window.
        if (!named) return TALVO_STATUS_OK;
        // Codes are matched by exact string. The matching index selects the id from
        // language_token_ids, and an index past that table counts as -1.
        for (size_t i = 0; i < model.language_codes.size(); ++i) {
            if (model.language_codes[i] != language) continue;
            const int32_t id =
                i < model.language_token_ids.size() ? model.language_token_ids[i] : -1;
            // The prompt's ids reach the embedding lookup, which aborts outside it.
            if (id < 0 || id >= hp.dec_vocab_size) {
                log_printf(TALVO_LOG_ERROR,
                           "whisper run: language '%s' has token id %d outside the vocabulary "
                           "(%d tokens)",
                           language, id, hp.dec_vocab_size);
                return TALVO_STATUS_UNSUPPORTED_LANGUAGE;
            }
            st.language_token = id;
            return TALVO_STATUS_OK;
        }
        log_printf(TALVO_LOG_ERROR,
                   "whisper run: language '%s' not in model's language table — cannot build "
                   "decoder prompt",
                   language);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    // Models without language detection accept only transcription, with an empty language or "en".
    // No language or task token is set for them, and assemble_window_prompt adds none.
    if (task == TALVO_TASK_TRANSLATE) {
        log_printf(TALVO_LOG_ERROR,
                   "whisper run: this model does not support translate (non-multilingual variant)");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    if (named && std::strcmp(language, "en") != 0) {
        log_printf(TALVO_LOG_ERROR,
                   "whisper run: language '%s' is not supported by this non-multilingual model "
                   "(only 'en')",
                   language);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    return TALVO_STATUS_OK;
}

// Copies the encoder output, width times T_enc floats, back to the host and runs detection on it.
// The detected code is recorded on the session only when the returned index lies inside the code
// table.
talvo_status detect_language(RunState& st) {
    WhisperSession& s = *st.session;
    const int32_t T_enc = s.n_audio_ctx;
    s.enc_out_host.resize(static_cast<size_t>(s.enc_out.width) * static_cast<size_t>(T_enc));
    ggml_backend_tensor_get(s.enc_out.tensor, s.enc_out_host.data(), 0,
                            s.enc_out_host.size() * sizeof(float));
    int32_t index = -1;
    const talvo_status status = detect_language_token(s, *st.model, s.enc_out_host.data(), T_enc,
                                                      st.logits, st.language_token, index);
    if (status == TALVO_STATUS_OK && index >= 0 &&
        static_cast<size_t>(index) < st.model->language_codes.size()) {
        s.language = st.model->language_codes[static_cast<size_t>(index)];
    }
    return status;
}

}  // namespace

// Runs one decoder step on SOT alone. Among the language ids that lie inside the vocabulary, it
// takes the one with the largest logit; on a tie, the earlier entry wins. When no id is usable,
// token and index are left untouched and OK is still returned.
talvo_status detect_language_token(WhisperSession& s, const WhisperModel& model, const float* enc,
                                   int32_t T_enc, std::vector<float>& logits, int32_t& token,
                                   int32_t& index) {
    const Hparams& hp = model.hparams;
    if (!ensure_compute_ctx(s, 16 * kMiB)) return TALVO_STATUS_OUT_OF_MEMORY;
    // Graph for a single token attending over T_enc encoder frames.
    const DecoderGraph g =
        build_decoder_graph(s.graph_ctx, model.weights, hp, 1, T_enc, s.flash_dec);
    if (g.graph == nullptr || g.logits_raw == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TALVO_STATUS_OUT_OF_MEMORY;
    const int32_t sot = hp.decoder_start_token_id;
    ggml_backend_tensor_set(g.token_ids, &sot, 0, sizeof sot);
    ggml_backend_tensor_set(
        g.encoder_out, enc, 0,
        static_cast<size_t>(hp.dec_d_model) * static_cast<size_t>(T_enc) * sizeof(float));
    // A zero entry in the single-cell mask leaves the one position's attention unmasked.
    if (g.causal_mask != nullptr) {
        const float zero = 0.0f;
        ggml_backend_tensor_set(g.causal_mask, &zero, 0, sizeof zero);
    }
    {
        const StepThreads one_thread(s.sched, s.n_threads);  // a one-token graph
        if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
            return TALVO_STATUS_BACKEND_ERROR;
        }
    }
    logits.resize(static_cast<size_t>(hp.dec_vocab_size));
    ggml_backend_tensor_get(g.logits_raw, logits.data(), 0, logits.size() * sizeof(float));
    int32_t best = -1;
    int32_t best_index = -1;
    for (size_t i = 0; i < model.language_token_ids.size(); ++i) {
        const int32_t id = model.language_token_ids[i];
        if (id < 0 || id >= hp.dec_vocab_size) continue;
        if (best < 0 || logits[static_cast<size_t>(id)] > logits[static_cast<size_t>(best)]) {
            best = id;
            best_index = static_cast<int32_t>(i);
        }
    }
    if (best < 0) return TALVO_STATUS_OK;
    token = best;
    index = best_index;
    return TALVO_STATUS_OK;
}

// Builds the encoder graph for n_frames mel frames and appends a copy of its output into the
// session's persistent enc_out tensor. It then allocates, uploads the mel and computes, timing
// build, alloc and compute separately.
talvo_status encode_window(WhisperSession& s, const WhisperModel& model, const float* mel,
                           int n_mels, int n_frames, bool dump, int32_t& n_audio_ctx) {
    const Hparams& hp = model.hparams;
    PerfCounters& perf = s.perf;
    int64_t t0 = ggml_time_us();
    if (!ensure_compute_ctx(s, 8 * kMiB)) {
        log_printf(TALVO_LOG_ERROR, "whisper run: ensure_compute_ctx (encoder) failed");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    ggml_context* ctx = s.graph_ctx;
    const EncoderGraph g = build_encoder_graph(ctx, model.weights, hp, n_frames, s.flash_enc);
    if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t width = static_cast<int32_t>(g.out->ne[0]);
    const int32_t frames = static_cast<int32_t>(g.out->ne[1]);
    // enc_out is reallocated only when it is missing or its shape changed, so windows of the same
    // shape reuse it.
    if (s.enc_out.tensor == nullptr || s.enc_out.width != width || s.enc_out.frames != frames) {
        if (!enc_out_init(s.enc_out, model.backend.primary, width, frames)) {
            log_printf(TALVO_LOG_ERROR, "whisper run: enc_out_init failed");
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
    }
    // The result stays on the device after the graph's memory is reused.
    ggml_tensor* dst =
        ggml_view_2d(ctx, s.enc_out.tensor, width, frames, s.enc_out.tensor->nb[1], 0);
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, g.out, dst));
    perf.enc_build.add_since(t0);

    t0 = ggml_time_us();
    // The scheduler is created on first use and its thread count set once; later windows reuse it.
    if (s.sched == nullptr) {
        const talvo_status st = ensure_scheduler(s.sched, model.backend.backends, 16384,
                                                 "whisper run: ggml_backend_sched_new failed");
        if (st != TALVO_STATUS_OK) return st;
        set_backend_threads(s.sched, s.n_threads);
    }
    // Reset before allocation so this graph can take over the previous graph's buffers.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_printf(TALVO_LOG_ERROR, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // The mel must be frame-major, n_frames rows of n_mels floats, as run lays it out.
    ggml_backend_tensor_set(
        g.mel_in, mel, 0,
        static_cast<size_t>(n_mels) * static_cast<size_t>(n_frames) * sizeof(float));
    perf.enc_alloc.add_since(t0);

    t0 = ggml_time_us();
    const ggml_status cst = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "whisper run: encoder graph compute failed (%d)",
                   static_cast<int>(cst));
        return TALVO_STATUS_BACKEND_ERROR;
    }
    perf.enc_compute.add_since(t0);
    if (dump) dump_encoder(g);
    // Both the out-parameter and the session keep the encoder frame count; detect_language reads
    // the session copy.
    n_audio_ctx = frames;
    s.n_audio_ctx = frames;
    return TALVO_STATUS_OK;
}

// Computes the recording's log-mel once, then loops over windows. Each window is encoded, given a
// prompt, decoded with temperature fallback and split into segments, and then moves seek forward.
// Only the normal end and an abort pass through finish_run.
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    talvo_model* base = session->model;
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const auto& model = static_cast<const WhisperModel&>(*base);
    auto& s = static_cast<WhisperSession&>(*session);
    if (model.backend.backends.empty()) return TALVO_STATUS_INVALID_ARGUMENT;
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;

    const bool dumps = dump_enabled();
    s.perf = PerfCounters{};
    const Hparams& hp = model.hparams;
    // These fallback frame and sample counts are used when the header leaves them unset.
    const int32_t W = hp.fe_nb_max_frames > 0 ? hp.fe_nb_max_frames : 3000;
    const int64_t S = hp.fe_n_samples > 0 ? hp.fe_n_samples : 480000;
    int64_t t0 = ggml_time_us();
    if (!model.frontend) {
        log_printf(TALVO_LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    // Short form: padded to exactly S samples, one window of W frames.
    const bool short_form = n_samples <= S;
    std::vector<float> padded;
    const float* pcm = samples;
    uint64_t n_pcm = static_cast<uint64_t>(n_samples);
    // Input of at most S samples is zero-padded to exactly S; longer input is used as is and cut
    // into windows later.
    if (short_form) {
        padded.assign(static_cast<size_t>(S), 0.0f);
        std::memcpy(padded.data(), samples, static_cast<size_t>(n_samples) * sizeof(float));
        pcm = padded.data();
        n_pcm = static_cast<uint64_t>(S);
    }
    std::vector<float> features;
    int32_t n_mels = 0, n_frames = 0;
    talvo_status st = model.frontend->compute(pcm, n_pcm, features, n_mels, n_frames, s.n_threads);
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)",
                   static_cast<int>(st));
        return st;
    }
    if (n_mels != hp.enc_num_mel_bins) {
        log_printf(TALVO_LOG_ERROR, "whisper run: mel n_mels %d != expected %d", n_mels,
                   hp.enc_num_mel_bins);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Only short form must give exactly W frames; long form may give any count.
    if (short_form && n_frames != W) {
        log_printf(TALVO_LOG_ERROR, "whisper run: short-form mel has %d frames, expected %d",
                   n_frames, W);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The frontend returns n_mels rows of n_frames each. This loop transposes to frame-major, so a
    // window is one contiguous slice starting at seek * n_mels. With 80 mels, frame 2, mel 5 lands
    // at index 165.
    s.mel.resize(static_cast<size_t>(n_frames) * static_cast<size_t>(n_mels));
    for (int32_t m = 0; m < n_mels; ++m) {
        const float* row = features.data() + static_cast<size_t>(m) * n_frames;
        for (int32_t f = 0; f < n_frames; ++f) {
            s.mel[static_cast<size_t>(f) * n_mels + m] = row[f];
        }
    }
    s.mel_us = ggml_time_us() - t0;
    // With zero frames there would be no window to encode.
    if (n_frames < 1) return TALVO_STATUS_GGUF_LOAD_ERROR;

    RunState state;
    state.session = &s;
    state.model = &model;
    state.params = params;
    // Options are resolved before reset_result, so a refused option leaves the session's previous
    // result in place.
    st = resolve_options(state, params);
    if (st != TALVO_STATUS_OK) return st;

    reset_result(&s);
    s.chunk_traces.clear();
    state.text_tokens.reserve(256);
    state.timestamped_tokens.reserve(256);
    state.logits.resize(static_cast<size_t>(hp.dec_vocab_size));

    const void* ext = params != nullptr ? params->extension : nullptr;
    // The extension is checked before its bytes are copied; without one, the defaults from
    // talvo_whisper_run_ext_init apply.
    st = talvo_ext_check(ext, TALVO_EXT_WHISPER_RUN, 80);
    if (st != TALVO_STATUS_OK) return st;
    if (ext != nullptr) {
        std::memcpy(&state.ext, ext, sizeof state.ext);
        st = check_run_ext(model, state.ext);
        if (st != TALVO_STATUS_OK) return st;
    } else {
        talvo_whisper_run_ext_init(&state.ext);
    }
    uint32_t seed = state.ext.seed;
    // A seed of zero asks for a random seed, so such runs are not repeatable.
    if (seed == 0) seed = std::random_device("/dev/urandom")();
    state.engine.seed(seed);

    st = prepare_prompt_state(state);
    if (st != TALVO_STATUS_OK) return st;

    const int32_t ts_begin = hp.no_timestamps_token_id + 1;
    const int64_t V = hp.dec_vocab_size;
    const int32_t n_text_ctx = hp.dec_max_target_positions;
    const bool multilingual = model.capabilities.lang_detect != 0;
    // max_initial_timestamp is turned into a timestamp index bounded by the V - ts_begin timestamp
    // ids.
    const int32_t max_index =
        max_initial_index(state.ext.max_initial_timestamp, static_cast<int32_t>(V - ts_begin));
    GraphAttemptRunner runner(dumps);
    std::vector<float> window_mel;
    WindowInputs in;
    WindowResult result;

    while (true) {
        // seek counts the mel frames already consumed; the run ends once seek reaches n_frames.
        const int64_t remaining = n_frames - state.seek;
        if (remaining <= 0) {
            finish_run(state);
            return TALVO_STATUS_OK;
        }
        if (s.abort_requested()) {
            finish_run(state);
            return TALVO_STATUS_ABORTED;
        }
        s.perf.chunks += 1;
        // The last window may be shorter than W; it is zero-filled so the encoder always gets W
        // frames. With 4500 frames and W of 3000, a first window that advances its full length
        // leaves a 1500-frame window.
        const int32_t frames = static_cast<int32_t>(std::min<int64_t>(remaining, W));
        window_mel.assign(static_cast<size_t>(W) * n_mels, 0.0f);
        std::memcpy(window_mel.data(), s.mel.data() + static_cast<size_t>(state.seek) * n_mels,
                    static_cast<size_t>(frames) * n_mels * sizeof(float));
        const bool first = state.seek == 0;
        const int64_t t_enc = ggml_time_us();
        int32_t n_audio_ctx = 0;
        // Encoder tensors are dumped for the first window only.
        st = encode_window(s, model, window_mel.data(), n_mels, W, dumps && first, n_audio_ctx);
        if (st != TALVO_STATUS_OK) return st;
        // The first window also marks the start of decoding. For multilingual runs with no named
        // language, it detects the language once, and later windows reuse that token.
        if (first) {
            s.encode_us = ggml_time_us() - t_enc;
            state.decode_start_us = ggml_time_us();
            state.decode_start_taken = true;
            if (multilingual && state.language_token < 0 && !model.language_token_ids.empty()) {
                st = detect_language(state);
                if (st != TALVO_STATUS_OK) return st;
            }
        }
        // A multilingual model that still has no language token, for example because none of its
        // ids lie in the vocabulary, cannot build a prompt.
        if (multilingual && state.language_token < 0) {
            log_printf(TALVO_LOG_ERROR, "whisper run: could not resolve a decoder language token");
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        assemble_window_prompt(state, first, in.prompt, in.sot_index);
        // The prompt must leave at least one decoder position free for output.
        if (static_cast<int64_t>(in.prompt.size()) >= n_text_ctx) {
            log_printf(TALVO_LOG_ERROR,
                       "whisper run: prefix length %d exceeds decoder context %lld",
                       static_cast<int>(in.prompt.size()), static_cast<long long>(n_text_ctx));
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
        st = prepare_window(s, model, n_audio_ctx);
        if (st != TALVO_STATUS_OK) return st;
        in.n_audio_ctx = n_audio_ctx;
        in.use_timestamps = state.use_timestamps;
        in.max_initial_index = max_index;
        in.eot = eot_id(model);
        in.ts_begin = ts_begin;
        in.n_vocab = V;
        in.n_text_ctx = n_text_ctx;
        in.first_window = first;
        in.seek = state.seek;
        in.window_frames = frames;
        st = decode_window_with_fallback(state, in, runner);
        if (st == TALVO_STATUS_ABORTED) {
            finish_run(state);
            return st;
        }
        if (st != TALVO_STATUS_OK) return st;
        const WindowOutcome& w = state.window;
        // split_window_segments receives ten times seek as the window's start, along with the
        // window's real frame count.
        split_window_segments(result, w.chosen, model.tok, 10 * state.seek, frames,
                              state.use_timestamps, ts_begin, V);
        for (SegmentEntry& seg : result.segments) s.segments.push_back(std::move(seg));
        // History and the condition flag are updated with the temperature the fallback kept,
        // before the window's tokens are recorded.
        update_prompt_history(state, w.temperature, w.silent, result);
        state.text_tokens.insert(state.text_tokens.end(), w.text.begin(), w.text.end());
        state.timestamped_tokens.insert(state.timestamped_tokens.end(), w.chosen.begin(),
                                        w.chosen.end());
        // A silent window, or one whose segments give no advance, skips its whole frame count;
        // otherwise seek moves by the segments' advance. With 3000 frames and seek_advance 2400,
        // seek moves by 2400, or by 3000 when the window is silent.
        state.seek += (!w.silent && result.seek_advance >= 1) ? result.seek_advance : frames;
    }
}

}  // namespace talvo::whisper
