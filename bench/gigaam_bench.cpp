// gigaam benchmarks on random-weight models of the real size (16 layers,
// d_model 768, 16 heads, d_ff 3072, conv and subsampling kernels 5, 64 mels,
// n_fft 400, hop 160; RNN-T head with predictor and joint 320 and 1,025
// classes, and a CTC head): talvo_run real-time factors on 10 s and 25 s of
// speech-like noise with the log-mel, encoder and decoder shares at 1, 4 and
// 8 threads; a batch of 8 x 10 s through run_batch beside 8 single runs; the
// host transducer decoder's cost per second of audio; the encoder's GFLOP/s
// against the sgemm ceiling; peak memory against the weight bytes.
//
//   talvo_gigaam_bench [--quick] [--busy N | --busy-only N]
//   talvo_gigaam_bench --frontend [--quick]   (lines for
//       scripts/bench_gigaam_frontend_vs_torch.py)
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/gigaam/log_mel.h"
#include "arch/gigaam/model.h"
#include "common/bench_kit.h"
#include "ggml-cpu.h"
#include "support/tiny_gigaam.h"
#include "talvo.h"

namespace {

namespace bench = talvo::bench;
using talvo::gigaam::GigaamModel;

// These are the real model's dimensions; only the layer count shrinks under --quick.
constexpr int kLayers = 16, kD = 768, kHeads = 16, kFf = 3072, kKernel = 5, kMels = 64;

// The envelope swings between 0.2 and 1.0 at 3 Hz over a 220 Hz tone of amplitude 0.1, plus noise
// with sd 0.05 from the given seed.
std::vector<float> speech_like(double seconds, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    const size_t n = static_cast<size_t>(seconds * 16000);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t);
        v[i] = static_cast<float>(env * 0.1 * std::sin(2 * M_PI * 220.0 * t)) + noise(rng);
    }
    return v;
}

// Builds the test kit's description at full width. Only the head and the layer count vary between
// calls, and the vocabulary is 1024 tokens, each a fixed prefix followed by its index.
talvo::test::TinyGigaam description(const std::string& head, int layers) {
    talvo::test::TinyGigaam m;
    m.head = head;
    m.n_layers = layers;
    m.d_model = kD;
    m.n_heads = kHeads;
    m.d_ff = kFf;
    m.conv_kernel = kKernel;
    m.subs_kernel = kKernel;
    m.num_mels = kMels;
    m.pred_hidden = 320;
    m.joint_hidden = 320;
    m.matrix_type = GGML_TYPE_F16;
    m.conv_type = GGML_TYPE_F16;
    m.tokens.clear();
    for (int i = 0; i < 1024; ++i) m.tokens.push_back("\xE2\x96\x81t" + std::to_string(i));
    return m;
}

