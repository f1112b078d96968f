// parakeet offline recognition with random weights against the plain-loop
// reference encoder and greedy decoders, and the batch run's per-utterance
// encoder output against single runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/parakeet/model.h"
#include "arch/parakeet/run.h"
#include "support/env_guard.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"
#include "support/parakeet_decoder_reference.h"
#include "support/parakeet_reference.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"
#include "talvo.h"

namespace talvo::parakeet {
namespace {

using test::EnvGuard;
using test::TempDir;
using test::TinyParakeet;
using test::ref::Array;

// A linear congruential generator fills the buffer, so the same seed always yields the same
// samples. The top 24 bits of each state (x >> 8) divided by 2^24 give a value in [0, 1). Centring
// it and scaling by 0.4 puts every sample in [-0.2, 0.2).
std::vector<float> noise(int n, uint32_t seed) {
    std::vector<float> pcm(static_cast<size_t>(n));
    uint32_t x = seed;
    for (float& s : pcm) {
        x = x * 1664525u + 1013904223u;
        s = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.4f;
    }
    return pcm;
}

// Tones that change every 0.1 s, so that encoder frames differ.
std::vector<float> tones(int n, uint32_t seed) {
    // Segment k = i / 1600 is 0.1 s at 16 kHz. Its frequency is 150 + 370 * ((7k + seed) % 11),
    // and its amplitude is 0.2 + 0.15 * ((3k) % 4). For seed 5 and k = 1 this gives 150 + 370 * 1
    // = 520 Hz at amplitude 0.65. The seeded noise stays in at 5% to keep the signal irregular.
    std::vector<float> pcm = noise(n, seed);
    for (int i = 0; i < n; ++i) {
        const int k = i / 1600;
        const double f = 150.0 + 370.0 * ((k * 7 + static_cast<int>(seed)) % 11);
        const double a = 0.2 + 0.15 * ((k * 3) % 4);
        pcm[static_cast<size_t>(i)] = static_cast<float>(
            a * std::sin(2.0 * M_PI * f * i / 16000.0) + 0.05 * pcm[static_cast<size_t>(i)]);
    }
    return pcm;
}

// Finds the named tensor in the tiny model's tensor list and returns its effective values through
// the test helpers.
std::vector<float> values(const std::vector<test::TinyTensor>& list, const std::string& name) {
    return test::effective_values(test::find_tensor(list, name));
}

// The model file's head as the reference decoders take it.
test::RefHead head_of(const TinyParakeet& m) {
    // The head string maps "tdt" and "rnnt" to their kinds, and any other string to CTC. A CTC
    // head only needs the class projection, so it returns before the prediction network and joint
    // are filled.
    const auto list = m.tensors();
    test::RefHead r;
    r.head_kind = m.head == "tdt" ? HEAD_TDT : m.head == "rnnt" ? HEAD_RNNT : HEAD_CTC;
    r.d_enc = m.d_model;
    if (r.head_kind == HEAD_CTC) {
        r.ctc_classes = m.vocab();
        r.ctc_w = values(list, "head.ctc.weight");
        r.ctc_b = values(list, "head.ctc.bias");
        return r;
    }
    r.hidden = m.pred_hidden;
    r.vocab = m.vocab();
    r.joint_hidden = m.joint_hidden;
    r.activation = m.joint_activation;
    if (r.head_kind == HEAD_TDT) r.durations = m.durations;
    r.max_symbols = 10;
    r.embed = values(list, "pred.embed.weight");
    // Each prediction-network LSTM layer adds one Wx, Wh and bias entry, in layer order, from
    // tensors named "pred.lstm.<l>.".
    for (int l = 0; l < m.pred_layers; ++l) {
        const std::string p = "pred.lstm." + std::to_string(l) + ".";
        r.wx.push_back(values(list, p + "Wx"));
        r.wh.push_back(values(list, p + "Wh"));
        r.b.push_back(values(list, p + "bias"));
    }
    r.enc_w = values(list, "joint.enc.weight");
    r.enc_b = values(list, "joint.enc.bias");
    r.pred_w = values(list, "joint.pred.weight");
    r.pred_b = values(list, "joint.pred.bias");
    r.out_w = values(list, "joint.out.weight");
    r.out_b = values(list, "joint.out.bias");
    return r;
}

// Single-precision graph against double-precision loops; the loud test
// weights make the single-precision sums drift by up to about 2e-3.
::testing::AssertionResult close(const std::vector<float>& got, const std::vector<double>& want) {
    // The tolerance is absolute below magnitude 1 and relative above it. For want 0.2 the limit is
    // 0.003, and for want 10 it is 0.03. Writing the test as !(err <= limit) also fails on NaN,
    // because every comparison with NaN is false.
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "size differs";
    for (size_t i = 0; i < got.size(); ++i) {
        const double err = std::fabs(static_cast<double>(got[i]) - want[i]);
        if (!(err <= 3e-3 * std::max(1.0, std::fabs(want[i])))) {
            return ::testing::AssertionFailure()
                   << "error " << err << " at " << i << ": " << got[i] << " vs " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Owns the model and the session of one test and frees the session before the model it was made
// from. pk() assumes the session is a parakeet session.
struct Loaded {
    talvo_model* model = nullptr;
    talvo_session* session = nullptr;
    ~Loaded() {
        talvo_session_free(session);
        talvo_model_free(model);
    }
    ParakeetSession& pk() { return *static_cast<ParakeetSession*>(session); }
};

// Writes the tiny model to m.gguf in the temporary directory, loads it and opens a single-threaded
// session. A failed ASSERT returns only from this helper, leaving the null pointers in out.
void load(const TinyParakeet& m, const TempDir& dir, Loaded& out) {
    ASSERT_EQ(talvo_model_load_file(m.write(dir.file("m.gguf")).c_str(), nullptr, &out.model),
              TALVO_STATUS_OK);
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    ASSERT_EQ(talvo_session_init(out.model, &sp, &out.session), TALVO_STATUS_OK);
}

// Picks the reference greedy decoder that matches the head kind; anything other than TDT or RNN-T
// goes to the CTC decoder.
std::vector<DecodedToken> reference_decode(const test::RefHead& head, const std::vector<float>& f,
                                           int frames) {
    if (head.head_kind == HEAD_TDT) return test::ref_decode_tdt(head, f.data(), frames);
    if (head.head_kind == HEAD_RNNT) return test::ref_decode_rnnt(head, f.data(), frames);
    return test::ref_decode_ctc(head, f.data(), frames);
}

// Each instance gets one head name, "tdt", "rnnt" or "ctc", which also names the test.
class ParakeetRunReference : public ::testing::TestWithParam<const char*> {};

TEST_P(ParakeetRunReference, TokensMatchTheReference) {
    // TALVO_NO_FLASH=1 stays set for the whole test, through the EnvGuard's lifetime.
    EnvGuard env("TALVO_NO_FLASH", "1");
    TempDir dir;
    TinyParakeet m;
    m.head = GetParam();
    m.scale = 0.5f;
    m.seed = 21;
    m.tokens = {
        "\xE2\x96\x81"
        "a",
        "\xE2\x96\x81"
        "b",
        "c", "d", "e"};  // nothing hidden
    // A louder head, so that the encoder output picks varied tokens, and a
    // weaker blank.
    const size_t blank = static_cast<size_t>(m.vocab() - 1);
    // Called for each tensor by name as the model is built. It multiplies the joint encoder and
    // output weights and the CTC weights by 8, and lowers the blank's bias by 0.5. It scales block
    // 0's output norm weight by 4 and zeroes its bias, and it triples every pre-encode convolution
    // weight.
    m.fill = [blank](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        if (name == "joint.enc.weight" || name == "joint.out.weight" || name == "head.ctc.weight") {
            for (float& x : v) x *= 8.0f;
        }
        if (name == "joint.out.bias" || name == "head.ctc.bias") v[blank] -= 0.5f;
        if (name == "enc.blocks.0.norm_out.weight") {
            for (float& x : v) x *= 4.0f;
        }
        if (name == "enc.blocks.0.norm_out.bias") std::fill(v.begin(), v.end(), 0.0f);
        // rfind(prefix, 0) == 0 is a starts-with test on the tensor name.
        if (name.rfind("enc.pre_encode.conv.", 0) == 0 &&
            name.find("weight") != std::string::npos) {
            for (float& x : v) x *= 3.0f;
        }
    };
    Loaded l;
    load(m, dir, l);
    // 12000 samples is 0.75 s at 16 kHz.
    const std::vector<float> pcm = tones(12000, 5);
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 12000, nullptr), TALVO_STATUS_OK);

    const ParakeetSession& s = l.pk();
    // The mel buffer holds T frames of n_mels values each, so T is its size divided by n_mels.
    const int64_t T = static_cast<int64_t>(s.mel.size()) / m.n_mels;
    test::GraphHarness h;
    test::pk::Reference ref(m, h);
    // The reference encoder takes the engine's own mel, so only the encoder is compared here. It
    // runs with full visibility because an offline run is not chunked.
    const Array want = ref.encoder(Array({T, m.n_mels, 1, 1}, s.mel), test::pk::full_visibility());
    ASSERT_EQ(static_cast<size_t>(want.size()), s.enc_host.size());
    EXPECT_TRUE(close(s.enc_host, want.v));

    // The greedy decisions must not hinge on rounding: both encoder outputs
    // decode to the same tokens in the reference, and the engine agrees.
    const test::RefHead head = head_of(m);
    // The encoder output's second dimension counts frames.
    const int frames = static_cast<int>(want.ne[1]);
    const std::vector<float> ref_frames(want.v.begin(), want.v.end());
    // Both the reference and the engine encoder outputs go through the same reference decoder.
    // Equal token lists show that the small numeric drift does not flip any greedy choice.
    const std::vector<DecodedToken> expected = reference_decode(head, ref_frames, frames);
    const std::vector<DecodedToken> from_engine = reference_decode(head, s.enc_host, frames);
    ASSERT_EQ(expected.size(), from_engine.size());
    // An empty decode would make the token checks below pass without testing anything.
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(static_cast<size_t>(talvo_n_tokens(l.session)), s.decoded.size());
    ASSERT_EQ(s.decoded.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(from_engine[i].token, expected[i].token);
        EXPECT_EQ(s.decoded[i].token, expected[i].token);
        EXPECT_EQ(s.decoded[i].frame, expected[i].frame);
        EXPECT_EQ(s.decoded[i].duration, expected[i].duration);
        // Confidence is compared with the reference decode of the engine's own encoder output,
        // because the two encoder outputs differ by rounding.
        EXPECT_NEAR(s.decoded[i].confidence, from_engine[i].confidence, 1e-4);
        talvo_token t;
        talvo_token_init(&t);
        ASSERT_EQ(talvo_get_token(l.session, static_cast<int>(i), &t), TALVO_STATUS_OK);
        // Each encoder frame is 80 ms. A token at frame 3 with duration 2 spans 240 to 400 ms.
        EXPECT_EQ(t.t0_ms, 80 * expected[i].frame);
        EXPECT_EQ(t.t1_ms, 80 * (expected[i].frame + expected[i].duration));
    }
}

INSTANTIATE_TEST_SUITE_P(Heads, ParakeetRunReference, ::testing::Values("tdt", "rnnt", "ctc"),
                         [](const auto& info) { return std::string(info.param); });

// Three lengths of 1.0 s, 1.7 s and 0.6 s, so the batch has to handle items shorter than the
// longest one.
TEST(ParakeetBatchReference, EachItemMatchesItsSingleRun) {
    EnvGuard env("TALVO_NO_FLASH", "1");
    TempDir dir;
    TinyParakeet m;
    m.scale = 0.5f;
    m.seed = 23;
    Loaded l;
    load(m, dir, l);
    const std::vector<int> lengths = {16000, 27200, 9600};
    std::vector<std::vector<float>> audio;
    std::vector<const float*> ptrs;
    for (size_t i = 0; i < lengths.size(); ++i) {
        audio.push_back(tones(lengths[i], static_cast<uint32_t>(40 + i)));
    }
    for (const auto& a : audio) ptrs.push_back(a.data());

    std::vector<std::vector<float>> single;
    std::vector<std::vector<int32_t>> single_tokens;
    // Each single run overwrites the session, so its encoder output and token ids are copied
    // before the next run.
    for (size_t i = 0; i < audio.size(); ++i) {
        ASSERT_EQ(talvo_run(l.session, ptrs[i], lengths[i], nullptr), TALVO_STATUS_OK);
        single.push_back(l.pk().enc_host);
        std::vector<int32_t> ids;
        for (const TokenEntry& t : l.pk().tokens) ids.push_back(t.id);
        single_tokens.push_back(ids);
    }

    // Reaches the batch entry through the architecture table registered under "parakeet".
    const ArchDescriptor* table = find_arch_ops("parakeet");
    ASSERT_EQ(table->run_batch(l.session, ptrs.data(), lengths.data(), 3, nullptr),
              TALVO_STATUS_OK);
    const ParakeetSession& s = l.pk();
    ASSERT_EQ(s.batch_results.size(), 3u);
    const size_t D = static_cast<size_t>(m.d_model);
    // The batch output is taken as three equal slots. Each item's valid frames are a prefix of its
    // slot, with the same length as that item's single-run output.
    const size_t stride = s.enc_host.size() / 3;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::vector<float> got(
            s.enc_host.begin() + static_cast<std::ptrdiff_t>(i * stride),
            s.enc_host.begin() + static_cast<std::ptrdiff_t>(i * stride + single[i].size()));
        EXPECT_TRUE(close(got, std::vector<double>(single[i].begin(), single[i].end())));
        std::vector<int32_t> ids;
        for (const TokenEntry& t : s.batch_results[i].tokens) ids.push_back(t.id);
        EXPECT_EQ(ids, single_tokens[i]);
        // A single-run output must hold whole frames of d_model values.
        EXPECT_EQ(single[i].size() % D, 0u);
    }
}

}  // namespace
}  // namespace talvo::parakeet
