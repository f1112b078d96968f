// sortformer model loading: keys and their refusals, tensor binding (also
// under a prefix, as a parakeet file embeds it), batch-norm fusion and the
// registry entry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/sortformer/sortformer.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "graph/compute.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_sortformer.h"

namespace {

using talvo::test::GgufBuilder;
using talvo::test::LogCapture;
using talvo::test::TempDir;
using talvo::test::TinySortformer;
using talvo::test::TinyTensor;
namespace sf = talvo::sortformer;

struct ModelFree {
    void operator()(talvo_model* m) const { talvo_model_free(m); }
};
using ModelPtr = std::unique_ptr<talvo_model, ModelFree>;

// Loads through the test helper and hands ownership to a ModelPtr; the caller reads the status
// from st. On refusal the pointer is null, and a null unique_ptr never calls talvo_model_free.
ModelPtr load(const std::string& path, talvo_status& st) {
    talvo_model* m = nullptr;
    st = talvo::test::load_sortformer(path, &m);
    return ModelPtr(m);
}

// Downcasts the public handle to the sortformer model. The caller must pass a model that was
// loaded as a sortformer, because static_cast does no check.
const sf::SortformerModel& as_sf(const talvo_model* m) {
    return *static_cast<const sf::SortformerModel*>(m);
}

// Copies a backend tensor's contents to host memory as floats, one per element. The tensor must
// therefore be F32; FusedBatchNormValues checks this for bn_scale.
std::vector<float> values(const ggml_tensor* t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return out;
}

TEST(SortformerLoad, TinyModelLoads) {
    TempDir dir;
    TinySortformer fx;
    // Asks for the periodic window in the file. The check further down expects "hann_symmetric"
    // regardless, which shows that the loader overrides this key.
    fx.window = "hann_periodic";  // the diarizer always uses the symmetric window
    talvo_status st = TALVO_STATUS_OK;
    ModelPtr model = load(fx.write(dir.file("m.gguf")), st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    EXPECT_EQ(model->roles, static_cast<uint32_t>(TALVO_ROLE_DIARIZE));
    // Only requires that this capability bit is set; the other bits are not checked.
    EXPECT_NE(model->capabilities.features & 0x08u, 0u);
    EXPECT_EQ(model->variant, "diar_streaming_sortformer_4spk-v2.1");
    EXPECT_FALSE(model->backend_name.empty());

    const sf::SortformerModel& m = as_sf(model.get());
    const sf::SortformerHparams& hp = m.core.hparams;
    EXPECT_EQ(hp.max_speakers, 2);
    EXPECT_EQ(hp.frame_hop, 1280);
    EXPECT_EQ(hp.tf_d_model, 8);
    EXPECT_EQ(hp.tf_activation, "relu");
    EXPECT_FALSE(hp.tf_pre_ln);
    EXPECT_EQ(hp.stream_spkcache_len, 12);
    EXPECT_FLOAT_EQ(hp.pre_emphasis, 0.97f);

    // The encoder geometry: the listed fields filled, the others as constructed.
    talvo::parakeet::Hparams want;
    want.n_layers = 1;
    want.d_model = 16;
    want.n_heads = 2;
    want.d_ff = 32;
    want.conv_kernel = 3;
    want.subsampling_factor = 8;
    want.subsampling_channels = 4;
    want.pos_emb_max_len = 5000;
    want.use_bias = true;
    want.xscaling = true;
    want.num_mels = 16;
    want.sample_rate = 16000;
    want.n_fft = 512;
    want.win_length = 400;
    want.hop_length = 160;
    want.normalize = "per_feature";
    want.dither = 0.0f;
    want.pre_emphasis = 0.97f;
    // The fields set in want are compared one by one. The context, norm, window, head and symbol
    // fields are compared with a default-constructed Hparams or with literal defaults, so any new
    // key the loader starts reading shows up here.
    const talvo::parakeet::Hparams& g = m.core.encoder;
    EXPECT_EQ(g.n_layers, want.n_layers);
    EXPECT_EQ(g.d_model, want.d_model);
    EXPECT_EQ(g.n_heads, want.n_heads);
    EXPECT_EQ(g.d_ff, want.d_ff);
    EXPECT_EQ(g.conv_kernel, want.conv_kernel);
    EXPECT_EQ(g.subsampling_factor, want.subsampling_factor);
    EXPECT_EQ(g.subsampling_channels, want.subsampling_channels);
    EXPECT_EQ(g.pos_emb_max_len, want.pos_emb_max_len);
    EXPECT_TRUE(g.use_bias);
    EXPECT_TRUE(g.xscaling);
    EXPECT_EQ(g.att_context_left, -1);
    EXPECT_EQ(g.att_context_right, -1);
    EXPECT_EQ(g.att_context_style, talvo::parakeet::ATT_REGULAR);
    EXPECT_EQ(g.conv_context_left, -1);
    EXPECT_EQ(g.conv_context_right, -1);
    EXPECT_EQ(g.conv_norm_type, talvo::parakeet::CONV_NORM_BATCH);
    EXPECT_EQ(g.num_mels, 16);
    EXPECT_EQ(g.normalize, "per_feature");
    // The encoder Hparams keeps its default window even though the file has one; the window the
    // front end uses is checked separately below.
    EXPECT_EQ(g.window, want.window);  // not filled
    EXPECT_EQ(g.head_kind, want.head_kind);
    EXPECT_EQ(g.max_symbols, want.max_symbols);

    // Tensors bound, batch norm fused into every layer.
    ASSERT_EQ(m.core.weights.layers.size(), 1u);
    // Batch-norm fusion must leave a scale and a shift tensor on each conformer layer, alongside
    // the bound biases such as ff2_b2.
    EXPECT_NE(m.core.weights.layers[0].bn_scale, nullptr);
    EXPECT_NE(m.core.weights.layers[0].bn_shift, nullptr);
    EXPECT_NE(m.core.weights.layers[0].ff2_b2, nullptr);
    EXPECT_NE(m.core.weights.pre_out_b, nullptr);
    ASSERT_EQ(m.core.head.blocks.size(), 1u);
    EXPECT_NE(m.core.head.blocks[0].ff_out_b, nullptr);
    EXPECT_NE(m.core.head.spk_head_b, nullptr);
    // No tensor is bound to ctc_w for a diarizer, so it stays null.
    EXPECT_EQ(m.core.weights.ctc_w, nullptr);

    // The front end is the core's with the diarizer's fixed settings.
    ASSERT_TRUE(m.frontend_built);
    ASSERT_NE(m.frontend, nullptr);
    // Builds an independent front end from the config the fixture implies, as the reference for
    // both the settings and the output.
    const talvo::MelFrontend expected(talvo::test::expected_frontend_config(fx));
    const talvo::SpectrogramConfig& got = m.frontend->config;
    EXPECT_EQ(got.window, "hann_symmetric");
    EXPECT_EQ(got.pad_mode, "constant");
    EXPECT_TRUE(got.ceil_frames);
    EXPECT_FLOAT_EQ(got.f_max, 8000.0f);
    EXPECT_EQ(m.frontend->analysis_window, expected.analysis_window);
    EXPECT_EQ(m.frontend->filterbank, expected.filterbank);
    // The same 3200 random samples, seeded with 3, go through both front ends. The frame count and
    // every output value must match exactly, not just approximately.
    std::vector<float> pcm(3200);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    for (float& v : pcm) v = u(rng);
    std::vector<float> a, b;
    int32_t am = 0, af = 0, bm = 0, bf = 0;
    ASSERT_EQ(m.frontend->compute(pcm.data(), pcm.size(), a, am, af, 1), TALVO_STATUS_OK);
    ASSERT_EQ(expected.compute(pcm.data(), pcm.size(), b, bm, bf, 1), TALVO_STATUS_OK);
    // With ceil_frames on and a hop of 160, 3200 samples give 3200 / 160 = 20 frames. A
    // non-multiple of the hop would round up.
    EXPECT_EQ(af, 20);  // ceil(3200 / 160)
    EXPECT_EQ(af, bf);
    EXPECT_EQ(a, b);
}

TEST(SortformerLoad, RegistryServesTheDiarizationRoleOnly) {
    TempDir dir;
    TinySortformer fx;
    const std::string path = fx.write(dir.file("m.gguf"));
    talvo_model* raw = nullptr;
    // Goes through the generic registry with null params rather than the sortformer helper, so the
    // registered descriptor is what gets exercised.
    ASSERT_EQ(talvo_model_load_file(path.c_str(), nullptr, &raw), TALVO_STATUS_OK);
    ModelPtr model(raw);
    EXPECT_EQ(model->roles, static_cast<uint32_t>(TALVO_ROLE_DIARIZE));
    ASSERT_NE(model->descriptor, nullptr);
    ASSERT_NE(model->descriptor->diarize_ops, nullptr);
    EXPECT_EQ(model->descriptor->diarize_ops->max_speakers(model.get()), 2);
    // Without init_context the model cannot open a transcription session. talvo_session_init must
    // report ROLE_NOT_SERVED and leave the out pointer null.
    EXPECT_EQ(model->descriptor->init_context, nullptr);
    talvo_session* session = nullptr;
    EXPECT_EQ(talvo_session_init(model.get(), nullptr, &session), TALVO_STATUS_ROLE_NOT_SERVED);
    EXPECT_EQ(session, nullptr);
}

TEST(SortformerLoad, VariantFromTheFileWins) {
    TempDir dir;
    TinySortformer fx;
    // An stt.variant key in the file replaces the default variant name seen in TinyModelLoads.
    fx.edit_keys = [](GgufBuilder& b) { b.str("stt.variant", "tiny-diar"); };
    talvo_status st = TALVO_STATUS_OK;
    ModelPtr model = load(fx.write(dir.file("m.gguf")), st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    EXPECT_EQ(model->variant, "tiny-diar");
}

TEST(SortformerLoad, PreLnFalseLoads) {
    TempDir dir;
    TinySortformer fx;
    // pre_ln is optional; an explicit false is accepted just like an absent key.
    fx.edit_keys = [](GgufBuilder& b) { b.boolean("stt.sortformer.transformer.pre_ln", false); };
    talvo_status st = TALVO_STATUS_OK;
    ModelPtr model = load(fx.write(dir.file("m.gguf")), st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
}

// One refusal case. what labels the trace, edit mutates the fixture before it is written, and
// message is a substring that must appear in an error-level log line.
struct Refusal {
    const char* what;
    std::function<void(TinySortformer&)> edit;
    const char* message;
};

// Wraps a key edit into a fixture edit. It replaces, rather than chains, any edit_keys already
// set.
std::function<void(TinySortformer&)> keys(std::function<void(GgufBuilder&)> f) {
    return [f](TinySortformer& m) { m.edit_keys = f; };
}

// Removes the first tensor with this name from the list the fixture writes. If no tensor has that
// name the list is left unchanged.
std::function<void(TinySortformer&)> drop_tensor(const std::string& name) {
    return [name](TinySortformer& m) {
        m.edit_tensors = [name](std::vector<TinyTensor>& list) {
            for (size_t i = 0; i < list.size(); ++i) {
                if (list[i].name == name) {
                    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
                    return;
                }
            }
        };
    };
}

// Gives every tensor with this name a new shape and type. Its values are refilled with 0.5 to
// match the element count, e.g. {8, 4} gives 32 values.
std::function<void(TinySortformer&)> reshape_tensor(const std::string& name,
                                                    std::vector<int64_t> shape,
                                                    ggml_type type = GGML_TYPE_F32) {
    return [name, shape, type](TinySortformer& m) {
        m.edit_tensors = [name, shape, type](std::vector<TinyTensor>& list) {
            for (TinyTensor& t : list) {
                if (t.name != name) continue;
                t.shape = shape;
                t.type = type;
                int64_t n = 1;
                for (int64_t d : shape) n *= d;
                t.values.assign(static_cast<size_t>(n), 0.5f);
            }
        };
    };
}

// Every key the loader must refuse to load without. EveryRequiredKeyIsRequiredAndTyped removes
// each one, and then retypes each one, in turn.
const char* kKeys[] = {
    "stt.sortformer.max_speakers",
    "stt.sortformer.frame_hop",
    "stt.sortformer.encoder.n_layers",
    "stt.sortformer.encoder.d_model",
    "stt.sortformer.encoder.n_heads",
    "stt.sortformer.encoder.d_ff",
    "stt.sortformer.encoder.conv_kernel",
    "stt.sortformer.encoder.subsampling_factor",
    "stt.sortformer.encoder.subsampling_channels",
    "stt.sortformer.encoder.feat_in",
    "stt.sortformer.encoder.pos_emb_max_len",
    "stt.sortformer.encoder.conv_norm_type",
    "stt.sortformer.transformer.n_layers",
    "stt.sortformer.transformer.d_model",
    "stt.sortformer.transformer.n_heads",
    "stt.sortformer.transformer.d_ff",
    "stt.sortformer.transformer.activation",
    "stt.frontend.num_mels",
    "stt.frontend.sample_rate",
    "stt.frontend.n_fft",
    "stt.frontend.win_length",
    "stt.frontend.hop_length",
    "stt.frontend.window",
    "stt.frontend.normalize",
    "stt.frontend.dither",
    "stt.frontend.pre_emphasis",
    "stt.sortformer.stream.chunk_len",
    "stt.sortformer.stream.spkcache_len",
    "stt.sortformer.stream.fifo_len",
    "stt.sortformer.stream.spkcache_update_period",
};

// Writes the edited fixture and loads it. The load must fail with GGUF_LOAD_ERROR, return no model
// and log the expected text at error level. The log is captured only after the edit, so only
// load-time messages are searched.
void expect_refused(const Refusal& r) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    TinySortformer fx;
    r.edit(fx);
    LogCapture log;
    talvo_status st = TALVO_STATUS_OK;
    ModelPtr model = load(fx.write(dir.file("m.gguf")), st);
    EXPECT_EQ(st, TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains(r.message, TALVO_LOG_ERROR)) << log.dump();
}

TEST(SortformerLoad, EveryRequiredKeyIsRequiredAndTyped) {
    for (const char* key : kKeys) {
        // Copied into a std::string so the lambdas can capture it by value and outlive this loop
        // step.
        const std::string k = key;
        // A missing key wins over a missing tensor.
        expect_refused({key,
                        [k](TinySortformer& m) {
                            // Drops a tensor as well as the key. The key error must then be the
                            // one reported, which shows that hparams are validated before any
                            // tensor is bound.
                            m.edit_keys = [k](GgufBuilder& b) { b.remove(k); };
                            drop_tensor("diar.fc1.weight")(m);
                        },
                        ("sortformer: missing KV " + k).c_str()});
        // String-valued keys are rewritten as u32 1 and all others as the string "1", so every key
        // receives a value of the other kind.
        const bool is_string = k.find("window") != std::string::npos ||
                               k.find("normalize") != std::string::npos ||
                               k.find("conv_norm_type") != std::string::npos ||
                               k.find("activation") != std::string::npos;
        expect_refused({key, keys([k, is_string](GgufBuilder& b) {
                            if (is_string) {
                                b.u32(k, 1);
                            } else {
                                b.str(k, "1");
                            }
                        }),
                        ("sortformer: KV " + k + " has wrong type").c_str()});
    }
}

TEST(SortformerLoad, RefusalTable) {
    const std::string tf = "stt.sortformer.transformer.", enc = "stt.sortformer.encoder.";
    const Refusal rows[] = {
        {"pre_ln true", keys([tf](GgufBuilder& b) { b.boolean(tf + "pre_ln", true); }),
         "sortformer: pre_ln=true transformer not supported (post-LN only)"},
        {"pre_ln not bool", keys([tf](GgufBuilder& b) { b.u32(tf + "pre_ln", 0); }),
         "has wrong type"},
        {"T 192 H 5", keys([tf](GgufBuilder& b) {
             // 192 is not a multiple of 5, so the transformer head split is refused.
             b.u32(tf + "d_model", 192);
             b.u32(tf + "n_heads", 5);
         }),
         "sortformer: tf_d_model 192 not divisible by tf_n_heads 5"},
        {"H 0", keys([tf](GgufBuilder& b) { b.u32(tf + "n_heads", 0); }),
         "sortformer: tf_d_model 8 not divisible by tf_n_heads 0"},
        {"max_speakers 0", keys([](GgufBuilder& b) { b.u32("stt.sortformer.max_speakers", 0); }),
         "stt.sortformer.max_speakers = 0"},
        {"frame_hop 0", keys([](GgufBuilder& b) { b.u32("stt.sortformer.frame_hop", 0); }),
         "stt.sortformer.frame_hop = 0"},
        {"layers 0", keys([enc](GgufBuilder& b) { b.u32(enc + "n_layers", 0); }),
         "encoder.n_layers = 0"},
        {"d_model 0", keys([enc](GgufBuilder& b) { b.u32(enc + "d_model", 0); }),
         "encoder.d_model = 0"},
        {"heads 0", keys([enc](GgufBuilder& b) { b.u32(enc + "n_heads", 0); }),
         "encoder.n_heads = 0"},
        {"heads 3", keys([enc](GgufBuilder& b) { b.u32(enc + "n_heads", 3); }),
         "encoder d_model 16 not divisible by n_heads 3"},
        {"d_ff 0", keys([enc](GgufBuilder& b) { b.u32(enc + "d_ff", 0); }), "encoder.d_ff = 0"},
        {"kernel even", keys([enc](GgufBuilder& b) { b.u32(enc + "conv_kernel", 4); }),
         "conv_kernel 4 must be odd"},
        {"subsampling 4", keys([enc](GgufBuilder& b) { b.u32(enc + "subsampling_factor", 4); }),
         "subsampling_factor = 4"},
        {"channels 0", keys([enc](GgufBuilder& b) { b.u32(enc + "subsampling_channels", 0); }),
         "subsampling_channels = 0"},
        {"huge layer count", keys([tf](GgufBuilder& b) { b.u32(tf + "n_layers", 0xFFFFFFFFu); }),
         "transformer.n_layers = -1"},
        {"tf d_ff 0", keys([tf](GgufBuilder& b) { b.u32(tf + "d_ff", 0); }),
         "transformer.d_ff = 0"},
        {"hop 0", keys([](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); }),
         "stt.frontend.hop_length = 0"},
        {"win > fft", keys([](GgufBuilder& b) { b.u32("stt.frontend.win_length", 600); }),
         "stt.frontend.win_length = 600"},
        {"rate 0", keys([](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 0); }),
         "stt.frontend.sample_rate = 0"},
        {"mels 0", keys([](GgufBuilder& b) { b.u32("stt.frontend.num_mels", 0); }),
         "stt.frontend.num_mels = 0"},
        {"fft 0", keys([](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 0); }),
         "stt.frontend.n_fft = 0"},
        {"missing conformer tensor", drop_tensor("enc.blocks.0.conv.bn.running_var"),
         "sortformer: missing conformer tensor enc.blocks.0.conv.bn.running_var"},
        {"missing pre-encode tensor", drop_tensor("enc.pre_encode.conv.0.weight"),
         "sortformer: missing conformer tensor enc.pre_encode.conv.0.weight"},
        {"missing layer bias", drop_tensor("enc.blocks.0.ff2.linear2.bias"),
         "sortformer: missing conformer tensor enc.blocks.0.ff2.linear2.bias"},
        {"short batch-norm tensor", reshape_tensor("enc.blocks.0.conv.bn.running_mean", {8}),
         "enc.blocks.0.conv.bn.running_mean"},
        {"encoder norm of wrong type",
         reshape_tensor("enc.blocks.0.norm_ff1.weight", {16}, GGML_TYPE_F16),
         "enc.blocks.0.norm_ff1.weight"},
        {"encoder matrix of wrong shape",
         reshape_tensor("enc.blocks.0.attn.linear_q.weight", {16, 8}),
         "enc.blocks.0.attn.linear_q.weight"},
        {"spk_head absent", drop_tensor("diar.spk_head.weight"),
         "sortformer: missing tensor diar.spk_head.weight"},
        {"block tensor absent", drop_tensor("tf.blocks.0.ff.out.bias"),
         "sortformer: missing tensor tf.blocks.0.ff.out.bias"},
        {"head matrix wrong shape", reshape_tensor("diar.fc1.weight", {8, 4}),
         "sortformer: tensor diar.fc1.weight shape mismatch: have [8,4] want [8,8]"},
        {"head vector wrong shape", reshape_tensor("diar.fc1.bias", {6}),
         "sortformer: tensor diar.fc1.bias shape mismatch: have [6,1] want [8,-1]"},
        {"head vector as matrix", reshape_tensor("tf.blocks.0.norm_1.weight", {8, 2}),
         "sortformer: tensor tf.blocks.0.norm_1.weight shape mismatch: have [8,2] want [8,-1]"},
        {"head bias of wrong type", reshape_tensor("diar.single_spk_head.bias", {2}, GGML_TYPE_F16),
         "sortformer: tensor diar.single_spk_head.bias has unsupported type f16"},
    };
    // Each row runs in its own temp dir, with its own fixture and log capture, so the rows cannot
    // affect each other.
    for (const Refusal& r : rows) expect_refused(r);
}

