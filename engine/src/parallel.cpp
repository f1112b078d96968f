/*
 * Sizes and runs the engine's CPU parallelism, and builds padded batches and per-row masks for
 * backend tensors. hardware_threads supplies the count to resolve_n_threads, set_backend_threads
 * and parallel_for, and the test override replaces it for all three. parallel_for and run_workers
 * share one pattern: worker 0 runs on the caller, each worker's exception is kept in its own slot,
 * and exceptions are rethrown only after every started thread is joined. Both masks go through
 * upload_mask, which checks sizes, fills one host row per batch entry and uploads once.
 */
#include "parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "ggml-backend.h"
#include "ggml.h"

namespace talvo {
namespace {

// Test-only values; 0 in either means no override or no fault.
std::atomic<int> g_hw_override{0};
std::atomic<int> g_spawn_fault_worker{0};

constexpr int kDefaultBackendThreads = 8;

// The single-precision value nearest to -1e30.
constexpr float kMaskedOut = -1e30f;

void check_mask_args(const ggml_tensor* mask, const std::vector<int>& lengths, int T, int B) {
    if (T < 0 || B < 0 || lengths.size() < static_cast<size_t>(B))
        throw std::invalid_argument("mask: lengths do not cover the batch");
    // Counted in bytes of floats, e.g. B 2 and T 5 need 40 bytes. A smaller tensor is refused
    // before anything is written.
    const size_t bytes = static_cast<size_t>(B) * static_cast<size_t>(T) * sizeof(float);
    if (bytes > ggml_nbytes(mask))
        throw std::invalid_argument("mask: tensor smaller than batch x positions");
}

template <class Value>
void upload_mask(ggml_tensor* mask, const std::vector<int>& lengths, int T, int B, Value inside,
                 Value outside) {
    if (mask == nullptr) return;
    check_mask_args(mask, lengths, T, B);
    std::vector<float> host(static_cast<size_t>(B) * static_cast<size_t>(T));
    for (int j = 0; j < B; ++j) {
        float* row = host.data() + static_cast<size_t>(j) * static_cast<size_t>(T);
        // Positions below the row's length get inside, e.g. length 3 with T 5 gives three insides
        // then two outsides. A length above T leaves the whole row inside.
        for (int k = 0; k < T; ++k) row[k] = k < lengths[static_cast<size_t>(j)] ? inside : outside;
    }
    if (!host.empty()) ggml_backend_tensor_set(mask, host.data(), 0, host.size() * sizeof(float));
}

}  // namespace

int hardware_threads() {
    const int forced = g_hw_override.load(std::memory_order_relaxed);
    if (forced > 0) return forced;
    // A host or container may confine the process to a few cores: more threads
    // than those only queue behind one another.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int n = CPU_COUNT(&allowed);
        if (n >= 1) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count is unknown, which becomes 1 here.
    return n > 1 ? static_cast<int>(n) : 1;
}

void set_hardware_threads_for_test(int n) { g_hw_override.store(n > 0 ? n : 0); }

void set_thread_start_fault_for_test(int worker) {
    g_spawn_fault_worker.store(worker > 0 ? worker : 0);
}

int resolve_n_threads(int requested) {
    const int hw = hardware_threads();
    // With 8 hardware threads, requests 4 and 7 stand, while 0, 8 and 20 all become 8.
    return requested >= 1 && requested < hw ? requested : hw;
}

int set_backend_threads(ggml_backend_sched_t sched, int requested) {
    // A request below 1 gives 8 on a 16-CPU host and 4 on a 4-CPU host. An explicit request is
    // passed on unchanged, even above the CPU count.
    const int n = requested < 1 ? std::min(hardware_threads(), kDefaultBackendThreads) : requested;
    if (sched == nullptr) return n;
    const int n_backends = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < n_backends; ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
        if (backend == nullptr) continue;
        ggml_backend_dev_t dev = ggml_backend_get_device(backend);
        if (dev == nullptr) continue;
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
        if (reg == nullptr) continue;
        auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
        if (set_threads != nullptr) set_threads(backend, n);
    }
    return n;
}

