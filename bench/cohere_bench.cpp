// cohere_asr on a random-weight model of realistic size (encoder 24 layers,
// d_model 1024, 8 heads, d_ff 4096, kernel 9, 128 mels, 8x subsampling with 256
// channels; decoder 8 layers, hidden 1024, 8 heads, inner 4096, 1024
// positions, 16384 pieces; F16 matrices):
//   1. talvo_run on 10 s and 30 s at 1, 4 and 8 threads: real-time factor and
//      the mel / encoder / decoder shares;
//   2. a fixed 256-token decode over 30 s of audio (the head always picks one word piece, the
//      repetition guard off) in ms per token, on the CPU-class per-step path
//      and on the GPU-class reused step graph (the device-kind seam);
//   3. peak resident memory beside the weight and cache bytes.
// Quiet and busy phases through the bench kit (--busy N neighbour threads).
// With --canary the same on a canary-shaped model (the same encoder, an
// encoder-to-decoder projection, a 4-layer decoder of the same width with its
// own head, 16384 pieces in two sub-vocabularies), step 1 for both the
// "canary" and the "canary2" prompt (they differ only in the prompt pass).
//
// 4. 8 utterances through the family's batch entry on the device-kind seam
//    (the batched decode, on the CPU) beside 8 single runs on a CPU-kind
//    session: wall time, stage totals, decode tokens per second per
//    sequence, the step span the batched decode grew to, and each side's KV
//    cache bytes and peak resident memory (VmHWM reset before each side).
//
//   talvo_cohere_bench [--busy N] [--quick] [--canary]
//   (--quick: 2 + 2 layers, 4096 pieces, 5 s)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/canary/model.h"
#include "arch/encdec/batch.h"
#include "arch/encdec/run.h"
#include "backend.h"
#include "model.h"
#include "parakeet_bench_model.h"
#include "session.h"
#include "support/tiny_encdec.h"
#include "talvo.h"

namespace {

using talvo::bench::make_audio;
using talvo::bench::now_s;

struct Sizes {
    int enc_layers, dec_layers, vocab;
};

talvo::test::TinyCohere large_cohere(const Sizes& z, int32_t forced_word) {
    talvo::test::TinyCohere m;
    m.enc_layers = z.enc_layers;
    m.d_model = 1024;
    m.enc_heads = 8;
    m.d_ff = 4096;
    m.conv_kernel = 9;
    m.sub_channels = 256;
    m.pos_emb_max_len = 5000;
    m.dec_layers = z.dec_layers;
    m.hidden = 1024;
    m.dec_heads = 8;
    m.inner = 4096;
    m.max_seq_len = 1024;
    m.n_vocab = z.vocab;
    m.matrix_type = GGML_TYPE_F16;
    m.conv_type = GGML_TYPE_F16;
    m.scale = 0.03f;
    if (forced_word >= 0) {
        m.fill = [forced_word](const std::string& name, const std::vector<int64_t>&,
                               std::vector<float>& v) {
            if (name == "head.bias") v[static_cast<size_t>(forced_word)] = 100.0f;
        };
    }
    return m;
}

talvo::test::TinyCanary large_canary(const Sizes& z, int32_t forced_word) {
    talvo::test::TinyCanary m;
    m.enc_layers = z.enc_layers;
    m.d_model = 1024;
    m.enc_heads = 8;
    m.d_ff = 4096;
    m.conv_kernel = 9;
    m.sub_channels = 256;
    m.pos_emb_max_len = 5000;
    m.dec_layers = std::min(z.dec_layers, 4);
    m.hidden = 1024;
    m.dec_heads = 8;
    m.inner = 4096;
    m.max_seq_len = 1024;
    m.n_vocab = z.vocab;
    m.lang_offsets = {16, 16 + (z.vocab - 16) / 2};
    m.lang_sizes = {(z.vocab - 16) / 2, (z.vocab - 16) / 2};
    m.matrix_type = GGML_TYPE_F16;
    m.conv_type = GGML_TYPE_F16;
    m.scale = 0.03f;
    if (forced_word >= 0) {
        m.fill = [forced_word](const std::string& name, const std::vector<int64_t>&,
                               std::vector<float>& v) {
            if (name == "dec.head.bias") v[static_cast<size_t>(forced_word)] = 100.0f;
        };
    }
    return m;
}

talvo_model* load(const std::string& path) {
    talvo_model* model = nullptr;
    if (talvo_model_load_file(path.c_str(), nullptr, &model) != TALVO_STATUS_OK) return nullptr;
    return model;
}

talvo_session* session_for(talvo_model* model, int threads, int n_ctx) {
    talvo_session_params sp{};
    talvo_session_params_init(&sp);
    sp.n_threads = threads;
    sp.n_ctx = n_ctx;
    talvo_session* s = nullptr;
    if (talvo_session_init(model, &sp, &s) != TALVO_STATUS_OK) return nullptr;
    return s;
}

void run_table(talvo_model* model, const std::vector<double>& lengths, talvo::bench::Phase& phase,
               const std::string& label = "") {
    for (double seconds : lengths) {
        const std::vector<float> pcm = make_audio(seconds, 7);
        for (int threads : {1, 4, 8}) {
            talvo_session* s = session_for(model, threads, 0);
            if (s == nullptr) continue;
            talvo_run_params rp;
            talvo_run_params_init(&rp);
            talvo_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp);  // warm-up
            const double t0 = now_s();
            talvo_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp);
            const double wall = now_s() - t0;
            talvo_timings t;
            talvo_timings_init(&t);
            talvo_get_timings(s, &t);
            const double total = static_cast<double>(t.mel_ms) + t.encode_ms + t.decode_ms;
            char what[96];
            std::snprintf(what, sizeof what, "%s%.0f s, %d thread(s)", label.c_str(), seconds,
                          threads);
            const std::string w = what;
            phase.figure("real-time factor " + w, wall / seconds, "");
            phase.figure("mel share " + w, 100.0 * t.mel_ms / total, "%");
            phase.figure("encoder share " + w, 100.0 * t.encode_ms / total, "%");
            phase.figure("decoder share " + w, 100.0 * t.decode_ms / total, "%");
            talvo_session_free(s);
        }
    }
}

