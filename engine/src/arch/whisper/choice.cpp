// whisper token choice. The accumulation order and precision are fixed (single
// precision differences, double exponentials and sums in index order) so that
// sampled runs repeat exactly for a seed.
#include "arch/whisper/choice.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ggml.h"

namespace talvo::whisper {
namespace {

// Stands for a masked token. Every sum and maximum below tests `std::isfinite`, so a masked id
// adds no weight and can never become the finite maximum.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Greatest finite value, or -inf when there is none.
float max_finite(const float* row, int64_t n) {
    float m = kNegInf;
    bool found = false;
    for (int64_t i = 0; i < n; ++i) {
        // `std::isfinite` rejects NaN and both infinities. So a row holding only +inf and masked
        // values still yields -inf.
        if (std::isfinite(row[i]) && (!found || row[i] > m)) {
            m = row[i];
            found = true;
        }
    }
    return m;
}

// Reads `row[0]` before any check, so n must be at least 1; each caller tests n first. Ties keep
// the earliest index, so {1, 3, 3} gives 1.
int32_t first_maximum(const float* row, int64_t n) {
    float best = row[0];
    int32_t index = 0;
    for (int64_t j = 1; j < n; ++j) {
        if (row[j] > best) {
            best = row[j];
            index = static_cast<int32_t>(j);
        }
    }
    return index;
}

// Sets [x, y) to -inf, clamped to [0, n).
void mask_range(float* row, int64_t n, int64_t x, int64_t y) {
    // Clamping both ends means a range that starts past its end, or lies wholly outside the row,
    // writes nothing.
    x = std::max<int64_t>(x, 0);
    y = std::min<int64_t>(y, n);
    for (int64_t i = x; i < y; ++i) row[i] = kNegInf;
}

}  // namespace

// The log-probability is `row[index]` minus the log-sum-exp of the finite entries, shifted by
// their maximum so the exponentials cannot overflow. For example, {0, 0} gives index 0 and 0 - (0
// + ln 2) ≈ -0.693.
int32_t argmax_logprob(const float* begin, const float* end, float* logprob) {
    const int64_t n = end - begin;
    if (n < 1) {
        if (logprob != nullptr) *logprob = kNegInf;
        return 0;
    }
    const int32_t index = first_maximum(begin, n);
    if (logprob == nullptr) return index;
    const float m = max_finite(begin, n);
    // When every entry is masked or NaN there is no distribution, so the index still comes from
    // `first_maximum` but its log-probability is -inf.
    if (!std::isfinite(m)) {
        *logprob = kNegInf;
        return index;
    }
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        if (std::isfinite(begin[i])) s += std::exp(static_cast<double>(begin[i] - m));
    }
    *logprob = s > 0.0 ? begin[index] - (m + static_cast<float>(std::log(s))) : kNegInf;
    return index;
}

// Example: weights {1, 0, 3} with r = 2.5 give running totals 1, 1 and 4, so the result is 2. With
// r = 4 (a draw equal to the total) no total exceeds r, and the result is 2, the last positive
// weight.
int32_t pick_weighted_index(const double* weights, int64_t n, double r) {
    double cumulative = 0.0;
    int64_t last_positive = -1;
    for (int64_t i = 0; i < n; ++i) {
        cumulative += weights[i];
        if (r < cumulative) return static_cast<int32_t>(i);
        if (weights[i] > 0.0) last_positive = i;
    }
    // A draw that rounds up to the total must not land on a masked token.
    if (last_positive >= 0) return static_cast<int32_t>(last_positive);
    // Reached when no weight is positive; n = 0 yields 0.
    return static_cast<int32_t>(std::max<int64_t>(n - 1, 0));
}

