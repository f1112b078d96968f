// CTC decoding, entropy confidence and the load-time preparation of the heads.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/parakeet/decoder.h"
#include "ggml-cpu.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/parakeet_decoder_reference.h"

namespace {

using talvo::parakeet::DecodedToken;
using talvo::parakeet::Decoder;
using talvo::test::HeadModel;
using talvo::test::LogCapture;
using talvo::test::RefHead;

// Builds a reference CTC head whose weight holds classes times d_enc values and whose bias holds
// one per class; these are the sizes CtcSizeChecks spoils.
RefHead ctc_head(int d_enc, int classes, std::vector<float> weight, std::vector<float> bias) {
    RefHead r;
    r.head_kind = talvo::parakeet::HEAD_CTC;
    r.d_enc = d_enc;
    r.ctc_classes = classes;
    r.ctc_w = std::move(weight);
    r.ctc_b = std::move(bias);
    return r;
}

// Identity projection: frame values are the class logits.
RefHead identity_ctc(int K) {
    // Sets w[k * K + k], the diagonal. For K = 4, entries 0, 5, 10 and 15 are 1, so each class's
    // logit equals the frame value at its own index.
    std::vector<float> w(static_cast<size_t>(K) * K, 0.0f);
    for (int k = 0; k < K; ++k) w[static_cast<size_t>(k) * K + k] = 1.0f;
    return ctc_head(K, K, w, std::vector<float>(K, 0.0f));
}

// The blank is the last class, and a CTC head has no symbol budget and no durations.
TEST(ParakeetDecoderCtc, RepeatsCollapseAndBlankSeparates) {
    const RefHead ref = identity_ctc(4);  // blank 3
    HeadModel model(ref);
    Decoder dec;
    ASSERT_EQ(talvo::parakeet::init_decoder(model.hp, model.w, dec), TALVO_STATUS_OK);
    EXPECT_EQ(dec.blank_id, 3);
    EXPECT_EQ(dec.max_symbols, 0);
    EXPECT_TRUE(dec.durations.empty());
    // Argmax ties go to the lowest index. Frame 1 repeats frame 0 and is dropped; the blank at
    // frame 2 resets, so frame 3's a is emitted again. Frame 4 picks class 1 over class 2 and
    // frame 5 picks class 0, giving tokens 0, 0, 1, 0 at frames 0, 3, 4, 5, each one frame long.
    const std::vector<float> f = {
        2, 0, 0, 0,  // a
        2, 0, 0, 0,  // a (repeat)
        0, 0, 0, 3,  // blank
        2, 0, 0, 0,  // a again
        0, 1, 1, 0,  // tie: class 1
        0, 0, 0, 0,  // all equal: class 0
    };
    std::vector<DecodedToken> out;
    ASSERT_EQ(talvo::parakeet::decode_ctc(dec, f.data(), 6, 4, 1, out), TALVO_STATUS_OK);
    ASSERT_EQ(out.size(), 4u);
    const int tokens[] = {0, 0, 1, 0};
    const int frames[] = {0, 3, 4, 5};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(out[i].token, tokens[i]);
        EXPECT_EQ(out[i].frame, frames[i]);
        EXPECT_EQ(out[i].duration, 1);
    }
    // Confidence here is the chosen class's softmax probability. Logits 2, 0, 0, 0 give e^2 / (e^2
    // + 3), about 0.711; logits 0, 1, 1, 0 give e / (2e + 2); all-equal logits give 1/4.
    const double p_a = std::exp(2.0) / (std::exp(2.0) + 3.0);
    EXPECT_NEAR(out[0].confidence, p_a, 1e-6);
    EXPECT_NEAR(out[2].confidence, std::exp(1.0) / (2 * std::exp(1.0) + 2.0), 1e-6);
    EXPECT_NEAR(out[3].confidence, 0.25, 1e-6);

