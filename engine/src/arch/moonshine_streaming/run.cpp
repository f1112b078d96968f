// moonshine_streaming recognition: one encoder pass over the padded recording,
// the adapter, the cross keys and values, then greedy per-token decoding with
// a budget from the audio length. Batches decode together on GPU-class devices.
#include "arch/moonshine_streaming/run.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/graphs.h"
#include "backend.h"
#include "batch.h"
#include "dump.h"
#include "env.h"
#include "ggml-backend.h"
#include "graph/compute.h"
#include "graph/decode.h"
#include "graph/ops.h"
#include "graph/rotary_batch.h"
#include "log.h"
#include "parallel.h"

namespace talvo::moonshine_streaming {
namespace {

// Byte sizes of the per-stage graph contexts passed to reset_compute_ctx or reuse_context; tensor
// data is placed later by the scheduler's graph allocation.
constexpr size_t kEncoderContextBytes = 16777216;
constexpr size_t kAdapterContextBytes = 4194304;
constexpr size_t kCrossContextBytes = 4194304;
constexpr size_t kDecodeOneContextBytes = 4194304;
constexpr size_t kBatchCrossContextBytes = 8388608;
constexpr size_t kBatchStepContextBytes = 16777216;
// Node capacity of the session scheduler, shared by every graph built in this family.
constexpr size_t kSchedulerNodes = 16384;
// Upper bound on decoder positions in batched mode; the batched cache and each item's budget use
// min(P, 2048).
constexpr int32_t kBatchPositionCap = 2048;

// kv_type 2 selects half-precision caches; every other value gives F32.
ggml_type cache_type(const talvo_session& s) {
    return s.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
}

// A context of the same size is cleared and kept (one per decoder pass otherwise).
bool reuse_context(MoonshineStreamingSession& s, size_t bytes) {
    // ggml_reset drops the previous pass's tensors, so nothing built in the old graph may be used
    // after this call; a different size goes through reset_compute_ctx, which frees and recreates
    // the context.
    if (s.graph_ctx != nullptr && ggml_get_mem_size(s.graph_ctx) == bytes) {
        ggml_reset(s.graph_ctx);
        return true;
    }
    return reset_compute_ctx(&s, bytes);
}

// Writes the encoder's intermediate tensors under their dump names, including block outputs only
// for blocks that dump_block_selected accepts; it must run after the graph is computed, as
// encode_window does.
void dump_encoder(const EncoderGraph& g, int n_layers) {
    dump_graph_tensor("enc.audio.in", g.audio_in, "encoder.audio.in");
    dump_graph_tensor("enc.embedder.cmvn.out", g.cmvn_out, "encoder.embedder.cmvn");
    dump_graph_tensor("enc.embedder.comp.out", g.comp_out, "encoder.embedder.comp");
    dump_graph_tensor("enc.embedder.linear.out", g.linear_out, "encoder.embedder.linear");
    dump_graph_tensor("enc.embedder.conv1.out", g.conv1_out, "encoder.embedder.conv1");
    dump_graph_tensor("enc.embedder.conv2.out", g.conv2_out, "encoder.embedder.conv2");
    char name[64], stage[64];
    for (size_t i = 0; i < g.block_out.size(); ++i) {
        if (!dump_block_selected(static_cast<int>(i), n_layers)) continue;
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        std::snprintf(stage, sizeof stage, "encoder.block%zu.out", i);
        dump_graph_tensor(name, g.block_out[i], stage);
    }
    dump_graph_tensor("enc.final", g.final, "encoder.final");
}

// Dumps the first decoder pass: the embeddings, the selected block outputs, the hidden state
// before the head and both logit tensors.
void dump_first_pass(const DecoderGraph& g, int n_layers) {
    dump_graph_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_graph_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    char name[64], stage[64];
    for (size_t i = 0; i < g.blocks.size(); ++i) {
        if (!dump_block_selected(static_cast<int>(i), n_layers)) continue;
        std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
        std::snprintf(stage, sizeof stage, "decoder.block%zu.out", i);
        dump_graph_tensor(name, g.blocks[i], stage);
    }
    dump_graph_tensor("dec.out_before_head", g.before_head, "decoder.output_before_head");
    dump_graph_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_graph_tensor("dec.logits", g.logits, "decoder.logits");
}

// Raw text as decoded, text without one leading space, one segment.
void fill_text(const Tokenizer& tok, const std::vector<int32_t>& ids, std::string& raw,
               std::string& text, std::vector<SegmentEntry>& segments) {
    // One call decodes the whole id list. Example: raw " hello" gives text "hello", raw "hello"
    // stays unchanged, and an empty raw stays empty.
    raw = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    text = !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw;
    SegmentEntry seg;
    seg.text = text;
    // The single segment counts every id, so n_tokens equals ids.size().
    seg.n_tokens = static_cast<int32_t>(ids.size());
    segments.push_back(std::move(seg));
}

// Encoder frames of n input samples after padding to whole frames.
int64_t frames_of(int64_t n, int L) { return encoder_frames((n + L - 1) / L); }

// Logs the frame count against the limit and returns AUDIO_TOO_LONG; callers check this before any
// encoding, so no graph is built for such input.
talvo_status input_too_long(int64_t T_enc, int P) {
    log_printf(TALVO_LOG_ERROR,
               "moonshine_streaming run: input too long — %lld encoder frames exceed the %d the "
               "model supports",
               static_cast<long long>(T_enc), P);
    return TALVO_STATUS_AUDIO_TOO_LONG;
}

// Cross keys and values of the whole adapted input into the session's cache.
talvo_status fill_cross(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                        const std::vector<float>& adapted, int T_enc) {
    // Needs ensure_kv_cache first, because the graph writes into s.kv sized for T_enc frames;
    // adapted holds dec_d_model values per frame as the adapter produced them.
    if (!reset_compute_ctx(&s, kCrossContextBytes)) {
        return log_error_status(
            TALVO_STATUS_OUT_OF_MEMORY,
            "moonshine_streaming decode: compute context allocation failed (cross_kv) — "
            "out of memory.");
    }
    const CrossKvGraph g = build_cross_kv_graph(s.graph_ctx, m.weights, m.hparams, s.kv, T_enc);
    if (g.graph == nullptr || g.encoder_out == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    // s.sched must already exist: run reaches this only after encode_window and adapter, and both
    // of them call ensure_session_scheduler.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return log_error_status(
            TALVO_STATUS_OUT_OF_MEMORY,
            "moonshine_streaming decode: cross_kv graph allocation failed — out of "
            "memory.");
    }
    ggml_backend_tensor_set(g.encoder_out, adapted.data(), 0, adapted.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return log_error_status(TALVO_STATUS_BACKEND_ERROR,
                                "moonshine_streaming decode: cross_kv compute failed");
    }
    // decode refuses to start until this flag is set, so the cross cache is always filled before
    // any token pass.
    s.kv.cross_ready = 1;
    return TALVO_STATUS_OK;
}

}  // namespace

