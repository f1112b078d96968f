// moonshine_streaming single runs: the budget and position-cap stops, end of
// text first, exact counting-decoder text and token entries, the repetition
// stop, flash on and off, aborts, the cache's reuse, the position bound and
// bad input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/run.h"
#include "session.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/moonshine_streaming_fixtures.h"
#include "support/temp_dir.h"
#include "support/tiny_moonshine_streaming.h"

namespace talvo::moonshine_streaming {
namespace {

using test::EnvGuard;
using test::LoadedStreaming;
using test::LogCapture;
using test::noise;
using test::open_streaming;
using test::TempDir;
using test::TinyMoonshineStreaming;

// Runs the whole buffer in one call with no run params and always calls end_run afterwards, even
// when the run fails, then returns the run's status; the tests read session fields only after this
// pair.
talvo_status run_once(LoadedStreaming& l, const std::vector<float>& pcm) {
    const talvo_status st = run(l.session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
    end_run(l.session.get());
    return st;
}

// Copies the token ids in order, so two sessions' outputs compare with one vector equality.
std::vector<int32_t> ids(const talvo_session& s) {
    std::vector<int32_t> out;
    for (const TokenEntry& t : s.tokens) out.push_back(t.id);
    return out;
}

// Token 0 forever; the guard needs 64 copies, so these budgets stop first.
TEST(MoonshineStreamingRun, BudgetAndPositionCapStops) {
    // Each row sets the model's max_positions, the input length, the token count that both the
    // warning and the stored tokens should show, and the name of the limit in the warning. The
    // note's arithmetic traced: 50 frames give 50*80*13/8000 = 6 after integer division, plus 24
    // is 30; 100 frames give 13 + 24 = 37; one frame gives 0 + 24 = 24, which with max_positions
    // 24 meets the cap in the last row.
    const struct Case {
        int positions;
        size_t samples;
        int budget;
        const char* limit;
    } cases[] = {
        {512, 16000, 30, "generation budget"},  // 50 encoder frames: 50 * 80 * 13 / 8000 + 24
        {512, 32000, 37, "generation budget"},  // 100 frames
        {512, 1, 24, "generation budget"},      // one padded frame, one encoder frame
        {24, 1, 24, "position cap"},            // the budget reaches P
    };
    // Each case writes its own model file in a fresh directory, so the cap and the constant token
    // never carry over between rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        TempDir dir;
        TinyMoonshineStreaming m;
        m.max_positions = c.positions;
        m.constant_token();
        LoadedStreaming l = open_streaming(m, dir.file("m.gguf"));
        LogCapture log;
        EXPECT_EQ(run_once(l, noise(c.samples, 3)), TALVO_STATUS_OUTPUT_TRUNCATED);
        // snprintf stops at 400 bytes, so a message longer than that would fail the match below
        // rather than overflow the buffer.
        char line[400];
        std::snprintf(line, sizeof line,
                      "moonshine run: output truncated at %d tokens — decode reached the %s (%d) "
                      "before end-of-stream; the transcript may be incomplete. See "
                      "talvo_capabilities.max_audio_ms.",
                      c.budget, c.limit, c.budget);
        EXPECT_TRUE(log.contains(line, TALVO_LOG_WARN)) << log.dump();
        // The tail trim keeps one copy of a token repeated 32 times or more.
        const bool trimmed = c.budget >= 32;
        EXPECT_EQ(log.contains("moonshine_streaming run: dropped " + std::to_string(c.budget - 1) +
                               " tokens"),
                  trimmed);
        EXPECT_EQ(l.session->tokens.size(), trimmed ? 1u : static_cast<size_t>(c.budget));
        // Both kinds of stop set hit_limit; repetition stays 0 because no budget here reaches the
        // guard's 64 copies.
        EXPECT_EQ(l.session->hit_limit, 1);
        EXPECT_EQ(l.session->repetition, 0);
    }
}

// With eos set to the constant token, the first decoded token is end-of-text: the run succeeds but
// stores no result, tokens, segments or text.
TEST(MoonshineStreamingRun, EndOfTextFirstStoresNothing) {
    TempDir dir;
    TinyMoonshineStreaming m;
    m.eos = 0;
    m.constant_token();
    LoadedStreaming l = open_streaming(m, dir.file("m.gguf"));
    EXPECT_EQ(run_once(l, noise(4000, 1)), TALVO_STATUS_OK);
    EXPECT_EQ(l.session->has_result, 0);
    EXPECT_TRUE(l.session->tokens.empty());
    EXPECT_TRUE(l.session->segments.empty());
    EXPECT_TRUE(l.session->text.empty());
}

TEST(MoonshineStreamingRun, CountingChainGivesItsTextAndTokens) {
    TempDir dir;
    TinyMoonshineStreaming m;
    m.counting({{1, 3}, {3, 4}, {4, 2}});  // start -> "▁hello" -> "▁world" -> eos
    LoadedStreaming l = open_streaming(m, dir.file("m.gguf"));
    // 3200 samples are ten encoder frames, a budget of 10*80*13/8000 + 24 = 25, far above the two
    // tokens the chain emits, so eos ends the run.
    ASSERT_EQ(run_once(l, noise(3200, 5)), TALVO_STATUS_OK);
    const talvo_session& s = *l.session;
    // raw_text keeps the leading space that the word-start marker decodes to; text is trimmed.
    EXPECT_EQ(s.raw_text, " hello world");
    EXPECT_EQ(s.text, "hello world");
    ASSERT_EQ(s.tokens.size(), 2u);
    EXPECT_EQ(s.tokens[0].id, 3);
    EXPECT_EQ(s.tokens[0].piece, " hello");
    EXPECT_EQ(s.tokens[1].piece, " world");
    // This run fills no word links, times or confidences, so each entry keeps -1 and zeros.
    for (const TokenEntry& t : s.tokens) {
        EXPECT_EQ(t.word, -1);
        EXPECT_EQ(t.t0_ms, 0);
        EXPECT_EQ(t.t1_ms, 0);
        EXPECT_EQ(t.confidence, 0.0f);
    }
    // Both tokens form a single segment starting at token 0, and no timestamps are reported.
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].text, "hello world");
    EXPECT_EQ(s.segments[0].first_token, 0);
    EXPECT_EQ(s.segments[0].n_tokens, 2);
    EXPECT_EQ(s.returned_timestamps, 0);
    EXPECT_EQ(s.has_result, 1);
    EXPECT_EQ(s.hit_limit, 0);
}

