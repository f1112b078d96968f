// The single-sequence decode pieces: context and output budgets, the cache
// capacity rule, cache preparation and reuse, the step mask, the end of a
// decode and its status, the stored segment and the guarded input upload.
#include "graph/causal_lm_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "graph/compute.h"
#include "session.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"

namespace talvo::causal_lm {
namespace {

using test::GraphHarness;
using test::LogCapture;

// effective_context uses the requested context when it lies in 1..max and falls back to max
// otherwise.
TEST(CausalLmRun, ContextBudgetAndCapacityTables) {
    EXPECT_EQ(effective_context(0, 1024), 1024);
    EXPECT_EQ(effective_context(500, 1024), 500);
    EXPECT_EQ(effective_context(1024, 1024), 1024);
    EXPECT_EQ(effective_context(2000, 1024), 1024);
    EXPECT_EQ(effective_context(-3, 1024), 1024);

    struct Budget {
        int64_t n_audio;
        double ms;
        int32_t ctx, prompt, want;
    };
    // output_budget has a floor of 256 tokens. It never exceeds the context minus the prompt (1500
    // - 900 = 600) and never goes below zero. A rate of 0 ms gives one output token per audio
    // token, and very large inputs saturate at the int32 maximum.
    const Budget budgets[] = {
        {130, 80.0, 4096, 200, 256},                               // 124 wanted, the floor wins
        {780, 80.0, 4096, 900, 748}, {780, 80.0, 1500, 900, 600},  // the context is the ceiling
        {780, 80.0, 800, 900, 0},                                  // never negative
        {300, 0.0, 4096, 10, 300},  // no rate: one token per audio token
        {0, 80.0, 4096, 10, 256},    {int64_t{1} << 40, 1e9, 2147483647, 0, 2147483647},
    };
    for (const Budget& b : budgets) {
        EXPECT_EQ(output_budget(b.n_audio, b.ms, b.ctx, b.prompt), b.want) << b.n_audio;
    }

    // pow2_capacity keeps doubling past 8192: 900 + 256 = 1156 gives 2048, and 9000 gives 16384,
    // where kv_capacity moves in 4096 steps to 12288. Both clamp to the maximum and start at 1024.
    EXPECT_EQ(pow2_capacity(900 + 256, 4096), 2048);
    EXPECT_EQ(pow2_capacity(900 + 256, 1500), 1500);
    EXPECT_EQ(pow2_capacity(10, 4096), 1024);
    EXPECT_EQ(pow2_capacity(5000, 100000), 8192);   // kv_capacity would give 8192 too,
    EXPECT_EQ(pow2_capacity(9000, 100000), 16384);  // but 12288 here
    EXPECT_EQ(kv_capacity(9000, 100000), 12288);

    // Maps a session setting to the kv_type used by kv_init: 1 (F16) for 0 and 2, and 0 (F32) for
    // 1.
    EXPECT_EQ(kv_type_for_session(0), 1);
    EXPECT_EQ(kv_type_for_session(1), 0);
    EXPECT_EQ(kv_type_for_session(2), 1);
}

TEST(CausalLmRun, PrepareReusesALargerCacheCleared) {
    GraphHarness h(5, 1);
    KvCache kv;
    ASSERT_TRUE(prepare_kv(kv, h.backend(), 32, 4, 1, 2, 2));
    EXPECT_EQ(kv.n_ctx, 32);
    EXPECT_EQ(kv.k->type, GGML_TYPE_F16);
    std::vector<uint8_t> junk(ggml_nbytes(kv.k), 0x5a);
    ggml_backend_tensor_set(kv.k, junk.data(), 0, junk.size());
    kv.n_filled = 7;
    kv.n_pos = 9;
    ggml_tensor* k = kv.k;
    // A smaller request with the same type reuses the 32-row cache. The 0x5a fill must then read
    // back as zeros, and both counters must restart at 0.
    ASSERT_TRUE(prepare_kv(kv, h.backend(), 16, 4, 1, 2, 2));
    EXPECT_EQ(kv.k, k);  // reused
    EXPECT_EQ(kv.n_ctx, 32);
    EXPECT_EQ(kv.n_filled, 0);
    EXPECT_EQ(kv.n_pos, 0);
    ggml_backend_tensor_get(kv.k, junk.data(), 0, junk.size());
    EXPECT_EQ(junk, std::vector<uint8_t>(junk.size(), 0));
    // A larger request or a different type builds a new cache, here 64 rows of F32.
    ASSERT_TRUE(prepare_kv(kv, h.backend(), 64, 4, 1, 2, 1));
    EXPECT_EQ(kv.n_ctx, 64);
    EXPECT_EQ(kv.k->type, GGML_TYPE_F32);
    kv_free(kv);
}

TEST(CausalLmRun, StepMaskOpensThePromptThenOneColumn) {
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(8, closed);
    auto open = [&]() {
        std::vector<int> v;
        for (size_t i = 0; i < mask.size(); ++i) v.push_back(mask[i] != closed);
        return v;
    };
    // Calls run in sequence on one mask: (3, 3) opens columns 0..3, (4, 3) adds column 4, and
    // position 8 lies past the eight columns, so that call changes nothing.
    open_step_mask(mask, 3, 3);
    EXPECT_EQ(open(), (std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0}));
    open_step_mask(mask, 4, 3);
    EXPECT_EQ(open(), (std::vector<int>{1, 1, 1, 1, 1, 0, 0, 0}));
    open_step_mask(mask, 8, 3);  // past the end: nothing
    EXPECT_EQ(open(), (std::vector<int>{1, 1, 1, 1, 1, 0, 0, 0}));
}

TEST(CausalLmRun, EndOfDecodeFlagsNotesAndStatus) {
    const char* kNote = "fam run: output truncated at %d tokens";
    struct Case {
        std::vector<int32_t> out;
        bool repetition;
        std::vector<int32_t> kept;
        uint8_t hit_limit, rep;
        talvo_status status;
        bool noted;
    };
    std::vector<int32_t> looping;
    for (int i = 0; i < 40; ++i) looping.push_back(i % 2 == 0 ? 5 : 6);
    // With end token 9, a trailing 9 is stripped and the result is OK. Output without it sets
    // hit_limit, gives OUTPUT_TRUNCATED and logs the note with the untrimmed length. A repetition
    // flag sets both flags and logs no note. The 40-token 5,6 loop is cut to one block of {5, 6}
    // and still reports truncation at 40.
    const Case cases[] = {
        {{4, 5, 9}, false, {4, 5}, 0, 0, TALVO_STATUS_OK, false},
        {{9}, false, {}, 0, 0, TALVO_STATUS_OK, false},
        {{4, 5}, false, {4, 5}, 1, 0, TALVO_STATUS_OUTPUT_TRUNCATED, true},
        {{4, 4}, true, {4, 4}, 1, 1, TALVO_STATUS_OUTPUT_REPETITION, false},
        {looping, false, {5, 6}, 1, 0, TALVO_STATUS_OUTPUT_TRUNCATED, true},
    };
    for (const Case& c : cases) {
        talvo_session s;
        std::vector<int32_t> out = c.out;
        LogCapture log;
        finish_decode(&s, out, 9, c.repetition, kNote, "fam run");
        EXPECT_EQ(out, c.kept);
        EXPECT_EQ(s.hit_limit, c.hit_limit);
        EXPECT_EQ(s.repetition, c.rep);
        EXPECT_EQ(status_from_flags(&s), c.status);
        EXPECT_EQ(
            log.contains("fam run: output truncated at " + std::to_string(c.out.size()) + " tokens",
                         2),
            c.noted)
            << log.dump();
    }
}

TEST(CausalLmRun, OneSegmentOverTheWholeRecordingIn64Bits) {
    talvo_session s;
    // 3000000 samples at 16000 Hz gives 187500 ms. The intermediate 3000000 * 1000 exceeds the
    // int32 range, hence the 64-bit check.
    store_single_segment(&s, "text", "raw", 3000000, 16000);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].t0_ms, 0);
    EXPECT_EQ(s.segments[0].t1_ms, 187500);
    EXPECT_EQ(s.segments[0].text, "text");
    EXPECT_EQ(s.text, "text");
    EXPECT_EQ(s.raw_text, "raw");
    EXPECT_EQ(s.has_result, 1);
    // A second call replaces the segment instead of adding one, and a zero sample rate gives an
    // end time of 0.
    store_single_segment(&s, "", "", 100, 0);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].t1_ms, 0);
}

TEST(GraphInputUpload, SkipsTensorsTheGraphLeftOut) {
    GraphHarness h(1, 1);
    ggml_tensor* stored = h.zeros(GGML_TYPE_F32, {3});
    h.commit();
    const float v[3] = {1, 2, 3};
    EXPECT_TRUE(upload_input(stored, v, sizeof v));
    EXPECT_EQ(h.read(stored), (std::vector<float>{1, 2, 3}));
    ggml_tensor* unallocated = ggml_new_tensor_1d(h.scratch(), GGML_TYPE_F32, 3);
    // A tensor with no backend memory and a null tensor are both refused with false, and nothing
    // is uploaded.
    EXPECT_FALSE(upload_input(unallocated, v, sizeof v));
    EXPECT_FALSE(upload_input(nullptr, v, sizeof v));
}

}  // namespace
}  // namespace talvo::causal_lm
