// parakeet long-form run end to end through talvo_run on a tiny model: a
// constant encoder whose joint emits "the" on every frame, and a VAD head
// whose output is fixed by its bias (all speech or all silence). Segments are
// 1 s at most, scanned in 2 s blocks, so a few seconds of audio suffice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "arch.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/model.h"
#include "support/log_capture.h"
#include "support/parakeet_fixtures.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"
#include "talvo.h"

namespace talvo::parakeet {
namespace {

using test::LoadedParakeet;
using test::LogCapture;
using test::TempDir;
using test::TinyParakeet;

// Sample rate used for every sample-to-millisecond conversion here, so 16000 samples is 1000 ms
// and 8000 samples is 500 ms.
constexpr int kRate = 16000;
// Largest segment in samples. A buffer of exactly this length still runs offline. One sample more
// takes the long-form road, as the test at 300 shows.
constexpr int kMaxSeg = 16000;  // 1 s

// Starts from the library defaults given by talvo_run_params_init and overrides only the timestamp
// granularity.
talvo_run_params params_with(int32_t timestamps) {
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.timestamps = timestamps;
    return p;
}

// Snapshot of the session's stored result. Each talvo_run overwrites these fields, so two runs can
// only be compared through copies. kind carries returned_timestamps and is not compared by
// expect_same.
struct Result {
    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::string text;
    std::string raw_text;
    int32_t kind = 0;
};

// Copies the vectors and strings out of the session by value. Later runs on the same session
// therefore leave an earlier snapshot unchanged.
Result stored(talvo_session* s) {
    Result r;
    r.tokens = s->tokens;
    r.words = s->words;
    r.segments = s->segments;
    r.text = s->text;
    r.raw_text = s->raw_text;
    r.kind = s->returned_timestamps;
    return r;
}

// The merge the Part describes, built from one offline run per segment.
Result expected_merge(LoadedParakeet& l, const std::vector<float>& pcm,
                      const std::vector<std::pair<int64_t, int64_t>>& segments) {
    Result out;
    const talvo_run_params p = params_with(TALVO_TIMESTAMPS_TOKEN);
    // Each pair is (start sample, length in samples). The offline runs happen in segment order, so
    // indices and texts accumulate in that order.
    for (const auto& [start, length] : segments) {
        // A longer slice would go down the long-form road itself. The reference would then no
        // longer be built from plain offline runs.
        EXPECT_LE(length, kMaxSeg);  // offline
        EXPECT_EQ(talvo_run(l.session, pcm.data() + start, static_cast<int>(length), &p), 0);
        const Result one = stored(l.session);
        // Segment bounds in milliseconds. For {16000, 16000}, S is 1000 and E is 2000.
        const double S = static_cast<double>(start) * 1000.0 / kRate;
        const double E = static_cast<double>(start + length) * 1000.0 / kRate;
        // Shifts a segment-local time by S, clamps it to E and rounds. In segment 1, a local end
        // of 1040 gives min(2000, 2040) = 2000, and a local start of 80 gives 1080.
        auto map = [&](int64_t t) {
            return static_cast<int64_t>(std::llround(std::min(E, S + static_cast<double>(t))));
        };
        // Counts taken before this segment is appended are the offsets for its indices. ns is also
        // the index this segment will get in the merged list.
        const int32_t nt = static_cast<int32_t>(out.tokens.size());
        const int32_t nw = static_cast<int32_t>(out.words.size());
        const int32_t ns = static_cast<int32_t>(out.segments.size());
        // The loop variable is a copy, so shifting it leaves `one` untouched for the word and
        // segment loops.
        for (TokenEntry t : one.tokens) {
            t.t0_ms = map(t.t0_ms);
            t.t1_ms = map(t.t1_ms);
            t.segment = ns;
            t.word += nw;
            out.tokens.push_back(t);
        }
        for (WordEntry w : one.words) {
            w.t0_ms = map(w.t0_ms);
            w.t1_ms = map(w.t1_ms);
            w.segment = ns;
            w.first_token += nt;
            out.words.push_back(w);
        }
        for (SegmentEntry g : one.segments) {
            g.t0_ms = map(g.t0_ms);
            g.t1_ms = map(g.t1_ms);
            g.first_word += nw;
            g.first_token += nt;
            out.segments.push_back(g);
        }
        // Texts are joined with one space and empty texts are skipped. A segment without text
        // therefore adds no leading or doubled space.
        if (!one.text.empty()) out.text += (out.text.empty() ? "" : " ") + one.text;
        if (!one.raw_text.empty()) {
            out.raw_text += (out.raw_text.empty() ? "" : " ") + one.raw_text;
        }
    }
    return out;
}

// Compares field by field. The ASSERT on each size keeps the following indexing in bounds, and
// SCOPED_TRACE names the failing entry. Confidence uses exact equality, so the merged run must
// reproduce the offline values bit for bit.
void expect_same(const Result& got, const Result& want) {
    ASSERT_EQ(got.tokens.size(), want.tokens.size());
    for (size_t i = 0; i < want.tokens.size(); ++i) {
        SCOPED_TRACE("token " + std::to_string(i));
        EXPECT_EQ(got.tokens[i].id, want.tokens[i].id);
        EXPECT_EQ(got.tokens[i].piece, want.tokens[i].piece);
        EXPECT_EQ(got.tokens[i].confidence, want.tokens[i].confidence);
        EXPECT_EQ(got.tokens[i].t0_ms, want.tokens[i].t0_ms);
        EXPECT_EQ(got.tokens[i].t1_ms, want.tokens[i].t1_ms);
        EXPECT_EQ(got.tokens[i].segment, want.tokens[i].segment);
        EXPECT_EQ(got.tokens[i].word, want.tokens[i].word);
    }
    ASSERT_EQ(got.words.size(), want.words.size());
    for (size_t i = 0; i < want.words.size(); ++i) {
        SCOPED_TRACE("word " + std::to_string(i));
        EXPECT_EQ(got.words[i].text, want.words[i].text);
        EXPECT_EQ(got.words[i].t0_ms, want.words[i].t0_ms);
        EXPECT_EQ(got.words[i].t1_ms, want.words[i].t1_ms);
        EXPECT_EQ(got.words[i].segment, want.words[i].segment);
        EXPECT_EQ(got.words[i].first_token, want.words[i].first_token);
        EXPECT_EQ(got.words[i].n_tokens, want.words[i].n_tokens);
    }
    ASSERT_EQ(got.segments.size(), want.segments.size());
    for (size_t i = 0; i < want.segments.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(got.segments[i].text, want.segments[i].text);
        EXPECT_EQ(got.segments[i].t0_ms, want.segments[i].t0_ms);
        EXPECT_EQ(got.segments[i].t1_ms, want.segments[i].t1_ms);
        EXPECT_EQ(got.segments[i].first_word, want.segments[i].first_word);
        EXPECT_EQ(got.segments[i].n_words, want.segments[i].n_words);
        EXPECT_EQ(got.segments[i].first_token, want.segments[i].first_token);
        EXPECT_EQ(got.segments[i].n_tokens, want.segments[i].n_tokens);
    }
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.raw_text, want.raw_text);
}

// Joins n copies with single spaces. n = 0 gives the empty string.
std::string repeated(const std::string& word, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + word;
    return s;
}

// 2.5 s of speech: blocks of 32000 and 8000 samples; cuts at 1 s and 2 s.
const std::vector<std::pair<int64_t, int64_t>> kThreeSegments = {
    {0, 16000}, {16000, 16000}, {32000, 8000}};

TEST(ParakeetLongformRun, MergesSegmentsWithShiftedIndicesAndClampedTimes) {
    TempDir dir;
    LoadedParakeet l;
    // A bias of 10 on the VAD head makes every block speech. 40000 samples are 2.5 s, which is cut
    // into the three segments of kThreeSegments.
    ASSERT_NO_FATAL_FAILURE(load_parakeet_session(test::constant_longform_model(10.0f), dir, l));
    const std::vector<float> pcm = test::pcm_noise(40000);
    // Built first, from offline runs on the same session. The long-form run below then replaces
    // whatever the last of those runs stored.
    const Result want = expected_merge(l, pcm, kThreeSegments);

    LogCapture log;
    // With null params the defaults apply, and the stored kind comes out as token granularity.
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 40000, nullptr), TALVO_STATUS_OK);
    EXPECT_TRUE(log.contains("parakeet long-form: 2 scan blocks, 3 segments", 4)) << log.dump();
    const Result got = stored(l.session);
    ASSERT_NO_FATAL_FAILURE(expect_same(got, want));
    EXPECT_EQ(got.kind, TALVO_TIMESTAMPS_TOKEN);  // the model's own granularity
    EXPECT_EQ(talvo_returned_timestamp_kind(l.session), TALVO_TIMESTAMPS_TOKEN);

    // The concrete shape: 13 + 13 + 7 frames, one "the" each.
    const int32_t f1 = l.mel_frames(std::vector<float>(16000, 0.0f));
    // Mel frame count of a 0.5 s buffer, which is the length of the third segment.
    const int32_t f3 = l.mel_frames(std::vector<float>(8000, 0.0f));
    int32_t e1 = f1, e3 = f3;
    // Applies three stride-2 stages, (x - 1) / 2 + 1 each. A count of 101 becomes 51, then 26,
    // then 13. 51 becomes 26, then 13, then 7.
    for (int i = 0; i < 3; ++i) e1 = (e1 - 1) / 2 + 1, e3 = (e3 - 1) / 2 + 1;
    ASSERT_EQ(e1, 13);
    ASSERT_EQ(e3, 7);
    ASSERT_EQ(talvo_n_segments(l.session), 3);
    // 13 + 13 + 7 = 33 tokens. Each "the" is also its own word, so words equal tokens.
    ASSERT_EQ(talvo_n_tokens(l.session), 33);
    ASSERT_EQ(talvo_n_words(l.session), 33);
    EXPECT_EQ(std::string(talvo_full_text(l.session)),
              repeated("the", 13) + " " + repeated("the", 13) + " " + repeated("the", 7));

    talvo_segment seg;
    talvo_segment_init(&seg);
    // Segment 1 starts at S = 1000. Its 13 frames of 80 ms would end at local 1040, which the
    // merge clamps.
    ASSERT_EQ(talvo_get_segment(l.session, 1, &seg), TALVO_STATUS_OK);
    EXPECT_EQ(seg.t0_ms, 1000);
    EXPECT_EQ(seg.t1_ms, 2000);  // 1000 + 1040 clamped to the segment's end
    EXPECT_EQ(seg.first_word, 13);
    EXPECT_EQ(seg.first_token, 13);
    EXPECT_EQ(seg.n_tokens, 13);
    ASSERT_EQ(talvo_get_segment(l.session, 2, &seg), TALVO_STATUS_OK);
    EXPECT_EQ(seg.t0_ms, 2000);
    EXPECT_EQ(seg.t1_ms, 2500);  // 2000 + 560 clamped
    EXPECT_EQ(seg.first_token, 26);

    talvo_token tok;
    talvo_token_init(&tok);
    ASSERT_EQ(talvo_get_token(l.session, 14, &tok), TALVO_STATUS_OK);
    // Token 14 is local token 1 of segment 1. It spans local 80 to 160 ms, shifted by 1000.
    EXPECT_EQ(tok.t0_ms, 1080);
    EXPECT_EQ(tok.t1_ms, 1160);
    EXPECT_EQ(tok.segment, 1);
    EXPECT_EQ(tok.word, 14);
    ASSERT_EQ(talvo_get_token(l.session, 25, &tok), TALVO_STATUS_OK);
    // Token 25 is the last of segment 1 at local 960 to 1040. The start shifts to 1960 and the end
    // clamps to 2000.
    EXPECT_EQ(tok.t0_ms, 1960);
    EXPECT_EQ(tok.t1_ms, 2000);

    talvo_word w;
    talvo_word_init(&w);
    // Word 30 is local word 4 of segment 2, so its start is 2000 + 4 × 80 = 2320.
    ASSERT_EQ(talvo_get_word(l.session, 30, &w), TALVO_STATUS_OK);
    EXPECT_EQ(w.segment, 2);
    EXPECT_EQ(w.first_token, 30);
    EXPECT_EQ(w.n_tokens, 1);
    EXPECT_EQ(w.t0_ms, 2320);

    // The encoder stage time includes the voice-activity pass.
    EXPECT_GT(l.pk().encode_us, 0);
}

