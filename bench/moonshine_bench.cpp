// moonshine on a random-weight model of realistic size (d_model 384, 8 encoder
// and 8 decoder layers, 6 heads of 64 with 56 rotated values, feed-forward
// 1536 (decoder fc1 3072), 32768 pieces, 512 positions, stem channels
// [384, 768, 384], kernels [128, 7, 3], strides [64, 3, 2]: 24 ms per encoder
// frame; F16 matrices). The decoder is forced along a chain of distinct
// tokens to end-of-stream (one-hot embeddings of the first 384 ids, a
// feed-forward that adds the successor's row), so every decode has a known
// length whatever the audio; the arithmetic is that of any weights:
//   1. talvo_run on 5 s and 20 s at 1, 4 and 8 threads with a 40-token
//      transcript: real-time factor and encoder / decoder shares;
//   2. decoder tokens per second over a 380-token decode, on the per-token
//      path (CPU class) and on the reused step graph (the device-kind seam);
//   3. a batch of 8 x 5 s through run_batch on the seam beside 8 single runs;
//   4. peak resident memory beside the weight bytes.
// Quiet and busy phases through the bench kit (--busy N neighbour threads).
//
//   talvo_moonshine_bench [--busy N] [--quick]   (--quick: 2 + 2 layers, 4096 pieces)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend.h"
#include "common/run_timing.h"
#include "parakeet_bench_model.h"
#include "support/tiny_moonshine.h"
#include "talvo.h"

