// A fresh folder per test under the build tree, removed when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace talvo::test {

class TempDir {
public:
    TempDir();  // named after the running test
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Path of a file inside the folder (not created).
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace talvo::test
