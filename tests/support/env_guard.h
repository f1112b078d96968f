// Sets or unsets environment variables for one test and restores them after.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo::test {

class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const std::string& name, const std::string& value) { set(name, value); }
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    EnvGuard& set(const std::string& name, const std::string& value);
    EnvGuard& unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace talvo::test
