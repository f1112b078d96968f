// parakeet encoder real-time factor: a random-weight FastConformer with the
// dimensions of a 0.6-billion-parameter model (24 layers, d_model 1024,
// 8 heads, d_ff 4096, 128 mels, 8x subsampling) on 30 s and 5 min of audio,
// 1/2/4/8 threads, F32 and F16 weights. The achieved GFLOP/s of the layer
// products is reported against the sgemm ceiling of the same run.
//
//   talvo_parakeet_encoder_bench [--quick] [--threads N] [--seconds S] [--busy N | --busy-only N]
//   (--quick: 30 s only, 4 layers; --threads: that count only, for profiling;
//   --seconds: that audio length only, full depth)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/inputs.h"
#include "common/bench_kit.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "graph/ops.h"
#include "parakeet_flops.h"

namespace {

using talvo::parakeet::Hparams;
using talvo::parakeet::LayerTensors;
using talvo::parakeet::Weights;

// Owns the metadata context and the backend buffer behind every tensor in `w`. The destructor
// frees the buffer before the context. Any graph built from `w` must be done before the Model goes
// away.
struct Model {
    Hparams hp;
    Weights w;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    ~Model() {
        if (buf != nullptr) ggml_backend_buffer_free(buf);
        if (ctx != nullptr) ggml_free(ctx);
    }
};

// Draws one value per element, uniform in [offset - scale, offset + scale], from the shared
// generator. F32 tensors receive the floats directly; every other type is converted row-wise and
// uploaded as F16 data. Only F32 and F16 tensors are created here.
void fill(ggml_tensor* t, std::mt19937& rng, float scale, float offset = 0.0f) {
    std::uniform_real_distribution<float> d(-scale, scale);
    const int64_t n = ggml_nelements(t);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = offset + d(rng);
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    } else {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_fp32_to_fp16_row(v.data(), h.data(), n);
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    }
}

