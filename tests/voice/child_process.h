// Runs a program with three pipes; every read has a deadline and a child that
// outlives its test is killed by its own pid. The deadline only catches hangs:
// on a loaded (or sanitizer-built) machine a healthy child may take long.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voice_test {

struct SpawnOptions {
    std::vector<std::pair<std::string, std::string>> env;  // added or replaced
    std::vector<int> close_in_child;                       // e.g. 0, 1 or 2
    std::optional<std::string> argv0;                      // defaults to the program path
    int max_cpus = 0;  // above 0: the child may run on at most this many of our CPUs
};

class ChildProcess {
public:
    static constexpr int kTimeoutMs = 240000;

    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const SpawnOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    void send(std::string_view bytes);
    void close_stdin();
    // Closes our reading end of the child's standard output.
    void close_stdout();

    // Next line of standard output (without "\n"); none on end of file or timeout.
    std::optional<std::string> read_line();
    std::optional<std::string> read_stderr_line();

    // Waits for the exit (killing the child after the timeout); returns the
    // exit status, or 128 + signal. Everything still unread is collected.
    int wait();
    const std::string& out() const { return out_; }  // unread standard output
    const std::string& err() const { return err_; }  // unread standard error

private:
    // Reads whatever is available; false when nothing came before the timeout.
    bool pump(int timeout_ms);
    std::optional<std::string> take_line(std::string& buffer, int& fd);

    pid_t pid_ = -1;
    int in_ = -1, out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    std::optional<int> status_;
};

}  // namespace voice_test
