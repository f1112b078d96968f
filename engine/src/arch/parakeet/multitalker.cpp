// parakeet multitalker recognition over the embedded sortformer diarizer.
#include "arch/parakeet/multitalker.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "arch/parakeet/fillers.h"
#include "arch/parakeet/run.h"
#include "arch/parakeet/text.h"
#include "dump.h"
#include "ggml-backend.h"
#include "graph/compute.h"
#include "label_table.h"
#include "log.h"

namespace talvo::parakeet {
namespace {

// Node capacity requested from ensure_scheduler for the diarizer's stream graph.
constexpr size_t kDiarGraphNodes = 8192;

// P is frame-major, F rows of N speaker probabilities each; e.g. with N = 4, frame 2 of speaker 1
// is P[9].
float prob(const float* P, int32_t N, int64_t t, int32_t s) {
    return P[t * static_cast<int64_t>(N) + s];
}

// Speaker supervision (mode 1) needs a speaker kernel on layer 0; run_multitalker_streaming checks
// this before starting.
bool has_layer0_speaker_kernel(const ParakeetModel& m) {
    for (const SpeakerKernel& k : m.weights.spk_kernels) {
        if (k.layer == 0) return true;
    }
    return false;
}

// The session's result store moved into a speaker result.
SpeakerResult take_result(talvo_session& s, int32_t speaker) {
    // The session's vectors and strings are moved out, so callers call reset_result before the
    // next run writes into the store.
    SpeakerResult r;
    r.speaker = speaker;
    r.tokens = std::move(s.tokens);
    r.words = std::move(s.words);
    r.segments = std::move(s.segments);
    r.text = std::move(s.text);
    r.raw_text = std::move(s.raw_text);
    return r;
}

// Joins with one space and skips empty text, e.g. "a" then "" then "b" gives "a b".
void append_text(std::string& dst, const std::string& text) {
    if (text.empty()) return;
    if (!dst.empty()) dst += ' ';
    dst += text;
}

// Offline variant of one speaker; `skipped` when it keeps no frame.
talvo_status recognise_offline(ParakeetSession& s, const ParakeetModel& m, const float* pcm,
                               int n_samples, const talvo_run_params* params, const float* P,
                               int32_t F, int32_t N, int32_t g, const std::vector<int32_t>& active,
                               const MultitalkerOptions& opt, double frame_ms,
                               std::vector<SpeakerResult>& out, StageTimes& times) {
    // target_activity holds the speaker's own probability per frame; background_activity is 1 on
    // frames where any other active speaker exceeds kActivityThreshold.
    SpeakerSupervision sup;
    sup.mode = opt.mode;
    sup.activity_threshold = kActivityThreshold;
    sup.zero_replacement = kMultitalkerZero;
    sup.target_activity = target_activity(P, F, N, g);
    sup.background_activity = background_activity(P, F, N, g, active);
    // In mode 1 the offline run sees only the kept frames, grouped by att_context_right + 1; a
    // speaker with none is skipped with OK and adds no result.
    if (opt.mode == 1) {
        sup.kept_frames = kept_frames(P, F, N, g, m.hparams.att_context_right + 1);
        if (sup.kept_frames.empty()) return TALVO_STATUS_OK;
    }
    // The caller's granularity is applied once, after all speakers are merged; each speaker run
    // uses AUTO.
    talvo_run_params p = *params;
    p.timestamps = TALVO_TIMESTAMPS_AUTO;
    reset_result(&s);
    // Dump names of this speaker's run get a prefix such as "mt.spk2.".
    const std::string prefix = "mt.spk" + std::to_string(g) + ".";
    dump_push_name(prefix.c_str());
    const talvo_status st = run_offline(s, m, pcm, n_samples, &p, &sup);
    dump_pop_name();
    if (st != TALVO_STATUS_OK) return st;
    SpeakerResult r = take_result(s, g);
    times.features_us += s.mel_us;
    times.encoder_us += s.encode_us;
    times.decoder_us += s.decode_us;
    // Only a run over kept frames has compressed times; frame_ms is truncated to whole
    // milliseconds for the mapping.
    if (!sup.kept_frames.empty()) {
        map_times_back(r, static_cast<int32_t>(frame_ms), sup.kept_frames);
    }
    out.push_back(std::move(r));
    return TALVO_STATUS_OK;
}

// Installs a speaker's stream in the session (the cached chunk graph was
// built on another speaker's caches, so it never travels along).
void install(ParakeetSession& s, SpeakerStreamState& sp) {
    // The speaker's state and the session's are exchanged, not copied, so uninstall can exchange
    // them back.
    std::swap(s.streaming, sp.state);
    drop_cached_graph(s.streaming);
    // The language string moved with its owner; point at the new home.
    if (s.streaming.params.language != nullptr) {
        s.streaming.params.language = s.streaming.language_copy.c_str();
    }
}

void uninstall(ParakeetSession& s, SpeakerStreamState& sp) {
    // The cached graph is dropped before the swap, so the speaker's saved state never carries a
    // graph built on the session.
    drop_cached_graph(s.streaming);
    std::swap(s.streaming, sp.state);
    if (sp.state.params.language != nullptr) {
        sp.state.params.language = sp.state.language_copy.c_str();
    }
}

// First use of a speaker's stream: caches, decoder and counters.
talvo_status start_speaker_stream(ParakeetSession& s, const ParakeetModel& m,
                                  const talvo_run_params* params) {
    StreamState& st = s.streaming;
    // The caches are zeroed after init_caches so that a speaker's first chunk starts from empty
    // context.
    talvo_status rc = init_caches(s, m);
    if (rc != TALVO_STATUS_OK) return rc;
    ggml_backend_buffer_clear(st.caches.buffer, 0);
    reset_stream_decoder(s, m);
    st.params = *params;
    st.params.timestamps = TALVO_TIMESTAMPS_AUTO;
    // The language is copied into the state so that the pointer stays valid after the caller's
    // params are gone.
    st.language_copy = params->language != nullptr ? params->language : "";
    st.params.language = params->language != nullptr ? st.language_copy.c_str() : nullptr;
    st.att_left = m.hparams.att_context_left;
    st.att_right = m.hparams.att_context_right;
    st.cache_fill = 0;
    st.chunk_counter = 0;
    st.entries.clear();
    return TALVO_STATUS_OK;
}

}  // namespace

// The window is clipped to [0, F); an empty window returns -1, which never exceeds the threshold.
float window_max(const float* P, int32_t F, int32_t N, int32_t g, int64_t lo, int64_t hi) {
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, F);
    float best = -1.0f;
    for (int64_t t = lo; t < hi; ++t) best = std::max(best, prob(P, N, t, g));
    return best;
}

