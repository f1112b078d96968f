// Audio-LLM recognition on random-weight models of the published sizes:
// front end, encoder, prefill and decode shares of talvo_run, the real-time
// factor, prefill speed against the sgemm ceiling and decode weight traffic
// against the sgemv ceiling (decoding one token reads every decoder matrix).
//
//   talvo_audio_llm_bench --family qwen3_asr --write model.gguf [--type
//   f16|f32|q8_0] [--quick] talvo_audio_llm_bench --family qwen3_asr --model
//   model.gguf [--threads N] [--quick]
//                         [--busy N | --busy-only N]
//   talvo_audio_llm_bench --family canary_qwen --write model.gguf [--type
//   f16|bf16] [--quick] talvo_audio_llm_bench --family canary_qwen --model
//   model.gguf [--type f16|bf16] ... talvo_audio_llm_bench --family funasr_nano
//   --write|--model ... (as qwen3_asr) talvo_audio_llm_bench --family
//   moss|voxtral --write|--model ... [--seconds S] (as qwen3_asr)
//   talvo_audio_llm_bench --family moss --model model.gguf --op-table [--quick]
//   talvo_audio_llm_bench --family voxtral_realtime --write|--model ...
//   [--stream | --batch N]
// voxtral_realtime: offline runs of 10 s, 60 s and 5 min (quick: 10 s) with 0,
// 1, 4 and 8 candidate tokens; --stream feeds 80 ms pieces with the process
// interval 0 and the default 1000 ms; --batch N runs N recordings of about 10 s
// batched against N single runs.
// moss and voxtral run 10 s, 60 s and 5 minutes (quick too; --seconds S: that
// length alone) with a context of the prompt plus 256 (moss) or 448 (voxtral)
// tokens, so each decodes that many: prefill tokens/s and GFLOP/s, decode
// tokens/s from the timed steps; voxtral also times one step at each KV width
// it doubles through. The 5-minute prefill is timed chunked (2048) against the
// single shot, and one profiled moss run prints its op table (--op-table: that
// run alone). The packed gate/up and KV cache bytes stand beside peak memory.
//   talvo_audio_llm_bench --family F --model model.gguf --batch N [--seconds S]
//   [--quick] ...
// --batch: N recordings of S seconds (10) through the family's batch run on the
// GPU-class path (the CPU backend behind the test seam) at n = 2, 4, .., N
// against N single runs: aggregate decode tokens/s, time per batched step,
// prefill time, the step's GFLOP/s against the sgemm ceiling, the real-time
// factor; peak memory includes the batched cache of N sequences.
// The model is written by its own invocation, so the measured process's peak
// memory covers load and runs only. Without --quick: 10 s and 60 s (and 5 min
// for canary_qwen and funasr_nano). --quick: 2 encoder and 2 decoder layers,
// 5 s of audio (write and run with the same --quick). The runs decode to
// their budget (the repetition guard is off), a fixed number of steps.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/moss/moss.h"
#include "arch/voxtral/voxtral.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "audio_llm_bench_model.h"
#include "backend.h"
#include "common/bench_kit.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "model.h"
#include "session.h"
#include "support/device_kind_seam.h"
#include "talvo.h"

