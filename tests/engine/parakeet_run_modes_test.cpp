// parakeet offline runs with speaker supervision (feature masking and speaker
// kernels with kept frames) and with chunked attention.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch.h"
#include "arch/parakeet/model.h"
#include "arch/parakeet/run.h"
#include "support/log_capture.h"
#include "support/parakeet_fixtures.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"
#include "talvo.h"

namespace talvo::parakeet {
namespace {

using test::constant_encoder_model;
using test::LogCapture;
using test::pcm_noise;
using test::TempDir;
using test::TinyParakeet;

// The casts only work because a session handle points at a ParakeetSession and a model handle at a
// ParakeetModel; this lets the tests read the run's internal state.
struct Loaded {
    talvo_model* model = nullptr;
    talvo_session* session = nullptr;
    ~Loaded() {
        talvo_session_free(session);
        talvo_model_free(model);
    }
    ParakeetSession& s() { return *static_cast<ParakeetSession*>(session); }
    const ParakeetModel& m() const { return *static_cast<const ParakeetModel*>(model); }
};

// Same load as the other tests, except the model file goes into the caller's TempDir.
void load(const TinyParakeet& tm, const TempDir& dir, Loaded& out) {
    ASSERT_EQ(talvo_model_load_file(tm.write(dir.file("m.gguf")).c_str(), nullptr, &out.model),
              TALVO_STATUS_OK);
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    ASSERT_EQ(talvo_session_init(out.model, &sp, &out.session), TALVO_STATUS_OK);
}

TEST(ParakeetRunModes, FeatureMaskingSilencesInactiveFrames) {
    TempDir dir;
    Loaded l;
    load(constant_encoder_model("tdt"), dir, l);
    const std::vector<float> pcm = pcm_noise(8000, 9);
    std::vector<float> mel;
    int32_t n_mels = 0, T = 0;
    // Runs the front end on its own to get the unmasked features that the masked ones are compared
    // with.
    ASSERT_EQ(l.m().frontend->compute(pcm.data(), pcm.size(), mel, n_mels, T), 0);

    SpeakerSupervision sup;
    sup.mode = 0;
    sup.activity_threshold = 0.5f;
    sup.zero_replacement = -16.6355f;
    // Each activity value covers 8 mel frames (u = t / 8). A unit is active only when its value is
    // strictly above the threshold, so 0.5 counts as inactive.
    sup.target_activity = {0.9f, 0.5f, 0.7f};  // frame 1 is at the threshold: inactive
    ASSERT_EQ(run_offline(l.s(), l.m(), pcm.data(), 8000, nullptr, &sup), TALVO_STATUS_OK);
    // After the run the session keeps the masked features, the same size as the front end's.
    ASSERT_EQ(l.s().mel.size(), mel.size());
    for (int32_t r = 0; r < n_mels; ++r) {
        for (int32_t t = 0; t < T; ++t) {
            const size_t i =
                static_cast<size_t>(r) * static_cast<size_t>(T) + static_cast<size_t>(t);
            const int u = t / 8;
            float want = mel[i];
            // A feature that is exactly 0 becomes zero_replacement. Any other feature in an
            // inactive unit becomes 0, and that includes units 3 and beyond, which have no
            // activity value.
            if (mel[i] == 0.0f) {
                want = -16.6355f;
            } else if (u != 0 && u != 2) {
                want = 0.0f;
            }
            ASSERT_EQ(l.s().mel[i], want) << "row " << r << " frame " << t;
        }
    }
    EXPECT_GT(l.s().tokens.size(), 0u);
}

// Mode 1 needs speaker kernels. The constant model has none, so the run is refused before
// decoding, logged at level 3, and leaves no tokens.
TEST(ParakeetRunModes, SpeakerKernelsNeedAModelWithThem) {
    TempDir dir;
    Loaded l;
    load(constant_encoder_model("tdt"), dir, l);
    const std::vector<float> pcm = pcm_noise(8000, 9);
    SpeakerSupervision sup;
    sup.mode = 1;
    sup.target_activity.assign(8, 1.0f);
    LogCapture log;
    EXPECT_EQ(run_offline(l.s(), l.m(), pcm.data(), 8000, nullptr, &sup),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(
        log.contains("parakeet run: speaker supervision requested but model has no spk kernel", 3))
        << log.dump();
    EXPECT_TRUE(l.s().tokens.empty());
}

TEST(ParakeetRunModes, KeptFramesDecodeOnlyThoseFrames) {
    TempDir dir;
    Loaded l;
    TinyParakeet tm = constant_encoder_model("tdt");
    // A speaker layer plus a background kernel give the model what mode 1 needs.
    tm.spk_layers = {0};
    tm.bg_spk = true;
    load(tm, dir, l);
    const std::vector<float> pcm = pcm_noise(16000, 9);  // 13 encoder frames
    SpeakerSupervision sup;
    sup.mode = 1;
    sup.target_activity.assign(13, 1.0f);
    sup.background_activity.assign(13, 0.0f);
    sup.kept_frames = {0, 2, 5, 13, -1, 12};  // 13 and -1 lie outside the frames
    ASSERT_EQ(run_offline(l.s(), l.m(), pcm.data(), 16000, nullptr, &sup), TALVO_STATUS_OK);
    // 13 and -1 are dropped, which leaves frames 0, 2, 5 and 12 and so 4 tokens. The fourth token
    // starts at 3 * 80 = 240 ms, its place among the kept frames, not 12 * 80 = 960 ms.
    ASSERT_EQ(l.s().tokens.size(), 4u);
    EXPECT_EQ(l.s().tokens[3].t0_ms, 240);
    // Without kept frames every frame is decoded.
    sup.kept_frames.clear();
    // Clears the first run's tokens so that the second count starts from empty.
    reset_result(l.session);
    ASSERT_EQ(run_offline(l.s(), l.m(), pcm.data(), 16000, nullptr, &sup), TALVO_STATUS_OK);
    EXPECT_EQ(l.s().tokens.size(), 13u);
}

TEST(ParakeetRunModes, ChunkedAttentionRuns) {
    TempDir dir;
    // Each length gets a fresh model with chunked attention: left context 2, right context 1, and
    // a conv context of 2 on the left only.
    for (const int seconds : {1, 12}) {  // 12 s: more than 12 windows, so windowed attention
        Loaded l;
        TinyParakeet tm = constant_encoder_model("tdt");
        tm.style = "chunked_limited";
        tm.att_left = 2;
        tm.att_right = 1;
        tm.conv_left = 2;
        tm.conv_right = 0;
        load(tm, dir, l);
        const std::vector<float> pcm = pcm_noise(16000 * seconds, 9);
        std::vector<float> mel;
        int32_t n_mels = 0, T = 0;
        ASSERT_EQ(l.m().frontend->compute(pcm.data(), pcm.size(), mel, n_mels, T), 0);
        // The expected count uses the chunked rule T / 2 + 1 per stage, one token per encoder
        // frame.
        for (int s = 0; s < 3; ++s) T = T / 2 + 1;
        ASSERT_EQ(talvo_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr),
                  TALVO_STATUS_OK);
        EXPECT_EQ(talvo_n_tokens(l.session), T) << seconds << " s";
    }
}

// The right attention context defaults to -1, and the run refuses chunked attention without it.
TEST(ParakeetRunModes, ChunkedAttentionWithoutRightContextIsRefused) {
    TempDir dir;
    Loaded l;
    TinyParakeet tm = constant_encoder_model("tdt");
    tm.style = "chunked_limited";
    tm.att_left = 2;  // right context stays -1
    load(tm, dir, l);
    const std::vector<float> pcm = pcm_noise(8000, 9);
    LogCapture log;
    EXPECT_EQ(talvo_run(l.session, pcm.data(), 8000, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("chunked attention needs att_context_right >= 0", 3)) << log.dump();
}

}  // namespace
}  // namespace talvo::parakeet
