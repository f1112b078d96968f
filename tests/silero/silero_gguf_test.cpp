// silero_vad GGUF files: key reading and validation, tensor checks, and the
// weights derived at load.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "arch/silero_vad/silero_vad.h"
#include "silero_fixtures.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using talvo::silero_vad::Hparams;
using talvo::silero_vad::Model;
using talvo::test::GgufBuilder;
using talvo::test::LogCapture;
using talvo::test::SileroSpec;
using talvo::test::TempDir;

using Edit = std::function<void(GgufBuilder&)>;

// Reads the hyper-parameters of the legacy geometry after one edit of the keys.
talvo_status read_with(const Edit& edit, Hparams& hp) {
    // The edit runs after every default key is written, so it can remove a key, store it again
    // with another type, or overwrite its value; read_hparams then sees that one change alone.
    GgufBuilder b;
    talvo::test::add_silero_model(b, SileroSpec{});
    edit(b);
    return talvo::silero_vad::read_hparams(b.context(), hp);
}

// Expected error for a scalar key that is absent or held with a type other than the one
// read_hparams asks for.
std::string required(const std::string& key) {
    return "silero_vad: required KV \"" + key + "\" missing or wrong type";
}

// Expected error for an array key; n is the exact length required, 5 for the channels and 4 for
// the strides.
std::string array(const std::string& key, int n) {
    return "silero_vad: KV \"" + key + "\" missing or not an int32 array of " + std::to_string(n);
}

// Prefix shared by every rule that read_hparams checks after all keys have been read.
std::string rule(const std::string& text) { return "silero_vad: invalid hparams: " + text; }

// Worked numbers for the default geometry: unpadded_len 576 is context 64 plus frame 512,
// padded_len 640 adds reflect_pad 64 on each side, and (640 - 256) / 128 + 1 gives 4 STFT frames;
// strides 1, 2, 2, 1 with kernel 3 and padding 1 then give 4, 4, 2, 1, 1 time steps, and n_freq
// 129 is 256 / 2 + 1.
TEST(SileroHparams, LegacyGeometryDerivedSizes) {
    Hparams hp;
    ASSERT_EQ(read_with([](GgufBuilder&) {}, hp), TALVO_STATUS_OK);
    EXPECT_EQ(hp.n_freq, 129);
    EXPECT_EQ(hp.n_freq_pad, 136);
    EXPECT_EQ(hp.unpadded_len, 576);
    EXPECT_EQ(hp.padded_len, 640);
    EXPECT_EQ(hp.time_steps, (std::array<int32_t, 5>{4, 4, 2, 1, 1}));
    EXPECT_EQ(hp.encoder_channels, (std::array<int32_t, 5>{129, 128, 64, 64, 128}));
    EXPECT_EQ(hp.encoder_strides, (std::array<int32_t, 4>{1, 2, 2, 1}));
}