// A speaker is active when any frame is strictly above kActivityThreshold.
std::vector<int32_t> active_speakers(const float* P, int32_t F, int32_t N) {
    std::vector<int32_t> out;
    for (int32_t s = 0; s < N; ++s) {
        if (window_max(P, F, N, s, 0, F) > kActivityThreshold) out.push_back(s);
    }
    return out;
}

std::vector<float> target_activity(const float* P, int32_t F, int32_t N, int32_t g) {
    // A negative F gives an empty vector.
    std::vector<float> v(static_cast<size_t>(std::max(F, 0)));
    for (int32_t t = 0; t < F; ++t) v[static_cast<size_t>(t)] = prob(P, N, t, g);
    return v;
}

std::vector<float> background_activity(const float* P, int32_t F, int32_t N, int32_t g,
                                       const std::vector<int32_t>& active) {
    std::vector<float> v(static_cast<size_t>(std::max(F, 0)), 0.0f);
    for (int32_t t = 0; t < F; ++t) {
        for (int32_t s : active) {
            if (s != g && prob(P, N, t, s) > kActivityThreshold) {
                v[static_cast<size_t>(t)] = 1.0f;
                break;
            }
        }
    }
    return v;
}

// Frames come in chunks of G; chunk c is kept when the speaker exceeds the threshold in [(c - 1)G,
// (c + 1)G), its own and the previous chunk. A kept last chunk also adds the index F, one past the
// end. E.g. F = 5, G = 2, activity only at frame 4: chunk 1's window [0, 4) fails, chunk 2's
// window [2, 5) passes, so the result is {4, 5}.
std::vector<int32_t> kept_frames(const float* P, int32_t F, int32_t N, int32_t g, int32_t G) {
    std::vector<int32_t> out;
    if (G < 1 || F < 1) return out;
    const int64_t C = (int64_t{F} + G - 1) / G;
    for (int64_t c = 0; c < C; ++c) {
        const int64_t lo = std::max<int64_t>((c - 1) * G, 0);
        const int64_t hi = std::min<int64_t>(F, (c + 1) * G);
        if (!(window_max(P, F, N, g, lo, hi) > kActivityThreshold)) continue;
        const int64_t end = std::min<int64_t>(F, (c + 1) * G);
        for (int64_t t = c * G; t < end; ++t) out.push_back(static_cast<int32_t>(t));
        if (c == C - 1) out.push_back(static_cast<int32_t>(end));
    }
    return out;
}

