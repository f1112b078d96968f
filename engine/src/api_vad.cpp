// Voice-activity C API: model info, VAD sessions and the windowed stream that
// hands whole windows to the family's VadOps.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "arch.h"
#include "log.h"
#include "records.h"
#include "sample_check.h"
#include "session.h"
#include "talvo.h"

namespace {

constexpr int32_t kVadSampleRate = 16000;

// The model's VAD operations, or NULL when it does not serve the role.
const talvo::VadOps* vad_ops_of(const talvo_model* model) {
    if (model == nullptr || (model->roles & TALVO_ROLE_VAD) == 0 || model->descriptor == nullptr) {
        return nullptr;
    }
    return model->descriptor->vad_ops;
}

// A table with a missing entry is refused rather than called through NULL.
bool ops_complete(const talvo::VadOps* ops, const char* name) {
    if (ops->window_size != nullptr && ops->create_session != nullptr &&
        ops->reset_stream != nullptr && ops->process_windows != nullptr) {
        return true;
    }
    talvo::log_printf(TALVO_LOG_ERROR, "%s: the model's voice-activity operations are incomplete",
                      name);
    return false;
}

// Clears the outputs of the last feed; the carry and window count stay.
void clear_feed_outputs(talvo_vad_session* s) {
    s->probs.clear();
    s->segments.clear();
    s->stream_position = 0;
    s->mel_us = 0;
    s->encode_us = 0;
    s->decode_us = 0;
}

// reset_pending stays 1 if the family's reset throws, so the next feed retries it.
void reset_stream_state(talvo_vad_session* s, const talvo::VadOps* ops) {
    std::vector<float>().swap(s->carry);
    s->windows_fed = 0;
    s->reset_pending = 1;
    ops->reset_stream(s);
    s->reset_pending = 0;
}

// Armed for the length of a feed: a feed that does not complete leaves the
// stream reset, so the next feed starts clean.
class VadCleanup {
public:
    VadCleanup(talvo_vad_session* s, const talvo::VadOps* ops) : s_(s), ops_(ops) {}
    VadCleanup(const VadCleanup&) = delete;
    VadCleanup& operator=(const VadCleanup&) = delete;
    ~VadCleanup() {
        if (!armed_) return;
        clear_feed_outputs(s_);
        talvo::guard_teardown("talvo_vad_cleanup", [&] { reset_stream_state(s_, ops_); });
    }
    void disarm() { armed_ = false; }

private:
    talvo_vad_session* s_;
    const talvo::VadOps* ops_;
    bool armed_ = true;
};

// A window size of 0 or less would divide by zero or loop; refuse it.
bool window_ok(int w, const char* name) {
    if (w > 0) return true;
    talvo::log_printf(TALVO_LOG_ERROR, "%s: the model reports an invalid window size %d", name, w);
    return false;
}

talvo_status feed(talvo_vad_session* s, const float* samples, int n_samples) {
    const talvo::VadOps* ops = vad_ops_of(s->model);
    if (ops == nullptr) return TALVO_STATUS_ROLE_NOT_SERVED;
    if (!ops_complete(ops, "talvo_vad_stream_feed")) return TALVO_STATUS_NOT_IMPLEMENTED;
    const int w = ops->window_size(s->model);
    if (!window_ok(w, "talvo_vad_stream_feed")) return TALVO_STATUS_BACKEND_ERROR;

    VadCleanup cleanup(s, ops);
    clear_feed_outputs(s);
    if (s->reset_pending != 0) reset_stream_state(s, ops);
    s->stream_position = s->windows_fed;
    if (n_samples == 0) {
        cleanup.disarm();
        return TALVO_STATUS_OK;
    }

    // Whole windows run over carry + samples in order; lengths in 64 bits
    // because n_samples may be close to INT_MAX. Only the window that starts
    // in the carry is copied; the others are read in place.
    const int64_t carry = static_cast<int64_t>(s->carry.size());
    const int64_t total = carry + n_samples;
    const int64_t windows = total / w;  // at most INT_MAX: the carry is below one window
    if (windows == 0) {
        s->carry.insert(s->carry.end(), samples, samples + n_samples);
        cleanup.disarm();
        return TALVO_STATUS_OK;
    }
    s->probs.resize(static_cast<size_t>(windows));
    int64_t done = 0;  // windows processed
    int64_t used = 0;  // samples of this feed they consumed
    if (carry > 0) {
        std::vector<float> first(s->carry);
        used = w - carry;
        first.insert(first.end(), samples, samples + used);
        const talvo_status st = ops->process_windows(s, first.data(), 1, s->probs.data());
        if (st != TALVO_STATUS_OK) return st;
        done = 1;
    }
    if (windows > done) {
        const talvo_status st = ops->process_windows(
            s, samples + used, static_cast<int>(windows - done), s->probs.data() + done);
        if (st != TALVO_STATUS_OK) return st;
        used += (windows - done) * w;
    }
    s->carry.assign(samples + used, samples + n_samples);
    s->windows_fed += windows;
    cleanup.disarm();
    return TALVO_STATUS_OK;
}

}  // namespace