// Every case breaks one key and must give TALVO_STATUS_GGUF_LOAD_ERROR together with its own
// message as the only line logged.
TEST(SileroHparams, RefusalsGiveStatus4WithTheirMessage) {
    struct Case {
        const char* what;
        Edit edit;
        std::string message;
    };
    // Odd, zero and 4098-sample n_fft values and both bad hop lengths all share this text; 4098 is
    // even and positive, so the check also limits n_fft from above.
    const std::string n_fft_rule = rule("n_fft must be even and positive, 0 < hop_length <= n_fft");
    const std::string frame_rule =
        rule("0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples");
    const std::string channels = "stt.silero_vad.encoder_channels";
    const std::string strides = "stt.silero_vad.encoder_strides";
    // Same message for a zero or over-large channel count and for a zero or negative stride.
    const std::string positive = rule("encoder channels and strides must be positive");
    const std::vector<Case> cases = {
        // Keys: missing, or stored with another type (never an abort).
        {"no sample rate", [](GgufBuilder& b) { b.remove("stt.frontend.sample_rate"); },
         required("stt.frontend.sample_rate")},
        {"no n_fft", [](GgufBuilder& b) { b.remove("stt.frontend.n_fft"); },
         required("stt.frontend.n_fft")},
        {"no hop", [](GgufBuilder& b) { b.remove("stt.frontend.hop_length"); },
         required("stt.frontend.hop_length")},
        {"no frame", [](GgufBuilder& b) { b.remove("stt.vad.frame_samples"); },
         required("stt.vad.frame_samples")},
        {"no context", [](GgufBuilder& b) { b.remove("stt.silero_vad.context_samples"); },
         required("stt.silero_vad.context_samples")},
        {"no reflect pad", [](GgufBuilder& b) { b.remove("stt.silero_vad.reflect_pad"); },
         required("stt.silero_vad.reflect_pad")},
        {"no hidden", [](GgufBuilder& b) { b.remove("stt.silero_vad.lstm_hidden"); },
         required("stt.silero_vad.lstm_hidden")},
        {"n_fft as int32", [](GgufBuilder& b) { b.i32("stt.frontend.n_fft", 256); },
         required("stt.frontend.n_fft")},
        {"frame as u64", [](GgufBuilder& b) { b.u64("stt.vad.frame_samples", 512); },
         required("stt.vad.frame_samples")},
        {"hidden as float", [](GgufBuilder& b) { b.f32("stt.silero_vad.lstm_hidden", 128.0f); },
         required("stt.silero_vad.lstm_hidden")},
        {"no channels", [=](GgufBuilder& b) { b.remove(channels); }, array(channels, 5)},
        {"channels as u32 array",
         [=](GgufBuilder& b) {
             // The right values stored as a uint32 array are still refused: only an int32 array is
             // read.
             b.u32_array(channels, {129, 128, 64, 64, 128});
         },
         array(channels, 5)},
        {"four channels",
         [=](GgufBuilder& b) {
             // A correct int32 array of the wrong length gets the same message as a missing key.
             b.i32_array(channels, {129, 128, 64, 64});
         },
         array(channels, 5)},
        {"channels as scalar", [=](GgufBuilder& b) { b.i32(channels, 129); }, array(channels, 5)},
        {"no strides", [=](GgufBuilder& b) { b.remove(strides); }, array(strides, 4)},
        {"five strides",
         [=](GgufBuilder& b) {
             // Strides must have exactly 4 entries, one per encoder stage, against 5 channels.
             b.i32_array(strides, {1, 2, 2, 1, 1});
         },
         array(strides, 4)},
        // Validation rules, one broken at a time, in order.
        {"8 kHz", [](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 8000); },
         rule("stt.frontend.sample_rate must be 16000")},
        {"odd n_fft", [](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 255); }, n_fft_rule},
        {"n_fft 0", [](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 0); }, n_fft_rule},
        {"n_fft 4098", [](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 4098); }, n_fft_rule},
        {"hop 0", [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); }, n_fft_rule},
        {"hop above n_fft", [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 257); },
         n_fft_rule},
        {"frame 0", [](GgufBuilder& b) { b.u32("stt.vad.frame_samples", 0); }, frame_rule},
        {"frame 16001", [](GgufBuilder& b) { b.u32("stt.vad.frame_samples", 16001); }, frame_rule},
        {"frame above int32", [](GgufBuilder& b) { b.u32("stt.vad.frame_samples", 0x80000000u); },
         frame_rule},
        {"context above frame",
         [](GgufBuilder& b) { b.u32("stt.silero_vad.context_samples", 513); }, frame_rule},
        {"reflect pad = context + frame",
         [](GgufBuilder& b) { b.u32("stt.silero_vad.reflect_pad", 576); },
         rule("reflect_pad must be in [0, context + frame)")},
        {"reflect pad 2^32-1",
         [](GgufBuilder& b) { b.u32("stt.silero_vad.reflect_pad", 0xFFFFFFFFu); },
         rule("reflect_pad must be in [0, context + frame)")},
        {"padded frame short",
         [](GgufBuilder& b) {
             // This pair passes the n_fft rule (1024 is even, 256 <= 1024), but the padded frame
             // of 640 samples cannot hold one window of 1024.
             b.u32("stt.frontend.n_fft", 1024).u32("stt.frontend.hop_length", 256);
         },
         rule("padded frame shorter than n_fft")},
        {"hidden 100", [](GgufBuilder& b) { b.u32("stt.silero_vad.lstm_hidden", 100); },
         rule("lstm_hidden must be a positive multiple of 8")},
        {"hidden 0", [](GgufBuilder& b) { b.u32("stt.silero_vad.lstm_hidden", 0); },
         rule("lstm_hidden must be a positive multiple of 8")},
        {"hidden 4104", [](GgufBuilder& b) { b.u32("stt.silero_vad.lstm_hidden", 4104); },
         rule("lstm_hidden must be a positive multiple of 8")},
        {"channels[0] 128",
         [=](GgufBuilder& b) {
             // With n_fft 256 the first channel count must be 129, the number of frequency bins
             // the front end produces.
             b.i32_array(channels, {128, 128, 64, 64, 128});
         },
         rule("encoder_channels[0] must equal n_fft / 2 + 1")},
        {"channel 0",
         [=](GgufBuilder& b) {
             // A zero in the middle of the array is caught as well, not only at the ends.
             b.i32_array(channels, {129, 128, 0, 64, 128});
         },
         positive},
        {"channel 4097",
         [=](GgufBuilder& b) {
             // 4097 is positive yet refused, so channel counts also have an upper bound.
             b.i32_array(channels, {129, 128, 64, 64, 4097});
         },
         positive},
        {"stride 0",
         [=](GgufBuilder& b) {
             // A stride of 0 would never advance along time.
             b.i32_array(strides, {1, 0, 2, 1});
         },
         positive},
        {"stride -2",
         [=](GgufBuilder& b) {
             // Negative strides fail the same check as zero ones.
             b.i32_array(strides, {1, 2, -2, 1});
         },
         positive},
        {"strides 1,1,1,1",
         [=](GgufBuilder& b) {
             // With every stride 1 the 4 STFT frames stay at 4 steps through all stages, so the
             // head would not see a single step.
             b.i32_array(strides, {1, 1, 1, 1});
         },
         rule("the encoder must end on a single time step")},
    };
    // Cases run in sequence with a fresh capture each, so the one-line count covers only that
    // case's messages.
    for (const Case& c : cases) {
        LogCapture log;
        Hparams hp;
        EXPECT_EQ(read_with(c.edit, hp), TALVO_STATUS_GGUF_LOAD_ERROR) << c.what;
        EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << c.what << "\n" << log.dump();
        // Exactly one line means the refusal logs its own message and nothing after it.
        EXPECT_EQ(log.lines().size(), 1u) << c.what << "\n" << log.dump();
    }
}

