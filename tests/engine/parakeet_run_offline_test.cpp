// parakeet offline recognition end to end through talvo_run on tiny models
// whose encoder output is one constant vector: the last layer's output norm
// has weight 0 and bias b, and the joint ignores the predictor, so every
// decode step sees the same logits and tokens, times, words and texts are
// exactly predictable.
#include <gtest/gtest.h>

#include <cmath>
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
using test::load_parakeet_session;
using test::LoadedParakeet;
using test::LogCapture;
using test::pcm_noise;
using test::TempDir;
using test::TinyParakeet;

// Token ids that the fixture vocabulary gives to "the" and "cat".
constexpr int kThe = test::kParakeetThe;
constexpr int kCat = test::kParakeetCat;

// Applies (T - 1) / 2 + 1 three times, for example 101 mel frames -> 51 -> 26 -> 13.
int32_t encoder_frames(int32_t T) {
    for (int i = 0; i < 3; ++i) T = (T - 1) / 2 + 1;
    return T;
}

// Starts from the library defaults and changes only the timestamp kind.
talvo_run_params run_params(int32_t timestamps = TALVO_TIMESTAMPS_AUTO) {
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.timestamps = timestamps;
    return p;
}

// Joins n copies with single spaces and no leading or trailing space; n = 0 gives "".
std::string repeated(const std::string& word, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + word;
    return s;
}

// With duration 1 the decoder moves one frame per token, so each 80 ms encoder frame gives one
// "the" token, one word and one timing.
TEST(ParakeetRunOffline, TdtOneTokenPerFrame) {
    TempDir dir;
    LoadedParakeet l;
    load_parakeet_session(constant_encoder_model("tdt", 1), dir, l);
    const std::vector<float> pcm = pcm_noise(16000);
    const int32_t Te = encoder_frames(l.mel_frames(pcm));
    ASSERT_EQ(Te, 13);

    ASSERT_EQ(talvo_run(l.session, pcm.data(), 16000, nullptr), TALVO_STATUS_OK);
    ASSERT_EQ(talvo_n_tokens(l.session), Te);
    ASSERT_EQ(talvo_n_words(l.session), Te);
    ASSERT_EQ(talvo_n_segments(l.session), 1);
    EXPECT_EQ(talvo_returned_timestamp_kind(l.session), TALVO_TIMESTAMPS_TOKEN);
    EXPECT_EQ(std::string(talvo_full_text(l.session)), repeated("the", Te));
    // Raw text is the plain join of the token texts, each " the", so it keeps the leading space
    // that full text drops.
    EXPECT_EQ(std::string(talvo_raw_text(l.session)), " " + repeated("the", Te));
    for (int i = 0; i < Te; ++i) {
        talvo_token t;
        talvo_token_init(&t);
        ASSERT_EQ(talvo_get_token(l.session, i, &t), TALVO_STATUS_OK);
        EXPECT_EQ(t.id, kThe);
        EXPECT_EQ(t.t0_ms, 80 * i);
        EXPECT_EQ(t.t1_ms, 80 * (i + 1));
        EXPECT_EQ(t.word, i);
        EXPECT_EQ(t.segment, 0);
        EXPECT_EQ(std::string(t.text), " the");
        EXPECT_GT(t.confidence, 0.0f);
        EXPECT_LE(t.confidence, 1.0f);
        talvo_word w;
        talvo_word_init(&w);
        ASSERT_EQ(talvo_get_word(l.session, i, &w), TALVO_STATUS_OK);
        EXPECT_EQ(std::string(w.text), "the");
        EXPECT_EQ(w.t0_ms, 80 * i);
        EXPECT_EQ(w.t1_ms, 80 * (i + 1));
        EXPECT_EQ(w.first_token, i);
        EXPECT_EQ(w.n_tokens, 1);
    }
    talvo_segment seg;
    talvo_segment_init(&seg);
    ASSERT_EQ(talvo_get_segment(l.session, 0, &seg), TALVO_STATUS_OK);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 80 * Te);
    EXPECT_EQ(std::string(seg.text), repeated("the", Te));
    // The encoder output really is the constant vector.
    const ParakeetSession& s = l.pk();
    ASSERT_EQ(s.enc_host.size(), static_cast<size_t>(Te * 8));
    for (int f = 0; f < Te; ++f) {
        EXPECT_NEAR(s.enc_host[static_cast<size_t>(f * 8)], 2.0f, 1e-5f);
        EXPECT_NEAR(s.enc_host[static_cast<size_t>(f * 8 + 1)], 0.0f, 1e-5f);
    }
}

