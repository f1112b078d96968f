// Program entry: mode selection and the split of the output streams.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quelo {

// Runs quelo-voice; the result is the exit status.
int voice_main(int argc, char** argv);

// "quelo-voice 0.1.0 (talvo.core <engine version>)\n".
std::string version_text();

// The argument right after the first one equal to `name`, whatever it is;
// none when the option is absent or last.
std::optional<std::string> find_option(std::span<const std::string> args, std::string_view name);

}  // namespace quelo