TEST(ParakeetLongformRun, WordGranularityDropsTokens) {
    TempDir dir;
    LoadedParakeet l;
    ASSERT_NO_FATAL_FAILURE(load_parakeet_session(test::constant_longform_model(10.0f), dir, l));
    const std::vector<float> pcm = test::pcm_noise(40000);
    // The reference comes from the token-level merge. Tokens and every token index are then
    // removed, matching what word granularity stores.
    Result want = expected_merge(l, pcm, kThreeSegments);
    want.tokens.clear();
    for (WordEntry& w : want.words) w.first_token = w.n_tokens = 0;
    for (SegmentEntry& g : want.segments) g.first_token = g.n_tokens = 0;

    const talvo_run_params p = params_with(TALVO_TIMESTAMPS_WORD);
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 40000, &p), TALVO_STATUS_OK);
    ASSERT_NO_FATAL_FAILURE(expect_same(stored(l.session), want));
    EXPECT_EQ(talvo_n_tokens(l.session), 0);
    EXPECT_EQ(talvo_n_words(l.session), 33);
    EXPECT_EQ(talvo_returned_timestamp_kind(l.session), TALVO_TIMESTAMPS_WORD);

    // Segment granularity keeps only the segments' texts and times.
    const talvo_run_params q = params_with(TALVO_TIMESTAMPS_SEGMENT);
    // The same session is reused. The segment-granularity run must clear the words left by the
    // previous run, not just add to them.
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 40000, &q), TALVO_STATUS_OK);
    EXPECT_EQ(talvo_n_words(l.session), 0);
    ASSERT_EQ(talvo_n_segments(l.session), 3);
    talvo_segment seg;
    talvo_segment_init(&seg);
    ASSERT_EQ(talvo_get_segment(l.session, 2, &seg), TALVO_STATUS_OK);
    EXPECT_EQ(seg.t0_ms, 2000);
    // With no words kept, the word index fields of a segment are zero.
    EXPECT_EQ(seg.first_word, 0);
    EXPECT_EQ(seg.n_words, 0);
}

