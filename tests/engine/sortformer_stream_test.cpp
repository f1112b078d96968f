// sortformer streaming step: chunk windows, the FIFO and cache update, the
// cache compression, whole steps on a tiny model and the diarize operation
// through the core's calling order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/sortformer/sortformer.h"
#include "ggml-backend.h"
#include "graph/compute.h"
#include "support/diarize_driver.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "support/tiny_sortformer.h"

namespace {

using talvo::test::DiarizeDriver;
using talvo::test::EnvGuard;
using talvo::test::TempDir;
using talvo::test::TinySortformer;
namespace sf = talvo::sortformer;

// Deleter that hands the model back to talvo_model_free, so ModelPtr releases it even when an
// ASSERT leaves a test early.
struct ModelFree {
    void operator()(talvo_model* m) const { talvo_model_free(m); }
};
using ModelPtr = std::unique_ptr<talvo_model, ModelFree>;

// Starts from the resolver's output for a default core so every threshold and boost rate holds its
// resolved default, then sets only the chunk and context lengths a test needs.
sf::StreamConfig config(int32_t chunk, int32_t lc, int32_t rc) {
    sf::SortformerCore core;
    sf::StreamConfig c = sf::resolve_stream_config(core, 0);
    c.chunk_len = chunk;
    c.left_context = lc;
    c.right_context = rc;
    return c;
}

// Windows are in mel frames; the 8 passed to chunk_window is the mel frames per output frame, so
// chunk and context lengths given in output frames are scaled by 8.
TEST(SortformerStream, ChunkWindowTable) {
    sf::StreamConfig fixed = config(2, 0, 0);
    fixed.first_chunk_frames = 20;
    fixed.later_left_frames = 10;
    fixed.drop_encoded_frames = 2;
    const struct {
        const char* what;
        sf::StreamConfig cfg;
        int64_t N, h;
        bool first;
        std::vector<int64_t> want;  // start, core end, end, lc, rc, drop
    } rows[] = {
        {"single chunk", config(4, 1, 1), 32, 0, true, {0, 32, 32, 0, 0, 0}},
        {"middle chunk", config(4, 1, 1), 100, 32, false, {24, 64, 72, 1, 1, 0}},
        {"clipped right context", config(4, 1, 1), 68, 32, false, {24, 64, 68, 1, 1, 0}},
        {"lc rounds down", config(1, 1, 0), 100, 3, false, {0, 11, 11, 0, 0, 0}},
        {"lc rounds up", config(1, 1, 0), 100, 4, false, {0, 12, 12, 1, 0, 0}},
        {"two chunks of context", config(2, 2, 3), 100, 40, false, {24, 56, 80, 2, 3, 0}},
        {"fixed first", fixed, 100, 0, true, {0, 20, 20, 0, 0, 0}},
        {"fixed later", fixed, 100, 20, false, {10, 36, 36, 0, 0, 2}},
        {"fixed later, clipped", fixed, 30, 20, false, {10, 30, 30, 0, 0, 2}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sf::ChunkWindow w;
        // Trace of "middle chunk": chunk 4 spans 32 mel frames, so from h 32 the core ends at 64,
        // one frame of left context reaches back to 24 and one of right context to 72. The
        // reported lc and rc are the spans over 8 rounded with halves up: 3/8 gives 0, 4/8 gives
        // 1, and the clipped right span of 4 still reports 1. A fixed first window is 20 long;
        // later ones start 10 before h and drop 2 encoded frames.
        ASSERT_TRUE(sf::chunk_window(r.cfg, 8, r.N, r.h, r.first, w));
        EXPECT_EQ((std::vector<int64_t>{w.start, w.core_end, w.end, w.lc, w.rc, w.drop}), r.want);
    }
}

// Scores are row-major, one row per frame and one column per speaker. For each column boost_topk
// adds rate × ln 2 to the k highest rows, equal scores going to the earlier row: in column 1,
// where all four are 2, rows 0 and 1 gain.
TEST(SortformerStream, BoostTopK) {
    const float inf = std::numeric_limits<float>::infinity();
    const float ln2 = 0.6931472f;
    // Two speakers; column 0: 1, 3, 3, -inf; column 1: 2, 2, 2, 2.
    std::vector<float> s = {1, 2, 3, 2, 3, 2, -inf, 2};
    sf::boost_topk(s, 4, 2, 2, 1.0f);
    EXPECT_EQ(s, (std::vector<float>{1, 2 + ln2, 3 + ln2, 2 + ln2, 3 + ln2, 2, -inf, 2}));
    sf::boost_topk(s, 4, 2, 0, 1.0f);  // k 0: nothing
    sf::boost_topk(s, 4, 2, 9, 2.0f);  // k beyond the rows: every row; -inf stays
    EXPECT_EQ(s[6], -inf);
    // s[0] was outside column 0's top two (the 3s in rows 1 and 2) in the first call, so its only
    // gain is the second call's 2 × ln 2.
    EXPECT_EQ(s[0], 1 + 2 * ln2);
}

TEST(SortformerStream, UpdateMovesTheChunkIntoTheFifo) {
    // c = 3 cache rows, f = 2 FIFO rows, E = 5 with lc = rc = 1: o = 3.
    const int32_t S = 2, D = 2;
    sf::StreamState st;
    sf::reset_stream_state(st, D);
    st.cache_len = 3;
    st.cache_emb.assign(6, 0.5f);
    st.fifo_count = 2;
    st.fifo_emb = {10, 10, 11, 11};
    st.fifo_preds = {9, 9, 9, 9};
    sf::StreamConfig cfg = config(4, 1, 1);
    cfg.fifo_len = 10;
    std::vector<float> emb, probs;
    for (int t = 0; t < 5; ++t) emb.insert(emb.end(), {100.0f + t, 100.0f + t});
    for (int k = 0; k < 10; ++k) probs.insert(probs.end(), {k / 10.0f, k / 20.0f});
    // The 10 prediction rows run cache 0-2, FIFO 3-4, then the chunk's embedding rows: left
    // context 5, core 6-8, right context 9. Only the core embeddings 101 to 103 join the FIFO, and
    // with room for 10 nothing is popped, so the cache stays at 3.
    ASSERT_EQ(sf::update_stream_state(st, cfg, S, D, emb.data(), 5, probs.data(), 10, 1, 1),
              TALVO_STATUS_OK);
    EXPECT_EQ(st.fifo_count, 5);
    EXPECT_EQ(st.fifo_emb, (std::vector<float>{10, 10, 11, 11, 101, 101, 102, 102, 103, 103}));
    // Rows 3, 4 predicted again, then the chunk's core rows 6, 7, 8.
    std::vector<float> want;
    for (int k : {3, 4, 6, 7, 8}) want.insert(want.end(), {k / 10.0f, k / 20.0f});
    EXPECT_EQ(st.fifo_preds, want);
    EXPECT_EQ(st.emitted, 3);
    EXPECT_EQ(st.output, std::vector<float>(want.begin() + 4, want.end()));
    EXPECT_EQ(st.cache_len, 3);
    // A core frame count below zero is refused.
    EXPECT_EQ(sf::update_stream_state(st, cfg, S, D, emb.data(), 1, probs.data(), 10, 1, 1),
              TALVO_STATUS_GGUF_LOAD_ERROR);
}

// One synthetic chunk of o core frames (lc = rc = 0) with the given activity.
talvo_status feed(sf::StreamState& st, const sf::StreamConfig& cfg, int32_t o, float p,
                  float emb_value) {
    // The rate rows cover cache, FIFO and new frames in that order, so K sums all three; every row
    // gets the same p and every embedding the same value, so p alone decides whether popped frames
    // count as silent.
    const int32_t K = st.cache_len + st.fifo_count + o;
    std::vector<float> emb(static_cast<size_t>(o), emb_value), probs(static_cast<size_t>(K), p);
    return sf::update_stream_state(st, cfg, 1, 1, emb.data(), o, probs.data(), K, 0, 0);
}

// Trace: 31 chunks of 6 fill the FIFO to 186, within its 188 rows, so nothing moves. The 32nd
// brings it to 192, over 188, and one update period of 144 rows moves to the cache, leaving 48.
// Every 0.9 is above the silence threshold, so none feeds the silence mean.
TEST(SortformerStream, FifoPopsByTheUpdatePeriod) {
    sf::StreamConfig cfg = config(6, 0, 0);
    cfg.fifo_len = 188;
    cfg.spkcache_update_period = 144;
    cfg.spkcache_len = 188;
    sf::StreamState st;
    sf::reset_stream_state(st, 1);
    for (int i = 0; i < 31; ++i) ASSERT_EQ(feed(st, cfg, 6, 0.9f, 1.0f), TALVO_STATUS_OK);
    EXPECT_EQ(st.fifo_count, 186);
    EXPECT_EQ(st.cache_len, 0);
    ASSERT_EQ(feed(st, cfg, 6, 0.9f, 1.0f), TALVO_STATUS_OK);
    EXPECT_EQ(st.cache_len, 144);
    EXPECT_EQ(st.fifo_count, 48);
    EXPECT_EQ(st.emitted, 192);
    EXPECT_EQ(st.sil_count, 0);  // no silent frame popped: the mean stays zero
    EXPECT_EQ(st.sil_mean, std::vector<float>{0.0f});

    // The pop is capped at the FIFO length.
    sf::StreamConfig small = config(3, 0, 0);
    // With a FIFO length of 0 the period of 10 asks for more rows than the 3 present, so only
    // those 3 move.
    small.fifo_len = 0;
    small.spkcache_update_period = 10;
    small.spkcache_len = 100;
    sf::reset_stream_state(st, 1);
    ASSERT_EQ(feed(st, small, 3, 0.9f, 1.0f), TALVO_STATUS_OK);
    EXPECT_EQ(st.cache_len, 3);
    EXPECT_EQ(st.fifo_count, 0);
}

// With no FIFO room each chunk's frames reach the cache in the same update and are rated for
// silence at once. A probability of 0.1 is below the 0.2 default threshold and counts as silent,
// 0.9 does not, and the mean runs across chunks: (2 + 2 + 5) / 3 = 3.
TEST(SortformerStream, SilenceProfileIsARunningMean) {
    sf::StreamConfig cfg = config(2, 0, 0);
    cfg.fifo_len = 0;
    cfg.spkcache_update_period = 1;
    cfg.spkcache_len = 100;
    sf::StreamState st;
    sf::reset_stream_state(st, 1);
    ASSERT_EQ(feed(st, cfg, 2, 0.1f, 2.0f), TALVO_STATUS_OK);  // two silent frames of 2
    EXPECT_EQ(st.sil_count, 2);
    EXPECT_FLOAT_EQ(st.sil_mean[0], 2.0f);
    ASSERT_EQ(feed(st, cfg, 1, 0.1f, 5.0f), TALVO_STATUS_OK);  // one of 5
    EXPECT_EQ(st.sil_count, 3);
    EXPECT_FLOAT_EQ(st.sil_mean[0], 3.0f);
    ASSERT_EQ(feed(st, cfg, 1, 0.9f, 50.0f), TALVO_STATUS_OK);  // active: unchanged
    EXPECT_EQ(st.sil_count, 3);
    EXPECT_FLOAT_EQ(st.sil_mean[0], 3.0f);
}

// One speaker, one-value embeddings naming the frame: a chunk of one core
// frame whose inference rates the cache frames `cache` and the new frame `p`.
talvo_status feed_rated(sf::StreamState& st, const sf::StreamConfig& cfg,
                        const std::vector<float>& cache, float p, float frame) {
    // The probabilities list the cache rows first and the new frame last; with no FIFO that makes
    // cache_len + 1 rows, the count passed as K.
    std::vector<float> probs = cache;
    probs.push_back(p);
    return sf::update_stream_state(st, cfg, 1, 1, &frame, 1, probs.data(),
                                   static_cast<int32_t>(probs.size()), 0, 0);
}

TEST(SortformerStream, FirstCompressionRatesTheCacheByTheCurrentInference) {
    // Cache of 2, no FIFO: from the third frame on every chunk compresses,
    // keeping the two frames with the highest predictions.
    sf::StreamConfig cfg = config(1, 0, 0);
    cfg.fifo_len = 0;
    cfg.spkcache_update_period = 1;
    cfg.spkcache_len = 2;
    // Zeroing sil_frames_per_spk and scores_boost_latest leaves no padding rows and no added
    // score, so the kept frames follow the predictions alone.
    cfg.sil_frames_per_spk = 0;
    cfg.scores_boost_latest = 0.0f;
    sf::StreamState st;
    sf::reset_stream_state(st, 1);
    ASSERT_EQ(feed_rated(st, cfg, {}, 0.9f, 1.0f), TALVO_STATUS_OK);      // frame 1
    ASSERT_EQ(feed_rated(st, cfg, {0.9f}, 0.6f, 2.0f), TALVO_STATUS_OK);  // frame 2
    ASSERT_EQ(st.compressions, 0);
    // The first compression takes the cache's predictions from this
    // inference (frame 1 now 0.6, frame 2 now 0.9), not from the pops (0.9, 0.6).
    ASSERT_EQ(feed_rated(st, cfg, {0.6f, 0.9f}, 0.7f, 3.0f), TALVO_STATUS_OK);  // frame 3
    ASSERT_EQ(st.compressions, 1);
    // Frame 1, now rated 0.6, is the lowest of 0.6, 0.9 and 0.7 and is dropped; the survivors stay
    // in time order.
    EXPECT_EQ(st.cache_emb, (std::vector<float>{2.0f, 3.0f}));
    EXPECT_EQ(st.cache_preds, (std::vector<float>{0.9f, 0.7f}));
    // Later ones keep the stored predictions (0.9, 0.7), whatever the current
    // inference says of the cache (0.55, 0.6).
    ASSERT_EQ(feed_rated(st, cfg, {0.55f, 0.6f}, 0.8f, 4.0f), TALVO_STATUS_OK);  // frame 4
    ASSERT_EQ(st.compressions, 2);
    EXPECT_EQ(st.cache_emb, (std::vector<float>{2.0f, 4.0f}));
    EXPECT_EQ(st.cache_preds, (std::vector<float>{0.9f, 0.8f}));
}

TEST(SortformerStream, CompressionHandCase) {
    // S 2, L 12: per 3, strong 2, weak 4. Speaker 0 active in frames 0-4,
    // speaker 1 in 7-9, nobody in 10-13.
    const int32_t S = 2, D = 2, c = 14;
    sf::StreamConfig cfg = config(4, 1, 1);
    cfg.spkcache_len = 12;
    sf::StreamState st;
    sf::reset_stream_state(st, D);
    // A silence profile of -1 marks padding rows in cache_emb, where every real row holds its
    // frame index t ≥ 0.
    st.sil_mean = {-1.0f, -1.0f};
    st.cache_len = c;
    for (int t = 0; t < c; ++t) {
        st.cache_emb.insert(st.cache_emb.end(), {static_cast<float>(t), static_cast<float>(t)});
        const float p0 = t <= 4 ? 0.9f : 0.1f, p1 = (t >= 7 && t <= 9) ? 0.9f : 0.1f;
        st.cache_preds.insert(st.cache_preds.end(), {p0, p1});
    }
    ASSERT_EQ(sf::compress_speaker_cache(st, cfg, S, D), TALVO_STATUS_OK);
    EXPECT_EQ(st.cache_len, 12);
    EXPECT_EQ(st.compressions, 1);
    // Speaker 0's four best frames, its three padding rows, speaker 1's two
    // best, its padding rows.
    const std::vector<float> frames = {0, 1, 2, 3, -1, -1, -1, 7, 8, -1, -1, -1};
    ASSERT_EQ(st.cache_emb.size(), 24u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(st.cache_emb[i * 2], frames[i]) << i;
        if (frames[i] < 0) {
            EXPECT_EQ(st.cache_preds[i * 2], 0.0f);
            EXPECT_EQ(st.cache_preds[i * 2 + 1], 0.0f);
        } else {
            const int t = static_cast<int>(frames[i]);
            EXPECT_EQ(st.cache_preds[i * 2], t <= 4 ? 0.9f : 0.1f);
        }
    }
    // A cache whose slots would reach the unfilled marker is refused.
    cfg.max_index = 2 * (12 + 3);
    EXPECT_EQ(sf::compress_speaker_cache(st, cfg, S, D), TALVO_STATUS_INVALID_ARGUMENT);
}

TEST(SortformerStream, SilentCacheLeavesSlotsUnfilled) {
    const int32_t S = 2, D = 1, c = 14;
    sf::StreamConfig cfg = config(4, 1, 1);
    cfg.spkcache_len = 12;
    sf::StreamState st;
    sf::reset_stream_state(st, D);
    st.sil_mean = {-1.0f};
    st.cache_len = c;
    st.cache_emb.assign(c, 7.0f);
    st.cache_preds.assign(c * S, 0.5f);  // never above 0.5: never chosen
    ASSERT_EQ(sf::compress_speaker_cache(st, cfg, S, D), TALVO_STATUS_OK);
    // With no frame chosen every slot becomes padding: the embedding copies the silence profile -1
    // and both speakers' predictions are 0.
    EXPECT_EQ(st.cache_emb, std::vector<float>(12, -1.0f));
    EXPECT_EQ(st.cache_preds, std::vector<float>(24, 0.0f));
}

// ---- whole steps on a tiny model --------------------------------------------

struct TinyRun {
    // Holds the written model file; declared first, so it is destroyed after the model loaded from
    // it.
    TempDir dir;
    ModelPtr model;
    ggml_backend_sched_t sched = nullptr;
    std::vector<float> mel;
    int32_t B = 0, N = 0;

    explicit TinyRun(const TinySortformer& fx, int n_samples = 16000) {
        talvo_model* m = nullptr;
        EXPECT_EQ(talvo::test::load_sortformer(fx.write(dir.file("m.gguf")), &m), TALVO_STATUS_OK);
        model.reset(m);
        // On a failed load the scheduler and mel stay empty; each test then stops at
        // ASSERT_NE(run.model, nullptr).
        if (m == nullptr) return;
        EXPECT_EQ(
            talvo::ensure_scheduler(sched, sf_model().backends.backends, sf::kGraphNodes, nullptr),
            TALVO_STATUS_OK);
        const std::vector<float> pcm = audio(n_samples);
        EXPECT_EQ(sf_model().frontend->compute(pcm.data(), pcm.size(), mel, B, N, 1),
                  TALVO_STATUS_OK);
    }
    // The destructor body runs before members are destroyed, so the scheduler is freed while the
    // model whose backends it was built on is still loaded.
    ~TinyRun() {
        if (sched != nullptr) ggml_backend_sched_free(sched);
    }
    // The fixed seed 9 makes every call return the same samples, which the output equality checks
    // rely on. Every 4000 samples the level switches between 1.0 and 0.2 over a sine with Gaussian
    // noise of deviation 0.05, so 16000 samples give two loud and two quiet stretches.
    static std::vector<float> audio(int n) {
        std::vector<float> pcm(static_cast<size_t>(n));
        std::mt19937 rng(9);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        for (int i = 0; i < n; ++i) {
            const float env = (i / 4000) % 2 == 0 ? 1.0f : 0.2f;
            pcm[i] = env * (0.3f * std::sin(0.05f * i) + noise(rng));
        }
        return pcm;
    }
    const sf::SortformerModel& sf_model() const {
        // The static_cast assumes load_sortformer produced a SortformerModel behind the
        // talvo_model pointer.
        return *static_cast<const sf::SortformerModel*>(model.get());
    }
    talvo_status step(sf::StreamState& st, const sf::StreamConfig& cfg,
                      talvo::SessionCore* session = nullptr) {
        // Each step runs the whole mel of B by N frames through stream_step, with the session left
        // null unless a test needs abort handling.
        return sf::stream_step(st, sf_model().core, sf_model().backend_name.c_str(), sched, 1, cfg,
                               mel.data(), B, N, session);
    }
};

TEST(SortformerStream, WholeStepEmitsEveryFrameOnce) {
    TinySortformer fx;
    TinyRun run(fx);
    ASSERT_NE(run.model, nullptr);
    ASSERT_EQ(run.N, 100);
    // (100 + 7) / 8 = 13 output frames, each holding 2 speakers, so 26 values.
    const int32_t want = (run.N + 7) / 8;
    const sf::SortformerCore& core = run.sf_model().core;
    const struct {
        const char* what;
        sf::StreamConfig cfg;
    } rows[] = {
        {"model defaults (chunk 4, cache 12, fifo 4, period 4)",
         sf::resolve_stream_config(core, 0)},
        {"no context",
         [&] {
             auto c = sf::resolve_stream_config(core, 0);
             c.left_context = c.right_context = 0;
             return c;
         }()},
        {"chunk 1, wide context",
         [&] {
             auto c = sf::resolve_stream_config(core, 0);
             c.chunk_len = 1;
             c.left_context = 2;
             c.right_context = 3;
             return c;
         }()},
        {"low latency", sf::resolve_stream_config(core, 3)},
        {"high latency", sf::resolve_stream_config(core, 2)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sf::StreamState st;
        ASSERT_EQ(run.step(st, r.cfg), TALVO_STATUS_OK);
        EXPECT_EQ(st.emitted, want);
        ASSERT_EQ(st.output.size(), static_cast<size_t>(want) * 2);
        for (float p : st.output) {
            EXPECT_GE(p, 0.0f);
            EXPECT_LE(p, 1.0f);
        }
        // A second step on the same state starts afresh.
        const std::vector<float> first = st.output;
        ASSERT_EQ(run.step(st, r.cfg), TALVO_STATUS_OK);
        EXPECT_EQ(st.output, first);
    }
}

TEST(SortformerStream, FixedWindowDropsEncodedFrames) {
    TinySortformer fx;
    TinyRun run(fx);
    ASSERT_NE(run.model, nullptr);
    sf::StreamConfig cfg = sf::resolve_stream_config(run.sf_model().core, 0);
    cfg.left_context = cfg.right_context = 0;
    cfg.chunk_len = 2;
    cfg.first_chunk_frames = 24;
    cfg.later_left_frames = 8;
    cfg.drop_encoded_frames = 1;
    // Pre-encode length (x - 1) / 2 + 1 three times.
    const auto enc = [](int64_t x) {
        for (int i = 0; i < 3; ++i) x = (x - 1) / 2 + 1;
        return x;
    };
    // Trace: enc(24) is 24 → 12 → 6 → 3. Later windows start 8 before h and end 16 after it:
    // 16-40, 32-56, 48-72, 64-88 and 80-100. The 24-frame ones encode to 3 and 20 frames (20 → 10
    // → 5 → 3) also to 3; dropping 1 leaves 2 each, so 3 + 5 × 2 = 13.
    int64_t want = enc(24), h = 24;
    while (h < run.N) {
        const int64_t start = std::max<int64_t>(h - 8, 0), end = std::min<int64_t>(h + 16, run.N);
        want += std::max<int64_t>(enc(end - start) - 1, 0);
        h = end;
    }
    sf::StreamState st;
    ASSERT_EQ(run.step(st, cfg), TALVO_STATUS_OK);
    EXPECT_EQ(st.emitted, want);
    // A drop as large as a chunk's output emits nothing for it.
    cfg.drop_encoded_frames = 100;
    ASSERT_EQ(run.step(st, cfg), TALVO_STATUS_OK);
    // Only the first window's 3 frames remain, since the first window drops nothing.
    EXPECT_EQ(st.emitted, enc(24));
}

TEST(SortformerStream, ArgumentChecks) {
    TinySortformer fx;
    TinyRun run(fx);
    ASSERT_NE(run.model, nullptr);
    const sf::SortformerCore& core = run.sf_model().core;
    // The tiny model's defaults resolve lc and rc to 1, so setting first_chunk_frames alone yields
    // a fixed window with context; a cache of 60000 for 2 speakers passes the 99999 marker.
    const sf::StreamConfig base = sf::resolve_stream_config(core, 0);
    const auto with = [&](auto edit) {
        sf::StreamConfig c = base;
        edit(c);
        return c;
    };
    const struct {
        const char* what;
        sf::StreamConfig cfg;
    } bad[] = {
        {"chunk 0", with([](auto& c) { c.chunk_len = 0; })},
        {"negative lc", with([](auto& c) { c.left_context = -1; })},
        {"negative rc", with([](auto& c) { c.right_context = -2; })},
        {"negative fifo", with([](auto& c) { c.fifo_len = -1; })},
        {"cache 0", with([](auto& c) { c.spkcache_len = 0; })},
        {"fixed window with context", with([](auto& c) { c.first_chunk_frames = 8; })},
        {"cache reaching the marker", with([](auto& c) { c.spkcache_len = 60000; })},
    };
    for (const auto& r : bad) {
        SCOPED_TRACE(r.what);
        sf::StreamState st;
        EXPECT_EQ(run.step(st, r.cfg), TALVO_STATUS_INVALID_ARGUMENT);
    }
    sf::StreamState st;
    // A null scheduler or null mel is refused, but zero mel frames is valid and simply emits
    // nothing.
    EXPECT_EQ(
        sf::stream_step(st, core, "CPU", nullptr, 1, base, run.mel.data(), run.B, run.N, nullptr),
        TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sf::stream_step(st, core, "CPU", run.sched, 1, base, nullptr, run.B, run.N, nullptr),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(
        sf::stream_step(st, core, "CPU", run.sched, 1, base, run.mel.data(), run.B, 0, nullptr),
        TALVO_STATUS_OK);
    EXPECT_EQ(st.emitted, 0);
}

// Counts its calls through user and returns true from the second call on.
bool abort_on_second(void* user) {
    int* calls = static_cast<int*>(user);
    return ++*calls >= 2;
}

TEST(SortformerStream, AbortBetweenChunks) {
    TinySortformer fx;
    TinyRun run(fx);
    ASSERT_NE(run.model, nullptr);
    talvo_diarize_session session;
    int calls = 0;
    session.abort_callback = &abort_on_second;
    session.abort_user_data = &calls;
    sf::StreamState st;
    // The tiny model's default chunk is 4 output frames, so four emitted frames mean the abort
    // came before the second chunk, and the session records it in aborted.
    EXPECT_EQ(run.step(st, sf::resolve_stream_config(run.sf_model().core, 0), &session),
              TALVO_STATUS_ABORTED);
    EXPECT_EQ(session.aborted, 1);
    EXPECT_EQ(st.emitted, 4);  // the first chunk only
}

// ---- diarize through the core's calling order -------------------------------

struct Sfdr {
    // Same 24-byte layout as the extension record checked by check_ext; passed as the diarize
    // call's extension.
    uint64_t struct_size = 24;
    uint32_t kind = TALVO_EXT_SORTFORMER_DIARIZE;
    uint32_t padding = 0;
    int32_t preset = 0;
    int32_t reserved = 0;
};

TEST(SortformerDiarize, FramesSpeakersAndDuration) {
    TinySortformer fx;
    TinyRun run(fx);
    ASSERT_NE(run.model, nullptr);
    DiarizeDriver drv(run.model.get(), {.n_threads = 1});
    ASSERT_EQ(drv.status(), TALVO_STATUS_OK);
    EXPECT_EQ(drv.max_speakers(), 2);
    const std::vector<float> pcm = TinyRun::audio(16000);
    talvo::DiarizeOutput a, b, c;
    ASSERT_EQ(drv.diarize(pcm.data(), 16000, nullptr, a), TALVO_STATUS_OK);
    // 16000 samples give 13 frames of 80 ms for 2 speakers, 26 probabilities in all.
    EXPECT_EQ(a.frames, 13);
    EXPECT_EQ(a.speakers, 2);
    EXPECT_EQ(a.frame_ms, 80.0);
    EXPECT_EQ(a.probs.size(), 26u);
    ASSERT_EQ(drv.diarize(pcm.data(), 16000, nullptr, b), TALVO_STATUS_OK);
    EXPECT_EQ(a.probs, b.probs);  // calls are independent
    Sfdr ext;
    ext.preset = 1;
    // Preset 1 changes the chunk geometry but not the number of output frames.
    ASSERT_EQ(drv.diarize(pcm.data(), 16000, &ext, c), TALVO_STATUS_OK);
    EXPECT_EQ(c.frames, 13);
    ext.preset = 4;
    talvo::DiarizeOutput untouched;
    EXPECT_EQ(drv.diarize(pcm.data(), 16000, &ext, untouched), TALVO_STATUS_INVALID_ARGUMENT);
}

TEST(SortformerDiarize, ConstantHeadAndFrameHop) {
    TinySortformer fx;
    fx.frame_hop = 1000;
    // Zero head weights and biases of 8 and -8 make both speakers' logits constant, so every frame
    // reads sigmoid(8) for speaker 0 and sigmoid(-8) for speaker 1 whatever the audio.
    fx.fill = [](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        if (name == "diar.single_spk_head.weight") v.assign(v.size(), 0.0f);
        if (name == "diar.single_spk_head.bias") v = {8.0f, -8.0f};
    };
    TinyRun run(fx);
    ASSERT_NE(run.model, nullptr);
    DiarizeDriver drv(run.model.get(), {.n_threads = 1});
    const std::vector<float> pcm = TinyRun::audio(16000);
    talvo::DiarizeOutput out;
    ASSERT_EQ(drv.diarize(pcm.data(), 16000, nullptr, out), TALVO_STATUS_OK);
    // A frame hop of 1000 changes frame_ms from 80 to 62.5 but not the 26 probabilities.
    EXPECT_EQ(out.frame_ms, 62.5);
    ASSERT_EQ(out.probs.size(), 26u);
    for (int f = 0; f < out.frames; ++f) {
        EXPECT_NEAR(out.probs[f * 2], 1.0 / (1.0 + std::exp(-8.0)), 1e-6);
        EXPECT_NEAR(out.probs[f * 2 + 1], 1.0 / (1.0 + std::exp(8.0)), 1e-6);
    }
}

bool always_abort(void*) { return true; }

TEST(SortformerDiarize, FailuresLeaveTheOutputUntouched) {
    TinySortformer fx;
    TinyRun run(fx);
    ASSERT_NE(run.model, nullptr);
    const std::vector<float> pcm = TinyRun::audio(16000);
    talvo::DiarizeOutput sentinel;
    sentinel.probs = {42.0f};
    sentinel.frames = 7;
    {
        // A callback that always aborts makes the call return ABORTED; the caller's output keeps
        // the sentinel and the session's mel is cleared.
        DiarizeDriver drv(run.model.get(), {.n_threads = 1, .abort_callback = &always_abort});
        talvo::DiarizeOutput out = sentinel;
        EXPECT_EQ(drv.diarize(pcm.data(), 16000, nullptr, out), TALVO_STATUS_ABORTED);
        EXPECT_EQ(out.probs, sentinel.probs);
        auto* s = static_cast<sf::SortformerSession*>(drv.session());
        EXPECT_TRUE(s->mel.empty());
        EXPECT_EQ(s->aborted, 1);
    }
    {
        // The chunk override of -5 passes the resolver unchanged and is refused later as an
        // invalid argument, again without touching frames or probs.
        EnvGuard env("TALVO_SORTFORMER_STREAM_CHUNK_LEN", "-5");
        DiarizeDriver drv(run.model.get(), {.n_threads = 1});
        talvo::DiarizeOutput out = sentinel;
        EXPECT_EQ(drv.diarize(pcm.data(), 16000, nullptr, out), TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(out.probs, sentinel.probs);
        EXPECT_EQ(out.frames, 7);
    }
    for (const char* var : {"TALVO_SORTFORMER_STREAM_LC", "TALVO_SORTFORMER_STREAM_RC",
                            "TALVO_SORTFORMER_STREAM_FIFO_LEN"}) {
        EnvGuard env(var, "-1");
        DiarizeDriver drv(run.model.get(), {.n_threads = 1});
        talvo::DiarizeOutput out = sentinel;
        EXPECT_EQ(drv.diarize(pcm.data(), 16000, nullptr, out), TALVO_STATUS_INVALID_ARGUMENT)
            << var;
    }
    // A cache length of 0 is refused like the negative lengths above.
    EnvGuard env("TALVO_SORTFORMER_STREAM_SPKCACHE_LEN", "0");
    DiarizeDriver drv(run.model.get(), {.n_threads = 1});
    talvo::DiarizeOutput out = sentinel;
    EXPECT_EQ(drv.diarize(pcm.data(), 16000, nullptr, out), TALVO_STATUS_INVALID_ARGUMENT);
}

}  // namespace
