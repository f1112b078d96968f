// whisper token choice: first-maximum greedy choice, seeded sampling, the
// log-probabilities, the timestamp-token rules on the real id layout, and the
// per-position order of suppression, rules and choice.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "arch/whisper/choice.h"

namespace talvo::whisper {
namespace {

// Non-finite inputs: -inf stands for a masked token, and NaN is an invalid value that the choice
// functions must skip.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Real layout: eot 50257, no-timestamps 50363, timestamps 50364 .. 51864.
constexpr int32_t kEot = 50257;
constexpr int32_t kNoTs = 50363;
constexpr int32_t kA = 50364;
// Timestamp ids are the half-open range [kA, kD), which holds 1501 ids. kD is also the vocabulary
// size.
constexpr int64_t kD = 51865;
// An ordinary text id below kEot, used as the non-special token in rows and histories.
constexpr int32_t kText = 100;

// Timestamps step by 0.02 s, rounded to the nearest step. For example, ts(1.2) = 50364 + 60 =
// 50424 and ts(0) = kA.
int32_t ts(double seconds) { return kA + static_cast<int32_t>(std::lround(seconds / 0.02)); }

// Double-precision log-softmax of scale * row at index, over finite values.
double ref_logprob(const std::vector<float>& row, size_t index, double scale) {
    // The maximum over finite scaled values comes first, so every exponent is at most 0 and exp
    // cannot overflow. -inf and NaN entries are left out of both the maximum and the sum.
    double m = -INFINITY;
    for (float v : row) {
        if (std::isfinite(v)) m = std::max(m, scale * v);
    }
    double s = 0.0;
    for (float v : row) {
        if (std::isfinite(v)) s += std::exp(scale * v - m);
    }
    // Returns scale*v - max - log(sum). For example, row {0, 0} with scale 1 gives -log 2 at
    // either index.
    return scale * row[index] - m - std::log(s);
}

// Each row pins one tie or non-finite rule. Every row is run with and without the log-probability
// pointer, so the pointer never changes the chosen index.
TEST(WhisperChoice, ArgmaxTable) {
    struct Row {
        std::vector<float> row;
        int32_t index;
    } rows[] = {
        {{1.0f, 3.0f, 3.0f, 2.0f}, 1},   // tie: lower index
        {{kNaN, 5.0f, 7.0f}, 0},         // NaN at 0 is never displaced
        {{1.0f, kNaN, 0.5f}, 0},         // a NaN never wins
        {{-kInf, -kInf, -kInf}, 0},      // all -inf
        {{-kInf, 2.0f, kInf, 3.0f}, 2},  // +inf is the greatest value
        {{0.0f}, 0},
    };
    for (const Row& r : rows) {
        float lp = 0.0f;
        EXPECT_EQ(argmax_logprob(r.row.data(), r.row.data() + r.row.size(), &lp), r.index);
        EXPECT_EQ(argmax_logprob(r.row.data(), r.row.data() + r.row.size(), nullptr), r.index);
    }
    // A row that is all -inf and an empty range both give index 0 with a log-probability of -inf,
    // not NaN.
    const std::vector<float> all_inf = {-kInf, -kInf};
    float lp = 0.0f;
    EXPECT_EQ(argmax_logprob(all_inf.data(), all_inf.data() + 2, &lp), 0);
    EXPECT_EQ(lp, -kInf);
    EXPECT_EQ(argmax_logprob(all_inf.data(), all_inf.data(), &lp), 0);  // empty row
    EXPECT_EQ(lp, -kInf);
}

// 5000 values in [-8, 8) plus a -inf, a NaN and one clear peak of 12.5. The float log-probability
// at the peak must match the double reference to 1e-6.
TEST(WhisperChoice, ArgmaxLogprobMatchesDoubleReference) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
    std::vector<float> row(5000);
    for (float& v : row) v = dist(rng);
    row[17] = -kInf;
    row[18] = kNaN;
    row[1234] = 12.5f;
    float lp = 0.0f;
    ASSERT_EQ(argmax_logprob(row.data(), row.data() + row.size(), &lp), 1234);
    EXPECT_NEAR(lp, ref_logprob(row, 1234, 1.0), 1e-6);
}

// For each temperature and seed, the expected index is rebuilt independently: weights exp((v -
// max) / T) over finite values, a fraction built from two engine outputs, and then the first index
// whose running sum exceeds it.
TEST(WhisperChoice, SamplingDrawsTwoOutputsAndFollowsTheCumulativeWeights) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
    std::vector<float> row(300);
    for (float& v : row) v = dist(rng);
    row[5] = -kInf;
    row[6] = kNaN;
    std::vector<double> scratch;
    for (float t : {0.3f, 1.0f, 2.5f}) {
        for (uint32_t seed : {1u, 42u, 12345u, 4000000000u}) {
            std::mt19937 engine(seed);
            // The copy holds the engine's state before the draw, so the two outputs it consumes
            // can be replayed afterwards.
            std::mt19937 copy = engine;
            const int32_t got = sample_token(t, row.data(), 300, engine, &scratch);
            // Expected from the two outputs the draw consumes.
            const double g1 = copy();
            const double g2 = copy();
            // The copy advanced by two outputs equals the engine only if sample_token consumed
            // exactly two.
            EXPECT_EQ(engine, copy) << "exactly two outputs per draw";
            float m = -kInf;
            for (float v : row) {
                if (std::isfinite(v)) m = std::max(m, v);
            }
            std::vector<double> w(row.size(), 0.0);
            double s = 0.0;
            for (size_t i = 0; i < row.size(); ++i) {
                // (v - m) / T is formed in single precision before widening to double. Entries at
                // -inf or NaN keep weight 0 but are still added, as 0, to the total.
                if (std::isfinite(row[i])) w[i] = std::exp(static_cast<double>((row[i] - m) / t));
                s += w[i];
            }
            // g1 is taken as the low 32 bits and g2 as the high 32 bits of a 64-bit value.
            // Dividing by 2^64 gives a fraction, which is scaled by the total weight s.
            const double r = s * ((g1 + g2 * 4294967296.0) / 18446744073709551616.0);
            double c = 0.0;
            int32_t want = -1;
            // The scan stops at the first i where r falls below the running sum. A zero weight
            // leaves the sum unchanged, so it can never be the first to pass r.
            for (size_t i = 0; i < w.size() && want < 0; ++i) {
                c += w[i];
                if (r < c) want = static_cast<int32_t>(i);
            }
            EXPECT_EQ(got, want) << "T " << t << " seed " << seed;
        }
    }
}

