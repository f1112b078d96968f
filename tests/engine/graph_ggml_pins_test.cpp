// Behaviours of the bundled ggml that the graph builders rely on or work
// around. A ggml update that changes one of them fails here first.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <cmath>
#include <vector>

#include "ggml-cpu.h"
#include "graph/conformer.h"
#include "support/env_guard.h"
#include "support/graph_harness.h"
#include "support/graph_reference.h"

namespace {

using talvo::test::all_close;
using talvo::test::GraphHarness;
using talvo::test::Tol;
namespace ref = talvo::test::ref;

TEST(GgmlPins, TypeCountEqualsTheAutomaticFlashKvValue) {
    // The automatic flash K/V value is a talvo constant that must never reach
    // ggml as a type; today it equals the type count.
    EXPECT_EQ(static_cast<int>(GGML_TYPE_COUNT), talvo::conformer::kFlashKvAuto);
}

TEST(GgmlPinsDeathTest, PrecisionSettersAbortOnOtherOps) {
    // ggml's abort would otherwise start a debugger for its backtrace.
    talvo::test::EnvGuard quiet("GGML_NO_BACKTRACE", "1");
    GraphHarness h;
    ggml_context* ctx = h.scratch();
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4);
    ggml_tensor* add = ggml_add(ctx, x, x);
    EXPECT_DEATH(ggml_mul_mat_set_prec(add, GGML_PREC_F32), "");
    EXPECT_DEATH(ggml_flash_attn_ext_set_prec(add, GGML_PREC_F32), "");
}

TEST(GgmlPinsDeathTest, RowScatterAbortsOutOfRange) {
    // ggml's abort would otherwise start a debugger for its backtrace.
    talvo::test::EnvGuard quiet("GGML_NO_BACKTRACE", "1");
    auto scatter = [](int64_t row) {
        GraphHarness h;
        ggml_tensor* dst = h.zeros(GGML_TYPE_F32, {2, 4});
        ggml_tensor* src = h.random(GGML_TYPE_F32, {2, 1});
        ggml_tensor* idx = h.ints(GGML_TYPE_I64, {1}, {row});
        return h.run1(
            [&](ggml_context* ctx, ggml_cgraph*) { return ggml_set_rows(ctx, dst, src, idx); });
    };
    EXPECT_EQ(scatter(3).size(), 8u);
    EXPECT_DEATH(scatter(4), "");
}

TEST(GgmlPinsDeathTest, FlashMaskMustBeF16) {
    // ggml's abort would otherwise start a debugger for its backtrace.
    talvo::test::EnvGuard quiet("GGML_NO_BACKTRACE", "1");
    GraphHarness h;
    ggml_context* ctx = h.scratch();
    ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 3, 2, 1);
    ggml_tensor* k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 4, 5, 2, 1);
    ggml_tensor* m16 = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 5, 3, 2, 1);
    ggml_tensor* m32 = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 5, 3, 2, 1);
    EXPECT_NE(ggml_flash_attn_ext(ctx, q, k, k, m16, 1.0f, 0.0f, 0.0f), nullptr);
    EXPECT_DEATH(ggml_flash_attn_ext(ctx, q, k, k, m32, 1.0f, 0.0f, 0.0f), "");
}

