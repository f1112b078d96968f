/*
 * Routes every engine message, and ggml's own once talvo_log_set has run, through one formatter
 * into deliver, which picks stderr, the installed callback or silence from one atomic slot.
 * talvo_log_set stores the user data before the callback and never installs a null callback: a
 * NULL request stores log_silenced's address instead. So a null slot means talvo_log_set has never
 * run.
 */
#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ggml.h"

namespace talvo {
namespace {

constexpr size_t kLogBufferSize = 1024;

// Never called: its address marks "silenced" in the callback slot.
void log_silenced(int, const char*, void*) {}

// The user data is written before the callback and read after it, both
// atomically, so a reader that sees a new callback also sees its user data.
std::atomic<talvo_log_callback> g_callback{nullptr};
std::atomic<void*> g_user_data{nullptr};

void deliver(int level, const char* text) {
    talvo_log_callback cb = g_callback.load(std::memory_order_acquire);
    if (cb == nullptr) {
        std::fprintf(stderr, "%s\n", text);
        return;
    }
    // Checked after the null test, so a silenced slot drops the message instead of printing it to
    // stderr.
    if (cb == &log_silenced) return;
    void* user_data = g_user_data.load(std::memory_order_acquire);
    // A throwing callback must not unwind into deliver's callers, so the message goes to stderr
    // instead.
    try {
        cb(level, text, user_data);
    } catch (...) {
        std::fprintf(stderr, "talvo: log callback threw; message dropped: %s\n", text);
    }
}

}  // namespace

void log_printf(int level, const char* fmt, ...) {
    char buf[kLogBufferSize];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    deliver(level, buf);
}

talvo_status log_error_status(talvo_status status, const char* fmt, ...) {
    char buf[kLogBufferSize];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    deliver(TALVO_LOG_ERROR, buf);
    return status;
}

void ggml_log_bridge(int ggml_level, const char* text, void* /*user_data*/) {
    if (text == nullptr) return;
    char buf[kLogBufferSize];
    std::snprintf(buf, sizeof buf, "%s", text);
    size_t n = std::strlen(buf);
    // Strips one trailing newline, since deliver adds its own when printing to stderr.
    if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
    static constexpr int kLevelMap[] = {0, 4, 1, 2, 3, 5};
    // ggml levels 0 to 5 map through the table, e.g. 2 becomes 1; any other level becomes 1.
    int level = (ggml_level >= 0 && ggml_level <= 5) ? kLevelMap[ggml_level] : 1;
    deliver(level, buf);
}

bool log_callback_installed() {
    talvo_log_callback cb = g_callback.load(std::memory_order_acquire);
    return cb != nullptr && cb != &log_silenced;
}

}  // namespace talvo

extern "C" void talvo_log_set(talvo_log_callback callback, void* user_data) {
    talvo::g_user_data.store(user_data, std::memory_order_release);
    talvo::g_callback.store(callback != nullptr ? callback : &talvo::log_silenced,
                            std::memory_order_release);
    ggml_log_set([](enum ggml_log_level level, const char* text,
                    void* ud) { talvo::ggml_log_bridge(static_cast<int>(level), text, ud); },
                 nullptr);
}
