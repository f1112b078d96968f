// The moss transcript parser: time markers, speaker tags, turns, time repair,
// output switches and the single-segment fallback.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/moss/transcript.h"
#include "session.h"

namespace talvo::moss {
namespace {

// One parse_time_marker case: whether it parses, the milliseconds it yields, and the offset just
// past the closing bracket.
struct MarkerCase {
    std::string text;
    bool ok;
    int64_t ms;
    size_t after;
};

TEST(MossTranscript, TimeMarkers) {
    // Fractions round to the nearest millisecond using all their digits: 1.2345 gives 1235,
    // 1.23449 gives 1234, and 1.99999 carries to 2000; a marker needs digits on both sides of any
    // dot, a closing bracket, and a bracket at the given start.
    const std::vector<MarkerCase> cases = {
        {"[1.2345]", true, 1235, 8},
        {"[1.23449]", true, 1234, 9},
        {"[1.2344]", true, 1234, 8},
        {"[7]", true, 7000, 3},
        {"[0.5]", true, 500, 5},
        {"[12.25] x", true, 12250, 7},
        {"[12.345]", true, 12345, 8},
        {"[1.99999]", true, 2000, 9},
        {"[.5]", false, 0, 0},
        {"[7.]", false, 0, 0},
        {"[7.5", false, 0, 0},
        {"[7.5555", false, 0, 0},  // fraction runs to the end
        {"[7", false, 0, 0},       // digit is the last byte
        {"[7x]", false, 0, 0},
        {"[]", false, 0, 0},
        {"[", false, 0, 0},
        {"x[7]", false, 0, 0},
        // Seconds: a digit is added only while the value is <= 922337203685477579.
        {"[9223372036854775]", true, 9223372036854775000, 18},
        {"[9223372036854775.806]", true, 9223372036854775806, 22},
        {"[9223372036854775.8065]", true, 9223372036854775807, 23},
        {"[9223372036854775.807]", false, 0, 0},  // above (max - ms) / 1000
        {"[9223372036854776]", false, 0, 0},
        {"[9223372036854775790]", false, 0, 0},  // 19 digits pass the digit rule, not the bound
        {"[99999999999999999999]", false, 0, 0},
    };
    for (const MarkerCase& c : cases) {
        int64_t ms = -7;
        size_t after = 0;
        // ms and after are compared only when the parse succeeds.
        EXPECT_EQ(parse_time_marker(c.text, 0, ms, after), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
            EXPECT_EQ(after, c.after) << c.text;
        }
    }
    int64_t ms = 0;
    size_t after = 0;
    // Parsing begins at the given offset, 2, and after is an absolute index: 7, just past the ']'.
    EXPECT_TRUE(parse_time_marker("ab[3.5]", 2, ms, after));
    EXPECT_EQ(ms, 3500);
    EXPECT_EQ(after, 7u);
}

TEST(MossTranscript, SpeakerTags) {
    struct Case {
        std::string text;
        bool ok;
        int32_t speaker;
    };
    // A tag is an uppercase S followed by a positive int32 with no leading zero: 2147483647
    // parses, while 2147483648, 0 and 00 fail.
    const std::vector<Case> cases = {
        {"[S1]", true, 1},           {"[S12] hi", true, 12}, {"[S2147483647]", true, 2147483647},
        {"[S0]", false, 0},          {"[S]", false, 0},      {"[S1", false, 0},
        {"[S2147483648]", false, 0}, {"[s1]", false, 0},     {"[S1x]", false, 0},
        {"[S00]", false, 0},
    };
    for (const Case& c : cases) {
        int32_t speaker = -1;
        size_t after = 0;
        EXPECT_EQ(parse_speaker_tag(c.text, 0, speaker, after), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(speaker, c.speaker) << c.text;
            // after points one past the closing bracket.
            EXPECT_EQ(c.text[after - 1], ']') << c.text;
        }
    }
}

TEST(MossTranscript, TrimOnlyTheFourSpaceBytes) {
    // Only space, tab, CR and LF are trimmed from both ends; a vertical tab or form feed at an end
    // stops the trim there.
    EXPECT_EQ(trim_spaces(" \t\r\n a b \n\r\t "), "a b");
    EXPECT_EQ(trim_spaces("\v a \f"), "\v a \f");
    EXPECT_EQ(trim_spaces("   "), "");
    EXPECT_EQ(trim_spaces(""), "");
}

// An expected segment: text, start and end in ms, and speaker, which is 0 for text before any tag.
struct Seg {
    std::string text;
    int64_t t0, t1;
    int32_t speaker;
};

struct ParseCase {
    std::string text;
    int64_t duration;
    std::vector<Seg> segments;
    std::string clean;
};

// Compares segments field by field and labels each failure with the input text and the index.
void expect_segments(const std::vector<SegmentEntry>& got, const std::vector<Seg>& want,
                     const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].text, want[i].text) << what << " #" << i;
        EXPECT_EQ(got[i].t0_ms, want[i].t0) << what << " #" << i;
        EXPECT_EQ(got[i].t1_ms, want[i].t1) << what << " #" << i;
        EXPECT_EQ(got[i].speaker, want[i].speaker) << what << " #" << i;
    }
}

