// silero_vad inference: the designed energy VAD against its direct reference,
// and split, reset, batch and abort behaviour of the stream state.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "arch/silero_vad/silero_vad.h"
#include "parallel.h"
#include "session.h"
#include "silero_fixtures.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using talvo::silero_vad::Session;
using talvo::test::SileroSpec;
using talvo::test::TempDir;

// Samples per window in the default geometry, the frame_samples both fixture models use.
constexpr size_t kWindow = 512;

class SileroInfer : public ::testing::Test {
protected:
    // An ASSERT failure here stops the test before its body runs with a null model.
    void SetUp() override {
        talvo_status st;
        energy = talvo::test::load_model(talvo::test::write_energy_vad(dir.file("e.gguf")), &st);
        ASSERT_EQ(st, TALVO_STATUS_OK);
        random = talvo::test::load_model(
            talvo::test::write_silero_gguf(dir.file("r.gguf"), talvo::test::random_silero_spec(21)),
            &st);
        ASSERT_EQ(st, TALVO_STATUS_OK);
    }

    // Casts the C handle to the silero Session so a test can read its internal state; valid only
    // for sessions of these models.
    static Session& session_of(const talvo::test::VadPtr& vad) {
        return *static_cast<Session*>(vad.get());
    }

    TempDir dir;
    talvo::test::ModelPtr energy;
    talvo::test::ModelPtr random;
};

// Sessions of one model fed at the same time from several threads give what
// one session gives alone: each computes on a CPU backend of its own (a CPU
// backend keeps a work buffer and a thread count per instance).
TEST_F(SileroInfer, SessionsFedConcurrentlyMatchASerialFeed) {
    // 300 windows; the serial run uses 4 threads, as each concurrent session does.
    const std::vector<float> audio = talvo::test::varied_audio(300, 31);  // two passes
    const auto serial = talvo::test::new_vad_session(random.get(), 4);
    const std::vector<float> want = talvo::test::feed_pieces(serial.get(), audio);
    ASSERT_EQ(want.size(), 300u);

    constexpr int kSessions = 3;
    std::vector<talvo::test::VadPtr> sessions;
    for (int i = 0; i < kSessions; ++i) {
        sessions.push_back(talvo::test::new_vad_session(random.get(), 4));
    }
    std::vector<std::vector<float>> got(kSessions);
    std::vector<std::thread> feeders;
    for (int i = 0; i < kSessions; ++i) {
        // Each thread writes only its own result slot; the reset before each of the three rounds
        // makes every round start from the initial state, so the last result must equal the serial
        // one.
        feeders.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                talvo_vad_stream_reset(sessions[static_cast<size_t>(i)].get());
                got[static_cast<size_t>(i)] =
                    talvo::test::feed_pieces(sessions[static_cast<size_t>(i)].get(), audio);
            }
        });
    }
    for (auto& t : feeders) t.join();
    for (int i = 0; i < kSessions; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], want) << i;

    // Beyond equal output, each session's CPU backend must be its own: first in its scheduler,
    // none of the model's backends, and different from every other session's.
    const auto& model = *static_cast<const talvo::silero_vad::Model*>(random.get());
    for (int i = 0; i < kSessions; ++i) {
        const Session& s = session_of(sessions[static_cast<size_t>(i)]);
        ASSERT_NE(s.cpu, nullptr);
        EXPECT_EQ(ggml_backend_sched_get_backend(s.sched, 0), s.cpu);
        for (ggml_backend_t shared : model.backend.backends) EXPECT_NE(s.cpu, shared);
        for (int j = 0; j < i; ++j)
            EXPECT_NE(s.cpu, session_of(sessions[static_cast<size_t>(j)]).cpu);
    }
}

