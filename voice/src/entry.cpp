#include "entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "batch.h"
#include "live.h"
#include "output.h"
#include "talvo.h"
#include "utf8.h"

namespace quelo {
namespace {

// Later reads and writes must never reach a closed standard descriptor (or a
// file opened in its place), so closed ones are opened on /dev/null.
void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened == -1)
            fatal_error(std::string("cannot open /dev/null: ") + std::strerror(errno));
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace

std::string version_text() {
    return "quelo-voice 0.1.0 (talvo.core " + repair_utf8(talvo_version()) + ")\n";
}

std::optional<std::string> find_option(std::span<const std::string> args, std::string_view name) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != name) continue;
        if (i + 1 < args.size()) return args[i + 1];
        return std::nullopt;
    }
    return std::nullopt;
}

int voice_main(int argc, char** argv) {
    open_missing_standard_descriptors();
    // A write to a pipe whose reader has gone must fail, not kill the process.
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> all;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i] != nullptr ? argv[i] : "";
        if (!is_valid_utf8(arg))
            fatal_error("argument " + std::to_string(i) +
                        " is not valid UTF-8: " + repair_utf8(arg));
        all.push_back(std::move(arg));
    }

    for (const std::string& arg : all) {
        if (arg != "--version") continue;
        if (!write_all(STDOUT_FILENO, version_text())) fatal_error("failed printing to stdout");
        return 0;
    }

    // Replies get a private copy of stdout that no child process inherits;
    // stdout itself then goes to stderr, so nothing else reaches the host.
    const int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (protocol_fd == -1)
        fatal_error(std::string("failed to duplicate stdout: ") + std::strerror(errno));
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) == -1)
        fatal_error(std::string("failed to redirect stdout: ") + std::strerror(errno));
    talvo_log_set(nullptr, nullptr);

    const std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
    if (!args.empty() && args[0] == "transcribe") return run_batch(args, protocol_fd);
    return run_live(protocol_fd);
}

}  // namespace quelo
