// End-to-end talvo_run real-time factor of a random-weight granite_speech_nar
// of about 2.8 billion parameters: a 16-block conformer encoder of width 1024
// (8 heads of 128, feed-forward 4096, kernel 15, attention blocks of 200
// frames, max_pos_emb 512, 80 mels stacked to 160) with three captured blocks
// and a 4096-class BPE head, a 2-block windowed projector of width 1024
// (windows of 15 frames pooled by 5) and a bidirectional decoder of 40 layers
// of width 2048 (32 query and 8 KV heads, feed-forward 8192, 49152 pieces).
// The audio is noise under chords that change every 0.32 s, one BPE pooling
// window of 16 frames: random weights then give one to two hypothesis tokens
// per second, so the decoder reads 10 audio positions and a few slots per
// second.
//
// Per length and thread count: wall time and real-time factor, the shares of
// features, encoder, projector, decoder pass and host work, the encoder's
// GFLOP/s against the sgemm ceiling, and the decoder's positions; then peak
// memory against the weight bytes. The run's stage times hold features,
// encoder and decoder; the projector is timed on its own through the family's
// graph over the run's captured layers.
//
//   talvo_granite_nar_bench [--quick] [--type f32|f16|q8_0] [--threads N]
//                           [--seconds S] [--decoder-layers N]
//                           [--busy N | --busy-only N]
//   (--quick: 2 encoder blocks, 2 decoder layers, 5 s, threads 1 and 2;
//   defaults: F16, 10 s and 60 s, 4 and 8 threads)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "arch/granite_nar/granite_nar.h"
#include "common/bench_kit.h"
#include "common/run_timing.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "granite_bench_model.h"
#include "support/tiny_granite_nar.h"
#include "talvo.h"

