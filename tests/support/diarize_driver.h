// Calls a family's DiarizeOps the way the engine's diarization entry would if
// the C API reached one (no exported function does today): the model must
// declare the diarization role and have a complete table; one session is
// created up front (create_session, then the core's fields: model, thread
// count, abort callback) and kept across every call, as a streaming caller
// keeps it; each call checks the samples (1 for a NULL buffer, a negative
// count or a non-finite sample), runs check_ext and stops at a non-zero
// answer, then diarize; exceptions become statuses as at the C API; after
// every call that reached diarize, end_run releases the scheduler and graph
// context and calls after_run, as after every run (unless keep_scheduler).
//
//   DiarizeDriver drv(model, {.n_threads = 2});
//   ASSERT_EQ(drv.status(), TALVO_STATUS_OK);
//   talvo::DiarizeOutput out;
//   EXPECT_EQ(drv.diarize(samples.data(), n, &sfdr_record, out), TALVO_STATUS_OK);
//   std::vector<talvo::DiarizeOutput> parts;  // a stream in 0.5 s pieces
//   EXPECT_EQ(drv.diarize_chunks(samples, 8000, nullptr, parts), TALVO_STATUS_OK);
#pragma once

#include <cstdint>
#include <vector>

#include "arch.h"
#include "session.h"
#include "talvo.h"

namespace talvo::test {

struct DiarizeDriverOptions {
    int32_t n_threads = 0;  // copied into the session (0: the family's default)
    AbortCallback abort_callback = nullptr;
    void* abort_user_data = nullptr;
    // true: the scheduler and graph context stay between calls (no end_run).
    bool keep_scheduler = false;
};

class DiarizeDriver {
public:
    explicit DiarizeDriver(talvo_model* model, DiarizeDriverOptions options = {});
    ~DiarizeDriver();  // frees the session
    DiarizeDriver(const DiarizeDriver&) = delete;
    DiarizeDriver& operator=(const DiarizeDriver&) = delete;

    // Of the set-up: 0; 1 NULL model; 20 the model does not declare the
    // diarization role or has no DiarizeOps; 2 a table entry is NULL; 8 no
    // session was created (or create_session threw).
    talvo_status status() const { return status_; }
    // max_speakers of the model; -1 when the set-up failed.
    int32_t max_speakers() const;

    // One diarization of the samples; `extension` becomes the request's
    // extension record. `out` is passed to the family as it is.
    talvo_status diarize(const float* samples, int n_samples, const void* extension,
                         DiarizeOutput& out);
    // Consecutive pieces of chunk_samples (the last may be shorter) through the
    // same session, one output each; stops at the first non-zero status.
    talvo_status diarize_chunks(const std::vector<float>& samples, int chunk_samples,
                                const void* extension, std::vector<DiarizeOutput>& outputs);

    talvo_diarize_session* session() const { return session_; }
    int calls() const { return calls_; }  // diarize calls that reached the family

private:
    talvo_model* model_ = nullptr;
    const DiarizeOps* ops_ = nullptr;
    DiarizeDriverOptions options_;
    talvo_diarize_session* session_ = nullptr;
    talvo_status status_ = TALVO_STATUS_OK;
    int calls_ = 0;
};

}  // namespace talvo::test
