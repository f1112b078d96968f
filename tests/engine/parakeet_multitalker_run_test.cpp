// parakeet multitalker recognition end to end: a tiny constant-encoder model
// embedding a tiny diarizer whose head forces known speakers, in the four
// variants (feature masking or speaker kernels, offline or streaming), hand-made
// probabilities through the post-diarizer step, the session's own stream
// state, and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/model.h"
#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/run.h"
#include "arch/parakeet/stream.h"
#include "ggml-backend.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/parakeet_fixtures.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"
#include "support/tiny_sortformer.h"
#include "talvo.h"

namespace talvo::parakeet {
namespace {

using test::EnvGuard;
using test::GgufBuilder;
using test::LoadedParakeet;
using test::LogCapture;
using test::pcm_noise;
using test::TempDir;
using test::TinyParakeet;
using test::TinySortformer;

constexpr int kSamples = 16000;
// The joint decodes up to this many tokens per encoder frame. Every frame of a talking speaker
// therefore yields ten "the" tokens.
constexpr int kTokensPerFrame = 10;          // max_symbols of "the" per encoder frame
constexpr int32_t kG = test::kMultitalkerG;  // att_context_right + 1
// kSub is 8 mel frames per encoder frame, from three stride-2 stages.
constexpr int32_t kFirst = test::kMultitalkerFirst, kCache = test::kMultitalkerCache,
                  kDrop = test::kMultitalkerDrop, kSub = 8;
using test::constant_diarizer;
using test::constant_multitalker;
using test::streaming_keys;

// A model whose decode follows the features: the constant model's joint
// (token "the" from encoder feature 0, "cat" from feature 1, blank at 0.5)
// over a last-layer norm with seeded random gains instead of zeros.
TinyParakeet random_multitalker() {
    // Starts from the constant encoder model, so every change below is what lets the decode follow
    // the features.
    TinyParakeet m = test::constant_encoder_model("rnnt");
    m.scale = 0.3f;
    m.normalize = "none";
    m.pre_emphasis = 0.0f;
    streaming_keys(m);
    m.spk_layers = {0};
    m.bg_spk = true;
    // Head biases of +8 and -8. Diarizer columns 0 and 2 are active and columns 1 and 3 are
    // silent, which later gives speakers 1 and 3.
    m.diarizer = constant_diarizer({8.0f, -8.0f, 8.0f, -8.0f});
    const int32_t blank = m.vocab() - 1;
    // The base fill runs first for every tensor. Only the last-layer norm gains and bias and the
    // blank's joint bias are then overwritten.
    const auto base = m.fill;
    m.fill = [base, blank](const std::string& name, const std::vector<int64_t>& shape,
                           std::vector<float>& v) {
        base(name, shape, v);
        if (name == "enc.blocks.0.norm_out.weight") {
            // Seeded linear congruential steps give the same gains on every load. The top 24 bits
            // of x are scaled to [0, 1), then mapped to [-3, 3).
            uint32_t x = 17;
            for (float& w : v) {
                x = x * 1664525u + 1013904223u;
                w = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 6.0f;
            }
        } else if (name == "enc.blocks.0.norm_out.bias") {
            std::fill(v.begin(), v.end(), 0.0f);
        } else if (name == "joint.out.bias") {
            // The blank logit gets a fixed bias, so whether "the", "cat" or blank wins depends on
            // the encoder features.
            v[static_cast<size_t>(blank)] = 0.5f;
        }
    };
    return m;
}

// Asks for diarized recognition. The default AUTO granularity comes out as token timestamps for
// the multitalker merge.
talvo_run_params diarize_params(int32_t timestamps = TALVO_TIMESTAMPS_AUTO) {
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.diarize = 2;
    p.timestamps = timestamps;
    return p;
}

// Pre-encode length of x mel frames: three stride-2 stages.
int32_t stages(int32_t x, bool chunked) {
    // Chunked lengths use x / 2 + 1, whole-utterance lengths use the ceiling (x - 1) / 2 + 1. For
    // x = 100 the chunked stages give 51, 26, 14 and the offline stages give 50, 25, 13.
    for (int i = 0; i < 3; ++i) x = chunked ? x / 2 + 1 : (x - 1) / 2 + 1;
    return x;
}

// Diarizer frames: the fixed-window chunks of the embedded diarizer.
int32_t diarizer_frames(int32_t N) {
    // Replays the diarizer's chunking. The first chunk covers kFirst plus (kG - 1) × kSub mel
    // frames. Each later chunk reaches kCache frames back for context, adds kG × kSub new frames
    // and drops kDrop leading outputs that belong to that context.
    int32_t emitted = 0;
    int32_t h = 0;
    bool first = true;
    while (h < N) {
        int32_t start = 0, end = 0, drop = 0;
        if (first) {
            end = std::min(kFirst + (kG - 1) * kSub, N);
        } else {
            start = std::max(h - kCache, 0);
            end = std::min(h + kG * kSub, N);
            drop = kDrop;
        }
        const int32_t E = stages(end - start, false);
        if (E > drop) emitted += E - drop;
        h = end;
        first = false;
    }
    // The sum is capped at ceil(N / kSub). Longer overlaps then cannot report more frames than the
    // mel input covers.
    return std::min((N + kSub - 1) / kSub, emitted);
}

// Global encoder frames the streaming variant decodes for a speaker talking
// everywhere: chunk j covers frames j*G on.
std::vector<int32_t> streamed_frames(int32_t T, int32_t F) {
    // Chunk 0 covers first_new mel frames from 0. Chunk j ≥ 1 starts its new frames at K and reads
    // kCache frames before them.
    std::vector<int32_t> frames;
    for (int32_t j = 0;; ++j) {
        const int32_t first_new = kFirst + kSub * (kG - 1);
        const int32_t K = j == 0 ? 0 : first_new + (j - 1) * kSub * kG;
        const int32_t end = std::min(K + (j == 0 ? first_new : kSub * kG), T);
        const int32_t start = j == 0 ? 0 : K - kCache;
        // Stops once a chunk has no frames left, or none new.
        if (end - start < 1 || end - K < 1) break;
        // A chunk is decoded only if diarizer frames from the previous chunk's start to the next
        // chunk's start exist. Chunks past F are therefore skipped even when mel frames remain.
        if (std::max((j - 1) * kG, 0) >= std::min(F, (j + 1) * kG)) continue;
        // Chunked stage lengths, minus the outputs that belong to the cached context.
        const int32_t E = stages(end - start, true) - (j == 0 ? 0 : kDrop);
        // Decoded frame i of chunk j sits at global encoder frame j × kG + i.
        for (int32_t i = 0; i < E; ++i) frames.push_back(j * kG + i);
    }
    return frames;
}

struct Frames {
    int32_t T = 0;  // parakeet mel frames
    int32_t N = 0;  // diarizer mel frames
    int32_t F = 0;  // diarizer output frames
};

// T comes from the parakeet front end and N from the diarizer's own front end. F is then derived
// from N with the chunk replay above.
Frames frames_of(const LoadedParakeet& l, const std::vector<float>& pcm) {
    Frames f;
    f.T = l.mel_frames(pcm);
    std::vector<float> mel;
    int32_t bands = 0;
    EXPECT_EQ(l.pm().diar_frontend->compute(pcm.data(), pcm.size(), mel, bands, f.N), 0);
    f.F = diarizer_frames(f.N);
    return f;
}

// Token start/end times of one speaker's segment.
std::vector<std::pair<int64_t, int64_t>> segment_times(const talvo_session& s, size_t seg) {
    std::vector<std::pair<int64_t, int64_t>> out;
    const SegmentEntry& e = s.segments[seg];
    for (int32_t i = e.first_token; i < e.first_token + e.n_tokens; ++i) {
        out.emplace_back(s.tokens[static_cast<size_t>(i)].t0_ms,
                         s.tokens[static_cast<size_t>(i)].t1_ms);
    }
    return out;
}

std::vector<std::pair<int64_t, int64_t>> frame_times(const std::vector<int32_t>& frames) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (int32_t f : frames) {
        // Each frame gives kTokensPerFrame equal tokens spanning 80 ms. Frame 3, for example,
        // gives ten tokens at (240, 320).
        for (int k = 0; k < kTokensPerFrame; ++k) out.emplace_back(f * 80, f * 80 + 80);
    }
    return out;
}

std::string the_text(size_t n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += i == 0 ? "the" : " the";
    return t;
}

// Every check on the merged result of speakers 1 and 3 talking everywhere,
// each with the token times `times`.
void expect_two_speakers(const talvo_session& s, const Frames& f,
                         const std::vector<std::pair<int64_t, int64_t>>& times) {
    // Speakers 1 and 3 are diarizer columns 0 and 2, plus one. Segment 1's tokens and words
    // therefore start at index n.
    ASSERT_FALSE(times.empty());
    ASSERT_EQ(s.segments.size(), 2u);
    EXPECT_EQ(s.has_result, 1);
    EXPECT_EQ(s.returned_timestamps, TALVO_TIMESTAMPS_TOKEN);
    EXPECT_EQ(s.segments[0].speaker, 1);
    EXPECT_EQ(s.segments[1].speaker, 3);
    const size_t n = times.size();
    ASSERT_EQ(s.tokens.size(), 2 * n);
    // Every "the" is a word of one token, so token i, word i and segment i / n line up.
    ASSERT_EQ(s.words.size(), 2 * n);  // every "the" is a word
    for (size_t seg = 0; seg < 2; ++seg) {
        EXPECT_EQ(segment_times(s, seg), times);
        EXPECT_EQ(s.segments[seg].first_token, static_cast<int32_t>(seg * n));
        EXPECT_EQ(s.segments[seg].first_word, static_cast<int32_t>(seg * n));
        EXPECT_EQ(s.segments[seg].t0_ms, times.front().first);
    }
    for (size_t i = 0; i < 2 * n; ++i) {
        EXPECT_EQ(s.tokens[i].segment, static_cast<int32_t>(i / n));
        EXPECT_EQ(s.tokens[i].word, static_cast<int32_t>(i));
        EXPECT_EQ(s.words[i].first_token, static_cast<int32_t>(i));
        EXPECT_EQ(s.words[i].segment, static_cast<int32_t>(i / n));
    }
    EXPECT_EQ(s.text, the_text(n) + " " + the_text(n));
    ASSERT_EQ(s.speaker_segments.size(), 2u);
    EXPECT_EQ(s.speaker_segments[0].speaker, 1);
    EXPECT_EQ(s.speaker_segments[1].speaker, 3);
    for (const SpeakerSegmentEntry& e : s.speaker_segments) {
        // With a constant head, each speaker is active from frame 0 to the last diarizer frame, F
        // × 80 ms.
        EXPECT_EQ(e.start_ms, 0);
        EXPECT_EQ(e.end_ms, int64_t{f.F} * 80);
    }
}

TEST(ParakeetMultitalkerRun, ConstantHeadInEveryVariant) {
    TempDir dir;
    LoadedParakeet l;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(constant_multitalker(), dir, l));
    const std::vector<float> pcm = pcm_noise(kSamples, 5);
    const Frames f = frames_of(l, pcm);
    // More than ten diarizer frames, so the run spans several chunks.
    ASSERT_GT(f.F, 10);
    const talvo_run_params p = diarize_params();