namespace {

using talvo::bench::bench_dims;
using talvo::bench::CanaryQwenBenchDims;
using talvo::bench::DecoderBenchDims;
using talvo::bench::FunAsrNanoBenchDims;
using talvo::bench::MossBenchDims;
using talvo::bench::QwenAsrBenchDims;
using talvo::bench::VoxtralBenchDims;
using talvo::bench::VoxtralRealtimeBenchDims;

// Filled by capture and capture_profile from the debug log of one run, and reset to PerfLine{}
// before each run. `seen` is set only when a header or breakdown line parsed. The timing fields
// count only if the matching lines came in the same run.
struct PerfLine {
    double prefill_ms = 0, step_ms = 0;
    int steps = 0, t_prompt = 0;
    bool seen = false;
};

// canary_qwen's "[profile_decode]" lines.
bool capture_profile(const char* text, PerfLine& p) {
    // 17 is the length of the prefix, including its trailing space.
    if (std::strncmp(text, "[profile_decode] ", 17) != 0) return false;
    const char* rest = text + 17;
    int n_kv = 0;
    double input = 0, compute = 0, read = 0;
    if (std::sscanf(rest, "T_prompt=%d max_n_kv=%d steps=%d", &p.t_prompt, &n_kv, &p.steps) == 3) {
        p.seen = true;
    } else if (std::sscanf(rest, "prefill_compute=%lf ms", &p.prefill_ms) == 1) {
    } else if (std::sscanf(rest,
                           "step totals: input_set=%lf ms compute=%lf ms "
                           "argmax_get=%lf ms",
                           &input, &compute, &read) == 3) {
        // The step time is the sum of three parts: uploading the input, computing, and reading the
        // argmax. For example, input_set=1.5, compute=40 and argmax_get=0.5 give step_ms = 42.
        p.step_ms = input + compute + read;
    }
    return true;
}

// Log callback for the qwen3_asr, canary_qwen and funasr_nano runs. It tries canary_qwen's profile
// lines first, then the qwen3_asr breakdown line. Every other message at a level from WARN through
// ERROR goes to stderr, unless it mentions "truncated". The fixed-budget runs accept truncation as
// a status.
void capture(int level, const char* text, void* user) {
    if (level == TALVO_LOG_DEBUG && capture_profile(text, *static_cast<PerfLine*>(user))) return;
    // 25 is the length of "qwen3_asr perf breakdown:". A debug line without that prefix falls into
    // the filter below and is never printed, because the filter admits only WARN through ERROR.
    if (level != TALVO_LOG_DEBUG || std::strncmp(text, "qwen3_asr perf breakdown:", 25) != 0) {
        if (level <= TALVO_LOG_ERROR && level >= TALVO_LOG_WARN &&
            std::strstr(text, "truncated") == nullptr) {
            std::fprintf(stderr, "%s\n", text);
        }
        return;
    }
    PerfLine& p = *static_cast<PerfLine*>(user);
    const char* pc = std::strstr(text, "prefill_compute");
    const char* sl = std::strstr(text, "step_loop");
    // The breakdown counts only when both parts are present. Otherwise `seen` stays false and the
    // caller reports the whole decoder stage as one share.
    if (pc == nullptr || sl == nullptr) return;
    // Each sscanf starts at its own substring, so the order of the parts in the line does not
    // matter. For example, "prefill_compute 12.5 ms (T_prompt=200)" gives prefill_ms = 12.5 and
    // t_prompt = 200.
    std::sscanf(pc, "prefill_compute %lf ms (T_prompt=%d)", &p.prefill_ms, &p.t_prompt);
    std::sscanf(sl, "step_loop %lf ms (%d steps", &p.step_ms, &p.steps);
    p.seen = true;
}

// Builds a deterministic test signal at 16000 samples per second: a 220 Hz sine,
// amplitude-modulated at 3 Hz, peaking at 0.1. The length truncates, so 10 s gives 160000 samples.
// Every call with the same length returns the same samples, so runs of one length are comparable.
std::vector<float> audio(double seconds) {
    std::vector<float> v(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < v.size(); ++i) {
        const double t = i / 16000.0;
        v[i] = static_cast<float>(0.1 * std::sin(2 * M_PI * 220 * t) * std::sin(2 * M_PI * 3 * t));
    }
    return v;
}

// Any other string falls back to F16, including "f16" itself and misspellings, so a typo in --type
// silently benchmarks F16.
ggml_type parse_type(const std::string& s) {
    if (s == "f32") return GGML_TYPE_F32;
    if (s == "q8_0") return GGML_TYPE_Q8_0;
    if (s == "bf16") return GGML_TYPE_BF16;
    return GGML_TYPE_F16;
}

// moss prompt length for n samples: prefix 3, suffix 11, one audio token per
// 1280 samples of each 30-s chunk, a marker every second (12.5 tokens).
int moss_prompt_length(size_t n, int32_t* t_enc) {
    // 480000 samples are the 30-s chunk at 16000 samples per second.
    const size_t chunk = 480000;
    int64_t tokens = 0;
    for (size_t start = 0; start < n; start += chunk) {
        const size_t real = std::min(chunk, n - start);
        // Each chunk rounds up on its own. A short last chunk still costs a whole token per
        // started 1280 samples. For 10 s: 160000 samples, and (160000 + 1279) / 1280 = 125 tokens.
        tokens += static_cast<int64_t>((real + 1279) / 1280);
    }
    // The integer truncation keeps the whole seconds only: 125 tokens / 12.5 = 10 markers.
    const int64_t total = static_cast<int64_t>(tokens / 12.5);
    int64_t digits = 0;
    // Adds the characters of the markers 1..total. For 10 markers that is 9 one-digit numbers plus
    // "10", so 11. The 10-s prompt is therefore 3 + 125 + 11 + 11 = 150 tokens, with t_enc = 125.
    for (int64_t s = 1; s <= total; ++s) digits += static_cast<int64_t>(std::to_string(s).size());
    *t_enc = static_cast<int32_t>(tokens);
    return static_cast<int>(3 + tokens + digits + 11);
}

// State shared between run_family and moss_capture. `print_profile` turns on echoing of the
// profile lines for the op-table run. `prefill_ms` keeps -1 until a profile line supplies a
// prefill time, and is reset before each 5-minute chunk run.
struct MossCapture {
    bool print_profile = false;
    double prefill_ms = -1;
};

// Log callback for the moss and voxtral runs. Debug lines beginning "[profile]" are parsed and
// optionally echoed to stdout. Warnings and errors go to stderr unless they mention "truncated".
// All other messages are dropped.
void moss_capture(int level, const char* text, void* user) {
    MossCapture& c = *static_cast<MossCapture*>(user);
    if (level == TALVO_LOG_DEBUG && std::strncmp(text, "[profile]", 9) == 0) {
        // Only the decode line matches this pattern. Other profile lines leave prefill_ms as it
        // was, so the last matching line of a run wins.
        std::sscanf(text, "[profile] decode: prefill=%lf", &c.prefill_ms);
        if (c.print_profile) std::printf("    %s\n", text);
        return;
    }
    if (level <= TALVO_LOG_ERROR && level >= TALVO_LOG_WARN &&
        std::strstr(text, "truncated") == nullptr) {
        std::fprintf(stderr, "%s\n", text);
    }
}

// voxtral prompt length: bos, [INST], [BEGIN_AUDIO], 375 audio tokens per
// 30-s chunk, [/INST], [TRANSCRIBE].
int voxtral_prompt_length(size_t n, int32_t* t_enc) {
    // Rounds up to whole 30-s chunks, and gives at least one chunk even for empty audio. For 10 s
    // there is 1 chunk, so t_enc = 375 and the prompt is 380 tokens. For 5 min (4800000 samples)
    // there are 10 chunks, so t_enc = 3750 and the prompt is 3755 tokens.
    const int64_t chunks = std::max<int64_t>(1, static_cast<int64_t>((n + 479999) / 480000));
    *t_enc = static_cast<int32_t>(375 * chunks);
    // The 5 covers the five marker tokens listed above, around the audio tokens.
    return 5 + *t_enc;
}

// "# <what>: decoder L layers x H, <encoder>, vocabulary V, T threads (steps
// on one)<tail>".
void note_model(const std::string& what, const DecoderBenchDims& d, const std::string& encoder,
                int threads, const std::string& tail = "") {
    talvo::bench::print_note(what + ": decoder " + std::to_string(d.dec_layers) + " layers x " +
                             std::to_string(d.hidden) + ", " + encoder + ", vocabulary " +
                             std::to_string(d.vocab) + ", " + std::to_string(threads) +
                             " threads (steps on one)" + tail);
}

// Sizes that do not change with the load are printed in the first phase only.
bool first_phase(const talvo::bench::Options& opt, const talvo::bench::Phase& p) {
    // When busy_only is set, busy phases count as first too. The load-independent sizes are then
    // printed in the busy run rather than skipped.
    return !p.busy() || opt.busy_only;
}

// Times of the session's abort checks: the run asks once at its start, once
// per encoder chunk (voxtral) and once per decode step (voxtral before the
// step, moss after it).
struct CheckTimes {
    std::vector<double> at;
};

// Only records the time. Returning false lets the run continue, so the timing hook never cuts a
// run short.
bool note_check(void* user) {
    static_cast<CheckTimes*>(user)->at.push_back(talvo::bench::now_s());
    return false;
}

// Takes a copy, so the caller's order is untouched. For even sizes it returns the upper middle:
// {1, 2, 3, 4} gives 3. An empty vector gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double buffer_bytes(ggml_backend_buffer_t b) {
    // A null buffer counts as 0 bytes, so a family without a packed buffer prints 0 MiB rather
    // than failing.
    return b != nullptr ? static_cast<double>(ggml_backend_buffer_get_size(b)) : 0.0;
}

// voxtral's decode step at each KV width its run doubles through (1024 up to
// the context, while the cache stays within 1 GiB): mean time per step with
// the cache half full (just after a doubling) and full (just before the next).
// `sizes`: also print the cache bytes at each width (the first phase).
bool voxtral_step_widths(talvo::bench::Phase& p, talvo_model* model, int threads, bool sizes) {
    namespace vx = talvo::voxtral;
    // The cast holds only for a voxtral model. run_family calls this function only when the family
    // is not moss.
    const vx::VoxtralModel& m = *static_cast<const vx::VoxtralModel*>(model);
    const vx::Hparams& hp = m.hparams;
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = threads;
    talvo_session* session = nullptr;
    if (talvo_session_init(model, &sp, &session) != TALVO_STATUS_OK) return false;
    vx::VoxtralSession& s = *static_cast<vx::VoxtralSession*>(session);
    // The step graph below is computed directly on s.sched, outside talvo_run, so the scheduler
    // must exist before the first width.
    bool ok = talvo::ensure_scheduler(s.sched, m.backends.backends, vx::kPrefillGraphSize,
                                      "bench: no scheduler") == TALVO_STATUS_OK;
    // Bytes of one cache position across all layers: K and V (the 2), times layers, times KV
    // heads, times head dimension, times 4 bytes when the session's KV type maps to 0 (F32 in
    // ggml) and 2 bytes otherwise. For example, 32 layers x 8 heads x 128 at F16 gives 131072
    // bytes, so the 1 GiB cap stops at width 8192.
    const double row_bytes = 2.0 * hp.dec_n_layers * hp.dec_n_kv_heads * hp.dec_head_dim *
                             (talvo::causal_lm::kv_type_for_session(s.kv_type) == 0 ? 4 : 2);
    const int reps = 8;
    // Widths double from 1024. The loop stops past the model's position limit, when the cache at
    // the next width would exceed 1 GiB (1073741824 bytes), or on the first failure.
    for (int32_t w = 1024; ok && w <= hp.max_positions && row_bytes * w <= 1073741824.0; w *= 2) {
        // The cache is resized to exactly w positions, so the step graph built next sees the width
        // being timed.
        ok = talvo::causal_lm::prepare_kv(s.kv, m.backends.primary, w, hp.dec_head_dim,
                                          hp.dec_n_kv_heads, hp.dec_n_layers, s.kv_type);
        vx::StepSlot slot{&s, {}, &m, w};
        ok = ok && vx::prepare_step_graph(slot) == TALVO_STATUS_OK;
        if (!ok) break;
        // The F16 mask has one entry per cache position and starts fully at -inf. open_step_mask
        // is applied for each position timed below.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(w),
                                      ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
        const talvo::StepThreads one_thread(s.sched, s.n_threads);
        // Times two fill levels at each width: half full, as right after growing from w/2, and
        // full, just before the next doubling.
        for (const int32_t at : {w / 2, w - 1}) {
            talvo::causal_lm::open_step_mask(mask, at, at);
            const int64_t row = at;
            int32_t token = 0;
            double t0 = 0;
            // Runs reps + 1 = 9 steps and starts the clock at the second step. The cold first step
            // is left out, and 8 steps are divided by reps.
            for (int r = 0; ok && r <= reps; ++r) {
                if (r == 1) t0 = talvo::bench::now_s();  // the first step warms up
                talvo::upload_input(slot.graph.id_in, &token, sizeof token);
                talvo::upload_input(slot.graph.pos_in, &at, sizeof at);
                talvo::upload_input(slot.graph.row_in, &row, sizeof row);
                talvo::upload_input(slot.graph.mask_in, mask.data(),
                                    mask.size() * sizeof(ggml_fp16_t));
                ok = ggml_backend_sched_graph_compute(s.sched, slot.graph.graph) ==
                     GGML_STATUS_SUCCESS;
                // The argmax becomes the next step's input token, as in real decoding. This keeps
                // each step dependent on the one before.
                ggml_backend_tensor_get(slot.graph.argmax, &token, 0, sizeof token);
            }
            if (!ok) break;
            const double ms = (talvo::bench::now_s() - t0) * 1000.0 / reps;
            p.figure("voxtral step at KV width " + std::to_string(w) +
                         (at == w - 1 ? ", full" : ", half full (just grown)"),
                     ms, "ms");
        }
        // Cache sizes do not change with load, so they are printed only when the caller asks (the
        // first phase).
        if (sizes && ok) {
            talvo::bench::print_figure("voxtral KV cache at width " + std::to_string(w),
                                       row_bytes * w / 1048576.0, "MiB");
        }
    }
    // The run is ended before the session is freed, on both the success and the failure path.
    talvo::end_run(session);
    talvo_session_free(session);
    if (!ok) std::fprintf(stderr, "voxtral step at each KV width failed\n");
    return ok;
}