// A temperature of 0 or below, a one-entry row, a row with no finite value and an empty row all
// choose without drawing. The engine must equal its earlier copy afterwards.
TEST(WhisperChoice, GreedyAndDegenerateRowsDrawNothing) {
    const std::vector<float> row = {1.0f, 4.0f, 4.0f, -2.0f};
    const std::vector<float> dead = {-kInf, -kInf, kNaN};
    struct Case {
        float t;
        const std::vector<float>* row;
        int64_t n;
        int32_t index;
    } cases[] = {
        {0.0f, &row, 4, 1},  {-1.0f, &row, 4, 1}, {0.0f, &row, 1, 0},
        {0.7f, &dead, 3, 0}, {0.7f, &row, 0, 0},
    };
    for (const Case& c : cases) {
        std::mt19937 engine(9);
        const std::mt19937 before = engine;
        EXPECT_EQ(sample_token(c.t, c.row->data(), c.n, engine, nullptr), c.index);
        EXPECT_EQ(engine, before);
    }
}

// The first call grows the scratch to at least the row length. Six more draws, the last on a
// shorter 500-entry row, must reuse the same allocation.
TEST(WhisperChoice, SamplingReusesTheCallersScratch) {
    std::vector<float> row(1000, 0.0f);
    std::vector<double> scratch;
    std::mt19937 engine(1);
    sample_token(1.0f, row.data(), 1000, engine, &scratch);
    ASSERT_GE(scratch.size(), 1000u);
    const double* data = scratch.data();
    for (int i = 0; i < 5; ++i) sample_token(1.0f, row.data(), 1000, engine, &scratch);
    sample_token(1.0f, row.data(), 500, engine, &scratch);
    EXPECT_EQ(scratch.data(), data);
}

