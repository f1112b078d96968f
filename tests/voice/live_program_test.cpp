// Live mode of quelo-voice over the fake engine: stream requests, segmentation,
// partial and phrase results, as the host sees them on the reply stream.
//
// The fake detector's probability of a window is its first sample, so a run
// of windows of constant value scripts the probabilities exactly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fake_models.h"
#include "live_driver.h"
#include "program_checks.h"
#include "support/env_guard.h"

namespace {

using voice_test::concat;
using voice_test::LiveDriver;
using voice_test::logged_calls;
using voice_test::pcm_request;
using voice_test::windows;

const std::string kProgram = QUELO_VOICE_FAKE_EXE;

std::string speech(const std::string& id, const std::string& at) {
    return R"({"at":)" + at + R"(,"id":")" + id + R"(","type":"speech"})";
}
std::string phrase(const std::string& id, const std::string& text, const std::string& start,
                   const std::string& end) {
    return R"({"end":)" + end + R"(,"id":")" + id + R"(","start":)" + start + R"(,"text":")" +
           text + R"(","type":"phrase"})";
}
std::string partial(const std::string& id, const std::string& committed,
                    const std::string& tentative) {
    return R"({"committed":")" + committed + R"(","id":")" + id + R"(","tentative":")" + tentative +
           R"(","type":"partial"})";
}
std::string done(const std::string& id, const std::string& text) {
    return R"({"id":")" + id + R"(","text":")" + text + R"(","type":"done"})";
}
std::string op(const std::string& kind, const std::string& id) {
    return R"({"op":")" + kind + R"(","id":")" + id + "\"}";
}
std::string raw_pcm(const std::string& id, const std::string& text) {
    return R"({"op":"pcm","id":")" + id + R"(","pcm":")" + text + "\"}";
}

// Requests sent together, then the replies expected before the barrier.
struct Step {
    std::vector<std::string> requests;
    std::vector<std::string> replies;
};

void run_steps(LiveDriver& live, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        for (const auto& r : steps[i].requests) live.send(r);
        EXPECT_EQ(live.sync(), steps[i].replies) << "step " << i;
    }
}

// Standard-error lines must match these patterns, in order.
void expect_log(const std::string& err, const std::vector<std::string>& patterns) {
    const auto lines = voice_test::lines_of(err);
    ASSERT_EQ(lines.size(), patterns.size()) << err;
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(voice_test::matches(lines[i], patterns[i]))
            << lines[i] << "\n  !~ " << patterns[i];
}

// A live program with a loaded fake speech model and fake detector.
struct Live {
    explicit Live(const std::string& asr_extra,
                  const std::string& vad_json = R"({"fake":"vad","window":512})")
        : asr(voice_test::asr_model(dir, asr_extra)),
          vad(voice_test::write_model(dir, "vad.json", vad_json)),
          calls(dir.file("calls.jsonl")),
          live(kProgram, options()) {
        live.load(asr, vad);
    }
    voice_test::SpawnOptions options() const {
        voice_test::SpawnOptions o;
        o.env = {{"TALVO_FAKE_CALL_LOG", calls}};
        return o;
    }
    std::vector<nlohmann::json> called(const std::string& name) const {
        return logged_calls(calls, name);
    }
    std::string loaded_log() const { return "quelo-voice: loaded " + asr + " in {n} ms"; }

    talvo::test::TempDir dir;
    std::string asr, vad, calls;
    LiveDriver live;
};

const std::string kHello = R"(,"default":{"text":" hello there ","language":"en"})";