// Runs 10 s, 60 s and 5 min (or only `only_seconds`) with a context of the
// prompt plus `decode` tokens (each run decodes that many); voxtral then times
// its step at each KV width. Without `only_seconds`, the 5-minute prefill is
// timed chunked against the single shot, then one profiled run (moss prints
// its op table).
int run_family(const talvo::bench::Options& opt, const std::string& family,
               const std::string& model_path, const std::string& type, ggml_type mt, bool quick,
               int threads, bool op_table_only, double only_seconds) {
    const bool moss = family == "moss";
    // Decode budget per run: 256 tokens for moss and 448 for voxtral. It is added to the prompt to
    // size the context.
    const int decode = moss ? 256 : 448;
    const DecoderBenchDims dec = moss ? bench_dims<MossBenchDims>(quick).decoder
                                      : bench_dims<VoxtralBenchDims>(quick).decoder;
    const int32_t enc_layers = moss ? bench_dims<MossBenchDims>(quick).enc_layers
                                    : bench_dims<VoxtralBenchDims>(quick).enc_layers;
    // With the repetition guard off, every run decodes until the context is full. The step count
    // is then fixed by n_ctx rather than by the random weights.
    setenv("TALVO_NO_REPETITION_GUARD", "1", 1);
    MossCapture cap;
    // Installed once for the whole function. The op-table and chunk runs below read `cap` through
    // it.
    talvo_log_set(&moss_capture, &cap);
    talvo_model_load_params lp;
    talvo_model_load_params_init(&lp);
    lp.backend = TALVO_BACKEND_CPU;
    talvo_model* model = nullptr;
    const double l0 = talvo::bench::now_s();
    if (talvo_model_load_file(model_path.c_str(), &lp, &model) != TALVO_STATUS_OK) {
        std::fprintf(stderr, "load failed\n");
        return 1;
    }
    talvo::bench::print_figure("load", talvo::bench::now_s() - l0, "s");
    note_model(family + " " + type, dec, "encoder " + std::to_string(enc_layers) + " layers",
               threads, ", " + std::to_string(decode) + " decoded tokens per run");
    // Bytes of decoder weights that one decode step reads at the file's matrix type. Multiplied by
    // the steps per second, this gives the decode traffic.
    const double step_bytes = static_cast<double>(talvo::bench::decoder_step_weight_bytes(dec, mt));
    // Read through the family's own model type. The cast matches `moss`, which is fixed by the
    // family string.
    const double packed_bytes =
        buffer_bytes(moss ? static_cast<const talvo::moss::MossModel*>(model)->packed.buffer
                          : static_cast<const talvo::voxtral::VoxtralModel*>(model)->packed.buffer);
    // KV cache bytes and capacity of each length's run.
    std::vector<std::pair<std::string, double>> kv_bytes;
    // One run's results. `wall` is the talvo_run time. `prefill_s` and `step_s` are split from the
    // decode stage by the abort-check times. `kv_rows` and `kv_bytes` are the cache capacity and
    // size read before the session is freed.
    struct Run {
        double wall = 0, prefill_s = 0, step_s = 0;
        int t_prompt = 0, steps = 0, kv_rows = 0;
        double kv_bytes = 0;
        talvo_timings t{};
    };
    // One run of `sec` seconds with a context of the prompt plus `decode`
    // tokens. The abort checks time the steps; the prefill is the decode stage
    // less the steps (prompt assembly and the step graph's set-up included).
    auto run_one = [&](double sec, Run& r) {
        const std::vector<float> pcm = audio(sec);
        int32_t t_enc = 0;
        // The prompt length is computed here from the sample count, in the same layout the family
        // builds, so n_ctx can leave room for exactly `decode` more tokens.
        r.t_prompt = moss ? moss_prompt_length(pcm.size(), &t_enc)
                          : voxtral_prompt_length(pcm.size(), &t_enc);
        talvo_session_params sp;
        talvo_session_params_init(&sp);
        sp.n_threads = threads;
        // For example, a 10-s moss run gets 150 + 256 = 406 positions, and a 10-s voxtral run gets
        // 380 + 448 = 828.
        sp.n_ctx = r.t_prompt + decode;
        talvo_session* session = nullptr;
        if (talvo_session_init(model, &sp, &session) != TALVO_STATUS_OK) return false;
        CheckTimes checks;
        // The abort callback fires at the run's start, per encoder chunk (voxtral) and per step.
        // Its timestamps are the only step timing this path has.
        session->abort_callback = &note_check;
        session->abort_user_data = &checks;
        const double t0 = talvo::bench::now_s();
        const talvo_status st =
            talvo_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
        const double t1 = talvo::bench::now_s();
        r.wall = t1 - t0;
        talvo_timings_init(&r.t);
        talvo_get_timings(session, &r.t);
        // The cache is read before talvo_session_free, since the session owns it.
        const talvo::causal_lm::KvCache& kv =
            moss ? static_cast<talvo::moss::MossSession*>(session)->kv
                 : static_cast<talvo::voxtral::VoxtralSession*>(session)->kv;
        r.kv_bytes = buffer_bytes(kv.buffer);
        r.kv_rows = kv.n_ctx;
        talvo_session_free(session);
        // OUTPUT_TRUNCATED is expected: the run fills its context before any end of text, and
        // still counts as a success.
        if (st != TALVO_STATUS_OK && st != TALVO_STATUS_OUTPUT_TRUNCATED) {
            std::fprintf(stderr, "talvo_run failed: status %d\n", static_cast<int>(st));
            return false;
        }
        // voxtral asks before each chunk and each step, moss after each step.
        const size_t first =
            moss ? 1 : 1 + static_cast<size_t>(std::max<size_t>(1, (pcm.size() + 479999) / 480000));
        r.steps = 0;
        r.prefill_s = r.step_s = 0;
        // With no poll past `first`, steps and step time stay 0, and the caller skips the prefill
        // and decode figures.
        if (checks.at.size() > first) {
            std::vector<double> gaps;
            // The gaps between consecutive step polls, each about one step long. Their median
            // stands in for a step whose start has no poll.
            for (size_t i = first + 1; i < checks.at.size(); ++i)
                gaps.push_back(checks.at[i] - checks.at[i - 1]);
            const double one = median(gaps);
            // The span runs from the first step poll to the end of the run. moss polls after each
            // step, so its first step falls before the span and one median gap is added back.
            // voxtral polls before each step, so the span already covers every step.
            r.step_s = t1 - checks.at[first] + (moss ? one : 0.0);
            r.steps = static_cast<int>(checks.at.size() - first);
            // decode_ms holds prefill and steps together. Subtracting the steps leaves the prefill
            // plus prompt assembly and graph set-up. It is clamped at 0 against timer noise.
            r.prefill_s = std::max(0.0, r.t.decode_ms / 1000.0 - r.step_s);
        }
        return true;
    };
    // moss: one profiled 10-s run printing its op table.
    auto op_table = [&]() {
        setenv("TALVO_PERF_DEBUG", "1", 1);
        talvo::bench::print_note("op table of one profiled 10 s run:");
        cap.print_profile = true;
        Run r;
        const bool ran = run_one(10, r);
        cap.print_profile = false;
        unsetenv("TALVO_PERF_DEBUG");
        talvo_model_free(model);
        talvo::bench::report_memory(talvo::bench::gguf_weight_bytes(model_path));
        return ran;
    };
    // --op-table for moss skips all other runs. For voxtral the flag is ignored.
    if (moss && op_table_only) return op_table() ? 0 : 1;
    const std::vector<double> lengths =
        only_seconds > 0 ? std::vector<double>{only_seconds} : std::vector<double>{10, 60, 300};
    // Flops of one decoder token. Times the prompt length, this gives the prefill work compared
    // against the sgemm ceiling.
    const double token_flops = talvo::bench::decoder_token_flops(dec);
    // Each phase repeats every length at the thread counts given. A false return from the body
    // stops the phases and makes `ok` false.
    const bool ok = talvo::bench::run_phases(opt, {1, threads}, [&](talvo::bench::Phase& p) {
        for (double sec : lengths) {
            Run r;
            if (!run_one(sec, r)) return false;
            char what[64];
            std::snprintf(what, sizeof what, "%.0f s", sec);
            const std::string w = what;
            // The decode stage includes the prefill, so "prefill + decode share" is the whole
            // decoder's share of the run.
            const double dec_s = r.t.decode_ms / 1000.0;
            p.figure(w + " total", r.wall, "s");
            p.ratio(w + " real-time factor", r.wall / sec);
            p.ratio(w + " front-end share", r.t.mel_ms / 1000.0 / r.wall);
            p.ratio(w + " encoder share", r.t.encode_ms / 1000.0 / r.wall);
            p.ratio(w + " prefill + decode share", dec_s / r.wall);
            p.figure(w + " prompt", r.t_prompt, "tokens");
            // Prefill figures appear only when the split from the abort checks left a positive
            // prefill.
            if (r.prefill_s > 0) {
                p.ratio(w + " prefill share", r.prefill_s / r.wall);
                p.figure(w + " prefill", r.t_prompt / r.prefill_s, "tokens/s");
                p.gflops(w + " prefill", token_flops * r.t_prompt, r.prefill_s, threads);
            }
            if (r.steps > 0 && r.step_s > 0) {
                p.figure(w + " decode (" + std::to_string(r.steps) + " steps)", r.steps / r.step_s,
                         "tokens/s");
                // For example, 1.2e9 bytes per step, 256 steps and 20 s of steps give 15.36 GB/s.
                const double gbs = step_bytes * r.steps / r.step_s / 1e9;
                p.figure(w + " decode weight traffic", gbs, "GB/s");
                // The ceiling from p.sgemv_ceiling is doubled to compare in bytes, as an F32 sgemv
                // reads 4 bytes per 2 flops.
                p.ratio(w + " decode traffic / sgemv ceiling, 1 thread",
                        gbs / (2.0 * p.sgemv_ceiling(1)));
            }
            // Collected in the first phase only, so each length is listed once beside the peak
            // memory.
            if (first_phase(opt, p)) {
                kv_bytes.emplace_back(w + " run (" + std::to_string(r.kv_rows) + " positions)",
                                      r.kv_bytes);
            }
        }
        // moss has no width timing. For voxtral, a failed width run fails the phase.
        return moss || voxtral_step_widths(p, model, threads, first_phase(opt, p));
    });
    // Beside the peak resident memory.
    auto sizes = [&]() {
        const double mib = 1048576.0;
        talvo::bench::print_figure("packed gate/up", packed_bytes / mib, "MiB");
        for (const auto& [what, bytes] : kv_bytes)
            talvo::bench::print_figure("KV cache of the " + what, bytes / mib, "MiB");
    };
    auto memory = [&]() {
        sizes();
        talvo::bench::report_memory(talvo::bench::gguf_weight_bytes(model_path));
    };
    // With --seconds, the 5-minute chunk comparison and the op table are skipped. The model is
    // freed and memory reported straight away.
    if (only_seconds > 0) {
        talvo_model_free(model);
        memory();
        return ok ? 0 : 1;
    }
    // moss: the prefill alone from its profile line (node by node, both sides
    // alike); voxtral: the whole run, the decode being the same.
    if (moss) setenv("TALVO_PERF_DEBUG", "1", 1);
    // 32768 is larger than either 5-minute prompt (3755 voxtral tokens, and 3 + 3750 + 792 + 11 =
    // 4556 for moss), so that setting prefills in one shot. 2048 splits the prompt into chunks.
    for (const char* chunk : {"2048", "32768"}) {
        setenv("TALVO_PREFILL_CHUNK", chunk, 1);
        Run r;
        // Reset so that a run without a profile line prints -1, not the previous chunk's time.
        cap.prefill_ms = -1;
        if (!run_one(300, r)) return 1;
        const std::string what = std::string("5 min ") + (moss ? "prefill" : "run") + ", chunk " +
                                 chunk + " (" + std::to_string(r.t_prompt) + " prompt tokens)";
        if (moss) {
            talvo::bench::print_figure(what + ", profiled", cap.prefill_ms, "ms");
        } else {
            talvo::bench::print_figure(what, r.wall, "s");
        }
    }
    // Unset before any later run, so the op-table run uses the default chunking.
    unsetenv("TALVO_PREFILL_CHUNK");
    // The voxtral path ends here. moss continues to its op table.
    if (!moss) {
        unsetenv("TALVO_PERF_DEBUG");
        talvo_model_free(model);
        memory();
        return ok ? 0 : 1;
    }
    unsetenv("TALVO_PERF_DEBUG");
    // sizes() is printed now. op_table frees the model and reports memory after its own run.
    sizes();  // the op table's run reports the memory after it
    return op_table() && ok ? 0 : 1;
}