TEST_F(SileroInfer, EnergyVadMatchesItsReference) {
    // Windows of silence, 2 kHz tones at several levels, noise and an off-bin tone.
    std::vector<float> audio;
    auto append = [&](const std::vector<float>& w) {
        audio.insert(audio.end(), w.begin(), w.end());
    };
    // Amplitudes of the ten tone windows, in order; 20 varied windows follow, making 30 in all.
    const float levels[] = {0.0f, 0.005f, 0.01f, 0.011f, 0.012f, 0.013f, 0.015f, 0.05f, 0.1f, 0.5f};
    for (float a : levels) append(talvo::test::energy_vad_tone(a, kWindow));
    append(talvo::test::varied_audio(20, 8));
    const size_t n = audio.size() / kWindow;

    auto vad = talvo::test::new_vad_session(energy.get());
    const std::vector<float> probs = talvo::test::feed_pieces(vad.get(), audio);
    ASSERT_EQ(probs.size(), n);
    for (size_t w = 0; w < n; ++w) {
        // Each window is checked against the direct computation on those same 512 samples.
        EXPECT_NEAR(probs[w], talvo::test::energy_vad_reference(audio.data() + w * kWindow), 2e-5)
            << "window " << w;
    }
    // The levels the fixture's description promises.
    EXPECT_NEAR(probs[0], 4.5e-5, 1e-6);
    // Indices follow the levels: [2] is amplitude 0.01, [4] 0.012, [6] 0.015, [8] 0.1 and [9] 0.5,
    // so the rise from 0.01 to 0.015 covers most of the range.
    EXPECT_NEAR(probs[2], 0.0089, 0.003);
    EXPECT_NEAR(probs[4], 0.749, 0.03);
    EXPECT_NEAR(probs[6], 0.986, 0.003);
    EXPECT_GT(probs[8], 0.994);
    EXPECT_GT(probs[9], 0.994);
}

TEST_F(SileroInfer, SplitsGiveTheSameProbabilities) {
    // 300 windows: one feed runs passes of 256 and 44 windows.
    const std::vector<float> audio = talvo::test::varied_audio(300, 1);
    auto one = talvo::test::new_vad_session(random.get(), 4);
    const std::vector<float> want = talvo::test::feed_pieces(one.get(), audio);
    ASSERT_EQ(want.size(), 300u);
    // After one feed the graph is sized for the last pass, 300 - 256 = 44 windows.
    EXPECT_EQ(session_of(one).graph_batch, 44);

    auto windows = talvo::test::new_vad_session(random.get(), 4);
    // Pieces of 1, 5 and 294 windows add up to the 300, and the result must match bit for bit.
    EXPECT_EQ(talvo::test::feed_pieces(windows.get(), audio, {kWindow, 5 * kWindow, 294 * kWindow}),
              want);
    for (uint32_t seed : {1u, 2u}) {
        // One thread and random pieces of up to 3000 samples, so windows are often split across
        // feeds and rebuilt from the carry.
        auto pieces = talvo::test::new_vad_session(random.get(), 1);
        const std::vector<size_t> sizes = talvo::test::random_pieces(audio.size(), 3000, seed);
        EXPECT_EQ(talvo::test::feed_pieces(pieces.get(), audio, sizes), want) << "seed " << seed;
    }
    // 700 samples per feed: one or two windows each, the rest carried.
    auto samples = talvo::test::new_vad_session(random.get());
    // 153600 / 700 gives 219 pieces of 700, that is 153300 samples; the last 300 samples go in one
    // final piece.
    EXPECT_EQ(talvo::test::feed_pieces(samples.get(), audio,
                                       std::vector<size_t>(audio.size() / 700, 700)),
              want);
}

