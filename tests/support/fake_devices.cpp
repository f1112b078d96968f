/*
 * FakeDevices installs itself as the engine's device view for its whole lifetime and answers every
 * query from its FakeDevice specs. A device handle is the address of a slot cast to
 * ggml_backend_dev_t, so slot_of maps a handle back by comparing addresses and throws for any
 * other handle. init_backend hands out a new CPU backend and records it on its slot and in owner_,
 * which metal_before_apple7 uses to look up the backend's device.
 */
#include "support/fake_devices.h"

#include <stdexcept>

#include "ggml-cpu.h"

namespace talvo::test {

FakeDevices::FakeDevices(std::vector<FakeDevice> devices) {
    slots_.reserve(devices.size());
    for (auto& d : devices) slots_.push_back({std::move(d), {}});
    // Installed only after every slot exists, because the handles the engine receives point into
    // slots_.
    talvo::set_device_view_for_testing(this);
}

FakeDevices::~FakeDevices() { talvo::set_device_view_for_testing(nullptr); }

ggml_backend_dev_t FakeDevices::handle(const std::string& name) const {
    for (const auto& s : slots_)
        if (s.spec.name == name) return reinterpret_cast<ggml_backend_dev_t>(const_cast<Slot*>(&s));
    throw std::invalid_argument("no fake device named " + name);
}

std::vector<ggml_backend_t> FakeDevices::backends_of(const std::string& name) const {
    for (const auto& s : slots_)
        if (s.spec.name == name) return s.backends;
    throw std::invalid_argument("no fake device named " + name);
}

int FakeDevices::init_count(const std::string& name) const {
    return static_cast<int>(backends_of(name).size());
}

FakeDevices::Slot& FakeDevices::slot_of(ggml_backend_dev_t device) {
    for (auto& s : slots_)
        if (reinterpret_cast<ggml_backend_dev_t>(&s) == device) return s;
    throw std::invalid_argument("foreign device handle given to the fake device view");
}

size_t FakeDevices::device_count() { return slots_.size(); }

ggml_backend_dev_t FakeDevices::device(size_t index) {
    return reinterpret_cast<ggml_backend_dev_t>(&slots_.at(index));
}

enum ggml_backend_dev_type FakeDevices::device_type(ggml_backend_dev_t device) {
    return slot_of(device).spec.type;
}

const char* FakeDevices::device_name(ggml_backend_dev_t device) {
    return slot_of(device).spec.name.c_str();
}

const char* FakeDevices::registry_name(ggml_backend_dev_t device) {
    const Slot& s = slot_of(device);
    return s.spec.no_registry_name ? nullptr : s.spec.registry.c_str();
}

ggml_backend_t FakeDevices::init_backend(ggml_backend_dev_t device) {
    Slot& s = slot_of(device);
    // Throws an int, which no std::exception handler catches.
    if (s.spec.init_throws_unknown) throw 42;
    if (s.spec.init_returns_null) return nullptr;
    ggml_backend_t backend = ggml_backend_cpu_init();
    s.backends.push_back(backend);
    // The slot index, taken by pointer difference into slots_.
    owner_[backend] = static_cast<size_t>(&s - slots_.data());
    return backend;
}

bool FakeDevices::metal_before_apple7(ggml_backend_t backend) {
    auto it = owner_.find(backend);
    // A backend not handed out by a fake device is never reported as pre-apple7.
    if (it == owner_.end()) return false;
    const FakeDevice& spec = slots_[it->second].spec;
    // A registry starting with "MTL" or "Metal" counts as Metal: "Metal" with apple7 false gives
    // true, while "CUDA" always gives false.
    const bool metal = spec.registry.rfind("MTL", 0) == 0 || spec.registry.rfind("Metal", 0) == 0;
    return metal && !spec.apple7;
}

ggml_backend_t FakeDevices::init_cpu_backend() {
    // Counted even when the init then fails.
    ++cpu_inits_;
    if (fail_cpu_init) return nullptr;
    ggml_backend_t backend = ggml_backend_cpu_init();
    cpu_backends_.push_back(backend);
    owner_.erase(backend);  // an address reused after a fake device's backend was freed
    return backend;
}

}  // namespace talvo::test
