/*
 * Checks the thread helpers against the machine's CPU count, and the work splitters parallel_for
 * and run_workers, by counting how often each index or worker runs and which exception comes out.
 * Two RAII guards drive shared test hooks: one overrides the hardware thread count, and one makes
 * a chosen thread start fail; each guard clears its hook on destruction so that later tests see
 * normal behaviour. The last tests cover pad_batch and the two mask writers on a real CPU tensor,
 * including the inputs they refuse.
 */
#include "parallel.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <barrier>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

// Pins the hardware thread count for one test.
struct HardwareThreads {
    // The destructor passes 0, which ends the override set by the constructor.
    explicit HardwareThreads(int n) { talvo::set_hardware_threads_for_test(n); }
    ~HardwareThreads() { talvo::set_hardware_threads_for_test(0); }
};

// Workers are numbered from 1 here: SpawnFault(2) lets worker 1 start and fails worker 2, and
// SpawnFault(1) makes the first start fail; 0 clears the hook.
struct SpawnFault {
    explicit SpawnFault(int worker) { talvo::set_thread_start_fault_for_test(worker); }
    ~SpawnFault() { talvo::set_thread_start_fault_for_test(0); }
};

TEST(Threads, HardwareThreadsIsPositive) { EXPECT_GE(talvo::hardware_threads(), 1); }

// A process confined to a few cores (by its host, a container or taskset)
// counts only those; the affinity set is per thread, so the test's own thread
// is confined and restored.
TEST(Threads, HardwareThreadsCountsTheAffinitySet) {
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    const int allowed = CPU_COUNT(&original);
    EXPECT_EQ(talvo::hardware_threads(), allowed);
    for (int keep : {1, 2, 3}) {
        if (keep > allowed) break;
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        // Copies the first `keep` CPUs from the original set, so the narrowed set has exactly
        // `keep` members.
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < keep; ++cpu)
            if (CPU_ISSET(cpu, &original)) CPU_SET(cpu, &fewer), ++kept;
        ASSERT_EQ(sched_setaffinity(0, sizeof fewer, &fewer), 0);
        EXPECT_EQ(talvo::hardware_threads(), keep);
        // A request of 0 follows the narrowed set, both when resolving the count and when setting
        // backend threads with no scheduler.
        EXPECT_EQ(talvo::resolve_n_threads(0), keep);
        EXPECT_EQ(talvo::set_backend_threads(nullptr, 0), keep);
        // The set is restored before the next round, so each round narrows from the full set and
        // the final check sees the original count.
        ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
    }
    EXPECT_EQ(talvo::hardware_threads(), allowed);
}

// A positive request is capped at the hardware count when resolved (12 on 10 gives 10) but passed
// to the backend unchanged (12 stays 12, 4 on 2 stays 4); a zero or negative request resolves to
// the hardware count and gives the backend at most 8 (10 gives 8, 2 gives 2).
TEST(Threads, ResolveAndBackendCountsFollowHardware) {
    const struct {
        int hw, request, resolved, backend;
    } cases[] = {
        {10, 4, 4, 4},   {10, 0, 10, 8}, {10, 10, 10, 10}, {10, 12, 10, 12},
        {10, -3, 10, 8}, {2, 4, 2, 4},   {2, 0, 2, 2},     {2, 1, 1, 1},
        {8, 0, 8, 8},    {8, 7, 7, 7},   {1, 5, 1, 5},     {1, -1, 1, 1},
    };
    for (const auto& c : cases) {
        // The guard lives inside the loop, so each case gets its own pinned count and clears it at
        // the end of the case.
        HardwareThreads hw(c.hw);
        EXPECT_EQ(talvo::resolve_n_threads(c.request), c.resolved) << c.hw << "/" << c.request;
        EXPECT_EQ(talvo::set_backend_threads(nullptr, c.request), c.backend)
            << c.hw << "/" << c.request;
    }
}

TEST(Threads, SetBackendThreadsOnCpuScheduler) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
    ASSERT_NE(sched, nullptr);
    // With a real CPU scheduler, an explicit request is returned as given.
    EXPECT_EQ(talvo::set_backend_threads(sched, 3), 3);
    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
}

// Zero and negative item counts return true without calling the function.
TEST(ParallelFor, NoItemsCallsNothing) {
    int calls = 0;
    EXPECT_TRUE(talvo::parallel_for(0, 4, [&](int) { return ++calls, true; }));
    EXPECT_TRUE(talvo::parallel_for(-5, 4, [&](int) { return ++calls, true; }));
    EXPECT_EQ(calls, 0);
}

