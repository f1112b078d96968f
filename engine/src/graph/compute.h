// The per-session compute objects every family run holds: the backend
// scheduler over the model's backends and the metadata context its graphs are
// built in. Both live in plain members, so any session type can use these.
#pragma once

#include <cstddef>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "talvo.h"

namespace talvo {

// Node capacity of an encoder-sized graph and of its scheduler.
inline constexpr size_t kDefaultGraphSize = 8192;

// Creates the scheduler over `backends` (priority order, CPU last) when
// `sched` is null: graph capacity `graph_size`, no parallel copies, operation
// offload on. An existing scheduler is kept. When ggml cannot make one,
// `failure_message` (when not null) is logged at level 3 and
// `failure_status` returned.
talvo_status ensure_scheduler(ggml_backend_sched_t& sched,
                              const std::vector<ggml_backend_t>& backends, size_t graph_size,
                              const char* failure_message,
                              talvo_status failure_status = TALVO_STATUS_BACKEND_ERROR);

// ensure_scheduler (graph capacity kDefaultGraphSize), then a reset and the
// graph's allocation; 0, the scheduler's status, or 7 after `alloc_message`.
talvo_status schedule_graph(ggml_backend_sched_t& sched,
                            const std::vector<ggml_backend_t>& backends, ggml_cgraph* graph,
                            const char* sched_message, const char* alloc_message);

// Bytes of a metadata-only context that holds one graph of `graph_size` nodes
// with its nodes and leaves, plus graph_size / 2 + 256 tensors the graph never
// uses. A family that builds two graphs in one context sizes for both.
size_t graph_context_bytes(size_t graph_size);

// Frees `ctx` (when set) and makes a fresh metadata-only context of
// graph_context_bytes(graph_size). 0, or 7 after `failure_message` (level 3, when not
// null) with `ctx` left null.
talvo_status replace_graph_context(ggml_context*& ctx, size_t graph_size,
                                   const char* failure_message);

// Per-token step graphs (a decoder step, a transducer's predictor or joint)
// hold too little work to share among threads: on a busy machine a worker that
// lost its core stalls every step. They compute on the calling thread alone.

// A CPU backend set to one thread and given no thread pool, so it never starts
// or polls worker threads. Made once per session and freed with it
// (safe_backend_free). Null when ggml cannot make one.
ggml_backend_t new_step_backend();

// Sets every CPU-class backend of `sched` to one thread for the guard's life
// (a decoder's step loop on the session scheduler), then back to
// `restore_threads` (set_backend_threads: below 1 the default count). A null
// scheduler does nothing.
class StepThreads {
public:
    StepThreads(ggml_backend_sched_t sched, int restore_threads);
    ~StepThreads();
    StepThreads(const StepThreads&) = delete;
    StepThreads& operator=(const StepThreads&) = delete;

private:
    ggml_backend_sched_t sched_;
    int restore_threads_;
};

}  // namespace talvo

namespace talvo {

// Copies `bytes` into a graph input when the scheduler gave it storage; a null
// tensor or one the graph left out (no buffer) is skipped. True when copied.
bool upload_input(ggml_tensor* input, const void* data, size_t bytes);

}  // namespace talvo
