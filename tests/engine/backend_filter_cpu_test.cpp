// TALVO_BACKENDS=cpu for the whole process: other backends do not exist.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend.h"
#include "ggml-cpu.h"
#include "support/fake_devices.h"
#include "support/log_capture.h"

namespace {

using talvo::BackendChoice;
using talvo::test::FakeDevices;
using talvo::test::LogCapture;

// Set before anything can ask the filter, which keeps its first answer.
const bool kBackendsSet = (::setenv("TALVO_BACKENDS", "cpu", 1), true);

// Frees the backends from the back of the list to the front, then clears the vector so the same
// choice can be passed to select_backend again.
void free_choice(BackendChoice& c) {
    for (auto it = c.backends.rbegin(); it != c.backends.rend(); ++it)
        talvo::safe_backend_free(*it);
    c.backends.clear();
}

// The fake list registers a Metal GPU next to the CPU. With the mask set to cpu, only the CPU
// device survives registration.
TEST(BackendFilterCpu, MetalIsNeverSeen) {
    LogCapture log;
    FakeDevices fake({{"Apple M2", "MTL", GGML_BACKEND_DEVICE_TYPE_GPU},
                      {"CPU", "CPU", GGML_BACKEND_DEVICE_TYPE_CPU}});

    const auto devices = talvo::registered_devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], fake.handle("CPU"));
    EXPECT_TRUE(log.contains("backend 'MTL' not registered: excluded by allowed-backend mask",
                             TALVO_LOG_DEBUG))
        << log.dump();

    BackendChoice c;
    // Request 0 is automatic selection. With Metal filtered out, the CPU backend becomes both the
    // primary and the only entry.
    ASSERT_EQ(talvo::select_backend(0, nullptr, "fam", c), TALVO_STATUS_OK);
    EXPECT_EQ(c.primary, fake.cpu_backends()[0]);
    EXPECT_EQ(c.kind, talvo::DEVICE_KIND_CPU);
    EXPECT_EQ(c.backends, std::vector<ggml_backend_t>{c.primary});
    free_choice(c);

    // A Metal request fails as unavailable. Passing the excluded device's handle explicitly is an
    // invalid argument instead, because the handle is not among the registered devices.
    EXPECT_EQ(talvo::select_backend(2, nullptr, "fam", c), TALVO_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log.contains("fam: metal backend requested but not available"));
    EXPECT_EQ(talvo::select_backend(2, fake.handle("Apple M2"), "fam", c),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("fam: device handle is not registered with this runtime"));
    // An init count of zero shows that the excluded device was never brought up by any of the
    // three selections.
    EXPECT_EQ(fake.init_count("Apple M2"), 0);
    // The registry is asked once per backend, however often devices are listed.
    EXPECT_EQ(log.count("not registered: excluded"), 1);
}

// BLAS is allowed because its registry name falls in the cpu class. Every other name is rejected,
// including the empty one.
TEST(BackendFilterCpu, FilterDecisions) {
    EXPECT_TRUE(talvo::backend_reg_filter("CPU"));
    EXPECT_TRUE(talvo::backend_reg_filter("BLAS"));
    for (const char* name : {"MTL", "Metal", "Vulkan", "CUDA", "ROCm", "SYCL", ""})
        EXPECT_FALSE(talvo::backend_reg_filter(name)) << name;
}

// The same automatic selection runs on the machine's real registry, and the CPU backend still
// comes out alone.
TEST(BackendFilterCpu, RealAutomaticSelectionIsTheCpuAlone) {
    BackendChoice c;
    ASSERT_EQ(talvo::select_backend(0, nullptr, "fam", c), TALVO_STATUS_OK);
    EXPECT_TRUE(ggml_backend_is_cpu(c.primary));
    EXPECT_EQ(c.kind, talvo::DEVICE_KIND_CPU);
    EXPECT_EQ(c.backends, std::vector<ggml_backend_t>{c.primary});
    free_choice(c);
}

}  // namespace
