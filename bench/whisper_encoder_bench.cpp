// whisper graph timings on a random-weight whisper-base-sized model: one 30 s
// window (3000 mel frames) through the encoder graph plus the cross-attention
// projection at 1, 4 and 8 threads, F32 and F16 weights, flash attention on
// and off; and one persistent decoder step on one thread. Load time and peak
// memory against the weight bytes are reported per model.
//
//   talvo_whisper_encoder_bench [--quick] [--busy N | --busy-only N]
//   (--quick: 2 layers, 1 and 4 threads)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/context.h"
#include "arch/whisper/graph.h"
#include "arch/whisper/model.h"
#include "ggml-backend.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "parallel.h"
#include "talvo.h"
#include "whisper_bench_model.h"

namespace {

namespace wh = talvo::whisper;

// Milliseconds on the steady clock, so only differences between two readings mean anything.
double now_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Pairs a scheduler over the model's backends with the single context of the graph being built.
// fresh resets the scheduler and frees the previous context before each new graph, so the tensors
// of the earlier graph are gone afterwards.
struct Sched {
    ggml_backend_sched_t s = nullptr;
    ggml_context* ctx = nullptr;
    explicit Sched(const wh::WhisperModel& m, int threads) {
        talvo::ensure_scheduler(s, m.backend.backends, wh::kBatchedStepGraphNodes, "no scheduler");
        talvo::set_backend_threads(s, threads);
    }
    ~Sched() {
        if (ctx != nullptr) ggml_free(ctx);
        ggml_backend_sched_free(s);
    }
    ggml_context* fresh(size_t bytes) {
        ggml_backend_sched_reset(s);
        if (ctx != nullptr) ggml_free(ctx);
        ctx = talvo::new_tensor_context(bytes);
        return ctx;
    }
};

// Encoder plus cross projection of one window; returns milliseconds or -1.
double encode_window(const wh::WhisperModel& m, Sched& sc, wh::KvCache& kv, wh::EncoderOutput& eo,
                     const std::vector<float>& mel, bool flash) {
    // The timing covers building and allocating both graphs as well as computing them.
    const double t0 = now_ms();
    wh::EncoderGraph g =
        wh::build_encoder_graph(sc.fresh(size_t{64} << 20), m.weights, m.hparams, 3000, flash);
    if (g.graph == nullptr) return -1.0;
    // Copying the output into eo.tensor keeps it in persistent memory, because the encoder graph's
    // own tensors vanish when fresh frees the context for the cross graph.
    ggml_build_forward_expand(g.graph, ggml_cpy(sc.ctx, g.out, eo.tensor));
    if (!ggml_backend_sched_alloc_graph(sc.s, g.graph)) return -1.0;
    // The mel input can only be set once allocation has given it backend memory.
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(sc.s, g.graph) != GGML_STATUS_SUCCESS) return -1.0;
    // The cross graph reads eo.tensor and fills the cross-attention part of kv for 1500 source
    // positions.
    wh::DecoderGraph c = wh::build_cross_kv_graph(sc.fresh(size_t{8} << 20), m.weights, m.hparams,
                                                  kv, eo.tensor, 1500);
    if (c.graph == nullptr || !ggml_backend_sched_alloc_graph(sc.s, c.graph)) return -1.0;
    if (ggml_backend_sched_graph_compute(sc.s, c.graph) != GGML_STATUS_SUCCESS) return -1.0;
    return now_ms() - t0;
}

// Milliseconds per persistent decoder step over a window of 64 rows.
double step_ms(const wh::WhisperModel& m, wh::KvCache& kv, int steps) {
    // Built and allocated once on one thread, the graph is reused for every step, and only its
    // inputs change.
    Sched sc(m, 1);
    const int window = 64;
    wh::StepGraph g = wh::build_step_graph(sc.fresh(size_t{8} << 20), m.weights, m.hparams, kv,
                                           window, 1500, true);
    if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(sc.s, g.graph)) return -1.0;
    double t0 = 0.0;
    // The three steps with i < 0 run at position 0 as warm-up, and timing starts at i = 0.
    // Positions cycle through the 64-row window, so step 70 uses position 6.
    for (int i = -3; i < steps; ++i) {
        if (i == 0) t0 = now_ms();
        const int pos = i < 0 ? 0 : i % window;
        const int32_t tok = 1000 + pos;
        const int64_t idx = pos;
        // The mask opens cache rows 0..pos and blocks the rest with -inf, so at pos 0 only row 0
        // is attended.
        std::vector<ggml_fp16_t> mask(window, ggml_fp32_to_fp16(-INFINITY));
        for (int c = 0; c <= pos; ++c) mask[static_cast<size_t>(c)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.token_ids, &tok, 0, sizeof tok);
        ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(g.kv_idx, &idx, 0, sizeof idx);
        ggml_backend_tensor_set(g.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (ggml_backend_sched_graph_compute(sc.s, g.graph) != GGML_STATUS_SUCCESS) return -1.0;
    }
    // steps must be positive, since the elapsed time is divided by it.
    return (now_ms() - t0) / steps;
}