// Maps a start time on the compressed timeline to the full one: index t / M, clamped to the last
// kept frame. E.g. M = 80, kept = {4, 5}, t = 50 gives i = 0 and 320 ms. With M < 1 or nothing
// kept, t is returned unchanged.
int64_t map_start_ms(int64_t t, int32_t M, const std::vector<int32_t>& kept) {
    if (M < 1 || kept.empty()) return t;
    const int64_t i =
        std::min<int64_t>(std::max<int64_t>(t, 0) / M, static_cast<int64_t>(kept.size()) - 1);
    return int64_t{M} * kept[static_cast<size_t>(i)];
}

// Ends map through frame (t - 1) / M and land at the end of that kept frame. E.g. M = 80, kept =
// {4, 5}, t = 160 gives i = 1 and 80 x 6 = 480 ms; t below 2 gives 0.
int64_t map_end_ms(int64_t t, int32_t M, const std::vector<int32_t>& kept) {
    if (M < 1 || kept.empty()) return t;
    if (t < 2) return 0;
    const int64_t i = std::min<int64_t>((t - 1) / M, static_cast<int64_t>(kept.size()) - 1);
    return int64_t{M} * (int64_t{kept[static_cast<size_t>(i)]} + 1);
}

void map_times_back(SpeakerResult& r, int32_t M, const std::vector<int32_t>& kept) {
    auto map = [&](int64_t& t0, int64_t& t1) {
        t0 = map_start_ms(t0, M, kept);
        t1 = map_end_ms(t1, M, kept);
    };
    for (TokenEntry& t : r.tokens) map(t.t0_ms, t.t1_ms);
    for (WordEntry& w : r.words) map(w.t0_ms, w.t1_ms);
    for (SegmentEntry& s : r.segments) map(s.t0_ms, s.t1_ms);
}

