// silero_vad speed: speech probabilities per second for one stream on one
// thread, through the C API, on a raw 16-bit 16 kHz signal.
//   talvo_silero_bench <model.gguf|.bin> <signal.s16> [repeats] [goldens.txt]
// Prints windows/s for whole-signal feeds and for one-window feeds (the live
// case), and with goldens the largest probability difference from them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "talvo.h"

namespace {

std::vector<float> read_signal(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> x(bytes.size() / 2);
    for (size_t i = 0; i < x.size(); ++i) {
        const auto lo = static_cast<unsigned char>(bytes[2 * i]);
        const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
        x[i] = static_cast<float>(static_cast<int16_t>(lo | hi << 8)) / 32768.0f;
    }
    return x;
}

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
    talvo_vad_stream_reset(vad);
    for (size_t at = 0; at < x.size(); at += piece) {
        const size_t n = std::min(piece, x.size() - at);
        if (talvo_vad_stream_feed(vad, x.data() + at, static_cast<int>(n)) != TALVO_STATUS_OK) {
            return false;
        }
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

double windows_per_second(talvo_vad_session* vad, const std::vector<float>& x, size_t piece,
                          int repeats) {
    run_stream(vad, x, piece, nullptr);  // warm-up: builds the graph
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < repeats; ++r) {
        if (!run_stream(vad, x, piece, nullptr)) return 0.0;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(x.size() / 512) * repeats / s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <model> <signal.s16> [repeats] [goldens.txt]\n", argv[0]);
        return 2;
    }
    talvo_log_set(nullptr, nullptr);
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const std::vector<float> x = read_signal(argv[2]);

    talvo_model_load_params lp;
    talvo_model_load_params_init(&lp);
    lp.backend = TALVO_BACKEND_CPU;
    talvo_model* model = nullptr;
    talvo_status st = talvo_model_load_file(argv[1], &lp, &model);
    if (st != TALVO_STATUS_OK) {
        std::fprintf(stderr, "load failed: %s\n", talvo_status_string(st));
        return 1;
    }
    talvo_vad_session_params sp;
    talvo_vad_session_params_init(&sp);
    sp.n_threads = 1;
    talvo_vad_session* vad = nullptr;
    st = talvo_vad_session_init(model, &sp, &vad);
    if (st != TALVO_STATUS_OK) {
        std::fprintf(stderr, "session failed: %s\n", talvo_status_string(st));
        talvo_model_free(model);
        return 1;
    }

    std::printf("signal: %zu windows\n", x.size() / 512);
    std::printf("talvo windows/s (whole signal per feed): %.1f\n",
                windows_per_second(vad, x, x.size(), repeats));
    std::printf("talvo windows/s (one window per feed): %.1f\n",
                windows_per_second(vad, x, 512, repeats));
    if (argc > 4) {
        const std::vector<float> goldens = read_goldens(argv[4]);
        std::vector<float> probs;
        run_stream(vad, x, x.size(), &probs);
        double worst = 0.0;
        for (size_t i = 0; i < std::min(probs.size(), goldens.size()); ++i) {
            worst = std::max(worst, std::fabs(double(probs[i]) - goldens[i]));
        }
        std::printf("max |p - golden| over %zu windows: %.3g\n", probs.size(), worst);
    }
    talvo_vad_session_free(vad);
    talvo_model_free(model);
    return 0;
}
