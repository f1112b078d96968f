// A compute failure placed in a run without timing: while the guard lives, the
// session's abort callback only counts its calls, and every graph computed on
// the given CPU backends while that count equals `at` fails (the backend's
// abort callback, so the compute reports a non-success status). The checks a
// run makes before its graphs pick the graph that fails:
//
//     test::ComputeFailAt fail(session, {backend}, 2);  // the graph after check 2
//     EXPECT_EQ(run(...), TALVO_STATUS_BACKEND_ERROR);
//     EXPECT_EQ(fail.calls(), 2);
#pragma once

#include <vector>

#include "ggml-backend.h"
#include "session.h"

namespace talvo::test {

class ComputeFailAt {
public:
    ComputeFailAt(SessionCore* session, std::vector<ggml_backend_t> backends, int at);
    ~ComputeFailAt();  // removes both callbacks
    ComputeFailAt(const ComputeFailAt&) = delete;
    ComputeFailAt& operator=(const ComputeFailAt&) = delete;

    int calls() const { return calls_; }
    bool failed() const { return failed_; }  // some compute was failed

private:
    static bool count(void* self);
    static bool fail(void* self);

    SessionCore* session_;
    std::vector<ggml_backend_t> backends_;
    int at_;
    int calls_ = 0;
    bool failed_ = false;
};

}  // namespace talvo::test
