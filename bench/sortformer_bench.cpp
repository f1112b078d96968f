// sortformer streaming diarization on a random-weight model of realistic
// size (17-layer 512-wide encoder, 18 transformer blocks of width 192, 4
// speakers): cost per chunk split into pre-encode, inference, host update and
// compression (mean and p95), cost per hour of audio for three stream
// geometries, real-time factors at 1, 4 and 8 threads, the inference graph's
// GFLOP/s beside the sgemm ceiling, and peak memory beside the weights.
//
//   talvo_sortformer_bench [--minutes M] [--busy N]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arch/sortformer/sortformer.h"
#include "common/bench_kit.h"
#include "graph/compute.h"
#include "parallel.h"
#include "support/gguf_builder.h"
#include "support/tiny_sortformer.h"

namespace {

namespace sf = talvo::sortformer;
namespace bench = talvo::bench;

// The chunk, speaker cache, FIFO and update period are all 188 frames. Their sum, 564, is the K of
// the full-size inference measured in main.
talvo::test::TinySortformer realistic() {
    talvo::test::TinySortformer m;
    m.max_speakers = 4;
    m.n_layers = 17;
    m.d_model = 512;
    m.n_heads = 8;
    m.d_ff = 2048;
    m.conv_kernel = 9;
    m.sub_channels = 256;
    m.n_mels = 128;
    m.tf_layers = 18;
    m.tf_d_model = 192;
    m.tf_heads = 8;
    m.tf_d_ff = 768;
    m.chunk_len = 188;
    m.spkcache_len = 188;
    m.fifo_len = 188;
    m.update_period = 188;
    m.shapes_only = true;
    return m;
}

// Speech-like noise: bursts of filtered noise with pauses.
std::vector<float> speech_like(size_t n) {
    // The fixed seed 7 gives every run the same signal. The loop y = 0.7*y + noise is a one-pole
    // low-pass.
    std::vector<float> pcm(n);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    float y = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        // Samples fall into 12000-sample blocks, 0.75 s at 16 kHz. Every third block is the quiet
        // one at 5% amplitude. For example, i = 24000 is block 2 and quiet, while i = 36000 is
        // block 3 and voiced.
        const bool voiced = (i / 12000) % 3 != 2;
        y = 0.7f * y + noise(rng);
        pcm[i] = voiced ? y : 0.05f * y;
    }
    return pcm;
}

// Approximate multiply-adds x 2 of one inference over K frames.
double infer_flops(const talvo::test::TinySortformer& m, double K) {
    // The conformer term counts the feed-forward and projection products, 2K(4DF + 8D²), plus the
    // attention over 2K-1 relative positions. The block term counts the projections, the
    // feed-forward and the K×K attention. The last term counts the bridge and output products.
    const double D = m.d_model, F = m.d_ff, T = m.tf_d_model, Ft = m.tf_d_ff;
    const double conformer = 2 * K * (4 * D * F + 8 * D * D) + 4 * K * (2 * K - 1) * D;
    const double block = 2 * K * (4 * T * T + 2 * T * Ft) + 4 * K * K * T;
    return m.n_layers * conformer + m.tf_layers * block + 2 * K * (D * T + T * T);
}