    // The plain run's tokens (the encoder output does not depend on the features).
    talvo_run_params plain = p;
    // With diarization off, the times come from a plain run. The constant encoder ignores the
    // features, so masked offline speakers must match it.
    plain.diarize = 0;
    ASSERT_EQ(talvo_run(l.session, pcm.data(), kSamples, &plain), TALVO_STATUS_OK);
    std::vector<std::pair<int64_t, int64_t>> plain_times;
    for (const TokenEntry& t : l.pk().tokens) plain_times.emplace_back(t.t0_ms, t.t1_ms);

    // Speaker kernels offline: every chunk kept, plus index F when inside the
    // encoder's frames; decoded frame i sits at kept[i].
    const int32_t Te = stages(f.T, true);
    // Offline speaker kernels keep every frame from 0 to F, including index F itself, but only
    // those below the encoder's Te frames produce tokens.
    std::vector<int32_t> kept;
    for (int32_t t = 0; t <= f.F; ++t) {
        if (t < Te) kept.push_back(t);
    }
    const std::vector<int32_t> streamed = streamed_frames(f.T, f.F);

    struct Variant {
        const char* mode;     // nullptr: unset
        const char* offline;  // nullptr: unset
        std::vector<std::pair<int64_t, int64_t>> times;
    };
    // The second entry leaves the mode unset and sets the offline variable to an empty string. It
    // is expected to give the speaker-kernel offline times, while the two streaming entries expect
    // the chunk frames of streamed_frames.
    const Variant variants[] = {
        {"masked", "1", plain_times},
        {nullptr, "", frame_times(kept)},
        {"masked", nullptr, frame_times(streamed)},
        {"kernels", nullptr, frame_times(streamed)},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(std::string(v.mode ? v.mode : "<unset>") + " / " +
                     (v.offline ? "offline" : "streaming"));
        // The guard restores the environment at the end of each iteration, so no variant inherits
        // another's settings.
        EnvGuard env;
        if (v.mode)
            env.set("TALVO_MULTITALKER_MODE", v.mode);
        else
            env.unset("TALVO_MULTITALKER_MODE");
        if (v.offline)
            env.set("TALVO_MULTITALKER_OFFLINE", v.offline);
        else
            env.unset("TALVO_MULTITALKER_OFFLINE");
        ASSERT_EQ(talvo_run(l.session, pcm.data(), kSamples, &p), TALVO_STATUS_OK);
        expect_two_speakers(l.pk(), f, v.times);
    }
}