// Keys from the test kit's writer, tensor specs of layer 0 repeated for every
// layer; the kit's writer streams the random values.
bool write_model(const std::string& head, int layers, const std::string& path, int64_t* bytes) {
    talvo::test::TinyGigaam keys = description(head, layers);
    // Clearing the tensor list makes the kit write a file that holds only the keys, which
    // copy_keys then reads back.
    keys.edit_tensors = [](std::vector<talvo::test::TinyTensor>& list) { list.clear(); };
    const std::string key_path = path + ".keys";
    keys.write(key_path);
    bench::RandomGguf g;
    std::string error;
    if (!g.copy_keys(key_path, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    // The keys file is removed only after a successful copy; on failure it stays in the temp
    // folder, which is removed with its contents.
    std::remove(key_path.c_str());
    // A one-layer description gives the tensor list once; its layer-0 entries are then repeated
    // for every layer.
    const std::vector<talvo::test::TinyTensor> one = description(head, 1).tensors();
    auto spec = [](const talvo::test::TinyTensor& t, const std::string& name) {
        bench::TensorSpec s;
        s.name = name;
        s.type = t.type;
        s.shape = t.shape;
        // Norm weights get offset 1, giving values in [0.97, 1.03]; the mel filterbank lands in
        // [0, 0.02] and the window in [0, 1].
        const bool norm = name.find("norm") != std::string::npos ||
                          name.find("conv.ln.weight") != std::string::npos;
        if (norm && name.find(".weight") != std::string::npos) s.offset = 1.0f;
        if (name == "frontend.mel_filterbank") s.offset = s.scale = 0.01f;
        if (name == "frontend.window") s.offset = s.scale = 0.5f;
        return s;
    };
    for (const auto& t : one) {
        // rfind(..., 0) == 0 is a prefix test, and substr(13) drops the 13-character prefix
        // "enc.blocks.0." before the layer index is put back.
        if (t.name.rfind("enc.blocks.0.", 0) == 0) {
            for (int il = 0; il < layers; ++il) {
                g.tensors.push_back(
                    spec(t, "enc.blocks." + std::to_string(il) + "." + t.name.substr(13)));
            }
        } else {
            g.tensors.push_back(spec(t, t.name));
        }
    }
    *bytes = g.weight_bytes();
    // Seed 7 makes each head's file the same on every run.
    if (!g.write(path, 7, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    return true;
}

// Encoder floating-point operations for T mel frames through `layers` layers.
double encoder_flops(int64_t T, int layers) {
    // Integer division models two stride-2 steps: T = 1000 frames gives T1 = 500 and Tp = 250.
    const double T1 = static_cast<double>((T - 1) / 2 + 1),
                 Tp = static_cast<double>((T - 1) / 4 + 1);
    const double D = kD, F = kFf, K = kKernel;
    // The two subsampling convolutions: the first maps mel bins to D over T1 frames, the second
    // maps D to D over Tp frames.
    double f = 2.0 * K * kMels * D * T1 + 2.0 * K * D * D * Tp;
    // These are per-frame terms of one layer: two feed-forward pairs of D x F matmuls, four D x D
    // projections, two terms that grow with Tp (so attention scales as Tp squared overall), a D to
    // 2D and a D to D product, and a depthwise kernel of K per channel.
    const double per_layer = 2 * (2 * 2.0 * D * F) + 4 * 2.0 * D * D + 2 * 2.0 * Tp * D +
                             2.0 * D * 2 * D + 2.0 * D * D + 2.0 * K * D;
    f += layers * per_layer * Tp;
    return f;
}

struct Loaded {
    talvo_model* model = nullptr;
    ~Loaded() { talvo_model_free(model); }
};

// Casts the opaque model to GigaamModel to reach its backends and sets the thread count on the CPU
// ones only. It is called before each session opens, because the same model serves every thread
// count.
void set_cpu_threads(talvo_model* model, int threads) {
    for (ggml_backend_t b : static_cast<GigaamModel*>(model)->backends.backends) {
        if (ggml_backend_is_cpu(b)) ggml_backend_cpu_set_n_threads(b, threads);
    }
}

int frontend_mode(bool quick) {
    talvo::gigaam::LogMelConfig c;
    c.n_fft = c.win_length = 400;
    c.hop_length = 160;
    c.n_mels = kMels;
    c.n_bins = 201;
    for (int i = 0; i < 400; ++i)
        c.window.push_back(static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / 400)));
    c.filterbank.assign(static_cast<size_t>(c.n_bins * kMels), 0.01f);
    for (double seconds : quick ? std::vector<double>{10} : std::vector<double>{10, 25}) {
        const std::vector<float> x = speech_like(seconds, 3);
        for (int threads : quick ? std::vector<int>{1} : std::vector<int>{1, 4, 8}) {
            double best = 1e30;
            std::vector<float> out;
            int32_t frames = 0;
            // Keeps the best of 5 calls.
            for (int r = 0; r < 5; ++r) {
                const double t0 = bench::now_s();
                talvo::gigaam::log_mel(c, x.data(), static_cast<int32_t>(x.size()), out, frames,
                                       threads);
                best = std::min(best, bench::now_s() - t0);
            }
            std::printf("gigaam_mel audio_s=%.0f threads=%d wall_ms=%.3f rtf=%.6f\n", seconds,
                        threads, best * 1000.0, best / seconds);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options opt;
    if (!bench::take_options(argc, argv, opt)) return 2;
    bool quick = false, frontend = false;
    // Unlike frontend_bench, flags are matched anywhere among the remaining arguments.
    for (int i = 1; i < argc; ++i) {
        quick = quick || std::strcmp(argv[i], "--quick") == 0;
        frontend = frontend || std::strcmp(argv[i], "--frontend") == 0;
    }
    if (frontend) return frontend_mode(quick);

    // --quick shrinks the run to 2 layers, 10 s of audio only, 4 threads and a batch of 2.
    const int layers = quick ? 2 : kLayers;
    const std::vector<double> lengths =
        quick ? std::vector<double>{10} : std::vector<double>{10, 25};
    const std::vector<int> thread_counts = quick ? std::vector<int>{4} : std::vector<int>{1, 4, 8};
    const int batch_n = quick ? 2 : 8;

    bench::TempFolder dir("talvo_gigaam_bench_");
    Loaded rnnt, ctc;
    int64_t weight_bytes = 0;
    // Each head's file is written, loaded with default parameters, then deleted, so only the
    // loaded model remains; weight_bytes keeps the larger of the two sizes.
    for (auto [head, slot] : {std::pair<const char*, Loaded*>{"rnnt", &rnnt}, {"ctc", &ctc}}) {
        const std::string path = (dir.path / (std::string(head) + ".gguf")).string();
        int64_t bytes = 0;
        if (!write_model(head, layers, path, &bytes)) return 1;
        weight_bytes = std::max(weight_bytes, bytes);
        if (talvo_model_load_file(path.c_str(), nullptr, &slot->model) != TALVO_STATUS_OK) {
            std::fprintf(stderr, "%s model load failed\n", head);
            return 1;
        }
        std::filesystem::remove(path);
    }
    bench::print_note("gigaam " + std::to_string(layers) +
                      " layers, d_model 768, 16 heads, d_ff 3072, F16 weights");
    // The peak is reset after writing and loading, so the writer's memory drops out while the
    // loaded models stay resident.
    bench::reset_peak_rss();

    std::vector<std::vector<float>> audio;
    for (double s : lengths) audio.push_back(speech_like(s, 11));
    std::vector<std::vector<float>> batch;
    // Batch items use seeds 100 and up, distinct from the seed 11 of the timed lengths.
    for (int i = 0; i < batch_n; ++i)
        batch.push_back(speech_like(10, 100 + static_cast<uint32_t>(i)));

    const bool ok = bench::run_phases(opt, thread_counts, [&](bench::Phase& p) {
        for (auto [head, l] : {std::pair<const char*, Loaded*>{"rnnt", &rnnt}, {"ctc", &ctc}}) {
            for (int threads : thread_counts) {
                set_cpu_threads(l->model, threads);
                talvo_session_params sp;
                talvo_session_params_init(&sp);
                sp.n_threads = threads;
                talvo_session* s = nullptr;
                if (talvo_session_init(l->model, &sp, &s) != TALVO_STATUS_OK) return false;
                for (size_t i = 0; i < lengths.size(); ++i) {
                    const std::vector<float>& x = audio[i];
                    const double t0 = bench::now_s();
                    if (talvo_run(s, x.data(), static_cast<int>(x.size()), nullptr) !=
                        TALVO_STATUS_OK) {
                        talvo_session_free(s);
                        return false;
                    }
                    const double wall = bench::now_s() - t0;
                    talvo_timings t;
                    talvo_timings_init(&t);
                    talvo_get_timings(s, &t);
                    char what[128];
                    std::snprintf(what, sizeof what, "%s %.0f s, %d threads", head, lengths[i],
                                  threads);
                    const std::string w = what;
                    p.figure("real-time factor " + w, wall / lengths[i], "x");
                    // Each share is stage time over wall, in percent: 50 ms of log-mel in a 2 s
                    // run gives 2.5 %.
                    p.figure("log-mel share " + w, 100.0 * t.mel_ms / (wall * 1000.0), "%");
                    p.figure("encoder share " + w, 100.0 * t.encode_ms / (wall * 1000.0), "%");
                    p.figure("decoder share " + w, 100.0 * t.decode_ms / (wall * 1000.0), "%");
                    if (std::strcmp(head, "rnnt") == 0) {
                        p.figure("host RNN-T decode per audio second " + w,
                                 t.decode_ms / lengths[i], "ms");
                    }
                    // Counts mel frames without padding: 10 s = 160000 samples gives (159600 /
                    // 160) + 1 = 998 frames.
                    const int64_t mel_frames = (static_cast<int64_t>(x.size()) - 400) / 160 + 1;
                    // GFLOP/s is taken over the encoder's own time, not the whole run.
                    p.gflops("encoder " + w, encoder_flops(mel_frames, layers),
                             t.encode_ms / 1000.0, threads);
                }
                talvo_session_free(s);
            }
        }
        // A batch through run_batch beside single runs, at the largest thread count.
        const int threads = thread_counts.back();
        set_cpu_threads(rnnt.model, threads);
        talvo_session_params sp;
        talvo_session_params_init(&sp);
        sp.n_threads = threads;
        talvo_session* s = nullptr;
        if (talvo_session_init(rnnt.model, &sp, &s) != TALVO_STATUS_OK) return false;
        std::vector<const float*> ptrs;
        std::vector<int> counts;
        for (const auto& x : batch) {
            ptrs.push_back(x.data());
            counts.push_back(static_cast<int>(x.size()));
        }
        double t0 = bench::now_s();
        const talvo_status st = talvo::find_arch_ops("gigaam")->run_batch(
            s, ptrs.data(), counts.data(), batch_n, nullptr);
        // end_run is called before the clock stops, so its cost counts in the batch time.
        talvo::end_run(s);
        const double batch_s = bench::now_s() - t0;
        t0 = bench::now_s();
        // The single runs come after the batch on the same session, and their statuses are not
        // checked.
        for (const auto& x : batch) talvo_run(s, x.data(), static_cast<int>(x.size()), nullptr);
        const double single_s = bench::now_s() - t0;
        talvo_session_free(s);
        // The batch status is checked only after the session is freed, so a failure does not leave
        // the session open.
        if (st != TALVO_STATUS_OK) return false;
        const std::string w =
            "rnnt " + std::to_string(batch_n) + " x 10 s, " + std::to_string(threads) + " threads";
        p.figure("batch wall " + w, batch_s, "s");
        p.figure("single runs wall " + w, single_s, "s");
        // Above 1 means the batch finished faster than the same items run one by one.
        p.ratio("single runs / batch " + w, single_s / batch_s);
        return true;
    });
    // The ratio uses the larger of the two models' weight sizes.
    bench::report_memory(weight_bytes);
    return ok ? 0 : 1;
}