// Both out-pointers are written only when the model belongs to this architecture; the last check
// also requires at least one backend, and on that false return s and m are already set.
bool resolve_session(talvo_session* session, MoonshineStreamingSession*& s,
                     const MoonshineStreamingModel*& m) {
    if (session == nullptr || session->model == nullptr ||
        session->model->descriptor != &kArchDescriptor) {
        return false;
    }
    s = static_cast<MoonshineStreamingSession*>(session);
    m = static_cast<const MoonshineStreamingModel*>(session->model);
    return !m->backend.backends.empty();
}

talvo_status ensure_session_scheduler(MoonshineStreamingSession& s,
                                      const MoonshineStreamingModel& m) {
    // Delegates to the shared helper with this family's node capacity.
    return ensure_scheduler(s.sched, m.backend.backends, kSchedulerNodes,
                            "moonshine_streaming: ggml_backend_sched_new failed");
}

std::vector<float> pad_to_frames(const float* samples, int n, int L) {
    // A negative n copies nothing. Example: n = 1000 with L = 320 leaves 40 samples in the last
    // frame, so 280 zeros are appended to reach 1280.
    std::vector<float> out(samples, samples + std::max(n, 0));
    if (L > 0 && n > 0 && n % L != 0) out.resize(out.size() + static_cast<size_t>(L - n % L), 0.0f);
    return out;
}

