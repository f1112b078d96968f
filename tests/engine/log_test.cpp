/*
 * Tests the engine's logging layer. talvo_log_set installs a process-wide callback with user data,
 * talvo::log_printf formats engine messages, and talvo::ggml_log_bridge forwards ggml's messages,
 * mapping ggml levels and removing one trailing newline. LogCapture collects the delivered
 * messages as records of level and text for the scope of a test. Tests that call talvo_log_set
 * themselves clear it again, so later tests start with no callback. The file also covers the
 * 1023-character cut, log_error_status, guard_api turning exceptions into statuses, and
 * guard_teardown logging at warn and carrying on.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "ggml.h"
#include "gguf.h"
#include "support/log_capture.h"

namespace {

using talvo::test::LogCapture;

// The callback also records the user_data argument it receives, so the test can check that the
// pointer given to talvo_log_set reaches the callback unchanged.
TEST(Log, CallbackReceivesLevelTextAndUserData) {
    struct Seen {
        int level = -1;
        std::string text;
        void* user_data = nullptr;
    } seen;
    talvo_log_set(
        [](int level, const char* text, void* ud) {
            auto* s = static_cast<Seen*>(ud);
            s->level = level;
            s->text = text;
            s->user_data = ud;
        },
        &seen);
    talvo::log_printf(TALVO_LOG_WARN, "value %d\n", 42);
    // The callback is cleared before seen goes out of scope, so no later message can write through
    // a pointer to this dead local.
    talvo_log_set(nullptr, nullptr);
    EXPECT_EQ(seen.level, TALVO_LOG_WARN);
    EXPECT_EQ(seen.text, "value 42\n");  // no trimming of the engine's own text
    EXPECT_EQ(seen.user_data, &seen);
}

// Both paths cut a 2000-character message to its first 1023 characters: the printf-style
// formatting of log_printf and the raw text passed through the bridge.
TEST(Log, LongMessagesAreCutAt1023Characters) {
    LogCapture log;
    std::string long_text(2000, 'x');
    talvo::log_printf(TALVO_LOG_INFO, "%s", long_text.c_str());
    talvo::ggml_log_bridge(GGML_LOG_LEVEL_INFO, long_text.c_str(), nullptr);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, std::string(1023, 'x'));
    EXPECT_EQ(lines[1].text, std::string(1023, 'x'));
}

// log_error_status formats its message, logs it at TALVO_LOG_ERROR and returns its status argument
// unchanged, so a caller can log and return in one expression; a format with no arguments works
// too.
TEST(Log, ErrorStatusLogsAtLevelThreeAndReturnsTheStatus) {
    LogCapture log;
    EXPECT_EQ(talvo::log_error_status(TALVO_STATUS_GGUF_LOAD_ERROR, "fam: bad %s (%d)", "key", 7),
              TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(talvo::log_error_status(TALVO_STATUS_OUT_OF_MEMORY, "fam: no room"),
              TALVO_STATUS_OUT_OF_MEMORY);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, TALVO_LOG_ERROR);
    EXPECT_EQ(lines[0].text, "fam: bad key (7)");
    EXPECT_EQ(lines[1].text, "fam: no room");
}

// The table maps ggml levels as 0->0, 1->4, 2->1, 3->2, 4->3 and 5->5, and out-of-range levels
// such as 9 or -1 go to 1. Only one trailing newline is removed: "abc\n\n" arrives as "abc\n",
// "\n" arrives as "", and empty text still yields one record.
TEST(Log, BridgeMapsLevelsAndDropsOneTrailingNewline) {
    const struct {
        int ggml_level;
        const char* text;
        int level;
        const char* delivered;
    } cases[] = {
        {0, "none", 0, "none"}, {1, "debug\n", 4, "debug"},      {2, "info", 1, "info"},
        {3, "abc\n", 2, "abc"}, {4, "abc\n\n", 3, "abc\n"},      {5, "cont", 5, "cont"},
        {9, "nine", 1, "nine"}, {-1, "negative", 1, "negative"}, {3, "", 2, ""},
        {3, "\n", 2, ""},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh capture, so it must produce exactly its own single record.
        LogCapture log;
        talvo::ggml_log_bridge(c.ggml_level, c.text, nullptr);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.ggml_level;
        EXPECT_EQ(lines[0].level, c.level) << c.ggml_level;
        EXPECT_EQ(lines[0].text, c.delivered) << c.ggml_level;
    }
    // A null text from ggml is dropped without producing any record.
    LogCapture log;
    talvo::ggml_log_bridge(3, nullptr, nullptr);
    EXPECT_TRUE(log.lines().empty());
}

// Opening a missing path makes ggml log its own error. A record naming gguf_init_from_file shows
// that ggml's messages come through the bridge, at error level and without their newline.
TEST(Log, GgmlMessagesArriveThroughTheBridge) {
    LogCapture log;
    gguf_init_params params{true, nullptr};
    gguf_context* ctx = gguf_init_from_file("/nonexistent/talvo/file.gguf", params);
    EXPECT_EQ(ctx, nullptr);
    bool from_ggml = false;
    for (const auto& l : log.lines())
        if (l.text.find("gguf_init_from_file") != std::string::npos) {
            from_ggml = true;
            EXPECT_EQ(l.level, TALVO_LOG_ERROR);
            EXPECT_NE(l.text.back(), '\n');
        }
    EXPECT_TRUE(from_ggml) << log.dump();
}

// Once the callback is set to null, neither engine messages nor ggml's own messages reach stdout
// or stderr.
TEST(Log, NullCallbackSilencesEngineAndGgml) {
    talvo_log_set(nullptr, nullptr);
    EXPECT_FALSE(talvo::log_callback_installed());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    talvo::log_printf(TALVO_LOG_ERROR, "must not appear");
    gguf_init_params params{true, nullptr};
    EXPECT_EQ(gguf_init_from_file("/nonexistent/talvo/file.gguf", params), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A throwing callback loses only the message it was handed. The exception is caught and a fixed
// notice with the message text goes to stderr. This holds for engine and bridged ggml messages
// alike, and the bridged text already has its newline removed.
TEST(Log, ThrowingCallbackCostsOneMessageOnly) {
    talvo_log_set([](int, const char*, void*) { throw std::runtime_error("boom"); }, nullptr);
    testing::internal::CaptureStderr();
    talvo::log_printf(TALVO_LOG_INFO, "first");
    talvo::ggml_log_bridge(GGML_LOG_LEVEL_ERROR, "second\n", nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    talvo_log_set(nullptr, nullptr);
    EXPECT_EQ(err,
              "talvo: log callback threw; message dropped: first\n"
              "talvo: log callback threw; message dropped: second\n");
}

// guard_api returns the callable's own status and logs nothing when no exception is thrown.
// std::bad_alloc becomes OUT_OF_MEMORY, while a std::runtime_error or a thrown int becomes
// BACKEND_ERROR. Each of these is logged at error level, prefixed with the entry name.
TEST(GuardApi, TurnsExceptionsIntoStatuses) {
    LogCapture log;
    EXPECT_EQ(talvo::guard_api("entry", [] { return TALVO_STATUS_ABORTED; }), TALVO_STATUS_ABORTED);
    EXPECT_EQ(talvo::guard_api("entry", []() -> talvo_status { throw std::bad_alloc(); }),
              TALVO_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(talvo::guard_api("entry",
                               []() -> talvo_status { throw std::runtime_error("disk on fire"); }),
              TALVO_STATUS_BACKEND_ERROR);
    EXPECT_EQ(talvo::guard_api("entry", []() -> talvo_status { throw 17; }),
              TALVO_STATUS_BACKEND_ERROR);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u) << log.dump();
    EXPECT_EQ(lines[0].text, "entry: out of memory");
    EXPECT_EQ(lines[1].text, "entry: caught backend exception: disk on fire");
    EXPECT_EQ(lines[2].text, "entry: caught unknown backend exception");
    for (const auto& l : lines) EXPECT_EQ(l.level, TALVO_LOG_ERROR);
}

// guard_teardown returns nothing. A throw is logged at warn with the entry name and "during
// teardown", and a callable that does not throw runs once and logs nothing.
TEST(GuardTeardown, LogsAtWarnAndCarriesOn) {
    LogCapture log;
    talvo::guard_teardown("talvo_session_free", [] { throw std::runtime_error("late"); });
    talvo::guard_teardown("talvo_vad_cleanup", [] { throw 1; });
    int ran = 0;
    talvo::guard_teardown("quiet", [&] { ++ran; });
    EXPECT_EQ(ran, 1);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.dump();
    EXPECT_EQ(lines[0].level, TALVO_LOG_WARN);
    EXPECT_EQ(lines[0].text, "talvo_session_free: caught backend exception during teardown: late");
    EXPECT_EQ(lines[1].text, "talvo_vad_cleanup: caught unknown backend exception during teardown");
}

}  // namespace
