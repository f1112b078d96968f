/*
 * Tests talvo::batched_decode, the greedy loop that steps a batch of sequences through a step
 * graph rebuilt as capacity grows, along with the repetition guard and the budget-stop tail trim
 * it applies. FakeDecoder supplies the step graph: its output is a custom op that records every
 * uploaded input (tokens, positions, KV slots, mask) and answers with a Script. Tests can
 * therefore check both what the engine feeds and what it keeps. oracle re-derives each sequence's
 * expected tokens and stop reason by brute force from separately written thresholds. Further tests
 * cover capacity growth, builder and compute failures, refused arguments, aborts and a real argmax
 * graph.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "graph/decode.h"
#include "graph/ops.h"
#include "session.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"

namespace {

using talvo::test::GraphHarness;
using talvo::test::LogCapture;

constexpr int32_t kEot = 1;
// Half-precision bit pattern for closed mask columns; the tests compare raw mask entries against
// it.
constexpr ggml_fp16_t kNegInf = 0xFC00;

// Next token of sequence s fed `token` at step i.
using Script = std::function<int32_t(int32_t s, int32_t i, int32_t token)>;

// One step's inputs as the custom op saw them. mask holds n_seq rows of capacity columns, with row
// s starting at s * capacity.
struct StepRecord {
    int32_t capacity;
    std::vector<int32_t> tokens, positions;
    std::vector<int64_t> slots;
    std::vector<ggml_fp16_t> mask;
};

// A step graph whose "decoder" is a custom op running a script; it records
// every uploaded input.
class FakeDecoder {
public:
    FakeDecoder(int32_t n_seq, Script script) : n_seq_(n_seq), script_(std::move(script)) {}
    ~FakeDecoder() {
        if (ctx_ != nullptr) ggml_free(ctx_);
    }

    // The returned builder captures this, so the FakeDecoder must outlive every batched_decode
    // call that uses it.
    talvo::StepGraphBuilder builder() {
        return [this](int32_t capacity, talvo::EncDecStepIO& io) { return build(capacity, io); };
    }

    // Capacity asked for by each builder call in order, failing calls included, since the push
    // comes before the failure check.
    std::vector<int32_t> built;
    std::vector<StepRecord> steps;
    // Status returned by the builder call with this index (0-based), if any.
    int fail_call = -1;
    talvo_status fail_status = TALVO_STATUS_OK;

private:
    talvo_status build(int32_t capacity, talvo::EncDecStepIO& io) {
        const int call = static_cast<int>(built.size());
        built.push_back(capacity);
        // A failing call returns before touching io or the previous context, so the engine sees
        // only the status.
        if (call == fail_call) return fail_status;
        capacity_ = capacity;
        // Rebuilding frees the previous graph's context, so tensors from an earlier build are gone
        // once a new capacity is asked for.
        if (ctx_ != nullptr) ggml_free(ctx_);
        // no_alloc is true: the context holds only tensor and graph metadata, and the scheduler
        // gives the tensors their memory.
        ggml_init_params params = {ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr,
                                   true};
        ctx_ = ggml_init(params);
        io.tokens = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, n_seq_);
        io.positions = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, n_seq_);
        io.kv_slots = ggml_new_tensor_1d(ctx_, GGML_TYPE_I64, n_seq_);
        io.mask = ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, capacity, n_seq_);
        // Marked as inputs so the engine can upload them. The mask has capacity columns per
        // sequence, the layout StepRecord copies.
        for (ggml_tensor* t : {io.tokens, io.positions, io.kv_slots, io.mask}) ggml_set_input(t);
        ggml_tensor* args[4] = {io.tokens, io.positions, io.kv_slots, io.mask};
        // The four inputs become the custom op's sources so run can read them; it runs as one task
        // with this as user data.
        io.next = ggml_custom_4d(ctx_, GGML_TYPE_I32, n_seq_, 1, 1, 1, args, 4, &FakeDecoder::run,
                                 1, this);
        ggml_set_output(io.next);
        io.graph = ggml_new_graph(ctx_);
        ggml_build_forward_expand(io.graph, io.next);
        return TALVO_STATUS_OK;
    }

    static void run(ggml_tensor* dst, int ith, int, void* user) {
        // Only thread 0 records and writes, so each step pushes exactly one StepRecord.
        if (ith != 0) return;
        auto* self = static_cast<FakeDecoder*>(user);
        const int32_t n = self->n_seq_;
        StepRecord r;
        r.capacity = self->capacity_;
        const auto* tok = static_cast<const int32_t*>(dst->src[0]->data);
        const auto* pos = static_cast<const int32_t*>(dst->src[1]->data);
        const auto* slot = static_cast<const int64_t*>(dst->src[2]->data);
        const auto* mask = static_cast<const ggml_fp16_t*>(dst->src[3]->data);
        r.tokens.assign(tok, tok + n);
        r.positions.assign(pos, pos + n);
        r.slots.assign(slot, slot + n);
        r.mask.assign(mask, mask + static_cast<size_t>(n) * self->capacity_);
        auto* out = static_cast<int32_t*>(dst->data);
        // The script is asked with the step's position as i. Scripts therefore key tokens on
        // position, not on how many tokens a sequence has emitted.
        for (int32_t s = 0; s < n; ++s) out[s] = self->script_(s, pos[s], tok[s]);
        self->steps.push_back(std::move(r));
    }

    int32_t n_seq_;
    Script script_;
    int32_t capacity_ = 0;
    ggml_context* ctx_ = nullptr;
};

// Brute-force expectation of one sequence: the guard and the trim written
// independently of the engine's code.
struct Expected {
    std::vector<int32_t> out;
    // 0 is end of text, 1 budget and 2 repetition, the values the tests compare against
    // talvo::STOP_*.
    uint8_t reason;
};

// A b-token block fires once it fills a window of 8b clamped to [64, 192], rounded up to whole
// blocks and at least four blocks. span / b * b rounds up because span adds b - 1. For example, b
// = 3 gives 66 and b = 8 gives 64. At b = 64 the window is only 3 blocks, so the minimum of four
// gives 256.
size_t guard_need(size_t b) {
    const size_t span = b + std::min<size_t>(std::max<size_t>(8 * b, 64), 192) - 1;
    return std::max<size_t>(span / b, 4) * b;
}
// Same rule for the budget-stop trim: a 3b window clamped to [32, 768], rounded up to whole
// blocks, at least three blocks. For example, b = 11 gives 33 and b = 100 gives 300.
size_t trim_need(size_t b) {
    const size_t span = b + std::min<size_t>(std::max<size_t>(3 * b, 32), 768) - 1;
    return std::max<size_t>(span / b, 3) * b;
}

// Block length whose last need(b) tokens are copies of one block, or 0.
size_t repeating_block(const std::vector<int32_t>& t, size_t max_b, size_t (*need)(size_t)) {
    // Block lengths are tried from 1 upward and the first that fires is returned, so the shortest
    // repeating block wins. For example, 64 alternating tokens fire at b = 2 before b = 4 is
    // tried.
    for (size_t b = 1; b <= max_b; ++b) {
        const size_t n = need(b);
        if (t.size() < n) continue;
        const std::vector<int32_t> block(t.end() - b, t.end());
        bool all = true;
        // need(b) is a multiple of b, so n / b copies cover exactly the tail being checked.
        for (size_t c = 0; c < n / b && all; ++c) {
            all = std::equal(block.begin(), block.end(), t.end() - (c + 1) * b);
        }
        if (all) return b;
    }
    return 0;
}

void drop_copies(std::vector<int32_t>& t, size_t b) {
    // Removes the last block while it equals the one before, leaving one copy. This also removes
    // copies before the checked window, so 150 equal tokens shrink to 1.
    while (t.size() >= 2 * b && std::equal(t.end() - b, t.end(), t.end() - 2 * b)) {
        t.resize(t.size() - b);
    }
}

// Mirrors the engine for one sequence. The first token comes from the last prompt step and is not
// guard-checked. Each later token is checked right after it is appended, and reaching the budget
// or the maximum capacity ends with the tail trim. out may be prefilled so new tokens continue it.
Expected oracle(const Script& script, int32_t s, const std::vector<int32_t>& prompt, int32_t budget,
                int32_t max_capacity, std::vector<int32_t> out = {}) {
    const int32_t P = static_cast<int32_t>(prompt.size());
    int32_t t = script(s, P - 1, prompt.back());
    if (t == kEot) return {out, 0};
    out.push_back(t);
    // i is the position fed at this step. The bound P + budget - 1 keeps the output at budget
    // tokens, and a budget of 0 or less still leaves the first token. i < max_capacity stops when
    // positions run out: a one-token prompt with maximum 48 gives 48 tokens.
    for (int64_t i = P; i < int64_t(P) + budget - 1 && i < max_capacity; ++i) {
        t = script(s, static_cast<int32_t>(i), out.back());
        if (t == kEot) return {out, 0};
        out.push_back(t);
        // The guard checks blocks up to 128 tokens long; the trim below checks up to 256.
        if (const size_t b = repeating_block(out, 128, guard_need)) {
            drop_copies(out, b);
            return {out, 2};
        }
    }
    if (const size_t b = repeating_block(out, 256, trim_need)) drop_copies(out, b);
    return {out, 1};
}

struct DecodeRun {
    talvo_status status;
    std::vector<std::vector<int32_t>> outputs;
    std::vector<uint8_t> reasons;
    // steps = -1 and the 77 reasons are sentinels, so a test can tell whether batched_decode wrote
    // them.
    int32_t steps = -1;
};

// One output vector per sequence, optionally prefilled so generated tokens are appended after
// existing ones. The numeric arguments are prompt length, initial capacity, budget, maximum
// capacity, end of text and sequence count.
DecodeRun decode(GraphHarness& h, FakeDecoder& fake, const std::vector<int32_t>& prompt,
                 int32_t initial, int32_t budget, int32_t max_capacity, std::vector<uint8_t> active,
                 talvo::SessionCore* core = nullptr,
                 std::vector<std::vector<int32_t>> prefill = {}) {
    DecodeRun r;
    r.outputs = prefill.empty() ? std::vector<std::vector<int32_t>>(active.size()) : prefill;
    r.reasons.assign(active.size(), 77);
    r.status = talvo::batched_decode(core, h.sched(), fake.builder(), prompt.data(),
                                     static_cast<int32_t>(prompt.size()), initial, budget,
                                     max_capacity, kEot, static_cast<int32_t>(active.size()),
                                     active.data(), r.outputs.data(), &r.steps, &r.reasons);
    return r;
}

TEST(RepetitionGuard, ThresholdTable) {
    LogCapture log;
    const struct {
        size_t b, need;
    } table[] = {{1, 64},   {2, 64},   {3, 66},   {7, 70},   {8, 64},   {9, 72},
                 {24, 192}, {32, 192}, {48, 192}, {64, 256}, {128, 512}};
    // For each block length, need - 1 repeats after a distinct prefix must not fire and must leave
    // t alone. The need-th token must fire, cut t to the prefix plus one block, and log the block
    // length and kept count.
    for (const auto& c : table) {
        EXPECT_EQ(guard_need(c.b), c.need) << c.b;
        const std::vector<int32_t> prefix = {900, 901, 902};
        std::vector<int32_t> block;
        for (size_t k = 0; k < c.b; ++k) block.push_back(static_cast<int32_t>(100 + k));
        std::vector<int32_t> t = prefix;
        for (size_t k = 0; k + 1 < c.need; ++k) t.push_back(block[k % c.b]);
        const std::vector<int32_t> before = t;
        EXPECT_FALSE(talvo::repetition_guard(t, "batched decode", TALVO_LOG_WARN)) << c.b;
        EXPECT_EQ(t, before);
        t.push_back(block[(c.need - 1) % c.b]);
        log.clear();
        EXPECT_TRUE(talvo::repetition_guard(t, "batched decode", TALVO_LOG_WARN)) << c.b;
        std::vector<int32_t> kept = prefix;
        kept.insert(kept.end(), block.begin(), block.end());
        EXPECT_EQ(t, kept) << c.b;
        const std::string line = "batched decode: output began repeating a " + std::to_string(c.b) +
                                 "-token block; decode stopped with the repeats dropped (" +
                                 std::to_string(kept.size()) +
                                 " tokens kept). The transcript may be incomplete.";
        EXPECT_TRUE(log.contains(line, TALVO_LOG_WARN)) << log.dump();
    }
}

TEST(RepetitionGuard, FirstFiringBlockWinsAndAllCopiesGo) {
    LogCapture log;
    // 64 alternating tokens fire at b = 2 (b = 1 does not, b = 4 would also).
    std::vector<int32_t> t = {7};
    for (int k = 0; k < 64; ++k) t.push_back(k % 2 ? 4 : 3);
    EXPECT_TRUE(talvo::repetition_guard(t, "tag", 3));
    EXPECT_EQ(t, (std::vector<int32_t>{7, 3, 4}));
    EXPECT_TRUE(log.contains("tag: output began repeating a 2-token block", 3));
    // Copies before the checked window go too.
    std::vector<int32_t> many(150, 5);
    EXPECT_TRUE(talvo::repetition_guard(many, "tag", 3));
    EXPECT_EQ(many, std::vector<int32_t>{5});
    // An empty output never fires.
    std::vector<int32_t> empty;
    EXPECT_FALSE(talvo::repetition_guard(empty, "tag", 3));
}

TEST(RepetitionGuard, TailTrimTable) {
    LogCapture log;
    const struct {
        size_t b, need;
    } table[] = {{1, 32}, {2, 32}, {11, 33}, {12, 36}, {100, 300}, {256, 768}};
    // Like the guard, but the trim only shortens t. need - 1 tokens stay as they are, while need
    // tokens shrink to the prefix plus one block, dropping need - b.
    for (const auto& c : table) {
        EXPECT_EQ(trim_need(c.b), c.need) << c.b;
        std::vector<int32_t> t = {900};
        for (size_t k = 0; k + 1 < c.need; ++k) t.push_back(static_cast<int32_t>(100 + k % c.b));
        const std::vector<int32_t> before = t;
        talvo::trim_repetition_tail(t, "batched decode", TALVO_LOG_WARN);
        EXPECT_EQ(t, before) << c.b;
        t.push_back(static_cast<int32_t>(100 + (c.need - 1) % c.b));
        log.clear();
        talvo::trim_repetition_tail(t, "batched decode", TALVO_LOG_WARN);
        EXPECT_EQ(t.size(), 1 + c.b) << c.b;
        const std::string line = "batched decode: dropped " + std::to_string(c.need - c.b) +
                                 " tokens of a repeating " + std::to_string(c.b) +
                                 "-token block at the budget stop";
        EXPECT_TRUE(log.contains(line, TALVO_LOG_WARN)) << log.dump();
    }
    // 31 equal tokens are one short of the 32 the trim needs at b = 1.
    std::vector<int32_t> short_run(31, 4);
    talvo::trim_repetition_tail(short_run, "tag", 2);
    EXPECT_EQ(short_run.size(), 31u);
}

TEST(BatchedDecode, FlowInputsAndStopReasons) {
    GraphHarness h;
    // Sequence 0 ends with end of text, 1 is inactive, 2 runs into the budget,
    // 3 emits end of text first.
    const Script script = [](int32_t s, int32_t i, int32_t) -> int32_t {
        if (s == 0) return i < 5 ? 10 + i : kEot;
        if (s == 2) return 20 + i % 10;
        if (s == 3) return kEot;
        return 40;
    };
    FakeDecoder fake(4, script);
    const std::vector<int32_t> prompt = {3, 4, 5};
    const int32_t budget = 8;
    // Initial capacity 4, budget 8, maximum capacity 64; sequence 1 is inactive.
    const DecodeRun r = decode(h, fake, prompt, 4, budget, 64, {1, 0, 1, 1});
    ASSERT_EQ(r.status, TALVO_STATUS_OK);
    for (int32_t s : {0, 2, 3}) {
        const Expected e = oracle(script, s, prompt, budget, 64);
        EXPECT_EQ(r.outputs[s], e.out) << s;
        EXPECT_EQ(r.reasons[s], e.reason) << s;
    }
    // Sequence 0's first token comes from position 2, the last prompt step. That gives 12, 13, 14,
    // then end of text at position 5.
    EXPECT_EQ(r.outputs[0], (std::vector<int32_t>{12, 13, 14}));  // end of text left out
    EXPECT_TRUE(r.outputs[1].empty());
    EXPECT_EQ(r.reasons[1], talvo::STOP_END_OF_TEXT);
    EXPECT_EQ(r.outputs[2].size(), static_cast<size_t>(budget));
    EXPECT_EQ(r.reasons[2], talvo::STOP_BUDGET);
    EXPECT_TRUE(r.outputs[3].empty());
    EXPECT_EQ(r.reasons[3], talvo::STOP_END_OF_TEXT);

    // 3 prompt steps and budget - 1 generation steps, counted together.
    EXPECT_EQ(r.steps, 3 + budget - 1);
    ASSERT_EQ(fake.steps.size(), static_cast<size_t>(r.steps));
    // Positions 0..9 need capacity 4 for 0..3, 8 for 4..7 and 16 for 8..9, so capacity doubles
    // when the next position would not fit.
    EXPECT_EQ(fake.built, (std::vector<int32_t>{4, 8, 16}));
    for (size_t i = 0; i < fake.steps.size(); ++i) {
        const StepRecord& st = fake.steps[i];
        for (int32_t s = 0; s < 4; ++s) {
            // At step i every sequence shares position i and KV slot i, and its mask row opens
            // columns 0..i and closes the rest.
            EXPECT_EQ(st.positions[s], static_cast<int32_t>(i));
            EXPECT_EQ(st.slots[s], static_cast<int64_t>(i));
            for (int32_t c = 0; c < st.capacity; ++c) {
                EXPECT_EQ(st.mask[s * st.capacity + c], c <= int32_t(i) ? 0 : kNegInf)
                    << "step " << i << " seq " << s << " col " << c;
            }
        }
        if (i < prompt.size()) {
            // During the prompt every sequence, active or not, is fed the same prompt token.
            EXPECT_EQ(st.tokens, std::vector<int32_t>(4, prompt[i]));
        } else {
            // Done and inactive sequences are fed end of text.
            EXPECT_EQ(st.tokens[1], kEot);
            EXPECT_EQ(st.tokens[3], kEot);
            // Running sequences are fed their own previous output. Sequence 0 is fed 14 at
            // position 5, which returns end of text, and it is fed end of text from then on.
            EXPECT_EQ(st.tokens[2], 20 + int32_t(i - 1) % 10);
            EXPECT_EQ(st.tokens[0], i <= 5 ? 10 + int32_t(i) - 1 : kEot) << i;
        }
    }
}

TEST(BatchedDecode, BudgetsAndTheFirstTokenRule) {
    GraphHarness h;
    const Script same = [](int32_t, int32_t, int32_t) { return 5; };
    // A budget of zero or less still yields the one token from the last prompt step. A constant 5
    // stays under both thresholds here, so nothing is trimmed.
    for (int32_t budget : {-3, 0, 1, 2, 5}) {
        FakeDecoder fake(1, same);
        const DecodeRun r = decode(h, fake, {3}, 8, budget, 64, {1});
        ASSERT_EQ(r.status, TALVO_STATUS_OK);
        EXPECT_EQ(r.outputs[0].size(), static_cast<size_t>(std::max(budget, 1))) << budget;
        EXPECT_EQ(r.reasons[0], talvo::STOP_BUDGET);
        EXPECT_EQ(r.steps, 1 + std::max(budget, 1) - 1);
    }
    // 63 copies already in the output: the first generated token is not
    // checked (the budget stop trims instead), the second one fires the guard.
    const std::vector<std::vector<int32_t>> prefill(1, std::vector<int32_t>(63, 5));
    {
        FakeDecoder fake(1, same);
        // With budget 1 the appended 5 makes 64 copies, enough for the guard, but the first token
        // is not checked. The budget-stop trim then cuts the copies back to one.
        const DecodeRun r = decode(h, fake, {3}, 8, 1, 64, {1}, nullptr, prefill);
        EXPECT_EQ(r.reasons[0], talvo::STOP_BUDGET);
        EXPECT_EQ(r.outputs[0], std::vector<int32_t>{5});
    }
    {
        FakeDecoder fake(1, same);
        // With budget 2 the second token makes 65 copies and is checked, so the guard fires, also
        // leaving one.
        const DecodeRun r = decode(h, fake, {3}, 8, 2, 64, {1}, nullptr, prefill);
        EXPECT_EQ(r.reasons[0], talvo::STOP_REPETITION);
        EXPECT_EQ(r.outputs[0], std::vector<int32_t>{5});
    }
    // A guard firing mid-run matches the brute-force oracle.
    const Script loop = [](int32_t, int32_t i, int32_t) { return i < 6 ? 50 + i : 60 + i % 3; };
    FakeDecoder fake(2, loop);
    const DecodeRun r = decode(h, fake, {3, 4}, 2, 200, 512, {1, 1});
    ASSERT_EQ(r.status, TALVO_STATUS_OK);
    const Expected e = oracle(loop, 0, {3, 4}, 200, 512);
    EXPECT_EQ(e.reason, talvo::STOP_REPETITION);
    // Both sequences run the same script, so both must equal sequence 0's oracle.
    for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(r.outputs[s], e.out);
        EXPECT_EQ(r.reasons[s], e.reason);
    }
}

TEST(BatchedDecode, CapacityGrowthAndMaximum) {
    GraphHarness h;
    LogCapture log;
    // Ten distinct tokens, then one token repeated: the maximum capacity stops
    // the decode before the guard, and the stop trims the tail.
    const Script script = [](int32_t, int32_t i, int32_t) { return i < 10 ? 100 + i : 7; };
    FakeDecoder fake(2, script);
    const DecodeRun r = decode(h, fake, {3}, 1, 1000, 48, {1, 1});
    ASSERT_EQ(r.status, TALVO_STATUS_OK);
    // Capacity doubles from 1 and is capped at the maximum of 48 rather than reaching 64.
    EXPECT_EQ(fake.built, (std::vector<int32_t>{1, 2, 4, 8, 16, 32, 48}));
    // Positions 0..47 give 48 tokens: 100..109 and then 38 sevens. That is below the guard's 64,
    // so the trim keeps one seven, drops 37 and leaves 11.
    EXPECT_EQ(r.steps, 48);
    const Expected e = oracle(script, 0, {3}, 1000, 48);
    EXPECT_EQ(e.reason, talvo::STOP_BUDGET);
    EXPECT_EQ(e.out.size(), 11u);
    for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(r.outputs[s], e.out);
        EXPECT_EQ(r.reasons[s], talvo::STOP_BUDGET);
    }
    EXPECT_TRUE(
        log.contains("batched decode: dropped 37 tokens of a repeating 1-token block at "
                     "the budget stop"))
        << log.dump();
    // After each growth the new mask keeps the opened columns.
    for (const StepRecord& st : fake.steps) {
        ASSERT_EQ(st.mask.size(), 2u * st.capacity);
    }
    // Positions 16..31 run at capacity 32, so step 16 is the first after growing from 16. Sequence
    // 1's row starts at offset 32 and must open columns 0..16.
    const StepRecord& grown = fake.steps[16];  // first step at capacity 32
    EXPECT_EQ(grown.capacity, 32);
    for (int32_t c = 0; c < 32; ++c) EXPECT_EQ(grown.mask[32 + c], c <= 16 ? 0 : kNegInf) << c;
}

TEST(BatchedDecode, BuilderFailures) {
    GraphHarness h;
    const Script script = [](int32_t, int32_t i, int32_t) { return 100 + i; };
    {
        LogCapture log;
        FakeDecoder fake(1, script);
        fake.fail_call = 2;  // growing to capacity 4
        fake.fail_status = TALVO_STATUS_OUT_OF_MEMORY;
        std::vector<int32_t> out = {99};
        std::vector<uint8_t> reasons = {77};
        const int32_t prompt[] = {3};
        const uint8_t active[] = {1};
        EXPECT_EQ(talvo::batched_decode(nullptr, h.sched(), fake.builder(), prompt, 1, 1, 10, 64,
                                        kEot, 1, active, &out, nullptr, &reasons),
                  TALVO_STATUS_OUT_OF_MEMORY);
        // Tokens made before the failure (100 at position 0, 101 at position 1) stay appended
        // after the prefilled 99, and the reason entry is left alone.
        EXPECT_EQ(out, (std::vector<int32_t>{99, 100, 101}));
        EXPECT_EQ(reasons, std::vector<uint8_t>{77});
        // An out-of-memory failure while growing gets this hint.
        EXPECT_TRUE(
            log.contains("batched decode: step graph allocation failed — out of memory. "
                         "Lower talvo_session_params.n_ctx or the batch size.",
                         TALVO_LOG_ERROR))
            << log.dump();
    }
    for (talvo_status st : {TALVO_STATUS_BACKEND_ERROR, TALVO_STATUS_UNSUPPORTED_ARCHITECTURE}) {
        // Call 0 is the first build and call 1 the growth from capacity 1 to 2. Other statuses
        // come back unchanged, with no out-of-memory message.
        for (int call : {0, 1}) {
            LogCapture log;
            FakeDecoder fake(1, script);
            fake.fail_call = call;
            fake.fail_status = st;
            const DecodeRun r = decode(h, fake, {3}, 1, 10, 64, {1});
            EXPECT_EQ(r.status, st);
            EXPECT_EQ(r.reasons[0], 77);
            EXPECT_FALSE(log.contains("out of memory"));
        }
    }
    {
        // The first build is returned unchanged, even 7, without the growth message.
        LogCapture log;
        FakeDecoder fake(1, script);
        fake.fail_call = 0;
        fake.fail_status = TALVO_STATUS_OUT_OF_MEMORY;
        EXPECT_EQ(decode(h, fake, {3}, 1, 10, 64, {1}).status, TALVO_STATUS_OUT_OF_MEMORY);
        EXPECT_FALSE(log.contains("out of memory"));
    }
}

TEST(BatchedDecode, InvalidGeometryIsRefusedBeforeBuilding) {
    GraphHarness h;
    const Script script = [](int32_t, int32_t, int32_t) { return 9; };
    const struct {
        std::vector<int32_t> prompt;
        int32_t initial, max_capacity;
    } cases[] = {
        {{3}, 0, 64},       // would never grow
        {{}, 4, 64},        // no prompt token to start from
        {{3, 4, 5}, 1, 2},  // prompt longer than the largest capacity
        {{3}, 1, 0},
    };
    for (const auto& c : cases) {
        FakeDecoder fake(2, script);
        std::vector<std::vector<int32_t>> out(2);
        const uint8_t active[] = {1, 1};
        EXPECT_EQ(talvo::batched_decode(nullptr, h.sched(), fake.builder(),
                                        c.prompt.empty() ? nullptr : c.prompt.data(),
                                        static_cast<int32_t>(c.prompt.size()), c.initial, 10,
                                        c.max_capacity, kEot, 2, active, out.data()),
                  TALVO_STATUS_INVALID_ARGUMENT);
        // built stays empty, so each refusal comes before the first build.
        EXPECT_TRUE(fake.built.empty());
    }
    // A prompt exactly as long as the maximum capacity is fine: one token.
    FakeDecoder fake(1, script);
    // With prompt {3, 4} and maximum 2, the first token is taken at position 1 and no position
    // remains for another, so it ends by budget with one token.
    const DecodeRun r = decode(h, fake, {3, 4}, 1, 10, 2, {1});
    EXPECT_EQ(r.status, TALVO_STATUS_OK);
    EXPECT_EQ(r.outputs[0], std::vector<int32_t>{9});
    EXPECT_EQ(r.reasons[0], talvo::STOP_BUDGET);
}

// Counts its calls and answers true from call fire_at onward.
struct AbortAfter {
    int calls = 0;
    int fire_at = 0;  // 1-based call that answers true
    static bool cb(void* user) {
        auto* self = static_cast<AbortAfter*>(user);
        return ++self->calls >= self->fire_at;
    }
};

TEST(BatchedDecode, AbortBeforeEveryStep) {
    GraphHarness h;
    const Script script = [](int32_t s, int32_t i, int32_t) { return s == 1 ? kEot : 100 + i; };
    // Abort is checked before each step, so firing at call n lets n - 1 steps run. Only the step
    // at the last prompt position and later ones add tokens, hence fire_at - 2 kept.
    for (int fire_at : {1, 2, 3, 5}) {
        talvo::SessionCore core;
        AbortAfter abort{0, fire_at};
        core.abort_callback = &AbortAfter::cb;
        core.abort_user_data = &abort;
        FakeDecoder fake(2, script);
        const DecodeRun r = decode(h, fake, {3, 4}, 8, 10, 64, {1, 1}, &core);
        EXPECT_EQ(r.status, TALVO_STATUS_ABORTED);
        // On abort the core is marked aborted and no stop reason is written.
        EXPECT_EQ(core.aborted, 1);
        EXPECT_EQ(fake.steps.size(), static_cast<size_t>(fire_at - 1));
        EXPECT_EQ(r.reasons, (std::vector<uint8_t>{77, 77}));
        // Tokens appended before the abort stay.
        const size_t kept = fire_at > 2 ? static_cast<size_t>(fire_at - 2) : 0;
        EXPECT_EQ(r.outputs[0].size(), kept) << fire_at;
    }
    // Everything is done after the prompt, yet a late abort still wins: the
    // check comes before the all-done test.
    const Script ends = [](int32_t, int32_t, int32_t) { return kEot; };
    talvo::SessionCore core;
    AbortAfter abort{0, 3};
    core.abort_callback = &AbortAfter::cb;
    core.abort_user_data = &abort;
    FakeDecoder fake(2, ends);
    EXPECT_EQ(decode(h, fake, {3, 4}, 8, 10, 64, {1, 1}, &core).status, TALVO_STATUS_ABORTED);
    EXPECT_EQ(core.aborted, 1);
}

// CPU-backend abort callback that cancels every graph compute, so each step's compute fails.
bool always(void*) { return true; }

TEST(BatchedDecode, ComputeFailureGivesBackendError) {
    GraphHarness h;
    LogCapture log;
    ggml_backend_cpu_set_abort_callback(h.backend(), always, nullptr);
    FakeDecoder fake(1, [](int32_t, int32_t, int32_t) { return 9; });
    const DecodeRun r = decode(h, fake, {3}, 4, 10, 64, {1});
    // A failed compute gives BACKEND_ERROR, leaves reasons untouched and logs the step failure.
    EXPECT_EQ(r.status, TALVO_STATUS_BACKEND_ERROR);
    EXPECT_EQ(r.reasons[0], 77);
    EXPECT_TRUE(log.contains("batched decode: step compute failed (", TALVO_LOG_ERROR))
        << log.dump();
    // Cleared so the harness backend computes normally again.
    ggml_backend_cpu_set_abort_callback(h.backend(), nullptr, nullptr);
}

// A real logits graph: the argmax of each row keeps the first maximum.
TEST(BatchedDecode, ArgmaxStepGraphKeepsFirstMaximum) {
    GraphHarness h;
    const int64_t V = 6;
    // Token t (2..4) is followed by t + 1, tied with t + 2 further on; 5 ends.
    std::vector<float> table(V * V, 0.0f);
    for (int64_t t = 2; t < V; ++t) {
        const int64_t next = t < 5 ? t + 1 : kEot;
        // Row t holds the logits for the token after t. 2.0 at next and next + 1 tie, and
        // argmax_first must take the lower index, so 2 → 3 → 4 → 5 → end of text.
        table[t * V + next] = 2.0f;
        if (next + 1 < V) table[t * V + next + 1] = 2.0f;
    }
    ggml_tensor* logits_table = h.tensor(GGML_TYPE_F32, {V, V}, table);
    h.commit();
    ggml_context* ctx = nullptr;
    // Rebuilt at every capacity change and feeds only tokens, so batched_decode runs here with
    // positions, slots and mask left unset.
    auto build = [&](int32_t capacity, talvo::EncDecStepIO& io) {
        if (ctx != nullptr) ggml_free(ctx);
        ggml_init_params params = {ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr,
                                   true};
        ctx = ggml_init(params);
        (void)capacity;  // no cache: positions, slots and mask stay unset
        io.tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2);
        ggml_set_input(io.tokens);
        // ggml_get_rows takes each fed token's logits row from the table, and argmax_first turns
        // each row into the next token.
        io.next = talvo::argmax_first(ctx, ggml_get_rows(ctx, logits_table, io.tokens));
        ggml_set_output(io.next);
        io.graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(io.graph, io.next);
        return TALVO_STATUS_OK;
    };
    std::vector<std::vector<int32_t>> out(2);
    // Starts empty and comes back with one entry per sequence.
    std::vector<uint8_t> reasons;
    const int32_t prompt[] = {2};
    const uint8_t active[] = {1, 1};
    EXPECT_EQ(talvo::batched_decode(nullptr, h.sched(), build, prompt, 1, 4, 20, 64, kEot, 2,
                                    active, out.data(), nullptr, &reasons),
              TALVO_STATUS_OK);
    EXPECT_EQ(out[0], (std::vector<int32_t>{3, 4, 5}));
    EXPECT_EQ(out[1], out[0]);
    // Both sequences stop with reason 0, the end-of-text code the oracle uses.
    EXPECT_EQ(reasons, (std::vector<uint8_t>{0, 0}));
    // The last context the builder made is freed here, since the lambda does not free it at the
    // end.
    ggml_free(ctx);
}

}  // namespace