TEST(ParakeetMultitalkerRun, GranularityOfTheMergedResult) {
    TempDir dir;
    LoadedParakeet l;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(constant_multitalker(), dir, l));
    const std::vector<float> pcm = pcm_noise(8000, 5);
    EnvGuard env("TALVO_MULTITALKER_OFFLINE", "1");
    // Each requested granularity comes back unchanged. 3 keeps words but no tokens, 2 and 0 keep
    // neither, and 0 also leaves segment end times at 0.
    for (int32_t G : {3, 2, 0}) {
        SCOPED_TRACE(G);
        const talvo_run_params p = diarize_params(G);
        ASSERT_EQ(talvo_run(l.session, pcm.data(), 8000, &p), TALVO_STATUS_OK);
        const talvo_session& s = l.pk();
        EXPECT_EQ(s.returned_timestamps, G);
        EXPECT_TRUE(s.tokens.empty());
        EXPECT_EQ(s.words.empty(), G != 3);
        ASSERT_EQ(s.segments.size(), 2u);
        EXPECT_EQ(s.segments[1].speaker, 3);
        EXPECT_EQ(s.segments[1].t1_ms > 0, G != 0);
        EXPECT_EQ(s.speaker_segments.size(), 2u);
    }
}

TEST(ParakeetMultitalkerRun, NoActiveSpeaker) {
    TempDir dir;
    LoadedParakeet l;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(
        constant_multitalker(true, {-8.0f, -8.0f, -8.0f, -8.0f}), dir, l));
    const std::vector<float> pcm = pcm_noise(8000, 5);
    const talvo_run_params p = diarize_params();
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 8000, &p), TALVO_STATUS_OK);
    const talvo_session& s = l.pk();
    // Marked as a result even though it is empty, unlike the long-form silence case. No speaker
    // run happened, so the mel and decode timings stay 0.
    EXPECT_EQ(s.has_result, 1);
    EXPECT_EQ(s.returned_timestamps, TALVO_TIMESTAMPS_NONE);
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_TRUE(s.segments.empty());
    EXPECT_TRUE(s.speaker_segments.empty());
    EXPECT_TRUE(s.text.empty());
    EXPECT_EQ(s.mel_us, 0);
    EXPECT_EQ(s.decode_us, 0);
}

