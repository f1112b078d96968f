/*
 * Loads tiny GGUF models through the public loader and checks what the loader accepts and refuses.
 * For good files it checks the parsed variant, capabilities, hyperparameters and per-block folded
 * batch norm, including that a model with no blocks has no batch-norm context. A table of edits
 * breaks one key or tensor at a time; each edited file must fail with status 4 and a null model,
 * and most must log a level-3 message. Other tests cover accepted boundary values and the way
 * read_hparams sorts and range-checks the subsample list.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_ecapa.h"
#include "support/tiny_granite.h"

namespace {

namespace g5 = talvo::granite5_ctc;
using talvo::test::GgufBuilder;
using talvo::test::LogCapture;
using talvo::test::TempDir;
using talvo::test::TinyGranite5Ctc;
using talvo::test::TinyTensor;

// Prefix shared by every encoder hyperparameter key.
const std::string kEnc = "stt.granite5_ctc.encoder.";

// Writes the model into a temporary directory local to this call and loads it on the CPU backend.
talvo_status load(const TinyGranite5Ctc& m, talvo_model** out) {
    TempDir dir;
    talvo_model_load_params p;
    talvo_model_load_params_init(&p);
    p.backend = TALVO_BACKEND_CPU;
    return talvo_model_load_file(m.write(dir.file("m.gguf")).c_str(), &p, out);
}

TEST(Granite5CtcLoad, TinyModelLoads) {
    TinyGranite5Ctc t;
    talvo_model* raw = nullptr;
    ASSERT_EQ(load(t, &raw), TALVO_STATUS_OK);
    talvo::test::ModelPtr model(raw);
    // Casts to the concrete model type to read fields the public API does not expose.
    const auto* m = static_cast<const g5::Granite5CtcModel*>(raw);
    EXPECT_EQ(m->variant, "granite-speech-5.0-470m-turboctc");
    EXPECT_EQ(m->capabilities.sample_rate, 16000);
    EXPECT_EQ(m->capabilities.timestamps, 0);
    EXPECT_EQ(m->capabilities.translate, 0);
    EXPECT_EQ(m->hparams.subsample_layers, std::vector<int32_t>{1});
    EXPECT_TRUE(m->hparams.deltas);
    ASSERT_EQ(m->weights.layers.size(), 2u);
    // Each block carries a folded batch-norm scale after loading.
    EXPECT_NE(m->weights.layers[1].bn_scale, nullptr);
    EXPECT_NE(m->frontend, nullptr);
    EXPECT_NE(m->bn_ctx, nullptr);
}

// With no blocks there is no batch norm to fold, so no context is created for it.
TEST(Granite5CtcLoad, ZeroBlockModelLoadsWithoutBatchNorm) {
    TinyGranite5Ctc t;
    t.n_layers = 0;
    t.self_cond_layer = 0;
    t.subsample_layers.clear();
    talvo_model* raw = nullptr;
    ASSERT_EQ(load(t, &raw), TALVO_STATUS_OK);
    talvo::test::ModelPtr model(raw);
    EXPECT_EQ(static_cast<const g5::Granite5CtcModel*>(raw)->bn_ctx, nullptr);
}

struct Row {
    const char* what;
    std::function<void(TinyGranite5Ctc&)> edit;
    // Compared against the load status; 4 is the value the encoder test gets for
    // TALVO_STATUS_GGUF_LOAD_ERROR.
    int status;
    const char* message;  // substring of a level-3 line; empty: not checked
};

TEST(Granite5CtcLoad, RefusesMalformedFiles) {
    // key edits metadata through edit_keys, drop_tensor removes one tensor by name, and
    // change_tensor edits every tensor with the given name.
    auto key = [](std::function<void(GgufBuilder&)> f) {
        return [f](TinyGranite5Ctc& t) { t.edit_keys = f; };
    };
    auto drop_tensor = [](const std::string& name) {
        return [name](TinyGranite5Ctc& t) {
            t.edit_tensors = [name](std::vector<TinyTensor>& list) {
                std::erase_if(list, [&](const TinyTensor& x) { return x.name == name; });
            };
        };
    };
    auto change_tensor = [](const std::string& name, std::function<void(TinyTensor&)> f) {
        return [name, f](TinyGranite5Ctc& t) {
            t.edit_tensors = [name, f](std::vector<TinyTensor>& list) {
                for (TinyTensor& x : list) {
                    if (x.name == name) f(x);
                }
            };
        };
    };
    // Each row breaks one thing. The order of the checks matters when a file breaks two, since
    // only the first failure is reported.
    const Row rows[] = {
        {"normalize", key([](GgufBuilder& b) { b.str("stt.frontend.normalize", "per_feature"); }),
         4,
         "granite5_ctc: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {"window", key([](GgufBuilder& b) { b.str("stt.frontend.window", "hann"); }), 4,
         "granite5_ctc: unsupported frontend window \"hann\" (only \"hann_periodic\")"},
        {"mel_norm", key([](GgufBuilder& b) { b.str("stt.frontend.mel_norm", "slaney"); }), 4,
         "granite5_ctc: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {"stack_factor", key([](GgufBuilder& b) { b.u32("stt.frontend.stack_factor", 3); }), 4,
         "granite5_ctc: unsupported frontend stack_factor 3 (only 2)"},
        {"delta_win_length", key([](GgufBuilder& b) { b.u32("stt.frontend.delta_win_length", 5); }),
         4,
         "granite5_ctc: unsupported frontend delta_win_length 5 (only 3; the host delta kernel "
         "is the win_length=3 special case)"},
        {"deltas off, width of deltas",
         key([](GgufBuilder& b) { b.boolean("stt.frontend.deltas", false); }), 4,
         "granite5_ctc: frontend produces 8 features (4 mel x 1 delta x 2 stack) but "
         "encoder.input_dim is 16"},
        {"even kernel", key([](GgufBuilder& b) { b.u32(kEnc + "conv_kernel_size", 4); }), 4,
         "granite5_ctc: conv_kernel_size 4 is even; SAME padding requires an odd kernel"},
        {"context 0", key([](GgufBuilder& b) { b.u32(kEnc + "context_size", 0); }), 4,
         "granite5_ctc: context_size must be positive, got 0"},
        {"self_cond past the blocks",
         key([](GgufBuilder& b) { b.u32(kEnc + "self_cond_layer", 3); }), 4,
         "granite5_ctc: self_cond_layer 3 out of range [0, 2]"},
        {"two faults report the earlier", key([](GgufBuilder& b) {
             b.u32(kEnc + "conv_kernel_size", 4);
             b.str("stt.frontend.window", "hann");
         }),
         4, "unsupported frontend window"},
        {"subsample entry out of range", key([](GgufBuilder& b) {
             b.i32_array(kEnc + "subsample_layers", {0, 2});
         }),
         4, "granite5_ctc: subsample_layers entry 2 out of range [0, 2)"},
        {"subsample list of u32",
         key([](GgufBuilder& b) { b.u32_array(kEnc + "subsample_layers", {1}); }), 4,
         "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type"},
        {"missing key", key([](GgufBuilder& b) { b.remove("stt.frontend.type"); }), 4,
         "granite5_ctc: required KV \"stt.frontend.type\" missing or wrong type"},
        {"i32 where u32 is required", key([](GgufBuilder& b) { b.i32(kEnc + "hidden", 8); }), 4,
         "required KV \"stt.granite5_ctc.encoder.hidden\" missing or wrong type"},
        {"u32 above INT32_MAX", key([](GgufBuilder& b) { b.u32(kEnc + "n_layers", 0x80000000u); }),
         4, "granite5_ctc: \"stt.granite5_ctc.encoder.n_layers\" = 2147483648 is above 2147483647"},
        {"zero width", key([](GgufBuilder& b) { b.u32(kEnc + "intermediate", 0); }), 4,
         "granite5_ctc: encoder hparams must be positive"},
        {"context past the relative table",
         key([](GgufBuilder& b) { b.u32(kEnc + "context_size", 6); }), 4,
         "granite5_ctc: context_size (6) needs max_pos_emb >= 5 (got 4)"},
        {"hop 0", key([](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); }), 4,
         "granite5_ctc: invalid front-end settings"},
        {"window absent", drop_tensor("frontend.window"), 4, ""},
        {"window of win_length + 1",
         change_tensor("frontend.window",
                       [](TinyTensor& x) {
                           // 401 entries, one more than the 400 that the row's name implies for
                           // win_length.
                           x.shape = {401};
                           x.values.push_back(0.0f);
                       }),
         4, ""},
        {"filterbank F16",
         change_tensor("frontend.mel_filterbank", [](TinyTensor& x) { x.type = GGML_TYPE_F16; }), 4,
         ""},
        {"block tensor missing", drop_tensor("enc.blocks.1.conv.bn.running_var"), 4,
         "enc.blocks.1.conv.bn.running_var"},
    };
    // A rejected file must leave out null; the free only cleans up when a load wrongly succeeds.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TinyGranite5Ctc t;
        r.edit(t);
        LogCapture log;
        talvo_model* out = nullptr;
        EXPECT_EQ(load(t, &out), r.status);
        EXPECT_EQ(out, nullptr);
        if (out != nullptr) talvo_model_free(out);
        // Rows with an empty message check only the status.
        if (r.message[0] != '\0') {
            EXPECT_TRUE(log.contains(r.message, 3)) << log.dump();
        }
    }
}

// Edits the loader must still accept: self-conditioning after the last block, and deltas switched
// off.
TEST(Granite5CtcLoad, AcceptsBoundaryValues) {
    const std::function<void(TinyGranite5Ctc&)> edits[] = {
        [](TinyGranite5Ctc& t) { t.self_cond_layer = t.n_layers; },
        [](TinyGranite5Ctc& t) {
            t.deltas = false;  // input_dim follows: 2 x num_mels
        },
    };
    for (const auto& e : edits) {
        TinyGranite5Ctc t;
        e(t);
        talvo_model* raw = nullptr;
        EXPECT_EQ(load(t, &raw), TALVO_STATUS_OK);
        talvo_model_free(raw);
    }
}

// read_hparams sorts the subsample list and keeps duplicates; subsamples answers whether a block
// index is in it.
TEST(Granite5CtcLoad, SubsampleListIsSortedAndChecked) {
    TinyGranite5Ctc t;
    t.n_layers = 12;
    t.subsample_layers = {5, 2, 5};
    GgufBuilder b;
    t.keys(b);
    g5::Hparams hp;
    ASSERT_EQ(g5::read_hparams(b.context(), hp), TALVO_STATUS_OK);
    EXPECT_EQ(hp.subsample_layers, (std::vector<int32_t>{2, 5, 5}));
    EXPECT_TRUE(hp.subsamples(5));
    EXPECT_FALSE(hp.subsamples(3));

    LogCapture log;
    // Entries must lie below n_layers, so 12 is out of range for a 12-block model.
    b.i32_array(kEnc + "subsample_layers", {12});
    EXPECT_EQ(g5::read_hparams(b.context(), hp), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("granite5_ctc: subsample_layers entry 12 out of range [0, 12)", 3));
}

}  // namespace
