// Greedy TDT, RNN-T and CTC decoding of parakeet encoder frames.
#include "decoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "dump.h"
#include "graph/ops.h"
#include "log.h"
#include "platform/blas.h"

namespace talvo::parakeet {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct StageTimes {
    double enc_proj = 0.0;
    double pred = 0.0;
    double joint = 0.0;
    double conf = 0.0;
};

// Graphs and projected frames of one transducer decode call.
struct TransducerRun {
    DecoderGraphs own;  // when the caller keeps none
    DecoderGraphs* graphs = &own;
    std::vector<float> proj;  // [T x Hj]
    std::vector<float> logits;
    StageTimes times;
};

// 0, or 8 after a message.
talvo_status prepare_run(const Decoder& dec, const float* frames, int n_frames, DecoderGraphs* kept,
                         TransducerRun& run) {
    if (kept != nullptr) run.graphs = kept;
    if (!ensure_decoder_graphs(dec, *run.graphs)) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
        return TALVO_STATUS_BACKEND_ERROR;
    }
    const auto t0 = Clock::now();
    if (!project_encoder_frames(dec, *run.graphs->pg, frames, n_frames, run.proj)) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: enc_proj graph failed");
        return TALVO_STATUS_BACKEND_ERROR;
    }
    run.times.enc_proj = ms_since(t0);
    return TALVO_STATUS_OK;
}

bool timed_predictor_step(const Decoder& dec, TransducerRun& run, int32_t token,
                          const LstmState& state, LstmState& cand) {
    const auto t0 = Clock::now();
    const bool ok = predictor_step(dec, *run.graphs->pg, token, state, cand);
    run.times.pred += ms_since(t0);
    return ok;
}

bool timed_joint_step(const Decoder& dec, TransducerRun& run, int frame, const LstmState& cand) {
    const auto t0 = Clock::now();
    const float* enc = run.proj.data() + static_cast<size_t>(frame) * dec.joint.hidden;
    const bool ok = joint_step(dec, *run.graphs->jg, enc, cand.h.back().data(), run.logits);
    run.times.joint += ms_since(t0);
    return ok;
}

float timed_confidence(TransducerRun& run, int n) {
    const auto t0 = Clock::now();
    const float conf = entropy_confidence(run.logits.data(), n);
    run.times.conf += ms_since(t0);
    return conf;
}

// The first-iteration dumps: the embedding input, the candidate state and the
// joint outputs.
void dump_first_step(const Decoder& dec, int32_t token, const LstmState& cand,
                     const std::vector<float>& logits) {
    if (!dump_enabled()) return;
    const int64_t H = dec.pred.hidden;
    std::vector<float> embed(static_cast<size_t>(H), 0.0f);
    if (token >= 0 && token < dec.pred.vocab) {
        std::copy_n(dec.pred.embed.begin() + static_cast<size_t>(token) * H, H, embed.begin());
    }
    dump_host_f32("dec.embed.0", embed.data(), H, &H, 1, "decoder.embed");
    for (size_t l = 0; l < cand.h.size(); ++l) {
        const std::string h_name = "dec.lstm." + std::to_string(l) + ".h.0";
        const std::string c_name = "dec.lstm." + std::to_string(l) + ".c.0";
        dump_host_f32(h_name.c_str(), cand.h[l].data(), H, &H, 1, "decoder.lstm");
        dump_host_f32(c_name.c_str(), cand.c[l].data(), H, &H, 1, "decoder.lstm");
    }
    const int64_t n = static_cast<int64_t>(logits.size());
    dump_host_f32("dec.joint.0", logits.data(), n, &n, 1, "decoder.joint");
}

bool state_matches(const LstmState& s, int n, int H) {
    if (s.h.size() != static_cast<size_t>(n) || s.c.size() != static_cast<size_t>(n)) return false;
    for (int l = 0; l < n; ++l) {
        if (s.h[l].size() != static_cast<size_t>(H) || s.c[l].size() != static_cast<size_t>(H)) {
            return false;
        }
    }
    return true;
}

bool bad_frames(const float* frames, int n_frames, int d_enc, const char* who) {
    if (frames != nullptr && n_frames >= 1 && d_enc >= 1) return false;
    log_printf(TALVO_LOG_ERROR, "%s: invalid encoder frames (%d x %d)", who, n_frames, d_enc);
    return true;
}

