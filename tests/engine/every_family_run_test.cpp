// Every family's tiny model driven through the public API the way a caller
// would: load, a session, runs on degenerate and short audio, the item getters
// on every index, and one session reused across runs of different lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/energy_vad.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_canary_qwen.h"
#include "support/tiny_ecapa.h"
#include "support/tiny_encdec.h"
#include "support/tiny_funasr_nano.h"
#include "support/tiny_gigaam.h"
#include "support/tiny_granite.h"
#include "support/tiny_granite_nar.h"
#include "support/tiny_granite_speech.h"
#include "support/tiny_medasr.h"
#include "support/tiny_moonshine.h"
#include "support/tiny_moonshine_streaming.h"
#include "support/tiny_moss.h"
#include "support/tiny_parakeet.h"
#include "support/tiny_qwen3_asr.h"
#include "support/tiny_sensevoice.h"
#include "support/tiny_sortformer.h"
#include "support/tiny_voxtral.h"
#include "support/tiny_voxtral_realtime.h"
#include "support/tiny_whisper.h"
#include "talvo.h"

namespace {

using namespace talvo::test;

// One registry entry: the name becomes the test's suffix, write builds the tiny model at the given
// path and returns the path that is loaded, and roles is a TALVO_ROLE_* bit mask checked against
// what load and session init report.
struct Family {
    const char* name;
    std::function<std::string(const std::string&)> write;
    int roles;                        // the roles the tiny model serves
    const void* extension = nullptr;  // run extension of every run
};

// Whisper: greedy only (the fallback temperatures sample, and cost a decode each).
const talvo_whisper_run_ext* seeded_whisper() {
    // The lambda runs once, on the first call, so every caller gets the same static record, which
    // outlives the Family entries that point at it; init fills the defaults before the one field
    // is changed.
    static const talvo_whisper_run_ext ext = [] {
        talvo_whisper_run_ext e;
        talvo_whisper_run_ext_init(&e);
        e.temperature_inc = 0.0f;
        return e;
    }();
    return &ext;
}

// Each call default-constructs a fresh Tiny and returns what its write gives, so Tiny needs only a
// default constructor and a write(path) returning std::string.
template <typename Tiny>
std::function<std::string(const std::string&)> writer() {
    return [](const std::string& path) { return Tiny{}.write(path); };
}

// Names must be unique and made of letters, digits and underscores, since the instantiation below
// turns each into a test name. sortformer, ecapa_tdnn and silero_vad lack the ASR bit, so their
// tests end once session init is refused.
std::vector<Family> families() {
    return {
        {"parakeet", writer<TinyParakeet>(), TALVO_ROLE_ASR},
        {"cohere_asr", writer<TinyCohere>(), TALVO_ROLE_ASR},
        {"canary", writer<TinyCanary>(), TALVO_ROLE_ASR},
        {"qwen3_asr", writer<TinyQwen3Asr>(), TALVO_ROLE_ASR},
        {"voxtral", writer<TinyVoxtral>(), TALVO_ROLE_ASR},
        {"voxtral_realtime", writer<TinyVoxtralRealtime>(), TALVO_ROLE_ASR},
        {"canary_qwen", writer<TinyCanaryQwen>(), TALVO_ROLE_ASR},
        {"whisper", writer<TinyWhisper>(), TALVO_ROLE_ASR, seeded_whisper()},
        {"moonshine", writer<TinyMoonshine>(), TALVO_ROLE_ASR},
        {"moonshine_streaming", writer<TinyMoonshineStreaming>(), TALVO_ROLE_ASR},
        {"sensevoice", writer<TinySenseVoice>(), TALVO_ROLE_ASR},
        {"funasr_nano", writer<TinyFunAsrNano>(), TALVO_ROLE_ASR},
        {"gigaam", writer<TinyGigaam>(), TALVO_ROLE_ASR},
        {"granite_speech", writer<TinyGraniteSpeech>(), TALVO_ROLE_ASR},
        {"granite_speech_nar", writer<TinyGraniteNar>(), TALVO_ROLE_ASR},
        {"medasr", writer<TinyMedasr>(), TALVO_ROLE_ASR},
        {"moss", writer<TinyMoss>(), TALVO_ROLE_ASR},
        {"sortformer", writer<TinySortformer>(), TALVO_ROLE_DIARIZE},
        {"granite_speech5_ctc", writer<TinyGranite5Ctc>(), TALVO_ROLE_ASR},
        {"ecapa_tdnn",
         [](const std::string& path) {
             GgufBuilder b;
             add_tiny_ecapa(b);
             return b.write(path);
         },
         TALVO_ROLE_LANGID},
        {"silero_vad", [](const std::string& path) { return write_energy_vad(path); },
         TALVO_ROLE_VAD},
    };
}

struct ModelFree {
    void operator()(talvo_model* m) const { talvo_model_free(m); }
};
struct SessionFree {
    void operator()(talvo_session* s) const { talvo_session_free(s); }
};
using ModelPtr = std::unique_ptr<talvo_model, ModelFree>;
using SessionPtr = std::unique_ptr<talvo_session, SessionFree>;

// Sets v[i] = amplitude * sin(i * step), so every sample lies within plus or minus amplitude; at
// 16000 samples per second a step of 0.11 rad is about 280 Hz.
std::vector<float> tone(size_t n, float amplitude, float step) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = amplitude * std::sin(static_cast<float>(i) * step);
    return v;
}

