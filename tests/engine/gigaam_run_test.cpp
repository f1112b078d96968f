// gigaam runs through the C API and the batch entry: normal decoding, forced
// heads, the long-audio warning, abort, front-end faults, and batch == serial
// with masks, the serial fallback and the thread split.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "arch.h"
#include "arch/gigaam/model.h"
#include "arch/gigaam/run.h"
#include "ggml-cpu.h"
#include "parallel.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_gigaam.h"
#include "talvo.h"

namespace talvo::gigaam {
namespace {

struct Loaded : test::LoadedGigaam {
    // Loads the tiny model with the given thread count. The model file path comes from a temporary
    // TempDir.
    explicit Loaded(const test::TinyGigaam& m, int32_t threads = 1)
        : LoadedGigaam(m, test::TempDir().file("m.gguf"), threads) {}
    talvo_status run(const std::vector<float>& pcm) {
        // Runs the C API on the whole buffer, passing nullptr as the last argument.
        return talvo_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    }
    talvo_status batch(const std::vector<const float*>& p, const std::vector<int>& n) {
        // Clears earlier batch records, so the sizes checked afterwards count only this call. The
        // batch entry is then reached through the architecture registry.
        s().batch_results.clear();
        return find_arch_ops("gigaam")->run_batch(session, p.data(), n.data(),
                                                  static_cast<int>(p.size()), nullptr);
    }
};

// Seeded Gaussian noise (sd 0.1) plus a slow sine of amplitude 0.2, so equal seeds give equal
// audio.
std::vector<float> speech_like(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = d(rng) + 0.2f * std::sin(0.05f * static_cast<float>(i));
    return v;
}

// Samples that give L mel frames at window 400, hop 160.
size_t samples_for(int L) { return static_cast<size_t>(L - 1) * 160 + 400; }

// Forces the head: zero weights, a bias peaking at `id`.
test::TinyGigaam forced(const std::string& head, int32_t id) {
    // With zeroed weights, the head's logits equal its bias whatever the audio. The bias is 3 at
    // `id` and 0 elsewhere, so every frame picks `id`.
    test::TinyGigaam m;
    m.head = head;
    const std::string w = head == "ctc" ? "head.ctc.weight" : "joint.out.weight";
    const std::string b = head == "ctc" ? "head.ctc.bias" : "joint.out.bias";
    m.fill = [=](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        if (name == w) std::fill(v.begin(), v.end(), 0.0f);
        if (name == b) {
            std::fill(v.begin(), v.end(), 0.0f);
            v[static_cast<size_t>(id)] = 3.0f;
        }
    };
    return m;
}

TEST(GigaamRun, DecodesAShortUtterance) {
    for (const char* head : {"rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        test::TinyGigaam m;
        m.head = head;
        Loaded l(m);
        // 3200 samples give 1 + 2800 / 160 = 18 mel frames of 8 values. These reduce to 5 encoder
        // frames of width 8 (18, then 9, then 5, matching StageValidMask).
        ASSERT_EQ(l.run(speech_like(3200, 1)), TALVO_STATUS_OK);
        EXPECT_EQ(l.s().mel.size(), 18u * 8u);
        EXPECT_EQ(l.s().enc_host.size(), 5u * 8u);
        EXPECT_EQ(talvo_returned_timestamp_kind(l.session), 4);
        // Five encoder frames of 40 ms each, so every token must start before 200 ms.
        for (const TokenEntry& t : l.s().tokens) EXPECT_LT(t.t0_ms, 200);
        EXPECT_EQ(l.s().enc_out, nullptr);  // cleared when the run's graph was released
        // 399 samples are shorter than one 400-sample window.
        EXPECT_EQ(l.run(speech_like(399, 1)), TALVO_STATUS_INVALID_ARGUMENT);
    }
}

// All 5 frames emit id 2. The expected result is one token, spanning 0 to 40 ms, with no word
// index. The full text drops the leading space that the raw text keeps.
TEST(GigaamRun, ForcedCtcHeadGivesOneToken) {
    Loaded l(forced("ctc", 2));
    ASSERT_EQ(l.run(speech_like(3200, 2)), TALVO_STATUS_OK);
    ASSERT_EQ(talvo_n_tokens(l.session), 1);
    talvo_token t;
    talvo_token_init(&t);
    ASSERT_EQ(talvo_get_token(l.session, 0, &t), TALVO_STATUS_OK);
    EXPECT_EQ(t.id, 2);
    EXPECT_EQ(t.t0_ms, 0);
    EXPECT_EQ(t.t1_ms, 40);
    EXPECT_EQ(t.word, -1);
    EXPECT_STREQ(talvo_full_text(l.session), "c");
    EXPECT_STREQ(talvo_raw_text(l.session), " c");
}

// Forcing a non-blank symbol gives ten emissions per encoder frame, so 5 frames give 50 tokens.
// Token i belongs to frame i / 10; for example, i = 23 starts at 2 * 40 = 80 ms.
TEST(GigaamRun, ForcedTransducerEmitsTenPerFrame) {
    Loaded l(forced("rnnt", 1));
    ASSERT_EQ(l.run(speech_like(3200, 3)), TALVO_STATUS_OK);
    ASSERT_EQ(talvo_n_tokens(l.session), 50);
    for (int i = 0; i < 50; ++i) {
        talvo_token t;
        talvo_token_init(&t);
        ASSERT_EQ(talvo_get_token(l.session, i, &t), TALVO_STATUS_OK);
        EXPECT_EQ(t.id, 1);
        EXPECT_EQ(t.t0_ms, 40 * (i / 10));
    }
    // Forcing id 5 gives no tokens and empty text, but the run still marks a result as present.
    Loaded blank(forced("rnnt", 5));
    ASSERT_EQ(blank.run(speech_like(3200, 3)), TALVO_STATUS_OK);
    EXPECT_EQ(talvo_n_tokens(blank.session), 0);
    EXPECT_STREQ(talvo_full_text(blank.session), "");
    EXPECT_EQ(blank.s().has_result, 1);
}

TEST(GigaamRun, LongAudioWarning) {
    GigaamHparams hp;
    hp.sample_rate = 16000;
    test::LogCapture log;
    // 400000 / 16000 = 25000 ms, which is exactly at the limit, so no warning is logged.
    warn_long_audio(hp, 400000);  // exactly 25000 ms
    EXPECT_EQ(log.count("gigaam run: audio is"), 0);
    warn_long_audio(hp, 3200000);  // 200 s
    EXPECT_TRUE(
        log.contains("gigaam run: audio is 200.0 s, beyond the ~25 s window", TALVO_LOG_WARN));
    // With a sample rate of 0 no duration can be worked out, and nothing is logged.
    hp.sample_rate = 0;
    log.clear();
    warn_long_audio(hp, 3200000);
    EXPECT_EQ(log.count("gigaam run: audio is"), 0);

    test::TinyGigaam m;
    Loaded l(m);
    log.clear();
    // 400016 samples are 25001 ms, one millisecond past the limit. The warning prints the length
    // rounded to 25.0 s.
    ASSERT_EQ(l.run(speech_like(400016, 4)), TALVO_STATUS_OK);  // 25001 ms
    EXPECT_TRUE(log.contains(
        "gigaam run: audio is 25.0 s, beyond the ~25 s window this model was trained on; "
        "transcription may be degraded. Split long audio into <=25 s segments. See "
        "talvo_capabilities.max_audio_ms.",
        TALVO_LOG_WARN))
        << log.dump();
}

TEST(GigaamRun, AbortAndFrontEndFault) {
    test::TinyGigaam m;
    Loaded l(m, 4);
    // An abort callback that always returns true stops the run with TALVO_STATUS_ABORTED.
    l.s().abort_callback = [](void*) { return true; };
    EXPECT_EQ(l.run(speech_like(3200, 5)), TALVO_STATUS_ABORTED);
    l.s().abort_callback = nullptr;
    // A worker thread that cannot start reaches the caller as a status.
    set_thread_start_fault_for_test(1);
    // In log_mel the same fault throws std::system_error. Through talvo_run it must come back as a
    // failure status instead.
    const talvo_status st = l.run(speech_like(16000, 5));
    set_thread_start_fault_for_test(0);
    EXPECT_NE(st, TALVO_STATUS_OK);
    // Once the fault is cleared, the same session must run normally again.
    EXPECT_EQ(l.run(speech_like(16000, 5)), TALVO_STATUS_OK);
}

// Per-utterance single runs, to compare batch records with.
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

// Compares token ids, times and text only.
void expect_same(const BatchResult& got, const BatchResult& want) {
    ASSERT_EQ(got.tokens.size(), want.tokens.size());
    for (size_t i = 0; i < got.tokens.size(); ++i) {
        EXPECT_EQ(got.tokens[i].id, want.tokens[i].id);
        EXPECT_EQ(got.tokens[i].t0_ms, want.tokens[i].t0_ms);
        EXPECT_EQ(got.tokens[i].t1_ms, want.tokens[i].t1_ms);
    }
    EXPECT_EQ(got.text, want.text);
}

TEST(GigaamBatch, BatchEqualsSerial) {
    test::TinyGigaam m;
    // Lean away from the blank so the random model emits.
    m.fill = [](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        // Lowers the bias of id 5, which produced no tokens in the forced test, so the random
        // model emits something.
        if (name == "joint.out.bias") v[5] -= 1.0f;
    };
    Loaded l(m, 2);
    // Lengths of 60, 45 and 60 mel frames make the batch uneven, so padding masks are needed.
    const std::vector<std::vector<float>> pcm = {speech_like(samples_for(60), 7),
                                                 speech_like(samples_for(45), 8),
                                                 speech_like(samples_for(60), 9)};
    const std::vector<BatchResult> want = singles(l, pcm);
    ASSERT_EQ(l.batch({pcm[0].data(), pcm[1].data(), pcm[2].data()},
                      {int(pcm[0].size()), int(pcm[1].size()), int(pcm[2].size())}),
              TALVO_STATUS_OK);
    ASSERT_EQ(l.s().batch_results.size(), 3u);
    size_t emitted = 0;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(l.s().batch_results[i].status, TALVO_STATUS_OK);
        expect_same(l.s().batch_results[i], want[i]);
        emitted += want[i].tokens.size();
    }
    // Guards against the comparison passing only because both sides are empty.
    EXPECT_GT(emitted, 0u);
    // After the batch, the padding mask is still present in the session's graph context.
    EXPECT_NE(ggml_get_tensor(l.s().graph_ctx, "enc.attn_pad_mask"), nullptr);
}

// A forced transducer emits ten tokens per encoder frame, so the token count
// gives each utterance's encoder length.
TEST(GigaamBatch, EncoderLengthsAndMasks) {
    Loaded l(forced("rnnt", 1), 1);
    struct Case {
        int a, b;
        size_t la, lb;
        bool masks;
    };
    // Each stage halves the length, rounding up. 1000 frames become 500, then 250. 998 becomes
    // 499, then 250. 990 becomes 495, then 248. Masks are built when the mel lengths differ, even
    // if the encoder lengths end up equal (1000 and 998). Equal inputs (400 and 400) get no masks.
    for (const Case& c : {Case{1000, 998, 250, 250, true}, Case{1000, 990, 250, 248, true},
                          Case{400, 400, 100, 100, false}}) {
        SCOPED_TRACE(c.b);
        const std::vector<float> x = speech_like(samples_for(c.a), 10),
                                 y = speech_like(samples_for(c.b), 11);
        ASSERT_EQ(l.batch({x.data(), y.data()}, {int(x.size()), int(y.size())}), TALVO_STATUS_OK);
        ASSERT_EQ(l.s().batch_results.size(), 2u);
        EXPECT_EQ(l.s().batch_results[0].tokens.size(), 10 * c.la);
        EXPECT_EQ(l.s().batch_results[1].tokens.size(), 10 * c.lb);
        EXPECT_EQ(ggml_get_tensor(l.s().graph_ctx, "enc.attn_pad_mask") != nullptr, c.masks);
        EXPECT_EQ(ggml_get_tensor(l.s().graph_ctx, "enc.pre_encode.mask_s1") != nullptr, c.masks);
    }
}

// At stage s, each length is halved s times, rounding up, then capped at the row count R. For
// example, 7 becomes 4, then 2. In the last case, stage 1 gives 9, 4 and 1, capped at R = 3 to
// give 3, 3 and 1. Each of the 3 items has R values, starting at offset i * R.
TEST(GigaamBatch, StageValidMask) {
    test::GraphHarness h;
    const std::vector<int> frames = {18, 7, 1};
    struct Case {
        int stage;
        int64_t R;
        std::vector<int> lengths;
    };
    for (const Case& c : {Case{0, 18, {18, 7, 1}}, Case{1, 9, {9, 4, 1}}, Case{2, 5, {5, 2, 1}},
                          Case{1, 3, {3, 3, 1}}}) {
        SCOPED_TRACE(c.stage);
        ggml_tensor* t = h.zeros(GGML_TYPE_F32, {c.R, 1, 3});
        h.commit();
        stage_valid_mask(3, frames, t, c.stage);
        const std::vector<float> v = h.read(t);
        for (int i = 0; i < 3; ++i) {
            for (int64_t k = 0; k < c.R; ++k) {
                EXPECT_EQ(v[static_cast<size_t>(i * c.R + k)],
                          k < c.lengths[static_cast<size_t>(i)] ? 1.0f : 0.0f);
            }
        }
    }
    // A null mask tensor is accepted and nothing is written.
    stage_valid_mask(3, frames, nullptr, 1);  // nothing to do
}

TEST(GigaamBatch, SerialFallbackAndAbort) {
    test::TinyGigaam m;
    m.fill = [](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        if (name == "joint.out.bias") v[5] -= 1.0f;
    };
    Loaded l(m, 2);
    const std::vector<float> a = speech_like(samples_for(30), 12),
                             b = speech_like(samples_for(20), 13);
    const std::vector<float> short_one = speech_like(399, 14);
    const std::vector<BatchResult> want = singles(l, {a, b});
    // A 399-sample or null middle input gets its own INVALID_ARGUMENT record with no tokens. The
    // other two still match their single runs, and the batch as a whole returns OK.
    for (const float* odd : {short_one.data(), static_cast<const float*>(nullptr)}) {
        SCOPED_TRACE(odd == nullptr ? "null" : "short");
        ASSERT_EQ(l.batch({a.data(), odd, b.data()}, {int(a.size()), 399, int(b.size())}),
                  TALVO_STATUS_OK);
        ASSERT_EQ(l.s().batch_results.size(), 3u);
        EXPECT_EQ(l.s().batch_results[1].status, TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(l.s().batch_results[1].tokens.empty());
        expect_same(l.s().batch_results[0], want[0]);
        expect_same(l.s().batch_results[2], want[1]);
    }
    // The abort callback fires before the second utterance.
    static int calls;
    calls = 0;
    l.s().abort_callback = [](void*) { return ++calls >= 3; };
    EXPECT_EQ(l.batch({a.data(), short_one.data(), b.data()}, {int(a.size()), 399, int(b.size())}),
              TALVO_STATUS_ABORTED);
    EXPECT_EQ(l.s().batch_results.size(), 1u);
    l.s().abort_callback = nullptr;
}

TEST(GigaamBatch, ThreadSplit) {
    // With 8 threads and 3 items: min(8, 3) = 3 feature workers and 8 / 3 = 2 threads per item.
    // With 2 threads and 5 items: 2 workers and 1 thread per item.
    EXPECT_EQ(split_threads(8, 3).feature_workers, 3);
    EXPECT_EQ(split_threads(8, 3).threads_per_item, 2);
    EXPECT_EQ(split_threads(2, 5).feature_workers, 2);
    EXPECT_EQ(split_threads(2, 5).threads_per_item, 1);
    // With the hardware count pinned to 4, a request of 0 threads splits 4 threads. Three items
    // get 3 workers with 4 / 3 = 1 thread each, and a single item gets all 4.
    set_hardware_threads_for_test(4);
    EXPECT_EQ(split_threads(0, 3).feature_workers, 3);
    EXPECT_EQ(split_threads(0, 3).threads_per_item, 1);
    EXPECT_EQ(split_threads(0, 1).threads_per_item, 4);
    set_hardware_threads_for_test(0);
}

}  // namespace
}  // namespace talvo::gigaam