// The guard needs 64 copies: 7 s of audio gives a budget of 69.
TEST(MoonshineStreamingRun, SelfLoopStopsWithRepetition) {
    TempDir dir;
    TinyMoonshineStreaming m;
    m.counting({{1, 5}, {5, 5}});
    LoadedStreaming l = open_streaming(m, dir.file("m.gguf"));
    LogCapture log;
    // 112000 samples are 350 encoder frames: 350*80*13/8000 = 45 after integer division, plus 24
    // is the budget of 69, so the self-loop on token 5 reaches the guard first.
    EXPECT_EQ(run_once(l, noise(112000, 2)), TALVO_STATUS_OUTPUT_REPETITION);
    // A repetition stop sets both flags, and the tail trim leaves one copy of token 5.
    EXPECT_EQ(l.session->repetition, 1);
    EXPECT_EQ(l.session->hit_limit, 1);
    EXPECT_EQ(ids(*l.session), std::vector<int32_t>{5});
    EXPECT_TRUE(log.contains("moonshine_streaming run: output began repeating", TALVO_LOG_WARN));
}

TEST(MoonshineStreamingRun, FlashOnAndOffAgree) {
    TempDir dir;
    TinyMoonshineStreaming m;
    // Random weights at scale 0.6 with a fixed seed give both sessions the same model with
    // non-constant output.
    m.scale = 0.6f;
    m.seed = 7;
    const std::string path = dir.file("m.gguf");
    LoadedStreaming flash = open_streaming(m, path);
    ASSERT_TRUE(flash.session->flash_enc && flash.session->flash_dec);
    LoadedStreaming plain;
    {
        EnvGuard env("TALVO_NO_FLASH", "1");
        plain = open_streaming(m, path);
    }
    ASSERT_FALSE(plain.session->flash_enc || plain.session->flash_dec);
    const std::vector<float> pcm = noise(6400, 9);
    const talvo_status a = run_once(flash, pcm);
    const talvo_status b = run_once(plain, pcm);
    EXPECT_EQ(a, b);
    // A non-empty token list keeps the id comparison from passing on two empty outputs.
    EXPECT_FALSE(flash.session->tokens.empty());
    EXPECT_EQ(ids(*flash.session), ids(*plain.session));
}

// Abort callback that counts its calls and asks to abort only on call number at; with at left at 0
// it never aborts.
struct AbortAt {
    int at = 0, calls = 0;
    static bool cb(void* u) {
        auto* a = static_cast<AbortAt*>(u);
        return ++a->calls == a->at;
    }
};

