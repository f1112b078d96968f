// quelo-voice over the real engine, with model files written at test time:
// the designed-weight "energy VAD" (a 2 kHz tone is speech, silence is not)
// and a tiny random-weight parakeet model. Only structure is asserted of the
// recognised text.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "live_driver.h"
#include "program_checks.h"
#include "support/energy_vad.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"
#include "support/tiny_sensevoice.h"
#include "talvo.h"

namespace {

using voice_test::concat;
using voice_test::LiveDriver;
using voice_test::windows;

// The program's path is a string macro defined by the build.
const std::string kProgram = QUELO_VOICE_EXE;

// The real engine runs on two CPUs (its default thread count follows), so the
// runs behave alike on a 2-core CI machine and a loaded workstation.
voice_test::SpawnOptions few_cpus() {
    voice_test::SpawnOptions options;
    options.max_cpus = 2;
    return options;
}

// The tiny speech model loads once its family can run recognition.
bool loads(const std::string& path) {
    // The model is loaded only to learn its status and is freed whatever that status, so nothing
    // stays loaded after the check.
    talvo_model_load_params params;
    talvo_model_load_params_init(&params);
    talvo_model* model = nullptr;
    const int status = talvo_model_load_file(path.c_str(), &params, &model);
    talvo_model_free(model);
    return status == TALVO_STATUS_OK;
}

// Skips the enclosing test when the speech model will not load; GTEST_SKIP returns from the test
// body, so the macro must be used inside one.
#define SKIP_WITHOUT_SPEECH_MODEL(models) \
    if (!loads((models).speech)) GTEST_SKIP() << "this build cannot load a speech model yet"

struct Models {
    // dir is declared before speech and vad, so it is built first and both initializers can write
    // their files into it.
    Models()
        : speech(talvo::test::TinyParakeet().write(dir.file("parakeet.gguf"))),
          vad(talvo::test::write_energy_vad(dir.file("vad.gguf"))) {}
    talvo::test::TempDir dir;
    std::string speech, vad;
};

// 16 silent windows, 16 windows of tone, 20 silent windows: speech from
// 0.512 s to 1.024 s.
std::vector<float> tone_recording() {
    // Each window is 512 samples at 16000 a second: the tone starts after 16 windows (0.512 s) and
    // ends after 32 windows (16384 samples, 1.024 s). The whole recording is 52 windows, 26624
    // samples.
    return concat({windows(0, 16), talvo::test::energy_vad_tone(0.5f, 16 * 512), windows(0, 20)});
}

TEST(RealEngineLive, EnergyDetectorFindsTheTone) {
    Models m;
    SKIP_WITHOUT_SPEECH_MODEL(m);
    LiveDriver live(kProgram, few_cpus());
    live.load(m.speech, m.vad);
    live.send(R"({"op":"start","id":"A"})");
    live.pcm("A", tone_recording());
    const auto replies = live.sync();
    ASSERT_FALSE(replies.empty());
    // The speech reply comes first and marks the tone's start exactly.
    EXPECT_EQ(replies[0], R"({"at":0.512,"id":"A","type":"speech"})");
    std::string phrase_text;
    for (size_t i = 1; i < replies.size(); ++i) {
        const auto j = nlohmann::json::parse(replies[i]);
        if (j["type"] == "phrase") {
            // Phrase boundaries match the tone exactly; only the text is left open, and it must
            // not be empty.
            EXPECT_EQ(replies[i], R"({"end":1.024,"id":"A","start":0.512,"text":)" +
                                      j["text"].dump() + R"(,"type":"phrase"})");
            EXPECT_NE(j["text"], "");
            phrase_text = j["text"];
        } else {
            EXPECT_EQ(j["type"], "partial") << replies[i];
        }
    }
    live.send(R"({"op":"stop","id":"A"})");
    // phrase_text holds the last phrase seen, and done must carry exactly that text.
    EXPECT_EQ(live.child().read_line(),
              R"({"id":"A","text":)" + nlohmann::json(phrase_text).dump() + R"(,"type":"done"})");
    EXPECT_EQ(live.finish(), 0);
    EXPECT_EQ(live.child().out(), "");
    // Every diagnostic line carries the program prefix.
    for (const auto& line : voice_test::lines_of(live.child().err()))
        EXPECT_EQ(line.rfind("quelo-voice: ", 0), 0u) << line;
}

// The converted published silero v5 weights (made by the silero tests' set-up)
// on espeak-ng speech: the committed signal has 1 s of silence, then speech.
TEST(RealEngineLive, SileroFindsSpeech) {
    Models m;
    SKIP_WITHOUT_SPEECH_MODEL(m);
    // Both the weights and the signal are paths defined by the build; the test is skipped when the
    // weight set-up has not produced the file.
    const std::string silero = QUELO_SILERO_REAL_DIR "/silero_v5.gguf";
    if (!std::ifstream(silero)) GTEST_SKIP() << "the silero weight set-up did not run";
    std::ifstream in(QUELO_SILERO_SIGNAL, std::ios::binary);
    std::vector<float> audio;
    // The first 2.2 s (silence, then the start of the speech) keep the run short.
    for (char b[2]; audio.size() < 35200 && in.read(b, 2);) {
        const auto v =
            static_cast<int16_t>(static_cast<uint8_t>(b[0]) | (static_cast<uint8_t>(b[1]) << 8));
        audio.push_back(static_cast<float>(v) / 32768.0f);
    }
    // Fewer samples means the signal file ended early.
    ASSERT_EQ(audio.size(), 35200u);
    // Adds 16000 zeros, 1 s of silence, for 51200 samples or 3.2 s in all, the bound that phrase
    // ends are checked against below.
    audio.resize(audio.size() + 16000, 0.0f);

    LiveDriver live(kProgram, few_cpus());
    live.load(m.speech, silero);
    live.send(R"({"op":"start","id":"A"})");
    for (size_t i = 0; i < audio.size(); i += 1600)  // 0.1 s per request
        live.pcm("A", std::vector<float>(audio.begin() + i,
                                         audio.begin() + std::min(audio.size(), i + 1600)));
    live.send(R"({"op":"stop","id":"A"})");
    EXPECT_EQ(live.finish(), 0);
    const auto replies = voice_test::lines_of(live.child().out());
    // At least the speech reply and the done reply.
    ASSERT_GE(replies.size(), 2u);
    const auto first = nlohmann::json::parse(replies[0]);
    EXPECT_EQ(first["type"], "speech");
    // The onset must fall near the 1 s of leading silence, between 0.8 and 1.3 s.
    EXPECT_GE(first["at"].get<double>(), 0.8);
    EXPECT_LE(first["at"].get<double>(), 1.3);
    std::vector<std::string> phrases;
    // The first reply (speech) and the last (done) are skipped; between them only speech, partial
    // and phrase may appear.
    for (size_t i = 1; i + 1 < replies.size(); ++i) {
        const auto j = nlohmann::json::parse(replies[i]);
        EXPECT_TRUE(j["type"] == "speech" || j["type"] == "partial" || j["type"] == "phrase")
            << replies[i];
        if (j["type"] != "phrase") continue;
        EXPECT_NE(j["text"], "");
        EXPECT_LT(j["start"].get<double>(), j["end"].get<double>());
        EXPECT_LE(j["end"].get<double>(), 3.2);
        phrases.push_back(j["text"]);
    }
    std::string joined;
    // The done text is the phrases in order, joined by single spaces.
    for (const auto& p : phrases) joined += (joined.empty() ? "" : " ") + p;
    EXPECT_EQ(replies.back(),
              R"({"id":"A","text":)" + nlohmann::json(joined).dump() + R"(,"type":"done"})");
}

TEST(RealEngineBatch, WellFormedResult) {
    Models m;
    SKIP_WITHOUT_SPEECH_MODEL(m);
    const auto o =
        voice_test::run_program(kProgram, {"transcribe", "--model", m.speech, "--vad", m.vad},
                                voice_test::f32_bytes(tone_recording()), few_cpus());
    EXPECT_EQ(o.status, 0) << o.err;
    // The only newline is the last character, so the result is exactly one line.
    ASSERT_EQ(o.out.find('\n'), o.out.size() - 1) << "one line";
    const auto reply = nlohmann::json::parse(o.out);
    ASSERT_TRUE(reply.is_object());
    // Exactly two keys, language and words.
    EXPECT_EQ(reply.size(), 2u);
    EXPECT_TRUE(reply["language"].is_null() || reply["language"].is_string());
    ASSERT_TRUE(reply["words"].is_array());
    // Words stay within 64 ms of the speech.
    for (const auto& w : reply["words"]) {
        EXPECT_EQ(w.size(), 3u);
        EXPECT_NE(w["text"].get<std::string>(), "");
        // 0.448 and 1.088 are the tone's 0.512 and 1.024 s, each widened by 64 ms.
        EXPECT_GE(w["start"].get<double>(), 0.448);
        EXPECT_LE(w["end"].get<double>(), 1.088);
        EXPECT_GE(w["end"].get<double>(), w["start"].get<double>());
    }
    // Elapsed milliseconds vary between runs, so the pattern leaves them as {n}; the word count
    // must equal the size of the words array.
    EXPECT_TRUE(voice_test::matches(o.err, "quelo-voice: 1 s of audio heard in {n} ms, " +
                                               std::to_string(reply["words"].size()) + " words\n"))
        << o.err;
}

// A sensevoice model whose head tags every frame "<|en|>": the language is
// detected, the text holds no words.
TEST(RealEngineBatch, SenseVoiceWellFormedResult) {
    Models m;
    // No load check here, so this test runs even when the parakeet model would be skipped; m still
    // supplies the directory and the energy detector.
    const std::string speech = talvo::test::hand_set_head(3).write(m.dir.file("sensevoice.gguf"));
    const auto o =
        voice_test::run_program(kProgram, {"transcribe", "--model", speech, "--vad", m.vad},
                                voice_test::f32_bytes(tone_recording()), few_cpus());
    EXPECT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(o.out.find('\n'), o.out.size() - 1) << "one line";
    const auto reply = nlohmann::json::parse(o.out);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply["language"], "en");
    ASSERT_TRUE(reply["words"].is_array());
    EXPECT_TRUE(reply["words"].empty());
    EXPECT_TRUE(voice_test::matches(o.err, "quelo-voice: 1 s of audio heard in {n} ms, 0 words\n"))
        << o.err;
}

