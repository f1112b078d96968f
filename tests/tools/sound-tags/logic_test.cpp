// quelo-sound-tags' logic over a scripted platform.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "linux_platform.h"
#include "sound_tags.h"

namespace quelo::sound_tags {
namespace {

// One callback the fake analyzer makes while analysing.
using Callback = std::variant<AnalysisResult, Error>;

// Wraps the entries of one classification window as a result.
ClassificationResult window(std::vector<Classification> entries) { return {std::move(entries)}; }

struct FakeRequest : ClassifyRequest {};

class FakePlatform;

// Stores the observer handed to add_request and replays the scripted callbacks to it in analyze.
class FakeAnalyzer : public FileAnalyzer {
public:
    explicit FakeAnalyzer(FakePlatform& p) : p_(p) {}
    std::optional<Error> add_request(std::shared_ptr<ClassifyRequest> request,
                                     std::shared_ptr<ResultsObserver> observer) override;
    void analyze() override;

private:
    FakePlatform& p_;
    // Set only by a successful add_request; analyze relies on it having been set.
    std::shared_ptr<ResultsObserver> observer_;
};

// Script fields come first, then the records. make_classify_request keeps the request it makes, so
// the analyzer can tell it apart from any other.
class FakePlatform : public Platform {
public:
    std::optional<Error> analyzer_error;
    std::optional<Error> request_error;
    std::optional<Error> add_error;
    std::vector<Callback> callbacks;
    std::optional<Error> json_error;
    std::optional<Error> stdout_error;

    std::vector<std::string> events;
    std::shared_ptr<ClassifyRequest> made_request;
    std::string out;
    std::string err;

