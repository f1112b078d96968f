// End-to-end talvo_run real-time factor of a random-weight granite_speech5_ctc
// of about 0.45 billion parameters (16 conformer blocks of width 1024, 8 heads
// of 128, feed-forward 4096, kernel 15, expansion 2, attention blocks of 200
// frames, max_pos_emb 512, subsampling in block 7, self-conditioning after
// block 8, 80 mels with deltas, a 4000-class CTC head) on 30 s and 5 min of
// speech-like noise at 1, 4 and 8 threads, split into features, encoder and
// CTC decode shares with the encoder's GFLOP/s against the sgemm ceiling;
// then a batch of 8 x 10 s through the family's run_batch beside 8 single
// runs, and peak memory against the weight bytes.
//
//   talvo_granite5_ctc_bench [--quick] [--type f32|f16|q8_0] [--threads N]
//                            [--seconds S] [--busy N | --busy-only N]
//   (--quick: 2 blocks, 5 s, threads 1 and 2, a batch of 2; --threads and
//   --seconds: only that thread count / length)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/bench_kit.h"
#include "common/run_timing.h"
#include "granite_bench_model.h"
#include "support/tiny_granite.h"
#include "talvo.h"

namespace {

using talvo::bench::now_s;
using talvo::bench::run_once;
using talvo::bench::RunTime;

// Builds the benchmark's model description. With quick it keeps the widths but drops to 2 blocks,
// subsamples in block 0 and self-conditions after block 1, so both paths still run.
talvo::test::TinyGranite5Ctc large_model(bool quick, ggml_type type) {
    talvo::test::TinyGranite5Ctc m;
    m.n_layers = quick ? 2 : 16;
    m.enc.hidden = 1024;
    m.enc.n_heads = 8;
    m.enc.head_dim = 128;
    m.enc.intermediate = 4096;
    m.enc.kernel = 15;
    m.enc.expansion = 2;
    m.enc.max_pos = 512;
    m.context_size = 200;
    m.subsample_layers = {quick ? 0 : 7};
    m.self_cond_layer = quick ? 1 : 8;
    m.num_mels = 80;
    m.output_dim = 4000;
    // The blank piece "<b>" goes first so that it sits at index 0, ahead of the generated pieces.
    m.pieces.clear();
    m.pieces.push_back("<b>");
    // Each new piece is named after the list's size at that moment, giving "t1" to "t3999". The
    // loop stops at exactly 4000 pieces, matching output_dim.
    while (m.pieces.size() < 4000) {
        std::string piece = "t";
        piece += std::to_string(m.pieces.size());
        m.pieces.push_back(piece);
    }
    m.matrix_type = type;
    return m;
}

// Floating-point operations of the encoder over `seconds` of audio.
double encoder_flops(const talvo::test::TinyGranite5Ctc& m, double seconds) {
    const double d = m.enc.hidden, ff = m.enc.intermediate, inner = m.enc.n_heads * m.enc.head_dim;
    const double E = d * m.enc.expansion, K = m.enc.kernel, C = m.context_size;
    // Counts feature frames from 16 kHz samples and the hop, then halves them, rounding up. For
    // example, with a hop of 160, 30 s gives 3000 frames and T = 1500.
    double T = std::ceil(std::floor(seconds * 16000 / m.hop_length) / 2);
    // Input projection from the stacked feature width to the model width.
    double flops = 2 * T * m.input_dim() * d;
    const talvo::bench::GraniteLayerShape shape{d, ff, inner, C, E, K};
    for (int b = 0; b < m.n_layers; ++b) {
        flops += talvo::bench::granite_layer_flops(shape, T);
        // T is halved, rounding down, only after the block listed in subsample_layers has run at
        // the full length. With block 7, blocks 8 to 15 use half the frames.
        for (int s : m.subsample_layers) {
            if (s == b) T = std::floor(T / 2);
        }
        // Self-conditioning projects to the classes and back, which is two matrix products. It
        // runs after block index self_cond_layer - 1, so with 8 it comes after the subsampling
        // block and uses the halved T.
        if (b + 1 == m.self_cond_layer) flops += 4 * T * d * m.output_dim;
    }
    // The final CTC head runs on the frame count left after every subsampling.
    return flops + 2 * T * d * m.output_dim;
}

// Runs each session (one per thread count) on each length once and records the figures. Returns
// false at the first failed run, so a phase never reports partial rows.
bool timed_work(talvo::bench::Phase& p, const talvo::test::TinyGranite5Ctc& desc,
                const talvo::bench::BenchSessions& sessions, const std::vector<double>& lengths,
                double batch_seconds, int batch_n) {
    for (size_t k = 0; k < sessions.list.size(); ++k) {
        const int threads = sessions.threads[k];
        for (double sec : lengths) {
            RunTime r;
            if (!run_once(sessions.list[k], talvo::bench::speech_like_noise(sec, 1), nullptr, &r))
                return false;
            const talvo_timings& t = r.t;
            const std::string label = "run " + std::to_string(static_cast<int>(sec)) + " s, " +
                                      std::to_string(threads) + " thread(s)";
            p.figure(label + " wall", r.wall_s, "s");
            p.figure(label + " real-time factor", r.wall_s / sec, "");
            // The shares are taken against the sum of the three stage times, not the wall time. A
            // zero sum skips them instead of dividing by zero.
            const double sum = t.mel_ms + t.encode_ms + t.decode_ms;
            if (sum > 0) {
                p.figure(label + " features share", 100.0 * t.mel_ms / sum, "%");
                p.figure(label + " encoder share", 100.0 * t.encode_ms / sum, "%");
                p.figure(label + " CTC decode share", 100.0 * t.decode_ms / sum, "%");
            }
            // Encoder throughput uses only encode_ms and the FLOP count for this length.
            p.gflops(label + " encoder", encoder_flops(desc, sec), t.encode_ms / 1000.0, threads);
        }
    }
    // Passing --batch 0 skips the batch comparison entirely.
    if (batch_n < 1) return true;
    std::vector<std::vector<float>> items;
    // Seeds 100 + i give each batch item its own noise, distinct from seed 1 of the timed runs and
    // seed 7 of the warm-up.
    for (int i = 0; i < batch_n; ++i) {
        items.push_back(
            talvo::bench::speech_like_noise(batch_seconds, 100 + static_cast<uint32_t>(i)));
    }
    // The batch uses the last session, so it runs at the last thread count in the list.
    return talvo::bench::batch_against_singles(
        p, "granite_speech5_ctc", sessions.list.back(), items, batch_seconds,
        std::to_string(static_cast<int>(batch_seconds)) + " s, " +
            std::to_string(sessions.threads.back()) + " thread(s)",
        nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    talvo::bench::Options opt;
    if (!talvo::bench::take_options(argc, argv, opt)) return 2;
    bool quick = false;
    int only_threads = 0;
    double only_seconds = 0;
    // A value of -1 means --batch was not given. An explicit 0 is accepted and disables the batch.
    int batch_n = -1;
    ggml_type type = GGML_TYPE_F16;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc &&
                   std::atoi(argv[i + 1]) >= 1) {
            // A missing value, or one below 1, fails the check and falls through to the usage
            // message.
            only_threads = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc &&
                   std::atof(argv[i + 1]) >= 1) {
            only_seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--batch") == 0 && i + 1 < argc &&
                   std::atoi(argv[i + 1]) >= 0) {
            batch_n = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--type") == 0 && i + 1 < argc) {
            const std::string t = argv[++i];
            if (t == "f32")
                type = GGML_TYPE_F32;
            else if (t == "f16")
                type = GGML_TYPE_F16;
            else if (t == "q8_0")
                type = GGML_TYPE_Q8_0;
            else
                return 2;
        } else {
            std::fprintf(stderr,
                         "usage: talvo_granite5_ctc_bench [--quick] [--type f32|f16|q8_0] "
                         "[--threads N] [--seconds S] [--batch N] [--busy N | --busy-only N]\n");
            return 2;
        }
    }
    std::vector<double> lengths = quick ? std::vector<double>{5} : std::vector<double>{30, 300};
    if (only_seconds > 0) lengths = {only_seconds};
    const double batch_seconds = quick ? 5 : 10;
    // The batch size defaults to 2 (quick) or 8 items only when --batch was absent.
    if (batch_n < 0) batch_n = quick ? 2 : 8;