bool reset_compute_ctx(talvo_session* session, size_t bytes) {
    if (session == nullptr) return false;
    // The old context is freed before the new one is made, so any tensor or graph built in it is
    // invalid afterwards; on allocation failure graph_ctx is null.
    if (session->graph_ctx != nullptr) ggml_free(session->graph_ctx);
    session->graph_ctx = new_tensor_context(bytes);
    return session->graph_ctx != nullptr;
}

talvo_status encode_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                           const float* samples, int n, bool dump, std::vector<float>& out,
                           int32_t& T_enc) {
    const Hparams& hp = m.hparams;
    // The sample count must already be whole frames; run pads to frame_len multiples and
    // encode_slice cuts slices in frame_samples units before calling.
    if (samples == nullptr || n <= 0 || hp.frame_len < 1 || n % hp.frame_len != 0) {
        log_printf(TALVO_LOG_ERROR,
                   "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n,
                   hp.frame_len);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    // Timing covers graph build, upload, compute and readback, and is added to encode_us.
    const int64_t t0 = ggml_time_us();
    if (!reset_compute_ctx(&s, kEncoderContextBytes)) {
        return log_error_status(
            TALVO_STATUS_OUT_OF_MEMORY,
            "moonshine_streaming encode_window: compute context allocation failed — out "
            "of memory.");
    }
    // The graph is built for exactly n samples; g.T_enc is the frame count it produces from them.
    const EncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, hp, n, s.flash_enc);
    if (g.audio_in == nullptr || g.final == nullptr || g.graph == nullptr) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    talvo_status st = ensure_session_scheduler(s, m);
    if (st != TALVO_STATUS_OK) return st;
    // Each stage repeats the same order: reset, then alloc, then set inputs, then compute. Inputs
    // can be written only after allocation has given the tensors buffers.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return log_error_status(
            TALVO_STATUS_OUT_OF_MEMORY,
            "moonshine_streaming encode_window: encoder graph allocation failed — out of "
            "memory.");
    }
    ggml_backend_tensor_set(g.audio_in, samples, 0, static_cast<size_t>(n) * sizeof(float));
    std::vector<float> mask;
    // There is one mask per window pattern, filled from consecutive pairs of sliding_windows
    // entries: mask i uses entries 2i and 2i+1 over T_enc frames.
    for (size_t i = 0; i < g.window_masks.size(); ++i) {
        fill_window_mask(g.T_enc, hp.sliding_windows[2 * i], hp.sliding_windows[2 * i + 1], mask);
        ggml_backend_tensor_set(g.window_masks[i], mask.data(), 0, mask.size() * sizeof(float));
    }
    // Applies the session's thread count to the scheduler's backends before the encoder compute.
    set_backend_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return log_error_status(TALVO_STATUS_BACKEND_ERROR,
                                "moonshine_streaming encode_window: encoder compute failed");
    }
    if (dump) dump_encoder(g, hp.enc_n_layers);
    // out receives every element of the final tensor, enc_d_model values per frame, frame after
    // frame.
    out.resize(static_cast<size_t>(ggml_nelements(g.final)));
    ggml_backend_tensor_get(g.final, out.data(), 0, out.size() * sizeof(float));
    T_enc = g.T_enc;
    s.encode_us += ggml_time_us() - t0;
    return TALVO_STATUS_OK;
}

