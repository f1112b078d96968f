// whisper decode pass on its own: one greedy attempt of a random-weight model
// against a host greedy decode over the plain-loop reference, the attempt's
// counts, and the window's cache kept or remade.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "arch/whisper/choice.h"
#include "arch/whisper/decode.h"
#include "arch/whisper/run.h"
#include "session.h"
#include "support/temp_dir.h"
#include "support/whisper_graph_fixture.h"
#include "support/whisper_reference.h"

namespace talvo::whisper {
namespace {

using test::TinyWhisper;

// End-of-text id. The reference decode stops when it becomes the best choice.
constexpr int32_t kEot = 50257;

// Loads a tiny random-weight model (scale 0.4, seed 5) into a one-thread session. It then fills a
// W-frame mel with standard-normal values from seed 3.
class DecodePass : public ::testing::Test {
protected:
    void SetUp() override {
        spec_.scale = 0.4f;
        spec_.seed = 5;
        test::TempDir dir;
        ASSERT_EQ(test::load_whisper(spec_.write(dir.file("m.gguf")), &model_), 0);
        talvo_session_params sp;
        talvo_session_params_init(&sp);
        sp.n_threads = 1;
        ASSERT_EQ(talvo_session_init(model_, &sp, &session_), 0);
        std::mt19937 rng(3);
        std::normal_distribution<float> d(0.0f, 1.0f);
        mel_.resize(static_cast<size_t>(W * spec_.n_mels));
        for (float& v : mel_) v = d(rng);
    }
    void TearDown() override {
        // The run is ended first, then the session, then the model the session was made from.
        talvo::end_run(session_);
        talvo_session_free(session_);
        talvo_model_free(model_);
    }
    WhisperSession& s() { return *static_cast<WhisperSession*>(session_); }
    const WhisperModel& m() { return *static_cast<const WhisperModel*>(model_); }

    // Encodes the window and prepares its cache; returns the frame count.
    int32_t prepare() {
        // encode_window writes the frame count into n_audio_ctx. prepare_window then builds the
        // window's cache from that count.
        int32_t n_audio_ctx = 0;
        EXPECT_EQ(encode_window(s(), m(), mel_.data(), spec_.n_mels, W, false, n_audio_ctx), 0);
        EXPECT_EQ(prepare_window(s(), m(), n_audio_ctx), 0);
        return n_audio_ctx;
    }

    // One greedy attempt (temperature 0, index 0) with timestamps off. Timestamp ids start one
    // past the no-timestamps id.
    AttemptOutputs attempt(const std::vector<int32_t>& prompt, int32_t n_audio_ctx) {
        RunState st;
        st.session = &s();
        st.model = &m();
        talvo_whisper_run_ext_init(&st.ext);
        // The engine is seeded even though a greedy attempt draws nothing, so the state is defined
        // either way.
        st.engine.seed(1);
        // The logits buffer holds one row over the decoder vocabulary.
        st.logits.resize(static_cast<size_t>(m().hparams.dec_vocab_size));
        WindowInputs in;
        in.prompt = prompt;
        in.sot_index = 0;
        in.n_audio_ctx = n_audio_ctx;
        in.use_timestamps = false;
        in.eot = kEot;
        in.ts_begin = m().hparams.no_timestamps_token_id + 1;
        in.n_vocab = m().hparams.dec_vocab_size;
        in.n_text_ctx = m().hparams.dec_max_target_positions;
        in.first_window = true;
        GraphAttemptRunner runner(false);
        AttemptOutputs out;
        EXPECT_EQ(runner.run_attempt(st, in, 0.0f, 0, out), 0);
        return out;
    }

    // Mel frames in the test window. The mel holds n_mels * W values.
    static constexpr int W = 200;
    TinyWhisper spec_;
    talvo_model* model_ = nullptr;
    talvo_session* session_ = nullptr;
    std::vector<float> mel_;
};

TEST_F(DecodePass, GreedyAttemptMatchesTheReference) {
    const int32_t n_audio_ctx = prepare();
    const std::vector<int32_t> prompt = {50258, 50259, 50359, 50363};
    const AttemptOutputs out = attempt(prompt, n_audio_ctx);

    // Host greedy decode over the double-precision reference, same suppression.
    const auto ref = test::whisper_ref::from_tiny(spec_);
    test::ref::Array mel({spec_.n_mels, W, 1, 1}, mel_);
    const test::ref::Array enc = test::whisper_ref::encoder(ref, mel);
    const Hparams& hp = m().hparams;
    const int64_t V = hp.dec_vocab_size;
    std::vector<int32_t> tokens = prompt;
    std::vector<int32_t> expect;
    // At most 6 positions are compared, and at most one more than the attempt chose. This lets the
    // reference reach an end-of-text that closed the attempt.
    const size_t compared = std::min<size_t>(out.chosen.size() + 1, 6);
    for (size_t i = 0; i < compared; ++i) {
        const test::ref::Array logits = test::whisper_ref::decoder(ref, tokens, enc);
        std::vector<double> row(static_cast<size_t>(V));
        for (int64_t v = 0; v < V; ++v)
            row[static_cast<size_t>(v)] = logits.at(v, logits.ne[1] - 1);
        // The same suppression as the engine: suppress_tokens at every position, and
        // begin_suppress_tokens only at the first.
        for (int32_t id : hp.suppress_tokens) row[static_cast<size_t>(id)] = -INFINITY;
        if (i == 0) {
            for (int32_t id : hp.begin_suppress_tokens) row[static_cast<size_t>(id)] = -INFINITY;
        }
        std::vector<double> sorted = row;
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
        // The top two logits must differ by more than 1e-3. This keeps float rounding in the
        // engine from flipping a near-tie.
        ASSERT_GT(sorted[0] - sorted[1], 1e-3) << "position " << i << ": too close to compare";
        const int32_t best =
            static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
        // End-of-text is not pushed, because the attempt's chosen list does not contain it.
        if (best == kEot) break;
        expect.push_back(best);
        tokens.push_back(best);
    }
    ASSERT_FALSE(expect.empty());
    // Only the shared prefix is compared, since either side may run longer.
    const std::vector<int32_t> got(out.chosen.begin(),
                                   out.chosen.begin() + std::min(out.chosen.size(), expect.size()));
    EXPECT_EQ(got, expect);
    // One log-probability per choice; a final end-of-text is not appended.
    EXPECT_EQ(out.logprob_count,
              static_cast<int32_t>(out.chosen.size()) + (out.last_token == kEot ? 1 : 0));
}

// Calling prepare_window again with the same frame count keeps the cache buffer. A count 10 frames
// smaller remakes the cache for that size. The cross computation runs for each of the three
// prepare calls.
TEST_F(DecodePass, CacheIsKeptForTheSameFramesAndRemadeOtherwise) {
    const int32_t n_audio_ctx = prepare();
    const ggml_backend_buffer_t first = s().kv.buffer;
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(s().kv.cross_valid);
    EXPECT_EQ(prepare_window(s(), m(), n_audio_ctx), 0);
    EXPECT_EQ(s().kv.buffer, first);
    EXPECT_EQ(prepare_window(s(), m(), n_audio_ctx - 10), 0);
    EXPECT_EQ(s().kv.n_audio_ctx, n_audio_ctx - 10);
    EXPECT_EQ(s().perf.cross_compute.count, 3);
}

}  // namespace
}  // namespace talvo::whisper