TEST(WhisperChoice, DrawAtTheTotalPicksTheLastPositiveWeight) {
    // The rules masked the last timestamps (weight 0): a draw rounding to the
    // total must not land there.
    const std::vector<double> w = {0.5, 1.0, 0.25, 0.0, 0.0};
    // The total is 0.5 + 1.0 + 0.25. A draw equal to it picks index 2, the last positive weight,
    // and not one of the trailing zeros.
    const double total = 1.75;
    EXPECT_EQ(pick_weighted_index(w.data(), 5, total), 2);
    // A draw of 0.0 is below 0.5, so it picks 0. A draw of 0.5 is not below the running sum 0.5,
    // so it moves to 1 (sum 1.5). 1.49 stays at 1, and 1.5 reaches 2.
    EXPECT_EQ(pick_weighted_index(w.data(), 5, 0.0), 0);
    EXPECT_EQ(pick_weighted_index(w.data(), 5, 0.5), 1);
    EXPECT_EQ(pick_weighted_index(w.data(), 5, 1.49), 1);
    EXPECT_EQ(pick_weighted_index(w.data(), 5, 1.5), 2);
    const std::vector<double> zeros = {0.0, 0.0};
    // With no positive weight at all, the result is the last index.
    EXPECT_EQ(pick_weighted_index(zeros.data(), 2, 0.0), 1);
}

// The engine's log-probability is compared with the double reference, with t passed as the
// reference's scale. Index 3, the -inf entry, is left to the explicit checks below.
TEST(WhisperChoice, TokenLogprobTable) {
    const std::vector<float> row = {0.5f, -1.0f, 2.0f, -kInf, 1.5f};
    const float* b = row.data();
    const float* e = row.data() + row.size();
    for (float t : {0.2f, 0.6f, 1.0f, 3.0f}) {
        for (int64_t i : {0, 1, 2, 4}) {
            EXPECT_NEAR(token_logprob(b, e, i, t), ref_logprob(row, static_cast<size_t>(i), t),
                        1e-6)
                << "T " << t << " index " << i;
        }
    }
    // Temperatures of 0 and -4 give exactly the T = 1 result. The last check shows that T = 0.5
    // does change it.
    EXPECT_EQ(token_logprob(b, e, 2, 0.0f), token_logprob(b, e, 2, 1.0f));
    EXPECT_EQ(token_logprob(b, e, 2, -4.0f), token_logprob(b, e, 2, 1.0f));
    // A masked token, an index below 0 and an index past the end all give -inf.
    EXPECT_EQ(token_logprob(b, e, 3, 1.0f), -kInf);  // a masked token
    EXPECT_EQ(token_logprob(b, e, -1, 1.0f), -kInf);
    EXPECT_EQ(token_logprob(b, e, 5, 1.0f), -kInf);
    const std::vector<float> dead = {-kInf, kNaN};
    // A row with no finite value gives -inf.
    EXPECT_EQ(token_logprob(dead.data(), dead.data() + 2, 0, 1.0f), -kInf);
    EXPECT_NE(token_logprob(b, e, 2, 0.5f), token_logprob(b, e, 2, 1.0f));
}

// Every id goes to chosen, but only 0 and 50256 reach text. End-of-text, no-timestamps, the
// timestamps, -1 and kD are all kept out.
TEST(WhisperChoice, AppendTokenKeepsTextTokensApart) {
    std::vector<int32_t> chosen, text;
    for (int32_t id : {0, 50256, kEot, kNoTs, kA, ts(1.0), -1, static_cast<int32_t>(kD)}) {
        append_token(chosen, text, kA, kD, id);
    }
    EXPECT_EQ(chosen.size(), 8u);
    EXPECT_EQ(text, (std::vector<int32_t>{0, 50256}));
}

std::vector<float> flat_row() {
    std::vector<float> row(static_cast<size_t>(kD), 0.0f);
    // Both beat the timestamps' total (log 1501 < 7.4), so no timestamp is forced.
    row[kText] = 10.0f;
    row[kEot] = 10.0f;
    return row;
}

// Which ids the rules masked (-inf), as [first, end) ranges.
std::vector<std::pair<int64_t, int64_t>> masked_ranges(const std::vector<float>& row) {
    // Runs of consecutive -inf ids merge into [first, end) pairs. For example, -inf at 3, 4, 5 and
    // 9 gives {{3, 6}, {9, 10}}. NaN is not counted as masked.
    std::vector<std::pair<int64_t, int64_t>> out;
    for (int64_t i = 0; i < static_cast<int64_t>(row.size()); ++i) {
        if (row[static_cast<size_t>(i)] != -kInf) continue;
        if (!out.empty() && out.back().second == i) {
            out.back().second = i + 1;
        } else {
            out.emplace_back(i, i + 1);
        }
    }
    return out;
}

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