// Multiply-adds x2 of one encoder window (convolutions, projections, attention).
double encoder_gflop(const wh::Hparams& hp) {
    // T is the 1500 encoder positions that follow from the 3000 mel frames.
    const double T = 1500, D = hp.enc_d_model, F = hp.enc_ffn_dim, M = hp.enc_num_mel_bins;
    // The first convolution maps 3000 frames of M bins through a width-3 kernel into D channels,
    // and the second maps T positions of D channels into D.
    const double conv = 2.0 * (3000 * M * 3 * D + T * D * 3 * D);
    // Each layer has four D×D projections, two feed-forward products and the two T×T attention
    // products. At base width (D 512, F 2048, T 1500) that is 2 × (1.57 + 3.15 + 2.30) G, about 14
    // GFLOP per layer.
    const double layer = 2.0 * (4 * T * D * D + 2 * T * D * F + 2 * T * T * D);
    // Cross keys and values, two D×D projections over T positions for each decoder layer.
    const double cross = 2.0 * hp.dec_n_layers * 2 * T * D * D;
    return (conv + hp.enc_n_layers * layer + cross) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    talvo::bench::Options opt;
    if (!talvo::bench::take_options(argc, argv, opt)) return 2;
    // The busy flags are already stripped, so --quick counts only as the first remaining argument.
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::vector<int> threads = quick ? std::vector<int>{1, 4} : std::vector<int>{1, 4, 8};
    // Seed 5 fixes the 80×3000 mel input, so every configuration encodes the same frames.
    std::mt19937 rng(5);
    std::normal_distribution<float> d(0.0f, 0.5f);
    std::vector<float> mel(80 * 3000);
    for (float& x : mel) x = d(rng);
    talvo::bench::PhasePlan plan;
    plan.ceiling_threads = threads;
    plan.gemm = {1500, 2048, 512};  // a feed-forward product of one window
    plan.gemv = {2048, 512};

    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        const std::string name = ggml_type_name(type);
        talvo::bench::TempFolder dir("talvo-whisper-bench-");
        const std::string path = (dir.path / "base.gguf").string();
        std::string error;
        if (!talvo::bench::write_whisper_model(talvo::bench::base_whisper(type, quick ? 2 : 6),
                                               path, &error)) {
            std::fprintf(stderr, "model write failed: %s\n", error.c_str());
            return 1;
        }
        talvo::bench::reset_peak_rss();  // the writer's buffers are not the engine's
        talvo_model* model = nullptr;
        const double t0 = now_ms();
        if (talvo_model_load_file(path.c_str(), nullptr, &model) != TALVO_STATUS_OK) {
            std::fprintf(stderr, "load failed\n");
            return 1;
        }
        talvo::bench::print_figure("load " + name, now_ms() - t0, "ms");
        // The cast assumes the loaded model is a WhisperModel, which holds here because this
        // program writes only whisper files.
        const auto& m = *static_cast<const wh::WhisperModel*>(model);

        wh::KvCache kv;
        wh::EncoderOutput eo;
        // The cache holds 448 target and 1500 source positions at width 512, in the type
        // cache_type picks for the model.
        const ggml_type ct = wh::cache_type(m, 0);
        if (!wh::kv_cache_init(kv, m.backend.primary, 448, 1500, 512, m.hparams.dec_n_layers, ct) ||
            !wh::enc_out_init(eo, m.backend.primary, 512, 1500)) {
            std::fprintf(stderr, "cache allocation failed\n");
            return 1;
        }
        const bool ok = talvo::bench::run_phases(opt, plan, [&](talvo::bench::Phase& p) {
            for (int t : threads) {
                for (bool flash : {true, false}) {
                    Sched sc(m, t);
                    // After one untimed run, the best of three timed runs is kept, and a failed
                    // timed run ends the phase.
                    encode_window(m, sc, kv, eo, mel, flash);  // warm-up
                    double best = 1e30;
                    for (int r = 0; r < 3; ++r) {
                        const double ms = encode_window(m, sc, kv, eo, mel, flash);
                        if (ms < 0) return false;
                        best = std::min(best, ms);
                    }
                    const std::string label = "encoder+cross " + name + ", " + std::to_string(t) +
                                              (t == 1 ? " thread" : " threads") + ", flash " +
                                              (flash ? "on" : "off");
                    p.figure(label, best, "ms");
                    // encoder_gflop is scaled back from GFLOP to plain FLOP, and best from
                    // milliseconds to seconds.
                    p.gflops(label, encoder_gflop(m.hparams) * 1e9, best * 1e-3, t);
                }
            }
            // The step reads the cross rows of kv that the encode runs above filled.
            const double step = step_ms(m, kv, quick ? 20 : 100);
            if (step < 0) return false;
            p.figure("decoder step " + name + ", 1 thread, window 64", step, "ms");
            return true;
        });
        // Peak memory since the reset is reported against the size of the weight buffer.
        talvo::bench::report_memory(
            static_cast<int64_t>(ggml_backend_buffer_get_size(m.weight_buffer)));
        // The caches were allocated on the model's primary backend, so they are freed before the
        // model.
        wh::kv_cache_free(kv);
        wh::enc_out_free(eo);
        talvo_model_free(model);
        // A failed phase exits only after this model's caches and the model itself are freed.
        if (!ok) return 1;
    }
    return 0;
}
