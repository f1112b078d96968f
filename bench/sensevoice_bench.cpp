// End-to-end talvo_run real-time factor of a random-weight sensevoice with the
// dimensions of the small model (50 SANM blocks and 20 tp blocks, d_model 512,
// 4 heads, d_ff 2048, FSMN kernel 11, 80 mels stacked 7 every 6 into 560
// values, a 25,000-piece vocabulary, F16 matrices) on 10 s and 30 s of
// speech-like noise with 1, 4 and 8 threads, split into filterbank, encoder
// and decode shares, the encoder's GFLOP/s against the sgemm ceiling; then a
// batch of 8 x 10 s through the family's run_batch entry beside 8 single runs.
//
//   talvo_sensevoice_bench [--quick] [--threads N] [--busy N | --busy-only N]
//   (--quick: 2 + 1 blocks, 5 s, threads 1 and 2, a batch of 2; --threads:
//   only this thread count, for machines where the full set takes too long)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "arch.h"
#include "common/bench_kit.h"
#include "common/run_timing.h"
#include "support/tiny_sensevoice.h"
#include "talvo.h"

namespace {

using talvo::bench::now_s;
using talvo::bench::run_once;
using talvo::bench::RunTime;

talvo::test::TinySenseVoice small_model(bool quick) {
    talvo::test::TinySenseVoice m;
    m.n_blocks = quick ? 2 : 50;
    m.tp_blocks = quick ? 1 : 20;
    m.d_model = 512;
    m.n_heads = 4;
    m.d_ff = 2048;
    m.kernel = 11;
    m.num_mels = 80;
    m.lfr_m = 7;
    m.lfr_n = 6;
    m.matrix_type = GGML_TYPE_F16;
    m.pieces = {"<blank>",    "<s>",         "</s>",     "<|zh|>",       "<|en|>",
                "<|yue|>",    "<|ja|>",      "<|ko|>",   "<|nospeech|>", "<|HAPPY|>",
                "<|Speech|>", "<|withitn|>", "<|woitn|>"};
    m.token_types.assign(m.pieces.size(), 3);
    m.token_types[0] = m.token_types[1] = m.token_types[2] = 1;
    while (m.pieces.size() < 25000) {
        m.pieces.push_back("\xE2\x96\x81t" + std::to_string(m.pieces.size()));
        m.token_types.push_back(1);
    }
    return m;
}

// Writes the model with random weights streamed tensor by tensor; returns the
// weight bytes, or -1 after a message.
int64_t write_model(talvo::test::TinySenseVoice desc, const std::string& path) {
    desc.with_values = false;
    const std::vector<talvo::test::TinyTensor> list = desc.tensors();
    desc.edit_tensors = [](std::vector<talvo::test::TinyTensor>& l) { l.clear(); };
    const std::string keys_path = path + ".keys.gguf";
    desc.write(keys_path);
    talvo::bench::RandomGguf model;
    std::string error;
    const bool have_keys = model.copy_keys(keys_path, &error);
    std::filesystem::remove(keys_path);
    if (!have_keys) {
        std::fprintf(stderr, "cannot describe the model: %s\n", error.c_str());
        return -1;
    }
    for (const talvo::test::TinyTensor& t : list) {
        talvo::bench::TensorSpec spec{t.name, t.type, t.shape};
        const bool norm = t.name.find("norm") != std::string::npos && t.name.ends_with(".weight");
        if (norm) spec.offset = 1.0f;
        if (t.name == "frontend.cmvn.shift") spec = {t.name, t.type, t.shape, 1.0f, -10.0f};
        if (t.name == "frontend.cmvn.scale") spec = {t.name, t.type, t.shape, 0.05f, 0.3f};
        if (t.name == "enc.embed.weight") spec.scale = 0.5f;
        model.tensors.push_back(spec);
    }
    if (!model.write(path, 1, &error)) {
        std::fprintf(stderr, "cannot write the model: %s\n", error.c_str());
        return -1;
    }
    return model.weight_bytes();
}

// Encoder frames with the four prefix frames for `seconds` of audio.
double encoder_frames(double seconds) {
    const double filterbank = std::floor((seconds * 16000 - 400) / 160) + 1;
    return std::ceil(filterbank / 6) + 4;
}

// Floating-point operations of the encoder and head over T frames.
double encoder_flops(const talvo::test::TinySenseVoice& m, double T) {
    const double N = m.d_model, F = m.d_ff, K = m.kernel;
    auto layer = [&](double in) {
        return 2 * T * in * 3 * N + 2 * T * N * N + 4 * T * T * N + 2 * T * N * K + 4 * T * N * F;
    };
    return layer(m.d_input()) + (m.n_blocks - 1 + m.tp_blocks) * layer(N) + 2 * T * N * m.vocab();
}

bool timed_work(talvo::bench::Phase& p, const talvo::test::TinySenseVoice& desc,
                const talvo::bench::BenchSessions& sessions, const std::vector<double>& lengths,
                double batch_seconds, int batch_n) {
    for (size_t k = 0; k < sessions.list.size(); ++k) {
        const int threads = sessions.threads[k];
        for (double sec : lengths) {
            RunTime r;
            if (!run_once(sessions.list[k], talvo::bench::speech_like_noise(sec, 1), nullptr, &r))
                return false;
            const double wall = r.wall_s;
            const talvo_timings& t = r.t;
            const std::string label = "run " + std::to_string(static_cast<int>(sec)) + " s, " +
                                      std::to_string(threads) + " thread(s)";
            p.figure(label + " wall", wall, "s");
            p.figure(label + " real-time factor", wall / sec, "");
            p.figure(label + " filterbank", t.mel_ms, "ms");
            p.figure(label + " encoder", t.encode_ms, "ms");
            p.figure(label + " decode", t.decode_ms, "ms");
            const double sum = t.mel_ms + t.encode_ms + t.decode_ms;
            if (sum > 0) {
                p.figure(label + " filterbank share", 100.0 * t.mel_ms / sum, "%");
                p.figure(label + " encoder share", 100.0 * t.encode_ms / sum, "%");
                p.figure(label + " decode share", 100.0 * t.decode_ms / sum, "%");
            }
            p.gflops(label + " encoder", encoder_flops(desc, encoder_frames(sec)),
                     t.encode_ms / 1000.0, threads);
        }
    }

    std::vector<std::vector<float>> items;
    for (int i = 0; i < batch_n; ++i) {
        items.push_back(
            talvo::bench::speech_like_noise(batch_seconds, 100 + static_cast<uint32_t>(i)));
    }
    return talvo::bench::batch_against_singles(
        p, "sensevoice", sessions.list.back(), items, batch_seconds,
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
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc &&
                   std::atoi(argv[i + 1]) >= 1) {
            only_threads = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: talvo_sensevoice_bench [--quick] [--threads N] [--busy N | "
                         "--busy-only N]\n");
            return 2;
        }
    }
    const std::vector<double> lengths =
        quick ? std::vector<double>{5} : std::vector<double>{10, 30};
    const double batch_seconds = quick ? 5 : 10;
    const int batch_n = quick ? 2 : 8;