TEST(ParakeetLongformRun, SilenceGivesAnEmptyUnmarkedResult) {
    TempDir dir;
    LoadedParakeet l;
    // A bias of -10 makes the head report silence in every block, so no segment reaches the
    // recogniser.
    ASSERT_NO_FATAL_FAILURE(load_parakeet_session(test::constant_longform_model(-10.0f), dir, l));
    const std::vector<float> pcm = test::pcm_noise(40000);
    LogCapture log;
    // Finding no segments is still a success. has_result stays 0 and the returned kind stays 0, so
    // the result is unmarked.
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 40000, nullptr), TALVO_STATUS_OK);
    EXPECT_TRUE(log.contains("parakeet long-form: 2 scan blocks, 0 segments", 4)) << log.dump();
    EXPECT_EQ(l.pk().has_result, 0);
    EXPECT_EQ(talvo_n_segments(l.session), 0);
    EXPECT_EQ(talvo_n_tokens(l.session), 0);
    EXPECT_EQ(std::string(talvo_full_text(l.session)), "");
    EXPECT_EQ(talvo_returned_timestamp_kind(l.session), 0);
}

// Abort callback that counts its polls. It answers true once the session holds a result, which
// first happens when the first segment's offline run stores its own result.
struct AbortAfterFirstSegment {
    talvo_session* session = nullptr;
    int calls = 0;
    // A static member so it can be installed as a plain function pointer, with the object passed
    // back as user data.
    static bool fn(void* u) {
        auto* self = static_cast<AbortAfterFirstSegment*>(u);
        ++self->calls;
        return self->session->has_result != 0;  // the first segment's result is in
    }
};

