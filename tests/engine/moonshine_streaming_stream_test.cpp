// moonshine_streaming streams: the MSST record, the worked timeline, stream
// equal to the whole run, feed-size invariance with a bounded buffer, the
// stable prefix, finish and reset, and refusals (before begin, past the
// position table, malformed feeds).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/run.h"
#include "arch/moonshine_streaming/stream.h"
#include "ggml-backend.h"
#include "session.h"
#include "support/log_capture.h"
#include "support/moonshine_streaming_fixtures.h"
#include "support/temp_dir.h"
#include "support/tiny_moonshine_streaming.h"

namespace talvo::moonshine_streaming {
namespace {

using test::begin_stream;
using test::LoadedStreaming;
using test::LogCapture;
using test::noise;
using test::open_streaming;
using test::run_stream;
using test::StreamRun;
using test::TempDir;
using test::TinyMoonshineStreaming;

// Builds a stream extension record, zeroed first, with struct_size 24 and the moonshine kind
// unless a case overrides them, so the size and kind checks can be hit one at a time.
talvo_moonshine_streaming_stream_ext msst(int32_t chunk_ms, uint64_t size = 24,
                                          uint32_t kind = TALVO_EXT_MOONSHINE_STREAMING_STREAM) {
    talvo_moonshine_streaming_stream_ext e{};
    e.struct_size = size;
    e.kind = kind;
    e.chunk_ms = chunk_ms;
    return e;
}

// A model with random weights at scale 0.6 and seed 21, in place of a fixed token chain.
TinyMoonshineStreaming random_model() {
    TinyMoonshineStreaming m;
    m.scale = 0.6f;
    m.seed = 21;
    return m;
}

TEST(MoonshineStreamingStream, RecordTable) {
    TempDir dir;
    LoadedStreaming l = open_streaming(TinyMoonshineStreaming(), dir.file("m.gguf"));
    talvo_session* s = l.session.get();
    // stream_check and begin_stream must agree on each record. chunk_frames rounds chunk_ms up to
    // whole 20-ms frames: no record or -1 gives 240 ms, which is 12 frames; 0 gives 1; 21 gives 2.
    // Sizes 15 and 20 fall short of the 24-byte record, and another kind is refused; every refusal
    // leaves chunk_frames at 0.
    const struct Case {
        const char* what;
        bool record;
        talvo_moonshine_streaming_stream_ext ext;
        talvo_status status;
        int32_t chunk_frames;
    } cases[] = {
        {"no record", false, {}, TALVO_STATUS_OK, 12},  // 240 ms of 20 ms frames
        {"default value", true, msst(-1), TALVO_STATUS_OK, 12},
        {"zero", true, msst(0), TALVO_STATUS_OK, 1},
        {"one frame and a bit", true, msst(21), TALVO_STATUS_OK, 2},
        {"refused value", true, msst(-2), TALVO_STATUS_INVALID_ARGUMENT, 0},
        {"struct_size 15", true, msst(240, 15), TALVO_STATUS_BAD_STRUCT_SIZE, 0},
        {"struct_size 20", true, msst(240, 20), TALVO_STATUS_BAD_STRUCT_SIZE, 0},
        {"another kind", true, msst(240, 24, TALVO_EXT_PARAKEET_STREAM),
         TALVO_STATUS_INVALID_ARGUMENT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        talvo_stream_params sp;
        sp.extension = c.record ? &c.ext : nullptr;
        EXPECT_EQ(stream_check(s, nullptr, &sp), c.status);
        // Zeroed before each begin, so a refusal shows 0 instead of the previous row's value.
        l.session->chunk_frames = 0;
        EXPECT_EQ(begin_stream(s, sp.extension), c.status);
        EXPECT_EQ(l.session->chunk_frames, c.chunk_frames);
    }
    // No params at all is accepted; a null session is not.
    EXPECT_EQ(stream_check(s, nullptr, nullptr), TALVO_STATUS_OK);
    EXPECT_EQ(stream_check(nullptr, nullptr, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
}

TEST(MoonshineStreamingStream, WorkedTimeline) {
    TempDir dir;
    TinyMoonshineStreaming m;
    m.windows = {9, 3, 9, 3};
    m.counting({{1, 3}, {3, 4}, {4, 2}});
    LoadedStreaming l = open_streaming(m, dir.file("m.gguf"));
    MoonshineStreamingSession& s = *l.session;
    ASSERT_EQ(begin_stream(&s), TALVO_STATUS_OK);
    EXPECT_EQ(s.left_context, 16);
    EXPECT_EQ(s.lookahead, 4);
    EXPECT_EQ(s.frame_samples, 320);
    EXPECT_EQ(s.chunk_frames, 12);
    // 16320 samples are 51 frames of 320: 16000 are fed first, the last 320 later.
    const std::vector<float> pcm = noise(16320, 4);

    talvo_stream_update up;
    // 50 frames arrive and the last 4 are lookahead, so 46 are final; since at least 12 of them
    // are new, all 46 are committed and decoded.
    ASSERT_EQ(stream_feed(&s, pcm.data(), 16000, &up), TALVO_STATUS_OK);
    EXPECT_EQ(s.frames_done, 46);
    EXPECT_EQ(s.frames_committed, 46);
    // pcm_start 8320 is 26 frames in; the 7680 samples still held are frames 26 to 49.
    EXPECT_EQ(s.pcm_start, 8320);
    EXPECT_EQ(s.pcm.size(), 7680u);
    // Each final frame adds 16 floats to every layer's host cross keys.
    EXPECT_EQ(s.cross_k[0].size(), 46u * 16);
    EXPECT_EQ(s.text, "hello world");
    EXPECT_EQ(up.changed, 1);
    EXPECT_EQ(up.update_counter, 1);
    // At 16 samples per ms, 16000 samples are 1000 ms; 46 frames of 20 ms are 920 ms, which leaves
    // 80 ms of latency, the 4 lookahead frames.
    EXPECT_EQ(up.audio_ms, 1000);
    EXPECT_EQ(up.decoded_ms, 920);
    EXPECT_EQ(up.latency_ms, 80);
    EXPECT_EQ(s.stream.stable_tokens, 0);  // one hypothesis so far

    // One more frame makes 51 received and 47 final, and the buffer start moves up by one frame to
    // 8640.
    ASSERT_EQ(stream_feed(&s, pcm.data() + 16000, 320, &up), TALVO_STATUS_OK);
    EXPECT_EQ(s.frames_done, 47);
    EXPECT_EQ(s.frames_committed, 46);  // one new frame is below chunk_frames
    EXPECT_EQ(s.pcm_start, 8640);
    EXPECT_EQ(s.cross_k[0].size(), 47u * 16);
    // No decode ran, so nothing changed and the counter stays at 1, but audio and decoded times
    // still advance by 20 ms.
    EXPECT_EQ(up.changed, 0);
    EXPECT_EQ(up.update_counter, 1);
    EXPECT_EQ(up.audio_ms, 1020);
    EXPECT_EQ(up.decoded_ms, 940);
    EXPECT_EQ(up.latency_ms, 80);

    // Finish finalises the 4 lookahead frames and decodes all 51, so decoded time meets audio time
    // and latency is 0.
    ASSERT_EQ(stream_finish(&s, &up), TALVO_STATUS_OK);
    EXPECT_EQ(s.frames_done, 51);
    EXPECT_EQ(s.frames_committed, 51);
    EXPECT_EQ(up.changed, 1);
    EXPECT_EQ(up.update_counter, 2);
    EXPECT_EQ(up.audio_ms, 1020);
    EXPECT_EQ(up.decoded_ms, 1020);
    EXPECT_EQ(up.latency_ms, 0);
    // At finish, both tokens and the one segment count as stable, and the hypothesis history is
    // cleared.
    EXPECT_EQ(s.stream.stable_tokens, 2);
    EXPECT_EQ(s.stream.stable_segments, 1);
    EXPECT_TRUE(s.history.empty());
}

std::vector<int32_t> ids(const talvo_session& s) {
    std::vector<int32_t> out;
    for (const TokenEntry& t : s.tokens) out.push_back(t.id);
    return out;
}

// Host keys and values of the stream against the cache of a whole run.
void expect_cross_equals_run(const MoonshineStreamingSession& s, const std::vector<float>& k_run,
                             const std::vector<float>& v_run, size_t per_layer) {
    // The run's cache holds each layer's values contiguously, so layer l starts at l*per_layer;
    // every value must match within 1e-4, and the first mismatch stops the helper.
    ASSERT_EQ(k_run.size(), per_layer * s.cross_k.size());
    for (size_t l = 0; l < s.cross_k.size(); ++l) {
        ASSERT_EQ(s.cross_k[l].size(), per_layer);
        ASSERT_EQ(s.cross_v[l].size(), per_layer);
        for (size_t i = 0; i < per_layer; ++i) {
            ASSERT_NEAR(s.cross_k[l][i], k_run[l * per_layer + i], 1e-4) << l << " " << i;
            ASSERT_NEAR(s.cross_v[l][i], v_run[l * per_layer + i], 1e-4) << l << " " << i;
        }
    }
}

// Feeding in any pieces equals the whole run: same final cross keys and
// values, text, frames and received time; the buffer stays bounded.
TEST(MoonshineStreamingStream, StreamEqualsWholeForAnyPieces) {
    TempDir dir;
    TinyMoonshineStreaming m = random_model();
    // Two decoder layers, so the cross cache has two blocks to compare.
    m.dec_layers = 2;
    LoadedStreaming l = open_streaming(m, dir.file("m.gguf"));
    MoonshineStreamingSession& s = *l.session;
    const std::vector<float> pcm = noise(16000, 8);  // 50 encoder frames
    const talvo_status whole = run(&s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    end_run(&s);
    // The whole run may stop at its budget; each stream must still yield the same tokens.
    ASSERT_TRUE(whole == TALVO_STATUS_OK || whole == TALVO_STATUS_OUTPUT_TRUNCATED) << whole;
    const std::vector<int32_t> tokens = ids(s);
    ASSERT_FALSE(tokens.empty());
    // 50 encoder frames of 16 floats per layer; the first 2*per_layer floats of each device tensor
    // are read back.
    const size_t per_layer = 50 * 16;
    std::vector<float> k_run(2 * per_layer), v_run(2 * per_layer);
    ggml_backend_tensor_get(s.kv.k_cross, k_run.data(), 0, k_run.size() * sizeof(float));
    ggml_backend_tensor_get(s.kv.v_cross, v_run.data(), 0, v_run.size() * sizeof(float));

    const size_t bound = (4 + 2 + 5) * 320;  // (left_context + lookahead + 5) frames
    // Pieces of 1 and 7 samples, exactly one frame, 999 samples that cross frame edges, and the
    // whole input must all end identically.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{320}, size_t{999}, size_t{16000}}) {
        SCOPED_TRACE(piece);
        const StreamRun r = run_stream(&s, pcm, {piece});
        end_run(&s);
        ASSERT_EQ(r.status, TALVO_STATUS_OK);
        EXPECT_EQ(s.frames_done, 50);
        EXPECT_EQ(r.final.audio_ms, 1000);
        EXPECT_EQ(r.final.decoded_ms, 1000);
        EXPECT_EQ(r.final.latency_ms, 0);
        // With the default windows' 4 frames of left context and 2 of lookahead, the buffer must
        // stay under 3520 samples however the audio is split.
        EXPECT_LT(r.max_buffered, bound);
        EXPECT_EQ(ids(s), tokens);
        expect_cross_equals_run(s, k_run, v_run, per_layer);
    }
}

TEST(MoonshineStreamingStream, ZeroLookaheadFinalisesEveryWholeFrame) {
    TempDir dir;
    TinyMoonshineStreaming m;
    // These windows, with chunk_ms 0, leave no lookahead, so every whole frame is final as soon as
    // it arrives.
    m.windows = {3, 1, 3, 1};
    m.counting({{1, 3}, {3, 4}, {4, 2}});
    LoadedStreaming l = open_streaming(m, dir.file("m.gguf"));
    MoonshineStreamingSession& s = *l.session;
    const auto rec = msst(0);
    ASSERT_EQ(begin_stream(&s, &rec), TALVO_STATUS_OK);
    EXPECT_EQ(s.lookahead, 0);
    const std::vector<float> pcm = noise(1000, 2);
    talvo_stream_update up;
    // 700 samples hold two whole frames of 320 (640) with 60 left over; 2 frames of 20 ms make 40
    // ms decoded.
    ASSERT_EQ(stream_feed(&s, pcm.data(), 700, &up), TALVO_STATUS_OK);
    EXPECT_EQ(s.frames_done, 2);
    EXPECT_EQ(s.frames_committed, 2);  // chunk_ms 0: every finalising feed decodes
    EXPECT_EQ(up.decoded_ms, 40);
    EXPECT_EQ(up.changed, 1);
    // Fewer samples than a frame: nothing final, pending grows.
    ASSERT_EQ(stream_feed(&s, pcm.data() + 700, 100, &up), TALVO_STATUS_OK);
    EXPECT_EQ(s.frames_done, 2);
    EXPECT_EQ(up.changed, 0);
    // The 800 samples received are 50 ms but still only two whole frames, so latency is 50 - 40 =
    // 10 ms.
    EXPECT_EQ(up.audio_ms, 50);
    EXPECT_EQ(up.latency_ms, 10);
}

TEST(MoonshineStreamingStream, StablePrefix) {
    TempDir dir;
    LoadedStreaming l = open_streaming(TinyMoonshineStreaming(), dir.file("m.gguf"));
    MoonshineStreamingSession& s = *l.session;
    using V = std::vector<int32_t>;
    // The first two hypotheses give 0 and the third gives 3, the prefix all three share; after
    // that only the newest three are kept.
    EXPECT_EQ(stable_prefix(s, V{5, 6, 7, 8}), 0);
    EXPECT_EQ(stable_prefix(s, V{5, 6, 7, 9}), 0);
    EXPECT_EQ(stable_prefix(s, V{5, 6, 7, 8, 1}), 3);
    EXPECT_EQ(stable_prefix(s, V{5, 6}), 2);  // capped by the shortest
    EXPECT_EQ(s.history.size(), 3u);
    // {5,6,7,8,1}, {5,6} and {5,6,3} share two tokens.
    EXPECT_EQ(stable_prefix(s, V{5, 6, 3}), 2);
    // The stream keeps the larger count: a later shorter agreement never lowers it.
    s.stream.stable_tokens = 3;
    const auto feed_count = [&](const V& ids) {
        s.stream.stable_tokens = std::max(s.stream.stable_tokens, stable_prefix(s, ids));
        return s.stream.stable_tokens;
    };
    // {4} shares nothing with the history, so the prefix is 0 and the kept count stays at 3.
    EXPECT_EQ(feed_count(V{4}), 3);
    s.stream.stable_history = 1;  // the newest hypothesis is stable as a whole
    s.history.clear();
    // With a window of one, the newest hypothesis counts as stable in full and nothing is stored.
    EXPECT_EQ(stable_prefix(s, V{1, 2, 3, 4, 5}), 5);
    EXPECT_TRUE(s.history.empty());
}

TEST(MoonshineStreamingStream, FinishEdges) {
    TempDir dir;
    TinyMoonshineStreaming m;
    m.counting({{1, 3}, {3, 4}, {4, 2}});
    LoadedStreaming l = open_streaming(m, dir.file("m.gguf"));
    MoonshineStreamingSession& s = *l.session;
    talvo_stream_update up;
    // Right after begin.
    ASSERT_EQ(begin_stream(&s), TALVO_STATUS_OK);
    // Finish with no audio still publishes an update, with counter 1, but no result.
    ASSERT_EQ(stream_finish(&s, &up), TALVO_STATUS_OK);
    EXPECT_EQ(up.update_counter, 1);
    EXPECT_EQ(up.audio_ms, 0);
    EXPECT_EQ(up.changed, 0);
    EXPECT_EQ(s.has_result, 0);
    // 100 samples pad to 160, below one encoder frame.
    const std::vector<float> pcm = noise(100, 1);
    // begin_stream on the same session starts a new stream.
    ASSERT_EQ(begin_stream(&s), TALVO_STATUS_OK);
    ASSERT_EQ(stream_feed(&s, pcm.data(), 100, &up), TALVO_STATUS_OK);
    ASSERT_EQ(stream_finish(&s, &up), TALVO_STATUS_OK);
    EXPECT_EQ(s.pcm.size(), 160u);
    EXPECT_EQ(s.frames_done, 0);
    EXPECT_EQ(up.update_counter, 1);
    // 100 samples at 16 per ms are 6 ms after integer division; with no whole frame to decode,
    // decoded time equals audio time and no text results.
    EXPECT_EQ(up.audio_ms, 6);
    EXPECT_EQ(up.decoded_ms, 6);
    EXPECT_EQ(s.has_result, 0);
    EXPECT_TRUE(s.text.empty());
}

// The last feed's decode stopped at its budget; finish has no new frame and
// says so at warning level.
TEST(MoonshineStreamingStream, FinishReportsAnEarlyStopOfTheLastDecode) {
    TempDir dir;
    TinyMoonshineStreaming m;
    // Zero lookahead and a one-frame chunk, so the 640-sample feed finalises and decodes both
    // frames.
    m.windows = {3, 1, 3, 1};
    m.constant_token();
    LoadedStreaming l = open_streaming(m, dir.file("m.gguf"));
    MoonshineStreamingSession& s = *l.session;
    const auto rec = msst(0);
    ASSERT_EQ(begin_stream(&s, &rec), TALVO_STATUS_OK);
    const std::vector<float> pcm = noise(640, 3);
    LogCapture log;
    talvo_stream_update up;
    // The constant token exhausts this decode's budget; during a feed that stop is logged only at
    // debug level.
    ASSERT_EQ(stream_feed(&s, pcm.data(), 640, &up), TALVO_STATUS_OK);
    EXPECT_EQ(s.hit_limit, 1);
    EXPECT_TRUE(log.contains("decode reached the generation budget", TALVO_LOG_DEBUG));
    EXPECT_FALSE(log.contains("decode reached the generation budget", TALVO_LOG_WARN));
    // Finish has no new frame, yet it warns about the early stop, marks the update changed and
    // counts every token as stable.
    ASSERT_EQ(stream_finish(&s, &up), TALVO_STATUS_OK);
    EXPECT_TRUE(
        log.contains("moonshine_streaming stream: the final transcript reached the "
                     "generation budget before end-of-stream; it may be incomplete.",
                     TALVO_LOG_WARN))
        << log.dump();
    EXPECT_EQ(up.changed, 1);
    EXPECT_EQ(s.stream.stable_tokens, static_cast<int32_t>(s.tokens.size()));
}

TEST(MoonshineStreamingStream, ResetKeepsSettingsAndANewBeginStartsClean) {
    TempDir dir;
    TinyMoonshineStreaming m;
    m.counting({{1, 3}, {3, 4}, {4, 2}});
    LoadedStreaming l = open_streaming(m, dir.file("m.gguf"));
    MoonshineStreamingSession& s = *l.session;
    // 60 ms is 3 frames of 20 ms.
    const auto rec = msst(60);
    ASSERT_EQ(begin_stream(&s, &rec), TALVO_STATUS_OK);
    const std::vector<float> pcm = noise(4000, 6);
    talvo_stream_update up;
    ASSERT_EQ(stream_feed(&s, pcm.data(), 4000, &up), TALVO_STATUS_OK);
    ASSERT_GT(s.frames_done, 0);
    const int32_t revision = s.stream.revision;
    // Reset drops the audio, counters, history and cross data, but keeps one empty vector per
    // layer, the chunk and window settings, the revision and the published text.
    stream_reset(&s);
    EXPECT_TRUE(s.pcm.empty());
    EXPECT_EQ(s.pcm_start, 0);
    EXPECT_EQ(s.frames_done, 0);
    EXPECT_EQ(s.frames_committed, 0);
    EXPECT_TRUE(s.history.empty());
    ASSERT_EQ(s.cross_k.size(), 1u);
    EXPECT_TRUE(s.cross_k[0].empty() && s.cross_v[0].empty());
    EXPECT_EQ(s.chunk_frames, 3);
    EXPECT_EQ(s.left_context, 4);
    EXPECT_EQ(s.lookahead, 2);
    EXPECT_EQ(s.stream.revision, revision);
    EXPECT_EQ(s.text, "hello world");
    // Feeding the same 4000 samples in 1000-sample pieces gives 12 whole frames of 320, 250 ms of
    // audio, and the same text.
    const StreamRun r = run_stream(&s, pcm, {1000});
    EXPECT_EQ(r.status, TALVO_STATUS_OK);
    EXPECT_EQ(s.frames_done, 12);
    EXPECT_EQ(r.final.audio_ms, 250);
    EXPECT_EQ(s.text, "hello world");
}

TEST(MoonshineStreamingStream, Refusals) {
    TempDir dir;
    TinyMoonshineStreaming m;
    m.max_positions = 8;
    LoadedStreaming l = open_streaming(m, dir.file("m.gguf"));
    MoonshineStreamingSession& s = *l.session;
    const std::vector<float> pcm = noise(12 * 320, 1);
    talvo_stream_update up;
    // Before any begin (no frame size yet).
    EXPECT_EQ(stream_feed(&s, pcm.data(), 320, &up), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(stream_finish(&s, &up), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(s.pcm.empty());
    ASSERT_EQ(begin_stream(&s), TALVO_STATUS_OK);
    // A negative count, or null samples with a positive count, is refused; null with zero samples
    // is an empty feed and succeeds.
    EXPECT_EQ(stream_feed(&s, pcm.data(), -1, &up), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(stream_feed(&s, nullptr, 5, &up), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(stream_feed(&s, nullptr, 0, &up), TALVO_STATUS_OK);
    EXPECT_EQ(stream_feed(nullptr, pcm.data(), 5, &up), TALVO_STATUS_INVALID_ARGUMENT);
    // Frames past the 8 position rows: refused, nothing finalised.
    ASSERT_EQ(stream_feed(&s, pcm.data(), 8 * 320, &up), TALVO_STATUS_OK);
    EXPECT_EQ(s.frames_done, 6);  // lookahead 2
    LogCapture log;
    // 4 more frames make 12, of which 10 would be final, past the 8 position rows; the feed is
    // refused and nothing new is finalised.
    EXPECT_EQ(stream_feed(&s, pcm.data() + 8 * 320, 4 * 320, &up), TALVO_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(
        log.contains("moonshine_streaming stream: input too long — 10 encoder frames "
                     "exceed the 8 the model supports"));
    EXPECT_EQ(s.frames_done, 6);
    EXPECT_EQ(s.cross_k[0].size(), 6u * 16);
    // Finish refuses the same way and writes the current values.
    up = {};
    EXPECT_EQ(stream_finish(&s, &up), TALVO_STATUS_AUDIO_TOO_LONG);
    EXPECT_EQ(up.audio_ms, 240);
    EXPECT_EQ(up.decoded_ms, 120);
}

}  // namespace
}  // namespace talvo::moonshine_streaming
