/*
 * Implements the song-id Platform on Linux. open_audio admits only regular files and hands them to
 * libsndfile, and the resulting LinuxAudioFile reads interleaved floats into a LinuxPcmBuffer made
 * by make_pcm_buffer. The signature generator only totals frames, and a session answers each match
 * with missing_service_error, delivered to its delegate on a thread of its own. start_task runs
 * work on threads that the platform's destructor joins; each task and each delivery ends by
 * bumping the counter that run_main_loop_until waits on. JSON goes through nlohmann::json, and
 * character cutting goes through an ICU break iterator with a code-point fallback.
 */
#include "linux_platform.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>

namespace quelo::song_id::linux_platform {

namespace {

// Only the description is set; the debug entry stays empty and the code stays 0.
ErrorInfo error_from_text(std::string text) {
    ErrorInfo error;
    error.localized_description = std::move(text);
    return error;
}

std::string errno_text(int code) { return std::generic_category().message(code); }

// Owns both the descriptor and the libsndfile handle. The file is opened with SF_FALSE for
// closing, so the destructor closes the descriptor itself after sf_close.
class LinuxAudioFile : public AudioFile {
public:
    LinuxAudioFile(int fd, SNDFILE* file, const SF_INFO& info)
        : fd_(fd), file_(file), info_(info) {}
    ~LinuxAudioFile() override {
        sf_close(file_);
        ::close(fd_);
    }
    LinuxAudioFile(const LinuxAudioFile&) = delete;
    LinuxAudioFile& operator=(const LinuxAudioFile&) = delete;

    AudioFormat processing_format() const override {
        return {static_cast<double>(info_.samplerate), static_cast<std::uint32_t>(info_.channels)};
    }
    std::int64_t length() const override { return info_.frames; }

    // Only a LinuxPcmBuffer with the file's channel count is accepted. Seeking back first makes
    // each call read from the start. The loop takes frames until the buffer is full or libsndfile
    // returns none, because one call may return fewer frames than asked. A 1000-frame buffer on a
    // 600-frame file ends with a frame length of 600.
    std::optional<ErrorInfo> read_into(PcmBuffer& buffer) override {
        auto* pcm = dynamic_cast<LinuxPcmBuffer*>(&buffer);
        if (!pcm || pcm->format().channels != static_cast<std::uint32_t>(info_.channels)) {
            return error_from_text("The buffer does not match the file's format.");
        }
        if (info_.seekable && sf_seek(file_, 0, SEEK_SET) < 0) {
            return error_from_text(sf_strerror(file_));
        }
        const std::uint32_t capacity = pcm->frame_capacity();
        std::uint64_t done = 0;
        while (done < capacity) {
            // Samples are interleaved, so frame `done` begins done * channels floats into the
            // buffer.
            float* at = pcm->samples() + done * static_cast<std::uint64_t>(info_.channels);
            const sf_count_t got = sf_readf_float(file_, at, capacity - done);
            if (got <= 0) break;
            done += static_cast<std::uint64_t>(got);
        }
        if (sf_error(file_) != SF_ERR_NO_ERROR) return error_from_text(sf_strerror(file_));
        // done never exceeds the 32-bit capacity, so the cast keeps its value.
        pcm->set_frame_length(static_cast<std::uint32_t>(done));
        return std::nullopt;
    }

private:
    int fd_;
    SNDFILE* file_;
    SF_INFO info_;
};

class LinuxSignature : public Signature {
public:
    explicit LinuxSignature(std::uint64_t frames) : frames_(frames) {}
    std::uint64_t frames() const { return frames_; }

private:
    std::uint64_t frames_;
};

// Without a recognition service there is no signature to compute; the
// generator only keeps how much audio it was given.
class LinuxSignatureGenerator : public SignatureGenerator {
public:
    std::optional<ErrorInfo> append(const PcmBuffer& buffer) override {
        const auto* pcm = dynamic_cast<const LinuxPcmBuffer*>(&buffer);
        if (!pcm) return error_from_text("The buffer is not one of this platform's buffers.");
        // Counts the buffer's valid frames, not its capacity.
        frames_ += pcm->frame_length();
        return std::nullopt;
    }
    std::shared_ptr<const Signature> signature() override {
        // The signature holds the count at this call; later appends do not change it.
        return std::make_shared<LinuxSignature>(frames_);
    }

private:
    std::uint64_t frames_ = 0;
};

class LinuxSession : public MatchSession {
public:
    explicit LinuxSession(LinuxPlatform& platform) : platform_(platform) {}
    ~LinuxSession() override {
        if (delivery_.joinable()) delivery_.join();
    }
    LinuxSession(const LinuxSession&) = delete;
    LinuxSession& operator=(const LinuxSession&) = delete;

