// Checks shared by the process tests of the fake-engine and real-engine programs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace voice_test {

struct Outcome {
    int status;
    std::string out, err;
};

// Runs the program with `input` on standard input, then end of input.
inline Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input = "", const SpawnOptions& options = {}) {
    ChildProcess child(program, args, options);
    if (!input.empty()) child.send(input);
    child.close_stdin();
    const int status = child.wait();
    return {status, child.out(), child.err()};
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::string link_of(pid_t pid, int fd) {
    char buf[256];
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

inline unsigned long fd_flags(pid_t pid, int fd) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    for (std::string key; in >> key;) {
        std::string value;
        in >> value;
        if (key == "flags:") return std::stoul(value, nullptr, 8);
    }
    return 0;
}

// The version flag wins wherever it stands, before anything else happens.
inline void expect_version_banner(const std::string& program, const std::string& banner) {
    const std::vector<std::vector<std::string>> cases = {
        {"--version"},
        {"--version", "transcribe"},
        {"transcribe", "--model", "m", "--vad", "v", "--version"},
        {"live", "--version", "x"},
    };
    for (const auto& args : cases) {
        const Outcome o = run_program(program, args);
        EXPECT_EQ(o.status, 0) << args.back();
        EXPECT_EQ(o.out, banner);
        EXPECT_EQ(o.err, "");
    }
    SpawnOptions as_argv0;
    as_argv0.argv0 = "--version";
    const Outcome o = run_program(program, {}, "", as_argv0);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, banner);
}

// Replies on a private close-on-exec copy of stdout; stdout itself is stderr.
inline void expect_stream_split(const std::string& program) {
    ChildProcess child(program, {});
    child.send("42\n");
    ASSERT_TRUE(child.read_line());  // the split has happened once a reply arrived
    const pid_t pid = child.pid();
    EXPECT_NE(fd_flags(pid, 3) & 02000000, 0u) << "protocol descriptor lacks O_CLOEXEC";
    EXPECT_EQ(link_of(pid, 1), link_of(pid, 2));
    EXPECT_NE(link_of(pid, 3), link_of(pid, 1));
    EXPECT_EQ(link_of(pid, 3).rfind("pipe:", 0), 0u);
    child.close_stdin();
    EXPECT_EQ(child.wait(), 0);
}

// The host closing its end of the reply pipe ends the program with 0.
inline void expect_exit_on_closed_reply_pipe(const std::string& program) {
    ChildProcess child(program, {});
    child.close_stdout();
    child.send("42\n");  // stdin stays open: only the failed write can end it
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.err(),
              "quelo-voice: Bad message: invalid type: integer `42`, expected internally tagged "
              "enum Op at line 1 column 2\n");
}

inline void expect_fatal_on_bad_argument(const std::string& program) {
    const Outcome o = run_program(program, {"\xff"});
    EXPECT_EQ(o.status, 101);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("quelo-voice: ", 0), 0u) << o.err;
}

inline void expect_batch_usage_errors(const std::string& program) {
    const std::vector<std::vector<std::string>> cases = {
        {"transcribe"},
        {"transcribe", "--model", "m"},
        {"transcribe", "--vad", "v"},
        {"transcribe", "--model", "m", "--vad"},
    };
    for (const auto& args : cases) {
        const Outcome o = run_program(program, args);
        EXPECT_EQ(o.status, 1) << args.size();
        EXPECT_EQ(o.out, "{\"error\":\"transcribe needs --model and --vad\"}\n");
        EXPECT_EQ(o.err, "");
    }
}

}  // namespace voice_test
