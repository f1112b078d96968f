// The real quelo-sound-tags on files written by the test.
#include <gtest/gtest.h>
#include <sndfile.h>

#include "kit/tool_kit.h"

namespace {

// Each case runs the tool as a separate process and requires an empty standard output, exactly the
// expected text on standard error, and exit status 1.
TEST(SoundTagsProcess, FailuresAreTextOnStderrWithStatusOne) {
    tools_test::TempDir dir;
    tools_test::write_tone(dir.file("tone.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16000, 8000);
    tools_test::write_tone(dir.file("tone.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000,
                           4800);
    // The empty file opens as a path, but it is not readable sound; its expected text comes from
    // sndfile_open_error for that same path.
    tools_test::write_bytes(dir.file("empty.wav"), "");
    const std::string no_classifier =
        "The built-in sound classifier (SoundAnalysis) is not available on this platform.";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Both readable tones end in the classifier message, even when an extra argument follows the
    // file.
    const std::vector<Case> cases = {
        {{}, "usage: quelo-sound-tags <file>"},
        {{dir.file("tone.wav")}, no_classifier},
        {{dir.file("tone.flac"), "extra"}, no_classifier},
        {{dir.file("missing.wav")}, "No such file or directory"},
        {{dir.path()}, "Is a directory"},
        {{dir.file("empty.wav")}, tools_test::sndfile_open_error(dir.file("empty.wav"))},
    };
    for (const Case& c : cases) {
        // The first argument labels each failing expectation, so the case that failed can be
        // found.
        const std::string shown = c.args.empty() ? "(none)" : c.args.front();
        const tools_test::ProcessResult r = tools_test::run_process(QUELO_SOUND_TAGS_EXE, c.args);
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        EXPECT_EQ(r.exit_status, 1) << shown;
    }
}

}  // namespace
