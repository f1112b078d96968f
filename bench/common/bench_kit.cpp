/*
 * Supplies the bench tools with a clock, CPU counts, scratch folders, figure printing, BLAS speed
 * ceilings, peak-memory readings, spinning neighbour processes, option parsing, measurement phases
 * and a random-weight GGUF writer. run_phases drives a bench: it builds one Phase per mode,
 * "quiet" and then "busy N" while a BusyNeighbours child spins, and measures that phase's sgemm
 * and sgemv ceilings before calling the work. Every figure is printed tagged with its mode and
 * kept untagged, so figures of the same name in the two phases can be compared as busy/quiet
 * ratios afterwards. RandomGguf holds keys, either copied from an existing file or set directly,
 * plus tensor specs; write checks every spec, writes the header and then streams seeded random
 * data, converted to each tensor's type.
 */
#include "common/bench_kit.h"

#include <cblas.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

// Declared here in case the cblas.h found is not OpenBLAS's own.
extern "C" void openblas_set_num_threads(int num_threads);
extern "C" int openblas_get_num_threads(void);

namespace talvo::bench {

// ---- clock, CPUs, scratch folder ----------------------------------------

double now_s() {
    // The steady clock's epoch is arbitrary, so only differences between two calls mean anything;
    // it never goes backwards.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Counts the CPUs this process may run on, which can be fewer than the machine has. The max(1,
// ...) guards an empty mask, and if the affinity call fails it falls back to hardware_concurrency,
// then to 1.
int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

int default_threads() { return std::min(8, usable_cpus()); }

TempFolder::TempFolder(const std::string& prefix) {
    // The pid plus the current time keeps folders of concurrent or repeated runs apart;
    // create_directories throws if it cannot create the folder.
    path = std::filesystem::temp_directory_path() /
           (prefix + std::to_string(getpid()) + "_" + std::to_string(now_s()));
    std::filesystem::create_directories(path);
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, so a folder that cannot be
    // removed is simply left behind.
    std::filesystem::remove_all(path, ec);
}

// ---- output -------------------------------------------------------------

namespace {

// Zero, infinities and NaN use %g. Whole numbers below 1e15 print without decimals (3.0 prints
// "3"), values from 100 up get one decimal (1234.56 prints "1234.6"), values from 1 up get three,
// and smaller ones four significant digits (0.5 prints "0.5").
std::string format_value(double v) {
    char buf[64];
    const double a = std::fabs(v);
    if (!std::isfinite(v) || a == 0.0) {
        std::snprintf(buf, sizeof buf, "%g", v);
    } else if (a < 1e15 && v == std::floor(v)) {  // counts
        std::snprintf(buf, sizeof buf, "%.0f", v);
    } else if (a >= 100.0) {
        std::snprintf(buf, sizeof buf, "%.1f", v);
    } else if (a >= 1.0) {
        std::snprintf(buf, sizeof buf, "%.3f", v);
    } else {
        std::snprintf(buf, sizeof buf, "%.4g", v);
    }
    return buf;
}

std::string threads_label(int threads) {
    return std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

}  // namespace

void print_figure(const std::string& what, double value, const std::string& unit) {
    // The unit gets a leading space only when it is not empty. Flushing every line keeps the
    // figures visible even if the run dies later.
    std::printf("%s: %s%s%s\n", what.c_str(), format_value(value).c_str(), unit.empty() ? "" : " ",
                unit.c_str());
    std::fflush(stdout);
}

void print_ratio(const std::string& what, double x) {
    std::printf("ratio %s: %s\n", what.c_str(), format_value(x).c_str());
    std::fflush(stdout);
}

void print_note(const std::string& text) {
    std::printf("# %s\n", text.c_str());
    std::fflush(stdout);
}

// ---- ceilings -----------------------------------------------------------

namespace {

// Sets OpenBLAS's thread count for one measurement and puts it back after.
class BlasThreads {
public:
    // The count is clamped to at least 1, and the saved count is restored when the scope ends.
    explicit BlasThreads(int n) : saved_(openblas_get_num_threads()) {
        openblas_set_num_threads(std::max(1, n));
    }
    ~BlasThreads() { openblas_set_num_threads(saved_); }
    BlasThreads(const BlasThreads&) = delete;
    BlasThreads& operator=(const BlasThreads&) = delete;

private:
    int saved_;
};

// Calls `once` after one warm-up call until `seconds` have passed; returns
// the calls per second.
template <typename Fn>
double calls_per_second(double seconds, Fn&& once) {
    // The untimed first call takes cold caches and thread start-up out of the rate. The do-while
    // makes at least one timed call even when seconds is 0.
    once();
    const double t0 = now_s();
    int64_t calls = 0;
    double dt = 0;
    do {
        once();
        ++calls;
        dt = now_s() - t0;
    } while (dt < seconds);
    return static_cast<double>(calls) / dt;
}

}  // namespace

double sgemm_gflops(int threads, GemmShape s, double seconds) {
    // A zero or negative dimension reports 0 instead of calling BLAS.
    if (s.m < 1 || s.n < 1 || s.k < 1) return 0.0;
    std::vector<float> a(static_cast<size_t>(s.m) * s.k, 0.01f);
    std::vector<float> b(static_cast<size_t>(s.k) * s.n, 0.02f);
    std::vector<float> c(static_cast<size_t>(s.m) * s.n);
    BlasThreads scope(threads);
    const double rate = calls_per_second(seconds, [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s.m, s.n, s.k, 1.0f, a.data(), s.k,
                    b.data(), s.n, 0.0f, c.data(), s.n);
    });
    // One call costs 2*m*n*k flops; a 512x512x512 product at 100 calls/s gives 268435456*100/1e9,
    // about 26.8 GFLOP/s.
    return 2.0 * s.m * s.n * s.k * rate / 1e9;
}

double sgemv_gflops(int threads, GemvShape s, double seconds) {
    if (s.m < 1 || s.n < 1) return 0.0;
    std::vector<float> a(static_cast<size_t>(s.m) * s.n, 0.01f);
    std::vector<float> x(static_cast<size_t>(s.n), 0.02f);
    std::vector<float> y(static_cast<size_t>(s.m));
    BlasThreads scope(threads);
    const double rate = calls_per_second(seconds, [&] {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, s.m, s.n, 1.0f, a.data(), s.n, x.data(), 1, 0.0f,
                    y.data(), 1);
    });
    // A matrix-vector product costs 2*m*n flops per call.
    return 2.0 * s.m * s.n * rate / 1e9;
}

// ---- memory -------------------------------------------------------------

int64_t peak_rss_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // The line reads like "VmHWM:  12345 kB"; atoll skips the spaces and stops at " kB".
            // Without such a line, as off Linux, the result is -1.
            const long long kb = std::atoll(line.c_str() + 6);
            return kb >= 0 ? static_cast<int64_t>(kb) * 1024 : -1;
        }
    }
    return -1;
}

