/*
 * Sets the testing device kind on construction and resets it to 0 on destruction.
 */
#include "support/device_kind_seam.h"

namespace talvo::test {

ScopedDeviceKind::ScopedDeviceKind(int32_t kind) { talvo::set_device_kind_for_testing(kind); }

ScopedDeviceKind::~ScopedDeviceKind() { talvo::set_device_kind_for_testing(0); }

}  // namespace talvo::test
