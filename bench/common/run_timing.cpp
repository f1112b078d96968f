#include "common/run_timing.h"

#include <cstdio>

#include "arch.h"

namespace talvo::bench {

bool run_once(talvo_session* s, const std::vector<float>& pcm, const talvo_run_params* params,
              RunTime* out) {
    const double t0 = now_s();
    const talvo_status st = talvo_run(s, pcm.data(), static_cast<int>(pcm.size()), params);
    out->wall_s = now_s() - t0;
    if (st != TALVO_STATUS_OK) {
        std::fprintf(stderr, "talvo_run failed: status %d\n", static_cast<int>(st));
        return false;
    }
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
    std::vector<const float*> ptrs;
    std::vector<int> lens;
    for (const auto& v : items) {
        ptrs.push_back(v.data());
        lens.push_back(static_cast<int>(v.size()));
    }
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
    const double total = seconds_each * n_items;
    const std::string n = std::to_string(n_items);
    p.figure(n + " single runs of " + each + " wall", singles, "s");
    p.figure(n + " single runs of " + each + " real-time factor", singles / total, "");
    p.figure("batch of " + n + " x " + each + " wall", batched, "s");
    p.figure("batch of " + n + " x " + each + " real-time factor", batched / total, "");
    p.ratio("batch of " + n + " throughput / " + n + " single runs", singles / batched);
    return true;
}

}  // namespace talvo::bench