    const talvo::test::TinySenseVoice desc = small_model(quick);
    talvo::bench::TempFolder dir("talvo_sensevoice_bench_");
    const std::string path = (dir.path / "model.gguf").string();
    const double tw = now_s();
    const int64_t weights = write_model(desc, path);
    if (weights < 0) return 1;
    char note[128];
    std::snprintf(note, sizeof note, "model: %d + %d SANM blocks, %d pieces, written in %.1f s",
                  desc.n_blocks, desc.tp_blocks, desc.vocab(), now_s() - tw);
    talvo::bench::print_note(note);
    talvo::bench::reset_peak_rss();  // the writer's buffers are not the engine's

    talvo::bench::BenchSessions sessions;
    std::vector<int> threads = quick ? std::vector<int>{1, 2} : std::vector<int>{1, 4, 8};
    if (only_threads > 0) threads = {only_threads};
    bool ok = sessions.open(path, threads);
    std::filesystem::remove(path);

    // One warm-up run so first-call allocations stay out of the numbers.
    RunTime warm;
    ok =
        ok && run_once(sessions.list.back(), talvo::bench::speech_like_noise(1, 7), nullptr, &warm);
    ok = ok && talvo::bench::run_phases(opt, sessions.threads, [&](talvo::bench::Phase& p) {
             return timed_work(p, desc, sessions, lengths, batch_seconds, batch_n);
         });
    talvo::bench::report_memory(weights);
    return ok ? 0 : 1;
}
