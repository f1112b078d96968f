// Host cost of whisper's decoding policy at one decoder position: suppression,
// timestamp rules, choice and log-probability on a 51865-logit row, greedy and
// sampled at T = 0.6, beside a plain max-scan of the same row (the memory-bound
// floor) and one compression ratio of 257 ids.
//   talvo_whisper_policy_bench [positions] [--busy N | --busy-only N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "arch/whisper/choice.h"
#include "arch/whisper/fallback.h"
#include "common/bench_kit.h"

namespace {

using talvo::whisper::ChoiceConfig;

constexpr int64_t kVocab = 51865;
constexpr int32_t kEot = 50257;
constexpr int32_t kNoTimestamps = 50363;
constexpr int32_t kTimestampBegin = 50364;

// 88 ids, as many as a multilingual model suppresses: punctuation-like text
// ids spread over the vocabulary and the special ids after end-of-text.
std::vector<int32_t> suppress_list() {
    // The seven fixed special ids come first, then a generator with a fixed seed fills the list to
    // 88 with ids in 1..50000, so every run suppresses the same ids; a drawn id may repeat, so
    // fewer than 88 may be distinct.
    std::vector<int32_t> ids = {50254, 50258, 50358, 50359, 50360, 50361, 50362};
    std::mt19937 rng(88);
    std::uniform_int_distribution<int32_t> text(1, 50000);
    while (ids.size() < 88) ids.push_back(text(rng));
    return ids;
}

// Each measured body stores its result here; the volatile store keeps the compiler from discarding
// the work as unused.
volatile int32_t g_sink = 0;

}  // namespace

int main(int argc, char** argv) {
    talvo::bench::Options opt;
    if (!talvo::bench::take_options(argc, argv, opt)) return 2;
    // A non-numeric first argument gives 0 from atoi and is refused by the check below, as is any
    // count below one.
    const int positions = argc > 1 ? std::atoi(argv[1]) : 3000;
    if (positions < 1) {
        std::fprintf(stderr, "positions must be at least 1\n");
        return 2;
    }

    // Fixed seeds make the logit row and the sampler's draws the same on every run, so figures
    // compare across runs.
    std::mt19937 rng(1);
    std::normal_distribution<float> logit(0.0f, 3.0f);
    std::vector<float> source(static_cast<size_t>(kVocab));
    for (float& v : source) v = logit(rng);
    const std::vector<int32_t> suppress = suppress_list();
    const std::vector<int32_t> begin_suppress = {220, kEot};
    // A typical mid-window step: an opening timestamp and some text.
    std::vector<int32_t> chosen = {kTimestampBegin + 12};
    for (int i = 0; i < 20; ++i) chosen.push_back(1000 + 37 * i);
    std::vector<int32_t> window_ids(257);
    for (size_t i = 0; i < window_ids.size(); ++i) {
        // Indices 0, 40, ..., 240 (seven of the 257) become timestamp ids, the largest
        // kTimestampBegin + 240 = 50604, still below kVocab; the rest are text ids below 50000.
        window_ids[i] = (i % 40 == 0) ? kTimestampBegin + static_cast<int32_t>(i)
                                      : static_cast<int32_t>((i * 7919) % 50000);
    }

    // cfg holds the addresses of suppress and begin_suppress, which are declared in main and
    // outlive every choose_token call.
    ChoiceConfig cfg;
    cfg.suppress = &suppress;
    cfg.begin_suppress = &begin_suppress;
    cfg.use_timestamps = true;
    cfg.no_timestamps_id = kNoTimestamps;
    cfg.ts_begin = kTimestampBegin;
    cfg.n_vocab = kVocab;
    cfg.eot = kEot;
    cfg.max_initial_index = 50;

    talvo::bench::print_note("one decoder position on a " + std::to_string(kVocab) +
                             "-logit row, " + std::to_string(positions) + " positions per figure");
    std::vector<float> row(source.size());
    std::vector<double> scratch;
    std::mt19937 engine(7);

    const bool ok = talvo::bench::run_phases(opt, {1}, [&](talvo::bench::Phase& p) {
        auto per_position_us = [&](auto&& body) {
            // The first call runs outside the timing; the mean is in microseconds, e.g. 3000
            // positions taking 0.15 s give 50 us.
            body();  // warm-up
            const double t0 = talvo::bench::now_s();
            for (int i = 0; i < positions; ++i) body();
            return (talvo::bench::now_s() - t0) * 1e6 / positions;
        };
        // Measured first because policy_us subtracts it.
        const double copy_us = per_position_us(
            [&] { std::memcpy(row.data(), source.data(), row.size() * sizeof(float)); });
        // Strict > keeps the lowest index among equal maxima.
        const double scan_us = per_position_us([&] {
            float best = row[0];
            int32_t at = 0;
            for (int64_t i = 1; i < kVocab; ++i) {
                if (row[static_cast<size_t>(i)] > best) {
                    best = row[static_cast<size_t>(i)];
                    at = static_cast<int32_t>(i);
                }
            }
            g_sink = at;
        });
        auto policy_us = [&](float t, bool first) {
            return per_position_us([&] {
                       // choose_token receives row.data() as a writable pointer, so every position
                       // starts from a fresh copy of source; that copy's cost is removed by
                       // subtracting copy_us.
                       std::memcpy(row.data(), source.data(), row.size() * sizeof(float));
                       // With first set, the call gets this empty history instead of chosen.
                       const std::vector<int32_t> none;
                       // engine and scratch are shared by every call, so the engine's state
                       // advances from one position to the next.
                       g_sink = talvo::whisper::choose_token(row.data(), first ? none : chosen,
                                                             first, t, engine, scratch, cfg)
                                    .token;
                   }) -
                   copy_us;
        };
        const double greedy_us = policy_us(0.0f, false);
        const double greedy_first_us = policy_us(0.0f, true);
        const double sampled_us = policy_us(0.6f, false);
        const double ratio_us = per_position_us([&] {
            g_sink = static_cast<int32_t>(talvo::whisper::compression_ratio(window_ids, kVocab));
        });
        p.figure("row copy (51865 floats)", copy_us, "us");
        p.figure("plain max-scan of the row", scan_us, "us");
        p.figure("position greedy (suppress, rules, choice, log-prob)", greedy_us, "us");
        p.figure("first position greedy", greedy_first_us, "us");
        p.figure("position sampled T=0.6", sampled_us, "us");
        // Ratios are relative to the memory-bound scan, e.g. 60 us against 20 us gives 3.0.
        p.ratio("position greedy / max-scan", greedy_us / scan_us);
        p.ratio("position sampled T=0.6 / max-scan", sampled_us / scan_us);
        p.figure("compression ratio of 257 ids", ratio_us, "us");
        return true;
    });
    // No model weights are loaded here, so 0 is passed as the weight size.
    talvo::bench::report_memory(0);
    return ok ? 0 : 1;
}