namespace {

using talvo::bench::make_audio;

struct Sizes {
    int enc_layers, dec_layers, vocab;
};

// The chain start -> 3 -> 4 -> ... -> 2 + tokens -> end-of-stream (2).
void force_chain(talvo::test::TinyMoonshine& m, int tokens) {
    const int64_t D = m.d_model, Fd = m.dec_ffn;
    const int32_t last = 2 + tokens, eos = m.eos, start = m.start;
    m.fill = [=](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        if (name.rfind("dec.", 0) != 0) return;
        auto ends = [&](const char* tail) {
            const std::string t(tail);
            return name.size() >= t.size() &&
                   name.compare(name.size() - t.size(), t.size(), t) == 0;
        };
        auto next = [&](int64_t t) -> int64_t {
            if (t == start) return 3;
            if (t >= 3 && t < last) return t + 1;
            return t == last ? eos : -1;
        };
        if (name == "dec.token_embd.weight") {
            std::fill(v.begin(), v.end(), 0.0f);
            for (int64_t t = 0; t < D; ++t) v[static_cast<size_t>(t * D + t)] = 1.0f;
        } else if (name.find("norm") != std::string::npos) {
            std::fill(v.begin(), v.end(), 1.0f);
        } else if (ends("attn.out.weight") || ends("ffn.fc2.bias")) {
            std::fill(v.begin(), v.end(), 0.0f);
        } else if (ends("ffn.fc1.weight")) {
            std::fill(v.begin(), v.end(), 0.0f);
            for (int64_t r = 0; r < D; ++r) v[static_cast<size_t>(r * D + r)] = 1.0f;
        } else if (ends("ffn.fc1.bias")) {
            std::fill(v.begin(), v.end(), 0.0f);
            for (int64_t r = Fd; r < 2 * Fd; ++r) v[static_cast<size_t>(r)] = 8.0f;
        } else if (ends("ffn.fc2.weight")) {
            std::fill(v.begin(), v.end(), 0.0f);
            for (int64_t t = 0; t < D; ++t) {
                const int64_t s = next(t);
                if (s >= 0) v[static_cast<size_t>(s * Fd + t)] = 4.0f;
            }
        }
    };
}

talvo::test::TinyMoonshine large_moonshine(const Sizes& z, int positions, int tokens) {
    talvo::test::TinyMoonshine m;
    m.enc_layers = z.enc_layers;
    m.dec_layers = z.dec_layers;
    m.d_model = 384;
    m.enc_heads = 6;
    m.dec_heads = 6;
    m.enc_ffn = 1536;
    m.dec_ffn = 1536;
    m.max_positions = positions;
    m.channels = {384, 768, 384};
    m.kernels = {128, 7, 3};
    m.strides = {64, 3, 2};
    m.pieces.clear();
    m.pieces = {"<pad>", "<s>", "</s>"};
    for (int i = 3; i < z.vocab; ++i) m.pieces.push_back("\xE2\x96\x81w" + std::to_string(i));
    m.bos = 1;
    m.start = 1;
    m.eos = 2;
    m.matrix_type = GGML_TYPE_F16;
    m.conv_type = GGML_TYPE_F16;
    m.scale = 0.03f;
    force_chain(m, tokens);
    return m;
}

talvo_model* load(const std::string& path, int32_t kind) {
    talvo::set_device_kind_for_testing(kind);
    talvo_model* model = nullptr;
    const talvo_status st = talvo_model_load_file(path.c_str(), nullptr, &model);
    talvo::set_device_kind_for_testing(0);
    return st == TALVO_STATUS_OK ? model : nullptr;
}

talvo_session* session_for(talvo_model* model, int threads) {
    talvo_session_params sp{};
    talvo_session_params_init(&sp);
    sp.n_threads = threads;
    sp.kv_type = 2;  // F16
    talvo_session* s = nullptr;
    if (talvo_session_init(model, &sp, &s) != TALVO_STATUS_OK) return nullptr;
    return s;
}

bool run_table(talvo_model* model, const std::vector<double>& lengths, talvo::bench::Phase& phase) {
    for (double seconds : lengths) {
        const std::vector<float> pcm = make_audio(seconds, 7);
        for (int threads : {1, 4, 8}) {
            talvo_session* s = session_for(model, threads);
            if (s == nullptr) return false;
            talvo::bench::RunTime rt;
            talvo::bench::run_once(s, pcm, nullptr, &rt);  // warm-up
            if (!talvo::bench::run_once(s, pcm, nullptr, &rt)) {
                talvo_session_free(s);
                return false;
            }
            const double total = static_cast<double>(rt.t.encode_ms) + rt.t.decode_ms;
            char what[96];
            std::snprintf(what, sizeof what, "%.0f s, %d thread(s)", seconds, threads);
            const std::string w = what;
            phase.figure("real-time factor " + w, rt.wall_s / seconds, "");
            phase.figure("encoder share " + w, 100.0 * rt.t.encode_ms / total, "%");
            phase.figure("decoder share " + w, 100.0 * rt.t.decode_ms / total, "%");
            talvo_session_free(s);
        }
    }
    return true;
}

// Tokens per second over the forced decode.
bool decode_rate(talvo_model* model, const char* path_name, int tokens,
                 talvo::bench::Phase& phase) {
    talvo_session* s = session_for(model, 4);
    if (s == nullptr) return false;
    const std::vector<float> pcm = make_audio(5, 9);
    talvo::bench::RunTime rt;
    talvo::bench::run_once(s, pcm, nullptr, &rt);  // warm-up
    const bool ok = talvo::bench::run_once(s, pcm, nullptr, &rt);
    if (ok) {
        phase.figure(
            std::string("decoder ") + path_name + ", " + std::to_string(tokens) + " tokens",
            1000.0 * tokens / static_cast<double>(rt.t.decode_ms), "tokens/s");
    }
    talvo_session_free(s);
    return ok;
}

bool batch_figure(talvo_model* model, talvo::bench::Phase& phase) {
    talvo_session* s = session_for(model, 4);
    if (s == nullptr) return false;
    std::vector<std::vector<float>> items;
    for (uint32_t i = 0; i < 8; ++i) items.push_back(make_audio(5, 20 + i));
    const bool ok =
        talvo::bench::batch_against_singles(phase, "moonshine", s, items, 5.0, "5 s", nullptr);
    talvo_session_free(s);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    talvo::bench::Options opt;
    if (!talvo::bench::take_options(argc, argv, opt)) return 2;
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const Sizes z = quick ? Sizes{2, 2, 4096} : Sizes{8, 8, 32768};
    setenv("TALVO_NO_REPETITION_GUARD", "1", 1);

    talvo::bench::TempFolder dir("talvo_moonshine_bench_");
    const double tw = talvo::bench::now_s();
    const std::string short_path =
        large_moonshine(z, 64, 40).write((dir.path / "short.gguf").string());
    const std::string long_path =
        large_moonshine(z, 512, 380).write((dir.path / "long.gguf").string());
    std::printf("model: encoder %d layers, decoder %d layers, %d pieces, written in %.1f s\n",
                z.enc_layers, z.dec_layers, z.vocab, talvo::bench::now_s() - tw);

    const int64_t weight_bytes = talvo::bench::gguf_weight_bytes(long_path);
    talvo_model* table = load(short_path, 0);
    talvo_model* table_gpu = load(short_path, talvo::DEVICE_KIND_CUDA);
    talvo_model* cpu = load(long_path, 0);
    talvo_model* gpu_class = load(long_path, talvo::DEVICE_KIND_CUDA);
    if (table == nullptr || table_gpu == nullptr || cpu == nullptr || gpu_class == nullptr) {
        std::fprintf(stderr, "model load failed\n");
        return 1;
    }
    std::printf("weights %.1f MB; F16 cache at 512 positions, 20 s (833 frames): %.1f MB\n",
                static_cast<double>(weight_bytes) / 1048576.0,
                2.0 * z.dec_layers * 384 * (512 + 833) * 2 / 1048576.0);

    const bool ok = talvo::bench::run_phases(opt, {1, 4, 8}, [&](talvo::bench::Phase& phase) {
        return run_table(table, {5, 20}, phase) &&
               decode_rate(cpu, "per-token path (CPU class)", 380, phase) &&
               decode_rate(gpu_class, "reused step graph (seam)", 380, phase) &&
               batch_figure(table_gpu, phase);
    });
    talvo::bench::report_memory(weight_bytes);
    talvo_model_free(table);
    talvo_model_free(table_gpu);
    talvo_model_free(cpu);
    talvo_model_free(gpu_class);
    return ok ? 0 : 1;
}
