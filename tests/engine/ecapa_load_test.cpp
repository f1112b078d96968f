// ecapa_tdnn model loading: hyper-parameter and label refusals, weight binding,
// Q8_0 widening and the im2col form of the first convolution's weight.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "parallel.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_ecapa.h"

namespace {

using talvo::test::GgufBuilder;
using talvo::test::LogCapture;
using talvo::test::TempDir;
using talvo::test::TinyEcapa;
using talvo::test::TinyEcapaOptions;
namespace ecapa = talvo::ecapa_tdnn;

// Valid only for models this arch loaded, which is all this file passes it.
const ecapa::Model& as_ecapa(const talvo_model* m) { return *static_cast<const ecapa::Model*>(m); }

// Copies ggml_nbytes bytes of the tensor's backend data into host memory for byte-wise comparison.
std::vector<uint8_t> tensor_bytes(const ggml_tensor* t) {
    std::vector<uint8_t> out(ggml_nbytes(t));
    ggml_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

// Loads the tiny fixture and checks the parsed hparams, front-end settings and label table against
// the fixture's values.
TEST(EcapaLoad, TinyModelLoadsWithLabelsAndHparams) {
    TempDir dir;
    GgufBuilder b;
    const TinyEcapa fx = talvo::test::add_tiny_ecapa(b);
    talvo_status st = TALVO_STATUS_OK;
    auto model = talvo::test::load_model_file(b.write(dir.file("m.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->roles, static_cast<uint32_t>(TALVO_ROLE_LANGID));
    EXPECT_EQ(model->variant, "lang-id-voxlingua107-ecapa");

    const ecapa::Model& m = as_ecapa(model.get());
    const ecapa::Hparams& hp = m.hparams;
    EXPECT_EQ(hp.sample_rate, 16000);
    EXPECT_EQ(hp.n_fft, 64);
    EXPECT_EQ(hp.num_mels, 8);
    EXPECT_EQ(hp.channels, (std::vector<int32_t>{32, 32, 32, 32, 96}));
    EXPECT_EQ(hp.kernel_sizes, (std::vector<int32_t>{5, 3, 3, 3, 1}));
    EXPECT_EQ(hp.dilations, (std::vector<int32_t>{1, 2, 3, 4, 1}));
    EXPECT_EQ(hp.n_labels, 3);
    EXPECT_FLOAT_EQ(hp.classifier_leaky_slope, 0.1f);
    ASSERT_NE(m.frontend, nullptr);
    EXPECT_EQ(m.frontend->config.window, "hamming_periodic");
    EXPECT_EQ(m.frontend->config.f_max, 8000.0f);
    EXPECT_EQ(m.frontend->config.pre_emphasis, 0.0f);
    EXPECT_EQ(m.frontend->config.global_log_mel_max, 1.5f);
    // The filterbank values must come through from the file unchanged.
    EXPECT_EQ(m.frontend->config.mel_filterbank, fx.v("frontend.mel_filterbank"));

    const talvo::ArchDescriptor* arch = talvo::find_arch_ops("ecapa_tdnn");
    ASSERT_NE(arch, nullptr);
    ASSERT_NE(arch->langid_ops, nullptr);
    const talvo::LabelTable* labels = arch->langid_ops->labels(model.get());
    ASSERT_NE(labels, nullptr);
    EXPECT_EQ(labels->codes, (std::vector<std::string>{"en", "de", "fr"}));
    EXPECT_EQ(labels->names, (std::vector<std::string>{"English", "German", "French"}));
    // The index maps alias codes as well as the codes themselves: "eng" is not one of the codes
    // yet resolves to 0.
    EXPECT_EQ(labels->index.at("eng"), 0);
    EXPECT_EQ(labels->index.at("fr"), 2);
}

// Without the aliases KV the load still succeeds and the index holds just the three codes;
// stt.variant replaces the variant string.
TEST(EcapaLoad, VariantAndOptionalAliases) {
    TempDir dir;
    GgufBuilder b;
    talvo::test::add_tiny_ecapa(b);
    b.remove("stt.langid.labels.aliases").str("stt.variant", "tiny-test");
    talvo_status st = TALVO_STATUS_OK;
    auto model = talvo::test::load_model_file(b.write(dir.file("m.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    EXPECT_EQ(model->variant, "tiny-test");
    EXPECT_EQ(as_ecapa(model.get()).labels.index.size(), 3u);
}

// One broken fixture: options change what add_tiny_ecapa builds, mutate then edits its KVs, and
// message must be logged at error level.
struct Refusal {
    const char* what;
    std::function<void(TinyEcapaOptions&)> options;
    std::function<void(GgufBuilder&)> mutate;
    std::string message;
};

void no_options(TinyEcapaOptions&) {}
void no_mutation(GgufBuilder&) {}

// Removes then re-adds the key so the row's value replaces the fixture's.
std::function<void(GgufBuilder&)> set_str(const char* key, const char* value) {
    return [=](GgufBuilder& b) { b.remove(key).str(key, value); };
}
std::function<void(GgufBuilder&)> set_u32(const char* key, uint32_t value) {
    return [=](GgufBuilder& b) { b.remove(key).u32(key, value); };
}
std::function<void(GgufBuilder&)> set_i32s(const char* key, std::vector<int32_t> values) {
    return [=](GgufBuilder& b) { b.remove(key).i32_array(key, values); };
}

// Each row must make the load fail with TALVO_STATUS_GGUF_LOAD_ERROR and no model, logging its
// exact message. Worked numbers in the rows: MFA channels must be 3 x 32 = 96, 12 channels are not
// divisible by the scale 8, and the filterbank needs 8 mels x (64 / 2 + 1) = 264 values.
TEST(EcapaLoad, RefusesEachBrokenRuleWithItsMessage) {
    const std::string front_ok =
        "window=hamming_periodic pad_mode=constant normalize=sentence_mean";
    const std::vector<Refusal> rows = {
        {"sample rate", no_options, set_u32("stt.frontend.sample_rate", 8000),
         "ecapa_tdnn: stt.frontend.sample_rate is 8000; only 16000 is supported"},
        {"zero n_fft", no_options, set_u32("stt.frontend.n_fft", 0),
         "ecapa_tdnn: frontend dimensions must be positive (n_fft=0 hop_length=16 "
         "win_length=48 num_mels=8)"},
        {"window longer than fft", no_options, set_u32("stt.frontend.win_length", 128),
         "ecapa_tdnn: frontend win_length (128) > n_fft (64)"},
        {"window", no_options, set_str("stt.frontend.window", "hann_periodic"),
         "ecapa_tdnn: unsupported front end (window=hann_periodic pad_mode=constant "
         "normalize=sentence_mean)"},
        {"pad mode", no_options, set_str("stt.frontend.pad_mode", "reflect"),
         "ecapa_tdnn: unsupported front end (window=hamming_periodic pad_mode=reflect "
         "normalize=sentence_mean)"},
        {"normalize", no_options, set_str("stt.frontend.normalize", "per_feature"),
         "ecapa_tdnn: unsupported front end (window=hamming_periodic pad_mode=constant "
         "normalize=per_feature)"},
        {"even kernel in stage 2", no_options,
         set_i32s("stt.ecapa_tdnn.kernel_sizes", {5, 3, 4, 3, 1}),
         "ecapa_tdnn: stage 2 needs an odd kernel and positive dilation (k=4 d=3)"},
        {"zero dilation in stage 1", no_options,
         set_i32s("stt.ecapa_tdnn.dilations", {1, 0, 3, 4, 1}),
         "ecapa_tdnn: stage 1 needs an odd kernel and positive dilation (k=3 d=0)"},
        {"MFA kernel 3", no_options, set_i32s("stt.ecapa_tdnn.kernel_sizes", {5, 3, 3, 3, 3}),
         "ecapa_tdnn: MFA stage must be k=1 d=1, got k=3 d=1"},
        {"block channels differ", no_options,
         set_i32s("stt.ecapa_tdnn.channels", {32, 32, 64, 32, 96}),
         "ecapa_tdnn: channels[2] = 64 differs from channels[0] = 32"},
        {"MFA channels", no_options, set_i32s("stt.ecapa_tdnn.channels", {32, 32, 32, 32, 64}),
         "ecapa_tdnn: MFA channels 64 must equal 3 x block channels 32"},
        {"res2net scale 4", no_options, set_u32("stt.ecapa_tdnn.res2net_scale", 4),
         "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 4, 32)"},
        {"channels not a multiple of 8", no_options,
         set_i32s("stt.ecapa_tdnn.channels", {12, 12, 12, 12, 36}),
         "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 8, 12)"},
        {"4-entry stage array", no_options, set_i32s("stt.ecapa_tdnn.dilations", {1, 2, 3, 4}),
         "ecapa_tdnn: KV \"stt.ecapa_tdnn.dilations\" has 4 entries, expected 5"},
        {"stage array of u32", no_options,
         [](GgufBuilder& b) {
             // The same values stored as a u32 array: only an int32 array is accepted.
             b.remove("stt.ecapa_tdnn.channels")
                 .u32_array("stt.ecapa_tdnn.channels", {32, 32, 32, 32, 96});
         },
         "ecapa_tdnn: required KV \"stt.ecapa_tdnn.channels\" missing or not an int32 array"},
        {"missing u32", no_options, [](GgufBuilder& b) { b.remove("stt.ecapa_tdnn.se_channels"); },
         "ecapa_tdnn: required KV \"stt.ecapa_tdnn.se_channels\" missing or wrong type"},
        {"f32 stored as f64", no_options,
         [](GgufBuilder& b) {
             // The value is not converted from f64; a key of another type counts as wrong.
             b.remove("stt.ecapa_tdnn.asp_eps").f64("stt.ecapa_tdnn.asp_eps", 1e-12);
         },
         "ecapa_tdnn: required KV \"stt.ecapa_tdnn.asp_eps\" missing or wrong type"},
        {"codes missing", no_options, [](GgufBuilder& b) { b.remove("stt.langid.labels.codes"); },
         "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
        {"names not strings", no_options,
         [](GgufBuilder& b) {
             b.remove("stt.langid.labels.names").i32_array("stt.langid.labels.names", {1, 2, 3});
         },
         "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
        {"aliases as ints", no_options,
         [](GgufBuilder& b) {
             b.remove("stt.langid.labels.aliases").i32_array("stt.langid.labels.aliases", {1});
         },
         "ecapa_tdnn: stt.langid.labels.aliases is not a string array"},
        {"duplicate code", no_options,
         [](GgufBuilder& b) {
             // Codes must be unique; the repeated 'en' is refused by the label table.
             b.remove("stt.langid.labels.codes")
                 .str_array("stt.langid.labels.codes", {"en", "de", "en"});
         },
         "ecapa_tdnn: label table: duplicate code 'en'"},
        {"filterbank missing",
         [](TinyEcapaOptions& o) { o.omit.insert("frontend.mel_filterbank"); }, no_mutation,
         "ecapa_tdnn: frontend.mel_filterbank missing or unreadable (expected 264 f32 values)"},
        {"first conv as Q8_0",
         [](TinyEcapaOptions& o) {
             // The conv weight's ne[0] is M, so M = 32 makes each row one whole 32-value Q8_0
             // block and lets the fixture store it as Q8_0; the load must then refuse it by type
             // alone.
             o.M = 32;
             o.type_override["blk.0.conv.weight"] = GGML_TYPE_Q8_0;
         },
         no_mutation,
         "ecapa_tdnn: tensor \"blk.0.conv.weight\" type mismatch: expected one of {f32,f16}, "
         "got q8_0"},
        {"bias not F32", [](TinyEcapaOptions& o) { o.type_override["mfa.bias"] = GGML_TYPE_F16; },
         no_mutation,
         "ecapa_tdnn: tensor \"mfa.bias\" type mismatch: expected one of {f32}, got f16"},
        {"missing Res2 unit", [](TinyEcapaOptions& o) { o.omit.insert("blk.2.res2.6.bn.shift"); },
         no_mutation, "ecapa_tdnn: missing tensor \"blk.2.res2.6.bn.shift\""},
        {"missing classifier output", [](TinyEcapaOptions& o) { o.omit.insert("cls.out.weight"); },
         no_mutation, "ecapa_tdnn: missing tensor \"cls.out.weight\""},
    };

    // Each row gets a fresh directory, options and builder, so no row's change leaks into the
    // next.
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        TinyEcapaOptions opt;
        row.options(opt);
        GgufBuilder b;
        talvo::test::add_tiny_ecapa(b, opt);
        row.mutate(b);
        const std::string path = b.write(dir.file("m.gguf"));
        LogCapture log;
        talvo_status st = TALVO_STATUS_OK;
        auto model = talvo::test::load_model_file(path, &st);
        EXPECT_EQ(st, TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(log.contains(row.message, TALVO_LOG_ERROR)) << log.dump();
    }
}

// A null gguf context is an argument error, not a load error.
TEST(EcapaLoad, ReadHparamsWithoutContext) {
    ecapa::Hparams hp;
    EXPECT_EQ(ecapa::read_hparams(nullptr, hp), TALVO_STATUS_INVALID_ARGUMENT);
}

// Expected F16 bits of every value of a Q8_0 payload: scale x quant, rounded
// to the nearest half.
std::vector<ggml_fp16_t> expected_widening(const std::vector<uint8_t>& q8) {
    const size_t block = ggml_type_size(GGML_TYPE_Q8_0);
    std::vector<ggml_fp16_t> out;
    for (size_t off = 0; off + block <= q8.size(); off += block) {
        ggml_fp16_t d;
        std::memcpy(&d, &q8[off], sizeof d);
        const float scale = ggml_fp16_to_fp32(d);
        for (size_t i = 0; i < 32; ++i) {
            const auto q = static_cast<int8_t>(q8[off + sizeof d + i]);
            out.push_back(ggml_fp32_to_fp16(scale * static_cast<float>(q)));
        }
    }
    return out;
}

TEST(EcapaLoad, Q8_0MatricesAreWidenedToF16OnAnyThreadCount) {
    TempDir dir;
    TinyEcapaOptions opt;
    opt.matrix_type = GGML_TYPE_Q8_0;
    GgufBuilder b;
    const TinyEcapa fx = talvo::test::add_tiny_ecapa(b, opt);
    const std::string path = b.write(dir.file("m.gguf"));
    // The fixture must hold at least one Q8_0 matrix or the comparison below checks nothing.
    ASSERT_GT(fx.n_q8_0, 0);
    // fc.weight holds 192 blocks: enough to split over several workers.
    ASSERT_EQ(fx.file_types.at("fc.weight"), GGML_TYPE_Q8_0);
    ASSERT_GE(fx.file_bytes.at("fc.weight").size() / ggml_type_size(GGML_TYPE_Q8_0), 128u);

    std::vector<std::vector<uint8_t>> per_run;
    // Loads once with one hardware thread and once with eight; each run must match the reference
    // widening, and the two runs must match each other byte for byte.
    for (int hw : {1, 8}) {
        SCOPED_TRACE(hw);
        talvo::set_hardware_threads_for_test(hw);
        LogCapture log;
        talvo_status st = TALVO_STATUS_OK;
        auto model = talvo::test::load_model_file(path, &st);
        // The override is reset right after the load, before an ASSERT could return and leave it
        // set for later tests.
        talvo::set_hardware_threads_for_test(0);
        ASSERT_EQ(st, TALVO_STATUS_OK) << log.dump();
        EXPECT_TRUE(log.contains(
            "ecapa_tdnn: " + std::to_string(fx.n_q8_0) + " Q8_0 weights widened to F16 at load",
            TALVO_LOG_INFO))
            << log.dump();

        const ecapa::Model& m = as_ecapa(model.get());
        std::vector<uint8_t> all;
        // Only tensors the file stored as Q8_0 are checked; their widened bytes are collected in
        // file_types order for the cross-run comparison.
        for (const auto& [name, type] : fx.file_types) {
            if (type != GGML_TYPE_Q8_0) continue;
            SCOPED_TRACE(name);
            const ggml_tensor* t = ggml_get_tensor(m.weight_ctx, name.c_str());
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->type, GGML_TYPE_F16);
            // Widened rows are packed: the row stride is ne[0] x 2 bytes.
            EXPECT_EQ(t->nb[1], static_cast<size_t>(t->ne[0]) * 2);
            const std::vector<uint8_t> got = tensor_bytes(t);
            const std::vector<ggml_fp16_t> want = expected_widening(fx.file_bytes.at(name));
            ASSERT_EQ(got.size(), want.size() * sizeof(ggml_fp16_t));
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size()), 0);
            all.insert(all.end(), got.begin(), got.end());
        }
        per_run.push_back(all);
    }
    EXPECT_EQ(per_run[0], per_run[1]);
}

// widen_slice covers blocks [2, 4): at 32 values per block that is elements 64 to 127, and every
// other element must keep the -1 sentinel.
TEST(EcapaLoad, WidenSliceFillsOnlyItsBlocks) {
    std::vector<float> values(32 * 6);
    // Values i x 0.37 - 30 run from -30 to about 40.7, so the six blocks get different scales.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.37f - 30.0f;
    const std::vector<uint8_t> q8 =
        talvo::test::encode_tensor_data(GGML_TYPE_Q8_0, {32 * 6}, values);
    const std::vector<ggml_fp16_t> want = expected_widening(q8);
    std::vector<ggml_fp16_t> got(values.size(), ggml_fp32_to_fp16(-1.0f));
    ecapa::widen_slice(q8.data(), got.data(), 2, 4);
    for (size_t i = 0; i < got.size(); ++i) {
        const bool inside = i >= 64 && i < 128;
        const ggml_fp16_t expect = inside ? want[i] : ggml_fp32_to_fp16(-1.0f);
        EXPECT_EQ(got[i], expect) << i;
    }
}

// The first convolution's weight gets an extra im2col form in the file's own type, F32 or F16.
TEST(EcapaLoad, Im2colWeightHoldsTapsThenZeroColumns) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        TempDir dir;
        TinyEcapaOptions opt;
        opt.conv_type = type;
        GgufBuilder b;
        const TinyEcapa fx = talvo::test::add_tiny_ecapa(b, opt);
        talvo_status st = TALVO_STATUS_OK;
        auto model = talvo::test::load_model_file(b.write(dir.file("m.gguf")), &st);
        ASSERT_EQ(st, TALVO_STATUS_OK);
        const ecapa::Model& m = as_ecapa(model.get());
        const ggml_tensor* t = m.weights.conv0_weight_im2col;
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t->name, "blk.0.conv.weight.im2col");
        EXPECT_EQ(t->type, type);
        // k0 x M = 40 tap columns, padded with zeros to 64 per output row.
        const int64_t M = 8, C = 32, k0 = 5, width = 64;  // 5 x 8 = 40, rounded up to 64
        ASSERT_EQ(t->ne[0], width);
        ASSERT_EQ(t->ne[1], C);

        std::vector<float> got(static_cast<size_t>(width * C));
        const std::vector<uint8_t> raw = tensor_bytes(t);
        if (type == GGML_TYPE_F32) {
            std::memcpy(got.data(), raw.data(), raw.size());
        } else {
            ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(raw.data()), got.data(),
                                  static_cast<int64_t>(got.size()));
        }
        const std::vector<float>& w = fx.v("blk.0.conv.weight");  // (m, o, k), m fastest
        for (int64_t o = 0; o < C; ++o) {
            for (int64_t col = 0; col < width; ++col) {
                // Column col holds tap col / M of mel col % M, read from w at m + M x (o + C x k);
                // e.g. o = 1, col = 13 gives k = 1, m = 5 and w[5 + 8 x 33] = w[269]; columns 40
                // to 63 are zero.
                const float want =
                    col < k0 * M ? w[static_cast<size_t>(col % M + M * (o + C * (col / M)))] : 0.0f;
                ASSERT_EQ(got[static_cast<size_t>(o * width + col)], want)
                    << "row " << o << " column " << col;
            }
        }
    }
}

}  // namespace

namespace {

// A weight context allocated on the CPU from one file, read against another.
struct BoundFile {
    // Filled by gguf_init_from_file through gp.ctx; with no_alloc it holds tensor headers until
    // the CPU buffer below is allocated.
    ggml_context* weights = nullptr;
    gguf_context* gguf = nullptr;
    ggml_backend_t cpu = nullptr;
    ggml_backend_buffer_t buffer = nullptr;

    explicit BoundFile(const std::string& path, bool retype = false) {
        gguf_init_params gp{};
        gp.no_alloc = true;
        gp.ctx = &weights;
        gguf = gguf_init_from_file(path.c_str(), gp);
        // Retyping happens before allocation, so the buffer is sized for the changed types; the
        // Q8_0 size case depends on this.
        if (retype) ecapa::retype_q8_0(weights);
        cpu = ggml_backend_cpu_init();
        buffer = ggml_backend_alloc_ctx_tensors(weights, cpu);
    }
    // Frees in the reverse order of creation.
    ~BoundFile() {
        ggml_backend_buffer_free(buffer);
        ggml_backend_free(cpu);
        gguf_free(gguf);
        ggml_free(weights);
    }
};

// Writes a one-tensor file with values 0, 0.25, 0.5, ... and returns its path.
std::string write_one(const std::string& path, const char* name, ggml_type type, int64_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.25f * static_cast<float>(i);
    return GgufBuilder().tensor(name, type, {n}, v).write(path);
}

// read_tensor_data reads payloads from ctx.path, checking them against file's metadata and the
// bound weight context; each case breaks one of these and expects a load error with its message.
TEST(EcapaLoad, PayloadReaderRefusals) {
    TempDir dir;
    const std::string f32_4 = write_one(dir.file("a.gguf"), "x", GGML_TYPE_F32, 4);
    const std::string f16_4 = write_one(dir.file("b.gguf"), "x", GGML_TYPE_F16, 4);
    const std::string f32_8 = write_one(dir.file("c.gguf"), "x", GGML_TYPE_F32, 8);
    const std::string other = write_one(dir.file("d.gguf"), "y", GGML_TYPE_F32, 4);
    const std::string q8_64 = write_one(dir.file("e.gguf"), "x", GGML_TYPE_Q8_0, 64);
    const std::string q8_32 = write_one(dir.file("f.gguf"), "x", GGML_TYPE_Q8_0, 32);
    // The header of the F32 file without its payload.
    const std::string cut = dir.file("cut.gguf");
    {
        // The probe only supplies the data offset and is destroyed at the end of the block.
        BoundFile probe(f32_4);
        std::filesystem::copy_file(f32_4, cut);
        // Keeps only 2 of the 16 payload bytes of the 4-float tensor, so the read comes up short.
        std::filesystem::resize_file(cut, gguf_get_data_offset(probe.gguf) + 2);
    }
    struct Case {
        const char* what;
        std::string bound;  // file the weight context comes from
        bool retype;
        std::string file;  // file the payload is read from
        std::string data_path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unreadable", f32_4, false, f32_4, dir.file("none.gguf"),
         "ecapa_tdnn: failed to reopen " + dir.file("none.gguf") + " for tensor data"},
        {"not in file", f32_4, false, other, other, "ecapa_tdnn: tensor \"x\" not in gguf data"},
        {"type", f32_4, false, f16_4, f16_4,
         "ecapa_tdnn: tensor \"x\" is f16 in the file but bound as f32"},
        {"size", f32_4, false, f32_8, f32_8, "ecapa_tdnn: tensor \"x\" size mismatch"},
        {"short read", f32_4, false, f32_4, cut,
         "ecapa_tdnn: short read for tensor \"x\" (16 bytes)"},
        {"q8_0 size", q8_64, true, q8_32, q8_32, "ecapa_tdnn: Q8_0 tensor \"x\" size mismatch"},
    };
    // A fresh pair of BoundFile objects per case; the ASSERTs stop a case whose setup failed
    // before it reaches read_tensor_data.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BoundFile bound(c.bound, c.retype);
        BoundFile file(c.file);
        ASSERT_NE(bound.buffer, nullptr);
        ASSERT_NE(file.gguf, nullptr);
        // The path the data is read from is separate from the gguf handed in, which lets the
        // unreadable case point it at a missing file.
        talvo::LoadContext ctx;
        ctx.path = c.data_path;
        LogCapture log;
        EXPECT_EQ(ecapa::read_tensor_data(&ctx, file.gguf, bound.weights),
                  TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << log.dump();
    }
}

// Eight hardware threads put the widening on worker threads, and the injected thread-start failure
// must surface as TALVO_STATUS_BACKEND_ERROR with no model and an error log.
TEST(EcapaLoad, WideningWorkerFailureReachesTheCaller) {
    TempDir dir;
    TinyEcapaOptions opt;
    opt.matrix_type = GGML_TYPE_Q8_0;
    GgufBuilder b;
    talvo::test::add_tiny_ecapa(b, opt);
    const std::string path = b.write(dir.file("m.gguf"));
    talvo::set_hardware_threads_for_test(8);
    talvo::set_thread_start_fault_for_test(2);
    LogCapture log;
    talvo_status st = TALVO_STATUS_OK;
    auto model = talvo::test::load_model_file(path, &st);
    // Both overrides are cleared before the checks so later tests run without them.
    talvo::set_thread_start_fault_for_test(0);
    talvo::set_hardware_threads_for_test(0);
    EXPECT_EQ(st, TALVO_STATUS_BACKEND_ERROR);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains("thread start fault", TALVO_LOG_ERROR)) << log.dump();
}

}  // namespace
