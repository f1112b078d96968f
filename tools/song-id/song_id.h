// quelo-song-id's own logic: arguments, the order of the steps, the answer
// for every outcome and the bounded wait for the service's answer.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace quelo::song_id {

inline constexpr std::size_t kDetailLimit = 300;
inline constexpr auto kAnswerTimeout = std::chrono::seconds(20);
inline constexpr auto kLoopSlice = std::chrono::milliseconds(50);
// Written when the answer cannot be serialised.
inline constexpr std::string_view kFallbackAnswer = R"({"status":"error"})";

Answer usage_answer();
Answer version_answer();
Answer cannot_hold_answer(const std::string& path);
Answer timeout_answer();
Answer none_answer();
Answer failure_answer(Platform& platform, const ErrorInfo& error);
Answer match_answer(const Match& match);
Answer service_error_answer(Platform& platform, const ErrorInfo& error);

// Receives the recognition outcome on the service's thread; the main thread
// only reads the answer.
class Listener : public SessionDelegate {
public:
    explicit Listener(Platform& platform) : platform_(platform) {}

    void did_find_match(const Match& match) override;
    void did_not_find_match(const std::optional<ErrorInfo>& error) override;
    void set_answer(Answer answer);
    std::optional<Answer> answer() const;

private:
    Platform& platform_;
    mutable std::mutex mutex_;
    std::optional<Answer> answer_;
};

// Writes the answer and a newline, then ends the process with status 0.
[[noreturn]] void say(Platform& platform, const Answer& answer);

// The whole program; `args` holds the program name first.
[[noreturn]] void run(Platform& platform, const std::vector<std::string>& args);

}  // namespace quelo::song_id