TEST(ParallelFor, EveryIndexRunsOnce) {
    HardwareThreads hw(3);
    // Thread counts include 0, which resolves through the pinned count of 3, and counts larger
    // than the number of items; each index must still run exactly once.
    for (int threads : {1, 2, 3, 8, 0}) {
        for (int items : {1, 5, 200}) {
            std::vector<std::atomic<int>> hits(static_cast<size_t>(items));
            EXPECT_TRUE(talvo::parallel_for(items, threads, [&](int i) {
                hits[static_cast<size_t>(i)].fetch_add(1);
                return true;
            }));
            for (int i = 0; i < items; ++i)
                EXPECT_EQ(hits[static_cast<size_t>(i)].load(), 1)
                    << "threads " << threads << " items " << items << " index " << i;
        }
    }
}

TEST(ParallelFor, OneFalseResultGivesFalse) {
    for (int threads : {1, 4}) {
        std::atomic<int> calls{0};
        // A false from one item makes the overall result false, but it does not stop the other
        // items: all 50 still run with 1 and with 4 threads.
        EXPECT_FALSE(talvo::parallel_for(50, threads, [&](int i) {
            calls.fetch_add(1);
            return i != 17;
        }));
        EXPECT_EQ(calls.load(), 50);
    }
}

struct Tagged : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(ParallelFor, SingleWorkerPropagatesUnchanged) {
    // With one worker, the exception thrown by the callback reaches the caller with its own type.
    EXPECT_THROW(talvo::parallel_for(3, 1,
                                     [](int i) -> bool {
                                         if (i == 1) throw Tagged("one");
                                         return true;
                                     }),
                 Tagged);
}

TEST(ParallelFor, CallerExceptionWinsInWorkerOrder) {
    constexpr int kWorkers = 4;
    const std::thread::id caller = std::this_thread::get_id();
    for (int round = 0; round < 20; ++round) {
        // Every worker holds one item before any of them throws.
        std::barrier sync(kWorkers);
        try {
            talvo::parallel_for(kWorkers, kWorkers, [&](int) -> bool {
                // The barrier needs all four arrivals, so the call only gets past this point if
                // four threads each hold one item at once; all four then throw, and the caller
                // thread's exception must be the one rethrown. The 20 rounds vary the order in
                // which the threads run.
                sync.arrive_and_wait();
                throw Tagged(std::this_thread::get_id() == caller ? "caller" : "other");
            });
            FAIL() << "no exception";
        } catch (const Tagged& e) {
            EXPECT_STREQ(e.what(), "caller");
        }
    }
}

TEST(ParallelFor, WorkerExceptionEndsOnlyThatWorker) {
    std::vector<std::atomic<int>> hits(100);
    EXPECT_THROW(talvo::parallel_for(100, 4,
                                     [&](int i) -> bool {
                                         hits[static_cast<size_t>(i)].fetch_add(1);
                                         if (i == 0) throw Tagged("first");
                                         return true;
                                     }),
                 Tagged);
    // Item 0 throws, yet every index still runs exactly once, so the other workers drain the items
    // that remain, and nothing is retried.
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
}

TEST(ParallelFor, ThreadStartFailureStopsSpawningAndSkipsCallerLoop) {
    SpawnFault fault(2);  // worker 1 starts, worker 2 fails
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> caller_calls{0};
    std::vector<std::atomic<int>> hits(64);
    EXPECT_THROW(talvo::parallel_for(64, 4,
                                     [&](int i) {
                                         if (std::this_thread::get_id() == caller)
                                             caller_calls.fetch_add(1);
                                         hits[static_cast<size_t>(i)].fetch_add(1);
                                         return true;
                                     }),
                 std::system_error);
    // When a thread fails to start, the calling thread runs no items itself, and the
    // std::system_error is raised only after the started thread has finished.
    EXPECT_EQ(caller_calls.load(), 0);
    // The one started worker still drains the items before the join.
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
}

TEST(ParallelFor, ThreadStartFailureWinsOverWorkerExceptions) {
    // No worker thread starts, so the callback never runs and the start failure is the only error.
    SpawnFault fault(1);  // no thread starts at all
    std::atomic<int> calls{0};
    EXPECT_THROW(talvo::parallel_for(8, 4, [&](int) { return calls.fetch_add(1), true; }),
                 std::system_error);
    EXPECT_EQ(calls.load(), 0);
}

TEST(RunWorkers, EveryWorkerOnceCallerIsWorkerZero) {
    for (int n : {0, 1, 4}) {
        const std::thread::id caller = std::this_thread::get_id();
        std::vector<std::atomic<int>> hits(4);
        std::atomic<int> caller_worker{-1};
        // A count of 0 is treated as one worker; worker indices 0 to n−1 each run once, and index
        // 0 always runs on the calling thread.
        talvo::run_workers(n, [&](int w) {
            hits[static_cast<size_t>(w)].fetch_add(1);
            if (std::this_thread::get_id() == caller) caller_worker.store(w);
        });
        const int workers = n < 1 ? 1 : n;
        for (int w = 0; w < 4; ++w)
            EXPECT_EQ(hits[static_cast<size_t>(w)].load(), w < workers ? 1 : 0);
        EXPECT_EQ(caller_worker.load(), 0);
    }
}

