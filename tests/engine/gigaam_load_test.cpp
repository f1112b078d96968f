// gigaam model loading: the refusal table (the loader's messages and the mended
// malformed-file refusals), host decoder copies, front-end settings,
// capabilities and sessions.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/gigaam/model.h"
#include "support/gguf_builder.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_gigaam.h"
#include "support/tiny_parakeet.h"

namespace talvo::gigaam {
namespace {

using test::GgufBuilder;
using test::LogCapture;
using test::TempDir;
using test::TinyGigaam;
using test::TinyTensor;

// Deleter so ModelPtr frees models through the C API's talvo_model_free.
struct ModelFree {
    void operator()(talvo_model* m) const { talvo_model_free(m); }
};
using ModelPtr = std::unique_ptr<talvo_model, ModelFree>;

// Writes the tiny model to m.gguf in `dir` and loads it. On failure the expectation is recorded
// and the returned pointer holds whatever `raw` was left as, so callers check it against null
// before use.
ModelPtr load_ok(const TinyGigaam& m, const TempDir& dir) {
    talvo_model* raw = nullptr;
    EXPECT_EQ(test::load_gigaam(m.write(dir.file("m.gguf")), &raw), TALVO_STATUS_OK);
    return ModelPtr(raw);
}

// Unchecked downcast, valid only for models produced by the gigaam loader.
const GigaamModel& as_gigaam(const ModelPtr& m) { return static_cast<const GigaamModel&>(*m); }

// Each helper returns an edit for TinyGigaam::edit_keys. Key and value are captured by copy
// because the closure runs later, when the file is written.
std::function<void(GgufBuilder&)> set_str(const std::string& key, const std::string& v) {
    return [=](GgufBuilder& b) { b.str(key, v); };
}
std::function<void(GgufBuilder&)> set_u32(const std::string& key, uint32_t v) {
    return [=](GgufBuilder& b) { b.u32(key, v); };
}
std::function<void(GgufBuilder&)> drop(const std::string& key) {
    return [=](GgufBuilder& b) { b.remove(key); };
}

// One refusal: an edit applied to a default TinyGigaam, the status the loader must return, and a
// fragment its error log must contain.
struct Case {
    const char* what;
    std::function<void(TinyGigaam&)> edit;
    talvo_status status;
    const char* message;  // nullptr: no message checked
};

// The default tiny model has d_model 8, n_fft 400, win_length 400, num_mels 8, 6 joint classes and
// 6 CTC classes, as the expected messages show. Each case changes exactly one thing away from
// those values.
TEST(GigaamLoad, RefusalTable) {
    const std::vector<Case> cases = {
        {"upper-case head",
         [](TinyGigaam& m) { m.edit_keys = set_str("stt.gigaam.head_kind", "CTC"); },
         TALVO_STATUS_GGUF_LOAD_ERROR, "gigaam: unsupported stt.gigaam.head_kind=CTC"},
        {"rnn-t head",
         [](TinyGigaam& m) { m.edit_keys = set_str("stt.gigaam.head_kind", "rnn-t"); },
         TALVO_STATUS_GGUF_LOAD_ERROR, "gigaam: unsupported stt.gigaam.head_kind=rnn-t"},
        {"zero heads",
         [](TinyGigaam& m) { m.edit_keys = set_u32("stt.gigaam.encoder.n_heads", 0); },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "gigaam: invariant d_model % n_heads != 0 (d_model=8, n_heads=0)"},
        {"d_model 768 with 7 heads",
         [](TinyGigaam& m) {
             // Both keys are overridden because 768 % 7 = 5. The zero-heads case above shows that
             // the same check also catches n_heads = 0.
             m.edit_keys = [](GgufBuilder& b) {
                 b.u32("stt.gigaam.encoder.d_model", 768);
                 b.u32("stt.gigaam.encoder.n_heads", 7);
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "gigaam: invariant d_model % n_heads != 0 (d_model=768, n_heads=7)"},
        {"attention model",
         [](TinyGigaam& m) {
             m.edit_keys = set_str("stt.gigaam.encoder.self_attention_model", "rel_pos");
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
        {"conv norm",
         [](TinyGigaam& m) {
             m.edit_keys = set_str("stt.gigaam.encoder.conv_norm_type", "batch_norm");
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
        {"ctc width",
         [](TinyGigaam& m) {
             // The CTC head is chosen so its feat_in is checked: 16 against the encoder width of
             // 8.
             m.head = "ctc";
             m.edit_keys = set_u32("stt.gigaam.head.feat_in", 16);
         },
         TALVO_STATUS_GGUF_LOAD_ERROR, "gigaam: ctc head.feat_in (16) != encoder.d_model (8)"},
        {"predictor vocab",
         [](TinyGigaam& m) { m.edit_keys = set_u32("stt.gigaam.predictor.vocab", 7); },
         TALVO_STATUS_GGUF_LOAD_ERROR, "gigaam: pred_vocab (7) != joint_n_classes (6)"},
        {"center mistyped", [](TinyGigaam& m) { m.edit_keys = set_u32("stt.frontend.center", 1); },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "gigaam: optional KV \"stt.frontend.center\" has wrong type"},
        {"log_clamp_max missing",
         [](TinyGigaam& m) { m.edit_keys = drop("stt.frontend.log_clamp_max"); },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "gigaam: required KV \"stt.frontend.log_clamp_max\" missing or wrong type"},
        {"hop 0", [](TinyGigaam& m) { m.edit_keys = set_u32("stt.frontend.hop_length", 0); },
         TALVO_STATUS_GGUF_LOAD_ERROR, "gigaam: stt.frontend.hop_length must be at least 1"},
        {"n_fft 0", [](TinyGigaam& m) { m.edit_keys = set_u32("stt.frontend.n_fft", 0); },
         TALVO_STATUS_GGUF_LOAD_ERROR, "gigaam: stt.frontend.n_fft must be at least 1"},
        {"window longer than n_fft",
         [](TinyGigaam& m) { m.edit_keys = set_u32("stt.frontend.win_length", 401); },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "gigaam: stt.frontend.win_length (401) exceeds stt.frontend.n_fft (400)"},
        {"num_mels 0",
         [](TinyGigaam& m) {
             // feat_in is zeroed too, so that it still equals num_mels. The num_mels lower bound
             // is then the check that must report.
             m.edit_keys = [](GgufBuilder& b) {
                 b.u32("stt.frontend.num_mels", 0);
                 b.u32("stt.gigaam.encoder.feat_in", 0);
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR, "gigaam: stt.frontend.num_mels must be at least 1"},
        {"feat_in differs from num_mels",
         [](TinyGigaam& m) { m.edit_keys = set_u32("stt.gigaam.encoder.feat_in", 9); },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "gigaam: stt.gigaam.encoder.feat_in (9) != stt.frontend.num_mels (8)"},
        {"even conv kernel", [](TinyGigaam& m) { m.conv_kernel = 4; }, TALVO_STATUS_GGUF_LOAD_ERROR,
         "gigaam: stt.gigaam.encoder.conv_kernel = 4 must be odd"},
        {"even subsampling kernel", [](TinyGigaam& m) { m.subs_kernel = 2; },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "gigaam: stt.gigaam.encoder.subs_kernel_size = 2 must be odd"},
        {"no predictor layer", [](TinyGigaam& m) { m.pred_layers = 0; },
         TALVO_STATUS_GGUF_LOAD_ERROR, "gigaam: stt.gigaam.predictor.n_layers must be at least 1"},
        {"no encoder layer", [](TinyGigaam& m) { m.n_layers = 0; }, TALVO_STATUS_GGUF_LOAD_ERROR,
         "gigaam: stt.gigaam.encoder.n_layers must be at least 1"},
        {"huge layer count",
         [](TinyGigaam& m) { m.edit_keys = set_u32("stt.gigaam.encoder.n_layers", 4000000000u); },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "gigaam: \"stt.gigaam.encoder.n_layers\" = 4000000000 is out of range"},
        {"quantised CTC weight",
         [](TinyGigaam& m) {
             // A width of 32 lets each weight row of 32 values fill whole Q8_0 blocks of 32. Two
             // heads keep 32 % n_heads at 0. Only the message prefix naming the tensor is checked.
             m.head = "ctc";
             m.d_model = 32;
             m.n_heads = 2;
             m.edit_tensors = [](std::vector<TinyTensor>& list) {
                 for (TinyTensor& t : list) {
                     if (t.name == "head.ctc.weight") {
                         t.type = GGML_TYPE_Q8_0;
                         t.shape = {32, 6};
                     }
                 }
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR, "gigaam: tensor \"head.ctc.weight\""},
        {"missing tensor",
         [](TinyGigaam& m) {
             // Drops a single named tensor, so the loader's lookup of it fails.
             m.edit_tensors = [](std::vector<TinyTensor>& list) {
                 for (size_t i = 0; i < list.size(); ++i) {
                     if (list[i].name == "enc.blocks.0.conv.ln.bias") list.erase(list.begin() + i);
                 }
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR, "gigaam: missing tensor \"enc.blocks.0.conv.ln.bias\""},
    };
    // Each case gets a fresh directory and model, and the log capture is installed before loading,
    // so only this case's messages are searched.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TinyGigaam m;
        c.edit(m);
        LogCapture log;
        talvo_model* raw = nullptr;
        EXPECT_EQ(test::load_gigaam(m.write(dir.file("m.gguf")), &raw), c.status);
        // A refused load must leave the output pointer null.
        EXPECT_EQ(raw, nullptr);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << log.dump();
        }
    }
}

// Every variant must load. Afterwards, only the hyperparameters of the head in use are filled in.
TEST(GigaamLoad, AcceptedVariants) {
    const std::vector<std::pair<const char*, std::function<void(TinyGigaam&)>>> cases = {
        {"ctc without predictor keys", [](TinyGigaam& m) { m.head = "ctc"; }},
        {"rnnt without head keys", [](TinyGigaam&) {}},
        {"768 / 16 heads",
         [](TinyGigaam& m) {
             // 768 / 16 gives 48 per head. The small d_ff and a single layer keep the file small.
             m.d_model = 768;
             m.n_heads = 16;
             m.d_ff = 8;
             m.n_layers = 1;
         }},
        {"center absent", [](TinyGigaam& m) { m.edit_keys = drop("stt.frontend.center"); }},
        {"center boolean",
         [](TinyGigaam& m) {
             // A boolean center key is accepted. The refusal table shows that a u32 one is
             // refused.
             m.edit_keys = [](GgufBuilder& b) { b.boolean("stt.frontend.center", true); };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        TempDir dir;
        TinyGigaam m;
        c.second(m);
        ModelPtr model = load_ok(m, dir);
        ASSERT_NE(model, nullptr);
        const GigaamHparams& hp = as_gigaam(model).hparams;
        // The other head's keys are never read.
        if (m.head == "ctc") {
            // The predictor keys are zero for a CTC model, and the CTC width is zero for a
            // transducer model, because they are never read.
            EXPECT_EQ(hp.pred_hidden, 0);
            EXPECT_EQ(hp.head_classes, 6);
        } else {
            EXPECT_EQ(hp.head_feat_in, 0);
            EXPECT_EQ(hp.joint_classes, 6);
        }
    }
}

TEST(GigaamLoad, CapabilitiesAndVariant) {
    TempDir dir;
    TinyGigaam m;
    ModelPtr model = load_ok(m, dir);
    ASSERT_NE(model, nullptr);
    // Capabilities of the default tiny model. The timestamp kind 4 also appears in the run tests
    // through talvo_returned_timestamp_kind.
    const talvo_capabilities& caps = model->capabilities;
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, 4);
    EXPECT_EQ(caps.features, 0x08u);
    EXPECT_EQ(caps.max_audio_ms, 25000);
    EXPECT_EQ(caps.translate, 0);
    EXPECT_EQ(model->variant, "gigaam-v3-e2e-rnnt");
    EXPECT_EQ(model->roles, static_cast<uint32_t>(TALVO_ROLE_ASR));

    TinyGigaam t;
    // The translate flag and the variant string come from the file's own keys, overriding the
    // values above.
    t.edit_keys = [](GgufBuilder& b) {
        b.boolean("stt.capability.translate", true);
        b.str("stt.variant", "gigaam-v3-ctc");
    };
    TempDir dir2;
    talvo_model* raw = nullptr;
    ASSERT_EQ(test::load_gigaam(t.write(dir2.file("t.gguf")), &raw), TALVO_STATUS_OK);
    ModelPtr translated(raw);
    EXPECT_EQ(translated->capabilities.translate, 1);
    EXPECT_EQ(translated->variant, "gigaam-v3-ctc");
}

TEST(GigaamLoad, InitContextRefusesOtherFamilies) {
    TempDir dir;
    // A parakeet model loads through its own loader. gigaam's init_context must then refuse it and
    // leave the session pointer null.
    test::TinyParakeet p;
    p.head = "ctc";
    talvo_model* raw = nullptr;
    ASSERT_EQ(test::load_parakeet(p.write(dir.file("p.gguf")), &raw), TALVO_STATUS_OK);
    ModelPtr other(raw);
    talvo_session* s = nullptr;
    EXPECT_EQ(init_context(other.get(), nullptr, &s), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
}

// Element (r, c) of a row-major host list is element (c, r) of the tensor's
// [ne0, ne1] layout: rows are the tensor's outer dimension.
TEST(GigaamLoad, HostCopiesAreRowMajor) {
    TempDir dir;
    TinyGigaam m;
    // Expected values come from the generator's tensor list, captured before loading.
    const std::vector<TinyTensor> list = m.tensors();
    ModelPtr model = load_ok(m, dir);
    ASSERT_NE(model, nullptr);
    const HostDecoderWeights& h = as_gigaam(model).host;
    struct Check {
        const char* tensor;
        const std::vector<float>* host;
        int64_t rows, cols;
    };
    // Sizes in the default tiny model: 6, 4, 6 and 8. The LSTM matrices have 4 * 4 = 16 rows.
    const int64_t V = 6, H = 4, J = 6, D = 8;
    const std::vector<Check> checks = {
        {"pred.embed.weight", &h.embed, V, H},        {"pred.lstm.0.Wx", &h.lstm[0].wx, 4 * H, H},
        {"pred.lstm.0.Wh", &h.lstm[0].wh, 4 * H, H},  {"joint.enc.weight", &h.joint_enc_w, J, D},
        {"joint.pred.weight", &h.joint_pred_w, J, H}, {"joint.out.weight", &h.joint_out_w, V, J},
    };
    for (const Check& c : checks) {
        SCOPED_TRACE(c.tensor);
        const TinyTensor& t = test::find_tensor(list, c.tensor);
        ASSERT_EQ(c.host->size(), static_cast<size_t>(c.rows * c.cols));
        // Checks the last row at column 1. With shape[0] as the row width, both sides use the same
        // flat index. For the embedding this is (6 - 1) * 4 + 1 = 21.
        const int64_t r = c.rows - 1, col = 1;
        EXPECT_EQ((*c.host)[static_cast<size_t>(r * c.cols + col)],
                  t.values[static_cast<size_t>(r * t.shape[0] + col)]);
    }
    // A transducer model gets no CTC host copies.
    EXPECT_TRUE(h.ctc_w.empty());
    EXPECT_TRUE(h.ctc_b.empty());

    // The reverse case: a CTC model keeps only the CTC weights and bias on the host.
    TinyGigaam c;
    c.head = "ctc";
    TempDir dir2;
    const std::vector<TinyTensor> clist = c.tensors();
    talvo_model* raw = nullptr;
    ASSERT_EQ(test::load_gigaam(c.write(dir2.file("c.gguf")), &raw), TALVO_STATUS_OK);
    ModelPtr ctc(raw);
    const HostDecoderWeights& hc = as_gigaam(ctc).host;
    EXPECT_TRUE(hc.embed.empty());
    EXPECT_TRUE(hc.lstm.empty());
    EXPECT_TRUE(hc.joint_out_w.empty());
    ASSERT_EQ(hc.ctc_w.size(), static_cast<size_t>(V * D));
    // Row 4, column 3 of the 6 x 8 CTC weight, at flat index 4 * 8 + 3 = 35 in both.
    EXPECT_EQ(hc.ctc_w[static_cast<size_t>(4 * D + 3)],
              test::find_tensor(clist, "head.ctc.weight").values[static_cast<size_t>(4 * D + 3)]);
    EXPECT_EQ(hc.ctc_b, test::find_tensor(clist, "head.ctc.bias").values);
}

TEST(GigaamLoad, QuantisedJointIsWidenedLikeGgml) {
    TempDir dir;
    TinyGigaam m;
    // A joint width of 32 gives whole Q8_0 blocks for the quantised joint matrices.
    m.joint_hidden = 32;
    m.matrix_type = GGML_TYPE_Q8_0;
    const std::vector<TinyTensor> list = m.tensors();
    ModelPtr model = load_ok(m, dir);
    ASSERT_NE(model, nullptr);
    const TinyTensor& t = test::find_tensor(list, "joint.out.weight");
    ASSERT_EQ(t.type, GGML_TYPE_Q8_0);
    // The host copy must equal the generator's values quantised to Q8_0 and expanded back,
    // exactly. It is not compared with the original floats.
    EXPECT_EQ(as_gigaam(model).host.joint_out_w, test::round_trip(GGML_TYPE_Q8_0, t.values));
}

TEST(GigaamLoad, LogMelConfigFromTheFile) {
    TempDir dir;
    TinyGigaam m;
    // With n_fft 512 the spectrum has 512 / 2 + 1 = 257 bins. The window stays at 400 samples.
    m.n_fft = 512;
    const std::vector<TinyTensor> list = m.tensors();
    ModelPtr model = load_ok(m, dir);
    ASSERT_NE(model, nullptr);
    const LogMelConfig& c = as_gigaam(model).frontend;
    EXPECT_EQ(c.n_bins, 257);
    EXPECT_EQ(c.n_mels, 8);
    EXPECT_EQ(c.n_fft, 512);
    EXPECT_EQ(c.win_length, 400);
    EXPECT_EQ(c.hop_length, 160);
    // Window and filterbank must be copied from the file's tensors unchanged.
    EXPECT_EQ(c.window, test::find_tensor(list, "frontend.window").values);
    EXPECT_EQ(c.filterbank, test::find_tensor(list, "frontend.mel_filterbank").values);
}

}  // namespace
}  // namespace talvo::gigaam
