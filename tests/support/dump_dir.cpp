/*
 * Runs a gtest global environment that creates a temporary folder, points TALVO_DUMP_DIR at it or
 * at a subfolder of it, and calls dump_enabled once with stderr captured, so each later dump in
 * the process lands there. The accessors and read_dump read the globals that SetUp fills, and
 * TearDown deletes the folder after all tests.
 */
#include "support/dump_dir.h"

#include <cstdlib>
#include <fstream>
#include <memory>

#include "dump.h"

namespace talvo::test {
namespace {

// Process-wide state filled by SetUp; it stays empty and null until the environment runs.
std::unique_ptr<TempDir> g_dir;
std::filesystem::path g_dump_path;
std::string g_enable_output;

class DumpDirEnvironment : public testing::Environment {
public:
    explicit DumpDirEnvironment(std::string subdir) : subdir_(std::move(subdir)) {}
    void SetUp() override {
        g_dir = std::make_unique<TempDir>();
        g_dump_path = subdir_.empty() ? g_dir->path() : g_dir->path() / subdir_;
        std::filesystem::create_directories(g_dump_path);
        ::setenv("TALVO_DUMP_DIR", g_dump_path.c_str(), 1);
        // dump_enabled is called here, inside the capture, so its one-time output is kept for
        // dump_enable_output and does not appear inside some test.
        testing::internal::CaptureStderr();
        dump_enabled();
        g_enable_output = testing::internal::GetCapturedStderr();
    }
    void TearDown() override { g_dir.reset(); }

private:
    std::string subdir_;
};

}  // namespace

testing::Environment* enable_dumps(const std::string& subdir) {
    return testing::AddGlobalTestEnvironment(new DumpDirEnvironment(subdir));
}

const TempDir& dump_temp_dir() { return *g_dir; }
std::filesystem::path dump_path() { return g_dump_path; }
const std::string& dump_enable_output() { return g_enable_output; }

std::vector<float> read_dump(const std::string& name) {
    const std::filesystem::path p = g_dump_path / (name + ".f32");
    std::vector<float> v;
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(p, ec);
    // A missing or unreadable file gives an empty vector.
    if (ec) return v;
    // Trailing bytes that do not fill a float are dropped: a 10-byte file gives 2 floats.
    v.resize(static_cast<size_t>(bytes) / sizeof(float));
    std::ifstream in(p, std::ios::binary);
    in.read(reinterpret_cast<char*>(v.data()),
            static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

}  // namespace talvo::test
