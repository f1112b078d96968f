// End-to-end talvo_run real-time factor of a random-weight parakeet with the
// dimensions of a 0.6-billion-parameter model (24 layers, d_model 1024,
// 8 heads, d_ff 4096, 128 mels, 8x subsampling, TDT head) on 10 s and 60 s of
// audio, split into feature, encoder and decoder shares; then a batch of
// 8 x 10 s through the family's run_batch entry beside 8 single runs.
//
//   talvo_parakeet_run_bench [--quick]   (--quick: 2 layers, 5 s, batch of 2)
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "arch.h"
#include "parakeet_bench_model.h"
#include "talvo.h"

namespace {

using talvo::bench::make_audio;
using talvo::bench::now_s;

struct RunTime {
    double wall_s = 0;
    talvo_timings t{};
};

bool run_once(talvo_session* s, const std::vector<float>& pcm, const talvo_run_params& rp,
              RunTime* out) {
    const double t0 = now_s();
    const talvo_status st = talvo_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp);
    out->wall_s = now_s() - t0;
    if (st != TALVO_STATUS_OK) {
        std::fprintf(stderr, "talvo_run failed: status %d\n", static_cast<int>(st));
        return false;
    }
    talvo_timings_init(&out->t);
    talvo_get_timings(s, &out->t);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int n_layers = quick ? 2 : 24;
    const std::vector<double> lengths =
        quick ? std::vector<double>{5} : std::vector<double>{10, 60};
    const double batch_seconds = quick ? 5 : 10;
    const int batch_n = quick ? 2 : 8;

    talvo::bench::TempFolder dir("talvo_parakeet_run_bench_");
    const double tw = now_s();
    const std::string path =
        talvo::bench::large_parakeet(n_layers).write((dir.path / "model.gguf").string());
    std::printf("model: %d layers, written in %.1f s\n", n_layers, now_s() - tw);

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
    talvo_session* session = nullptr;
    if (talvo_session_init(model, &sp, &session) != TALVO_STATUS_OK) {
        std::fprintf(stderr, "session init failed\n");
        talvo_model_free(model);
        return 1;
    }
    talvo_run_params rp{};
    talvo_run_params_init(&rp);

    int rc = 0;
    std::printf("%-12s %7s %8s %8s %8s %8s %8s %7s %7s %7s\n", "case", "audio_s", "wall_s", "rtf",
                "mel_ms", "enc_ms", "dec_ms", "mel_%", "enc_%", "dec_%");
    // One warm-up run so first-call allocations stay out of the numbers.
    {
        RunTime warm;
        if (!run_once(session, make_audio(1, 7), rp, &warm)) rc = 1;
    }
    for (double sec : lengths) {
        if (rc != 0) break;
        RunTime r;
        if (!run_once(session, make_audio(sec, 1), rp, &r)) {
            rc = 1;
            break;
        }
        const double sum = r.t.mel_ms + r.t.encode_ms + r.t.decode_ms;
        const double share = sum > 0 ? 100.0 / sum : 0.0;
        std::printf("%-12s %7.0f %8.3f %8.4f %8.1f %8.1f %8.1f %7.1f %7.1f %7.1f\n", "run", sec,
                    r.wall_s, r.wall_s / sec, r.t.mel_ms, r.t.encode_ms, r.t.decode_ms,
                    r.t.mel_ms * share, r.t.encode_ms * share, r.t.decode_ms * share);
        std::fflush(stdout);
    }

    const talvo::ArchDescriptor* ops = talvo::find_arch_ops("parakeet");
    if (rc == 0 && (ops == nullptr || ops->run_batch == nullptr)) {
        std::fprintf(stderr, "parakeet run_batch entry not available\n");
        rc = 1;
    }
    if (rc == 0) {
        std::vector<std::vector<float>> items;
        std::vector<const float*> ptrs;
        std::vector<int> lens;
        for (int i = 0; i < batch_n; ++i) {
            items.push_back(make_audio(batch_seconds, 100 + static_cast<uint32_t>(i)));
        }
        for (const auto& v : items) {
            ptrs.push_back(v.data());
            lens.push_back(static_cast<int>(v.size()));
        }
        const double total = batch_seconds * batch_n;

        double singles = 0;
        for (const auto& v : items) {
            RunTime r;
            if (!run_once(session, v, rp, &r)) {
                rc = 1;
                break;
            }
            singles += r.wall_s;
        }
        if (rc == 0) {
            const double t0 = now_s();
            const talvo_status st = ops->run_batch(session, ptrs.data(), lens.data(), batch_n, &rp);
            const double batched = now_s() - t0;
            if (st != TALVO_STATUS_OK) {
                std::fprintf(stderr, "run_batch failed: status %d\n", static_cast<int>(st));
                rc = 1;
            } else {
                char label[32];
                std::snprintf(label, sizeof(label), "%dx single", batch_n);
                std::printf("%-12s %7.0f %8.3f %8.4f\n", label, total, singles, singles / total);
                std::snprintf(label, sizeof(label), "batch of %d", batch_n);
                std::printf("%-12s %7.0f %8.3f %8.4f   speed-up %.2fx\n", label, total, batched,
                            batched / total, singles / batched);
            }
        }
    }

    talvo_session_free(session);
    talvo_model_free(model);
    return rc;
}