int32_t sample_token(float temperature, const float* row, int64_t n, std::mt19937& engine,
                     std::vector<double>* scratch) {
    // The negated test also sends a NaN temperature to greedy choice. Rows of length 0 or 1 answer
    // 0 without reading the row.
    if (!(temperature > 0.0f)) return n < 2 ? 0 : first_maximum(row, n);
    if (n < 1) return 0;
    const float m = max_finite(row, n);
    if (!std::isfinite(m)) return 0;

    std::vector<double> local;
    std::vector<double>& w = scratch != nullptr ? *scratch : local;
    if (w.size() < static_cast<size_t>(n)) w.resize(static_cast<size_t>(n));
    std::fill(w.begin(), w.begin() + n, 0.0);
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        if (!std::isfinite(row[i])) continue;
        // Subtracting the finite maximum keeps every weight in (0, 1], with the maximum itself at
        // exactly 1.
        w[static_cast<size_t>(i)] = std::exp(static_cast<double>((row[i] - m) / temperature));
        s += w[static_cast<size_t>(i)];
    }
    if (!(s > 0.0)) return n > 1 ? first_maximum(row, n) : 0;

    // The two engine calls are separate statements so their order is fixed; as arguments of one
    // expression the order would be unspecified and a seeded run would not repeat.
    const double g1 = static_cast<double>(engine());
    const double g2 = static_cast<double>(engine());
    // The low and high 32-bit outputs form a 64-bit value scaled by 2^-64. In double this sum can
    // round to 2^64, making u exactly 1, which is why `pick_weighted_index` handles a draw equal
    // to the total.
    const double u = (g1 + g2 * 4294967296.0) * 0x1p-64;
    return pick_weighted_index(w.data(), n, s * u);
}

// The maximum and sum repeat the work of `argmax_logprob`, but on `c * row`, so `choose_token` can
// pass the sampling temperature as the scale.
float token_logprob(const float* begin, const float* end, int64_t index, float scale) {
    const int64_t n = end - begin;
    const float c = scale > 0.0f ? scale : 1.0f;
    if (index < 0 || index >= n) return kNegInf;
    float m = kNegInf;
    bool found = false;
    for (int64_t i = 0; i < n; ++i) {
        const float v = c * begin[i];
        if (std::isfinite(v) && (!found || v > m)) {
            m = v;
            found = true;
        }
    }
    if (!found) return kNegInf;
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const float v = c * begin[i];
        if (std::isfinite(v)) s += std::exp(static_cast<double>(v - m));
    }
    if (!(s > 0.0)) return kNegInf;
    // `fmaf` forms c * `begin[index]` minus the log-sum-exp with a single rounding. With c = 1,
    // {0, 0} and index 0, this gives -ln 2.
    return std::fmaf(c, begin[index], -(m + static_cast<float>(std::log(s))));
}

// `chosen` keeps every token, timestamps included, because `apply_timestamp_rules` reads that
// history. `text` keeps only ids `is_text_token` accepts.
void append_token(std::vector<int32_t>& chosen, std::vector<int32_t>& text, int32_t ts_begin,
                  int64_t n_vocab, int32_t token) {
    chosen.push_back(token);
    if (is_text_token(token, ts_begin, n_vocab)) text.push_back(token);
}

// Negative ids and ids at or past n are skipped, so a suppression list longer than the vocabulary
// is harmless.
void suppress_ids(float* row, int64_t n, const std::vector<int32_t>& ids) {
    for (int32_t id : ids) {
        if (id >= 0 && id < n) row[id] = kNegInf;
    }
}

