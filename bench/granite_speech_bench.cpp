// granite_speech end to end on a random-weight model whose decoder emits 256
// tokens then end of text (the smallest budget, so the runs are complete): real-time factor
// on 10 s and 60 s, stage shares (features, encoder, prefill; the rest is the
// projector and the step loop, shown per token), the batch run against single
// runs, peak memory against the weight bytes.
//
//   talvo_granite_speech_bench [--quick] [--type f32|f16|q8_0] [--threads N]
//                              [--seconds S] [--batch N] [--busy N | --busy-only N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bench_kit.h"
#include "common/run_timing.h"
#include "support/tiny_granite_speech.h"

namespace {

using talvo::bench::now_s;
using talvo::bench::run_once;

// Serves both as the length of the forced output and as the divisor of the per-token figure.
constexpr int32_t kTokens = 256;  // decoded per run
using talvo::bench::RunTime;

// Builds the description. With quick, every width, head count and layer count shrinks, while the
// layout, mel count and position limits stay the same.
talvo::test::TinyGraniteSpeech bench_model(bool quick, ggml_type type) {
    talvo::test::TinyGraniteSpeech m;
    m.matrix_type = type;
    m.scale = 0.05f;
    m.enc_layers = quick ? 2 : 8;
    m.enc.hidden = quick ? 128 : 512;
    m.enc.n_heads = quick ? 2 : 8;
    m.enc.head_dim = 64;
    m.enc.kernel = 15;
    m.enc.expansion = 2;
    m.enc.max_pos = 512;
    m.ff_mult = 4;
    m.context_size = 200;
    m.num_mels = 80;
    m.output_dim = 256;
    m.n_fft = 512;
    m.hop_length = 160;
    m.prj_layers = 2;
    m.prj_hidden = quick ? 128 : 512;
    // The projector's inner width is four times its hidden width: 2048, or 512 with quick.
    m.prj_intermediate = 4 * m.prj_hidden;
    m.prj_heads = quick ? 2 : 8;
    m.dec_layers = quick ? 2 : 8;
    m.dec_hidden = quick ? 320 : 1024;
    m.dec_heads = quick ? 4 : 16;
    m.dec_kv_heads = quick ? 2 : 4;
    m.dec_ffn = quick ? 512 : 4096;
    m.max_positions = 4096;
    // 255 distinct tokens, then end of text: every run decodes 256 tokens
    // (the smallest budget) without a repeat.
    std::vector<int32_t> ids;
    // Ids 1 to 255 give 255 distinct tokens. End of text then makes 256, matching kTokens.
    for (int32_t i = 1; i <= kTokens - 1; ++i) ids.push_back(i);
    m.set_forced(talvo::test::ForcedOutput::sequence(ids, m.eos()));
    return m;
}

// One run per session and length, then the batch comparison on the last session. Any failed run
// ends the phase with false.
bool timed_work(talvo::bench::Phase& p, const talvo::bench::BenchSessions& sessions,
                const std::vector<double>& lengths, double batch_seconds, int batch_n) {
    for (size_t k = 0; k < sessions.list.size(); ++k) {
        const int threads = sessions.threads[k];
        for (double sec : lengths) {
            RunTime r;
            if (!run_once(sessions.list[k], talvo::bench::speech_like_noise(sec, 1), nullptr, &r))
                return false;
            const talvo_timings& t = r.t;
            const std::string label = "run " + std::to_string(static_cast<int>(sec)) + " s, " +
                                      std::to_string(threads) + " thread(s)";
            p.figure(label + " real-time factor", r.wall_s / sec, "");
            // Unlike the CTC bench, the shares here are of the wall time. The rest of the run is
            // kept as a per-token time instead of a share.
            const double wall_ms = r.wall_s * 1000.0;
            p.figure(label + " features share", 100.0 * t.mel_ms / wall_ms, "%");
            p.figure(label + " encoder share", 100.0 * t.encode_ms / wall_ms, "%");
            p.figure(label + " prefill share", 100.0 * t.decode_ms / wall_ms, "%");
            // The remainder is divided by the fixed token count. For example, a wall time of 2000
            // ms with 50 ms of features, 300 ms of encoder and 150 ms of prefill leaves 1500 ms,
            // or about 5.86 ms per token.
            const double rest = wall_ms - t.mel_ms - t.encode_ms - t.decode_ms;
            p.figure(label + " projector + steps per token", rest / kTokens, "ms");
        }
    }
    // Passing --batch 0 skips the batch comparison.
    if (batch_n < 1) return true;
    std::vector<std::vector<float>> items;
    for (int i = 0; i < batch_n; ++i) {
        items.push_back(
            talvo::bench::speech_like_noise(batch_seconds, 100 + static_cast<uint32_t>(i)));
    }
    // Runs at the last thread count, because it uses the last session.
    return talvo::bench::batch_against_singles(
        p, "granite_speech", sessions.list.back(), items, batch_seconds,
        std::to_string(static_cast<int>(batch_seconds)) + " s, " +
            std::to_string(sessions.threads.back()) + " thread(s)",
        nullptr);
}

// Returns the file size as the weight figure, so it includes the header and keys. Returns -1 when
// the size cannot be read.
int64_t weight_bytes(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(n);
}

}  // namespace

