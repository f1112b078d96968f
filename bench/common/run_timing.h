// Timed recognition runs for the end-to-end benches: one talvo_run with its
// stage times, and a batch through a family's run_batch entry beside the same
// utterances run one by one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/bench_kit.h"
#include "talvo.h"

namespace talvo::bench {

struct RunTime {
    double wall_s = 0;
    talvo_timings t{};
};

// One talvo_run (params may be NULL); false after a message on stderr.
bool run_once(talvo_session* s, const std::vector<float>& pcm, const talvo_run_params* params,
              RunTime* out);

// Runs the utterances one by one, then together through the family's
// run_batch entry, and prints into the phase "<n> single runs of <each>
// wall" and "... real-time factor", "batch of <n> x <each> wall" and "...
// real-time factor", and "ratio batch of <n> throughput / <n> single runs".
// `each` names one utterance ("10 s"); every utterance lasts `seconds_each`.
bool batch_against_singles(Phase& p, const char* family, talvo_session* s,
                           const std::vector<std::vector<float>>& items, double seconds_each,
                           const std::string& each, const talvo_run_params* params);

// Speech-like noise of `seconds` at 16 kHz: a 230 Hz tone under a 3 Hz
// envelope plus Gaussian noise, seeded.
std::vector<float> speech_like_noise(double seconds, uint32_t seed);

// A model loaded from a file (automatic backend) with one session per thread
// count; everything is freed with the object.
struct BenchSessions {
    talvo_model* model = nullptr;
    std::vector<int> threads;
    std::vector<talvo_session*> list;
    BenchSessions() = default;
    BenchSessions(const BenchSessions&) = delete;
    BenchSessions& operator=(const BenchSessions&) = delete;
    ~BenchSessions();
    // Loads the file and opens the sessions; false after a message on stderr.
    bool open(const std::string& path, const std::vector<int>& thread_counts);
};

}  // namespace talvo::bench