extern "C" {

talvo_status talvo_vad_get_info(const talvo_model* model, talvo_vad_info* out) {
    return talvo::guard_api("talvo_vad_get_info", [&]() -> talvo_status {
        if (model == nullptr || out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
        if (out->struct_size < talvo::kMinVadInfo) return TALVO_STATUS_BAD_STRUCT_SIZE;
        const talvo::VadOps* ops = vad_ops_of(model);
        if (ops == nullptr) return TALVO_STATUS_ROLE_NOT_SERVED;
        if (!ops_complete(ops, "talvo_vad_get_info")) return TALVO_STATUS_NOT_IMPLEMENTED;
        const int w = ops->window_size(model);
        if (!window_ok(w, "talvo_vad_get_info")) return TALVO_STATUS_BACKEND_ERROR;
        talvo_vad_info info{};
        info.sample_rate = kVadSampleRate;
        info.window = w;
        talvo::copy_result(info, out);
        return TALVO_STATUS_OK;
    });
}

talvo_status talvo_vad_session_init(talvo_model* model, const talvo_vad_session_params* params,
                                    talvo_vad_session** out) {
    return talvo::guard_api("talvo_vad_session_init", [&]() -> talvo_status {
        if (out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
        *out = nullptr;
        if (model == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
        const talvo::VadOps* ops = vad_ops_of(model);
        if (ops == nullptr) return TALVO_STATUS_ROLE_NOT_SERVED;
        if (!ops_complete(ops, "talvo_vad_session_init")) return TALVO_STATUS_NOT_IMPLEMENTED;
        if (params != nullptr) {
            if (params->struct_size < talvo::kMinVadSessionParams) {
                return TALVO_STATUS_BAD_STRUCT_SIZE;
            }
            if (params->n_threads < 0) return TALVO_STATUS_INVALID_ARGUMENT;
        }
        std::unique_ptr<talvo_vad_session> s(ops->create_session(model, params));
        if (s == nullptr) {
            talvo::log_printf(TALVO_LOG_ERROR, "talvo_vad_session_init: no session was created");
            return TALVO_STATUS_BACKEND_ERROR;
        }
        s->model = model;
        s->n_threads = params != nullptr ? params->n_threads : 0;
        ops->reset_stream(s.get());  // the unique_ptr destroys the session if this throws
        *out = s.release();
        return TALVO_STATUS_OK;
    });
}

void talvo_vad_session_free(talvo_vad_session* session) { delete session; }

talvo_status talvo_vad_stream_feed(talvo_vad_session* session, const float* samples,
                                   int n_samples) {
    if (session == nullptr || n_samples < 0) return TALVO_STATUS_INVALID_ARGUMENT;
    if (samples == nullptr && n_samples != 0) return TALVO_STATUS_INVALID_ARGUMENT;
    if (n_samples != 0 && talvo::has_non_finite(samples, n_samples)) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    return talvo::guard_api("talvo_vad_stream_feed",
                            [&] { return feed(session, samples, n_samples); });
}

void talvo_vad_stream_reset(talvo_vad_session* session) {
    if (session == nullptr) return;
    const talvo::VadOps* ops = vad_ops_of(session->model);
    if (ops == nullptr || ops->reset_stream == nullptr) return;
    talvo::guard_teardown("talvo_vad_stream_reset", [&] { reset_stream_state(session, ops); });
}

talvo_status talvo_vad_get_result(const talvo_vad_session* session, talvo_vad_result* out) {
    if (session == nullptr || out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < talvo::kMinVadResult) return TALVO_STATUS_BAD_STRUCT_SIZE;
    talvo_vad_result r{};
    r.n_probs = static_cast<int32_t>(session->probs.size());
    r.stream_position = session->stream_position;
    r.n_segments = static_cast<int32_t>(session->segments.size());
    talvo::copy_result(r, out);
    return TALVO_STATUS_OK;
}

const float* talvo_vad_probs(const talvo_vad_session* session) {
    if (session == nullptr || session->probs.empty()) return nullptr;
    return session->probs.data();
}

talvo_status talvo_vad_get_segment(const talvo_vad_session* session, int index,
                                   talvo_vad_segment* out) {
    if (out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < talvo::kMinVadSegment) return TALVO_STATUS_BAD_STRUCT_SIZE;
    talvo_vad_segment seg{};
    if (session != nullptr && index >= 0 && static_cast<size_t>(index) < session->segments.size()) {
        seg.start = session->segments[static_cast<size_t>(index)].first;
        seg.end = session->segments[static_cast<size_t>(index)].second;
    }
    talvo::copy_result(seg, out);
    return TALVO_STATUS_OK;
}

}  // extern "C"