// Works in three steps: describe every tensor in a no_alloc context, allocate them all in one CPU
// buffer, then fill them. Tensor creation must finish before the allocation, or later tensors
// would have no data.
void make_model(Model& m, ggml_backend_t cpu, ggml_type mat, int n_layers) {
    Hparams& hp = m.hp;
    hp.n_layers = n_layers;
    hp.d_model = 1024;
    hp.n_heads = 8;
    hp.d_ff = 4096;
    hp.conv_kernel = 9;
    hp.subsampling_factor = 8;
    hp.subsampling_channels = 256;
    hp.num_mels = 128;
    const int64_t D = hp.d_model, F = hp.d_ff, C = hp.subsampling_channels, K = hp.conv_kernel;
    const int64_t Fo = talvo::parakeet::subsampled_freq_bins(hp);
    ggml_init_params p{};
    // Each layer creates 26 tensors and the front end creates 12, so 64 plus 48 per layer leaves
    // headroom for the metadata.
    p.mem_size = ggml_tensor_overhead() * (64 + 48 * static_cast<size_t>(n_layers));
    p.no_alloc = true;
    m.ctx = ggml_init(p);
    ggml_context* c = m.ctx;
    auto t1 = [&](int64_t a) { return ggml_new_tensor_1d(c, GGML_TYPE_F32, a); };
    auto t2 = [&](ggml_type ty, int64_t a, int64_t b) { return ggml_new_tensor_2d(c, ty, a, b); };
    Weights& w = m.w;
    w.pre_conv0_w = ggml_new_tensor_4d(c, GGML_TYPE_F32, 3, 3, 1, C);
    w.pre_conv2_w = ggml_new_tensor_4d(c, GGML_TYPE_F32, 3, 3, 1, C);
    w.pre_conv5_w = ggml_new_tensor_4d(c, GGML_TYPE_F32, 3, 3, 1, C);
    w.pre_conv3_w = ggml_new_tensor_4d(c, GGML_TYPE_F32, 1, 1, C, C);
    w.pre_conv6_w = ggml_new_tensor_4d(c, GGML_TYPE_F32, 1, 1, C, C);
    w.pre_conv0_b = t1(C);
    w.pre_conv2_b = t1(C);
    w.pre_conv3_b = t1(C);
    w.pre_conv5_b = t1(C);
    w.pre_conv6_b = t1(C);
    // The input width is the subsampler's channels times its frequency bins, C * Fo, flattened
    // into one row.
    w.pre_out_w = t2(mat, C * Fo, D);
    w.pre_out_b = t1(D);
    for (int il = 0; il < n_layers; ++il) {
        LayerTensors l;
        l.norm_ff1_w = t1(D), l.norm_ff1_b = t1(D);
        l.ff1_w1 = t2(mat, D, F), l.ff1_w2 = t2(mat, F, D);
        l.norm_attn_w = t1(D), l.norm_attn_b = t1(D);
        l.q_w = t2(mat, D, D), l.k_w = t2(mat, D, D), l.v_w = t2(mat, D, D);
        l.out_w = t2(mat, D, D), l.pos_w = t2(mat, D, D);
        l.pos_bias_u = t2(GGML_TYPE_F32, D / hp.n_heads, hp.n_heads);
        l.pos_bias_v = t2(GGML_TYPE_F32, D / hp.n_heads, hp.n_heads);
        l.norm_conv_w = t1(D), l.norm_conv_b = t1(D);
        // Unlike the attention and feed-forward matrices, the pointwise convolution weights stay
        // F32 whatever `mat` is.
        l.pw1_w = ggml_new_tensor_3d(c, GGML_TYPE_F32, 1, D, 2 * D);  // promoted on CPU
        l.dw_w =
            ggml_new_tensor_3d(c, mat == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32, K, 1, D);
        l.pw2_w = ggml_new_tensor_3d(c, GGML_TYPE_F32, 1, D, D);
        l.bn_scale = t1(D), l.bn_shift = t1(D);
        l.norm_ff2_w = t1(D), l.norm_ff2_b = t1(D);
        l.ff2_w1 = t2(mat, D, F), l.ff2_w2 = t2(mat, F, D);
        l.norm_out_w = t1(D), l.norm_out_b = t1(D);
        w.layers.push_back(l);
    }
    m.buf = ggml_backend_alloc_ctx_tensors(c, cpu);
    // A fixed seed gives identical weights for a given type and depth on every run.
    std::mt19937 rng(1);
    for (ggml_tensor* t = ggml_get_first_tensor(c); t != nullptr; t = ggml_get_next_tensor(c, t)) {
        // Every 1-D tensor of length d_model gets values near 1 (0.95..1.05): norm weights and
        // biases, bn_scale/bn_shift, pre_out_b. Everything else gets ±0.03. For example,
        // norm_ff1_b has ne {1024,1,1} and takes offset 1. pos_bias_u has ne {128,8} and the
        // front-end biases have length 256, so they take offset 0.
        const bool norm = t->ne[1] == 1 && t->ne[2] == 1 && t->ne[0] == D;
        fill(t, rng, norm ? 0.05f : 0.03f, norm ? 1.0f : 0.0f);
    }
}