void apply_timestamp_rules(float* row, const int32_t* chosen_begin, const int32_t* chosen_end,
                           bool use_timestamps, int32_t no_timestamps_id, int32_t ts_begin,
                           int64_t n_vocab, int32_t eot, int32_t max_initial_index) {
    if (!use_timestamps) return;
    const int64_t a = ts_begin;
    const int64_t d = n_vocab;
    // While timestamps are on, the token that would switch them off is never chosen.
    if (no_timestamps_id >= 0 && no_timestamps_id < d) row[no_timestamps_id] = kNegInf;

    const int64_t n = chosen_end - chosen_begin;
    auto is_ts = [&](int32_t t) { return t >= a && t < d; };
    const bool last_ts = n > 0 && is_ts(chosen_begin[n - 1]);
    // With fewer than two tokens the missing one counts as a timestamp. A lone first timestamp is
    // therefore treated as a closed pair.
    const bool penultimate_ts = n < 2 || is_ts(chosen_begin[n - 2]);

    if (last_ts) {
        if (penultimate_ts) {
            // Two timestamps in a row close a pair, so the next token may not be a timestamp.
            mask_range(row, d, a, d);
        } else {
            // A timestamp after text opens a pair, so every id below `eot` is masked and only
            // `eot` or a timestamp can follow.
            mask_range(row, d, 0, std::min<int64_t>(d, eot));
        }
    }

    // Only the latest timestamp matters; timestamps below it are masked so time never goes back.
    // When a pair is open, bound is t and t itself stays allowed; otherwise the next must be
    // strictly later. For example, with a = 50364 and latest 50370, an open pair masks [50364,
    // 50370), otherwise [50364, 50371).
    for (int64_t i = n - 1; i >= 0; --i) {
        if (!is_ts(chosen_begin[i])) continue;
        const int64_t t = chosen_begin[i];
        int64_t bound = (last_ts && !penultimate_ts) ? t : t + 1;
        bound = std::min(bound, d);
        mask_range(row, d, a, bound);
        break;
    }

    // At an attempt's first position all ids below `ts_begin` are masked, so only timestamps
    // remain. For example, `max_initial_index` = 50 with a = 50364 also masks from 50415 on.
    if (n == 0) {
        mask_range(row, d, 0, a);
        // 64-bit, so a huge index cannot wrap to a negative start.
        const int64_t first_late = a + static_cast<int64_t>(max_initial_index) + 1;
        if (max_initial_index >= 0 && first_late < d) mask_range(row, d, first_late, d);
    }

    // Without ids below `ts_begin` there is nothing to compare the timestamp mass with.
    if (a <= 0) return;
    // `lse` is the log of the total softmax mass on timestamps. It is compared with the best
    // single non-timestamp logit; because both share one denominator this compares probabilities,
    // and when the timestamps win, every non-timestamp is masked.
    float lse = kNegInf;
    if (a < d) {
        float m = kNegInf;
        for (int64_t i = a; i < d; ++i) {
            // A strict greater-than skips NaN. If every timestamp is masked, m stays -inf, `lse`
            // stays -inf and nothing is forced.
            if (row[i] > m) m = row[i];
        }
        if (std::isfinite(m)) {
            double sum = 0.0;
            for (int64_t i = a; i < d; ++i) {
                if (std::isfinite(row[i])) sum += std::exp(static_cast<double>(row[i] - m));
            }
            if (sum > 0.0) lse = m + static_cast<float>(std::log(sum));
        }
    }
    float best_other = kNegInf;
    // Guards a `ts_begin` past the row's end.
    const int64_t other_end = std::min(a, d);
    for (int64_t i = 0; i < other_end; ++i) {
        if (row[i] > best_other) best_other = row[i];
    }
    if (lse > best_other) mask_range(row, d, 0, a);
}

// Only the addresses of the model's suppression lists are stored, so `hp` must outlive the
// returned config.
ChoiceConfig choice_config(const Hparams& hp, bool use_timestamps, int32_t ts_begin,
                           int64_t n_vocab, int32_t eot, int32_t max_initial_index) {
    ChoiceConfig cfg;
    cfg.suppress = &hp.suppress_tokens;
    cfg.begin_suppress = &hp.begin_suppress_tokens;
    cfg.use_timestamps = use_timestamps;
    cfg.no_timestamps_id = hp.no_timestamps_token_id;
    cfg.ts_begin = ts_begin;
    cfg.n_vocab = n_vocab;
    cfg.eot = eot;
    cfg.max_initial_index = max_initial_index;
    return cfg;
}

// Works in place on `row`. Suppression runs before the timestamp rules so the rules' mass
// comparison sees the suppressed logits, and both run before choice so masked ids cannot win.
Choice choose_token(float* row, const std::vector<int32_t>& chosen, bool first, float temperature,
                    std::mt19937& engine, std::vector<double>& scratch, const ChoiceConfig& config,
                    const ChoiceTimers* timers) {
    const int64_t n = config.n_vocab;
    const ChoiceTimers none;
    const ChoiceTimers& t = timers != nullptr ? *timers : none;
    {
        ScopedPerf timed(t.suppress);
        if (config.suppress != nullptr) suppress_ids(row, n, *config.suppress);
        if (first && config.begin_suppress != nullptr) suppress_ids(row, n, *config.begin_suppress);
    }
    {
        ScopedPerf timed(t.rules);
        apply_timestamp_rules(row, chosen.data(), chosen.data() + chosen.size(),
                              config.use_timestamps, config.no_timestamps_id, config.ts_begin, n,
                              config.eot, config.max_initial_index);
    }
    Choice c;
    // Greedy choice takes its log-probability from the unscaled row in the same pass, so the
    // logprob timer is not used here.
    if (!(temperature > 0.0f)) {
        ScopedPerf timed(t.choice);
        c.token = argmax_logprob(row, row + n, &c.logprob);
        return c;
    }
    {
        ScopedPerf timed(t.choice);
        c.token = sample_token(temperature, row, n, engine, &scratch);
    }
    {
        ScopedPerf timed(t.logprob);
        // Passes the temperature as the scale, so the result is the log-softmax of temperature ×
        // row at the sampled token.
        c.logprob = token_logprob(row, row + n, c.token, temperature);
    }
    return c;
}

}  // namespace talvo::whisper