// Writes the spec with one tensor replaced (type and shape) or, with an empty
// shape, left out.
std::string write_with_tensor(const std::string& path, const SileroSpec& spec,
                              const std::string& name, ggml_type type, std::vector<int64_t> shape) {
    // Keys are fixed to the default geometry, while channels and strides come from the spec so the
    // tensor shapes agree with them.
    GgufBuilder out;
    out.str("general.architecture", "silero_vad")
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", 256)
        .u32("stt.frontend.hop_length", 128)
        .u32("stt.vad.frame_samples", 512)
        .u32("stt.silero_vad.context_samples", 64)
        .u32("stt.silero_vad.reflect_pad", 64)
        .u32("stt.silero_vad.lstm_hidden", 128)
        .i32_array("stt.silero_vad.encoder_channels", spec.channels)
        .i32_array("stt.silero_vad.encoder_strides", spec.strides);
    // Every tensor except the named one is written as f32 with the spec's shape and values, so
    // only the named tensor can trip the load.
    for (const std::string& t : SileroSpec::tensor_names()) {
        // The named tensor gets the given type and shape, or is not written at all when the shape
        // is empty; that empty case gives the missing-tensor error.
        if (t != name) {
            out.tensor(t, GGML_TYPE_F32, spec.shape(t), spec.values_or_zeros(t));
        } else if (!shape.empty()) {
            // The replacement is filled with 0.25 in as many elements as the shape holds; its
            // values do not matter to these checks.
            out.tensor(t, type, shape, std::vector<float>(SileroSpec::count(shape), 0.25f));
        }
    }
    return out.write(path);
}

