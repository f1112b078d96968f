// Times the feature front ends on synthetic audio: for each workload (name,
// audio seconds, threads) the best wall time and the real-time factor (wall
// time / audio time; below 1 is faster than real time).
//   talvo_frontend_bench [--quick] [--busy N | --busy-only N]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "audio/kaldi_fbank.h"
#include "audio/mel_frontend.h"
#include "common/bench_kit.h"

namespace {

constexpr int kSampleRate = 16000;

// With the fixed seed 42, every call of the same length yields identical samples: a 220 Hz tone of
// amplitude 0.1 plus noise with sd 0.05.
std::vector<float> synthetic_audio(double seconds) {
    const size_t n = static_cast<size_t>(seconds * kSampleRate);
    std::mt19937 gen(42);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kSampleRate;
        x[i] = static_cast<float>(0.1 * std::sin(2.0 * 3.14159265358979 * 220.0 * t)) + noise(gen);
    }
    return x;
}

// Keeps the fastest of `repeats` runs in milliseconds, so a single slow run does not raise the
// figure; with zero repeats it returns 1e300.
double best_ms(int repeats, const std::function<void()>& work) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const double t0 = talvo::bench::now_s();
        work();
        best = std::min(best, (talvo::bench::now_s() - t0) * 1000.0);
    }
    return best;
}

// The label reads, for example, "mel_fft 30 s, 8 threads". The real-time factor is ms / 1000 /
// seconds, so 450 ms on 30 s gives 0.015.
void report(talvo::bench::Phase& p, const char* name, double seconds, int threads, double ms) {
    char label[96];
    std::snprintf(label, sizeof label, "%s %.0f s, %d thread%s", name, seconds, threads,
                  threads == 1 ? "" : "s");
    p.figure(std::string(label) + " wall", ms, "ms");
    p.figure(std::string(label) + " real-time factor", ms / 1000.0 / seconds, "");
}

}  // namespace

int main(int argc, char** argv) {
    talvo::bench::Options opt;
    if (!talvo::bench::take_options(argc, argv, opt)) return 2;
    // --quick is recognised only as the first argument left after take_options has removed its
    // own.
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::vector<double> durations =
        quick ? std::vector<double>{30.0} : std::vector<double>{30.0, 600.0};

    talvo::SpectrogramConfig fast;  // 16 kHz, 128 mels, n_fft 512, per_feature
    // Unlike the defaults in `fast`, this config uses n_fft 400, 80 mels, a periodic Hann window,
    // reflect padding, no pre-emphasis and per-utterance normalisation.
    talvo::SpectrogramConfig generic;
    generic.n_fft = 400;
    generic.n_mels = 80;
    generic.window = "hann_periodic";
    generic.pad_mode = "reflect";
    generic.pre_emphasis = 0.0f;
    generic.normalize = "per_utterance";
    const talvo::MelFrontend mel_fast(fast);
    const talvo::MelFrontend mel_generic(generic);

    talvo::FbankConfig fbank_cfg;  // 80 mels, 25/10 ms frames, LFR 7/6
    fbank_cfg.upscale_samples = true;
    const talvo::KaldiFbank fbank(std::move(fbank_cfg));

    // The ceilings are measured at 1 and 8 threads, the same counts the mel front ends are timed
    // at.
    const bool ok = talvo::bench::run_phases(opt, {1, 8}, [&](talvo::bench::Phase& p) {
        for (double seconds : durations) {
            const std::vector<float> pcm = synthetic_audio(seconds);
            // 600 s of audio gets 3 repeats and 30 s gets 5.
            const int repeats = seconds > 60.0 ? 3 : 5;
            // These outputs are reused by every call; each compute overwrites them.
            std::vector<float> out;
            int32_t mels = 0;
            int32_t frames = 0;
            for (int threads : {1, 8}) {
                report(p, "mel_fft", seconds, threads, best_ms(repeats, [&] {
                           mel_fast.compute(pcm.data(), pcm.size(), out, mels, frames, threads, 0);
                       }));
                report(p, "mel_generic", seconds, threads, best_ms(repeats, [&] {
                           mel_generic.compute(pcm.data(), pcm.size(), out, mels, frames, threads,
                                               0);
                       }));
            }
            // The Kaldi fbank is timed single-threaded only.
            report(p, "kaldi_fbank", seconds, 1, best_ms(repeats, [&] {
                       talvo::kaldi_fbank(fbank, pcm.data(), pcm.size(), out);
                   }));
        }
        return true;
    });
    // With a weight size of 0, only peak resident memory is printed.
    talvo::bench::report_memory(0);
    return ok ? 0 : 1;
}
