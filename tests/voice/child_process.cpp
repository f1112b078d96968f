/*
 * Starts a program with fork and execve, its standard input, output and error each on a pipe, then
 * lets a test feed input, read lines under a deadline and collect the exit status. The constructor
 * prepares argv, the environment and an optional CPU mask before forking, so the child only
 * redirects, closes and execs. send writes to the child's input; pump drains whatever both output
 * pipes hold into out_ and err_, take_line cuts lines from those buffers, and wait reaps the child
 * while still pumping. The destructor closes every pipe end and kills a child that wait never
 * reaped.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace voice_test {
namespace {

// O_CLOEXEC keeps the parent's pipe ends out of the exec'd program; the copies dup2 makes onto 0,
// 1 and 2 do not carry the flag and survive the exec.
void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// Resetting to -1 makes a second close harmless, and the other methods treat fd >= 0 as meaning
// still open.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const SpawnOptions& options) {
    // A child that has gone must show up as a failed write, not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    // Everything the child needs is prepared before fork.
    std::vector<std::string> argv_s{options.argv0.value_or(program)};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    // An inherited entry whose name matches an option is dropped, and the options are appended
    // afterwards, so each overridden name appears once; an entry without '=' is compared whole,
    // because find returns npos.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : options.env)
            if (entry.substr(0, entry.find('=')) == name) replaced = true;
        if (!replaced) env_s.emplace_back(entry);
    }
    for (const auto& [name, value] : options.env) env_s.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    bool confine = false;
    // Keeps the first max_cpus CPUs of our own mask and clears the rest: mask {0,1,2,3} with
    // max_cpus 2 leaves {0,1}. If the mask can't be read the child runs unconfined.
    if (options.max_cpus > 0 && ::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &cpus)) continue;
            if (kept < options.max_cpus)
                ++kept;
            else
                CPU_CLR(cpu, &cpus);
        }
        confine = true;
    }

    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // Only dup2, close, sched_setaffinity, execve and _exit run in the child, all on data built
    // before the fork.
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close_range(3, ~0u, 0);
        for (int fd : options.close_in_child) ::close(fd);
        if (confine) ::sched_setaffinity(0, sizeof cpus, &cpus);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
}

ChildProcess::~ChildProcess() {
    close_fd(in_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    // status_ is set only by wait, so a child that was never waited for is killed and reaped here.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void ChildProcess::send(std::string_view bytes) {
    // write may be partial, so the loop advances past what was written; EINTR is retried, and any
    // other failure (EPIPE, since SIGPIPE is ignored) stops sending quietly.
    while (!bytes.empty() && in_ >= 0) {
        const ssize_t n = ::write(in_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the child closed its input; the test sees what it did
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void ChildProcess::close_stdin() { close_fd(in_); }
void ChildProcess::close_stdout() { close_fd(out_fd_); }

// One read of at most 64 KiB per ready descriptor. A hangup also sets revents, so the read returns
// 0 and that pipe is closed, and later calls stop polling it.
bool ChildProcess::pump(int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return false;
    const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (ready <= 0) return false;
    for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        char buf[65536];
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        const bool is_out = fds[i].fd == out_fd_;
        if (got > 0) {
            (is_out ? out_ : err_).append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close_fd(is_out ? out_fd_ : err_fd_);
        }
    }
    return true;
}

// The deadline is fixed once per call. A line that is already buffered is returned even after end
// of file, while text after the last newline is never returned as a line; it stays in the buffer.
std::optional<std::string> ChildProcess::take_line(std::string& buffer, int& fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    for (;;) {
        if (const size_t lf = buffer.find('\n'); lf != std::string::npos) {
            std::string line = buffer.substr(0, lf);
            buffer.erase(0, lf + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (fd < 0 || left.count() <= 0) return std::nullopt;
        pump(static_cast<int>(left.count()));
    }
}

std::optional<std::string> ChildProcess::read_line() { return take_line(out_, out_fd_); }
std::optional<std::string> ChildProcess::read_stderr_line() { return take_line(err_, err_fd_); }

int ChildProcess::wait() {
    if (status_) return *status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    int raw = 0;
    for (;;) {
        // Draining the pipes on every pass lets a child that is blocked on a full pipe keep
        // running until it exits.
        pump(20);
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &raw, 0);
            break;
        }
    }
    // After the exit, output is collected until both pipes reach end of file or a full second
    // passes with nothing read.
    while (out_fd_ >= 0 || err_fd_ >= 0)
        if (!pump(1000)) break;
    // A child killed by SIGKILL (9) gives 128 + 9 = 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return *status_;
}

}  // namespace voice_test