// Shapes are listed innermost first, as ggml ne[] values; each case breaks one tensor and expects
// load to fail with its message.
TEST(SileroGguf, TensorRefusals) {
    TempDir dir;
    struct Case {
        const char* name;
        ggml_type type;
        std::vector<int64_t> shape;
        std::string message;
    };
    // stft_basis with a unit middle dimension fails on ne[1], unlike trailing ones; weight_hh with
    // ne[2] = 2 fails on rank; enc.0 must take 129 input channels in ne[1].
    const std::vector<Case> cases = {
        {"frontend.stft_basis",
         GGML_TYPE_F32,
         {256, 1, 258},
         "silero_vad: tensor \"frontend.stft_basis\" shape mismatch: expected ne[1]=258, got 1"},
        {"head.bias", GGML_TYPE_F32, {}, "silero_vad: missing tensor \"head.bias\""},
        {"enc.2.conv.weight",
         GGML_TYPE_F16,
         {3, 64, 64},
         "silero_vad: tensor \"enc.2.conv.weight\" type mismatch: expected one of {f32}, got f16"},
        {"lstm.weight_hh",
         GGML_TYPE_F32,
         {128, 512, 2},
         "silero_vad: tensor \"lstm.weight_hh\" has unexpected non-1 ne[2]=2 (rank too high)"},
        {"enc.0.conv.weight",
         GGML_TYPE_F32,
         {3, 128, 128},
         "silero_vad: tensor \"enc.0.conv.weight\" shape mismatch: expected ne[1]=129, got 128"},
    };
    const SileroSpec spec = talvo::test::random_silero_spec(1);
    // A counter gives each case its own file name in the temporary directory.
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = write_with_tensor(dir.file(std::to_string(n++) + ".gguf"), spec,
                                                   c.name, c.type, c.shape);
        LogCapture log;
        talvo_status st;
        auto model = talvo::test::load_model(path, &st);
        // A failed load must both report the status and hand back no model.
        EXPECT_EQ(st, TALVO_STATUS_GGUF_LOAD_ERROR) << c.name;
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << c.name << "\n" << log.dump();
    }
}

