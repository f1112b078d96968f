// moss runs on the forced-output tiny model through talvo_run: the parser's
// fallback, speaker turns with the switches, repetition, the context check,
// chunked prefill equal to the single shot, the cache growing past 2048 rows,
// abort, the vocabulary suffix, and the profile lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "support/chirp.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_moss.h"

namespace talvo::moss {
namespace {

using test::EnvGuard;
using test::ForcedOutput;
using test::LogCapture;
using test::TempDir;
using test::TinyMoss;

// Test audio: a chirp of n samples from 200 to 600; the runs in this file change only its length.
std::vector<float> audio(int n) { return test::chirp(n, 200, 600); }

// Owns the temp file, the loaded model and a session on that model; n_ctx is passed to
// moss_session as given, and run() feeds a fresh chirp through talvo_run.
struct Rig {
    TempDir dir;
    TinyMoss t;
    test::MossModelPtr model;
    test::MossSessionPtr session;

    explicit Rig(TinyMoss tiny, int32_t n_ctx = 0) : t(std::move(tiny)) {
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_moss(t.write(dir.file("m.gguf")), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        // No session is made when loading fails, so each test checks session before using it.
        if (model != nullptr) session = test::moss_session(model.get(), n_ctx);
    }
    MossSession& s() { return *static_cast<MossSession*>(session.get()); }
    talvo_status run(int n, const talvo_run_params* p = nullptr) {
        const std::vector<float> x = audio(n);
        return talvo_run(session.get(), x.data(), n, p);
    }
};

// Forces the decoder to emit the ids of words followed by end of text, or, when end is false, to
// repeat them with no end.
TinyMoss forced(const std::vector<std::string>& words, bool end = true) {
    TinyMoss t;
    std::vector<int32_t> ids;
    for (const std::string& w : words) ids.push_back(t.id(w));
    t.set_forced(end ? ForcedOutput::sequence(ids, t.eos()) : ForcedOutput::loop(ids));
    return t;
}

talvo_run_params params(int32_t timestamps, int32_t diarize) {
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.timestamps = timestamps;
    p.diarize = diarize;
    return p;
}

// T_prompt of the last run from the profile line.
int prompt_length(const LogCapture& log) {
    for (const test::LogLine& l : log.lines()) {
        const size_t at = l.text.find("T_prompt=");
        int t_prompt = 0, t_enc = 0;
        if (at != std::string::npos &&
            std::sscanf(l.text.c_str() + at, "T_prompt=%d  T_enc=%d", &t_prompt, &t_enc) == 2)
            return t_prompt;
    }
    return -1;
}

TEST(MossRun, EndOfTextFirstGivesTheEmptyFallback) {
    Rig r(TinyMoss{});
    ASSERT_NE(r.session, nullptr);
    // 6400 samples give a 0 to 400 ms fallback segment, which is 16 samples per millisecond; end
    // of text as the first output gives empty text but still one segment, with no timestamp kind.
    ASSERT_EQ(r.run(6400), TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(r.session.get()), "");
    ASSERT_EQ(talvo_n_segments(r.session.get()), 1);
    talvo_segment seg;
    seg.struct_size = sizeof seg;
    ASSERT_EQ(talvo_get_segment(r.session.get(), 0, &seg), TALVO_STATUS_OK);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 400);
    EXPECT_EQ(talvo_returned_timestamp_kind(r.session.get()), 0);
    EXPECT_EQ(r.s().audio_embd.size(), 50u * 16);  // 2 chunks x 25 tokens
}

TEST(MossRun, SpeakerTurnsFollowTheSwitches) {
    Rig r(forced({"[S1]", " Hello", "[2.5]", "[S2]", " Hi", "[4]"}));
    ASSERT_NE(r.session, nullptr);
    // Automatic timestamps with diarize 2 keep both the marker times and the speaker tags.
    const talvo_run_params on = params(TALVO_TIMESTAMPS_AUTO, 2);
    ASSERT_EQ(r.run(6400, &on), TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_raw_text(r.session.get()), "[S1] Hello[2.5][S2] Hi[4]");
    EXPECT_STREQ(talvo_full_text(r.session.get()), "Hello Hi");
    EXPECT_EQ(talvo_returned_timestamp_kind(r.session.get()), TALVO_TIMESTAMPS_SEGMENT);
    const MossSession& s = r.s();
    ASSERT_EQ(s.segments.size(), 2u);
    EXPECT_EQ(s.segments[0].text, "Hello");
    EXPECT_EQ(s.segments[0].t0_ms, 0);
    EXPECT_EQ(s.segments[0].t1_ms, 2500);
    EXPECT_EQ(s.segments[0].speaker, 1);
    EXPECT_EQ(s.segments[1].t0_ms, 2500);
    EXPECT_EQ(s.segments[1].t1_ms, 4000);
    EXPECT_EQ(s.segments[1].speaker, 2);
    ASSERT_EQ(talvo_n_speaker_segments(r.session.get()), 2);
    EXPECT_TRUE(std::isnan(s.speaker_segments[1].score));

    // A run with no params drops the speakers but keeps the segment times.
    ASSERT_EQ(r.run(6400, nullptr), TALVO_STATUS_OK);  // defaults: diarize 0
    EXPECT_EQ(talvo_n_speaker_segments(r.session.get()), 0);
    EXPECT_EQ(r.s().segments[1].speaker, 0);
    EXPECT_EQ(r.s().segments[1].t1_ms, 4000);
    // With timestamps off, every time in the segments and speaker segments becomes 0, while the
    // speakers stay.
    const talvo_run_params none = params(TALVO_TIMESTAMPS_NONE, 2);
    ASSERT_EQ(r.run(6400, &none), TALVO_STATUS_OK);
    EXPECT_EQ(talvo_returned_timestamp_kind(r.session.get()), 0);
    EXPECT_EQ(r.s().segments[1].t0_ms, 0);
    EXPECT_EQ(r.s().segments[1].t1_ms, 0);
    EXPECT_EQ(r.s().speaker_segments[1].end_ms, 0);
}

TEST(MossRun, RepetitionStopsWithNineteen) {
    Rig r(forced({" Hello"}, false));
    ASSERT_NE(r.session, nullptr);
    LogCapture log;
    // The looping output never ends, so the run stops at its limit with a repetition status and
    // still stores one segment.
    EXPECT_EQ(r.run(6400), TALVO_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(r.s().repetition, 1);
    EXPECT_EQ(r.s().hit_limit, 1);
    EXPECT_EQ(talvo_n_segments(r.session.get()), 1);
}

TEST(MossRun, PromptAndOutputMustFitTheContext) {
    // 0.4 s: 3 prefix + 50 audio + 11 suffix = 64 prompt ids.
    {
        // 256 is the generation budget for 50 audio tokens (see max_new_tokens), so a 319-row
        // context is one row short; the run fails before any result is stored.
        Rig r(TinyMoss{}, 64 + 255);
        ASSERT_NE(r.session, nullptr);
        LogCapture log;
        EXPECT_EQ(r.run(6400), TALVO_STATUS_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains(
            "moss run: input too long — 64 prompt + 256 generation exceed the 319-token context.",
            3))
            << log.dump();
        EXPECT_EQ(r.s().has_result, 0);
    }
    // Exactly 64 + 256 rows fit.
    Rig r(TinyMoss{}, 64 + 256);
    ASSERT_NE(r.session, nullptr);
    EXPECT_EQ(r.run(6400), TALVO_STATUS_OK);
}

TEST(MossRun, ChunkedPrefillEqualsTheSingleShot) {
    const std::vector<std::string> words = {"[S1]", " Hello", "[S2]", " Hi"};
    Rig single(forced(words));
    ASSERT_NE(single.session, nullptr);
    ASSERT_EQ(single.run(9600), TALVO_STATUS_OK);
    const std::string want = talvo_raw_text(single.session.get());
    EXPECT_EQ(want, "[S1] Hello[S2] Hi");
    // Sets 7-token prefill chunks for the second rig only; 89 ids need 13 chunks because 12 * 7 =
    // 84 leaves 5.
    EnvGuard env("TALVO_PREFILL_CHUNK", "7");
    Rig chunked(forced(words));
    LogCapture log;
    ASSERT_EQ(chunked.run(9600), TALVO_STATUS_OK);
    // Chunked prefill must give the same raw text as the single pass.
    EXPECT_EQ(talvo_raw_text(chunked.session.get()), want);
    // 3 + 75 + 11 = 89 prompt ids in 13 chunks.
    EXPECT_TRUE(log.contains("moss prefill: 89 tokens in 13 chunks of 7", 4)) << log.dump();
}

TEST(MossRun, ANeedAboveTheSessionCacheReplacesIt) {
    TinyMoss t;
    // The large position limit lets the need go above 2048, while the session starts with a
    // 2048-row cache.
    t.max_positions = 8192;
    t.max_source_positions = 50;
    Rig r(t);
    ASSERT_NE(r.session, nullptr);
    EXPECT_EQ(r.s().kv.n_ctx, 2048);
    // 8 s: 1000 audio tokens, 8 markers; need = 1022 + 2128 > 2048.
    ASSERT_EQ(r.run(128000), TALVO_STATUS_OK);
    // The cache is replaced with 4096 rows and the run still succeeds; 1022 is 3 + 1000 + 8 + 11
    // prompt ids, and 2128 is 2 * 1000 + 128 new tokens.
    EXPECT_EQ(r.s().kv.n_ctx, 4096);
}

// Returns true from the fourth call on, so the abort comes on that call.
bool abort_after_three(void* user) {
    int* calls = static_cast<int*>(user);
    return ++*calls >= 4;
}

TEST(MossRun, AbortAtALaterStep) {
    Rig r(forced({" Hello", " Hi", " a", " b", "Alice", "[S1]"}, false));
    ASSERT_NE(r.session, nullptr);
    int calls = 0;
    // The callback is set on the session directly, not through the run params.
    r.s().abort_callback = &abort_after_three;
    r.s().abort_user_data = &calls;
    EXPECT_EQ(r.run(6400), TALVO_STATUS_ABORTED);
    EXPECT_EQ(calls, 4);  // the run's first check, then three steps
    // An aborted run stores no result and no segments.
    EXPECT_EQ(r.s().has_result, 0);
    EXPECT_EQ(talvo_n_segments(r.session.get()), 0);
}

TEST(MossRun, VocabularyTermsRebuildTheSuffix) {
    // T_prompt appears only in the profile lines, so perf debug is turned on to read it.
    EnvGuard perf("TALVO_PERF_DEBUG", "1");
    Rig r(TinyMoss{});
    ASSERT_NE(r.session, nullptr);
    LogCapture log;
    ASSERT_EQ(r.run(6400), TALVO_STATUS_OK);
    const int plain = prompt_length(log);
    EXPECT_EQ(plain, 64);
    const char* terms[] = {"Alice", "a"};
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    log.clear();
    ASSERT_EQ(r.run(6400, &p), TALVO_STATUS_OK);
    std::vector<int32_t> mid;
    const auto& m = *static_cast<const MossModel*>(r.model.get());
    ASSERT_EQ(m.tok.encode("Transcribe Hotwords: Alice, a", mid), TALVO_STATUS_OK);
    // The rebuilt suffix changes the plain 64-id prompt by mid.size() - 1 ids.
    EXPECT_EQ(prompt_length(log), plain - 1 + static_cast<int>(mid.size()));
}

TEST(MossRun, ProfileLinesOnlyWhenAsked) {
    // Only "1" turns the profile lines on; "0" and an unset variable both keep them off, and the
    // transcript is the same in every case.
    for (const char* value : {"1", "0", ""}) {
        EnvGuard perf;
        if (value[0] != '\0') {
            perf.set("TALVO_PERF_DEBUG", value);
        } else {
            perf.unset("TALVO_PERF_DEBUG");
        }
        Rig r(forced({" Hello", " Hi"}));
        ASSERT_NE(r.session, nullptr);
        LogCapture log;
        ASSERT_EQ(r.run(6400), TALVO_STATUS_OK);
        const bool on = std::string(value) == "1";
        EXPECT_EQ(log.contains("[profile] === MOSS run: mel=", 4), on) << value;
        EXPECT_EQ(log.contains("[profile] decode: prefill=", 4), on);
        EXPECT_EQ(log.contains("steps=2  T_prompt=64  T_enc=50", 4), on);
        EXPECT_EQ(log.contains("[profile] step compute total=", 4), on);
        EXPECT_EQ(log.contains("[profile] step overhead: input_set total=", 4), on);
        EXPECT_EQ(log.contains("[profile] ENCODE per-op wall (node-by-node) total=", 4), on);
        EXPECT_EQ(log.contains("[profile] DECODE per-op wall (node-by-node) total=", 4), on);
        EXPECT_EQ(log.contains("MUL_MAT", 4), on);
        EXPECT_STREQ(talvo_raw_text(r.session.get()), " Hello Hi");
    }
}

}  // namespace
}  // namespace talvo::moss
