// medasr runs through the C API and the batch entry: hand-set CTC outputs,
// the short-input refusal, the rotary-range warning, abort, greedy CTC
// decoding, and batch == serial with masks, short items and the serial
// fallback.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/medasr/encoder.h"
#include "arch/medasr/model.h"
#include "arch/medasr/run.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_medasr.h"
#include "talvo.h"

namespace talvo::medasr {
namespace {

// Test fixture that writes the tiny model to a temporary GGUF file and opens a session with the
// given thread count; the tests read the run state through s() after each call.
struct Loaded : test::LoadedMedasr {
    explicit Loaded(const test::TinyMedasr& m, int32_t threads = 1)
        : LoadedMedasr(m, test::TempDir().file("m.gguf"), threads) {}
    // Feeds the whole buffer as one utterance through the public C entry; the sample count is cast
    // to int.
    talvo_status run(const std::vector<float>& pcm) {
        return talvo_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    }
    // Calls the architecture's batch entry directly. batch_results is cleared first, so after an
    // abort only the results this batch appended remain, and SerialFallbackAndAbort counts on
    // that.
    talvo_status batch(const std::vector<const float*>& p, const std::vector<int>& n) {
        s().batch_results.clear();
        return find_arch_ops("medasr")->run_batch(session, p.data(), n.data(),
                                                  static_cast<int>(p.size()), nullptr);
    }
};

// Deterministic test signal: Gaussian noise with σ 0.1 plus a 0.2-amplitude sine of 0.05 rad per
// sample. The same seed gives the same samples, which the batch-versus-serial comparisons rely on.
std::vector<float> speech_like(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = d(rng) + 0.2f * std::sin(0.05f * static_cast<float>(i));
    return v;
}

// Samples that give L mel frames (window 400, hop 160, no padding).
size_t samples_for(int L) { return static_cast<size_t>(L - 1) * 160 + 400; }

// The output norm is zero, so every frame's logits are the CTC bias, which
// peaks at `id`.
test::TinyMedasr forced(int32_t id) {
    // Starts from the default tiny model and overrides two tensors by name in the fill hook; the
    // hook leaves the values of every other tensor as they are.
    test::TinyMedasr m;
    m.fill = [=](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        if (name == "enc.out_norm.weight") std::fill(v.begin(), v.end(), 0.0f);
        if (name == "ctc.proj.bias") {
            std::fill(v.begin(), v.end(), 0.0f);
            // id indexes the bias directly, so it must be below the vocabulary size; 3.0 against
            // 0.0 everywhere else makes id the argmax of every frame.
            v[static_cast<size_t>(id)] = 3.0f;
        }
    };
    return m;
}

// Every encoder frame argmaxes to 4, so greedy CTC collapses all 14 frames into one token that
// starts at frame 0; its times cover only that first frame.
TEST(MedasrRun, ForcedIdGivesOneToken) {
    Loaded l(forced(4));
    ASSERT_EQ(l.run(speech_like(samples_for(60), 1)), TALVO_STATUS_OK);
    ASSERT_EQ(talvo_n_tokens(l.session), 1);
    talvo_token t;
    talvo_token_init(&t);
    ASSERT_EQ(talvo_get_token(l.session, 0, &t), TALVO_STATUS_OK);
    EXPECT_EQ(t.id, 4);
    EXPECT_EQ(t.t0_ms, 0);
    EXPECT_EQ(t.t1_ms, 40);
    EXPECT_EQ(t.word, -1);
    EXPECT_STREQ(talvo_full_text(l.session), "a");
    EXPECT_STREQ(talvo_raw_text(l.session), " a");
    EXPECT_EQ(talvo_returned_timestamp_kind(l.session), 4);
    EXPECT_EQ(l.s().mel.size(), 60u * 8u);
    EXPECT_EQ(l.s().logits.size(), 14u * 8u);  // 60 -> 29 -> 14 frames
    EXPECT_EQ(l.s().last_logits, nullptr);     // cleared after the run
    EXPECT_TRUE(l.s().enc_out.empty());        // only filled while dumping

    // A second session where every frame argmaxes to 2: decoding yields no token and empty text,
    // but the run still counts as having a result.
    Loaded control(forced(2));
    ASSERT_EQ(control.run(speech_like(samples_for(60), 1)), TALVO_STATUS_OK);
    EXPECT_EQ(talvo_n_tokens(control.session), 0);
    EXPECT_STREQ(talvo_full_text(control.session), "");
    EXPECT_EQ(control.s().has_result, 1);
}

// Three refusal points. 399 samples give no mel frame (the window is 400), so the front end
// rejects them. 1 to 4 mel frames pass the front end but leave the subsampling without a frame,
// which fails with a level-3 log line. 5 and 6 mel frames give exactly one encoder frame.
TEST(MedasrRun, ShortInputs) {
    Loaded l(forced(4));
    EXPECT_EQ(l.run(speech_like(399, 2)), TALVO_STATUS_INVALID_ARGUMENT);  // the front end's
    for (int L = 1; L <= 4; ++L) {
        SCOPED_TRACE(L);
        test::LogCapture log;
        EXPECT_EQ(l.run(speech_like(samples_for(L), 2)), TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains("too few for the subsampling", 3)) << log.dump();
    }
    // 1039 samples give (1039 - 400) / 160 + 1 = 4 mel frames. That is the same refusal as
    // samples_for(4) = 880, reached from a length that is off the hop grid.
    EXPECT_EQ(l.run(speech_like(1039, 2)), TALVO_STATUS_GGUF_LOAD_ERROR);  // 65 ms, 4 frames
    for (int L : {5, 6}) {
        SCOPED_TRACE(L);
        ASSERT_EQ(l.run(speech_like(samples_for(L), 2)), TALVO_STATUS_OK);
        EXPECT_EQ(l.s().logits.size(), 8u);  // one encoder frame
        EXPECT_EQ(talvo_n_tokens(l.session), 1);
    }
}

// warn_rotary_range takes an encoder frame count and an utterance index. -1 gives the single-run
// message, and any other index adds an "utterance N:" prefix. 4096 frames sit exactly at
// max_pos_emb and stay silent, while 5000 exceed it.
TEST(MedasrRun, RotaryRangeWarning) {
    MedAsrHparams hp;
    hp.hop_length = 160;
    hp.sample_rate = 16000;
    hp.sub_stride = 2;
    hp.sub_n_layers = 2;
    hp.max_pos_emb = 4096;
    test::LogCapture log;
    warn_rotary_range(hp, 4096, -1);
    EXPECT_EQ(log.count("RoPE range"), 0);
    warn_rotary_range(hp, 5000, -1);
    // 200.0 s is 5000 encoder frames at 40 ms each, that is four mel hops of 160 / 16000 s per
    // frame.
    EXPECT_TRUE(log.contains(
        "medasr run: audio is 200.0 s (5000 encoder frames), beyond the 4096-frame RoPE range "
        "this model was trained on; transcription may be degraded past this point. See "
        "talvo_capabilities.max_audio_ms.",
        TALVO_LOG_WARN))
        << log.dump();
    warn_rotary_range(hp, 5000, 3);
    EXPECT_TRUE(
        log.contains("medasr run: utterance 3: audio is 200.0 s (5000 encoder frames), "
                     "beyond the 4096-frame RoPE range",
                     TALVO_LOG_WARN));

    // A run past the range still decodes.
    test::TinyMedasr m = forced(4);
    // 10 positions against the 14 encoder frames that 60 mel frames give, so the real run crosses
    // the range; 14 × 40 ms = 0.56 s is printed as 0.6.
    m.max_pos_emb = 10;
    Loaded l(m);
    log.clear();
    ASSERT_EQ(l.run(speech_like(samples_for(60), 3)), TALVO_STATUS_OK);
    EXPECT_TRUE(log.contains("medasr run: audio is 0.6 s (14 encoder frames), beyond the 10-frame",
                             TALVO_LOG_WARN))
        << log.dump();
    EXPECT_EQ(talvo_n_tokens(l.session), 1);
}

// A callback that always returns true ends the run with ABORTED. Once it is cleared the same
// session runs to OK, so an abort leaves the session usable.
TEST(MedasrRun, Abort) {
    Loaded l(forced(4));
    l.s().abort_callback = [](void*) { return true; };
    EXPECT_EQ(l.run(speech_like(samples_for(20), 5)), TALVO_STATUS_ABORTED);
    l.s().abort_callback = nullptr;
    EXPECT_EQ(l.run(speech_like(samples_for(20), 5)), TALVO_STATUS_OK);
}

// Frame-major logits whose best ids are the given ones.
std::vector<float> logits_for(const std::vector<int32_t>& best, int32_t V) {
    // Rows of V floats, with frame t at offset t × V, holding 1.0 at the best id and 0.0
    // elsewhere, so each frame has a single argmax.
    std::vector<float> v(best.size() * static_cast<size_t>(V), 0.0f);
    for (size_t t = 0; t < best.size(); ++t) v[t * static_cast<size_t>(V) + best[t]] = 1.0f;
    return v;
}

// Each row gives per-frame best ids, the blank, the expected ids and the frame where each one
// starts. In row one, the 5s at frames 0 and 1 merge; the blank at 2 splits them, so 5 starts
// again at 3; the 2 at frame 4 emits nothing; and 7 at frames 5 and 6 merge. Rows two and four
// show that ids 1 to 3 emit nothing with blank 0, while row three keeps id 0 once the blank is 1.
TEST(MedasrDecode, GreedyCtcTable) {
    struct Row {
        std::vector<int32_t> best;
        int32_t blank;
        std::vector<int32_t> ids, frames;
    };
    const Row rows[] = {
        {{5, 5, 0, 5, 2, 7, 7}, 0, {5, 5, 7}, {0, 3, 5}},
        {{3, 9}, 0, {9}, {1}},
        {{0, 0}, 1, {0}, {0}},
        {{1, 2, 3, 1}, 0, {}, {}},
        {{4, 4, 4}, 0, {4}, {0}},
    };
    for (const Row& r : rows) {
        std::vector<int32_t> ids, frames;
        const std::vector<float> lg = logits_for(r.best, 10);
        // decode_ctc replaces ids and frames rather than appending to them: the tie and one-id
        // checks below reuse the same vectors and still see only their own result.
        decode_ctc(lg.data(), 10, static_cast<int32_t>(r.best.size()), r.blank, ids, frames);
        EXPECT_EQ(ids, r.ids);
        EXPECT_EQ(frames, r.frames);
    }
    // Ties go to the lower id.
    std::vector<float> tie = {0.0f, 0.0f, 0.0f, 0.0f, 2.0f, 2.0f, 2.0f, 0.0f};
    std::vector<int32_t> ids, frames;
    decode_ctc(tie.data(), 8, 1, 0, ids, frames);
    EXPECT_EQ(ids, std::vector<int32_t>({4}));
    // A vocabulary below two reads id 0 on every frame.
    std::vector<float> one = {5.0f, -1.0f, 3.0f};
    // Blank 7 lies outside the one-id vocabulary, so the three id-0 frames collapse into a single
    // 0; with blank 0 every frame is blank and nothing is emitted.
    decode_ctc(one.data(), 1, 3, 7, ids, frames);
    EXPECT_EQ(ids, std::vector<int32_t>({0}));
    decode_ctc(one.data(), 1, 3, 0, ids, frames);
    EXPECT_TRUE(ids.empty());
}

// Reference results: each item runs alone through the same session, and its tokens and text are
// copied out before the next run replaces them.
std::vector<BatchResult> singles(Loaded& l, const std::vector<std::vector<float>>& pcm) {
    std::vector<BatchResult> out;
    for (const auto& p : pcm) {
        EXPECT_EQ(l.run(p), TALVO_STATUS_OK);
        BatchResult r;
        r.tokens = l.s().tokens;
        r.text = l.s().text;
        out.push_back(r);
    }
    return out;
}

// Compares only the id and the start and end times of each token, plus the text; status and other
// token fields are not checked here.
void expect_same(const BatchResult& got, const BatchResult& want) {
    ASSERT_EQ(got.tokens.size(), want.tokens.size());
    for (size_t i = 0; i < got.tokens.size(); ++i) {
        EXPECT_EQ(got.tokens[i].id, want.tokens[i].id);
        EXPECT_EQ(got.tokens[i].t0_ms, want.tokens[i].t0_ms);
        EXPECT_EQ(got.tokens[i].t1_ms, want.tokens[i].t1_ms);
    }
    EXPECT_EQ(got.text, want.text);
}

// A random model leaning away from the blank, so that it emits.
test::TinyMedasr emitting() {
    test::TinyMedasr m;
    m.scale = 0.6f;
    m.fill = [](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        // Id 0's bias is lowered by 1 on top of the random fill; the emitted > 0 check in
        // BatchEqualsSerial confirms that this model really yields tokens.
        if (name == "ctc.proj.bias") v[0] -= 1.0f;
    };
    return m;
}

// Case one mixes lengths of 60, 45 and 60 mel frames, so the batch graph must carry the attention
// and convolution pad masks. Case two has equal lengths and must build no mask tensor. In both
// cases every item has to match its serial run token for token.
TEST(MedasrBatch, BatchEqualsSerial) {
    Loaded l(emitting(), 2);
    struct Case {
        std::vector<int> frames;
        bool masks;
    };
    for (const Case& c : {Case{{60, 45, 60}, true}, Case{{50, 50}, false}}) {
        std::vector<std::vector<float>> pcm;
        for (size_t i = 0; i < c.frames.size(); ++i)
            pcm.push_back(speech_like(samples_for(c.frames[i]), 7 + static_cast<uint32_t>(i)));
        const std::vector<BatchResult> want = singles(l, pcm);
        std::vector<const float*> p;
        std::vector<int> n;
        for (const auto& x : pcm) {
            p.push_back(x.data());
            n.push_back(static_cast<int>(x.size()));
        }
        ASSERT_EQ(l.batch(p, n), TALVO_STATUS_OK);
        ASSERT_EQ(l.s().batch_results.size(), pcm.size());
        size_t emitted = 0;
        for (size_t i = 0; i < pcm.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(l.s().batch_results[i].status, TALVO_STATUS_OK);
            expect_same(l.s().batch_results[i], want[i]);
            emitted += want[i].tokens.size();
        }
        // Guards against a vacuous pass where the serial and the batch runs both emit nothing.
        EXPECT_GT(emitted, 0u);
        EXPECT_EQ(ggml_get_tensor(l.s().graph_ctx, "enc.attn_pad_mask") != nullptr, c.masks);
        EXPECT_EQ(ggml_get_tensor(l.s().graph_ctx, "enc.conv_pad_mask") != nullptr, c.masks);
    }
}

// Alone, a 5-frame item gives one token (ShortInputs); padded beside a 40-frame item it gives
// none, yet still reports OK with a result.
TEST(MedasrBatch, ShortItems) {
    Loaded l(forced(4), 2);
    // An item too short for the convolutions beside a long one: no tokens.
    const std::vector<float> long_one = speech_like(samples_for(40), 20),
                             short_one = speech_like(samples_for(5), 21);
    ASSERT_EQ(
        l.batch({long_one.data(), short_one.data()}, {int(long_one.size()), int(short_one.size())}),
        TALVO_STATUS_OK);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    EXPECT_EQ(l.s().batch_results[0].tokens.size(), 1u);
    EXPECT_TRUE(l.s().batch_results[1].tokens.empty());
    EXPECT_EQ(l.s().batch_results[1].has_result, 1);
    EXPECT_EQ(l.s().batch_results[1].status, TALVO_STATUS_OK);

    // A longest item of 5 mel frames: the graph has one encoder frame, so the
    // masks are one frame long.
    const std::vector<float> five = speech_like(samples_for(5), 22),
                             three = speech_like(samples_for(3), 23);
    // A longest item of 5 frames gives one encoder frame, so the attention mask's first dimension
    // is 1. The 3-frame item, which alone is refused, gets OK and no tokens here.
    ASSERT_EQ(l.batch({five.data(), three.data()}, {int(five.size()), int(three.size())}),
              TALVO_STATUS_OK);
    const ggml_tensor* mask = ggml_get_tensor(l.s().graph_ctx, "enc.attn_pad_mask");
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->ne[0], 1);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    for (const BatchResult& r : l.s().batch_results) {
        EXPECT_EQ(r.status, TALVO_STATUS_OK);
        EXPECT_TRUE(r.tokens.empty());
    }
    // A batch whose longest item is too short fails like the single run.
    const std::vector<float> four = speech_like(samples_for(4), 24);
    EXPECT_EQ(l.batch({four.data(), three.data()}, {int(four.size()), int(three.size())}),
              TALVO_STATUS_GGUF_LOAD_ERROR);
}

// A 399-sample item is too short for the front end. The batch still returns OK, marks that item
// INVALID_ARGUMENT with no tokens, and the items around it match their serial runs.
TEST(MedasrBatch, SerialFallbackAndAbort) {
    Loaded l(emitting(), 2);
    const std::vector<float> a = speech_like(samples_for(30), 12),
                             b = speech_like(samples_for(20), 13);
    const std::vector<float> short_one = speech_like(399, 14);
    const std::vector<BatchResult> want = singles(l, {a, b});
    ASSERT_EQ(l.batch({a.data(), short_one.data(), b.data()}, {int(a.size()), 399, int(b.size())}),
              TALVO_STATUS_OK);
    ASSERT_EQ(l.s().batch_results.size(), 3u);
    EXPECT_EQ(l.s().batch_results[1].status, TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(l.s().batch_results[1].tokens.empty());
    expect_same(l.s().batch_results[0], want[0]);
    expect_same(l.s().batch_results[2], want[1]);

    // Static so that the captureless lambda, which converts to a plain function pointer, can reach
    // it; it is reset before use so the count starts at zero.
    static int calls;
    calls = 0;
    // Returns true from the third call on; the batch then stops with ABORTED after recording a
    // single result.
    l.s().abort_callback = [](void*) { return ++calls >= 3; };
    EXPECT_EQ(l.batch({a.data(), short_one.data(), b.data()}, {int(a.size()), 399, int(b.size())}),
              TALVO_STATUS_ABORTED);
    EXPECT_EQ(l.s().batch_results.size(), 1u);
    l.s().abort_callback = nullptr;
}

}  // namespace
}  // namespace talvo::medasr
