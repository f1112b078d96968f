/*
 * Writes debug copies of float data to the directory named by TALVO_DUMP_DIR, each as a raw ".f32"
 * file plus a ".json" file that gives the shape, min, max and mean. dump_enabled reads the
 * environment once and sets the shared flags. Every other entry point checks dump_active, which
 * stays false until dump_enabled has run, so something must call dump_enabled before any dump
 * happens. Graph tensors and host arrays are first checked for name, type and shape, then given
 * the top prefix from dump_name_stack and passed to write_dump. Failures are only reported through
 * debug_log on stderr and are never returned to the caller.
 */
#include "dump.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "ggml-backend.h"
#include "ggml.h"

namespace talvo {

// Set only inside dump_enabled's call_once; write_dump joins it to each file name with a '/'.
std::string dump_dir;
// Only back() is ever read, so nested prefixes do not chain: pushing "a_" then "b_" names files
// "b_<name>", not "a_b_<name>".
std::vector<std::string> dump_name_stack;

namespace {

// g_checked turns true once the environment has been read, whether or not dumps came on. g_enabled
// turns true only when the variable was non-empty. dump_active needs both.
std::once_flag g_checked_once;
std::atomic<bool> g_checked{false};
std::atomic<bool> g_enabled{false};

// Used only for log text, so a null name never reaches a %s conversion.
const char* shown(const char* name) { return name != nullptr ? name : "(null)"; }

// Rejects null, empty, any control byte below 0x20 and both path separators. For example,
// "enc/out" fails at the '/', while "enc.out" passes.
bool safe_name(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    for (const char* p = name; *p != '\0'; ++p) {
        const unsigned char ch = static_cast<unsigned char>(*p);
        if (ch < 0x20 || ch == '/' || ch == '\\') return false;
    }
    return true;
}

// The bounds start at plus and minus infinity so the first comparable value replaces them. If
// every value is NaN they stay infinite, and number() writes them as null.
struct Stats {
    float min = std::numeric_limits<float>::infinity();
    float max = -std::numeric_limits<float>::infinity();
    double mean = 0.0;
};

// Sums in double to limit rounding over long arrays. For example, {1, -3, 5} gives min -3, max 5
// and mean 1.
Stats stats_of(const float* v, size_t n) {
    Stats s;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // NaN compares false and never replaces the running values.
        if (v[i] < s.min) s.min = v[i];
        if (v[i] > s.max) s.max = v[i];
        sum += v[i];
    }
    // n is never zero here, because dump_tensor rejects 0 bytes and dump_host_f32 rejects n_elem
    // <= 0.
    s.mean = sum / static_cast<double>(n);
    return s;
}

// JSON has no NaN or Infinity, so non-finite values become null. The "%.9g" format gives the 9
// significant digits needed to round-trip a float.
std::string number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// The "stage" key is left out when stage is null or empty. dtype and layout are fixed because only
// contiguous f32 data reaches this point.
std::string describe(const std::string& name, const char* stage, const std::vector<int64_t>& shape,
                     const Stats& s) {
    std::string j = "{\n";
    j += "  \"name\": \"" + name + "\",\n";
    if (stage != nullptr && stage[0] != '\0') j += "  \"stage\": \"" + std::string(stage) + "\",\n";
    j += "  \"shape\": [";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) j += ", ";
        j += std::to_string(shape[i]);
    }
    j += "],\n";
    j += "  \"dtype\": \"f32\",\n";
    j += "  \"layout\": \"row-major\",\n";
    j += "  \"min\": " + number(s.min) + ",\n";
    j += "  \"max\": " + number(s.max) + ",\n";
    j += "  \"mean\": " + number(s.mean) + ",\n";
    j += "  \"source\": { \"kind\": \"talvo\" }\n";
    j += "}\n";
    return j;
}

enum class WriteResult { kOk, kCannotOpen, kWriteFailed };

