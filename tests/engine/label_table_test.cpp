/*
 * Checks two helpers. The first is build_label_table, which moves parallel code and name lists
 * into a LabelTable and indexes both the codes and alias=code entries. The second turns a
 * frames-by-speakers probability matrix into per-speaker time segments. The table tests pin that
 * every failure returns 4, logs exactly one error line and leaves the inputs and the table
 * untouched, while success empties the inputs and replaces earlier table contents. The segment
 * tests trace rounding, ordering and appending, then reach indexes past 32 bits through
 * speaker_prob_index and a sparse anonymous mapping read by speaker_runs_from_probs.
 */
#include "label_table.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using talvo::LabelTable;
using Strings = std::vector<std::string>;

TEST(LabelTable, BuildsIndexOfCodesAndAliases) {
    // LogCapture records log lines for this scope; the last check requires a successful build to
    // log nothing at all.
    talvo::test::LogCapture log;
    Strings codes{"en", "de"}, names{"English", "German"};
    LabelTable table;
    // Seeding the table with a stale code shows that a successful build replaces the previous
    // codes instead of appending to them.
    table.codes = {"old"};
    ASSERT_EQ(talvo::build_label_table(codes, names, {"eng=en"}, "lid", table), 0);
    EXPECT_EQ(table.codes, (Strings{"en", "de"}));
    EXPECT_EQ(table.names, (Strings{"English", "German"}));
    // An alias shares the index of the code it names, so eng maps to 0 like en; std::map keeps its
    // keys sorted, which puts de first.
    const std::map<std::string, int32_t> want{{"de", 1}, {"en", 0}, {"eng", 0}};
    EXPECT_EQ(table.index, want);
    // After success the input vectors are empty, because the table has taken their contents.
    EXPECT_TRUE(codes.empty());
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(LabelTable, IndexOrdersBytewise) {
    // The first key is a two-byte sequence whose lead byte is above 'z', so a bytewise comparison
    // puts it last even though it is listed first.
    Strings codes{"\xc3\xa9", "z", "za"}, names{"a", "b", "c"};
    LabelTable table;
    ASSERT_EQ(talvo::build_label_table(codes, names, {}, "lid", table), 0);
    Strings keys;
    // Iterating the std::map yields keys in comparator order, which is exactly what the expected
    // list pins.
    for (const auto& kv : table.index) keys.push_back(kv.first);
    EXPECT_EQ(keys, (Strings{"z", "za", "\xc3\xa9"}));
}

TEST(LabelTable, AliasKeepsFurtherEqualsInCodePart) {
    Strings codes{"en", "a=b"}, names{"x", "y"};
    LabelTable table;
    // The alias is split at its first '=' only, so 'x=a=b' has alias x and code 'a=b', which
    // resolves to index 1.
    ASSERT_EQ(talvo::build_label_table(codes, names, {"x=a=b"}, "lid", table), 0);
    EXPECT_EQ(table.index.at("x"), 1);
}

TEST(LabelTable, FailuresLogOneLineAndChangeNothing) {
    // Each case gives the inputs and the exact single error line, led by the 'lid' prefix
    // argument. The cases cover a count mismatch (0 vs 0 included), an empty code and a duplicate
    // code. They also cover aliases missing either side or the '=', an alias naming an unknown
    // code, an alias pointing at another alias (no chaining), and aliases colliding with a code or
    // with an earlier alias.
    const struct {
        Strings codes, names, aliases;
        std::string message;
    } cases[] = {
        {{}, {}, {}, "lid: label table: 0 codes vs 0 names"},
        {{"en"}, {"a", "b"}, {}, "lid: label table: 1 codes vs 2 names"},
        {{"en", ""}, {"a", "b"}, {}, "lid: label table: empty code at index '1'"},
        {{"en", "en"}, {"a", "b"}, {}, "lid: label table: duplicate code 'en'"},
        {{"en"}, {"a"}, {"=en"}, "lid: label table: malformed alias (want alias=code) '=en'"},
        {{"en"}, {"a"}, {"eng="}, "lid: label table: malformed alias (want alias=code) 'eng='"},
        {{"en"}, {"a"}, {"eng"}, "lid: label table: malformed alias (want alias=code) 'eng'"},
        {{"en"}, {"a"}, {"x=fr"}, "lid: label table: alias names an unknown code 'x=fr'"},
        {{"en"},
         {"a"},
         {"eng=en", "e=eng"},
         "lid: label table: alias names an unknown code 'e=eng'"},
        {{"en", "de"},
         {"a", "b"},
         {"en=de"},
         "lid: label table: alias collides with a code or another alias 'en=de'"},
        {{"en", "de"},
         {"a", "b"},
         {"x=en", "x=de"},
         "lid: label table: alias collides with a code or another alias 'x=de'"},
    };
    for (const auto& c : cases) {
        talvo::test::LogCapture log;
        Strings codes = c.codes, names = c.names;
        LabelTable table;
        // The table is preloaded with a sentinel code and index entry, so the checks below can
        // tell that no failing case wrote into it.
        table.codes = {"keep"};
        table.index = {{"keep", 0}};
        // Every failure returns status 4; the expected message doubles as the trace label.
        EXPECT_EQ(talvo::build_label_table(codes, names, c.aliases, "lid", table), 4) << c.message;
        ASSERT_EQ(log.lines().size(), 1u) << log.dump();
        EXPECT_EQ(log.lines()[0].level, TALVO_LOG_ERROR);
        EXPECT_EQ(log.lines()[0].text, c.message);
        // A failure must not consume the inputs, unlike a success, which empties them.
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(table.codes, Strings{"keep"});
        EXPECT_TRUE(table.names.empty());
        EXPECT_EQ(table.index.size(), 1u);
    }
}

// A plain copy of the fields under test, with defaulted equality, so whole vectors compare in one
// EXPECT_EQ.
struct Seg {
    int64_t start, end;
    int32_t speaker;
    bool operator==(const Seg&) const = default;
};

// gtest picks up PrintTo for Seg, so failure output shows start, end and speaker instead of raw
// bytes.
void PrintTo(const Seg& s, std::ostream* os) {
    *os << "{" << s.start << ", " << s.end << ", speaker " << s.speaker << "}";
}

// Strips each entry to start, end and speaker. Along the way it checks that every segment built
// from probabilities leaves score as NaN.
std::vector<Seg> plain(const std::vector<talvo::SpeakerSegmentEntry>& v) {
    std::vector<Seg> out;
    for (const auto& e : v) {
        EXPECT_TRUE(std::isnan(e.score));
        out.push_back({e.start_ms, e.end_ms, e.speaker});
    }
    return out;
}

TEST(SpeakerSegments, RunsPerSpeaker) {
    // Probabilities are frame-major (F frames of S speakers), and a value counts as active only
    // when it is strictly above 0.5. Times are frame index times frame_ms, rounded half away from
    // zero, and speakers are reported 1-based. In 'halves round away from zero', frames 1 and 2
    // are active at 2.5 ms per frame: the start 1 x 2.5 = 2.5 rounds to 3, and the end 3 x 2.5 =
    // 7.5 rounds to 8.
    const struct {
        const char* what;
        std::vector<float> probs;
        uint32_t frames;
        int32_t speakers;
        double frame_ms;
        std::vector<Seg> want;
    } cases[] = {
        {"two runs", {0.6f, 0.7f, 0.2f, 0.9f}, 4, 1, 80.0, {{0, 160, 1}, {240, 320, 1}}},
        {"0.5 is inactive", {0.6f, 0.5f, 0.51f}, 3, 1, 80.0, {{0, 80, 1}, {160, 240, 1}}},
        {"never active", {0.5f, 0.1f, 0.0f}, 3, 1, 80.0, {}},
        {"open run ends at F x d", {0.1f, 0.9f, 0.9f}, 3, 1, 40.0, {{40, 120, 1}}},
        {"halves round away from zero", {0.1f, 0.9f, 0.9f, 0.1f}, 4, 1, 2.5, {{3, 8, 1}}},
        {"negative halves too", {0.1f, 0.9f, 0.1f}, 3, 1, -2.5, {{-3, -5, 1}}},
        {"grouped by speaker, not time",
         {0.1f, 0.9f, 0.9f, 0.1f, 0.9f, 0.1f},
         3,
         2,
         80.0,
         {{80, 240, 1}, {0, 80, 2}}},
        {"no speakers", {0.9f}, 1, 0, 80.0, {}},
        {"negative speakers", {0.9f}, 1, -1, 80.0, {}},
        {"frame count negative as i32", {0.9f}, 0x80000000u, 1, 80.0, {}},
        {"no frames", {}, 0, 2, 80.0, {}},
    };
    // In the two-speaker case, column 0 reads 0.1, 0.9, 0.9, giving 80 to 240 ms for speaker 1.
    // Column 1 reads 0.9, 0.1, 0.1, giving 0 to 80 ms for speaker 2. Output is ordered by speaker
    // first, then time.
    for (const auto& c : cases) {
        std::vector<talvo::SpeakerSegmentEntry> out;
        // 0x80000000 frames is negative when read as int32, and like zero or negative speaker
        // counts it yields no segments. A run still open at the last frame closes at frames x
        // frame_ms.
        talvo::speaker_segments_from_probs(c.probs.data(), c.frames, c.speakers, out, c.frame_ms);
        EXPECT_EQ(plain(out), c.want) << c.what;
    }
}

TEST(SpeakerSegments, AppendsWithoutClearing) {
    // The preexisting entry must survive, because the function appends to out and does not clear
    // it.
    std::vector<talvo::SpeakerSegmentEntry> out(1);
    out[0].start_ms = 5;
    out[0].end_ms = 6;
    out[0].speaker = 9;
    const float probs[] = {0.9f};
    // One active frame at 10 ms per frame gives the appended segment 0 to 10.
    talvo::speaker_segments_from_probs(probs, 1, 1, out, 10.0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].speaker, 9);
    EXPECT_EQ(out[1].start_ms, 0);
    EXPECT_EQ(out[1].end_ms, 10);
}

}  // namespace