int64_t iteration_cap(int n_frames) { return 16 * static_cast<int64_t>(n_frames) + 1024; }

}  // namespace

float entropy_confidence(const float* logits, int n) {
    if (logits == nullptr || n < 1) return 1.0f;
    const double ln_n = std::log(static_cast<double>(n));
    if (ln_n <= 0.0) return 1.0f;
    float mx = logits[0];
    for (int i = 1; i < n; ++i) mx = std::max(mx, logits[i]);
    std::vector<float> p(static_cast<size_t>(n));
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        p[i] = std::exp(logits[i] - mx);
        sum += p[i];
    }
    const double inv = 1.0 / sum;
    double entropy = 0.0;
    for (int i = 0; i < n; ++i) {
        const double q = p[i] * inv;
        entropy -= q * std::log(q + 1e-10);
    }
    return static_cast<float>(1.0 - entropy / ln_n);
}

talvo_status decode_tdt(const Decoder& dec, const float* frames, int n_frames, int d_enc,
                        int /*n_threads*/, std::vector<DecodedToken>& out, DecoderGraphs* graphs) {
    if (bad_frames(frames, n_frames, d_enc, "parakeet decoder")) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    if (d_enc != dec.joint.d_enc) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: enc d_model mismatch (got %d, expected %d)",
                   d_enc, dec.joint.d_enc);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    if (dec.durations.empty()) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: TDT decoding needs a duration table");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const auto t_start = Clock::now();
    TransducerRun run;
    const talvo_status st = prepare_run(dec, frames, n_frames, graphs, run);
    if (st != TALVO_STATUS_OK) return st;

    const int V = dec.pred.vocab;
    const int n_dur = static_cast<int>(dec.durations.size());
    const int64_t C = dec.max_symbols;
    const int64_t cap = iteration_cap(n_frames);
    const size_t tokens_before = out.size();
    LstmState state, cand;
    reset_lstm_state(state, static_cast<int>(dec.pred.layers.size()), dec.pred.hidden);
    reset_lstm_state(cand, static_cast<int>(dec.pred.layers.size()), dec.pred.hidden);
    int32_t last = -1;
    int64_t u = 0, i = 0, s = 0;
    int64_t budget = static_cast<int64_t>(n_frames) * C;
    bool need_pred = true;
    while (u < n_frames) {
        if (i >= cap) break;
        if (dec.global_budget && budget < 1) break;
        if (need_pred) {
            if (!timed_predictor_step(dec, run, last, state, cand)) {
                return TALVO_STATUS_BACKEND_ERROR;
            }
            need_pred = false;
        }
        if (!timed_joint_step(dec, run, static_cast<int>(u), cand)) {
            return TALVO_STATUS_BACKEND_ERROR;
        }
        if (i == 0) dump_first_step(dec, last, cand, run.logits);
        const int32_t t = argmax_first(run.logits.data(), V);
        const int64_t w = n_dur < 2 ? dec.durations[0]
                                    : dec.durations[argmax_first(run.logits.data() + V, n_dur)];
        const bool blank = t == dec.blank_id;
        if (!blank) {
            out.push_back(
                {t, timed_confidence(run, V), static_cast<int32_t>(u), static_cast<int32_t>(w)});
            state = cand;
            last = t;
            need_pred = true;
        }
        i += 1;
        if (dec.global_budget) {
            budget -= 1;
            u += (blank && w == 0) ? 1 : w;
            continue;
        }
        u += w;
        if (w > 0) {
            s = 0;
            continue;
        }
        const int64_t D = s + 1;
        if (C >= 1 && D >= C) {
            s = 0;
            u += 1;
        } else if (blank && C >= 1 && (C - D) + i < cap) {
            // The remaining attempts on this frame would repeat this one exactly.
            s = 0;
            u += 1;
            i += C - D;
        } else {
            s = D;
        }
    }
    const double total = ms_since(t_start);
    const int iters = static_cast<int>(i);
    log_printf(TALVO_LOG_DEBUG,
               "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  "
               "joint=%.1f ms  conf=%.1f ms  total=%.1f ms  per_iter=%.0f us",
               iters, static_cast<int>(out.size() - tokens_before), n_frames, run.times.enc_proj,
               run.times.pred, run.times.joint, run.times.conf, total,
               (run.times.pred + run.times.joint) * 1000.0 / std::max(iters, 1));
    if (!dec.global_budget && i >= cap && u < n_frames) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet decoder: hit iteration cap (%d) — pathological logits or loop bug",
                   static_cast<int>(cap));
        return TALVO_STATUS_BACKEND_ERROR;
    }
    return TALVO_STATUS_OK;
}

