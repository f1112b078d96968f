// silero_vad speed: speech probabilities per second for one stream on one
// thread, through the C API, on a raw 16-bit 16 kHz signal.
//   talvo_silero_bench <model.gguf|.bin> <signal.s16> [repeats] [goldens.txt]
//                      [--busy N | --busy-only N]
// Prints windows/s for whole-signal feeds and for one-window feeds (the live
// case) with the matrix products' GFLOP/s against the one-thread ceilings,
// and with goldens the largest probability difference from them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "arch/silero_vad/silero_vad.h"
#include "common/bench_kit.h"
#include "talvo.h"

namespace {

// Reads the whole file as little-endian 16-bit samples and scales each by 1/32768, so the samples
// lie in [-1, 1). An odd trailing byte is dropped by the halving. A file that cannot be opened
// yields an empty signal.
std::vector<float> read_signal(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> x(bytes.size() / 2);
    for (size_t i = 0; i < x.size(); ++i) {
        const auto lo = static_cast<unsigned char>(bytes[2 * i]);
        const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
        // The high byte is shifted into bits 8 to 15 and the result is cast to int16_t to recover
        // the sign. For example, the bytes 0x00, 0x80 give 0x8000, which is -32768, which becomes
        // -1.0.
        x[i] = static_cast<float>(static_cast<int16_t>(lo | hi << 8)) / 32768.0f;
    }
    return x;
}

// Reads one probability per line, skipping empty lines and lines that start with '#'. std::stof
// throws on a line that is not a number. A missing file gives an empty list.
std::vector<float> read_goldens(const char* path) {
    std::ifstream in(path);
    std::vector<float> out;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') out.push_back(std::stof(line));
    }
    return out;
}

// Feeds the signal in pieces of `piece` samples; returns every probability.
bool run_stream(talvo_vad_session* vad, const std::vector<float>& x, size_t piece,
                std::vector<float>* probs) {
    // The reset makes every pass start from the same stream state, so repeated timing passes do
    // identical work.
    talvo_vad_stream_reset(vad);
    for (size_t at = 0; at < x.size(); at += piece) {
        // The last piece may be short. For example, 1300 samples fed 512 at a time go in as 512,
        // 512 and 276.
        const size_t n = std::min(piece, x.size() - at);
        if (talvo_vad_stream_feed(vad, x.data() + at, static_cast<int>(n)) != TALVO_STATUS_OK) {
            return false;
        }
        // After each feed, the r.n_probs values that talvo_vad_probs points at are appended, so
        // the list grows in feed order.
        if (probs != nullptr) {
            talvo_vad_result r;
            talvo_vad_result_init(&r);
            talvo_vad_get_result(vad, &r);
            const float* p = talvo_vad_probs(vad);
            if (r.n_probs > 0) probs->insert(probs->end(), p, p + r.n_probs);
        }
    }
    return true;
}

// Counts only whole 512-sample windows, then divides windows times repeats by the elapsed seconds.
// It returns 0.0 if any feed fails, and main treats that as a failure.
double windows_per_second(talvo_vad_session* vad, const std::vector<float>& x, size_t piece,
                          int repeats) {
    run_stream(vad, x, piece, nullptr);  // warm-up: builds the graph
    const double t0 = talvo::bench::now_s();
    for (int r = 0; r < repeats; ++r) {
        if (!run_stream(vad, x, piece, nullptr)) return 0.0;
    }
    const double s = talvo::bench::now_s() - t0;
    // For example, 160000 samples give 312 windows; 5 repeats in 0.5 s give 3120 windows/s.
    return static_cast<double>(x.size() / 512) * repeats / s;
}

// Floating-point operations of the matrix products per window, as the engine
// runs them: the STFT basis, the four convolutions as dense products, the
// LSTM input and recurrent products.
double flops_per_window(const talvo_model* model) {
    // The opaque handle is read as the silero Model, so this holds only when the loaded file is
    // that architecture.
    const auto& m = *static_cast<const talvo::silero_vad::Model*>(model);
    const auto& hp = m.hparams;
    // Each element of the STFT basis costs a multiply-add at every time step of the first stage.
    double f = 2.0 * static_cast<double>(ggml_nelements(m.derived.stft_basis_pad)) *
               static_cast<double>(hp.time_steps[0]);
    for (const ggml_tensor* d : m.derived.dense) f += 2.0 * static_cast<double>(ggml_nelements(d));
    f += 2.0 * static_cast<double>(ggml_nelements(m.weights.lstm_weight_ih));
    // weight_hh_t is a host vector, and its size counts the elements of the recurrent matrix.
    f += 2.0 * static_cast<double>(m.weight_hh_t.size());
    return f;
}