// Column x after the left context belongs to diarizer frame j x G + (x - left_cols) / b.
// Left-context columns are never target columns.
void mask_chunk_features(std::vector<float>& chunk, int32_t bands, int32_t cols, int32_t left_cols,
                         int64_t j, int32_t G, int32_t b, const float* P, int32_t F, int32_t N,
                         int32_t g) {
    // A factor below 1 is treated as 1, which avoids division by zero.
    if (b < 1) b = 1;
    std::vector<uint8_t> target(static_cast<size_t>(std::max(cols, 0)), 0);
    for (int32_t x = left_cols; x < cols; ++x) {
        const int64_t u = j * G + (x - left_cols) / b;
        target[static_cast<size_t>(x)] = u < F && prob(P, N, u, g) > kActivityThreshold;
    }
    for (int32_t r = 0; r < bands; ++r) {
        float* row = chunk.data() + static_cast<size_t>(r) * static_cast<size_t>(cols);
        for (int32_t x = 0; x < cols; ++x) {
            // Exact zeros become kMultitalkerZero first, so a 0.0 left afterwards always marks a
            // masked column. Every column outside the target's active frames is then zeroed.
            if (row[x] == 0.0f) {
                row[x] = kMultitalkerZero;
            } else if (target[static_cast<size_t>(x)] == 0) {
                row[x] = 0.0f;
            }
        }
    }
}

// Unlike background_activity, this checks speaker indices 0 .. min(n, N) - 1, not the active list.
// Here n is the number of speakers talking in the chunk. Frame i of the chunk is t = j x G + i,
// and the loop stops at F.
std::vector<float> compat_background(const float* P, int32_t F, int32_t N, int32_t g, int32_t n,
                                     int64_t j, int32_t G, int32_t len) {
    std::vector<float> v(static_cast<size_t>(std::max(len, 0)), 0.0f);
    for (int32_t i = 0; i < len; ++i) {
        const int64_t t = j * G + i;
        if (t >= F) break;
        for (int32_t k = 0; k < std::min(n, N); ++k) {
            if (k != g && prob(P, N, t, k) > kActivityThreshold) {
                v[static_cast<size_t>(i)] = 1.0f;
                break;
            }
        }
    }
    return v;
}

// Every speaker's segments are ordered by start time; the stable sort keeps result order on ties.
// Each segment's tokens and words are copied with their segment, word and first-token indices
// rebased onto the merged store. Speakers are numbered from 1 in the output. A speaker's raw text
// is added once, at its first segment, so a speaker without segments adds none.
void merge_speaker_results(talvo_session& s, const std::vector<SpeakerResult>& results, int32_t G) {
    reset_result(&s);
    struct Pair {
        size_t result, segment;
    };
    std::vector<Pair> pairs;
    for (size_t r = 0; r < results.size(); ++r) {
        for (size_t k = 0; k < results[r].segments.size(); ++k) pairs.push_back({r, k});
    }
    std::stable_sort(pairs.begin(), pairs.end(), [&](const Pair& a, const Pair& b) {
        return results[a.result].segments[a.segment].t0_ms <
               results[b.result].segments[b.segment].t0_ms;
    });
    std::vector<uint8_t> seen(results.size(), 0);
    for (const Pair& p : pairs) {
        const SpeakerResult& r = results[p.result];
        const SegmentEntry& seg = r.segments[p.segment];
        const int32_t T = static_cast<int32_t>(s.tokens.size());
        const int32_t W = static_cast<int32_t>(s.words.size());
        const int32_t S = static_cast<int32_t>(s.segments.size());
        // The token range is clamped to the speaker's tokens, and a negative first_token starts at
        // 0; words below are clamped the same way.
        const int64_t tok_end = std::min<int64_t>(int64_t{seg.first_token} + seg.n_tokens,
                                                  static_cast<int64_t>(r.tokens.size()));
        for (int64_t i = std::max(seg.first_token, 0); i < tok_end; ++i) {
            TokenEntry t = r.tokens[static_cast<size_t>(i)];
            t.segment = S;
            if (t.word >= 0) t.word = t.word - seg.first_word + W;
            s.tokens.push_back(std::move(t));
        }
        const int64_t word_end = std::min<int64_t>(int64_t{seg.first_word} + seg.n_words,
                                                   static_cast<int64_t>(r.words.size()));
        for (int64_t i = std::max(seg.first_word, 0); i < word_end; ++i) {
            WordEntry w = r.words[static_cast<size_t>(i)];
            w.segment = S;
            w.first_token = w.first_token - seg.first_token + T;
            s.words.push_back(std::move(w));
        }
        SegmentEntry out = seg;
        out.first_word = W;
        out.first_token = T;
        out.speaker = r.speaker + 1;
        s.segments.push_back(std::move(out));
        append_text(s.text, seg.text);
        if (seen[p.result] == 0) {
            seen[p.result] = 1;
            append_text(s.raw_text, r.raw_text);
        }
    }
    // The requested granularity is applied only after every speaker has been merged.
    reduce_granularity(s, G);
    s.returned_timestamps = G;
}

