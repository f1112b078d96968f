// voxtral recognition run: padded spectrogram, the encoder chunk by chunk, a
// transcription or instruction prompt, single-shot or chunked prefill, and
// greedy steps whose KV width doubles as the output grows.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral.h"
#include "dump.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "graph/decode.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"
#include "text/prompt.h"

namespace talvo::voxtral {

// Maps a target-language code to the English name that instruction_text writes into translate
// prompts.
const Language LANGUAGE_NAMES[8] = {
    {"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
    {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"},
};

namespace {

// The upper bound applied to the chunk geometry, because the frame and token counts are later
// narrowed to int32.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Uploads the whole mask vector, so the vector's size must match the mask tensor built into the
// graph.
void upload_mask_f16(ggml_tensor* t, std::vector<ggml_fp16_t>& mask) {
    upload_input(t, mask.data(), mask.size() * sizeof(ggml_fp16_t));
}

}  // namespace

// Derives the chunk layout for n samples. Each derived field is 0 when its inputs are missing, and
// padded_spectrogram rejects a zero. n_chunks is at least 1 even for n = 0.
Geometry geometry(const Hparams& hp, int64_t n) {
    const audio_llm::FrontendKeys& f = hp.frontend;
    Geometry g;
    // Uses the explicit sample count if present. Otherwise it uses chunk_length seconds (30 if
    // unset) times the sample rate, for example 30 × 16000 = 480000.
    g.chunk_samples = f.n_samples >= 1
                          ? int64_t{f.n_samples}
                          : int64_t{f.chunk_length >= 1 ? f.chunk_length : 30} * f.sample_rate;
    g.frames_per_chunk = f.nb_max_frames >= 1 ? int64_t{f.nb_max_frames}
                         : f.hop_length >= 1  ? g.chunk_samples / f.hop_length
                                              : 0;
    g.tokens_per_chunk = hp.max_source_positions >= 1 && hp.downsample >= 1
                             ? hp.max_source_positions / hp.downsample
                             : 0;
    // Rounds up. For example, 1,000,000 samples / 480000 gives 3 chunks.
    g.n_chunks = g.chunk_samples >= 1
                     ? std::max<int64_t>(1, (n + g.chunk_samples - 1) / g.chunk_samples)
                     : 0;
    g.n_audio = g.tokens_per_chunk * g.n_chunks;
    return g;
}

// Splits each prefill chunk's token range into text before the audio, audio placeholders, and text
// after. For example, with audio_start 3, V 375, T 380 and chunks [0,256) and [256,380): chunk 0
// gets before 3, audio 253, after 0; chunk 1 gets before 0, audio 122, after 2.
std::vector<ChunkSegments> chunk_segments(int32_t T, int32_t c, int32_t audio_start, int32_t V) {
    std::vector<ChunkSegments> out;
    const int32_t audio_end = audio_start + V;
    for (const causal_lm::PrefillChunk& p : causal_lm::prefill_chunks(T, c)) {
        ChunkSegments s;
        s.start = p.start;
        s.t_chunk = p.t_chunk;
        const int32_t end = p.n_kv;
        // Takes the overlap of [audio_start, audio_end) with the chunk's range [p.start, p.n_kv).
        // It is clamped at 0 when they do not meet.
        s.n_audio = std::max(0, std::min(audio_end, end) - std::max(audio_start, p.start));
        s.n_before = std::max(0, std::min(audio_start, end) - p.start);
        s.n_after = p.t_chunk - s.n_before - s.n_audio;
        out.push_back(s);
    }
    return out;
}

// Returns true only when an instruction prompt is needed. That happens for translation, or for
// TALVO_TASK_INSTRUCT with a non-null prompt. Every other case falls back to the recognition
// prompt.
bool instruction_text(const talvo_run_params* params, std::string& out) {
    out.clear();
    if (params == nullptr) return false;
    if (params->task == TALVO_TASK_TRANSLATE) {
        const char* code = params->target_language;
        std::string name = "English";
        // An empty or null code means English. A code missing from LANGUAGE_NAMES is written into
        // the sentence verbatim.
        if (code != nullptr && code[0] != '\0') {
            name = code;
            for (const Language& l : LANGUAGE_NAMES) {
                if (std::strcmp(l.code, code) == 0) name = l.name;
            }
        }
        out = "Translate this to " + name + ".";
        return true;
    }
    if (params->task == TALVO_TASK_INSTRUCT && params->prompt != nullptr) {
        out = params->prompt;
        return true;
    }
    return false;
}

namespace {

// Lays out bos, [INST] and [BEGIN_AUDIO], then V copies of audio_token_id. The prefill graphs
// later replace those placeholder rows with the encoder's embeddings.
void prompt_head(const VoxtralModel& m, int32_t V, std::vector<int32_t>& ids) {
    ids.clear();
    ids.insert(ids.end(), {m.control.bos, m.control.inst, m.control.begin_audio});
    ids.insert(ids.end(), static_cast<size_t>(std::max(V, 0)), m.hparams.audio_token_id);
}

}  // namespace

// Appends [/INST], an optional "lang:<code>" hint tokenized as ordinary text, and [TRANSCRIBE]
// after the audio placeholders. suffix is the number of ids that follow the audio run when it
// starts at kAudioStart.
talvo_status build_recognition_prompt(const VoxtralModel& m, const char* language, int32_t V,
                                      std::vector<int32_t>& ids, int32_t& audio_start,
                                      int32_t& suffix) {
    prompt_head(m, V, ids);
    ids.push_back(m.control.inst_end);
    if (language != nullptr && language[0] != '\0') {
        const std::string hint = std::string("lang:") + language;
        std::vector<int32_t> hint_ids;
        const talvo_status st = m.tok.encode(hint, hint_ids);
        if (st != TALVO_STATUS_OK) {
            log_printf(TALVO_LOG_ERROR, "voxtral: failed to encode \"%s\"", hint.c_str());
            // The prompt is cleared on failure so a caller cannot decode a half-built prompt.
            ids.clear();
            return st;
        }
        ids.insert(ids.end(), hint_ids.begin(), hint_ids.end());
    }
    ids.push_back(m.control.transcribe);
    audio_start = kAudioStart;
    suffix = static_cast<int32_t>(ids.size()) - V - kAudioStart;
    return TALVO_STATUS_OK;
}

// Unlike recognition, this puts the instruction text after the audio and closes with [/INST].
// There is no [TRANSCRIBE] token, so the model answers the instruction.
talvo_status build_instruct_prompt(const VoxtralModel& m, const std::string& instruction, int32_t V,
                                   std::vector<int32_t>& ids, int32_t& audio_start,
                                   int32_t& suffix) {
    prompt_head(m, V, ids);
    std::vector<int32_t> text;
    const talvo_status st = m.tok.encode_prompting_text(instruction, text, "prompt");
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "voxtral: failed to encode instruction text");
        ids.clear();
        return st;
    }
    ids.insert(ids.end(), text.begin(), text.end());
    ids.push_back(m.control.inst_end);
    audio_start = kAudioStart;
    suffix = static_cast<int32_t>(ids.size()) - V - kAudioStart;
    return TALVO_STATUS_OK;
}

// Rebuilds the single-token step graph for a KV width of slot.n_kv and allocates it on the
// scheduler. The graph's shapes are fixed by that width, so this must run again whenever n_kv
// changes.
talvo_status prepare_step_graph(StepSlot& slot) {
    VoxtralSession& s = *slot.session;
    const VoxtralModel& m = *slot.model;
    talvo_status st = replace_graph_context(
        s.graph_ctx, kStepGraphSize, "voxtral run: ggml_init (step) failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    slot.graph =
        build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, slot.n_kv, s.decoder_flash);
    if (slot.graph.graph == nullptr || slot.graph.argmax == nullptr)
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, slot.graph.graph)) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral run: step graph allocation failed — out of memory. Lower "
                   "talvo_session_params.n_ctx or shorten the audio.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    return TALVO_STATUS_OK;
}