TEST(LiveProgram, StreamRequests) {
    talvo::test::TempDir dir;
    // Without models: "pcm" and "cancel" are ignored, "stop" is answered.
    {
        LiveDriver bare(kProgram);
        run_steps(bare,
                  {{{raw_pcm("A", "!!!"), op("cancel", "A"), op("stop", "A")}, {done("A", "")}}});
        EXPECT_EQ(bare.finish(), 0);
        EXPECT_EQ(bare.child().err(), "");
    }

    Live f(kHello);
    run_steps(
        f.live,
        {
            // Audio for no stream is not even decoded.
            {{raw_pcm("A", "!!!")}, {}},
            {{op("start", "A"), op("stop", "A")}, {done("A", "")}},
            // A second start drops the first stream silently.
            {{op("start", "A"), op("start", "B"), op("stop", "A")}, {done("A", "")}},
            {{pcm_request("B", windows(0.9f, 10)), raw_pcm("A", "!!!")}, {speech("B", "0.0")}},
            {{op("stop", "B")},
             {phrase("B", "hello there", "0.0", "0.32"), done("B", "hello there")}},
            // A window split over two requests is fed once it is whole.
            {{op("start", "A"), pcm_request("A", std::vector<float>(300, 0.9f))}, {}},
            {{pcm_request("A", std::vector<float>(212, 0.9f))}, {speech("A", "0.0")}},
            // Undecodable audio costs only its request.
            {{raw_pcm("A", "!!!"), raw_pcm("A", "AAAAAAA")}, {}},
            // "cancel" recognises nothing.
            {{pcm_request("A", windows(0.9f, 10)), op("cancel", "A"), op("stop", "A")},
             {done("A", "")}},
        });
    EXPECT_EQ(f.live.finish(), 0);
    EXPECT_EQ(f.live.child().out(), "");
    expect_log(f.live.child().err(),
               {f.loaded_log(), R"(quelo-voice: 320 ms of audio in {n} ms (en))",
                R"(quelo-voice: The audio isn't base64.)",
                R"(quelo-voice: The audio isn't whole samples.)"});

    EXPECT_EQ(f.called("vad_reset").size(), 4u) << "every start resets the detector";
    std::vector<int> fed;
    for (const auto& c : f.called("vad_feed")) fed.push_back(c["n_samples"]);
    EXPECT_EQ(fed, (std::vector<int>{5120, 512, 5120}));
    const auto runs = f.called("run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["n_samples"], 5120);
    EXPECT_EQ(runs[0]["timestamps"], 1);
}

TEST(LiveProgram, Segmentation) {
    Live f(kHello);
    const std::string hello = "hello there";
    run_steps(
        f.live,
        {
            {{op("start", "A")}, {}},
            // Speech after 0.64 s of silence starts with 0.45 s of pre-roll
            // and ends at the 19th silent window.
            {{pcm_request("A", concat({windows(0, 20), windows(0.9f, 10), windows(0, 19)}))},
             {speech("A", "0.64"), phrase("A", hello, "0.64", "0.96")}},
            // Seven windows of speech are too few: dropped.
            {{pcm_request("A", concat({windows(0, 20), windows(0.9f, 7), windows(0, 19)}))},
             {speech("A", "2.208")}},
            // Windows between 0.35 and 0.5 pause the silence count (and so
            // count towards the speech). The utterance is long enough for a
            // partial result, which its end clears after the phrase.
            {{pcm_request("A", concat({windows(0.9f, 10), windows(0, 10), windows(0.4f, 5),
                                       windows(0, 8)}))},
             {speech("A", "3.04"), partial("A", "", hello)}},
            {{pcm_request("A", windows(0, 1))},
             {phrase("A", hello, "3.04", "3.52"), partial("A", "", "")}},
            // "stop" in the middle of an utterance finishes it.
            {{pcm_request("A", windows(0.9f, 10))}, {speech("A", "4.128")}},
            {{op("stop", "A")},
             {phrase("A", hello, "4.128", "4.448"), done("A", hello + " " + hello + " " + hello)}},
            // 28 s of speech without a pause is cut.
            {{op("start", "C"), pcm_request("C", windows(0.9f, 875))},
             {speech("C", "0.0"), phrase("C", hello, "0.0", "28.0")}},
            {{op("stop", "C")}, {done("C", hello)}},
            {{op("start", "D"), pcm_request("D", windows(0.9f, 10))}, {speech("D", "0.0")}},
        });
    // End of input abandons stream D: no phrase, no done.
    EXPECT_EQ(f.live.finish(), 0);
    EXPECT_EQ(f.live.child().out(), "");

    std::vector<int> samples;
    for (const auto& c : f.called("run")) {
        samples.push_back(c["n_samples"]);
        EXPECT_EQ(c["timestamps"], 1);
    }
    // Pre-roll, speech and trailing silence; the last utterance has no pre-roll.
    EXPECT_EQ(samples, (std::vector<int>{7200 + 5120 + 9728, 16896, 17408, 5120, 448000}));
    const auto log = voice_test::lines_of(f.live.child().err());
    ASSERT_EQ(log.size(), 6u);
    EXPECT_TRUE(voice_test::matches(log[1], "quelo-voice: 1378 ms of audio in {n} ms (en)"))
        << log[1];
}

TEST(LiveProgram, PartialResultsCommitTheAgreedPrefix) {
    Live f(R"(,"runs":[{"text":"hello there"},{"text":"Hello, there you"},)"
           R"({"text":"well there you go"},{"text":"yes there you go"},{"text":"Hi"}],)"
           R"("default":{"text":"Hello there you go","language":"en"})");
    const auto step = [] { return pcm_request("A", windows(0.9f, 22)); };
    run_steps(f.live, {
                          {{op("start", "A"), step()},
                           {speech("A", "0.0"), partial("A", "", "hello there")}},
                          {{step()}, {partial("A", "Hello, there", " you")}},
                          {{step()}, {partial("A", "Hello, there", " you go")}},
                          {{step()}, {}},  // the shown texts do not change
                          {{step()}, {partial("A", "Hello, there", "")}},
                          {{op("stop", "A")},
                           {phrase("A", "Hello there you go", "0.0", "3.52"), partial("A", "", ""),
                            done("A", "Hello there you go")}},
                      });
    EXPECT_EQ(f.live.finish(), 0);
    std::vector<int> samples;
    for (const auto& c : f.called("run")) samples.push_back(c["n_samples"]);
    EXPECT_EQ(samples, (std::vector<int>{11264, 22528, 33792, 45056, 56320, 56320}));
}

TEST(LiveProgram, PartialStepWaitsForGrowth) {
    // One-sample windows let the utterance grow by any amount.
    Live f(R"(,"runs":[{"status":19,"text":"partial"},{"text":"one"}])",
           R"({"fake":"vad","window":1})");
    run_steps(f.live,
              {
                  {{op("start", "A"), pcm_request("A", std::vector<float>(11200, 0.9f))},
                   {speech("A", "0.0")}},  // the run fails: log line only
                  {{pcm_request("A", std::vector<float>(11199, 0.9f))}, {}},
                  {{pcm_request("A", std::vector<float>(1, 0.9f))}, {partial("A", "", "one")}},
                  {{op("cancel", "A")}, {}},
              });
    EXPECT_EQ(f.live.finish(), 0);
    std::vector<int> samples;
    for (const auto& c : f.called("run")) samples.push_back(c["n_samples"]);
    EXPECT_EQ(samples, (std::vector<int>{11200, 22400}));
    expect_log(f.live.child().err(),
               {f.loaded_log(),
                R"(quelo-voice: The speech model failed: output began repeating before )"
                R"(end-of-stream: run: output repetition: decode stopped when the output began )"
                R"(repeating itself (status 19))",
                R"(quelo-voice: 1400 ms of audio in {n} ms (?))"});
}

TEST(LiveProgram, UtteranceEndsClearTheRunningText) {
    Live f(R"(,"runs":[{"text":"hey"},{"text":"hey"},{"text":"   "},{"text":"hey"},)"
           R"({"status":18,"text":"hey you"}])");
    const auto silence = [] { return pcm_request("A", windows(0, 19)); };
    run_steps(
        f.live,
        {
            // Too little speech to keep, after a partial was shown.
            {{op("start", "A"), pcm_request("A", concat({windows(0.9f, 7), windows(0.4f, 15)}))},
             {speech("A", "0.0"), partial("A", "", "hey")}},
            {{silence()}, {partial("A", "", "")}},
            // Recognised to nothing: no phrase, but the text is cleared.
            {{pcm_request("A", windows(0.9f, 22))},
             {speech("A", "1.312"), partial("A", "", "hey")}},
            {{silence()}, {partial("A", "", "")}},
            // A failed recognition loses the phrase and still clears.
            {{pcm_request("A", windows(0.9f, 22))},
             {speech("A", "2.624"), partial("A", "", "hey")}},
            {{silence()}, {partial("A", "", "")}},
            {{op("stop", "A")}, {done("A", "")}},
        });
    EXPECT_EQ(f.live.finish(), 0);
    const std::string partial_log = R"(quelo-voice: 704 ms of audio in {n} ms (?))";
    expect_log(f.live.child().err(),
               {f.loaded_log(), partial_log, partial_log,
                R"(quelo-voice: 1312 ms of audio in {n} ms (?))", partial_log,
                R"(quelo-voice: The speech model failed: output truncated before end-of-stream: )"
                R"(run: output truncated: decode hit the context/generation cap before )"
                R"(end-of-stream (status 18))"});
}

TEST(LiveProgram, LoadKeepsOrDropsTheStream) {
    Live f(R"(,"default":{"text":"kept","language":"en"})");
    const std::string other_vad = voice_test::write_model(f.dir, "vad2.json", R"({"fake":"vad"})");
    run_steps(f.live,
              {
                  {{op("start", "A"), pcm_request("A", windows(0.9f, 10))}, {speech("A", "0.0")}},
                  // The same two paths keep everything, the utterance included.
                  {{voice_test::load_request(f.asr, f.vad)}, {R"({"loadMs":0,"type":"ready"})"}},
                  {{pcm_request("A", windows(0.9f, 10))}, {}},
                  {{op("stop", "A")}, {phrase("A", "kept", "0.0", "0.64"), done("A", "kept")}},
                  {{op("start", "A"), pcm_request("A", windows(0.9f, 10))}, {speech("A", "0.0")}},
              });
    // Another detector drops the stream and loads again.
    f.live.load(f.asr, other_vad);
    run_steps(f.live, {
                          {{op("stop", "A")}, {done("A", "")}},
                          {{op("start", "B"), op("stop", "B")}, {done("B", "")}},
                      });
    EXPECT_EQ(f.live.finish(), 0);
    EXPECT_EQ(f.called("run").size(), 1u);
    EXPECT_EQ(f.called("vad_reset").size(), 3u);
    std::vector<std::string> freed;
    for (const auto& c : f.called("model_free")) freed.push_back(c["path"]);
    EXPECT_EQ(freed, (std::vector<std::string>{f.asr, f.vad, f.asr, other_vad}));
    expect_log(f.live.child().err(),
               {f.loaded_log(), R"(quelo-voice: 640 ms of audio in {n} ms (en))", f.loaded_log()});
}

TEST(LiveProgram, VoiceDetectorFailureLosesOnlyThatAudio) {
    Live f(kHello, R"({"fake":"vad","window":512,"fail_feeds":[[1,1]]})");
    run_steps(f.live, {
                          {{op("start", "A"), pcm_request("A", windows(0.9f, 10))}, {}},
                          {{pcm_request("A", windows(0.9f, 10))}, {speech("A", "0.0")}},
                          {{op("stop", "A")},
                           {phrase("A", "hello there", "0.0", "0.32"), done("A", "hello there")}},
                      });
    EXPECT_EQ(f.live.finish(), 0);
    expect_log(f.live.child().err(),
               {f.loaded_log(),
                R"(quelo-voice: The voice detector failed: invalid argument: vad stream feed: )"
                R"(invalid argument (status 1))",
                R"(quelo-voice: 320 ms of audio in {n} ms (en))"});
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), or -1.
long status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// A client that writes far faster than the (slowed) detector runs: the reader
// waits on the full queue, so the pipe holds the writer back and the program's
// memory stays bounded; every request is still answered, in order.
TEST(LiveProgram, FastWriterIsHeldBackByTheQueue) {
    // Under AddressSanitizer freed blocks would stay resident in its quarantine.
    const char* asan = std::getenv("ASAN_OPTIONS");
    talvo::test::EnvGuard no_quarantine(
        "ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0");
    Live l(kHello, R"({"fake":"vad","window":512,"feed_delay_ms":4})");
    const pid_t pid = l.live.child().pid();
    const long base_kb = status_kb(pid, "VmRSS");
    ASSERT_GT(base_kb, 0);
    const std::string silence = pcm_request("A", windows(0.0f, 15));  // 0.48 s each
    constexpr int kStreams = 8, kPieces = 75;                         // 600 requests, about 24 MB
    const auto stream_id = [](int s) { return std::string(1, 's').append(std::to_string(s)); };
    for (int s = 0; s < kStreams; ++s) {
        const std::string id = stream_id(s);
        l.live.send(op("start", id));
        std::string piece = silence;
        piece.replace(piece.find("\"A\""), 3, voice_test::json_text(id));
        for (int i = 0; i < kPieces; ++i) l.live.send(piece);
        l.live.send(s % 2 == 0 ? op("stop", id) : op("cancel", id));
        if (s % 2 == 1) l.live.send(op("stop", id));
    }
    for (int s = 0; s < kStreams; ++s) {
        EXPECT_EQ(l.live.child().read_line(), done(stream_id(s), ""));
    }
    const long peak_kb = status_kb(pid, "VmHWM");
    // Unbounded, most of the 24 MB would sit in the queue at once.
#if defined(__SANITIZE_THREAD__)
    constexpr long kShadow = 4;  // ThreadSanitizer's shadow of every touched byte
#else
    constexpr long kShadow = 1;
#endif
    EXPECT_LT(peak_kb - base_kb, kShadow * 12 * 1024)
        << "base " << base_kb << " kB, peak " << peak_kb;
    EXPECT_EQ(l.called("vad_feed").size(), static_cast<size_t>(kStreams * kPieces));
}

}  // namespace
