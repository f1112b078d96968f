/*
 * Runs a model's diarization operations through one session for tests. The constructor checks the
 * model, its role and the four operations, then creates the session, and any failure is kept in
 * status_ with no session. diarize() validates the samples, lets check_ext vet the extension,
 * runs, and then ends the run unless keep_scheduler is set. diarize_chunks() feeds fixed-size
 * slices through diarize() in order.
 */
#include "support/diarize_driver.h"

#include <algorithm>

#include "log.h"
#include "sample_check.h"

namespace talvo::test {

namespace {
constexpr const char* kName = "diarize";
}

DiarizeDriver::DiarizeDriver(talvo_model* model, DiarizeDriverOptions options)
    : model_(model), options_(options) {
    // A null model, a model without the diarize role, or one without diarize operations leaves no
    // session, and status_ records why.
    if (model == nullptr) {
        status_ = TALVO_STATUS_INVALID_ARGUMENT;
        return;
    }
    if ((model->roles & TALVO_ROLE_DIARIZE) == 0 || model->descriptor == nullptr ||
        model->descriptor->diarize_ops == nullptr) {
        status_ = TALVO_STATUS_ROLE_NOT_SERVED;
        return;
    }
    ops_ = model->descriptor->diarize_ops;
    if (ops_->max_speakers == nullptr || ops_->create_session == nullptr ||
        ops_->check_ext == nullptr || ops_->diarize == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: the model's diarization operations are incomplete", kName);
        ops_ = nullptr;
        status_ = TALVO_STATUS_NOT_IMPLEMENTED;
        return;
    }
    // guard_api wraps session creation, and its status becomes status_. The session gets the
    // driver's model, thread count and abort callback.
    status_ = guard_api(kName, [&] {
        session_ = ops_->create_session();
        if (session_ == nullptr) return TALVO_STATUS_BACKEND_ERROR;
        session_->model = model;
        session_->n_threads = options_.n_threads;
        session_->abort_callback = options_.abort_callback;
        session_->abort_user_data = options_.abort_user_data;
        return TALVO_STATUS_OK;
    });
}

DiarizeDriver::~DiarizeDriver() {
    // Deletes the session under the teardown guard; session_ may be null if construction failed.
    guard_teardown(kName, [&] { delete session_; });
}

int32_t DiarizeDriver::max_speakers() const {
    // Returns -1 when there is no session.
    return session_ != nullptr ? ops_->max_speakers(model_) : -1;
}

talvo_status DiarizeDriver::diarize(const float* samples, int n_samples, const void* extension,
                                    DiarizeOutput& out) {
    // Reports the constructor's failure, falling back to BACKEND_ERROR should status_ be OK.
    if (session_ == nullptr)
        return status_ != TALVO_STATUS_OK ? status_ : TALVO_STATUS_BACKEND_ERROR;
    // Rejects a negative count, a null pointer with a non-zero count, and any non-finite sample;
    // zero samples with a null pointer pass.
    if (n_samples < 0 || (samples == nullptr && n_samples != 0) ||
        (n_samples != 0 && has_non_finite(samples, n_samples))) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    DiarizeParams params;
    params.extension = extension;
    bool started = false;
    const talvo_status status = guard_api(kName, [&] {
        const talvo_status checked = ops_->check_ext(&params);
        if (checked != TALVO_STATUS_OK) return checked;
        // calls_ counts only runs that got past check_ext.
        ++calls_;
        started = true;
        return ops_->diarize(session_, samples, n_samples, &params, &out);
    });
    // end_run follows only a started run, so a rejected extension leaves the scheduler untouched.
    if (started && !options_.keep_scheduler) guard_teardown(kName, [&] { end_run(session_); });
    return status;
}

talvo_status DiarizeDriver::diarize_chunks(const std::vector<float>& samples, int chunk_samples,
                                           const void* extension,
                                           std::vector<DiarizeOutput>& outputs) {
    if (chunk_samples < 1) return TALVO_STATUS_INVALID_ARGUMENT;
    // Slices are chunk_samples long and the last one is shorter: 10 samples in chunks of 4 give 4,
    // 4 and 2. Empty input adds no outputs.
    for (size_t at = 0; at < samples.size(); at += static_cast<size_t>(chunk_samples)) {
        const size_t n = std::min(samples.size() - at, static_cast<size_t>(chunk_samples));
        // An output is appended before each run and stays there even if that run fails; the loop
        // stops at the first failure.
        outputs.emplace_back();
        const talvo_status status =
            diarize(samples.data() + at, static_cast<int>(n), extension, outputs.back());
        if (status != TALVO_STATUS_OK) return status;
    }
    return TALVO_STATUS_OK;
}

}  // namespace talvo::test
