// The heads of a loaded model file decode like the reference built from the
// file's own tensor values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/parakeet/decoder.h"
#include "arch/parakeet/model.h"
#include "support/parakeet_decoder_reference.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"

namespace {

using talvo::parakeet::DecodedToken;
using talvo::test::RefHead;
using talvo::test::TinyParakeet;

// Looks up the named tensor in the tiny model's tensor list and returns its effective_values, so
// the reference uses the numbers that describe the written file.
std::vector<float> values_of(const std::vector<talvo::test::TinyTensor>& list,
                             const std::string& name) {
    return talvo::test::effective_values(talvo::test::find_tensor(list, name));
}

// Mirrors a TinyParakeet as a RefHead. A "ctc" head needs only the CTC weight and bias, and
// returns early. Any other head also fills the predictor embedding, one LSTM weight set per layer
// and the six joint tensors.
RefHead reference_of(const TinyParakeet& m) {
    const auto list = m.tensors();
    RefHead r;
    r.d_enc = m.d_model;
    if (m.head == "ctc") {
        r.head_kind = talvo::parakeet::HEAD_CTC;
        r.ctc_classes = m.vocab();
        r.ctc_w = values_of(list, "head.ctc.weight");
        r.ctc_b = values_of(list, "head.ctc.bias");
        return r;
    }
    // Past the CTC branch, any head string other than "rnnt" is treated as TDT.
    r.head_kind = m.head == "rnnt" ? talvo::parakeet::HEAD_RNNT : talvo::parakeet::HEAD_TDT;
    r.hidden = m.pred_hidden;
    r.vocab = m.vocab();
    r.joint_hidden = m.joint_hidden;
    r.activation = m.joint_activation;
    // Durations are copied only for TDT, so the RNN-T reference keeps RefHead's own default
    // durations.
    if (m.head == "tdt") r.durations = m.durations;
    r.embed = values_of(list, "pred.embed.weight");
    // Layers are pushed in order 0..pred_layers-1, so wx[l], wh[l] and b[l] come from the tensors
    // named "pred.lstm.<l>".
    for (int l = 0; l < m.pred_layers; ++l) {
        const std::string p = "pred.lstm." + std::to_string(l);
        r.wx.push_back(values_of(list, p + ".Wx"));
        r.wh.push_back(values_of(list, p + ".Wh"));
        r.b.push_back(values_of(list, p + ".bias"));
    }
    r.enc_w = values_of(list, "joint.enc.weight");
    r.enc_b = values_of(list, "joint.enc.bias");
    r.pred_w = values_of(list, "joint.pred.weight");
    r.pred_b = values_of(list, "joint.pred.bias");
    r.out_w = values_of(list, "joint.out.weight");
    r.out_b = values_of(list, "joint.out.bias");
    return r;
}

// For each head kind, writes a tiny model to a temporary GGUF file and loads it. It then decodes
// the same random frames with the loaded decoder and with the reference built from the model's
// tensors, using the decode function that matches the head.
TEST(ParakeetDecoderModel, LoadedHeadsMatchReference) {
    for (const char* head : {"tdt", "rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        talvo::test::TempDir dir;
        TinyParakeet m;
        m.head = head;
        m.pred_layers = 2;
        m.scale = 0.8f;
        m.seed = 3;
        talvo_model* model = nullptr;
        ASSERT_EQ(talvo::test::load_parakeet(m.write(dir.file("m.gguf")), &model),
                  TALVO_STATUS_OK);
        // The loaded handle is used as a ParakeetModel to reach the decoder that the loader built.
        const auto* pm = static_cast<const talvo::parakeet::ParakeetModel*>(model);
        const RefHead ref = reference_of(m);
        const int T = 20;
        // The frames are T rows of d_model values, the width every decode call below is given.
        const std::vector<float> f = talvo::test::random_values(T * m.d_model, 17, 3.0f);
        std::vector<DecodedToken> out, want;
        talvo_status st = TALVO_STATUS_OK;
        if (ref.head_kind == talvo::parakeet::HEAD_TDT) {
            st = talvo::parakeet::decode_tdt(pm->decoder, f.data(), T, m.d_model, 1, out);
            want = talvo::test::ref_decode_tdt(ref, f.data(), T);
        } else if (ref.head_kind == talvo::parakeet::HEAD_RNNT) {
            st = talvo::parakeet::decode_rnnt(pm->decoder, f.data(), T, m.d_model, 1, out);
            want = talvo::test::ref_decode_rnnt(ref, f.data(), T);
        } else {
            st = talvo::parakeet::decode_ctc(pm->decoder, f.data(), T, m.d_model, 1, out);
            want = talvo::test::ref_decode_ctc(ref, f.data(), T);
        }
        EXPECT_EQ(st, TALVO_STATUS_OK);
        // A non-empty reference rules out a pass in which both sides emit nothing.
        EXPECT_FALSE(want.empty());
        ASSERT_EQ(out.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(out[i].token, want[i].token) << i;
            EXPECT_EQ(out[i].frame, want[i].frame) << i;
            EXPECT_EQ(out[i].duration, want[i].duration) << i;
            EXPECT_NEAR(out[i].confidence, want[i].confidence, 1e-5) << i;
        }
        // Frees the model inside the loop, so each head kind loads and releases its own file.
        talvo_model_free(model);
    }
}

}  // namespace
