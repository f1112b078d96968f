/*
 * Each TempDir makes an empty folder under TALVO_TEST_TMP_ROOT, named after the running test, and
 * removes it with its contents on destruction.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

namespace talvo::test {

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::string name = "tmp";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        name = std::string(info->test_suite_name()) + "." + info->name();
        // Parameterised test names contain '/', which would otherwise create subfolders.
        for (char& c : name)
            if (c == '/') c = '_';
    }
    name += '.';
    name += std::to_string(::getpid());
    name += '.';
    name += std::to_string(counter++);
    path_ = std::filesystem::path(TALVO_TEST_TMP_ROOT) / name;
    // The pid and the counter keep names apart across processes and objects. Removing first clears
    // anything left over from an earlier run.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace talvo::test
