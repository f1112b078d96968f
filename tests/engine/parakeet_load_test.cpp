// parakeet model loading: heads, variant and capabilities, front-end settings,
// batch-norm folding, pointwise promotion, failures at every load step, the
// registry entry and sessions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/parakeet/model.h"
#include "arch/sortformer/sortformer.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"
#include "support/tiny_sortformer.h"

namespace talvo::parakeet {
namespace {

using test::GgufBuilder;
using test::LogCapture;
using test::TempDir;
using test::TinyParakeet;
using test::TinySortformer;
using test::TinyTensor;

// Writes the tiny model into dir under its own file name, so one TempDir can hold several models,
// then loads it with test::load_parakeet. A non-OK status is recorded without stopping the test.
// raw starts as nullptr, so a failed load that leaves it untouched returns an empty pointer, which
// callers catch with ASSERT_NE. The cast to ParakeetModel hands ownership of the loaded model to
// the returned pointer.
std::unique_ptr<ParakeetModel> load_ok(const TinyParakeet& m, const TempDir& dir,
                                       const std::string& file = "m.gguf") {
    talvo_model* raw = nullptr;
    const talvo_status st = test::load_parakeet(m.write(dir.file(file)), &raw);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    return std::unique_ptr<ParakeetModel>(static_cast<ParakeetModel*>(raw));
}

// Copies a tensor's data out of its backend buffer by reading as many floats as the tensor has
// elements, so the result is only meaningful for F32 tensors.
std::vector<float> values_of(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// The name lookup must return this descriptor, whose load and init_context point at this
// namespace's functions. The hooks for run-parameter validation, diarization, language id and
// voice activity stay null.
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

// Each head kind, tdt, rnnt and ctc, must load with the same default variant and capability
// values, and the decoder's head kind must follow hparams.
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

    // An explicit stt.variant string replaces the default variant.
    TinyParakeet named;
    named.edit_keys = [](GgufBuilder& b) { b.str("stt.variant", "rnnt-1.1b"); };
    EXPECT_EQ(load_ok(named, dir, "named.gguf")->variant, "rnnt-1.1b");
    // An empty stt.variant is treated like an absent key, so the default variant is kept.
    TinyParakeet empty;
    empty.edit_keys = [](GgufBuilder& b) { b.str("stt.variant", ""); };
    EXPECT_EQ(load_ok(empty, dir, "empty.gguf")->variant, "tdt-0.6b-v2");
}

TEST(ParakeetLoad, QuantisedAndHalfMatrices) {
    TempDir dir;
    // d_model 32 and d_ff 64 are multiples of the 32-element Q8_0 block. Both the encoder's
    // feed-forward matrix and the joint matrix must keep their storage type after load.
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

// One streaming case: a name used for the trace and the file name, a setup that edits a default
// TinyParakeet, and the expected streaming flag.
struct StreamingCase {
    const char* name;
    std::function<void(TinyParakeet&)> setup;
    uint8_t streaming;
};

// Streaming is off for regular attention and on for chunked_limited with left 70 and right 13.
// With att_right left at its default it stays off unless the boolean key forces it.
// chunked_limited_with_rc with chunk lists turns it on.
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
             // att_right keeps TinyParakeet's default, which by the expectation below does not
             // enable streaming.
             m.style = "chunked_limited";
             m.att_left = 70;
         },
         0},
        {"chunked_right_unlimited_forced",
         [](TinyParakeet& m) {
             m.style = "chunked_limited";
             m.att_left = 70;
             // A boolean stt.capability.streaming key overrides the flag derived from the
             // attention settings.
             m.edit_keys = [](GgufBuilder& b) { b.boolean("stt.capability.streaming", true); };
         },
         1},
        {"with_rc",
         [](TinyParakeet& m) {
             // This style takes lists of left, chunk and right sizes instead of att_left and
             // att_right.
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

// Only normalize and pre_emphasis are changed. Everything else comes from TinyParakeet's defaults.
// f_max 8000 is half the 16000 Hz sample rate. The config carries no filterbank or window weights,
// and ceil_frames is off.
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

// The loader folds each batch-norm into scale = gamma / sqrt(var + 1e-5) and shift = fma(-mean,
// scale, beta). Example: gamma 2 and var 3 give s ≈ 1.1547, then mean 1 and beta 0.5 give b ≈
// -0.6547. The bitwise comparison means the loader must use the same epsilon, a single-precision
// sqrt and a fused multiply-add.
TEST(ParakeetLoad, BatchNormFoldIsBitExact) {
    TempDir dir;
    TinyParakeet m;
    m.n_layers = 2;
    // The reference values are taken from the tensor list that write() puts into the file.
    const std::vector<TinyTensor> list = m.tensors();
    auto model = load_ok(m, dir);
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->bn_buffer, nullptr);
    // The last backend is treated as the CPU one. The folded tensors' buffer must be of a type it
    // supports.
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
            // memcmp compares the bit patterns, so a -0.0 against 0.0 or a one-ulp rounding
            // difference fails too.
            EXPECT_EQ(std::memcmp(&scale[c], &s, sizeof s), 0) << c;
            EXPECT_EQ(std::memcmp(&shift[c], &b, sizeof b), 0) << c;
        }
    }