// fclose still runs after a short fwrite so the handle is released. A short write and a failed
// close both give kWriteFailed.
WriteResult write_bytes(const std::string& path, const void* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return WriteResult::kCannotOpen;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    const bool closed = std::fclose(f) == 0;
    return ok && closed ? WriteResult::kOk : WriteResult::kWriteFailed;
}

// Writes "<N>.f32" then "<N>.json"; stops at the first failure.
void write_dump(const char* who, const char* name, const std::string& file_name, const float* data,
                size_t n, const std::string& json_name, const char* stage,
                const std::vector<int64_t>& shape) {
    const Stats s = stats_of(data, n);
    const std::string json = describe(json_name, stage, shape, s);
    // file_name already carries the stack prefix. The two paths share one base and differ only in
    // extension.
    const std::string base = dump_dir + "/" + file_name;
    const std::string paths[2] = {base + ".f32", base + ".json"};
    const void* bytes[2] = {data, json.data()};
    const size_t sizes[2] = {n * sizeof(float), json.size()};
    // The data file is written first. If it fails, the loop returns before the JSON is written.
    for (int i = 0; i < 2; ++i) {
        const WriteResult r = write_bytes(paths[i], bytes[i], sizes[i]);
        if (r == WriteResult::kCannotOpen) {
            debug_log("%s(\"%s\"): cannot open %s for write", who, name, paths[i].c_str());
            return;
        }
        if (r == WriteResult::kWriteFailed) {
            debug_log("%s(\"%s\"): write failed for %s", who, name, paths[i].c_str());
            return;
        }
    }
}

}  // namespace

void debug_log(const char* fmt, ...) {
    char buf[2048];
    va_list args;
    va_start(args, fmt);
    // Output longer than 2047 characters is cut off by vsnprintf, not overflowed.
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    std::fprintf(stderr, "talvo-debug: %s\n", buf);
}

bool dump_enabled() {
    // Threads calling for the first time at once wait until the lambda finishes. The release
    // stores pair with the acquire loads, so a thread that sees g_enabled also sees dump_dir.
    std::call_once(g_checked_once, [] {
        const char* dir = std::getenv("TALVO_DUMP_DIR");
        if (dir != nullptr && dir[0] != '\0') {
            dump_dir = dir;
            g_enabled.store(true, std::memory_order_release);
            debug_log("dumping tensors to %s", dir);
        }
        g_checked.store(true, std::memory_order_release);
    });
    return g_enabled.load(std::memory_order_acquire);
}

// Never triggers the environment read, so it is false before dump_enabled has run even when the
// variable is set.
bool dump_active() {
    return g_checked.load(std::memory_order_acquire) && g_enabled.load(std::memory_order_acquire);
}

bool dump_all_layers() { return false; }

const char* dump_layer_list() { return nullptr; }

void dump_push_name(const char* prefix) {
    if (dump_active() && prefix != nullptr) dump_name_stack.emplace_back(prefix);
}

void dump_pop_name() {
    if (dump_active() && !dump_name_stack.empty()) dump_name_stack.pop_back();
}

// For example, a top prefix "seg3_" with name "enc_out" gives "seg3_enc_out". A null name gives
// the prefix alone.
std::string dump_file_name(const char* name) {
    std::string n = name != nullptr ? name : "";
    if (dump_name_stack.empty()) return n;
    return dump_name_stack.back() + n;
}

ggml_tensor* mark_dump_output(ggml_tensor* t) {
    if (dump_active() && t != nullptr) ggml_set_output(t);
    return t;
}