bool reset_peak_rss() {
    // On Linux, writing 5 to clear_refs resets the peak resident size to the current one, so a
    // later peak_rss_bytes covers only what follows. The result is false if opening or flushing
    // failed.
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// An unknown peak goes to stderr instead of a figure. The weight figure and the ratio appear only
// for a positive weight count, and the ratio only when the peak is known.
void report_memory(int64_t weight_bytes) {
    const int64_t peak = peak_rss_bytes();
    const double mib = 1024.0 * 1024.0;
    if (peak < 0) {
        std::fprintf(stderr, "peak resident memory unknown on this system\n");
    } else {
        print_figure("peak resident memory", static_cast<double>(peak) / mib, "MiB");
    }
    if (weight_bytes > 0) {
        print_figure("model weights", static_cast<double>(weight_bytes) / mib, "MiB");
        if (peak >= 0) {
            print_ratio("peak resident memory / weight bytes",
                        static_cast<double>(peak) / static_cast<double>(weight_bytes));
        }
    }
}

int64_t gguf_weight_bytes(const std::string& path) {
    gguf_init_params p{};
    p.no_alloc = true;
    p.ctx = nullptr;
    // no_alloc reads only the header, so the sum is of the tensor sizes recorded there, without
    // metadata or padding; -1 if the file cannot be parsed.
    gguf_context* g = gguf_init_from_file(path.c_str(), p);
    if (g == nullptr) return -1;
    int64_t sum = 0;
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
        sum += static_cast<int64_t>(gguf_get_tensor_size(g, i));
    }
    gguf_free(g);
    return sum;
}

