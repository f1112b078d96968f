/*
 * Checks the granite5_ctc path from greedy CTC decoding, through result storage, to whole runs on
 * tiny hand-built models. The decode tests feed frame-major logits (V values per frame) and
 * compare ids, first frames and probabilities with ref::greedy_ctc. The result test feeds
 * emissions straight to store_result. exact_model builds an encoder with no blocks whose CTC head
 * responds to a log-mel band difference, and tone_silence_tone makes tone, silence, tone audio at
 * 16 kHz, so the run tests can predict the exact text. The batch tests call
 * kArchDescriptor.run_batch and compare its batch_results records with single talvo_run calls on
 * the same session.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "audio/sample_time.h"
#include "support/granite_reference.h"
#include "support/temp_dir.h"
#include "support/tiny_ecapa.h"
#include "support/tiny_granite.h"

namespace {

namespace g5 = talvo::granite5_ctc;
namespace ref = talvo::test::ref;
using talvo::test::TinyGranite5Ctc;

// Each row puts 3.0 on the row's best class per frame and 0 elsewhere. With blank 0 the decoder
// must merge repeats, drop blanks and report the first frame of each run: {0,0,0,7,7,7,0} yields
// one 7 at frame 3, while {0,0,0,7,0,7} yields two 7s because the blank splits them.
TEST(Granite5CtcDecode, GreedyCtcTable) {
    const int32_t V = 9;
    // Logits are frame-major: frame t's V scores sit at l[t*V] through l[t*V + V - 1].
    auto frames = [&](const std::vector<int>& best) {
        std::vector<float> l(best.size() * V, 0.0f);
        for (size_t t = 0; t < best.size(); ++t) l[t * V + best[t]] = 3.0f;
        return l;
    };
    struct Row {
        const char* what;
        std::vector<int> best;
        std::vector<int32_t> ids;
        std::vector<int32_t> at;
    };
    const Row rows[] = {
        {"7 over frames 3-5", {0, 0, 0, 7, 7, 7, 0}, {7}, {3}},
        {"7, blank, 7", {0, 0, 0, 7, 0, 7}, {7, 7}, {3, 5}},
        {"7, 7", {7, 7}, {7}, {0}},
        {"all blank", {0, 0, 0}, {}, {}},
        {"7, 3, 7", {7, 3, 7}, {7, 3, 7}, {0, 1, 2}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<float> l = frames(r.best);
        if (std::string(r.what) == "7 over frames 3-5") l[3 * V + 2] = 2.5f;  // frame 3 less sure
        std::vector<g5::CtcEmission> out;
        // The fourth argument is the blank id, the same 0 that ref::greedy_ctc receives.
        g5::decode_ctc(l.data(), static_cast<int32_t>(r.best.size()), V, 0, out);
        ASSERT_EQ(out.size(), r.ids.size());
        // The reference array has the vocabulary as its first, fastest dimension and frames
        // second, matching the layout of l.
        const ref::Array la({V, static_cast<int64_t>(r.best.size()), 1, 1}, l);
        const std::vector<ref::CtcToken> want = ref::greedy_ctc(la, 0);
        ASSERT_EQ(want.size(), out.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].id, r.ids[i]);
            EXPECT_EQ(out[i].frame, r.at[i]);
            // The probability is checked against the reference within 1e-6, not against a fixed
            // number, so the lowered frame 3 of the first row is covered whatever rule picks p.
            EXPECT_NEAR(out[i].p, want[i].p, 1e-6);
        }
    }
    // Ties take the lower index: with blank 0 a tie with the blank is blank.
    std::vector<float> tie = {1.0f, 1.0f, 0.0f, 0.0f, 2.0f, 2.0f, 0.0f, 0.0f, 0.0f};
    std::vector<g5::CtcEmission> out;
    // With T 3 and V 3, frame 0 ties blank with class 1 (blank wins). Frame 1 ties classes 1 and 2
    // (1 wins). Frame 2 ties all three (blank wins). That leaves the single emission 1 at frame 1.
    g5::decode_ctc(tie.data(), 3, 3, 0, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 1);
    EXPECT_EQ(out[0].frame, 1);
    // Logits near 1000 stay finite.
    std::vector<float> big = {1000.0f, 1001.0f, 999.0f};
    // out still holds the tie result, and this call must replace it. Class 1 (1001) wins, with
    // softmax probability 1/(1 + e^-1 + e^-2), about 0.665, the value left after subtracting the
    // maximum; exp(1001) itself would overflow a float.
    g5::decode_ctc(big.data(), 1, 3, 0, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].p, 1.0 / (1.0 + std::exp(-1.0) + std::exp(-2.0)), 1e-6);
    // A null logits pointer with nonzero sizes yields no emissions and empties out instead of
    // keeping the previous result.
    g5::decode_ctc(nullptr, 3, 3, 0, out);
    EXPECT_TRUE(out.empty());
}

// normalize_whitespace trims both ends and turns each run of spaces, tabs, CR and LF into one
// space, while vertical tab and form feed stay as ordinary characters.
TEST(Granite5CtcDecode, WhitespaceAndResult) {
    EXPECT_EQ(g5::normalize_whitespace(" hello \n\n world "), "hello world");
    EXPECT_EQ(g5::normalize_whitespace("\ta\r\nb\t"), "a b");
    EXPECT_EQ(g5::normalize_whitespace("a\x0b\x0c b"), "a\x0b\x0c b");
    EXPECT_EQ(g5::normalize_whitespace(" \n\t"), "");

    talvo::Tokenizer tok;
    // Ids follow the vector order: 0 "<b>", 1 space, 2 "hello", 3 newline, 4 "world".
    ASSERT_EQ(tok.load_raw_vocab({"<b>", " ", "hello", "\n", "world"}, -1, -1, -1, 0),
              TALVO_STATUS_OK);
    talvo_session s;
    // Emissions are {id, confidence, frame}; ids 1 2 1 3 3 1 4 1 concatenate to the raw text
    // checked below, and normalizing it gives the plain text.
    const std::vector<g5::CtcEmission> e = {{1, 0.5f, 0}, {2, 0.9f, 1}, {1, 0.5f, 2}, {3, 1, 3},
                                            {3, 1, 5},    {1, 1, 6},    {4, 1, 7},    {1, 1, 8}};
    // The last argument is the clip length in ms: 16000 samples give 1000 ms, which becomes the
    // end of the single segment covering all 8 tokens.
    g5::store_result(s, tok, e, talvo::samples_to_ms(16000));
    EXPECT_EQ(s.raw_text, " hello \n\n world ");
    EXPECT_EQ(s.text, "hello world");
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].t1_ms, 1000);
    EXPECT_EQ(s.segments[0].n_tokens, 8);
    ASSERT_EQ(s.tokens.size(), 8u);
    EXPECT_EQ(s.tokens[1].piece, "hello");
    EXPECT_FLOAT_EQ(s.tokens[1].confidence, 0.9f);
    // No word index is assigned to tokens here, so word stays -1.
    EXPECT_EQ(s.tokens[1].word, -1);
    EXPECT_EQ(s.has_result, 1);
    // A second call on the same session replaces the earlier result; 180 s of samples gives an end
    // of 180000 ms.
    g5::store_result(s, tok, e, talvo::samples_to_ms(int64_t{16000} * 180));
    EXPECT_EQ(s.segments[0].t1_ms, 180000);
    // With no emissions, tokens, segments and text are cleared, yet has_result stays 1, so an
    // empty transcript still counts as a result.
    g5::store_result(s, tok, {}, 1000);
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_TRUE(s.segments.empty());
    EXPECT_EQ(s.text, "");
    EXPECT_EQ(s.has_result, 1);
}

// A model without blocks whose head thresholds one log-mel band: frames where
// band 1 (around 1.1 kHz) rises above band 3 give "a", the others blank.
TinyGranite5Ctc exact_model(float a_bias, float b_bias) {
    // Only class 1 ("a") of the CTC head reads hidden unit 0, with weight 4. The bias gives blank
    // 0, "a" a_bias, class 2 b_bias and the remaining three classes -10, so the two biases decide
    // which class wins.
    TinyGranite5Ctc t;
    t.n_layers = 0;
    t.self_cond_layer = 0;
    t.subsample_layers.clear();
    t.fill = [a_bias, b_bias](const std::string& name, std::vector<float>& v) {
        if (name == "enc.input_linear.weight") {
            std::fill(v.begin(), v.end(), 0.0f);
            v[1] = 1.0f;  // hidden 0 = band 1 - band 3 of the even frame
            v[3] = -1.0f;
        } else if (name == "enc.ctc_proj.weight") {
            std::fill(v.begin(), v.end(), 0.0f);
            // Index 1 * 8 + 0 is class 1's weight on hidden unit 0, reading the matrix as rows of
            // 8 values.
            v[1 * 8 + 0] = 4.0f;
        } else if (name == "enc.ctc_proj.bias") {
            v = {0.0f, a_bias, b_bias, -10.0f, -10.0f, -10.0f};
        } else if (name.rfind("enc.", 0) == 0) {
            std::fill(v.begin(), v.end(), 0.0f);
        }
    };
    return t;
}

// Returns 3 * n_each samples: a 1100 Hz sine of amplitude 0.5 at a 16 kHz rate, then n_each zeros,
// then the same sine again.
std::vector<float> tone_silence_tone(int n_each) {
    std::vector<float> x(3 * static_cast<size_t>(n_each), 0.0f);
    for (int i = 0; i < n_each; ++i) {
        const float s =
            0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1100.0 * i / 16000));
        x[i] = s;
        x[2 * static_cast<size_t>(n_each) + i] = s;
    }
    return x;
}

using Loaded = talvo::test::LoadedGranite5Ctc;

TEST(Granite5CtcRun, ExactTextEndToEnd) {
    Loaded r(exact_model(-4.0f, -10.0f));
    ASSERT_TRUE(r.session);
    // 3 * 8000 samples are 1.5 s, hence the 1500 ms segment end. Each tone stretch must collapse
    // to one "a", with the silent middle keeping the two apart.
    const std::vector<float> x = tone_silence_tone(8000);
    ASSERT_EQ(talvo_run(r.session.get(), x.data(), static_cast<int>(x.size()), nullptr),
              TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(r.session.get()), "aa");
    EXPECT_STREQ(talvo_raw_text(r.session.get()), "aa");
    EXPECT_EQ(talvo_n_tokens(r.session.get()), 2);
    ASSERT_EQ(talvo_n_segments(r.session.get()), 1);
    talvo_segment seg{};
    seg.struct_size = sizeof seg;
    ASSERT_EQ(talvo_get_segment(r.session.get(), 0, &seg), TALVO_STATUS_OK);
    EXPECT_EQ(seg.t1_ms, 1500);

    talvo_run_params p;
    talvo_run_params_init(&p);
    // Both segment and word timestamp requests make talvo_run return 12 on this model instead of
    // OK.
    for (int ts : {TALVO_TIMESTAMPS_SEGMENT, TALVO_TIMESTAMPS_WORD}) {
        p.timestamps = ts;
        EXPECT_EQ(talvo_run(r.session.get(), x.data(), static_cast<int>(x.size()), &p), 12);
    }
}

TEST(Granite5CtcRun, ConstantAndBlankModels) {
    const std::vector<float> x = tone_silence_tone(4000);
    {
        Loaded r(exact_model(-20.0f, 5.0f));  // "b" wins every frame
        ASSERT_TRUE(r.session);
        ASSERT_EQ(talvo_run(r.session.get(), x.data(), static_cast<int>(x.size()), nullptr), 0);
        // A class that wins every frame collapses into a single token.
        EXPECT_STREQ(talvo_full_text(r.session.get()), "b");
        EXPECT_EQ(talvo_n_tokens(r.session.get()), 1);
    }
    {
        Loaded r(exact_model(-20.0f, -10.0f));  // blank wins every frame
        ASSERT_TRUE(r.session);
        ASSERT_EQ(talvo_run(r.session.get(), x.data(), static_cast<int>(x.size()), nullptr), 0);
        EXPECT_STREQ(talvo_full_text(r.session.get()), "");
        EXPECT_STREQ(talvo_raw_text(r.session.get()), "");
        EXPECT_EQ(talvo_n_tokens(r.session.get()), 0);
        // All-blank frames give empty texts and no segment at all.
        EXPECT_EQ(talvo_n_segments(r.session.get()), 0);
    }
}

TEST(Granite5CtcRun, TooShortClip) {
    Loaded r(exact_model(-4.0f, -10.0f));
    ASSERT_TRUE(r.session);
    const std::vector<float> x(159, 0.1f);
    // A 159-sample clip is refused with INVALID_ARGUMENT rather than turned into an empty
    // transcript.
    EXPECT_EQ(talvo_run(r.session.get(), x.data(), 159, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
}

// Batch runs go through the family's entry: no exported function reaches it.
TEST(Granite5CtcBatch, BatchRecordsEqualSingleRuns) {
    TinyGranite5Ctc t = exact_model(-4.0f, -10.0f);
    Loaded r(t);
    ASSERT_TRUE(r.session);
    talvo_session* s = r.session.get();
    // 16000 / 3 = 5333 samples per part (about 1 s) against 16000 per part (3 s), so the batch
    // holds two clips of different lengths.
    const std::vector<float> one = tone_silence_tone(16000 / 3);
    const std::vector<float> three = tone_silence_tone(16000);
    const float* samples[] = {one.data(), three.data()};
    const int counts[] = {static_cast<int>(one.size()), static_cast<int>(three.size())};
    ASSERT_EQ(g5::kArchDescriptor.run_batch(s, samples, counts, 2, nullptr), TALVO_STATUS_OK);
    // Copied by value so the talvo_run calls below, which reuse this session, compare against a
    // fixed snapshot.
    const std::vector<talvo::BatchResult> batch = s->batch_results;
    ASSERT_EQ(batch.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        // Each single run must match its record exactly in text and token ids; confidences may
        // differ by up to 1e-5.
        ASSERT_EQ(talvo_run(s, samples[i], counts[i], nullptr), TALVO_STATUS_OK);
        EXPECT_EQ(batch[i].status, TALVO_STATUS_OK);
        EXPECT_EQ(batch[i].text, s->text) << i;
        EXPECT_EQ(batch[i].raw_text, s->raw_text);
        ASSERT_EQ(batch[i].tokens.size(), s->tokens.size());
        for (size_t k = 0; k < s->tokens.size(); ++k) {
            EXPECT_EQ(batch[i].tokens[k].id, s->tokens[k].id);
            EXPECT_NEAR(batch[i].tokens[k].confidence, s->tokens[k].confidence, 1e-5);
        }
        ASSERT_EQ(batch[i].segments.size(), 1u);
        EXPECT_EQ(batch[i].segments[0].t1_ms, s->segments[0].t1_ms);
    }
    // Guards against both paths agreeing on an empty text: the 3 s clip must decode to "aa".
    EXPECT_EQ(batch[1].text, "aa");
}

TEST(Granite5CtcBatch, SerialFallbacks) {
    TinyGranite5Ctc t = exact_model(-4.0f, -10.0f);
    // One block with subsampling at layer 0; with fill cleared the weights are random, so only
    // statuses and record counts are checked.
    t.n_layers = 1;
    t.subsample_layers = {0};
    t.fill = nullptr;  // random weights; the records only need to exist
    Loaded r(t);
    ASSERT_TRUE(r.session);
    talvo_session* s = r.session.get();
    const std::vector<float> clip(16000, 0.1f), short_clip(320, 0.1f);

    // A null pointer: every utterance runs alone; the null one gets status 1.
    const float* with_null[] = {clip.data(), nullptr, clip.data()};
    const int counts[] = {16000, 16000, 16000};
    // Per-clip failures go into the records, while run_batch itself still returns OK.
    ASSERT_EQ(g5::kArchDescriptor.run_batch(s, with_null, counts, 3, nullptr), TALVO_STATUS_OK);
    ASSERT_EQ(s->batch_results.size(), 3u);
    EXPECT_EQ(s->batch_results[0].status, TALVO_STATUS_OK);
    EXPECT_EQ(s->batch_results[1].status, TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s->batch_results[1].has_result, 0);
    EXPECT_EQ(s->batch_results[2].status, TALVO_STATUS_OK);

    // Two one-frame clips collapse at the subsampling block: the padded encode
    // fails and each runs alone, answering 4.
    const float* shorts[] = {short_clip.data(), short_clip.data()};
    const int short_counts[] = {320, 320};
    ASSERT_EQ(g5::kArchDescriptor.run_batch(s, shorts, short_counts, 2, nullptr), TALVO_STATUS_OK);
    ASSERT_EQ(s->batch_results.size(), 2u);
    EXPECT_EQ(s->batch_results[0].status, TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(s->batch_results[1].status, TALVO_STATUS_GGUF_LOAD_ERROR);

    // An abort inside the fallback stops it: 13, no records after.
    static int calls = 0;
    // calls is static so the captureless lambda can reach it, and it is reset before each use.
    calls = 0;
    // The callback answers false for its first two calls and true from the third on.
    s->abort_callback = [](void*) { return ++calls > 2; };
    EXPECT_EQ(g5::kArchDescriptor.run_batch(s, with_null, counts, 3, nullptr),
              TALVO_STATUS_ABORTED);
    // Records stop at the abort, so fewer than three exist.
    EXPECT_LT(s->batch_results.size(), 3u);
    // Cleared so nothing run later on this session aborts.
    s->abort_callback = nullptr;
}

}  // namespace