// Hand-made probabilities: speaker 3 (column 2) in the first half, speaker 1
// (column 0) in the second, speaker 2 never.
std::vector<float> halves(int32_t F, int32_t N = 3) {
    // Row-major F × N, with 0.1 everywhere except 0.9 in one column per frame. With F = 24, frames
    // 0 to 11 go to column 2 and frames 12 to 23 go to column 0.
    std::vector<float> P(static_cast<size_t>(F) * N, 0.1f);
    for (int32_t t = 0; t < F; ++t) P[static_cast<size_t>(t * N + (t < F / 2 ? 2 : 0))] = 0.9f;
    return P;
}

// The test's own kept frames: chunks of G where the speaker (or the chunk
// before) talks; one index past F after a kept last chunk.
std::vector<int32_t> own_kept(const std::vector<float>& P, int32_t F, int32_t N, int32_t g) {
    std::vector<int32_t> kept;
    // C is the number of kG-frame chunks, rounded up.
    const int32_t C = (F + kG - 1) / kG;
    for (int32_t c = 0; c < C; ++c) {
        bool talk = false;
        // A chunk is kept when its speaker passes 0.5 in the chunk itself or in the one before it.
        for (int32_t t = std::max(0, (c - 1) * kG); t < std::min(F, (c + 1) * kG); ++t) {
            talk = talk || P[static_cast<size_t>(t * N + g)] > 0.5f;
        }
        if (!talk) continue;
        for (int32_t t = c * kG; t < std::min(F, (c + 1) * kG); ++t) kept.push_back(t);
        // Mirrors the extra index past the last frame that speaker kernels add when the final
        // chunk is kept.
        if (c == C - 1) kept.push_back(F);
    }
    return kept;
}

