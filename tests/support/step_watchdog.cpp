/*
 * A background thread sleeps until a step is armed and then until that step's deadline. It ends
 * the process if the deadline passes before the next step moves it, or before the destructor stops
 * the thread.
 */
#include "support/step_watchdog.h"

#include <cstdio>
#include <cstdlib>

namespace talvo::test {

StepWatchdog::StepWatchdog(std::chrono::seconds limit)
    : limit_(limit), thread_([this] { watch(); }) {}

StepWatchdog::~StepWatchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void StepWatchdog::step(const std::string& what) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        what_ = what;
        deadline_ = std::chrono::steady_clock::now() + limit_;
        armed_ = true;
    }
    wake_.notify_one();
}

void StepWatchdog::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (!armed_) {
            wake_.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline_) {
            std::fprintf(stderr, "StepWatchdog: %s did not finish within %lld s\n", what_.c_str(),
                         static_cast<long long>(limit_.count()));
            std::fflush(stderr);
            // _Exit skips destructors and exit handlers, so a hung step cannot block the shutdown.
            std::_Exit(EXIT_FAILURE);
        }
        // The thread wakes on a new step, on stop or at the deadline, and the loop checks again.
        // Nothing disarms the watchdog, so the time after the last step also counts until
        // destruction.
        wake_.wait_until(lock, deadline_);
    }
}

}  // namespace talvo::test