// The third argument gives feature 1 the larger value, 3, so "cat" wins on every frame.
TEST(ParakeetRunOffline, EncoderOutputChoosesTheToken) {
    TempDir dir;
    LoadedParakeet l;
    load_parakeet_session(constant_encoder_model("tdt", 1, 3.0f), dir,
                          l);  // feature 1 (cat) beats feature 0 (the)
    const std::vector<float> pcm = pcm_noise(8000);
    const int32_t Te = encoder_frames(l.mel_frames(pcm));
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 8000, nullptr), TALVO_STATUS_OK);
    EXPECT_EQ(std::string(talvo_full_text(l.session)), repeated("cat", Te));
}

// Duration 2 skips every other frame, so tokens land on frames 0, 2, ... and each spans 160 ms; 13
// frames give (13 + 1) / 2 = 7 tokens.
TEST(ParakeetRunOffline, TdtDurationTwoSkipsFrames) {
    TempDir dir;
    LoadedParakeet l;
    load_parakeet_session(constant_encoder_model("tdt", 2), dir, l);
    const std::vector<float> pcm = pcm_noise(16000);
    const int32_t Te = encoder_frames(l.mel_frames(pcm));
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 16000, nullptr), TALVO_STATUS_OK);
    const int n = (Te + 1) / 2;
    ASSERT_EQ(talvo_n_tokens(l.session), n);
    for (int i = 0; i < n; ++i) {
        talvo_token t;
        talvo_token_init(&t);
        ASSERT_EQ(talvo_get_token(l.session, i, &t), TALVO_STATUS_OK);
        EXPECT_EQ(t.t0_ms, 160 * i);
        EXPECT_EQ(t.t1_ms, 160 * i + 160);
    }
}

// Duration 0 keeps the decoder on the same frame until the cap of 10 symbols per frame. Each token
// has zero length and starts and ends at its frame's start, i / 10 frames in.
TEST(ParakeetRunOffline, TdtDurationZeroEmitsTheSymbolCapPerFrame) {
    TempDir dir;
    LoadedParakeet l;
    load_parakeet_session(constant_encoder_model("tdt", 0), dir, l);
    const std::vector<float> pcm = pcm_noise(4000);
    const int32_t Te = encoder_frames(l.mel_frames(pcm));
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 4000, nullptr), TALVO_STATUS_OK);
    ASSERT_EQ(talvo_n_tokens(l.session), 10 * Te);
    for (int i = 0; i < 10 * Te; ++i) {
        talvo_token t;
        talvo_token_init(&t);
        ASSERT_EQ(talvo_get_token(l.session, i, &t), TALVO_STATUS_OK);
        EXPECT_EQ(t.t0_ms, 80 * (i / 10));
        EXPECT_EQ(t.t1_ms, 80 * (i / 10));
    }
}

// RNNT also stops at 10 symbols per frame. Here the last token spans its frame, from 80 * (Te - 1)
// to 80 * Te ms.
TEST(ParakeetRunOffline, RnntEmitsTheSymbolCapPerFrame) {
    TempDir dir;
    LoadedParakeet l;
    load_parakeet_session(constant_encoder_model("rnnt"), dir, l);
    const std::vector<float> pcm = pcm_noise(4000);
    const int32_t Te = encoder_frames(l.mel_frames(pcm));
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 4000, nullptr), TALVO_STATUS_OK);
    ASSERT_EQ(talvo_n_tokens(l.session), 10 * Te);
    talvo_token t;
    talvo_token_init(&t);
    ASSERT_EQ(talvo_get_token(l.session, 10 * Te - 1, &t), TALVO_STATUS_OK);
    EXPECT_EQ(t.t0_ms, 80 * (Te - 1));
    EXPECT_EQ(t.t1_ms, 80 * Te);
}

