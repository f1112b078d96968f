// medasr model loading: the refusal table (key checks, the mended front-end
// and width refusals, binding before folding), the batch-norm folding and its
// per-load state under concurrent loads, the audio budget and capabilities.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "arch.h"
#include "arch/medasr/model.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_gigaam.h"
#include "support/tiny_medasr.h"
#include "support/tiny_parakeet.h"

namespace talvo::medasr {
namespace {

using test::GgufBuilder;
using test::LogCapture;
using test::TempDir;
using test::TinyMedasr;
using test::TinyTensor;

// Deleter that lets ModelPtr release models through talvo_model_free.
struct ModelFree {
    void operator()(talvo_model* m) const { talvo_model_free(m); }
};
using ModelPtr = std::unique_ptr<talvo_model, ModelFree>;

// Writes the model file and loads it. A non-OK status is only a non-fatal failure, and the
// pointer, possibly null, is still returned, so each caller asserts non-null before using it.
ModelPtr load_ok(const TinyMedasr& m, const std::string& path) {
    talvo_model* raw = nullptr;
    EXPECT_EQ(test::load_medasr(m.write(path), &raw), TALVO_STATUS_OK);
    return ModelPtr(raw);
}

// Downcast to the medasr model type. It is valid only for models that were loaded through the
// medasr path.
const MedAsrModel& as_medasr(const ModelPtr& m) { return static_cast<const MedAsrModel&>(*m); }

// Returns a key edit that writes key as a u32. The cases use it both for out-of-range values and
// to give a key the wrong type, as with rope_theta.
std::function<void(GgufBuilder&)> set_u32(const std::string& key, uint32_t v) {
    return [=](GgufBuilder& b) { b.u32(key, v); };
}

const std::string kEnc = "stt.medasr.encoder.";

// One row of the refusal table. The edit mutates a fresh default model before it is written, and
// message, when set, must appear in the captured log.
struct Case {
    const char* what;
    std::function<void(TinyMedasr&)> edit;
    talvo_status status;
    const char* message;  // nullptr: no message checked
};

// Each case starts from a default TinyMedasr, so only the one edited key or tensor differs from a
// model that loads.
TEST(MedasrLoad, RefusalTable) {
    const char* kSub =
        "medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs "
        "implemented";
    // The format takes (n_layers, stride) in that order. The stride-3 case therefore expects
    // n_layers=2, stride=3, and the three-layer case expects n_layers=3, stride=2.
    char sub_stride[200], sub_layers[200];
    std::snprintf(sub_stride, sizeof sub_stride, kSub, 2, 3);
    std::snprintf(sub_layers, sizeof sub_layers, kSub, 3, 2);
    const std::vector<Case> cases = {
        {"stride 3", [](TinyMedasr& m) { m.edit_keys = set_u32(kEnc + "sub_stride", 3); },
         TALVO_STATUS_GGUF_LOAD_ERROR, sub_stride},
        {"three subsampling layers",
         [](TinyMedasr& m) { m.edit_keys = set_u32(kEnc + "sub_n_layers", 3); },
         TALVO_STATUS_GGUF_LOAD_ERROR, sub_layers},
        {"linear rope",
         [](TinyMedasr& m) {
             m.edit_keys = [](GgufBuilder& b) { b.str(kEnc + "rope_type", "linear"); };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR, "medasr: unsupported rope_type=linear (expected default)"},
        {"hidden 512 with 6 heads",
         [](TinyMedasr& m) {
             // 512 % 6 = 2, so the per-head width would not be whole and the load must be refused.
             m.edit_keys = [](GgufBuilder& b) {
                 b.u32(kEnc + "hidden", 512);
                 b.u32(kEnc + "n_heads", 6);
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "medasr: invariant hidden % n_heads != 0 (hidden=512, n_heads=6)"},
        {"no heads", [](TinyMedasr& m) { m.edit_keys = set_u32(kEnc + "n_heads", 0); },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "medasr: invariant hidden % n_heads != 0 (hidden=8, n_heads=0)"},
        {"missing key",
         [](TinyMedasr& m) {
             // Removing a required key must name that exact key in the error.
             m.edit_keys = [](GgufBuilder& b) { b.remove("stt.frontend.mel_upper_hz"); };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "medasr: required KV \"stt.frontend.mel_upper_hz\" missing or wrong type"},
        {"mistyped key", [](TinyMedasr& m) { m.edit_keys = set_u32(kEnc + "rope_theta", 10000); },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "medasr: required KV \"stt.medasr.encoder.rope_theta\" missing or wrong type"},
        {"hop 0", [](TinyMedasr& m) { m.edit_keys = set_u32("stt.frontend.hop_length", 0); },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "medasr: invalid front-end settings: MelFrontend: hop_length must be positive"},
        {"window longer than n_fft", [](TinyMedasr& m) { m.win_length = 513; },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "medasr: invalid front-end settings: MelFrontend: win_length must be in 1..n_fft"},
        {"n_fft 0", [](TinyMedasr& m) { m.n_fft = 0; }, TALVO_STATUS_GGUF_LOAD_ERROR,
         "medasr: invalid front-end settings: MelFrontend: n_fft must be positive"},
        {"sample rate 0",
         [](TinyMedasr& m) { m.edit_keys = set_u32("stt.frontend.sample_rate", 0); },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "medasr: invalid front-end settings: MelFrontend: sample_rate must be positive"},
        {"num_mels 0", [](TinyMedasr& m) { m.edit_keys = set_u32("stt.frontend.num_mels", 0); },
         TALVO_STATUS_GGUF_LOAD_ERROR, "medasr: encoder num_mel_bins (8) != frontend num_mels (0)"},
        {"num_mel_bins differs",
         [](TinyMedasr& m) { m.edit_keys = set_u32(kEnc + "num_mel_bins", 9); },
         TALVO_STATUS_GGUF_LOAD_ERROR, "medasr: encoder num_mel_bins (9) != frontend num_mels (8)"},
        {"huge layer count",
         [](TinyMedasr& m) { m.edit_keys = set_u32(kEnc + "n_layers", 4000000000u); },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "medasr: stt.medasr.encoder.n_layers = 4000000000 is out of range [1, 1024]"},
        {"no layers", [](TinyMedasr& m) { m.n_layers = 0; }, TALVO_STATUS_GGUF_LOAD_ERROR,
         "medasr: stt.medasr.encoder.n_layers = 0 is out of range [1, 1024]"},
        {"running variance missing",
         [](TinyMedasr& m) {
             // Drops one batch-norm statistic so the refusal happens at tensor binding, before any
             // folding runs.
             m.edit_tensors = [](std::vector<TinyTensor>& list) {
                 std::erase_if(list, [](const TinyTensor& t) {
                     return t.name == "enc.blocks.0.conv_bn.running_var";
                 });
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "medasr: missing tensor \"enc.blocks.0.conv_bn.running_var\""},
        {"F16 norm",
         [](TinyMedasr& m) {
             // A norm weight stored as F16 instead of the expected type. Only the tail of the
             // message is matched.
             m.edit_tensors = [](std::vector<TinyTensor>& list) {
                 for (TinyTensor& t : list)
                     if (t.name == "enc.blocks.0.norm_post.weight") t.type = GGML_TYPE_F16;
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR, "enc.blocks.0.norm_post.weight\" type mismatch"},
        {"CTC width",
         [](TinyMedasr& m) {
             // Widens the CTC bias to 9 entries and adds a ninth value, so the data stays
             // consistent with the shape and only the width disagrees with the model.
             m.edit_tensors = [](std::vector<TinyTensor>& list) {
                 for (TinyTensor& t : list) {
                     if (t.name == "ctc.proj.bias") {
                         t.shape = {9};
                         t.values.push_back(0.0f);
                     }
                 }
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR, "ctc.proj.bias"},
    };
    TempDir dir;
    // The same bad.gguf path is rewritten for each case. SCOPED_TRACE names the case in any
    // failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TinyMedasr m;
        c.edit(m);
        LogCapture log;
        talvo_model* raw = nullptr;
        EXPECT_EQ(test::load_medasr(m.write(dir.file("bad.gguf")), &raw), c.status);
        EXPECT_EQ(raw, nullptr);
        // Frees the model if a case loaded one it should not have, so a failing case does not leak
        // into the next.
        talvo_model_free(raw);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.message, 3)) << log.dump();
        }
        // No case may reach batch-norm folding. Every refusal here must happen during key checks
        // or tensor binding.
        EXPECT_FALSE(log.contains("fuse_batch_norm")) << log.dump();
    }
}

// Same width as the refused 512/6 case, but 512 / 8 = 64 per head. It loads, and the folded scale
// has one entry per hidden channel.
TEST(MedasrLoad, WideModelWithEightHeadsLoads) {
    TempDir dir;
    TinyMedasr m;
    m.hidden = 512;
    m.n_heads = 8;
    m.intermediate = 8;
    m.sub_channels = 8;
    ModelPtr model = load_ok(m, dir.file("m.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(as_medasr(model).hparams.hidden, 512);
    EXPECT_EQ(as_medasr(model).weights.bn_scale[0].size(), 512u);
}

// With gamma and variance at 1 and beta and mean at 0, the fold gives scale = 1/sqrt(1 + 1e-5) and
// shift = 0 - 0*scale = 0 for every channel of both layers.
TEST(MedasrLoad, IdentityStatisticsFoldToUnitScale) {
    TempDir dir;
    TinyMedasr m;
    m.n_layers = 2;
    m.fill = [](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        const bool gamma = name.find("conv_bn.weight") != std::string::npos;
        const bool var = name.find("conv_bn.running_var") != std::string::npos;
        const bool zero = name.find("conv_bn.bias") != std::string::npos ||
                          name.find("conv_bn.running_mean") != std::string::npos;
        if (gamma || var) std::fill(v.begin(), v.end(), 1.0f);
        if (zero) std::fill(v.begin(), v.end(), 0.0f);
    };
    ModelPtr model = load_ok(m, dir.file("m.gguf"));
    ASSERT_NE(model, nullptr);
    const MedAsrWeights& w = as_medasr(model).weights;
    ASSERT_EQ(w.bn_scale.size(), 2u);
    // After folding, the raw batch-norm tensors are no longer kept.
    EXPECT_TRUE(w.raw_bn.empty());
    // The 1e-5 epsilon is added to the unit variance before the square root.
    const float unit = 1.0f / std::sqrt(1.00001f);
    for (size_t il = 0; il < 2; ++il) {
        // Eight channels per layer, the default hidden width.
        for (size_t c = 0; c < 8; ++c) {
            EXPECT_FLOAT_EQ(w.bn_scale[il][c], unit);
            EXPECT_EQ(w.bn_shift[il][c], 0.0f);
        }
    }
}

// The folded lists of a file's statistics, computed in double precision.
void expected_fold(const TinyMedasr& m, std::vector<std::vector<double>>& scale,
                   std::vector<std::vector<double>>& shift) {
    // Rebuilds the tensors the file was written from and folds them per layer and channel: scale =
    // gamma / sqrt(var + 1e-5), shift = beta - mean * scale. For example, gamma 2, var 3, beta 1,
    // mean 0.5 gives scale ≈ 1.1547 and shift ≈ 0.4226.
    const std::vector<TinyTensor> list = m.tensors();
    scale.assign(static_cast<size_t>(m.n_layers), {});
    shift.assign(static_cast<size_t>(m.n_layers), {});
    for (int32_t il = 0; il < m.n_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".conv_bn.";
        const auto& g = test::find_tensor(list, p + "weight").values;
        const auto& b = test::find_tensor(list, p + "bias").values;
        const auto& mu = test::find_tensor(list, p + "running_mean").values;
        const auto& var = test::find_tensor(list, p + "running_var").values;
        for (size_t c = 0; c < g.size(); ++c) {
            const double s = g[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
            scale[static_cast<size_t>(il)].push_back(s);
            shift[static_cast<size_t>(il)].push_back(b[c] - mu[c] * s);
        }
    }
}

::testing::AssertionResult folds_match(const MedAsrWeights& w, const TinyMedasr& m) {
    std::vector<std::vector<double>> scale, shift;
    expected_fold(m, scale, shift);
    // Layer counts and widths are checked first, so the channel loop below never indexes past the
    // model's lists.
    if (w.bn_scale.size() != scale.size() || w.bn_shift.size() != shift.size()) {
        return ::testing::AssertionFailure() << "layer count";
    }
    for (size_t il = 0; il < scale.size(); ++il) {
        if (w.bn_scale[il].size() != scale[il].size())
            return ::testing::AssertionFailure() << "width";
        for (size_t c = 0; c < scale[il].size(); ++c) {
            // Scale is compared with a 1e-6 relative tolerance plus 1e-7 absolute, and shift with
            // 1e-6 absolute. These bounds allow the loader's float result to differ slightly from
            // the double reference.
            if (std::fabs(w.bn_scale[il][c] - scale[il][c]) >
                    1e-6 * std::fabs(scale[il][c]) + 1e-7 ||
                std::fabs(w.bn_shift[il][c] - shift[il][c]) > 1e-6) {
                return ::testing::AssertionFailure()
                       << "layer " << il << " channel " << c << ": " << w.bn_scale[il][c] << " vs "
                       << scale[il][c] << ", " << w.bn_shift[il][c] << " vs " << shift[il][c];
            }
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(MedasrLoad, RandomStatisticsFoldLikeADoubleLoop) {
    TempDir dir;
    TinyMedasr m;
    m.n_layers = 3;
    m.scale = 2.0f;
    ModelPtr model = load_ok(m, dir.file("m.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(folds_match(as_medasr(model).weights, m));
}

// Calls the fold directly with null handles, so only the argument and catalog checks can run.
TEST(MedasrLoad, FoldingChecksItsInputs) {
    MedAsrHparams hp;
    hp.n_layers = 2;
    hp.hidden = 4;
    MedAsrWeights w;
    LogCapture log;
    w.raw_bn.resize(1);
    // One raw entry for two layers is a catalog mismatch.
    EXPECT_EQ(fuse_batch_norm(nullptr, nullptr, hp, w), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("medasr fuse_batch_norm: raw BN catalog size 1 != n_layers 2", 3));
    w.raw_bn.resize(2);
    // The resized entries hold no tensors, so the first layer is reported missing.
    EXPECT_EQ(fuse_batch_norm(nullptr, nullptr, hp, w), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("medasr fuse_batch_norm: missing raw BN tensor at layer 0", 3));
    // With zero layers the status becomes INVALID_ARGUMENT even though the catalog now has two
    // entries. The argument checks therefore come before the catalog-size check.
    hp.n_layers = 0;
    EXPECT_EQ(fuse_batch_norm(nullptr, nullptr, hp, w), TALVO_STATUS_INVALID_ARGUMENT);
    hp.n_layers = 2;
    hp.hidden = 0;
    EXPECT_EQ(fuse_batch_norm(nullptr, nullptr, hp, w), TALVO_STATUS_INVALID_ARGUMENT);
}

// Loads on two threads share no folding state: each model holds its own
// file's statistics.
TEST(MedasrLoad, ConcurrentLoadsFoldTheirOwnStatistics) {
    TempDir dir;
    TinyMedasr a, b;
    a.seed = 11;
    b.seed = 12;
    b.n_layers = 2;
    const std::string pa = a.write(dir.file("a.gguf")), pb = b.write(dir.file("b.gguf"));
    // Each thread counts into its own slot, so the counters need no locking.
    std::vector<int> bad(2, 0);
    auto worker = [&](const TinyMedasr& m, const std::string& path, int& failures) {
        // Fifty loads per thread give the two threads many chances to overlap.
        for (int i = 0; i < 50; ++i) {
            talvo_model* raw = nullptr;
            if (test::load_medasr(path, &raw) != TALVO_STATUS_OK) {
                ++failures;
                continue;
            }
            ModelPtr model(raw);
            if (!folds_match(as_medasr(model).weights, m)) ++failures;
        }
    };
    std::thread ta(worker, std::cref(a), std::cref(pa), std::ref(bad[0]));
    std::thread tb(worker, std::cref(b), std::cref(pb), std::ref(bad[1]));
    ta.join();
    tb.join();
    EXPECT_EQ(bad[0], 0);
    EXPECT_EQ(bad[1], 0);
}

// With hop 160 at 16000 Hz one hop is 10 ms, and two stride-2 layers span 4 hops, so one frame is
// 40 ms. The budget is then max_pos_emb * 40 = 4096 * 40 = 163840.
TEST(MedasrLoad, BudgetAndFrameDuration) {
    struct Row {
        int32_t hop, rate, max_pos, stride, layers;
        int64_t budget, per_frame;
    };
    // Zero hop or rate yields 0 for both values. Zero max_pos_emb yields budget 0 but still 40 ms.
    // A stride of 0 or a layer count of -1 still gives 40 ms and 163840. Stride 3 gives 9 hops =
    // 90 ms and 4096 * 90 = 368640. Hop 100 at 16000 with 3 layers gives 8 * 100 = 800 samples =
    // 50 ms and 10 * 50 = 500.
    const Row rows[] = {
        {160, 16000, 4096, 2, 2, 163840, 40},
        {160, 16000, 5000, 2, 2, 200000, 40},
        {0, 16000, 4096, 2, 2, 0, 0},
        {160, 0, 4096, 2, 2, 0, 0},
        {160, 16000, 0, 2, 2, 0, 40},
        {160, 16000, 4096, 0, 2, 163840, 40},   // the 4000 rule
        {160, 16000, 4096, 2, -1, 163840, 40},  // the 4000 rule
        {160, 16000, 4096, 3, 2, 368640, 90},   // refused by the loader, still pure
        {441, 44100, 100, 2, 2, 4000, 40},
        {100, 16000, 10, 2, 3, 500, 50},
    };
    for (const Row& r : rows) {
        MedAsrHparams hp;
        hp.hop_length = r.hop;
        hp.sample_rate = r.rate;
        hp.max_pos_emb = r.max_pos;
        hp.sub_stride = r.stride;
        hp.sub_n_layers = r.layers;
        // The trace tags each row with hop*1000 + stride*10 + layers, so a failure identifies its
        // row.
        SCOPED_TRACE(r.hop * 1000 + r.stride * 10 + r.layers);
        EXPECT_EQ(max_audio_ms(hp), r.budget);
        EXPECT_EQ(ms_per_encoder_frame(hp), r.per_frame);
    }
    // These values would overflow a plain product. Only a positive result is required.
    MedAsrHparams huge;
    huge.hop_length = 2000000000;
    huge.sample_rate = 1;
    huge.max_pos_emb = 2000000000;
    huge.sub_stride = 2000000000;
    huge.sub_n_layers = 2000000000;
    EXPECT_GT(max_audio_ms(huge), 0);  // saturates instead of overflowing
}

TEST(MedasrLoad, CapabilitiesVariantAndSessions) {
    TempDir dir;
    TinyMedasr m;
    ModelPtr model = load_ok(m, dir.file("m.gguf"));
    ASSERT_NE(model, nullptr);
    const talvo_capabilities& c = model->capabilities;
    EXPECT_EQ(c.sample_rate, 16000);
    EXPECT_EQ(c.lang_detect, 0);
    EXPECT_EQ(c.translate, 0);
    EXPECT_EQ(c.streaming, 0);
    EXPECT_EQ(c.timestamps, 4);
    EXPECT_EQ(c.features & 0x08u, 0x08u);
    // The default model's budget equals the first row of the budget table.
    EXPECT_EQ(c.max_audio_ms, 163840);
    EXPECT_EQ(model->variant, "medasr");
    EXPECT_NE(model->descriptor, nullptr);
    // The model's descriptor is the same one the architecture registry returns for "medasr".
    EXPECT_EQ(find_arch_ops("medasr"), model->descriptor);

    // Capability flags and the variant stored in the file override the defaults.
    TinyMedasr over;
    over.edit_keys = [](GgufBuilder& b) {
        b.boolean("stt.capability.translate", true);
        b.boolean("stt.capability.lang_detect", true);
        b.boolean("stt.capability.streaming", true);
        b.str("stt.variant", "medasr-large");
    };
    ModelPtr overridden = load_ok(over, dir.file("o.gguf"));
    ASSERT_NE(overridden, nullptr);
    EXPECT_EQ(overridden->capabilities.translate, 1);
    EXPECT_EQ(overridden->capabilities.lang_detect, 1);
    EXPECT_EQ(overridden->capabilities.streaming, 1);
    EXPECT_EQ(overridden->variant, "medasr-large");

    // An empty variant string falls back to "medasr".
    TinyMedasr empty_variant;
    empty_variant.edit_keys = [](GgufBuilder& b) { b.str("stt.variant", ""); };
    ModelPtr ev = load_ok(empty_variant, dir.file("e.gguf"));
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->variant, "medasr");

    talvo_session* session = nullptr;
    EXPECT_EQ(init_context(model.get(), nullptr, &session), TALVO_STATUS_OK);
    talvo_session_free(session);

    test::TinyGigaam other;
    talvo_model* gigaam = nullptr;
    ASSERT_EQ(test::load_gigaam(other.write(dir.file("g.gguf")), &gigaam), TALVO_STATUS_OK);
    ModelPtr gigaam_ptr(gigaam);
    session = nullptr;
    // A model of another architecture is refused with INVALID_ARGUMENT, and the session pointer
    // stays null.
    EXPECT_EQ(init_context(gigaam, nullptr, &session), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session, nullptr);
}

// The file stores the filterbank bin-major (bins x mels), but the front end holds it mel-major.
// With M = 8 and F = 257, front-end entry mm*F + f comes from file entry f*M + mm; for example,
// mel 2 and bin 5 read bank[42] into fe[519].
TEST(MedasrLoad, FrontEndTakesTheGivenWindowAndTransposedBank) {
    TempDir dir;
    TinyMedasr m;
    ModelPtr model = load_ok(m, dir.file("m.gguf"));
    ASSERT_NE(model, nullptr);
    const MelFrontend& fe = *as_medasr(model).frontend;
    const std::vector<TinyTensor> list = m.tensors();
    const auto& bank = test::find_tensor(list, "frontend.mel_filterbank").values;
    const auto& win = test::find_tensor(list, "frontend.window").values;
    const size_t M = 8, F = 257;
    ASSERT_EQ(fe.filterbank.size(), M * F);
    for (size_t mm = 0; mm < M; ++mm) {
        for (size_t f = 0; f < F; ++f) EXPECT_EQ(fe.filterbank[mm * F + f], bank[f * M + mm]);
    }
    // The window is placed at offset 0 and the rest of the analysis window is zero.
    for (size_t i = 0; i < win.size(); ++i) EXPECT_EQ(fe.analysis_window[i], win[i]);
    for (size_t i = win.size(); i < fe.analysis_window.size(); ++i)
        EXPECT_EQ(fe.analysis_window[i], 0.0);
    // The expected settings are no padding, no normalization, no pre-emphasis, and a log clamp of
    // 1e-5.
    EXPECT_EQ(fe.config.pad_mode, "none");
    EXPECT_EQ(fe.config.normalize, "none");
    EXPECT_EQ(fe.config.pre_emphasis, 0.0f);
    EXPECT_EQ(fe.config.log_clamp_min, 1e-5f);
}

}  // namespace
}  // namespace talvo::medasr