// ms per token over a fixed decode of `tokens` tokens after the prompt.
void decode_rate(talvo_model* model, const char* path_name, int tokens, int prompt,
                 talvo::bench::Phase& phase) {
    talvo_session* s = session_for(model, 1, prompt + tokens);
    if (s == nullptr) return;
    const std::vector<float> pcm = make_audio(30, 9);  // 375 encoder frames
    talvo_run_params rp;
    talvo_run_params_init(&rp);
    talvo_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp);  // warm-up
    talvo_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp);
    talvo_timings t;
    talvo_timings_init(&t);
    talvo_get_timings(s, &t);
    phase.figure(std::string("decode ") + path_name + ", 256 tokens", t.decode_ms / tokens,
                 "ms/token");
    talvo_session_free(s);
}

// The same utterances one by one and as one batch (the batched path: the
// model loaded under the GPU-class seam). Every sequence decodes its whole
// budget (forced head, guard off).
void batch_vs_single(talvo_model* cpu, talvo_model* gpu_class, double seconds, int n, int prompt,
                     int budget, talvo::bench::Phase& phase) {
    std::vector<std::vector<float>> pcm;
    std::vector<const float*> ptr;
    std::vector<int> counts;
    for (int i = 0; i < n; ++i) pcm.push_back(make_audio(seconds, 20 + static_cast<uint32_t>(i)));
    for (const auto& p : pcm) {
        ptr.push_back(p.data());
        counts.push_back(static_cast<int>(p.size()));
    }
    char what[64];
    std::snprintf(what, sizeof what, "%d x %.0f s", n, seconds);
    const std::string w = what;

    const double mib = 1024.0 * 1024.0;
    auto cache_mib = [&](const talvo_session* session) {
        const auto* es = static_cast<const talvo::encdec::Session*>(session);
        return es->kv.buffer != nullptr
                   ? static_cast<double>(ggml_backend_buffer_get_size(es->kv.buffer)) / mib
                   : 0.0;
    };
    talvo::bench::reset_peak_rss();
    talvo_session* s = session_for(cpu, 8, 0);
    if (s == nullptr) return;
    double t0 = now_s();
    double mel = 0, enc = 0, dec = 0;
    for (int i = 0; i < n; ++i) {
        talvo_run(s, ptr[static_cast<size_t>(i)], counts[static_cast<size_t>(i)], nullptr);
        talvo_timings t;
        talvo_timings_init(&t);
        talvo_get_timings(s, &t);
        mel += t.mel_ms;
        enc += t.encode_ms;
        dec += t.decode_ms;
    }
    phase.figure("single runs " + w + ", wall", (now_s() - t0) * 1000.0, "ms");
    phase.figure("single runs " + w + ", mel", mel, "ms");
    phase.figure("single runs " + w + ", encoder", enc, "ms");
    phase.figure("single runs " + w + ", decoder", dec, "ms");
    phase.figure("single runs " + w + ", decode per sequence", budget / (dec / n / 1000.0),
                 "tokens/s");
    phase.figure("single runs " + w + ", KV cache", cache_mib(s), "MiB");
    phase.figure("single runs " + w + ", peak resident memory",
                 static_cast<double>(talvo::bench::peak_rss_bytes()) / mib, "MiB");
    talvo_session_free(s);

    talvo::bench::reset_peak_rss();
    s = session_for(gpu_class, 8, 0);
    if (s == nullptr) return;
    t0 = now_s();
    const talvo_status st =
        gpu_class->descriptor->run_batch(s, ptr.data(), counts.data(), n, nullptr);
    const double wall = now_s() - t0;
    talvo::end_run(s);
    if (st != TALVO_STATUS_OK) {
        std::fprintf(stderr, "batch run failed (%d)\n", st);
        talvo_session_free(s);
        return;
    }
    mel = enc = dec = 0;
    for (const talvo::BatchResult& r : s->batch_results) {
        mel += static_cast<double>(r.mel_us) / 1000.0;
        enc += static_cast<double>(r.encode_us) / 1000.0;
        dec += static_cast<double>(r.decode_us) / 1000.0;
    }
    phase.figure("batched " + w + ", wall", wall * 1000.0, "ms");
    phase.figure("batched " + w + ", mel", mel, "ms");
    phase.figure("batched " + w + ", encoder", enc, "ms");
    phase.figure("batched " + w + ", decoder", dec, "ms");
    phase.figure("batched " + w + ", decode per sequence", budget / (dec / 1000.0), "tokens/s");
    // The span starts small and doubles until it holds prompt and budget.
    const int32_t window = talvo::encdec::step_window(prompt, budget, 1024);
    int32_t span = talvo::encdec::initial_span(window);
    while (span < prompt + budget && span < window) span = std::min(span * 2, window);
    phase.figure("batched " + w + ", final step span", span, "positions");
    phase.figure("batched " + w + ", KV cache", cache_mib(s), "MiB");
    phase.figure("batched " + w + ", peak resident memory",
                 static_cast<double>(talvo::bench::peak_rss_bytes()) / mib, "MiB");
    talvo_session_free(s);
}

}  // namespace

