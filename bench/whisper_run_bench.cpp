// talvo_run on a random-weight whisper-base-shaped model: real-time factor,
// stage shares from the run's timing counters and decode tokens per second,
// on the per-step path and (through the GPU-class test seam) on the
// persistent step graph; peak memory against the weights.
//   talvo_whisper_run_bench [--layers N] [--seconds S] [--busy N | --busy-only N]
// One attempt per window (temperature_inc 0) and never silent (no-speech
// threshold 1.0), timestamps off; random weights rarely choose end-of-text,
// so most windows decode their full 256 steps.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/context.h"
#include "common/bench_kit.h"
#include "support/device_kind_seam.h"
#include "talvo.h"
#include "whisper_bench_model.h"

namespace {

// Timing counters are in microseconds; 2500 becomes 2.5 ms.
double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

}  // namespace

int main(int argc, char** argv) {
    talvo::bench::Options opt;
    if (!talvo::bench::take_options(argc, argv, opt)) return 2;
    int layers = 2;
    double seconds = 30.0;
    // Flags are read in pairs from argv[1]; an unknown flag skips its pair, and a last flag
    // without a value is ignored. A non-numeric value becomes 0 and is refused below.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--layers") == 0) layers = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    }
    if (layers < 1 || seconds <= 0.0) {
        std::fprintf(stderr, "usage: talvo_whisper_run_bench [--layers N] [--seconds S]\n");
        return 2;
    }
    talvo::bench::TempFolder dir("whisper_run_bench");
    const std::string path = (dir.path / "base.gguf").string();
    std::string error;
    // layers sets both the encoder and the decoder layer count, as the note below prints it.
    const talvo::test::TinyWhisper spec = talvo::bench::base_whisper(GGML_TYPE_F16, layers);
    if (!talvo::bench::write_whisper_model(spec, path, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    talvo::bench::print_note("whisper-base width, " + std::to_string(layers) + "+" +
                             std::to_string(layers) + " layers, F16; " + std::to_string(seconds) +
                             " s of noise; one attempt per window, timestamps off");

    std::mt19937 rng(1);
    std::normal_distribution<float> d(0.0f, 0.05f);
    // seconds * 16000 samples of Gaussian noise, e.g. 480000 for 30 s; talvo_run takes the count
    // as an int.
    std::vector<float> pcm(static_cast<size_t>(seconds * 16000.0));
    for (float& v : pcm) v = d(rng);
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.timestamps = TALVO_TIMESTAMPS_NONE;
    p.language = "en";
    talvo_whisper_run_ext ext;
    // init writes every default first, so only the fields set below differ from them; the fixed
    // seed makes runs repeatable.
    talvo_whisper_run_ext_init(&ext);
    ext.seed = 1;
    ext.temperature_inc = 0.0f;
    ext.no_speech_threshold = 1.0f;
    // p points at ext, which must stay alive through every talvo_run in the phases.
    p.extension = &ext;

    // Cleared before the runs, so the memory report reflects their peak.
    talvo::bench::reset_peak_rss();
    const bool ok = talvo::bench::run_phases(opt, {1, 4}, [&](talvo::bench::Phase& ph) {
        struct Case {
            const char* name;
            int threads;
            int32_t kind;
        } cases[] = {
            {"per-step path, 1 thread", 1, 0},
            {"per-step path, 4 threads", 4, 0},
            {"persistent step graph (GPU-class seam), 4 threads", 4, talvo::DEVICE_KIND_CUDA}};
        for (const Case& c : cases) {
            // A fresh session per case, so its perf counters cover this case's run only.
            talvo::bench::WhisperBenchSession l;
            bool loaded = false;
            if (c.kind != 0) {
                // The seam exists only around the load; it is destroyed at the end of this block,
                // before talvo_run.
                talvo::test::ScopedDeviceKind seam(c.kind);
                loaded = l.load(path, c.threads);
            } else {
                loaded = l.load(path, c.threads);
            }
            // A false return makes ok false, and main then exits with 1.
            if (!loaded) return false;
            const double t0 = talvo::bench::now_s();
            if (talvo_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p) != 0) {
                return false;
            }
            const double wall = talvo::bench::now_s() - t0;
            // The opaque session is read as a WhisperSession to reach its timing counters and mel
            // time.
            const auto& s = *static_cast<talvo::whisper::WhisperSession*>(l.session);
            const auto& f = s.perf;
            const std::string n = c.name;
            ph.figure(n + " wall", wall, "s");
            ph.figure(n + " real-time factor", wall / seconds, "x");
            // Each stage total sums its build, alloc and compute counters (prompt and steps also
            // tget and cpu), in microseconds.
            const int64_t enc = f.enc_build.total + f.enc_alloc.total + f.enc_compute.total;
            const int64_t cross = f.cross_build.total + f.cross_alloc.total + f.cross_compute.total;
            const int64_t prompt = f.prompt_build.total + f.prompt_alloc.total +
                                   f.prompt_compute.total + f.prompt_tget.total +
                                   f.prompt_cpu.total;
            const int64_t step = f.step_build.total + f.step_alloc.total + f.step_compute.total +
                                 f.step_tget.total + f.step_cpu.total;
            // Shares divide by wall time, which includes work no counter covers, so they need not
            // sum to 100.
            const double total_ms = wall * 1000.0;
            ph.figure(n + " mel share", 100.0 * ms(s.mel_us) / total_ms, "%");
            ph.figure(n + " encoder share", 100.0 * ms(enc) / total_ms, "%");
            ph.figure(n + " cross projection share", 100.0 * ms(cross) / total_ms, "%");
            ph.figure(n + " prompt pass share", 100.0 * ms(prompt) / total_ms, "%");
            ph.figure(n + " steps share", 100.0 * ms(step) / total_ms, "%");
            ph.figure(n + " step build", ms(f.step_build.total), "ms");
            ph.figure(n + " step alloc", ms(f.step_alloc.total), "ms");
            ph.figure(n + " step compute", ms(f.step_compute.total), "ms");
            ph.figure(n + " step tget", ms(f.step_tget.total), "ms");
            ph.figure(n + " step cpu", ms(f.step_cpu.total), "ms");
            ph.figure(n + " steps", f.step_compute.count, "");
            // Skipped when no step time was counted, to avoid dividing by zero; e.g. 512 steps
            // over 2000 ms give 256 tokens/s.
            if (step > 0) {
                ph.figure(n + " decode speed", f.step_compute.count / (ms(step) / 1000.0),
                          "tokens/s");
            }
        }
        return true;
    });
    // Peak memory is reported against the size of the model file's weights.
    talvo::bench::report_memory(talvo::bench::gguf_weight_bytes(path));
    return ok ? 0 : 1;
}