talvo_status run_multitalker_streaming(ParakeetSession& s, const ParakeetModel& m, const float* pcm,
                                       int n_samples, const talvo_run_params* params,
                                       const float* P, int32_t F, int32_t N,
                                       const std::vector<int32_t>& active,
                                       const MultitalkerOptions& opt,
                                       std::vector<SpeakerResult>& out, StageTimes& times) {
    const Hparams& hp = m.hparams;
    if (!m.frontend || params == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if (opt.mode == 1 && !has_layer0_speaker_kernel(m)) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet run: speaker supervision requested but model has no spk kernel");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    int64_t t0 = ggml_time_us();
    std::vector<float> mel;
    int32_t bands = 0, frames = 0;
    talvo_status rc =
        m.frontend->compute(pcm, static_cast<uint64_t>(n_samples), mel, bands, frames);
    if (rc != TALVO_STATUS_OK) return rc;
    times.features_us += ggml_time_us() - t0;

    // r is the right attention context, b the subsampling factor, first the mel frames of the
    // first chunk, c the pre-encode cache in mel frames and d the extra pre-encoded frames
    // dropped.
    const int64_t r = hp.att_context_right, b = hp.subsampling_factor,
                  first = hp.sampling_frames_first, c = hp.pre_encode_cache_size,
                  d = hp.drop_extra_pre_encoded;
    const int64_t G = r + 1;
    if (G < 1 || b < 1) return TALVO_STATUS_INVALID_ARGUMENT;
    // E.g. r = 3, b = 8, first = 9: G = 4, the first chunk brings 9 + 24 = 33 new mel frames and
    // each later chunk 32.
    const int64_t first_new = first + b * r, later_new = b * G;

    std::vector<SpeakerStreamState> speakers(active.size());
    for (size_t k = 0; k < active.size(); ++k) {
        speakers[k].target = target_activity(P, F, N, active[k]);
        speakers[k].background = background_activity(P, F, N, active[k], active);
    }
    // The session's own stream (and any caches an earlier stream left) waits
    // aside while the speakers use the session.
    SpeakerStreamState own;
    // The session's own stream waits in `own` until install(s, own) at the end, whatever the
    // outcome.
    uninstall(s, own);

    t0 = ggml_time_us();
    std::vector<float> chunk;
    for (int64_t j = 0; rc == TALVO_STATUS_OK; ++j) {
        if (s.abort_requested()) {
            rc = TALVO_STATUS_ABORTED;
            break;
        }
        // K is the first new mel frame of chunk j; with the numbers above, chunk 1 starts at 33
        // and chunk 2 at 65. A later chunk also takes c cached frames before K.
        const int64_t K = j == 0 ? 0 : first_new + (j - 1) * later_new;
        const int64_t n_new = j == 0 ? first_new : later_new;
        const int64_t end = std::min<int64_t>(K + n_new, frames);
        const int64_t start = j == 0 ? 0 : K - c;
        // The loop ends when no new mel frame remains or the chunk would be empty.
        if (end - start < 1 || end - K < 1) break;
        // The diarizer window of chunk j is [(j - 1)G, (j + 1)G), clipped to F; an empty window
        // skips the chunk for every speaker.
        const int64_t lo = std::max<int64_t>((j - 1) * G, 0);
        const int64_t hi = std::min<int64_t>(F, (j + 1) * G);
        if (lo >= hi) continue;
        const int32_t total = static_cast<int32_t>(end - start);
        const int32_t left_cols = static_cast<int32_t>(K - start);
        int32_t talking = 0;
        // `talking` counts the speakers active in this window; it is used only by
        // compat_background.
        for (int32_t g : active) talking += window_max(P, F, N, g, lo, hi) > kActivityThreshold;
        for (size_t k = 0; k < active.size() && rc == TALVO_STATUS_OK; ++k) {
            const int32_t g = active[k];
            // A speaker silent in the window is not advanced, and its stream skips this chunk.
            if (!(window_max(P, F, N, g, lo, hi) > kActivityThreshold)) continue;
            SpeakerStreamState& sp = speakers[k];
            // The band-major slice [start, end) is copied, with one row of `total` columns per
            // band; any columns before mel frame 0 stay zero.
            chunk.assign(static_cast<size_t>(bands) * static_cast<size_t>(total), 0.0f);
            for (int32_t band = 0; band < bands; ++band) {
                const float* src = mel.data() + static_cast<size_t>(band) * frames;
                float* dst = chunk.data() + static_cast<size_t>(band) * total;
                for (int64_t x = std::max<int64_t>(start, 0); x < end; ++x) dst[x - start] = src[x];
            }
            const float* spk = nullptr;
            const float* bg = nullptr;
            int32_t mask_len = 0;
            std::vector<float> compat;
            // Mode 0 masks the features; mode 1 passes up to G frames of target and background
            // activity starting at diarizer frame j x G. Past the diarizer's frames it passes no
            // supervision, with mask_len 0.
            if (opt.mode == 0) {
                mask_chunk_features(chunk, bands, total, left_cols, j, static_cast<int32_t>(G),
                                    static_cast<int32_t>(b), P, F, N, g);
            } else if (F - j * G >= 1) {
                mask_len = static_cast<int32_t>(std::min<int64_t>(F - j * G, G));
                spk = sp.target.data() + j * G;
                bg = sp.background.data() + j * G;
                if (opt.ref_bg_compat) {
                    compat = compat_background(P, F, N, g, talking, j, static_cast<int32_t>(G),
                                               mask_len);
                    bg = compat.data();
                }
            }
            // The speaker's stream must be installed before start_speaker_stream, which
            // initialises the session's stream state.
            install(s, sp);
            if (!sp.initialised) {
                rc = start_speaker_stream(s, m, params);
                if (rc != TALVO_STATUS_OK) {
                    // On failure the speaker's state is swapped back out before leaving; the outer
                    // loop then stops on rc.
                    uninstall(s, sp);
                    break;
                }
                sp.initialised = true;
            }
            const int64_t before = s.streaming.decoded_frames;
            rc = stream_chunk_step(s, m, chunk, total, j == 0 ? 0 : static_cast<int32_t>(d),
                                   static_cast<int32_t>(end - K), spk, bg, mask_len);
            if (rc == TALVO_STATUS_OK) {
                // Each encoder frame decoded in this step is recorded as diarizer frame j x G + i,
                // so token frames can be mapped back below.
                for (int64_t i = 0; i < s.streaming.decoded_frames - before; ++i) {
                    sp.frame_map.push_back(static_cast<int32_t>(j * G + i));
                }
            }
            uninstall(s, sp);
        }
    }
    times.encoder_us += ggml_time_us() - t0;

    t0 = ggml_time_us();
    if (rc == TALVO_STATUS_OK) {
        talvo_run_params p = *params;
        p.timestamps = TALVO_TIMESTAMPS_AUTO;
        for (size_t k = 0; k < speakers.size(); ++k) {
            SpeakerStreamState& sp = speakers[k];
            const int64_t last = static_cast<int64_t>(sp.frame_map.size()) - 1;
            // Token frames are remapped through frame_map and clamped to its range; an empty map
            // sends every token to frame 0.
            for (DecodedToken& e : sp.state.entries) {
                e.frame = last < 0 ? 0
                                   : sp.frame_map[static_cast<size_t>(
                                         std::min<int64_t>(std::max<int64_t>(e.frame, 0), last))];
            }
            reset_result(&s);
            s.decoded = std::move(sp.state.entries);
            assemble_result(s, m, &p);
            out.push_back(take_result(s, active[k]));
        }
        s.decoded.clear();
    }
    // All speaker states are released and the session's own stream is reinstalled, on success and
    // on failure.
    for (SpeakerStreamState& sp : speakers) release_stream_state(sp.state);
    install(s, own);
    drop_cached_graph(s.streaming);
    times.decoder_us += ggml_time_us() - t0;
    return rc;
}

talvo_status run_multitalker_probs(ParakeetSession& s, const ParakeetModel& m, const float* pcm,
                                   int n_samples, const talvo_run_params* params, const float* P,
                                   int32_t F, int32_t N, double frame_ms,
                                   const MultitalkerOptions& opt, int64_t diar_us) {
    // P may be null only when there are no frames.
    if (params == nullptr || (P == nullptr && F > 0) || F < 0 || N < 0) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    // The negated test also rejects NaN.
    if (!(frame_ms >= 1.0)) {
        log_printf(TALVO_LOG_ERROR, "parakeet multitalker: diarizer frame of %.3f ms is too short",
                   frame_ms);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const std::vector<int32_t> active = active_speakers(P, F, N);
    // With no active speaker the result is empty but valid, and the diarization time counts as
    // encoder time.
    if (active.empty()) {
        reset_result(&s);
        s.returned_timestamps = TALVO_TIMESTAMPS_NONE;
        s.has_result = 1;
        s.mel_us = 0;
        s.encode_us = diar_us;
        s.decode_us = 0;
        return TALVO_STATUS_OK;
    }
    std::vector<SpeakerResult> results;
    StageTimes times;
    talvo_status rc = TALVO_STATUS_OK;
    // Offline, the first failing speaker ends the run; nothing is merged into the store.
    if (opt.offline) {
        for (int32_t g : active) {
            rc = recognise_offline(s, m, pcm, n_samples, params, P, F, N, g, active, opt, frame_ms,
                                   results, times);
            if (rc != TALVO_STATUS_OK) return rc;
        }
    } else {
        rc = run_multitalker_streaming(s, m, pcm, n_samples, params, P, F, N, active, opt, results,
                                       times);
        if (rc != TALVO_STATUS_OK) return rc;
    }
    // AUTO resolves to the model's capability value.
    int32_t G = params->timestamps;
    if (G == TALVO_TIMESTAMPS_AUTO) G = m.capabilities.timestamps;
    merge_speaker_results(s, results, G);
    speaker_segments_from_probs(P, static_cast<uint32_t>(F), N, s.speaker_segments, frame_ms);
    s.mel_us = times.features_us;
    s.encode_us = times.encoder_us + diar_us;
    s.decode_us = times.decoder_us;
    s.has_result = 1;
    return TALVO_STATUS_OK;
}

talvo_status run_multitalker(ParakeetSession& s, const ParakeetModel& m, const float* pcm,
                             int n_samples, const talvo_run_params* params) {
    if (!m.diarizer || !m.diar_frontend || !m.frontend || params == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    const bool dumps = dump_enabled();
    MultitalkerOptions opt;
    // TALVO_MULTITALKER_MODE = "masked" selects feature masking (mode 0); any other value, or
    // none, selects speaker supervision (mode 1). TALVO_MULTITALKER_OFFLINE set to any value
    // selects the offline runs.
    const char* mode = std::getenv("TALVO_MULTITALKER_MODE");
    opt.mode = mode != nullptr && std::strcmp(mode, "masked") == 0 ? 0 : 1;
    opt.offline = std::getenv("TALVO_MULTITALKER_OFFLINE") != nullptr;
    opt.ref_bg_compat = read_multitalker_ref_bg_compat();

    const sortformer::SortformerCore& diar = *m.diarizer;
    // Milliseconds per diarizer frame, e.g. a hop of 1280 samples at 16000 Hz gives 80 ms; a
    // non-positive rate gives 0, which is rejected below.
    const double frame_ms = diar.hparams.sample_rate > 0
                                ? static_cast<double>(diar.hparams.frame_hop) * 1000.0 /
                                      static_cast<double>(diar.hparams.sample_rate)
                                : 0.0;
    if (!(frame_ms >= 1.0)) {
        log_printf(TALVO_LOG_ERROR, "parakeet multitalker: diarizer frame of %.3f ms is too short",
                   frame_ms);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const Hparams& hp = m.hparams;
    // The run continues after this message; the streaming path then returns
    // TALVO_STATUS_INVALID_ARGUMENT once G = att_context_right + 1 is below 1.
    if (hp.att_context_right < 0) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet multitalker: the diarizer follows the encoder's chunks and needs "
                   "att_context_right >= 0 (got %d)",
                   hp.att_context_right);
    }

    std::vector<float> mel;
    int32_t B = 0, frames = 0;
    talvo_status rc =
        m.diar_frontend->compute(pcm, static_cast<uint64_t>(n_samples), mel, B, frames);
    if (rc != TALVO_STATUS_OK) return rc;
    rc = ensure_scheduler(s.sched, m.backends.backends, kDiarGraphNodes,
                          "parakeet multitalker: ggml_backend_sched_new failed");
    if (rc != TALVO_STATUS_OK) return rc;

    sortformer::StreamConfig cfg = sortformer::resolve_stream_config(diar, 0);
    // The chunk length, first-chunk frames, left cache and dropped frames copy the encoder's
    // chunking, so diarizer chunk j covers the same audio as encoder chunk j.
    cfg.chunk_len = hp.att_context_right + 1;
    cfg.left_context = 0;
    cfg.right_context = 0;
    cfg.fifo_len = 188;
    cfg.spkcache_len = 188;
    cfg.spkcache_update_period = 188;
    cfg.first_chunk_frames =
        hp.sampling_frames_first + hp.att_context_right * hp.subsampling_factor;
    cfg.later_left_frames = hp.pre_encode_cache_size;
    cfg.drop_encoded_frames = hp.drop_extra_pre_encoded;

    const int64_t t0 = ggml_time_us();
    dump_push_name("mt.diar.");
    rc = sortformer::stream_step(s.diar_state, diar, m.backend_name.c_str(), s.sched, s.n_threads,
                                 cfg, mel.data(), B, frames, &s);
    dump_pop_name();
    if (rc != TALVO_STATUS_OK) return rc;
    const int64_t diar_us = ggml_time_us() - t0;

    // A subsampling factor below 1 falls back to 8.
    const int32_t sub = diar.encoder.subsampling_factor >= 1 ? diar.encoder.subsampling_factor : 8;
    const int32_t N = diar.hparams.max_speakers;
    // F is the mel frame count divided by sub and rounded up, but no more than the diarizer
    // emitted; e.g. 100 mel frames with sub = 8 give 13.
    const int32_t F = static_cast<int32_t>(
        std::min<int64_t>((int64_t{frames} + sub - 1) / sub, s.diar_state.emitted));
    if (dumps) {
        const int64_t shape[2] = {F, N};
        dump_host_f32("mt.diar.probs", s.diar_state.output.data(), int64_t{F} * N, shape, 2,
                      "diarize");
    }
    return run_multitalker_probs(s, m, pcm, n_samples, params, s.diar_state.output.data(), F, N,
                                 frame_ms, opt, diar_us);
}

}  // namespace talvo::parakeet
