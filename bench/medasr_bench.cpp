// medasr benchmarks on a random-weight model of realistic size (17 conformer
// layers, hidden 512, 8 heads, intermediate 2048, depthwise kernel 31, 128
// mels, sub_channels 512, a 512-class CTC vocabulary, max_pos_emb 4096, F16
// matrices): talvo_run real-time factors on 10 s and 60 s of speech-like noise
// with the feature, encoder and decode shares at 1, 4 and 8 threads, flash
// attention on and off; a batch of 8 x 10 s through run_batch beside 8 single
// runs; the encoder's GFLOP/s against the sgemm ceiling; peak memory against
// the weight bytes; the load time with the batch-norm folding.
//
//   talvo_medasr_bench [--quick] [--busy N | --busy-only N]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "arch/medasr/model.h"
#include "common/bench_kit.h"
#include "common/run_timing.h"
#include "ggml-cpu.h"
#include "support/tiny_medasr.h"
#include "talvo.h"

namespace {

namespace bench = talvo::bench;
using talvo::medasr::MedAsrModel;

constexpr int kLayers = 17, kD = 512, kHeads = 8, kFf = 2048, kKernel = 31, kMels = 128,
              kSubChannels = 512, kVocab = 512, kSubKernel = 3;

// Builds 16 kHz samples of a 220 Hz tone under a 3 Hz envelope, plus Gaussian noise with standard
// deviation 0.05. The envelope runs from 0.2 to 1.0, so the tone's amplitude runs from 0.02 to
// 0.1. A fixed seed gives identical audio on every run, and 10 s gives 160000 samples.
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

// Fills in the sizes from the constants, so encoder_flops counts the same network that is written.
talvo::test::TinyMedasr description(int layers) {
    talvo::test::TinyMedasr m;
    m.n_layers = layers;
    m.hidden = kD;
    m.n_heads = kHeads;
    m.intermediate = kFf;
    m.conv_kernel = kKernel;
    m.sub_kernel = kSubKernel;
    m.sub_channels = kSubChannels;
    m.num_mels = kMels;
    m.max_pos_emb = 4096;
    m.matrix_type = GGML_TYPE_F16;
    m.conv_type = GGML_TYPE_F16;
    // Makes the token list exactly four entries long, then appends pieces 4 to 511, for kVocab
    // classes in all.
    m.tokens.resize(4);
    for (int i = 4; i < kVocab; ++i) m.tokens.push_back("\xE2\x96\x81t" + std::to_string(i));
    return m;
}

// Keys from the test kit's writer, tensor specs of layer 0 repeated for every
// layer; the bench kit's writer streams the random values.
bool write_model(int layers, const std::string& path, int64_t* bytes) {
    talvo::test::TinyMedasr keys = description(layers);
    // Clearing the tensor list leaves only the metadata keys in the temporary file, which
    // copy_keys reads back.
    keys.edit_tensors = [](std::vector<talvo::test::TinyTensor>& list) { list.clear(); };
    const std::string key_path = path + ".keys";
    keys.write(key_path);
    bench::RandomGguf g;
    std::string error;
    if (!g.copy_keys(key_path, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    std::remove(key_path.c_str());
    // This one-layer model only supplies names, types and shapes, so zero filling skips its value
    // generation.
    talvo::test::TinyMedasr small = description(1);
    small.fill = [](const std::string&, const std::vector<int64_t>&, std::vector<float>& v) {
        v.assign(v.size(), 0.0f);  // only the specs are used
    };
    auto spec = [](const talvo::test::TinyTensor& t, const std::string& name) {
        bench::TensorSpec s;
        s.name = name;
        s.type = t.type;
        s.shape = t.shape;
        // Norm weights, batch-norm weights and running variances are centred on 1 rather than 0,
        // and running variances get a narrower 0.2 spread, keeping them positive for the
        // batch-norm folding at load.
        const bool unit = name.find("norm") != std::string::npos ||
                          name.find("conv_bn.weight") != std::string::npos ||
                          name.find("conv_bn.running_var") != std::string::npos;
        if (unit) s.offset = 1.0f;
        if (name.find("running_var") != std::string::npos) s.scale = 0.2f;
        // An offset equal to the scale keeps the filterbank and window non-negative around their
        // offset.
        if (name == "frontend.mel_filterbank") s.offset = s.scale = 0.01f;
        if (name == "frontend.window") s.offset = s.scale = 0.5f;
        return s;
    };
    for (const auto& t : small.tensors()) {
        // "enc.blocks.0." is 13 characters, so substr(13) keeps the tensor's tail. Each layer-0
        // spec is repeated once per layer, which builds the full stack without ever describing all
        // layers in memory.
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
    // Seed 7 fixes the random weight values.
    if (!g.write(path, 7, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    return true;
}

// Encoder floating-point operations for T mel frames through `layers` layers.
double encoder_flops(int64_t T, int layers) {
    // Two stride-2 convolutions with kernel 3 and no padding shrink time, for example T = 998
    // gives T1 = 498 and T2 = 248. Every matrix product counts 2 flops per multiply-add.
    const int64_t T1 = (T - kSubKernel) / 2 + 1, T2 = (T1 - kSubKernel) / 2 + 1;
    const double D = kD, F = kFf, K = kKernel, t2 = static_cast<double>(T2);
    double f = 2.0 * kMels * D * static_cast<double>(T) +
               2.0 * kSubKernel * D * D * static_cast<double>(T1) +
               2.0 * kSubKernel * D * kSubChannels * t2 + 2.0 * kSubChannels * D * t2;
    // Per encoder frame: two feed-forwards of two D-by-F products each, four D-by-D attention
    // projections, scores and weighted sum over T2 frames, pointwise convolutions to 2D and back
    // to D, and the depthwise kernel.
    const double per_frame = 2 * (2 * 2.0 * D * F) + 4 * 2.0 * D * D + 2 * 2.0 * t2 * D +
                             2.0 * D * 2 * D + 2.0 * D * D + 2.0 * K * D;
    // The last term is the CTC projection to kVocab classes.
    f += layers * per_frame * t2 + 2.0 * D * kVocab * t2;
    return f;
}

void set_cpu_threads(talvo_model* model, int threads) {
    // The cast holds only because this model file is medasr. Each CPU backend gets the count;
    // sessions take their own n_threads separately.
    for (ggml_backend_t b : static_cast<MedAsrModel*>(model)->backends.backends) {
        if (ggml_backend_is_cpu(b)) ggml_backend_cpu_set_n_threads(b, threads);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options opt;
    if (!bench::take_options(argc, argv, opt)) return 2;
    bool quick = false;
    // Unlike take_options, --quick is accepted at any position.
    for (int i = 1; i < argc; ++i) quick = quick || std::strcmp(argv[i], "--quick") == 0;

    // Quick mode runs 2 layers, 10 s only, 4 threads and a batch of 2.
    const int layers = quick ? 2 : kLayers;
    const std::vector<double> lengths =
        quick ? std::vector<double>{10} : std::vector<double>{10, 60};
    const std::vector<int> thread_counts = quick ? std::vector<int>{4} : std::vector<int>{1, 4, 8};
    const int batch_n = quick ? 2 : 8;

    bench::TempFolder dir("talvo_medasr_bench_");
    const std::string path = (dir.path / "medasr.gguf").string();
    int64_t weight_bytes = 0;
    if (!write_model(layers, path, &weight_bytes)) return 1;
    talvo_model* model = nullptr;
    // The timer covers the file load, including the batch-norm folding.
    const double t_load = bench::now_s();
    if (talvo_model_load_file(path.c_str(), nullptr, &model) != TALVO_STATUS_OK) {
        std::fprintf(stderr, "medasr model load failed\n");
        return 1;
    }
    bench::print_note("medasr " + std::to_string(layers) +
                      " layers, hidden 512, 8 heads, intermediate 2048, kernel 31, 128 mels, "
                      "512 classes, F16 weights");
    bench::print_figure("load with batch-norm folding", bench::now_s() - t_load, "s");
    std::filesystem::remove(path);
    // Peak resident memory restarts here, after the model file was written and loaded.
    bench::reset_peak_rss();

    std::vector<std::vector<float>> audio;
    for (double s : lengths) audio.push_back(speech_like(s, 11));
    std::vector<std::vector<float>> batch;
    // Seeds 100 and up give each batch item audio distinct from the single runs' seed 11.
    for (int i = 0; i < batch_n; ++i)
        batch.push_back(speech_like(10, 100 + static_cast<uint32_t>(i)));

    const bool ok = bench::run_phases(opt, thread_counts, [&](bench::Phase& p) {
        for (const char* flash : {"on", "off"}) {
            if (std::strcmp(flash, "off") == 0) {
                // The variable is set before each session is created, so every session in the loop
                // sees the current flash choice.
                setenv("TALVO_NO_FLASH", "1", 1);
            } else {
                unsetenv("TALVO_NO_FLASH");
            }
            for (int threads : thread_counts) {
                set_cpu_threads(model, threads);
                talvo_session_params sp;
                talvo_session_params_init(&sp);
                sp.n_threads = threads;
                talvo_session* s = nullptr;
                // Returning false ends this phase and makes the whole bench fail.
                if (talvo_session_init(model, &sp, &s) != TALVO_STATUS_OK) return false;
                for (size_t i = 0; i < lengths.size(); ++i) {
                    bench::RunTime rt;
                    if (!bench::run_once(s, audio[i], nullptr, &rt)) {
                        talvo_session_free(s);
                        return false;
                    }
                    char what[128];
                    std::snprintf(what, sizeof what, "%.0f s, %d threads, flash %s", lengths[i],
                                  threads, flash);
                    const std::string w = what;
                    // The feature, encoder and decode shares are percentages of the wall time, not
                    // of their own sum.
                    const double wall_ms = rt.wall_s * 1000.0;
                    p.figure("real-time factor " + w, rt.wall_s / lengths[i], "x");
                    p.figure("feature share " + w, 100.0 * rt.t.mel_ms / wall_ms, "%");
                    p.figure("encoder share " + w, 100.0 * rt.t.encode_ms / wall_ms, "%");
                    p.figure("decode share " + w, 100.0 * rt.t.decode_ms / wall_ms, "%");
                    // Uses a 400-sample window with a 160-sample hop, so 160000 samples give
                    // (160000 − 400) / 160 + 1 = 998 frames.
                    const int64_t mel_frames =
                        (static_cast<int64_t>(audio[i].size()) - 400) / 160 + 1;
                    p.gflops("encoder " + w, encoder_flops(mel_frames, layers),
                             rt.t.encode_ms / 1000.0, threads);
                }
                talvo_session_free(s);
            }
        }
        // The batch comparison runs with flash on and at the largest thread count.
        unsetenv("TALVO_NO_FLASH");
        const int threads = thread_counts.back();
        set_cpu_threads(model, threads);
        talvo_session_params sp;
        talvo_session_params_init(&sp);
        sp.n_threads = threads;
        talvo_session* s = nullptr;
        if (talvo_session_init(model, &sp, &s) != TALVO_STATUS_OK) return false;
        const bool batch_ok =
            bench::batch_against_singles(p, "medasr", s, batch, 10.0, "10 s", nullptr);
        talvo_session_free(s);
        return batch_ok;
    });
    bench::report_memory(weight_bytes);
    talvo_model_free(model);
    return ok ? 0 : 1;
}
