// Fake ggml devices for backend selection tests. While a FakeDevices lives it is
// the engine's device view, so GPU, accelerator and Metal paths run on a
// CPU-only machine. Each backend a fake device hands out is a real CPU backend
// standing in for it; whoever receives it frees it as usual.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "backend.h"

namespace talvo::test {

struct FakeDevice {
    std::string name;
    std::string registry;  // e.g. "MTL", "Vulkan", "CUDA", "BLAS", "CPU"
    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU;
    bool init_returns_null = false;
    bool init_throws_unknown = false;  // throws something that is not a std::exception
    bool apple7 = true;                // Metal devices: GPU family 7 or later
    bool no_registry_name = false;     // registry name reads as NULL
};

class FakeDevices final : public talvo::DeviceView {
public:
    explicit FakeDevices(std::vector<FakeDevice> devices);
    ~FakeDevices() override;
    FakeDevices(const FakeDevices&) = delete;
    FakeDevices& operator=(const FakeDevices&) = delete;

    ggml_backend_dev_t handle(const std::string& name) const;
    // Backends handed out for a device so far, oldest first.
    std::vector<ggml_backend_t> backends_of(const std::string& name) const;
    int init_count(const std::string& name) const;
    int cpu_init_count() const { return cpu_inits_; }
    std::vector<ggml_backend_t> cpu_backends() const { return cpu_backends_; }

    bool fail_cpu_init = false;

    size_t device_count() override;
    ggml_backend_dev_t device(size_t index) override;
    enum ggml_backend_dev_type device_type(ggml_backend_dev_t device) override;
    const char* device_name(ggml_backend_dev_t device) override;
    const char* registry_name(ggml_backend_dev_t device) override;
    ggml_backend_t init_backend(ggml_backend_dev_t device) override;
    bool metal_before_apple7(ggml_backend_t backend) override;
    ggml_backend_t init_cpu_backend() override;

private:
    struct Slot {
        FakeDevice spec;
        std::vector<ggml_backend_t> backends;
    };
    Slot& slot_of(ggml_backend_dev_t device);

    std::vector<Slot> slots_;  // never resized: slot addresses are the device handles
    std::map<ggml_backend_t, size_t> owner_;
    std::vector<ggml_backend_t> cpu_backends_;
    int cpu_inits_ = 0;
};

}  // namespace talvo::test