talvo_status adapter(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                     const float* frames, int T, int first, bool dump, std::vector<float>& out) {
    // Abort is checked before any work; the batch path treats this ABORTED as fatal for the whole
    // batch.
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    if (T < 1 || frames == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const int64_t t0 = ggml_time_us();
    talvo_status st = ensure_session_scheduler(s, m);
    if (st != TALVO_STATUS_OK) return st;
    if (!reset_compute_ctx(&s, kAdapterContextBytes)) {
        return log_error_status(
            TALVO_STATUS_OUT_OF_MEMORY,
            "moonshine_streaming adapter: compute context allocation failed — out of "
            "memory.");
    }
    const AdapterGraph g = build_adapter_graph(s.graph_ctx, m.weights, m.hparams, T);
    if (g.graph == nullptr || g.out == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return log_error_status(
            TALVO_STATUS_OUT_OF_MEMORY,
            "moonshine_streaming adapter: graph allocation failed — out of memory.");
    }
    const size_t d = static_cast<size_t>(m.hparams.enc_d_model);
    // Copies enc_d_model values per frame, so frames must hold T full frames.
    ggml_backend_tensor_set(g.encoder_in, frames, 0, d * static_cast<size_t>(T) * sizeof(float));
    // Position ids run upward from first, so a slice of a stream keeps absolute positions.
    // Example: first = 5, T = 3 uploads 5, 6, 7; run passes 0.
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = first + i;
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return log_error_status(TALVO_STATUS_BACKEND_ERROR,
                                "moonshine_streaming adapter: compute failed");
    }
    if (dump) {
        dump_graph_tensor("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
        dump_graph_tensor("adapter.out", g.out, "adapter.out");
    }
    out.resize(static_cast<size_t>(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    // Adapter time is counted as decode time, not encode time.
    s.decode_us += ggml_time_us() - t0;
    return TALVO_STATUS_OK;
}

talvo_status ensure_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                             int T) {
    // With the same cross capacity the allocation is kept and only the counters reset. The stored
    // values are not cleared, and cross_ready = 0 makes decode refuse to run until the cross cache
    // is refilled.
    if (s.kv.buffer != nullptr && s.kv.t_enc == T) {
        s.kv.n_past = s.kv.n_kv = 0;
        s.kv.cross_ready = 0;
        return TALVO_STATUS_OK;
    }
    // Otherwise the cache is freed and reallocated on the primary backend, with P self positions,
    // T cross frames and dec_n_layers layers.
    moonshine_streaming::kv_cache_free(s.kv);
    const Hparams& hp = m.hparams;
    if (!kv_cache_init(s.kv, m.backend.primary, hp.max_position_embeddings, T, hp.dec_d_model,
                       hp.dec_n_layers, cache_type(s))) {
        return log_error_status(TALVO_STATUS_OUT_OF_MEMORY,
                                "moonshine_streaming: KV cache allocation failed — out of memory.");
    }
    return TALVO_STATUS_OK;
}

talvo_status decode_one(DecodeState& d, int32_t n_past, int32_t token, bool first,
                        const char* dump_name, int32_t& next) {
    MoonshineStreamingSession& s = *d.session;
    const MoonshineStreamingModel& m = *d.model;
    // The per-token context is reused when its size matches, so within a decode only the first
    // pass allocates one.
    if (!reuse_context(s, kDecodeOneContextBytes)) {
        return log_error_status(
            TALVO_STATUS_OUT_OF_MEMORY,
            "moonshine_streaming decode: compute context allocation failed (step) — out "
            "of memory.");
    }
    // Each pass handles one token at position n_past; the !first flag goes to the builder, so the
    // first pass builds a different graph from later ones.
    const DecoderGraph g = build_decoder_kv_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 1,
                                                  n_past, d.T_enc, !first, s.flash_dec);
    if (g.graph == nullptr || g.final == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return log_error_status(
            TALVO_STATUS_OUT_OF_MEMORY,
            "moonshine_streaming decode: step graph allocation failed — out of memory.");
    }
    // Token and position are uploaded as single int32 values.
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof n_past);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR,
                   "moonshine_streaming decode: decoder compute failed (n_past=%d)", n_past);
        return TALVO_STATUS_BACKEND_ERROR;
    }
    if (d.dump && first) {
        dump_first_pass(g, m.hparams.dec_n_layers);
    } else if (d.dump && dump_name != nullptr) {
        dump_graph_tensor(dump_name, g.logits_raw, "decoder.logits_raw.gen");
    }
    // When the graph provides an argmax tensor, only one int32 is read back. Otherwise the last
    // row of the final tensor, at offset (ne[1] - 1) * nb[1], is copied and argmax_first picks the
    // index on the host.
    if (g.argmax != nullptr) {
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    } else {
        const int64_t V = g.final->ne[0];
        std::vector<float> row(static_cast<size_t>(V));
        ggml_backend_tensor_get(g.final, row.data(),
                                static_cast<size_t>(g.final->ne[1] - 1) * g.final->nb[1],
                                row.size() * sizeof(float));
        next = argmax_first(row.data(), V);
    }
    // The cache counters and the state both advance to n_past + 1; after the start pass at 0, the
    // next token goes to position 1.
    s.kv.n_past = s.kv.n_kv = n_past + 1;
    d.n_past = n_past + 1;
    return TALVO_STATUS_OK;
}

