// quelo-sound-tags' own logic: collecting the classifier's results, ranking,
// averaging, cutting and rounding them, and the program's outputs.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform.h"

namespace quelo::sound_tags {

inline constexpr std::size_t kMaxTags = 10;
inline constexpr double kScoreFloor = 0.01;
inline constexpr std::string_view kUsage = "usage: quelo-sound-tags <file>";

// Sums each label's confidences over all classification windows.
class Collector : public ResultsObserver {
public:
    void did_produce_result(const AnalysisResult& result) override;
    void did_fail(const Error& error) override;

    // (label, sum) in the order the labels first appeared.
    const std::vector<std::pair<std::string, double>>& sums() const { return sums_; }
    std::int64_t windows() const { return windows_; }
    const std::optional<Error>& failure() const { return failure_; }

private:
    std::vector<std::pair<std::string, double>> sums_;
    std::unordered_map<std::string, std::size_t> index_;
    std::int64_t windows_ = 0;
    std::optional<Error> failure_;
};

// The ten best labels by summed confidence, each kept when its mean reaches
// the floor, with the mean rounded to three decimals.
Output summarize(const std::vector<std::pair<std::string, double>>& sums, std::int64_t windows);

// The whole program; `args` holds the program name first. Returns the exit status.
int run(Platform& platform, const std::vector<std::string>& args);

}  // namespace quelo::sound_tags