// The shared batch driver's "<tag> perf:" line.
struct BatchLine {
    bool seen = false;
    int n = 0, t_max = 0, budget = 0, steps = 0, n_kv = 0;
    double prefill_ms = 0, decode_ms = 0;
};

void batch_capture(int level, const char* text, void* user) {
    auto* b = static_cast<BatchLine*>(user);
    // The tag before " perf: n=" is not checked, so any family's batch line matches.
    const char* at = text != nullptr ? std::strstr(text, " perf: n=") : nullptr;
    if (at == nullptr) {
        // Messages other than the perf line are printed at levels 2 and below.
        if (level <= 2 && text != nullptr) std::fprintf(stderr, "%s\n", text);
        return;
    }
    double f = 0, e = 0;
    // All nine fields must parse before `seen` is set. run_batch_bench treats a batch without a
    // parsed line as failed.
    if (std::sscanf(at,
                    " perf: n=%d T_max=%d budget=%d n_kv=%d features %lf ms, "
                    "encoders %lf ms, "
                    "prefill %lf ms, decode %lf ms (%d steps)",
                    &b->n, &b->t_max, &b->budget, &b->n_kv, &f, &e, &b->prefill_ms, &b->decode_ms,
                    &b->steps) == 9) {
        b->seen = true;
    }
}