// Opens a file's tensor metadata without data, as parakeet's loader holds it.
struct OpenedFile {
    // Filled by gguf_init_from_file in load_data; ctx then holds the tensor metadata and no data.
    gguf_context* gguf = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    // Frees in reverse order of creation: the buffer before the backend it came from, and the ggml
    // context before the gguf context.
    ~OpenedFile() {
        if (buffer != nullptr) ggml_backend_buffer_free(buffer);
        if (backend != nullptr) ggml_backend_free(backend);
        if (ctx != nullptr) ggml_free(ctx);
        if (gguf != nullptr) gguf_free(gguf);
    }
    // Reads every tensor's data into a CPU buffer.
    void load_data(const std::string& path) {
        gguf_init_params p{};
        // no_alloc makes gguf create only tensor descriptors. Their storage comes from the CPU
        // backend buffer allocated next.
        p.no_alloc = true;
        p.ctx = &ctx;
        gguf = gguf_init_from_file(path.c_str(), p);
        ASSERT_NE(gguf, nullptr);
        backend = ggml_backend_cpu_init();
        buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
        ASSERT_NE(buffer, nullptr);
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // Each tensor's bytes sit at the data section start plus that tensor's own offset. They
        // are read from the file and copied into its backend storage.
        const size_t base = gguf_get_data_offset(gguf);
        for (int64_t i = 0; i < gguf_get_n_tensors(gguf); ++i) {
            ggml_tensor* t = ggml_get_tensor(ctx, gguf_get_tensor_name(gguf, i));
            std::vector<uint8_t> bytes(ggml_nbytes(t));
            std::fseek(f, static_cast<long>(base + gguf_get_tensor_offset(gguf, i)), SEEK_SET);
            ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
            ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        }
        std::fclose(f);
    }
};

