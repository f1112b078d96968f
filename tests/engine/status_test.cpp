/*
 * Checks the C API's status-to-text mapping and its version string. Each status code from 0 to 21
 * must map to its exact message, the listed out-of-range values must map to one fallback text, and
 * the version call must return a fixed literal.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "talvo.h"

namespace {

TEST(StatusString, EveryCodeHasItsText) {
    const struct {
        int status;
        const char* text;
    } cases[] = {
        {0, "ok"},
        {1, "invalid argument"},
        {2, "not implemented"},
        {3, "file not found"},
        {4, "gguf load error"},
        {5, "unsupported architecture"},
        {6, "unsupported variant"},
        {7, "out of memory"},
        {8, "backend error"},
        {9, "sample rate mismatch"},
        {10, "unsupported language"},
        {11, "unsupported task"},
        {12, "unsupported timestamp granularity"},
        {13, "aborted by callback"},
        {14, "caller-owned struct missing or has bad struct_size"},
        {15, "model does not support runtime PNC control (reserved; not currently returned)"},
        {16, "model does not support runtime ITN control (reserved; not currently returned)"},
        {17, "input audio too long for model context"},
        {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
        {19, "output repetition: decode stopped when the output began repeating itself"},
        {20, "model does not serve the requested role"},
        {21, "input audio too short"},
    };
    // The status number is streamed into the failure message, so a mismatch names the code that
    // failed and not just the two strings.
    for (const auto& c : cases) EXPECT_STREQ(talvo_status_string(c.status), c.text) << c.status;
}

TEST(StatusString, OutOfRangeIsUnknown) {
    // The inputs are the first code past the table, a negative value, a large value and both int
    // extremes, so a lookup that checks only one side of the range fails here.
    for (int s : {22, -1, 1000, -2147483647 - 1, 2147483647})
        EXPECT_STREQ(talvo_status_string(s), "unknown status") << s;
}

TEST(Version, IsFixedText) { EXPECT_STREQ(talvo_version(), "0.4.0"); }

}  // namespace