std::string error_reply(const std::string& message) {
    // The message goes through nlohmann's dump so quotes and escapes stay valid JSON; the keys are
    // written in the sorted order serialize_json uses.
    return R"({"id":null,"message":)" + nlohmann::json(message).dump() + R"(,"type":"error"})";
}

TEST(RealEngineLive, DetectorAsSpeechModelIsRefused) {
    Models m;
    LiveDriver live(kProgram, few_cpus());
    // The detector file given as the speech model is refused with the engine's role error, status
    // 20.
    live.send(voice_test::load_request(m.vad, m.vad));
    EXPECT_EQ(live.child().read_line(),
              error_reply("Couldn't load the speech model: unsupported role: session init: model "
                          "does not serve the requested role (status 20)"));
    // A refused load gives an error reply, not a fatal exit: the program still ends with 0.
    EXPECT_EQ(live.finish(), 0);
}

TEST(RealEngineLive, SpeechModelAsDetectorIsRefused) {
    Models m;
    SKIP_WITHOUT_SPEECH_MODEL(m);
    LiveDriver live(kProgram, few_cpus());
    // With the speech file given as both models, the speech model is accepted and it is the
    // detector role that is refused.
    live.send(voice_test::load_request(m.speech, m.speech));
    EXPECT_EQ(live.child().read_line(),
              error_reply("Couldn't load the voice detector: unsupported role: vad info: model "
                          "does not serve the requested role (status 20)"));
    EXPECT_EQ(live.finish(), 0);
}

}  // namespace
