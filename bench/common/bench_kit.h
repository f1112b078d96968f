// Bench kit: what every program in bench/ shares, so that figures read alike
// across families and always come with the machine's ceilings of the same run.
//
// Output: one line per figure on stdout,
//     <what> [<mode>]: <value> <unit>
//     ratio <what> [<mode>]: <x>
// where <mode> is "quiet" or "busy N" (N busy neighbour threads). Lines printed
// outside a phase (memory, model size) carry no mode. After a quiet and a busy
// phase, every figure measured in both gets "ratio <what> busy/quiet: <x>".
// Lines starting "# " describe the run (model, sizes); errors go to stderr.
//
// Busy neighbours: `--busy N` runs the timed work quiet, then again while a
// child process spins N threads (pinned to no CPU, started before the phase,
// stopped after it); `--busy-only N` skips the quiet phase.
//
// A bench's main:
//     talvo::bench::Options opt;
//     if (!talvo::bench::take_options(argc, argv, opt)) return 2;  // leaves its own arguments
//     talvo::bench::RandomGguf model;                    // or a real model file
//     gguf_set_val_str(model.keys(), "general.architecture", "myfamily");
//     model.tensors.push_back({"enc.w", GGML_TYPE_F16, {1024, 4096}});
//     if (!model.write(path, 1, &error)) ...;
//     ... load it ...
//     talvo::bench::reset_peak_rss();                    // the writer's memory does not count
//     const bool ok = talvo::bench::run_phases(opt, {1, 8}, [&](talvo::bench::Phase& p) {
//         const double t0 = talvo::bench::now_s();
//         ... the timed work on 8 threads ...
//         const double s = talvo::bench::now_s() - t0;
//         p.figure("encoder 30 s, 8 threads", s, "s");
//         p.gflops("encoder 30 s, 8 threads", flops, s, 8);  // + ratio to the sgemm ceiling
//         return true;
//     });
//     talvo::bench::report_memory(model.weight_bytes());
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace talvo::bench {

// ---- clock, CPUs, scratch folder ----------------------------------------

// Monotonic seconds.
double now_s();
// CPUs this process may run on (its affinity mask), at least 1.
int usable_cpus();
// min(8, usable_cpus()): the n of the n-thread ceilings when a bench has no
// thread count of its own.
int default_threads();

// A folder under the system temp folder, removed with everything in it.
struct TempFolder {
    std::filesystem::path path;
    explicit TempFolder(const std::string& prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
};

// ---- output -------------------------------------------------------------

// "<what>: <value> <unit>" (a mode, when wanted, is part of `what`).
void print_figure(const std::string& what, double value, const std::string& unit);
// "ratio <what>: <x>".
void print_ratio(const std::string& what, double x);
// "# <text>": what the following figures are about.
void print_note(const std::string& text);

// ---- ceilings: plain OpenBLAS products on this machine -------------------

struct GemmShape {  // C[m x n] = A[m x k] B[k x n]
    int m = 512, n = 4096, k = 1024;
};
struct GemvShape {  // y[m] = A[m x n] x[n]
    int m = 4096, n = 1024;
};
// GFLOP/s of cblas_sgemm / cblas_sgemv on `threads` OpenBLAS threads, averaged
// over about `seconds` after one warm-up call. OpenBLAS's thread count is
// restored afterwards (the engine runs it single-threaded).
double sgemm_gflops(int threads, GemmShape shape = {}, double seconds = 0.5);
double sgemv_gflops(int threads, GemvShape shape = {}, double seconds = 0.5);

// ---- memory -------------------------------------------------------------

// Peak resident memory (VmHWM of /proc/self/status) in bytes; -1 when unknown.
int64_t peak_rss_bytes();
// Starts the peak over from the current resident size (Linux clear_refs);
// false when the system does not allow it.
bool reset_peak_rss();
// Prints "peak resident memory: X MiB" and, for weight_bytes > 0,
// "model weights: Y MiB" and "ratio peak resident memory / weight bytes: Z".
void report_memory(int64_t weight_bytes);
// Sum of the tensor data sizes stored in a GGUF file; -1 when it cannot be read.
int64_t gguf_weight_bytes(const std::string& path);

// ---- busy neighbours ----------------------------------------------------

// N threads spinning in a child process with no CPU affinity of their own.
// The constructor returns once every thread spins; the destructor (or stop)
// kills the child. The child also dies with this process.
class BusyNeighbours {
public:
    explicit BusyNeighbours(int n_threads);
    ~BusyNeighbours();
    BusyNeighbours(const BusyNeighbours&) = delete;
    BusyNeighbours& operator=(const BusyNeighbours&) = delete;
    bool running() const { return pid_ > 0; }
    void stop();

private:
    pid_t pid_ = -1;
};

// ---- phases -------------------------------------------------------------

struct Options {
    int busy = 0;            // > 0: a busy phase with this many neighbour threads
    bool busy_only = false;  // skip the quiet phase
};
// Takes --busy N and --busy-only N out of argv (argc shrinks accordingly) and
// leaves the bench's own arguments in order. False, with a message on stderr,
// for a missing or out-of-range N.
bool take_options(int& argc, char** argv, Options& out);

// One run of the timed work, quiet or busy. Ceilings are measured under the
// same conditions, once per thread count and phase.
class Phase {
public:
    Phase(std::string mode, GemmShape gemm, GemvShape gemv);
    const std::string& mode() const { return mode_; }
    bool busy() const { return mode_ != "quiet"; }
    // "<what> [mode]: <value> <unit>", remembered for the busy/quiet ratios.
    void figure(const std::string& what, double value, const std::string& unit);
    // "ratio <what> [mode]: <x>".
    void ratio(const std::string& what, double x);
    // "<what> [mode]: G GFLOP/s" and "ratio <what> / sgemm ceiling, N
    // thread(s) [mode]: r" for `flops` floating-point operations in `seconds`.
    void gflops(const std::string& what, double flops, double seconds, int threads);
    // This phase's ceilings (measured and printed on first use).
    double sgemm_ceiling(int threads);
    double sgemv_ceiling(int threads);
    // Figures in the order printed.
    const std::vector<std::pair<std::string, double>>& figures() const { return figures_; }

private:
    double ceiling(std::map<int, double>& cache, const char* name, int threads);

    std::string mode_;
    GemmShape gemm_;
    GemvShape gemv_;
    std::map<int, double> sgemm_, sgemv_;
    std::vector<std::pair<std::string, double>> figures_;
};

struct PhasePlan {
    std::vector<int> ceiling_threads;  // measured at the start of every phase
    GemmShape gemm;
    GemvShape gemv;
};

// Runs `work` quiet, then busy (as `opt` asks), each phase after printing its
// ceilings for plan.ceiling_threads; ends with the busy/quiet ratios. False
// when `work` returns false or the neighbours cannot start.
bool run_phases(const Options& opt, const PhasePlan& plan, const std::function<bool(Phase&)>& work);
// The same with the default shapes.
bool run_phases(const Options& opt, std::vector<int> ceiling_threads,
                const std::function<bool(Phase&)>& work);

// ---- random-weight GGUF models ------------------------------------------

struct TensorSpec {
    std::string name;
    ggml_type type = GGML_TYPE_F32;  // F32, F16, BF16 or a type ggml quantises without imatrix
    std::vector<int64_t> shape;      // ne0 first; ne0 a multiple of the type's block
    float scale = 0.03f;             // values uniform in [offset - scale, offset + scale]
    float offset = 0.0f;
    // Elements (flat index, ne0 fastest) set to a value instead of a random one.
    std::vector<std::pair<int64_t, float>> fixed = {};
};

// Keys as the family's loader reads them, tensors as specs; write() streams
// the file one tensor at a time, so a 2 GB model needs no 2 GB of memory.
class RandomGguf {
public:
    RandomGguf();
    ~RandomGguf();
    RandomGguf(const RandomGguf&) = delete;
    RandomGguf& operator=(const RandomGguf&) = delete;

    // Set keys with gguf_set_val_* / gguf_set_arr_*.
    gguf_context* keys() { return keys_; }
    // Copies every key of an existing file (e.g. one a test kit wrote with
    // tiny tensors); false with *error when it cannot be read.
    bool copy_keys(const std::string& path, std::string* error);

    std::vector<TensorSpec> tensors;

    // Sum of the tensors' data sizes (what a loader keeps resident).
    int64_t weight_bytes() const;
    // Writes the file; tensor i's values come from (seed, i) only. False with
    // *error for a bad spec (shape, type, duplicate name) or an I/O failure.
    bool write(const std::string& path, uint32_t seed, std::string* error) const;

private:
    gguf_context* keys_;
};

}  // namespace talvo::bench
