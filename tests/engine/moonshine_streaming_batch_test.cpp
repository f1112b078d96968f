// moonshine_streaming batch runs: the serial road on CPU-class devices and for
// one utterance, the batched decode on GPU-class devices (the device-kind
// seam) against single runs, KV window growth, empty and over-long items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/run.h"
#include "backend.h"
#include "session.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/moonshine_streaming_fixtures.h"
#include "support/temp_dir.h"
#include "support/tiny_moonshine_streaming.h"

namespace talvo::moonshine_streaming {
namespace {

using test::EnvGuard;
using test::LoadedStreaming;
using test::LogCapture;
using test::noise;
using test::open_streaming;
using test::TempDir;
using test::TinyMoonshineStreaming;

// pcm owns the samples; ptr and n are the parallel arrays that run_batch takes. A length of zero
// or less gives a null pointer and passes the length through unchanged, so empty and negative
// items can be tested. The seed is 100 plus the length, so equal lengths give equal audio.
struct Utterances {
    std::vector<std::vector<float>> pcm;
    std::vector<const float*> ptr;
    std::vector<int> n;
    explicit Utterances(const std::vector<int>& lengths) {
        for (int len : lengths) {
            pcm.push_back(len > 0
                              ? noise(static_cast<size_t>(len), 100u + static_cast<uint32_t>(len))
                              : std::vector<float>{});
        }
        // Pointers are taken only after every pcm entry exists.
        for (size_t i = 0; i < lengths.size(); ++i) {
            ptr.push_back(lengths[i] > 0 ? pcm[i].data() : nullptr);
            n.push_back(lengths[i]);
        }
    }
};

// Clears the earlier records first, so the size checks count only this batch, then ends the run
// like run_once does.
talvo_status batch(LoadedStreaming& l, const Utterances& u) {
    l.session->batch_results.clear();
    const talvo_status st =
        run_batch(l.session.get(), u.ptr.data(), u.n.data(), static_cast<int>(u.n.size()), nullptr);
    end_run(l.session.get());
    return st;
}

struct Single {
    talvo_status status;
    std::string raw, text;
};

// Runs each utterance alone on the same session and copies status and texts after every run,
// giving the reference for the batch.
std::vector<Single> singles(LoadedStreaming& l, const Utterances& u) {
    std::vector<Single> out;
    for (size_t i = 0; i < u.n.size(); ++i) {
        const talvo_status st = run(l.session.get(), u.ptr[i], u.n[i], nullptr);
        end_run(l.session.get());
        out.push_back({st, l.session->raw_text, l.session->text});
    }
    return out;
}

TinyMoonshineStreaming random_model() {
    TinyMoonshineStreaming m;
    m.scale = 0.6f;
    m.seed = 13;  // all three utterances below end at eos
    return m;
}

TEST(MoonshineStreamingBatch, SerialRoadEqualsSeparateRuns) {
    // CPU sends all three items, including an empty one, down the serial road. The CUDA seam does
    // the same only for a single utterance. n_seq 1 shows the batched cache was not built.
    for (const int32_t kind : {int32_t{DEVICE_KIND_CPU}, int32_t{DEVICE_KIND_CUDA}}) {
        SCOPED_TRACE(kind);
        TempDir dir;
        LoadedStreaming l = open_streaming(random_model(), dir.file("m.gguf"), kind);
        // CPU: any count goes serial; the GPU-class seam: one utterance does.
        const Utterances u =
            kind == DEVICE_KIND_CPU ? Utterances({1200, 0, 2500}) : Utterances({2500});
        const std::vector<Single> want = singles(l, u);
        ASSERT_EQ(batch(l, u), TALVO_STATUS_OK);
        ASSERT_EQ(l.session->batch_results.size(), u.n.size());
        EXPECT_EQ(l.session->kv.n_seq, 1);
        for (size_t i = 0; i < u.n.size(); ++i) {
            const BatchResult& r = l.session->batch_results[i];
            if (u.n[i] <= 0) {  // no run: status 1, an empty record
                EXPECT_EQ(r.status, TALVO_STATUS_INVALID_ARGUMENT);
                EXPECT_EQ(r.has_result, 0);
                continue;
            }
            EXPECT_EQ(r.status, want[i].status);
            EXPECT_EQ(r.raw_text, want[i].raw);
            EXPECT_EQ(r.text, want[i].text);
        }
    }
}

// The batched road has no per-utterance budget, only the cap: each item's text
// starts with its single run's, and equals it where that run reached eos.
TEST(MoonshineStreamingBatch, BatchedDecodeAgreesWithSingleRuns) {
    TempDir dir;
    LoadedStreaming l = open_streaming(random_model(), dir.file("m.gguf"), DEVICE_KIND_CUDA);
    // Three items on the GPU-class seam take the batched road, with one cache sequence each.
    const Utterances u({1200, 2900, 640});
    const std::vector<Single> want = singles(l, u);
    ASSERT_EQ(batch(l, u), TALVO_STATUS_OK);
    EXPECT_EQ(l.session->kv.n_seq, 3);
    EXPECT_EQ(l.session->kv.n_ctx, 512);  // min(P, 2048)
    ASSERT_EQ(l.session->batch_results.size(), 3u);
    int ended = 0;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const BatchResult& r = l.session->batch_results[i];
        EXPECT_EQ(r.raw_text.compare(0, want[i].raw.size(), want[i].raw), 0)
            << r.raw_text << " | " << want[i].raw;
        if (want[i].status == TALVO_STATUS_OK) {
            ++ended;
            EXPECT_EQ(r.status, TALVO_STATUS_OK);
            EXPECT_EQ(r.raw_text, want[i].raw);
            EXPECT_EQ(r.text, want[i].text);
        }
        EXPECT_EQ(r.has_result, 1);
        EXPECT_TRUE(r.tokens.empty());
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_EQ(r.segments[0].text, r.text);
        // The batched road reports no mel time.
        EXPECT_EQ(r.mel_us, 0);
    }
    // All three single runs reached eos, so every batched text must equal its single run's text in
    // full.
    EXPECT_EQ(ended, 3);
}

// A 15-token cycle passes step 64 (the window doubles to 128) before the guard
// fires at 120 repeated tokens.
TEST(MoonshineStreamingBatch, WindowGrowsAndTheGuardStopsEachItem) {
    TempDir dir;
    TinyMoonshineStreaming m;
    std::map<int32_t, int32_t> cycle;
    // Each token maps to the next in order and the last, 0, wraps back to 1, making a 15-token
    // loop.
    const std::vector<int32_t> order = {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0};
    for (size_t i = 0; i < order.size(); ++i) cycle[order[i]] = order[(i + 1) % order.size()];
    m.counting(cycle);
    LoadedStreaming l = open_streaming(m, dir.file("m.gguf"), DEVICE_KIND_CUDA);
    EnvGuard env("TALVO_PERF_DEBUG", "1");
    LogCapture log;
    // 1280 samples are 4 frames at 320 samples each, which is the T_enc_max in the debug line.
    ASSERT_EQ(batch(l, Utterances({640, 1280})), TALVO_STATUS_OK);
    for (const BatchResult& r : l.session->batch_results)
        EXPECT_EQ(r.status, TALVO_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(l.session->hit_limit, 1);
    EXPECT_TRUE(log.contains(
        "moonshine_streaming run_batch: n=2 T_enc_max=4 kv_window=128 (cap 512)", TALVO_LOG_DEBUG))
        << log.dump();
}

// max_positions is 8. 12 * 320 samples is 12 frames and fails with AUDIO_TOO_LONG, while 2560
// samples is exactly 8 frames and is accepted. The empty item fails alone, and the other two
// decode the chain 1, 3, 4, 2 to "hello world".
TEST(MoonshineStreamingBatch, EmptyAndOverlongItemsFailAlone) {
    TempDir dir;
    TinyMoonshineStreaming m;
    m.max_positions = 8;
    m.counting({{1, 3}, {3, 4}, {4, 2}});
    LoadedStreaming l = open_streaming(m, dir.file("m.gguf"), DEVICE_KIND_CUDA);
    LogCapture log;
    ASSERT_EQ(batch(l, Utterances({960, 0, 12 * 320, 2560})), TALVO_STATUS_OK);
    const std::vector<BatchResult>& r = l.session->batch_results;
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1].status, TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(r[1].has_result, 0);
    EXPECT_EQ(r[2].status, TALVO_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("input too long — 12 encoder frames exceed the 8"));
    for (size_t i : {size_t{0}, size_t{3}}) {
        EXPECT_EQ(r[i].status, TALVO_STATUS_OK);
        EXPECT_EQ(r[i].text, "hello world");
    }
    // Failed items still hold a sequence slot; the window equals the position cap, 8.
    EXPECT_EQ(l.session->kv.n_seq, 4);
    EXPECT_EQ(l.session->kv.n_ctx, 8);
}

// Both items hit the 40-position cap, and a single warning names the count of truncated utterances
// instead of one per item.
TEST(MoonshineStreamingBatch, CapStopIsReportedOnce) {
    TempDir dir;
    TinyMoonshineStreaming m;
    m.max_positions = 40;
    m.constant_token();
    LoadedStreaming l = open_streaming(m, dir.file("m.gguf"), DEVICE_KIND_CUDA);
    LogCapture log;
    ASSERT_EQ(batch(l, Utterances({960, 1600})), TALVO_STATUS_OK);
    for (const BatchResult& r : l.session->batch_results)
        EXPECT_EQ(r.status, TALVO_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(l.session->hit_limit, 1);
    EXPECT_TRUE(
        log.contains("moonshine run_batch: 2 of 2 utterances truncated — decode reached the "
                     "position cap (40) before end-of-stream",
                     TALVO_LOG_WARN))
        << log.dump();
}

TEST(MoonshineStreamingBatch, BadArguments) {
    TempDir dir;
    LoadedStreaming l = open_streaming(random_model(), dir.file("m.gguf"), DEVICE_KIND_CUDA);
    // Each call below is missing one required argument: a session, the pointer array, the length
    // array or a positive count.
    const Utterances u({640});
    EXPECT_EQ(run_batch(nullptr, u.ptr.data(), u.n.data(), 1, nullptr),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run_batch(l.session.get(), nullptr, u.n.data(), 1, nullptr),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run_batch(l.session.get(), u.ptr.data(), nullptr, 1, nullptr),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run_batch(l.session.get(), u.ptr.data(), u.n.data(), 0, nullptr),
              TALVO_STATUS_INVALID_ARGUMENT);
    // Nothing encodes: one record of 1 each.
    l.session->batch_results.clear();
    // When no item can be encoded, the call itself succeeds and each item gets its own
    // INVALID_ARGUMENT record.
    const Utterances none({0, -3});
    EXPECT_EQ(run_batch(l.session.get(), none.ptr.data(), none.n.data(), 2, nullptr),
              TALVO_STATUS_OK);
    ASSERT_EQ(l.session->batch_results.size(), 2u);
    for (const BatchResult& r : l.session->batch_results)
        EXPECT_EQ(r.status, TALVO_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace talvo::moonshine_streaming