    // The awaited form answers at once with the same error.
    Outcome result_from(const Signature&) override { return missing_service_error(); }

    void set_delegate(std::shared_ptr<SessionDelegate> delegate) override {
        delegate_ = std::move(delegate);
    }

    // The outcome arrives on a thread of its own, as the service's would.
    void match_signature(std::shared_ptr<const Signature>) override {
        // Assigning to a joinable std::thread calls std::terminate, so the previous delivery is
        // joined first. The destructor joins the last one, so no delivery outlives the session it
        // captures.
        if (delivery_.joinable()) delivery_.join();
        // The delegate is copied now, so a later set_delegate does not change who hears this
        // answer.
        delivery_ = std::thread([this, delegate = delegate_] {
            if (delegate) {
                try {
                    delegate->did_not_find_match(missing_service_error());
                } catch (...) {
                    // No answer then: the tool reports its timeout.
                }
            }
            // The main loop is woken even when there is no delegate or the delegate threw.
            platform_.wake_main_loop();
        });
    }

private:
    LinuxPlatform& platform_;
    std::shared_ptr<SessionDelegate> delegate_;
    std::thread delivery_;
};

// Flags any non-finite float or double through `finite`. Floats are widened to double, and the
// other alternatives pass to nlohmann::json unchanged, nullptr becoming null.
nlohmann::json to_json(const Value& value, bool& finite) {
    return std::visit(
        [&finite](const auto& v) -> nlohmann::json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
                if (!std::isfinite(v)) finite = false;
                return static_cast<double>(v);
            } else {
                return v;
            }
        },
        value);
}

// Counts lead bytes, those not of the form 10xxxxxx, and cuts before the one that would be number
// limit + 1. For "éa" (C3 A9 61) with limit 1, the lead byte at index 2 is the second, so the
// first two bytes come back; limit 0 gives an empty string.
std::string cut_code_points(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts && count++ == limit) return text.substr(0, i);
    }
    return text;
}

}  // namespace

ErrorInfo missing_service_error() {
    ErrorInfo error;
    error.localized_description = "The song-recognition service is not available.";
    error.debug_entry = std::string("ShazamKit App Service is not available on this platform");
    error.code = 0;
    return error;
}

// nlohmann::json's default object keeps keys in a std::map, so dump() writes them in ascending
// byte order, and compactly since no indent is given. It would write a non-finite number as null,
// hence the flag is checked first; it throws on invalid UTF-8 in a string.
std::optional<std::string> write_json_sorted(const Answer& answer) {
    nlohmann::json object = nlohmann::json::object();
    bool finite = true;
    for (const auto& [key, value] : answer) object[key] = to_json(value, finite);
    if (!finite) return std::nullopt;
    try {
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // invalid UTF-8
    }
}

std::string cut_characters(const std::string& text, std::size_t limit) {
    // Every character takes at least one byte.
    if (text.size() <= limit) return text;
    // Break positions are 32-bit; nothing near that size is ever a detail text.
    const auto size = static_cast<std::int64_t>(
        std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max()));
    UErrorCode status = U_ZERO_ERROR;
    // These are grapheme-cluster breaks for the root locale; if ICU cannot set them up, code
    // points stand in for clusters.
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::LocalUTextPointer utext(utext_openUTF8(nullptr, text.data(), size, &status));
    if (U_SUCCESS(status)) it->setText(utext.getAlias(), status);
    if (U_FAILURE(status)) return cut_code_points(text, limit);
    // Each next() moves past one cluster, and running out before `limit` steps means the text has
    // fewer clusters and is returned whole. With limit 1, an e with a combining acute written
    // twice (6 bytes) stops at break 3, returning the first e and its accent.
    std::int32_t end = it->first();
    for (std::size_t n = 0; n < limit; ++n) {
        const std::int32_t next = it->next();
        if (next == icu::BreakIterator::DONE) return text;
        end = next;
    }
    return text.substr(0, static_cast<std::size_t>(end));
}

