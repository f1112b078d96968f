// quelo-sound-tags' platform on Linux: libsndfile opens the file for analysis
// and nlohmann/json writes. There is no built-in sound classifier here: making
// the classification request fails with an error that says so.
#pragma once

#include "platform.h"

namespace quelo::sound_tags::linux_platform {

// The error every classification request gets on this platform.
Error missing_classifier_error();

// Compact JSON; the writer's error for invalid UTF-8 or a non-finite score.
std::variant<std::string, Error> write_json(const Output& output);

// Opens the file with libsndfile; only regular files are opened, so a FIFO or a
// device cannot block the tool.
std::variant<std::unique_ptr<FileAnalyzer>, Error> make_analyzer(const std::string& path);

class LinuxPlatform : public Platform {
public:
    std::variant<std::unique_ptr<FileAnalyzer>, Error> make_analyzer(
        const std::string& path) override;
    std::variant<std::shared_ptr<ClassifyRequest>, Error> make_classify_request() override;
    std::variant<std::string, Error> write_json(const Output& output) override;
    std::optional<Error> write_stdout(std::string_view bytes) override;
    std::optional<Error> write_stderr(std::string_view bytes) override;
};

}  // namespace quelo::sound_tags::linux_platform
