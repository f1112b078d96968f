// Environment switches, the allow-list parser, device kinds, backend selection
// (real CPU and fake devices), guarded releases and the F32 precision request.
// Runs with every backend allowed; the filter under a given TALVO_BACKENDS is
// tested in the backend_filter_*_test executables.
#include "backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "env.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "graph/ops.h"
#include "support/env_guard.h"
#include "support/fake_devices.h"
#include "support/log_capture.h"

namespace {

using talvo::BackendChoice;
using talvo::test::EnvGuard;
using talvo::test::FakeDevice;
using talvo::test::FakeDevices;
using talvo::test::LogCapture;

// The filter's mask is taken once per process: make it "everything".
const bool kBackendsUnset = (::unsetenv("TALVO_BACKENDS"), true);

// Short names for ggml's device types, used to build the fake device lists below.
constexpr auto kGpu = GGML_BACKEND_DEVICE_TYPE_GPU;
constexpr auto kIgpu = GGML_BACKEND_DEVICE_TYPE_IGPU;
constexpr auto kAccel = GGML_BACKEND_DEVICE_TYPE_ACCEL;
constexpr auto kCpu = GGML_BACKEND_DEVICE_TYPE_CPU;

// Releases back to front, then empties the vector so TearDown or the next select_backend call
// starts from an empty list.
void free_choice(BackendChoice& choice) {
    for (auto it = choice.backends.rbegin(); it != choice.backends.rend(); ++it)
        talvo::safe_backend_free(*it);
    choice.backends.clear();
}

// Frees the chosen backends at the end of a test, whatever it asserted.
struct OwnedChoice {
    // The destructor runs even when an ASSERT returns early from the test, so the backends chosen
    // during the test are still released.
    BackendChoice choice;
    ~OwnedChoice() { free_choice(choice); }
};

// The state select_backend leaves on every failure: no primary, kind NONE and no backends.
void expect_empty(const BackendChoice& c) {
    EXPECT_EQ(c.primary, nullptr);
    EXPECT_EQ(c.kind, talvo::DEVICE_KIND_NONE);
    EXPECT_TRUE(c.backends.empty());
}

// --- environment readers --------------------------------------------------

TEST(Env, GetenvNonemptyAndFlag) {
    // A null value means the variable is unset. The expectations give the rule: getenv_nonempty is
    // null for unset or empty values, and env_flag is false when the value is unset, empty or
    // begins with '0' ("0", "0yes"). Any other value counts as on, including "false" and " 0".
    struct Case {
        const char* value;  // NULL: unset
        bool nonempty;
        bool flag;
    } cases[] = {
        {nullptr, false, false}, {"", false, false},  {"0", true, false},    {"0yes", true, false},
        {"1", true, true},       {"yes", true, true}, {"false", true, true}, {" 0", true, true},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        if (c.value)
            env.set("TALVO_TEST_ENV_PROBE", c.value);
        else
            env.unset("TALVO_TEST_ENV_PROBE");
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const char* got = talvo::getenv_nonempty("TALVO_TEST_ENV_PROBE");
        EXPECT_EQ(got != nullptr, c.nonempty);
        // The string is only compared when both sides agree that a value exists.
        if (got && c.nonempty) {
            EXPECT_STREQ(got, c.value);
        }
        EXPECT_EQ(talvo::env_flag("TALVO_TEST_ENV_PROBE"), c.flag);
    }
    // A null variable name gives null rather than being looked up.
    EXPECT_EQ(talvo::getenv_nonempty(nullptr), nullptr);
}

// The env_flag rules apply to both switches. A set NO_FLASH clears both outputs, and a set
// FORCE_FLASH sets both and makes the call return true. Worked row: NO_FLASH=1 and FORCE_FLASH=1
// with inputs false/false give true/true and a return of true. With neither switch on (unset, "0"
// or empty), the inputs pass through unchanged.
TEST(Env, UseFlashAttn) {
    struct Case {
        const char* no_flash;
        const char* force_flash;
        bool enc_in, dec_in;
        bool enc_out, dec_out, forced;
    } cases[] = {
        {nullptr, nullptr, true, false, true, false, false},
        {"1", nullptr, true, true, false, false, false},
        {nullptr, "1", false, true, true, true, true},
        {"1", "1", false, false, true, true, true},  // FORCE wins
        {"0", nullptr, true, true, true, true, false},
        {nullptr, "0", false, false, false, false, false},
        {"", "", true, false, true, false, false},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        if (c.no_flash)
            env.set("TALVO_NO_FLASH", c.no_flash);
        else
            env.unset("TALVO_NO_FLASH");
        if (c.force_flash)
            env.set("TALVO_FORCE_FLASH", c.force_flash);
        else
            env.unset("TALVO_FORCE_FLASH");
        SCOPED_TRACE(std::string(c.no_flash ? c.no_flash : "-") + "/" +
                     (c.force_flash ? c.force_flash : "-"));
        bool enc = c.enc_in, dec = c.dec_in;
        EXPECT_EQ(talvo::use_flash_attn(&enc, &dec), c.forced);
        EXPECT_EQ(enc, c.enc_out);
        EXPECT_EQ(dec, c.dec_out);
    }
    // The encoder pointer may be null. The decoder flag is still forced on.
    EnvGuard env("TALVO_FORCE_FLASH", "1");
    bool dec = false;
    EXPECT_TRUE(talvo::use_flash_attn(nullptr, &dec));
    EXPECT_TRUE(dec);
}

// --- allow-list ------------------------------------------------------------

TEST(BackendMask, ParsesValues) {
    // The table shows the bit for each name: cpu 1, metal 2, vulkan 4, cuda 8, rocm 16, other bit
    // 31, and all sets every bit. Names are case-insensitive and may be separated by commas,
    // spaces or tabs. Unset or empty means every bit. A value holding only separators means 0,
    // with no message.
    constexpr uint32_t kAll = 0xFFFFFFFFu;
    struct Case {
        const char* value;  // NULL: unset
        uint32_t mask;
        // When unknown names appear, the one error line lists what the mask now allows. That list
        // starts with cpu even when the mask is 0 ("bogus") or lacks the cpu bit ("metal,x" gives
        // mask 2 but allows "cpu,metal"). "cpuu" shows that a name is not matched by prefix.
        const char* allows;  // NULL: no message
    } cases[] = {
        {nullptr, kAll, nullptr},
        {"", kAll, nullptr},
        {"cpu", 1, nullptr},
        {"metal", 2, nullptr},
        {"CPU", 1, nullptr},
        {"Metal, VULKAN", 6, nullptr},
        {"cuda\trocm other", 8u | 16u | (1u << 31), nullptr},
        {"all", kAll, nullptr},
        {"aLl", kAll, nullptr},
        {",", 0, nullptr},
        {" \t, ,", 0, nullptr},
        {"gpu,cpu", 1, "cpu"},
        {"bogus", 0, "cpu"},
        {"metal,x", 2, "cpu,metal"},
        {"rocm other cuda vulkan metal bogus", 2u | 4u | 8u | 16u | (1u << 31),
         "cpu,metal,vulkan,cuda,rocm,other"},
        {"all,bogus", kAll, "all"},
        {"cpuu", 0, "cpu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EnvGuard env;
        if (c.value)
            env.set("TALVO_BACKENDS", c.value);
        else
            env.unset("TALVO_BACKENDS");
        LogCapture log;
        // parse_backend_mask reads the variable again on each call. Unlike the filter, it keeps no
        // mask between calls, so each case sees its own value.
        EXPECT_EQ(talvo::parse_backend_mask(), c.mask);
        if (c.allows == nullptr) {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
            continue;
        }
        // The message quotes the raw value exactly as it was set, separators and case included.
        const std::string expected =
            std::string("TALVO_BACKENDS='") + c.value +
            "': unknown backend name(s) ignored; it now allows: " + c.allows +
            " (valid: cpu, metal, vulkan, cuda, rocm, other, all)";
        ASSERT_EQ(log.lines().size(), 1u) << log.dump();
        EXPECT_EQ(log.lines()[0].level, TALVO_LOG_ERROR);
        EXPECT_EQ(log.lines()[0].text, expected);
    }
}

// Registry names map to one class bit each. CPU, BLAS and ZenDNN count as cpu; HIP and ROCm count
// as rocm. SYCL, RPC, the empty name, null and "CPUX" fall into the other bit, so "CPUX" shows
// that the match is not by prefix.
TEST(BackendMask, RegistryNameClasses) {
    struct Case {
        const char* name;
        uint32_t cls;
    } cases[] = {
        {"CPU", 1},     {"cpu", 1},          {"BLAS", 1},        {"ZenDNN", 1},
        {"Metal", 2},   {"MTL", 2},          {"Vulkan", 4},      {"CUDA", 8},
        {"HIP", 16},    {"ROCm", 16},        {"SYCL", 1u << 31}, {"RPC", 1u << 31},
        {"", 1u << 31}, {nullptr, 1u << 31}, {"CPUX", 1u << 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(talvo::backend_class_of(c.name), c.cls);
    }
}

// TALVO_BACKENDS was unset before anything asked the filter, so its cached mask has every bit set
// and even a null name is allowed.
TEST(BackendMask, FilterAllowsEverythingWhenUnset) {
    for (const char* name :
         {"CPU", "MTL", "Vulkan", "CUDA", "SYCL", "", static_cast<const char*>(nullptr)})
        EXPECT_TRUE(talvo::backend_reg_filter(name)) << (name ? name : "(null)");
}

// Valid kinds are 1 to 8. Index 0, index 9 and negative values all give "unknown".
TEST(DeviceKind, Names) {
    const char* expected[] = {"unknown", "cpu",  "metal", "vulkan", "cuda",
                              "rocm",    "sycl", "accel", "gpu",    "unknown"};
    for (int kind = 0; kind <= 9; ++kind)
        EXPECT_STREQ(talvo::device_kind_name(kind), expected[kind]) << kind;
    EXPECT_STREQ(talvo::device_kind_name(-1), "unknown");
}

// A device's kind comes from its type first: the CPU type gives cpu and the ACCEL type gives
// accel, whatever the registry name. GPU and IGPU devices are told apart by registry name. An
// unrecognised name, a lowercase "vulkan" or an empty name gives the generic gpu kind, and the
// META type gives NONE.
TEST(DeviceKind, FromTypeAndRegistry) {
    FakeDevices fake({
        {"cpu0", "CPU", kCpu},
        {"accel0", "BLAS", kAccel},
        {"mtl", "MTL", kGpu},
        {"metal-i", "Metal", kIgpu},
        {"vk", "Vulkan", kGpu},
        {"cuda", "CUDA", kGpu},
        {"rocm", "ROCm", kIgpu},
        {"sycl", "SYCL", kGpu},
        {"other", "OpenCL", kGpu},
        {"lower", "vulkan", kGpu},  // prefixes are matched as ggml spells them
        {"noreg", "", kGpu, false, false, true, true},
        {"meta", "Meta", GGML_BACKEND_DEVICE_TYPE_META},
    });
    const std::pair<const char*, talvo::DeviceKind> expected[] = {
        {"cpu0", talvo::DEVICE_KIND_CPU},  {"accel0", talvo::DEVICE_KIND_ACCEL},
        {"mtl", talvo::DEVICE_KIND_METAL}, {"metal-i", talvo::DEVICE_KIND_METAL},
        {"vk", talvo::DEVICE_KIND_VULKAN}, {"cuda", talvo::DEVICE_KIND_CUDA},
        {"rocm", talvo::DEVICE_KIND_ROCM}, {"sycl", talvo::DEVICE_KIND_SYCL},
        {"other", talvo::DEVICE_KIND_GPU}, {"lower", talvo::DEVICE_KIND_GPU},
        {"noreg", talvo::DEVICE_KIND_GPU}, {"meta", talvo::DEVICE_KIND_NONE},
    };
    for (const auto& [name, kind] : expected)
        EXPECT_EQ(talvo::device_kind(fake.handle(name)), kind) << name;
    // A null device handle gives NONE.
    EXPECT_EQ(talvo::device_kind(nullptr), talvo::DEVICE_KIND_NONE);
}

// --- selection on this machine's real devices -------------------------------

TEST(SelectBackendReal, CpuRequestsGiveTheCpuAlone) {
    // These expectations hold only where the real registry has no GPU backend. Requests 0, 1 and 4
    // each give a lone CPU backend, and only the strict and accel modes are checked for a log
    // line.
    for (int request : {0, 1, 4}) {
        SCOPED_TRACE(request);
        LogCapture log;
        OwnedChoice owned;
        BackendChoice& c = owned.choice;
        ASSERT_EQ(talvo::select_backend(request, nullptr, "fam", c), TALVO_STATUS_OK) << log.dump();
        EXPECT_EQ(c.request, request);
        ASSERT_NE(c.primary, nullptr);
        EXPECT_TRUE(ggml_backend_is_cpu(c.primary));
        EXPECT_EQ(c.kind, talvo::DEVICE_KIND_CPU);
        ASSERT_EQ(c.backends.size(), 1u);
        EXPECT_EQ(c.backends[0], c.primary);
        const char* mode = request == 1 ? "strict" : request == 4 ? "with accel" : nullptr;
        if (mode != nullptr) {
            EXPECT_TRUE(log.contains(std::string("fam: using cpu backend (") + mode + ")", 1));
        }
    }
}

TEST(SelectBackendReal, GpuRequestsAreNotAvailable) {
    const std::pair<int, const char*> cases[] = {
        {2, "metal"}, {3, "vulkan"}, {5, "cuda"}, {6, "rocm"}};
    for (const auto& [request, kind] : cases) {
        SCOPED_TRACE(request);
        LogCapture log;
        BackendChoice c;
        // The kind is preset to a non-empty value to show that select_backend resets the choice on
        // entry, even when the call fails.
        c.kind = talvo::DEVICE_KIND_GPU;  // reset on entry
        EXPECT_EQ(talvo::select_backend(request, nullptr, "fam", c), TALVO_STATUS_BACKEND_ERROR);
        EXPECT_TRUE(log.contains(
            std::string("fam: ") + kind + " backend requested but not available", TALVO_LOG_ERROR))
            << log.dump();
        // The request is recorded in the choice even though selection failed.
        EXPECT_EQ(c.request, request);
        expect_empty(c);
    }
}

// Out-of-range requests are rejected the same way with or without a device. Unlike the unavailable
// case above, request stays 0, so the invalid value is never stored.
TEST(SelectBackendReal, InvalidRequestWithAndWithoutDevice) {
    const std::vector<ggml_backend_dev_t> devices = talvo::registered_devices();
    ASSERT_FALSE(devices.empty());
    for (int request : {7, 100, -1}) {
        for (ggml_backend_dev_t device : {static_cast<ggml_backend_dev_t>(nullptr), devices[0]}) {
            SCOPED_TRACE(std::to_string(request) + (device ? " with device" : " without device"));
            LogCapture log;
            BackendChoice c;
            EXPECT_EQ(talvo::select_backend(request, device, "fam", c),
                      TALVO_STATUS_INVALID_ARGUMENT);
            EXPECT_TRUE(
                log.contains("fam: invalid talvo_backend_request value " + std::to_string(request),
                             TALVO_LOG_ERROR))
                << log.dump();
            EXPECT_EQ(c.request, 0);
            expect_empty(c);
        }
    }
}

// Keeps the last registered device of the CPU type.
TEST(SelectBackendReal, ExplicitCpuDevice) {
    ggml_backend_dev_t cpu_dev = nullptr;
    for (ggml_backend_dev_t d : talvo::registered_devices())
        if (ggml_backend_dev_type(d) == kCpu) cpu_dev = d;
    ASSERT_NE(cpu_dev, nullptr);

    {
        LogCapture log;
        OwnedChoice owned;
        ASSERT_EQ(talvo::select_backend(1, cpu_dev, "fam", owned.choice), TALVO_STATUS_OK);
        EXPECT_EQ(owned.choice.kind, talvo::DEVICE_KIND_CPU);
        ASSERT_EQ(owned.choice.backends.size(), 1u);
        EXPECT_EQ(owned.choice.backends[0], owned.choice.primary);
        EXPECT_TRUE(ggml_backend_is_cpu(owned.choice.primary));
        EXPECT_TRUE(log.contains(
            std::string("fam: using selected cpu device: ") + ggml_backend_dev_name(cpu_dev), 1));
    }
    LogCapture log;
    BackendChoice c;
    // The same CPU device with a Metal request is a kind mismatch. It fails as an invalid argument
    // and leaves the choice empty.
    EXPECT_EQ(talvo::select_backend(2, cpu_dev, "fam", c), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("fam: selected cpu device does not match requested metal backend",
                             TALVO_LOG_ERROR))
        << log.dump();
    expect_empty(c);
}

// The address of a local int stands as a handle that is not among the registered devices, so it
// must be rejected with an invalid argument.
TEST(SelectBackendReal, ForeignHandle) {
    int not_a_device = 0;
    LogCapture log;
    BackendChoice c;
    EXPECT_EQ(
        talvo::select_backend(0, reinterpret_cast<ggml_backend_dev_t>(&not_a_device), "fam", c),
        TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(
        log.contains("fam: device handle is not registered with this runtime", TALVO_LOG_ERROR));
    expect_empty(c);
}

// --- selection with fake devices -------------------------------------------

class SelectBackendFake : public ::testing::Test {
protected:
    // Both fault-injection switches are unset for every test, so a value left in the outer
    // environment cannot change which devices fail.
    void SetUp() override {
        env_.unset("TALVO_TEST_DEV_INIT_THROW").unset("TALVO_TEST_METAL_NO_SIMDGROUP_MM");
    }
    // Frees whatever the last select_backend call left in choice_. Tests that loop call
    // free_choice themselves between rounds.
    void TearDown() override { free_choice(choice_); }

    EnvGuard env_;
    LogCapture log_;
    BackendChoice choice_;
};

// The device list most tests use: registry order puts the integrated GPU
// first, so preferring discrete GPUs is visible.
std::vector<FakeDevice> mixed_devices() {
    return {
        {"iGPU0", "Vulkan", kIgpu},
        {"Vulkan0", "Vulkan", kGpu},
        {"BLAS", "BLAS", kAccel},
        {"CPU", "CPU", kCpu},
    };
}

// Vulkan0 is discrete and wins over the integrated iGPU0 even though iGPU0 is listed first. iGPU0
// is never initialised. The list is ordered primary, then accelerator, then CPU.
TEST_F(SelectBackendFake, AutoPrefersDiscreteGpuThenAccelThenCpu) {
    FakeDevices fake(mixed_devices());
    ASSERT_EQ(talvo::select_backend(0, nullptr, "fam", choice_), TALVO_STATUS_OK) << log_.dump();
    ASSERT_EQ(fake.init_count("Vulkan0"), 1);
    EXPECT_EQ(fake.init_count("iGPU0"), 0);
    ASSERT_EQ(fake.init_count("BLAS"), 1);
    ASSERT_EQ(fake.cpu_init_count(), 1);
    EXPECT_EQ(choice_.primary, fake.backends_of("Vulkan0")[0]);
    EXPECT_EQ(choice_.kind, talvo::DEVICE_KIND_VULKAN);
    const std::vector<ggml_backend_t> expected = {
        fake.backends_of("Vulkan0")[0], fake.backends_of("BLAS")[0], fake.cpu_backends()[0]};
    EXPECT_EQ(choice_.backends, expected);
    EXPECT_TRUE(log_.contains("fam: using vulkan backend: Vulkan0", 1));
    EXPECT_TRUE(log_.contains("fam: using accel backend: BLAS", 1));
}

// Broken0 fails its init (as the explicit-device test shows), and Odd0 throws something that is
// not a std::exception. Both are skipped. The integrated GPU with an unrecognised registry name
// becomes the primary with the generic gpu kind. No accelerator exists here, so only the CPU
// follows it.
TEST_F(SelectBackendFake, AutoFallsBackPastFailingGpus) {
    FakeDevices fake({
        {"Broken0", "CUDA", kGpu, true},
        {"Odd0", "CUDA", kGpu, false, true},
        {"Intel", "SomeGPU", kIgpu},
    });
    ASSERT_EQ(talvo::select_backend(0, nullptr, "fam", choice_), TALVO_STATUS_OK) << log_.dump();
    EXPECT_TRUE(log_.contains("fam: device \"Odd0\" init threw an unknown exception - skipping it",
                              TALVO_LOG_WARN));
    EXPECT_EQ(choice_.primary, fake.backends_of("Intel")[0]);
    EXPECT_EQ(choice_.kind, talvo::DEVICE_KIND_GPU);
    EXPECT_TRUE(log_.contains("fam: using gpu backend: Intel", 1));
    ASSERT_EQ(choice_.backends.size(), 2u);
    EXPECT_EQ(choice_.backends[1], fake.cpu_backends()[0]);
}

// With no GPU, the CPU becomes the primary, but the accelerator still comes before it in the list.
TEST_F(SelectBackendFake, AutoWithoutGpuTakesCpuLast) {
    FakeDevices fake({{"BLAS", "BLAS", kAccel}, {"CPU", "CPU", kCpu}});
    ASSERT_EQ(talvo::select_backend(0, nullptr, "fam", choice_), TALVO_STATUS_OK);
    EXPECT_EQ(choice_.primary, fake.cpu_backends()[0]);
    EXPECT_EQ(choice_.kind, talvo::DEVICE_KIND_CPU);
    const std::vector<ggml_backend_t> expected = {fake.backends_of("BLAS")[0], choice_.primary};
    EXPECT_EQ(choice_.backends, expected);
}

// Request 1 leaves the accelerator alone, so BLAS is never initialised. Request 4 puts BLAS before
// the CPU. cpu_backends()[1] is the second CPU backend, because the first was made by request 1.
// No GPU is touched by either request.
TEST_F(SelectBackendFake, CpuRequestsAndAccelerators) {
    FakeDevices fake(mixed_devices());
    ASSERT_EQ(talvo::select_backend(1, nullptr, "fam", choice_), TALVO_STATUS_OK);
    EXPECT_EQ(choice_.backends, std::vector<ggml_backend_t>{fake.cpu_backends()[0]});
    EXPECT_EQ(fake.init_count("BLAS"), 0);
    free_choice(choice_);

    ASSERT_EQ(talvo::select_backend(4, nullptr, "fam", choice_), TALVO_STATUS_OK);
    EXPECT_EQ(choice_.primary, fake.cpu_backends()[1]);
    const std::vector<ggml_backend_t> expected = {fake.backends_of("BLAS")[0], choice_.primary};
    EXPECT_EQ(choice_.backends, expected);
    EXPECT_EQ(fake.init_count("Vulkan0"), 0);
}

// Each named request takes only a device of that registry class and accepts an integrated one. No
// accelerator is listed here, so the result is the primary followed by the CPU.
TEST_F(SelectBackendFake, NamedGpuRequests) {
    struct Case {
        int request;
        const char* registry;
        talvo::DeviceKind kind;
        const char* kind_name;
    } cases[] = {
        {2, "MTL", talvo::DEVICE_KIND_METAL, "metal"},
        {3, "Vulkan", talvo::DEVICE_KIND_VULKAN, "vulkan"},
        {5, "CUDA", talvo::DEVICE_KIND_CUDA, "cuda"},
        {6, "ROCm", talvo::DEVICE_KIND_ROCM, "rocm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // A GPU of another kind comes first and must not be taken.
        const char* other = c.request == 3 ? "CUDA" : "Vulkan";
        FakeDevices fake({{"Other0", other, kGpu}, {"Want0", c.registry, kIgpu}});
        ASSERT_EQ(talvo::select_backend(c.request, nullptr, "fam", choice_), TALVO_STATUS_OK);
        EXPECT_EQ(fake.init_count("Other0"), 0);
        EXPECT_EQ(choice_.primary, fake.backends_of("Want0")[0]);
        EXPECT_EQ(choice_.kind, c.kind);
        const std::vector<ggml_backend_t> expected = {choice_.primary, fake.cpu_backends()[0]};
        EXPECT_EQ(choice_.backends, expected);
        EXPECT_TRUE(log_.contains(std::string("fam: using ") + c.kind_name + " backend: Want0"));
        free_choice(choice_);
    }
}

// The missing-backend check fails before anything is initialised, the CPU included, so there is
// nothing to release.
TEST_F(SelectBackendFake, NamedGpuMissing) {
    FakeDevices fake(mixed_devices());
    EXPECT_EQ(talvo::select_backend(5, nullptr, "fam", choice_), TALVO_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log_.contains("fam: cuda backend requested but not available", TALVO_LOG_ERROR));
    EXPECT_EQ(fake.init_count("Vulkan0") + fake.init_count("iGPU0"), 0);
    EXPECT_EQ(fake.cpu_init_count(), 0);
    expect_empty(choice_);
}

// Automatic selection initialises the Metal device, finds it lacks simdgroup matrix multiply,
// releases it and falls back to the CPU alone. An explicit Metal request uses the same device with
// a warning. Index [1] is the device's second backend, made by that request.
TEST_F(SelectBackendFake, MetalWithoutSimdgroupSkippedOnAutoUsedOnRequest) {
    // Once through the test switch, once through the backend's own answer.
    for (bool by_switch : {true, false}) {
        SCOPED_TRACE(by_switch ? "switch" : "family query");
        EnvGuard env;
        // The value "*" matches every device name.
        if (by_switch) env.set("TALVO_TEST_METAL_NO_SIMDGROUP_MM", "*");
        FakeDevices fake(
            {{"Apple M0", "MTL", kGpu, false, false, /*apple7=*/by_switch}, {"CPU", "CPU", kCpu}});
        log_.clear();
        ASSERT_EQ(talvo::select_backend(0, nullptr, "fam", choice_), TALVO_STATUS_OK);
        EXPECT_TRUE(
            log_.contains("fam: skipping Metal device \"Apple M0\": no simdgroup matrix "
                          "multiply (pre-Apple7 GPU)",
                          TALVO_LOG_WARN))
            << log_.dump();
        EXPECT_EQ(fake.init_count("Apple M0"), 1);  // initialised, then released
        EXPECT_EQ(choice_.primary, fake.cpu_backends()[0]);
        EXPECT_EQ(choice_.kind, talvo::DEVICE_KIND_CPU);
        EXPECT_EQ(choice_.backends.size(), 1u);
        free_choice(choice_);

        log_.clear();
        ASSERT_EQ(talvo::select_backend(2, nullptr, "fam", choice_), TALVO_STATUS_OK);
        EXPECT_TRUE(
            log_.contains("fam: Metal device \"Apple M0\" has no simdgroup matrix "
                          "multiply (pre-Apple7 GPU); transcription may be incorrect and "
                          "very slow",
                          TALVO_LOG_WARN))
            << log_.dump();
        EXPECT_EQ(choice_.primary, fake.backends_of("Apple M0")[1]);
        EXPECT_EQ(choice_.kind, talvo::DEVICE_KIND_METAL);
        ASSERT_EQ(choice_.backends.size(), 2u);
        EXPECT_EQ(choice_.backends[1], fake.cpu_backends()[1]);
        free_choice(choice_);
    }
}

TEST_F(SelectBackendFake, MetalSwitchMatchesBySubstring) {
    // The switch matches by substring: "M1" hits "Apple M1" but not "Apple M2", so M2 is taken.
    env_.set("TALVO_TEST_METAL_NO_SIMDGROUP_MM", "M1");
    FakeDevices fake({{"Apple M1", "MTL", kGpu}, {"Apple M2", "MTL", kGpu}});
    ASSERT_EQ(talvo::select_backend(0, nullptr, "fam", choice_), TALVO_STATUS_OK);
    EXPECT_TRUE(log_.contains("skipping Metal device \"Apple M1\""));
    EXPECT_FALSE(log_.contains("skipping Metal device \"Apple M2\""));
    EXPECT_EQ(choice_.primary, fake.backends_of("Apple M2")[0]);
    EXPECT_EQ(choice_.kind, talvo::DEVICE_KIND_METAL);
}

// With "*", every device's init throws before the fake's init is reached, which is why the init
// counts stay 0.
TEST_F(SelectBackendFake, DeviceInitThrowFallsBackToCpu) {
    env_.set("TALVO_TEST_DEV_INIT_THROW", "*");
    FakeDevices fake(mixed_devices());
    ASSERT_EQ(talvo::select_backend(0, nullptr, "fam", choice_), TALVO_STATUS_OK);
    for (const char* name : {"iGPU0", "Vulkan0", "BLAS"}) {
        EXPECT_TRUE(log_.contains(std::string("fam: device \"") + name +
                                      "\" init threw: TALVO_TEST_DEV_INIT_THROW fault injection "
                                      "- skipping it",
                                  TALVO_LOG_WARN))
            << name << "\n"
            << log_.dump();
        EXPECT_EQ(fake.init_count(name), 0);
    }
    // The CPU backend comes from ggml's CPU initialisation, untouched by the switch.
    EXPECT_EQ(choice_.primary, fake.cpu_backends()[0]);
    EXPECT_EQ(choice_.kind, talvo::DEVICE_KIND_CPU);
    EXPECT_EQ(choice_.backends.size(), 1u);
}

TEST_F(SelectBackendFake, DeviceInitThrowBySubstring) {
    // "lkan0" is a substring of "Vulkan0" only, so exactly one init throws and the integrated
    // iGPU0 is taken instead. init_device_backend returns null for that device, and also for a
    // null handle.
    env_.set("TALVO_TEST_DEV_INIT_THROW", "lkan0");
    FakeDevices fake(mixed_devices());
    ASSERT_EQ(talvo::select_backend(0, nullptr, "fam", choice_), TALVO_STATUS_OK);
    EXPECT_EQ(log_.count("init threw"), 1) << log_.dump();
    EXPECT_EQ(choice_.primary, fake.backends_of("iGPU0")[0]);
    EXPECT_EQ(talvo::init_device_backend(fake.handle("Vulkan0"), "fam"), nullptr);
    EXPECT_EQ(talvo::init_device_backend(nullptr, "fam"), nullptr);
}

// Every failure below leaves the choice empty. An accelerator cannot be primary for request 0 or
// 4. Kinds must match the request. A device whose init fails gives BACKEND_ERROR. An invalid
// request is rejected even with a valid device.
TEST_F(SelectBackendFake, ExplicitDevices) {
    FakeDevices fake({
        {"Vulkan0", "Vulkan", kGpu},
        {"Broken0", "Vulkan", kGpu, true},
        {"BLAS", "BLAS", kAccel},
        {"CPU", "CPU", kCpu},
    });
    struct Case {
        int request;
        const char* device;
        talvo_status status;
        const char* message;
    } failures[] = {
        {0, "BLAS", TALVO_STATUS_INVALID_ARGUMENT,
         "fam: accelerator device BLAS cannot be a model primary"},
        {4, "BLAS", TALVO_STATUS_INVALID_ARGUMENT,
         "fam: accelerator device BLAS cannot be a model primary"},
        {2, "CPU", TALVO_STATUS_INVALID_ARGUMENT,
         "fam: selected cpu device does not match requested metal backend"},
        {1, "Vulkan0", TALVO_STATUS_INVALID_ARGUMENT,
         "fam: selected vulkan device does not match requested cpu backend"},
        {5, "Vulkan0", TALVO_STATUS_INVALID_ARGUMENT,
         "fam: selected vulkan device does not match requested cuda backend"},
        {0, "Broken0", TALVO_STATUS_BACKEND_ERROR,
         "fam: failed to initialize selected device Broken0"},
        {7, "CPU", TALVO_STATUS_INVALID_ARGUMENT, "fam: invalid talvo_backend_request value 7"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(std::string(c.device) + " / " + std::to_string(c.request));
        log_.clear();
        EXPECT_EQ(talvo::select_backend(c.request, fake.handle(c.device), "fam", choice_),
                  c.status);
        EXPECT_TRUE(log_.contains(c.message, TALVO_LOG_ERROR)) << log_.dump();
        expect_empty(choice_);
    }
    // None of the failures brought up the CPU device, BLAS or the separate CPU backend. Broken0's
    // failed init is the only device init attempted.
    EXPECT_EQ(fake.init_count("CPU") + fake.init_count("BLAS") + fake.cpu_init_count(), 0);

    int not_a_device = 0;
    EXPECT_EQ(talvo::select_backend(0, reinterpret_cast<ggml_backend_dev_t>(&not_a_device), "fam",
                                    choice_),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log_.contains("fam: device handle is not registered with this runtime"));
}

// An explicit Vulkan device, under automatic or a vulkan request, gives the primary, then
// accelerators, then a CPU backend. .back() picks the backend made most recently for each device.
TEST_F(SelectBackendFake, ExplicitGpuAndCpuDevices) {
    FakeDevices fake({
        {"Vulkan0", "Vulkan", kGpu},
        {"BLAS", "BLAS", kAccel},
        {"CPU", "CPU", kCpu},
    });
    for (int request : {0, 3}) {
        SCOPED_TRACE(request);
        ASSERT_EQ(talvo::select_backend(request, fake.handle("Vulkan0"), "fam", choice_),
                  TALVO_STATUS_OK);
        EXPECT_TRUE(log_.contains("fam: using selected vulkan device: Vulkan0", 1));
        EXPECT_EQ(choice_.primary, fake.backends_of("Vulkan0").back());
        EXPECT_EQ(choice_.kind, talvo::DEVICE_KIND_VULKAN);
        const std::vector<ggml_backend_t> expected = {
            choice_.primary, fake.backends_of("BLAS").back(), fake.cpu_backends().back()};
        EXPECT_EQ(choice_.backends, expected);
        free_choice(choice_);
    }

    // The selected CPU device is the CPU backend: no second CPU backend.
    for (int request : {0, 1, 4}) {
        // The selected CPU device's own backend becomes the primary, so the separate CPU
        // initialisation is skipped. Only request 4 adds BLAS, and it goes in front.
        SCOPED_TRACE(request);
        const int blas_before = fake.init_count("BLAS");
        ASSERT_EQ(talvo::select_backend(request, fake.handle("CPU"), "fam", choice_),
                  TALVO_STATUS_OK);
        EXPECT_EQ(choice_.primary, fake.backends_of("CPU").back());
        EXPECT_EQ(choice_.kind, talvo::DEVICE_KIND_CPU);
        std::vector<ggml_backend_t> expected;
        if (request == 4) expected.push_back(fake.backends_of("BLAS").back());
        expected.push_back(choice_.primary);
        EXPECT_EQ(choice_.backends, expected);
        EXPECT_EQ(fake.init_count("BLAS") - blas_before, request == 4 ? 1 : 0);
        free_choice(choice_);
    }
    // cpu_init_count counts only the separate CPU initialisation path.
    EXPECT_EQ(fake.cpu_init_count(), 2);  // only the two Vulkan selections
}

// An explicitly chosen Metal device without simdgroup support is kept, with a warning. The list is
// that device plus a CPU backend from the separate initialisation, since the fake list has no CPU
// device.
TEST_F(SelectBackendFake, ExplicitMetalWithoutSimdgroupIsUsedWithWarning) {
    FakeDevices fake({{"Apple M0", "MTL", kGpu, false, false, /*apple7=*/false}});
    ASSERT_EQ(talvo::select_backend(2, fake.handle("Apple M0"), "fam", choice_), TALVO_STATUS_OK);
    EXPECT_TRUE(log_.contains("fam: using selected metal device: Apple M0", 1));
    EXPECT_TRUE(log_.contains("fam: Metal device \"Apple M0\" has no simdgroup matrix multiply",
                              TALVO_LOG_WARN));
    EXPECT_EQ(choice_.primary, fake.backends_of("Apple M0")[0]);
    EXPECT_EQ(choice_.kind, talvo::DEVICE_KIND_METAL);
    EXPECT_EQ(choice_.backends.size(), 2u);
}

// Each of these requests needs the CPU backend, so each one fails with BACKEND_ERROR and leaves
// the choice empty. Vulkan0 is initialised twice, by requests 0 and 3.
TEST_F(SelectBackendFake, CpuInitFailureLeavesNothingBehind) {
    FakeDevices fake(mixed_devices());
    fake.fail_cpu_init = true;
    for (int request : {0, 1, 3, 4}) {
        SCOPED_TRACE(request);
        log_.clear();
        EXPECT_EQ(talvo::select_backend(request, nullptr, "fam", choice_),
                  TALVO_STATUS_BACKEND_ERROR);
        EXPECT_TRUE(log_.contains("fam: failed to initialize CPU backend", TALVO_LOG_ERROR));
        expect_empty(choice_);
    }
    // The GPU and accelerator backends brought up on the way were released
    // (AddressSanitizer's leak check holds this).
    EXPECT_EQ(fake.init_count("Vulkan0"), 2);
}

// Asking for CUDA finds nothing and sets the kind to NONE. Asking for the generic gpu kind takes
// the discrete Vulkan0. append_accelerators adds BLAS but no CPU backend, so the list is freed
// here by hand.
TEST_F(SelectBackendFake, FindBestAcceleratorAndAppend) {
    FakeDevices fake(mixed_devices());
    talvo::DeviceKind kind = talvo::DEVICE_KIND_CPU;
    EXPECT_EQ(talvo::find_best_accelerator(talvo::DEVICE_KIND_CUDA, "fam", &kind), nullptr);
    EXPECT_EQ(kind, talvo::DEVICE_KIND_NONE);
    ggml_backend_t gpu = talvo::find_best_accelerator(talvo::DEVICE_KIND_GPU, "fam", &kind);
    EXPECT_EQ(gpu, fake.backends_of("Vulkan0")[0]);
    EXPECT_EQ(kind, talvo::DEVICE_KIND_VULKAN);
    std::vector<ggml_backend_t> list = {gpu};
    talvo::append_accelerators(list, "fam");
    EXPECT_EQ(list, (std::vector<ggml_backend_t>{gpu, fake.backends_of("BLAS")[0]}));
    for (ggml_backend_t b : list) talvo::safe_backend_free(b);
}

// --- guarded releases -------------------------------------------------------

ggml_backend_sched_t make_sched(ggml_backend_t backend) {
    // Builds a scheduler over this one backend, using its default buffer type, a graph size of 64,
    // and neither parallel mode nor op offload.
    return ggml_backend_sched_new(&backend, nullptr, 1, 64, false, false);
}

// Ordinary releases and null arguments produce no log lines at all.
TEST(GuardedRelease, NormalReleasesLogNothing) {
    EnvGuard env;
    env.unset("TALVO_TEST_TEARDOWN_THROW");
    LogCapture log;
    ggml_backend_t backend = ggml_backend_cpu_init();
    talvo::safe_sched_free(make_sched(backend));
    talvo::safe_buffer_free(ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 64));
    talvo::safe_backend_free(backend);
    talvo::safe_backend_free(nullptr);
    talvo::safe_buffer_free(nullptr);
    talvo::safe_sched_free(nullptr);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// With the switch on, each guarded free logs one warning in call order. The scheduler is freed
// before the backend it was built on. A null argument is still ignored without a message, and an
// empty value turns the switch off.
TEST(GuardedRelease, TeardownFaultInjection) {
    EnvGuard env("TALVO_TEST_TEARDOWN_THROW", "1");
    LogCapture log;
    ggml_backend_t backend = ggml_backend_cpu_init();
    talvo::safe_sched_free(make_sched(backend));
    talvo::safe_buffer_free(ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 64));
    talvo::safe_backend_free(backend);
    const std::string tail =
        " threw during teardown (contained; resource may leak): "
        "TALVO_TEST_TEARDOWN_THROW fault injection";
    const std::vector<std::string> expected = {"ggml_backend_sched_free" + tail,
                                               "ggml_backend_buffer_free" + tail,
                                               "ggml_backend_free" + tail};
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), expected.size()) << log.dump();
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level, TALVO_LOG_WARN);
        EXPECT_EQ(lines[i].text, expected[i]);
    }
    // NULL is still ignored.
    talvo::safe_backend_free(nullptr);
    EXPECT_EQ(log.lines().size(), expected.size());
    // An empty value is off.
    env.set("TALVO_TEST_TEARDOWN_THROW", "");
    talvo::safe_backend_free(ggml_backend_cpu_init());
    EXPECT_EQ(log.lines().size(), expected.size());
}

// A std::exception's what() text goes into the message. Any other thrown value, here an int, gets
// the unknown-exception wording. Neither exception leaves guarded_release.
TEST(GuardedRelease, ExceptionKinds) {
    EnvGuard env;
    env.unset("TALVO_TEST_TEARDOWN_THROW");
    LogCapture log;
    talvo::guarded_release("ggml_backend_free", [] { throw std::runtime_error("boom"); });
    talvo::guarded_release("ggml_backend_free", [] { throw 7; });
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text,
              "ggml_backend_free threw during teardown (contained; resource may "
              "leak): boom");
    EXPECT_EQ(lines[1].text,
              "ggml_backend_free threw an unknown exception during teardown "
              "(contained; resource may leak)");
}

