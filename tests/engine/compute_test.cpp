// The session compute helpers, the device class and the GPU-class test seam.
#include "graph/compute.h"

#include <gtest/gtest.h>

#include <vector>

#include "backend.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/device_kind_seam.h"
#include "support/log_capture.h"
#include "support/parakeet_fixtures.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"
#include "talvo.h"

namespace {

using talvo::test::load_parakeet_session;
using talvo::test::LoadedParakeet;
using talvo::test::LogCapture;
using talvo::test::ScopedDeviceKind;
using talvo::test::TempDir;
using talvo::test::TinyParakeet;

TEST(Compute, SchedulerIsMadeOnceAndFailureUsesTheCallersStatus) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    ggml_backend_sched_t sched = nullptr;
    LogCapture log;
    // On success the helper returns 0, creates the scheduler and logs nothing.
    ASSERT_EQ(talvo::ensure_scheduler(sched, {cpu}, 64, "never"), 0);
    ASSERT_NE(sched, nullptr);
    ggml_backend_sched_t first = sched;
    // A second call with a scheduler present keeps the same scheduler.
    EXPECT_EQ(talvo::ensure_scheduler(sched, {cpu}, 64, "never"), 0);
    EXPECT_EQ(sched, first);
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    ggml_backend_sched_t none = nullptr;
    // An empty backend list fails and logs the given message. The result is 8 by default, or the
    // status the caller passes, here 7.
    EXPECT_EQ(talvo::ensure_scheduler(none, {}, 64, "fam run: no scheduler"), 8);
    EXPECT_EQ(
        talvo::ensure_scheduler(none, {}, 64, "fam run: no scheduler", TALVO_STATUS_OUT_OF_MEMORY),
        7);
    // A failed call leaves the handle null.
    EXPECT_EQ(none, nullptr);
    ASSERT_EQ(log.lines().size(), 2u) << log.dump();
    EXPECT_EQ(log.lines()[0].text, "fam run: no scheduler");
    EXPECT_EQ(log.lines()[0].level, TALVO_LOG_ERROR);
    // The scheduler is freed before the backend it uses.
    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
}

TEST(Compute, ReplacedContextHoldsAFullGraph) {
    constexpr size_t kNodes = 256;
    ggml_context* ctx = nullptr;
    ASSERT_EQ(talvo::replace_graph_context(ctx, 16, nullptr), 0);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(talvo::replace_graph_context(ctx, kNodes, nullptr), 0);
    ASSERT_NE(ctx, nullptr);
    // The replaced context holds no tensors from before.
    EXPECT_EQ(ggml_get_first_tensor(ctx), nullptr);  // a fresh context
    // As many nodes and leaves as the graph can hold.
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kNodes, false);
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // One starting tensor plus 255 adds: 255 nodes and 256 leaves, all fitting a context sized for
    // 256 nodes.
    for (size_t i = 0; i + 1 < kNodes; ++i)
        x = ggml_add(ctx, x, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4));
    ggml_build_forward_expand(gf, x);
    EXPECT_EQ(ggml_graph_n_nodes(gf), static_cast<int>(kNodes) - 1);
    ggml_free(ctx);
}

TEST(DeviceClass, CpuNoneAndAcceleratorAreCpuClass) {
    const struct {
        int32_t kind;
        bool cpu_class;
    } cases[] = {
        {talvo::DEVICE_KIND_NONE, true},
        {talvo::DEVICE_KIND_CPU, true},
        {talvo::DEVICE_KIND_METAL, false},
        {talvo::DEVICE_KIND_VULKAN, false},
        {talvo::DEVICE_KIND_CUDA, false},
        {talvo::DEVICE_KIND_ROCM, false},
        {talvo::DEVICE_KIND_SYCL, false},
        {talvo::DEVICE_KIND_ACCEL, true},
        {talvo::DEVICE_KIND_GPU, false},
        {-1, false},
        {42, false},
    };
    // Only NONE, CPU and ACCEL count as CPU-class. Unknown values such as -1 and 42 do not.
    for (const auto& c : cases)
        EXPECT_EQ(talvo::is_cpu_class_device(c.kind), c.cpu_class) << c.kind;
}