TEST(ParakeetLongformRun, AbortAfterTheFirstSegmentStoresNothing) {
    TempDir dir;
    LoadedParakeet l;
    ASSERT_NO_FATAL_FAILURE(load_parakeet_session(test::constant_longform_model(10.0f), dir, l));
    const std::vector<float> pcm = test::pcm_noise(40000);
    AbortAfterFirstSegment a;
    a.session = l.session;
    // Installed directly on the session, so the long-form run and the inner offline runs poll the
    // same callback.
    l.pk().abort_callback = &AbortAfterFirstSegment::fn;
    l.pk().abort_user_data = &a;
    EXPECT_EQ(talvo_run(l.session, pcm.data(), 40000, nullptr), TALVO_STATUS_ABORTED);
    // Two scan blocks, segment 0 (the run's poll and the offline run's own),
    // then the poll before segment 1 answers true.
    EXPECT_EQ(a.calls, 5);
    // The session records the abort, and the result of segment 0 is discarded rather than kept as
    // a partial merge.
    EXPECT_EQ(l.pk().aborted, 1);
    EXPECT_EQ(l.pk().has_result, 0);
    EXPECT_EQ(talvo_n_segments(l.session), 0);
    EXPECT_EQ(talvo_n_words(l.session), 0);
    EXPECT_EQ(talvo_n_tokens(l.session), 0);
    EXPECT_EQ(std::string(talvo_full_text(l.session)), "");
    talvo_token tok;
    talvo_token_init(&tok);
    // Preset to a nonzero value so the check below shows the call really wrote an empty record.
    tok.t1_ms = 7;
    ASSERT_EQ(talvo_get_token(l.session, 0, &tok), TALVO_STATUS_OK);  // an empty record
    EXPECT_EQ(tok.t1_ms, 0);
    EXPECT_TRUE(tok.text == nullptr || std::string(tok.text).empty());
}

