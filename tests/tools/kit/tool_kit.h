// Helpers for the tools' tests: temporary folders, audio files written with
// libsndfile, and running a program with its output captured.
#pragma once

#include <string>
#include <vector>

namespace tools_test {

// A fresh folder, removed with its contents at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes `frames` frames of a quiet tone in a libsndfile format (SF_FORMAT_*).
void write_tone(const std::string& path, int sf_format, int channels, int rate, int frames);

void write_bytes(const std::string& path, const std::string& bytes);

// The text libsndfile gives when it cannot open the file.
std::string sndfile_open_error(const std::string& path);

struct ProcessResult {
    std::string out;
    std::string err;
    int exit_status = -1;  // -1 when ended by a signal
};

// Runs a program with standard input from /dev/null and both outputs captured.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args);

}  // namespace tools_test