// ---- busy neighbours ----------------------------------------------------

namespace {

[[noreturn]] void spin() {
    // volatile keeps the compiler from removing the endless loop, so each thread holds one CPU
    // busy.
    volatile uint64_t x = 1;
    for (;;) x = x * 6364136223846793005ull + 1442695040888963407ull;
}

// The child: widen the affinity to every CPU the system allows, start the
// spinning threads, say so, then wait to be killed.
[[noreturn]] void neighbour_child(int n_threads, int ready_fd, pid_t parent) {
    // The child is killed when its parent dies. The getppid check covers a parent that died before
    // prctl took effect.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    cpu_set_t all;
    CPU_ZERO(&all);
    // Widening the affinity lets the neighbours compete on every CPU even when the bench itself
    // was pinned to a few.
    for (int i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &all);
    sched_setaffinity(0, sizeof all, &all);  // failure keeps the inherited set
    try {
        // A failed thread start throws; the child then exits without writing the ready byte, and
        // the parent's read fails.
        for (int i = 0; i < n_threads; ++i) std::thread(spin).detach();
    } catch (...) {
        _exit(1);
    }
    const char ok = 1;
    // One byte of 1 tells the parent that all threads started; after that the child only sleeps
    // until it is killed.
    if (::write(ready_fd, &ok, 1) != 1) _exit(1);
    for (;;) pause();
}

}  // namespace

BusyNeighbours::BusyNeighbours(int n_threads) {
    if (n_threads < 1) return;
    int ready[2];
    // O_CLOEXEC keeps the pipe from leaking into programs the bench may exec.
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t parent = getpid();
    std::fflush(stdout);  // nothing buffered may be printed twice
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        neighbour_child(n_threads, ready[1], parent);
    }
    // The parent closes its write end, so a child that exits early makes the read see end-of-file
    // instead of blocking.
    close(ready[1]);
    if (pid < 0) {
        close(ready[0]);
        return;
    }
    pollfd p{ready[0], POLLIN, 0};
    char ok = 0;
    // The parent waits at most 10 s. Only a ready byte of 1 records the pid; otherwise the child
    // is killed and reaped and pid_ is left unset.
    if (poll(&p, 1, 10000) == 1 && ::read(ready[0], &ok, 1) == 1 && ok == 1) {
        pid_ = pid;
    } else {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(ready[0]);
}

BusyNeighbours::~BusyNeighbours() { stop(); }

void BusyNeighbours::stop() {
    // Calling stop again does nothing, since pid_ is -1 after the first call.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// ---- phases -------------------------------------------------------------

bool take_options(int& argc, char** argv, Options& out) {
    // Removes each "--busy N" or "--busy-only N" pair from argv and keeps the other arguments in
    // order, so "prog --quick --busy 4" leaves argc 2 with only --quick. If the flags repeat, the
    // last one wins, including its busy_only setting.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const bool busy = std::strcmp(argv[i], "--busy") == 0;
        const bool only = std::strcmp(argv[i], "--busy-only") == 0;
        if (!busy && !only) {
            argv[kept++] = argv[i];
            continue;
        }
        char* end = nullptr;
        const long n = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : 0;
        // The whole next argument must be a decimal number from 1 to 1024; a missing, partial or
        // out-of-range count fails the parse.
        if (i + 1 >= argc || end == argv[i + 1] || *end != '\0' || n < 1 || n > 1024) {
            std::fprintf(stderr, "%s needs a thread count from 1 to 1024\n", argv[i]);
            return false;
        }
        out.busy = static_cast<int>(n);
        out.busy_only = only;
        ++i;
    }
    argc = kept;
    // Keeps the argv convention that argv[argc] is null.
    argv[argc] = nullptr;
    return true;
}

