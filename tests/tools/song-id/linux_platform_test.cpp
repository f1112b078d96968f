// quelo-song-id's Linux platform layer: JSON writer, character cutting, audio
// decoding, buffers, and the stand-in for the absent recognition service.
#include "linux_platform.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "kit/tool_kit.h"

namespace quelo::song_id::linux_platform {
namespace {

using namespace std::chrono_literals;

// Builds inputs just past a character limit by concatenating piece times times.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The expected text shows keys ordered by raw bytes, uppercase before lowercase and the multi-byte
// key last; integers print exactly, doubles keep a trailing ".0" and the float prints as 0.5.
TEST(SongIdJsonWriter, CompactWithKeysInByteOrder) {
    const Answer answer = {{"b", std::int64_t{1}},
                           {"a", std::string("x")},
                           {"B", nullptr},
                           {"\xC3\xA9", 2.5},
                           {"float", 0.5f},
                           {"max", std::numeric_limits<std::int64_t>::max()},
                           {"one", 1.0}};
    EXPECT_EQ(write_json_sorted(answer),
              "{\"B\":null,\"a\":\"x\",\"b\":1,\"float\":0.5,\"max\":9223372036854775807,"
              "\"one\":1.0,\"\xC3\xA9\":2.5}");
}

TEST(SongIdJsonWriter, EscapesOnlyWhatJsonNeeds) {
    const Answer answer = {{"s", std::string("q\"b\\s/\n\t\x01\xC3\xA9")}};
    EXPECT_EQ(write_json_sorted(answer), "{\"s\":\"q\\\"b\\\\s/\\n\\t\\u0001\xC3\xA9\"}");
}

TEST(SongIdJsonWriter, FailsOnInvalidUtf8AndNonFiniteNumbers) {
    // Each answer holds a malformed byte sequence in a value or key, or a NaN or infinite double
    // or float; the writer must return nullopt instead of partial text.
    const std::vector<Answer> bad = {
        {{"s", std::string("a\xFF")}},
        {{"\xC3", std::string("a")}},
        {{"n", std::nan("")}},
        {{"n", -std::numeric_limits<double>::infinity()}},
        {{"f", std::numeric_limits<float>::infinity()}},
    };
    for (const Answer& answer : bad) EXPECT_EQ(write_json_sorted(answer), std::nullopt);
}

TEST(SongIdCut, CountsUserPerceivedCharacters) {
    const std::string acute = "e\xCC\x81";  // e + combining acute
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"  // man ZWJ woman
        "\xE2\x80\x8D\xF0\x9F\x91\xA7";                 // ZWJ girl
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    const std::string hangul = "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8";  // L V T jamo
    const std::string thumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";       // with skin tone
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // Cases cover each cluster kind at the limit plus one, text under the limit, 200 two-byte
    // characters that stay whole under a limit of 300 (the limit counts characters, not bytes),
    // mid-string cuts that keep a mark with its base, and malformed bytes that count one each and
    // pass unchanged.
    const std::vector<Case> cases = {
        {"", 300, ""},
        {"short", 300, "short"},
        {std::string(300, 'a'), 300, std::string(300, 'a')},
        {std::string(301, 'a'), 300, std::string(300, 'a')},
        {repeat(acute, 301), 300, repeat(acute, 300)},
        {repeat(family, 301), 300, repeat(family, 300)},
        {repeat(flag, 301), 300, repeat(flag, 300)},
        {repeat("\r\n", 301), 300, repeat("\r\n", 300)},
        {repeat(hangul, 301), 300, repeat(hangul, 300)},
        {repeat("\xC3\xA9", 200), 300, repeat("\xC3\xA9", 200)},
        {"ab" + acute + "c", 3, "ab" + acute},
        {thumb + "x", 1, thumb},
        {std::string("a\xFF") + "b", 300, std::string("a\xFF") + "b"},
        {repeat("\xFF", 301), 300, repeat("\xFF", 300)},
    };
    for (const Case& c : cases) {
        // The failure message shows at most the first 40 bytes of the input.
        EXPECT_EQ(cut_characters(c.text, c.limit), c.expected) << c.text.substr(0, 40);
    }
}

struct FormatCase {
    const char* name;
    int format;
    int channels;
    int rate;
};

TEST(SongIdAudio, DecodesWholeFiles) {
    // Each format is written with 3000 frames; the file must report the written rate, channel
    // count and length.
    const std::vector<FormatCase> cases = {
        {"wav16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16000},
        {"wavf", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100},
        {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 22050},
        {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 48000},
        {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 16000},
    };
    tools_test::TempDir dir;
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        tools_test::write_tone(path, c.format, c.channels, c.rate, 3000);
        OpenResult opened = open_audio(path);
        // A failed open prints the error's description.
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<AudioFile>>(opened))
            << std::get<ErrorInfo>(opened).localized_description;
        AudioFile& file = *std::get<std::unique_ptr<AudioFile>>(opened);
        EXPECT_EQ(file.processing_format().sample_rate, c.rate);
        EXPECT_EQ(file.processing_format().channels, static_cast<std::uint32_t>(c.channels));
        ASSERT_EQ(file.length(), 3000);
        auto buffer = make_pcm_buffer(file.processing_format(), 3000);
        ASSERT_NE(buffer, nullptr);
        // Reading twice starts from the beginning both times.
        for (int pass = 0; pass < 2; ++pass) {
            // nullopt means the read succeeded and filled the whole buffer.
            EXPECT_EQ(file.read_into(*buffer), std::nullopt);
            EXPECT_EQ(static_cast<LinuxPcmBuffer&>(*buffer).frame_length(), 3000u);
        }
    }
}

TEST(SongIdAudio, FloatSamplesArriveUnchanged) {
    tools_test::TempDir dir;
    const std::string path = dir.file("f.wav");
    tools_test::write_tone(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 8000, 100);
    OpenResult opened = open_audio(path);
    AudioFile& file = *std::get<std::unique_ptr<AudioFile>>(opened);
    auto buffer = make_pcm_buffer(file.processing_format(), 100);
    ASSERT_EQ(file.read_into(*buffer), std::nullopt);
    const float* samples = static_cast<LinuxPcmBuffer&>(*buffer).samples();
    for (int i = 0; i < 100; ++i) {
        // Exact equality: float WAV must return the very values write_tone computed, interleaved
        // by channel.
        EXPECT_EQ(samples[2 * i], 0.25f * static_cast<float>(std::sin(0.05 * i)));
        EXPECT_EQ(samples[2 * i + 1], 0.25f * static_cast<float>(std::sin(0.05 * i * 2)));
    }
}

TEST(SongIdAudio, ReadRefusesForeignOrMismatchedBuffers) {
    tools_test::TempDir dir;
    const std::string path = dir.file("t.wav");
    tools_test::write_tone(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 10);
    OpenResult opened = open_audio(path);
    AudioFile& file = *std::get<std::unique_ptr<AudioFile>>(opened);
    struct Foreign : PcmBuffer {
        std::uint32_t frame_capacity() const override { return 10; }
    } foreign;
    // A buffer not made by make_pcm_buffer is refused, and so is one whose channel count differs
    // from the file's.
    EXPECT_NE(file.read_into(foreign), std::nullopt);
    auto stereo = make_pcm_buffer({8000, 2}, 10);
    EXPECT_NE(file.read_into(*stereo), std::nullopt);
}

TEST(SongIdAudio, OpenErrorsCarryADescription) {
    tools_test::TempDir dir;
    tools_test::write_bytes(dir.file("empty"), "");
    tools_test::write_bytes(dir.file("text"), "this is not audio at all, only some words\n");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // System error texts are expected for the missing path, the folder and the fifo, and
    // libsndfile's own text for files it cannot parse.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir.file("missing.wav"), "No such file or directory"},
        {dir.path(), "Is a directory"},
        {dir.file("fifo"), "Not a regular file"},
        {dir.file("empty"), tools_test::sndfile_open_error(dir.file("empty"))},
        {dir.file("text"), tools_test::sndfile_open_error(dir.file("text"))},
    };
    for (const auto& [path, text] : cases) {
        OpenResult opened = open_audio(path);
        ASSERT_TRUE(std::holds_alternative<ErrorInfo>(opened)) << path;
        // Checks that libsndfile really refused the file, so the comparison below is not between
        // two empty strings.
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(std::get<ErrorInfo>(opened).localized_description, text) << path;
    }
}