TEST_F(SileroInfer, ResetRestoresTheInitialState) {
    const std::vector<float> first = talvo::test::varied_audio(40, 2);
    const std::vector<float> second = talvo::test::varied_audio(30, 3);
    auto fresh = talvo::test::new_vad_session(random.get());
    const std::vector<float> want = talvo::test::feed_pieces(fresh.get(), second);

    auto used = talvo::test::new_vad_session(random.get());
    talvo::test::feed_pieces(used.get(), first, {1000});  // leaves a carry as well
    talvo_vad_stream_reset(used.get());
    const Session& s = session_of(used);
    // After reset the LSTM state (128 hidden units) and the 64-sample context are all zero, as in
    // a new session.
    EXPECT_EQ(s.lstm_h, std::vector<float>(128, 0.0f));
    EXPECT_EQ(s.lstm_c, std::vector<float>(128, 0.0f));
    EXPECT_EQ(s.context, std::vector<float>(64, 0.0f));
    // Fed after the reset, the second signal must give exactly what a new session gives.
    EXPECT_EQ(talvo::test::feed_pieces(used.get(), second), want);
}

TEST_F(SileroInfer, SmallBatchesUseAGraphOfFour) {
    const std::vector<float> audio = talvo::test::varied_audio(10, 4);
    auto whole = talvo::test::new_vad_session(random.get());
    const std::vector<float> want = talvo::test::feed_pieces(whole.get(), audio);
    // Ten windows in one feed build a graph of exactly 10.
    EXPECT_EQ(session_of(whole).graph_batch, 10);

    // 1, 2, 3 and 4 windows: each a pass with a graph batch of 4.
    auto small = talvo::test::new_vad_session(random.get());
    const std::vector<size_t> sizes = {kWindow, 2 * kWindow, 3 * kWindow, 4 * kWindow};
    std::vector<float> got;
    size_t at = 0;
    for (size_t n : sizes) {
        // The slot past the real windows keeps -1, showing that a graph of 4 writes only the
        // windows asked for.
        std::vector<float> out(n / kWindow + 1, -1.0f);  // one slot past the real windows
        ASSERT_EQ(talvo::silero_vad::process_windows(small.get(), audio.data() + at,
                                                     static_cast<int>(n / kWindow), out.data()),
                  TALVO_STATUS_OK);
        EXPECT_EQ(session_of(small).graph_batch, 4);
        EXPECT_EQ(out.back(), -1.0f);
        // The sentinel is dropped; the four calls cover 1 + 2 + 3 + 4 = 10 windows, the same audio
        // as the single feed.
        got.insert(got.end(), out.begin(), out.end() - 1);
        at += n;
    }
    EXPECT_EQ(got, want);
}

TEST_F(SileroInfer, ZeroWindowsChangeNothing) {
    auto vad = talvo::test::new_vad_session(random.get());
    const std::vector<float> audio = talvo::test::varied_audio(3, 6);
    talvo::test::feed_pieces(vad.get(), audio);
    const Session& s = session_of(vad);
    const std::vector<float> h = s.lstm_h, c = s.lstm_c, ctx = s.context;
    float slot = -1.0f;
    // With zero windows, nothing is written to the output and the stream state stays as it was.
    EXPECT_EQ(talvo::silero_vad::process_windows(vad.get(), audio.data(), 0, &slot),
              TALVO_STATUS_OK);
    EXPECT_EQ(slot, -1.0f);
    EXPECT_EQ(s.lstm_h, h);
    EXPECT_EQ(s.lstm_c, c);
    EXPECT_EQ(s.context, ctx);
}

TEST_F(SileroInfer, ThreadCountDefaultsWhenUnset) {
    auto vad = talvo::test::new_vad_session(random.get(), 0);
    talvo::test::feed_pieces(vad.get(), talvo::test::varied_audio(2, 7));
    // With 0 threads asked, the session runs with resolve_n_threads(8).
    EXPECT_EQ(session_of(vad).n_threads, talvo::resolve_n_threads(8));
}

// Counts polls of the abort callback; each use sets both values first, and abort_on_poll returns
// true once the count reaches g_abort_at.
int g_polls = 0;
int g_abort_at = 0;
bool abort_on_poll(void*) { return ++g_polls >= g_abort_at; }

