/*
 * Drives lm::batched_decode with a fake step graph whose decoder is a scripted custom op, so the
 * decode loop can be checked without a model. FakeStep builds the graph from four input tensors;
 * on each step the op copies those inputs into a StepRecord and writes the script's next token for
 * every sequence. The tests then compare the returned tokens, stop reasons, stats and logs against
 * the records of what was fed to each step. The scenarios cover end of text, the step budget, the
 * end of the cache, bad start positions, repetition trimming, abort, compute failure and invalid
 * arguments.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "graph/causal_lm.h"
#include "graph/decode.h"
#include "session.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"

namespace {

using talvo::test::GraphHarness;
using talvo::test::LogCapture;
namespace lm = talvo::causal_lm;

// The end-of-text id passed to batched_decode. A script returns it to finish a sequence.
constexpr int32_t kEot = 2;
constexpr ggml_fp16_t kNegInf = 0xFC00;

using Script = std::function<int32_t(int32_t s, int32_t pos, int32_t token)>;

// What one step received: per-sequence token, position and cache row, plus the n_seq x n_kv
// half-float mask.
struct StepRecord {
    std::vector<int32_t> tokens, positions;
    std::vector<int64_t> rows;
    std::vector<ggml_fp16_t> mask;
};

// A batched step graph whose decoder is a scripted custom op. A real row
// scatter into an n_kv-row tensor makes any out-of-range row abort the test.
class FakeStep {
public:
    // rows_store_ has n_kv rows of one float. The set_rows below writes zeros_ into the rows named
    // by g.rows, so a row outside 0..n_kv-1 fails inside ggml.
    FakeStep(GraphHarness& h, int32_t n_seq, int32_t n_kv, Script script)
        : n_seq_(n_seq), n_kv_(n_kv), script_(std::move(script)) {
        rows_store_ = h.zeros(GGML_TYPE_F32, {1, n_kv});
        zeros_ = h.zeros(GGML_TYPE_F32, {1, n_seq});
        h.commit();
        // no_alloc is set, so the graph tensors only get memory when the harness scheduler
        // allocates the graph.
        ggml_init_params params = {ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr,
                                   true};
        ctx_ = ggml_init(params);
        g.tokens = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, n_seq);
        g.positions = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, n_seq);
        g.rows = ggml_new_tensor_1d(ctx_, GGML_TYPE_I64, n_seq);
        g.mask = ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, n_kv, n_seq);
        for (ggml_tensor* t : {g.tokens, g.positions, g.rows, g.mask}) ggml_set_input(t);
        ggml_tensor* args[4] = {g.tokens, g.positions, g.rows, g.mask};
        g.next =
            ggml_custom_4d(ctx_, GGML_TYPE_I32, n_seq, 1, 1, 1, args, 4, &FakeStep::run, 1, this);
        ggml_set_output(g.next);
        g.graph = ggml_new_graph(ctx_);
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx_, rows_store_, zeros_, g.rows));
        ggml_build_forward_expand(g.graph, g.next);
    }
    ~FakeStep() { ggml_free(ctx_); }

    lm::BatchedStepGraph g;
    std::vector<StepRecord> steps;

private:
    // Only thread 0 records and writes, so a step is recorded once.
    static void run(ggml_tensor* dst, int ith, int, void* user) {
        if (ith != 0) return;
        auto* self = static_cast<FakeStep*>(user);
        const int32_t n = self->n_seq_;
        StepRecord r;
        const auto* tok = static_cast<const int32_t*>(dst->src[0]->data);
        const auto* pos = static_cast<const int32_t*>(dst->src[1]->data);
        const auto* rows = static_cast<const int64_t*>(dst->src[2]->data);
        const auto* mask = static_cast<const ggml_fp16_t*>(dst->src[3]->data);
        r.tokens.assign(tok, tok + n);
        r.positions.assign(pos, pos + n);
        r.rows.assign(rows, rows + n);
        r.mask.assign(mask, mask + size_t(n) * self->n_kv_);
        auto* out = static_cast<int32_t*>(dst->data);
        // Each sequence's next token comes from the script, given its index, the position fed and
        // the token fed.
        for (int32_t s = 0; s < n; ++s) out[s] = self->script_(s, pos[s], tok[s]);
        self->steps.push_back(std::move(r));
    }

    int32_t n_seq_, n_kv_;
    Script script_;
    ggml_context* ctx_ = nullptr;
    ggml_tensor* rows_store_ = nullptr;
    ggml_tensor* zeros_ = nullptr;
};

struct Result {
    talvo_status status;
    std::vector<std::vector<int32_t>> out;
    std::vector<uint8_t> reasons;
    // The -1 defaults reveal whether batched_decode wrote the stats.
    lm::DecodeStats stats{-1, -1};
};

Result decode(GraphHarness& h, FakeStep& fake, const lm::BatchInput& in, int32_t n_kv,
              int32_t budget, talvo::SessionCore* core = nullptr) {
    Result r;
    const int32_t N = static_cast<int32_t>(in.active.size());
    r.out.resize(N);
    // Every reason starts at 77, which no stop reason uses, so the tests can tell an untouched
    // slot from one that was written.
    r.reasons.assign(N, 77);
    r.status = lm::batched_decode(core, h.sched(), fake.g, N, n_kv, kEot, budget, in, r.out.data(),
                                  &r.stats, &r.reasons);
    return r;
}

TEST(CausalLmDecode, FlowMaskAndStopReasons) {
    GraphHarness h;
    const int32_t n_kv = 32;
    // 0 ends with end of text, 1 is inactive, 2 starts on end of text, 3 runs
    // into the budget.
    const Script script = [](int32_t s, int32_t pos, int32_t) -> int32_t {
        // Sequence 0 starts at position 5 and emits 105 and 106, then end of text at position 7.
        if (s == 0) return pos < 7 ? 100 + pos : kEot;
        return 200 + pos;
    };
    FakeStep fake(h, 4, n_kv, script);
    lm::BatchInput in;
    in.active = {1, 0, 1, 1};
    in.tokens = {50, 51, kEot, 53};
    in.positions = {5, 9, 4, 3};
    const int32_t budget = 6;
    const Result r = decode(h, fake, in, n_kv, budget);
    ASSERT_EQ(r.status, TALVO_STATUS_OK);
    // The returned end-of-text token stays in sequence 0's output.
    EXPECT_EQ(r.out[0], (std::vector<int32_t>{105, 106, kEot}));  // end of text kept
    EXPECT_TRUE(r.out[1].empty());
    EXPECT_TRUE(r.out[2].empty());
    EXPECT_EQ(r.out[3], (std::vector<int32_t>{203, 204, 205, 206, 207, 208}));
    // Reason 0 is end of text, which also covers the inactive sequence and the one that starts on
    // end of text. Reason 1 is the length limit, here the budget of 6 steps.
    EXPECT_EQ(r.reasons, (std::vector<uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(r.stats.steps, budget);
    EXPECT_GE(r.stats.elapsed_us, 0);
    ASSERT_EQ(fake.steps.size(), static_cast<size_t>(budget));
    for (size_t k = 0; k < fake.steps.size(); ++k) {
        const StepRecord& st = fake.steps[k];
        // Sequence 3 is fed its last token at its position; one column opens per step.
        EXPECT_EQ(st.tokens[3], k == 0 ? 53 : 203 + int32_t(k) - 1);
        EXPECT_EQ(st.positions[3], 3 + int32_t(k));
        // The cache row written on each step equals the position being fed.
        EXPECT_EQ(st.rows[3], 3 + int64_t(k));
        for (int32_t c = 0; c < n_kv; ++c) {
            // On step k, columns 0 through 3 + k are open for sequence 3, and every later column
            // stays closed.
            EXPECT_EQ(st.mask[3 * n_kv + c], c <= 3 + int32_t(k) ? 0 : kNegInf) << k << "/" << c;
        }
        // The inactive sequence keeps a finite softmax row.
        EXPECT_EQ(st.mask[1 * n_kv + 0], 0);
    }
}

TEST(CausalLmDecode, CacheEndAndBadStartPositions) {
    GraphHarness h;
    const int32_t n_kv = 8;
    FakeStep fake(h, 5, n_kv, [](int32_t, int32_t pos, int32_t) { return 300 + pos; });
    lm::BatchInput in;
    in.active = {1, 1, 1, 1, 1};
    in.tokens = {60, 61, 62, kEot, 64};
    // 0 reaches the end of the cache; 1, 2 and 4 start outside it (done at
    // once, never scattered out of range); 3 starts on end of text outside it.
    in.positions = {5, -1, n_kv, n_kv + 3, n_kv - 1};
    // The budget of 64 is far above what the 8-row cache allows, so only the cache end and the
    // start checks can stop these sequences.
    const Result r = decode(h, fake, in, n_kv, 64);
    ASSERT_EQ(r.status, TALVO_STATUS_OK);
    // Sequence 0 decodes at positions 5, 6 and 7 and then stops because position 8 is past the
    // cache. Sequence 4 gets a single step at position 7.
    EXPECT_EQ(r.out[0], (std::vector<int32_t>{305, 306, 307}));
    EXPECT_TRUE(r.out[1].empty());
    EXPECT_TRUE(r.out[2].empty());
    EXPECT_TRUE(r.out[3].empty());
    EXPECT_EQ(r.out[4], std::vector<int32_t>{307});
    // Starting outside the cache gives reason 1, but a sequence whose first token is end of text
    // gets reason 0 even when its position is out of range.
    EXPECT_EQ(r.reasons, (std::vector<uint8_t>{1, 1, 1, 0, 1}));
    for (const StepRecord& st : fake.steps) {
        for (int64_t row : st.rows) {
            EXPECT_GE(row, 0);
            EXPECT_LT(row, n_kv);
        }
    }
}

TEST(CausalLmDecode, RepetitionAndBudgetTrim) {
    GraphHarness h;
    LogCapture log;
    const int32_t n_kv = 512;
    // Sequence 0 repeats one token forever; 1 repeats after a few tokens but
    // reaches the end of the cache first; 2 does the same into its budget of
    // 64 (the guard sees 64 copies only in sequence 0).
    FakeStep fake(h, 3, n_kv, [](int32_t s, int32_t pos, int32_t) {
        if (s == 0) return 9;
        if (s == 1) return pos < 476 ? pos : 8;
        return pos < 4 ? 600 + pos : 7;
    });
    lm::BatchInput in;
    in.active = {1, 1, 1};
    in.tokens = {70, 71, 72};
    // Sequence 1 emits 472..475, then 8 at every position up to 511: 36 eights. Trimming to one 8
    // drops 35. Sequence 2 emits 600..603, then 60 sevens up to its budget. Trimming to one 7
    // drops 59.
    in.positions = {0, 472, 0};
    const Result r = decode(h, fake, in, n_kv, 64);
    ASSERT_EQ(r.status, TALVO_STATUS_OK);
    EXPECT_EQ(r.out[0], std::vector<int32_t>{9});
    EXPECT_EQ(r.out[1], (std::vector<int32_t>{472, 473, 474, 475, 8}));
    EXPECT_EQ(r.out[2], (std::vector<int32_t>{600, 601, 602, 603, 7}));
    // Reason 2 marks the repetition stop. The trimmed sequences still report reason 1, and their
    // warning speaks of the budget stop even though sequence 1 reached the cache end.
    EXPECT_EQ(r.reasons, (std::vector<uint8_t>{2, 1, 1}));
    EXPECT_TRUE(
        log.contains("batched decode: output began repeating a 1-token block; decode "
                     "stopped with the repeats dropped (1 tokens kept).",
                     TALVO_LOG_WARN));
    EXPECT_TRUE(
        log.contains("batched decode: dropped 59 tokens of a repeating 1-token block at "
                     "the budget stop",
                     TALVO_LOG_WARN))
        << log.dump();
    EXPECT_TRUE(
        log.contains("batched decode: dropped 35 tokens of a repeating 1-token block at "
                     "the budget stop",
                     TALVO_LOG_WARN))
        << log.dump();
}

// Abort callback that counts its calls and reports abort from call fire_at onward.
struct AbortAfter {
    int calls = 0;
    int fire_at = 0;
    static bool cb(void* user) {
        auto* self = static_cast<AbortAfter*>(user);
        return ++self->calls >= self->fire_at;
    }
};

// Abort callback for the CPU backend that always asks to stop, which makes every graph compute
// fail.
bool always(void*) { return true; }

TEST(CausalLmDecode, AbortComputeFailureAndBadArguments) {
    GraphHarness h;
    const Script script = [](int32_t, int32_t pos, int32_t) { return 500 + pos; };
    lm::BatchInput in;
    in.active = {1, 1};
    in.tokens = {80, 81};
    in.positions = {0, 1};
    {
        FakeStep fake(h, 2, 16, script);
        talvo::SessionCore core;
        // The callback fires on its third call. By then each sequence has two tokens, the
        // session's aborted flag is set, and the reasons and stats are left untouched.
        AbortAfter abort{0, 3};
        core.abort_callback = &AbortAfter::cb;
        core.abort_user_data = &abort;
        const Result r = decode(h, fake, in, 16, 10, &core);
        EXPECT_EQ(r.status, TALVO_STATUS_ABORTED);
        EXPECT_EQ(core.aborted, 1);
        EXPECT_EQ(r.out[0].size(), 2u);
        EXPECT_EQ(r.reasons, (std::vector<uint8_t>{77, 77}));
        EXPECT_EQ(r.stats.steps, -1);
    }
    {
        LogCapture log;
        FakeStep fake(h, 2, 16, script);
        // The callback is cleared right after the run, so later graphs on this harness can
        // compute.
        ggml_backend_cpu_set_abort_callback(h.backend(), always, nullptr);
        const Result r = decode(h, fake, in, 16, 10);
        ggml_backend_cpu_set_abort_callback(h.backend(), nullptr, nullptr);
        EXPECT_EQ(r.status, TALVO_STATUS_BACKEND_ERROR);
        EXPECT_EQ(r.reasons, (std::vector<uint8_t>{77, 77}));
        EXPECT_TRUE(
            log.contains("causal_lm batched decode: step compute failed (", TALVO_LOG_ERROR))
            << log.dump();
    }
    {
        FakeStep fake(h, 2, 16, script);
        lm::BatchInput short_in = in;
        short_in.positions.pop_back();
        // A positions list shorter than active, and a zero n_kv, are both refused before any step
        // runs.
        EXPECT_EQ(decode(h, fake, short_in, 16, 10).status, TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(decode(h, fake, in, 0, 10).status, TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(fake.steps.empty());
    }
}

}  // namespace
