// whisper batch run on a random-weight whisper-base-shaped model: N recordings
// through run_batch on the batched path (GPU-class seam: every graph on the
// CPU backend) beside the same N through the serial path (CPU kind), at 4 and
// 8 threads: wall time, mel, encoder and decode totals, decode tokens per
// second per recording, the final window and the capacity.
//   talvo_whisper_batch_bench [--layers N] [--items N] [--seconds S] [--busy N]
// End-of-text is suppressed (timestamps are off), so every recording decodes
// its full 256 tokens; one temperature, never silent.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arch.h"
#include "common/bench_kit.h"
#include "graph/compute.h"
#include "session.h"
#include "support/device_kind_seam.h"
#include "support/log_capture.h"
#include "talvo.h"
#include "whisper_bench_model.h"

namespace {

// Converts the microsecond totals of the batch results into milliseconds.
double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// "<key>=<int>" from the batch's perf line, -1 when absent.
int field(const std::string& line, const char* key) {
    // Parses the integer right after the first occurrence of key, and atoi stops at the first
    // non-digit, so a line holding "kv_window=96," yields 96.
    const size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + std::strlen(key));
}

}  // namespace

// Returns 2 on bad arguments, and 1 when the model cannot be written, a load or run fails, or any
// recording reports an error.
int main(int argc, char** argv) {
    talvo::bench::Options opt;
    if (!talvo::bench::take_options(argc, argv, opt)) return 2;
    int layers = 2, items = 8;
    double seconds = 10.0;
    // take_options has already removed the busy flags, so what remains is read as flag/value
    // pairs. An unknown flag also skips the argument after it, and a trailing flag with no value
    // is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--layers") == 0) layers = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--items") == 0) items = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    }
    // A batch needs at least two recordings, and no recording may be longer than 30 s.
    if (layers < 1 || items < 2 || seconds <= 0.0 || seconds > 30.0) {
        std::fprintf(stderr,
                     "usage: talvo_whisper_batch_bench [--layers N] [--items N >= 2] "
                     "[--seconds S <= 30]\n");
        return 2;
    }
    talvo::bench::TempFolder dir("whisper_batch_bench");
    const std::string path = (dir.path / "base.gguf").string();
    std::string error;
    talvo::test::TinyWhisper spec = talvo::bench::base_whisper(GGML_TYPE_F16, layers);
    // The builder's suppress list is replaced by the single token 50257, so decode length is set
    // by the 256-token limit alone and not by what the random weights pick.
    spec.edit_keys = [](talvo::test::GgufBuilder& b) {  // end-of-text never chosen
        b.remove("stt.whisper.suppress_tokens");
        b.i32_array("stt.whisper.suppress_tokens", {50257});
    };
    if (!talvo::bench::write_whisper_model(spec, path, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    talvo::bench::print_note("whisper-base width, " + std::to_string(layers) + "+" +
                             std::to_string(layers) + " layers, F16; " + std::to_string(items) +
                             " recordings of " + std::to_string(seconds) +
                             " s of noise; one temperature, timestamps off, 256 tokens each");

    std::vector<std::vector<float>> audio(static_cast<size_t>(items));
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    // Each recording has its own seed k + 1, so the noise repeats from run to run but differs
    // between recordings. At 16000 samples a second, the default 10 s gives 160000 samples.
    for (int k = 0; k < items; ++k) {
        std::mt19937 rng(static_cast<uint32_t>(k + 1));
        std::normal_distribution<float> d(0.0f, 0.05f);
        auto& a = audio[static_cast<size_t>(k)];
        a.resize(static_cast<size_t>(seconds * 16000.0));
        for (float& v : a) v = d(rng);
        ptrs.push_back(a.data());
        counts.push_back(static_cast<int>(a.size()));
    }
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.timestamps = TALVO_TIMESTAMPS_NONE;
    p.language = "en";
    talvo_whisper_run_ext ext;
    talvo_whisper_run_ext_init(&ext);
    // A fixed seed, a zero temperature increment and a no-speech threshold of 1 keep the work the
    // same for every recording and every configuration.
    ext.seed = 1;
    ext.temperature_inc = 0.0f;
    ext.no_speech_threshold = 1.0f;
    p.extension = &ext;
    // The run_batch perf line that the window and capacity figures come from is looked for in the
    // log captured with this variable set.
    setenv("TALVO_PERF_DEBUG", "1", 1);

    // The peak restarts here, so writing the model does not count toward it.
    talvo::bench::reset_peak_rss();
    const bool ok = talvo::bench::run_phases(opt, {4, 8}, [&](talvo::bench::Phase& ph) {
        for (int threads : {4, 8}) {
            // The seam is held for the load only, and that is when the model fixes its device
            // kind. The CUDA kind takes the batched path while every graph still runs on the CPU
            // backend.
            for (int32_t kind : {talvo::DEVICE_KIND_CUDA, talvo::DEVICE_KIND_CPU}) {
                talvo::bench::WhisperBenchSession l;
                bool loaded = false;
                if (kind != talvo::DEVICE_KIND_CPU) {
                    talvo::test::ScopedDeviceKind seam(kind);
                    loaded = l.load(path, threads);
                } else {
                    loaded = l.load(path, threads);
                }
                if (!loaded) return false;
                // Collects the log lines written during run_batch for the window and capacity
                // lookup below.
                talvo::test::LogCapture log;
                const double t0 = talvo::bench::now_s();
                const talvo_status st = l.model->descriptor->run_batch(l.session, ptrs.data(),
                                                                       counts.data(), items, &p);
                const double wall = talvo::bench::now_s() - t0;
                // end_run comes after the timer stops, so its cost is outside the wall figure.
                talvo::end_run(l.session);
                if (st != TALVO_STATUS_OK) return false;
                int64_t mel = 0, enc = 0, dec = 0;
                for (const talvo::BatchResult& r : l.session->batch_results) {
                    if (r.status != TALVO_STATUS_OK) return false;
                    mel += r.mel_us;
                    enc += r.encode_us;
                    dec += r.decode_us;
                }
                const std::string n =
                    std::string(kind == talvo::DEVICE_KIND_CPU ? "serial path (CPU kind)"
                                                               : "batched path (seam)") +
                    ", " + std::to_string(threads) + " threads";
                ph.figure(n + " wall", wall, "s");
                ph.figure(n + " mel total", ms(mel), "ms");
                ph.figure(n + " encoder total", ms(enc), "ms");
                ph.figure(n + " decode total", ms(dec), "ms");
                // The batched path decodes every recording in the same steps.
                const double per_seq_s =
                    kind == talvo::DEVICE_KIND_CPU ? ms(dec) / 1000.0 / items : ms(dec) / 1000.0;
                if (per_seq_s > 0.0) {
                    ph.figure(n + " decode speed per recording", 256.0 / per_seq_s, "tokens/s");
                }
                for (const auto& line : log.lines()) {
                    // rfind at position 0 is a prefix test, and field reports -1 for a key the
                    // line lacks.
                    if (line.text.rfind("whisper run_batch: n=", 0) != 0) continue;
                    ph.figure(n + " final window", field(line.text, "kv_window="), "rows");
                    ph.figure(n + " capacity", field(line.text, "(cap "), "rows");
                }
            }
        }
        return true;
    });
    // Peak memory since the reset is set against the model file's weight bytes.
    talvo::bench::report_memory(talvo::bench::gguf_weight_bytes(path));
    return ok ? 0 : 1;
}