    // A d_model that differs from the head's input size and a null frame pointer are both refused,
    // and out keeps the four tokens of the earlier call.
    LogCapture log;
    EXPECT_EQ(talvo::parakeet::decode_ctc(dec, f.data(), 6, 5, 1, out),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(
        log.contains("parakeet decoder (ctc): enc d_model mismatch (got 5, expected 4)", 3));
    EXPECT_EQ(talvo::parakeet::decode_ctc(dec, nullptr, 6, 4, 1, out),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out.size(), 4u);
}

// Compares decoding against the reference for weights stored as F32 and as F16. The reference is
// fed the dequantised weight, so storage rounding is on both sides and tokens and frames must
// match exactly.
TEST(ParakeetDecoderCtc, RandomHeadMatchesReference) {
    const int D = 8, K = 6, T = 40;
    const RefHead ref = ctc_head(D, K, talvo::test::random_values(K * D, 1, 1.0f),
                                 talvo::test::random_values(K, 2, 0.5f));
    const std::vector<float> f = talvo::test::random_values(T * D, 3, 2.0f);
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        RefHead deq = ref;
        deq.ctc_w = talvo::test::dequantised(type, {1, D, K}, ref.ctc_w);
        HeadModel model(ref, type);
        Decoder dec;
        ASSERT_EQ(talvo::parakeet::init_decoder(model.hp, model.w, dec), TALVO_STATUS_OK);
        // The decoder keeps the head weight on the host as f32, equal to the dequantised
        // reference.
        EXPECT_EQ(dec.ctc.weight, deq.ctc_w);
        std::vector<DecodedToken> out;
        ASSERT_EQ(talvo::parakeet::decode_ctc(dec, f.data(), T, D, 1, out), TALVO_STATUS_OK);
        const auto want = talvo::test::ref_decode_ctc(deq, f.data(), T);
        // The random input must give at least five tokens, so the comparison covers more than a
        // trivial output.
        ASSERT_GE(want.size(), 5u);
        ASSERT_EQ(out.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(out[i].token, want[i].token) << i;
            EXPECT_EQ(out[i].frame, want[i].frame) << i;
            EXPECT_NEAR(out[i].confidence, want[i].confidence, 1e-5) << i;
        }
    }
}

// Over these inputs the score is 1 for a single class or a sharply peaked one, 0 for a uniform
// distribution, and equal to the reference formula for random logits.
TEST(ParakeetDecoderCtc, EntropyConfidence) {
    const float one[] = {3.0f};
    EXPECT_EQ(talvo::parakeet::entropy_confidence(one, 1), 1.0f);
    const float uniform[] = {2.0f, 2.0f, 2.0f, 2.0f};
    EXPECT_NEAR(talvo::parakeet::entropy_confidence(uniform, 4), 0.0f, 1e-6);
    const std::vector<float> v = talvo::test::random_values(9, 4, 3.0f);
    EXPECT_NEAR(talvo::parakeet::entropy_confidence(v.data(), 9),
                talvo::test::ref_entropy_confidence(std::vector<double>(v.begin(), v.end())), 1e-6);
    const float peaked[] = {30.0f, 0.0f, 0.0f};
    EXPECT_NEAR(talvo::parakeet::entropy_confidence(peaked, 3), 1.0f, 1e-6);
}