    std::variant<std::unique_ptr<FileAnalyzer>, Error> make_analyzer(
        const std::string& path) override {
        events.push_back("analyzer " + path);
        if (analyzer_error) return *analyzer_error;
        return std::make_unique<FakeAnalyzer>(*this);
    }
    std::variant<std::shared_ptr<ClassifyRequest>, Error> make_classify_request() override {
        events.push_back("request");
        if (request_error) return *request_error;
        made_request = std::make_shared<FakeRequest>();
        return made_request;
    }
    std::variant<std::string, Error> write_json(const Output& output) override {
        if (json_error) return *json_error;
        return linux_platform::write_json(output);
    }
    std::optional<Error> write_stdout(std::string_view bytes) override {
        // A scripted stdout error is returned before anything is added to out, so a failed write
        // leaves out empty.
        if (stdout_error) return stdout_error;
        out += bytes;
        return std::nullopt;
    }
    std::optional<Error> write_stderr(std::string_view bytes) override {
        err += bytes;
        return std::nullopt;
    }
};

std::optional<Error> FakeAnalyzer::add_request(std::shared_ptr<ClassifyRequest> request,
                                               std::shared_ptr<ResultsObserver> observer) {
    // Logs "add" only for the platform's own request, so the order test fails if the tool attaches
    // some other request.
    p_.events.push_back(request == p_.made_request ? "add" : "add foreign request");
    if (p_.add_error) return p_.add_error;
    observer_ = std::move(observer);
    return std::nullopt;
}

void FakeAnalyzer::analyze() {
    p_.events.push_back("analyze");
    // Callbacks reach the observer in scripted order, so tests can place failures before, between
    // or after results.
    for (const Callback& c : p_.callbacks) {
        if (const auto* result = std::get_if<AnalysisResult>(&c)) {
            observer_->did_produce_result(*result);
        } else {
            observer_->did_fail(std::get<Error>(c));
        }
    }
}

struct Ran {
    int status;
    std::string out;
    std::string err;
};

// run returns its status here, so no exception is needed; out and err are copied after it ends.
Ran run_tool(FakePlatform& p, std::vector<std::string> args = {"quelo-sound-tags", "a.wav"}) {
    const int status = run(p, args);
    return {status, p.out, p.err};
}

// The other result is not a window, but the empty window still counts, giving 3. Sums keep
// first-seen order: speech 0.5 + 0.25 = 0.75, music 0.25 + 0.5 = 0.75, dog 0.125.
TEST(SoundTagsCollector, CountsOnlyClassificationWindows) {
    Collector collector;
    collector.did_produce_result(window({{"speech", 0.5}, {"music", 0.25}}));
    collector.did_produce_result(OtherResult{});
    collector.did_produce_result(window({}));
    collector.did_produce_result(window({{"music", 0.5}, {"dog", 0.125}, {"speech", 0.25}}));
    EXPECT_EQ(collector.windows(), 3);
    const std::vector<std::pair<std::string, double>> expected = {
        {"speech", 0.75}, {"music", 0.75}, {"dog", 0.125}};
    EXPECT_EQ(collector.sums(), expected);
    EXPECT_FALSE(collector.failure());
}

// A failure replaces any earlier one and does not stop counting: the window after the first
// failure is still counted.
TEST(SoundTagsCollector, LaterFailureReplacesEarlier) {
    Collector collector;
    collector.did_fail({"first"});
    collector.did_produce_result(window({{"a", 1}}));
    collector.did_fail({"second"});
    ASSERT_TRUE(collector.failure());
    EXPECT_EQ(collector.failure()->description, "second");
    EXPECT_EQ(collector.windows(), 1);
}

// Used only in failure messages, to show the tags that were actually produced.
std::string labels(const Output& output) {
    std::string joined;
    for (const Tag& tag : output.tags) joined += tag.label + "=" + std::to_string(tag.score) + " ";
    return joined;
}

TEST(SoundTagsSummary, RanksAveragesCutsAndRounds) {
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, double>> sums;
        std::int64_t windows;
        std::vector<Tag> expected;
    };
    std::vector<std::pair<std::string, double>> twelve;
    std::vector<Tag> top_ten;
    auto name = [](int i) {
        std::string text = "l";
        text += std::to_string(i);
        return text;
    };
    // Label li gets 0.02 × (i + 1), from 0.02 for l0 up to 0.24 for l11, so the ten best run from
    // l11 down to l2.
    for (int i = 0; i < 12; ++i) twelve.emplace_back(name(i), 0.02 * (i + 1));
    for (int i = 11; i >= 2; --i) top_ten.push_back({name(i), 0.02 * (i + 1)});
    std::vector<std::pair<std::string, double>> some_low = twelve;
    // l0 to l3 get means 0.001 to 0.004, under the floor, so only the eight tags l11 down to l4
    // remain.
    for (int i = 0; i < 4; ++i) some_low[i].second = 0.001 * (i + 1);
    std::vector<Tag> high_only(top_ten.begin(), top_ten.begin() + 8);
    // The mean is the sum divided by the window count. 0.04 / 4 = 0.01 stays, while 0.0399 / 4 =
    // 0.009975 is dropped even though it would round to 0.010, so the floor is checked on the
    // unrounded mean. Scores round to three decimals with halves away from zero, so 0.0625 gives
    // 0.063, and equal means keep the order of the sums.
    const std::vector<Case> cases = {
        {"nothing heard", {}, 0, {}},
        {"mean at the floor stays", {{"a", 0.04}, {"b", 0.0399}}, 4, {{"a", 0.01}}},
        {"three decimals", {{"a", 0.12345}, {"b", 0.9996}}, 1, {{"b", 1.0}, {"a", 0.123}}},
        {"halves away from zero", {{"a", 0.0625}, {"b", 0.1875}}, 1, {{"b", 0.188}, {"a", 0.063}}},
        {"averaged over windows", {{"a", 3.0}, {"b", 1.5}}, 4, {{"a", 0.75}, {"b", 0.375}}},
        {"no windows counts as one", {{"a", 0.5}}, 0, {{"a", 0.5}}},
        {"ties keep listing order",
         {{"c", 0.5}, {"a", 0.75}, {"b", 0.5}, {"d", 0.5}},
         1,
         {{"a", 0.75}, {"c", 0.5}, {"b", 0.5}, {"d", 0.5}}},
        {"ten best of twelve", twelve, 1, top_ten},
        {"low means dropped, the rest not reconsidered", some_low, 1, high_only},
        {"NaN ranks last and is dropped", {{"n", nan}, {"a", 0.5}}, 1, {{"a", 0.5}}},
    };
    for (const Case& c : cases) {
        const Output output = summarize(c.sums, c.windows);
        EXPECT_EQ(output.windows, c.windows) << c.name;
        ASSERT_EQ(output.tags.size(), c.expected.size()) << c.name << ": " << labels(output);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(output.tags[i].label, c.expected[i].label) << c.name << " " << i;
            EXPECT_DOUBLE_EQ(output.tags[i].score, c.expected[i].score) << c.name << " " << i;
        }
    }
}

