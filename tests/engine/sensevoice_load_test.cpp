// sensevoice loading: the validation table with its messages, tensor types,
// capabilities, the variant, sessions, and the front end against torchaudio.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/sensevoice/sensevoice.h"
#include "audio/kaldi_fbank.h"
#include "gguf.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_ecapa.h"
#include "support/tiny_sensevoice.h"

namespace talvo::sensevoice {
namespace {

using test::GgufBuilder;
using test::LogCapture;
using test::TempDir;
using test::TinySenseVoice;
using test::TinyTensor;

// Casts the opaque model handle to the family type to inspect what was loaded.
const SenseVoiceModel& sv(const talvo_model* m) { return *static_cast<const SenseVoiceModel*>(m); }

// Removes the key before re-adding it as u32, so the file never holds two copies.
void set_key(GgufBuilder& b, const std::string& key, uint32_t v) { b.remove(key).u32(key, v); }

// Each case edits the tiny model, writes it, loads it and expects the status, no model, and, when
// given, the exact message at error level.
TEST(SenseVoiceLoad, RefusesBadFilesWithTheirMessages) {
    struct Case {
        const char* what;
        std::function<void(TinySenseVoice&)> edit;
        talvo_status status;
        std::string message;  // empty: none expected
    };
    const std::string enc = "stt.sensevoice.encoder.";
    // Builds an edit that swaps one key for a u32 value; it replaces edit_keys, so each case
    // carries exactly one key edit.
    auto key = [](std::string k, uint32_t v) {
        return [k, v](TinySenseVoice& m) {
            m.edit_keys = [k, v](GgufBuilder& b) { set_key(b, k, v); };
        };
    };
    // Format with n_blocks and the kernel as the only variable fields; the other values are the
    // tiny model's defaults.
    const std::string hp_msg =
        "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=1 d_model=8 d_input=12 "
        "n_heads=2 d_ff=16 kernel=%d — kernel must be positive and odd)";
    auto hp_text = [&](int n_blocks, int kernel) {
        char buf[256];
        std::snprintf(buf, sizeof buf, hp_msg.c_str(), n_blocks, kernel);
        return std::string(buf);
    };
    const std::string sizes = "sensevoice: frontend dimensions must be positive";
    // An even kernel (10) and a single block both fail the same hparams check.
    std::vector<Case> cases = {
        {"kernel 10", key(enc + "kernel_size", 10), TALVO_STATUS_GGUF_LOAD_ERROR, hp_text(2, 10)},
        {"n_blocks 1", key(enc + "n_blocks", 1), TALVO_STATUS_GGUF_LOAD_ERROR, hp_text(1, 3)},
        {"heads", key(enc + "n_heads", 3), TALVO_STATUS_GGUF_LOAD_ERROR,
         "sensevoice: encoder d_model (8) not divisible by n_heads (3)"},
        {"d_input",
         [](TinySenseVoice& m) {
             m.edit_keys = [](GgufBuilder& b) {
                 set_key(b, "stt.frontend.num_mels", 80);
                 set_key(b, "stt.frontend.lfr_m", 6);
                 set_key(b, "stt.sensevoice.encoder.d_input", 560);
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "sensevoice: encoder d_input (560) must equal num_mels (80) × lfr_m (6) = 480"},
        {"attention",
         [](TinySenseVoice& m) {
             m.edit_keys = [](GgufBuilder& b) {
                 b.remove("stt.sensevoice.encoder.attention_type")
                     .str("stt.sensevoice.encoder.attention_type", "rel_pos");
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "sensevoice: unsupported attention type \"rel_pos\" (only \"sanm\" is implemented)"},
        {"special 16", key("stt.sensevoice.special.lang_en", 16), TALVO_STATUS_GGUF_LOAD_ERROR,
         "sensevoice: special id lang_en=16 outside the 16-row prefix embedding"},
        {"special -1", key("stt.sensevoice.special.woitn", 0xFFFFFFFFu),
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "sensevoice: special id woitn=-1 outside the 16-row prefix embedding"},
        {"win_length ceiling", key("stt.frontend.win_length", 1u << 30),
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "sensevoice: stt.frontend.win_length=1073741824 above the 65536-sample ceiling"},
        {"two missing keys: the first read is named",
         [](TinySenseVoice& m) {
             // Both keys are gone, yet only d_ff is named, because it is read before lfr_n.
             m.edit_keys = [](GgufBuilder& b) {
                 b.remove("stt.frontend.lfr_n").remove("stt.sensevoice.encoder.d_ff");
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "sensevoice: required KV \"stt.sensevoice.encoder.d_ff\" missing or wrong type"},
        {"wrong-typed key",
         [](TinySenseVoice& m) {
             m.edit_keys = [](GgufBuilder& b) {
                 // A u32 is refused for this key even though the value is 0.
                 b.remove("stt.frontend.dither").u32("stt.frontend.dither", 0);
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "sensevoice: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"signed integer key",
         [](TinySenseVoice& m) {
             m.edit_keys = [](GgufBuilder& b) {
                 // A valid value stored as i32 is refused: this key must be u32.
                 b.remove("stt.sensevoice.encoder.n_blocks")
                     .i32("stt.sensevoice.encoder.n_blocks", 2);
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "sensevoice: required KV \"stt.sensevoice.encoder.n_blocks\" missing or wrong type"},
        {"optional bool", key("stt.frontend.upscale_samples", 1), TALVO_STATUS_GGUF_LOAD_ERROR,
         "sensevoice: optional KV \"stt.frontend.upscale_samples\" has wrong type"},
        {"no pieces",
         [](TinySenseVoice& m) {
             // An empty token list fails the load; no message is checked.
             m.edit_keys = [](GgufBuilder& b) {
                 b.remove("tokenizer.ggml.tokens").str_array("tokenizer.ggml.tokens", {});
                 b.remove("tokenizer.ggml.token_type");
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR, ""},
        {"head rows",
         [](TinySenseVoice& m) {
             m.edit_tensors = [](std::vector<TinyTensor>& list) {
                 for (TinyTensor& t : list) {
                     if (t.name == "ctc.head.weight") {
                         t.shape = {8, 13};
                         t.values.resize(8 * 13);
                     }
                 }
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "sensevoice: tensor \"ctc.head.weight\" shape mismatch: expected ne[1]=12, got 13"},
        {"missing layer tensor",
         [](TinySenseVoice& m) {
             m.edit_tensors = [](std::vector<TinyTensor>& list) {
                 std::erase_if(list, [](const TinyTensor& t) {
                     return t.name == "enc.tp_encoders.0.attn.out.bias";
                 });
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "sensevoice: missing tensor \"enc.tp_encoders.0.attn.out.bias\""},
        {"more layers than the file holds", key(enc + "n_blocks", 0x7FFFFFFFu),
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "sensevoice: missing tensor \"enc.encoders.1.norm_attn.weight\""},
        {"Q8_0 FSMN kernel",
         // A Q8_0 block spans 32 taps; the type is checked before the shape.
         [](TinySenseVoice& m) {
             m.edit_tensors = [](std::vector<TinyTensor>& list) {
                 for (TinyTensor& t : list) {
                     if (t.name == "enc.encoders0.0.attn.fsmn.weight") {
                         t.type = GGML_TYPE_Q8_0;
                         t.shape = {32, 1, 8};
                         t.values.assign(32 * 8, 0.5f);
                     }
                 }
             };
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "sensevoice: tensor \"enc.encoders0.0.attn.fsmn.weight\" type mismatch: expected one of "
         "{f32,f16}, got q8_0"},
    };
    // Each of these frontend sizes set to 0 hits the single positive-dimensions check.
    for (const char* k : {"num_mels", "sample_rate", "n_fft", "win_length", "hop_length"}) {
        cases.push_back(
            {k, key(std::string("stt.frontend.") + k, 0), TALVO_STATUS_GGUF_LOAD_ERROR, sizes});
    }
    // lfr_m 0 also breaks d_input = num_mels x lfr_m, which is checked later.
    cases.push_back({"lfr_m", key("stt.frontend.lfr_m", 0), TALVO_STATUS_GGUF_LOAD_ERROR, sizes});
    cases.push_back({"lfr_n", key("stt.frontend.lfr_n", 0), TALVO_STATUS_GGUF_LOAD_ERROR, sizes});
    const struct {
        const char* key;
        const char* value;
        const char* message;
    } strings[] = {
        {"stt.frontend.type", "mel",
         "sensevoice: unsupported frontend type \"mel\" (only \"kaldi_fbank_lfr\" is implemented)"},
        {"stt.frontend.window", "hann",
         "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
        {"stt.frontend.normalize", "none",
         "sensevoice: unsupported frontend normalize \"none\" (only \"per_feature\" is "
         "implemented)"},
        {"stt.frontend.fbank_style", "kaldi",
         "sensevoice: unsupported fbank_style \"kaldi\" (only \"kaldi_htk\" is implemented)"},
    };
    for (const auto& s : strings) {
        // Copied into strings so that the lambdas own their key and value.
        const std::string k = s.key, v = s.value;
        cases.push_back({s.key,
                         [k, v](TinySenseVoice& m) {
                             m.edit_keys = [k, v](GgufBuilder& b) { b.remove(k).str(k, v); };
                         },
                         TALVO_STATUS_GGUF_LOAD_ERROR, s.message});
    }

    // One directory for all cases; each case overwrites m.gguf before loading it.
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TinySenseVoice m;
        c.edit(m);
        const std::string path = m.write(dir.file("m.gguf"));
        LogCapture log;
        talvo_status st = TALVO_STATUS_OK;
        auto model = test::load_sensevoice(path, &st);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(model, nullptr);
        if (!c.message.empty()) {
            EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << log.dump();
        }
    }
}

// With default hparams vocab_size is 0, so building weights is refused; null contexts are rejected
// as invalid arguments.
TEST(SenseVoiceLoad, WeightsNeedTheTokenizerFirst) {
    LogCapture log;
    Hparams hp;
    Weights w;
    // Room for four tensor headers without data; the call fails before using any of it.
    ggml_init_params p = {ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context* ctx = ggml_init(p);
    EXPECT_EQ(build_sensevoice_weights(ctx, hp, w), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains(
        "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=0)",
        TALVO_LOG_ERROR));
    EXPECT_EQ(build_sensevoice_weights(nullptr, hp, w), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(read_hparams(nullptr, hp), TALVO_STATUS_INVALID_ARGUMENT);
    ggml_free(ctx);
}

TEST(SenseVoiceLoad, TensorTypesThatLoad) {
    TempDir dir;
    {
        TinySenseVoice m;
        // An F16 FSMN kernel loads and keeps its type.
        m.fsmn_type = GGML_TYPE_F16;
        talvo_status st = TALVO_STATUS_OK;
        auto model = test::load_sensevoice(m.write(dir.file("f16.gguf")), &st);
        ASSERT_EQ(st, TALVO_STATUS_OK);
        EXPECT_EQ(sv(model.get()).weights.first.fsmn_w->type, GGML_TYPE_F16);
    }
    {
        TinySenseVoice m;  // d_model 32 lets the head's rows split into Q8_0 blocks
        m.d_model = 32;
        m.matrix_type = GGML_TYPE_Q8_0;
        talvo_status st = TALVO_STATUS_OK;
        auto model = test::load_sensevoice(m.write(dir.file("q8.gguf")), &st);
        ASSERT_EQ(st, TALVO_STATUS_OK);
        EXPECT_EQ(sv(model.get()).weights.ctc_w->type, GGML_TYPE_Q8_0);
        auto session = test::sensevoice_session(model.get());
        const std::vector<float> x = test::sensevoice_audio(8000, 3);
        // A full run through the public entry with null params succeeds on Q8_0 matrices.
        EXPECT_EQ(talvo_run(session.get(), x.data(), static_cast<int>(x.size()), nullptr),
                  TALVO_STATUS_OK);
    }
}

TEST(SenseVoiceLoad, CapabilitiesVariantAndSessions) {
    TempDir dir;
    TinySenseVoice m;
    // The file asks for 60000 ms, yet the loaded capability is 30000, so the key's value is not
    // taken as is.
    m.edit_keys = [](GgufBuilder& b) { b.u64("stt.capability.max_audio_ms", 60000); };
    talvo_status st = TALVO_STATUS_OK;
    auto model = test::load_sensevoice(m.write(dir.file("m.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    const SenseVoiceModel& s = sv(model.get());
    EXPECT_EQ(s.variant, "sensevoice-small");
    EXPECT_EQ(s.capabilities.max_audio_ms, 30000);
    EXPECT_EQ(s.capabilities.sample_rate, 16000);
    EXPECT_EQ(s.capabilities.timestamps, 0);
    EXPECT_EQ(s.capabilities.translate, 0);
    EXPECT_EQ(s.capabilities.features, uint64_t{0x08} | TALVO_FEATURE_ITN);
    EXPECT_EQ(s.hparams.vocab_size, 12);
    EXPECT_EQ(s.roles, static_cast<uint32_t>(TALVO_ROLE_ASR));
    // The tokenizer accessor returns the model's own tok member.
    EXPECT_EQ(s.tokenizer(), &s.tok);
    EXPECT_FALSE(s.backend_name.empty());

    // Word timestamps are more than the model gives.
    auto session = test::sensevoice_session(model.get());
    ASSERT_NE(session, nullptr);
    talvo_run_params rp;
    talvo_run_params_init(&rp);
    // Word timestamps are refused before any audio is processed.
    rp.timestamps = TALVO_TIMESTAMPS_WORD;
    const std::vector<float> x = test::sensevoice_audio(4000, 1);
    EXPECT_EQ(talvo_run(session.get(), x.data(), 4000, &rp), TALVO_STATUS_UNSUPPORTED_TIMESTAMPS);

    TinySenseVoice named;
    // An stt.variant key sets the variant string in place of "sensevoice-small".
    named.edit_keys = [](GgufBuilder& b) { b.str("stt.variant", "sensevoice-large"); };
    auto other = test::load_sensevoice(named.write(dir.file("n.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    EXPECT_EQ(other->variant, "sensevoice-large");

    // A model of another family.
    test::TinyEcapa unused;
    // A model of another family, used only to check that sensevoice's init_context refuses it and
    // leaves out null.
    GgufBuilder eb;
    unused = test::add_tiny_ecapa(eb);
    auto ecapa = test::load_model_file(eb.write(dir.file("e.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    talvo_session* out = nullptr;
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    EXPECT_EQ(init_context(ecapa.get(), &sp, &out), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);

    // The registry entry points at this family's run_batch and sets neither an extension-kind
    // check nor streaming.
    const ArchDescriptor* table = find_arch_ops("sensevoice");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->run_batch, &run_batch);
    EXPECT_EQ(table->accepts_ext_kind, nullptr);
    EXPECT_EQ(table->stream_feed, nullptr);
}

// Reads count raw floats; a short or missing file fails the expectation and leaves zeros in the
// rest.
std::vector<float> golden(const char* name, size_t count) {
    const auto path =
        std::filesystem::path(TALVO_TEST_SOURCE_DIR) / "tests" / "data" / "frontend" / name;
    std::ifstream in(path, std::ios::binary);
    std::vector<float> v(count);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * 4));
    EXPECT_TRUE(in.good()) << name;
    return v;
}

// 8000 samples give 8 stacked frames of 80 × 7 = 560 values; the CMVN file holds 560 shifts
// followed by 560 scales.
TEST(SenseVoiceLoad, FrontEndMatchesTorchaudioStackedAndNormalised) {
    const std::vector<float> x = golden("input.f32", 8000);
    const std::vector<float> cmvn = golden("sensevoice_cmvn.f32", 2 * 560);
    const std::vector<float> want = golden("sensevoice_lfr_cmvn.f32", 8 * 560);
    TempDir dir;
    TinySenseVoice m;
    m.num_mels = 80;
    m.lfr_m = 7;
    m.lfr_n = 6;
    // Replaces only the two CMVN tensors with the golden values; every other tensor keeps its
    // default fill.
    m.fill = [&](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        if (name == "frontend.cmvn.shift") v.assign(cmvn.begin(), cmvn.begin() + 560);
        if (name == "frontend.cmvn.scale") v.assign(cmvn.begin() + 560, cmvn.end());
    };
    // The result matches with the key absent and with it set to true, so its absence behaves as
    // scaling on.
    for (bool upscale_key : {false, true}) {
        SCOPED_TRACE(upscale_key);
        if (upscale_key) {
            m.edit_keys = [](GgufBuilder& b) { b.boolean("stt.frontend.upscale_samples", true); };
        }
        talvo_status st = TALVO_STATUS_OK;
        auto model = test::load_sensevoice(m.write(dir.file("m.gguf")), &st);
        ASSERT_EQ(st, TALVO_STATUS_OK);
        std::vector<float> out;
        // kaldi_fbank returns the number of stacked frames it produced.
        ASSERT_EQ(kaldi_fbank(*sv(model.get()).frontend, x.data(), x.size(), out), 8);
        ASSERT_EQ(out.size(), want.size());
        float worst = 0.0f;
        for (size_t i = 0; i < want.size(); ++i)
            worst = std::max(worst, std::abs(out[i] - want[i]));
        EXPECT_LE(worst, 1e-4f);
    }
    // Without the 16-bit scale the features are far off.
    m.edit_keys = [](GgufBuilder& b) { b.boolean("stt.frontend.upscale_samples", false); };
    talvo_status st = TALVO_STATUS_OK;
    auto model = test::load_sensevoice(m.write(dir.file("m.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    std::vector<float> out;
    ASSERT_EQ(kaldi_fbank(*sv(model.get()).frontend, x.data(), x.size(), out), 8);
    EXPECT_GT(std::abs(out[0] - want[0]), 0.5f);
}

}  // namespace
}  // namespace talvo::sensevoice