    // A layer-norm conv has nothing to fold: there is no batch-norm context, and bn_scale stays
    // null.
    TinyParakeet ln;
    ln.conv_norm = "layer_norm";
    auto ln_model = load_ok(ln, dir, "ln.gguf");
    ASSERT_NE(ln_model, nullptr);
    EXPECT_EQ(ln_model->bn_ctx, nullptr);
    EXPECT_EQ(ln_model->weights.layers[0].bn_scale, nullptr);
}

// With F16 conv weights on the CPU backend, only the two pointwise weights are converted to F32 in
// a separate context. Their values must equal test::effective_values of the stored tensor.
TEST(ParakeetLoad, PointwisePromotion) {
    TempDir dir;
    TinyParakeet m;
    m.conv_type = GGML_TYPE_F16;
    const std::vector<TinyTensor> list = m.tensors();
    auto model = load_ok(m, dir);
    ASSERT_NE(model, nullptr);
    // ASSERT so that the promotion checks never run against a non-CPU backend.
    ASSERT_EQ(model->backends.kind, DEVICE_KIND_CPU);
    const LayerTensors& l = model->weights.layers[0];
    EXPECT_NE(model->pw_ctx, nullptr);
    EXPECT_EQ(l.pw1_w->type, GGML_TYPE_F32);
    EXPECT_EQ(l.pw2_w->type, GGML_TYPE_F32);
    EXPECT_EQ(l.dw_w->type, GGML_TYPE_F16);  // only pointwise weights are promoted
    EXPECT_EQ(values_of(l.pw1_w), test::effective_values(test::find_tensor(
                                      list, "enc.blocks.0.conv.pointwise1.weight")));

    // An all-F32 model needs no promotion, so neither the promotion context nor its buffer is
    // created.
    TinyParakeet f32;
    auto plain = load_ok(f32, dir, "f32.gguf");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->pw_ctx, nullptr);
    EXPECT_EQ(plain->pw_buffer, nullptr);
}

