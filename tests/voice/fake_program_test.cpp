// quelo-voice over the fake engine, driven through its standard streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_models.h"
#include "live_driver.h"
#include "output.h"
#include "program_checks.h"

namespace {

using voice_test::ChildProcess;
using voice_test::lines_of;
using voice_test::run_program;
using voice_test::SpawnOptions;

// The path of the program built over the fake engine comes from this compile-time macro.
const std::string kProgram = QUELO_VOICE_FAKE_EXE;

// Quotes text with the program's own JSON writer, so expected replies match its escaping byte for
// byte.
std::string quelo_quote(const std::string& text) {
    return quelo::serialize_json(quelo::Json(text));
}

// Builds one load request line. Paths are inserted without escaping, so they must not contain
// quotes or backslashes.
std::string load_line(const std::string& model, const std::string& vad) {
    return R"({"op":"load","model":")" + model + R"(","vad":")" + vad + "\"}\n";
}

// The first check uses the default environment. The second makes the fake report a version ending
// in a byte that is not UTF-8.
TEST(FakeProgram, VersionBanner) {
    voice_test::expect_version_banner(kProgram, "quelo-voice 0.1.0 (talvo.core 0.4.0)\n");

    talvo::test::TempDir dir;
    SpawnOptions options;
    options.env = {{"TALVO_FAKE_VERSION", "0.4.0-dev\xff"},
                   {"TALVO_FAKE_CALL_LOG", dir.file("calls.jsonl")}};
    const auto o = run_program(kProgram, {"--version"}, "", options);
    // The stray 0xff byte comes out as the replacement character EF BF BD rather than being copied
    // raw.
    EXPECT_EQ(o.out, "quelo-voice 0.1.0 (talvo.core 0.4.0-dev\xef\xbf\xbd)\n");
    // The call log is never created, so the version request made no logged engine call.
    EXPECT_FALSE(std::filesystem::exists(dir.file("calls.jsonl")))
        << "nothing but the version may reach the engine";
}

TEST(FakeProgram, ArgumentThatIsNotUtf8IsFatal) {
    voice_test::expect_fatal_on_bad_argument(kProgram);
}

// Each bad line yields one error reply on stdout and the same message on stderr, after
// "quelo-voice: ". The id stays null unless parsing got far enough to read one.
TEST(FakeProgram, BadRequestLines) {
    const struct {
        std::string line;
        std::string message;
        std::string id = "null";
    } cases[] = {
        {R"({"op":"stop","id":5})", "Bad message: invalid type: integer `5`, expected a string"},
        {"{\"op\":\"stop\",\"id\":5}\r",
         "Bad message: invalid type: integer `5`, expected a string"},
        {R"("hello")",
         "Bad message: invalid type: a string, expected internally tagged enum Op at line 1 "
         "column 7"},
        {R"({"op":"Start","id":"a"})",
         "Bad message: unknown variant `Start`, expected one of `load`, `start`, `pcm`, "
         "`stop`, `cancel` at line 1 column 13"},
        {R"(["load","m"])",
         "Bad message: invalid length 1, expected struct variant Op::Load with 2 elements"},
        {R"({"op":"stop","id":"a"} x)", "Bad message: trailing characters at line 1 column 24"},
        {R"({"op":"start","id":"X\u0000"})", "The speech model isn't loaded.", "\"X\\u0000\""},
    };
    // The line holding only a non-breaking space counts as blank as well.
    std::string input = "   \t\n\xc2\xa0\n\n";  // blank lines get no reply
    std::vector<std::string> replies, logs;
    for (const auto& c : cases) {
        // A whitespace-only line follows every case line, so a stray reply for it would break the
        // one-reply-per-case match.
        input += c.line + "\n  \n";
        replies.push_back(R"({"id":)" + c.id + R"(,"message":)" + quelo_quote(c.message) +
                          R"(,"type":"error"})");
        logs.push_back("quelo-voice: " + c.message);
    }
    // Errors in requests never end the loop: the program still exits with 0 once input closes.
    const auto o = run_program(kProgram, {}, input);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(lines_of(o.out), replies);
    EXPECT_EQ(lines_of(o.err), logs);
}