TEST(MossTranscript, TurnsAndTimes) {
    // In the first case, each marker before a tag opens the next turn and the final marker ends
    // the last turn; text before the first tag becomes a speaker-0 segment, and a marker inside a
    // turn stays in its text.
    const std::vector<ParseCase> cases = {
        {"[0.00][S1] Hello.[2.50][S2] Hi![4.00]",
         5000,
         {{"Hello.", 0, 2500, 1}, {"Hi!", 2500, 4000, 2}},
         "Hello. Hi!"},
        {"[S1]hi[S2]yo", 5000, {{"hi", 0, 0, 1}, {"yo", 0, 5000, 2}}, "hi yo"},
        {"intro [S1] a", 5000, {{"intro", 0, 0, 0}, {"a", 0, 5000, 1}}, "intro a"},
        {"[1][2][S1] a", 5000, {{"[1]", 0, 2000, 0}, {"a", 2000, 5000, 1}}, "[1] a"},
        {"[S1] a [3.0] b", 5000, {{"a [3.0] b", 0, 5000, 1}}, "a [3.0] b"},
        // Marker, marker, tag inside a turn: close with the first, open with the second.
        {"[S1] a[1][2][S2] b", 5000, {{"a", 0, 1000, 1}, {"b", 2000, 5000, 2}}, "a b"},
        // A marker at the very end closes the open turn.
        {"[S1] a[3]", 5000, {{"a", 0, 3000, 1}}, "a"},
        // Empty turns still give segments; clean text skips them.
        {"[1][S1][2][S2] b", 9000, {{"", 1000, 2000, 1}, {"b", 2000, 9000, 2}}, "b"},
        // Unset start takes the previous end, else the previous start.
        {"[S1] a[2][S2] b[S3] c",
         9000,
         {{"a", 0, 2000, 1}, {"b", 2000, 2000, 2}, {"c", 2000, 9000, 3}},
         "a b c"},
        // An end below its start is raised.
        {"[5][S1] a[2][S2] b", 9000, {{"a", 5000, 5000, 1}, {"b", 2000, 9000, 2}}, "a b"},
        // Duration only for the last turn.
        {"[4][S7]x", 3000, {{"x", 4000, 4000, 7}}, "x"},
        // A tag-like text that is no tag stays text.
        {"[S1] a [S0] [S b", 5000, {{"a [S0] [S b", 0, 5000, 1}}, "a [S0] [S b"},
    };
    for (const ParseCase& c : cases) {
        std::vector<SegmentEntry> segs;
        std::vector<SpeakerSegmentEntry> speakers;
        std::string clean;
        // Every case holds at least one valid tag, so the parse reports success.
        ASSERT_TRUE(parse_transcript(c.text, c.duration, segs, speakers, clean)) << c.text;
        expect_segments(segs, c.segments, c.text);
        EXPECT_EQ(clean, c.clean) << c.text;
        size_t n_turns = 0;
        // Only tagged segments produce speaker segments, which copy those segments' times and
        // speakers in order and carry a NaN score.
        for (const Seg& s : c.segments) n_turns += s.speaker != 0 ? 1 : 0;
        ASSERT_EQ(speakers.size(), n_turns) << c.text;
        size_t k = 0;
        for (const Seg& s : c.segments) {
            if (s.speaker == 0) continue;
            EXPECT_EQ(speakers[k].start_ms, s.t0) << c.text;
            EXPECT_EQ(speakers[k].end_ms, s.t1) << c.text;
            EXPECT_EQ(speakers[k].speaker, s.speaker) << c.text;
            EXPECT_TRUE(std::isnan(speakers[k].score)) << c.text;
            ++k;
        }
    }
}