// An embedded diarizer loads into the same core a standalone load of the same
// weights gives, with its own front end and the diarization feature.
TEST(ParakeetLoad, EmbeddedDiarizer) {
    // The diarizer is shared because every row below embeds the same TinySortformer. It is first
    // loaded standalone to serve as the reference.
    TempDir dir;
    auto diar = std::make_shared<TinySortformer>();
    diar->n_layers = 2;
    diar->max_speakers = 4;
    talvo_model* raw = nullptr;
    ASSERT_EQ(test::load_sortformer(diar->write(dir.file("alone.gguf")), &raw), TALVO_STATUS_OK);
    // alone_model owns the standalone model, which keeps the alone reference valid for the whole
    // test.
    std::unique_ptr<talvo_model> alone_model(raw);
    const sortformer::SortformerCore& alone =
        static_cast<const sortformer::SortformerModel*>(raw)->core;

    struct Row {
        const char* name;
        std::optional<std::string> prefix;
        std::string expected;
    };
    // With no prefix the embedded tensors are looked up under "sortformer.". A custom prefix is
    // used exactly as given.
    for (const Row& row : {Row{"default", std::nullopt, "sortformer."},
                           Row{"custom", std::string("diar2."), "diar2."}}) {
        SCOPED_TRACE(row.name);
        TinyParakeet m;
        m.diarizer = diar;
        m.diarizer_prefix = row.prefix;
        auto model = load_ok(m, dir, std::string(row.name) + ".gguf");
        ASSERT_NE(model, nullptr);
        ASSERT_NE(model->diarizer, nullptr);
        EXPECT_NE(model->capabilities.features & TALVO_FEATURE_DIARIZATION, 0u);
        const sortformer::SortformerCore& core = *model->diarizer;
        const sortformer::SortformerHparams &a = core.hparams, &b = alone.hparams;
        // Compares eleven int32_t-sized fields laid out from max_speakers onward in one byte
        // comparison. Adding or reordering fields there changes what it covers.
        EXPECT_EQ(std::memcmp(&a.max_speakers, &b.max_speakers, sizeof(int32_t) * 11), 0);
        EXPECT_EQ(a.enc_conv_norm_type, b.enc_conv_norm_type);
        EXPECT_EQ(a.tf_n_layers, b.tf_n_layers);
        EXPECT_EQ(a.tf_d_model, b.tf_d_model);
        EXPECT_EQ(a.tf_n_heads, b.tf_n_heads);
        EXPECT_EQ(a.tf_d_ff, b.tf_d_ff);
        EXPECT_EQ(a.tf_activation, b.tf_activation);
        EXPECT_EQ(a.tf_pre_ln, b.tf_pre_ln);
        EXPECT_EQ(a.num_mels, b.num_mels);
        EXPECT_EQ(a.sample_rate, b.sample_rate);
        EXPECT_EQ(a.n_fft, b.n_fft);
        EXPECT_EQ(a.win_length, b.win_length);
        EXPECT_EQ(a.hop_length, b.hop_length);
        EXPECT_EQ(a.normalize, b.normalize);
        EXPECT_EQ(a.pre_emphasis, b.pre_emphasis);
        EXPECT_EQ(a.stream_chunk_len, b.stream_chunk_len);
        EXPECT_EQ(a.stream_spkcache_len, b.stream_spkcache_len);
        EXPECT_EQ(a.stream_fifo_len, b.stream_fifo_len);
        EXPECT_EQ(a.stream_spkcache_update_period, b.stream_spkcache_update_period);
        EXPECT_EQ(core.encoder.d_model, alone.encoder.d_model);
        EXPECT_EQ(core.encoder.subsampling_factor, 8);
        // The bound tensor's name shows that the prefix from the row was applied.
        EXPECT_EQ(std::string(core.weights.pre_conv0_w->name),
                  row.expected + "enc.pre_encode.conv.0.weight");
        EXPECT_EQ(values_of(core.head.single_spk_head_w), values_of(alone.head.single_spk_head_w));
        ASSERT_EQ(core.weights.layers.size(), 2u);
        ASSERT_NE(model->diar_buffer, nullptr);
        for (size_t il = 0; il < 2; ++il) {
            const auto& x = core.weights.layers[il];
            const auto& y = alone.weights.layers[il];
            ASSERT_NE(x.bn_scale, nullptr);
            // The embedded diarizer's folded batch-norm lives in diar_buffer and must match the
            // standalone fold bit for bit.
            EXPECT_EQ(x.bn_scale->buffer, model->diar_buffer);
            const std::vector<float> xs = values_of(x.bn_scale), ys = values_of(y.bn_scale);
            const std::vector<float> xb = values_of(x.bn_shift), yb = values_of(y.bn_shift);
            ASSERT_EQ(xs.size(), ys.size());
            EXPECT_EQ(std::memcmp(xs.data(), ys.data(), xs.size() * sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(xb.data(), yb.data(), xb.size() * sizeof(float)), 0);
        }
        // The diarizer's front end: the core's with the diarizer's settings.
        ASSERT_NE(model->diar_frontend, nullptr);
        // The reference front end is built from the diarizer's own expected config. Window,
        // filterbank and computed features must all match it.
        const MelFrontend expected(test::expected_frontend_config(*diar));
        EXPECT_EQ(model->diar_frontend->analysis_window, expected.analysis_window);
        EXPECT_EQ(model->diar_frontend->filterbank, expected.filterbank);
        EXPECT_FLOAT_EQ(model->diar_frontend->config.f_max, 8000.0f);
        // 3300 samples of a 0.3-amplitude sine whose frequency rises with i, so every frame sees
        // different content.
        std::vector<float> pcm(3300);
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.01f * i * i);
        std::vector<float> x, y;
        int32_t xm = 0, xf = 0, ym = 0, yf = 0;
        ASSERT_EQ(model->diar_frontend->compute(pcm.data(), pcm.size(), x, xm, xf, 1), 0);
        ASSERT_EQ(expected.compute(pcm.data(), pcm.size(), y, ym, yf, 1), 0);
        EXPECT_EQ(xf, 21);  // ceil(3300 / 160)
        EXPECT_EQ(xf, yf);
        EXPECT_EQ(x, y);
    }
    // Without a diarizer, none of it.
    auto plain = load_ok(TinyParakeet{}, dir, "plain.gguf");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->diarizer, nullptr);
    EXPECT_EQ(plain->diar_frontend, nullptr);
    EXPECT_EQ(plain->capabilities.features & TALVO_FEATURE_DIARIZATION, 0u);
}

