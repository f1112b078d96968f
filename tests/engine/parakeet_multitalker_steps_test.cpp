// The pure steps of parakeet multitalker recognition: active speakers,
// activity lists, kept frames, the time mapping, the streaming chunk masks and
// the merge of per-speaker results with granularity.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/multitalker.h"
#include "session.h"
#include "talvo.h"

namespace talvo::parakeet {
namespace {

// F x N probabilities from per-speaker columns.
std::vector<float> matrix(const std::vector<std::vector<float>>& columns) {
    // Every column must hold the same number of frames F, and the list must not be empty, since F
    // is taken from the first column.
    const size_t N = columns.size(), F = columns.front().size();
    std::vector<float> P(F * N);
    for (size_t s = 0; s < N; ++s) {
        // Frame-major layout: frame t's N speaker probabilities sit side by side, so speaker s at
        // frame t is at t * N + s.
        for (size_t t = 0; t < F; ++t) P[t * N + s] = columns[s][t];
    }
    return P;
}

TEST(ParakeetMultitalkerSteps, ActiveSpeakersAndActivity) {
    // Column 0 peaks exactly at the threshold (not active), 1 just above, 2 clearly.
    const std::vector<float> P =
        matrix({{0.1f, 0.5f, 0.2f, 0.5f}, {0.51f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.9f, 0.3f, 0.6f}});
    // A speaker is active only above 0.5: column 0 peaks at exactly 0.5 and stays out, while
    // column 1 at 0.51 gets in. With zero frames no speaker is active.
    EXPECT_EQ(active_speakers(P.data(), 4, 3), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(active_speakers(P.data(), 0, 3), std::vector<int32_t>{});
    EXPECT_EQ(target_activity(P.data(), 4, 3, 2), (std::vector<float>{0.0f, 0.9f, 0.3f, 0.6f}));
    const std::vector<int32_t> active = {1, 2};
    // Speaker 1's background: speaker 2 above 0.5 (column 0's 0.5 never counts).
    EXPECT_EQ(background_activity(P.data(), 4, 3, 1, active),
              (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
    // Speaker 2's background comes from speaker 1 alone, whose 0.51 at frame 0 gives the single 1.
    EXPECT_EQ(background_activity(P.data(), 4, 3, 2, active),
              (std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}));
    // A column outside the active list never counts, even above 0.5.
    EXPECT_EQ(background_activity(P.data(), 4, 3, 1, {1}), (std::vector<float>(4, 0.0f)));
    // Column 2 from frame 2 leaves only 0.3 and 0.6 inside the four frames, so the max is 0.6 even
    // though the last argument reaches past F.
    EXPECT_FLOAT_EQ(window_max(P.data(), 4, 3, 2, 2, 10), 0.6f);
    // A window starting at F covers no frame and yields -1.0, which is below any probability.
    EXPECT_FLOAT_EQ(window_max(P.data(), 4, 3, 2, 4, 10), -1.0f);
}

// Half-open: range(a, b) holds a through b - 1.
std::vector<int32_t> range(int32_t a, int32_t b) {
    std::vector<int32_t> v;
    for (int32_t i = a; i < b; ++i) v.push_back(i);
    return v;
}

TEST(ParakeetMultitalkerSteps, KeptFrames) {
    // 14-frame chunks start at 0, 14, ..., 98, so 100 frames make 7 full chunks and a last one of
    // frames 98 and 99.
    const int32_t F = 100, G = 14;  // 8 chunks, the last one 2 frames long
    struct Row {
        const char* name;
        std::vector<int32_t> talking;  // frames where the speaker's probability is 0.9
        std::vector<int32_t> kept;
    };
    // Kept lists run to F inclusive, so keeping everything means the 101 values 0 through 100.
    std::vector<int32_t> all = range(0, 101);
    std::vector<int32_t> chunks_1_2 = range(14, 42);
    // A chunk where the speaker talks is kept, and so is the chunk after it. For example, talking
    // at frame 20 (chunk 1, frames 14 to 27) keeps frames 14 to 41, and talking at 97 in chunk 6
    // keeps 84 through 100.
    const Row rows[] = {
        {"last chunk only", {98, 99}, {98, 99, 100}},
        {"own chunk and the next one", {20}, chunks_1_2},
        {"everywhere", range(0, 100), all},
        {"chunk 6's end reaches into chunk 7", {97}, range(84, 101)},
        {"nowhere", {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<float> col(F, 0.2f);
        for (int32_t t : row.talking) col[static_cast<size_t>(t)] = 0.9f;
        const std::vector<float> P = matrix({std::vector<float>(F, 0.0f), col});
        // Column 0 is all zero, and speaker 1 sits at 0.2 outside its talking frames, which is
        // below 0.5.
        EXPECT_EQ(kept_frames(P.data(), F, 2, 1, G), row.kept);
    }
    const std::vector<float> P = matrix({std::vector<float>(F, 0.9f)});
    // A chunk size of 0 keeps nothing, even when the speaker talks in every frame.
    EXPECT_TRUE(kept_frames(P.data(), F, 1, 0, 0).empty());
}

TEST(ParakeetMultitalkerSteps, TimeMapping) {
    // K lists kept frames of 80 ms each: output frame i maps back to frame K[i].
    const std::vector<int32_t> K = {5, 6, 10};
    const int64_t starts[][2] = {{0, 400},   {79, 400},   {80, 480},
                                 {170, 800}, {1000, 800}, {-5, 400}};
    // Starts floor to a kept index and take that frame's start. 79 ms is still index 0, giving 5 *
    // 80 = 400; 170 ms is index 2, giving 10 * 80 = 800. Negative or past-the-end starts clamp to
    // the first or last kept frame.
    for (const auto& r : starts) EXPECT_EQ(map_start_ms(r[0], 80, K), r[1]) << r[0];
    const int64_t ends[][2] = {{0, 0},    {1, 0},     {2, 480},    {80, 480},
                               {81, 560}, {240, 880}, {10000, 880}};
    // Ends round up to a count of frames and take the end of the last one. 81 ms covers two
    // frames, giving (6 + 1) * 80 = 560; 240 ms covers three, giving (10 + 1) * 80 = 880, which is
    // also the cap for later ends. An end of 0 or 1 ms maps to 0.
    for (const auto& r : ends) EXPECT_EQ(map_end_ms(r[0], 80, K), r[1]) << r[0];

    SpeakerResult res;
    res.tokens = {TokenEntry{1, "a", 1.0f, 0, 80, 0, 0}, TokenEntry{2, "b", 1.0f, 80, 160, 0, 0}};
    res.words = {WordEntry{"ab", 0, 160, 0, 0, 2}};
    res.segments = {SegmentEntry{"ab", 0, 160, 0, 1, 0, 2, 0}};
    // Tokens, words and segments are remapped in place: token b's 80 to 160 ms becomes 480 to 560,
    // and the word spanning 0 to 160 becomes 400 to 560.
    map_times_back(res, 80, K);
    EXPECT_EQ(res.tokens[1].t0_ms, 480);
    EXPECT_EQ(res.tokens[1].t1_ms, 560);
    EXPECT_EQ(res.words[0].t0_ms, 400);
    EXPECT_EQ(res.words[0].t1_ms, 560);
    EXPECT_EQ(res.segments[0].t1_ms, 560);
}

TEST(ParakeetMultitalkerSteps, FeatureMaskingColumns) {
    // Chunk 1 of G 2 encoder frames, b 2 mel frames each, 2 left-context columns.
    const std::vector<float> P = matrix({{0.9f, 0.9f, 0.9f, 0.1f}});
    std::vector<float> chunk = {0.5f, 0.0f, 0.7f, 0.0f, 0.3f,  // band 0
                                1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    // Chunk 1 with two encoder frames per chunk covers frames 2 and 3. After the two left-context
    // columns, frame 2 (probability 0.9) owns columns 2 and 3 and keeps their values, while frame
    // 3 (0.1) and the context lose theirs.
    mask_chunk_features(chunk, 2, 5, 2, 1, 2, 2, P.data(), 4, 1, 0);
    const float z = kMultitalkerZero;
    // Columns 0-1: left context (never the target's); 2-3: frame 2 (talking);
    // 4: frame 3 (silent).
    EXPECT_EQ(chunk, (std::vector<float>{0.0f, z, 0.7f, z, 0.0f, 0.0f, 0.0f, 3.0f, 4.0f, 0.0f}));
    // Frames past F are never the target's.
    std::vector<float> tail = {1.0f, 1.0f};
    // Chunk 2 would cover frames 4 and 5, both at or past F = 4, so every column is cleared.
    mask_chunk_features(tail, 1, 2, 0, 2, 2, 1, P.data(), 4, 1, 0);
    EXPECT_EQ(tail, (std::vector<float>{0.0f, 0.0f}));
}

TEST(ParakeetMultitalkerSteps, CompatBackgroundLooksAtTheFirstColumns) {
    // n = 2: only columns 0 and 1 count, whatever the active list says.
    const std::vector<float> P =
        matrix({{0.9f, 0.9f, 0.9f, 0.9f}, {0.0f, 0.0f, 0.8f, 0.0f}, {0.9f, 0.9f, 0.9f, 0.9f}});
    // Background is 1 where another counted column is above 0.5 in the chunk's frames. Speaker 0
    // counts only column 1, whose 0.8 and 0.0 at frames 2 and 3 give 1 and 0; column 2 is ignored
    // even though it is always 0.9.
    EXPECT_EQ(compat_background(P.data(), 4, 3, 0, 2, 1, 2, 2), (std::vector<float>{1.0f, 0.0f}));
    EXPECT_EQ(compat_background(P.data(), 4, 3, 1, 2, 0, 2, 2), (std::vector<float>{1.0f, 1.0f}));
    EXPECT_EQ(compat_background(P.data(), 4, 3, 1, 3, 1, 2, 2), (std::vector<float>{1.0f, 1.0f}));
    // With n = 1 the only counted column is the speaker's own, so there is no background activity.
    EXPECT_EQ(compat_background(P.data(), 4, 3, 0, 1, 1, 2, 2), (std::vector<float>{0.0f, 0.0f}));
}

// A speaker result of two one-token words starting at `t0`.
SpeakerResult two_words(int32_t speaker, int64_t t0, const std::string& a, const std::string& b) {
    SpeakerResult r;
    r.speaker = speaker;
    r.tokens = {TokenEntry{1, a, 0.9f, t0, t0 + 80, 0, 0},
                TokenEntry{2, b, 0.8f, t0 + 80, t0 + 160, 0, 1}};
    r.words = {WordEntry{a, t0, t0 + 80, 0, 0, 1}, WordEntry{b, t0 + 80, t0 + 160, 0, 1, 1}};
    r.segments = {SegmentEntry{a + " " + b, t0, t0 + 160, 0, 2, 0, 2, 0}};
    r.text = a + " " + b;
    // The leading space makes the separator the merge puts between raw texts visible in the
    // result.
    r.raw_text = " " + a + " " + b + " raw";
    return r;
}

TEST(ParakeetMultitalkerSteps, MergeOrdersBySegmentStart) {
    talvo_session s;
    s.text = "stale";
    s.speaker_segments.push_back({});
    const std::vector<SpeakerResult> results = {two_words(0, 1200, "one", "two"),
                                                two_words(1, 300, "three", "four")};
    // The session starts with stale text and a leftover speaker segment, which the merge must
    // replace or clear.
    merge_speaker_results(s, results, TALVO_TIMESTAMPS_TOKEN);
    ASSERT_EQ(s.segments.size(), 2u);
    // Segments come out ordered by start, so speaker 1's segment at 300 ms precedes speaker 0's at
    // 1200 ms. Speakers in the session are numbered from one.
    EXPECT_EQ(s.segments[0].speaker, 2);
    EXPECT_EQ(s.segments[1].speaker, 1);
    EXPECT_EQ(s.segments[0].t0_ms, 300);
    // Word and token indices of a later segment are offset by everything merged before it, so
    // speaker 0's words and tokens start at 2.
    EXPECT_EQ(s.segments[1].first_word, 2);
    EXPECT_EQ(s.segments[1].first_token, 2);
    EXPECT_EQ(s.segments[1].n_tokens, 2);
    EXPECT_EQ(s.text, "three four one two");
    // Raw texts are joined with one space, which doubles against the second part's own leading
    // space.
    EXPECT_EQ(s.raw_text, " three four raw  one two raw");
    ASSERT_EQ(s.tokens.size(), 4u);
    EXPECT_EQ(s.tokens[2].piece, "one");
    EXPECT_EQ(s.tokens[2].segment, 1);
    EXPECT_EQ(s.tokens[3].word, 3);
    ASSERT_EQ(s.words.size(), 4u);
    EXPECT_EQ(s.words[3].text, "two");
    EXPECT_EQ(s.words[3].segment, 1);
    EXPECT_EQ(s.words[3].first_token, 3);
    EXPECT_TRUE(s.speaker_segments.empty());
    EXPECT_EQ(s.returned_timestamps, TALVO_TIMESTAMPS_TOKEN);

    // Equal starts keep speaker order; a result without segments adds nothing.
    talvo_session e;
    // Equal start times keep the input order, and the empty result contributes no segment.
    merge_speaker_results(e,
                          {two_words(0, 0, "a", "b"), SpeakerResult{}, two_words(3, 0, "c", "d")},
                          TALVO_TIMESTAMPS_TOKEN);
    ASSERT_EQ(e.segments.size(), 2u);
    EXPECT_EQ(e.segments[0].speaker, 1);
    EXPECT_EQ(e.segments[1].speaker, 4);
    EXPECT_EQ(e.text, "a b c d");
}

TEST(ParakeetMultitalkerSteps, MergeGranularity) {
    const std::vector<SpeakerResult> results = {two_words(0, 1200, "one", "two"),
                                                two_words(1, 300, "three", "four")};
    struct Row {
        int32_t G;
        size_t tokens, words;
        int64_t seg_end;
        int32_t seg_words, seg_tokens;
    };
    // Granularity 4 keeps tokens and words; 3 drops tokens and zeroes each word's token links; 2
    // keeps only segment times, 300 + 160 = 460; 0 zeroes those too. The two segments and the text
    // survive at every level.
    for (const Row& r : {Row{4, 4, 4, 460, 2, 2}, Row{3, 0, 4, 460, 2, 0}, Row{2, 0, 0, 460, 0, 0},
                         Row{0, 0, 0, 0, 0, 0}}) {
        SCOPED_TRACE(r.G);
        talvo_session s;
        merge_speaker_results(s, results, r.G);
        EXPECT_EQ(s.returned_timestamps, r.G);
        EXPECT_EQ(s.tokens.size(), r.tokens);
        EXPECT_EQ(s.words.size(), r.words);
        ASSERT_EQ(s.segments.size(), 2u);
        EXPECT_EQ(s.segments[0].t1_ms, r.seg_end);
        EXPECT_EQ(s.segments[1].n_words, r.seg_words);
        EXPECT_EQ(s.segments[1].n_tokens, r.seg_tokens);
        EXPECT_EQ(s.segments[1].speaker, 1);
        if (r.G == 3) {
            EXPECT_EQ(s.words[3].first_token, 0);
            EXPECT_EQ(s.words[3].n_tokens, 0);
        }
        EXPECT_EQ(s.text, "three four one two");
    }
}

}  // namespace
}  // namespace talvo::parakeet