TEST(SortformerLoad, EmbeddedEqualsStandalone) {
    TempDir dir;
    TinySortformer fx;
    // Two layers, so that fusion and binding are compared for more than one layer.
    fx.n_layers = 2;
    talvo_status st = TALVO_STATUS_OK;
    ModelPtr model = load(fx.write(dir.file("alone.gguf")), st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    const sf::SortformerCore& alone = as_sf(model.get()).core;
    // Probabilities of a whole stream (several chunks, cache compressions)
    // through a core on its backends.
    std::vector<float> pcm(48000);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (float& v : pcm) v = noise(rng);
    std::vector<float> mel;
    int32_t B = 0, N = 0;
    ASSERT_EQ(as_sf(model.get()).frontend->compute(pcm.data(), pcm.size(), mel, B, N, 1),
              TALVO_STATUS_OK);
    // Runs the whole mel sequence through one stream_step with a fresh state and scheduler, and
    // returns the per-frame speaker probabilities. The scheduler is freed on each call.
    auto stream = [&](const sf::SortformerCore& core, const std::vector<ggml_backend_t>& backends) {
        ggml_backend_sched_t sched = nullptr;
        EXPECT_EQ(talvo::ensure_scheduler(sched, backends, sf::kGraphNodes, nullptr),
                  TALVO_STATUS_OK);
        sf::StreamState state;
        EXPECT_EQ(sf::stream_step(state, core, "CPU", sched, 1, sf::resolve_stream_config(core, 0),
                                  mel.data(), B, N, nullptr),
                  TALVO_STATUS_OK);
        // Asserts that cache compression actually happened, so the comparison covers that path
        // too.
        EXPECT_GE(state.compressions, 1);
        if (sched != nullptr) ggml_backend_sched_free(sched);
        return state.output;
    };
    const std::vector<float> alone_probs = stream(alone, as_sf(model.get()).backends.backends);
    // One probability per speaker for each subsampled frame. The 300 mel frames give ceil(300 / 8)
    // = 38 frames, times 2 speakers = 76 values.
    ASSERT_EQ(alone_probs.size(), static_cast<size_t>((N + 7) / 8) * 2);

    // The empty prefix makes the embedded names identical to the standalone ones. "sortformer."
    // checks that every lookup prepends the prefix.
    for (const std::string prefix : {"sortformer.", ""}) {
        SCOPED_TRACE(prefix);
        GgufBuilder b;
        b.str("general.architecture", "parakeet");
        b.str("stt.parakeet.diarizer.tensor_prefix", prefix);
        fx.add_to(b, prefix);
        const std::string path = b.write(dir.file("embedded.gguf"));
        OpenedFile file;
        file.load_data(path);
        // load_data may have stopped at a failed ASSERT; continuing would use null contexts.
        if (HasFatalFailure()) return;

        sf::SortformerCore core;
        // A fresh core starts at 4 speakers. The later comparison with the standalone core's 2
        // shows that load_embedded overwrote it.
        EXPECT_EQ(core.hparams.max_speakers, 4);
        ASSERT_EQ(sf::load_embedded(file.gguf, file.ctx, prefix.c_str(), core), TALVO_STATUS_OK);
        ggml_context* bn_ctx = nullptr;
        ggml_backend_buffer_t bn_buffer = nullptr;
        // The fused scale and shift tensors live in a context and buffer that the caller owns;
        // they are freed at the end of this loop step.
        ASSERT_EQ(sf::fuse_batch_norm(core, file.backend, &bn_ctx, &bn_buffer), TALVO_STATUS_OK);
        ASSERT_NE(bn_ctx, nullptr);
        ASSERT_NE(bn_buffer, nullptr);

        // Compares, in one memcmp, the 11 int32 fields laid out from max_speakers onward. The
        // remaining hparams are compared one at a time.
        EXPECT_EQ(std::memcmp(&core.hparams.max_speakers, &alone.hparams.max_speakers,
                              sizeof(int32_t) * 11),
                  0);
        EXPECT_EQ(core.hparams.tf_d_ff, alone.hparams.tf_d_ff);
        EXPECT_EQ(core.hparams.stream_spkcache_update_period,
                  alone.hparams.stream_spkcache_update_period);
        EXPECT_EQ(core.encoder.d_model, alone.encoder.d_model);
        EXPECT_EQ(core.encoder.use_bias, alone.encoder.use_bias);
        EXPECT_EQ(core.encoder.hop_length, alone.encoder.hop_length);
        EXPECT_EQ(core.encoder.pre_emphasis, alone.encoder.pre_emphasis);
        // The bound tensor keeps its full name from the file, which shows that it came from the
        // prefixed entry.
        EXPECT_EQ(std::string(core.weights.pre_conv0_w->name),
                  prefix + "enc.pre_encode.conv.0.weight");
        EXPECT_EQ(std::string(core.head.spk_head_b->name), prefix + "diar.spk_head.bias");
        ASSERT_EQ(core.weights.layers.size(), 2u);
        for (size_t il = 0; il < 2; ++il) {
            EXPECT_EQ(values(core.weights.layers[il].bn_scale),
                      values(alone.weights.layers[il].bn_scale));
            EXPECT_EQ(values(core.weights.layers[il].bn_shift),
                      values(alone.weights.layers[il].bn_shift));
        }
        // The embedded core runs on the file's CPU backend alone, yet its probabilities must equal
        // the standalone ones bit for bit.
        EXPECT_EQ(stream(core, {file.backend}), alone_probs);
        ggml_free(bn_ctx);
        ggml_backend_buffer_free(bn_buffer);
    }
}

TEST(SortformerLoad, EmbeddedRefusals) {
    TempDir dir;
    TinySortformer fx;
    GgufBuilder b;
    b.str("general.architecture", "parakeet");
    fx.add_to(b, "sortformer.");
    OpenedFile file;
    file.load_data(b.write(dir.file("embedded.gguf")));
    if (HasFatalFailure()) return;
    sf::SortformerCore core;
    // A null gguf or ggml context, or a null gguf for read_hparams, is refused as an invalid
    // argument before any lookup.
    EXPECT_EQ(sf::load_embedded(nullptr, file.ctx, "sortformer.", core),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sf::load_embedded(file.gguf, nullptr, "sortformer.", core),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sf::read_hparams(nullptr, core), TALVO_STATUS_INVALID_ARGUMENT);
    // A long prefix names no tensor: a missing tensor, never an overflow.
    LogCapture log;
    // A 300-character prefix must be joined onto the tensor names without truncation or overflow;
    // the lookup then simply finds nothing.
    const std::string long_prefix(300, 'p');
    EXPECT_EQ(sf::load_embedded(file.gguf, file.ctx, long_prefix.c_str(), core),
              TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("sortformer: missing conformer tensor ppp")) << log.dump();
    // The wrong prefix: the bare names are not there.
    EXPECT_EQ(sf::load_embedded(file.gguf, file.ctx, "", core), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("sortformer: missing conformer tensor enc.pre_encode.conv.0.weight"));
}

TEST(SortformerLoad, FusedBatchNormValues) {
    TempDir dir;
    TinySortformer fx;
    fx.n_layers = 2;
    // Overrides only layer 0's batch-norm tensors, leaving the other tensors with the fixture's
    // values. Here rfind at position 0 acts as a starts-with test.
    fx.fill = [](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        if (name.rfind("enc.blocks.0.conv.bn.", 0) != 0) return;
        // The weight and running_var become 1, and the bias and running_mean become 0. This makes
        // the fused scale 1/sqrt(1 + 1e-5) and the shift 0.
        const float value = name.find("weight") != std::string::npos        ? 1.0f
                            : name.find("running_var") != std::string::npos ? 1.0f
                                                                            : 0.0f;
        for (float& x : v) x = value;
    };
    talvo_status st = TALVO_STATUS_OK;
    ModelPtr model = load(fx.write(dir.file("m.gguf")), st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    const sf::SortformerModel& m = as_sf(model.get());
    const auto& l0 = m.core.weights.layers[0];
    // Exact equality is expected, so the loader must compute the scale in float with an epsilon of
    // 1e-5.
    for (float s : values(l0.bn_scale)) EXPECT_EQ(s, 1.0f / std::sqrt(1.00001f));
    for (float s : values(l0.bn_shift)) EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(l0.bn_scale->type, GGML_TYPE_F32);

    // Random statistics against a double-precision loop.
    const auto& l1 = m.core.weights.layers[1];
    // Reference statistics come from the fixture's tensor list, which has the same values as those
    // written to the file.
    const auto tensors = fx.tensors();
    const auto& g = talvo::test::find_tensor(tensors, "enc.blocks.1.conv.bn.weight").values;
    const auto& be = talvo::test::find_tensor(tensors, "enc.blocks.1.conv.bn.bias").values;
    const auto& mu = talvo::test::find_tensor(tensors, "enc.blocks.1.conv.bn.running_mean").values;
    const auto& var = talvo::test::find_tensor(tensors, "enc.blocks.1.conv.bn.running_var").values;
    const std::vector<float> scale = values(l1.bn_scale), shift = values(l1.bn_shift);
    ASSERT_EQ(scale.size(), 16u);
    for (size_t c = 0; c < 16; ++c) {
        // scale = gamma / sqrt(var + 1e-5), computed in double. The fused float values must agree
        // within 1e-6.
        const double s = g[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
        EXPECT_NEAR(scale[c], s, 1e-6);
        // shift = beta - mean * scale, the other half of folding the normalisation into a
        // per-channel affine map.
        EXPECT_NEAR(shift[c], be[c] - mu[c] * s, 1e-6);
    }
}

TEST(SortformerLoad, FuseWithoutLayersGivesNothing) {
    sf::SortformerCore core;
    // Non-null markers so the test can see that fusion over zero layers writes null to both
    // outputs rather than leaving them untouched.
    ggml_context* ctx = reinterpret_cast<ggml_context*>(&core);
    ggml_backend_buffer_t buffer = reinterpret_cast<ggml_backend_buffer_t>(&core);
    EXPECT_EQ(sf::fuse_batch_norm(core, nullptr, &ctx, &buffer), TALVO_STATUS_OK);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(buffer, nullptr);
}

}  // namespace