Phase::Phase(std::string mode, GemmShape gemm, GemvShape gemv)
    : mode_(std::move(mode)), gemm_(gemm), gemv_(gemv) {}

void Phase::figure(const std::string& what, double value, const std::string& unit) {
    // The printed name carries the mode tag, e.g. "x [quiet]". The stored name has no tag, so
    // run_phases can match it across phases.
    print_figure(what + " [" + mode_ + "]", value, unit);
    figures_.emplace_back(what, value);
}

void Phase::ratio(const std::string& what, double x) { print_ratio(what + " [" + mode_ + "]", x); }

// The ratio uses the sgemm ceiling at the same thread count, measured and printed on first use if
// the phase did not already have it.
void Phase::gflops(const std::string& what, double flops, double seconds, int threads) {
    if (seconds <= 0.0) return;
    const double g = flops / seconds / 1e9;
    figure(what + " speed", g, "GFLOP/s");
    const double ceiling = sgemm_ceiling(threads);
    if (ceiling > 0.0) ratio(what + " / sgemm ceiling, " + threads_label(threads), g / ceiling);
}

double Phase::ceiling(std::map<int, double>& cache, const char* name, int threads) {
    auto it = cache.find(threads);
    if (it != cache.end()) return it->second;
    // Which of the two caches was passed decides which kernel is measured. Each thread count is
    // measured once per phase, so the busy phase gets ceilings measured under load.
    const double v =
        &cache == &sgemm_ ? sgemm_gflops(threads, gemm_) : sgemv_gflops(threads, gemv_);
    cache[threads] = v;
    // Printing the ceiling as a figure also lets its busy/quiet ratio appear later.
    figure(std::string(name) + " ceiling, " + threads_label(threads), v, "GFLOP/s");
    return v;
}

double Phase::sgemm_ceiling(int threads) { return ceiling(sgemm_, "sgemm", threads); }

double Phase::sgemv_ceiling(int threads) { return ceiling(sgemv_, "sgemv", threads); }

bool run_phases(const Options& opt, const PhasePlan& plan,
                const std::function<bool(Phase&)>& work) {
    std::vector<Phase> done;
    auto one = [&](const std::string& mode) {
        Phase p(mode, plan.gemm, plan.gemv);
        // Ceilings are measured before the work so they are printed first and are not disturbed by
        // the work's own memory use.
        for (int t : plan.ceiling_threads) p.sgemm_ceiling(t);
        for (int t : plan.ceiling_threads) p.sgemv_ceiling(t);
        const bool ok = work(p);
        done.push_back(std::move(p));
        return ok;
    };
    // --busy-only skips the quiet phase, and a failing work function ends the run at once.
    if (!opt.busy_only && !one("quiet")) return false;
    if (opt.busy > 0) {
        // The neighbours live only for the busy phase; leaving this block kills them.
        BusyNeighbours neighbours(opt.busy);
        if (!neighbours.running()) {
            std::fprintf(stderr, "cannot start %d busy neighbour threads\n", opt.busy);
            return false;
        }
        if (!one("busy " + std::to_string(opt.busy))) return false;
    }
    // Ratios need both phases. Figures are matched by untagged name, the first quiet match is
    // used, and a quiet value of 0 is skipped.
    if (done.size() == 2) {
        const auto& quiet = done[0].figures();
        for (const auto& [what, busy] : done[1].figures()) {
            auto q = std::find_if(quiet.begin(), quiet.end(),
                                  [&](const auto& f) { return f.first == what; });
            if (q != quiet.end() && q->second != 0.0)
                print_ratio(what + " busy/quiet", busy / q->second);
        }
    }
    return true;
}

bool run_phases(const Options& opt, std::vector<int> ceiling_threads,
                const std::function<bool(Phase&)>& work) {
    PhasePlan plan;
    plan.ceiling_threads = std::move(ceiling_threads);
    return run_phases(opt, plan, work);
}

