// whisper window results: segments cut at timestamp pairs with their times,
// texts and seek advance; the raw text with markers; finish_run's stored
// result and its timing report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/whisper/context.h"
#include "arch/whisper/model.h"
#include "arch/whisper/segments.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/whisper_graph_fixture.h"

namespace talvo::whisper {
namespace {

using test::EnvGuard;
using test::LogCapture;
using test::TinyWhisper;

// Works on the shared tiny model's tokenizer; enc encodes text and fails the test on a bad status.
class WhisperSegments : public ::testing::Test {
protected:
    const WhisperModel& model() const { return test::shared_whisper("real", TinyWhisper{}); }
    const Tokenizer& tok() const { return model().tok; }
    std::vector<int32_t> enc(const std::string& text) const {
        std::vector<int32_t> ids;
        EXPECT_EQ(tok().encode(text, ids), TALVO_STATUS_OK);
        return ids;
    }
    static std::vector<int32_t> cat(std::initializer_list<std::vector<int32_t>> parts) {
        std::vector<int32_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    static constexpr int32_t kT0 = 50364;
    static constexpr int64_t kV = 51865;
    // Truncates s / 0.02 + 0.5: T(2.4) = 50364 + 120 = 50484.
    static int32_t T(double s) { return kT0 + static_cast<int32_t>(s / 0.02 + 0.5); }
};

// Holds the text and times of a SegmentEntry for comparison and printing.
struct Seg {
    std::string text;
    int64_t t0, t1;
    bool operator==(const Seg& o) const { return text == o.text && t0 == o.t0 && t1 == o.t1; }
};
std::ostream& operator<<(std::ostream& os, const Seg& s) {
    return os << "{\"" << s.text << "\", " << s.t0 << ", " << s.t1 << "}";
}

TEST_F(WhisperSegments, SplitTable) {
    const int32_t a = 'a';  // byte tokens: id b decodes to byte b
    const int32_t b = 'b';
    // A is the window start and F its length in 10 ms frames, so a whole window spans 30000 ms.
    const int64_t A = 50000;  // window start, ms
    const int32_t F = 3000;
    // Each row gives the window's tokens, whether timestamps are on, the segments, each piece's
    // token list and the seek advance in frames: an unfinished tail advances to its last closing
    // timestamp, T(2) = 200 frames; a window that ends cleanly advances F; [T0 T0 a] advances 0;
    // and in closing before opening, the end of 1000 ms, below the start of 3000 ms, is raised to
    // the start.
    struct Row {
        const char* what;
        std::vector<int32_t> tokens;
        bool use_ts;
        std::vector<Seg> segments;
        std::vector<std::vector<int32_t>> lists;
        int32_t advance;
    } rows[] = {
        {"single ending",
         {T(0), a, T(2), T(2), b, T(4)},
         true,
         {{"a", A, A + 2000}, {"b", A + 2000, A + 4000}},
         {{T(0), a, T(2)}, {T(2), b, T(4)}},
         F},
        {"unfinished tail",
         {T(0), a, T(2), T(2), b},
         true,
         {{"a", A, A + 2000}},
         {{T(0), a, T(2), T(2)}},
         200},
        {"no pair", {T(0), a, T(3)}, true, {{"a", A, A + 3000}}, {{T(0), a, T(3)}}, F},
        {"text only: half the window", {a, b}, true, {{"ab", A, A + 30000}}, {{a, b}}, F},
        {"trailing pair",
         {T(0), a, T(2), T(2)},
         true,
         {{"a", A, A + 2000}},
         {{T(0), a, T(2), T(2)}},
         200},
        {"[T0 T0 a]: no text in the slice", {T(0), T(0), a}, true, {}, {{T(0), T(0)}}, 0},
        {"one token", {a}, true, {{"a", A, A + 30000}}, {{a}}, F},
        {"one timestamp", {T(1)}, true, {}, {{T(1)}}, F},
        {"closing before opening",
         {T(3), a, T(1), T(1), b, T(4)},
         true,
         {{"a", A + 3000, A + 3000}, {"b", A + 1000, A + 4000}},
         {{T(3), a, T(1)}, {T(1), b, T(4)}},
         F},
        {"no timestamps: split and advance, no segments",
         {T(0), a, T(2), T(2), b},
         false,
         {},
         {{T(0), a, T(2), T(2)}},
         200},
        {"no timestamps: one piece", {a, b}, false, {}, {{a, b}}, F},
        {"empty", {}, true, {}, {}, F},
    };
    for (const Row& r : rows) {
        WindowResult out;
        // A sentinel: every row must overwrite the advance.
        out.seek_advance = -7;
        split_window_segments(out, r.tokens, tok(), A, F, r.use_ts, kT0, kV);
        std::vector<Seg> got;
        for (const SegmentEntry& s : out.segments) {
            got.push_back({s.text, s.t0_ms, s.t1_ms});
            // Splitting sets no word, token or speaker fields; the sum checks that they stay zero.
            EXPECT_EQ(s.first_word + s.n_words + s.first_token + s.n_tokens + s.speaker, 0);
        }
        EXPECT_EQ(got, r.segments) << r.what;
        EXPECT_EQ(out.token_lists, r.lists) << r.what;
        EXPECT_EQ(out.seek_advance, r.advance) << r.what;
    }
}

TEST_F(WhisperSegments, SegmentTextDecodesTextTokensAndTrims) {
    // Whitespace, the id 50257 and two timestamps surround the text, and none of them shows up in
    // the result.
    const std::vector<int32_t> tokens = cat({{T(0)}, enc(" \tHello world.\n"), {50257, T(2)}});
    std::string out = "junk";
    segment_text(out, tokens, kT0, kV, tok(), 0, static_cast<int64_t>(tokens.size()));
    EXPECT_EQ(out, "Hello world.");
    // An empty range [3, 3) replaces the old contents with an empty string.
    segment_text(out, tokens, kT0, kV, tok(), 3, 3);
    EXPECT_EQ(out, "");
    EXPECT_EQ(trim_whisper("\t\r\n x \v"), "x \v");  // whisper's own set only
}

TEST_F(WhisperSegments, RawTextAlternatesMarkersAndText) {
    const std::vector<int32_t> tokens =
        cat({enc(" So"), {T(0)}, enc(" Hello world."), {T(2.4), T(2.4)}, enc(" Next."), {T(5)}});
    std::string out;
    render_timestamped_text(out, tok(), tokens.data(), tokens.data() + tokens.size(), kT0);
    EXPECT_EQ(out, " So<|0.00|> Hello world.<|2.40|><|2.40|> Next.<|5.00|>");
    // No upper bound: an id past the vocabulary still writes a marker.
    const std::vector<int32_t> past = {static_cast<int32_t>(kV + 10)};
    render_timestamped_text(out, tok(), past.data(), past.data() + 1, kT0);
    // 51875 - 50364 = 1511 steps of 0.02 s, written as 30.22.
    EXPECT_EQ(out, "<|30.22|>");
}

class FinishRun : public WhisperSegments {
protected:
    // A run state bound to the given session and the shared model, with every other field at its
    // default.
    RunState state_for(WhisperSession& session) const {
        RunState st;
        st.session = &session;
        st.model = &model();
        return st;
    }
};

TEST_F(FinishRun, WithoutTimestampsOneSegmentEvenWhenEmpty) {
    // Without timestamps there is one 0 to 0 ms segment with trimmed text, while raw_text keeps
    // the untrimmed decode, leading space included.
    for (const std::string text : {"", " Hi there"}) {
        WhisperSession session;
        RunState st = state_for(session);
        st.text_tokens = enc(text);
        st.timestamped_tokens = st.text_tokens;
        st.use_timestamps = false;
        session.decode_us = 99;
        finish_run(st);
        ASSERT_EQ(session.segments.size(), 1u);
        EXPECT_EQ(session.segments[0].text, text.empty() ? "" : "Hi there");
        EXPECT_EQ(session.segments[0].t0_ms, 0);
        EXPECT_EQ(session.segments[0].t1_ms, 0);
        EXPECT_EQ(session.text, session.segments[0].text);
        EXPECT_EQ(session.raw_text, text);
        EXPECT_EQ(session.returned_timestamps, TALVO_TIMESTAMPS_NONE);
        EXPECT_EQ(session.has_result, 1);
        EXPECT_TRUE(session.words.empty());
        EXPECT_TRUE(session.tokens.empty());
        EXPECT_EQ(session.decode_us, 0);  // no decode start was taken
    }
}

// A segment that a window already stored stays; text comes from it, and raw_text from the
// timestamped tokens.
TEST_F(FinishRun, WithTimestampsKeepsTheWindowSegments) {
    WhisperSession session;
    SegmentEntry seg;
    seg.text = "Hello";
    seg.t1_ms = 2000;
    session.segments.push_back(seg);
    RunState st = state_for(session);
    st.use_timestamps = true;
    st.text_tokens = enc(" Hello");
    st.timestamped_tokens = cat({{T(0)}, st.text_tokens, {T(2)}});
    st.decode_start_taken = true;
    // A start 5 ms back must give a decode_us of at least 5000.
    st.decode_start_us = ggml_time_us() - 5000;
    finish_run(st);
    ASSERT_EQ(session.segments.size(), 1u);
    EXPECT_EQ(session.segments[0].text, "Hello");
    EXPECT_EQ(session.text, "Hello");
    EXPECT_EQ(session.raw_text, "<|0.00|> Hello<|2.00|>");
    EXPECT_EQ(session.returned_timestamps, TALVO_TIMESTAMPS_SEGMENT);
    EXPECT_GE(session.decode_us, 5000);
}

TEST_F(FinishRun, ReportLinesFollowTheVariable) {
    struct Row {
        const char* value;  // nullptr: unset
        int lines;
    } rows[] = {{nullptr, 0}, {"0", 0}, {"1", 6}, {"all", 9}, {"xcpuy", 9}, {"yes", 6}};
    for (const Row& r : rows) {
        EnvGuard env;
        if (r.value != nullptr) {
            env.set("TALVO_PERF_DEBUG", r.value);
        } else {
            env.unset("TALVO_PERF_DEBUG");
        }
        LogCapture log;
        WhisperSession session;
        RunState st = state_for(session);
        finish_run(st);
        int n = 0;
        for (const auto& line : log.lines()) {
            if (line.text.find("[whisper-perf]") != std::string::npos) {
                EXPECT_EQ(line.level, TALVO_LOG_DEBUG);
                ++n;
            }
        }
        EXPECT_EQ(n, r.lines) << (r.value ? r.value : "unset");
    }
}

TEST_F(FinishRun, ReportFigures) {
    // Worked figures: the enc total is build 500 + compute 3000 us = 3.50 ms; step compute is
    // 10000 us over 4 = 2500.0; sample is 900 over 3 = 300.0; and a zero count prints 0.0.
    PerfCounters p;
    p.chunks = 2;
    p.enc_compute = {3000, 2};
    p.enc_build = {500, 2};
    p.step_compute = {10000, 4};
    p.step_logprob = {0, 0};
    p.step_sample = {900, 3};
    LogCapture log;
    write_perf_report(p, "cpu");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 9u);
    // Counters left unset, such as crosses and prompts, print as 0.
    EXPECT_EQ(lines[0].text, "[whisper-perf] chunks=2  encs=2  crosses=0  prompts=0  steps=4");
    EXPECT_EQ(lines[1].text,
              "[whisper-perf] enc    total=   3.50 ms  build=   0.50  alloc=   0.00  compute=   "
              "3.00  tget=   0.00");
    EXPECT_EQ(
        lines[5].text,
        "[whisper-perf] step avg us  build=   0.0  alloc=   0.0  compute=2500.0  tget=   0.0  "
        "cpu=   0.0");
    EXPECT_EQ(
        lines[8].text,
        "[whisper-perf] step avg us  suppress=   0.0  ts=   0.0  sample= 300.0  logprob=   0.0");
}

}  // namespace
}  // namespace talvo::whisper