TEST(ParakeetMultitalkerRun, HandMadeProbabilitiesAttributeBySpeakerKernels) {
    TempDir dir;
    LoadedParakeet l;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(constant_multitalker(), dir, l));
    const std::vector<float> pcm = pcm_noise(kSamples, 5);
    const int32_t Te = stages(l.mel_frames(pcm), true);
    // F equals the encoder length, so each probability row lines up with one encoder frame.
    const int32_t F = Te, N = 3;
    const std::vector<float> P = halves(F, N);
    const talvo_run_params p = diarize_params();
    MultitalkerOptions opt;
    opt.mode = 1;
    opt.offline = true;
    // Probabilities are fed in directly, so the diarizer is skipped. Frames are 80 ms, and mode 1
    // with offline selects speaker kernels per the test's name.
    ASSERT_EQ(run_multitalker_probs(l.pk(), l.pm(), pcm.data(), kSamples, &p, P.data(), F, N, 80.0,
                                    opt, 0),
              TALVO_STATUS_OK);
    const talvo_session& s = l.pk();
    ASSERT_EQ(s.segments.size(), 2u);
    EXPECT_EQ(s.segments[0].speaker, 3);
    EXPECT_EQ(s.segments[1].speaker, 1);
    for (const auto& [seg, g] : {std::pair<size_t, int32_t>{0, 2}, {1, 0}}) {
        SCOPED_TRACE(g);
        const std::vector<int32_t> K = own_kept(P, F, N, g);
        std::vector<std::pair<int64_t, int64_t>> want;
        for (size_t i = 0; i < K.size(); ++i) {
            // Index F, and anything at or past Te, has no encoder frame behind it and yields no
            // token.
            if (K[i] >= Te) continue;
            for (int k = 0; k < kTokensPerFrame; ++k) {
                // Decoded frame i of the gathered frames maps back to K[i].
                want.emplace_back(80 * K[i], 80 * (K[i] + 1));
            }
        }
        EXPECT_EQ(segment_times(s, seg), want);
    }
    const size_t n0 = static_cast<size_t>(s.segments[0].n_tokens);
    EXPECT_EQ(s.text, the_text(n0) + " " + the_text(s.tokens.size() - n0));
    // Speaker segments straight from P.
    ASSERT_EQ(s.speaker_segments.size(), 2u);
    EXPECT_EQ(s.speaker_segments[0].speaker, 1);
    // Speaker segments come straight from P, each half spanning F / 2 frames of 80 ms.
    EXPECT_EQ(s.speaker_segments[0].start_ms, (F / 2) * 80);
    EXPECT_EQ(s.speaker_segments[0].end_ms, F * 80);
    EXPECT_EQ(s.speaker_segments[1].speaker, 3);
    EXPECT_EQ(s.speaker_segments[1].start_ms, 0);
    EXPECT_EQ(s.speaker_segments[1].end_ms, (F / 2) * 80);
}

