// The services quelo-song-id drives: audio decoding, the song-recognition
// service, JSON writing, text cutting, the clock, the main loop and the
// process's output. The tool's own logic sees nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quelo::song_id {

// A user-info entry under the debug-description key that is not a string.
struct NonStringEntry {};

// What the tool reads of a platform error object.
struct ErrorInfo {
    std::string localized_description;
    // The user-info entry under the debug-description key: absent, a string, or something else.
    std::variant<std::monostate, std::string, NonStringEntry> debug_entry;
    std::int64_t code = 0;
};

// One value of the answer object; nullptr_t is JSON null.
using Value = std::variant<std::nullptr_t, std::string, std::int64_t, double, float>;
// The answer object, keyed by its string keys.
using Answer = std::map<std::string, Value>;

struct AudioFormat {
    double sample_rate = 0;
    std::uint32_t channels = 0;
};

// A decoded-PCM buffer of one format with a fixed frame capacity.
class PcmBuffer {
public:
    virtual ~PcmBuffer() = default;
    virtual std::uint32_t frame_capacity() const = 0;
};

// An audio file opened for decoding.
class AudioFile {
public:
    virtual ~AudioFile() = default;
    virtual AudioFormat processing_format() const = 0;
    // Length in sample frames.
    virtual std::int64_t length() const = 0;
    // Reads from the start of the file into the buffer; an error on failure.
    virtual std::optional<ErrorInfo> read_into(PcmBuffer& buffer) = 0;
};

using OpenResult = std::variant<std::unique_ptr<AudioFile>, ErrorInfo>;

class Signature {
public:
    virtual ~Signature() = default;
};

class SignatureGenerator {
public:
    virtual ~SignatureGenerator() = default;
    // Appends the whole buffer, with no time stamp.
    virtual std::optional<ErrorInfo> append(const PcmBuffer& buffer) = 0;
    // The signature of all audio appended so far.
    virtual std::shared_ptr<const Signature> signature() = 0;
};

struct MediaItem {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> isrc;
    std::optional<std::string> apple_music_id;
    std::optional<std::string> shazam_id;
    double match_offset = 0;  // seconds into the song
    float frequency_skew = 0;
};

struct Match {
    std::vector<MediaItem> media_items;  // the service's order; may be empty
};

struct NoMatch {};

// The outcome of one awaited match request.
using Outcome = std::variant<Match, NoMatch, ErrorInfo>;

// Receives the outcome of a delegate-style match request, once, on a thread of
// the service's choosing.
class SessionDelegate {
public:
    virtual ~SessionDelegate() = default;
    virtual void did_find_match(const Match& match) = 0;
    virtual void did_not_find_match(const std::optional<ErrorInfo>& error) = 0;
};

class MatchSession {
public:
    virtual ~MatchSession() = default;
    // Awaits the outcome for one signature; called from an asynchronous task.
    virtual Outcome result_from(const Signature& signature) = 0;
    virtual void set_delegate(std::shared_ptr<SessionDelegate> delegate) = 0;
    // Starts a match whose outcome reaches the delegate later.
    virtual void match_signature(std::shared_ptr<const Signature> signature) = 0;
};

class Platform {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~Platform() = default;

    // Opens the file at a path (taken as a file URL, not checked beforehand).
    virtual OpenResult open_audio(const std::string& path) = 0;
    // A buffer of the format holding `capacity` frames, or null when none can be made.
    virtual std::unique_ptr<PcmBuffer> make_pcm_buffer(const AudioFormat& format,
                                                       std::uint32_t capacity) = 0;
    virtual std::unique_ptr<SignatureGenerator> make_signature_generator() = 0;
    virtual std::shared_ptr<MatchSession> make_session() = 0;
    // Whether the asynchronous match API exists (the system is new enough).
    virtual bool has_async_match() = 0;
    // Runs work as an asynchronous task on an executor of the platform's choice.
    virtual void start_task(std::function<void()> work) = 0;

    virtual Clock::time_point now() = 0;
    // Lets queued main-thread work run until the given time at the latest.
    virtual void run_main_loop_until(Clock::time_point until) = 0;

    // Compact JSON with keys in ascending order, or nothing on failure.
    virtual std::optional<std::string> write_json_sorted(const Answer& answer) = 0;
    // The first `limit` user-perceived characters of a text; shorter texts unchanged.
    virtual std::string cut_characters(const std::string& text, std::size_t limit) = 0;

    virtual void write_stdout(std::string_view bytes) = 0;
    // Ends the process at once, whatever else is still running.
    [[noreturn]] virtual void exit_process(int status) = 0;
};

}  // namespace quelo::song_id
