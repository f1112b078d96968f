// Malformed model files of every family: each variant of the family's valid
// tiny file (a key removed or of another type, a size or token id out of range,
// a tensor removed, reshaped or retyped, the file cut short) loads to a clear
// refusal, or to a model that still runs without crashing.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "model.h"
#include "support/energy_vad.h"
#include "support/gguf_builder.h"
#include "support/gguf_mutants.h"
#include "support/log_capture.h"
#include "support/step_watchdog.h"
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

struct Family {
    const char* name;
    std::function<void(const std::string& path)> write;
};

const std::vector<Family>& families() {
    static const std::vector<Family> list = {
        {"parakeet", [](const std::string& p) { TinyParakeet().write(p); }},
        {"cohere_asr", [](const std::string& p) { TinyCohere().write(p); }},
        {"canary", [](const std::string& p) { TinyCanary().write(p); }},
        {"qwen3_asr", [](const std::string& p) { TinyQwen3Asr().write(p); }},
        {"voxtral", [](const std::string& p) { TinyVoxtral().write(p); }},
        {"voxtral_realtime", [](const std::string& p) { TinyVoxtralRealtime().write(p); }},
        {"canary_qwen", [](const std::string& p) { TinyCanaryQwen().write(p); }},
        {"whisper",
         [](const std::string& p) {
             TinyWhisper m;
             m.layout = TinyWhisper::Layout::Compact;
             m.write(p);
         }},
        {"moonshine", [](const std::string& p) { TinyMoonshine().write(p); }},
        {"moonshine_streaming", [](const std::string& p) { TinyMoonshineStreaming().write(p); }},
        {"sensevoice", [](const std::string& p) { TinySenseVoice().write(p); }},
        {"funasr_nano", [](const std::string& p) { TinyFunAsrNano().write(p); }},
        {"gigaam", [](const std::string& p) { TinyGigaam().write(p); }},
        {"granite_speech", [](const std::string& p) { TinyGraniteSpeech().write(p); }},
        {"granite_speech_nar", [](const std::string& p) { TinyGraniteNar().write(p); }},
        {"medasr", [](const std::string& p) { TinyMedasr().write(p); }},
        {"moss", [](const std::string& p) { TinyMoss().write(p); }},
        {"sortformer", [](const std::string& p) { TinySortformer().write(p); }},
        {"granite_speech5_ctc", [](const std::string& p) { TinyGranite5Ctc().write(p); }},
        {"ecapa_tdnn",
         [](const std::string& p) {
             GgufBuilder b;
             add_tiny_ecapa(b);
             b.write(p);
         }},
        {"silero_vad", [](const std::string& p) { write_silero_gguf(p, energy_vad_spec()); }},
    };
    return list;
}

std::vector<float> test_audio(size_t n) {
    std::vector<float> pcm(n);
    uint32_t s = 12345;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        const float noise = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
        pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.1f * noise;
    }
    return pcm;
}

// A model that loaded from a changed file must still run (any status) without
// crashing: the values it accepted are used by its sessions.
void run_accepted(talvo_model* model) {
    static const std::vector<float> pcm = test_audio(8000);
    if ((model->roles & TALVO_ROLE_VAD) != 0) {
        talvo_vad_session* vad = nullptr;
        if (talvo_vad_session_init(model, nullptr, &vad) == TALVO_STATUS_OK) {
            talvo_vad_stream_feed(vad, pcm.data(), static_cast<int>(pcm.size()));
            talvo_vad_session_free(vad);
        }
    }
    if ((model->roles & ~static_cast<uint32_t>(TALVO_ROLE_VAD)) == 0) return;
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    talvo_session* session = nullptr;
    if (talvo_session_init(model, &sp, &session) != TALVO_STATUS_OK) return;
    talvo_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    talvo_session_free(session);
}

// Each family's variants are split into a few parts that run as tests of
// their own, so the sweep spreads over the test runner's jobs.
constexpr int kParts = 4;

// One variant's load and run take well under a second; a variant that makes
// a load or run loop forever fails the test within this limit, named.
constexpr std::chrono::seconds kVariantLimit{60};

class MalformedModel : public ::testing::TestWithParam<std::tuple<Family, int>> {};

TEST_P(MalformedModel, LoadsToAClearErrorOrARunnableModel) {
    const Family& family = std::get<0>(GetParam());
    const int part = std::get<1>(GetParam());
    TempDir dir;
    const std::string valid = dir.file("valid.gguf");
    family.write(valid);
    GgufMutator mutator(valid);
    const std::string path = dir.file("bad.gguf");

    LogCapture log;
    talvo_model* model = nullptr;
    ASSERT_EQ(talvo_model_load_file(valid.c_str(), nullptr, &model), TALVO_STATUS_OK) << log.dump();
    talvo_model_free(model);

    std::string accepted;
    const std::vector<GgufMutant> mutants = mutator.mutants();
    ASSERT_GT(mutants.size(), static_cast<size_t>(kParts));
    StepWatchdog watchdog(kVariantLimit);
    for (size_t i = part; i < mutants.size(); i += kParts) {
        const GgufMutant& m = mutants[i];
        SCOPED_TRACE(m.label);
        watchdog.step(std::string(family.name) + " variant \"" + m.label + "\"");
        mutator.write(m, path);
        log.clear();
        model = nullptr;
        const talvo_status st = talvo_model_load_file(path.c_str(), nullptr, &model);
        if (st == TALVO_STATUS_OK) {
            ASSERT_NE(model, nullptr);
            // Weights of an integer type, and data the file does not hold,
            // are never usable.
            EXPECT_NE(m.kind, MutantKind::tensor_int);
            EXPECT_NE(m.kind, MutantKind::cut_data);
            EXPECT_NE(m.kind, MutantKind::cut_header);
            run_accepted(model);
            talvo_model_free(model);
            accepted += "  " + m.label + "\n";
            continue;
        }
        EXPECT_EQ(model, nullptr);
        EXPECT_EQ(st, TALVO_STATUS_GGUF_LOAD_ERROR) << log.dump();
        if (m.kind == MutantKind::cut_header) continue;  // ggml's own reader refuses it
        // The refusal says what is wrong; a missing tensor is named.
        EXPECT_TRUE(log.contains("", TALVO_LOG_ERROR)) << "refused without a message";
        if (m.kind == MutantKind::remove_tensor) {
            EXPECT_TRUE(log.contains(m.subject, TALVO_LOG_ERROR)) << log.dump();
        }
    }
    std::printf("%s part %d: variants loaded and run:\n%s", family.name, part, accepted.c_str());
}

INSTANTIATE_TEST_SUITE_P(Families, MalformedModel,
                         ::testing::Combine(::testing::ValuesIn(families()),
                                            ::testing::Range(0, kParts)),
                         [](const ::testing::TestParamInfo<std::tuple<Family, int>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_part" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