    const talvo::test::TinyGranite5Ctc desc = large_model(quick, type);
    talvo::bench::TempFolder dir("talvo_granite5_ctc_bench_");
    const std::string path = (dir.path / "model.gguf").string();
    const double tw = now_s();
    const int64_t weights = talvo::bench::write_granite_model(desc, path);
    // write_granite_model has already printed the reason when it returns -1.
    if (weights < 0) return 1;
    char note[160];
    std::snprintf(note, sizeof note,
                  "model: %d blocks of width %lld, %s weights, %.0f MB, written in %.1f s",
                  desc.n_layers, static_cast<long long>(desc.enc.hidden), ggml_type_name(type),
                  weights / 1e6, now_s() - tw);
    talvo::bench::print_note(note);
    // Resetting peak RSS after the model is written keeps the writer's memory out of the final
    // report.
    talvo::bench::reset_peak_rss();

    talvo::bench::BenchSessions sessions;
    std::vector<int> threads = quick ? std::vector<int>{1, 2} : std::vector<int>{1, 4, 8};
    if (only_threads > 0) threads = {only_threads};
    bool ok = sessions.open(path, threads);
    // The file is removed once the sessions are opened, whether or not opening succeeded.
    std::filesystem::remove(path);

    RunTime warm;
    // A 1 s warm-up on the last session runs before any phase; its timing is not reported.
    ok =
        ok && run_once(sessions.list.back(), talvo::bench::speech_like_noise(1, 7), nullptr, &warm);
    ok = ok && talvo::bench::run_phases(opt, sessions.threads, [&](talvo::bench::Phase& p) {
             return timed_work(p, desc, sessions, lengths, batch_seconds, batch_n);
         });
    // Memory is reported even when a run failed.
    talvo::bench::report_memory(weights);
    return ok ? 0 : 1;
}
