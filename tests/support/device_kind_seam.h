// Chooses the device kind a model reports, for tests of GPU-class paths on a
// CPU-only machine. While a ScopedDeviceKind lives, every model loaded (every
// successful select_backend) reports `kind` as its BackendChoice::kind, while
// its backends stay the real ones selected, so every graph still computes on
// the CPU backend:
//
//     talvo::test::ScopedDeviceKind metal(talvo::DEVICE_KIND_METAL);
//     auto model = load_model_file(path);  // model->backends.kind == METAL
//
// The kind is read at selection time: a model keeps the kind it was loaded
// with after the guard ends. Guards do not nest.
#pragma once

#include <cstdint>

#include "backend.h"

namespace talvo::test {

class ScopedDeviceKind {
public:
    explicit ScopedDeviceKind(int32_t kind);
    ~ScopedDeviceKind();
    ScopedDeviceKind(const ScopedDeviceKind&) = delete;
    ScopedDeviceKind& operator=(const ScopedDeviceKind&) = delete;
};

}  // namespace talvo::test
