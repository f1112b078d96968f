// parakeet encoder real-time factor: a random-weight FastConformer with the
// dimensions of a 0.6-billion-parameter model (24 layers, d_model 1024,
// 8 heads, d_ff 4096, 128 mels, 8x subsampling) on 30 s and 5 min of audio,
// 1/2/8 threads, F32 and F16 weights. The achieved GFLOP/s of the layer
// products is reported beside a plain cblas_sgemm of the same sizes, the
// practical ceiling on this machine.
//
//   talvo_parakeet_encoder_bench [--quick]   (--quick: 30 s only, 4 layers)
#include <cblas.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/inputs.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

extern "C" void openblas_set_num_threads(int num_threads);

namespace {

using talvo::parakeet::Hparams;
using talvo::parakeet::LayerTensors;
using talvo::parakeet::Weights;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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
    std::mt19937 rng(1);
    for (ggml_tensor* t = ggml_get_first_tensor(c); t != nullptr; t = ggml_get_next_tensor(c, t)) {
        const bool norm = t->ne[1] == 1 && t->ne[2] == 1 && t->ne[0] == D;
        fill(t, rng, norm ? 0.05f : 0.03f, norm ? 1.0f : 0.0f);
    }
}

// Multiply-adds x2 of the layer products per encoder frame (T frames).
double layer_flops(const Hparams& hp, double T) {
    const double D = hp.d_model, F = hp.d_ff, K = hp.conv_kernel;
    const double per_frame = 8 * D * F + 18 * D * D + 8 * T * D + 2 * K * D;
    return per_frame * T * hp.n_layers;
}

double sgemm_gflops(int threads, int m, int n, int k) {
    openblas_set_num_threads(threads);
    std::vector<float> a(static_cast<size_t>(m) * k, 0.01f), b(static_cast<size_t>(k) * n, 0.02f),
        cc(static_cast<size_t>(m) * n);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a.data(), k, b.data(), n,
                0.0f, cc.data(), n);
    const double t0 = now_s();
    int reps = 0;
    do {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a.data(), k, b.data(),
                    n, 0.0f, cc.data(), n);
        ++reps;
    } while (now_s() - t0 < 1.0);
    return 2.0 * m * n * k * reps / (now_s() - t0) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    const std::vector<double> seconds =
        quick ? std::vector<double>{30} : std::vector<double>{30, 300};
    const int n_layers = quick ? 4 : 24;
    std::printf("%-4s %7s %7s %9s %8s %9s %11s\n", "type", "audio_s", "threads", "compute_s", "rtf",
                "gflop/s", "sgemm_gf/s");
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        Model m;
        make_model(m, cpu, type, n_layers);
        for (double sec : seconds) {
            const int T_mel = static_cast<int>(sec * 100);
            for (int threads : {1, 2, 8}) {
                ggml_init_params p{};
                p.mem_size = 64u << 20;
                p.no_alloc = true;
                ggml_context* ctx = ggml_init(p);
                talvo::parakeet::EncoderGraph g = talvo::parakeet::build_encoder_graph(
                    ctx, m.w, m.hp, T_mel, talvo::parakeet::flash_kv_type_for(0), "CPU", nullptr, 1,
                    0);
                if (g.graph == nullptr) return 1;
                ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
                ggml_gallocr_alloc_graph(galloc, g.graph);
                std::vector<float> mel(static_cast<size_t>(T_mel) * m.hp.num_mels, 0.1f);
                ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
                std::vector<float> table, inv;
                talvo::parakeet::fill_attention_inputs(m.hp, g, table, inv);
                ggml_backend_cpu_set_n_threads(cpu, threads);
                const double t0 = now_s();
                ggml_backend_graph_compute(cpu, g.graph);
                const double dt = now_s() - t0;
                const double T = static_cast<double>(g.out->ne[1]);
                const double gf = layer_flops(m.hp, T) / dt / 1e9;
                const double ceiling =
                    sgemm_gflops(threads, static_cast<int>(T), m.hp.d_ff, m.hp.d_model);
                std::printf("%-4s %7.0f %7d %9.3f %8.4f %9.1f %11.1f\n", ggml_type_name(type), sec,
                            threads, dt, dt / sec, gf, ceiling);
                std::fflush(stdout);
                ggml_gallocr_free(galloc);
                ggml_free(ctx);
            }
        }
    }
    ggml_backend_free(cpu);
    return 0;
}
