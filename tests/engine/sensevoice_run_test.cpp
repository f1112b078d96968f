// sensevoice single runs through the C API on tiny models whose CTC head
// ignores the encoder: the tag it forces, texts, the segment, the long-audio
// warning, too-short input and aborts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch.h"
#include "arch/sensevoice/sensevoice.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_sensevoice.h"

namespace talvo::sensevoice {
namespace {

using test::LogCapture;
using test::TempDir;

// Members are destroyed in reverse order of declaration, so the session goes before the model and
// the model before the temporary folder that holds its file.
struct Rig {
    TempDir dir;
    test::SenseVoiceModelPtr model;
    test::SenseVoiceSessionPtr session;

    // The tiny model is written into the temporary folder and loaded from there. A failed load is
    // only recorded, and the session then stays null; tests that need it check it with ASSERT_NE.
    explicit Rig(const test::TinySenseVoice& m) {
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_sensevoice(m.write(dir.file("m.gguf")), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        if (model) session = test::sensevoice_session(model.get());
    }
    // The sample count is narrowed to int for the C API. A null parameter block means the run uses
    // its defaults.
    talvo_status run(const std::vector<float>& x, const talvo_run_params* p = nullptr) {
        return talvo_run(session.get(), x.data(), static_cast<int>(x.size()), p);
    }
};

TEST(SenseVoiceRun, ForcedTagThroughTheGetters) {
    // Every frame emits id 3, so collapsing repeats leaves one token.
    Rig rig(test::hand_set_head(3));  // "<|en|>" on every frame
    ASSERT_NE(rig.session, nullptr);
    const std::vector<float> x = test::sensevoice_audio(16000, 2);
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.language = "auto";
    ASSERT_EQ(rig.run(x, &p), TALVO_STATUS_OK);
    talvo_session* s = rig.session.get();
    EXPECT_STREQ(talvo_detected_language(s), "en");
    // By default the language tag is dropped from the full text, while the raw text keeps it. The
    // detected language is read from that tag.
    EXPECT_STREQ(talvo_full_text(s), "");
    EXPECT_STREQ(talvo_raw_text(s), "<|en|>");
    // Kind 0, together with no words, means no per-word timing comes back. Only the one segment
    // carries times.
    EXPECT_EQ(talvo_returned_timestamp_kind(s), 0);
    ASSERT_EQ(talvo_n_tokens(s), 1);
    talvo_token tok;
    talvo_token_init(&tok);
    ASSERT_EQ(talvo_get_token(s, 0, &tok), TALVO_STATUS_OK);
    EXPECT_EQ(tok.id, 3);
    ASSERT_EQ(talvo_n_segments(s), 1);
    talvo_segment seg;
    talvo_segment_init(&seg);
    ASSERT_EQ(talvo_get_segment(s, 0, &seg), TALVO_STATUS_OK);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 1000);
    EXPECT_EQ(talvo_n_words(s), 0);

    // The same session runs a second time, and the new result replaces the first. Only
    // keep_special_tokens differs, and it puts the tag back into the full text.
    p.keep_special_tokens = 1;
    ASSERT_EQ(rig.run(x, &p), TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(s), "<|en|>");

    talvo_timings t;
    talvo_timings_init(&t);
    ASSERT_EQ(talvo_get_timings(s, &t), TALVO_STATUS_OK);
}

TEST(SenseVoiceRun, BlankHeadGivesAnUnmarkedEmptyResult) {
    Rig rig(test::hand_set_head(0));
    ASSERT_EQ(rig.run(test::sensevoice_audio(8000, 4)), TALVO_STATUS_OK);
    talvo_session* s = rig.session.get();
    // A head that emits only id 0 produces nothing after decoding, so the result flag stays 0 even
    // though the run succeeds.
    EXPECT_EQ(s->has_result, 0);
    EXPECT_EQ(talvo_n_tokens(s), 0);
    EXPECT_EQ(talvo_n_segments(s), 0);
    EXPECT_STREQ(talvo_full_text(s), "");
}

TEST(SenseVoiceRun, TooShortForOneFrame) {
    Rig rig(test::hand_set_head(3));
    LogCapture log;
    // 399 samples give zero low-frame-rate frames. The run refuses the input with an error log
    // rather than running an empty graph.
    const std::vector<float> x = test::sensevoice_audio(399, 1);
    EXPECT_EQ(rig.run(x), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(
        log.contains("sensevoice run: input too short for kaldi fbank (n_samples=399 → T_lfr=0)",
                     TALVO_LOG_ERROR))
        << log.dump();
}

TEST(SenseVoiceRun, LongAudioWarnsAndRuns) {
    test::TinySenseVoice m = test::hand_set_head(3);
    // With a hop of one second, 200 s of audio is only 200 frames, which keeps the long cases
    // cheap.
    m.hop_length = 16000;  // one frame per second
    Rig rig(m);
    const std::string tail =
        " s, beyond the ~30 s window this model was trained on; accuracy may degrade and memory "
        "use grows quadratically. Split long audio into <=30 s segments (e.g. with VAD). See "
        "talvo_capabilities.max_audio_ms.";
    // The limit is strictly above 30 s: exactly 30 s is quiet, while 31 s and 200 s warn. The
    // seconds are printed with one decimal.
    const struct {
        int n;
        const char* seconds;  // null: no warning
    } cases[] = {{31 * 16000, "31.0"}, {30 * 16000, nullptr}, {200 * 16000, "200.0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        LogCapture log;
        ASSERT_EQ(rig.run(std::vector<float>(static_cast<size_t>(c.n), 0.01f)), TALVO_STATUS_OK);
        EXPECT_EQ(talvo_n_segments(rig.session.get()), 1);
        if (c.seconds != nullptr) {
            EXPECT_TRUE(log.contains(std::string("sensevoice run: audio is ") + c.seconds + tail,
                                     TALVO_LOG_WARN))
                << log.dump();
            talvo_segment seg;
            talvo_segment_init(&seg);
            ASSERT_EQ(talvo_get_segment(rig.session.get(), 0, &seg), TALVO_STATUS_OK);
            // At 16 kHz one millisecond is 16 samples, so 31 s is 496000 / 16 = 31000 ms, and the
            // segment ends at the audio's end.
            EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(c.n) / 16);
        } else {
            EXPECT_EQ(log.count("window this model was trained on"), 0);
        }
    }
}

// It answers true at every poll, so the run stops at its first check.
bool always_abort(void*) { return true; }

TEST(SenseVoiceRun, AbortBeforeTheRun) {
    Rig rig(test::hand_set_head(3));
    // The abort is seen before any work is done: the status is ABORTED, the session's flag is set
    // and no tokens are left.
    rig.session->abort_callback = &always_abort;
    EXPECT_EQ(rig.run(test::sensevoice_audio(8000, 1)), TALVO_STATUS_ABORTED);
    EXPECT_EQ(rig.session->aborted, 1);
    EXPECT_EQ(talvo_n_tokens(rig.session.get()), 0);
}

}  // namespace
}  // namespace talvo::sensevoice