// A per-head mask [n_kv, n_q, H, B] with exactly n_q rows works (no row
// padding), and query head h reads KV head h / (H / Hkv) in both flash
// attention and the broadcasting matrix product.
TEST(GgmlPins, FlashPerHeadMaskAndGroupedHeads) {
    GraphHarness h;
    const int64_t d = 4, nq = 3, nkv = 5, H = 4, Hkv = 2, B = 2;
    ggml_tensor* q = h.random(GGML_TYPE_F32, {d, nq, H, B}, 1.0f);
    ggml_tensor* k = h.random(GGML_TYPE_F32, {d, nkv, Hkv, B}, 1.0f);
    ggml_tensor* v = h.random(GGML_TYPE_F32, {d, nkv, Hkv, B}, 1.0f);
    ggml_tensor* mask = h.random(GGML_TYPE_F16, {nkv, nq, H, B}, 2.0f);
    std::vector<std::vector<float>> out = h.run([&](ggml_context* ctx, ggml_cgraph*) {
        ggml_tensor* fa = ggml_flash_attn_ext(ctx, q, k, v, mask, 0.5f, 0.0f, 0.0f);
        ggml_tensor* kq = ggml_mul_mat(ctx, k, q);  // [nkv, nq, H, B] by broadcasting
        return std::vector<ggml_tensor*>{fa, kq};
    });
    ASSERT_EQ(out.size(), 2u);
    const ref::Array Q({d, nq, H, B}, h.read(q)), K({d, nkv, Hkv, B}, h.read(k)),
        V({d, nkv, Hkv, B}, h.read(v)), M({nkv, nq, H, B}, h.read(mask));
    ref::Array fa({d, H, nq, B}), kq({nkv, nq, H, B});
    for (int64_t b = 0; b < B; ++b)
        for (int64_t hh = 0; hh < H; ++hh)
            for (int64_t i = 0; i < nq; ++i) {
                const int64_t g = hh / (H / Hkv);
                std::vector<double> sc(nkv);
                double mx = -INFINITY, sum = 0.0;
                for (int64_t j = 0; j < nkv; ++j) {
                    double dot = 0.0;
                    for (int64_t e = 0; e < d; ++e) dot += Q.at(e, i, hh, b) * K.at(e, j, g, b);
                    kq.at(j, i, hh, b) = dot;
                    sc[j] = 0.5 * dot + M.at(j, i, hh, b);
                    mx = std::max(mx, sc[j]);
                }
                for (double& e : sc) sum += (e = std::exp(e - mx));
                for (int64_t e = 0; e < d; ++e) {
                    double acc = 0.0;
                    for (int64_t j = 0; j < nkv; ++j) acc += sc[j] / sum * V.at(e, j, g, b);
                    fa.at(e, hh, i, b) = acc;
                }
            }
    EXPECT_TRUE(all_close(out[0], fa.v, Tol::F16));
    EXPECT_TRUE(all_close(out[1], kq.v, Tol::F32));
}

TEST(GgmlPins, SwigluGatesTheFirstHalf) {
    GraphHarness h;
    ggml_tensor* x = h.random(GGML_TYPE_F32, {6, 2}, 2.0f);
    const std::vector<float> got =
        h.run1([&](ggml_context* ctx, ggml_cgraph*) { return ggml_swiglu(ctx, x); });
    const std::vector<float> in = h.read(x);
    std::vector<double> want;
    for (int r = 0; r < 2; ++r)
        for (int i = 0; i < 3; ++i) {
            const double a = in[r * 6 + i], b = in[r * 6 + 3 + i];
            want.push_back(a / (1.0 + std::exp(-a)) * b);
        }
    EXPECT_TRUE(all_close(got, want, Tol::F32));
}

// More worker threads than cores: at ggml's per-node barrier a thread waits
// for peers that cannot run until it yields its core. The bundled ggml is
// patched (scripts/patches/) so a waiter spins briefly and then sleeps; the
// sleeping road must wake every waiter and leave results as on one thread.
TEST(GgmlPins, BarrierSleepsWhenThreadsOutnumberCores) {
    constexpr int kLinks = 128;  // two nodes, so two barriers, per link
    auto chain = [](GraphHarness& h) {
        ggml_tensor* w = h.random(GGML_TYPE_F32, {32, 32}, 0.3f);
        ggml_tensor* x0 = h.random(GGML_TYPE_F32, {32, 64});
        return h.run1([&](ggml_context* ctx, ggml_cgraph*) {
            ggml_tensor* x = x0;
            for (int i = 0; i < kLinks; ++i) x = ggml_tanh(ctx, ggml_mul_mat(ctx, w, x));
            return x;
        });
    };
    GraphHarness one(7, 1);
    const std::vector<float> want = chain(one);

    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    cpu_set_t single;
    CPU_ZERO(&single);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &original)) {
            CPU_SET(cpu, &single);
            break;
        }
    GraphHarness four(7, 4);
    rusage before{}, after{};
    // The pool's threads inherit the calling thread's CPU set.
    ASSERT_EQ(sched_setaffinity(0, sizeof single, &single), 0);
    getrusage(RUSAGE_SELF, &before);
    const std::vector<float> got = chain(four);
    getrusage(RUSAGE_SELF, &after);
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);

    EXPECT_TRUE(all_close(got, want, Tol::Exact));
    // Spinning waiters only lose their core when preempted (involuntary
    // switches); sleeping ones give it up, several times per link.
    EXPECT_GE(after.ru_nvcsw - before.ru_nvcsw, kLinks);
}

}  // namespace
