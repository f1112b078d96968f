// parakeet multitalker recognition on random-weight models of realistic size:
// a 0.6-billion-parameter-sized chunked_limited RNN-T parakeet with layer-0
// speaker kernels embedding a sortformer diarizer (17 x 512 encoder, 18 x 192
// blocks, 4 speakers) whose head is set so two speakers talk throughout.
// Reports the real-time factor of the streaming variant (default) and the
// offline variant with their diarization, feature, encoder and decoder
// shares, a single-speaker talvo_run of the same audio as the reference, at
// 1, 4 and 8 threads, and peak memory beside the weights of both networks.
//
//   talvo_parakeet_multitalker_bench [--seconds N] [--layers N] [--threads 1|4|8]
//                                    [--busy N | --busy-only N]
//   (defaults: 60 s of speech-like noise, 24 layers, 8, 4 and 1 threads)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arch/parakeet/model.h"
#include "common/bench_kit.h"
#include "parakeet_bench_model.h"
#include "support/gguf_builder.h"
#include "support/tiny_sortformer.h"
#include "talvo.h"

namespace {

namespace bench = talvo::bench;

// Describes the embedded diarizer's dimensions. Chunk, cache, FIFO and update period are all 188.
// Its tensors are listed by tensors() in main and written with the parakeet weights.
talvo::test::TinySortformer realistic_diarizer() {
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

// Speakers 1 and 2 talk everywhere: the head ignores its input.
bool force_two_speakers(const talvo::parakeet::ParakeetModel& m) {
    // Refuses a head whose tensors are missing, not F32, or whose bias does not hold exactly four
    // entries, one per max_speakers. On refusal, main stops.
    const auto& head = m.diarizer->head;
    if (head.single_spk_head_w == nullptr || head.single_spk_head_b == nullptr ||
        head.single_spk_head_w->type != GGML_TYPE_F32 ||
        ggml_nelements(head.single_spk_head_b) != 4) {
        return false;
    }
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(head.single_spk_head_w)),
                                   0.0f);
    // With the weights zeroed, each speaker's output is its bias alone: +8 for the first two
    // speakers and -8 for the other two, whatever the audio.
    const float bias[4] = {8.0f, 8.0f, -8.0f, -8.0f};
    // The zeros vector has one float per element, so its size matches ggml_nbytes of this F32
    // tensor.
    ggml_backend_tensor_set(head.single_spk_head_w, zeros.data(), 0,
                            ggml_nbytes(head.single_spk_head_w));
    ggml_backend_tensor_set(head.single_spk_head_b, bias, 0, sizeof bias);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options opt;
    if (!bench::take_options(argc, argv, opt)) return 2;
    double seconds = 60.0;
    int layers = 24;
    int only_threads = 0;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--seconds") == 0 && has_value) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--layers") == 0 && has_value) {
            layers = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--threads") == 0 && has_value) {
            only_threads = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--layers N] [--threads N] [--busy N]\n",
                         argv[0]);
            return 2;
        }
    }
    // atoi and atof give 0 for non-numbers, so a bad --seconds or --layers value is rejected here.
    // The negated test also catches NaN. A --threads of 0 means no filter.
    if (!(seconds > 0.0) || layers < 1 || only_threads < 0) return 2;

    bench::TempFolder dir("parakeet_multitalker_bench");
    talvo::test::TinyParakeet desc = bench::large_parakeet(layers);
    desc.head = "rnnt";
    desc.style = "chunked_limited";
    // These streaming settings match the "chunked_limited (70/13)" text printed with the model
    // note.
    desc.att_left = 70;
    desc.att_right = 13;
    desc.conv_left = 8;
    desc.conv_right = 0;
    desc.spk_layers = {0};
    const talvo::test::TinySortformer diar = realistic_diarizer();
    // Captures `diar` by reference. It is declared above and lives until write_parakeet has run.
    desc.edit_keys = [&diar](talvo::test::GgufBuilder& b) {
        const std::string s = "stt.parakeet.encoder.streaming.";
        b.i32(s + "sampling_frames_first", 1);
        b.i32(s + "pre_encode_cache_size", 9);
        b.i32(s + "drop_extra_pre_encoded", 2);
        b.boolean("stt.parakeet.diarizer.embedded", true);
        diar.add_keys(b, false);
    };
    std::vector<bench::TensorSpec> extra;
    for (const talvo::test::TinyTensor& t : diar.tensors("sortformer.")) {
        bench::TensorSpec spec{t.name, GGML_TYPE_F32, t.shape};
        // Running-variance tensors and norm weights get offset 1.0, so their random values sit
        // around 1 rather than 0.
        if (t.name.find("running_var") != std::string::npos) spec.offset = 1.0f;
        if (t.name.find("norm") != std::string::npos && t.name.find(".weight") != std::string::npos)
            spec.offset = 1.0f;
        extra.push_back(spec);
    }
    const std::string path = (dir.path / "multitalker.gguf").string();
    const int64_t weight_bytes = bench::write_parakeet(desc, path, 1, extra);
    // A negative size means the GGUF could not be written.
    if (weight_bytes < 0) return 1;

    talvo_model* model = nullptr;
    if (talvo_model_load_file(path.c_str(), nullptr, &model) != TALVO_STATUS_OK) {
        std::fprintf(stderr, "load failed\n");
        return 1;
    }
    // The opaque handle is read as the parakeet model to reach its diarizer head, which
    // force_two_speakers overwrites in place.
    const auto& pm = *static_cast<const talvo::parakeet::ParakeetModel*>(model);
    if (!pm.diarizer || !force_two_speakers(pm)) {
        std::fprintf(stderr, "the model has no usable embedded diarizer\n");
        return 1;
    }
    // Reset after loading, so the peak covers the audio and the runs against the loaded weights.
    bench::reset_peak_rss();
    const std::vector<float> pcm = bench::make_audio(seconds, 5);
    bench::print_note("model: parakeet " + std::to_string(layers) +
                      " x 1024 chunked_limited (70/13) RNN-T with layer-0 speaker kernels; "
                      "diarizer 17 x 512 + 18 x 192, 4 speakers (2 forced active); F32");
    bench::print_note("audio: " + std::to_string(seconds) + " s of speech-like noise");

    // Creates a fresh session for each run and frees it on both the failure and success paths.
    // Runs therefore carry no state into one another.
    const auto run = [&](bench::Phase& p, int threads, const char* name, bool multitalker,
                         bool offline) {
        talvo_session_params sp;
        talvo_session_params_init(&sp);
        sp.n_threads = threads;
        talvo_session* s = nullptr;
        if (talvo_session_init(model, &sp, &s) != TALVO_STATUS_OK) return false;
        // The variable is set or cleared before every run, so an offline run's setting never
        // reaches the next streaming run.
        if (offline) {
            setenv("TALVO_MULTITALKER_OFFLINE", "1", 1);
        } else {
            unsetenv("TALVO_MULTITALKER_OFFLINE");
        }
        talvo_run_params rp;
        talvo_run_params_init(&rp);
        // Multitalker runs pass 2; single-speaker runs pass 0.
        rp.diarize = multitalker ? 2 : 0;
        const double t0 = bench::now_s();
        const talvo_status st = talvo_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp);
        const double total = bench::now_s() - t0;
        if (st != TALVO_STATUS_OK) {
            std::fprintf(stderr, "%s: talvo_run returned %d\n", name, static_cast<int>(st));
            talvo_session_free(s);
            return false;
        }
        const std::string t = ", " + std::to_string(threads) + " thread(s)";
        // Wall time over audio length. For example, 30 s of compute on 60 s of audio gives 0.5.
        p.figure(std::string("real-time factor ") + name + t, total / seconds, "x");
        talvo_timings tm;
        talvo_timings_init(&tm);
        // Shares are reported only when timings are available and the wall time is positive, which
        // avoids dividing by zero.
        if (talvo_get_timings(s, &tm) == TALVO_STATUS_OK && total > 0) {
            p.figure(std::string("features share ") + name + t, tm.mel_ms / 1e3 / total, "");
            p.figure(std::string("encoder share (incl. diarizer) ") + name + t,
                     tm.encode_ms / 1e3 / total, "");
            p.figure(std::string("decoder share ") + name + t, tm.decode_ms / 1e3 / total, "");
        }
        if (multitalker) {
            const auto& ps = *static_cast<const talvo::parakeet::ParakeetSession*>(
                static_cast<const talvo_session*>(s));
            double diar_us = 0;
            // Sums the four per-chunk microsecond counters over every diarizer chunk; dividing by
            // 1e6 turns them into seconds.
            for (const auto& c : ps.diar_state.chunk_times) {
                diar_us +=
                    static_cast<double>(c.pre_encode_us + c.infer_us + c.update_us + c.compress_us);
            }
            p.figure(std::string("diarization share ") + name + t, diar_us / 1e6 / total, "");
            p.figure(std::string("segments ") + name, talvo_n_segments(s), "");
        }
        talvo_session_free(s);
        return true;
    };

    const int threads = bench::default_threads();
    const bool ok = bench::run_phases(opt, {1, threads}, [&](bench::Phase& p) {
        for (int n : {8, 4, 1}) {
            // With --threads, only a value of 8, 4 or 1 runs anything. Without it, counts above
            // the default thread count are skipped.
            if (only_threads > 0 ? n != only_threads : n > threads) continue;
            if (!run(p, n, "single speaker", false, false)) return false;
            if (!run(p, n, "multitalker streaming", true, false)) return false;
            if (!run(p, n, "multitalker offline", true, true)) return false;
        }
        return true;
    });
    // Cleared after all phases, so the process ends with the environment as it started.
    unsetenv("TALVO_MULTITALKER_OFFLINE");
    bench::report_memory(weight_bytes);
    // The model is freed last, after every session built on it.
    talvo_model_free(model);
    return ok ? 0 : 1;
}
