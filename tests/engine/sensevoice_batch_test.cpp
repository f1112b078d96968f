// sensevoice batch runs through the registry's run_batch entry on a tiny
// random-weight model: batches equal single runs, the one-by-one fallback,
// stage-time shares and aborts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "arch.h"
#include "arch/sensevoice/sensevoice.h"
#include "support/temp_dir.h"
#include "support/tiny_sensevoice.h"

namespace talvo::sensevoice {
namespace {

// Copies of one utterance's results, taken before the next run overwrites the session fields.
struct Single {
    std::vector<int32_t> ids;
    std::vector<float> log_probs;
    std::string raw_text;
};

// Fixture that loads a tiny random model from a temp directory, opens one session and makes one
// audio clip per requested length. ptrs and counts are the parallel arrays that run_batch takes.
struct Batch {
    test::TempDir dir;
    test::SenseVoiceModelPtr model;
    test::SenseVoiceSessionPtr session;
    std::vector<std::vector<float>> audio;
    std::vector<const float*> ptrs;
    std::vector<int> counts;

    explicit Batch(const std::vector<int>& lengths) {
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_sensevoice(test::TinySenseVoice().write(dir.file("m.gguf")), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        session = test::sensevoice_session(model.get());
        for (size_t i = 0; i < lengths.size(); ++i) {
            // Seed 10+i gives each utterance different audio.
            audio.push_back(test::sensevoice_audio(static_cast<size_t>(lengths[i]),
                                                   static_cast<uint32_t>(10 + i)));
            // Pointing into the inner buffer is valid across outer reallocation, because moving a
            // std::vector keeps its buffer.
            ptrs.push_back(audio.back().data());
            counts.push_back(lengths[i]);
        }
    }
    // Casts to the concrete session so its result fields can be read.
    SenseVoiceSession& s() { return *static_cast<SenseVoiceSession*>(session.get()); }
    talvo_status run_batch(const talvo_run_params* p = nullptr) {
        const ArchDescriptor* table = find_arch_ops("sensevoice");
        EXPECT_NE(table, nullptr);
        // Calls the batch entry found in the registry by name, not a direct function, so the
        // registration itself is tested.
        return table->run_batch(session.get(), ptrs.data(), counts.data(),
                                static_cast<int>(ptrs.size()), p);
    }
    Single single(size_t i, const talvo_run_params* p = nullptr) {
        // Each single run reuses the batch session, so its results are copied out at once.
        EXPECT_EQ(run(session.get(), ptrs[i], counts[i], p), TALVO_STATUS_OK);
        return {s().ids, s().log_probs, s().raw_text};
    }
};

TEST(SenseVoiceBatch, EqualsSingleRuns) {
    // Different lengths take the masked path; equal lengths the unmasked one.
    const struct {
        const char* what;
        std::vector<int> lengths;
        double tolerance;  // the masked path attends in F32, single runs in F16
    } cases[] = {
        {"masked", {8000, 4800, 6400}, 3e-3},
        {"unmasked", {6400, 6400, 6400}, 1e-4},
        {"one", {5600}, 1e-4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Batch b(c.lengths);
        talvo_run_params p;
        talvo_run_params_init(&p);
        p.language = "auto";
        ASSERT_EQ(b.run_batch(&p), TALVO_STATUS_OK);
        // Copied now, because the single runs below overwrite log_probs, batch_results and the
        // stage times.
        const std::vector<float> batched = b.s().log_probs;
        const std::vector<BatchResult> results = b.s().batch_results;
        const int64_t encode_total = b.s().encode_us, mel_total = b.s().mel_us;
        ASSERT_EQ(results.size(), c.lengths.size());
        // Vocabulary size of the tiny model; a run's frame count is log_probs.size() / V.
        const size_t V = 12;
        size_t T_max = 0;
        std::vector<Single> singles;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            singles.push_back(b.single(i, &p));
            // The batched log_probs hold one T_max*V slice per utterance, so the longest single
            // run gives the slice stride.
            T_max = std::max(T_max, singles.back().log_probs.size() / V);
        }
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            SCOPED_TRACE(i);
            const Single& one = singles[i];
            const BatchResult& r = results[i];
            EXPECT_EQ(r.status, TALVO_STATUS_OK);
            EXPECT_EQ(r.raw_text, one.raw_text);
            ASSERT_EQ(r.tokens.size(), one.ids.size());
            for (size_t k = 0; k < one.ids.size(); ++k) EXPECT_EQ(r.tokens[k].id, one.ids[k]);
            EXPECT_FALSE(one.ids.empty());  // random weights do emit tokens
            const float* slice = batched.data() + i * T_max * V;
            double worst = 0.0;
            // Only the frames of the single run are compared; the padded tail of a shorter
            // utterance's slice is ignored.
            for (size_t k = 0; k < one.log_probs.size(); ++k) {
                worst =
                    std::max(worst, std::fabs(static_cast<double>(slice[k] - one.log_probs[k])));
            }
            EXPECT_LE(worst, c.tolerance);
            const int64_t B = static_cast<int64_t>(c.lengths.size());
            // Each utterance's stage time is the batch total divided evenly by B, using integer
            // division.
            EXPECT_EQ(r.encode_us, encode_total / B);
            EXPECT_EQ(r.mel_us, mel_total / B);
        }
    }
}

TEST(SenseVoiceBatch, MissingUtteranceRunsEveryUtteranceSingly) {
    // A null pointer and a zero count are two ways to break utterance 1; either must send the
    // whole batch down the one-by-one path.
    for (int broken : {0, 1}) {
        SCOPED_TRACE(broken);
        Batch b({4800, 6400, 5600});
        if (broken == 0) {
            b.ptrs[1] = nullptr;
        } else {
            b.counts[1] = 0;
        }
        // The batch as a whole still reports OK, and the failure shows only in the broken
        // utterance's own result.
        ASSERT_EQ(b.run_batch(), TALVO_STATUS_OK);
        const std::vector<BatchResult> r = b.s().batch_results;
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[1].status, TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(r[1].tokens.empty());
        // The broken utterance gets an empty, result-less entry, while its neighbours still match
        // their single runs.
        EXPECT_EQ(r[1].has_result, 0);
        for (size_t i : {size_t{0}, size_t{2}}) {
            const Single one = b.single(i);
            EXPECT_EQ(r[i].status, TALVO_STATUS_OK);
            ASSERT_EQ(r[i].tokens.size(), one.ids.size());
            for (size_t k = 0; k < one.ids.size(); ++k) EXPECT_EQ(r[i].tokens[k].id, one.ids[k]);
        }
    }
}

int g_calls = 0;
int g_abort_at = 0;
// Counts every abort query and aborts from the g_abort_at-th query onward; both counters are reset
// before each use.
bool abort_at(void*) { return ++g_calls >= g_abort_at; }

TEST(SenseVoiceBatch, Aborts) {
    // Fallback: the abort is asked before each utterance (and again inside its run).
    {
        Batch b({4800, 399, 5600});  // 399 samples give no frame: the fallback runs
        g_calls = 0;
        // Query 1 comes before utterance 0 and query 2 inside its run, so query 3, before
        // utterance 1, aborts. Only utterance 0's OK result remains.
        g_abort_at = 3;  // lets the first utterance through
        b.s().abort_callback = &abort_at;
        EXPECT_EQ(b.run_batch(), TALVO_STATUS_ABORTED);
        EXPECT_EQ(b.s().aborted, 1);
        ASSERT_EQ(b.s().batch_results.size(), 1u);
        EXPECT_EQ(b.s().batch_results[0].status, TALVO_STATUS_OK);
    }
    // Batched decode: the abort is asked before each utterance's decode.
    {
        Batch b({4800, 6400, 5600});
        g_calls = 0;
        // Query 1, before utterance 0's decode, passes and query 2, before utterance 1's, aborts,
        // leaving one result.
        g_abort_at = 2;
        b.s().abort_callback = &abort_at;
        EXPECT_EQ(b.run_batch(), TALVO_STATUS_ABORTED);
        EXPECT_EQ(b.s().aborted, 1);
        EXPECT_EQ(b.s().batch_results.size(), 1u);
    }
}

// Each null input or a zero count must be rejected before any result is stored.
TEST(SenseVoiceBatch, BadArguments) {
    Batch b({4800});
    const ArchDescriptor* table = find_arch_ops("sensevoice");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->run_batch(nullptr, b.ptrs.data(), b.counts.data(), 1, nullptr),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(table->run_batch(b.session.get(), nullptr, b.counts.data(), 1, nullptr),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(table->run_batch(b.session.get(), b.ptrs.data(), nullptr, 1, nullptr),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(table->run_batch(b.session.get(), b.ptrs.data(), b.counts.data(), 0, nullptr),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(b.s().batch_results.empty());
}

}  // namespace
}  // namespace talvo::sensevoice