// Three windows count and the other result does not. speech: (0.5 + 0.25 + 0.9995) / 3 = 0.58317,
// written as 0.583. music: (0.25 + 0.75) / 3, written as 0.333. dog: 0.005 / 3 is about 0.0017,
// under the floor, so it is dropped. The third argument is ignored and no newline follows the
// JSON.
TEST(SoundTagsRun, PrintsTheTagsWithoutNewline) {
    FakePlatform p;
    p.callbacks = {window({{"speech", 0.5}, {"music", 0.25}}), AnalysisResult{OtherResult{}},
                   window({{"music", 0.75}, {"speech", 0.25}, {"dog", 0.005}}),
                   window({{"speech", 0.9995}})};
    const Ran ran = run_tool(p, {"quelo-sound-tags", "/clips/a.wav", "ignored"});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out,
              "{\"tags\":[{\"label\":\"speech\",\"score\":0.583},"
              "{\"label\":\"music\",\"score\":0.333}],\"windows\":3}");
    EXPECT_EQ(ran.err, "");
    const std::vector<std::string> order = {"analyzer /clips/a.wav", "request", "add", "analyze"};
    EXPECT_EQ(p.events, order);
}

// A run that yields no window still succeeds, with an empty tag list and zero windows.
TEST(SoundTagsRun, NoResultsIsNoFailure) {
    FakePlatform p;
    p.callbacks.emplace_back(std::in_place_type<AnalysisResult>, OtherResult{});
    const Ran ran = run_tool(p);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "{\"tags\":[],\"windows\":0}");
    EXPECT_EQ(ran.err, "");
}

TEST(SoundTagsRun, FailuresGoToStderrWithStatusOne) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void(FakePlatform&)> script;
        std::string err;
    };
    const std::vector<std::string> file = {"quelo-sound-tags", "a.wav"};
    // Each failure ends the run with status 1, nothing on stdout and the error text on stderr
    // exactly as given, with no newline added. An analysis failure wins over results around it,
    // and of two failures the later one is printed.
    const std::vector<Case> cases = {
        {"no argument",
         {"quelo-sound-tags"},
         [](FakePlatform&) {},
         "usage: quelo-sound-tags <file>"},
        {"analyzer", file, [](FakePlatform& p) { p.analyzer_error = Error{"cannot open"}; },
         "cannot open"},
        {"request", file, [](FakePlatform& p) { p.request_error = Error{"no classifier"}; },
         "no classifier"},
        {"attach", file, [](FakePlatform& p) { p.add_error = Error{"cannot attach"}; },
         "cannot attach"},
        {"analysis failure despite results", file,
         [](FakePlatform& p) {
             p.callbacks = {window({{"a", 1}}), Error{"decode failed"}, window({{"a", 1}})};
         },
         "decode failed"},
        {"the later analysis failure", file,
         [](FakePlatform& p) {
             p.callbacks = {Error{"first"}, Error{"second\n"}};
         },
         "second\n"},
        {"writer failure", file, [](FakePlatform& p) { p.json_error = Error{"bad json"}; },
         "bad json"},
        {"stdout failure", file, [](FakePlatform& p) { p.stdout_error = Error{"Broken pipe"}; },
         "Broken pipe"},
    };
    for (const Case& c : cases) {
        FakePlatform p;
        c.script(p);
        const Ran ran = run_tool(p, c.args);
        EXPECT_EQ(ran.status, 1) << c.name;
        EXPECT_EQ(ran.out, "") << c.name;
        EXPECT_EQ(ran.err, c.err) << c.name;
    }
}

TEST(SoundTagsRun, UnwritableOutputsFailThroughTheRealWriter) {
    FakePlatform bad_label;
    // Here the real writer produces the failure, because 0xFF is never valid UTF-8 in a label.
    bad_label.callbacks = {window({{"a\xFF", 0.5}})};
    Ran ran = run_tool(bad_label);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err.rfind("cannot write JSON: ", 0), 0u) << ran.err;

    FakePlatform infinite;
    // Each window adds the largest double, so the sum overflows to infinity and its mean over 2
    // windows stays infinite.
    infinite.callbacks = {window({{"a", std::numeric_limits<double>::max()}}),
                          window({{"a", std::numeric_limits<double>::max()}})};
    ran = run_tool(infinite);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "cannot write JSON: a score is not a finite number");
}

}  // namespace
}  // namespace quelo::sound_tags
