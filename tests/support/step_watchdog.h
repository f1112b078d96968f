// Ends the test process with a failure when one step of a long test runs past
// its limit, naming the step: a hang is then reported quickly as a failure of
// that step, not as a ctest timeout minutes later.
//
//   StepWatchdog watchdog(std::chrono::seconds(60));
//   for (...) { watchdog.step("variant " + label); ...the step... }
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace talvo::test {

class StepWatchdog {
public:
    explicit StepWatchdog(std::chrono::seconds limit);
    ~StepWatchdog();
    StepWatchdog(const StepWatchdog&) = delete;
    StepWatchdog& operator=(const StepWatchdog&) = delete;

    // Starts the named step; its limit runs from now.
    void step(const std::string& what);

private:
    void watch();

    const std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string what_;
    std::chrono::steady_clock::time_point deadline_;
    bool armed_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace talvo::test