// CTC merges the run of identical "the" frames into one token. That token keeps the first frame's
// span, 0 to 80 ms, not the whole run.
TEST(ParakeetRunOffline, CtcCollapsesTheConstantFrames) {
    TempDir dir;
    LoadedParakeet l;
    load_parakeet_session(constant_encoder_model("ctc"), dir, l);
    const std::vector<float> pcm = pcm_noise(16000);
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 16000, nullptr), TALVO_STATUS_OK);
    ASSERT_EQ(talvo_n_tokens(l.session), 1);
    talvo_token t;
    talvo_token_init(&t);
    ASSERT_EQ(talvo_get_token(l.session, 0, &t), TALVO_STATUS_OK);
    EXPECT_EQ(t.id, kThe);
    EXPECT_EQ(t.t0_ms, 0);
    EXPECT_EQ(t.t1_ms, 80);
    // Six classes with logits (2, 0, 0, 0, 0, 0) for the blank last.
    const double expected = std::exp(2.0) / (std::exp(2.0) + 5.0);
    EXPECT_NEAR(t.confidence, expected, 1e-5);
    EXPECT_EQ(std::string(talvo_full_text(l.session)), "the");
}

TEST(ParakeetRunOffline, WordGranularity) {
    TempDir dir;
    LoadedParakeet l;
    load_parakeet_session(constant_encoder_model("tdt"), dir, l);
    const std::vector<float> pcm = pcm_noise(8000);
    const int32_t Te = encoder_frames(l.mel_frames(pcm));
    // Word timestamps drop the token list but keep the words, and the segment then counts 0
    // tokens.
    const talvo_run_params p = run_params(TALVO_TIMESTAMPS_WORD);
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 8000, &p), TALVO_STATUS_OK);
    EXPECT_EQ(talvo_n_tokens(l.session), 0);
    EXPECT_EQ(talvo_n_words(l.session), Te);
    EXPECT_EQ(talvo_returned_timestamp_kind(l.session), TALVO_TIMESTAMPS_WORD);
    talvo_segment seg;
    talvo_segment_init(&seg);
    ASSERT_EQ(talvo_get_segment(l.session, 0, &seg), TALVO_STATUS_OK);
    EXPECT_EQ(seg.n_tokens, 0);
    EXPECT_EQ(seg.n_words, Te);
}

// The 15360 samples give enough mel frames for 13 encoder frames, but kestrel counts from samples
// / hop = 96 -> 48 -> 24 -> 12 and decodes only 12.
TEST(ParakeetRunOffline, KestrelMaskingDecodesOnlyTheValidFrames) {
    // 96 hops: the mel frame count gives 13 encoder frames, samples / hop only 12.
    const std::vector<float> pcm = pcm_noise(96 * 160);
    TempDir dir;
    for (const bool kestrel : {false, true}) {
        LoadedParakeet l;
        TinyParakeet m = constant_encoder_model("tdt");
        if (kestrel) m.length_masking = "kestrel";
        load_parakeet_session(m, dir, l);
        const int32_t T = l.mel_frames(pcm);
        ASSERT_EQ(encoder_frames(T), 13);
        ASSERT_EQ(talvo_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr),
                  TALVO_STATUS_OK);
        EXPECT_EQ(talvo_n_tokens(l.session), kestrel ? 12 : 13) << "kestrel " << kestrel;
    }
}