// The file's tensor bytes (GGUF), else its size (the legacy layout).
int64_t weight_bytes(const char* path) {
    // If the file cannot be read as GGUF, the whole file size is used instead. The result is -1 if
    // even the size cannot be read.
    const int64_t b = talvo::bench::gguf_weight_bytes(path);
    if (b >= 0) return b;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(size);
}

}  // namespace

int main(int argc, char** argv) {
    talvo::bench::Options opt;
    // The model and signal paths are required. Usage errors exit with 2 and load or run failures
    // exit with 1.
    if (!talvo::bench::take_options(argc, argv, opt) || argc < 3) {
        std::fprintf(stderr,
                     "usage: %s <model> <signal.s16> [repeats] [goldens.txt] "
                     "[--busy N | --busy-only N]\n",
                     argv[0]);
        return 2;
    }
    talvo_log_set(nullptr, nullptr);
    const char* model_path = argv[1];
    // A repeats value of zero, a negative one or a non-number all become 1. Without the argument,
    // repeats is 5.
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const std::string goldens_path = argc > 4 ? argv[4] : "";
    const std::vector<float> x = read_signal(argv[2]);

    talvo_model_load_params lp;
    talvo_model_load_params_init(&lp);
    lp.backend = TALVO_BACKEND_CPU;
    talvo_model* model = nullptr;
    talvo_status st = talvo_model_load_file(model_path, &lp, &model);
    if (st != TALVO_STATUS_OK) {
        std::fprintf(stderr, "load failed: %s\n", talvo_status_string(st));
        return 1;
    }
    talvo_vad_session_params sp;
    talvo_vad_session_params_init(&sp);
    // One thread matches the one-thread sgemv ceiling the ratio below is taken against.
    sp.n_threads = 1;
    talvo_vad_session* vad = nullptr;
    st = talvo_vad_session_init(model, &sp, &vad);
    if (st != TALVO_STATUS_OK) {
        std::fprintf(stderr, "session failed: %s\n", talvo_status_string(st));
        talvo_model_free(model);
        return 1;
    }

    talvo::bench::print_note("signal: " + std::to_string(x.size() / 512) + " windows");
    const double flops = flops_per_window(model);
    bool ok = talvo::bench::run_phases(opt, {1}, [&](talvo::bench::Phase& p) {
        // The signal is fed as one feed of the whole signal, then as 512-sample feeds, the live
        // case.
        for (const auto& [mode, piece] :
             {std::pair<const char*, size_t>{"whole signal per feed", x.size()},
              {"one window per feed", 512}}) {
            const double wps = windows_per_second(vad, x, piece, repeats);
            if (wps <= 0.0) return false;
            const std::string label = std::string("talvo (") + mode + ")";
            p.figure(label, wps, "windows/s");
            // Operations per second are passed as the work done in 1.0 s.
            p.gflops(label + " matrix products", flops * wps, 1.0, 1);
            const double gemv = p.sgemv_ceiling(1);
            // The ratio is printed only when a ceiling is known, which avoids dividing by zero.
            if (gemv > 0.0) {
                p.ratio(label + " matrix products / sgemv ceiling, 1 thread",
                        flops * wps / 1e9 / gemv);
            }
        }
        return true;
    });
    // The golden comparison runs only after the timing phases succeed, using one untimed
    // whole-signal pass.
    if (ok && !goldens_path.empty()) {
        const std::vector<float> goldens = read_goldens(goldens_path.c_str());
        std::vector<float> probs;
        run_stream(vad, x, x.size(), &probs);
        double worst = 0.0;
        // Only the common prefix is compared, so surplus probabilities or goldens are ignored. The
        // label still reports probs.size().
        for (size_t i = 0; i < std::min(probs.size(), goldens.size()); ++i) {
            worst = std::max(worst, std::fabs(double(probs[i]) - goldens[i]));
        }
        talvo::bench::print_figure(
            "max |p - golden| over " + std::to_string(probs.size()) + " windows", worst, "");
    }
    talvo::bench::report_memory(weight_bytes(model_path));
    // The session is freed before the model it was created from.
    talvo_vad_session_free(vad);
    talvo_model_free(model);
    return ok ? 0 : 1;
}
