// Engine-wide logging and the rules that keep exceptions from crossing the C API.
#pragma once

#include <exception>
#include <new>

#include "talvo.h"

namespace talvo {

// Formats into 1024 bytes (longer text is cut at 1023 characters) and hands the
// text to the installed callback, to stderr when none is installed, or nowhere
// when logging was silenced.
void log_printf(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Logs the message at level 3 and returns `status`: one-line refusals.
talvo_status log_error_status(talvo_status status, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// ggml's log callback once talvo_log_set has been called.
void ggml_log_bridge(int ggml_level, const char* text, void* user_data);

// True when a real callback (not the silencing marker) is installed.
bool log_callback_installed();

// Runs an API entry's work; an escaping exception becomes status 7 or 8 and is
// logged under the entry's name.
template <class F>
talvo_status guard_api(const char* name, F&& work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        log_printf(TALVO_LOG_ERROR, "%s: out of memory", name);
        return TALVO_STATUS_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        log_printf(TALVO_LOG_ERROR, "%s: caught backend exception: %s", name, e.what());
        return TALVO_STATUS_BACKEND_ERROR;
    } catch (...) {
        log_printf(TALVO_LOG_ERROR, "%s: caught unknown backend exception", name);
        return TALVO_STATUS_BACKEND_ERROR;
    }
}

// Release and reset operations never fail: exceptions are logged and dropped.
template <class F>
void guard_teardown(const char* name, F&& work) noexcept {
    try {
        work();
    } catch (const std::exception& e) {
        log_printf(TALVO_LOG_WARN, "%s: caught backend exception during teardown: %s", name,
                   e.what());
    } catch (...) {
        log_printf(TALVO_LOG_WARN, "%s: caught unknown backend exception during teardown", name);
    }
}

}  // namespace talvo
