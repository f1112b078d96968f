// Collects engine log messages for a test. While a LogCapture lives it is the
// engine's log callback; on destruction the engine is silenced (the callback
// slot cannot be emptied again), so tests that need the default stderr route
// live in their own executable.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace talvo::test {

struct LogLine {
    int level;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // True when some line at this level (any level when -1) contains the text.
    bool contains(const std::string& text, int level = -1) const;
    // Number of lines containing the text.
    int count(const std::string& text) const;
    void clear();
    // All lines joined, for failure messages.
    std::string dump() const;

private:
    static void callback(int level, const char* text, void* user_data);
    mutable std::mutex mu_;
    std::vector<LogLine> lines_;
};

}  // namespace talvo::test