bool parallel_for(int n_items, int n_threads, const std::function<bool(int)>& fn) {
    if (n_items < 1) return true;
    if (n_threads < 1) n_threads = hardware_threads();
    // No more workers than items: 3 items with 8 threads start 3 workers.
    const int workers = std::min(n_threads, n_items);

    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    auto loop = [&]() {
        for (;;) {
            // The shared counter hands each index to exactly one worker, so no item runs twice and
            // workers that finish early take more items.
            const int i = next.fetch_add(1);
            if (i >= n_items) return;
            // A false result marks the whole call failed but does not stop the remaining items.
            if (!fn(i)) ok.store(false);
        }
    };

    if (workers == 1) {
        loop();
        return ok.load();
    }

    std::vector<std::exception_ptr> errors(static_cast<size_t>(workers));
    auto guarded = [&](int worker) {
        try {
            loop();
        } catch (...) {
            errors[static_cast<size_t>(worker)] = std::current_exception();
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(workers - 1));
    std::exception_ptr spawn_error;
    for (int w = 1; w < workers; ++w) {
        try {
            if (g_spawn_fault_worker.load(std::memory_order_relaxed) == w)
                throw std::system_error(EAGAIN, std::generic_category(), "thread start fault");
            // guarded and the locals it captures by reference live in this stack frame, which is
            // why every thread is joined before the function returns or rethrows.
            threads.emplace_back(guarded, w);
        } catch (...) {
            spawn_error = std::current_exception();
            break;
        }
    }
    // Without a full set of workers the caller only waits for the ones started.
    if (!spawn_error) guarded(0);
    // Joining before any rethrow is required, because destroying a joinable std::thread calls
    // std::terminate. Threads that did start still drain the counter, so after a start failure
    // they alone run the items.
    for (std::thread& t : threads) t.join();

    if (spawn_error) std::rethrow_exception(spawn_error);
    // Only the first exception in worker order is rethrown; any others are dropped.
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    return ok.load();
}

void run_workers(int n_workers, const std::function<void(int)>& fn) {
    if (n_workers <= 1) {
        fn(0);
        return;
    }
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n_workers));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n_workers) - 1);
    std::exception_ptr start_error;
    for (int w = 1; w < n_workers; ++w) {
        try {
            if (g_spawn_fault_worker.load(std::memory_order_relaxed) == w)
                throw std::system_error(EAGAIN, std::generic_category(), "thread start fault");
            threads.emplace_back([&fn, &errors, w] {
                try {
                    fn(w);
                } catch (...) {
                    errors[static_cast<size_t>(w)] = std::current_exception();
                }
            });
        } catch (...) {
            start_error = std::current_exception();
            break;
        }
    }
    if (!start_error) {
        try {
            fn(0);
        } catch (...) {
            errors[0] = std::current_exception();
        }
    }
    for (std::thread& t : threads) t.join();
    if (start_error) std::rethrow_exception(start_error);
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

void pad_batch(std::vector<float>& out, const std::vector<std::vector<float>>& items,
               const std::vector<int>& lengths, int rows, int stride) {
    if (rows < 0 || stride < 0 || lengths.size() < items.size())
        throw std::invalid_argument("pad_batch: bad rows, stride or lengths");
    const size_t r = static_cast<size_t>(rows);
    const size_t s = static_cast<size_t>(stride);
    // An item longer than the stride would spill into the next item's rows.
    for (size_t i = 0; i < items.size(); ++i) {
        const int n = lengths[i];
        // Each item holds `rows` runs of lengths[i] values back to back, so it needs rows x
        // lengths[i] floats.
        if (n < 0 || n > stride || items[i].size() < r * static_cast<size_t>(n))
            throw std::invalid_argument("pad_batch: item " + std::to_string(i) +
                                        " does not fit the stride");
    }
    // Reached only after every item has passed the checks, so a throw above leaves out unchanged.
    out.assign(items.size() * r * s, 0.0f);
    for (size_t i = 0; i < items.size(); ++i) {
        const size_t n = static_cast<size_t>(lengths[i]);
        if (n == 0) continue;
        const float* src = items[i].data();
        float* block = out.data() + i * r * s;
        // With rows 2, stride 4 and length 3, item values 0..2 land at block offsets 0..2 and
        // values 3..5 at offsets 4..6. Offsets 3 and 7 stay zero.
        for (size_t row = 0; row < r; ++row)
            std::memcpy(block + row * s, src + row * n, n * sizeof(float));
    }
}

void key_padding_mask(ggml_tensor* mask, const std::vector<int>& lengths, int T, int B) {
    upload_mask(mask, lengths, T, B, 0.0f, kMaskedOut);
}

void valid_frame_mask(ggml_tensor* mask, const std::vector<int>& lengths, int T, int B) {
    upload_mask(mask, lengths, T, B, 1.0f, 0.0f);
}

}  // namespace talvo
