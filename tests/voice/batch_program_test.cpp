// Batch mode of quelo-voice over the fake engine: raw samples in, one JSON
// line out.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fake_models.h"
#include "live_driver.h"
#include "program_checks.h"

namespace {

using voice_test::concat;
using voice_test::f32_bytes;
using voice_test::logged_calls;
using voice_test::windows;

// kProgram is the path of the build that links the fake engine, set at compile time.
const std::string kProgram = QUELO_VOICE_FAKE_EXE;

struct Batch {
    // dir is declared before asr, vad and calls, so it exists before their initializers create
    // files in it; reordering the fields would break that.
    explicit Batch(const std::string& asr_extra = "")
        : asr(voice_test::asr_model(dir, asr_extra)),
          vad(voice_test::vad_model(dir)),
          calls(dir.file("calls.jsonl")) {}

    // TALVO_FAKE_CALL_LOG points the fake engine's recorder at calls, so every engine call made in
    // the child appends one JSON line that called() can read back.
    voice_test::Outcome run(const std::string& input) const {
        voice_test::SpawnOptions options;
        options.env = {{"TALVO_FAKE_CALL_LOG", calls}};
        return voice_test::run_program(kProgram, {"transcribe", "--model", asr, "--vad", vad},
                                       input, options);
    }
    // Collects the integer value of field from every logged call named name, in the order the
    // calls were made.
    std::vector<int> called(const std::string& name, const std::string& field) const {
        std::vector<int> out;
        for (const auto& c : logged_calls(calls, name)) out.push_back(c[field]);
        return out;
    }

    talvo::test::TempDir dir;
    std::string asr, vad, calls;
};

// The elapsed milliseconds change from run to run, so that part of the summary line is left to the
// {n} pattern.
void expect_summary(const std::string& err, const std::string& seconds, size_t words) {
    EXPECT_TRUE(voice_test::matches(err, "quelo-voice: " + seconds +
                                             " s of audio heard in {n} ms, " +
                                             std::to_string(words) + " words\n"))
        << err;
}

// 0.64 s of silence, 0.64 s of speech, then 19 silent windows: one utterance
// with 7200 samples of pre-roll (based at 3040), speech 10240 to 20480.
std::string one_utterance() {
    // The fake detector takes each window's first sample as its probability, so 0.9 windows count
    // as speech; 20 windows of 512 samples are 10240 samples, which is 0.64 s at 16000 Hz.
    return f32_bytes(concat({windows(0, 20), windows(0.9f, 20), windows(0, 19)}));
}

TEST(BatchProgram, NothingToHear) {
    const float nan = std::nanf("");
    const struct {
        std::string input;
        std::vector<int> feeds;
        std::string seconds;
    } cases[] = {
        {"", {}, "0"},
        {"\x01\x02\x03", {}, "0"},
        // Only whole windows are examined: a NaN in the tail is never seen,
        // and 4n+3 bytes are n samples.
        {f32_bytes(concat({windows(0, 2), std::vector<float>(100, nan)})) + "xyz", {1024}, "0"},
        // About 10 s of whole windows per feed.
        {f32_bytes(std::vector<float>(2 * 159744 + 600, 0.0f)), {159744, 159744, 512}, "20"},
    };
    for (const auto& c : cases) {
        Batch b;
        const auto o = b.run(c.input);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "{\"language\":null,\"words\":[]}\n");
        expect_summary(o.err, c.seconds, 0);
        EXPECT_EQ(b.called("vad_feed", "n_samples"), c.feeds);
    }
}

TEST(BatchProgram, Failures) {
    const std::string detector =
        "The voice detector failed: invalid argument: vad stream feed: invalid argument (status 1)";
    const std::string speech =
        "The speech model failed: backend error: run: backend error (status 8)";
    // Index 600 falls in the second window (512 to 1023), which is fed whole, so the fake rejects
    // the entire feed as invalid.
    std::vector<float> nan_inside = windows(0, 3);
    nan_inside[600] = std::nanf("");
    const struct {
        std::string asr_extra;
        std::string input;
        std::string message;
    } cases[] = {
        {"", f32_bytes(nan_inside), detector},
        // The message is the second failure's.
        {R"(,"runs":[{"status":13,"text":"x"},{"status":8}])", one_utterance(), speech},
    };
    for (const auto& c : cases) {
        Batch b(c.asr_extra);
        const auto o = b.run(c.input);
        EXPECT_EQ(o.status, 1);
        // A failure is reported twice: as a JSON error object on standard output, and with the
        // program's prefix on standard error.
        EXPECT_EQ(o.out, "{\"error\":\"" + c.message + "\"}\n");
        EXPECT_EQ(o.err, "quelo-voice: " + c.message + "\n");
    }

    // Standard input that cannot be read.
    Batch b;
    // The shell starts the program with its input redirected from "/", a directory; the arguments
    // after the script become $0, $1 and $2.
    const auto o = voice_test::run_program(
        "/bin/sh",
        {"-c", "exec \"$0\" transcribe --model \"$1\" --vad \"$2\" < /", kProgram, b.asr, b.vad});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "{\"error\":\"Couldn't read the audio: Is a directory\"}\n");
    EXPECT_EQ(o.err, "quelo-voice: Couldn't read the audio: Is a directory\n");
}

