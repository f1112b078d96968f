// quelo-sound-tags' Linux platform layer: JSON writer, opening files for
// analysis, and the stand-in for the absent classifier.
#include "linux_platform.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "kit/tool_kit.h"

namespace quelo::sound_tags::linux_platform {
namespace {

// The fixed text the Linux layer returns wherever classification would be needed.
const std::string kNoClassifier =
    "The built-in sound classifier (SoundAnalysis) is not available on this platform.";

TEST(SoundTagsJsonWriter, CompactOutput) {
    struct Case {
        Output output;
        std::string expected;
    };
    // Output is compact, with tags before windows and label before score. Quotes and newlines are
    // escaped, a two-byte UTF-8 sequence passes through as is, and 1.0 keeps its decimal point.
    const std::vector<Case> cases = {
        {{{}, 0}, "{\"tags\":[],\"windows\":0}"},
        {{{{"speech", 0.583}, {"a \"b\"\n\xC3\xA9", 1.0}, {"x", 0.01}}, 42},
         "{\"tags\":[{\"label\":\"speech\",\"score\":0.583},"
         "{\"label\":\"a \\\"b\\\"\\n\xC3\xA9\",\"score\":1.0},"
         "{\"label\":\"x\",\"score\":0.01}],\"windows\":42}"},
    };
    for (const Case& c : cases) {
        const auto json = write_json(c.output);
        ASSERT_TRUE(std::holds_alternative<std::string>(json));
        EXPECT_EQ(std::get<std::string>(json), c.expected);
    }
}

TEST(SoundTagsJsonWriter, FailuresAreErrors) {
    // \xC3 opens a two-byte UTF-8 sequence that the label ends before completing; only the prefix
    // of the message is pinned.
    const auto bad_label = write_json({{{"a\xC3", 0.5}}, 1});
    ASSERT_TRUE(std::holds_alternative<Error>(bad_label));
    EXPECT_EQ(std::get<Error>(bad_label).description.rfind("cannot write JSON: ", 0), 0u);
    // NaN and infinity have no JSON form and get one fixed message.
    for (const double score : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        const auto json = write_json({{{"a", score}}, 1});
        ASSERT_TRUE(std::holds_alternative<Error>(json));
        EXPECT_EQ(std::get<Error>(json).description,
                  "cannot write JSON: a score is not a finite number");
    }
}

TEST(SoundTagsAnalyzer, OpensAudioAndNothingElse) {
    tools_test::TempDir dir;
    tools_test::write_tone(dir.file("tone.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16000, 1600);
    tools_test::write_tone(dir.file("tone.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100,
                           4410);
    tools_test::write_bytes(dir.file("empty"), "");
    // A FIFO exists on disk but is not a regular file, and it must be refused with its own
    // message.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const char* name : {"tone.wav", "tone.flac"}) {
        EXPECT_TRUE(
            std::holds_alternative<std::unique_ptr<FileAnalyzer>>(make_analyzer(dir.file(name))))
            << name;
    }
    // The empty-file text is taken from libsndfile itself; the non-empty check below keeps the
    // comparison from passing on two empty strings.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {dir.file("missing.wav"), "No such file or directory"},
        {dir.path(), "Is a directory"},
        {dir.file("fifo"), "Not a regular file"},
        {dir.file("empty"), tools_test::sndfile_open_error(dir.file("empty"))},
    };
    for (const auto& [path, text] : failures) {
        const auto analyzer = make_analyzer(path);
        ASSERT_TRUE(std::holds_alternative<Error>(analyzer)) << path;
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(std::get<Error>(analyzer).description, text) << path;
    }
}

// Making a request fails on Linux, but an analyzer still opens. Attaching any request to it, here
// with a null observer, returns the same text as an optional error.
TEST(SoundTagsAnalyzer, NoClassifierOnThisPlatform) {
    LinuxPlatform platform;
    const auto request = platform.make_classify_request();
    ASSERT_TRUE(std::holds_alternative<Error>(request));
    EXPECT_EQ(std::get<Error>(request).description, kNoClassifier);

    tools_test::TempDir dir;
    tools_test::write_tone(dir.file("t.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 80);
    auto analyzer = platform.make_analyzer(dir.file("t.wav"));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<FileAnalyzer>>(analyzer));
    const auto added = std::get<std::unique_ptr<FileAnalyzer>>(analyzer)->add_request(
        std::make_shared<ClassifyRequest>(), nullptr);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->description, kNoClassifier);
}

}  // namespace
}  // namespace quelo::sound_tags::linux_platform