// y = W x + b on the choice's backends, through the session helpers.
std::vector<float> affine_on(const talvo::BackendChoice& choice) {
    // no_alloc is true, so this context holds only metadata for the two weight tensors. Their data
    // is allocated on choice.primary below.
    ggml_init_params wp{4 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* wctx = ggml_init(wp);
    // ne0 = 3 and ne1 = 2, so wv fills two rows of three: {1, 2, 3} and {-1, 0.5, 4}.
    ggml_tensor* w = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, 3, 2);
    ggml_tensor* b = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, 2);
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, choice.primary);
    const float wv[6] = {1, 2, 3, -1, 0.5f, 4};
    const float bv[2] = {0.25f, -3};
    ggml_backend_tensor_set(w, wv, 0, sizeof wv);
    ggml_backend_tensor_set(b, bv, 0, sizeof bv);

    ggml_context* ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    std::vector<float> y(2, 0.0f);
    // The graph runs only if both helpers succeed. Otherwise y stays at zeros and the comparison
    // fails.
    if (talvo::replace_graph_context(ctx, 64, "ctx") == 0 &&
        talvo::ensure_scheduler(sched, choice.backends, 64, "sched") == 0) {
        ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
        ggml_set_input(x);
        ggml_tensor* out = ggml_add(ctx, ggml_mul_mat(ctx, w, x), b);
        ggml_set_output(out);
        ggml_cgraph* gf = ggml_new_graph_custom(ctx, 64, false);
        ggml_build_forward_expand(gf, out);
        // Inputs are set only after the scheduler has allocated the graph, since allocation gives
        // x its buffer.
        if (ggml_backend_sched_alloc_graph(sched, gf)) {
            const float xv[3] = {1, -2, 0.5f};
            ggml_backend_tensor_set(x, xv, 0, sizeof xv);
            if (ggml_backend_sched_graph_compute(sched, gf) == GGML_STATUS_SUCCESS)
                ggml_backend_tensor_get(out, y.data(), 0, y.size() * sizeof(float));
        }
    }
    // Releases whatever the helpers created, even after a failure.
    talvo::release_compute(&sched, &ctx);
    ggml_backend_buffer_free(wbuf);
    ggml_free(wctx);
    return y;
}

TEST(DeviceKindSeam, GpuClassModelComputesOnTheCpuBackend) {
    talvo::BackendChoice plain;
    ASSERT_EQ(talvo::select_backend(TALVO_BACKEND_CPU, nullptr, "test", plain), 0);
    ASSERT_EQ(plain.kind, talvo::DEVICE_KIND_CPU);

    talvo::BackendChoice metal;
    {
        ScopedDeviceKind seam(talvo::DEVICE_KIND_METAL);
        // Under the seam the chosen backends report the Metal kind but are all ggml CPU backends.
        ASSERT_EQ(talvo::select_backend(TALVO_BACKEND_CPU, nullptr, "test", metal), 0);
    }
    EXPECT_EQ(metal.kind, talvo::DEVICE_KIND_METAL);
    EXPECT_FALSE(talvo::is_cpu_class_device(metal.kind));
    ASSERT_FALSE(metal.backends.empty());
    for (ggml_backend_t be : metal.backends) EXPECT_TRUE(ggml_backend_is_cpu(be));

    // Row 1: 1 - 4 + 1.5 + 0.25 = -1.25. Row 2: -1 - 1 + 2 - 3 = -3.
    const std::vector<float> want{1 * 1 + 2 * -2 + 3 * 0.5f + 0.25f,
                                  -1 * 1 + 0.5f * -2 + 4 * 0.5f - 3};
    EXPECT_EQ(affine_on(plain), want);
    EXPECT_EQ(affine_on(metal), want);

    talvo::BackendChoice after;  // the seam ended with its guard
    ASSERT_EQ(talvo::select_backend(TALVO_BACKEND_CPU, nullptr, "test", after), 0);
    EXPECT_EQ(after.kind, talvo::DEVICE_KIND_CPU);
    talvo::release_backends(after);
    talvo::release_backends(metal);
    talvo::release_backends(plain);
}

// A family model loaded under the seam reports the GPU-class kind and still
// computes exactly as the same model on the CPU.
TEST(DeviceKindSeam, ModelLoadedUnderTheSeamComputesAsOnTheCpu) {
    TempDir dir;
    const TinyParakeet m;  // seeded random F32 weights
    LoadedParakeet cpu, metal;
    ASSERT_NO_FATAL_FAILURE(load_parakeet_session(m, dir, cpu, "cpu.gguf"));
    {
        ScopedDeviceKind seam(talvo::DEVICE_KIND_METAL);
        ASSERT_NO_FATAL_FAILURE(load_parakeet_session(m, dir, metal, "metal.gguf"));
    }
    EXPECT_EQ(cpu.pm().backends.kind, talvo::DEVICE_KIND_CPU);
    EXPECT_EQ(metal.pm().backends.kind, talvo::DEVICE_KIND_METAL);

    const std::vector<float> pcm = talvo::test::pcm_noise(8000);
    ASSERT_EQ(talvo_run(cpu.session, pcm.data(), 8000, nullptr), TALVO_STATUS_OK);
    ASSERT_EQ(talvo_run(metal.session, pcm.data(), 8000, nullptr), TALVO_STATUS_OK);
    // A non-empty encoder output keeps the equality below from passing on two empty vectors.
    ASSERT_FALSE(cpu.pk().enc_host.empty());
    EXPECT_EQ(metal.pk().enc_host, cpu.pk().enc_host);
    EXPECT_STREQ(talvo_full_text(metal.session), talvo_full_text(cpu.session));
}

}  // namespace
