/*
 * Picks and brings up the ggml backends a model computes on, reading devices through a DeviceView
 * that tests can replace. Every device enumeration goes through registered_devices, which keeps
 * only devices whose registry passes backend_reg_filter, and that filter applies the
 * TALVO_BACKENDS mask parsed once per process. select_backend resets the choice and calls
 * select_into. select_into picks a primary (an explicit device, the best GPU, the CPU or a named
 * GPU kind), then accelerators, then a CPU backend last; any failure or exception releases what
 * came up. The safe_*_free helpers route each release through guarded_release so teardown never
 * lets an exception escape.
 */
#include "backend.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "env.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "log.h"

#ifdef TALVO_HAVE_METAL
#include "ggml-metal.h"
#endif

namespace talvo {
namespace {

// ggml's own registry and devices.
class GgmlDeviceView final : public DeviceView {
public:
    // Each method forwards to the ggml registry call of the same role.
    size_t device_count() override { return ggml_backend_dev_count(); }
    ggml_backend_dev_t device(size_t index) override { return ggml_backend_dev_get(index); }
    enum ggml_backend_dev_type device_type(ggml_backend_dev_t device) override {
        return ggml_backend_dev_type(device);
    }
    const char* device_name(ggml_backend_dev_t device) override {
        return ggml_backend_dev_name(device);
    }
    // A device may have no registry; null is returned then, and starts_with and registry_allowed
    // both accept null.
    const char* registry_name(ggml_backend_dev_t device) override {
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
        return reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
    }
    ggml_backend_t init_backend(ggml_backend_dev_t device) override {
        // No init parameters are passed, so the device comes up with ggml's defaults.
        return ggml_backend_dev_init(device, nullptr);
    }
    // Only a Metal backend missing family 7 counts. A null backend or a build without Metal gives
    // false, so there only the TALVO_TEST_METAL_NO_SIMDGROUP_MM switch can reach the pre-Apple7
    // paths.
    bool metal_before_apple7(ggml_backend_t backend) override {
#ifdef TALVO_HAVE_METAL
        return backend != nullptr && ggml_backend_is_metal(backend) &&
               !ggml_backend_metal_supports_family(backend, 7);
#else
        (void)backend;  // no Metal backend in this build
        return false;
#endif
    }
    ggml_backend_t init_cpu_backend() override { return ggml_backend_cpu_init(); }
};

// Null means ggml's own view. The release store in set_device_view_for_testing pairs with the
// acquire load in view(), so a fake view is fully built before another thread uses it.
std::atomic<DeviceView*> g_test_view{nullptr};
// Zero means no forced kind; any other value overrides out.kind at the end of a successful
// select_backend.
std::atomic<int32_t> g_test_kind{0};

// The ggml view is a function-local static built on first call. The test pointer is re-read on
// every call, so a swap takes effect on the next device query.
DeviceView& view() {
    static GgmlDeviceView ggml_view;
    DeviceView* test_view = g_test_view.load(std::memory_order_acquire);
    return test_view != nullptr ? *test_view : ggml_view;
}

// Compares byte by byte after tolower; the unsigned char cast keeps bytes above 127 out of
// tolower's undefined negative range. "CUDA" equals "cuda"; "cu" and "cuda" fail on size before
// any byte is read.
bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// A null text, such as a missing registry name, never matches; prefix must not be null.
bool starts_with(const char* text, const char* prefix) {
    return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// "*" or a substring of the device name selects a device in the test switches.
bool test_switch_matches(const char* variable, const char* device_name) {
    // An unset or empty variable matches nothing. Otherwise the substring match is case-sensitive,
    // so pattern "GPU" matches a device named "Test GPU 0" but not "test gpu 0".
    const char* pattern = getenv_nonempty(variable);
    if (pattern == nullptr) return false;
    return std::strcmp(pattern, "*") == 0 || std::strstr(device_name, pattern) != nullptr;
}

const char* tag_of(const char* log_name) { return log_name != nullptr ? log_name : "talvo"; }

// Gives "?" for a nameless device so log format arguments are never null.
const char* name_of(ggml_backend_dev_t device) {
    const char* name = view().device_name(device);
    return name != nullptr ? name : "?";
}

// The engine's stand-in for ggml asking the filter before registering a
// backend: each registry's answer is taken once, on its first enumeration.
bool registry_allowed(const char* registry_name) {
    // The mutex guards the map when several threads enumerate at once. A null registry name is
    // keyed as the empty string. Because each name is decided once, backend_reg_filter's exclusion
    // message is logged at most once per registry through this path.
    static std::mutex mu;
    static std::map<std::string, bool> decided;
    std::lock_guard<std::mutex> lock(mu);
    std::string key = registry_name != nullptr ? registry_name : "";
    auto it = decided.find(key);
    if (it == decided.end()) it = decided.emplace(key, backend_reg_filter(registry_name)).first;
    return it->second;
}

bool lacks_simdgroup_mm(ggml_backend_dev_t device, ggml_backend_t backend) {
    // The test switch forces the pre-Apple7 answer for any device whose name matches; callers only
    // ask this of Metal devices.
    if (test_switch_matches("TALVO_TEST_METAL_NO_SIMDGROUP_MM", name_of(device))) return true;
    return view().metal_before_apple7(backend);
}

// Keeps the list the only owner: a backend that cannot be stored is freed.
void push_owned(std::vector<ggml_backend_t>& backends, ggml_backend_t backend) {
    // If push_back throws, the backend was never stored, so it is freed here before the exception
    // moves on; backends already in the list stay there for the caller to release.
    try {
        backends.push_back(backend);
    } catch (...) {
        safe_backend_free(backend);
        throw;
    }
}

// CPU_ACCEL expects a CPU device because accelerators are only appended beside it. Any value
// outside the listed requests maps to DEVICE_KIND_NONE.
DeviceKind expected_kind(int32_t request) {
    switch (request) {
        case TALVO_BACKEND_CPU:
        case TALVO_BACKEND_CPU_ACCEL:
            return DEVICE_KIND_CPU;
        case TALVO_BACKEND_METAL:
            return DEVICE_KIND_METAL;
        case TALVO_BACKEND_VULKAN:
            return DEVICE_KIND_VULKAN;
        case TALVO_BACKEND_CUDA:
            return DEVICE_KIND_CUDA;
        case TALVO_BACKEND_ROCM:
            return DEVICE_KIND_ROCM;
        default:
            return DEVICE_KIND_NONE;
    }
}

// Does the work of select_backend on an already reset `out`. On an error status or an exception it
// may leave backends in out.backends, and the caller releases them.
talvo_status select_into(int32_t request, ggml_backend_dev_t device, const char* tag,
                         BackendChoice& out) {
    // Checked here only for the explicit-device path; without a device the switch's default case
    // rejects the same values.
    const bool valid_request = request >= TALVO_BACKEND_AUTO && request <= TALVO_BACKEND_ROCM;
    if (device != nullptr) {
        if (!valid_request) {
            log_printf(TALVO_LOG_ERROR, "%s: invalid talvo_backend_request value %d", tag, request);
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
        bool registered = false;
        // Membership in the filtered list rejects both foreign handles and devices of a registry
        // the allow-list excluded. The loop scans every entry with no early exit.
        for (ggml_backend_dev_t known : registered_devices()) registered |= known == device;
        if (!registered) {
            log_printf(TALVO_LOG_ERROR, "%s: device handle is not registered with this runtime",
                       tag);
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
        // An accelerator can only sit beside a primary, never be one.
        if (view().device_type(device) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
            log_printf(TALVO_LOG_ERROR, "%s: accelerator device %s cannot be a model primary", tag,
                       name_of(device));
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
        const DeviceKind kind = device_kind(device);
        // AUTO accepts any kind; a named request must match. So a CUDA request with a Vulkan
        // device fails here, before any backend is made.
        if (request != TALVO_BACKEND_AUTO && kind != expected_kind(request)) {
            log_printf(TALVO_LOG_ERROR,
                       "%s: selected %s device does not match requested %s backend", tag,
                       device_kind_name(kind), device_kind_name(expected_kind(request)));
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
        ggml_backend_t backend = init_device_backend(device, tag);
        if (backend == nullptr) {
            log_printf(TALVO_LOG_ERROR, "%s: failed to initialize selected device %s", tag,
                       name_of(device));
            return TALVO_STATUS_BACKEND_ERROR;
        }
        log_printf(TALVO_LOG_INFO, "%s: using selected %s device: %s", tag, device_kind_name(kind),
                   name_of(device));
        // An explicitly chosen old Metal GPU is kept with a warning, whereas the any-GPU search
        // skips it.
        if (kind == DEVICE_KIND_METAL && lacks_simdgroup_mm(device, backend)) {
            log_printf(TALVO_LOG_WARN,
                       "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); "
                       "transcription may be incorrect and very slow",
                       tag, name_of(device));
        }
        out.primary = backend;
        out.kind = kind;
        // Accelerators go in first so the CPU ends the list. Returning here skips the shared tail,
        // which would add a second CPU backend.
        if (kind == DEVICE_KIND_CPU) {
            // The selected CPU device is the CPU backend: no second one.
            try {
                if (request == TALVO_BACKEND_CPU_ACCEL) append_accelerators(out.backends, tag);
            } catch (...) {
                // The selected backend is not in the list yet, so it is freed here if appending
                // accelerators throws; accelerators already pushed are released by select_backend.
                safe_backend_free(backend);
                throw;
            }
            push_owned(out.backends, backend);
            return TALVO_STATUS_OK;
        }
        // A GPU device goes on to the shared tail: accelerators, then a CPU backend.
        push_owned(out.backends, backend);
    } else {
        switch (request) {
            // With no usable GPU, AUTO is not an error: primary stays null and the tail's CPU
            // backend fills it.
            case TALVO_BACKEND_AUTO: {
                DeviceKind kind = DEVICE_KIND_NONE;
                ggml_backend_t gpu = find_best_accelerator(DEVICE_KIND_GPU, tag, &kind);
                if (gpu != nullptr) {
                    out.primary = gpu;
                    out.kind = kind;
                    push_owned(out.backends, gpu);
                }
                break;
            }
            case TALVO_BACKEND_CPU:
            case TALVO_BACKEND_CPU_ACCEL: {
                // Strict CPU and CPU_ACCEL differ only in whether accelerators are appended before
                // the CPU backend.
                ggml_backend_t cpu = view().init_cpu_backend();
                if (cpu == nullptr) {
                    log_printf(TALVO_LOG_ERROR, "%s: failed to initialize CPU backend", tag);
                    return TALVO_STATUS_BACKEND_ERROR;
                }
                log_printf(TALVO_LOG_INFO, "%s: using cpu backend (%s)", tag,
                           request == TALVO_BACKEND_CPU ? "strict" : "with accel");
                out.primary = cpu;
                out.kind = DEVICE_KIND_CPU;
                try {
                    if (request == TALVO_BACKEND_CPU_ACCEL) append_accelerators(out.backends, tag);
                } catch (...) {
                    safe_backend_free(cpu);
                    throw;
                }
                push_owned(out.backends, cpu);
                return TALVO_STATUS_OK;
            }
            case TALVO_BACKEND_METAL:
            case TALVO_BACKEND_VULKAN:
            case TALVO_BACKEND_CUDA:
            // A named GPU kind that cannot be brought up fails the call, unlike AUTO.
            case TALVO_BACKEND_ROCM: {
                const DeviceKind wanted = expected_kind(request);
                DeviceKind kind = DEVICE_KIND_NONE;
                ggml_backend_t gpu = find_best_accelerator(wanted, tag, &kind);
                if (gpu == nullptr) {
                    log_printf(TALVO_LOG_ERROR, "%s: %s backend requested but not available", tag,
                               device_kind_name(wanted));
                    return TALVO_STATUS_BACKEND_ERROR;
                }
                out.primary = gpu;
                out.kind = kind;
                push_owned(out.backends, gpu);
                break;
            }
            default:
                log_printf(TALVO_LOG_ERROR, "%s: invalid talvo_backend_request value %d", tag,
                           request);
                return TALVO_STATUS_INVALID_ARGUMENT;
        }
    }

    // The tail keeps the scheduler priority of BackendChoice: the primary (already pushed), then
    // accelerators, then the CPU last.
    append_accelerators(out.backends, tag);
    ggml_backend_t cpu = view().init_cpu_backend();
    // Returning here leaves the GPU and accelerators in out.backends; select_backend releases
    // them.
    if (cpu == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: failed to initialize CPU backend", tag);
        return TALVO_STATUS_BACKEND_ERROR;
    }
    // Only AUTO without a usable GPU reaches this point with no primary.
    if (out.primary == nullptr) {
        out.primary = cpu;
        out.kind = DEVICE_KIND_CPU;
    }
    push_owned(out.backends, cpu);
    return TALVO_STATUS_OK;
}

}  // namespace

// DEVICE_KIND_NONE has no case of its own and so reads "unknown".
const char* device_kind_name(int32_t kind) {
    switch (kind) {
        case DEVICE_KIND_CPU:
            return "cpu";
        case DEVICE_KIND_METAL:
            return "metal";
        case DEVICE_KIND_VULKAN:
            return "vulkan";
        case DEVICE_KIND_CUDA:
            return "cuda";
        case DEVICE_KIND_ROCM:
            return "rocm";
        case DEVICE_KIND_SYCL:
            return "sycl";
        case DEVICE_KIND_ACCEL:
            return "accel";
        case DEVICE_KIND_GPU:
            return "gpu";
        default:
            return "unknown";
    }
}

// An unset or empty variable allows all classes. Otherwise each name ORs in its bits, so "Metal,
// cuda" gives 2 | 8 = 10, and "all" anywhere in the value gives every bit.
uint32_t parse_backend_mask() {
    const char* value = getenv_nonempty("TALVO_BACKENDS");
    if (value == nullptr) return kBackendClassAll;

    static constexpr struct {
        const char* name;
        uint32_t bits;
    } kNames[] = {
        {"cpu", kBackendClassCpu},   {"metal", kBackendClassMetal}, {"vulkan", kBackendClassVulkan},
        {"cuda", kBackendClassCuda}, {"rocm", kBackendClassRocm},   {"other", kBackendClassOther},
        {"all", kBackendClassAll},
    };
    uint32_t mask = 0;
    bool unrecognised = false;
    std::string_view rest(value);
    while (!rest.empty()) {
        // Runs of commas, spaces and tabs are skipped, so no piece is empty; a value of separators
        // only leaves the mask at 0.
        const size_t start = rest.find_first_not_of(", \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        // find_first_of returns npos for the last piece, and min clamps that to the remaining
        // length.
        const size_t end = std::min(rest.find_first_of(", \t"), rest.size());
        const std::string_view piece = rest.substr(0, end);
        rest.remove_prefix(end);
        bool known = false;
        for (const auto& entry : kNames) {
            if (equals_ignore_case(piece, entry.name)) {
                mask |= entry.bits;
                known = true;
                break;
            }
        }
        // An unknown name adds no bits. A value of unknown names only gives mask 0, which
        // backend_reg_filter still widens to the CPU class.
        unrecognised |= !known;
    }

    if (unrecognised) {
        std::string allowed;
        // The message says "all" when every bit is set or only the CPU bit is missing, since the
        // CPU is allowed either way; "all,foo" logs "all".
        if (mask == kBackendClassAll || mask == (kBackendClassAll & ~kBackendClassCpu)) {
            allowed = "all";
        } else {
            // The CPU stays allowed whatever the mask says. The longest list
            // (32 characters) stays within the 63 the message allows.
            allowed = "cpu";
            static constexpr struct {
                uint32_t bit;
                const char* name;
            } kListed[] = {{kBackendClassMetal, "metal"},
                           {kBackendClassVulkan, "vulkan"},
                           {kBackendClassCuda, "cuda"},
                           {kBackendClassRocm, "rocm"},
                           {kBackendClassOther, "other"}};
            for (const auto& entry : kListed) {
                if ((mask & entry.bit) == 0) continue;
                allowed += ',';
                allowed += entry.name;
            }
        }
        log_printf(TALVO_LOG_ERROR,
                   "TALVO_BACKENDS='%s': unknown backend name(s) ignored; it now allows: %s "
                   "(valid: cpu, metal, vulkan, cuda, rocm, other, all)",
                   value, allowed.c_str());
    }
    return mask;
}

// The whole name must match, ignoring case. "CUDA" gives the CUDA class and "BLAS" the CPU class;
// a name not in the table, such as "sycl", falls to kBackendClassOther.
uint32_t backend_class_of(const char* registry_name) {
    const std::string_view name(registry_name != nullptr ? registry_name : "");
    static constexpr struct {
        const char* name;
        uint32_t bits;
    } kClasses[] = {
        {"cpu", kBackendClassCpu},
        {"blas", kBackendClassCpu},
        {"zendnn", kBackendClassCpu},
        {"metal", kBackendClassMetal},
        // ggml's own registry names for Metal and HIP builds.
        {"mtl", kBackendClassMetal},
        {"vulkan", kBackendClassVulkan},
        {"cuda", kBackendClassCuda},
        {"hip", kBackendClassRocm},
        {"rocm", kBackendClassRocm},
    };
    for (const auto& entry : kClasses)
        if (equals_ignore_case(name, entry.name)) return entry.bits;
    return kBackendClassOther;
}

// The mask is a function-local static, so later changes to TALVO_BACKENDS are not seen. ORing in
// the CPU class keeps cpu, blas and zendnn registries allowed even under mask 0.
bool backend_reg_filter(const char* registry_name) {
    // Taken once per process, on the first registration question.
    static const uint32_t mask = parse_backend_mask();
    const bool allowed = ((mask | kBackendClassCpu) & backend_class_of(registry_name)) != 0;
    // The message is built only when a log callback is installed. snprintf cuts a long registry
    // name short to fit the 160-byte buffer.
    if (!allowed && log_callback_installed()) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "backend '%s' not registered: excluded by allowed-backend mask",
                      registry_name != nullptr ? registry_name : "");
        log_printf(TALVO_LOG_DEBUG, "%s", message);
    }
    return allowed;
}

// Stock ggml has no hook to veto a backend while it builds its registry, so the
// filter is applied here instead, and every device enumeration of the engine
// goes through this function: an excluded backend's devices never reach
// selection. The filter needs no installing: it is part of the engine, and the
// first device query consults it (ggml's "best backend" helpers, which would
// bypass it, are never used).
std::vector<ggml_backend_dev_t> registered_devices() {
    // Builds a fresh list on every call; null device slots are skipped.
    DeviceView& devices = view();
    std::vector<ggml_backend_dev_t> out;
    const size_t count = devices.device_count();
    for (size_t i = 0; i < count; ++i) {
        ggml_backend_dev_t device = devices.device(i);
        if (device != nullptr && registry_allowed(devices.registry_name(device)))
            out.push_back(device);
    }
    return out;
}

// Registry prefixes here are case-sensitive, unlike backend_class_of, and integrated GPUs are
// classed like discrete ones. A GPU whose registry matches no prefix, or has no registry, is
// DEVICE_KIND_GPU.
DeviceKind device_kind(ggml_backend_dev_t device) {
    if (device == nullptr) return DEVICE_KIND_NONE;
    switch (view().device_type(device)) {
        case GGML_BACKEND_DEVICE_TYPE_CPU:
            return DEVICE_KIND_CPU;
        case GGML_BACKEND_DEVICE_TYPE_ACCEL:
            return DEVICE_KIND_ACCEL;
        case GGML_BACKEND_DEVICE_TYPE_GPU:
        case GGML_BACKEND_DEVICE_TYPE_IGPU: {
            const char* reg = view().registry_name(device);
            if (starts_with(reg, "MTL") || starts_with(reg, "Metal")) return DEVICE_KIND_METAL;
            if (starts_with(reg, "Vulkan")) return DEVICE_KIND_VULKAN;
            if (starts_with(reg, "CUDA")) return DEVICE_KIND_CUDA;
            if (starts_with(reg, "ROCm")) return DEVICE_KIND_ROCM;
            if (starts_with(reg, "SYCL")) return DEVICE_KIND_SYCL;
            return DEVICE_KIND_GPU;
        }
        default:
            return DEVICE_KIND_NONE;
    }
}

// Exceptions are caught so that one failing device is skipped instead of aborting selection. The
// test switch throws before the real init, which exercises the same handlers.
ggml_backend_t init_device_backend(ggml_backend_dev_t device, const char* log_name) {
    if (device == nullptr) return nullptr;
    const char* tag = tag_of(log_name);
    const char* name = name_of(device);
    try {
        if (test_switch_matches("TALVO_TEST_DEV_INIT_THROW", name))
            throw std::runtime_error("TALVO_TEST_DEV_INIT_THROW fault injection");
        return view().init_backend(device);
    } catch (const std::exception& e) {
        log_printf(TALVO_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", tag, name,
                   e.what());
    } catch (...) {
        log_printf(TALVO_LOG_WARN,
                   "%s: device \"%s\" init threw an unknown exception - skipping it", tag, name);
    }
    return nullptr;
}

// Discrete GPUs are tried before integrated ones, each in registry order; the first that comes up
// wins, and the caller owns it. With wanted DEVICE_KIND_GPU any kind qualifies, so a GPU from an
// unnamed registry can only be found that way.
ggml_backend_t find_best_accelerator(DeviceKind wanted, const char* log_name,
                                     DeviceKind* kind_out) {
    const char* tag = tag_of(log_name);
    if (kind_out != nullptr) *kind_out = DEVICE_KIND_NONE;
    const std::vector<ggml_backend_dev_t> devices = registered_devices();
    for (enum ggml_backend_dev_type type :
         {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}) {
        for (ggml_backend_dev_t device : devices) {
            if (view().device_type(device) != type) continue;
            const DeviceKind kind = device_kind(device);
            if (wanted != DEVICE_KIND_GPU && kind != wanted) continue;
            ggml_backend_t backend = init_device_backend(device, tag);
            // A device that fails to come up is passed over for the next candidate.
            if (backend == nullptr) continue;
            if (kind == DEVICE_KIND_METAL && lacks_simdgroup_mm(device, backend)) {
                // In an any-GPU search a pre-Apple7 Metal GPU is freed and skipped; when Metal was
                // requested by name it is kept with a warning.
                if (wanted == DEVICE_KIND_GPU) {
                    log_printf(TALVO_LOG_WARN,
                               "%s: skipping Metal device \"%s\": no simdgroup matrix multiply "
                               "(pre-Apple7 GPU)",
                               tag, name_of(device));
                    safe_backend_free(backend);
                    continue;
                }
                log_printf(TALVO_LOG_WARN,
                           "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 "
                           "GPU); transcription may be incorrect and very slow",
                           tag, name_of(device));
            }
            log_printf(TALVO_LOG_INFO, "%s: using %s backend: %s", tag, device_kind_name(kind),
                       name_of(device));
            if (kind_out != nullptr) *kind_out = kind;
            return backend;
        }
    }
    return nullptr;
}

// Only ACCEL-type devices are taken, in registry order, and ones that fail to come up are skipped.
// If push_owned throws, backends appended earlier stay in the list for the caller to free.
void append_accelerators(std::vector<ggml_backend_t>& backends, const char* log_name) {
    const char* tag = tag_of(log_name);
    for (ggml_backend_dev_t device : registered_devices()) {
        if (view().device_type(device) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
        ggml_backend_t backend = init_device_backend(device, tag);
        if (backend == nullptr) continue;
        log_printf(TALVO_LOG_INFO, "%s: using accel backend: %s", tag, name_of(device));
        push_owned(backends, backend);
    }
}

talvo_status select_backend(int32_t request, ggml_backend_dev_t device, const char* log_name,
                            BackendChoice& out) {
    const bool valid_request = request >= TALVO_BACKEND_AUTO && request <= TALVO_BACKEND_ROCM;
    // An out-of-range request is stored as AUTO, though select_into still rejects it.
    out.request = valid_request ? request : TALVO_BACKEND_AUTO;
    out.primary = nullptr;
    out.kind = DEVICE_KIND_NONE;
    out.backends.clear();
    // A failure leaves no backend behind: what came up so far is released.
    talvo_status status;
    try {
        status = select_into(request, device, tag_of(log_name), out);
    } catch (...) {
        release_backends(out);
        throw;
    }
    // On an error status every backend made so far is released, so out holds none.
    if (status != TALVO_STATUS_OK) {
        release_backends(out);
        return status;
    }
    // The forced kind from set_device_kind_for_testing applies only after a successful selection,
    // and it changes the reported kind, not the backends.
    const int32_t forced = g_test_kind.load(std::memory_order_acquire);
    if (forced != 0) out.kind = static_cast<DeviceKind>(forced);
    return status;
}

// Called by guarded_release after a release has gone through; an unset or empty variable does
// nothing.
void inject_teardown_fault() {
    if (getenv_nonempty("TALVO_TEST_TEARDOWN_THROW") != nullptr)
        throw std::runtime_error("TALVO_TEST_TEARDOWN_THROW fault injection");
}

// The bare rethrow recovers the active exception, so standard exceptions log their what() and
// others get a generic line. Outside a catch block a bare throw calls std::terminate.
void log_teardown_exception(const char* what) noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        log_printf(TALVO_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s",
                   what, e.what());
    } catch (...) {
        log_printf(TALVO_LOG_WARN,
                   "%s threw an unknown exception during teardown (contained; resource may leak)",
                   what);
    }
}

// Reverse order frees the CPU backend first and the primary last. Primary and kind are reset too,
// so no freed handle stays readable.
void release_backends(BackendChoice& choice) {
    for (auto it = choice.backends.rbegin(); it != choice.backends.rend(); ++it) {
        safe_backend_free(*it);
    }
    choice.backends.clear();
    choice.primary = nullptr;
    choice.kind = DEVICE_KIND_NONE;
}

void safe_backend_free(ggml_backend_t backend) {
    // Each safe_*_free returns on null before guarded_release, so freeing a slot that was already
    // cleared does nothing.
    if (backend == nullptr) return;
    guarded_release("ggml_backend_free", [backend] { ggml_backend_free(backend); });
}

void safe_buffer_free(ggml_backend_buffer_t buffer) {
    if (buffer == nullptr) return;
    guarded_release("ggml_backend_buffer_free", [buffer] { ggml_backend_buffer_free(buffer); });
}

void safe_sched_free(ggml_backend_sched_t sched) {
    if (sched == nullptr) return;
    guarded_release("ggml_backend_sched_free", [sched] { ggml_backend_sched_free(sched); });
}

// The scheduler is freed before the graph context, and each slot is set to null, so a second call
// on the same slots does nothing. ggml_free is called directly, not through guarded_release.
void release_compute(ggml_backend_sched_t* sched_slot, ggml_context** ctx_slot) {
    if (sched_slot != nullptr) {
        safe_sched_free(*sched_slot);
        *sched_slot = nullptr;
    }
    if (ctx_slot != nullptr) {
        if (*ctx_slot != nullptr) ggml_free(*ctx_slot);
        *ctx_slot = nullptr;
    }
}

void set_device_view_for_testing(DeviceView* view) {
    g_test_view.store(view, std::memory_order_release);
}

void set_device_kind_for_testing(int32_t kind) {
    g_test_kind.store(kind, std::memory_order_release);
}

// DEVICE_KIND_NONE counts as CPU class, so a session whose kind was never set takes the CPU paths.
bool is_cpu_class_device(int32_t device_kind) {
    return device_kind == DEVICE_KIND_NONE || device_kind == DEVICE_KIND_CPU ||
           device_kind == DEVICE_KIND_ACCEL;
}

}  // namespace talvo