TEST(ParakeetLongformRun, OneSampleOverTheMaximumSegmentTakesTheLongFormRoad) {
    TempDir dir;
    LoadedParakeet l;
    ASSERT_NO_FATAL_FAILURE(load_parakeet_session(test::constant_longform_model(10.0f), dir, l));
    // One sample longer than a segment. The first run passes only kMaxSeg samples, which stays
    // offline and logs no long-form line.
    const std::vector<float> pcm = test::pcm_noise(kMaxSeg + 1);
    LogCapture log;
    ASSERT_EQ(talvo_run(l.session, pcm.data(), kMaxSeg, nullptr), TALVO_STATUS_OK);
    EXPECT_FALSE(log.contains("parakeet long-form:")) << log.dump();
    Result offline = stored(l.session);
    ASSERT_EQ(offline.tokens.size(), 13u);
    // Offline, the last of the 13 frames ends at 13 × 80 = 1040 ms, past the 1000 ms of audio.
    EXPECT_EQ(offline.tokens.back().t1_ms, 1040);  // offline times are not clamped

    // The extra sample switches to long-form. Its one segment gives the same tokens, but the end
    // times are clamped to 1000.
    ASSERT_EQ(talvo_run(l.session, pcm.data(), kMaxSeg + 1, nullptr), TALVO_STATUS_OK);
    // One segment of 16000 samples; the 1-sample tail is dropped.
    EXPECT_TRUE(log.contains("parakeet long-form: 1 scan blocks, 1 segments", 4)) << log.dump();
    // Only the three end times that clamping touches differ from the offline snapshot. Everything
    // else must match exactly.
    offline.tokens.back().t1_ms = 1000;
    offline.words.back().t1_ms = 1000;
    offline.segments.back().t1_ms = 1000;
    ASSERT_NO_FATAL_FAILURE(expect_same(stored(l.session), offline));
}

TEST(ParakeetLongformRun, BatchSerialPathUsesTheLongFormRun) {
    TempDir dir;
    LoadedParakeet l;
    ASSERT_NO_FATAL_FAILURE(load_parakeet_session(test::constant_longform_model(10.0f), dir, l));
    const std::vector<float> pcm = test::pcm_noise(40000);
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 40000, nullptr), TALVO_STATUS_OK);
    const Result single = stored(l.session);
    ASSERT_EQ(single.segments.size(), 3u);

    // Two short items with their own seeds surround the long item, so the batch mixes both paths.
    const std::vector<float> short_a = test::pcm_noise(8000, 5);
    const std::vector<float> short_b = test::pcm_noise(4000, 6);
    const float* ptrs[3] = {short_a.data(), pcm.data(), short_b.data()};
    const int counts[3] = {8000, 40000, 4000};
    // The batch entry point is reached through the architecture table looked up by name.
    const ArchDescriptor* table = find_arch_ops("parakeet");
    ASSERT_NE(table, nullptr);
    LogCapture log;
    ASSERT_EQ(table->run_batch(l.session, ptrs, counts, 3, nullptr), TALVO_STATUS_OK);
    // Exactly one long-form log line: only the 40000-sample item goes down that road, and the
    // short items do not.
    EXPECT_EQ(log.count("parakeet long-form: 2 scan blocks, 3 segments"), 1) << log.dump();
    const auto& r = l.pk().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, TALVO_STATUS_OK);
    EXPECT_EQ(r[0].segments.size(), 1u);
    EXPECT_EQ(r[1].status, TALVO_STATUS_OK);
    EXPECT_EQ(r[1].has_result, 1);
    // The batch item is copied into a Result. expect_same ignores kind, so leaving it unset does
    // not matter.
    Result item;
    item.tokens = r[1].tokens;
    item.words = r[1].words;
    item.segments = r[1].segments;
    item.text = r[1].text;
    item.raw_text = r[1].raw_text;
    ASSERT_NO_FATAL_FAILURE(expect_same(item, single));
    EXPECT_EQ(r[2].status, TALVO_STATUS_OK);
    EXPECT_EQ(r[2].segments.size(), 1u);
}