TEST_F(SileroInfer, AbortBeforeAPassStopsThere) {
    const std::vector<float> audio = talvo::test::varied_audio(300, 9);
    auto ref = talvo::test::new_vad_session(random.get());
    const std::vector<float> want = talvo::test::feed_pieces(ref.get(), audio);

    // At once: nothing written, state untouched.
    auto vad = talvo::test::new_vad_session(random.get());
    Session& s = session_of(vad);
    // The callback is set directly on the Session, and is polled before each pass.
    s.abort_callback = abort_on_poll;
    g_polls = 0;
    // Abort on the first poll, before any pass runs.
    g_abort_at = 1;
    std::vector<float> out(300, -1.0f);
    EXPECT_EQ(talvo::silero_vad::process_windows(vad.get(), audio.data(), 300, out.data()),
              TALVO_STATUS_ABORTED);
    EXPECT_EQ(s.aborted, 1);
    // Nothing is written, and the LSTM state and context keep their zeros.
    EXPECT_EQ(out, std::vector<float>(300, -1.0f));
    EXPECT_EQ(s.lstm_h, std::vector<float>(128, 0.0f));
    EXPECT_EQ(s.context, std::vector<float>(64, 0.0f));

    // Before the second pass: the first 256 probabilities stay written.
    talvo_vad_stream_reset(vad.get());
    // The aborted flag is cleared here by hand before the next run.
    s.aborted = 0;
    g_polls = 0;
    // The first poll lets the 256-window pass run, and the second stops before the pass of 44.
    g_abort_at = 2;
    EXPECT_EQ(talvo::silero_vad::process_windows(vad.get(), audio.data(), 300, out.data()),
              TALVO_STATUS_ABORTED);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 256),
              std::vector<float>(want.begin(), want.begin() + 256));
    EXPECT_EQ(std::vector<float>(out.begin() + 256, out.end()), std::vector<float>(44, -1.0f));

    // Through the C API the failed feed leaves the stream reset.
    g_polls = 0;
    // Through the C API a feed of 1000 samples is stopped on the first poll.
    g_abort_at = 1;
    EXPECT_EQ(talvo_vad_stream_feed(vad.get(), audio.data(), 1000), TALVO_STATUS_ABORTED);
    // The failed feed leaves no windows counted and no carried samples.
    EXPECT_EQ(vad->windows_fed, 0);
    EXPECT_TRUE(vad->carry.empty());
    s.abort_callback = nullptr;
    // With the callback removed, a full feed from this state matches the reference, so nothing of
    // the aborted runs remains.
    EXPECT_EQ(talvo::test::feed_pieces(vad.get(), audio), want);
}

TEST_F(SileroInfer, ReleasedGraphIsRebuilt) {
    const std::vector<float> audio = talvo::test::varied_audio(20, 10);
    auto ref = talvo::test::new_vad_session(random.get());
    const std::vector<float> want = talvo::test::feed_pieces(ref.get(), audio);

    auto vad = talvo::test::new_vad_session(random.get());
    const std::vector<float> head(audio.begin(), audio.begin() + 8 * kWindow);
    std::vector<float> got = talvo::test::feed_pieces(vad.get(), head);
    // end_run releases the scheduler and the graph, and the graph size goes back to 0.
    talvo::end_run(vad.get());
    EXPECT_EQ(session_of(vad).graph_batch, 0);
    EXPECT_EQ(vad->sched, nullptr);
    EXPECT_EQ(session_of(vad).graph.graph, nullptr);
    const std::vector<float> rest(audio.begin() + 8 * kWindow, audio.end());
    // The next feed rebuilds the graph and continues from the kept LSTM state and context, so 8
    // windows plus 12 windows equal one feed of 20.
    const std::vector<float> more = talvo::test::feed_pieces(vad.get(), rest);
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(got, want);
}

}  // namespace