// Everything a caller can read after a run, as one text.
std::string snapshot(const talvo_session* s) {
    // Two runs give equal strings only if text, language, item counts and every token id and
    // timestamp match. A failing getter is reported, but its init-filled record is still appended.
    std::string r = std::string(talvo_full_text(s)) + "#" + talvo_detected_language(s);
    for (int i = 0; i < talvo_n_tokens(s); ++i) {
        talvo_token t;
        talvo_token_init(&t);
        EXPECT_EQ(talvo_get_token(s, i, &t), TALVO_STATUS_OK);
        r += "|" + std::to_string(t.id) + "@" + std::to_string(t.t0_ms) + "-" +
             std::to_string(t.t1_ms);
    }
    for (int i = 0; i < talvo_n_segments(s); ++i) {
        talvo_segment g;
        talvo_segment_init(&g);
        EXPECT_EQ(talvo_get_segment(s, i, &g), TALVO_STATUS_OK);
        r += "/" + std::to_string(g.t0_ms) + "-" + std::to_string(g.t1_ms);
    }
    return r;
}

// Items in range are filled and ordered in time; indexes out of range give
// zeroed records with status 0.
void expect_items_readable(const talvo_session* s, const std::string& where) {
    SCOPED_TRACE(where);
    // Each loop runs from -1 through the count, probing one index below and one past the end: with
    // ns == 2 it reads -1, 0, 1 and 2, and only 0 and 1 must carry text.
    const int ns = talvo_n_segments(s), nw = talvo_n_words(s), nt = talvo_n_tokens(s);
    for (int i = -1; i <= ns; ++i) {
        talvo_segment g;
        talvo_segment_init(&g);
        ASSERT_EQ(talvo_get_segment(s, i, &g), TALVO_STATUS_OK);
        if (i < 0 || i == ns) {
            EXPECT_EQ(g.text, nullptr);
            continue;
        }
        ASSERT_NE(g.text, nullptr);
        EXPECT_LE(g.t0_ms, g.t1_ms);
        // Widening to int64_t keeps first_word + n_words from overflowing int before it is
        // compared with the word count.
        EXPECT_LE(static_cast<int64_t>(g.first_word) + g.n_words, nw);
        EXPECT_LE(static_cast<int64_t>(g.first_token) + g.n_tokens, nt);
    }
    for (int i = -1; i <= nw; ++i) {
        talvo_word w;
        talvo_word_init(&w);
        ASSERT_EQ(talvo_get_word(s, i, &w), TALVO_STATUS_OK);
        if (i < 0 || i == nw) {
            EXPECT_EQ(w.text, nullptr);
            continue;
        }
        ASSERT_NE(w.text, nullptr);
        EXPECT_LE(w.t0_ms, w.t1_ms);
    }
    for (int i = -1; i <= nt; ++i) {
        talvo_token t;
        talvo_token_init(&t);
        ASSERT_EQ(talvo_get_token(s, i, &t), TALVO_STATUS_OK);
        if (i < 0 || i == nt) {
            EXPECT_EQ(t.text, nullptr);
            continue;
        }
        ASSERT_NE(t.text, nullptr);
        EXPECT_LE(t.t0_ms, t.t1_ms);
    }
}

// Statuses a run on valid audio may end with: a result, audio the family
// cannot take (too short or too long), or a decode cut short.
bool is_run_outcome(int status) {
    return status == TALVO_STATUS_OK || status == TALVO_STATUS_INVALID_ARGUMENT ||
           status == TALVO_STATUS_AUDIO_TOO_LONG || status == TALVO_STATUS_OUTPUT_TRUNCATED ||
           status == TALVO_STATUS_OUTPUT_REPETITION || status == TALVO_STATUS_AUDIO_TOO_SHORT;
}