TEST(MoonshineStreamingRun, AbortBeforeTheCrossStepAndInsideDecode) {
    TempDir dir;
    TinyMoonshineStreaming m;
    m.constant_token();
    LoadedStreaming l = open_streaming(m, dir.file("m.gguf"));
    // Checks: run start, adapter, before the cross step, decode start, each later pass.
    for (int at : {3, 6}) {
        SCOPED_TRACE(at);
        AbortAt a;
        a.at = at;
        l.session->abort_callback = &AbortAt::cb;
        l.session->abort_user_data = &a;
        // The session is reused, so the aborted flag from the previous case is cleared first.
        l.session->aborted = 0;
        EXPECT_EQ(run_once(l, noise(3200, 1)), TALVO_STATUS_ABORTED);
        EXPECT_EQ(l.session->aborted, 1);
        // calls equal to at shows that no further check runs once the abort is taken.
        EXPECT_EQ(a.calls, at);
        // Call 3 comes before the cross step, so the cross cache stays unready; call 6 falls
        // inside decode, after the cross step has filled it.
        EXPECT_EQ(l.session->kv.cross_ready, at == 3 ? 0 : 1);
    }
}

TEST(MoonshineStreamingRun, CacheKeptForEqualFramesOnly) {
    TempDir dir;
    TinyMoonshineStreaming m;
    m.constant_token();
    LoadedStreaming l = open_streaming(m, dir.file("m.gguf"));
    // 3200 samples give 10 encoder frames, so the cache is sized for t_enc 10.
    run_once(l, noise(3200, 1));
    const ggml_backend_buffer_t first = l.session->kv.buffer;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(l.session->kv.t_enc, 10);
    EXPECT_EQ(l.session->kv.n_ctx, 512);
    run_once(l, noise(3100, 2));  // padded to 3120: 39 frames, still 10 encoder frames
    // The encoder frame count is unchanged, so the same cache buffer is reused.
    EXPECT_EQ(l.session->kv.buffer, first);
    run_once(l, noise(6400, 3));
    // 6400 samples are 20 encoder frames, and the cache follows the new count.
    EXPECT_EQ(l.session->kv.t_enc, 20);
}

TEST(MoonshineStreamingRun, InputPastThePositionTableIsRefused) {
    TempDir dir;
    TinyMoonshineStreaming m;
    m.max_positions = 8;
    LoadedStreaming l = open_streaming(m, dir.file("m.gguf"));
    LogCapture log;
    // 12 encoder frames of 320 samples; 8 still run.
    EXPECT_EQ(run_once(l, noise(12 * 320, 1)), TALVO_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(
        log.contains("moonshine_streaming run: input too long — 12 encoder frames exceed "
                     "the 8 the model supports",
                     TALVO_LOG_ERROR));
    EXPECT_EQ(l.session->kv.buffer, nullptr);  // nothing ran
    // 8*320 samples are exactly 8 encoder frames, equal to the bound, so the run goes ahead; this
    // model's output is not fixed, so any finishing status is accepted.
    const talvo_status st = run_once(l, noise(8 * 320, 1));
    EXPECT_TRUE(st == TALVO_STATUS_OK || st == TALVO_STATUS_OUTPUT_TRUNCATED ||
                st == TALVO_STATUS_OUTPUT_REPETITION)
        << st;
}

TEST(MoonshineStreamingRun, BadInput) {
    TempDir dir;
    TinyMoonshineStreaming m;
    LoadedStreaming l = open_streaming(m, dir.file("m.gguf"));
    const std::vector<float> pcm = noise(320, 1);
    // A null session, null samples, and zero or negative counts are refused by run itself, so no
    // end_run follows these calls.
    EXPECT_EQ(run(nullptr, pcm.data(), 320, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run(l.session.get(), nullptr, 320, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run(l.session.get(), pcm.data(), 0, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run(l.session.get(), pcm.data(), -4, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    // A decoder wider than the encoder without the projection loads; runs fail.
    TinyMoonshineStreaming wide;
    wide.dec_d_model = 32;
    wide.dec_heads = 4;
    wide.dec_ffn = 32;
    // Opening succeeds; the width mismatch is found only when a run reaches the adapter, which
    // reports it as a load error.
    LoadedStreaming w = open_streaming(wide, dir.file("wide.gguf"));
    LogCapture log;
    EXPECT_EQ(run_once(w, pcm), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains(
        "moonshine_streaming adapter: enc_h (16) != dec_h (32) but adapter_has_proj=false",
        TALVO_LOG_ERROR));
}

// pad_to_frames appends zeros up to the next multiple of the frame size: 3 samples in frames of 2
// become 4, an exact multiple is unchanged, frame size 0 leaves the input as is, and 1 sample in
// frames of 5 becomes 5.
TEST(MoonshineStreamingRun, PadToFrames) {
    const float x[3] = {1, 2, 3};
    EXPECT_EQ(pad_to_frames(x, 3, 2), (std::vector<float>{1, 2, 3, 0}));
    EXPECT_EQ(pad_to_frames(x, 2, 2), (std::vector<float>{1, 2}));
    EXPECT_EQ(pad_to_frames(x, 3, 0), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(pad_to_frames(x, 1, 5), (std::vector<float>{1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace talvo::moonshine_streaming