talvo_status decode(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T_enc,
                    bool dump, bool quiet) {
    // Requires fill_cross or cross_kv_commit to have set cross_ready; otherwise returns
    // INVALID_ARGUMENT.
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    if (T_enc < 1 || s.kv.cross_ready == 0) return TALVO_STATUS_INVALID_ARGUMENT;
    talvo_status st = ensure_session_scheduler(s, m);
    if (st != TALVO_STATUS_OK) return st;
    const int64_t t0 = ggml_time_us();
    // The stop flags are reset on each decode, so a stream commit reports only its own pass.
    s.hit_limit = 0;
    s.repetition = 0;
    const int level = quiet ? TALVO_LOG_DEBUG : TALVO_LOG_WARN;
    const Hparams& hp = m.hparams;
    const int32_t P = hp.max_position_embeddings;
    // The token budget grows with T_enc * frame_len. Example: T_enc = 100 and frame_len = 320 give
    // 32000 * 13 / 8000 = 52, plus 24 = 76. The product is taken in 64 bits so that large inputs
    // do not overflow.
    const uint64_t budget =
        static_cast<uint64_t>(T_enc) * static_cast<uint64_t>(hp.frame_len) * 13u / 8000u + 24u;
    // A budget at or above P falls back to P. B is both the position limit and the token limit.
    const int32_t B =
        budget < 1 || budget >= static_cast<uint64_t>(P) ? P : static_cast<int32_t>(budget);

    DecodeState d;
    d.session = &s;
    d.model = &m;
    d.T_enc = T_enc;
    d.dump = dump;
    std::vector<int32_t> ids;
    bool budget_stop = false;
    {
        // Per-token graphs run on the calling thread alone.
        const StepThreads one_thread(s.sched, s.n_threads);
        int32_t last = -1;
        // The start token at position 0 yields the first output token; an immediate end-of-stream
        // leaves ids empty.
        st = decode_one(d, 0, hp.decoder_start_token_id, true, nullptr, last);
        if (st != TALVO_STATUS_OK) return st;
        if (last != hp.eos_token_id) ids.push_back(last);
        while (last != hp.eos_token_id) {
            // Each loop pass adds at most one token, so ids can reach B tokens. With B = 76 the
            // last pass runs at position 75 and n_past becomes 76.
            if (d.n_past >= B) {
                budget_stop = true;
                break;
            }
            if (s.abort_requested()) return TALVO_STATUS_ABORTED;
            const int32_t n_past = d.n_past;
            // When dumping is on, the raw logits at position 20 are dumped under a fixed name.
            st = decode_one(d, n_past, last, false, n_past == 20 ? "dec.logits_raw.gen20" : nullptr,
                            last);
            if (st != TALVO_STATUS_OK) return st;
            if (last == hp.eos_token_id) break;
            ids.push_back(last);
            // A detected repetition ends the decode and also counts as a limit hit, with
            // repetition flagged so callers can tell the two apart.
            if (repetition_guard(ids, "moonshine_streaming run", level)) {
                s.hit_limit = 1;
                s.repetition = 1;
                break;
            }
        }
    }
    if (budget_stop) {
        s.hit_limit = 1;
        log_printf(level,
                   "moonshine run: output truncated at %d tokens — decode reached the %s (%d) "
                   "before end-of-stream; the transcript may be incomplete. See "
                   "talvo_capabilities.max_audio_ms.",
                   static_cast<int>(ids.size()), B < P ? "generation budget" : "position cap", B);
        // A repeating tail is trimmed from ids only on a budget stop, before the result is stored.
        trim_repetition_tail(ids, "moonshine_streaming run", level);
    }
    s.decode_us += ggml_time_us() - t0;
    // An empty id list leaves the session's stored result untouched.
    if (!ids.empty()) {
        s.tokens.clear();
        s.tokens.reserve(ids.size());
        for (int32_t id : ids) {
            TokenEntry t;
            t.id = id;
            // Each token's piece is decoded from that one id by itself.
            t.piece = m.tok.decode(&id, 1);
            s.tokens.push_back(std::move(t));
        }
        s.segments.clear();
        fill_text(m.tok, ids, s.raw_text, s.text, s.segments);
        s.returned_timestamps = 0;
        s.has_result = 1;
    }
    return TALVO_STATUS_OK;
}

talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params*) {
    MoonshineStreamingSession* sp = nullptr;
    const MoonshineStreamingModel* mp = nullptr;
    if (samples == nullptr || n_samples <= 0 || !resolve_session(session, sp, mp)) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    MoonshineStreamingSession& s = *sp;
    const MoonshineStreamingModel& m = *mp;
    const Hparams& hp = m.hparams;
    // reset_result runs before the abort check and before every later failure point.
    reset_result(&s);
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    const bool dump = dump_enabled();
    // Position rows exist for P encoder frames only.
    const int64_t frames = frames_of(n_samples, hp.frame_len);
    // The check uses the unpadded count because frames_of rounds up itself, so no encoder graph is
    // built for input that is too long.
    if (frames > hp.max_position_embeddings) {
        return input_too_long(frames, hp.max_position_embeddings);
    }
    const std::vector<float> pcm = pad_to_frames(samples, n_samples, hp.frame_len);
    std::vector<float> enc, adapted;
    int32_t T_enc = 0;
    talvo_status st =
        encode_window(s, m, pcm.data(), static_cast<int>(pcm.size()), dump, enc, T_enc);
    if (st != TALVO_STATUS_OK) return st;
    if (T_enc <= 0) return TALVO_STATUS_INVALID_ARGUMENT;
    // Adapter positions start at 0 for a whole recording.
    if ((st = adapter(s, m, enc.data(), T_enc, 0, dump, adapted)) != TALVO_STATUS_OK) return st;
    if ((st = ensure_kv_cache(s, m, T_enc)) != TALVO_STATUS_OK) return st;
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    const int64_t t0 = ggml_time_us();
    // Cross projection time is added to decode_us, as the adapter's time is.
    if ((st = fill_cross(s, m, adapted, T_enc)) != TALVO_STATUS_OK) return st;
    s.decode_us += ggml_time_us() - t0;
    if ((st = decode(s, m, T_enc, dump, false)) != TALVO_STATUS_OK) return st;
    // Repetition outranks truncation, because a repetition stop sets both flags; the transcript is
    // stored in both cases.
    if (s.repetition != 0) return TALVO_STATUS_OUTPUT_REPETITION;
    if (s.hit_limit != 0) return TALVO_STATUS_OUTPUT_TRUNCATED;
    return TALVO_STATUS_OK;
}

talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params) {
    // Each item goes through run on the same session, one after another.
    return run_batch_serially(
        session, samples, n_samples, n_items,
        [&](const float* pcm, int count) { return run(session, pcm, count, params); });
}

talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params) {
    MoonshineStreamingSession* sp = nullptr;
    const MoonshineStreamingModel* mp = nullptr;
    if (samples == nullptr || n_samples == nullptr || n_items < 1 ||
        !resolve_session(session, sp, mp)) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    MoonshineStreamingSession& s = *sp;
    const MoonshineStreamingModel& m = *mp;
    const Hparams& hp = m.hparams;
    // CPU-class devices, a single item or active dumping take the serial path instead of the
    // batched decode below.
    if (is_cpu_class_device(m.backend.kind) || n_items == 1 || dump_active()) {
        return run_batch_serial(session, samples, n_samples, n_items, params);
    }
    dump_enabled();
    const size_t n = static_cast<size_t>(n_items);
    const int64_t dd = hp.dec_d_model;
    const int32_t P = hp.max_position_embeddings;
    // Batched positions stop at min(P, 2048): with P = 448 the cap is 448, and with P = 4096 it is
    // 2048.
    const int32_t cap = std::min(P, kBatchPositionCap);

    // Encoded one by one; a failing utterance gets 1 (over P frames: 17).
    std::vector<std::vector<float>> adapted(n);
    std::vector<int32_t> T(n, 0);
    std::vector<uint8_t> encoded(n, 0);
    // Every item starts as INVALID_ARGUMENT, and only a too-long input gets its own status. Null
    // or empty items, and items whose encoder or adapter fails, keep their status and are left out
    // of decoding.
    std::vector<talvo_status> item_status(n, TALVO_STATUS_INVALID_ARGUMENT);
    const int64_t encode_start = ggml_time_us();
    int32_t T_max = 0, n_encoded = 0;
    // The encoder and adapter run one item at a time, each rebuilding its graphs for that item's
    // length.
    for (size_t i = 0; i < n; ++i) {
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        if (samples[i] == nullptr || n_samples[i] <= 0) continue;
        const int64_t frames = frames_of(n_samples[i], hp.frame_len);
        if (frames > P) {
            item_status[i] = input_too_long(frames, P);
            continue;
        }
        const std::vector<float> pcm = pad_to_frames(samples[i], n_samples[i], hp.frame_len);
        std::vector<float> enc;
        if (encode_window(s, m, pcm.data(), static_cast<int>(pcm.size()), false, enc, T[i]) !=
                TALVO_STATUS_OK ||
            T[i] < 1) {
            continue;
        }
        const talvo_status st = adapter(s, m, enc.data(), T[i], 0, false, adapted[i]);
        // An abort from the adapter stops the whole batch; any other adapter error drops only that
        // item.
        if (st == TALVO_STATUS_ABORTED) return st;
        if (st != TALVO_STATUS_OK) continue;
        encoded[i] = 1;
        ++n_encoded;
        // T_max sizes the shared cross cache, and each item's own length stays in T.
        T_max = std::max(T_max, T[i]);
    }
    const int64_t encode_us = ggml_time_us() - encode_start;
    // Stores a record that carries only the item's status, keeping batch_results in item order.
    auto empty_record = [&](size_t i) {
        BatchResult r;
        r.status = item_status[i];
        s.batch_results.push_back(std::move(r));
    };
    // With nothing encoded, the batch still returns OK; each item's failure is recorded only in
    // its own record.
    if (n_encoded == 0) {
        for (size_t i = 0; i < n; ++i) empty_record(i);
        return TALVO_STATUS_OK;
    }

    // The batched cache is kept only when the item count, cross length and position capacity all
    // match, and it is then zeroed, unlike the single-sequence reuse in ensure_kv_cache.
    if (s.kv.buffer != nullptr && s.kv.n_seq == n_items && s.kv.t_enc == T_max &&
        s.kv.n_ctx == cap) {
        ggml_backend_buffer_clear(s.kv.buffer, 0);
        s.kv.n_past = s.kv.n_kv = 0;
        s.kv.cross_ready = 0;
    } else {
        moonshine_streaming::kv_cache_free(s.kv);
        if (!kv_cache_init_batched(s.kv, m.backend.primary, cap, T_max, hp.dec_d_model,
                                   hp.dec_n_layers, n_items, cache_type(s))) {
            return log_error_status(
                TALVO_STATUS_OUT_OF_MEMORY,
                "moonshine_streaming run_batch: batched KV cache allocation failed — out "
                "of memory.");
        }
    }

    const int64_t decode_start = ggml_time_us();
    RotaryBatchRun br;
    br.tag = "moonshine_streaming";
    br.build_cross = [&](ggml_context* ctx) {
        return build_cross_kv_graph_batched(ctx, m.weights, hp, s.kv, T_max, n_items);
    };
    // rebuild_batched_step: the core's loop calls it again whenever the window doubles.
    br.build_step = [&](ggml_context* ctx, int32_t window) {
        return build_step_graph_batched(ctx, m.weights, hp, s.kv, window, T_max, n_items, true);
    };
    br.cross_context_bytes = kBatchCrossContextBytes;
    br.step_context_bytes = kBatchStepContextBytes;
    br.width = dd;
    // The self-attention window starts at 64 positions, or at the largest power of two not above
    // cap when cap is smaller: cap = 48 gives 32.
    br.window = 64;
    if (cap < 64) {
        br.window = 1;
        while (br.window * 2 <= cap) br.window *= 2;
    }
    // The window may double up to cap, and every item's token budget is also cap.
    br.max_window = cap;
    br.budget = cap;
    br.prompt = hp.decoder_start_token_id;
    br.eot = hp.eos_token_id;
    std::vector<std::vector<int32_t>> outputs;
    std::vector<uint8_t> reasons;
    // last_window receives the final window size, which the perf log reports.
    int32_t last_window = br.window;
    const talvo_status st =
        rotary_batch_decode(s, br, adapted, T, encoded, T_max, outputs, reasons, &last_window);
    if (st != TALVO_STATUS_OK) return st;
    s.kv.cross_ready = 1;

    int at_cap = 0;
    for (size_t i = 0; i < n; ++i) {
        // Items that were not encoded, or that stopped at end-of-text, are skipped. Any other stop
        // reason sets hit_limit, and only budget stops are counted for the warning.
        if (!encoded[i] || reasons[i] == STOP_END_OF_TEXT) continue;
        s.hit_limit = 1;
        if (reasons[i] == STOP_BUDGET) ++at_cap;
    }
    if (at_cap > 0) {
        log_printf(TALVO_LOG_WARN,
                   "moonshine run_batch: %d of %d utterances truncated — decode reached the "
                   "position cap (%d) before end-of-stream; those transcripts may be incomplete. "
                   "This model is intended for short utterances. See "
                   "talvo_capabilities.max_audio_ms.",
                   at_cap, n_items, cap);
    }
    const int64_t decode_us = ggml_time_us() - decode_start;
    // Times are split evenly over the encoded items: 90 ms of decode over 3 encoded items gives 30
    // ms each. E is at least 1.
    const int64_t E = std::max<int32_t>(n_encoded, 1);
    for (size_t i = 0; i < n; ++i) {
        if (!encoded[i]) {
            empty_record(i);
            continue;
        }
        BatchResult r;
        fill_text(m.tok, outputs[i], r.raw_text, r.text, r.segments);
        r.returned_timestamps = 0;
        r.has_result = 1;
        // Stop reasons map to statuses: end-of-text gives OK, repetition gives OUTPUT_REPETITION,
        // and any other reason gives OUTPUT_TRUNCATED.
        r.status = reasons[i] == STOP_END_OF_TEXT  ? TALVO_STATUS_OK
                   : reasons[i] == STOP_REPETITION ? TALVO_STATUS_OUTPUT_REPETITION
                                                   : TALVO_STATUS_OUTPUT_TRUNCATED;
        r.mel_us = 0;
        r.encode_us = encode_us / E;
        r.decode_us = decode_us / E;
        s.batch_results.push_back(std::move(r));
    }
    // When TALVO_PERF_DEBUG is set, logs the serial encode time and the batched decode time.
    if (env_flag("TALVO_PERF_DEBUG")) {
        log_printf(TALVO_LOG_DEBUG,
                   "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  "
                   "enc+adapter=%.1fms (serial x%d)  decode=%.1fms (batched)",
                   n_items, T_max, last_window, cap, static_cast<double>(encode_us) / 1000.0,
                   n_items, static_cast<double>(decode_us) / 1000.0);
    }
    // The batch returns OK once decoding has succeeded; per-item outcomes exist only in
    // batch_results.
    return TALVO_STATUS_OK;
}

}  // namespace talvo::moonshine_streaming