// Without a valid tag the parser returns false and leaves segs, speakers and clean as they were,
// even for input made only of markers.
TEST(MossTranscript, NoTagLeavesTheOutputsUntouched) {
    std::vector<SegmentEntry> segs(1);
    segs[0].text = "keep";
    std::vector<SpeakerSegmentEntry> speakers(2);
    std::string clean = "keep";
    for (const char* text : {"", "plain [1.5] text", "[S0] x", "[S1 x", "[1][2]"}) {
        EXPECT_FALSE(parse_transcript(text, 1000, segs, speakers, clean)) << text;
        EXPECT_EQ(segs.size(), 1u);
        EXPECT_EQ(segs[0].text, "keep");
        EXPECT_EQ(speakers.size(), 2u);
        EXPECT_EQ(clean, "keep");
    }
}

talvo_run_params params_with(int32_t timestamps, int32_t diarize) {
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.timestamps = timestamps;
    p.diarize = diarize;
    return p;
}

// Timestamps 1 or 2 keep the times and report kind 2, while 0 zeroes them and reports 0; only
// diarize 2 keeps speakers; null params act like both switches off; raw and clean text are stored
// in every case.
TEST(MossTranscript, StoredResultFollowsTheSwitches) {
    const std::string text = "[0.00][S1] Hello.[2.50][S2] Hi![4.00]";
    struct Case {
        bool has_params;
        int32_t timestamps, diarize;
        bool speakers, times;
        int32_t kind;
    };
    const std::vector<Case> cases = {
        {true, 1, 2, true, true, 2},    {true, 2, 2, true, true, 2},  {true, 1, 0, false, true, 2},
        {true, 1, 1, false, true, 2},   {true, 0, 2, true, false, 0}, {true, 0, 0, false, false, 0},
        {false, 0, 0, false, false, 0},
    };
    for (const Case& c : cases) {
        talvo_session s;
        const talvo_run_params p = params_with(c.timestamps, c.diarize);
        store_result(&s, c.has_params ? &p : nullptr, text, 5000);
        const std::string what = "timestamps " + std::to_string(c.timestamps) + " diarize " +
                                 std::to_string(c.diarize) + (c.has_params ? "" : " (none)");
        EXPECT_EQ(s.raw_text, text) << what;
        EXPECT_EQ(s.text, "Hello. Hi!") << what;
        EXPECT_EQ(s.has_result, 1) << what;
        EXPECT_EQ(s.returned_timestamps, c.kind) << what;
        const int32_t sp1 = c.speakers ? 1 : 0, sp2 = c.speakers ? 2 : 0;
        if (c.times) {
            expect_segments(s.segments, {{"Hello.", 0, 2500, sp1}, {"Hi!", 2500, 4000, sp2}}, what);
        } else {
            expect_segments(s.segments, {{"Hello.", 0, 0, sp1}, {"Hi!", 0, 0, sp2}}, what);
        }
        ASSERT_EQ(s.speaker_segments.size(), c.speakers ? 2u : 0u) << what;
        if (c.speakers) {
            EXPECT_EQ(s.speaker_segments[1].speaker, 2);
            EXPECT_EQ(s.speaker_segments[1].start_ms, c.times ? 2500 : 0);
            EXPECT_EQ(s.speaker_segments[1].end_ms, c.times ? 4000 : 0);
            EXPECT_TRUE(std::isnan(s.speaker_segments[1].score));
        }
    }
}

// Without tags, the whole untrimmed text becomes one speaker-0 segment from 0 to the duration,
// with kind 0 and no speaker segments, for each diarize value.
TEST(MossTranscript, WithoutTagsOneUntrimmedSegmentOverTheRecording) {
    for (const int32_t diarize : {0, 2}) {
        talvo_session s;
        const talvo_run_params p = params_with(2, diarize);
        const std::string text = "  plain [1.5] words \n";
        // A duration beyond 32-bit milliseconds stays exact.
        store_result(&s, &p, text, int64_t{5000000000});
        EXPECT_EQ(s.text, text);
        EXPECT_EQ(s.raw_text, text);
        EXPECT_EQ(s.returned_timestamps, 0);
        EXPECT_TRUE(s.speaker_segments.empty());
        expect_segments(s.segments, {{text, 0, 5000000000, 0}}, "fallback");
    }
}

}  // namespace
}  // namespace talvo::moss