TEST(ParakeetRunOffline, PromptFollowsTheLanguage) {
    TempDir dir;
    // The prompt head maps prompt id k to feature k with value 2: id 0 reads
    // "the", id 1 reads "cat".
    auto prompted = [](int auto_id) {
        TinyParakeet m = constant_encoder_model("tdt");
        m.num_prompts = 2;
        m.prompt_hidden = 4;
        const int D = m.d_model, Np = m.num_prompts, Hp = m.prompt_hidden;
        auto base = m.fill;
        m.fill = [=](const std::string& name, const std::vector<int64_t>& shape,
                     std::vector<float>& v) {
            base(name, shape, v);
            // Every prompt.mlp tensor is zeroed first, so only the entries set below carry a
            // signal.
            if (name.rfind("prompt.mlp.", 0) != 0) return;
            std::fill(v.begin(), v.end(), 0.0f);
            if (name == "prompt.mlp.0.weight") {
                // In row j of width D + Np, the 1 sits in column D + j, the part of the input
                // after the D model features, so prompt j reaches hidden unit j.
                for (int j = 0; j < Np; ++j) v[static_cast<size_t>(j * (D + Np) + D + j)] = 1.0f;
            } else if (name == "prompt.mlp.2.weight") {
                // Row j of width Hp carries hidden unit j to output feature j with weight 2.
                for (int j = 0; j < Np; ++j) v[static_cast<size_t>(j * Hp + j)] = 2.0f;
            }
        };
        if (auto_id >= 0) {
            // The auto id key is written only for a non-negative auto_id; prompted(-1) has none.
            m.edit_keys = [auto_id](test::GgufBuilder& b) {
                b.u32("stt.parakeet.prompt.auto_id", static_cast<uint32_t>(auto_id));
            };
        }
        return m;
    };
    const std::vector<float> pcm = pcm_noise(8000);
    {
        LoadedParakeet l;
        load_parakeet_session(prompted(-1), dir, l);
        const int32_t Te = encoder_frames(l.mel_frames(pcm));
        ASSERT_EQ(talvo_run(l.session, pcm.data(), 8000, nullptr), TALVO_STATUS_OK);
        EXPECT_EQ(std::string(talvo_full_text(l.session)), repeated("the", Te));
        talvo_run_params p = run_params();
        p.language = "de-DE";
        ASSERT_EQ(talvo_run(l.session, pcm.data(), 8000, &p), TALVO_STATUS_OK);
        EXPECT_EQ(std::string(talvo_full_text(l.session)), repeated("cat", Te));

        LogCapture log;
        p.language = "xx";
        // An unknown locale fails with UNSUPPORTED_LANGUAGE and also clears the previous run's
        // tokens, segments and text.
        EXPECT_EQ(talvo_run(l.session, pcm.data(), 8000, &p), TALVO_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(log.contains("parakeet run: language \"xx\" not in prompt dictionary", 3))
            << log.dump();
        EXPECT_EQ(talvo_n_tokens(l.session), 0);
        EXPECT_EQ(talvo_n_segments(l.session), 0);
        EXPECT_EQ(std::string(talvo_full_text(l.session)), "");
    }
    {
        LoadedParakeet l;
        // With auto id 1 stored, a run with no language uses prompt 1 and reads "cat".
        load_parakeet_session(prompted(1), dir, l);
        const int32_t Te = encoder_frames(l.mel_frames(pcm));
        ASSERT_EQ(talvo_run(l.session, pcm.data(), 8000, nullptr), TALVO_STATUS_OK);
        EXPECT_EQ(std::string(talvo_full_text(l.session)), repeated("cat", Te));
    }
}

// Returns true on every check, so a run aborts at the first point where it polls the callback.
bool always_abort(void*) { return true; }

TEST(ParakeetRunOffline, AbortLeavesAnEmptyResult) {
    TempDir dir;
    LoadedParakeet l;
    load_parakeet_session(constant_encoder_model("tdt"), dir, l);
    const std::vector<float> pcm = pcm_noise(8000);
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 8000, nullptr), TALVO_STATUS_OK);
    ASSERT_GT(talvo_n_tokens(l.session), 0);
    // Installed after a good run to show that an abort also throws away the earlier result.
    l.pk().abort_callback = &always_abort;
    EXPECT_EQ(talvo_run(l.session, pcm.data(), 8000, nullptr), TALVO_STATUS_ABORTED);
    EXPECT_EQ(l.pk().aborted, 1);
    EXPECT_EQ(talvo_n_tokens(l.session), 0);
    EXPECT_EQ(talvo_n_words(l.session), 0);
    EXPECT_EQ(talvo_n_segments(l.session), 0);
    EXPECT_EQ(l.pk().has_result, 0);
}

