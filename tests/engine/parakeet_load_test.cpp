// parakeet model loading: heads, variant and capabilities, front-end settings,
// batch-norm folding, pointwise promotion, failures at every load step, the
// registry entry and sessions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/parakeet/model.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"

namespace talvo::parakeet {
namespace {

using test::GgufBuilder;
using test::LogCapture;
using test::TempDir;
using test::TinyParakeet;
using test::TinyTensor;

std::unique_ptr<ParakeetModel> load_ok(const TinyParakeet& m, const TempDir& dir,
                                       const std::string& file = "m.gguf") {
    talvo_model* raw = nullptr;
    const talvo_status st = test::load_parakeet(m.write(dir.file(file)), &raw);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    return std::unique_ptr<ParakeetModel>(static_cast<ParakeetModel*>(raw));
}

std::vector<float> values_of(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

TEST(ParakeetLoad, RegistryEntry) {
    EXPECT_EQ(find_arch_ops("parakeet"), &kArchDescriptor);
    EXPECT_STREQ(kArchDescriptor.name, "parakeet");
    EXPECT_EQ(kArchDescriptor.load, &load);
    EXPECT_EQ(kArchDescriptor.init_context, &init_context);
    EXPECT_EQ(kArchDescriptor.validate_run_params, nullptr);
    EXPECT_EQ(kArchDescriptor.diarize_ops, nullptr);
    EXPECT_EQ(kArchDescriptor.langid_ops, nullptr);
    EXPECT_EQ(kArchDescriptor.vad_ops, nullptr);
}

TEST(ParakeetLoad, HeadsVariantAndCapabilities) {
    TempDir dir;
    for (const char* head : {"tdt", "rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        TinyParakeet m;
        m.head = head;
        auto model = load_ok(m, dir, std::string(head) + ".gguf");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->descriptor, &kArchDescriptor);
        EXPECT_EQ(model->variant, "tdt-0.6b-v2");
        EXPECT_EQ(model->capabilities.sample_rate, 16000);
        EXPECT_EQ(model->capabilities.timestamps, 4);
        EXPECT_EQ(model->capabilities.translate, 0);
        EXPECT_EQ(model->capabilities.streaming, 0);
        EXPECT_EQ(model->capabilities.features & TALVO_FEATURE_DIARIZATION, 0u);
        EXPECT_EQ(model->tokenizer(), &model->tok);
        EXPECT_EQ(model->decoder.head_kind, model->hparams.head_kind);
        EXPECT_FALSE(model->backend_name.empty());
        ASSERT_FALSE(model->backends.backends.empty());
        EXPECT_NE(model->frontend, nullptr);
        EXPECT_GE(model->load_us, 0);
    }

    TinyParakeet named;
    named.edit_keys = [](GgufBuilder& b) { b.str("stt.variant", "rnnt-1.1b"); };
    EXPECT_EQ(load_ok(named, dir, "named.gguf")->variant, "rnnt-1.1b");
    TinyParakeet empty;
    empty.edit_keys = [](GgufBuilder& b) { b.str("stt.variant", ""); };
    EXPECT_EQ(load_ok(empty, dir, "empty.gguf")->variant, "tdt-0.6b-v2");
}

TEST(ParakeetLoad, QuantisedAndHalfMatrices) {
    TempDir dir;
    for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        TinyParakeet m;
        m.d_model = 32;
        m.d_ff = 64;
        m.matrix_type = type;
        auto model = load_ok(m, dir, std::string(ggml_type_name(type)) + ".gguf");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->weights.layers[0].ff1_w1->type, type);
        EXPECT_EQ(model->weights.joint_enc_w->type, type);
    }
}

struct StreamingCase {
    const char* name;
    std::function<void(TinyParakeet&)> setup;
    uint8_t streaming;
};

TEST(ParakeetLoad, StreamingCapability) {
    const std::vector<StreamingCase> cases = {
        {"regular", [](TinyParakeet&) {}, 0},
        {"chunked_70_13",
         [](TinyParakeet& m) {
             m.style = "chunked_limited";
             m.att_left = 70;
             m.att_right = 13;
         },
         1},
        {"chunked_right_unlimited",
         [](TinyParakeet& m) {
             m.style = "chunked_limited";
             m.att_left = 70;
         },
         0},
        {"chunked_right_unlimited_forced",
         [](TinyParakeet& m) {
             m.style = "chunked_limited";
             m.att_left = 70;
             m.edit_keys = [](GgufBuilder& b) { b.boolean("stt.capability.streaming", true); };
         },
         1},
        {"with_rc",
         [](TinyParakeet& m) {
             m.style = "chunked_limited_with_rc";
             m.chunk_left = {4};
             m.chunk_chunk = {1, 2};
             m.chunk_right = {1};
         },
         1},
    };
    TempDir dir;
    for (const StreamingCase& c : cases) {
        SCOPED_TRACE(c.name);
        TinyParakeet m;
        c.setup(m);
        auto model = load_ok(m, dir, std::string(c.name) + ".gguf");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->capabilities.streaming, c.streaming);
    }
}

