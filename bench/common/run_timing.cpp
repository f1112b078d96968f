/*
 * Times recognition runs through the talvo C API. run_once wraps one talvo_run in a wall clock and
 * then reads the session's stage timings. batch_against_singles uses run_once for a one-by-one
 * baseline, then times the family's run_batch entry on the same inputs and prints both into the
 * phase. BenchSessions owns one loaded model plus one session per thread count and frees the
 * sessions before the model. speech_like_noise makes the seeded 16 kHz input.
 */
#include "common/run_timing.h"

#include <cmath>
#include <cstdio>
#include <random>

#include "arch.h"

namespace talvo::bench {

bool run_once(talvo_session* s, const std::vector<float>& pcm, const talvo_run_params* params,
              RunTime* out) {
    const double t0 = now_s();
    const talvo_status st = talvo_run(s, pcm.data(), static_cast<int>(pcm.size()), params);
    // The wall time is stored before the status check, so it is set even when the run fails.
    out->wall_s = now_s() - t0;
    if (st != TALVO_STATUS_OK) {
        std::fprintf(stderr, "talvo_run failed: status %d\n", static_cast<int>(st));
        return false;
    }
    // Timings are read only after a successful run, into a struct initialised first.
    talvo_timings_init(&out->t);
    talvo_get_timings(s, &out->t);
    return true;
}

bool batch_against_singles(Phase& p, const char* family, talvo_session* s,
                           const std::vector<std::vector<float>>& items, double seconds_each,
                           const std::string& each, const talvo_run_params* params) {
    const ArchDescriptor* ops = find_arch_ops(family);
    if (ops == nullptr || ops->run_batch == nullptr) {
        std::fprintf(stderr, "%s run_batch entry not available\n", family);
        return false;
    }
    // These pointers point into the buffers of `items`, which must stay unchanged until run_batch
    // returns.
    std::vector<const float*> ptrs;
    std::vector<int> lens;
    for (const auto& v : items) {
        ptrs.push_back(v.data());
        lens.push_back(static_cast<int>(v.size()));
    }
    // The single runs go first, all on the same session; a failing one returns before the batch is
    // timed.
    double singles = 0;
    for (const auto& v : items) {
        RunTime r;
        if (!run_once(s, v, params, &r)) return false;
        singles += r.wall_s;
    }
    const int n_items = static_cast<int>(items.size());
    const double t0 = now_s();
    const talvo_status st = ops->run_batch(s, ptrs.data(), lens.data(), n_items, params);
    const double batched = now_s() - t0;
    if (st != TALVO_STATUS_OK) {
        std::fprintf(stderr, "run_batch failed: status %d\n", static_cast<int>(st));
        return false;
    }
    // Real-time factor is wall over total audio: 8 items of 10 s make 80 s, so 20 s of single runs
    // gives 0.25.
    const double total = seconds_each * n_items;
    const std::string n = std::to_string(n_items);
    p.figure(n + " single runs of " + each + " wall", singles, "s");
    p.figure(n + " single runs of " + each + " real-time factor", singles / total, "");
    p.figure("batch of " + n + " x " + each + " wall", batched, "s");
    p.figure("batch of " + n + " x " + each + " real-time factor", batched / total, "");
    // Above 1 means the batch is faster; for example, 20 s of single runs against an 8 s batch
    // gives 2.5.
    p.ratio("batch of " + n + " throughput / " + n + " single runs", singles / batched);
    return true;
}

std::vector<float> speech_like_noise(double seconds, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    // The sample count is truncated: 0.5 s gives 8000 samples.
    std::vector<float> v(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        // The envelope swings between 0 and 1 at 3 Hz, so the tone's amplitude peaks at 0.2 before
        // the noise (sd 0.05) is added.
        const double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 3.0 * t);
        v[i] = static_cast<float>(env * 0.2 * std::sin(2.0 * M_PI * 230.0 * t)) + noise(rng);
    }
    return v;
}

BenchSessions::~BenchSessions() {
    // Sessions are freed before the model they were opened on.
    for (talvo_session* s : list) talvo_session_free(s);
    if (model != nullptr) talvo_model_free(model);
}

bool BenchSessions::open(const std::string& path, const std::vector<int>& thread_counts) {
    talvo_model_load_params lp{};
    talvo_model_load_params_init(&lp);
    if (talvo_model_load_file(path.c_str(), &lp, &model) != TALVO_STATUS_OK) {
        std::fprintf(stderr, "model load failed\n");
        return false;
    }
    for (int n : thread_counts) {
        talvo_session_params sp{};
        talvo_session_params_init(&sp);
        sp.n_threads = n;
        talvo_session* s = nullptr;
        // On failure, sessions already opened stay in `list`, and the destructor frees them.
        if (talvo_session_init(model, &sp, &s) != TALVO_STATUS_OK) {
            std::fprintf(stderr, "session init failed\n");
            return false;
        }
        list.push_back(s);
        threads.push_back(n);
    }
    return true;
}

}  // namespace talvo::bench