TEST(ParakeetMultitalkerRun, HandMadeProbabilitiesWithFeatureMaskingEqualSupervisedRuns) {
    TempDir dir;
    LoadedParakeet l;
    // The random-gain model, so masked features really change the decode.
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(random_multitalker(), dir, l));
    const std::vector<float> pcm = pcm_noise(kSamples, 5);
    const int32_t F = 24, N = 3;
    const std::vector<float> P = halves(F, N);
    const talvo_run_params p = diarize_params(TALVO_TIMESTAMPS_TOKEN);
    MultitalkerOptions opt;
    opt.mode = 0;
    opt.offline = true;
    ASSERT_EQ(run_multitalker_probs(l.pk(), l.pm(), pcm.data(), kSamples, &p, P.data(), F, N, 80.0,
                                    opt, 0),
              TALVO_STATUS_OK);
    struct {
        std::vector<TokenEntry> tokens;
        std::vector<SegmentEntry> segments;
    } merged{l.pk().tokens, l.pk().segments};
    int recognised = 0;
    for (int32_t g : {0, 2}) {
        SCOPED_TRACE(g);
        SpeakerSupervision sup;
        sup.mode = 0;
        sup.activity_threshold = 0.5f;
        sup.zero_replacement = -16.6355f;
        // Rebuilds each speaker's supervision from P. Its own column is the target, and the other
        // active column, thresholded at 0.5, is the background.
        for (int32_t t = 0; t < F; ++t) {
            sup.target_activity.push_back(P[static_cast<size_t>(t * N + g)]);
            const int32_t other = g == 0 ? 2 : 0;
            sup.background_activity.push_back(P[static_cast<size_t>(t * N + other)] > 0.5f ? 1.0f
                                                                                           : 0.0f);
        }
        talvo_run_params q = p;
        q.timestamps = TALVO_TIMESTAMPS_AUTO;
        // Clears the merged result from the session before each supervised offline run. The merged
        // copy was taken above.
        reset_result(l.session);
        ASSERT_EQ(run_offline(l.pk(), l.pm(), pcm.data(), kSamples, &q, &sup), TALVO_STATUS_OK);
        const auto it = std::find_if(merged.segments.begin(), merged.segments.end(),
                                     [&](const SegmentEntry& e) { return e.speaker == g + 1; });
        // A speaker that decodes nothing on its own must have no segment in the merged result
        // either.
        if (l.pk().tokens.empty()) {
            EXPECT_EQ(it, merged.segments.end());
            continue;
        }
        ASSERT_NE(it, merged.segments.end());
        ++recognised;
        ASSERT_EQ(static_cast<size_t>(it->n_tokens), l.pk().tokens.size());
        for (size_t i = 0; i < l.pk().tokens.size(); ++i) {
            const TokenEntry& a = merged.tokens[static_cast<size_t>(it->first_token) + i];
            const TokenEntry& b = l.pk().tokens[i];
            EXPECT_EQ(a.id, b.id);
            EXPECT_EQ(a.t0_ms, b.t0_ms);
            EXPECT_EQ(a.t1_ms, b.t1_ms);
        }
    }
    // At least one speaker must be compared, so the check is not passed by two empty runs.
    EXPECT_GT(recognised, 0);
}

// Two speakers streamed one after the other on one geometry: each speaker's
// chunks run on its own caches, so speaker 1 decodes as when alone.
TEST(ParakeetMultitalkerRun, StreamingSpeakersKeepTheirOwnCaches) {
    TempDir dir;
    LoadedParakeet l;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(random_multitalker(), dir, l));
    const std::vector<float> pcm = pcm_noise(kSamples, 11);
    const int32_t F = 24, N = 2;
    // Speaker 0 talks everywhere in both grids. In `both`, speaker 1 alternates between 0.9 and
    // 0.2 every four frames. In `alone`, speaker 1 is zeroed and not even listed.
    std::vector<float> both(static_cast<size_t>(F) * N, 0.9f);
    std::vector<float> alone = both;
    for (int32_t t = 0; t < F; ++t) {
        // Speaker 2 talks in alternate chunk pairs, so its features differ.
        both[static_cast<size_t>(t * N + 1)] = (t / 4) % 2 == 0 ? 0.9f : 0.2f;
        alone[static_cast<size_t>(t * N + 1)] = 0.0f;
    }
    const talvo_run_params p = diarize_params(TALVO_TIMESTAMPS_TOKEN);
    {
        MultitalkerOptions opt;
        opt.mode = 0;  // speaker 1's features depend on its own column only
        opt.offline = false;
        std::vector<SpeakerResult> a, b;
        StageTimes times;
        ASSERT_EQ(run_multitalker_streaming(l.pk(), l.pm(), pcm.data(), kSamples, &p, both.data(),
                                            F, N, {0, 1}, opt, a, times),
                  TALVO_STATUS_OK);
        ASSERT_EQ(run_multitalker_streaming(l.pk(), l.pm(), pcm.data(), kSamples, &p, alone.data(),
                                            F, N, {0}, opt, b, times),
                  TALVO_STATUS_OK);
        ASSERT_EQ(a.size(), 2u);
        ASSERT_EQ(b.size(), 1u);
        ASSERT_FALSE(b[0].tokens.empty());
        // With mode 0, speaker 0's features depend on its own column only. Equal tokens therefore
        // show that speaker 1's chunks did not touch speaker 0's caches.
        ASSERT_EQ(a[0].tokens.size(), b[0].tokens.size());
        for (size_t i = 0; i < b[0].tokens.size(); ++i) {
            EXPECT_EQ(a[0].tokens[i].id, b[0].tokens[i].id);
            EXPECT_EQ(a[0].tokens[i].t0_ms, b[0].tokens[i].t0_ms);
        }
        EXPECT_EQ(a[0].raw_text, b[0].raw_text);
    }
}