namespace {

namespace gn = talvo::granite_nar;
using talvo::bench::now_s;
using talvo::bench::run_once;
using talvo::bench::RunTime;

talvo::test::TinyGraniteNar large_model(bool quick, ggml_type type, int decoder_layers) {
    talvo::test::TinyGraniteNar m;
    m.n_layers = quick ? 2 : 16;
    m.enc.hidden = 1024;
    m.enc.n_heads = 8;
    m.enc.head_dim = 128;
    m.enc.intermediate = 4096;
    m.enc.kernel = 15;
    m.enc.expansion = 2;
    m.enc.max_pos = 512;
    m.context_size = 200;
    m.output_dim = 256;
    m.bpe_output_dim = 4096;
    m.bpe_pool_window = 16;
    m.layer_indices = quick ? std::vector<int32_t>{1, -1} : std::vector<int32_t>{4, 8, -1};
    m.prj_n_layers = 2;
    m.prj_hidden = 1024;
    m.prj_mlp_ratio = 4;
    m.prj_n_heads = 16;
    m.block_size = 15;
    m.downsample_rate = 5;
    m.dec_n_layers = decoder_layers > 0 ? decoder_layers : (quick ? 2 : 40);
    m.dec_hidden = 2048;
    m.dec_intermediate = 8192;
    m.dec_n_heads = 32;
    m.dec_n_kv_heads = 8;
    m.dec_head_dim = 64;
    m.max_position_embeddings = 4096;
    m.attention_multiplier = 0.125f;
    m.num_mels = 80;
    m.n_fft = 512;
    m.win_length = 400;
    m.hop_length = 160;
    m.with_bank = false;  // the loader builds the HTK bank and the window
    m.with_window = false;
    m.pieces.push_back("<eos>");
    while (m.pieces.size() < 49152) {
        char piece[16];
        std::snprintf(piece, sizeof piece, "t%05zu", m.pieces.size());
        m.pieces.push_back(piece);
    }
    m.eos_id = 0;
    m.matrix_type = type;
    m.scale = 0.03f;
    return m;
}

// Floating-point operations of the encoder over T stacked frames.
double encoder_flops(const talvo::test::TinyGraniteNar& m, double T) {
    talvo::bench::GraniteLayerShape l;
    l.d = static_cast<double>(m.enc.hidden);
    l.ff = static_cast<double>(m.enc.intermediate);
    l.inner = static_cast<double>(m.enc.n_heads * m.enc.head_dim);
    l.context = m.context_size;
    l.conv_width = static_cast<double>(m.enc.hidden * m.enc.expansion);
    l.kernel = static_cast<double>(m.enc.kernel);
    double flops =
        2 * T * 2 * m.num_mels * l.d + m.n_layers * talvo::bench::granite_layer_flops(l, T);
    flops += 4 * T * l.d * m.output_dim;            // middle CTC and its bypass
    return flops + 2 * T * l.d * m.bpe_output_dim;  // BPE head
}

// Noise under a chord of twelve tones that changes every 0.32 s (one BPE
// pooling window), so neighbouring windows pool to different pieces as speech
// would; seeded.
std::vector<float> changing_chords(double seconds, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::uniform_real_distribution<double> pitch(100.0, 7000.0), level(0.0, 0.1);
    std::vector<float> v(static_cast<size_t>(seconds * 16000));
    const size_t segment = 5120;
    double f[12] = {}, a[12] = {};
    for (size_t i = 0; i < v.size(); ++i) {
        if (i % segment == 0) {
            for (int k = 0; k < 12; ++k) {
                f[k] = pitch(rng);
                a[k] = level(rng);
            }
        }
        double x = 0;
        for (int k = 0; k < 12; ++k) x += a[k] * std::sin(2.0 * M_PI * f[k] * i / 16000.0);
        v[i] = static_cast<float>(x) + noise(rng);
    }
    return v;
}

// Hypothesis slots the run gave its decoder, from the run's CTC outputs.
int32_t decoder_slots(const gn::GraniteNarModel& m, const gn::GraniteNarSession& s) {
    const gn::Hparams& hp = m.hparams;
    std::vector<float> importance(static_cast<size_t>(s.T));
    for (int32_t t = 0; t < s.T; ++t) {
        const float* row = s.ctc_logits.data() + static_cast<size_t>(t) * hp.output_dim;
        const float top = *std::max_element(row, row + hp.output_dim);
        double sum = 0;
        for (int32_t c = 0; c < hp.output_dim; ++c) sum += std::exp(row[c] - top);
        importance[t] = static_cast<float>(1.0 - std::exp(row[0] - top) / sum);
    }
    std::vector<int32_t> hypothesis, slots;
    gn::bpe_hypothesis(importance, s.bpe_logits.data(), hp.bpe_output_dim, s.T, hp.bpe_pool_window,
                       hp.bpe_blank_id, hypothesis);
    gn::interleave_slots(hypothesis, hp.eos_id, slots);
    return static_cast<int32_t>(slots.size());
}

// The projector over the session's captured layers on `threads` threads, in
// seconds (best of two after a warm-up); negative when it cannot run.
double time_projector(const talvo_model* model, talvo_session* session, int threads) {
    const auto& m = *static_cast<const gn::GraniteNarModel*>(model);
    const auto& s = *static_cast<const gn::GraniteNarSession*>(session);
    ggml_init_params p{gn::kProjectorContextBytes, nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    double best = -1;
    const gn::ProjectorGraph g = build_projector_graph(ctx, m.weights, m.hparams, s.T);
    ggml_gallocr_t galloc =
        g.graph != nullptr ? ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu)) : nullptr;
    if (galloc != nullptr && ggml_gallocr_alloc_graph(galloc, g.graph)) {
        gn::upload_projector_inputs(g, s.captures.data());
        ggml_backend_cpu_set_n_threads(cpu, threads);
        ggml_backend_graph_compute(cpu, g.graph);
        for (int rep = 0; rep < 2; ++rep) {
            const double t0 = now_s();
            ggml_backend_graph_compute(cpu, g.graph);
            const double dt = now_s() - t0;
            if (best < 0 || dt < best) best = dt;
        }
    }
    if (galloc != nullptr) ggml_gallocr_free(galloc);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return best;
}

