/*
 * EnvGuard records each variable's earlier value, or its absence, before every set or unset, and
 * writes those records back in reverse order when it is destroyed.
 */
#include "support/env_guard.h"

#include <cstdlib>

namespace talvo::test {

void EnvGuard::remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    // An absent variable is stored as nullopt, so the destructor unsets it instead of setting it
    // to an empty string.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

EnvGuard& EnvGuard::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

EnvGuard& EnvGuard::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
}

EnvGuard::~EnvGuard() {
    // Restore in reverse so a variable set twice gets its first value back.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

}  // namespace talvo::test