// A stream's caches and memo survive a multitalker run untouched, and a later
// stream gives what a fresh session gives.
TEST(ParakeetMultitalkerRun, SessionStreamStateIsPutBack) {
    TempDir dir;
    LoadedParakeet l, fresh;
    const TinyParakeet m = random_multitalker();
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(m, dir, l));
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(m, dir, fresh, "fresh.gguf"));
    const std::vector<float> pcm = pcm_noise(kSamples, 13);
    // A full stream of begin, feed and finish, returning the text the session stores.
    auto stream = [&](LoadedParakeet& x) {
        talvo_stream_params sp{};
        EXPECT_EQ(stream_begin(x.session, nullptr, &sp), TALVO_STATUS_OK);
        EXPECT_EQ(stream_feed(x.session, pcm.data(), kSamples, nullptr), TALVO_STATUS_OK);
        EXPECT_EQ(stream_finish(x.session, nullptr), TALVO_STATUS_OK);
        return x.pk().text;
    };
    const std::string first = stream(l);
    const StreamState& st = l.pk().streaming;
    ASSERT_TRUE(st.caches.initialised);
    // Keeps the cache buffer handle, the bytes of the first last-channel cache and the memo size.
    // The multitalker run must leave all three as they were.
    const ggml_backend_buffer_t caches = st.caches.buffer;
    std::vector<uint8_t> before(ggml_nbytes(st.caches.last_channel[0]));
    ggml_backend_tensor_get(st.caches.last_channel[0], before.data(), 0,
                            ggml_nbytes(st.caches.last_channel[0]));
    const size_t entries = st.entries.size();

    const talvo_run_params p = diarize_params();
    ASSERT_EQ(talvo_run(l.session, pcm.data(), kSamples, &p), TALVO_STATUS_OK);
    ASSERT_EQ(l.pk().segments.size(), 2u);
    EXPECT_EQ(st.caches.buffer, caches);
    std::vector<uint8_t> after(before.size());
    ggml_backend_tensor_get(st.caches.last_channel[0], after.data(), 0,
                            ggml_nbytes(st.caches.last_channel[0]));
    EXPECT_EQ(before, after);
    EXPECT_EQ(st.entries.size(), entries);
    // After the multitalker run, a new stream on this session matches a fresh session and the
    // first stream.
    EXPECT_EQ(stream(l), stream(fresh));
    EXPECT_EQ(stream(l), first);
}