// The largest table the function accepts (INT32_MAX frames of INT32_MAX
// speakers) has indexes far past 32 bits. Walking a whole table past 2^32
// entries takes minutes even as a sparse zero mapping, so the index helper is
// pinned at the table's far corner and just past 2^32, and the walk one
// column at a time below.
TEST(SpeakerSegments, IndexesPastThirtyTwoBits) {
    // The index is frame x speakers + speaker. Here (2^31 - 2) x (2^31 - 1) + (2^31 - 2) = (2^31 -
    // 2) x 2^31 = 2^62 - 2^32 = 4611686014132420608.
    EXPECT_EQ(talvo::speaker_prob_index(2147483646u, 2147483647u, 2147483646u),
              4611686014132420608ull);
    // 1431655765 x 3 = 4294967295 = 2^32 - 1, so adding speaker 2 lands at 2^32 + 1, just past the
    // 32-bit range.
    EXPECT_EQ(talvo::speaker_prob_index(1431655765u, 3u, 2u), 4294967297ull);
    // 2 x 3 + 1 = 7 pins the argument order as frame, speakers, speaker.
    EXPECT_EQ(talvo::speaker_prob_index(2u, 3u, 1u), 7u);
}

// Three frames of INT32_MAX speakers: speaker 2's column is read at 2,
// 2^31 + 1 and 2^32, which a 32-bit index would read at 0. Only the pages
// read are ever touched in the 24 GiB mapping.
TEST(SpeakerSegments, OneColumnReadPastThirtyTwoBits) {
    // 3 frames of 2147483647 floats come to about 24 GiB, so the buffer is a mapping rather than a
    // vector.
    const size_t speakers = 2147483647u, frames = 3;
    const size_t bytes = frames * speakers * sizeof(float);
    // A private anonymous mapping with MAP_NORESERVE supplies zero pages on demand, so only the
    // pages written or read get backed.
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    float* probs = static_cast<float*>(map);
    // Frame 1, column 2 sits at index 2147483647 + 2 = 2^31 + 1.
    probs[speakers + 2] = 0.9f;      // frame 1
    probs[2 * speakers + 2] = 0.9f;  // frame 2, index 2^32
    std::vector<talvo::SpeakerSegmentEntry> out;
    // Column 2 is reported as speaker 3; frames 1 and 2 are active, giving 80 to 240 ms at 80 ms
    // per frame.
    talvo::speaker_runs_from_probs(probs, frames, speakers, 2, out, 80.0);
    // out holds entries, not pointers into the buffer, so the mapping can be released before the
    // results are checked.
    munmap(map, bytes);
    EXPECT_EQ(plain(out), (std::vector<Seg>{{80, 240, 3}}));
}