class EveryFamily : public ::testing::TestWithParam<Family> {};

TEST_P(EveryFamily, LoadsServesItsRolesAndRunsOnAnyAudio) {
    const Family& f = GetParam();
    TempDir dir;
    LogCapture log;  // keeps the families' warnings off the test output
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> one = {0.1f}, bad = {0.0f, nan, 0.0f};
    const std::vector<float> odd(1601, 0.0f);
    // 16000 * 2 / 3 is 10666 samples by integer division and longer_tone has 24000, so the reuse
    // check runs a shorter input, then a longer one, then the shorter again.
    const std::vector<float> short_tone = tone(16000 * 2 / 3, 0.4f, 0.11f);
    const std::vector<float> longer_tone = tone(16000 * 3 / 2, 0.2f, 0.03f);
    {
        // Session and model are freed at this block's closing brace, while dir, which holds the
        // model file, and log are still alive.
        talvo_model* raw = nullptr;
        ASSERT_EQ(talvo_model_load_file(f.write(dir.file(std::string(f.name) + ".gguf")).c_str(),
                                        nullptr, &raw),
                  TALVO_STATUS_OK);
        ModelPtr model(raw);
        talvo_vad_info info;
        talvo_vad_info_init(&info);
        // Only a family with the VAD bit may answer the VAD info query; every other family must
        // report ROLE_NOT_SERVED.
        EXPECT_EQ(talvo_vad_get_info(model.get(), &info),
                  f.roles & TALVO_ROLE_VAD ? TALVO_STATUS_OK : TALVO_STATUS_ROLE_NOT_SERVED);
        talvo_session* s = nullptr;
        const int init = talvo_session_init(model.get(), nullptr, &s);
        // A family without the ASR role must refuse a session and leave s null; returning here
        // frees only the model.
        if (!(f.roles & TALVO_ROLE_ASR)) {
            EXPECT_EQ(init, TALVO_STATUS_ROLE_NOT_SERVED);
            EXPECT_EQ(s, nullptr);
            return;
        }
        ASSERT_EQ(init, TALVO_STATUS_OK);
        // session is declared after model, so it is destroyed first; second, declared later still,
        // is destroyed before both.
        SessionPtr session(s);
        expect_items_readable(s, "before any run");

        talvo_run_params params;
        talvo_run_params_init(&params);
        params.extension = f.extension;
        // params is captured by reference, so every run, including those on the second session,
        // carries the same extension.
        const auto run = [&](talvo_session* on, const std::vector<float>& audio) {
            return talvo_run(on, audio.data(), static_cast<int>(audio.size()), &params);
        };
        // Null audio, zero and negative counts and a NaN sample must each give exactly
        // INVALID_ARGUMENT, unlike the tolerant checks that follow.
        EXPECT_EQ(talvo_run(s, nullptr, 0, &params), TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(talvo_run(s, one.data(), 0, &params), TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(talvo_run(s, one.data(), -3, &params), TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(run(s, bad), TALVO_STATUS_INVALID_ARGUMENT);
        // Whatever status a length ends with, even a failure, the item getters must still answer
        // consistently afterwards.
        for (const std::vector<float>* audio : {&one, &odd, &short_tone}) {
            const int st = run(s, *audio);
            EXPECT_TRUE(is_run_outcome(st)) << audio->size() << " samples: status " << st;
            expect_items_readable(s, std::to_string(audio->size()) + " samples");
        }

        // One session reused across lengths answers as a fresh one does.
        const int a = run(s, short_tone);
        const std::string first = snapshot(s);
        const int b = run(s, longer_tone);
        EXPECT_TRUE(is_run_outcome(b)) << b;
        EXPECT_EQ(run(s, short_tone), a);
        EXPECT_EQ(snapshot(s), first);
        talvo_session* fresh = nullptr;
        ASSERT_EQ(talvo_session_init(model.get(), nullptr, &fresh), TALVO_STATUS_OK);
        SessionPtr second(fresh);
        EXPECT_EQ(run(fresh, short_tone), a);
        EXPECT_EQ(snapshot(fresh), first);
    }
}

// Each instance is named after its family, e.g.
// Registry/EveryFamily.LoadsServesItsRolesAndRunsOnAnyAudio/parakeet.
INSTANTIATE_TEST_SUITE_P(Registry, EveryFamily, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<Family>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
