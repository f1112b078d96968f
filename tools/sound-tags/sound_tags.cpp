/*
 * Classifies the sounds in a file and prints tags. `run` makes the analyzer and the classify
 * request, attaches a `Collector` as observer, analyses, then summarises the collected sums and
 * writes JSON to standard output. Each failure goes through `fail`, which writes the description
 * to standard error and returns status 1. `Collector` sums confidences per label in
 * first-appearance order; `summarize` ranks them, averages over the windows, keeps at most ten
 * above the floor and rounds.
 */
#include "sound_tags.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quelo::sound_tags {

namespace {

// A NaN sum ranks last, so the ordering stays a strict weak one.
double rank_key(double sum) {
    return std::isnan(sum) ? -std::numeric_limits<double>::infinity() : sum;
}

int fail(Platform& platform, const Error& error) {
    platform.write_stderr(error.description);
    return 1;
}

}  // namespace

// Results of other kinds are ignored and not counted as windows. index_ maps a label to its slot
// in sums_; a new label gets the next slot, so labels a, b, a give a→0, b→1, with a's sum
// collecting two confidences.
void Collector::did_produce_result(const AnalysisResult& result) {
    const auto* classification = std::get_if<ClassificationResult>(&result);
    if (!classification) return;
    ++windows_;
    for (const Classification& entry : classification->classifications) {
        auto [it, added] = index_.try_emplace(entry.identifier, sums_.size());
        if (added) sums_.emplace_back(entry.identifier, 0.0);
        sums_[it->second].second += entry.confidence;
    }
}

// Only the last failure is kept; run checks it once analysis has returned.
void Collector::did_fail(const Error& error) { failure_ = error; }

Output summarize(const std::vector<std::pair<std::string, double>>& sums, std::int64_t windows) {
    std::vector<std::pair<std::string, double>> ranked = sums;
    // A stable sort keeps first-appearance order among labels with equal sums.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return rank_key(a.second) > rank_key(b.second);
    });
    // Zero windows divide by 1, so no division by zero occurs.
    const double n = windows < 1 ? 1.0 : static_cast<double>(windows);
    Output output;
    output.windows = windows;
    // The cut to ten comes before the floor, so fewer than ten tags may result. Example: sum 2.5
    // over 4 windows gives 0.625, kept; 0.03 over 4 gives 0.0075, dropped; 0.12345 rounds to
    // 0.123.
    const std::size_t considered = std::min(ranked.size(), kMaxTags);
    for (std::size_t i = 0; i < considered; ++i) {
        const double mean = ranked[i].second / n;
        if (mean >= kScoreFloor) {
            output.tags.push_back({ranked[i].first, std::round(mean * 1000.0) / 1000.0});
        }
    }
    return output;
}

int run(Platform& platform, const std::vector<std::string>& args) {
    // Without a path there is nothing to analyse.
    if (args.size() < 2) return fail(platform, Error{std::string(kUsage)});

    auto analyzer = platform.make_analyzer(args[1]);
    if (auto* error = std::get_if<Error>(&analyzer)) return fail(platform, *error);
    auto collector = std::make_shared<Collector>();
    // Opening the file comes first, so a bad path is reported before a missing classifier.
    auto request = platform.make_classify_request();
    if (auto* error = std::get_if<Error>(&request)) return fail(platform, *error);
    FileAnalyzer& file_analyzer = *std::get<std::unique_ptr<FileAnalyzer>>(analyzer);
    if (auto error = file_analyzer.add_request(std::get<std::shared_ptr<ClassifyRequest>>(request),
                                               collector)) {
        return fail(platform, *error);
    }
    file_analyzer.analyze();
    // An analysis failure takes precedence over any partial results.
    if (collector->failure()) return fail(platform, *collector->failure());

    auto json = platform.write_json(summarize(collector->sums(), collector->windows()));
    if (auto* error = std::get_if<Error>(&json)) return fail(platform, *error);
    // Output that never reached the reader is no success.
    if (auto error = platform.write_stdout(std::get<std::string>(json))) {
        return fail(platform, *error);
    }
    return 0;
}

}  // namespace quelo::sound_tags
