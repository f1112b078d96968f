// The real quelo-voice, on what works without model files.
#include <gtest/gtest.h>

#include "program_checks.h"
#include "support/temp_dir.h"

namespace {

using voice_test::run_program;

// kProgram is the path of the real engine build, set at compile time.
const std::string kProgram = QUELO_VOICE_EXE;

TEST(EngineProgram, VersionBanner) {
    voice_test::expect_version_banner(kProgram, "quelo-voice 0.1.0 (talvo.core 0.4.0)\n");
}

TEST(EngineProgram, ArgumentThatIsNotUtf8IsFatal) {
    voice_test::expect_fatal_on_bad_argument(kProgram);
}

TEST(EngineProgram, StreamsAreSplit) { voice_test::expect_stream_split(kProgram); }

TEST(EngineProgram, ClosedReplyPipeEndsWithZero) {
    voice_test::expect_exit_on_closed_reply_pipe(kProgram);
}

TEST(EngineProgram, ErrorReplies) {
    talvo::test::TempDir dir;
    const std::string missing = dir.file("missing.gguf");
    // The second path holds a NUL after the five characters "abcde", which is why the error names
    // position 5.
    const auto o = run_program(kProgram, {},
                               R"({"op":"load","model":")" + missing +
                                   R"(","vad":"v"})"
                                   "\n"
                                   R"({"op":"load","model":"abcde\u0000x","vad":"v"})"
                                   "\n"
                                   R"({"id":"A","op":"start"})"
                                   "\n");
    // Failed requests do not end the program: each gets an error reply, and the exit status is
    // still 0.
    EXPECT_EQ(o.status, 0);
    const std::string m1 = "Couldn't load the speech model: model file not found: load " + missing +
                           ": file not found (status 3)";
    const std::string m2 =
        "Couldn't load the speech model: string contains an interior NUL byte: nul byte found "
        "in provided data at position: 5";
    const std::string m3 = "The speech model isn't loaded.";
    // Load requests without an id are answered with a null id, while start echoes "A"; it fails
    // because neither load succeeded.
    EXPECT_EQ(voice_test::lines_of(o.out),
              (std::vector<std::string>{R"({"id":null,"message":")" + m1 + R"(","type":"error"})",
                                        R"({"id":null,"message":")" + m2 + R"(","type":"error"})",
                                        R"({"id":"A","message":")" + m3 + R"(","type":"error"})"}));
    EXPECT_EQ(voice_test::lines_of(o.err),
              (std::vector<std::string>{"quelo-voice: " + m1, "quelo-voice: " + m2,
                                        "quelo-voice: " + m3}));
}

TEST(EngineProgram, BatchUsageErrors) { voice_test::expect_batch_usage_errors(kProgram); }

}  // namespace
