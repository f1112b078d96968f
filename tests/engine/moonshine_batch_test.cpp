// moonshine batch run: the serial road on CPU-class devices and for one
// utterance, the batched decode on GPU-class devices (the seam) equal to
// single runs, failed and empty utterances, abort, stop statuses and the
// batched cache's reuse.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/moonshine/model.h"
#include "backend.h"
#include "session.h"
#include "support/device_kind_seam.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_moonshine.h"

namespace talvo::moonshine {
namespace {

using test::LogCapture;
using test::TempDir;
using test::TinyMoonshine;

// Uniform noise in [-0.5, 0.5); the same seed and length always give the same samples.
std::vector<float> noise(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = d(rng);
    return v;
}

// Members are destroyed in reverse declaration order, so the session is released before the model
// it was created from.
struct Loaded {
    std::unique_ptr<MoonshineModel> model;
    std::unique_ptr<MoonshineSession> session;
};

// Writes the tiny model to the temp directory and loads it. For non-CPU kinds the device-kind seam
// is active only inside the inner block, i.e. during loading. If loading fails, the model is null
// and no session is created.
Loaded open(const TinyMoonshine& m, const TempDir& dir, const std::string& file, int32_t kind) {
    Loaded l;
    talvo_model* raw = nullptr;
    {
        std::unique_ptr<test::ScopedDeviceKind> seam;
        if (kind != DEVICE_KIND_CPU) seam = std::make_unique<test::ScopedDeviceKind>(kind);
        EXPECT_EQ(test::load_moonshine(m.write(dir.file(file)), &raw), TALVO_STATUS_OK);
    }
    l.model.reset(static_cast<MoonshineModel*>(raw));
    if (!l.model) return l;
    // The params are zero-initialised, with struct_size giving their size.
    talvo_session_params p{};
    p.struct_size = sizeof p;
    p.n_threads = 1;
    p.kv_type = 1;  // F32
    talvo_session* s = nullptr;
    EXPECT_EQ(init_context(l.model.get(), &p, &s), TALVO_STATUS_OK);
    l.session.reset(static_cast<MoonshineSession*>(s));
    return l;
}

struct Utterances {
    std::vector<std::vector<float>> pcm;
    std::vector<const float*> ptr;
    std::vector<int> n;
    // Samples follow from the seed and the length alone.
    explicit Utterances(const std::vector<int>& lengths, uint32_t seed = 2) {
        for (size_t i = 0; i < lengths.size(); ++i) {
            // Because the seed is offset by the length, {1200, 0, 900} and {1200, 900} with the
            // same seed produce identical 1200- and 900-sample utterances. Tests rely on this to
            // compare results across different utterance lists. A zero length gives an empty
            // buffer.
            pcm.push_back(lengths[i] > 0
                              ? noise(lengths[i], seed + static_cast<uint32_t>(lengths[i]))
                              : std::vector<float>{});
        }
        // Pointers are collected only after pcm is complete. Zero-length entries get nullptr,
        // which the run treats as a missing utterance.
        for (size_t i = 0; i < lengths.size(); ++i) {
            ptr.push_back(lengths[i] > 0 ? pcm[i].data() : nullptr);
            n.push_back(lengths[i]);
        }
    }
};

// Old records are cleared first so results from an earlier batch cannot be mistaken for this
// one's. end_run is called after every run, successful or not.
talvo_status batch(Loaded& l, const Utterances& u) {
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

// Runs each utterance alone through the single-run path and captures status, raw_text and text
// after end_run. These serve as the reference for the batched results.
std::vector<Single> singles(Loaded& l, const Utterances& u) {
    std::vector<Single> out;
    for (size_t i = 0; i < u.n.size(); ++i) {
        const talvo_status st = run(l.session.get(), u.ptr[i], u.n[i], nullptr);
        end_run(l.session.get());
        out.push_back({st, l.session->raw_text, l.session->text});
    }
    return out;
}

TinyMoonshine random_model() {
    TinyMoonshine m;
    m.scale = 0.6f;
    m.seed = 11;
    return m;
}

TEST(MoonshineBatch, BatchedDecodeEqualsSingleRuns) {
    TempDir dir;
    // A CUDA-kind load selects the batched decode for more than one utterance.
    Loaded l = open(random_model(), dir, "gpu.gguf", DEVICE_KIND_CUDA);
    const Utterances u({1200, 1700, 900}, 3);
    const std::vector<Single> want = singles(l, u);
    ASSERT_EQ(batch(l, u), TALVO_STATUS_OK);
    // The batched road: one cache for three sequences, 64 positions each.
    EXPECT_EQ(l.session->kv.n_seq, 3);
    EXPECT_EQ(l.session->kv.n_ctx, 64);
    ASSERT_EQ(l.session->batch_results.size(), 3u);
    int non_empty = 0;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const BatchResult& r = l.session->batch_results[i];
        EXPECT_EQ(r.status, want[i].status);
        EXPECT_EQ(r.raw_text, want[i].raw);
        EXPECT_EQ(r.text, want[i].text);
        // Batched records report no mel time and no timestamps.
        EXPECT_EQ(r.mel_us, 0);
        EXPECT_EQ(r.returned_timestamps, 0);
        non_empty += r.raw_text.empty() ? 0 : 1;
        if (!r.raw_text.empty()) {
            ASSERT_EQ(r.segments.size(), 1u);
            EXPECT_EQ(r.segments[0].text, r.text);
            EXPECT_EQ(r.has_result, 1);
        }
    }
    // At least two transcripts must be non-empty, so the equality checks are not trivially passing
    // on empty strings.
    EXPECT_GE(non_empty, 2);
}

TEST(MoonshineBatch, SerialRoadOnCpuAndForOneUtterance) {
    TempDir dir;
    Loaded cpu = open(random_model(), dir, "cpu.gguf", DEVICE_KIND_CPU);
    // The empty middle entry gets its own failure record. The reference runs skip it, so want[1]
    // corresponds to batch index 2.
    const Utterances u({1200, 0, 900}, 3);
    const std::vector<Single> want = singles(cpu, Utterances({1200, 900}, 3));
    ASSERT_EQ(batch(cpu, u), TALVO_STATUS_OK);
    // On a CPU-kind load the serial road keeps a one-sequence cache.
    EXPECT_EQ(cpu.session->kv.n_seq, 1);
    ASSERT_EQ(cpu.session->batch_results.size(), 3u);
    EXPECT_EQ(cpu.session->batch_results[0].raw_text, want[0].raw);
    EXPECT_EQ(cpu.session->batch_results[1].status, TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(cpu.session->batch_results[2].raw_text, want[1].raw);

    // A GPU-kind load with only one utterance also takes the serial road.
    Loaded gpu = open(random_model(), dir, "gpu.gguf", DEVICE_KIND_METAL);
    ASSERT_EQ(batch(gpu, Utterances({1200}, 3)), TALVO_STATUS_OK);
    EXPECT_EQ(gpu.session->kv.n_seq, 1);
    ASSERT_EQ(gpu.session->batch_results.size(), 1u);
    EXPECT_EQ(gpu.session->batch_results[0].raw_text, want[0].raw);
}

TEST(MoonshineBatch, FailedAndEmptyUtterances) {
    TempDir dir;
    Loaded l = open(random_model(), dir, "gpu.gguf", DEVICE_KIND_CUDA);
    // Nothing to encode: one record of status 1 each, and success.
    ASSERT_EQ(batch(l, Utterances({0, 0, 20})), TALVO_STATUS_OK);
    ASSERT_EQ(l.session->batch_results.size(), 3u);
    for (const BatchResult& r : l.session->batch_results) {
        EXPECT_EQ(r.status, TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(r.has_result, 0);
    }
    // A missing or too short utterance does not stop the others.
    const std::vector<Single> want = singles(l, Utterances({1200, 900}, 7));
    ASSERT_EQ(batch(l, Utterances({1200, 0, 20, 900}, 7)), TALVO_STATUS_OK);
    ASSERT_EQ(l.session->batch_results.size(), 4u);
    // Failed slots still count toward the cache's sequence count.
    EXPECT_EQ(l.session->kv.n_seq, 4);
    EXPECT_EQ(l.session->batch_results[1].status, TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(l.session->batch_results[2].status, TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(l.session->batch_results[0].raw_text, want[0].raw);
    EXPECT_EQ(l.session->batch_results[3].raw_text, want[1].raw);
    // Null arrays are rejected for the whole call rather than per utterance.
    EXPECT_EQ(run_batch(l.session.get(), nullptr, nullptr, 2, nullptr),
              TALVO_STATUS_INVALID_ARGUMENT);
}

// An abort callback that always asks to stop.
bool always(void*) { return true; }

TEST(MoonshineBatch, AbortDuringTheEncodes) {
    TempDir dir;
    Loaded l = open(random_model(), dir, "gpu.gguf", DEVICE_KIND_CUDA);
    l.session->abort_callback = &always;
    // An abort during encoding fails the whole batch and leaves no partial records.
    EXPECT_EQ(batch(l, Utterances({1200, 900})), TALVO_STATUS_ABORTED);
    EXPECT_EQ(l.session->aborted, 1);
    EXPECT_TRUE(l.session->batch_results.empty());
}

TEST(MoonshineBatch, StopStatusesAndTheSummaryLine) {
    struct Case {
        int32_t positions;
        talvo_status status;
        bool repetition;
    };
    // A position cap of 40 must end in truncation. A cap of 80 must end in repetition detection.
    // In both cases every record still carries a result.
    for (const Case c : {Case{40, TALVO_STATUS_OUTPUT_TRUNCATED, false},
                         Case{80, TALVO_STATUS_OUTPUT_REPETITION, true}}) {
        SCOPED_TRACE(c.positions);
        TempDir dir;
        TinyMoonshine m;
        m.eos = 2;
        m.max_positions = c.positions;
        m.constant_token();
        Loaded l = open(m, dir, "gpu.gguf", DEVICE_KIND_CUDA);
        LogCapture log;
        ASSERT_EQ(batch(l, Utterances({1000, 1500})), TALVO_STATUS_OK);
        ASSERT_EQ(l.session->batch_results.size(), 2u);
        for (const BatchResult& r : l.session->batch_results) {
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.has_result, 1);
        }
        EXPECT_EQ(l.session->hit_limit, 1);
        // Builds the exact expected warning text with this case's position cap inserted.
        char line[512];
        std::snprintf(line, sizeof line,
                      "moonshine run_batch: 2 of 2 utterances truncated — decode reached the "
                      "position cap (%d) or began repeating before end-of-stream; those "
                      "transcripts may be incomplete.",
                      c.positions);
        EXPECT_TRUE(log.contains(line, TALVO_LOG_WARN)) << log.dump();
        if (!c.repetition) {
            // The dropped-token warning is expected only in the truncation case.
            EXPECT_TRUE(log.contains("batched decode: dropped 39 tokens", TALVO_LOG_WARN));
        }
    }
}

TEST(MoonshineBatch, BatchedCacheFollowsTheGeometry) {
    TempDir dir;
    Loaded l = open(random_model(), dir, "gpu.gguf", DEVICE_KIND_CUDA);
    const Utterances u({1200, 1700}, 3);
    ASSERT_EQ(batch(l, u), TALVO_STATUS_OK);
    const std::vector<BatchResult> first = l.session->batch_results;
    // The buffer handle is kept to show that a batch with the same geometry reuses the cache
    // instead of reallocating it.
    const ggml_backend_buffer_t buffer = l.session->kv.buffer;
    ASSERT_EQ(batch(l, Utterances({1000, 1701}, 9)), TALVO_STATUS_OK);  // same T_max
    EXPECT_EQ(l.session->kv.buffer, buffer);
    // Rerunning the first inputs must reproduce the first transcripts, so nothing left over from
    // the previous batch affects decoding.
    ASSERT_EQ(batch(l, u), TALVO_STATUS_OK);  // the cleared cache gives the same results
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(l.session->batch_results[i].raw_text, first[i].raw_text);
    }
    // A third utterance grows the batched cache to three sequences.
    ASSERT_EQ(batch(l, Utterances({1200, 1700, 800}, 3)), TALVO_STATUS_OK);
    EXPECT_EQ(l.session->kv.n_seq, 3);
    // A single run after a batch keeps working on its own cache.
    const std::vector<Single> one = singles(l, Utterances({1200}, 3));
    // The single-run result must still match the first batch's transcript.
    EXPECT_EQ(one[0].raw, first[0].raw_text);
}

}  // namespace
}  // namespace talvo::moonshine
