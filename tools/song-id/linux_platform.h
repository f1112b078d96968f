// quelo-song-id's platform on Linux: libsndfile decodes, nlohmann/json writes,
// ICU finds character boundaries. There is no song-recognition service here:
// every match request is answered with a service error that names it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform.h"

namespace quelo::song_id::linux_platform {

// Decoded samples, interleaved, `frame_length()` frames of them valid.
class LinuxPcmBuffer : public PcmBuffer {
public:
    LinuxPcmBuffer(AudioFormat format, std::uint32_t capacity, std::unique_ptr<float[]> samples)
        : format_(format), capacity_(capacity), samples_(std::move(samples)) {}

    std::uint32_t frame_capacity() const override { return capacity_; }
    const AudioFormat& format() const { return format_; }
    float* samples() { return samples_.get(); }
    const float* samples() const { return samples_.get(); }
    std::uint32_t frame_length() const { return length_; }
    void set_frame_length(std::uint32_t length) { length_ = length; }

private:
    AudioFormat format_;
    std::uint32_t capacity_;
    std::uint32_t length_ = 0;
    std::unique_ptr<float[]> samples_;
};

// The error every match request gets on this platform.
ErrorInfo missing_service_error();

// Compact JSON, keys in ascending byte order; nothing for invalid UTF-8 or a
// non-finite number.
std::optional<std::string> write_json_sorted(const Answer& answer);

// The first `limit` extended grapheme clusters of a UTF-8 text, never splitting
// one; a text of at most `limit` clusters comes back byte for byte.
std::string cut_characters(const std::string& text, std::size_t limit);

// Decodes through libsndfile; only regular files are opened, so a FIFO or a
// device cannot block the tool.
OpenResult open_audio(const std::string& path);

// Null when the buffer could not be held (larger than this machine's memory, or
// the allocation fails).
std::unique_ptr<PcmBuffer> make_pcm_buffer(const AudioFormat& format, std::uint32_t capacity);

class LinuxPlatform : public Platform {
public:
    LinuxPlatform() = default;
    // Joins the task threads; the program itself ends without waiting for them.
    ~LinuxPlatform() override;

    OpenResult open_audio(const std::string& path) override;
    std::unique_ptr<PcmBuffer> make_pcm_buffer(const AudioFormat& format,
                                               std::uint32_t capacity) override;
    std::unique_ptr<SignatureGenerator> make_signature_generator() override;
    std::shared_ptr<MatchSession> make_session() override;
    bool has_async_match() override { return false; }
    void start_task(std::function<void()> work) override;

    Clock::time_point now() override { return Clock::now(); }
    void run_main_loop_until(Clock::time_point until) override;

    std::optional<std::string> write_json_sorted(const Answer& answer) override;
    std::string cut_characters(const std::string& text, std::size_t limit) override;

    void write_stdout(std::string_view bytes) override;
    [[noreturn]] void exit_process(int status) override;

    // Lets a waiting main loop return early: work for the main thread is done.
    void wake_main_loop();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    int pending_wakes_ = 0;
    std::mutex tasks_mutex_;
    std::vector<std::thread> tasks_;
};

}  // namespace quelo::song_id::linux_platform
