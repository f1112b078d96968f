// TALVO_BACKENDS=metal for the whole process: the CPU stays registered.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend.h"
#include "support/fake_devices.h"

namespace {

using talvo::test::FakeDevices;

// Set before anything can ask the filter, which keeps its first answer.
const bool kBackendsSet = (::setenv("TALVO_BACKENDS", "metal", 1), true);

// With the mask set to metal, both the "MTL" and "Metal" spellings pass, and CPU passes even
// though it was not named. Vulkan and RPC (the other class) are refused.
TEST(BackendFilterMetal, CpuCannotBeExcluded) {
    EXPECT_TRUE(talvo::backend_reg_filter("CPU"));
    EXPECT_TRUE(talvo::backend_reg_filter("MTL"));
    EXPECT_TRUE(talvo::backend_reg_filter("Metal"));
    EXPECT_FALSE(talvo::backend_reg_filter("Vulkan"));
    EXPECT_FALSE(talvo::backend_reg_filter("RPC"));
}

// Vulkan0 comes first in the fake list but is filtered out before listing. It is never
// initialised, and automatic selection gives Metal as primary followed by the CPU backend.
TEST(BackendFilterMetal, AutomaticSelectionIsMetalThenCpu) {
    FakeDevices fake({{"Vulkan0", "Vulkan", GGML_BACKEND_DEVICE_TYPE_GPU},
                      {"Apple M2", "MTL", GGML_BACKEND_DEVICE_TYPE_GPU},
                      {"CPU", "CPU", GGML_BACKEND_DEVICE_TYPE_CPU}});
    EXPECT_EQ(talvo::registered_devices(),
              (std::vector<ggml_backend_dev_t>{fake.handle("Apple M2"), fake.handle("CPU")}));
    talvo::BackendChoice c;
    ASSERT_EQ(talvo::select_backend(0, nullptr, "fam", c), TALVO_STATUS_OK);
    EXPECT_EQ(fake.init_count("Vulkan0"), 0);
    EXPECT_EQ(c.kind, talvo::DEVICE_KIND_METAL);
    const std::vector<ggml_backend_t> expected = {fake.backends_of("Apple M2")[0],
                                                  fake.cpu_backends()[0]};
    EXPECT_EQ(c.backends, expected);
    EXPECT_EQ(c.primary, expected[0]);
    // Released back to front, in the same way as free_choice elsewhere.
    for (auto it = c.backends.rbegin(); it != c.backends.rend(); ++it)
        talvo::safe_backend_free(*it);
}

}  // namespace