talvo_status decode_rnnt(const Decoder& dec, const float* frames, int n_frames, int d_enc,
                         int /*n_threads*/, std::vector<DecodedToken>& out, DecoderGraphs* graphs) {
    if (bad_frames(frames, n_frames, d_enc, "parakeet decoder (rnnt)")) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    if (d_enc != dec.joint.d_enc) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet decoder (rnnt): enc d_model mismatch (got %d, expected %d)", d_enc,
                   dec.joint.d_enc);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const auto t_start = Clock::now();
    TransducerRun run;
    const talvo_status st = prepare_run(dec, frames, n_frames, graphs, run);
    if (st != TALVO_STATUS_OK) return st;

    const int V = dec.pred.vocab;
    const int64_t C = dec.max_symbols;
    const int64_t cap = iteration_cap(n_frames);
    const size_t tokens_before = out.size();
    LstmState state, cand;
    reset_lstm_state(state, static_cast<int>(dec.pred.layers.size()), dec.pred.hidden);
    reset_lstm_state(cand, static_cast<int>(dec.pred.layers.size()), dec.pred.hidden);
    int32_t last = -1;
    int64_t t = 0, m = 1, i = 0;
    bool need_pred = true;
    while (t < n_frames && i < cap) {
        if (need_pred) {
            if (!timed_predictor_step(dec, run, last, state, cand)) {
                return TALVO_STATUS_BACKEND_ERROR;
            }
            need_pred = false;
        }
        if (!timed_joint_step(dec, run, static_cast<int>(t), cand)) {
            return TALVO_STATUS_BACKEND_ERROR;
        }
        if (i == 0) dump_first_step(dec, last, cand, run.logits);
        const int32_t token = argmax_first(run.logits.data(), V);
        i += 1;
        if (token == dec.blank_id) {
            t += 1;
            m = 1;
            continue;
        }
        out.push_back({token, timed_confidence(run, V), static_cast<int32_t>(t), 1});
        state = cand;
        last = token;
        need_pred = true;
        if (C >= 1 && m >= C) {
            t += 1;
            m = 1;
        } else {
            m += 1;
        }
    }
    log_printf(TALVO_LOG_DEBUG,
               "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  "
               "joint=%.1f ms  conf=%.1f ms  total=%.1f ms",
               static_cast<int>(i), static_cast<int>(out.size() - tokens_before), n_frames,
               run.times.enc_proj, run.times.pred, run.times.joint, run.times.conf,
               ms_since(t_start));
    if (t < n_frames) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet decoder (rnnt): hit iteration cap (%d) — pathological logits or "
                   "loop bug",
                   static_cast<int>(cap));
        return TALVO_STATUS_BACKEND_ERROR;
    }
    return TALVO_STATUS_OK;
}