TEST(SongIdAudio, BuffersBeyondMemoryCannotBeHeld) {
    // Zero channels, or a frame count whose sample total cannot be held, gives nullptr, while zero
    // frames is allowed and yields an empty buffer.
    EXPECT_EQ(make_pcm_buffer({44100, 0}, 10), nullptr);
    EXPECT_EQ(make_pcm_buffer({44100, 1024}, std::numeric_limits<std::uint32_t>::max()), nullptr);
    auto empty = make_pcm_buffer({44100, 2}, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->frame_capacity(), 0u);
}

// Counts the delivered matches and keeps every delivered error; errors sit behind a mutex and
// matches is atomic so the test thread reads them consistently.
class RecordingDelegate : public SessionDelegate {
public:
    void did_find_match(const Match&) override { ++matches; }
    void did_not_find_match(const std::optional<ErrorInfo>& e) override {
        std::lock_guard lock(mutex);
        errors.push_back(e);
    }
    std::mutex mutex;
    std::atomic<int> matches = 0;
    std::vector<std::optional<ErrorInfo>> errors;
};

// The unavailable service is reported with a fixed debug entry, a fixed description and code 0.
void expect_missing_service(const ErrorInfo& error) {
    const auto* debug = std::get_if<std::string>(&error.debug_entry);
    ASSERT_NE(debug, nullptr);
    EXPECT_EQ(*debug, "ShazamKit App Service is not available on this platform");
    EXPECT_EQ(error.localized_description, "The song-recognition service is not available.");
    EXPECT_EQ(error.code, 0);
}