bool timed_work(talvo::bench::Phase& p, const talvo::test::TinyGraniteNar& desc,
                const talvo::bench::BenchSessions& sessions, const std::vector<double>& lengths) {
    for (size_t k = 0; k < sessions.list.size(); ++k) {
        const int threads = sessions.threads[k];
        talvo_session* session = sessions.list[k];
        for (double sec : lengths) {
            RunTime r;
            if (!run_once(session, changing_chords(sec, 1), nullptr, &r)) {
                return false;
            }
            const double projector = time_projector(sessions.model, session, threads);
            if (projector < 0) {
                std::fprintf(stderr, "the projector graph could not run\n");
                return false;
            }
            const talvo_timings& t = r.t;
            const auto& s = *static_cast<const gn::GraniteNarSession*>(session);
            const int32_t slots =
                decoder_slots(*static_cast<const gn::GraniteNarModel*>(sessions.model), s);
            const std::string label = "run " + std::to_string(static_cast<int>(sec)) + " s, " +
                                      std::to_string(threads) + " thread(s)";
            p.figure(label + " wall", r.wall_s, "s");
            p.figure(label + " real-time factor", r.wall_s / sec, "");
            p.figure(label + " decoder positions (audio + slots)", s.Na + slots, "");
            const double stages[4] = {t.mel_ms / 1000.0, t.encode_ms / 1000.0, projector,
                                      t.decode_ms / 1000.0};
            const char* names[4] = {"features", "encoder", "projector", "decoder pass"};
            double host = r.wall_s;
            for (int i = 0; i < 4; ++i) {
                p.figure(label + " " + names[i] + " share", 100.0 * stages[i] / r.wall_s, "%");
                host -= stages[i];
            }
            p.figure(label + " host work share", 100.0 * std::max(host, 0.0) / r.wall_s, "%");
            p.gflops(label + " encoder", encoder_flops(desc, s.T), t.encode_ms / 1000.0, threads);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    talvo::bench::Options opt;
    if (!talvo::bench::take_options(argc, argv, opt)) return 2;
    bool quick = false;
    int only_threads = 0;
    int decoder_layers = 0;
    double only_seconds = 0;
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
        } else if (std::strcmp(argv[i], "--decoder-layers") == 0 && i + 1 < argc &&
                   std::atoi(argv[i + 1]) >= 1) {
            decoder_layers = std::atoi(argv[++i]);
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
                         "usage: talvo_granite_nar_bench [--quick] [--type f32|f16|q8_0] "
                         "[--threads N] [--seconds S] [--decoder-layers N] "
                         "[--busy N | --busy-only N]\n");
            return 2;
        }
    }
    std::vector<double> lengths = quick ? std::vector<double>{5} : std::vector<double>{10, 60};
    if (only_seconds > 0) lengths = {only_seconds};

    const talvo::test::TinyGraniteNar desc = large_model(quick, type, decoder_layers);
    talvo::bench::TempFolder dir("talvo_granite_nar_bench_");
    const std::string path = (dir.path / "model.gguf").string();
    const double tw = now_s();
    const int64_t weights = talvo::bench::write_granite_model(desc, path);
    if (weights < 0) return 1;
    char note[200];
    std::snprintf(note, sizeof note,
                  "model: %d encoder blocks, %d projector blocks, %d decoder layers of width %d, "
                  "%s weights, %.0f MB, written in %.1f s",
                  desc.n_layers, desc.prj_n_layers, desc.dec_n_layers, desc.dec_hidden,
                  ggml_type_name(type), weights / 1e6, now_s() - tw);
    talvo::bench::print_note(note);
    talvo::bench::reset_peak_rss();

    talvo::bench::BenchSessions sessions;
    std::vector<int> threads = quick ? std::vector<int>{1, 2} : std::vector<int>{4, 8};
    if (only_threads > 0) threads = {only_threads};
    bool ok = sessions.open(path, threads);
    std::filesystem::remove(path);

    RunTime warm;
    ok =
        ok && run_once(sessions.list.back(), talvo::bench::speech_like_noise(1, 7), nullptr, &warm);
    ok = ok && talvo::bench::run_phases(opt, sessions.threads, [&](talvo::bench::Phase& p) {
             return timed_work(p, desc, sessions, lengths);
         });
    talvo::bench::report_memory(weights);
    return ok ? 0 : 1;
}