TEST(ParakeetLoad, FrontEndSettings) {
    TempDir dir;
    TinyParakeet m;
    m.normalize = "none";
    m.pre_emphasis = 0.0f;
    auto model = load_ok(m, dir);
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->frontend, nullptr);
    const SpectrogramConfig& c = model->frontend->config;
    EXPECT_EQ(c.sample_rate, 16000);
    EXPECT_EQ(c.n_mels, 16);
    EXPECT_EQ(c.n_fft, 512);
    EXPECT_EQ(c.win_length, 400);
    EXPECT_EQ(c.hop_length, 160);
    EXPECT_EQ(c.pre_emphasis, 0.0f);
    EXPECT_EQ(c.f_min, 0.0f);
    EXPECT_EQ(c.f_max, 8000.0f);
    EXPECT_EQ(c.pad_mode, "constant");
    EXPECT_EQ(c.window, "hann_symmetric");
    EXPECT_EQ(c.normalize, "none");
    EXPECT_EQ(c.global_log_mel_max, 1.5f);
    EXPECT_TRUE(c.mel_filterbank.empty());
    EXPECT_TRUE(c.window_weights.empty());
    EXPECT_EQ(c.log_clamp_min, 0.0f);
    EXPECT_EQ(c.top_db, 0.0f);
    EXPECT_FALSE(c.ceil_frames);
}

TEST(ParakeetLoad, BatchNormFoldIsBitExact) {
    TempDir dir;
    TinyParakeet m;
    m.n_layers = 2;
    const std::vector<TinyTensor> list = m.tensors();
    auto model = load_ok(m, dir);
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->bn_buffer, nullptr);
    ggml_backend_t cpu = model->backends.backends.back();
    for (int il = 0; il < 2; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".conv.bn.";
        const auto& gamma = test::find_tensor(list, p + "weight").values;
        const auto& beta = test::find_tensor(list, p + "bias").values;
        const auto& mean = test::find_tensor(list, p + "running_mean").values;
        const auto& var = test::find_tensor(list, p + "running_var").values;
        const LayerTensors& l = model->weights.layers[static_cast<size_t>(il)];
        ASSERT_NE(l.bn_scale, nullptr);
        EXPECT_EQ(l.bn_scale->buffer, model->bn_buffer);
        EXPECT_TRUE(
            ggml_backend_supports_buft(cpu, ggml_backend_buffer_get_type(model->bn_buffer)));
        const std::vector<float> scale = values_of(l.bn_scale);
        const std::vector<float> shift = values_of(l.bn_shift);
        for (size_t c = 0; c < gamma.size(); ++c) {
            const float s = gamma[c] / std::sqrt(var[c] + 1e-5f);
            const float b = std::fmaf(-mean[c], s, beta[c]);
            EXPECT_EQ(std::memcmp(&scale[c], &s, sizeof s), 0) << c;
            EXPECT_EQ(std::memcmp(&shift[c], &b, sizeof b), 0) << c;
        }
    }

    TinyParakeet ln;
    ln.conv_norm = "layer_norm";
    auto ln_model = load_ok(ln, dir, "ln.gguf");
    ASSERT_NE(ln_model, nullptr);
    EXPECT_EQ(ln_model->bn_ctx, nullptr);
    EXPECT_EQ(ln_model->weights.layers[0].bn_scale, nullptr);
}