TEST(ParakeetDecoderInit, ReadsTensorsFromABackendBuffer) {
    // Room for eight tensors' metadata with no_alloc set, so the tensors get no data in the
    // context and live in the CPU backend buffer allocated below.
    ggml_init_params params = {8 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 3);
    ggml_set_name(t, "w");
    ggml_tensor* empty = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 0);
    ggml_set_name(empty, "nothing");
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ASSERT_NE(buf, nullptr);
    const std::vector<float> values = talvo::test::random_values(12, 6, 1.0f);
    const std::vector<uint8_t> bytes =
        talvo::test::encode_tensor_data(GGML_TYPE_F16, {4, 3}, values);
    // Writes raw F16 bytes into the backend's copy, so read_tensor_to_f32 has to convert them; the
    // result must equal the F16-rounded values.
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    std::vector<float> got;
    EXPECT_TRUE(talvo::parakeet::read_tensor_to_f32(t, got));
    EXPECT_EQ(got, talvo::test::dequantised(GGML_TYPE_F16, {4, 3}, values));
    LogCapture log;
    // A zero-element tensor is refused with a log line and leaves got empty, even though it held
    // twelve values before.
    EXPECT_FALSE(talvo::parakeet::read_tensor_to_f32(empty, got));
    EXPECT_TRUE(log.contains("parakeet decoder: tensor \"nothing\" has 0 bytes", 3));
    EXPECT_TRUE(got.empty());
    // Freed in reverse order of creation: the buffer, then the backend, then the context.
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