void dump_tensor(const char* name, const ggml_tensor* t, const char* stage) {
    if (!dump_active()) return;
    if (t == nullptr) {
        debug_log("dump_tensor(\"%s\"): null tensor", shown(name));
        return;
    }
    if (!safe_name(name)) {
        debug_log("dump_tensor: rejecting unsafe name \"%s\"", shown(name));
        return;
    }
    if (t->type != GGML_TYPE_F32) {
        debug_log("dump_tensor(\"%s\"): only fp32 supported, got %s", name,
                  ggml_type_name(t->type));
        return;
    }
    const size_t nbytes = ggml_nbytes(t);
    if (nbytes == 0) {
        debug_log("dump_tensor(\"%s\"): tensor has 0 bytes", name);
        return;
    }
    if (nbytes % sizeof(float) != 0) {
        debug_log("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name,
                  nbytes);
        return;
    }
    // A permuted view would be copied in storage order but described as
    // row-major, so the file would be silently wrong.
    if (!ggml_is_contiguous(t)) {
        debug_log("dump_tensor(\"%s\"): tensor is not contiguous", name);
        return;
    }
    // A view keeps its data in its source tensor's buffer. Having no buffer or no data means the
    // graph never allocated the tensor.
    const ggml_backend_buffer_t buf = t->view_src != nullptr ? t->view_src->buffer : t->buffer;
    if (buf == nullptr || t->data == nullptr) {
        debug_log("dump_tensor(\"%s\"): tensor has no backend data", name);
        return;
    }
    float* host = static_cast<float*>(std::malloc(nbytes));
    if (host == nullptr) {
        debug_log("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, nbytes);
        return;
    }
    // Copies from whichever backend holds the tensor into host memory, which is freed after
    // write_dump returns.
    ggml_backend_tensor_get(t, host, 0, nbytes);

    // ggml's ne is innermost first. Trailing outer sizes of 1 are dropped and the rest reversed,
    // so ne {512, 80, 1, 1} gives top 1 and shape [80, 512]. A 1-element tensor keeps one
    // dimension.
    int top = GGML_MAX_DIMS - 1;
    while (top > 0 && t->ne[top] == 1) --top;
    std::vector<int64_t> shape;
    for (int i = top; i >= 0; --i) shape.push_back(t->ne[i]);

    // The file name gets the prefix, but the JSON name is the bare name.
    write_dump("dump_tensor", name, dump_file_name(name), host, nbytes / sizeof(float), name, stage,
               shape);
    std::free(host);
}

void dump_host_f32(const char* name, const float* data, int64_t n_elem, const int64_t* shape,
                   int32_t n_dims, const char* stage) {
    if (!dump_active()) return;
    if (data == nullptr || n_elem <= 0) {
        debug_log("dump_host_f32(\"%s\"): null data or zero elements", shown(name));
        return;
    }
    if (!safe_name(name)) {
        debug_log("dump_host_f32: rejecting unsafe name \"%s\"", shown(name));
        return;
    }
    if (shape == nullptr || n_dims <= 0) {
        debug_log("dump_host_f32(\"%s\"): missing shape", name);
        return;
    }
    // Multiplies in long long with overflow detection. For example, shape {80, 3000} matches
    // n_elem 240000, while 239999 is rejected. An overflow is logged as a product of -1.
    long long product = 1;
    bool overflow = false;
    for (int32_t i = 0; i < n_dims; ++i) {
        if (shape[i] <= 0) {
            debug_log("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i,
                      static_cast<long long>(shape[i]));
            return;
        }
        if (__builtin_mul_overflow(product, static_cast<long long>(shape[i]), &product)) {
            overflow = true;
        }
    }
    if (overflow || product != n_elem) {
        debug_log("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name,
                  overflow ? -1LL : product, static_cast<long long>(n_elem));
        return;
    }
    const std::string file_name = dump_file_name(name);
    write_dump("dump_host_f32", name, file_name, data, static_cast<size_t>(n_elem), file_name,
               stage, std::vector<int64_t>(shape, shape + n_dims));
}

// Checks t->buffer itself, not view_src, so a tensor the allocator skipped is passed over without
// a log line.
void dump_graph_tensor(const char* name, const ggml_tensor* t, const char* stage) {
    if (t != nullptr && t->buffer != nullptr) dump_tensor(name, t, stage);
}

}  // namespace talvo
