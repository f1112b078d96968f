/*
 * Implements the tools' test helpers with POSIX calls and libsndfile. TempDir makes a unique
 * folder under TOOLS_TEST_TMP_ROOT with mkdtemp and removes it recursively on destruction,
 * ignoring errors. write_tone and sndfile_open_error go through libsndfile so tests can compare
 * against its own behaviour and messages. run_process spawns a program with stdin from /dev/null,
 * drains stdout and stderr through pipes with poll until both close or a minute passes with no
 * output, then reaps it and reports its exit code.
 */
#include "kit/tool_kit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace tools_test {

TempDir::TempDir() {
    std::filesystem::create_directories(TOOLS_TEST_TMP_ROOT);
    // mkdtemp replaces the trailing XXXXXX in place, so pattern becomes the created folder's path.
    std::string pattern = std::string(TOOLS_TEST_TMP_ROOT) + "/t-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_tone(const std::string& path, int sf_format, int channels, int rate, int frames) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = sf_format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // The assertion returns from write_tone only, so the calling test carries on after a failed
    // open.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> samples(static_cast<std::size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            samples[static_cast<std::size_t>(i) * channels + c] =
                0.25f * static_cast<float>(std::sin(0.05 * i * (c + 1)));
        }
    }
    EXPECT_EQ(sf_writef_float(file, samples.data(), frames), frames);
    sf_close(file);
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string sndfile_open_error(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file) {
        sf_close(file);
        return "";
    }
    // With a null handle sf_strerror reports the failure of the last sf_open; an empty result
    // means the file opened.
    return sf_strerror(nullptr);
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args) {
    ProcessResult result;
    int out[2], err[2];
    // O_CLOEXEC keeps pipe ends out of the child; the dup2 copies onto 1 and 2 lose the flag, so
    // the child holds only those.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> owned{program};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        ADD_FAILURE() << "cannot start " << program;
        return result;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    while (open_streams > 0) {
        // A generous guard so a hung program fails the test instead of the run.
        const int ready = ::poll(fds, 2, 60000);
        if (ready <= 0) {
            ADD_FAILURE() << program << " did not finish";
            ::kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (pollfd& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // waitpid runs even after a kill, so the child is always reaped; a signal death maps to -1.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace tools_test
