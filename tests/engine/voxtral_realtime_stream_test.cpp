// voxtral_realtime streaming through the family's entries: the "VRST"
// record, streamed == offline for ragged feeds and across ring compactions,
// the process interval, finish on a short stream, bounded memory, the
// decoder ring mask, the position cap, update records, inactive streams and
// passes stopped at each of their abort checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_voxtral_realtime.h"

namespace talvo::voxtral_realtime {
namespace {

using test::ForcedOutput;
using test::LogCapture;
using test::TinyVoxtralRealtime;

using Fixture = test::VrFixture;

// kv_type goes to the shared opener unchanged; this file always uses 0.
Fixture open(const TinyVoxtralRealtime& t, int32_t kv_type = 0) {
    return test::open_voxtral_realtime(t, kv_type);
}

// Builds the stream extension: 24 is its struct_size, which the table below accepts while 20 is
// refused; -1 for delay or interval asks for the defaults.
talvo_voxtral_realtime_stream_ext vrst(int32_t delay, int32_t interval) {
    return {24, kStreamKind, 0, delay, interval};
}

// Starts a stream on the test session with only the extension set in the params.
talvo_status begin(Fixture& f, int32_t delay, int32_t interval) {
    const talvo_voxtral_realtime_stream_ext ext = vrst(delay, interval);
    talvo_stream_params p;
    p.extension = &ext;
    return stream_begin(f.ts(), nullptr, &p);
}

// The offline run's tokens (k = 0), decoded.
std::string offline_raw(Fixture& f, const std::vector<float>& x) {
    std::string text;
    EXPECT_EQ(
        run_offline(f.s(), f.m(), x.data(), static_cast<int64_t>(x.size()), 30, false, 0, text),
        TALVO_STATUS_OK);
    // Returns the session's raw_text that run_offline leaves, not its text out-parameter.
    return f.s().raw_text;
}

// Begins with the default delay, then feeds the clip in sizes taken from the list in turn, the
// last feed cut to what is left.
std::string streamed_raw(Fixture& f, const std::vector<float>& x, const std::vector<int>& sizes,
                         int32_t interval) {
    EXPECT_EQ(begin(f, -1, interval), TALVO_STATUS_OK);
    size_t at = 0;
    for (size_t i = 0; at < x.size(); ++i) {
        const int n = std::min<int>(sizes[i % sizes.size()], static_cast<int>(x.size() - at));
        EXPECT_EQ(stream_feed(f.ts(), x.data() + at, n, nullptr), TALVO_STATUS_OK);
        at += static_cast<size_t>(n);
    }
    EXPECT_EQ(stream_finish(f.ts(), nullptr), TALVO_STATUS_OK);
    // The result decodes the generated token list rather than reading the session's text.
    const std::vector<int32_t>& g = f.s().generated;
    return f.m().tok.decode(g.data(), static_cast<int32_t>(g.size()));
}

TEST(VoxtralRealtimeStream, ExtensionTable) {
    Fixture f = open(TinyVoxtralRealtime{});
    struct Case {
        talvo_voxtral_realtime_stream_ext ext;
        talvo_status want;
    };
    // Delays 16 and 0 are refused while 30, 15 and 1 pass; intervals -1, 0 and 5000 pass but -2 is
    // refused; a 20-byte struct and a foreign extension kind fail too.
    const Case cases[] = {
        {vrst(16, -1), TALVO_STATUS_INVALID_ARGUMENT},
        {vrst(0, -1), TALVO_STATUS_INVALID_ARGUMENT},
        {vrst(30, -1), TALVO_STATUS_OK},
        {vrst(15, 0), TALVO_STATUS_OK},
        {vrst(1, 5000), TALVO_STATUS_OK},
        {vrst(-1, -1), TALVO_STATUS_OK},
        {vrst(-1, -2), TALVO_STATUS_INVALID_ARGUMENT},
        {{20, kStreamKind, 0, -1, -1}, TALVO_STATUS_BAD_STRUCT_SIZE},
        {{24, TALVO_EXT_KIND('P', 'K', 'S', 'T'), 0, -1, -1}, TALVO_STATUS_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        talvo_stream_params p;
        p.extension = &c.ext;
        // stream_check must predict stream_begin's status for every case.
        EXPECT_EQ(stream_check(f.ts(), nullptr, &p), c.want) << c.ext.num_delay_tokens;
        EXPECT_EQ(stream_begin(f.ts(), nullptr, &p), c.want) << c.ext.num_delay_tokens;
    }
    // Null params are accepted and mean the defaults checked at the end.
    EXPECT_EQ(stream_check(f.ts(), nullptr, nullptr), TALVO_STATUS_OK);
    EXPECT_TRUE(accepts_ext_kind(f.model.get(), 1, kStreamKind));
    EXPECT_FALSE(accepts_ext_kind(f.model.get(), 0, kStreamKind));
    EXPECT_FALSE(accepts_ext_kind(f.model.get(), 1, TALVO_EXT_KIND('P', 'K', 'S', 'T')));
    // Delay 15 sets both delay fields, the encoder ring gets 1536 F32 rows and the decoder cache
    // grows to 8192.
    ASSERT_EQ(begin(f, 15, 0), TALVO_STATUS_OK);
    EXPECT_EQ(f.s().delay_tokens, 15);
    EXPECT_EQ(f.s().ada_delay, 15);
    EXPECT_EQ(f.s().process_interval_ms, 0);
    EXPECT_EQ(f.s().enc_ring.n_ctx, 1536);
    EXPECT_EQ(f.s().enc_ring.k->type, GGML_TYPE_F32);
    EXPECT_EQ(f.s().kv.n_ctx, 8192);  // grown to the decoder window
    // Null params restore the defaults: 30 delay tokens and a 1000 ms interval.
    ASSERT_EQ(stream_begin(f.ts(), nullptr, nullptr), TALVO_STATUS_OK);
    EXPECT_EQ(f.s().delay_tokens, 30);
    EXPECT_EQ(f.s().process_interval_ms, 1000);
}

TEST(VoxtralRealtimeStream, RaggedFeedsEqualTheOfflineRun) {
    TinyVoxtralRealtime t;
    t.random_decoder = true;
    Fixture f = open(t);
    const std::vector<float> x = test::vr_test_audio(20000);
    const std::string offline = offline_raw(f, x);
    EXPECT_GT(offline.size(), 20u);
    // Chunk sizes from 1 sample to 3000, one feed of the whole clip, and the default interval must
    // all reproduce the offline tokens.
    EXPECT_EQ(streamed_raw(f, x, {1, 7, 160, 3000, 33, 1280}, 0), offline);
    EXPECT_EQ(streamed_raw(f, x, {20000}, 0), offline);  // one feed
    EXPECT_EQ(streamed_raw(f, x, {160}, -1), offline);
    // The session text is the generated tokens rendered by tokens_to_text.
    EXPECT_EQ(f.s().text, tokens_to_text(f.m(), f.s().generated));
}

TEST(VoxtralRealtimeStream, RingCompactionKeepsTheOfflineResult) {
    // Both a tiny and a wide encoder window must survive compaction; ring_base above 0 shows the
    // ring did compact.
    for (int32_t window : {16, 750}) {
        TinyVoxtralRealtime t;
        t.random_decoder = true;
        t.enc_window = window;
        Fixture f = open(t);
        // 7 s: 1750 encoder frames, more than the 1536-row ring.
        const std::vector<float> x = test::vr_test_audio(7 * 16000);
        const std::string offline = offline_raw(f, x);
        EXPECT_EQ(streamed_raw(f, x, {4000, 1000, 12000}, 0), offline) << window;
        EXPECT_GT(f.s().ring_base, 0) << window;
    }
}

TEST(VoxtralRealtimeStream, AnEncoderWindowBeyondTheRingFailsAtTheFirstCompaction) {
    TinyVoxtralRealtime t;
    t.enc_window = 1100;
    Fixture f = open(t);
    ASSERT_EQ(begin(f, -1, 0), TALVO_STATUS_OK);
    LogCapture log;
    const std::vector<float> x = test::vr_test_audio(48000);  // 512-frame encoder chunks
    talvo_status st = TALVO_STATUS_OK;
    // Four 3 s feeds reach 3000 encoder frames at the rate above, well past the 1536-row ring, so
    // a compaction is reached; the loop stops at the first failing status.
    for (int i = 0; i < 4 && st == TALVO_STATUS_OK; ++i) {
        st = stream_feed(f.ts(), x.data(), static_cast<int>(x.size()), nullptr);
    }
    // With a 1100-row window that compaction fails with this status and an invalid-argument log
    // line.
    EXPECT_EQ(st, TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("voxtral_realtime enc-chunk: invalid arg"));
}

TEST(VoxtralRealtimeStream, ProcessIntervalAndNoTextBeforeThePrompt) {
    TinyVoxtralRealtime t;
    t.set_forced(ForcedOutput::sequence({t.id(" Hello")}, t.eos()));
    Fixture f = open(t);
    const std::vector<float> x = test::vr_test_audio(16000 * 2);
    ASSERT_EQ(begin(f, -1, -1), TALVO_STATUS_OK);
    talvo_stream_update u;
    // Interval -1 means 1000 ms: 99 feeds of 160 samples are 990 ms, so no mel is consumed and no
    // update reports a change.
    for (int i = 0; i < 99; ++i) {
        ASSERT_EQ(stream_feed(f.ts(), x.data() + i * 160, 160, &u), TALVO_STATUS_OK);
        EXPECT_EQ(f.s().mel_consumed, 0) << i;
        EXPECT_EQ(u.changed, 0);
    }
    ASSERT_EQ(stream_feed(f.ts(), x.data() + 99 * 160, 160, &u), TALVO_STATUS_OK);
    EXPECT_GT(f.s().mel_consumed, 0);  // 1000 ms buffered: the first pass

    f.session = test::voxtral_realtime_session(f.model.get());  // the core resets results
    // Interval 0: each feed is processed as soon as it completes audio tokens.
    ASSERT_EQ(begin(f, -1, 0), TALVO_STATUS_OK);
    int64_t consumed = 0, passes = 0;
    bool changed_once = false;
    // 200 feeds of 10 ms make 2 s; with 128 samples per audio token nearly every 160-sample feed
    // finishes one, hence at least 190 passes.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(stream_feed(f.ts(), x.data() + i * 160, 160, &u), TALVO_STATUS_OK);
        passes += f.s().mel_consumed > consumed;
        consumed = f.s().mel_consumed;
        // 63 = 32 left-pad + 30 delay + 1; until then the decoder is not prefilled and no text may
        // appear.
        if (f.s().audio_tokens < 63) {  // the prompt is not covered yet
            EXPECT_EQ(u.changed, 0) << i;
            EXPECT_EQ(f.s().text, "") << i;
            EXPECT_FALSE(f.s().prefilled);
        }
        changed_once |= u.changed != 0;
    }
    EXPECT_GE(passes, 190);  // every feed of whole audio tokens processes
    EXPECT_TRUE(f.s().prefilled);
    EXPECT_TRUE(changed_once);
    EXPECT_EQ(f.s().text, "Hello");
}

TEST(VoxtralRealtimeStream, FinishOnAFewSamplesDecodesToThePaddedEnd) {
    TinyVoxtralRealtime t;
    t.set_forced(ForcedOutput::sequence({t.id(" Hello"), t.id(" world")}, t.eos()));
    Fixture f = open(t);
    const std::vector<float> x = test::vr_test_audio(100);
    ASSERT_EQ(begin(f, -1, -1), TALVO_STATUS_OK);
    ASSERT_EQ(stream_feed(f.ts(), x.data(), 100, nullptr), TALVO_STATUS_OK);
    EXPECT_FALSE(f.s().prefilled);
    talvo_stream_update u;
    // Finish pads the single rounded-up token with 32 + 30 + 11 tokens and decodes all of it,
    // prefilling on the way.
    ASSERT_EQ(stream_finish(f.ts(), &u), TALVO_STATUS_OK);
    EXPECT_TRUE(f.s().prefilled);
    EXPECT_EQ(f.s().final_audio_tokens, 1 + 32 + 30 + 11);
    EXPECT_EQ(f.s().text, "Hello world");
    EXPECT_EQ(u.changed, 1);
    // 100 samples are 6 ms in integer milliseconds; decoded time is capped at the audio received,
    // so latency is 0 and the segment ends at 6.
    EXPECT_EQ(u.audio_ms, 6);
    EXPECT_EQ(u.decoded_ms, 6);
    EXPECT_EQ(u.latency_ms, 0);
    ASSERT_EQ(f.s().segments.size(), 1u);
    EXPECT_EQ(f.s().segments[0].t1_ms, 6);
}

TEST(VoxtralRealtimeStream, MemoryStaysBoundedOverAMinute) {
    TinyVoxtralRealtime t;
    t.set_forced(ForcedOutput::loop({t.id("R")}));
    // A 16-row decoder window keeps the cache at 2048 instead of growing it to 8192 as in the
    // extension test.
    t.dec_window = 16;
    Fixture f = open(t);
    ASSERT_EQ(begin(f, -1, 0), TALVO_STATUS_OK);
    EXPECT_EQ(f.s().kv.n_ctx, 2048);
    const std::vector<float> x = test::vr_test_audio(16000);
    size_t most_pcm = 0, most_rows = 0;
    for (int second = 0; second < 60; ++second) {
        // Twelve 1280-sample feeds per round, 15360 samples, for 60 rounds.
        for (int i = 0; i + 1280 <= 16000; i += 1280) {
            ASSERT_EQ(stream_feed(f.ts(), x.data() + i, 1280, nullptr), TALVO_STATUS_OK);
            most_pcm = std::max(most_pcm, f.s().pcm.size());
            most_rows = std::max(most_rows, f.s().stream_embd.size() / 16);
        }
    }
    // Retained PCM never exceeds one feed plus 16 * 32 = 512 samples, and at most 64 embedding
    // rows wait.
    EXPECT_LE(most_pcm, 1280u + 16u * 32u);
    EXPECT_LE(most_rows, 64u);
    EXPECT_GT(f.s().next_pos, 7000);  // the decoder cache wrapped three times
    // The looping decoder emits one token per position after the 63-token prompt plus the prefill
    // token.
    EXPECT_EQ(f.s().generated.size(), static_cast<size_t>(f.s().next_pos - 63 + 1));
    EXPECT_GT(f.s().ring_base, 0);
}

TEST(VoxtralRealtimeStream, NoEmbeddingIsKeptAfterTheEndOfText) {
    TinyVoxtralRealtime t;
    t.set_forced(ForcedOutput::sequence({t.id(" Hello")}, t.eos()));
    Fixture f = open(t);
    ASSERT_EQ(begin(f, -1, 0), TALVO_STATUS_OK);
    const std::vector<float> x = test::vr_test_audio(16000);
    for (int second = 0; second < 4; ++second) {
        for (int i = 0; i < 16000; i += 1600) {
            ASSERT_EQ(stream_feed(f.ts(), x.data() + i, 1600, nullptr), TALVO_STATUS_OK);
        }
    }
    // After end-of-text each new embedding is dropped, so nothing waits and the first kept row
    // equals the token count.
    EXPECT_TRUE(f.s().eos_seen);
    EXPECT_EQ(f.s().text, "Hello");
    EXPECT_TRUE(f.s().stream_embd.empty());
    EXPECT_EQ(f.s().embd_first_row, f.s().audio_tokens);
}

TEST(VoxtralRealtimeStream, DecoderRingMask) {
    std::vector<ggml_fp16_t> m;
    auto open_rows = [&] {
        std::vector<int> rows;
        for (size_t i = 0; i < m.size(); ++i)
            if (ggml_fp16_to_fp32(m[i]) == 0.0f) rows.push_back(static_cast<int>(i));
        return rows;
    };
    // 8 rows with 3 open: 9 falls on row 9 mod 8 = 1, so rows 7, 0 and 1 are open (mask 0); at 1
    // only rows 0 and 1 lie at or before it; with 8 open at 20 every row is.
    ring_mask(m, 9, 8, 3);
    EXPECT_EQ(open_rows(), (std::vector<int>{0, 1, 7}));
    ring_mask(m, 1, 8, 3);
    EXPECT_EQ(open_rows(), (std::vector<int>{0, 1}));
    ring_mask(m, 20, 8, 8);
    EXPECT_EQ(open_rows(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(VoxtralRealtimeStream, TruncationWarningOnceAtThePositionCap) {
    TinyVoxtralRealtime t;
    t.set_forced(ForcedOutput::loop({t.id("R")}));
    t.dec_max_positions = 100;
    Fixture f = open(t);
    const std::vector<float> x = test::vr_test_audio(16000);
    // Two rounds on the same session: begin clears hit_limit, and each stream warns exactly once
    // and stops at next_pos 100.
    for (int round = 0; round < 2; ++round) {
        LogCapture log;
        ASSERT_EQ(begin(f, -1, 0), TALVO_STATUS_OK);
        EXPECT_EQ(f.s().hit_limit, 0);
        for (int i = 0; i < 16000; i += 1600) {
            ASSERT_EQ(stream_feed(f.ts(), x.data() + i, 1600, nullptr), TALVO_STATUS_OK);
        }
        ASSERT_EQ(stream_finish(f.ts(), nullptr), TALVO_STATUS_OK);
        EXPECT_EQ(log.count("voxtral_realtime: output truncated at the 100-token context cap"), 1);
        EXPECT_EQ(f.s().hit_limit, 1);
        EXPECT_EQ(f.s().next_pos, 100);
    }
}

TEST(VoxtralRealtimeStream, UpdateRecords) {
    TinyVoxtralRealtime t;
    t.set_forced(ForcedOutput::sequence({t.id(" Hello"), t.id(" world")}, t.eos()));
    Fixture f = open(t);
    const std::vector<float> x = test::vr_test_audio(16000 * 2);
    ASSERT_EQ(begin(f, -1, 0), TALVO_STATUS_OK);
    talvo_stream_update u;
    int32_t revision = 0;
    for (int i = 0; i < 32000; i += 1600) {
        ASSERT_EQ(stream_feed(f.ts(), x.data() + i, 1600, &u), TALVO_STATUS_OK);
        EXPECT_EQ(u.audio_ms, (i + 1600) / 16);  // all audio received, not only the retained
        // Positions past the 32 left-pad tokens, 128 samples or 8 ms each: next_pos 100 gives 68 *
        // 8 = 544 ms, capped at the audio received.
        const int64_t decoded = std::max<int64_t>(0, (f.s().next_pos - 32) * 128 / 16);
        EXPECT_EQ(u.decoded_ms, std::min<int64_t>(decoded, u.audio_ms));
        EXPECT_EQ(u.latency_ms, u.audio_ms - u.decoded_ms);
        if (u.changed) ++revision;
        // update_counter counts only the updates that reported a change.
        EXPECT_EQ(u.update_counter, revision);
    }
    EXPECT_EQ(f.s().text, "Hello world");
    EXPECT_GE(revision, 1);
    ASSERT_EQ(stream_finish(f.ts(), &u), TALVO_STATUS_OK);
    // Finish brings decoded time up to all 32000 samples, 2000 ms.
    EXPECT_EQ(u.audio_ms, 2000);
    EXPECT_EQ(u.decoded_ms, 2000);
    EXPECT_EQ(f.s().segments[0].t1_ms, 2000);
}

TEST(VoxtralRealtimeStream, FeedAndFinishWithoutAnActiveStreamAreRefused) {
    Fixture f = open(TinyVoxtralRealtime{});
    const std::vector<float> x = test::vr_test_audio(4000);
    // Without begin, feed and finish are refused and no samples are kept.
    EXPECT_EQ(stream_feed(f.ts(), x.data(), 4000, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(stream_finish(f.ts(), nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(f.s().pcm.empty());
    ASSERT_EQ(begin(f, -1, 0), TALVO_STATUS_OK);
    ASSERT_EQ(stream_feed(f.ts(), x.data(), 4000, nullptr), TALVO_STATUS_OK);
    // Reset frees the encoder ring and the conv cache and ends the stream, so the same refusals
    // follow.
    stream_reset(f.ts());
    EXPECT_EQ(f.s().enc_ring.k, nullptr);
    EXPECT_TRUE(f.s().conv0_cache.empty());
    EXPECT_EQ(stream_feed(f.ts(), x.data(), 4000, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(stream_finish(f.ts(), nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(f.s().pcm.empty());
    EXPECT_EQ(f.s().ada_delay, 30);  // kept across the reset
}

// The abort callback answers true once, at the first check where `point`
// holds; feed and call count the feeds and the checks within the current one.
struct AbortWatch {
    // Names an abort point: the predicate on the watch, and whether the refused feed still keeps
    // its 1600 samples.
    struct Point {
        const char* what;
        bool (*holds)(const AbortWatch& w);
        bool feed_takes_samples;  // false when the refused feed left its samples
    };
    const Session* s = nullptr;
    const Model* m = nullptr;
    const Point* point = nullptr;
    // feed starts at -1 because the test raises it before each feed, making the first feed 0.
    int feed = -1;
    int call = 0;
    // next_pos when the current feed began, so the decoder point can tell a step taken inside this
    // feed.
    int64_t next_pos_at_feed = 0;
    // fired limits the callback to one true per stream, so later feeds run through.
    int fired = 0;
    static bool cb(void* p) {
        auto* w = static_cast<AbortWatch*>(p);
        ++w->call;
        if (w->fired > 0 || !w->point->holds(*w)) return false;
        ++w->fired;
        return true;
    }
    // Embedder frames the encoder has not taken yet (two mel frames each).
    int64_t unencoded() const { return s->mel_consumed / 2 - s->enc_frames_written; }
};

TEST(VoxtralRealtimeStream, AFailedPassLeavesTheStateAndALaterFeedContinues) {
    using Point = AbortWatch::Point;
    // One point per abort check: the first and second checks of the sixth feed (index 5), encoder
    // lag after the embedder, the prefill, and a decoder step within a feed.
    const Point points[] = {
        {"at the feed's first check",
         [](const AbortWatch& w) { return w.feed == 5 && w.call == 1; }, false},
        {"before the embedder", [](const AbortWatch& w) { return w.feed == 5 && w.call == 2; },
         true},
        {"between the embedder and the encoder",
         [](const AbortWatch& w) { return w.feed >= 5 && w.unencoded() > 0; }, true},
        {"before the prefill",
         [](const AbortWatch& w) {
             // P = 32 + 30 + 1 = 63 with the default delay; the point holds once enough tokens
             // exist and the encoder is caught up but no prefill has run.
             const int64_t P = w.m->prompt.left_pad_tokens + w.s->delay_tokens + 1;
             return !w.s->prefilled && w.s->audio_tokens >= P && w.unencoded() == 0;
         },
         true},
        {"in the decoder steps",
         [](const AbortWatch& w) { return w.s->next_pos > w.next_pos_at_feed && w.feed >= 5; },
         true},
    };
    TinyVoxtralRealtime t;
    t.random_decoder = true;
    Fixture f = open(t);
    // Twelve feeds; the prompt is covered at the third.
    const std::vector<float> x = test::vr_test_audio(12 * 1600);
    // The uninterrupted stream with the same feeds is the reference each aborted run must match.
    const std::string whole = streamed_raw(f, x, {1600}, 0);
    for (const Point& point : points) {
        SCOPED_TRACE(point.what);
        ASSERT_EQ(begin(f, -1, 0), TALVO_STATUS_OK);
        // Clears the aborted flag left by the previous point.
        f.s().aborted = 0;
        AbortWatch w;
        w.s = &f.s();
        w.m = &f.m();
        w.point = &point;
        f.s().abort_callback = &AbortWatch::cb;
        f.s().abort_user_data = &w;
        int aborted = 0;
        for (size_t at = 0; at < x.size();) {
            ++w.feed;
            w.call = 0;
            w.next_pos_at_feed = f.s().next_pos;
            // Dropped plus retained PCM counts every sample the session has taken, even after old
            // samples are discarded.
            const int64_t before = f.s().pcm_dropped + static_cast<int64_t>(f.s().pcm.size());
            const talvo_status st = stream_feed(f.ts(), x.data() + at, 1600, nullptr);
            const int64_t taken =
                f.s().pcm_dropped + static_cast<int64_t>(f.s().pcm.size()) - before;
            if (st == TALVO_STATUS_ABORTED) {
                ++aborted;
                // A refused feed that kept no samples has them sent again; the
                // rest stay and the next feed goes on from there.
                EXPECT_EQ(taken, point.feed_takes_samples ? 1600 : 0);
                EXPECT_EQ(f.s().aborted, 1u);
                // at stays put, so the same 1600 samples are fed again.
                if (taken == 0) continue;
            } else {
                ASSERT_EQ(st, TALVO_STATUS_OK);
                ASSERT_EQ(taken, 1600);
            }
            at += 1600;
        }
        // Exactly one abort per point, and finishing must still give the reference tokens.
        EXPECT_EQ(aborted, 1);
        f.s().abort_callback = nullptr;
        ASSERT_EQ(stream_finish(f.ts(), nullptr), TALVO_STATUS_OK);
        const std::vector<int32_t>& g = f.s().generated;
        EXPECT_EQ(f.m().tok.decode(g.data(), static_cast<int32_t>(g.size())), whole);
    }
}

TEST(VoxtralRealtimeStream, TimingLinesWithTheSwitchOn) {
    // The environment switch turns on the timing and memory log lines.
    test::EnvGuard env("TALVO_VOXTRAL_REALTIME_STREAM_TIMING", "1");
    Fixture f = open(TinyVoxtralRealtime{});
    LogCapture log;
    const std::vector<float> x = test::vr_test_audio(8000);
    ASSERT_EQ(begin(f, -1, 0), TALVO_STATUS_OK);
    ASSERT_EQ(stream_feed(f.ts(), x.data(), 8000, nullptr), TALVO_STATUS_OK);
    // No timing lines while feeding; they appear only at finish.
    EXPECT_FALSE(log.contains("[stream-timing]"));
    ASSERT_EQ(stream_finish(f.ts(), nullptr), TALVO_STATUS_OK);
    EXPECT_TRUE(log.contains("[stream-timing] mel=", 4)) << log.dump();
    EXPECT_TRUE(log.contains("[stream-mem] retained PCM=", 4));
}

}  // namespace
}  // namespace talvo::voxtral_realtime