int main(int argc, char** argv) {
    talvo::bench::Options opt;
    if (!talvo::bench::take_options(argc, argv, opt)) return 2;
    bool quick = false;
    int only_threads = 0;
    double only_seconds = 0;
    // A value of -1 means --batch was not given, so a default applies later.
    int batch_n = -1;
    ggml_type type = GGML_TYPE_F16;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc &&
                   std::atoi(argv[i + 1]) >= 1) {
            only_threads = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc &&
                   std::atof(argv[i + 1]) >= 1) {
            only_seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--batch") == 0 && i + 1 < argc &&
                   std::atoi(argv[i + 1]) >= 0) {
            batch_n = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--type") == 0 && i + 1 < argc) {
            const std::string t = argv[++i];
            if (t == "f32") {
                type = GGML_TYPE_F32;
            } else if (t == "f16") {
                type = GGML_TYPE_F16;
            } else if (t == "q8_0") {
                type = GGML_TYPE_Q8_0;
            } else {
                return 2;
            }
        } else {
            std::fprintf(stderr,
                         "usage: talvo_granite_speech_bench [--quick] [--type f32|f16|q8_0] "
                         "[--threads N] [--seconds S] [--batch N] [--busy N | --busy-only N]\n");
            return 2;
        }
    }
    std::vector<double> lengths = quick ? std::vector<double>{5} : std::vector<double>{10, 60};
    if (only_seconds > 0) lengths = {only_seconds};
    const double batch_seconds = quick ? 5 : 10;
    // A --batch 0 given by the user stays 0 here.
    if (batch_n < 0) batch_n = quick ? 2 : 8;

    const talvo::test::TinyGraniteSpeech desc = bench_model(quick, type);
    talvo::bench::TempFolder dir("talvo_granite_speech_bench_");
    const std::string path = (dir.path / "model.gguf").string();
    const double tw = now_s();
    // The test kit writes the model directly, so the byte count comes from the file's size
    // afterwards.
    desc.write(path);
    const int64_t weights = weight_bytes(path);
    // A file that cannot be sized ends the bench with exit code 1.
    if (weights < 0) return 1;
    char note[200];
    std::snprintf(note, sizeof note,
                  "model: encoder %d x %lld, Q-Former %d x %d, decoder %d x %d (vocabulary %d), "
                  "%s, %.0f MB, written in %.1f s",
                  desc.enc_layers, static_cast<long long>(desc.enc.hidden), desc.prj_layers,
                  desc.prj_hidden, desc.dec_layers, desc.dec_hidden, desc.vocab(),
                  ggml_type_name(type), weights / 1e6, now_s() - tw);
    talvo::bench::print_note(note);
    // Peak RSS is reset after writing, so the report covers the sessions and runs.
    talvo::bench::reset_peak_rss();

    talvo::bench::BenchSessions sessions;
    std::vector<int> threads = quick ? std::vector<int>{1, 2} : std::vector<int>{4, 8};
    if (only_threads > 0) threads = {only_threads};
    bool ok = sessions.open(path, threads);
    // The file is removed once the sessions are opened, whether or not opening succeeded.
    std::filesystem::remove(path);

    RunTime warm;
    // The warm-up runs 1 s on the last session and its timing is discarded. A failure there skips
    // every phase.
    ok =
        ok && run_once(sessions.list.back(), talvo::bench::speech_like_noise(1, 7), nullptr, &warm);
    ok = ok && talvo::bench::run_phases(opt, sessions.threads, [&](talvo::bench::Phase& p) {
             return timed_work(p, sessions, lengths, batch_seconds, batch_n);
         });
    // Memory is reported even when a run failed.
    talvo::bench::report_memory(weights);
    return ok ? 0 : 1;
}