// Both slots end up null whether or not the scheduler free throws. A second call with emptied
// slots, or with null slot pointers, logs and does nothing more. An empty fault value means off,
// so 0 warnings are expected for it.
TEST(GuardedRelease, ReleaseComputeEmptiesBothSlots) {
    for (const char* fault : {"", "1"}) {
        SCOPED_TRACE(fault);
        EnvGuard env("TALVO_TEST_TEARDOWN_THROW", fault);
        LogCapture log;
        ggml_backend_t backend = ggml_backend_cpu_init();
        ggml_backend_sched_t sched = make_sched(backend);
        // 1024 bytes of metadata with no_alloc set, so no tensor data is allocated.
        ggml_init_params params = {1024, nullptr, true};
        ggml_context* ctx = ggml_init(params);
        talvo::release_compute(&sched, &ctx);
        EXPECT_EQ(sched, nullptr);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(log.count("ggml_backend_sched_free threw during teardown"), fault[0] ? 1 : 0);
        talvo::release_compute(&sched, &ctx);  // already empty
        talvo::release_compute(nullptr, nullptr);
        talvo::safe_backend_free(backend);
    }
}

// --- single-precision requests ----------------------------------------------

TEST(RequestF32Precision, MatrixProductsAndFlashAttentionOnly) {
    // request_f32_precision writes GGML_PREC_F32 into a mul_mat's first op parameter and into a
    // flash-attention op's precision, returning true for each. Any other op keeps all its
    // op_params and gets false, and null also gives false.
    ggml_init_params params = {16 * 1024, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ASSERT_NE(ctx, nullptr);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 4);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3);
    ggml_tensor* mm = ggml_mul_mat(ctx, w, x);
    ASSERT_EQ(mm->op_params[0], GGML_PREC_DEFAULT);
    EXPECT_TRUE(talvo::request_f32_precision(mm));
    EXPECT_EQ(mm->op_params[0], GGML_PREC_F32);

    ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 3, 2);
    ggml_tensor* k = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 8, 5, 2);
    ggml_tensor* v = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 8, 5, 2);
    // No mask, a scale of 0.5, and zero max_bias and logit softcap.
    ggml_tensor* fa = ggml_flash_attn_ext(ctx, q, k, v, nullptr, 0.5f, 0.0f, 0.0f);
    ASSERT_EQ(ggml_flash_attn_ext_get_prec(fa), GGML_PREC_DEFAULT);
    EXPECT_TRUE(talvo::request_f32_precision(fa));
    EXPECT_EQ(ggml_flash_attn_ext_get_prec(fa), GGML_PREC_F32);

    ggml_tensor* add = ggml_add(ctx, x, x);
    std::vector<int32_t> before(std::begin(add->op_params), std::end(add->op_params));
    EXPECT_FALSE(talvo::request_f32_precision(add));
    EXPECT_EQ(std::vector<int32_t>(std::begin(add->op_params), std::end(add->op_params)), before);
    EXPECT_FALSE(talvo::request_f32_precision(nullptr));
    ggml_free(ctx);
}

}  // namespace