TEST(ParakeetLoad, PointwisePromotion) {
    TempDir dir;
    TinyParakeet m;
    m.conv_type = GGML_TYPE_F16;
    const std::vector<TinyTensor> list = m.tensors();
    auto model = load_ok(m, dir);
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->backends.kind, DEVICE_KIND_CPU);
    const LayerTensors& l = model->weights.layers[0];
    EXPECT_NE(model->pw_ctx, nullptr);
    EXPECT_EQ(l.pw1_w->type, GGML_TYPE_F32);
    EXPECT_EQ(l.pw2_w->type, GGML_TYPE_F32);
    EXPECT_EQ(l.dw_w->type, GGML_TYPE_F16);  // only pointwise weights are promoted
    EXPECT_EQ(values_of(l.pw1_w), test::effective_values(test::find_tensor(
                                      list, "enc.blocks.0.conv.pointwise1.weight")));

    TinyParakeet f32;
    auto plain = load_ok(f32, dir, "f32.gguf");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->pw_ctx, nullptr);
    EXPECT_EQ(plain->pw_buffer, nullptr);
}

struct FailCase {
    const char* name;
    std::function<void(TinyParakeet&)> setup;
    talvo_status status;
    const char* message;  // empty: only the status is checked
};

TEST(ParakeetLoad, FailuresLeaveNoModel) {
    const std::vector<FailCase> cases = {
        {"capability_type",
         [](TinyParakeet& m) {
             m.edit_keys = [](GgufBuilder& b) { b.u32("stt.capability.streaming", 1); };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR, ""},
        {"tokenizer",
         [](TinyParakeet& m) {
             m.edit_keys = [](GgufBuilder& b) { b.remove("tokenizer.ggml.tokens"); };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR, ""},
        {"hparams", [](TinyParakeet& m) { m.normalize = "global"; }, TALVO_STATUS_GGUF_LOAD_ERROR,
         "unsupported frontend normalize"},
        {"tensor", [](TinyParakeet& m) { m.edit_tensors = [](auto& l) { l.pop_back(); }; },
         TALVO_STATUS_GGUF_LOAD_ERROR, "parakeet: missing tensor \"joint.out.bias\""},
        {"diarizer_embedded",
         [](TinyParakeet& m) {
             m.edit_keys = [](GgufBuilder& b) {
                 b.boolean("stt.parakeet.diarizer.embedded", true);
             };
         },
         TALVO_STATUS_NOT_IMPLEMENTED,
         "parakeet: embedded diarizer (tensor prefix \"sortformer.\") is not supported in this "
         "build"},
        {"diarizer_flag_type",
         [](TinyParakeet& m) {
             m.edit_keys = [](GgufBuilder& b) { b.u32("stt.parakeet.diarizer.embedded", 1); };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "parakeet: optional KV \"stt.parakeet.diarizer.embedded\" has wrong type"},
        {"diarizer_prefix_type",
         [](TinyParakeet& m) {
             m.edit_keys = [](GgufBuilder& b) {
                 b.boolean("stt.parakeet.diarizer.embedded", true);
                 b.u32("stt.parakeet.diarizer.tensor_prefix", 7);
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "parakeet: optional KV \"stt.parakeet.diarizer.tensor_prefix\" has wrong type"},
    };
    TempDir dir;
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        TinyParakeet m;
        c.setup(m);
        const std::string path = m.write(dir.file(std::string(c.name) + ".gguf"));
        LogCapture log;
        talvo_model* model = nullptr;
        const talvo_status st = test::load_parakeet(path, &model);
        EXPECT_EQ(st, c.status) << log.dump();
        EXPECT_EQ(model, nullptr);
        if (c.message[0] != '\0') {
            EXPECT_TRUE(log.contains(c.message)) << log.dump();
        }
        delete model;
    }
}

// A header that asks for a huge front end is refused at once, before any
// table is built; a band count within the ceiling must still agree with the
// bound pre-encode weight.
TEST(ParakeetLoad, FrontEndSizesAreCheckedBeforeBuilding) {
    const struct {
        const char* name;
        std::function<void(GgufBuilder&)> keys;
        const char* message;
    } cases[] = {
        {"num_mels", [](GgufBuilder& b) { b.u32("stt.frontend.num_mels", 1048576); },
         "parakeet: stt.frontend.num_mels = 1048576 is out of range [1, 1024]"},
        {"n_fft", [](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 1u << 28); },
         "parakeet: stt.frontend.n_fft = 268435456 is out of range [1, 16384]"},
        {"num_mels_vs_tensor", [](GgufBuilder& b) { b.u32("stt.frontend.num_mels", 1000); },
         "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TinyParakeet m;
        m.edit_keys = c.keys;
        const std::string path = m.write(dir.file(std::string(c.name) + ".gguf"));
        LogCapture log;
        talvo_model* model = nullptr;
        EXPECT_EQ(test::load_parakeet(path, &model), TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << log.dump();
        EXPECT_FALSE(log.contains("invalid front-end settings")) << log.dump();
    }
}

TEST(ParakeetLoad, TruncatedDataAndBadBackend) {
    TempDir dir;
    TinyParakeet m;
    const std::string path = m.write(dir.file("m.gguf"));
    {
        talvo_model* model = nullptr;
        talvo_model_load_params p{};
        p.struct_size = sizeof p;
        int32_t bad = 9;
        std::memcpy(&p.backend, &bad, sizeof bad);
        LogCapture log;
        EXPECT_NE(test::load_parakeet(path, &model, &p), TALVO_STATUS_OK);
        EXPECT_EQ(model, nullptr);
    }
    const std::string cut = dir.file("cut.gguf");
    std::filesystem::copy_file(path, cut);
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 64);
    talvo_model* model = nullptr;
    LogCapture log;
    EXPECT_EQ(test::load_parakeet(cut, &model), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(model, nullptr);
}

TEST(ParakeetLoad, NullArguments) {
    talvo_model* model = nullptr;
    EXPECT_EQ(load(nullptr, nullptr, &model), TALVO_STATUS_INVALID_ARGUMENT);
    LoadContext ctx;
    EXPECT_EQ(load(&ctx, nullptr, &model), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(model, nullptr);
}

TEST(ParakeetSessions, InitContext) {
    TempDir dir;
    TinyParakeet m;
    auto model = load_ok(m, dir);
    ASSERT_NE(model, nullptr);
    talvo_session_params p{};
    p.struct_size = sizeof p;
    p.n_threads = 3;
    p.kv_type = 2;
    talvo_session* raw = nullptr;
    ASSERT_EQ(init_context(model.get(), &p, &raw), TALVO_STATUS_OK);
    std::unique_ptr<ParakeetSession> s(static_cast<ParakeetSession*>(raw));
    EXPECT_EQ(s->model, model.get());
    EXPECT_EQ(s->n_threads, 3);
    EXPECT_EQ(s->kv_type, 2);
    EXPECT_EQ(s->enc_out, nullptr);
    EXPECT_TRUE(s->mel.empty());
    EXPECT_TRUE(s->decoded.empty());
    EXPECT_EQ(s->streaming.last_token, -1);
    EXPECT_EQ(s->scratch.marker_a, -1);
    EXPECT_EQ(s->scratch.marker_b, -1);

    s->scratch.frames = {1.0f};
    s->scratch.marker_a = 4;
    s->enc_out = model->weights.pre_out_b;
    s->after_run();
    EXPECT_EQ(s->enc_out, nullptr);
    EXPECT_TRUE(s->scratch.frames.empty());
    EXPECT_EQ(s->scratch.marker_a, -1);

    talvo_model other;
    talvo_session* none = nullptr;
    EXPECT_EQ(init_context(&other, &p, &none), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace talvo::parakeet
