// main() of the test executables that hold several test files.
//
// ctest starts every test in a process of its own, so the environment the
// engine reads once belongs to that one test. A file that changes it for the
// whole process (a namespace-scope initializer, or a global test environment
// such as enable_dumps) needs an executable of its own, or it would change
// every other file's tests too. This main fails any test run whose environment,
// when the tests begin, differs from the one the process was started with.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

extern char** environ;

namespace {

using EnvMap = std::map<std::string, std::string>;

void add_entry(EnvMap& env, const std::string& entry) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) return;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
}

// The environment exec() handed over, before any initializer could change it.
bool start_environment(EnvMap& env) {
    std::ifstream in("/proc/self/environ", std::ios::binary);
    if (!in) return false;
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t begin = 0;
    while (begin < all.size()) {
        size_t end = all.find('\0', begin);
        if (end == std::string::npos) end = all.size();
        add_entry(env, all.substr(begin, end - begin));
        begin = end + 1;
    }
    return true;
}

EnvMap current_environment() {
    EnvMap env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) add_entry(env, *e);
    return env;
}

// Registered last, so its SetUp runs after every other global environment's.
class UnchangedEnvironment : public testing::Environment {
public:
    explicit UnchangedEnvironment(EnvMap start) : start_(std::move(start)) {}
    void SetUp() override {
        const EnvMap now = current_environment();
        std::ostringstream changed;
        for (const auto& [name, value] : now) {
            const auto it = start_.find(name);
            if (it == start_.end() || it->second != value) changed << ' ' << name;
        }
        for (const auto& [name, value] : start_) {
            if (now.count(name) == 0) changed << ' ' << name;
        }
        if (!changed.str().empty()) {
            // Exits rather than failing the set-up: gtest would report the
            // tests as skipped, and ctest would not count that as a failure.
            std::fprintf(stderr,
                         "the environment changed before the tests began (%s ); a test file that "
                         "sets process state for all its tests needs an executable of its own\n",
                         changed.str().c_str());
            std::exit(1);
        }
    }

private:
    EnvMap start_;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    EnvMap start;
    if (start_environment(start)) {
        testing::AddGlobalTestEnvironment(new UnchangedEnvironment(std::move(start)));
    }
    return RUN_ALL_TESTS();
}