// Runs the prompt through the decoder in fixed-size pieces when it is too long for one graph. Each
// piece writes its keys and values into the KV cache before the next piece attends to them. Only
// the last piece produces logits.
talvo_status prefill_chunked(VoxtralSession& s, const VoxtralModel& m,
                             const std::vector<int32_t>& prompt, int32_t audio_start, int32_t V,
                             int32_t chunk, std::vector<float>& logits) {
    const int32_t T = static_cast<int32_t>(prompt.size());
    const std::vector<ChunkSegments> plan = chunk_segments(T, chunk, audio_start, V);
    if (plan.empty()) return TALVO_STATUS_INVALID_ARGUMENT;
    const int32_t n = static_cast<int32_t>(plan.size());
    log_printf(TALVO_LOG_DEBUG, "voxtral prefill: %d tokens in %d chunks of %d", T, n, chunk);
    const size_t H = static_cast<size_t>(m.hparams.dec_hidden);
    std::vector<int32_t> positions;
    std::vector<int64_t> rows;
    std::vector<ggml_fp16_t> mask;
    for (int32_t c = 0; c < n; ++c) {
        const ChunkSegments& seg = plan[static_cast<size_t>(c)];
        const bool last = c + 1 == n;
        const int32_t end = seg.start + seg.t_chunk;
        talvo_status st = replace_graph_context(
            s.graph_ctx, kPrefillGraphSize, "voxtral prefill: ggml_init failed — out of memory.");
        if (st != TALVO_STATUS_OK) return st;
        const ChunkGraph g = build_chunk_graph(s.graph_ctx, m.weights, m.hparams, s.kv, seg.t_chunk,
                                               end, seg.n_before, seg.n_audio,
                                               pack_chunk_word(seg.n_after, s.decoder_flash, last));
        // Only the last chunk is required to build the logits head.
        if (g.graph == nullptr || (last && g.logits == nullptr))
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
            log_printf(TALVO_LOG_ERROR,
                       "voxtral prefill: chunk %d/%d graph alloc failed — out of memory.", c + 1,
                       n);
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
        const size_t start = static_cast<size_t>(seg.start), len = static_cast<size_t>(seg.t_chunk);
        if (g.ids_in != nullptr)
            upload_input(g.ids_in, prompt.data() + start, len * sizeof(int32_t));
        // first is the offset into audio_embd. In chunk 1 of the example above, that is 256 − 3 =
        // 253, and 122 rows of H floats are copied from there.
        if (seg.n_audio > 0) {
            const size_t first =
                static_cast<size_t>(std::max(audio_start, seg.start) - audio_start);
            upload_input(g.audio_in, s.audio_embd.data() + first * H,
                         static_cast<size_t>(seg.n_audio) * H * sizeof(float));
        }
        positions.resize(len);
        rows.resize(len);
        // Positions and KV row indices are both the absolute prompt index. For example, chunk 1
        // writes rows 256 through 379.
        for (size_t j = 0; j < len; ++j) {
            positions[j] = static_cast<int32_t>(start + j);
            rows[j] = static_cast<int64_t>(start + j);
        }
        upload_input(g.pos_in, positions.data(), len * sizeof(int32_t));
        upload_input(g.rows_in, rows.data(), len * sizeof(int64_t));
        // Each of the chunk's len queries has a row over all `end` cached positions, so later
        // chunks also see every earlier chunk.
        mask.resize(static_cast<size_t>(end) * len);
        causal_lm::prefill_mask(mask.data(), end, seg.t_chunk, seg.start);
        upload_mask_f16(g.mask_in, mask);
        set_backend_threads(s.sched, s.n_threads);
        const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
        if (cs != GGML_STATUS_SUCCESS) {
            log_printf(TALVO_LOG_ERROR, "voxtral prefill: chunk %d/%d compute failed (%d)", c + 1,
                       n, static_cast<int>(cs));
            return TALVO_STATUS_BACKEND_ERROR;
        }
        // Advancing the fill level after each chunk is what lets the next chunk's mask and graph
        // include these positions.
        s.kv.n_filled = s.kv.n_pos = end;
        if (last) {
            if (dump_active()) dump_graph_tensor("dec.logits_raw", g.logits);
            logits.resize(static_cast<size_t>(ggml_nelements(g.logits)));
            ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
        }
    }
    return TALVO_STATUS_OK;
}

