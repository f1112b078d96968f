/*
 * Linux implementation of the sound-tags platform. `make_analyzer` opens the path with POSIX
 * calls, refuses anything that is not a regular file, then gives the descriptor to libsndfile; the
 * analyzer it returns owns both the descriptor and the handle. With no classifier here, both
 * `make_classify_request` and `add_request` return `missing_classifier_error`, so a run fails
 * before any analysis. JSON comes from nlohmann/json, and both output streams go through a loop
 * that writes until every byte is out.
 */
#include "linux_platform.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

namespace quelo::sound_tags::linux_platform {

namespace {

// The generic category gives the standard text for an errno value.
std::string errno_text(int code) { return std::generic_category().message(code); }

// Holds the opened file. With no classifier on this platform no request can
// be attached, so an analysis produces no results.
class LinuxFileAnalyzer : public FileAnalyzer {
public:
    LinuxFileAnalyzer(int fd, SNDFILE* file) : fd_(fd), file_(file) {}
    // The libsndfile handle is closed before the descriptor it reads from.
    ~LinuxFileAnalyzer() override {
        sf_close(file_);
        ::close(fd_);
    }
    LinuxFileAnalyzer(const LinuxFileAnalyzer&) = delete;
    LinuxFileAnalyzer& operator=(const LinuxFileAnalyzer&) = delete;

    // Fails for every request, whatever is passed.
    std::optional<Error> add_request(std::shared_ptr<ClassifyRequest>,
                                     std::shared_ptr<ResultsObserver>) override {
        return missing_classifier_error();
    }
    void analyze() override {}

private:
    int fd_;
    SNDFILE* file_;
};

// Retries interrupted writes and continues after short ones, advancing past the bytes written; a
// write of zero bytes is reported as EIO rather than looping forever. Empty input returns no error
// without calling write.
std::optional<Error> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error{errno_text(errno)};
        if (n == 0) return Error{errno_text(EIO)};
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

}  // namespace

Error missing_classifier_error() {
    return Error{
        "The built-in sound classifier (SoundAnalysis) is not available on this platform."};
}

std::variant<std::string, Error> write_json(const Output& output) {
    nlohmann::json tags = nlohmann::json::array();
    for (const Tag& tag : output.tags) {
        // JSON has no form for NaN or infinity, so such a score is refused before building the
        // object.
        if (!std::isfinite(tag.score)) {
            return Error{"cannot write JSON: a score is not a finite number"};
        }
        tags.push_back({{"label", tag.label}, {"score", tag.score}});
    }
    const nlohmann::json object = {{"tags", std::move(tags)}, {"windows", output.windows}};
    // dump throws on a label that is not valid UTF-8; the exception becomes the returned error.
    try {
        return object.dump();
    } catch (const nlohmann::json::exception& e) {
        return Error{std::string("cannot write JSON: ") + e.what()};
    }
}

std::variant<std::unique_ptr<FileAnalyzer>, Error> make_analyzer(const std::string& path) {
    // Non-blocking, so that opening a FIFO cannot wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Error{errno_text(errno)};
    // fstat on the open descriptor, so the checks concern the same file that is later read.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved first because close may change it.
        const int code = errno;
        ::close(fd);
        return Error{errno_text(code)};
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        // A directory gets the system's EISDIR text; other kinds get a fixed message.
        return Error{S_ISDIR(st.st_mode) ? errno_text(EISDIR) : "Not a regular file"};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    SF_INFO info{};
    // SF_FALSE leaves the descriptor open when libsndfile closes, which is why the analyzer closes
    // it separately.
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (!file) {
        // The error text is taken before close, from libsndfile's last open failure.
        Error error{sf_strerror(nullptr)};
        ::close(fd);
        return error;
    }
    return std::make_unique<LinuxFileAnalyzer>(fd, file);
}

std::variant<std::unique_ptr<FileAnalyzer>, Error> LinuxPlatform::make_analyzer(
    const std::string& path) {
    return linux_platform::make_analyzer(path);
}

std::variant<std::shared_ptr<ClassifyRequest>, Error> LinuxPlatform::make_classify_request() {
    return missing_classifier_error();
}

std::variant<std::string, Error> LinuxPlatform::write_json(const Output& output) {
    return linux_platform::write_json(output);
}

std::optional<Error> LinuxPlatform::write_stdout(std::string_view bytes) {
    return write_all(STDOUT_FILENO, bytes);
}

std::optional<Error> LinuxPlatform::write_stderr(std::string_view bytes) {
    return write_all(STDERR_FILENO, bytes);
}

}  // namespace quelo::sound_tags::linux_platform