// ---- random-weight GGUF models ------------------------------------------

namespace {

// The types the writer accepts: ggml_quantize_chunk can produce each of them from float rows.
bool writable_type(ggml_type t) {
    switch (t) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
        case GGML_TYPE_BF16:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
        case GGML_TYPE_IQ4_NL:
        case GGML_TYPE_IQ4_XS:
            return true;
        default:
            return false;
    }
}

// Element count, or -1 for an empty, too deep or overflowing shape.
int64_t element_count(const std::vector<int64_t>& shape) {
    // More than 2^40 elements counts as overflowing, which also bounds the buffers in write.
    if (shape.empty() || shape.size() > GGML_MAX_DIMS) return -1;
    int64_t n = 1;
    for (int64_t d : shape) {
        if (d < 1 || __builtin_mul_overflow(n, d, &n) || n > (int64_t{1} << 40)) return -1;
    }
    return n;
}

std::string check_spec(const TensorSpec& t) {
    if (t.name.empty() || t.name.size() >= GGML_MAX_NAME)
        return "bad tensor name \"" + t.name + "\"";
    if (!writable_type(t.type)) return t.name + ": type not supported by the writer";
    if (element_count(t.shape) < 0) return t.name + ": bad shape";
    // Block types pack whole blocks per row, so a type with a block of 32 accepts ne0 4096 but
    // rejects 1000.
    if (t.shape[0] % ggml_blck_size(t.type) != 0) {
        return t.name + ": ne0 is not a multiple of " + ggml_type_name(t.type) + "'s block";
    }
    for (const auto& [at, value] : t.fixed) {
        // A fixed position is a flat element index, row-major from ne0.
        if (at < 0 || at >= element_count(t.shape)) {
            return t.name + ": fixed element " + std::to_string(at) + " outside the tensor";
        }
    }
    return {};
}

// splitmix64: cheap, and each tensor's stream depends on (seed, index) only.
struct Random {
    uint64_t state;
    float next01() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The top 24 bits over 2^24 give a float in [0, 1) that is exact in single precision.
        return static_cast<float>(z >> 40) * (1.0f / 16777216.0f);
    }
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct GgufFree {
    void operator()(gguf_context* g) const { gguf_free(g); }
};
struct GgmlFree {
    void operator()(ggml_context* c) const { ggml_free(c); }
};

}  // namespace

RandomGguf::RandomGguf() : keys_(gguf_init_empty()) {}

RandomGguf::~RandomGguf() { gguf_free(keys_); }

bool RandomGguf::copy_keys(const std::string& path, std::string* error) {
    gguf_init_params p{};
    p.no_alloc = true;
    p.ctx = nullptr;
    std::unique_ptr<gguf_context, GgufFree> src(gguf_init_from_file(path.c_str(), p));
    if (!src) {
        if (error != nullptr) *error = "cannot read GGUF keys from " + path;
        return false;
    }
    // Copies every key of the source file into keys_; tensors are not copied.
    gguf_set_kv(keys_, src.get());
    return true;
}

int64_t RandomGguf::weight_bytes() const {
    int64_t sum = 0;
    for (const TensorSpec& t : tensors) {
        const int64_t n = element_count(t.shape);
        // Specs that write would reject add nothing. An F16 tensor of shape {1024, 3072} adds 2048
        // bytes per row times 3072 rows, 6291456 bytes.
        if (n < 0 || !writable_type(t.type) || t.shape[0] % ggml_blck_size(t.type) != 0) continue;
        sum += static_cast<int64_t>(ggml_row_size(t.type, t.shape[0])) * (n / t.shape[0]);
    }
    return sum;
}

