// The test kit's GELU-erf, group-norm and mode-0 rotary references against
// torch goldens (scripts/make_reference_goldens.py), and ggml's ops against
// the references.
#include "support/graph_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/graph_harness.h"
#include "support/raw_file.h"

namespace {

using talvo::test::all_close;
using talvo::test::GraphHarness;
using talvo::test::read_f64_golden;
using talvo::test::Tol;
namespace ref = talvo::test::ref;

::testing::AssertionResult near_golden(const ref::Array& got, const std::vector<double>& want) {
    // The tolerance is 1e-12 scaled by the golden's magnitude, floored at 1: a golden of 0.3
    // allows an error of 1e-12, and a golden of 250 allows 2.5e-10. A size mismatch fails before
    // any element is read.
    if (got.v.size() != want.size()) return ::testing::AssertionFailure() << "size";
    for (size_t i = 0; i < want.size(); ++i) {
        if (std::abs(got.v[i] - want[i]) > 1e-12 * std::max(1.0, std::abs(want[i]))) {
            return ::testing::AssertionFailure()
                   << "at " << i << ": " << got.v[i] << " vs " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Narrows each double to float through the vector's iterator-range constructor, because the graph
// inputs are F32 tensors.
std::vector<float> to_float(const std::vector<double>& v) { return {v.begin(), v.end()}; }

// Two checks: the double-precision reference against the torch goldens, then ggml's op against
// that reference.
TEST(GraphReference, GeluErfMatchesTorchAndGgml) {
    const ref::Array in({64, 1, 1, 1}, read_f64_golden("reference/gelu_in.f64", 64));
    const ref::Array want = ref::gelu_erf(in);
    EXPECT_TRUE(near_golden(want, read_f64_golden("reference/gelu_out.f64", 64)));

    GraphHarness h;
    ggml_tensor* x = h.tensor(GGML_TYPE_F32, {64}, to_float(in.v));
    const std::vector<float> got =
        h.run1([&](ggml_context* ctx, ggml_cgraph*) { return ggml_gelu_erf(ctx, x); });
    // The graph sees the input rounded to float.
    EXPECT_TRUE(all_close(got, ref::gelu_erf(h.read_array(x)).v, Tol::F32));
}

TEST(GraphReference, GroupNormMatchesTorchAndGgml) {
    // Dimensions are in ggml's innermost-first order: 5 x 3 per channel, 6 channels on the third
    // axis, batch of 2, which gives the 180 values of n.
    const std::array<int64_t, 4> shape{5, 3, 6, 2};
    const size_t n = 5 * 3 * 6 * 2;
    const ref::Array in(shape, read_f64_golden("reference/group_norm_in.f64", n));
    const ref::Array w({6, 1, 1, 1}, read_f64_golden("reference/group_norm_w.f64", 6));
    const ref::Array b({6, 1, 1, 1}, read_f64_golden("reference/group_norm_b.f64", 6));
    // Three groups over 6 channels gives 2 channels per group, with a per-channel scale and shift.
    // The one-group case normalizes all channels together with no affine step.
    const ref::Array g3 = ref::group_norm(in, 3, &w, &b, 1e-5);
    const ref::Array g1 = ref::group_norm(in, 1, nullptr, nullptr, 1e-5);
    EXPECT_TRUE(near_golden(g3, read_f64_golden("reference/group_norm_g3_out.f64", n)));
    EXPECT_TRUE(near_golden(g1, read_f64_golden("reference/group_norm_g1_out.f64", n)));

    GraphHarness h;
    ggml_tensor* x = h.tensor(GGML_TYPE_F32, {5, 3, 6, 2}, to_float(in.v));
    ggml_tensor* wt = h.tensor(GGML_TYPE_F32, {1, 1, 6}, to_float(w.v));
    // Weight and bias are shaped {1, 1, 6} so that ggml_mul and ggml_add broadcast them along the
    // channel axis, where ggml_group_norm groups.
    ggml_tensor* bt = h.tensor(GGML_TYPE_F32, {1, 1, 6}, to_float(b.v));
    // 4 groups of 6 channels are 2, 2, 2 and 0 in ggml: the reference follows.
    const std::vector<std::vector<float>> got = h.run([&](ggml_context* ctx, ggml_cgraph*) {
        // Normalize, then scale, then shift: the same steps ref::group_norm takes when given w and
        // b.
        ggml_tensor* a = ggml_add(ctx, ggml_mul(ctx, ggml_group_norm(ctx, x, 3, 1e-5f), wt), bt);
        return std::vector<ggml_tensor*>{a, ggml_group_norm(ctx, x, 1, 1e-5f),
                                         ggml_group_norm(ctx, x, 4, 1e-5f)};
    });
    // Stops the test before got[0], got[1] and got[2] are indexed if the harness returned fewer
    // outputs.
    ASSERT_EQ(got.size(), 3u);
    // The reference is recomputed from the values read back from the graph tensors, so only the
    // op's own float error is measured and not the rounding of the inputs.
    const ref::Array xf = h.read_array(x);
    const ref::Array wf = h.read_array(wt), bf = h.read_array(bt);
    // The read-back weights carry the graph's shape and are rewrapped in the {6, 1, 1, 1} shape
    // the reference takes.
    const ref::Array wv({6, 1, 1, 1}, wf.v), bv({6, 1, 1, 1}, bf.v);
    EXPECT_TRUE(all_close(got[0], ref::group_norm(xf, 3, &wv, &bv, 1e-5).v, Tol::F32));
    EXPECT_TRUE(all_close(got[1], ref::group_norm(xf, 1, nullptr, nullptr, 1e-5).v, Tol::F32));
    EXPECT_TRUE(all_close(got[2], ref::group_norm(xf, 4, nullptr, nullptr, 1e-5).v, Tol::F32));
}

TEST(GraphReference, RopeMode0MatchesTorchAndGgml) {
    // One position per token, with 100 giving large angles.
    const std::vector<int32_t> positions = {0, 3, 7, 100};
    const size_t n = 10 * 3 * 4;
    // Head width 10, 3 heads and 4 tokens, so each token's position applies to 3 rows of 10.
    const ref::Array in({10, 3, 4, 1}, read_f64_golden("reference/rope_in.f64", n));
    // Only the first 6 of the 10 elements in each head are rotated, with frequency base 10000.
    const ref::Array want = ref::rope_mode0(in, positions, 6, 10000.0);
    EXPECT_TRUE(near_golden(want, read_f64_golden("reference/rope_out.f64", n)));

    GraphHarness h;
    ggml_tensor* x = h.tensor(GGML_TYPE_F32, {10, 3, 4}, to_float(in.v));
    ggml_tensor* pos = h.ints(GGML_TYPE_I32, {4}, {0, 3, 7, 100});
    const std::vector<std::vector<float>> got = h.run([&](ggml_context* ctx, ggml_cgraph*) {
        auto rope = [&](int n_rot) {
            // A null frequency-factor tensor, freq_scale 1 and ext_factor 0 leave plain rotary
            // angles, so the mode-0 reference applies without any context-extension terms.
            return ggml_rope_ext(ctx, x, pos, nullptr, n_rot, GGML_ROPE_TYPE_NORMAL, 0, 10000.0f,
                                 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        };
        // rope(10) rotates the whole head, and rope(6) leaves a 4-element tail.
        return std::vector<ggml_tensor*>{rope(6), rope(10)};
    });
    ASSERT_EQ(got.size(), 2u);
    const ref::Array xf = h.read_array(x);
    EXPECT_TRUE(all_close(got[0], ref::rope_mode0(xf, positions, 6, 10000.0).v, Tol::F32));
    EXPECT_TRUE(all_close(got[1], ref::rope_mode0(xf, positions, 10, 10000.0).v, Tol::F32));
    // The unrotated tail passes through unchanged.
    for (size_t i = 0; i < n; ++i) {
        // Elements 6 to 9 of each 10-wide head row lie outside n_rot 6. Exact equality is checked
        // because they are copied, not computed.
        if (i % 10 >= 6) {
            EXPECT_EQ(got[0][i], static_cast<float>(xf.v[i])) << i;
        }
    }
}

}  // namespace
