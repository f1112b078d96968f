/*
 * Manages the compute objects a session reuses across runs: a backend scheduler created on first
 * use, a metadata-only ggml context sized for one graph, a one-thread CPU backend for per-token
 * steps, and a scope guard that drops the scheduler's CPU backends to one thread. A graph is built
 * in the context made by replace_graph_context and allocated by schedule_graph, which creates the
 * scheduler when it is missing and resets it first. upload_input then fills only the inputs the
 * allocation gave storage.
 */
#include "graph/compute.h"

#include "ggml-cpu.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"

namespace talvo {

talvo_status ensure_scheduler(ggml_backend_sched_t& sched,
                              const std::vector<ggml_backend_t>& backends, size_t graph_size,
                              const char* failure_message, talvo_status failure_status) {
    // An existing scheduler is returned as is, even when backends or graph_size differ from those
    // it was made with.
    if (sched != nullptr) return TALVO_STATUS_OK;
    // ggml takes a mutable array; the list itself is not changed.
    std::vector<ggml_backend_t> list = backends;
    // With no backends, sched stays null and the failure path below runs.
    if (!list.empty()) {
        sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()),
                                       graph_size, false, true);
    }
    if (sched == nullptr) {
        if (failure_message != nullptr) log_printf(TALVO_LOG_ERROR, "%s", failure_message);
        return failure_status;
    }
    return TALVO_STATUS_OK;
}

talvo_status schedule_graph(ggml_backend_sched_t& sched,
                            const std::vector<ggml_backend_t>& backends, ggml_cgraph* graph,
                            const char* sched_message, const char* alloc_message) {
    const talvo_status st = ensure_scheduler(sched, backends, kDefaultGraphSize, sched_message);
    if (st != TALVO_STATUS_OK) return st;
    // The reset drops the previous graph's allocation before the new graph is allocated.
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, graph)) {
        if (alloc_message != nullptr) log_printf(TALVO_LOG_ERROR, "%s", alloc_message);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    return TALVO_STATUS_OK;
}

// For kDefaultGraphSize (8192), this is the graph overhead plus 2 * 8192 + 4096 + 256 = 20736
// tensor overheads.
size_t graph_context_bytes(size_t graph_size) {
    // A graph holds at most graph_size nodes and as many leaves; the slack
    // covers tensors a builder makes but leaves out of the graph (ggml aborts
    // when a context runs out).
    return ggml_graph_overhead_custom(graph_size, false) +
           (2 * graph_size + graph_size / 2 + 256) * ggml_tensor_overhead();
}

talvo_status replace_graph_context(ggml_context*& ctx, size_t graph_size,
                                   const char* failure_message) {
    // The old context is freed before the new one is made, so after a failure ctx is null rather
    // than pointing at freed memory.
    if (ctx != nullptr) ggml_free(ctx);
    ctx = new_tensor_context(graph_context_bytes(graph_size));
    if (ctx == nullptr) {
        if (failure_message != nullptr) log_printf(TALVO_LOG_ERROR, "%s", failure_message);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    return TALVO_STATUS_OK;
}

ggml_backend_t new_step_backend() {
    ggml_backend_t backend = ggml_backend_cpu_init();
    if (backend != nullptr) ggml_backend_cpu_set_n_threads(backend, 1);
    return backend;
}

StepThreads::StepThreads(ggml_backend_sched_t sched, int restore_threads)
    : sched_(sched), restore_threads_(restore_threads) {
    // The count is restored in the destructor, so every way out of the guard's scope restores it.
    if (sched_ != nullptr) set_backend_threads(sched_, 1);
}

StepThreads::~StepThreads() {
    if (sched_ != nullptr) set_backend_threads(sched_, restore_threads_);
}

}  // namespace talvo

namespace talvo {

bool upload_input(ggml_tensor* input, const void* data, size_t bytes) {
    if (input == nullptr || input->buffer == nullptr || data == nullptr) return false;
    // Any bytes beyond the tensor's size are dropped, so an oversized source copies only
    // ggml_nbytes(input).
    if (bytes > ggml_nbytes(input)) bytes = ggml_nbytes(input);
    ggml_backend_tensor_set(input, data, 0, bytes);
    return true;
}

}  // namespace talvo