// Zero-pads the samples to a whole number of chunks and computes one mel spectrogram over the
// result. For example, 1,000,000 samples become 1,440,000. It then checks that the spectrogram has
// the expected number of mel bins and at least n_chunks × frames_per_chunk frames.
talvo_status padded_spectrogram(const VoxtralModel& m, const float* samples, int n_samples,
                                int threads, std::vector<float>& mel, int32_t& n_frames,
                                int32_t& n_chunks) {
    const Hparams& hp = m.hparams;
    n_frames = n_chunks = 0;
    const Geometry geo = geometry(hp, n_samples);
    // Geometry that comes from bad model keys is reported as a load error, not as bad input.
    if (geo.chunk_samples < 1 || geo.chunk_samples > kInt32Max || geo.frames_per_chunk < 1 ||
        geo.frames_per_chunk > kInt32Max || geo.tokens_per_chunk < 1 ||
        geo.n_chunks * geo.chunk_samples > kInt32Max || geo.n_audio > kInt32Max) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral run: chunk geometry out of range (%lld samples, %lld frames, %lld "
                   "tokens per chunk)",
                   static_cast<long long>(geo.chunk_samples),
                   static_cast<long long>(geo.frames_per_chunk),
                   static_cast<long long>(geo.tokens_per_chunk));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    std::vector<float> padded(static_cast<size_t>(geo.n_chunks * geo.chunk_samples), 0.0f);
    std::memcpy(padded.data(), samples, static_cast<size_t>(n_samples) * sizeof(float));
    int32_t n_mels = 0;
    const talvo_status st =
        m.frontend->compute(padded.data(), padded.size(), mel, n_mels, n_frames, threads, 0);
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "voxtral run: MelFrontend::compute failed (%s)",
                   talvo_status_string(st));
        return st;
    }
    if (n_mels != hp.num_mel_bins) {
        log_printf(TALVO_LOG_ERROR, "voxtral run: mel bins %d != %d", n_mels, hp.num_mel_bins);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (int64_t{n_frames} < geo.n_chunks * geo.frames_per_chunk) {
        log_printf(TALVO_LOG_ERROR, "voxtral run: mel frames %d < %lld*%lld", n_frames,
                   static_cast<long long>(geo.n_chunks),
                   static_cast<long long>(geo.frames_per_chunk));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    n_chunks = static_cast<int32_t>(geo.n_chunks);
    return TALVO_STATUS_OK;
}

// Copies one chunk's frames out of the spectrogram, which is stored bin-major (row b holds all F
// frames). The output is frame-major: frames_per_chunk rows of M bins each. For example, chunk 1
// with 3000 frames per chunk reads frames 3000 through 5999.
void chunk_frames(const std::vector<float>& mel, int32_t n_mels, int32_t n_frames, int32_t chunk,
                  int32_t frames_per_chunk, float* out) {
    const size_t M = static_cast<size_t>(n_mels), F = static_cast<size_t>(n_frames);
    const size_t f0 = static_cast<size_t>(chunk) * static_cast<size_t>(frames_per_chunk);
    for (size_t f = 0; f < static_cast<size_t>(frames_per_chunk); ++f) {
        for (size_t b = 0; b < M; ++b) out[f * M + b] = mel[b * F + f0 + f];
    }
}

// Produces V = tokens_per_chunk × n_chunks audio embeddings of the decoder width, in s.audio_embd.
// It runs the encoder and projector once per 30-second-style chunk, each with its own graph. V is
// set only after the spectrogram succeeds.
talvo_status encode_audio(VoxtralSession& s, const VoxtralModel& m, const float* samples,
                          int n_samples, bool dumps, int32_t& V) {
    const Hparams& hp = m.hparams;
    V = 0;
    // 1. Padded spectrogram.
    const int64_t t0 = ggml_time_us();
    int32_t n_frames = 0, n_chunks = 0;
    talvo_status st =
        padded_spectrogram(m, samples, n_samples, s.n_threads, s.mel, n_frames, n_chunks);
    if (st != TALVO_STATUS_OK) return st;
    s.mel_us = ggml_time_us() - t0;
    // Gives the same layout padded_spectrogram just validated, because both are computed from
    // n_samples.
    const Geometry geo = geometry(hp, n_samples);
    V = static_cast<int32_t>(geo.n_audio);
    const int32_t fpc = static_cast<int32_t>(geo.frames_per_chunk);
    const int32_t n_mels = hp.num_mel_bins;
    if (dumps) {
        const int64_t shape[2] = {n_mels, n_frames};
        dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                      "frontend.mel.norm");
    }

    // 2. Encoder, one chunk per graph.
    const size_t H = static_cast<size_t>(hp.dec_hidden);
    s.audio_embd.assign(static_cast<size_t>(V) * H, 0.0f);
    // The scheduler is sized for the prefill graph so it can be reused by the prefill stage.
    st = ensure_scheduler(s.sched, m.backends.backends, kPrefillGraphSize,
                          "voxtral run: ggml_backend_sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    std::vector<float> frames(static_cast<size_t>(fpc) * n_mels);
    const int64_t enc0 = ggml_time_us();
    for (int32_t j = 0; j < n_chunks; ++j) {
        // An abort is checked only between chunks, so a request takes effect after the current
        // chunk finishes.
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        st = replace_graph_context(s.graph_ctx, kEncoderGraphSize,
                                   "voxtral run: ggml_init (encoder) failed — out of memory.");
        if (st != TALVO_STATUS_OK) return st;
        const EncoderGraph g =
            build_encoder_graph(s.graph_ctx, m.weights, hp, fpc, s.encoder_flash);
        if (g.graph == nullptr || g.output == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
            log_printf(TALVO_LOG_ERROR,
                       "voxtral run: encoder graph allocation failed — out of memory.");
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
        chunk_frames(s.mel, n_mels, n_frames, j, fpc, frames.data());
        upload_input(g.mel_in, frames.data(), frames.size() * sizeof(float));
        set_backend_threads(s.sched, s.n_threads);
        const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
        if (cs != GGML_STATUS_SUCCESS) {
            log_printf(TALVO_LOG_ERROR, "voxtral run: encoder compute failed (%d)",
                       static_cast<int>(cs));
            return TALVO_STATUS_BACKEND_ERROR;
        }
        // Intermediate tensors are dumped for the first chunk only.
        if (j == 0 && dumps) {
            for (size_t il = 0; il < g.layers.size(); ++il) {
                char name[64];
                std::snprintf(name, sizeof name, "enc.block.%zu.out", il);
                dump_graph_tensor(name, g.layers[il], "enc.block");
            }
            dump_graph_tensor("enc.out", g.enc_out, "enc");
            dump_graph_tensor("proj.out", g.proj_out, "proj");
        }
        const size_t per = static_cast<size_t>(geo.tokens_per_chunk) * H;
        // A graph whose output does not hold exactly tokens_per_chunk rows would write past or
        // short of chunk j's slot.
        if (static_cast<size_t>(ggml_nelements(g.output)) != per)
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_tensor_get(g.output, s.audio_embd.data() + static_cast<size_t>(j) * per, 0,
                                per * sizeof(float));
    }
    s.encode_us = ggml_time_us() - enc0;

    return TALVO_STATUS_OK;
}

// Runs one utterance end to end: spectrogram and encoder, prompt, budgets and KV sizing, prefill,
// then greedy steps. It stores the decoded text as a single segment. The descriptor check
// guarantees the casts below refer to this family's types.
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples < 1)
        return TALVO_STATUS_INVALID_ARGUMENT;
    const talvo_model* base = session->model;
    if (base == nullptr || base->descriptor != &kArchDescriptor)
        return TALVO_STATUS_INVALID_ARGUMENT;
    const VoxtralModel& m = *static_cast<const VoxtralModel*>(base);
    VoxtralSession& s = *static_cast<VoxtralSession*>(session);
    if (m.backends.backends.empty()) return TALVO_STATUS_INVALID_ARGUMENT;
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    const Hparams& hp = m.hparams;
    const bool dumps = dump_enabled();
    std::string instruction;
    const bool instruct = instruction_text(params, instruction);
    if (m.frontend == nullptr) {
        log_printf(TALVO_LOG_ERROR, "voxtral run: model has no MelFrontend");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }

    // 1-2. Padded spectrogram and encoder.
    int32_t V = 0;
    talvo_status st = encode_audio(s, m, samples, n_samples, dumps, V);
    if (st != TALVO_STATUS_OK) return st;

    // 3. Prompt and budgets.
    std::vector<int32_t> prompt;
    int32_t audio_start = 0, suffix = 0;
    if (instruct) {
        st = build_instruct_prompt(m, instruction, V, prompt, audio_start, suffix);
    } else {
        st = build_recognition_prompt(m, params != nullptr ? params->language : nullptr, V, prompt,
                                      audio_start, suffix);
    }
    if (st != TALVO_STATUS_OK) return st;
    // limit is the usable context, taken from the session's n_ctx and the model's max_positions.
    const int32_t limit = causal_lm::effective_context(s.n_ctx, hp.max_positions);
    const int64_t T64 = static_cast<int64_t>(prompt.size());
    // Requires room for the prompt plus kOutputReserve generated tokens. Otherwise the error tells
    // the caller how much context was needed.
    if (T64 + kOutputReserve > limit) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral run: input too long — %d audio tokens + %d prompt exceed the %d-token "
                   "context (need %lld incl. generation reserve). Shorten the audio (see "
                   "talvo_capabilities.max_audio_ms) or split it into segments.",
                   V, static_cast<int>(T64 - V), limit,
                   static_cast<long long>(T64 + kOutputReserve));
        return TALVO_STATUS_AUDIO_TOO_LONG;
    }
    const int32_t T_prompt = static_cast<int32_t>(T64);
    // Uses at least the larger of V and kOutputReserve, but never more than the room left. For
    // example, V 375, T 380 and limit 4096 give min(375, 3716) = 375 when kOutputReserve is
    // smaller.
    const int32_t B0 = std::max(0, std::min(std::max(V, kOutputReserve), limit - T_prompt));
    // Instruction tasks may generate until the context is full. Transcription is held to B0. The
    // budget counts every token in out, including the first one taken from the prefill logits.
    const int32_t budget =
        params != nullptr && params->task == TALVO_TASK_INSTRUCT ? limit - T_prompt : B0;
    // The KV cache is sized for the prompt plus B0, even when an instruction budget is larger. The
    // step loop grows the cache if decoding goes further.
    const int32_t needed = causal_lm::kv_capacity(int64_t{T_prompt} + B0, limit);
    if (!causal_lm::prepare_kv(s.kv, m.backends.primary, needed, hp.dec_head_dim, hp.dec_n_kv_heads,
                               hp.dec_n_layers, s.kv_type)) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral run: KV cache allocation failed (grow to n_ctx=%d) — out of memory. "
                   "Lower talvo_session_params.n_ctx or shorten the audio.",
                   needed);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    const int64_t dec0 = ggml_time_us();

    // 4. Prefill.
    std::vector<float> logits;
    const int32_t chunk = causal_lm::prefill_chunk_len();
    // Uses chunked prefill only when the prompt is longer than one prefill chunk. Otherwise a
    // single graph handles the whole prompt and can expose every intermediate tensor for dumps.
    if (chunk < T_prompt) {
        if (dumps) {
            log_printf(TALVO_LOG_WARN,
                       "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk — only "
                       "dec.logits_raw is dumped (per-chunk hidden states have no single-shot "
                       "counterpart)",
                       T_prompt, chunk);
        }
        st = prefill_chunked(s, m, prompt, audio_start, V, chunk, logits);
        if (st != TALVO_STATUS_OK) return st;
    } else {
        st = replace_graph_context(s.graph_ctx, kPrefillGraphSize,
                                   "voxtral run: ggml_init (prefill) failed — out of memory.");
        if (st != TALVO_STATUS_OK) return st;
        // Bit 0 carries the flash-attention choice. Bit 8 is set only when dumps are off.
        const int32_t flags = (s.decoder_flash ? 1 : 0) | (dumps ? 0 : 1 << 8);
        const PrefillGraph g = build_prefill_graph(s.graph_ctx, m.weights, hp, s.kv, T_prompt, V,
                                                   audio_start, suffix, flags);
        if (g.graph == nullptr || g.logits == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
            log_printf(TALVO_LOG_ERROR,
                       "voxtral run: prefill graph allocation failed — out of memory. Lower "
                       "talvo_session_params.n_ctx or shorten the audio.");
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
        std::vector<int32_t> positions(static_cast<size_t>(T_prompt));
        std::iota(positions.begin(), positions.end(), 0);
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(T_prompt) * T_prompt);
        causal_lm::prefill_mask(mask.data(), T_prompt, T_prompt, 0);
        upload_input(g.ids_in, prompt.data(), prompt.size() * sizeof(int32_t));
        upload_input(g.audio_in, s.audio_embd.data(), s.audio_embd.size() * sizeof(float));
        upload_input(g.pos_in, positions.data(), positions.size() * sizeof(int32_t));
        upload_mask_f16(g.mask_in, mask);
        set_backend_threads(s.sched, s.n_threads);
        const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
        if (cs != GGML_STATUS_SUCCESS) {
            log_printf(TALVO_LOG_ERROR, "voxtral run: prefill compute failed (%d)",
                       static_cast<int>(cs));
            return TALVO_STATUS_BACKEND_ERROR;
        }
        s.kv.n_filled = s.kv.n_pos = T_prompt;
        if (dumps) {
            dump_graph_tensor("dec.token_emb", g.token_emb);
            dump_graph_tensor("dec.audio_injected", g.injected);
            dump_graph_tensor("dec.block.0.out", g.block0, "dec.block.0");
            if (g.block_mid != nullptr)
                dump_graph_tensor(ggml_get_name(g.block_mid), g.block_mid, "dec.block.mid");
            if (g.block_last != nullptr)
                dump_graph_tensor(ggml_get_name(g.block_last), g.block_last, "dec.block.last");
            dump_graph_tensor("dec.out_before_head", g.before_head);
            dump_graph_tensor("dec.logits_raw", g.logits_raw);
        }
        logits.resize(static_cast<size_t>(ggml_nelements(g.logits)));
        ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
    }

    // 5. Steps; the KV width doubles when the output outruns it.
    std::vector<int32_t> out;
    // The first output token is the argmax of the prefill logits. A logits vector with fewer than
    // 2 entries yields 0.
    out.push_back(
        logits.size() < 2 ? 0 : argmax_first(logits.data(), static_cast<int64_t>(logits.size())));
    bool repetition = false;
    if (out.back() != hp.eos_id) {
        // Picks the step graph's starting width by doubling from 1024 until it covers prompt plus
        // B0. For example, 755 gives 1024 and 2100 gives 4096. The width is capped by the
        // allocated KV size.
        int64_t width = 1024;
        while (width < int64_t{T_prompt} + B0) width *= 2;
        StepSlot slot{&s, {}, &m, static_cast<int32_t>(std::min<int64_t>(width, s.kv.n_ctx))};
        st = prepare_step_graph(slot);
        if (st != TALVO_STATUS_OK) return st;
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(slot.n_kv),
                                      ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
        const StepThreads one_thread(s.sched, s.n_threads);
        // k is the position where the last output token is fed. The loop runs until out reaches
        // budget, an EOS, the repetition guard fires, or the width can no longer grow.
        for (int32_t k = T_prompt; static_cast<int32_t>(out.size()) < budget;) {
            if (s.abort_requested()) return TALVO_STATUS_ABORTED;
            // When k reaches the graph width, the width doubles up to limit, the KV cache grows if
            // it is smaller, and the step graph is rebuilt. The added mask entries start at -inf.
            // At limit the loop stops, and finish_decode reports the truncation.
            if (k >= slot.n_kv) {
                if (slot.n_kv >= limit) break;
                const int32_t count =
                    static_cast<int32_t>(std::min<int64_t>(limit, 2 * int64_t{slot.n_kv}));
                if (s.kv.n_ctx < count) {
                    const int32_t grown = causal_lm::kv_capacity(count, limit);
                    if (!causal_lm::kv_grow(s.kv, m.backends.primary, grown, hp.dec_head_dim,
                                            hp.dec_n_kv_heads, hp.dec_n_layers)) {
                        log_printf(TALVO_LOG_ERROR,
                                   "voxtral run: KV cache growth to %d positions failed — out of "
                                   "memory. Lower talvo_session_params.n_ctx.",
                                   count);
                        return TALVO_STATUS_OUT_OF_MEMORY;
                    }
                }
                slot.n_kv = std::min(count, s.kv.n_ctx);
                st = prepare_step_graph(slot);
                if (st != TALVO_STATUS_OK) return st;
                mask.resize(static_cast<size_t>(slot.n_kv),
                            ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
            }
            const int32_t token = out.back();
            const int64_t row = k;
            // The mask stays in place between steps. Only the entries for step k are changed
            // before each upload.
            causal_lm::open_step_mask(mask, k, T_prompt);
            upload_input(slot.graph.id_in, &token, sizeof token);
            upload_input(slot.graph.pos_in, &k, sizeof k);
            upload_input(slot.graph.row_in, &row, sizeof row);
            upload_mask_f16(slot.graph.mask_in, mask);
            const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, slot.graph.graph);
            if (cs != GGML_STATUS_SUCCESS) {
                log_printf(TALVO_LOG_ERROR, "voxtral run: step compute failed (%d)",
                           static_cast<int>(cs));
                return TALVO_STATUS_BACKEND_ERROR;
            }
            if (dumps && k == T_prompt + 7) {
                dump_graph_tensor("dec.logits_raw.gen8", slot.graph.logits, "dec.step");
            }
            int32_t next = 0;
            // The step graph computes the argmax on the backend, so only a single int32 is read
            // back each step.
            ggml_backend_tensor_get(slot.graph.argmax, &next, 0, sizeof next);
            out.push_back(next);
            s.kv.n_filled = s.kv.n_pos = k + 2;
            if (next == hp.eos_id) break;
            if (repetition_guard(out, kRunTag, TALVO_LOG_WARN)) {
                repetition = true;
                break;
            }
            ++k;
        }
    }
    s.decode_us = ggml_time_us() - dec0;
    // finish_decode records the end state, including repetition and a budget reached before EOS.
    // The returned status is then derived from those flags.
    causal_lm::finish_decode(&s, out, hp.eos_id, repetition,
                             "voxtral run: output truncated at %d tokens — decode reached the "
                             "generation budget before end-of-stream; the transcript may be "
                             "incomplete.",
                             kRunTag);
    const std::string raw = m.tok.decode(out.data(), static_cast<int32_t>(out.size()));
    // Stores the whitespace-trimmed text alongside the raw decode, covering the whole input
    // duration at the front end's sample rate.
    causal_lm::store_single_segment(&s, trim_whitespace(raw), raw, n_samples,
                                    hp.frontend.sample_rate);
    return causal_lm::status_from_flags(&s);
}

}  // namespace talvo::voxtral
