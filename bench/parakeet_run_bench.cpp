// End-to-end talvo_run real-time factor of a random-weight parakeet with the
// dimensions of a 0.6-billion-parameter model (24 layers, d_model 1024,
// 8 heads, d_ff 4096, 128 mels, 8x subsampling, TDT head) on 10 s and 60 s of
// audio, split into feature, encoder and decoder shares; then a batch of
// 8 x 10 s through the family's run_batch entry beside 8 single runs.
//
//   talvo_parakeet_run_bench [--quick] [--threads N] [--batch N] [--busy N | --busy-only N]
//   (--quick: 2 layers, 5 s, batch of 2; --threads: the session's thread
//   count, default the engine's; --batch: the batch's item count)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "arch.h"
#include "common/run_timing.h"
#include "parakeet_bench_model.h"
#include "parallel.h"
#include "talvo.h"

namespace {

using talvo::bench::make_audio;
using talvo::bench::now_s;
using talvo::bench::run_once;
using talvo::bench::RunTime;

}  // namespace

// Every length once, then the batch beside the same items run one by one.
bool timed_work(talvo::bench::Phase& p, talvo_session* session, const talvo_run_params& rp,
                const std::vector<double>& lengths, double batch_seconds, int batch_n, int n_layers,
                int threads) {
    for (double sec : lengths) {
        RunTime r;
        if (!run_once(session, make_audio(sec, 1), &rp, &r)) return false;
        const std::string label = "run " + std::to_string(static_cast<int>(sec)) + " s";
        p.figure(label + " wall", r.wall_s, "s");
        p.figure(label + " real-time factor", r.wall_s / sec, "");
        p.figure(label + " features", r.t.mel_ms, "ms");
        p.figure(label + " encoder", r.t.encode_ms, "ms");
        p.figure(label + " decoder", r.t.decode_ms, "ms");
        const double sum = r.t.mel_ms + r.t.encode_ms + r.t.decode_ms;
        if (sum > 0) {
            p.figure(label + " encoder share", 100.0 * r.t.encode_ms / sum, "%");
            p.figure(label + " decoder share", 100.0 * r.t.decode_ms / sum, "%");
        }
        const double T = talvo::bench::parakeet_encoder_frames(sec);
        p.gflops(label + " encoder",
                 talvo::bench::parakeet_layer_flops(1024, 4096, 9, n_layers, T, T),
                 r.t.encode_ms / 1000.0, threads);
    }

    std::vector<std::vector<float>> items;
    for (int i = 0; i < batch_n; ++i) {
        items.push_back(make_audio(batch_seconds, 100 + static_cast<uint32_t>(i)));
    }
    return talvo::bench::batch_against_singles(
        p, "parakeet", session, items, batch_seconds,
        std::to_string(static_cast<int>(batch_seconds)) + " s", &rp);
}

int main(int argc, char** argv) {
    talvo::bench::Options opt;
    if (!talvo::bench::take_options(argc, argv, opt)) return 2;
    bool quick = false;
    int n_threads = 0;
    int batch_n = 0;  // 0: 2 quick, else 8
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc &&
                   std::atoi(argv[i + 1]) >= 1) {
            n_threads = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--batch") == 0 && i + 1 < argc &&
                   std::atoi(argv[i + 1]) >= 1 && std::atoi(argv[i + 1]) <= 64) {
            batch_n = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: talvo_parakeet_run_bench [--quick] [--threads N] [--batch N] "
                         "[--busy N | --busy-only N]\n");
            return 2;
        }
    }
    const int n_layers = quick ? 2 : 24;
    const std::vector<double> lengths =
        quick ? std::vector<double>{5} : std::vector<double>{10, 60};
    const double batch_seconds = quick ? 5 : 10;
    if (batch_n == 0) batch_n = quick ? 2 : 8;

    talvo::bench::TempFolder dir("talvo_parakeet_run_bench_");
    const double tw = now_s();
    const std::string path = (dir.path / "model.gguf").string();
    const int64_t weights =
        talvo::bench::write_parakeet(talvo::bench::large_parakeet(n_layers), path);
    if (weights < 0) return 1;
    char note[96];
    std::snprintf(note, sizeof note, "model: %d layers, written in %.1f s", n_layers, now_s() - tw);
    talvo::bench::print_note(note);
    talvo::bench::reset_peak_rss();  // the writer's buffers are not the engine's

    talvo_model_load_params lp{};
    talvo_model_load_params_init(&lp);
    talvo_model* model = nullptr;
    if (talvo_model_load_file(path.c_str(), &lp, &model) != TALVO_STATUS_OK) {
        std::fprintf(stderr, "model load failed\n");
        return 1;
    }
    std::filesystem::remove(path);  // loaded; free the disk early

    talvo_session_params sp{};
    talvo_session_params_init(&sp);
    sp.n_threads = n_threads;
    talvo_session* session = nullptr;
    if (talvo_session_init(model, &sp, &session) != TALVO_STATUS_OK) {
        std::fprintf(stderr, "session init failed\n");
        talvo_model_free(model);
        return 1;
    }
    talvo_run_params rp{};
    talvo_run_params_init(&rp);
    // The encoder's thread count.
    const int threads = talvo::set_backend_threads(nullptr, sp.n_threads);
    talvo::bench::print_note("encoder threads: " + std::to_string(threads));

    // One warm-up run so first-call allocations stay out of the numbers.
    RunTime warm;
    bool ok = run_once(session, make_audio(1, 7), &rp, &warm);
    ok = ok && talvo::bench::run_phases(opt, {1, threads}, [&](talvo::bench::Phase& p) {
             return timed_work(p, session, rp, lengths, batch_seconds, batch_n, n_layers, threads);
         });
    talvo::bench::report_memory(weights);

    talvo_session_free(session);
    talvo_model_free(model);
    return ok ? 0 : 1;
}