// The sine signal plus small noise from a 32-bit linear congruential recurrence seeded per
// recording. Recordings of one length then differ slightly but stay reproducible. Unsigned
// overflow wraps modulo 2^32, which C++ defines.
std::vector<float> noise_seconds(double seconds, unsigned seed) {
    std::vector<float> v = audio(seconds);
    unsigned x = seed * 2654435761u + 1u;
    for (float& s : v) {
        x = x * 1664525u + 1013904223u;
        // x >> 8 keeps the top 24 bits. Dividing by 2^24 maps them to [0, 1), so each sample moves
        // by less than 0.005 either way.
        s += 0.01f * (static_cast<float>(x >> 8) / 16777216.0f - 0.5f);
    }
    return v;
}

// Times N single runs against batches of 2, 4, ... up to N through the model's batch entry point.
// Both read their figures from the perf line and the session's decode counter.
int run_batch_bench(const talvo::bench::Options& opt, const std::string& family,
                    const std::string& model_path, int max_n, double seconds, int threads,
                    const DecoderBenchDims& dims) {
    // The guard is off so every recording decodes its full budget. The perf variable makes the
    // batch driver log its perf line.
    setenv("TALVO_NO_REPETITION_GUARD", "1", 1);
    setenv("TALVO_PERF_DEBUG", "1", 1);
    BatchLine line;
    talvo_log_set(&batch_capture, &line);
    talvo_model_load_params lp;
    talvo_model_load_params_init(&lp);
    lp.backend = TALVO_BACKEND_CPU;
    talvo_model* model = nullptr;
    {
        // Batches decode together only on GPU-class devices: the seam reports
        // one while every graph still computes on the CPU backend.
        talvo::test::ScopedDeviceKind gpu(talvo::DEVICE_KIND_METAL);
        if (talvo_model_load_file(model_path.c_str(), &lp, &model) != TALVO_STATUS_OK) {
            std::fprintf(stderr, "load failed\n");
            return 1;
        }
    }
    // A family without run_batch cannot be batched, so the benchmark stops before any run.
    if (model->descriptor->run_batch == nullptr) {
        std::fprintf(stderr, "%s has no batch run\n", family.c_str());
        return 1;
    }
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = threads;
    talvo_session* session = nullptr;
    if (talvo_session_init(model, &sp, &session) != TALVO_STATUS_OK) return 1;
    std::vector<std::vector<float>> pcm;
    std::vector<const float*> ptr;
    std::vector<int> counts;
    // Seeds 0..N-1 give each recording its own noise. Batch n uses the first n of them.
    for (int i = 0; i < max_n; ++i) pcm.push_back(noise_seconds(seconds, static_cast<unsigned>(i)));
    for (const auto& x : pcm) {
        ptr.push_back(x.data());
        counts.push_back(static_cast<int>(x.size()));
    }
    char recordings[64];
    std::snprintf(recordings, sizeof recordings, "%d recordings of %g s", max_n, seconds);
    note_model(family, dims, recordings, threads);
    const double token_flops = talvo::bench::decoder_token_flops(dims);
    const bool ok = talvo::bench::run_phases(opt, {1, threads}, [&](talvo::bench::Phase& p) {
        // Serial: one run per recording.
        double serial = 0, decode_stage = 0;
        std::vector<double> single;
        for (int i = 0; i < max_n; ++i) {
            // Calls the family's run directly on one session, resetting the result first and
            // ending the run after, so each recording starts from the same state.
            talvo::reset_result(session);
            const double t0 = talvo::bench::now_s();
            const talvo_status st = model->descriptor->run(session, ptr[static_cast<size_t>(i)],
                                                           counts[static_cast<size_t>(i)], nullptr);
            single.push_back(talvo::bench::now_s() - t0);
            serial += single.back();
            // The session's decode stage for this run, summed over recordings. It is used for the
            // per-token figure below.
            decode_stage += static_cast<double>(session->decode_us) / 1e6;
            talvo::end_run(session);
            if (st != TALVO_STATUS_OK && st != TALVO_STATUS_OUTPUT_TRUNCATED) {
                std::fprintf(stderr, "run failed: status %d\n", static_cast<int>(st));
                return false;
            }
        }
        const std::string sn = std::to_string(max_n);
        p.figure(sn + " single runs total", serial, "s");
        p.ratio(sn + " single runs real-time factor", serial / (max_n * seconds));
        // Sizes double from 2. With N = 6 only 2 and 4 run, so the largest batch can be smaller
        // than N.
        for (int n = 2; n <= max_n; n *= 2) {
            const std::string w = "batch of " + std::to_string(n);
            // Old results and the previous perf line are cleared, so each batch is judged only on
            // its own output.
            session->batch_results.clear();
            line = BatchLine{};
            const double t0 = talvo::bench::now_s();
            const talvo_status st =
                model->descriptor->run_batch(session, ptr.data(), counts.data(), n, nullptr);
            const double wall = talvo::bench::now_s() - t0;
            talvo::end_run(session);
            if (st != TALVO_STATUS_OK || !line.seen) {
                std::fprintf(stderr, "run_batch failed: status %d\n", static_cast<int>(st));
                return false;
            }
            p.figure(w + " total", wall, "s");
            p.ratio(w + " real-time factor", wall / (n * seconds));
            double singles = 0;
            // Compares against the single times of the same first n recordings, not against N
            // runs.
            for (int i = 0; i < n; ++i) singles += single[static_cast<size_t>(i)];
            p.ratio(w + " speed-up over single runs of the same recordings", singles / wall);
            // Printed once, at the first batch. For example, 12 s of decode stage over 4
            // recordings with a budget of 300 gives 10 ms per token.
            if (n == 2 && line.budget > 0) {
                // The recordings are alike, so a single run decodes the same
                // budget.
                p.figure("single run decode stage per token (prefill included)",
                         decode_stage / max_n / line.budget * 1000.0, "ms");
            }
            if (first_phase(opt, p)) {
                talvo::bench::print_figure(
                    w + " batched KV cache (" + std::to_string(n) + " x " +
                        std::to_string(line.n_kv) + " positions, F16)",
                    n * line.n_kv * talvo::bench::decoder_kv_row_bytes(dims) / 1048576.0, "MiB");
            }
            p.figure(w + " prefill (T_max " + std::to_string(line.t_max) + ")",
                     line.prefill_ms / 1000.0, "s");
            if (line.steps > 0 && line.decode_ms > 0) {
                const double dec = line.decode_ms / 1000.0;
                p.figure(w + " time per batched step", dec / line.steps * 1000.0, "ms");
                p.figure(w + " aggregate decode", n * line.steps / dec, "tokens/s");
                // Compares n x steps tokens of decoder flops with the 1-thread ceiling.
                p.gflops(w + " batched step", token_flops * n * line.steps, dec, 1);
            }
        }
        return true;
    });
    talvo_session_free(session);
    talvo_model_free(model);
    talvo::bench::report_memory(talvo::bench::gguf_weight_bytes(model_path));
    return ok ? 0 : 1;
}

namespace vr = talvo::voxtral_realtime;

