// Which ggml backends exist for the engine (the TALVO_BACKENDS allow-list),
// which one a model computes on, and releases of ggml objects that never fail.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "talvo.h"

struct ggml_context;

namespace talvo {

enum DeviceKind : int32_t {
    DEVICE_KIND_NONE = 0,
    DEVICE_KIND_CPU = 1,
    DEVICE_KIND_METAL = 2,
    DEVICE_KIND_VULKAN = 3,
    DEVICE_KIND_CUDA = 4,
    DEVICE_KIND_ROCM = 5,
    DEVICE_KIND_SYCL = 6,
    DEVICE_KIND_ACCEL = 7,
    DEVICE_KIND_GPU = 8,  // a GPU of no kind named above; also "any GPU" when searching
};

// "cpu", "metal", ... as used in messages; "unknown" for any other value.
const char* device_kind_name(int32_t kind);

// True for the kinds that compute like a CPU (none, CPU, accelerator): per-step
// graphs and serial batch runs. Every other value is a GPU-class device, which
// takes the persistent step graphs and batched decoding.
bool is_cpu_class_device(int32_t device_kind);

// A model's backends. The model owns every backend in the list and frees each
// with safe_backend_free (last first) when it is destroyed.
struct BackendChoice {
    int32_t request = 0;               // the backend request; 0 when it was out of range
    ggml_backend_t primary = nullptr;  // holds the weights and runs the graphs
    DeviceKind kind = DEVICE_KIND_NONE;
    // Scheduler priority order: the primary (unless it is the CPU), the
    // accelerators, then the CPU backend last.
    std::vector<ggml_backend_t> backends;
};

// Allow-list classes of TALVO_BACKENDS.
constexpr uint32_t kBackendClassCpu = 1u;
constexpr uint32_t kBackendClassMetal = 2u;
constexpr uint32_t kBackendClassVulkan = 4u;
constexpr uint32_t kBackendClassCuda = 8u;
constexpr uint32_t kBackendClassRocm = 16u;
constexpr uint32_t kBackendClassOther = 1u << 31;
constexpr uint32_t kBackendClassAll = 0xFFFFFFFFu;

// The allow-list mask from TALVO_BACKENDS (all bits when unset or empty). Reads
// the variable on every call and logs unknown names; the registration filter
// keeps the first answer for the rest of the process.
uint32_t parse_backend_mask();

// The class a backend registry name belongs to (case-insensitive; NULL counts
// as empty and so as "other").
uint32_t backend_class_of(const char* registry_name);

// True when backends of this registry name may exist in this process. The CPU
// is always allowed.
bool backend_reg_filter(const char* registry_name);

// Every device the engine may use: ggml's devices whose registry passed the
// filter, in registry order. All device enumeration in the engine goes here.
std::vector<ggml_backend_dev_t> registered_devices();

DeviceKind device_kind(ggml_backend_dev_t device);

// The device's backend, or NULL when its initialisation fails or throws
// (logged under log_name and skipped).
ggml_backend_t init_device_backend(ggml_backend_dev_t device, const char* log_name);

// The first GPU, then integrated GPU, of the wanted kind (DEVICE_KIND_GPU for
// any) that comes up; NULL when none does. Its kind goes to *kind_out.
ggml_backend_t find_best_accelerator(DeviceKind wanted, const char* log_name, DeviceKind* kind_out);

// Appends the backend of every accelerator device that comes up.
void append_accelerators(std::vector<ggml_backend_t>& backends, const char* log_name);

// Fills `out` for a backend request (talvo_backend_request) and an optional
// explicit device. Returns 0, 1 for a request that can never work, or 8 when a
// backend fails to come up; on failure `out` holds no backend.
talvo_status select_backend(int32_t request, ggml_backend_dev_t device, const char* log_name,
                            BackendChoice& out);

// Frees every backend of a choice, last first, and empties it. Models call
// this from their destructors.
void release_backends(BackendChoice& choice);

// Releases that never fail: NULL is ignored, exceptions are logged and dropped.
void safe_backend_free(ggml_backend_t backend);
void safe_buffer_free(ggml_backend_buffer_t buffer);
void safe_sched_free(ggml_backend_sched_t sched);

// Frees a session's scheduler and graph context and empties both slots.
void release_compute(ggml_backend_sched_t* sched_slot, ggml_context** ctx_slot);

// The teardown rule shared by the safe_*_free helpers: runs one release and
// logs and drops whatever it throws; `what` names the ggml call. With
// TALVO_TEST_TEARDOWN_THROW set, a release that went through raises afterwards
// so the handler is exercised.
void inject_teardown_fault();  // throws when TALVO_TEST_TEARDOWN_THROW is set
void log_teardown_exception(const char* what) noexcept;  // call inside a catch block

template <class F>
void guarded_release(const char* what, F&& release) noexcept {
    try {
        release();
        inject_teardown_fault();
    } catch (...) {
        log_teardown_exception(what);
    }
}

// Device access behind selection. Production uses ggml's registry; tests swap
// in fake devices so GPU, accelerator and Metal paths can run on any machine.
class DeviceView {
public:
    virtual ~DeviceView() = default;
    // ggml's devices before the allow-list is applied, in registry order.
    virtual size_t device_count() = 0;
    virtual ggml_backend_dev_t device(size_t index) = 0;
    virtual enum ggml_backend_dev_type device_type(ggml_backend_dev_t device) = 0;
    virtual const char* device_name(ggml_backend_dev_t device) = 0;    // may be NULL
    virtual const char* registry_name(ggml_backend_dev_t device) = 0;  // may be NULL
    virtual ggml_backend_t init_backend(ggml_backend_dev_t device) = 0;
    // A Metal backend whose GPU is older than the Apple7 family.
    virtual bool metal_before_apple7(ggml_backend_t backend) = 0;
    virtual ggml_backend_t init_cpu_backend() = 0;
};

// Tests only: replaces the device view; NULL restores ggml's. The caller keeps
// ownership and must restore before the view dies.
void set_device_view_for_testing(DeviceView* view);

// Tests only: a non-zero kind makes every later successful select_backend
// report that kind while its backends stay the ones selected (the CPU backend
// on a machine without GPUs), so GPU-class paths compute on the CPU. 0 turns
// it off.
void set_device_kind_for_testing(int32_t kind);

}  // namespace talvo