TEST(ParakeetRunOffline, RunsAgainOnTheSameSession) {
    TempDir dir;
    LoadedParakeet l;
    load_parakeet_session(constant_encoder_model("tdt"), dir, l);
    // Three lengths, each with its own seed; every run must leave the scheduler and graph context
    // released, whatever size came before.
    for (const int n : {16000, 4000, 27200}) {
        const std::vector<float> pcm = pcm_noise(n, static_cast<uint32_t>(n));
        const int32_t Te = encoder_frames(l.mel_frames(pcm));
        ASSERT_EQ(talvo_run(l.session, pcm.data(), n, nullptr), TALVO_STATUS_OK);
        EXPECT_EQ(talvo_n_tokens(l.session), Te);
        EXPECT_EQ(l.pk().sched, nullptr);  // released after every run
        EXPECT_EQ(l.pk().graph_ctx, nullptr);
    }
}

TEST(ParakeetRunOffline, FrontEndFailureIsReturned) {
    TempDir dir;
    LoadedParakeet l;
    load_parakeet_session(constant_encoder_model("tdt"), dir, l);
    const std::vector<float> pcm = pcm_noise(8000);
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 8000, nullptr), TALVO_STATUS_OK);
    // One sample makes a single frame, fewer than the front end accepts.
    LogCapture log;
    const float one = 0.01f;
    EXPECT_EQ(talvo_run(l.session, &one, 1, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("parakeet run: MelFrontend::compute failed (invalid argument)", 3))
        << log.dump();
    EXPECT_EQ(talvo_n_tokens(l.session), 0);
    EXPECT_EQ(l.pk().has_result, 0);
}

TEST(ParakeetRunOffline, DispatchWithAVadHead) {
    TempDir dir;
    LoadedParakeet l;
    TinyParakeet m = constant_encoder_model("tdt");
    // With max_segment_seconds = 2, the one-segment limit is 2 * 16000 = 32000 samples, and the
    // limit is inclusive.
    m.vad_head = true;  // the tiny writer sets max_segment_seconds = 2
    load_parakeet_session(m, dir, l);
    const std::vector<float> pcm = pcm_noise(32001);
    // The buffer holds 32001 samples, but this run is passed only 32000, which fits one segment
    // and gives one token per encoder frame.
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 32000, nullptr), TALVO_STATUS_OK);
    EXPECT_EQ(talvo_n_tokens(l.session), encoder_frames(l.mel_frames(pcm_noise(32000))));
    // One sample more takes the long-form road: one scan block of the VAD head.
    LogCapture log;
    // 32001 samples exceed the limit and take the long-form path, which logs at level 4.
    EXPECT_EQ(talvo_run(l.session, pcm.data(), 32001, nullptr), TALVO_STATUS_OK);
    EXPECT_TRUE(log.contains("parakeet long-form: 1 scan blocks, ", 4)) << log.dump();
}

TEST(ParakeetRunOffline, DiarizeWithoutADiarizerRunsOffline) {
    TempDir dir;
    LoadedParakeet l;
    load_parakeet_session(constant_encoder_model("tdt"), dir, l);
    const std::vector<float> pcm = pcm_noise(8000);
    talvo_run_params p = run_params();
    // Asks for 2 speakers on a model with no diarizer; the run still succeeds offline and returns
    // tokens.
    p.diarize = 2;
    LogCapture log;
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 8000, &p), TALVO_STATUS_OK);
    EXPECT_GT(talvo_n_tokens(l.session), 0);
}

TEST(ParakeetRunOffline, EntryRefusesBadArguments) {
    TempDir dir;
    LoadedParakeet l;
    load_parakeet_session(constant_encoder_model("tdt"), dir, l);
    const float pcm[4] = {0, 0, 0, 0};
    // run() is refused for a null session, a null pcm pointer and zero samples.
    EXPECT_EQ(run(nullptr, pcm, 4, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run(l.session, nullptr, 4, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run(l.session, pcm, 0, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    ParakeetSession bare;
    // A session with no model is refused, and so is one whose model has a descriptor but no
    // backend.
    EXPECT_EQ(run(&bare, pcm, 4, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    ParakeetModel no_backend;
    no_backend.descriptor = &kArchDescriptor;
    bare.model = &no_backend;
    EXPECT_EQ(run(&bare, pcm, 4, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    // bare is declared before no_backend and so outlives it; resetting the pointer keeps bare from
    // pointing at a destroyed model.
    bare.model = nullptr;
}

}  // namespace
}  // namespace talvo::parakeet
