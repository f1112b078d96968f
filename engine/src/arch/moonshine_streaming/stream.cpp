/*
 * Incremental recognition of audio that arrives in pieces. stream_begin derives the frame and
 * chunk sizes from the model's sliding windows. stream_feed appends samples and encodes the frames
 * whose right context is complete through encode_slice, which runs the encoder and adapter over a
 * slice with left context and warmup, appends each layer's cross keys and values on the host, and
 * then drops PCM that no later slice can reach. Once chunk_frames new frames exist,
 * cross_kv_commit uploads every stored cross row into the cache and decodes the whole transcript
 * again, and stable_prefix marks the tokens that stayed the same. stream_finish pads the tail,
 * encodes it without lookahead and runs the final decode.
 */
#include "arch/moonshine_streaming/stream.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/run.h"
#include "dump.h"
#include "ggml-backend.h"
#include "graph/compute.h"
#include "log.h"

namespace talvo::moonshine_streaming {
namespace {

// Graph context sizes for the cross projection stage and the commit stage.
constexpr size_t kProjContextBytes = 8388608;
constexpr size_t kCommitContextBytes = 8388608;
// Audio rate used by every sample-to-time conversion in this file.
constexpr int64_t kSampleRate = 16000;

// The record's chunk_ms (240 without one); 0 or the record's status.
talvo_status read_chunk_ms(const talvo_stream_params* stream, int32_t& chunk_ms) {
    // The extension record is type- and size-checked first. Then -1 keeps the default, anything
    // below -1 is rejected, and 0 or more replaces the default.
    chunk_ms = kDefaultChunkMs;
    const void* ext = stream != nullptr ? stream->extension : nullptr;
    if (ext == nullptr) return TALVO_STATUS_OK;
    const talvo_status st = talvo_ext_check(ext, TALVO_EXT_MOONSHINE_STREAMING_STREAM,
                                            sizeof(talvo_moonshine_streaming_stream_ext));
    if (st != TALVO_STATUS_OK) return st;
    const int32_t v = static_cast<const talvo_moonshine_streaming_stream_ext*>(ext)->chunk_ms;
    if (v <= -2) return TALVO_STATUS_INVALID_ARGUMENT;
    if (v >= 0) chunk_ms = v;
    return TALVO_STATUS_OK;
}

void write_update(const talvo_session& s, uint8_t changed, talvo_stream_update* out) {
    if (out == nullptr) return;
    out->changed = changed;
    out->update_counter = s.stream.revision;
    out->audio_ms = s.stream.received_us / 1000;
    out->decoded_ms = s.stream.decoded_us / 1000;
    // Latency is the received audio that has not yet been decoded, in milliseconds.
    out->latency_ms = (s.stream.received_us - s.stream.decoded_us) / 1000;
}

// Nothing to decode: all received audio counts as finalised.
talvo_status finish_empty(talvo_session& s, talvo_stream_update* out) {
    s.stream.decoded_us = s.stream.received_us;
    ++s.stream.revision;
    write_update(s, 0, out);
    return TALVO_STATUS_OK;
}

}  // namespace

// Validates the session and the extension without changing any state.
talvo_status stream_check(talvo_session* session, const talvo_run_params*,
                          const talvo_stream_params* stream) {
    MoonshineStreamingSession* s = nullptr;
    const MoonshineStreamingModel* m = nullptr;
    if (!resolve_session(session, s, m)) return TALVO_STATUS_INVALID_ARGUMENT;
    int32_t chunk_ms = 0;
    return read_chunk_ms(stream, chunk_ms);
}

talvo_status stream_begin(talvo_session* session, const talvo_run_params*,
                          const talvo_stream_params* stream) {
    MoonshineStreamingSession* sp = nullptr;
    const MoonshineStreamingModel* mp = nullptr;
    if (!resolve_session(session, sp, mp)) return TALVO_STATUS_INVALID_ARGUMENT;
    int32_t chunk_ms = 0;
    const talvo_status st = read_chunk_ms(stream, chunk_ms);
    if (st != TALVO_STATUS_OK) return st;
    MoonshineStreamingSession& s = *sp;
    const Hparams& hp = mp->hparams;
    // A streaming frame spans four frame_len blocks of samples; encode_slice relies on the encoder
    // producing one frame per frame_samples.
    const int64_t frame_samples = 4 * static_cast<int64_t>(hp.frame_len);
    if (frame_samples < 1 || frame_samples > INT_MAX) return TALVO_STATUS_INVALID_ARGUMENT;
    dump_enabled();

    s.pcm.clear();
    s.pcm_start = 0;
    // There is one host list per decoder layer for keys and one for values, each starting empty;
    // cross_kv_proj appends to them.
    s.cross_k.assign(static_cast<size_t>(hp.dec_n_layers), {});
    s.cross_v.assign(static_cast<size_t>(hp.dec_n_layers), {});
    s.frames_done = s.frames_committed = 0;
    s.history.clear();
    // The loader refuses window sums beyond int.
    const WindowReach reach = window_reach(hp.sliding_windows);
    s.left_context = static_cast<int32_t>(reach.left_context);
    s.lookahead = static_cast<int32_t>(reach.lookahead);
    // Each slice is preceded by up to four extra frames that are encoded but not adapted.
    s.warmup_frames = 4;
    s.frame_samples = static_cast<int32_t>(frame_samples);
    const int64_t per_chunk = frame_samples * 1000;
    // Chunk length in frames, rounded up. With frame_len 80 (frame_samples 320), 240 ms gives 240
    // * 16000 / 320000 = 12 frames; 0 ms gives 0, which the clamp raises to 1.
    const int64_t chunk =
        (static_cast<int64_t>(chunk_ms) * kSampleRate + per_chunk - 1) / per_chunk;
    s.chunk_frames = static_cast<int32_t>(std::clamp<int64_t>(chunk, 1, INT_MAX));
    // The decoder cache counters are zeroed and cross_ready is cleared, so no decode runs before
    // the first commit.
    s.kv.n_past = s.kv.n_kv = 0;
    s.kv.cross_ready = 0;
    s.mel_us = s.encode_us = s.decode_us = 0;
    s.samples_received = 0;
    s.stream_begun = true;
    return TALVO_STATUS_OK;
}

talvo_status encode_slice(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int a,
                          int b, int e, int d) {
    // Frames a .. b - 1 are encoded and frames e .. d - 1 are adapted; this requires a <= e < d <=
    // b.
    if (!(e < d) || a < 0 || a > e || d > b) return TALVO_STATUS_INVALID_ARGUMENT;
    const Hparams& hp = m.hparams;
    // Position rows exist for P frames only.
    if (d > hp.max_position_embeddings) {
        log_printf(TALVO_LOG_ERROR,
                   "moonshine_streaming stream: input too long — %d encoder frames exceed the %d "
                   "the model supports",
                   d, hp.max_position_embeddings);
        return TALVO_STATUS_AUDIO_TOO_LONG;
    }
    // Up to warmup_frames frames before a are prepended; at a = 2 only two such frames exist.
    const int w = std::min(s.warmup_frames, a);
    const int64_t fs = s.frame_samples;
    // Example: a = 10, b = 30, e = 14, d = 26 and w = 4 start the samples at frame 6 and encode 24
    // frames, and adaptation begins 8 frames in, at frame 14.
    const int64_t slice_start = fs * (a - w);
    // Trimmed samples are gone, so a slice that reaches before pcm_start cannot be encoded.
    if (slice_start < s.pcm_start) {
        log_printf(TALVO_LOG_ERROR,
                   "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, "
                   "pcm_start=%lld)",
                   static_cast<long long>(slice_start), static_cast<long long>(s.pcm_start));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Every sample up to the end of frame b must already be buffered.
    if (s.pcm_start + static_cast<int64_t>(s.pcm.size()) < fs * b) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int64_t len = fs * (b - a + w);
    if (len <= 0 || len > INT_MAX || len % hp.frame_len != 0) return TALVO_STATUS_INVALID_ARGUMENT;
    std::vector<float> enc, adapted;
    int32_t T = 0;
    talvo_status st = encode_window(s, m, s.pcm.data() + (slice_start - s.pcm_start),
                                    static_cast<int>(len), false, enc, T);
    if (st != TALVO_STATUS_OK) return st;
    const int expected = b - a + w;
    // Any other frame count would misalign the adapter's offset into enc.
    if (T != expected) {
        log_printf(TALVO_LOG_ERROR,
                   "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", T,
                   expected);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t dm = static_cast<size_t>(hp.enc_d_model);
    // Adapter positions start at e, which keeps absolute frame positions across slices.
    st = adapter(s, m, enc.data() + static_cast<size_t>(e - a + w) * dm, d - e, e, false, adapted);
    if (st != TALVO_STATUS_OK) return st;
    if (adapted.size() != static_cast<size_t>(d - e) * static_cast<size_t>(hp.dec_d_model)) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    st = cross_kv_proj(s, m, adapted.data(), d - e);
    if (st != TALVO_STATUS_OK) return st;
    // frames_done advances only after the cross rows are stored, so a failed slice is retried from
    // the same frame on the next feed.
    s.frames_done = d;
    return TALVO_STATUS_OK;
}

talvo_status cross_kv_proj(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                           const float* adapted, int n) {
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    if (n <= 0 || adapted == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const Hparams& hp = m.hparams;
    if (s.cross_k.size() != static_cast<size_t>(hp.dec_n_layers) ||
        s.cross_v.size() != static_cast<size_t>(hp.dec_n_layers)) {
        log_printf(TALVO_LOG_ERROR,
                   "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu "
                   "V=%zu, expected %d)",
                   s.cross_k.size(), s.cross_v.size(), hp.dec_n_layers);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    talvo_status st = ensure_session_scheduler(s, m);
    if (st != TALVO_STATUS_OK) return st;
    if (!reset_compute_ctx(&s, kProjContextBytes)) {
        return log_error_status(
            TALVO_STATUS_OUT_OF_MEMORY,
            "moonshine_streaming cross_kv_proj: compute context allocation failed — out "
            "of memory.");
    }
    const CrossKvProjGraph g = build_cross_kv_proj_graph(s.graph_ctx, m.weights, hp, n);
    if (g.graph == nullptr || g.input == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return log_error_status(
            TALVO_STATUS_OUT_OF_MEMORY,
            "moonshine_streaming cross_kv_proj: graph allocation failed — out of memory.");
    }
    const size_t count = static_cast<size_t>(n) * static_cast<size_t>(hp.dec_d_model);
    ggml_backend_tensor_set(g.input, adapted, 0, count * sizeof(float));
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return log_error_status(TALVO_STATUS_BACKEND_ERROR,
                                "moonshine_streaming cross_kv_proj: compute failed");
    }
    for (size_t l = 0; l < s.cross_k.size(); ++l) {
        // Rows are appended in frame order, so each list holds frames 0 .. frames_done - 1
        // contiguously, with dec_d_model values per frame.
        for (auto [list, t] :
             {std::pair{&s.cross_k[l], g.k[l]}, std::pair{&s.cross_v[l], g.v[l]}}) {
            const size_t at = list->size();
            list->resize(at + count);
            ggml_backend_tensor_get(t, list->data() + at, 0, count * sizeof(float));
        }
    }
    s.decode_us += ggml_time_us() - t0;
    return TALVO_STATUS_OK;
}

talvo_status cross_kv_commit(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                             bool dump, bool quiet) {
    const int c = s.frames_done;
    // Requires encoded frames. The result fields are cleared before the cache work, so a failure
    // leaves no stale transcript.
    if (c <= 0) return TALVO_STATUS_INVALID_ARGUMENT;
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    s.raw_text.clear();
    s.returned_timestamps = 0;
    s.has_result = 0;
    // The cache's cross capacity follows c, so the cache is reallocated whenever the committed
    // frame count changes; its self-attention counters restart at zero either way.
    talvo_status st = ensure_kv_cache(s, m, c);
    if (st != TALVO_STATUS_OK) return st;
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    const Hparams& hp = m.hparams;
    const size_t layers = static_cast<size_t>(hp.dec_n_layers);
    if (s.cross_k.size() != layers || s.cross_v.size() != layers) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    // Each layer must hold exactly c frames of keys and of values.
    const size_t want = static_cast<size_t>(c) * static_cast<size_t>(hp.dec_d_model);
    for (size_t l = 0; l < layers; ++l) {
        if (s.cross_k[l].size() != want || s.cross_v[l].size() != want) {
            log_printf(TALVO_LOG_ERROR,
                       "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, "
                       "expected %zu)",
                       static_cast<int>(l),
                       s.cross_k[l].size() != want ? s.cross_k[l].size() : want,
                       s.cross_v[l].size(), want);
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
    }
    const int64_t t0 = ggml_time_us();
    if ((st = ensure_session_scheduler(s, m)) != TALVO_STATUS_OK) return st;
    if (!reset_compute_ctx(&s, kCommitContextBytes)) {
        return log_error_status(
            TALVO_STATUS_OUT_OF_MEMORY,
            "moonshine_streaming cross_kv_commit: compute context allocation failed — out "
            "of memory.");
    }
    const CrossKvCommitGraph g = build_cross_kv_commit_graph(s.graph_ctx, hp, s.kv, c);
    if (g.graph == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return log_error_status(
            TALVO_STATUS_OUT_OF_MEMORY,
            "moonshine_streaming cross_kv_commit: graph allocation failed — out of memory.");
    }
    // All c frames are uploaded on every commit, and the whole transcript is then decoded again
    // from the start token.
    for (size_t l = 0; l < layers; ++l) {
        ggml_backend_tensor_set(g.k_in[l], s.cross_k[l].data(), 0, want * sizeof(float));
        ggml_backend_tensor_set(g.v_in[l], s.cross_v[l].data(), 0, want * sizeof(float));
    }
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return log_error_status(TALVO_STATUS_BACKEND_ERROR,
                                "moonshine_streaming cross_kv_commit: compute failed");
    }
    s.kv.cross_ready = 1;
    s.decode_us += ggml_time_us() - t0;
    if ((st = decode(s, m, c, dump, quiet)) != TALVO_STATUS_OK) return st;
    // frames_committed moves only after a successful decode.
    s.frames_committed = c;
    return TALVO_STATUS_OK;
}

// Returns how many leading tokens agree across the last H transcripts. With H = 3, the transcripts
// [5, 7, 9], [5, 7, 8] and now [5, 7, 9, 4] give 2. Until H transcripts exist the result is 0, and
// H = 1 treats every token as stable without recording history.
int32_t stable_prefix(MoonshineStreamingSession& s, const std::vector<int32_t>& ids) {
    const int32_t H = s.stream.stable_history != 0 ? s.stream.stable_history : 3;
    if (H == 1) return static_cast<int32_t>(ids.size());
    s.history.push_back(ids);
    while (s.history.size() > static_cast<size_t>(std::max(H, 1))) s.history.pop_front();
    if (s.history.size() < static_cast<size_t>(H)) return 0;
    size_t n = ids.size();
    for (const auto& h : s.history) {
        size_t k = 0;
        while (k < n && k < h.size() && h[k] == ids[k]) ++k;
        n = k;
    }
    return static_cast<int32_t>(n);
}

talvo_status stream_feed(talvo_session* session, const float* samples, int n_samples,
                         talvo_stream_update* out) {
    MoonshineStreamingSession* sp = nullptr;
    const MoonshineStreamingModel* mp = nullptr;
    if (!resolve_session(session, sp, mp)) return TALVO_STATUS_INVALID_ARGUMENT;
    MoonshineStreamingSession& s = *sp;
    const MoonshineStreamingModel& m = *mp;
    if (!s.stream_begun || n_samples < 0 || (samples == nullptr && n_samples > 0)) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    // The whole feed is buffered before anything is encoded; a feed of zero samples only refreshes
    // the update.
    s.pcm.insert(s.pcm.end(), samples, samples + n_samples);
    // From the sample count: exact whatever the feed sizes.
    s.samples_received += n_samples;
    s.stream.received_us = s.samples_received * 1000000 / kSampleRate;

    const int64_t fs = s.frame_samples;
    // Whole frames are counted from the absolute sample position: frame_samples 320 and 16000
    // samples give 50. The last lookahead frames wait for their right context, so target is 50 -
    // lookahead.
    const int64_t available = (s.pcm_start + static_cast<int64_t>(s.pcm.size())) / fs;
    const int64_t target = available - s.lookahead;
    uint8_t changed = 0;
    if (s.frames_done < target) {
        // Frames past int are past the position table too: encode_slice refuses them.
        const int b = static_cast<int>(std::min<int64_t>(available, INT_MAX));
        const int d = static_cast<int>(std::min<int64_t>(target, INT_MAX));
        talvo_status st =
            encode_slice(s, m, std::max(s.frames_done - s.left_context, 0), b, s.frames_done, d);
        if (st != TALVO_STATUS_OK) return st;
        s.stream.decoded_us = fs * 1000000 * s.frames_done / kSampleRate;
        // Samples before frame (frames_done - left_context - warmup_frames) are out of reach of
        // the next slice and are dropped, but only when that point lies inside the buffer.
        const int64_t keep =
            std::max<int64_t>(s.frames_done - s.left_context - s.warmup_frames, 0) * fs;
        if (s.pcm_start < keep && keep - s.pcm_start < static_cast<int64_t>(s.pcm.size())) {
            s.pcm.erase(s.pcm.begin(), s.pcm.begin() + (keep - s.pcm_start));
            s.pcm_start = keep;
        }
        const int fresh = s.frames_done - s.frames_committed;
        // A commit, which re-decodes the full transcript, waits until chunk_frames new frames
        // exist.
        if (fresh > 0 && fresh >= s.chunk_frames) {
            const std::string before = s.text;
            if ((st = cross_kv_commit(s, m, false, true)) != TALVO_STATUS_OK) return st;
            std::vector<int32_t> ids;
            ids.reserve(s.tokens.size());
            for (const TokenEntry& t : s.tokens) ids.push_back(t.id);
            // stable_tokens never shrinks, even when a later common prefix is shorter.
            s.stream.stable_tokens = std::max(s.stream.stable_tokens, stable_prefix(s, ids));
            // revision and changed move only when the visible text differs.
            if (s.text != before) {
                ++s.stream.revision;
                changed = 1;
            }
        }
    }
    write_update(s, changed, out);
    return TALVO_STATUS_OK;
}

talvo_status stream_finish(talvo_session* session, talvo_stream_update* out) {
    MoonshineStreamingSession* sp = nullptr;
    const MoonshineStreamingModel* mp = nullptr;
    if (!resolve_session(session, sp, mp)) return TALVO_STATUS_INVALID_ARGUMENT;
    MoonshineStreamingSession& s = *sp;
    const MoonshineStreamingModel& m = *mp;
    if (!s.stream_begun) return TALVO_STATUS_INVALID_ARGUMENT;
    // Nothing was ever buffered, so the stream is finalised without decoding.
    if (s.pcm.empty() && s.pcm_start == 0) return finish_empty(s, out);

    const int64_t L = m.hparams.frame_len;
    // The tail is padded to a frame_len multiple; total then counts only whole frame_samples
    // groups.
    if (const int64_t r = static_cast<int64_t>(s.pcm.size()) % L; r != 0) {
        s.pcm.resize(s.pcm.size() + static_cast<size_t>(L - r), 0.0f);
    }
    const int64_t total = (s.pcm_start + static_cast<int64_t>(s.pcm.size())) / s.frame_samples;
    if (s.frames_done < total) {
        const int t = static_cast<int>(std::min<int64_t>(total, INT_MAX));
        // The final slice has no lookahead: b and d both reach the last whole frame.
        const talvo_status st =
            encode_slice(s, m, std::max(s.frames_done - s.left_context, 0), t, s.frames_done, t);
        if (st != TALVO_STATUS_OK) {
            // On failure the update is still written, flagging whatever result the session holds.
            write_update(s, s.has_result, out);
            return st;
        }
    }
    if (s.frames_done <= 0) return finish_empty(s, out);
    // A decode runs if frames arrived since the last commit or no result exists yet. Otherwise the
    // last commit's transcript is final, and only its stop warning is logged.
    if (s.frames_committed < s.frames_done || s.has_result == 0) {
        const talvo_status st = cross_kv_commit(s, m, dump_active(), false);
        if (st != TALVO_STATUS_OK) {
            write_update(s, s.has_result, out);
            return st;
        }
    } else if (s.hit_limit != 0) {
        log_printf(TALVO_LOG_WARN,
                   "moonshine_streaming stream: the final transcript %s before end-of-stream; it "
                   "may be incomplete.",
                   s.repetition != 0 ? "stopped when the output began repeating"
                                     : "reached the generation budget");
    }
    s.stream.decoded_us = s.stream.received_us;
    // After finishing, every token, word and segment counts as stable.
    s.stream.stable_tokens = static_cast<int32_t>(s.tokens.size());
    s.stream.stable_words = static_cast<int32_t>(s.words.size());
    s.stream.stable_segments = static_cast<int32_t>(s.segments.size());
    s.history.clear();
    ++s.stream.revision;
    write_update(s, s.has_result, out);
    return TALVO_STATUS_OK;
}

// Clears the buffered audio, cross rows, frame counters and history. stream_begun,
// samples_received, the stream counters and the transcript are left as they are, and the cross
// lists keep their per-layer count, which cross_kv_proj requires.
void stream_reset(talvo_session* session) {
    if (session == nullptr || session->model == nullptr ||
        session->model->descriptor != &kArchDescriptor) {
        return;
    }
    auto& s = static_cast<MoonshineStreamingSession&>(*session);
    s.pcm.clear();
    s.pcm_start = 0;
    for (auto& l : s.cross_k) l.clear();
    for (auto& l : s.cross_v) l.clear();
    s.frames_done = s.frames_committed = 0;
    s.history.clear();
}

}  // namespace talvo::moonshine_streaming
