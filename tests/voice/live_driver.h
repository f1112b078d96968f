// Drives quelo-voice in live mode. Replies carry no ids for "start" and "pcm",
// and the partial step runs after each batch of queued requests, so tests
// synchronise with a double barrier: two "stop" requests for unused ids. Once
// the second "done" has arrived, every reply of the earlier requests (and of
// the partial step of their batch) has been written.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "test_util.h"

namespace voice_test {

// Whole-text match where "{n}" in the pattern stands for one or more digits;
// the rest is literal.
inline bool matches(std::string_view text, std::string_view pattern) {
    const size_t hole = pattern.find("{n}");
    if (hole == std::string_view::npos) return text == pattern;
    if (text.substr(0, hole) != pattern.substr(0, hole)) return false;
    size_t digits = hole;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    return digits > hole && matches(text.substr(digits), pattern.substr(hole + 3));
}

inline std::string json_text(const std::string& s) { return nlohmann::json(s).dump(); }

inline std::string load_request(const std::string& model, const std::string& vad) {
    return R"({"op":"load","model":)" + json_text(model) + R"(,"vad":)" + json_text(vad) + "}";
}

inline std::string pcm_request(const std::string& id, const std::vector<float>& samples) {
    return R"({"op":"pcm","id":)" + json_text(id) + R"(,"pcm":")" + base64(f32_bytes(samples)) +
           "\"}";
}

// n windows of constant value p (the fake detector's probability).
inline std::vector<float> windows(float p, size_t n, size_t window = 512) {
    return std::vector<float>(n * window, p);
}

inline std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class LiveDriver {
public:
    LiveDriver(const std::string& program, const SpawnOptions& options = {})
        : child_(program, {}, options) {}

    ChildProcess& child() { return child_; }

    void send(const std::string& line) { child_.send(line + "\n"); }
    void pcm(const std::string& id, const std::vector<float>& samples) {
        send(pcm_request(id, samples));
    }

    // Loads and checks the "ready" reply.
    void load(const std::string& model, const std::string& vad) {
        send(load_request(model, vad));
        const auto ready = child_.read_line();
        ASSERT_TRUE(ready);
        EXPECT_TRUE(matches(*ready, R"({"loadMs":{n},"type":"ready"})")) << *ready;
    }

    // Every reply written since the last sync, barrier replies left out.
    std::vector<std::string> sync() {
        std::vector<std::string> replies;
        for (const char* id : {"~sync1", "~sync2"}) {
            send(std::string(R"({"op":"stop","id":")") + id + "\"}");
            const std::string done =
                std::string(R"({"id":")") + id + R"(","text":"","type":"done"})";
            for (;;) {
                const auto line = child_.read_line();
                if (!line) {
                    ADD_FAILURE() << "no reply to the barrier " << id;
                    return replies;
                }
                if (*line == done) break;
                replies.push_back(*line);
            }
        }
        return replies;
    }

    // End of input; the exit status.
    int finish() {
        child_.close_stdin();
        return child_.wait();
    }

private:
    ChildProcess child_;
};

// Calls of the fake engine's call log named `call`.
inline std::vector<nlohmann::json> logged_calls(const std::string& path, const std::string& call) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line);
        if (j["call"] == call) out.push_back(std::move(j));
    }
    return out;
}

}  // namespace voice_test