// Prints only warnings and errors. Everything else, including debug output, is dropped.
void quiet_log(int level, const char* text, void*) {
    if (level <= TALVO_LOG_ERROR && level >= TALVO_LOG_WARN) std::fprintf(stderr, "%s\n", text);
}

// Nearest-rank lower index floor(q x (n - 1)). For 125 feeds and q = 0.95 that is index 117 of the
// sorted times.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// voxtral_realtime offline, streaming or batch runs.
int run_realtime(const talvo::bench::Options& opt, const std::string& model_path,
                 const std::string& type, ggml_type mt, bool quick, int threads, bool stream,
                 int batch) {
    const VoxtralRealtimeBenchDims dims = bench_dims<VoxtralRealtimeBenchDims>(quick);
    talvo_log_set(&quiet_log, nullptr);
    talvo_model_load_params lp;
    talvo_model_load_params_init(&lp);
    lp.backend = TALVO_BACKEND_CPU;
    talvo_model* model = nullptr;
    const double l0 = talvo::bench::now_s();
    if (talvo_model_load_file(model_path.c_str(), &lp, &model) != TALVO_STATUS_OK) {
        std::fprintf(stderr, "load failed\n");
        return 1;
    }
    talvo::bench::print_figure("load", talvo::bench::now_s() - l0, "s");
    const DecoderBenchDims& dec = dims.decoder;
    note_model("voxtral_realtime " + type + " (tied head)", dec,
               "causal encoder " + std::to_string(dims.enc_layers) + " layers x " +
                   std::to_string(dims.d_model) + " (window " + std::to_string(dims.enc_window) +
                   ")",
               threads, ", delay 30");
    const double step_bytes = static_cast<double>(talvo::bench::decoder_step_weight_bytes(dec, mt));
    const double mib = 1024.0 * 1024.0;
    // Computed from the dimensions, not read from the model: the gate and up matrices, each layers
    // x hidden x intermediate, at 4 bytes for F32 files and 2 bytes otherwise.
    const double packed =
        2.0 * dec.dec_layers * dec.hidden * dec.intermediate * (mt == GGML_TYPE_F32 ? 4 : 2);
    talvo::bench::print_figure("packed gate/up", packed / mib, "MiB");
    talvo::bench::print_figure("decoder KV per 1000 positions (F16)",
                               talvo::bench::decoder_kv_row_bytes(dec) * 1000 / mib, "MiB");
    // Flops per encoder frame: 2 per multiply-add, per layer, over four d_model x heads·head_dim
    // products and three d_model x ffn products.
    const double enc_frame_flops = 2.0 * dims.enc_layers *
                                   (4.0 * dims.d_model * dims.enc_heads * dims.enc_head_dim +
                                    3.0 * dims.d_model * dims.enc_ffn);
    // Returns null when the session cannot be created. Every caller checks for null before
    // running.
    auto session_for = [&]() {
        talvo_session_params sp;
        talvo_session_params_init(&sp);
        sp.n_threads = threads;
        talvo_session* s = nullptr;
        talvo_session_init(model, &sp, &s);
        return s;
    };
    bool ok = true;
    // Offline runs: neither --stream nor a batch of 2 or more. In quick mode only the 10-s length
    // runs.
    if (!stream && batch < 2) {
        const std::vector<double> lengths =
            quick ? std::vector<double>{10} : std::vector<double>{10, 60, 300};
        ok = talvo::bench::run_phases(opt, {1, threads}, [&](talvo::bench::Phase& p) {
            for (double sec : lengths) {
                const std::vector<float> pcm = audio(sec);
                // family_option carries the candidate token count k. Each k gets a fresh session,
                // so no state carries over between counts.
                for (int32_t k : {0, 1, 4, 8}) {
                    talvo_session* session = session_for();
                    if (session == nullptr) return false;
                    talvo_run_params rp;
                    talvo_run_params_init(&rp);
                    rp.family_option = k;
                    const double t0 = talvo::bench::now_s();
                    const talvo_status st =
                        talvo_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp);
                    const double wall = talvo::bench::now_s() - t0;
                    talvo_timings t;
                    talvo_timings_init(&t);
                    talvo_get_timings(session, &t);
                    const vr::Session& s = *static_cast<const vr::Session*>(session);
                    // Rows of audio embedding: the float count divided by the decoder width.
                    const double n_audio = static_cast<double>(s.audio_embd.size()) / dec.hidden;
                    const double passes = static_cast<double>(s.decoder_passes);
                    // Everything needed from the session is read before it is freed.
                    talvo_session_free(session);
                    if (st != TALVO_STATUS_OK) {
                        std::fprintf(stderr, "talvo_run failed: status %d\n", static_cast<int>(st));
                        return false;
                    }
                    char what[64];
                    std::snprintf(what, sizeof what, "%.0f s k=%d", sec, k);
                    const std::string w = what;
                    const double committed = n_audio - 63;
                    const double dec_s = t.decode_ms / 1000.0, enc_s = t.encode_ms / 1000.0;
                    p.figure(w + " total", wall, "s");
                    p.ratio(w + " real-time factor", wall / sec);
                    p.ratio(w + " front-end share", t.mel_ms / 1000.0 / wall);
                    p.ratio(w + " encoder share", enc_s / wall);
                    p.ratio(w + " prefill + decode share", dec_s / wall);
                    // Decoder passes per committed token. Each pass reads the decoder weights
                    // once, so the traffic below counts passes, not tokens.
                    p.ratio(w + " decoder passes per committed token", passes / committed);
                    if (dec_s > 0) {
                        p.figure(w + " decode", committed / dec_s, "tokens/s");
                        const double gbs = step_bytes * passes / dec_s / 1e9;
                        p.figure(w + " decode weight traffic", gbs, "GB/s");
                        p.ratio(w + " decode traffic / sgemv ceiling, 1 thread",
                                gbs / (2.0 * p.sgemv_ceiling(1)));
                    }
                    // Encoder figures are printed once per length, at k = 0, since the encoder
                    // does not depend on k.
                    if (k == 0 && enc_s > 0) {
                        // The encoder runs at downsample frames per audio row, so its work is the
                        // per-frame flops times n_audio x downsample.
                        p.gflops(w + " encoder", enc_frame_flops * n_audio * dims.downsample, enc_s,
                                 threads);
                        const double T = n_audio * dims.downsample;
                        // A T x T mask at 2 bytes per entry. For example, T = 500 gives about 0.48
                        // MiB.
                        p.figure(w + " encoder mask", T * T * 2 / mib, "MiB");
                    }
                }
            }
            return true;
        });
    } else if (stream) {
        // Stream length: 10 s in quick mode, else 5 minutes. The same samples serve both
        // intervals.
        const double sec = quick ? 10 : 300;
        const std::vector<float> pcm = audio(sec);
        ok = talvo::bench::run_phases(opt, {1, threads}, [&](talvo::bench::Phase& p) {
            for (int32_t interval : {0, 1000}) {
                talvo_session* session = session_for();
                if (session == nullptr) return false;
                // The extension fields are positional. The last one is the process interval timed
                // here: 0 and 1000 ms.
                talvo_voxtral_realtime_stream_ext ext{24, vr::kStreamKind, 0, -1, interval};
                talvo_stream_params sp;
                sp.extension = &ext;
                if (vr::stream_begin(session, nullptr, &sp) != TALVO_STATUS_OK) return false;
                std::vector<double> per_feed;
                const double t0 = talvo::bench::now_s();
                // Feeds 1280 samples (80 ms) at a time. A tail shorter than one piece is never
                // fed. 10 s gives exactly 125 feeds.
                for (size_t at = 0; at + 1280 <= pcm.size(); at += 1280) {
                    const double f0 = talvo::bench::now_s();
                    if (vr::stream_feed(session, pcm.data() + at, 1280, nullptr) !=
                        TALVO_STATUS_OK) {
                        return false;
                    }
                    per_feed.push_back(talvo::bench::now_s() - f0);
                }
                const double f0 = talvo::bench::now_s();
                if (vr::stream_finish(session, nullptr) != TALVO_STATUS_OK) return false;
                const double finish = talvo::bench::now_s() - f0;
                // The wall time covers all feeds plus the finish, but not stream_begin.
                const double wall = talvo::bench::now_s() - t0;
                const vr::Session& s = *static_cast<const vr::Session*>(session);
                const std::string w = std::to_string(static_cast<int>(sec)) +
                                      " s stream, interval " + std::to_string(interval) + " ms";
                double sum = 0;
                for (double v : per_feed) sum += v;
                p.figure(w + " total", wall, "s");
                p.ratio(w + " real-time factor", wall / sec);
                p.figure(w + " compute per 80 ms feed, mean", 1000 * sum / per_feed.size(), "ms");
                p.figure(w + " compute per 80 ms feed, p95", 1000 * percentile(per_feed, 0.95),
                         "ms");
                p.figure(w + " finish", finish, "s");
                p.figure(w + " mel", s.t_mel_us / 1e6, "s");
                p.figure(w + " conv", s.t_conv_us / 1e6, "s");
                p.figure(w + " encoder (compute)", s.t_enc_compute_us / 1e6, "s");
                p.figure(w + " encoder (whole)", s.t_enc_us / 1e6, "s");
                p.figure(w + " decoder", s.t_dec_us / 1e6, "s");
                // What the stream still holds after finishing, as samples and as embedding rows.
                // This shows how much state a long stream keeps.
                p.figure(w + " retained PCM at the end", static_cast<double>(s.pcm.size()),
                         "samples");
                p.figure(w + " retained audio embeddings at the end",
                         static_cast<double>(s.stream_embd.size()) / dec.hidden, "rows");
                // The stream is reset before the session is freed.
                vr::stream_reset(session);
                talvo_session_free(session);
            }
            return true;
        });
    } else {
        std::vector<std::vector<float>> recs;
        // Lengths cycle 10, 9.75, ... 8.25 s every 8 recordings, so a batch mixes unequal lengths.
        for (int i = 0; i < batch; ++i) recs.push_back(audio(10.0 - 0.25 * (i % 8)));
        std::vector<const float*> ptrs;
        std::vector<int> counts;
        for (const auto& r : recs) {
            ptrs.push_back(r.data());
            counts.push_back(static_cast<int>(r.size()));
        }
        ok = talvo::bench::run_phases(opt, {1, threads}, [&](talvo::bench::Phase& p) {
            talvo_session* session = session_for();
            if (session == nullptr) return false;
            double t0 = talvo::bench::now_s();
            if (vr::run_batch(session, ptrs.data(), counts.data(), batch, nullptr) !=
                TALVO_STATUS_OK)
                return false;
            const double batched = talvo::bench::now_s() - t0;
            // One token per audio token after the prompt (no end of text here).
            double tokens = 0;
            // For 10 s: (160000 + 1279) / 1280 = 125 audio tokens, plus 73 - 63, gives 135 tokens.
            // Both timings divide the same total.
            for (int c : counts) tokens += (c + 1279) / 1280 + 73 - 63;
            // The single runs reuse the session the batch ran on, one recording after another, at
            // k = 0.
            t0 = talvo::bench::now_s();
            talvo_run_params rp;
            talvo_run_params_init(&rp);
            rp.family_option = 0;
            for (int i = 0; i < batch; ++i) {
                if (talvo_run(session, ptrs[i], counts[i], &rp) != TALVO_STATUS_OK) return false;
            }
            const double serial = talvo::bench::now_s() - t0;
            talvo_session_free(session);
            p.figure(std::to_string(batch) + " x ~10 s batched", batched, "s");
            p.figure(std::to_string(batch) + " x ~10 s single runs (k = 0)", serial, "s");
            p.figure("batched decode", tokens / batched, "tokens/s");
            p.figure("single runs decode", tokens / serial, "tokens/s");
            // Serial time over batched time: above 1 means batching was faster.
            p.ratio("batched / single runs speed-up", serial / batched);
            return true;
        });
    }
    talvo_model_free(model);
    talvo::bench::report_memory(talvo::bench::gguf_weight_bytes(model_path));
    return ok ? 0 : 1;
}

