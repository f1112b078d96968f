/*
 * Maps numeric status codes to fixed English texts for the C API. The table is indexed by status
 * value. A static assertion ties its length to the last status enumerator, so a new status added
 * without a text fails to compile.
 */
#include "talvo.h"

namespace {

constexpr const char* kStatusTexts[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
    "output repetition: decode stopped when the output began repeating itself",
    "model does not serve the requested role",
    "input audio too short",
};

// Element count of the table, computed from its byte size.
constexpr unsigned kStatusCount = sizeof kStatusTexts / sizeof kStatusTexts[0];
static_assert(kStatusCount == TALVO_STATUS_AUDIO_TOO_SHORT + 1);

}  // namespace

extern "C" const char* talvo_status_string(int status) {
    // Casting to unsigned turns a negative status into a very large value, so the one bound check
    // rejects both negatives and codes past the table.
    auto index = static_cast<unsigned>(status);
    return index < kStatusCount ? kStatusTexts[index] : "unknown status";
}
