// Debug dumps of the gigaam runs. TALVO_DUMP_DIR is latched per process, so
// this runs in its own executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/gigaam/decoder.h"
#include "arch/gigaam/model.h"
#include "dump.h"
#include "ggml-cpu.h"
#include "support/dump_dir.h"
#include "support/tiny_gigaam.h"
#include "talvo.h"

namespace talvo::gigaam {
namespace {

// Exercises the debug dumps written during gigaam runs. Dumps are switched on into a "dumps"
// directory during static initialisation, before any test body runs. Tiny RNN-T and CTC models are
// then run through talvo_run and run_batch, and the named dumps are read back. The dumped tensors
// are checked for size, compared with the session's own mel, enc_host and tokens, and fed back
// into decode_rnnt to reproduce the stored result.
const auto* const g_env = test::enable_dumps("dumps");

// Writes the model file into the dump temp directory.
struct Loaded : test::LoadedGigaam {
    Loaded(const test::TinyGigaam& m, const std::string& file)
        : LoadedGigaam(m, test::dump_temp_dir().file(file)) {}
};

// Seeded Gaussian noise with standard deviation 0.2, so every run sees the same audio.
std::vector<float> pcm(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.2f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

TEST(GigaamDump, SingleRunWritesEveryStage) {
    ASSERT_TRUE(dump_enabled());
    test::TinyGigaam m;
    m.n_layers = 4;
    // Lowers output bias 5 of the joint by 1. The test later requires the decode of this model to
    // be non-empty.
    m.fill = [](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        if (name == "joint.out.bias") v[5] -= 1.0f;
    };
    Loaded l(m, "rnnt.gguf");
    const std::vector<float> x = pcm(4800, 1);  // 28 mel frames, 7 encoder frames
    ASSERT_EQ(talvo_run(l.session, x.data(), static_cast<int>(x.size()), nullptr), TALVO_STATUS_OK);
    // D is the encoder width, T the encoder frames, M the mel bins and F the mel frames.
    const size_t D = 8, T = 7, M = 8, F = 28;
    struct Want {
        const char* name;
        size_t floats;
    };
    // Mel stages hold M*F = 224 floats and encoder stages hold D*T = 56. With 4 layers, blocks 0,
    // 1 and 3 are checked.
    for (const Want& w :
         {Want{"frontend.mel.out", M * F}, Want{"enc.mel.in", M * F},
          Want{"enc.subsample.out", D * T}, Want{"enc.block.0.after_attn", D * T},
          Want{"enc.block.0.after_conv", D * T}, Want{"enc.block.0.out", D * T},
          Want{"enc.block.1.out", D * T}, Want{"enc.block.3.out", D * T}, Want{"enc.out", D * T},
          Want{"rnnt.encoded", D * T}, Want{"dec.enc_out", D * T}}) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(test::read_dump(w.name).size(), w.floats);
    }
    EXPECT_EQ(test::read_dump("frontend.mel.out"), l.s().mel);
    const std::vector<float> enc = test::read_dump("rnnt.encoded");
    EXPECT_EQ(enc, l.s().enc_host);
    // With 4 layers, block 3 is the last one, so its output equals the encoded output.
    EXPECT_EQ(test::read_dump("enc.block.3.out"), enc);
    // "enc.out" is the transpose of "rnnt.encoded".
    const std::vector<float> out = test::read_dump("enc.out");
    ASSERT_EQ(out.size(), enc.size());
    for (size_t t = 0; t < T; ++t) {
        // enc.out is laid out channel-major as [D][T], while rnnt.encoded is frame-major as
        // [T][D].
        for (size_t d = 0; d < D; ++d) EXPECT_EQ(out[d * T + t], enc[t * D + d]);
    }
    // The stored result is the decode of the dumped encoder output.
    std::vector<int32_t> ids, frames;
    ASSERT_EQ(decode_rnnt(l.m().host, l.m().hparams, enc.data(), static_cast<int32_t>(T), 10, ids,
                          frames),
              TALVO_STATUS_OK);
    ASSERT_EQ(ids.size(), l.s().tokens.size());
    EXPECT_FALSE(ids.empty());
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(l.s().tokens[i].id, ids[i]);
        // Each encoder frame spans 40 ms, so t0_ms is 40 times the frame index.
        EXPECT_EQ(l.s().tokens[i].t0_ms, 40 * frames[i]);
    }
}

TEST(GigaamDump, CtcAndBatchDumps) {
    test::TinyGigaam m;
    m.head = "ctc";
    Loaded l(m, "ctc.gguf");
    const std::vector<float> a = pcm(3200, 2), b = pcm(4800, 3);
    ASSERT_EQ(talvo_run(l.session, a.data(), static_cast<int>(a.size()), nullptr), TALVO_STATUS_OK);
    const std::vector<float> logits = test::read_dump("ctc.logits.raw");
    const std::vector<float> logp = test::read_dump("ctc.log_probs");
    // 3200 samples give 5 encoder frames of 6 classes each.
    ASSERT_EQ(logits.size(), 5u * 6u);
    ASSERT_EQ(logp.size(), 5u * 6u);
    for (size_t t = 0; t < 5; ++t) {
        double sum = 0.0;
        for (size_t k = 0; k < 6; ++k) sum += std::exp(static_cast<double>(logp[t * 6 + k]));
        // The log-probabilities of each frame must exponentiate to a sum of 1.
        EXPECT_NEAR(sum, 1.0, 1e-5);
        // Log-softmax subtracts the same constant across a frame, so differences between classes
        // match the raw logits.
        EXPECT_NEAR(logp[t * 6] - logp[t * 6 + 1], logits[t * 6] - logits[t * 6 + 1], 1e-5);
    }
    EXPECT_TRUE(test::read_dump("rnnt.encoded").size() != 5u * 8u);  // written by RNN-T runs only
    const float* p[2] = {a.data(), b.data()};
    const int n[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    // A batch of two utterances, a with 5 encoder frames and b with 7. Each per-index dump holds
    // its own length, not the padded one.
    ASSERT_EQ(find_arch_ops("gigaam")->run_batch(l.session, p, n, 2, nullptr), TALVO_STATUS_OK);
    EXPECT_EQ(test::read_dump("dec.enc_out.b0").size(), 5u * 8u);
    EXPECT_EQ(test::read_dump("dec.enc_out.b1").size(), 7u * 8u);
}

}  // namespace
}  // namespace talvo::gigaam