int main(int argc, char** argv) {
    talvo::bench::Options opt;
    if (!talvo::bench::take_options(argc, argv, opt)) return 2;
    bool quick = false, canary = false;
    for (int i = 1; i < argc; ++i) {
        quick = quick || std::strcmp(argv[i], "--quick") == 0;
        canary = canary || std::strcmp(argv[i], "--canary") == 0;
    }
    const Sizes z = quick ? Sizes{2, 2, 4096} : Sizes{24, 8, 16384};
    const std::vector<double> lengths =
        quick ? std::vector<double>{5} : std::vector<double>{10, 30};
    setenv("TALVO_NO_REPETITION_GUARD", "1", 1);

    talvo::bench::TempFolder dir("talvo_cohere_bench_");
    const int32_t word = canary ? large_canary(z, -1).id("c") : large_cohere(z, -1).id("c");
    const double tw = now_s();
    const std::string file = (dir.path / "model.gguf").string();
    const std::string path =
        canary ? large_canary(z, word).write(file) : large_cohere(z, word).write(file);
    const int dec_layers = canary ? std::min(z.dec_layers, 4) : z.dec_layers;
    std::printf("%s model: encoder %d layers, decoder %d layers, %d pieces, written in %.1f s\n",
                canary ? "canary" : "cohere_asr", z.enc_layers, dec_layers, z.vocab, now_s() - tw);

    const int64_t weight_bytes = talvo::bench::gguf_weight_bytes(path);
    talvo_model* cpu = load(path);
    talvo::set_device_kind_for_testing(talvo::DEVICE_KIND_CUDA);
    talvo_model* gpu_class = load(path);
    talvo::set_device_kind_for_testing(0);
    if (cpu == nullptr || gpu_class == nullptr) {
        std::fprintf(stderr, "model load failed\n");
        return 1;
    }
    const int64_t H = 1024, n_ctx = 1024, t_enc_30s = 375;
    const double cache_mb = 2.0 * dec_layers * H * (n_ctx + t_enc_30s) * 2 / 1048576.0;
    std::printf("file %.1f MB, F16 cache at 1024 positions and 30 s: %.1f MB\n",
                static_cast<double>(std::ifstream(path, std::ios::ate | std::ios::binary).tellg()) /
                    1048576.0,
                cache_mb);

    const bool ok = talvo::bench::run_phases(opt, {1, 4, 8}, [&](talvo::bench::Phase& phase) {
        const int prompt = canary ? 9 : 10;
        if (canary) {
            // The two prompt formats of one loaded model.
            auto& hp = static_cast<talvo::canary::CanaryModel*>(cpu)->hparams;
            for (const char* format : {"canary", "canary2"}) {
                hp.prompt_format = format;
                run_table(cpu, lengths, phase, std::string(format) + ", ");
            }
        } else {
            run_table(cpu, lengths, phase);
        }
        decode_rate(cpu, "per-step (CPU class)", 256, prompt, phase);
        decode_rate(gpu_class, "step graph (seam)", 256, prompt, phase);
        // 5 or 10 s: 63 or 125 encoder frames, a budget of 512 tokens.
        batch_vs_single(cpu, gpu_class, quick ? 5 : 10, 8, prompt, 512, phase);
        return true;
    });
    talvo::bench::report_memory(weight_bytes);
    talvo_model_free(cpu);
    talvo_model_free(gpu_class);
    return ok ? 0 : 1;
}