// head.weight padded to {128, 1, 1} loads, while a unit dimension in the middle, as in the
// stft_basis case above, is refused.
TEST(SileroGguf, TrailingUnitDimensionsAreAccepted) {
    TempDir dir;
    const SileroSpec spec = talvo::test::random_silero_spec(2);
    const std::string path =
        write_with_tensor(dir.file("m.gguf"), spec, "head.weight", GGML_TYPE_F32, {128, 1, 1});
    talvo_status st;
    auto model = talvo::test::load_model(path, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
}

// With AUTO asked, the loaded model reports a CPU backend and records TALVO_BACKEND_CPU as its
// request.
TEST(SileroGguf, LoadsAsVoiceActivityModelOnCpu) {
    TempDir dir;
    LogCapture log;
    talvo_status st;
    auto plain = talvo::test::load_model(
        talvo::test::write_silero_gguf(dir.file("plain.gguf"), talvo::test::energy_vad_spec()), &st,
        TALVO_BACKEND_AUTO);
    ASSERT_EQ(st, TALVO_STATUS_OK) << log.dump();
    // This file carries no stt.variant key, and the model reports silero-vad-v6.2; the second file
    // below writes that key and its value becomes the variant.
    EXPECT_EQ(plain->variant, "silero-vad-v6.2");
    EXPECT_EQ(plain->roles, static_cast<uint32_t>(TALVO_ROLE_VAD));
    EXPECT_EQ(plain->backend_name, "CPU");
    EXPECT_EQ(plain->metadata.at("general.architecture"), "silero_vad");
    const auto* m = static_cast<const Model*>(plain.get());
    EXPECT_EQ(m->backend.kind, talvo::DEVICE_KIND_CPU);
    EXPECT_EQ(m->backend.request, TALVO_BACKEND_CPU);

    // The info struct is initialised before the query fills it; window equals frame_samples.
    talvo_vad_info info;
    talvo_vad_info_init(&info);
    ASSERT_EQ(talvo_vad_get_info(plain.get(), &info), TALVO_STATUS_OK);
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.window, 512);

    // The status variable is reused; the first model stays loaded.
    auto named =
        talvo::test::load_model(talvo::test::write_energy_vad(dir.file("named.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    EXPECT_EQ(named->variant, "energy-vad-test");
    EXPECT_EQ(named->metadata.at("stt.variant"), "energy-vad-test");
}

// Worked numbers: a frame of 256 plus context 64 gives 320, and reflect padding makes 384, so (384
// - 256) / 128 + 1 = 2 STFT frames.
TEST(SileroGguf, WindowOf256Samples) {
    TempDir dir;
    SileroSpec spec = talvo::test::random_silero_spec(3);
    spec.frame_samples = 256;     // padded 384: two STFT frames
    spec.strides = {1, 2, 1, 1};  // 2 -> 2 -> 1 -> 1 -> 1
    // The tensors are refilled by name from a second spec built from the same seed, so every
    // tensor has explicit values.
    spec.tensors.clear();
    const SileroSpec weights = talvo::test::random_silero_spec(3);
    for (const std::string& n : SileroSpec::tensor_names()) {
        spec.tensors[n] = weights.values_or_zeros(n);
    }
    talvo_status st;
    auto model =
        talvo::test::load_model(talvo::test::write_silero_gguf(dir.file("w.gguf"), spec), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    const auto* m = static_cast<const Model*>(model.get());
    EXPECT_EQ(m->hparams.time_steps, (std::array<int32_t, 5>{2, 2, 1, 1, 1}));
    talvo_vad_info info;
    talvo_vad_info_init(&info);
    ASSERT_EQ(talvo_vad_get_info(model.get(), &info), TALVO_STATUS_OK);
    EXPECT_EQ(info.window, 256);

    auto vad = talvo::test::new_vad_session(model.get());
    // 5 whole windows plus 100 samples that are carried and never scored, so exactly 5
    // probabilities come back.
    const std::vector<float> audio = talvo::test::energy_vad_tone(0.3f, 256 * 5 + 100);
    const std::vector<float> probs = talvo::test::feed_pieces(vad.get(), audio);
    ASSERT_EQ(probs.size(), 5u);
    // Each probability must be strictly between 0 and 1.
    for (float p : probs) EXPECT_TRUE(p > 0.0f && p < 1.0f) << p;
}

// Reads a tensor from its backend as floats; the byte count assumes an f32 tensor.
std::vector<float> tensor_values(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Kernel 3, zero padding 1, stride s over a time-major input (t * m + c).
std::vector<double> conv1d(const std::vector<float>& w, const std::vector<float>& bias,
                           const std::vector<float>& x, int m, int c_in, int c_out, int t_in,
                           int t_out, int stride) {
    // Output is laid out time-major too, as t * c_out + o, to match the rows of the dense matrix
    // below.
    std::vector<double> y(static_cast<size_t>(c_out * t_out));
    for (int t = 0; t < t_out; ++t) {
        for (int o = 0; o < c_out; ++o) {
            double acc = bias[o];
            for (int k = 0; k < 3; ++k) {
                // Padding 1 puts tap 0 one step before t * stride; with stride 2 output step 1
                // reads input steps 1, 2 and 3, and any tap outside [0, t_in) reads the zero
                // padding.
                const int ti = t * stride + k - 1;
                if (ti < 0 || ti >= t_in) continue;
                for (int c = 0; c < c_in; ++c) {
                    // Weight index has the kernel tap innermost, then input channel, then output
                    // channel; the input row width m can exceed c_in (136 against 129 at stage 0),
                    // so padded columns are never read.
                    acc += double(w[k + 3 * (c + c_in * o)]) * x[ti * m + c];
                }
            }
            y[t * c_out + o] = acc;
        }
    }
    return y;
}

TEST(SileroGguf, DerivedWeights) {
    TempDir dir;
    const SileroSpec spec = talvo::test::random_silero_spec(4);
    talvo_status st;
    auto model =
        talvo::test::load_model(talvo::test::write_silero_gguf(dir.file("m.gguf"), spec), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    const auto* m = static_cast<const Model*>(model.get());
    const Hparams& hp = m->hparams;

    // Padded basis: real rows, 7 zero rows, imaginary rows, 7 zero rows.
    const std::vector<float> basis = spec.values_or_zeros("frontend.stft_basis");
    // 272 rows are two blocks of n_freq_pad 136, each row 256 samples long.
    const std::vector<float> padded = tensor_values(m->derived.stft_basis_pad);
    ASSERT_EQ(padded.size(), 256u * 272u);
    // Row mapping: rows 0 to 128 copy basis rows 0 to 128, rows 136 to 264 copy basis rows 129 to
    // 257 (row 136 takes row 129), and rows 129 to 135 and 265 to 271 stay zero.
    for (int r = 0; r < 272; ++r) {
        // Only every 51st column (0, 51, ..., 255) is checked, which keeps the loop short; a plain
        // copy is checked for exact equality.
        for (int n = 0; n < 256; n += 51) {
            float want = 0.0f;
            if (r < 129) want = basis[r * 256 + n];
            if (r >= 136 && r < 136 + 129) want = basis[(129 + r - 136) * 256 + n];
            ASSERT_EQ(padded[r * 256 + n], want) << "row " << r;
        }
    }

    // Dense stage x time-major input == direct convolution.
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (int i = 0; i < 4; ++i) {
        // Stage 0 reads rows of the padded spectrum, n_freq_pad 136 wide, while later stages read
        // rows exactly c_in wide.
        const int m_in = i == 0 ? hp.n_freq_pad : hp.encoder_channels[i];
        const int c_in = hp.encoder_channels[i];
        const int c_out = hp.encoder_channels[i + 1];
        const int t_in = hp.time_steps[i];
        const int t_out = hp.time_steps[i + 1];
        const ggml_tensor* dense = m->derived.dense[i];
        // The dense matrix maps the flattened input to the flattened output: at stage 0 it has 136
        // * 4 = 544 columns and 128 * 4 = 512 rows.
        ASSERT_EQ(dense->ne[0], m_in * t_in);
        ASSERT_EQ(dense->ne[1], c_out * t_out);
        std::vector<float> x(static_cast<size_t>(m_in * t_in));
        for (float& v : x) v = d(rng);
        const std::vector<float> a = tensor_values(dense);
        const std::vector<float> b = tensor_values(m->derived.dense_bias[i]);
        const std::string stage = "enc." + std::to_string(i) + ".conv.";
        const std::vector<double> want =
            conv1d(spec.values_or_zeros(stage + "weight"), spec.values_or_zeros(stage + "bias"), x,
                   m_in, c_in, c_out, t_in, t_out, hp.encoder_strides[i]);
        for (int r = 0; r < c_out * t_out; ++r) {
            // The dense bias holds one entry per output row; both sides add in double from the
            // same floats, so 1e-9 only allows for the different order of sums.
            double got = b[r];
            for (int q = 0; q < m_in * t_in; ++q)
                got += double(a[size_t(r) * m_in * t_in + q]) * x[q];
            ASSERT_NEAR(got, want[r], 1e-9) << "stage " << i << " row " << r;
        }
    }

    // LSTM bias sum, transposed recurrent weights, head copies.
    const std::vector<float> bias = tensor_values(m->derived.lstm_bias);
    const std::vector<float> b_ih = spec.values_or_zeros("lstm.bias_ih");
    const std::vector<float> b_hh = spec.values_or_zeros("lstm.bias_hh");
    for (size_t g = 0; g < bias.size(); ++g) ASSERT_EQ(bias[g], b_ih[g] + b_hh[g]);
    const std::vector<float> w_hh = spec.values_or_zeros("lstm.weight_hh");
    // weight_hh_t is the transpose of the 512 x 128 recurrent weights; element [t][g] must equal
    // w_hh[g][t], sampled at every 7th gate row and every 5th column.
    for (int g = 0; g < 512; g += 7) {
        for (int t = 0; t < 128; t += 5) {
            ASSERT_EQ(m->weight_hh_t[size_t(t) * 512 + g], w_hh[size_t(g) * 128 + t]);
        }
    }
    // The head weights are copied into the model as a vector, and the bias as one scalar.
    EXPECT_EQ(m->head_weight, spec.values_or_zeros("head.weight"));
    EXPECT_EQ(m->head_bias, spec.values_or_zeros("head.bias")[0]);
}

}  // namespace