// The vector is taken by value, so sorting leaves the caller's order intact. The index is floored:
// 10 values give index floor(0.95 × 9) = 8, the ninth smallest. An empty list gives 0.
double percentile95(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(0.95 * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options opt;
    if (!bench::take_options(argc, argv, opt)) return 2;
    double minutes = 10.0;
    // The bound i + 1 < argc means a trailing --minutes with no value is ignored. A non-numeric
    // value parses as 0 and is rejected below.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[i + 1]);
    }
    // The negated test also rejects NaN.
    if (!(minutes > 0.0)) {
        std::fprintf(stderr, "--minutes must be positive\n");
        return 2;
    }

    bench::TempFolder dir("sortformer_bench");
    const talvo::test::TinySortformer shape = realistic();
    const std::string keys_path = (dir.path / "keys.gguf").string();
    {
        talvo::test::GgufBuilder b;
        b.str("general.architecture", "sortformer");
        shape.add_keys(b);
        b.write(keys_path);
    }
    bench::RandomGguf file;
    std::string error;
    if (!file.copy_keys(keys_path, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    for (const talvo::test::TinyTensor& t : shape.tensors()) {
        bench::TensorSpec spec{t.name, GGML_TYPE_F32, t.shape};
        // Running variances and norm weights get offset 1.0; every other tensor keeps the
        // RandomGguf defaults.
        if (t.name.find("running_var") != std::string::npos) spec.offset = 1.0f;
        if (t.name.find("norm") != std::string::npos && t.name.find(".weight") != std::string::npos)
            spec.offset = 1.0f;
        file.tensors.push_back(spec);
    }
    const std::string path = (dir.path / "sortformer.gguf").string();
    if (!file.write(path, 1, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    talvo_model* raw = nullptr;
    if (talvo::test::load_sortformer(path, &raw) != TALVO_STATUS_OK) {
        std::fprintf(stderr, "load failed\n");
        return 1;
    }
    // The cast holds because load_sortformer loaded a sortformer file.
    const auto& m = *static_cast<const sf::SortformerModel*>(raw);
    // The reset comes after writing and loading, so the peak reported at the end covers the front
    // end, the streaming runs and the graph run.
    bench::reset_peak_rss();

    // At 16 kHz, the default 10 minutes gives 9,600,000 samples.
    const std::vector<float> pcm = speech_like(static_cast<size_t>(minutes * 60.0 * 16000.0));
    std::vector<float> mel;
    int32_t B = 0, N = 0;
    // The mel features are computed once, outside every timed run. B and N are filled by compute,
    // and every stream step reads the same mel buffer.
    if (m.frontend->compute(pcm.data(), pcm.size(), mel, B, N, bench::default_threads()) !=
        TALVO_STATUS_OK) {
        std::fprintf(stderr, "front end failed\n");
        return 1;
    }
    bench::print_note(
        "model: encoder 17 x 512 (8 heads, ff 2048, kernel 9), 18 blocks x 192, "
        "4 speakers, F32");
    bench::print_note("audio: " + std::to_string(minutes) + " min of speech-like noise, " +
                      std::to_string(N) + " mel frames");

    // One scheduler serves every stream step and the GFLOP/s graph, and it is freed at the end.
    ggml_backend_sched_t sched = nullptr;
    if (talvo::ensure_scheduler(sched, m.backends.backends, sf::kGraphNodes, nullptr) !=
        TALVO_STATUS_OK) {
        return 1;
    }
    const double audio_s = minutes * 60.0;
    // The same state is passed to every run, and the detail figures read its chunk_times after
    // each step.
    sf::StreamState st;
    const auto run = [&](bench::Phase& p, const std::string& name, const sf::StreamConfig& cfg,
                         int threads, bool detail) {
        const double t0 = bench::now_s();
        // The whole mel sequence goes in one call, and its wall time is the run's cost.
        if (sf::stream_step(st, m.core, m.backend_name.c_str(), sched, threads, cfg, mel.data(), B,
                            N, nullptr) != TALVO_STATUS_OK) {
            std::fprintf(stderr, "stream step failed (%s)\n", name.c_str());
            return false;
        }
        const double s = bench::now_s() - t0;
        const std::string t = ", " + std::to_string(threads) + " thread(s)";
        // For example, 60 s for 600 s of audio is a factor of 0.1, which is 360 s per hour of
        // audio.
        p.figure("real-time factor " + name + t, s / audio_s, "x");
        p.figure("cost per hour of audio " + name + t, s * 3600.0 / audio_s, "s");
        // The extra thread counts report only these two totals.
        if (!detail) return true;
        std::vector<double> pre, inf, upd, cmp;
        for (const auto& c : st.chunk_times) {
            pre.push_back(c.pre_encode_us / 1e3);
            inf.push_back(c.infer_us / 1e3);
            upd.push_back(c.update_us / 1e3);
            cmp.push_back(c.compress_us / 1e3);
        }
        const auto mean = [](const std::vector<double>& v) {
            double a = 0;
            for (double x : v) a += x;
            return v.empty() ? 0.0 : a / static_cast<double>(v.size());
        };
        p.figure("chunks " + name, static_cast<double>(st.chunk_times.size()), "");
        p.figure("pre-encode per chunk mean " + name + t, mean(pre), "ms");
        p.figure("pre-encode per chunk p95 " + name + t, percentile95(pre), "ms");
        p.figure("inference per chunk mean " + name + t, mean(inf), "ms");
        p.figure("inference per chunk p95 " + name + t, percentile95(inf), "ms");
        p.figure("host update per chunk mean " + name + t, mean(upd), "ms");
        p.figure("compression per chunk mean " + name + t, mean(cmp), "ms");
        p.figure("compression per chunk p95 " + name + t, percentile95(cmp), "ms");
        return true;
    };

    const sf::StreamConfig defaults = sf::resolve_stream_config(m.core, 0);
    const sf::StreamConfig low = sf::resolve_stream_config(m.core, 3);
    // Starting from the defaults, the fixed variant uses 14-frame chunks with no left or right
    // context and a first chunk of 14 × 8 = 112 frames.
    sf::StreamConfig fixed = defaults;
    fixed.chunk_len = 14;
    fixed.left_context = fixed.right_context = 0;
    fixed.first_chunk_frames = 14 * 8;
    fixed.later_left_frames = 16;
    fixed.drop_encoded_frames = 2;
    const int threads = bench::default_threads();

    const bool ok = bench::run_phases(opt, {1, threads}, [&](bench::Phase& p) {
        if (!run(p, "defaults (188-frame chunks)", defaults, threads, true)) return false;
        if (!run(p, "low_latency", low, threads, true)) return false;
        if (!run(p, "fixed window (14-frame chunks)", fixed, threads, true)) return false;
        // The thread count already measured with detail is skipped, so each count runs the
        // defaults once per phase.
        for (int n : {1, 4, 8}) {
            if (n == threads) continue;
            if (!run(p, "defaults (188-frame chunks)", defaults, n, false)) return false;
        }
        // One full-size inference (K = cache + FIFO + chunk) for GFLOP/s.
        const int64_t K = 188 + 188 + 188;
        ggml_context* ctx = nullptr;
        // If the graph context cannot be made, the phase fails before any graph is built.
        if (talvo::replace_graph_context(ctx, sf::kGraphNodes, nullptr) != TALVO_STATUS_OK) {
            return false;
        }
        const sf::InferGraph g = sf::build_infer_graph(ctx, m.core, K, m.backend_name.c_str());
        // The input holds K rows of 512 values at 0.01. The relative-position table covers 2K-1 =
        // 1127 offsets.
        std::vector<float> in(static_cast<size_t>(K * 512), 0.01f), table, inv;
        sf::rel_pos_table(table, inv, 2 * K - 1, 512);
        // The reset clears the allocation left by the stream steps that used the same scheduler.
        ggml_backend_sched_reset(sched);
        bool good = g.graph != nullptr && ggml_backend_sched_alloc_graph(sched, g.graph);
        if (good) {
            ggml_backend_tensor_set(g.concat_in, in.data(), 0, ggml_nbytes(g.concat_in));
            ggml_backend_tensor_set(g.pos_in, table.data(), 0, ggml_nbytes(g.pos_in));
            // The thread count is applied before compute, and the timing covers only the compute
            // call, not allocation or uploads.
            talvo::set_backend_threads(sched, threads);
            const double t0 = bench::now_s();
            good = ggml_backend_sched_graph_compute(sched, g.graph) == GGML_STATUS_SUCCESS;
            const double s = bench::now_s() - t0;
            p.gflops("inference graph K=564, " + std::to_string(threads) + " threads",
                     infer_flops(shape, static_cast<double>(K)), s, threads);
        }
        // The context is freed whether or not allocation succeeded.
        ggml_free(ctx);
        return good;
    });
    ggml_backend_sched_free(sched);
    // Peak memory is reported against the random file's weight bytes, before the model is freed.
    bench::report_memory(file.weight_bytes());
    talvo_model_free(raw);
    return ok ? 0 : 1;
}