TEST(ParakeetDecoderInit, CtcSizeChecks) {
    const RefHead ref = identity_ctc(4);
    {
        HeadModel model(ref);
        // The identity head holds 16 weights, but declaring 5 classes expects 20, so init fails
        // and keeps no weight.
        model.hp.ctc_classes = 5;
        Decoder dec;
        LogCapture log;
        EXPECT_EQ(talvo::parakeet::init_decoder(model.hp, model.w, dec),
                  TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(
            log.contains("parakeet decoder: head.ctc.weight size 16 != n_classes*d_enc 20", 3));
        EXPECT_TRUE(dec.ctc.weight.empty());
    }
    {
        HeadModel model(ref);
        // A 3-element bias for 4 classes is refused the same way.
        model.w.ctc_b = model.add("head.ctc.bias.short", GGML_TYPE_F32, {3}, {0, 0, 0});
        Decoder dec;
        LogCapture log;
        EXPECT_EQ(talvo::parakeet::init_decoder(model.hp, model.w, dec),
                  TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains("parakeet decoder: head.ctc.bias size 3 != n_classes 4", 3));
    }
}

TEST(ParakeetDecoderInit, TransducerSizeChecks) {
    const RefHead ref =
        talvo::test::random_transducer(talvo::parakeet::HEAD_TDT, 4, 3, 5, 6, 1, {0, 1}, 2);
    // Each case spoils one part of a valid transducer head and names the log line init must emit.
    struct Case {
        const char* message;
        void (*spoil)(HeadModel&);
        talvo_status status;
    };
    const Case cases[] = {
        {"parakeet decoder: pred.embed.weight size 15 != pred_vocab*pred_hidden 18",
         [](HeadModel& m) { m.hp.predictor_vocab = 6; }, TALVO_STATUS_GGUF_LOAD_ERROR},
        {"parakeet decoder: pred.lstm.0 Wx/Wh wrong size",
         [](HeadModel& m) {
             m.w.pred_layers[0].wh = m.add("wh", GGML_TYPE_F32, {3, 3}, std::vector<float>(9));
         },
         TALVO_STATUS_GGUF_LOAD_ERROR},
        {"parakeet decoder: pred.lstm.0 bias wrong size",
         [](HeadModel& m) {
             m.w.pred_layers[0].bias = m.add("b", GGML_TYPE_F32, {11}, std::vector<float>(11));
         },
         TALVO_STATUS_GGUF_LOAD_ERROR},
        {"parakeet decoder: read_tensor_to_f32: null tensor",
         [](HeadModel& m) { m.hp.predictor_layers = 2; }, TALVO_STATUS_GGUF_LOAD_ERROR},
        {"parakeet decoder: joint out_w missing", [](HeadModel& m) { m.w.joint_out_w = nullptr; },
         TALVO_STATUS_GGUF_LOAD_ERROR},
        {"parakeet decoder: out_w ne [6,7] != [joint_h=6, joint_n=8]",
         [](HeadModel& m) {
             m.w.joint_out_w = m.add("ow", GGML_TYPE_F32, {6, 7}, std::vector<float>(42));
             m.w.joint_out_b = m.add("ob", GGML_TYPE_F32, {8}, std::vector<float>(8));
             m.hp.tdt_durations = {0, 1, 2};
         },
         TALVO_STATUS_GGUF_LOAD_ERROR},
        {"parakeet decoder: tensor \"ix\" type i32 has no to_float",
         [](HeadModel& m) {
             // An I32 tensor has no conversion to f32, so reading the joint encoder bias fails.
             m.w.joint_enc_b = ggml_new_tensor_1d(m.ctx, GGML_TYPE_I32, 6);
             ggml_set_name(m.w.joint_enc_b, "ix");
         },
         TALVO_STATUS_GGUF_LOAD_ERROR},
    };
    // A fresh model per case keeps one spoil from leaking into the next. After any failure neither
    // part is ready and no backend is left behind.
    for (const Case& c : cases) {
        HeadModel model(ref);
        c.spoil(model);
        Decoder dec;
        LogCapture log;
        EXPECT_EQ(talvo::parakeet::init_decoder(model.hp, model.w, dec), c.status) << c.message;
        EXPECT_TRUE(log.contains(c.message, 3)) << c.message << "\n" << log.dump();
        EXPECT_FALSE(dec.pred.ready);
        EXPECT_FALSE(dec.joint.ready);
        EXPECT_EQ(dec.pred.backend, nullptr);
    }
}

// With Q8_0 weights, init uploads the decoder to a backend and drops the host copies. The joint
// output weight and the second layer's recurrent weight must read back equal to the
// Q8_0-dequantised reference.
TEST(ParakeetDecoderInit, WeightsAreUploadedAndHostCopiesReleased) {
    RefHead ref =
        talvo::test::random_transducer(talvo::parakeet::HEAD_TDT, 32, 32, 4, 32, 2, {0, 2}, 9);
    ref.max_symbols = 7;
    ref.global_budget = true;
    HeadModel model(ref, GGML_TYPE_Q8_0);
    Decoder dec;
    ASSERT_EQ(talvo::parakeet::init_decoder(model.hp, model.w, dec), TALVO_STATUS_OK);
    EXPECT_EQ(dec.head_kind, talvo::parakeet::HEAD_TDT);
    EXPECT_EQ(dec.blank_id, 3);
    EXPECT_EQ(dec.durations, (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(dec.max_symbols, 7);
    EXPECT_TRUE(dec.global_budget);
    EXPECT_EQ(dec.joint.n_out, 6);
    EXPECT_TRUE(dec.pred.ready && dec.joint.ready);
    EXPECT_TRUE(dec.pred.layers[1].wx_host.empty());
    EXPECT_TRUE(dec.joint.enc_w_host.empty());
    ASSERT_EQ(dec.pred.layers[1].wh->type, GGML_TYPE_F32);
    std::vector<float> got(ggml_nelements(dec.joint.out_w));
    ggml_backend_tensor_get(dec.joint.out_w, got.data(), 0, ggml_nbytes(dec.joint.out_w));
    EXPECT_EQ(got, talvo::test::dequantised(GGML_TYPE_Q8_0, {32, 6}, ref.out_w));
    got.resize(ggml_nelements(dec.pred.layers[1].wh));
    // got.size() * sizeof(float) is the tensor's byte size only because wh was asserted to be F32
    // above.
    ggml_backend_tensor_get(dec.pred.layers[1].wh, got.data(), 0, got.size() * sizeof(float));
    EXPECT_EQ(got, talvo::test::dequantised(GGML_TYPE_Q8_0, {32, 128}, ref.wh[1]));

    // release_decoder frees the predictor's backend and the joint's buffer and nulls their
    // handles.
    talvo::parakeet::release_decoder(dec);
    EXPECT_EQ(dec.pred.backend, nullptr);
    EXPECT_EQ(dec.joint.buffer, nullptr);
}

}  // namespace