constexpr const char* kFamilies =
    "--family qwen3_asr, canary_qwen, funasr_nano, moss, voxtral or "
    "voxtral_realtime";

// Writes one family's random-weight model at the chosen size and matrix type. Write errors are
// printed and give exit status 1.
template <typename Dims>
int write_model(const std::string& path, bool quick, ggml_type matrix_type) {
    std::string error;
    if (!talvo::bench::write_bench_model(path, bench_dims<Dims>(quick), matrix_type, &error)) {
        std::fprintf(stderr, "write failed: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// Maps the family name to its dimension set. An unknown family prints the accepted list and
// returns 2.
int write_family_model(const std::string& family, const std::string& path, bool quick,
                       ggml_type matrix_type) {
    if (family == "qwen3_asr") return write_model<QwenAsrBenchDims>(path, quick, matrix_type);
    if (family == "canary_qwen") return write_model<CanaryQwenBenchDims>(path, quick, matrix_type);
    if (family == "funasr_nano") return write_model<FunAsrNanoBenchDims>(path, quick, matrix_type);
    if (family == "moss") return write_model<MossBenchDims>(path, quick, matrix_type);
    if (family == "voxtral") return write_model<VoxtralBenchDims>(path, quick, matrix_type);
    if (family == "voxtral_realtime") {
        return write_model<VoxtralRealtimeBenchDims>(path, quick, matrix_type);
    }
    std::fprintf(stderr, "%s\n", kFamilies);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    talvo::bench::Options opt;
    // Shared benchmark options are parsed first. A failure there exits with status 2.
    if (!talvo::bench::take_options(argc, argv, opt)) return 2;
    std::string family, write_path, model_path, type = "f16";
    bool quick = false, op_table = false, stream = false, seconds_given = false;
    int threads = talvo::bench::default_threads();
    int batch = 0;
    double seconds = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A flag at the end without a value reads as an empty string, so --threads or --batch turn
        // to 0 through atoi.
        auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--family")
            family = next();
        else if (a == "--write")
            write_path = next();
        else if (a == "--model")
            model_path = next();
        else if (a == "--type")
            type = next();
        else if (a == "--threads")
            threads = std::atoi(next().c_str());
        else if (a == "--quick")
            quick = true;
        else if (a == "--batch")
            batch = std::atoi(next().c_str());
        else if (a == "--stream")
            stream = true;
        else if (a == "--seconds") {
            seconds = std::atof(next().c_str());
            seconds_given = true;
        } else if (a == "--op-table")
            op_table = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    const ggml_type mt = parse_type(type);
    // --write only writes and exits. The model is measured in a separate process, so its peak
    // memory excludes the write.
    if (!write_path.empty()) return write_family_model(family, write_path, quick, mt);
    if (model_path.empty()) {
        std::fprintf(stderr, "--model PATH (written earlier with --write) is required\n");
        return 2;
    }
    if (family == "voxtral_realtime")
        return run_realtime(opt, model_path, type, mt, quick, threads, stream, batch);
    if (family == "moss" || family == "voxtral") {
        // A batch of 2 or more sends moss and voxtral to the shared batch bench, and --op-table is
        // ignored there.
        if (batch >= 2) {
            const DecoderBenchDims dec = family == "moss"
                                             ? bench_dims<MossBenchDims>(quick).decoder
                                             : bench_dims<VoxtralBenchDims>(quick).decoder;
            return run_batch_bench(opt, family, model_path, batch, seconds, threads, dec);
        }
        // 0 seconds means "not given", so run_family runs its default lengths and the 5-minute
        // comparison.
        return run_family(opt, family, model_path, type, mt, quick, threads, op_table,
                          seconds_given ? seconds : 0.0);
    }
    const bool canary = family == "canary_qwen";
    const bool funasr = family == "funasr_nano";
    if (family != "qwen3_asr" && !canary && !funasr) {
        std::fprintf(stderr, "%s\n", kFamilies);
        return 2;
    }
    // All three dimension sets are built. `dims` picks the family's decoder, and the encoder
    // figures below pick from the same sets.
    const FunAsrNanoBenchDims fdims = bench_dims<FunAsrNanoBenchDims>(quick);
    const CanaryQwenBenchDims cdims = bench_dims<CanaryQwenBenchDims>(quick);
    const QwenAsrBenchDims qdims = bench_dims<QwenAsrBenchDims>(quick);
    const DecoderBenchDims dims = canary ? cdims.decoder : funasr ? fdims.decoder : qdims.decoder;
    if (batch >= 2) return run_batch_bench(opt, family, model_path, batch, seconds, threads, dims);
    setenv("TALVO_NO_REPETITION_GUARD", "1", 1);
    setenv("TALVO_PERF_DEBUG", "1", 1);
    PerfLine perf;
    // The same PerfLine is filled by every run below. Each run resets it first.
    talvo_log_set(&capture, &perf);

    talvo_model_load_params lp;
    talvo_model_load_params_init(&lp);
    lp.backend = TALVO_BACKEND_CPU;
    talvo_model* model = nullptr;
    const double l0 = talvo::bench::now_s();
    if (talvo_model_load_file(model_path.c_str(), &lp, &model) != TALVO_STATUS_OK) {
        std::fprintf(stderr, "load failed\n");
        return 1;
    }
    talvo::bench::print_figure("load", talvo::bench::now_s() - l0, "s");
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = threads;
    talvo_session* session = nullptr;
    if (talvo_session_init(model, &sp, &session) != TALVO_STATUS_OK) return 1;
    // Quick mode runs 5 s only. canary_qwen and funasr_nano add 5 minutes to 10 s and 60 s.
    const std::vector<double> lengths = quick              ? std::vector<double>{5}
                                        : canary || funasr ? std::vector<double>{10, 60, 300}
                                                           : std::vector<double>{10, 60};
    const int32_t enc_layers = canary   ? cdims.enc_layers
                               : funasr ? fdims.n_blocks + fdims.tp_blocks
                                        : qdims.enc_layers;
    const int32_t enc_width = canary ? cdims.d_model : funasr ? fdims.d_model : qdims.d_model;
    note_model(family + " " + type, dims,
               "encoder " + std::to_string(enc_layers) + " layers x " + std::to_string(enc_width),
               threads);
    // BF16 matrices are read as their F32 copies on the CPU.
    const ggml_type step_type = mt == GGML_TYPE_BF16 ? GGML_TYPE_F32 : mt;
    const double step_bytes =
        static_cast<double>(talvo::bench::decoder_step_weight_bytes(dims, step_type));
    if (canary) {
        const double mib = 1024.0 * 1024.0;
        const int64_t D = cdims.d_model, L = cdims.enc_layers;
        // F32 copies of the conv weights: 4 bytes x L layers x (2D² + kernel x D + D²) elements.
        const double conv_f32 = 4.0 * L * (2 * D * D + cdims.kernel * D + D * D);
        // Every BF16 matrix gets an F32 copy: encoder, projection, embedding,
        // decoder.
        const double encoder_matrices =
            static_cast<double>(cdims.sub_channels) * (cdims.mels / 8) * D +
            static_cast<double>(L) * (4 * D * cdims.enc_ffn + 5 * D * D) +
            static_cast<double>(D) * dims.hidden;
        // Only BF16 files get F32 linear copies: 4 bytes per encoder-side matrix element, plus the
        // decoder's weights at F32.
        const double linear_f32 =
            mt == GGML_TYPE_BF16 ? 4.0 * encoder_matrices +
                                       static_cast<double>(talvo::bench::decoder_step_weight_bytes(
                                           dims, GGML_TYPE_F32))
                                 : 0.0;
        // Packed gate and up for every decoder layer, at the width the CPU reads: 4 bytes for F32
        // and BF16 files, 2 bytes otherwise.
        const double packed = static_cast<double>(dims.dec_layers) * dims.hidden * 2 *
                              dims.intermediate * (step_type == GGML_TYPE_F32 ? 4 : 2);
        // A fixed 2048-position F16 cache, printed for size only. It is not the context the runs
        // use.
        const double kv = talvo::bench::decoder_kv_row_bytes(dims) * 2048;
        talvo::bench::print_figure("promoted conv copies", conv_f32 / mib, "MiB");
        talvo::bench::print_figure("promoted linear copies", linear_f32 / mib, "MiB");
        talvo::bench::print_figure("packed gate/up", packed / mib, "MiB");
        talvo::bench::print_figure("KV cache (2048 positions, F16)", kv / mib, "MiB");
    }
    const bool ok = talvo::bench::run_phases(opt, {1, threads}, [&](talvo::bench::Phase& p) {
        for (double sec : lengths) {
            const std::vector<float> pcm = audio(sec);
            // Reset before each run, so `seen` and the timings reflect only this run's log lines.
            perf = PerfLine{};
            const double t0 = talvo::bench::now_s();
            const talvo_status st =
                talvo_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
            const double wall = talvo::bench::now_s() - t0;
            if (st != TALVO_STATUS_OK && st != TALVO_STATUS_OUTPUT_TRUNCATED) {
                std::fprintf(stderr, "talvo_run failed: status %d\n", static_cast<int>(st));
                return false;
            }
            talvo_timings t;
            talvo_timings_init(&t);
            talvo_get_timings(session, &t);
            char what[64];
            std::snprintf(what, sizeof what, "%.0f s", sec);
            const std::string w = what;
            p.figure(w + " total", wall, "s");
            p.ratio(w + " real-time factor", wall / sec);
            p.ratio(w + " front-end share", t.mel_ms / 1000.0 / wall);
            p.ratio(w + " encoder share", t.encode_ms / 1000.0 / wall);
            // funasr_nano prints no decode profile: its decoder stage holds
            // prefill and steps together.
            if (!perf.seen) p.ratio(w + " decoder share", t.decode_ms / 1000.0 / wall);
            if (perf.seen) {
                const double pre = perf.prefill_ms / 1000.0, dec = perf.step_ms / 1000.0;
                p.ratio(w + " prefill share", pre / wall);
                p.ratio(w + " decode share", dec / wall);
                // Prefill speed from the logged prompt length and prefill compute time. It is
                // compared below with the sgemm ceiling at the phase's thread count.
                p.figure(w + " prefill", perf.t_prompt / pre, "tokens/s");
                p.gflops(w + " prefill", talvo::bench::decoder_token_flops(dims) * perf.t_prompt,
                         pre, threads);
                if (perf.steps > 0 && dec > 0) {
                    p.figure(w + " decode", perf.steps / dec, "tokens/s");
                    const double gbs = step_bytes * perf.steps / dec / 1e9;
                    p.figure(w + " decode weight traffic", gbs, "GB/s");
                    // An F32 sgemv moves 4 bytes per 2 flops.
                    p.ratio(w + " decode traffic / sgemv ceiling, 1 thread",
                            gbs / (2.0 * p.sgemv_ceiling(1)));
                }
            }
        }
        return true;
    });
    // The session is freed before the model, and memory is reported last, after everything is
    // released.
    talvo_session_free(session);
    talvo_model_free(model);
    talvo::bench::report_memory(talvo::bench::gguf_weight_bytes(model_path));
    return ok ? 0 : 1;
}