// Each case runs the rules on a fresh flat row with timestamps on and max initial index c. At the
// first position every id below kA is masked, and c bounds the first timestamp. With c = 50, ids
// kA .. kA+50 stay, so [kA+51, kD) is masked. c = 1499 masks only the last id. A negative c, or c
// of 1500 and above, masks no timestamp, and INT_MAX does not overflow.
TEST(WhisperChoice, TimestampRuleTable) {
    struct Case {
        const char* what;
        std::vector<int32_t> chosen;
        int32_t c;
        Ranges masked;
    } cases[] = {
        {"first position, c 50: timestamps 0.00 .. 1.00 s", {}, 50, {{0, kA}, {kA + 51, kD}}},
        {"first position, c 0", {}, 0, {{0, kA}, {kA + 1, kD}}},
        {"first position, c -1: only 'a timestamp first'", {}, -1, {{0, kA}}},
        {"first position, c = d - a: no timestamp masked", {}, 1501, {{0, kA}}},
        {"first position, c = d - a - 1", {}, 1500, {{0, kA}}},
        {"first position, c 1499", {}, 1499, {{0, kA}, {kD - 1, kD}}},
        {"first position, huge c cannot wrap", {}, INT_MAX, {{0, kA}}},
        {"after [T0 a T1.20]: eot, specials and >= 1.20 s",
         {ts(0), kText, ts(1.2)},
         50,
         {{0, kEot}, {kNoTs, ts(1.2)}}},
        {"after [T0 a T1.20 T1.20]: no timestamp",
         {ts(0), kText, ts(1.2), ts(1.2)},
         50,
         {{kNoTs, kD}}},
        {"after [T0 a T1.20 T1.20 b]: later than 1.20 s",
         {ts(0), kText, ts(1.2), ts(1.2), kText},
         50,
         {{kNoTs, ts(1.2) + 1}}},
        {"after [T0 a]: later than 0.00 s", {ts(0), kText}, 50, {{kNoTs, kA + 1}}},
        {"after [T0]: one timestamp so far", {ts(0)}, 50, {{kNoTs, kD}}},
        {"after [a]: text only so far", {kText}, 50, {{kNoTs, kNoTs + 1}}},
    };
    for (const Case& c : cases) {
        // The rules edit the row in place, so each case starts again from flat_row.
        std::vector<float> row = flat_row();
        apply_timestamp_rules(row.data(), c.chosen.data(), c.chosen.data() + c.chosen.size(), true,
                              kNoTs, kA, kD, kEot, c.c);
        EXPECT_EQ(masked_ranges(row), c.masked) << c.what;
    }
}

TEST(WhisperChoice, TimestampMassForcesATimestampOnlyWhenItIsGreater) {
    // After [T0, a] only timestamps above 0.00 s stay; the text token holds 5.
    const std::vector<int32_t> chosen = {kA, kText};
    for (int n_equal : {1, 2}) {
        // Every other id, including end-of-text, is -inf, so only the text token and the 5.0
        // timestamps carry probability mass.
        std::vector<float> row(static_cast<size_t>(kD), -kInf);
        row[kText] = 5.0f;
        for (int i = 0; i < n_equal; ++i) row[static_cast<size_t>(kA + 10 + i)] = 5.0f;
        apply_timestamp_rules(row.data(), chosen.data(), chosen.data() + 2, true, kNoTs, kA, kD,
                              kEot, 50);
        // One timestamp: L = 5 = G, no forcing; two: L = 5 + log 2 > G.
        EXPECT_EQ(row[kText] == -kInf, n_equal == 2) << n_equal;
        // The timestamp itself is never masked, whether or not forcing happens.
        EXPECT_EQ(row[static_cast<size_t>(kA + 10)], 5.0f);
    }
}

// With use_timestamps false the row must not change at all. The comparison is byte-wise because
// NaN != NaN would defeat an element-wise check.
TEST(WhisperChoice, RulesOffLeaveTheRowBitIdentical) {
    std::vector<float> row = flat_row();
    row[kNoTs] = 3.0f;
    row[7] = kNaN;
    const std::vector<float> before = row;
    const std::vector<int32_t> chosen = {kA, kText, kA + 10};
    apply_timestamp_rules(row.data(), chosen.data(), chosen.data() + 3, false, kNoTs, kA, kD, kEot,
                          50);
    EXPECT_EQ(std::memcmp(row.data(), before.data(), row.size() * sizeof(float)), 0);
}

