/*
 * Routes engine log messages into a mutex-guarded list of level and text lines that tests can
 * query. The constructor installs the static callback with this object as user data, and the
 * destructor passes a null callback and null user data. The callback and every query take the same
 * lock, so lines can arrive from any thread while a test reads them.
 */
#include "support/log_capture.h"

#include "talvo.h"

namespace talvo::test {

LogCapture::LogCapture() { talvo_log_set(&LogCapture::callback, this); }

LogCapture::~LogCapture() { talvo_log_set(nullptr, nullptr); }

void LogCapture::callback(int level, const char* text, void* user_data) {
    auto* self = static_cast<LogCapture*>(user_data);
    std::lock_guard<std::mutex> lock(self->mu_);
    // The C string is copied into a std::string here, so the engine's buffer need not outlive the
    // call.
    self->lines_.push_back({level, text});
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

bool LogCapture::contains(const std::string& text, int level) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_)
        if ((level < 0 || l.level == level) && l.text.find(text) != std::string::npos) return true;
    return false;
}

int LogCapture::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& l : lines_)
        if (l.text.find(text) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
}

std::string LogCapture::dump() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& l : lines_) {
        out += '[';
        out += std::to_string(l.level);
        out += "] ";
        out += l.text;
        out += '\n';
    }
    return out;
}

}  // namespace talvo::test