talvo_status decode_rnnt_stream(const Decoder& dec, const float* frames, int n_frames, int d_enc,
                                LstmState& state, int32_t& last_token, int32_t frame_offset,
                                int /*n_threads*/, std::vector<DecodedToken>& out,
                                DecoderGraphs* graphs) {
    if (bad_frames(frames, n_frames, d_enc, "parakeet decoder (rnnt-stream)")) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    if (dec.head_kind != HEAD_RNNT) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; "
                   "this model's head is not RNN-T");
        return TALVO_STATUS_NOT_IMPLEMENTED;
    }
    if (d_enc != dec.joint.d_enc) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet decoder (rnnt-stream): enc d_model mismatch (got %d, expected %d)",
                   d_enc, dec.joint.d_enc);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int n_layers = static_cast<int>(dec.pred.layers.size());
    if (!state_matches(state, n_layers, dec.pred.hidden)) {
        reset_lstm_state(state, n_layers, dec.pred.hidden);
        last_token = -1;
    }
    TransducerRun run;
    const talvo_status st = prepare_run(dec, frames, n_frames, graphs, run);
    if (st != TALVO_STATUS_OK) return st;

    const int V = dec.pred.vocab;
    const int64_t C = dec.max_symbols;
    const int64_t cap = iteration_cap(n_frames);
    LstmState work = state, cand;
    int32_t last = last_token;
    int64_t j = 0, count = 0, i = 0;
    bool need_pred = true;
    while (j < n_frames) {
        if (i >= cap) {
            log_printf(TALVO_LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%d)",
                       static_cast<int>(cap));
            return TALVO_STATUS_BACKEND_ERROR;
        }
        if (need_pred) {
            if (!timed_predictor_step(dec, run, last, work, cand)) {
                return TALVO_STATUS_BACKEND_ERROR;
            }
            need_pred = false;
        }
        if (!timed_joint_step(dec, run, static_cast<int>(j), cand)) {
            return TALVO_STATUS_BACKEND_ERROR;
        }
        const int32_t token = argmax_first(run.logits.data(), V);
        i += 1;
        if (token == dec.blank_id) {
            j += 1;
            count = 0;
            continue;
        }
        out.push_back({token, timed_confidence(run, V), static_cast<int32_t>(frame_offset + j), 1});
        work = cand;
        last = token;
        need_pred = true;
        count += 1;
        if (C >= 1 && count >= C) {
            j += 1;
            count = 0;
        }
    }
    state = std::move(work);
    last_token = last;
    return TALVO_STATUS_OK;
}

talvo_status decode_ctc(const Decoder& dec, const float* frames, int n_frames, int d_enc,
                        int /*n_threads*/, std::vector<DecodedToken>& out) {
    if (bad_frames(frames, n_frames, d_enc, "parakeet decoder (ctc)")) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const DecoderCtc& ctc = dec.ctc;
    if (d_enc != ctc.d_enc) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", d_enc,
                   ctc.d_enc);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int K = ctc.n_classes;
    const size_t want = static_cast<size_t>(K > 0 ? K : 0) * static_cast<size_t>(d_enc);
    if (K < 1 || ctc.weight.size() != want || ctc.bias.size() != static_cast<size_t>(K)) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder (ctc): head not prepared");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const auto t0 = Clock::now();
    std::vector<float> lp(static_cast<size_t>(n_frames) * K);
    platform::sgemm(false, true, n_frames, K, d_enc, 1.0f, frames, d_enc, ctc.weight.data(), d_enc,
                    0.0f, lp.data(), K);
    for (int f = 0; f < n_frames; ++f) {
        float* row = lp.data() + static_cast<size_t>(f) * K;
        for (int k = 0; k < K; ++k) row[k] += ctc.bias[k];
        float mx = row[0];
        for (int k = 1; k < K; ++k) mx = std::max(mx, row[k]);
        double sum = 0.0;
        for (int k = 0; k < K; ++k) sum += std::exp(static_cast<double>(row[k]) - mx);
        const double shift = mx + std::log(sum);
        for (int k = 0; k < K; ++k) row[k] = static_cast<float>(row[k] - shift);
    }
    const double proj_ms = ms_since(t0);
    if (dump_enabled()) {
        const int64_t first_shape[1] = {K};
        dump_host_f32("dec.ctc.logprobs.0", lp.data(), K, first_shape, 1, "decoder.ctc.logprobs.0");
        const int64_t all_shape[2] = {n_frames, K};
        dump_host_f32("dec.ctc.logprobs", lp.data(), static_cast<int64_t>(lp.size()), all_shape, 2,
                      "decoder.ctc.logprobs");
    }
    const size_t tokens_before = out.size();
    int32_t prev = -1;
    for (int f = 0; f < n_frames; ++f) {
        const float* row = lp.data() + static_cast<size_t>(f) * K;
        const int32_t c = argmax_first(row, K);
        if (c != prev && c != ctc.blank) out.push_back({c, std::exp(row[c]), f, 1});
        prev = c;
    }
    log_printf(TALVO_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", n_frames,
               proj_ms, static_cast<int>(out.size() - tokens_before));
    return TALVO_STATUS_OK;
}

}  // namespace talvo::parakeet