TEST(BatchProgram, RefusedWordTimesFallBackToAutomatic) {
    // The fake refuses timestamp kind 3 before it counts a run, so the retry with kind 1 still
    // receives runs[0].
    Batch b(R"(,"refuse_timestamps":[3],"runs":[{"text":"hello are world","language":"de",)"
            R"("segments":[["hello are world",0,1100]]}])");
    const auto o = b.run(one_utterance());
    EXPECT_EQ(o.status, 0);
    // Times spread by character counts: 1100 * 5/13 and 1100 * 8/13.
    EXPECT_EQ(o.out, R"({"language":"de","words":[{"end":0.613,"start":0.576,"text":"hello"},)"
                     R"({"end":0.867,"start":0.613,"text":"are"},)"
                     R"({"end":1.29,"start":0.867,"text":"world"}]})"
                     "\n");
    // Offsets are relative to the utterance base 3040, which is 190 ms: 190 + 423 = 613, 190 + 677
    // = 867 and 190 + 1100 = 1290; hello's start, 190, comes out as 0.576.
    expect_summary(o.err, "1", 3);
    EXPECT_EQ(b.called("run", "timestamps"), (std::vector<int>{3, 1}));
    // Each run covers sample 3040 to the end of the 30208-sample input: 27168 samples.
    EXPECT_EQ(b.called("run", "n_samples"), (std::vector<int>{27168, 27168}));
}

TEST(BatchProgram, AnyFailedWordRunIsRetried) {
    // Aborted, truncated and repeating runs are failures: their text is not used.
    for (const int status : {13, 18, 19}) {
        Batch b(R"(,"runs":[{"status":)" + std::to_string(status) +
                R"(,"text":"junk words","language":"de"},{"text":"real","language":"en"}])");
        const auto o = b.run(one_utterance());
        EXPECT_EQ(o.status, 0);
        // 0.576 s and 1.344 s are samples 9216 and 21504, which are 1024 samples before the speech
        // starts and 1024 samples after it ends.
        EXPECT_EQ(o.out, R"({"language":"en","words":[{"end":1.344,"start":0.576,"text":"real"}]})"
                         "\n")
            << status;
        // Each failed run is retried once with timestamp kind 1, and the retry's text and language
        // are used.
        EXPECT_EQ(b.called("run", "timestamps"), (std::vector<int>{3, 1}));
    }
}

TEST(BatchProgram, WordTimesStayNearTheSpeech) {
    Batch b(R"(,"runs":[{"text":"x","language":"en","words":[["early",-5,0],)"
            R"(["late",1000,1200],["back",1250,1240],["  ",0,10],[" two  words ",500,700]]}])");
    const auto o = b.run(one_utterance());
    EXPECT_EQ(o.status, 0);
    // With base 190 ms: early (-5 to 0) is shown at 0.576; late becomes 1190 to 1390 and ends at
    // 1.344; back (1440, 1430) ends at its start; the blank word is dropped; " two  words " splits
    // 200 ms by 3 and 5 characters, 500 + 75 = 575, giving 0.765.
    EXPECT_EQ(o.out, R"({"language":"en","words":[{"end":0.576,"start":0.576,"text":"early"},)"
                     R"({"end":1.344,"start":1.19,"text":"late"},)"
                     R"({"end":1.44,"start":1.44,"text":"back"},)"
                     R"({"end":0.765,"start":0.69,"text":"two"},)"
                     R"({"end":0.89,"start":0.765,"text":"words"}]})"
                     "\n");
    expect_summary(o.err, "1", 5);
    // A single successful run is enough, so there is no retry.
    EXPECT_EQ(b.called("run", "timestamps"), (std::vector<int>{3}));
}

TEST(BatchProgram, WholeTextsAndTheLanguageVote) {
    // The second utterance runs on to the end of the recording.
    Batch b(R"(,"runs":[{"text":" uno dos ","language":"de"},)"
            R"({"text":"three","language":"en","segments":[["ignored",0,0]]}])");
    const auto o = b.run(
        f32_bytes(concat({windows(0, 20), windows(0.9f, 20), windows(0, 19), windows(0.9f, 20)})));
    EXPECT_EQ(o.status, 0);
    // With no word times, each run's text is spread over the run's own span: 27168 samples are
    // 1698 ms from 190 ms, split by 3 and 3 characters at 190 + 849 = 1039 ms; the first run's de
    // is the language reported.
    EXPECT_EQ(o.out, R"({"language":"de","words":[{"end":1.039,"start":0.576,"text":"uno"},)"
                     R"({"end":1.344,"start":1.039,"text":"dos"},)"
                     R"({"end":2.528,"start":1.888,"text":"three"}]})"
                     "\n");
    expect_summary(o.err, "2", 3);
    EXPECT_EQ(b.called("run", "n_samples"), (std::vector<int>{27168, 10240}));
}

}  // namespace