TEST(FakeProgram, LoadReplies) {
    talvo::test::TempDir dir;
    const std::string asr = voice_test::asr_model(dir);
    const std::string vad = voice_test::vad_model(dir);
    const std::string missing = dir.file("missing.gguf");
    SpawnOptions options;
    options.env = {{"TALVO_FAKE_STDOUT_NOISE", "1"},
                   {"TALVO_FAKE_CALL_LOG", dir.file("calls.jsonl")}};
    ChildProcess child(kProgram, {}, options);

    const auto error = [](const std::string& message) {
        return R"({"id":null,"message":)" + quelo_quote(message) + R"(,"type":"error"})";
    };
    // The missing file gives status 3 from the fake engine, and the context names the path.
    child.send(load_line(missing, vad));
    EXPECT_EQ(child.read_line(),
              error("Couldn't load the speech model: model file not found: load " + missing +
                    ": file not found (status 3)"));
    // The NUL is caught before any engine call and is reported at position 5, right after "abcde".
    child.send(R"({"op":"load","model":"abcde\u0000x","vad":"v"})"
               "\n");
    EXPECT_EQ(child.read_line(),
              error("Couldn't load the speech model: string contains an interior NUL byte: nul "
                    "byte found in provided data at position: 5"));
    // Using the detector model as the speech model loads fine but fails at session init with
    // status 20.
    child.send(load_line(vad, vad));
    EXPECT_EQ(child.read_line(),
              error("Couldn't load the speech model: unsupported role: session init: model does "
                    "not serve the requested role (status 20)"));
    // The other way round, the speech model succeeds and the detector fails on its info call with
    // status 20.
    child.send(load_line(asr, asr));
    EXPECT_EQ(child.read_line(),
              error("Couldn't load the voice detector: unsupported role: vad info: model does "
                    "not serve the requested role (status 20)"));
    child.send(load_line(asr, vad));
    const auto ready = child.read_line();
    ASSERT_TRUE(ready);
    // {n} in the pattern stands for any number of milliseconds.
    EXPECT_TRUE(voice_test::matches(*ready, R"({"loadMs":{n},"type":"ready"})")) << *ready;
    child.send(load_line(asr, vad));
    // Repeating the loaded pair reports 0 ms; the load list below confirms it made no model_load
    // call.
    EXPECT_EQ(child.read_line(), R"({"loadMs":0,"type":"ready"})");
    // A failed load leaves nothing loaded.
    child.send(load_line(asr, missing));
    EXPECT_EQ(child.read_line(),
              error("Couldn't load the voice detector: model file not found: load " + missing +
                    ": file not found (status 3)"));
    // The array form of a request is accepted, and its id "S" is echoed in the error.
    child.send("[\"start\",\"S\"]\n");
    EXPECT_EQ(child.read_line(),
              R"({"id":"S","message":"The speech model isn't loaded.","type":"error"})");
    child.close_stdin();
    EXPECT_EQ(child.wait(), 0);
    // Lines the fake engine prints during loads must not reach the reply stream.
    EXPECT_EQ(child.out(), "") << "only replies reach the reply stream";

    // Engine noise on stdout lands on stderr; one "loaded" line for the one real load.
    const auto logs = lines_of(child.err());
    size_t loaded = 0, noise = 0;
    for (const auto& line : logs) {
        // Only one "loaded" line appears, because the repeated request made no new load.
        loaded += voice_test::matches(line, "quelo-voice: loaded " + asr + " in {n} ms");
        // rfind with position 0 is a prefix test. The count is only a floor, since the number of
        // noisy loads isn't fixed here.
        noise += line.rfind("fake engine: loading ", 0) == 0;
    }
    EXPECT_EQ(loaded, 1u);
    EXPECT_GE(noise, 5u);

    // Engine settings: the speech model on automatic backend selection, the
    // detector on the CPU, no devices, default session, one VAD thread.
    std::ifstream in(dir.file("calls.jsonl"));
    std::vector<nlohmann::json> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
    ASSERT_FALSE(calls.empty());
    // The first engine call must set up logging without a callback.
    EXPECT_EQ(calls[0], (nlohmann::json{{"call", "log_set"}, {"callback", false}}));
    std::vector<std::pair<std::string, int>> loads;
    for (const auto& c : calls) {
        if (c["call"] == "model_load") {
            loads.emplace_back(c["path"], c["backend"]);
            EXPECT_EQ(c["device"], false);
        } else if (c["call"] == "session_init") {
            EXPECT_EQ(c, (nlohmann::json{{"call", "session_init"},
                                         {"params", true},
                                         {"n_threads", 0},
                                         {"kv_type", 0},
                                         {"n_ctx", 0}}));
        } else if (c["call"] == "vad_session_init") {
            EXPECT_EQ(c["n_threads"], 1);
        }
    }
    // Each request loads the speech model on backend 0 before the detector on backend 1, and a
    // failure skips the rest. The NUL request and the repeated pair add no entries.
    const std::vector<std::pair<std::string, int>> want = {
        {missing, 0}, {vad, 0}, {asr, 0}, {asr, 1}, {asr, 0}, {vad, 1}, {asr, 0}, {missing, 1}};
    EXPECT_EQ(loads, want);
}

TEST(FakeProgram, StreamsAreSplit) { voice_test::expect_stream_split(kProgram); }

TEST(FakeProgram, ClosedReplyPipeEndsWithZero) {
    voice_test::expect_exit_on_closed_reply_pipe(kProgram);
}

// Each case closes one standard descriptor in the child before it starts. With stdin closed
// nothing is read or written. With stdout closed the error is still logged, and with stderr closed
// the reply still arrives. Every case exits with 0.
TEST(FakeProgram, ClosedStandardDescriptorsAtStart) {
    const std::string bad = "42\n";
    const std::string message =
        "Bad message: invalid type: integer `42`, expected internally tagged enum Op at line 1 "
        "column 2";
    // The message contains nothing that needs escaping, so plain concatenation matches the
    // program's output.
    const std::string reply = R"({"id":null,"message":")" + message + "\",\"type\":\"error\"}\n";
    const std::string log = "quelo-voice: " + message + "\n";
    const struct {
        int fd;
        std::string out, err;
    } cases[] = {{0, "", ""}, {1, "", log}, {2, reply, ""}};
    for (const auto& c : cases) {
        SpawnOptions options;
        options.close_in_child = {c.fd};
        // With stdin closed there is no input to send.
        const auto o = run_program(kProgram, {}, c.fd == 0 ? "" : bad, options);
        EXPECT_EQ(o.status, 0) << c.fd;
        EXPECT_EQ(o.out, c.out) << c.fd;
        EXPECT_EQ(o.err, c.err) << c.fd;
    }
}

TEST(FakeProgram, BatchOptions) {
    voice_test::expect_batch_usage_errors(kProgram);
    // The value of an option is the next argument, whatever it looks like.
    const auto o = run_program(kProgram, {"transcribe", "--model", "--vad", "X"});
    EXPECT_EQ(o.status, 1);
    const std::string message =
        "Couldn't load the speech model: model file not found: load --vad: file not found "
        "(status 3)";
    EXPECT_EQ(o.out, "{\"error\":\"" + message + "\"}\n");
    EXPECT_EQ(o.err, "quelo-voice: " + message + "\n");
}

}  // namespace
