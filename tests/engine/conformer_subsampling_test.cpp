/*
 * Checks conformer pre_encode, a three-stage stride-2 convolution stack that turns a [T, mels, 1,
 * B] spectrogram into [kD, T', B] frames, against a host re-implementation built from the ref
 * helpers. Stack fills every weight with random values. reference replays the same steps on copies
 * read back from the harness. The first test compares graph and reference across combinations of
 * ConvFlags switches, with and without frame masks. The other tests check the node and mask names
 * and shapes a build leaves in the context, and the error logged when the flattened width
 * disagrees with out_w.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/conformer.h"
#include "support/graph_harness.h"
#include "support/graph_reference.h"
#include "support/log_capture.h"
#include "talvo.h"

namespace {

using talvo::test::all_close;
using talvo::test::GraphHarness;
using talvo::test::LogCapture;
using talvo::test::Tol;
namespace ref = talvo::test::ref;
namespace cf = talvo::conformer;

// With kT = 17, each stride-2 stage gives 17 → 9 → 5 → 3 frames. With kMels = 16 and no causal
// padding, the frequency width goes 16 → 8 → 4 → 2. That is why outputs have 3 frames and out_w
// has f_out * kC rows.
constexpr int64_t kMels = 16, kT = 17, kB = 2, kC = 3, kD = 8;

// Reads a graph tensor back through the harness into a host array of the same four extents, so the
// reference works on the exact values the graph used.
ref::Array host(GraphHarness& h, ggml_tensor* t) {
    return ref::Array({t->ne[0], t->ne[1], t->ne[2], t->ne[3]}, h.read(t));
}

// conv0 maps one input channel to kC. conv2 and conv5 are depthwise 3x3, one filter per channel.
// conv3 and conv6 are 1x1 pointwise kC → kC. out_w projects f_out * kC flattened features to kD,
// so f_out must match the stack's final frequency width.
struct Stack {
    cf::PreEncodeWeights w;
    Stack(GraphHarness& h, int64_t f_out) {
        w.conv0_w = h.random(GGML_TYPE_F32, {3, 3, 1, kC});
        w.conv0_b = h.random(GGML_TYPE_F32, {kC});
        w.conv2_w = h.random(GGML_TYPE_F32, {3, 3, 1, kC});
        w.conv2_b = h.random(GGML_TYPE_F32, {kC});
        w.conv3_w = h.random(GGML_TYPE_F32, {1, 1, kC, kC});
        w.conv3_b = h.random(GGML_TYPE_F32, {kC});
        w.conv5_w = h.random(GGML_TYPE_F32, {3, 3, 1, kC});
        w.conv5_b = h.random(GGML_TYPE_F32, {kC});
        w.conv6_w = h.random(GGML_TYPE_F32, {1, 1, kC, kC});
        w.conv6_b = h.random(GGML_TYPE_F32, {kC});
        w.out_w = h.random(GGML_TYPE_F32, {f_out * kC, kD});
        w.out_b = h.random(GGML_TYPE_F32, {kD});
    }
};

// Adds one bias value per channel (dim 2) to every element of that channel, matching per-channel
// conv biases.
ref::Array add_channel_bias(ref::Array x, const ref::Array& b) {
    for (int64_t i3 = 0; i3 < x.ne[3]; ++i3)
        for (int64_t c = 0; c < x.ne[2]; ++c)
            for (int64_t i1 = 0; i1 < x.ne[1]; ++i1)
                for (int64_t i0 = 0; i0 < x.ne[0]; ++i0) x.at(i0, i1, c, i3) += b.v[c];
    return x;
}

// Multiplies frame t of sequence b by mask[t, b] (a [1, T, 1, B] mask).
ref::Array frame_mask(ref::Array x, const std::vector<float>& m) {
    // The mask is read batch-major, index b * T + t, so it must hold B * T values in the order the
    // test writes them.
    for (int64_t i3 = 0; i3 < x.ne[3]; ++i3)
        for (int64_t c = 0; c < x.ne[2]; ++c)
            for (int64_t t = 0; t < x.ne[1]; ++t)
                for (int64_t f = 0; f < x.ne[0]; ++f) x.at(f, t, c, i3) *= m[i3 * x.ne[1] + t];
    return x;
}

// Masks keyed like the record: 0..2 valid s1..s3, 3..4 extent s2..s3.
using MaskValues = std::vector<std::vector<float>>;

// Replays pre_encode on the host. The masks follow the flags: the s1 valid mask after relu0. With
// extent masks, the valid mask follows each depthwise conv and the extent mask follows each
// pointwise ReLU. Without them, only the valid mask is applied, after the ReLU.
ref::Array reference(GraphHarness& h, const Stack& s, ggml_tensor* mel, bool causal, bool masks,
                     bool extent, const MaskValues& mv) {
    // Non-causal convs pad one on each side. Causal convs take no conv padding and get pad2
    // applied before each 3x3 conv instead, which yields the final width of 3 the test passes as
    // f_out.
    const int pad = causal ? 0 : 1;
    auto cpad = [&](const ref::Array& x) { return causal ? ref::pad2(x, 2, 1, 2, 1) : x; };
    ref::Array x = ref::transpose(host(h, mel));  // [F, T, 1, B]
    x = ref::conv2d(cpad(x), host(h, s.w.conv0_w), 2, 2, pad, pad, 1, 1);
    x = ref::relu(add_channel_bias(x, host(h, s.w.conv0_b)));
    if (masks) x = frame_mask(x, mv[0]);
    ggml_tensor* dw[2] = {s.w.conv2_w, s.w.conv5_w};
    ggml_tensor* dwb[2] = {s.w.conv2_b, s.w.conv5_b};
    ggml_tensor* pw[2] = {s.w.conv3_w, s.w.conv6_w};
    ggml_tensor* pwb[2] = {s.w.conv3_b, s.w.conv6_b};
    // Two identical depthwise-then-pointwise stages; the 1x1 pointwise conv needs no padding in
    // either mode.
    for (int st = 0; st < 2; ++st) {
        x = ref::conv2d_dw(cpad(x), host(h, dw[st]), 2, 2, pad, pad, 1, 1);
        x = add_channel_bias(x, host(h, dwb[st]));
        if (masks && extent) x = frame_mask(x, mv[1 + st]);
        x = ref::conv2d(x, host(h, pw[st]), 1, 1, 0, 0, 1, 1);
        x = ref::relu(add_channel_bias(x, host(h, pwb[st])));
        if (masks) x = frame_mask(x, extent ? mv[3 + st] : mv[1 + st]);
    }
    // Flattening puts channel c's F values side by side at row c * F + f, so out_w's rows are
    // grouped per channel; with F = 2, channel 1 fills rows 2 and 3.
    const int64_t F = x.ne[0], T = x.ne[1], C = x.ne[2], B = x.ne[3];
    ref::Array flat({F * C, T, B, 1});
    for (int64_t b = 0; b < B; ++b)
        for (int64_t t = 0; t < T; ++t)
            for (int64_t c = 0; c < C; ++c)
                for (int64_t f = 0; f < F; ++f) flat.at(c * F + f, t, b) = x.at(f, t, c, b);
    return ref::add_bias(ref::matmul(host(h, s.w.out_w), flat), host(h, s.w.out_b));
}

TEST(ConformerSubsampling, MatchesReferenceForEverySwitch) {
    // Each row enables a different mix of direct convolution, F32 im2col, causal and mask
    // switches. The rows with conv0_direct or pw_f32 off are compared at F16 tolerance.
    const struct {
        bool conv0_direct, dw_direct, pw_f32, causal, masks, extent;
        Tol tol;
    } cases[] = {
        {false, false, false, false, false, false, Tol::F16},  // ggml_conv_2d im2col is F16
        {true, true, true, false, false, false, Tol::F32},
        {true, false, true, false, false, false, Tol::F32},
        {true, true, true, true, false, false, Tol::F32},
        {true, true, true, false, true, false, Tol::F32},
        {true, true, true, false, true, true, Tol::F32},
        {false, true, false, true, true, true, Tol::F16},
    };
    for (const auto& c : cases) {
        GraphHarness h;
        // Causal padding widens the final frequency width from 2 to 3, so the output projection
        // grows with it.
        const int64_t f_out = c.causal ? 3 : 2;
        Stack s(h, f_out);
        ggml_tensor* mel = h.random(GGML_TYPE_F32, {kT, kMels, 1, kB}, 1.0f);
        cf::ConvFlags flags;
        flags.sub_conv0_direct = c.conv0_direct;
        flags.sub_dw_direct = c.dw_direct;
        flags.sub_pw_f32_im2col = c.pw_f32;
        flags.sub_causal = c.causal;
        flags.sub_extent_masks = c.extent;
        cf::PreEncodeMasks masks;
        MaskValues mv(5);
        ggml_tensor* node = nullptr;
        // The first callback builds the graph and fills masks, and the second reads those mask
        // tensors, so it relies on the build having run. The reference below likewise relies on mv
        // being filled here.
        const std::vector<float> got = h.run1(
            [&](ggml_context* ctx, ggml_cgraph*) {
                node = cf::pre_encode(ctx, s.w, mel, flags, "enc.pre_encode", "parakeet",
                                      c.masks ? &masks : nullptr);
                return node;
            },
            [&] {
                if (!c.masks) return;
                ggml_tensor* slots[5] = {masks.valid_s1, masks.valid_s2, masks.valid_s3,
                                         masks.extent_s2, masks.extent_s3};
                for (int i = 0; i < 5; ++i) {
                    // Slots left null keep an empty entry in mv; the reference reads only the
                    // entries the active flags create.
                    if (slots[i] == nullptr) continue;
                    // Values are appended batch-major. Sequence 0 keeps all T frames, and sequence
                    // 1 keeps T / 2, plus one for extent masks. At s2 (T = 5), valid keeps 2
                    // frames and extent keeps 3.
                    const int64_t T = slots[i]->ne[1];
                    for (int64_t b = 0; b < kB; ++b)
                        for (int64_t t = 0; t < T; ++t) {
                            // Sequence 1 is shorter; extent masks keep one more frame.
                            const int64_t len = b == 0 ? T : T / 2 + (i >= 3 ? 1 : 0);
                            mv[i].push_back(t < len ? 1.0f : 0.0f);
                        }
                    h.write(slots[i], mv[i]);
                }
            });
        // The output is [kD, 3, kB] for every row, since both padding modes reduce 17 frames to 3.
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->ne[0], kD);
        EXPECT_EQ(node->ne[1], 3);
        EXPECT_EQ(node->ne[2], kB);
        const ref::Array want = reference(h, s, mel, c.causal, c.masks, c.extent, mv);
        EXPECT_TRUE(all_close(got, want.v, c.tol))
            << "direct " << c.conv0_direct << c.dw_direct << c.pw_f32 << " causal " << c.causal
            << " masks " << c.masks << c.extent;
        // Extent masks appear only when sub_extent_masks is set; valid_s1 appears whenever a
        // record is passed.
        if (c.masks) {
            EXPECT_NE(masks.valid_s1, nullptr);
            EXPECT_EQ(masks.extent_s2 != nullptr, c.extent);
            EXPECT_EQ(masks.extent_s3 != nullptr, c.extent);
        }
    }
}

TEST(ConformerSubsampling, NamesAndMasks) {
    GraphHarness h;
    Stack s(h, 2);
    // Graphs in this test are only built, never run, so mel needs no data.
    ggml_context* ctx = h.scratch();
    ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kT, kMels, 1, kB);
    cf::ConvFlags flags;
    flags.sub_extent_masks = 1;

    // Without a masks record nothing is created.
    ASSERT_NE(cf::pre_encode(ctx, s.w, mel, flags, nullptr, nullptr, nullptr), nullptr);
    // Without a name prefix the steps get no names either, so no bare step name is found.
    EXPECT_EQ(ggml_get_tensor(ctx, "pre_encode.valid_mask.s1"), nullptr);
    EXPECT_EQ(ggml_get_tensor(ctx, "conv0"), nullptr);

    ggml_context* ctx2 = h.scratch();
    ggml_tensor* mel2 = ggml_new_tensor_4d(ctx2, GGML_TYPE_F32, kT, kMels, 1, kB);
    cf::PreEncodeMasks masks;
    ggml_tensor* out = cf::pre_encode(ctx2, s.w, mel2, flags, "enc.pre_encode", "parakeet", &masks);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(ggml_get_name(out), "enc.pre_encode.out");
    // With a prefix every step node is named prefix + "." + step, while the mask tensors keep
    // fixed names without it.
    for (const char* step : {"mel_t", "conv0", "relu0", "conv2", "conv3", "relu3", "conv5", "conv6",
                             "relu6", "permuted", "flat_pre", "flat", "linear"}) {
        EXPECT_NE(ggml_get_tensor(ctx2, (std::string("enc.pre_encode.") + step).c_str()), nullptr)
            << step;
    }
    // Masks are F32 graph inputs of shape [1, frames, 1, B], with frames following the 17 → 9 → 5
    // → 3 reduction at each stage.
    const struct {
        ggml_tensor* t;
        const char* name;
        int64_t frames;
    } expected[] = {
        {masks.valid_s1, "pre_encode.valid_mask.s1", 9},
        {masks.valid_s2, "pre_encode.valid_mask.s2", 5},
        {masks.valid_s3, "pre_encode.valid_mask.s3", 3},
        {masks.extent_s2, "pre_encode.extent_mask.s2", 5},
        {masks.extent_s3, "pre_encode.extent_mask.s3", 3},
    };
    for (const auto& e : expected) {
        ASSERT_NE(e.t, nullptr) << e.name;
        EXPECT_STREQ(ggml_get_name(e.t), e.name);
        EXPECT_TRUE(e.t->flags & GGML_TENSOR_FLAG_INPUT) << e.name;
        EXPECT_EQ(e.t->type, GGML_TYPE_F32);
        EXPECT_EQ(e.t->ne[0], 1);
        EXPECT_EQ(e.t->ne[1], e.frames);
        EXPECT_EQ(e.t->ne[2], 1);
        EXPECT_EQ(e.t->ne[3], kB);
    }
}

// The stack ends at F' = 2 and C = kC = 3, so there are 6 flattened features. An out_w with 7 rows
// makes pre_encode log an error and return null.
TEST(ConformerSubsampling, OutputWidthMismatchIsLogged) {
    GraphHarness h;
    Stack s(h, 2);
    s.w.out_w = h.random(GGML_TYPE_F32, {7, kD});
    ggml_context* ctx = h.scratch();
    ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kT, kMels, 1, 1);
    LogCapture log;
    EXPECT_EQ(cf::pre_encode(ctx, s.w, mel, {}, nullptr, "parakeet", nullptr), nullptr);
    EXPECT_TRUE(log.contains("parakeet encoder: pre_encode_in mismatch: F'*C=6 but out_w expects 7",
                             TALVO_LOG_ERROR))
        << log.dump();
    // Without a model tag the message falls back to "conformer encoder".
    EXPECT_EQ(cf::pre_encode(ctx, s.w, mel, {}, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.contains("conformer encoder: pre_encode_in mismatch", TALVO_LOG_ERROR));
}

}  // namespace