TEST(SongIdService, AwaitedResultIsTheMissingServiceError) {
    LinuxPlatform platform;
    EXPECT_FALSE(platform.has_async_match());
    auto session = platform.make_session();
    // Without asynchronous matching, result_from hands back the error at once.
    Outcome outcome = session->result_from(Signature{});
    ASSERT_TRUE(std::holds_alternative<ErrorInfo>(outcome));
    expect_missing_service(std::get<ErrorInfo>(outcome));
}

TEST(SongIdService, DelegateHearsOnceAndTheLoopWakes) {
    LinuxPlatform platform;
    auto delegate = std::make_shared<RecordingDelegate>();
    {
        auto session = platform.make_session();
        session->set_delegate(delegate);
        session->match_signature(std::make_shared<Signature>());
        // A generous limit; the loop returns early once the delivery wakes it.
        const auto limit = platform.now() + 60s;
        platform.run_main_loop_until(limit);
        // Woken by the delivery, not by the limit.
        EXPECT_LT(platform.now(), limit);
        std::lock_guard lock(delegate->mutex);
        ASSERT_EQ(delegate->errors.size(), 1u);
        ASSERT_TRUE(delegate->errors[0].has_value());
        expect_missing_service(*delegate->errors[0]);
    }
    EXPECT_EQ(delegate->errors.size(), 1u);
    EXPECT_EQ(delegate->matches, 0);
}

TEST(SongIdService, TasksRunElsewhereAndWakeTheLoop) {
    LinuxPlatform platform;
    std::atomic<bool> ran = false;
    const auto main_thread = std::this_thread::get_id();
    std::atomic<bool> elsewhere = false;
    platform.start_task([&] {
        elsewhere = std::this_thread::get_id() != main_thread;
        ran = true;
    });
    const auto limit = platform.now() + 60s;
    while (!ran && platform.now() < limit) platform.run_main_loop_until(limit);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(elsewhere);
}

TEST(SongIdService, SignatureAcceptsTheDecodedBuffer) {
    LinuxPlatform platform;
    auto generator = platform.make_signature_generator();
    // Sixteen frames of 16 kHz mono are enough for the generator to accept the buffer and give
    // back a signature.
    auto buffer = platform.make_pcm_buffer({16000, 1}, 16);
    EXPECT_EQ(generator->append(*buffer), std::nullopt);
    EXPECT_NE(generator->signature(), nullptr);
}

}  // namespace
}  // namespace quelo::song_id::linux_platform
