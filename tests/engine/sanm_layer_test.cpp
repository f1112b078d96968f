/*
 * Checks the SANM encoder layer in talvo::sanm against a host reference computed from the same
 * random weights. It covers plain and first layers, with and without attention and FSMN masks, and
 * F32 and F16 weights. It also checks that flash attention agrees with the plain path, that
 * layer_norm uses a tiny epsilon, that an even FSMN kernel yields null with a logged error, and
 * that F16 matrix products ask for F32 precision. Each test builds a GraphHarness, gives
 * RandomSanm the shared sizes, runs a graph and compares the floats read back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "graph/sanm.h"
#include "support/graph_harness.h"
#include "support/graph_reference.h"
#include "support/log_capture.h"
#include "support/sanm_reference.h"
#include "talvo.h"

namespace {

using talvo::test::all_close;
using talvo::test::GraphHarness;
using talvo::test::LogCapture;
using talvo::test::Tol;
namespace ref = talvo::test::ref;
namespace sanm = talvo::sanm;

// These four sizes go, in this order, to the random weights, the graph options and the reference,
// so all three describe the same layer.
constexpr int64_t kN = 8, kH = 2, kFf = 12, kKf = 5;

// Copies a tensor's values back from the harness into a host array, which the reference functions
// take as input.
ref::Array host(GraphHarness& h, ggml_tensor* t) { return h.read_array(t); }

struct RandomSanm : talvo::test::RandomSanm {
    RandomSanm(GraphHarness& h, int64_t din, ggml_type type = GGML_TYPE_F32)
        : talvo::test::RandomSanm(h, din, type, {kN, kH, kFf, kKf}) {}
};

// Graph options built from the same four sizes, with no masks and flash left at its default.
sanm::Options options() { return talvo::test::sanm_options({kN, kH, kFf, kKf}); }

// Reference of one layer from its definition.
ref::Array reference(GraphHarness& h, const sanm::LayerWeights& w, const ref::Array& x,
                     const ref::Array* attn_mask, const ref::Array* fsmn_mask, bool first) {
    // A null mask pointer means the reference applies no mask of that kind.
    return ref::sanm_layer(h, {kN, kH, kFf, kKf}, w, x, attn_mask, fsmn_mask, first);
}

TEST(SanmLayer, LayersMatchReference) {
    const int64_t T = 6, B = 2;
    // The cases cover both layer kinds with and without masks in F32, plus a masked plain layer
    // with F16 weights.
    const struct {
        bool first, masks;
        ggml_type type;
    } cases[] = {
        {false, false, GGML_TYPE_F32}, {false, true, GGML_TYPE_F32}, {true, true, GGML_TYPE_F32},
        {true, false, GGML_TYPE_F32},  {false, true, GGML_TYPE_F16},
    };
    for (const auto& c : cases) {
        GraphHarness h;
        // The first layer is given an input width of 6, unlike kN; the other layers take width kN.
        const int64_t din = c.first ? 6 : kN;
        RandomSanm m(h, din, c.type);
        ggml_tensor* x = h.random(GGML_TYPE_F32, {din, T, B}, 1.0f);
        std::vector<float> am, fm;
        for (int64_t b = 0; b < B; ++b)
            for (int64_t t = 0; t < T; ++t) {
                // Batch b loses its last 2*b frames: with T=6, batch 0 keeps all 6 frames and
                // batch 1 keeps frames 0 to 3.
                const bool valid = t < T - 2 * b;
                // The attention mask is additive (0 or -1e30), while the FSMN mask multiplies (1
                // or 0).
                am.push_back(valid ? 0.0f : -1e30f);
                fm.push_back(valid ? 1.0f : 0.0f);
            }
        ggml_tensor* attn_mask = h.tensor(GGML_TYPE_F32, {T, 1, 1, B}, am);
        ggml_tensor* fsmn_mask = h.tensor(GGML_TYPE_F32, {1, T, B}, fm);
        sanm::Options o = options();
        // Both masks are always built, but they reach the graph and the reference only when the
        // case asks for them.
        if (c.masks) {
            o.attn_mask = attn_mask;
            o.fsmn_mask = fsmn_mask;
        }
        const std::vector<float> got = h.run1([&](ggml_context* ctx, ggml_cgraph*) {
            return c.first ? sanm::first_encoder_layer(ctx, x, m.w, o)
                           : sanm::encoder_layer(ctx, x, m.w, o);
        });
        const ref::Array AM = host(h, attn_mask), FM = host(h, fsmn_mask);
        const ref::Array want = reference(h, m.w, host(h, x), c.masks ? &AM : nullptr,
                                          c.masks ? &FM : nullptr, c.first);
        // F16 weights lose precision, so those cases use the looser tolerance.
        EXPECT_TRUE(all_close(got, want.v, c.type == GGML_TYPE_F16 ? Tol::F16 : Tol::F32))
            << "first " << c.first << " masks " << c.masks;
    }
}

TEST(SanmLayer, FlashMatchesPlainAttention) {
    GraphHarness h;
    RandomSanm m(h, kN);
    ggml_tensor* x = h.random(GGML_TYPE_F32, {kN, 7, 2}, 1.0f);
    // An all-zero additive mask hides nothing, so the masked run must match the plain run at F32
    // tolerance.
    ggml_tensor* mask = h.zeros(GGML_TYPE_F32, {7, 1, 1, 2});
    std::vector<std::vector<float>> out = h.run([&](ggml_context* ctx, ggml_cgraph*) {
        sanm::Options plain = options();
        sanm::Options flash = plain;
        flash.flash = 1;
        sanm::Options masked = flash;  // a mask keeps the plain path
        masked.attn_mask = mask;
        return std::vector<ggml_tensor*>{sanm::encoder_layer(ctx, x, m.w, plain),
                                         sanm::encoder_layer(ctx, x, m.w, flash),
                                         sanm::encoder_layer(ctx, x, m.w, masked)};
    });
    ASSERT_EQ(out.size(), 3u);
    // Flash is held to only the F16 tolerance, because its K/V are F16.
    EXPECT_TRUE(all_close(out[1], out[0], Tol::F16));
    EXPECT_TRUE(all_close(out[2], out[0], Tol::F32));
    // Exact inequality shows that a different computation ran, not the plain path again.
    EXPECT_NE(out[1], out[0]);  // the flash path ran (F16 K/V)
}

TEST(SanmLayer, NormUsesTinyEpsilon) {
    GraphHarness h;
    // Rows with a variance of 1e-8: eps 1e-12 normalises them to unit scale,
    // eps 1e-5 would shrink them about 30 times.
    std::vector<float> v;
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 4; ++i) v.push_back(5.0f + (i % 2 ? 1e-4f : -1e-4f) * (r + 1));
    ggml_tensor* x = h.tensor(GGML_TYPE_F32, {4, 3}, v);
    const std::vector<float> got = h.run1([&](ggml_context* ctx, ggml_cgraph*) {
        // With null weight and bias, the output is the pure normalisation.
        return sanm::layer_norm(ctx, x, nullptr, nullptr);
    });
    const ref::Array X = host(h, x);
    // The input itself is only float-precise around 5, so compare loosely.
    EXPECT_TRUE(all_close(got, ref::layer_norm(X, nullptr, nullptr, 1e-12).v, Tol::F16));
    // got[0] comes from 5 - 1e-4, which normalises to about -1; a larger epsilon would pull it
    // well below 1 in magnitude.
    EXPECT_NEAR(std::fabs(got[0]), 1.0, 0.05);
}

TEST(SanmLayer, EvenFsmnKernelGivesNull) {
    GraphHarness h;
    RandomSanm m(h, kN);
    // The kernel width of the weights matches o.fsmn_kernel = 4, so only the even size is under
    // test.
    m.w.fsmn_w = h.random(GGML_TYPE_F32, {4, 1, kN});
    ggml_context* ctx = h.scratch();
    // x only needs a shape, because the layer is never run; building it must fail first.
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kN, 6, 1);
    sanm::Options o = options();
    o.fsmn_kernel = 4;
    LogCapture log;
    EXPECT_EQ(sanm::encoder_layer(ctx, x, m.w, o), nullptr);
    EXPECT_EQ(sanm::first_encoder_layer(ctx, x, m.w, o), nullptr);
    EXPECT_TRUE(log.contains("sanm fsmn_memory: kernel 4 gives 5 frames for 6", TALVO_LOG_ERROR))
        << log.dump();
}

TEST(SanmLayer, F16ProjectionsRequestSinglePrecision) {
    GraphHarness h;
    RandomSanm m(h, kN, GGML_TYPE_F16);
    ggml_context* ctx = h.scratch();
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kN, 6, 1);
    // This is a large custom graph without gradients, built only to inspect its nodes.
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    ggml_build_forward_expand(gf, sanm::encoder_layer(ctx, x, m.w, options()));
    int f16_products = 0;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        ggml_tensor* n = ggml_graph_node(gf, i);
        // Only products whose weight operand is F16 are counted; op_params[0] holds the precision
        // that ggml_mul_mat_set_prec sets.
        if (n->op == GGML_OP_MUL_MAT && n->src[0]->type == GGML_TYPE_F16) {
            ++f16_products;
            EXPECT_EQ(n->op_params[0], GGML_PREC_F32);
        }
    }
    EXPECT_EQ(f16_products, 4);  // qkv, out, ff1, ff2
}

}  // namespace