TEST(WhisperChoice, SuppressionSkipsIdsOutsideTheRow) {
    std::vector<float> row(10, 1.0f);
    // The ids -1, 10 and 1 << 30 fall outside the 10-entry row and are skipped. Only 0 and 9 are
    // masked.
    suppress_ids(row.data(), 10, {-1, 0, 9, 10, 1 << 30});
    EXPECT_EQ(masked_ranges(row), (Ranges{{0, 1}, {9, 10}}));
}

TEST(WhisperChoice, ChooseTokenSuppressesThenAppliesRulesThenChooses) {
    const std::vector<int32_t> suppress = {kText};
    const std::vector<int32_t> begin_suppress = {kText + 1};
    ChoiceConfig cfg;
    cfg.suppress = &suppress;
    cfg.begin_suppress = &begin_suppress;
    cfg.use_timestamps = false;
    cfg.no_timestamps_id = kNoTs;
    cfg.ts_begin = kA;
    cfg.n_vocab = kD;
    cfg.eot = kEot;
    // 50 steps of 0.02 s bound the first timestamp to 1.00 s.
    cfg.max_initial_index = 50;
    std::mt19937 engine(5);
    std::vector<double> scratch;

    auto row_with = [](std::initializer_list<std::pair<int32_t, float>> values) {
        std::vector<float> row(static_cast<size_t>(kD), 0.0f);
        for (auto [id, v] : values) row[static_cast<size_t>(id)] = v;
        return row;
    };
    // First position: both lists apply; later positions only `suppress`.
    std::vector<float> row = row_with({{kText, 9.0f}, {kText + 1, 8.0f}, {kText + 2, 7.0f}});
    // At the first position both kText and kText + 1 are masked, so greedy choice picks kText + 2
    // at 7.0.
    EXPECT_EQ(choose_token(row.data(), {}, true, 0.0f, engine, scratch, cfg).token, kText + 2);
    row = row_with({{kText, 9.0f}, {kText + 1, 8.0f}, {kText + 2, 7.0f}});
    // At a later position with history {kText}, only kText is suppressed, so kText + 1 at 8.0
    // wins.
    const Choice later = choose_token(row.data(), {kText}, false, 0.0f, engine, scratch, cfg);
    EXPECT_EQ(later.token, kText + 1);
    float lp = 0.0f;
    // choose_token edited the row in place, so argmax over the same row gives back the
    // log-probability it reported.
    argmax_logprob(row.data(), row.data() + row.size(), &lp);
    EXPECT_EQ(later.logprob, lp);  // the log-probability of the edited row

    // With timestamps the first token must be a timestamp within 1.00 s.
    cfg.use_timestamps = true;
    // The text token's 9.0 is masked as a non-timestamp, and kA + 80 lies beyond kA + 50. That
    // leaves kA + 30, even though its logit is only 2.0.
    row = row_with({{kText + 2, 9.0f}, {kA + 80, 8.0f}, {kA + 30, 2.0f}});
    EXPECT_EQ(choose_token(row.data(), {}, true, 0.0f, engine, scratch, cfg).token, kA + 30);

    // Sampled: the timers see every phase, the log-probability only here.
    PerfCounters perf;
    const ChoiceTimers timers{&perf.step_suppress, &perf.step_ts, &perf.step_sample,
                              &perf.step_logprob};
    // kA + 3 at 30.0 outweighs every other entry left after the rules by a wide margin, so the
    // draw lands on it.
    row = row_with({{kA + 3, 30.0f}});
    std::mt19937 copy = engine;
    const Choice sampled = choose_token(row.data(), {}, true, 0.5f, engine, scratch, cfg, &timers);
    EXPECT_EQ(sampled.token, kA + 3);
    EXPECT_EQ(sampled.logprob, token_logprob(row.data(), row.data() + row.size(), kA + 3, 0.5f));
    // Sampling consumed exactly two engine outputs.
    copy.discard(2);
    EXPECT_EQ(engine, copy);
    // A second, greedy call with timers: suppression, rules and choice are each counted twice, but
    // the log-probability timer only once, for the sampled call.
    choose_token(row.data(), {}, true, 0.0f, engine, scratch, cfg, &timers);
    EXPECT_EQ(perf.step_suppress.count, 2);
    EXPECT_EQ(perf.step_ts.count, 2);
    EXPECT_EQ(perf.step_sample.count, 2);
    EXPECT_EQ(perf.step_logprob.count, 1);
}

}  // namespace
}  // namespace talvo::whisper
