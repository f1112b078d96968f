// Thread counts, the engine's parallel-for, and batch padding and masks.
#pragma once

#include <functional>
#include <vector>

struct ggml_backend_sched;
struct ggml_tensor;

namespace talvo {

// The number of CPUs the calling thread may run on (its affinity set; the
// platform's hardware concurrency when that cannot be read), at least 1.
int hardware_threads();

// The request when it is at least 1 and below the hardware thread count,
// otherwise the hardware thread count.
int resolve_n_threads(int requested);

// Sets the thread count on every backend of the scheduler that exposes
// "ggml_backend_set_n_threads" (others, such as Metal, are skipped). A request
// below 1 becomes min(hardware threads, 8). Returns the count used.
int set_backend_threads(ggml_backend_sched* sched, int requested);

// Runs fn(i) for i in [0, n_items) on the calling thread plus up to
// n_threads - 1 short-lived threads (n_threads < 1: hardware threads). Returns
// true when every call returned true. After all threads are joined, a
// thread-creation failure is rethrown first, then the first exception in
// worker order (the calling thread is worker 0).
bool parallel_for(int n_items, int n_threads, const std::function<bool(int)>& fn);

// Runs fn(w) once for every worker w in [0, n_workers): worker 0 on the
// calling thread, the others on threads of their own (n_workers <= 1: only the
// caller). A failure to start a thread stops further starts and skips the
// caller's own share; every started thread is joined before the start failure,
// or else the first worker exception in worker order, is rethrown.
void run_workers(int n_workers, const std::function<void(int)>& fn);

// Lays items out as items.size() blocks of rows x stride floats, all zero,
// each item's `rows` rows of lengths[i] values copied to the start of its rows.
// Throws std::invalid_argument when an item does not fit its block.
void pad_batch(std::vector<float>& out, const std::vector<std::vector<float>>& items,
               const std::vector<int>& lengths, int rows, int stride);

// B x T additive attention mask: 0 where k < lengths[j], -1e30 elsewhere,
// written into the tensor with one upload. A NULL tensor does nothing.
void key_padding_mask(ggml_tensor* mask, const std::vector<int>& lengths, int T, int B);

// B x T multiplicative mask: 1 where k < lengths[j], 0 elsewhere.
void valid_frame_mask(ggml_tensor* mask, const std::vector<int>& lengths, int T, int B);

// Test seams. A positive count replaces the hardware thread count; 0 restores
// the platform's value.
void set_hardware_threads_for_test(int n);
// Makes the creation of worker thread number `worker` (1-based) fail with
// std::system_error in every later parallel_for and run_workers; 0 disables
// the fault.
void set_thread_start_fault_for_test(int worker);

}  // namespace talvo
