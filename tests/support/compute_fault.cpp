/*
 * Turns the session's abort callback into a call counter and makes the given CPU backends' abort
 * callback fail whenever that count equals at. The constructor installs both callbacks, and the
 * destructor clears them on the same backends. Null or non-CPU backends are skipped.
 */
#include "support/compute_fault.h"

#include <utility>

#include "ggml-cpu.h"

namespace talvo::test {

ComputeFailAt::ComputeFailAt(SessionCore* session, std::vector<ggml_backend_t> backends, int at)
    : session_(session), backends_(std::move(backends)), at_(at) {
    session_->abort_callback = &ComputeFailAt::count;
    session_->abort_user_data = this;
    for (ggml_backend_t b : backends_) {
        if (b != nullptr && ggml_backend_is_cpu(b))
            ggml_backend_cpu_set_abort_callback(b, &ComputeFailAt::fail, this);
    }
}

ComputeFailAt::~ComputeFailAt() {
    for (ggml_backend_t b : backends_) {
        if (b != nullptr && ggml_backend_is_cpu(b))
            ggml_backend_cpu_set_abort_callback(b, nullptr, nullptr);
    }
    session_->abort_callback = nullptr;
    session_->abort_user_data = nullptr;
}

bool ComputeFailAt::count(void* self) {
    ++static_cast<ComputeFailAt*>(self)->calls_;
    return false;
}

bool ComputeFailAt::fail(void* self) {
    auto* f = static_cast<ComputeFailAt*>(self);
    // The count is compared each time the backend polls, so any compute that runs while calls_
    // equals at_ is aborted and failed_ latches true.
    if (f->calls_ != f->at_) return false;
    f->failed_ = true;
    return true;
}

}  // namespace talvo::test
