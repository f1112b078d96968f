/*
 * Checks talvo's graph helpers against plain double-precision references. Most tests build a small
 * ggml graph on a GraphHarness from random or fixed inputs, run it, copy the operands back with
 * host and compare with a ref:: function or a hand-written loop. They use F16 tolerance where a
 * kernel or path rounds to half precision and F32 tolerance otherwise. The other tests call pure
 * functions directly: the environment switch rules under EnvGuard, argmax tie-breaking, the flash
 * K/V type mapping and the two positional tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "graph/conformer.h"
#include "graph/ops.h"
#include "graph/positional.h"
#include "support/env_guard.h"
#include "support/graph_harness.h"
#include "support/graph_reference.h"

namespace {

using talvo::test::all_close;
using talvo::test::EnvGuard;
using talvo::test::GraphHarness;
using talvo::test::Tol;
namespace ref = talvo::test::ref;

// Copies a tensor's data and all four ggml extents into a reference array; any extent the tensor
// does not use is 1.
ref::Array host(GraphHarness& h, ggml_tensor* t) {
    return ref::Array({t->ne[0], t->ne[1], t->ne[2], t->ne[3]}, h.read(t));
}

// request_f32_precision sets F32 precision only on matrix products, expert-indexed products and
// flash attention, and reports true. On any other op, or on null, it returns false and writes
// nothing, whereas ggml's own precision setters abort on other ops.
TEST(GraphOps, PrecisionRequestOnProductsAndFlashOnly) {
    GraphHarness h;
    ggml_context* ctx = h.scratch();
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 4);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3);
    ggml_tensor* mm = ggml_mul_mat(ctx, w, x);
    EXPECT_TRUE(talvo::request_f32_precision(mm));
    // A matrix product keeps its precision request in op_params[0].
    EXPECT_EQ(mm->op_params[0], GGML_PREC_F32);

    ggml_tensor* experts = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 8, 4, 2);
    ggml_tensor* xs = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 1, 3);
    ggml_tensor* ids = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, 3);
    ggml_tensor* mmid = ggml_mul_mat_id(ctx, experts, xs, ids);
    // The expert-indexed product starts at default precision, so the change below comes from the
    // helper.
    EXPECT_EQ(mmid->op_params[0], GGML_PREC_DEFAULT);
    EXPECT_TRUE(talvo::request_f32_precision(mmid));
    EXPECT_EQ(mmid->op_params[0], GGML_PREC_F32);

    ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 3, 2);
    ggml_tensor* k = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 8, 5, 2);
    ggml_tensor* fa = ggml_flash_attn_ext(ctx, q, k, k, nullptr, 0.5f, 0.0f, 0.0f);
    EXPECT_TRUE(talvo::request_f32_precision(fa));
    EXPECT_EQ(ggml_flash_attn_ext_get_prec(fa), GGML_PREC_F32);

    for (ggml_tensor* other : {ggml_add(ctx, x, x), ggml_soft_max(ctx, x), ggml_cont(ctx, x),
                               ggml_norm(ctx, x, 1e-5f)}) {
        // A snapshot of every op parameter, to show that the refused request wrote nothing.
        const std::vector<int32_t> before(std::begin(other->op_params), std::end(other->op_params));
        EXPECT_FALSE(talvo::request_f32_precision(other)) << ggml_op_name(other->op);
        EXPECT_EQ(std::vector<int32_t>(std::begin(other->op_params), std::end(other->op_params)),
                  before);
    }
    EXPECT_FALSE(talvo::request_f32_precision(nullptr));

    // f32_if_f16 asks only for F16 weights.
    ggml_tensor* w32 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4);
    // f32_if_f16 returns the node it was given and raises its precision only when the weight
    // tensor is F16.
    ggml_tensor* mm32 = talvo::f32_if_f16(ggml_mul_mat(ctx, w32, x), w32);
    EXPECT_EQ(mm32->op_params[0], GGML_PREC_DEFAULT);
    ggml_tensor* mm16 = talvo::f32_if_f16(ggml_mul_mat(ctx, w, x), w);
    EXPECT_EQ(mm16->op_params[0], GGML_PREC_F32);
}

// name_tensor returns its argument, so it can wrap a node inline; null passes through unnamed.
TEST(GraphOps, NameTensor) {
    GraphHarness h;
    ggml_context* ctx = h.scratch();
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    EXPECT_EQ(talvo::name_tensor(t, "enc.x"), t);
    EXPECT_STREQ(ggml_get_name(t), "enc.x");
    EXPECT_EQ(talvo::name_tensor(nullptr, "enc.x"), nullptr);
}

// Force at 1 or yes wins even when disable is set. An empty value or 0 counts as not set, which
// leaves disable or the default to decide. Disable at 1 or 2 turns the switch off, and force at 01
// does not turn it on.
TEST(GraphOps, EnvSwitchTable) {
    const struct {
        const char* force;
        const char* disable;
        bool def;
        bool want;
    } cases[] = {
        {nullptr, nullptr, false, false},
        {nullptr, nullptr, true, true},
        {"1", nullptr, false, true},
        {"1", "1", false, true},
        {"yes", "1", true, true},
        {nullptr, "1", true, false},
        {"", "", true, true},
        {"0", "0", true, true},
        {"0", "1", true, false},
        {"0", nullptr, false, false},
        {"", "2", true, false},
        {"01", nullptr, false, false},
    };
    for (const auto& c : cases) {
        // Each case gets its own guard, so the variables return to their earlier values before the
        // next case.
        EnvGuard env;
        c.force != nullptr ? env.set("TALVO_CONV_DIRECT_DW", c.force)
                           : env.unset("TALVO_CONV_DIRECT_DW");
        c.disable != nullptr ? env.set("TALVO_CONV_NO_DIRECT_DW", c.disable)
                             : env.unset("TALVO_CONV_NO_DIRECT_DW");
        EXPECT_EQ(talvo::env_switch("TALVO_CONV_DIRECT_DW", "TALVO_CONV_NO_DIRECT_DW", c.def),
                  c.want)
            << (c.force ? c.force : "unset") << "/" << (c.disable ? c.disable : "unset") << "/"
            << c.def;
    }
}

// With neither variable deciding, the direct pointwise path is used unless the device name
// contains Vulkan with that capital, so "vulkan lower case" still gets it. Force at 1 overrides
// both a Vulkan device and disable, disable at 1 turns the path off, force at 0 keeps the Vulkan
// refusal, and disable at 0 has no effect.
TEST(GraphOps, DirectPointwiseTable) {
    const struct {
        const char* force;
        const char* disable;
        const char* device;
        bool want;
    } cases[] = {
        {nullptr, nullptr, nullptr, true},
        {nullptr, nullptr, "Apple M2 (Metal)", true},
        {nullptr, nullptr, "AMD Radeon (Vulkan)", false},
        {nullptr, nullptr, "vulkan lower case", true},
        {"1", nullptr, "AMD Radeon (Vulkan)", true},
        {"1", "1", "Vulkan0", true},
        {nullptr, "1", nullptr, false},
        {"0", nullptr, "Vulkan0", false},
        {"", "", nullptr, true},
        {nullptr, "0", "CPU", true},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        c.force != nullptr ? env.set("TALVO_CONV_DIRECT_PW", c.force)
                           : env.unset("TALVO_CONV_DIRECT_PW");
        c.disable != nullptr ? env.set("TALVO_CONV_NO_DIRECT_PW", c.disable)
                             : env.unset("TALVO_CONV_NO_DIRECT_PW");
        EXPECT_EQ(talvo::use_direct_pw_conv(c.device), c.want)
            << (c.device ? c.device : "no device");
    }
}

// layer_norm takes its weight and bias along dimension 0 and uses epsilon 1e-5, the value the
// references are given. A null bias skips the shift, and layer_norm_eps with no weight or bias
// gives the bare normalisation. channel_affine scales and shifts dimension 1 with one weight per
// channel across all time steps.
TEST(GraphOps, LayerNormAndChannelAffine) {
    GraphHarness h;
    ggml_tensor* x = h.random(GGML_TYPE_F32, {8, 5, 2}, 2.0f);
    ggml_tensor* w = h.random(GGML_TYPE_F32, {8});
    ggml_tensor* b = h.random(GGML_TYPE_F32, {8});
    ggml_tensor* xt = h.random(GGML_TYPE_F32, {5, 8, 2});
    std::vector<std::vector<float>> out = h.run([&](ggml_context* ctx, ggml_cgraph*) {
        return std::vector<ggml_tensor*>{
            talvo::layer_norm(ctx, x, w, b), talvo::layer_norm(ctx, x, w, nullptr),
            talvo::layer_norm_eps(ctx, x, nullptr, nullptr, 1e-12f),
            talvo::channel_affine(ctx, xt, w, b), talvo::channel_affine(ctx, xt, w, nullptr)};
    });
    ASSERT_EQ(out.size(), 5u);
    const ref::Array X = host(h, x), W = host(h, w), B = host(h, b), XT = host(h, xt);
    EXPECT_TRUE(all_close(out[0], ref::layer_norm(X, &W, &B, 1e-5).v, Tol::F32));
    EXPECT_TRUE(all_close(out[1], ref::layer_norm(X, &W, nullptr, 1e-5).v, Tol::F32));
    EXPECT_TRUE(all_close(out[2], ref::layer_norm(X, nullptr, nullptr, 1e-12).v, Tol::F32));
    ref::Array aff(XT.ne), aff_noshift(XT.ne);
    for (int64_t b2 = 0; b2 < 2; ++b2)
        for (int64_t c = 0; c < 8; ++c)
            for (int64_t t = 0; t < 5; ++t) {
                aff.at(t, c, b2) = XT.at(t, c, b2) * W.v[c] + B.v[c];
                aff_noshift.at(t, c, b2) = XT.at(t, c, b2) * W.v[c];
            }
    EXPECT_TRUE(all_close(out[3], aff.v, Tol::F32));
    EXPECT_TRUE(all_close(out[4], aff_noshift.v, Tol::F32));
}

// The input is [time 11, channels 3, batch] and the kernel is [width 3, in 3, out 4]; the output
// has 4 channels in dimension 1 and keeps the batch in dimension 2. Padding is the same on both
// sides, so the length follows the usual formula: with stride 2, pad 1 and dilation 1 it is (11 +
// 2 − 3) / 2 + 1 = 6.
TEST(GraphOps, Conv1dMatchesReference) {
    const struct {
        ggml_type type;
        int64_t batch;
        int stride, pad, dilation;
    } cases[] = {
        {GGML_TYPE_F32, 1, 1, 0, 1}, {GGML_TYPE_F32, 1, 2, 1, 1}, {GGML_TYPE_F32, 2, 1, 1, 2},
        {GGML_TYPE_F32, 3, 2, 2, 1}, {GGML_TYPE_F16, 1, 1, 1, 1}, {GGML_TYPE_F16, 2, 1, 0, 2},
    };
    for (const auto& c : cases) {
        GraphHarness h;
        ggml_tensor* x = h.random(GGML_TYPE_F32, {11, 3, c.batch});
        ggml_tensor* k = h.random(c.type, {3, 3, 4});
        // The output node is kept from the build callback so its shape can be checked after the
        // run.
        ggml_tensor* node = nullptr;
        const std::vector<float> got = h.run1([&](ggml_context* ctx, ggml_cgraph*) {
            ggml_tensor* y = talvo::conv1d(ctx, k, x, c.stride, c.pad, c.dilation);
            node = y;
            return y;
        });
        const ref::Array want =
            ref::conv1d(host(h, x), host(h, k), c.stride, c.pad, c.pad, c.dilation);
        EXPECT_EQ(node->ne[0], want.ne[0]);
        EXPECT_EQ(node->ne[1], 4);
        EXPECT_EQ(node->ne[2], c.batch);
        EXPECT_TRUE(all_close(got, want.v, c.type == GGML_TYPE_F16 ? Tol::F16 : Tol::F32))
            << "type " << c.type << " batch " << c.batch << " stride " << c.stride;
    }
}

// The kernel [width 5, 1, channels 6] holds one filter for each channel of the six-channel input;
// batch 1 and larger batches cover both the single-sequence path and the batched path.
TEST(GraphOps, DepthwiseConv1dBothPathsMatchReference) {
    const struct {
        ggml_type type;
        int64_t batch;
        int stride, pad, dilation;
    } cases[] = {
        {GGML_TYPE_F32, 1, 1, 2, 1}, {GGML_TYPE_F32, 2, 1, 2, 1}, {GGML_TYPE_F32, 1, 2, 1, 2},
        {GGML_TYPE_F32, 3, 2, 1, 2}, {GGML_TYPE_F16, 1, 1, 2, 1}, {GGML_TYPE_F16, 3, 1, 2, 1},
    };
    for (const auto& c : cases) {
        GraphHarness h;
        ggml_tensor* x = h.random(GGML_TYPE_F32, {10, 6, c.batch});
        ggml_tensor* k = h.random(c.type, {5, 1, 6});
        const std::vector<float> got = h.run1([&](ggml_context* ctx, ggml_cgraph*) {
            return talvo::conv1d_dw(ctx, k, x, c.stride, c.pad, c.dilation);
        });
        const ref::Array want =
            ref::conv1d_dw(host(h, x), host(h, k), c.stride, c.pad, c.pad, c.dilation);
        // The single-sequence path rounds activations to F16 for F16 kernels;
        // the batched direct kernel works in F32.
        const Tol tol = (c.type == GGML_TYPE_F16 && c.batch == 1) ? Tol::F16 : Tol::F32;
        EXPECT_TRUE(all_close(got, want.v, tol)) << "batch " << c.batch << " stride " << c.stride;
    }
}

// Both 2-D depthwise paths are checked against one reference over mixed strides, paddings and
// dilations. The direct path stays within F32 tolerance even with an F16 kernel, while im2col must
// only stay within F16 tolerance.
TEST(GraphOps, DepthwiseConv2dDirectAndIm2colAgree) {
    const struct {
        ggml_type type;
        int s0, s1, p0, p1, d0, d1;
    } cases[] = {
        {GGML_TYPE_F32, 2, 2, 1, 1, 1, 1},
        {GGML_TYPE_F32, 1, 2, 0, 1, 1, 1},
        {GGML_TYPE_F32, 2, 1, 1, 0, 2, 1},
        {GGML_TYPE_F16, 2, 2, 1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        GraphHarness h;
        ggml_tensor* x = h.random(GGML_TYPE_F32, {9, 8, 4, 2});
        ggml_tensor* k = h.random(c.type, {3, 3, 1, 4});
        std::vector<std::vector<float>> out = h.run([&](ggml_context* ctx, ggml_cgraph*) {
            return std::vector<ggml_tensor*>{
                talvo::conv2d_dw_direct(ctx, k, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1),
                talvo::conv2d_dw_im2col(ctx, k, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1)};
        });
        ASSERT_EQ(out.size(), 2u);
        const ref::Array want =
            ref::conv2d_dw(host(h, x), host(h, k), c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        EXPECT_TRUE(all_close(out[0], want.v, Tol::F32));
        EXPECT_TRUE(all_close(out[1], want.v, c.type == GGML_TYPE_F16 ? Tol::F16 : Tol::F32));
    }
}

// Full 2-D convolution with padding 1 on a [width 7, height 6, channels 3, batch 2] input and a
// [3, 3, 3, 5] kernel, so the output carries 5 channels in dimension 2.
TEST(GraphOps, Conv2dF32Im2colMatchesReference) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (int stride : {1, 2}) {
            GraphHarness h;
            ggml_tensor* x = h.random(GGML_TYPE_F32, {7, 6, 3, 2});
            ggml_tensor* k = h.random(type, {3, 3, 3, 5});
            const std::vector<float> got = h.run1([&](ggml_context* ctx, ggml_cgraph*) {
                return talvo::conv2d_f32_im2col(ctx, k, x, stride, stride, 1, 1, 1, 1);
            });
            const ref::Array want = ref::conv2d(host(h, x), host(h, k), stride, stride, 1, 1, 1, 1);
            EXPECT_EQ(want.ne[2], 5);
            // Activations stay F32; an F16 kernel still converts them for the product.
            EXPECT_TRUE(all_close(got, want.v, type == GGML_TYPE_F16 ? Tol::F16 : Tol::F32));
        }
    }
}

// argmax_first picks the lowest index among equal maxima and never a NaN. The graph op and the
// host overload must agree row by row, and the host overload returns -1 for an empty row or null
// data.
TEST(GraphOps, ArgmaxKeepsFirstOfEqualMaxima) {
    GraphHarness h;
    const std::vector<float> rows = {
        1,         5,         5,   2,   // tie between 1 and 2
        -1,        -1,        -1,  -1,  // all equal
        0,         0,         3,   3,   // tie at the end
        NAN,       2,         NAN, 2,   // NaN is never chosen
        -INFINITY, -INFINITY, -5,  7,   // unique maximum last
    };
    ggml_tensor* x = h.tensor(GGML_TYPE_F32, {4, 5}, rows);
    std::vector<std::vector<float>> out = h.run([&](ggml_context* ctx, ggml_cgraph*) {
        return std::vector<ggml_tensor*>{talvo::argmax_first(ctx, x), ggml_argmax(ctx, x)};
    });
    ASSERT_EQ(out.size(), 2u);
    // Per row: index 1 of the first tie, 0 when all are equal, 2 of the tie at the end, 1 past the
    // leading NaN, and 3 for the unique maximum at the end.
    EXPECT_EQ(out[0], (std::vector<float>{1, 0, 2, 1, 3}));
    for (int r = 0; r < 5; ++r) {
        EXPECT_EQ(talvo::argmax_first(rows.data() + 4 * r, 4), out[0][r]) << r;
    }
    // Stock ggml keeps the last of equal maxima: the reason for the helper.
    EXPECT_EQ(out[1][0], 2);
    EXPECT_EQ(out[1][1], 3);
    EXPECT_EQ(out[1][2], 3);
    EXPECT_EQ(talvo::argmax_first(rows.data(), 0), -1);
    EXPECT_EQ(talvo::argmax_first(nullptr, 4), -1);
}

// The tensor [7, 3, 2] is read as six rows of 7 logits, with the second sequence's rows after the
// first's. Row 4 is set so that only a first-of-ties rule gives index 2.
TEST(GraphOps, ArgmaxFirstOnBatchedLogits) {
    GraphHarness h;
    std::vector<float> v = h.uniform(7 * 3 * 2);
    v[7 * 4 + 2] = 9.0f;  // row 4 (sequence 1, row 1): unique maximum at 2
    v[7 * 4 + 5] = 9.0f;  // and a tie later
    ggml_tensor* x = h.tensor(GGML_TYPE_F32, {7, 3, 2}, v);
    const std::vector<float> got =
        h.run1([&](ggml_context* ctx, ggml_cgraph*) { return talvo::argmax_first(ctx, x); });
    ASSERT_EQ(got.size(), 6u);
    for (int r = 0; r < 6; ++r) EXPECT_EQ(got[r], talvo::argmax_first(v.data() + 7 * r, 7));
    EXPECT_EQ(got[4], 2);
}

// sinusoidal_positions resizes the vector to dim × count and returns its data. Row r holds
// position r + 1: the first dim/2 columns are sines and the next dim/2 are cosines. The inverse
// frequencies fall from 1 to 1/10000, which is 1, 1/100 and 1/10000 for dim 7, and an odd dim
// leaves the last column at 0.
TEST(GraphOps, SinusoidalPositions) {
    std::vector<float> t = {7, 7};
    // With dim 3 the whole 12-value table comes out zero, and the earlier contents are gone.
    talvo::sinusoidal_positions(t, 3, 4);
    EXPECT_EQ(t, std::vector<float>(12, 0.0f));
    // A dim of zero empties the vector and still returns its data pointer.
    EXPECT_EQ(talvo::sinusoidal_positions(t, 0, 4), t.data());
    EXPECT_TRUE(t.empty());

    const float* p = talvo::sinusoidal_positions(t, 7, 5);
    ASSERT_EQ(t.size(), 35u);
    EXPECT_EQ(p, t.data());
    const int half = 3;
    for (int r = 0; r < 5; ++r) {
        EXPECT_EQ(t[r * 7 + 6], 0.0f) << r;
        for (int i = 0; i < half; ++i) {
            const double inv = std::exp(i * (-std::log(10000.0) / (half - 1)));
            EXPECT_EQ(t[r * 7 + i], static_cast<float>(std::sin((r + 1) * inv)));
            EXPECT_EQ(t[r * 7 + half + i], static_cast<float>(std::cos((r + 1) * inv)));
        }
    }
    // Row 0 is position 1; column 0 has inverse frequency 1, the last 1/10000.
    EXPECT_FLOAT_EQ(t[0], std::sin(1.0f));
    EXPECT_FLOAT_EQ(t[2], std::sin(1e-4f));
    // A count of zero empties the vector as well.
    talvo::sinusoidal_positions(t, 8, 0);
    EXPECT_TRUE(t.empty());
}

// flash_kv_type_for maps session value 2 to 1 and 1 to 0, and maps 0 to the automatic value, which
// must never reach ggml as a type.
TEST(GraphOps, FlashKvTypeOfSessionKvType) {
    EXPECT_EQ(talvo::flash_kv_type_for(2), 1);
    EXPECT_EQ(talvo::flash_kv_type_for(1), 0);
    EXPECT_EQ(talvo::flash_kv_type_for(0), talvo::conformer::kFlashKvAuto);
}

// positional_table(table, inv, 8, 5, 2) fills 5 rows of 8 values and 4 inverse frequencies, with
// inv[k] = exp(c · 2k). Row r encodes position 2 − r, the centre minus the row, so the rows run
// from 2 down to −2. Sines sit in even columns and cosines in odd ones; for example, row 3 starts
// with sin(−1) and cos(−1) because inv[0] is 1.
TEST(GraphOps, PositionalTableEncodesCentreMinusRow) {
    std::vector<float> table, inv;
    talvo::positional_table(table, inv, 8, 5, 2);
    ASSERT_EQ(table.size(), 40u);
    ASSERT_EQ(inv.size(), 4u);
    const float c = -9.2103405f / 8.0f;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(inv[k], std::exp(c * static_cast<float>(2 * k)));
    for (int r = 0; r < 5; ++r) {
        const float p = static_cast<float>(2 - r);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(table[r * 8 + 2 * k], std::sin(p * inv[k]));
            EXPECT_EQ(table[r * 8 + 2 * k + 1], std::cos(p * inv[k]));
        }
    }
}

}  // namespace