// One encoder pass over `sec` seconds on `threads` threads; false when the
// graph cannot be built.
bool time_encoder(const Model& m, ggml_backend_t cpu, double sec, int threads, double* seconds,
                  double* frames) {
    // Mel frames at 100 per second: 30 s gives 3000 and 300 s gives 30000.
    const int T_mel = static_cast<int>(sec * 100);
    ggml_init_params p{};
    // Holds graph node metadata only; the intermediate tensors' data comes from the graph
    // allocator below.
    p.mem_size = 64u << 20;
    p.no_alloc = true;
    ggml_context* ctx = ggml_init(p);
    talvo::parakeet::EncoderGraph g = talvo::parakeet::build_encoder_graph(
        ctx, m.w, m.hp, T_mel, talvo::flash_kv_type_for(0), "CPU", nullptr, 1, 0);
    // The graph context is freed on this path too, so a failed build leaks nothing.
    if (g.graph == nullptr) {
        ggml_free(ctx);
        return false;
    }
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ggml_gallocr_alloc_graph(galloc, g.graph);
    // The mel values are all 0.1, since the cost of the dense products does not depend on the
    // input.
    std::vector<float> mel(static_cast<size_t>(T_mel) * m.hp.num_mels, 0.1f);
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    std::vector<float> table, inv;
    talvo::parakeet::fill_attention_inputs(m.hp, g, table, inv);
    // The thread count is set before the warm-up, so the warm-up and the timed runs use the same
    // count.
    ggml_backend_cpu_set_n_threads(cpu, threads);
    // One warm-up, then the best of three: page faults and a neighbour's
    // burst are not the encoder's cost.
    ggml_backend_graph_compute(cpu, g.graph);
    double best = 0;
    for (int rep = 0; rep < 3; ++rep) {
        const double t0 = talvo::bench::now_s();
        ggml_backend_graph_compute(cpu, g.graph);
        const double dt = talvo::bench::now_s() - t0;
        // Rep 0 seeds `best`; each later rep only lowers it.
        if (rep == 0 || dt < best) best = dt;
    }
    *seconds = best;
    *frames = static_cast<double>(g.out->ne[1]);
    ggml_gallocr_free(galloc);
    ggml_free(ctx);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    talvo::bench::Options opt;
    if (!talvo::bench::take_options(argc, argv, opt)) return 2;
    bool quick = false;
    std::vector<int> thread_counts = {1, 2, 4, 8};
    double only_seconds = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            // atoi yields 0 for a non-number, which the range check rejects. A flag given last
            // with no value falls through to "unknown argument".
            const int n = std::atoi(argv[++i]);
            if (n < 1 || n > 64) {
                std::fprintf(stderr, "--threads: expected 1..64\n");
                return 2;
            }
            thread_counts = {n};
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            only_seconds = std::atof(argv[++i]);
            // The negated comparison also rejects NaN from a malformed value.
            if (!(only_seconds >= 1 && only_seconds <= 3600)) {
                std::fprintf(stderr, "--seconds: expected 1..3600\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
            return 2;
        }
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // --seconds overrides --quick's length, but --quick still selects 4 layers below.
    const std::vector<double> seconds = only_seconds > 0 ? std::vector<double>{only_seconds}
                                        : quick          ? std::vector<double>{30}
                                                         : std::vector<double>{30, 300};
    const int n_layers = quick ? 4 : 24;
    talvo::bench::PhasePlan plan;
    plan.ceiling_threads = thread_counts;
    // The shape of a feed-forward product over 30 s of audio.
    plan.gemm = {static_cast<int>(talvo::bench::parakeet_encoder_frames(30)), 4096, 1024};
    plan.gemv = {4096, 1024};
    bool ok = true;
    // Each weight type gets its own Model, destroyed at the end of the iteration. The peak RSS is
    // reset first, so each type's figures cover only its own buffer and graphs.
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        talvo::bench::reset_peak_rss();
        Model m;
        make_model(m, cpu, type, n_layers);
        talvo::bench::print_note(std::string("model: ") + ggml_type_name(type) + " weights, " +
                                 std::to_string(n_layers) + " layers");
        ok = talvo::bench::run_phases(opt, plan, [&](talvo::bench::Phase& phase) {
            for (double sec : seconds) {
                for (int threads : thread_counts) {
                    double dt = 0, T = 0;
                    // A graph that cannot be built ends the phase with false. This sets `ok` false
                    // and stops before the next weight type.
                    if (!time_encoder(m, cpu, sec, threads, &dt, &T)) return false;
                    char label[96];
                    std::snprintf(label, sizeof label, "encoder %s %.0f s, %d thread%s",
                                  ggml_type_name(type), sec, threads, threads == 1 ? "" : "s");
                    phase.figure(std::string(label) + " compute", dt, "s");
                    phase.figure(std::string(label) + " real-time factor", dt / sec, "");
                    // Frames and keys are both T, because in this full-context pass every encoder
                    // frame attends to all T frames.
                    const double flops = talvo::bench::parakeet_layer_flops(
                        m.hp.d_model, m.hp.d_ff, m.hp.conv_kernel, m.hp.n_layers, T, T);
                    phase.gflops(label, flops, dt, threads);
                }
            }
            return true;
        });
        // Reported after the phases, with the size of this type's weight buffer.
        talvo::bench::report_memory(static_cast<int64_t>(ggml_backend_buffer_get_size(m.buf)));
        if (!ok) break;
    }
    // Every Model has already been destroyed by this point, so no buffer outlives the backend.
    ggml_backend_free(cpu);
    return ok ? 0 : 1;
}