TEST(RunWorkers, StartFaultSkipsCallerAndWinsOverWorkerExceptions) {
    SpawnFault fault(2);  // worker 1 starts, worker 2 fails
    std::atomic<int> calls{0};
    std::atomic<bool> caller_ran{false};
    const std::thread::id caller = std::this_thread::get_id();
    EXPECT_THROW(talvo::run_workers(4,
                                    [&](int) {
                                        calls.fetch_add(1);
                                        if (std::this_thread::get_id() == caller)
                                            caller_ran.store(true);
                                        throw std::runtime_error("worker");
                                    }),
                 std::system_error);
    // Worker 1 also threw a runtime_error, but the start failure of worker 2 is what propagates.
    EXPECT_EQ(calls.load(), 1);  // only worker 1, joined before the rethrow
    EXPECT_FALSE(caller_ran.load());
}

TEST(RunWorkers, FirstWorkerExceptionInWorkerOrder) {
    try {
        // Workers 1 and 2 both throw, and the one with the lower index wins.
        talvo::run_workers(3, [](int w) {
            if (w >= 1) throw std::runtime_error("worker " + std::to_string(w));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "worker 1");
    }
}

TEST(PadBatch, RowsAtStrideWithZeroTails) {
    std::vector<float> out{42.0f};
    // Two rows per item; item 0 has 2 values per row, item 1 has 3, item 2 none.
    talvo::pad_batch(out, {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}, {}}, {2, 3, 0}, 2, 3);
    const std::vector<float> want{1, 2, 0, 3, 4, 0, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(out, want);
}

TEST(PadBatch, ItemThatDoesNotFitIsRefused) {
    std::vector<float> out{42.0f};
    // Refused in turn: a row of 4 longer than the stride of 3, 2 rows × 2 values needing 4 values
    // where 3 are given, a negative length, and 2 items with only 1 length; a refusal leaves out
    // untouched.
    EXPECT_THROW(talvo::pad_batch(out, {{1, 2, 3, 4}}, {4}, 1, 3), std::invalid_argument);
    EXPECT_THROW(talvo::pad_batch(out, {{1, 2, 3}}, {2}, 2, 3), std::invalid_argument);
    EXPECT_THROW(talvo::pad_batch(out, {{1}}, {-1}, 1, 3), std::invalid_argument);
    EXPECT_THROW(talvo::pad_batch(out, {{1}, {2}}, {1}, 1, 3), std::invalid_argument);
    EXPECT_EQ(out, std::vector<float>{42.0f});
}

// A CPU-backed F32 tensor of ne = {T, B}.
class MaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = ggml_backend_cpu_init();
        ASSERT_NE(backend_, nullptr);
        // The context holds only tensor metadata (no_alloc is true); the data lives in the backend
        // buffer allocated next.
        ggml_init_params p{ggml_tensor_overhead() * 2, nullptr, true};
        ctx_ = ggml_init(p);
        mask_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 3, 2);
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
        ASSERT_NE(buffer_, nullptr);
        const std::vector<float> fill(6, 7.0f);
        // 24 bytes are the six floats of the 3 × 2 tensor.
        ggml_backend_tensor_set(mask_, fill.data(), 0, 24);
    }
    void TearDown() override {
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
        ggml_backend_free(backend_);
    }
    std::vector<float> read() {
        std::vector<float> v(6);
        ggml_backend_tensor_get(mask_, v.data(), 0, 24);
        return v;
    }
    ggml_backend_t backend_ = nullptr;
    ggml_context* ctx_ = nullptr;
    ggml_tensor* mask_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
};

TEST_F(MaskTest, KeyPaddingMask) {
    // With lengths {2, 3}, only the third frame of sequence 0 is past its length; it gets −1e30,
    // and every valid frame gets 0.
    talvo::key_padding_mask(mask_, {2, 3}, 3, 2);
    const std::vector<float> want{0, 0, -1e30f, 0, 0, 0};
    EXPECT_EQ(read(), want);
}

TEST_F(MaskTest, ValidFrameMask) {
    // The same lengths give 1 for valid frames and 0 for padding.
    talvo::valid_frame_mask(mask_, {2, 3}, 3, 2);
    const std::vector<float> want{1, 1, 0, 1, 1, 1};
    EXPECT_EQ(read(), want);
}

// A null tensor is skipped whatever the lengths; a frame count of 4 that does not match ne[0], or
// one length for two sequences, throws, and the tensor keeps its 7s.
TEST_F(MaskTest, NullTensorIsNoOpAndBadShapeIsRefused) {
    talvo::key_padding_mask(nullptr, {2, 3}, 3, 2);
    talvo::valid_frame_mask(nullptr, {}, 3, 2);
    EXPECT_THROW(talvo::key_padding_mask(mask_, {2, 3}, 4, 2), std::invalid_argument);
    EXPECT_THROW(talvo::valid_frame_mask(mask_, {2}, 3, 2), std::invalid_argument);
    EXPECT_EQ(read(), std::vector<float>(6, 7.0f));
}

}  // namespace