TEST(ParakeetLongformRun, KestrelMaskedModelRunsTheHeadWithSampleLengths) {
    TempDir dir;
    LoadedParakeet l;
    TinyParakeet m = test::constant_longform_model(10.0f);
    // Selects the kestrel length masking. The check below confirms the loader turned it into the
    // hparams flag.
    m.length_masking = "kestrel";
    ASSERT_NO_FATAL_FAILURE(load_parakeet_session(m, dir, l));
    ASSERT_TRUE(l.pm().hparams.kestrel_masking);
    const std::vector<float> pcm = test::pcm_noise(40000);
    // The merge must come out the same under this masking as with the default model.
    const Result want = expected_merge(l, pcm, kThreeSegments);
    LogCapture log;
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 40000, nullptr), TALVO_STATUS_OK);
    EXPECT_TRUE(log.contains("parakeet long-form: 2 scan blocks, 3 segments", 4)) << log.dump();
    ASSERT_NO_FATAL_FAILURE(expect_same(stored(l.session), want));
}

TEST(ParakeetLongformRun, DegenerateSegmenterValuesFinish) {
    // Accepted by the loader: max 0.01 s > min 0, scan block 0.01 s >= max.
    // Scan blocks of 160 samples are shorter than the 8000-sample tail, and a
    // zero pause length allows cuts at 0 s.
    TempDir dir;
    LoadedParakeet l;
    ASSERT_NO_FATAL_FAILURE(load_parakeet_session(
        test::constant_longform_model(-10.0f, 0.01f, 0.0f, 0.01f, 0.0f), dir, l));
    const LongformConfig cfg = make_longform_config(l.pm().hparams);
    EXPECT_EQ(cfg.max_segment_seconds, 0.01);
    EXPECT_EQ(cfg.min_segment_seconds, 0.0);
    EXPECT_EQ(cfg.scan_block_seconds, 0.01);
    const std::vector<int64_t> blocks = plan_scan_blocks(16001, cfg);
    // 52 entries for 16001 samples, with 1 and 8000 as the last two.
    ASSERT_EQ(blocks.size(), 52u);
    EXPECT_EQ(blocks[50], 1);
    EXPECT_EQ(blocks[51], 8000);

    // The segmentation the run sees: blocks under 320 samples are speech, the
    // last block goes through the (silent) head.
    std::vector<AudioSegment> segs;
    const ScanFn scan = [](int64_t, int64_t k, std::vector<SpeechInterval>& out) {
        out.clear();
        if (k < 320) out.push_back({0.0, static_cast<double>(k) / kRate});
        return TALVO_STATUS_OK;
    };
    ASSERT_EQ(segment_long_audio(16001, cfg, scan, segs), TALVO_STATUS_OK);
    // 50 cuts at 0.01 s, then the pause (0, 0) puts the cut at 0 s: clamped to
    // one sample (twice: the rebased speech keeps a rounding residue).
    ASSERT_EQ(segs.size(), 52u);
    // Each 160-sample block becomes one segment of its own, starting at i × 160.
    for (size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(segs[i].start, static_cast<int64_t>(i) * 160);
        EXPECT_EQ(segs[i].length, 160);
    }
    // The cut at 0 s is clamped to a one-sample segment, and this happens twice.
    EXPECT_EQ(segs[50].start, 8000);
    EXPECT_EQ(segs[50].length, 1);
    EXPECT_EQ(segs[51].start, 8001);
    EXPECT_EQ(segs[51].length, 1);

    // The run finishes: the one-sample segment is too short for the front end.
    const std::vector<float> pcm = test::pcm_noise(16001);
    LogCapture log;
    // The run ends with an error instead of looping: a one-sample segment gives the mel front end
    // nothing to compute.
    EXPECT_EQ(talvo_run(l.session, pcm.data(), 16001, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("parakeet long-form: 1 scan blocks, 52 segments", 4)) << log.dump();
    EXPECT_TRUE(log.contains("parakeet run: MelFrontend::compute failed", 3));
    // The failing segment discards everything, so no partial segments are left in the session.
    EXPECT_EQ(talvo_n_segments(l.session), 0);
}

}  // namespace
}  // namespace talvo::parakeet