OpenResult open_audio(const std::string& path) {
    // Non-blocking, so that opening a FIFO cannot wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Every failure path from here on closes the descriptor before returning.
    if (fd < 0) return error_from_text(errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        return error_from_text(errno_text(code));
    }
    // Only regular files go on; a directory is reported with the EISDIR text.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return error_from_text(S_ISDIR(st.st_mode) ? errno_text(EISDIR) : "Not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // With O_NONBLOCK cleared, libsndfile's reads block as on any file, and SF_FALSE leaves the
    // descriptor for LinuxAudioFile to close.
    SF_INFO info{};
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (!file) {
        // sf_strerror(nullptr) describes the last failed open; the text is copied before the
        // descriptor is closed.
        std::string text = sf_strerror(nullptr);
        ::close(fd);
        return error_from_text(std::move(text));
    }
    // A header with no channels or no sample rate is refused here, so later frame arithmetic
    // always has at least one channel.
    if (info.channels <= 0 || info.samplerate <= 0) {
        sf_close(file);
        ::close(fd);
        return error_from_text("The file holds no audio channels.");
    }
    return std::make_unique<LinuxAudioFile>(fd, file, info);
}

// capacity and channels are both 32-bit, so their product fits the 64-bit count. The memory check
// allows physical pages / 4 * page size floats, so 2097152 pages of 4096 bytes allow 2147483648
// floats. The size_t check matters where size_t is 32-bit, and nothrow new turns a failed
// allocation into a null return.
std::unique_ptr<PcmBuffer> make_pcm_buffer(const AudioFormat& format, std::uint32_t capacity) {
    if (format.channels == 0) return nullptr;
    const std::uint64_t samples = std::uint64_t{capacity} * format.channels;
    // Refuse what this machine's memory could never hold rather than over-commit it.
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0 &&
        samples > static_cast<std::uint64_t>(pages) / sizeof(float) *
                      static_cast<std::uint64_t>(page_size)) {
        return nullptr;
    }
    if (samples > std::numeric_limits<std::size_t>::max() / sizeof(float)) return nullptr;
    std::unique_ptr<float[]> data(new (std::nothrow) float[samples]);
    if (!data) return nullptr;
    return std::make_unique<LinuxPcmBuffer>(format, capacity, std::move(data));
}

LinuxPlatform::~LinuxPlatform() {
    // The task threads capture the platform, so each must finish before it is gone.
    for (std::thread& task : tasks_) task.join();
}

OpenResult LinuxPlatform::open_audio(const std::string& path) {
    return linux_platform::open_audio(path);
}

std::unique_ptr<PcmBuffer> LinuxPlatform::make_pcm_buffer(const AudioFormat& format,
                                                          std::uint32_t capacity) {
    return linux_platform::make_pcm_buffer(format, capacity);
}

std::unique_ptr<SignatureGenerator> LinuxPlatform::make_signature_generator() {
    return std::make_unique<LinuxSignatureGenerator>();
}

std::shared_ptr<MatchSession> LinuxPlatform::make_session() {
    return std::make_shared<LinuxSession>(*this);
}

void LinuxPlatform::start_task(std::function<void()> work) {
    // tasks_mutex_ guards the thread list when tasks are started from several threads. Each task
    // gets its own thread; an exception from the work is swallowed, and the main loop is woken
    // either way.
    std::lock_guard lock(tasks_mutex_);
    tasks_.emplace_back([this, work = std::move(work)] {
        try {
            work();
        } catch (...) {
            // No answer then: the tool reports its timeout.
        }
        wake_main_loop();
    });
}

void LinuxPlatform::run_main_loop_until(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    // Returns at the deadline or as soon as any wake is pending. Wakes sent before the call count
    // too, and one return consumes all pending ones.
    wake_.wait_until(lock, until, [this] { return pending_wakes_ > 0; });
    pending_wakes_ = 0;
}

void LinuxPlatform::wake_main_loop() {
    {
        // The counter changes under the mutex so the waiter's predicate cannot miss it; notifying
        // after unlocking lets the waiter take the lock at once.
        std::lock_guard lock(mutex_);
        ++pending_wakes_;
    }
    wake_.notify_all();
}

std::optional<std::string> LinuxPlatform::write_json_sorted(const Answer& answer) {
    return linux_platform::write_json_sorted(answer);
}

std::string LinuxPlatform::cut_characters(const std::string& text, std::size_t limit) {
    return linux_platform::cut_characters(text, limit);
}

void LinuxPlatform::write_stdout(std::string_view bytes) {
    // write() may take fewer bytes than given, so the rest is retried, as is a call interrupted by
    // a signal; any other failure drops whatever is left.
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nobody to tell: the exit status stays 0
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// _exit runs no destructors, the platform's included, so task threads are not joined; output
// already went straight through write(), so nothing is left buffered.
void LinuxPlatform::exit_process(int status) { ::_exit(status); }

}  // namespace quelo::song_id::linux_platform