TEST(ParakeetMultitalkerRun, Failures) {
    TempDir dir;
    const std::vector<float> pcm = pcm_noise(8000, 5);
    const talvo_run_params p = diarize_params();
    {
        SCOPED_TRACE("abort before the diarizer");
        LoadedParakeet l;
        ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(constant_multitalker(), dir, l));
        // Every poll aborts, so the run stops before the diarizer and no segments are stored.
        l.pk().abort_callback = [](void*) { return true; };
        EXPECT_EQ(talvo_run(l.session, pcm.data(), 8000, &p), TALVO_STATUS_ABORTED);
        EXPECT_EQ(l.pk().aborted, 1);
        EXPECT_TRUE(l.pk().segments.empty());
    }
    {
        SCOPED_TRACE("abort inside the diarizer's chunk loop");
        LoadedParakeet l;
        ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(constant_multitalker(), dir, l));
        // A captureless lambda is needed for the function pointer, so the counter is static. It is
        // reset because it persists across runs.
        static int calls = 0;
        calls = 0;
        l.pk().abort_callback = [](void*) { return ++calls >= 3; };
        EXPECT_EQ(talvo_run(l.session, pcm.data(), 8000, &p), TALVO_STATUS_ABORTED);
        EXPECT_GE(calls, 3);
        // Chunk times were recorded, so the third poll came from inside the diarizer's chunk loop.
        EXPECT_FALSE(l.pk().diar_state.chunk_times.empty());  // inside the chunk loop
        EXPECT_TRUE(l.pk().tokens.empty());
    }
    {
        SCOPED_TRACE("a speaker run fails: unknown prompt language");
        LoadedParakeet l;
        TinyParakeet m = constant_multitalker();
        // The model gets prompts, so an unknown language fails in each speaker's run, offline and
        // streaming alike.
        m.num_prompts = 2;
        ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(m, dir, l, "prompt.gguf"));
        talvo_run_params q = p;
        q.language = "xx";
        for (const char* offline : {"1", static_cast<const char*>(nullptr)}) {
            EnvGuard env;
            if (offline)
                env.set("TALVO_MULTITALKER_OFFLINE", offline);
            else
                env.unset("TALVO_MULTITALKER_OFFLINE");
            EXPECT_EQ(talvo_run(l.session, pcm.data(), 8000, &q),
                      TALVO_STATUS_UNSUPPORTED_LANGUAGE);
            EXPECT_TRUE(l.pk().tokens.empty());
            EXPECT_TRUE(l.pk().segments.empty());
            EXPECT_TRUE(l.pk().speaker_segments.empty());
            // The failure leaves no partial result: tokens, segments and speaker segments are
            // empty and the session is unmarked.
            EXPECT_EQ(l.pk().has_result, 0);
        }
    }
    {
        SCOPED_TRACE("regular attention");
        LoadedParakeet l;
        // Built without streaming_keys, so att_context_right stays -1 and the multitalker run
        // refuses with the logged message.
        TinyParakeet m = test::constant_encoder_model("rnnt");
        m.diarizer = constant_diarizer({8.0f, -8.0f, 8.0f, -8.0f});
        ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(m, dir, l, "regular.gguf"));
        LogCapture log;
        EXPECT_EQ(talvo_run(l.session, pcm.data(), 8000, &p), TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(
            log.contains("parakeet multitalker: the diarizer follows the encoder's chunks "
                         "and needs att_context_right >= 0 (got -1)",
                         TALVO_LOG_ERROR))
            << log.dump();
    }
    {
        SCOPED_TRACE("diarizer frames below a millisecond");
        LoadedParakeet l;
        TinyParakeet m = constant_multitalker();
        // The extra argument gives diarizer frames of 0.5 ms per the log. That is refused before
        // any diarizing, so the diarizer output stays empty.
        m.diarizer = constant_diarizer({8.0f, -8.0f, 8.0f, -8.0f}, 8);
        ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(m, dir, l, "short.gguf"));
        EnvGuard env("TALVO_MULTITALKER_OFFLINE", "1");
        LogCapture log;
        EXPECT_EQ(talvo_run(l.session, pcm.data(), 8000, &p), TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains("parakeet multitalker: diarizer frame of 0.500 ms is too short"))
            << log.dump();
        EXPECT_TRUE(l.pk().diar_state.output.empty());  // refused before diarizing
    }
    {
        SCOPED_TRACE("speaker kernels requested of a model without them");
        LoadedParakeet l;
        ASSERT_NO_FATAL_FAILURE(
            test::load_parakeet_session(constant_multitalker(false), dir, l, "nokernel.gguf"));
        for (const char* offline : {"1", static_cast<const char*>(nullptr)}) {
            EnvGuard env;
            env.unset("TALVO_MULTITALKER_MODE");
            if (offline)
                env.set("TALVO_MULTITALKER_OFFLINE", offline);
            else
                env.unset("TALVO_MULTITALKER_OFFLINE");
            LogCapture log;
            EXPECT_EQ(talvo_run(l.session, pcm.data(), 8000, &p), TALVO_STATUS_INVALID_ARGUMENT);
            EXPECT_TRUE(log.contains(
                "parakeet run: speaker supervision requested but model has no spk kernel"))
                << log.dump();
            EXPECT_TRUE(l.pk().segments.empty());
        }
        // Feature masking needs no kernels.
        EnvGuard masked("TALVO_MULTITALKER_MODE", "masked");
        // Masked mode needs no kernels, so the same model gives both speakers' segments.
        EXPECT_EQ(talvo_run(l.session, pcm.data(), 8000, &p), TALVO_STATUS_OK);
        EXPECT_EQ(l.pk().segments.size(), 2u);
    }
}

}  // namespace
}  // namespace talvo::parakeet
