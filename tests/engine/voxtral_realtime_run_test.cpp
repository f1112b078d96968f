// voxtral_realtime offline runs on tiny models: the candidate count, forced
// transcripts with control tokens, speculative verification against the plain
// loop, the commit growth of a repeating decoder, the cache sized for the
// verify rows, the padding, the position cap and aborts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_voxtral_realtime.h"

namespace talvo::voxtral_realtime {
namespace {

using test::ForcedOutput;
using test::LogCapture;
using test::TinyVoxtralRealtime;

using Fixture = test::VrFixture;

// kv_type is handed to the shared opener unchanged; every test in this file keeps the default 0.
Fixture open(const TinyVoxtralRealtime& t, int32_t kv_type = 0) {
    return test::open_voxtral_realtime(t, kv_type);
}

// Runs the whole clip once with family_option = k; candidate_count maps this to the speculative
// candidates per decoder pass, and the tests use k = 0 as the plain loop they compare against.
talvo_status run_k(Fixture& f, const std::vector<float>& x, int32_t k) {
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.family_option = k;
    return talvo_run(f.session.get(), x.data(), static_cast<int>(x.size()), &p);
}

TEST(VoxtralRealtimeRun, CandidateCountFromTheFamilyOption) {
    EXPECT_EQ(candidate_count(nullptr), 1);
    talvo_run_params p;
    talvo_run_params_init(&p);
    EXPECT_EQ(candidate_count(&p), 1);  // -1 by default
    // Negative options fall back to 1, 0 stays 0, and larger values are capped at 8, so 100 gives
    // 8.
    const std::pair<int32_t, int32_t> table[] = {{-1, 1}, {-50, 1}, {0, 0},  {1, 1},
                                                 {7, 7},  {8, 8},   {100, 8}};
    for (const auto& [option, k] : table) {
        p.family_option = option;
        EXPECT_EQ(candidate_count(&p), k) << option;
    }
    p.struct_size = 64;  // older than the option
    p.family_option = 0;
    // With struct_size 64 the family_option field is ignored, so the 0 it holds still gives the
    // default of 1.
    EXPECT_EQ(candidate_count(&p), 1);
    // Candidates are read from the entries after the given index, 7 and 8 after index 1, then
    // filled with 32 up to the count; index -1 yields fill only.
    EXPECT_EQ(speculative_candidates({5, 6, 7, 8}, 1, 3), (std::vector<int32_t>{7, 8, 32}));
    EXPECT_EQ(speculative_candidates({5, 6}, -1, 2), (std::vector<int32_t>{32, 32}));
}

TEST(VoxtralRealtimeRun, ForcedTranscriptDropsControlTokensFromTheText) {
    TinyVoxtralRealtime t;
    // The control token sits between the two words, so the clean and raw texts below differ only
    // by it and the leading space.
    t.set_forced(ForcedOutput::sequence({t.id(" Hello"), t.id("[STREAMING_WORD]"), t.id(" world")},
                                        t.eos()));
    Fixture f = open(t);
    const std::vector<float> x = test::vr_test_audio(16000);
    // The plain loop and two candidate counts must all give the same texts and the same segment.
    for (int32_t k : {0, 1, 4}) {
        ASSERT_EQ(run_k(f, x, k), TALVO_STATUS_OK) << k;
        EXPECT_STREQ(talvo_full_text(f.session.get()), "Hello world");
        EXPECT_STREQ(talvo_raw_text(f.session.get()), " Hello[STREAMING_WORD] world");
        ASSERT_EQ(talvo_n_segments(f.session.get()), 1);
        talvo_segment seg;
        talvo_segment_init(&seg);
        ASSERT_EQ(talvo_get_segment(f.session.get(), 0, &seg), TALVO_STATUS_OK);
        EXPECT_EQ(seg.t0_ms, 0);
        // One segment spans the clip: 16000 samples at 16 per millisecond end at 1000 ms.
        EXPECT_EQ(seg.t1_ms, 1000);
        EXPECT_STREQ(seg.text, "Hello world");
    }
}

TEST(VoxtralRealtimeRun, EndOfTextFirstGivesAnEmptyText) {
    TinyVoxtralRealtime t;  // eos right away
    Fixture f = open(t);
    const std::vector<float> x = test::vr_test_audio(4000);
    ASSERT_EQ(run_k(f, x, 1), TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(f.session.get()), "");
    EXPECT_STREQ(talvo_raw_text(f.session.get()), "</s>");
    // The end-of-text token comes without any decoder pass, so the pass counter stays at 0.
    EXPECT_EQ(f.s().decoder_passes, 0);
}

TEST(VoxtralRealtimeRun, SpeculativeEqualsPlainOnRandomWeights) {
    TinyVoxtralRealtime t;
    t.random_decoder = true;
    Fixture f = open(t);
    const std::vector<float> x = test::vr_test_audio(12000);
    ASSERT_EQ(run_k(f, x, 0), TALVO_STATUS_OK);
    const std::string plain = talvo_raw_text(f.session.get());
    const int64_t steps = f.s().decoder_passes;
    // More than 50 steps make the comparison cover many speculative passes, not only the prompt.
    EXPECT_GT(steps, 50);
    for (int32_t k = 1; k <= 8; ++k) {
        ASSERT_EQ(run_k(f, x, k), TALVO_STATUS_OK) << k;
        EXPECT_EQ(talvo_raw_text(f.session.get()), plain) << k;
        // Each k must reproduce the plain raw text exactly and never take more decoder passes than
        // the plain loop.
        EXPECT_LE(f.s().decoder_passes, steps) << k;
    }
}

TEST(VoxtralRealtimeRun, ARepeatingDecoderCommitsOneMoreTokenEachPass) {
    TinyVoxtralRealtime t;
    const int32_t R = t.id("R");
    t.set_forced(ForcedOutput::loop({R}));
    Fixture f = open(t);
    const std::vector<float> x = test::vr_test_audio(8000);
    ASSERT_EQ(run_k(f, x, 0), TALVO_STATUS_OK);
    const std::string text = talvo_full_text(f.session.get());
    const int64_t N = f.s().decoder_passes;  // one step per position after the prompt
    const int32_t n_audio = static_cast<int32_t>(f.s().audio_embd.size() / 16);
    // 63 = 32 left-pad + 30 delay + 1 prompt tokens; the prefill yields the first R and each pass
    // one more, hence N + 1 letters below.
    EXPECT_EQ(N, n_audio - 63);
    EXPECT_EQ(text, std::string(static_cast<size_t>(N + 1), 'R'));
    for (int32_t k : {1, 3, 8}) {
        ASSERT_EQ(run_k(f, x, k), TALVO_STATUS_OK) << k;
        EXPECT_EQ(talvo_full_text(f.session.get()), text);
        int64_t passes = 0, left = N;
        // Expected passes when every candidate is accepted: each pass commits one more token than
        // the last, capped at k + 1; for N = 10 and k = 3 that is 1 + 2 + 3 + 4, four passes.
        for (int64_t per = 1; left > 0; per = std::min<int64_t>(per + 1, k + 1)) {
            left -= per;
            ++passes;
        }
        EXPECT_EQ(f.s().decoder_passes, passes) << k;
    }
}

TEST(VoxtralRealtimeRun, TheCacheHoldsEveryVerifyRow) {
    TinyVoxtralRealtime t;
    t.random_decoder = true;
    Fixture f = open(t);
    // 1974 audio tokens of sound + 73 of padding: n_audio = 2047, one below
    // the session's first cache.
    const std::vector<float> x = test::vr_test_audio(1974 * 128);
    ASSERT_EQ(f.s().kv.n_ctx, 2048);
    // With k = 8 the verify rows no longer fit in the 2048-row cache, so the run must grow it to
    // 4096 and still match the plain loop below.
    ASSERT_EQ(run_k(f, x, 8), TALVO_STATUS_OK);
    EXPECT_EQ(f.s().audio_embd.size() / 16, 2047u);
    EXPECT_EQ(f.s().kv.n_ctx, 4096);
    const std::string spec = talvo_raw_text(f.session.get());
    ASSERT_EQ(run_k(f, x, 0), TALVO_STATUS_OK);
    EXPECT_EQ(talvo_raw_text(f.session.get()), spec);
}

TEST(VoxtralRealtimeRun, RecordingIsPaddedAsALiveStream) {
    Fixture f = open(TinyVoxtralRealtime{});
    const int64_t n = 1000;  // 8 audio tokens (7.8 rounded up)
    const std::vector<float> x = test::vr_test_audio(n);
    ASSERT_EQ(run_k(f, x, 1), TALVO_STATUS_OK);
    // Rebuilds the padding by hand: 32 tokens of zeros, the clip at offset 32 * 128, then zeros
    // for 8 + 30 + 11 more tokens, 81 in all; the session's mel must equal the frontend's mel of
    // this buffer.
    std::vector<float> padded(static_cast<size_t>(128 * (8 + 32 + 30 + 11)), 0.0f);
    std::memcpy(padded.data() + 32 * 128, x.data(), x.size() * sizeof(float));
    std::vector<float> mel;
    int32_t n_mels = 0, n_frames = 0;
    ASSERT_EQ(f.m().frontend->compute(padded.data(), padded.size(), mel, n_mels, n_frames, 1, 0),
              TALVO_STATUS_OK);
    EXPECT_EQ(mel, f.s().mel);
    // Mel frames reach audio tokens through two halvings: the frame count minus 2 is halved plus
    // one, then halved again.
    EXPECT_EQ(static_cast<int32_t>(f.s().audio_embd.size() / 16), ((n_frames - 2) / 2 + 1) / 2);
}

TEST(VoxtralRealtimeRun, PositionCapAndArguments) {
    TinyVoxtralRealtime t;
    t.dec_max_positions = 150;
    Fixture f = open(t);
    LogCapture log;
    const std::vector<float> x = test::vr_test_audio(16000);
    // 16000 samples are 125 audio tokens plus 73 of padding, more than the 150-position cap
    // allows, so the run is refused before decoding and leaves the text empty.
    EXPECT_EQ(run_k(f, x, 1), TALVO_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(
        log.contains("voxtral_realtime run: clip needs 199 positions > model max 150 "
                     "(dec_max_position, ~2.9 h). See talvo_capabilities.max_audio_ms."))
        << log.dump();
    EXPECT_STREQ(talvo_full_text(f.session.get()), "");
    // A null sample pointer or a zero count is refused even with null params.
    EXPECT_EQ(run(f.session.get(), nullptr, 10, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run(f.session.get(), x.data(), 0, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
}

// Abort callback that answers true from its at-th call on.
struct AbortAfter {
    int calls = 0;
    int at = 0;
    static bool cb(void* p) {
        auto* a = static_cast<AbortAfter*>(p);
        return ++a->calls >= a->at;
    }
};

TEST(VoxtralRealtimeRun, AbortAtTheStartAndInsideBothLoops) {
    TinyVoxtralRealtime t;
    t.random_decoder = true;
    Fixture f = open(t);
    const std::vector<float> x = test::vr_test_audio(8000);
    talvo_run_params p;
    talvo_run_params_init(&p);
    for (int32_t k : {0, 2}) {
        p.family_option = k;
        for (int at : {1, 2, 5}) {  // the start check, then one check per decoder pass
            AbortAfter a{0, at};
            f.s().abort_callback = &AbortAfter::cb;
            f.s().abort_user_data = &a;
            // The -1 shows whether the run got as far as resetting the pass counter.
            f.s().decoder_passes = -1;
            EXPECT_EQ(run(f.session.get(), x.data(), static_cast<int>(x.size()), &p),
                      TALVO_STATUS_ABORTED)
                << k << " " << at;
            // at = 1 fires at the start check, before the counter is reset; a later at fires at
            // the check of pass at - 1, so at = 5 stops with 3 passes done.
            EXPECT_EQ(f.s().decoder_passes, at == 1 ? -1 : at - 2) << k << " " << at;
            f.s().abort_callback = nullptr;
        }
    }
}

}  // namespace
}  // namespace talvo::voxtral_realtime