bool RandomGguf::write(const std::string& path, uint32_t seed, std::string* error) const {
    auto fail = [&](const std::string& message) {
        if (error != nullptr) *error = message;
        return false;
    };
    std::set<std::string> names;
    // Every spec is checked before anything is created, so a bad or duplicate name leaves no file
    // behind.
    for (const TensorSpec& t : tensors) {
        const std::string bad = check_spec(t);
        if (!bad.empty()) return fail(bad);
        if (!names.insert(t.name).second) return fail("duplicate tensor name " + t.name);
    }

    // Tensor descriptions only: gguf lays out the offsets, the data is streamed.
    ggml_init_params ip{};
    // Room for one description per tensor plus one spare; no tensor data is allocated.
    ip.mem_size = ggml_tensor_overhead() * (tensors.size() + 1);
    ip.no_alloc = true;
    std::unique_ptr<ggml_context, GgmlFree> ctx(ggml_init(ip));
    std::unique_ptr<gguf_context, GgufFree> out(gguf_init_empty());
    if (!ctx || !out) return fail("out of memory describing " + path);
    gguf_set_kv(out.get(), keys_);
    for (const TensorSpec& t : tensors) {
        // Dimensions past the shape's length stay 1, as ggml expects.
        int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
        std::copy(t.shape.begin(), t.shape.end(), ne);
        ggml_tensor* g = ggml_new_tensor(ctx.get(), t.type, static_cast<int>(t.shape.size()), ne);
        ggml_set_name(g, t.name.c_str());
        gguf_add_tensor(out.get(), g);
    }
    std::vector<uint8_t> meta(gguf_get_meta_size(out.get()));
    gguf_get_meta_data(out.get(), meta.data());

    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
    if (!f) return fail("cannot create " + path);
    bool ok = std::fwrite(meta.data(), 1, meta.size(), f.get()) == meta.size();
    const size_t align = gguf_get_alignment(out.get());
    const std::vector<uint8_t> zeros(align, 0);
    size_t at = 0;  // offset within the data section
    std::vector<float> values;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; ok && i < tensors.size(); ++i) {
        const TensorSpec& t = tensors[i];
        // The streamed bytes must land exactly at the offsets the header recorded; any mismatch
        // fails the write.
        ok = at == gguf_get_tensor_offset(out.get(), static_cast<int64_t>(i));
        const int64_t ne0 = t.shape[0];
        const int64_t rows = element_count(t.shape) / ne0;
        // Pieces of about 2^22 elements bound the buffers: ne0 1024 gives 4096 rows per piece, and
        // an ne0 above 2^22 gives one row.
        const int64_t step = std::max<int64_t>(1, (int64_t{1} << 22) / ne0);  // rows per piece
        const size_t row_bytes = ggml_row_size(t.type, ne0);
        // The seed in the high bits, mixed with the tensor index, gives each tensor a stream that
        // does not depend on the sizes of earlier tensors.
        Random rng{(static_cast<uint64_t>(seed) << 32) ^ (i * 0xD1B54A32D192ED03ull)};
        for (int64_t r = 0; ok && r < rows; r += step) {
            const int64_t n = std::min(step, rows - r);
            values.resize(static_cast<size_t>(n * ne0));
            // Values are uniform in [offset - scale, offset + scale).
            for (float& v : values) v = t.offset + t.scale * (2.0f * rng.next01() - 1.0f);
            for (const auto& [e, value] : t.fixed) {
                // Only fixed elements that fall inside this piece are overwritten, at their offset
                // from the piece's first element.
                const int64_t k = e - r * ne0;
                if (k >= 0 && k < n * ne0) values[static_cast<size_t>(k)] = value;
            }
            bytes.resize(row_bytes * static_cast<size_t>(n));
            ggml_quantize_chunk(t.type, values.data(), bytes.data(), 0, n, ne0, nullptr);
            ok = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
            at += bytes.size();
        }
        // Pads each tensor up to the alignment: with align 32 and at 100, 28 zero bytes follow.
        const size_t pad = (align - at % align) % align;
        if (ok && pad > 0) ok = std::fwrite(zeros.data(), 1, pad, f.get()) == pad;
        at += pad;
    }
    // A failed close also counts as a failed write, and any failure removes the partial file.
    if (std::fclose(f.release()) != 0) ok = false;
    if (!ok) {
        std::remove(path.c_str());
        return fail("cannot write " + path);
    }
    return true;
}

}  // namespace talvo::bench
