// The services quelo-sound-tags drives: the sound analyzer with its built-in
// classifier, JSON writing and the process's output streams.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quelo::sound_tags {

// A platform error value; `description` is its standard textual form.
struct Error {
    std::string description;
};

struct Classification {
    std::string identifier;
    double confidence = 0;
};

// One classification result: the labels heard in one analysis window.
struct ClassificationResult {
    std::vector<Classification> classifications;
};

// A result of a kind the tool does not read.
struct OtherResult {};

using AnalysisResult = std::variant<ClassificationResult, OtherResult>;

// Receives the analyzer's callbacks while `analyze` runs.
class ResultsObserver {
public:
    virtual ~ResultsObserver() = default;
    virtual void did_produce_result(const AnalysisResult& result) = 0;
    virtual void did_fail(const Error& error) = 0;
};

// A request to classify sounds with the built-in classifier.
class ClassifyRequest {
public:
    virtual ~ClassifyRequest() = default;
};

class FileAnalyzer {
public:
    virtual ~FileAnalyzer() = default;
    // Attaches the request, with its observer; an error when it cannot.
    virtual std::optional<Error> add_request(std::shared_ptr<ClassifyRequest> request,
                                             std::shared_ptr<ResultsObserver> observer) = 0;
    // Analyses the whole file; every observer callback has happened when it returns.
    virtual void analyze() = 0;
};

struct Tag {
    std::string label;
    double score = 0;
};

// The output object: "tags" best first and "windows".
struct Output {
    std::vector<Tag> tags;
    std::int64_t windows = 0;
};

class Platform {
public:
    virtual ~Platform() = default;

    // An analyzer for the file at a path (taken as a file URL).
    virtual std::variant<std::unique_ptr<FileAnalyzer>, Error> make_analyzer(
        const std::string& path) = 0;
    // The built-in sound classifier, first version, with its default window settings.
    virtual std::variant<std::shared_ptr<ClassifyRequest>, Error> make_classify_request() = 0;
    // Compact JSON of the output, or the writer's error.
    virtual std::variant<std::string, Error> write_json(const Output& output) = 0;

    // Raw byte writes; an error when the bytes could not all be written.
    virtual std::optional<Error> write_stdout(std::string_view bytes) = 0;
    virtual std::optional<Error> write_stderr(std::string_view bytes) = 0;
};

}  // namespace quelo::sound_tags
