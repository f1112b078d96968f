// Reply lines on the protocol descriptor, log lines on standard error, fatal exits.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quelo {

using Json = nlohmann::json;

// Exit status of a fatal start-up or output error.
inline constexpr int kFatalExitStatus = 101;

// Shortest text that reads back as the same double, in plain decimal notation
// with at least one digit after the point ("0.0", "1.5", "12.345").
std::string format_seconds(double value);

// Compact JSON: keys in byte order, only quote, backslash and C0 controls escaped.
std::string serialize_json(const Json& value);

// Writes every byte, retrying interrupted and partial writes.
bool write_all(int fd, std::string_view bytes);

// One reply line on the protocol descriptor. If the write fails the process
// ends at once with status 0 (the host has gone; there is no one to tell).
void write_line(int fd, const Json& value);

// "quelo-voice: " + message + "\n" on standard error, unbuffered.
void log_line(std::string_view message);

// Writes the message to standard error as far as it still works, then ends
// the process with status 101 without running any clean-up.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace quelo