// One failing load: the setup that breaks it, the expected status, and a text that must appear in
// the captured log.
struct FailCase {
    const char* name;
    std::function<void(TinyParakeet&)> setup;
    talvo_status status;
    const char* message;  // empty: only the status is checked
};

// Each case breaks a single load step, a key's type, a key, a tensor or the embedded diarizer. The
// load must fail with the expected status and leave the out pointer null.
TEST(ParakeetLoad, FailuresLeaveNoModel) {
    const std::vector<FailCase> cases = {
        {"capability_type",
         [](TinyParakeet& m) {
             // The streaming capability stored as u32 instead of bool is a load error, not a
             // silent conversion.
             m.edit_keys = [](GgufBuilder& b) { b.u32("stt.capability.streaming", 1); };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR, ""},
        {"tokenizer",
         [](TinyParakeet& m) {
             // Without the token list the tokenizer cannot be built.
             m.edit_keys = [](GgufBuilder& b) { b.remove("tokenizer.ggml.tokens"); };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR, ""},
        {"hparams", [](TinyParakeet& m) { m.normalize = "global"; }, TALVO_STATUS_GGUF_LOAD_ERROR,
         "unsupported frontend normalize"},
        {"tensor", [](TinyParakeet& m) { m.edit_tensors = [](auto& l) { l.pop_back(); }; },
         TALVO_STATUS_GGUF_LOAD_ERROR, "parakeet: missing tensor \"joint.out.bias\""},
        {"diarizer_without_keys",
         [](TinyParakeet& m) {
             // Setting the embedded flag without writing any sortformer keys fails on the first
             // sortformer key the loader reads.
             m.edit_keys = [](GgufBuilder& b) {
                 b.boolean("stt.parakeet.diarizer.embedded", true);
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR, "sortformer: missing KV stt.sortformer.max_speakers"},
        {"diarizer_frame_hop",
         [](TinyParakeet& m) {
             m.diarizer = std::make_shared<TinySortformer>();
             // The diarizer's keys are written, but frame_hop alone is removed afterwards.
             m.edit_keys = [](GgufBuilder& b) { b.remove("stt.sortformer.frame_hop"); };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR, "sortformer: missing KV stt.sortformer.frame_hop"},
        {"diarizer_tensor_missing",
         [](TinyParakeet& m) {
             auto d = std::make_shared<TinySortformer>();
             d->edit_tensors = [](std::vector<TinyTensor>& l) {
                 // After erase the later indices shift, so the loop stops at the first match.
                 for (size_t i = 0; i < l.size(); ++i) {
                     if (l[i].name == "sortformer.enc.blocks.0.conv.bn.running_var") {
                         l.erase(l.begin() + static_cast<std::ptrdiff_t>(i));
                         break;
                     }
                 }
             };
             m.diarizer = d;
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "sortformer: missing conformer tensor sortformer.enc.blocks.0.conv.bn.running_var"},
        {"diarizer_tensor_shape",
         [](TinyParakeet& m) {
             auto d = std::make_shared<TinySortformer>();
             d->edit_tensors = [](std::vector<TinyTensor>& l) {
                 for (TinyTensor& t : l) {
                     if (t.name == "sortformer.diar.single_spk_head.weight") {
                         // Widens the second dimension by one and zero-pads the values, so the
                         // tensor is consistent in itself but has the wrong shape for the loader.
                         // Only its name is required in the log.
                         t.shape = {t.shape[0], t.shape[1] + 1};
                         t.values.resize(static_cast<size_t>(t.shape[0] * t.shape[1]), 0.0f);
                     }
                 }
             };
             m.diarizer = d;
         },
         TALVO_STATUS_GGUF_LOAD_ERROR, "sortformer.diar.single_spk_head.weight"},
        {"diarizer_flag_type",
         [](TinyParakeet& m) {
             // The flag stored as u32 instead of bool is rejected as a wrong type.
             m.edit_keys = [](GgufBuilder& b) { b.u32("stt.parakeet.diarizer.embedded", 1); };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "parakeet: optional KV \"stt.parakeet.diarizer.embedded\" has wrong type"},
        {"diarizer_prefix_type",
         [](TinyParakeet& m) {
             // The prefix type is only checked once the flag is true, so both keys are written.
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
        // A fresh capture per case keeps each case's log apart for contains and dump.
        LogCapture log;
        talvo_model* model = nullptr;
        const talvo_status st = test::load_parakeet(path, &model);
        EXPECT_EQ(st, c.status) << log.dump();
        EXPECT_EQ(model, nullptr);
        // An empty message means only the status and the null model are checked.
        if (c.message[0] != '\0') {
            EXPECT_TRUE(log.contains(c.message)) << log.dump();
        }
        // model is expected to be null, and deleting a null pointer does nothing. If a case
        // wrongly loads, this still frees the model.
        delete model;
    }
}

// A header that asks for a huge front end is refused at once, before any
// table is built; a band count within the ceiling must still agree with the
// bound pre-encode weight.
TEST(ParakeetLoad, FrontEndSizesAreCheckedBeforeBuilding) {
    // 1048576 and 1u << 28 lie above the ceilings of 1024 and 16384 and are refused with a range
    // error. 1000 passes the range check but disagrees with the pre-encode weight's shape.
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
        // The error must be logged at error level. The absence of "invalid front-end settings"
        // shows the refusal came before any front end was built.
        EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << log.dump();
        EXPECT_FALSE(log.contains("invalid front-end settings")) << log.dump();
    }
}

TEST(ParakeetLoad, TruncatedDataAndBadBackend) {
    TempDir dir;
    TinyParakeet m;
    // The file is written once and used by both parts of the test.
    const std::string path = m.write(dir.file("m.gguf"));
    {
        talvo_model* model = nullptr;
        talvo_model_load_params p{};
        p.struct_size = sizeof p;
        // memcpy writes the int32 value 9 into p.backend whatever the field's declared type. Only
        // a non-OK status is required.
        int32_t bad = 9;
        std::memcpy(&p.backend, &bad, sizeof bad);
        LogCapture log;
        EXPECT_NE(test::load_parakeet(path, &model, &p), TALVO_STATUS_OK);
        EXPECT_EQ(model, nullptr);
    }
    // Cutting the last 64 bytes off a copy leaves the header readable but the data short, which
    // must give GGUF_LOAD_ERROR.
    const std::string cut = dir.file("cut.gguf");
    std::filesystem::copy_file(path, cut);
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 64);
    talvo_model* model = nullptr;
    LogCapture log;
    EXPECT_EQ(test::load_parakeet(cut, &model), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(model, nullptr);
}

// A null context, or a valid context with a null second argument, returns INVALID_ARGUMENT and
// leaves model null.
TEST(ParakeetLoad, NullArguments) {
    talvo_model* model = nullptr;
    EXPECT_EQ(load(nullptr, nullptr, &model), TALVO_STATUS_INVALID_ARGUMENT);
    LoadContext ctx;
    EXPECT_EQ(load(&ctx, nullptr, &model), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(model, nullptr);
}

// A new session records its model, thread count and kv_type. It starts with no encoder output,
// empty buffers, and -1 in last_token and both markers.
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

    // Fills the per-run state so that after_run can be seen to reset it.
    s->scratch.frames = {1.0f};
    s->scratch.marker_a = 4;
    // Any tensor of the model will do here, since only the pointer being reset to null is checked.
    s->enc_out = model->weights.pre_out_b;
    s->after_run();
    EXPECT_EQ(s->enc_out, nullptr);
    EXPECT_TRUE(s->scratch.frames.empty());
    EXPECT_EQ(s->scratch.marker_a, -1);

    // A bare talvo_model that is not a ParakeetModel is refused, and no session is created.
    talvo_model other;
    talvo_session* none = nullptr;
    EXPECT_EQ(init_context(&other, &p, &none), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace talvo::parakeet
