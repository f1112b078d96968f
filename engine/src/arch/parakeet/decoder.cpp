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

// Milliseconds per stage, summed over one decode and reported only in the debug log.
struct StageTimes {
    double enc_proj = 0.0;
    double pred = 0.0;
    double joint = 0.0;
    double conf = 0.0;
};

// Graphs and projected frames of one transducer decode call.
struct TransducerRun {
    // Used only when the caller supplies no graphs, so these last for this call alone.
    DecoderGraphs own;  // when the caller keeps none
    DecoderGraphs* graphs = &own;
    std::vector<float> proj;  // [T x Hj]
    std::vector<float> logits;
    StageTimes times;
};

// 0, or 8 after a message.
talvo_status prepare_run(const Decoder& dec, const float* frames, int n_frames, DecoderGraphs* kept,
                         TransducerRun& run) {
    // Graphs kept by the caller take the place of the per-call ones.
    if (kept != nullptr) run.graphs = kept;
    if (!ensure_decoder_graphs(dec, *run.graphs)) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
        return TALVO_STATUS_BACKEND_ERROR;
    }
    const auto t0 = Clock::now();
    // All frames are projected up front into proj, so each joint step only has to pick a row.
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
    // The predictor's output for `token` goes to cand while state stays const, so a blank never
    // changes the committed state.
    const bool ok = predictor_step(dec, *run.graphs->pg, token, state, cand);
    run.times.pred += ms_since(t0);
    return ok;
}

bool timed_joint_step(const Decoder& dec, TransducerRun& run, int frame, const LstmState& cand) {
    const auto t0 = Clock::now();
    // Row `frame` of the projected frames, dec.joint.hidden floats wide.
    const float* enc = run.proj.data() + static_cast<size_t>(frame) * dec.joint.hidden;
    // The joint uses the top predictor layer's hidden state.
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
    // A token outside the vocabulary, such as -1 before any emission, dumps a zero embedding.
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

// True only when both h and c have n layers of H values each.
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
    // Null frames, a zero frame count or a zero width all fail.
    if (frames != nullptr && n_frames >= 1 && d_enc >= 1) return false;
    log_printf(TALVO_LOG_ERROR, "%s: invalid encoder frames (%d x %d)", who, n_frames, d_enc);
    return true;
}

// Bounds a search that would not end on its own: 100 frames allow 16 * 100 + 1024 = 2624 joint
// steps.
int64_t iteration_cap(int n_frames) { return 16 * static_cast<int64_t>(n_frames) + 1024; }

// 0, or 1 after a message.
talvo_status check_input(const Decoder& dec, const float* frames, int n_frames, int d_enc,
                         bool tdt) {
    const char* who = tdt ? "parakeet decoder" : "parakeet decoder (rnnt)";
    if (bad_frames(frames, n_frames, d_enc, who)) return TALVO_STATUS_INVALID_ARGUMENT;
    if (d_enc != dec.joint.d_enc) {
        log_printf(TALVO_LOG_ERROR, "%s: enc d_model mismatch (got %d, expected %d)", who, d_enc,
                   dec.joint.d_enc);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    // TDT always reads durations[0], so the table must not be empty.
    if (tdt && dec.durations.empty()) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: TDT decoding needs a duration table");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    return TALVO_STATUS_OK;
}

// One item's greedy TDT or RNN-T search, advanced one joint output at a time,
// so that several items can share each step.
struct GreedySearch {
    const Decoder* dec = nullptr;
    bool tdt = true;
    int64_t n_frames = 0;
    int64_t cap = 0;
    // cand is the predictor's output for `last` and becomes state only when the token it scores is
    // emitted.
    LstmState state, cand;  // cand: the predictor's output for `last`
    // -1 means no token has been emitted yet.
    int32_t last = -1;
    int64_t u = 0;  // frame
    int64_t i = 0;  // joint outputs taken (and skipped repeats)
    int64_t s = 0;  // TDT: symbols emitted in a row without moving
    int64_t m = 1;  // RNN-T: symbol number on this frame
    // The TDT global-budget mode allows frames * max_symbols joint steps in all.
    int64_t budget = 0;
    // Set at the start and after each emit, so the predictor runs once per new token rather than
    // once per step.
    bool need_pred = true;

    void start(const Decoder& d, int frames, bool is_tdt) {
        dec = &d;
        tdt = is_tdt;
        n_frames = frames;
        cap = iteration_cap(frames);
        budget = static_cast<int64_t>(frames) * d.max_symbols;
        const int layers = static_cast<int>(d.pred.layers.size());
        reset_lstm_state(state, layers, d.pred.hidden);
        reset_lstm_state(cand, layers, d.pred.hidden);
    }

    // Stops at the end of the frames, at the iteration cap or, in TDT global-budget mode, once the
    // budget is spent.
    bool running() const {
        if (u >= n_frames || i >= cap) return false;
        return !(tdt && dec->global_budget && budget < 1);
    }

    // Emitting commits cand as the new state; the confidence uses only the vocabulary logits.
    void emit(int32_t token, const float* logits, int64_t duration, std::vector<DecodedToken>& out,
              StageTimes& times) {
        const auto t0 = Clock::now();
        const float conf = entropy_confidence(logits, dec->pred.vocab);
        times.conf += ms_since(t0);
        out.push_back({token, conf, static_cast<int32_t>(u), static_cast<int32_t>(duration)});
        state = cand;
        last = token;
        need_pred = true;
    }

    void take(const float* logits, std::vector<DecodedToken>& out, StageTimes& times) {
        if (tdt) {
            take_tdt(logits, out, times);
        } else {
            take_rnnt(logits, out, times);
        }
    }

    void take_tdt(const float* logits, std::vector<DecodedToken>& out, StageTimes& times) {
        const int V = dec->pred.vocab;
        const int n_dur = static_cast<int>(dec->durations.size());
        const int64_t C = dec->max_symbols;
        // The first V logits choose the token and the next n_dur logits choose the duration; a
        // one-entry table is used directly.
        const int32_t t = argmax_first(logits, V);
        const int64_t w =
            n_dur < 2 ? dec->durations[0] : dec->durations[argmax_first(logits + V, n_dur)];
        const bool blank = t == dec->blank_id;
        if (!blank) emit(t, logits, w, out, times);
        i += 1;
        // In global-budget mode every step costs one unit, and a blank with duration 0 still
        // advances one frame, so the search cannot stall.
        if (dec->global_budget) {
            budget -= 1;
            u += (blank && w == 0) ? 1 : w;
            return;
        }
        // Any move to a later frame ends the run of symbols on this frame.
        u += w;
        if (w > 0) {
            s = 0;
            return;
        }
        // D counts this step among the steps taken on this frame; reaching max_symbols forces a
        // move. With C = 3, two zero-duration tokens set s to 2, and the third step moves on.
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
            // Otherwise the search stays on this frame and remembers how many steps it has taken
            // there; with C < 1 there is no per-frame limit.
            s = D;
        }
    }

    void take_rnnt(const float* logits, std::vector<DecodedToken>& out, StageTimes& times) {
        const int64_t C = dec->max_symbols;
        const int32_t token = argmax_first(logits, dec->pred.vocab);
        i += 1;
        // A blank moves to the next frame and restarts the symbol count.
        if (token == dec->blank_id) {
            u += 1;
            m = 1;
            return;
        }
        emit(token, logits, 1, out, times);
        // Tokens stay on the frame until max_symbols of them have been emitted there: with C = 2,
        // two tokens in a row force a move. Each RNN-T token gets duration 1.
        if (C >= 1 && m >= C) {
            u += 1;
            m = 1;
        } else {
            m += 1;
        }
    }

    // 0, or 8 after a message when the cap ended the search early.
    talvo_status finish() const {
        // Under a global budget an unfinished search is not an error; otherwise, stopping at the
        // cap with frames left is.
        if (tdt && !dec->global_budget && i >= cap && u < n_frames) {
            log_printf(TALVO_LOG_ERROR,
                       "parakeet decoder: hit iteration cap (%d) — pathological logits or loop bug",
                       static_cast<int>(cap));
            return TALVO_STATUS_BACKEND_ERROR;
        }
        // An RNN-T search stops only at the last frame or at the cap, so frames left over mean the
        // cap was hit.
        if (!tdt && u < n_frames) {
            log_printf(TALVO_LOG_ERROR,
                       "parakeet decoder (rnnt): hit iteration cap (%d) — pathological logits or "
                       "loop bug",
                       static_cast<int>(cap));
            return TALVO_STATUS_BACKEND_ERROR;
        }
        return TALVO_STATUS_OK;
    }
};

// One item's search on the caller's (or its own) step graphs.
talvo_status decode_alone(const Decoder& dec, const float* frames, int n_frames, int d_enc,
                          bool tdt, std::vector<DecodedToken>& out, DecoderGraphs* graphs) {
    talvo_status st = check_input(dec, frames, n_frames, d_enc, tdt);
    if (st != TALVO_STATUS_OK) return st;
    const auto t_start = Clock::now();
    TransducerRun run;
    st = prepare_run(dec, frames, n_frames, graphs, run);
    if (st != TALVO_STATUS_OK) return st;
    // Tokens are appended to out; this count is only used for the log.
    const size_t tokens_before = out.size();
    GreedySearch g;
    g.start(dec, n_frames, tdt);
    while (g.running()) {
        // The predictor runs only on the first step or after an emit.
        if (g.need_pred) {
            if (!timed_predictor_step(dec, run, g.last, g.state, g.cand)) {
                return TALVO_STATUS_BACKEND_ERROR;
            }
            g.need_pred = false;
        }
        if (!timed_joint_step(dec, run, static_cast<int>(g.u), g.cand)) {
            return TALVO_STATUS_BACKEND_ERROR;
        }
        // Only the first joint step is dumped.
        if (g.i == 0) dump_first_step(dec, g.last, g.cand, run.logits);
        g.take(run.logits.data(), out, run.times);
    }
    const int iters = static_cast<int>(g.i);
    log_printf(TALVO_LOG_DEBUG,
               "decoder%s: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  "
               "joint=%.1f ms  conf=%.1f ms  total=%.1f ms  per_iter=%.0f us",
               tdt ? "" : " (rnnt)", iters, static_cast<int>(out.size() - tokens_before), n_frames,
               run.times.enc_proj, run.times.pred, run.times.joint, run.times.conf,
               ms_since(t_start), (run.times.pred + run.times.joint) * 1000.0 / std::max(iters, 1));
    // Tokens found so far stay in out even when finish reports the cap.
    return g.finish();
}

}  // namespace

float entropy_confidence(const float* logits, int n) {
    // Null or empty logits give full confidence, and so does n = 1, where ln n is 0.
    if (logits == nullptr || n < 1) return 1.0f;
    const double ln_n = std::log(static_cast<double>(n));
    if (ln_n <= 0.0) return 1.0f;
    // Subtracting the maximum keeps exp from overflowing.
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
        // The epsilon keeps the log finite when a probability underflows to 0.
        entropy -= q * std::log(q + 1e-10);
    }
    // Normalized by ln n: uniform logits give 0, and a single dominant logit gives close to 1.
    return static_cast<float>(1.0 - entropy / ln_n);
}

talvo_status decode_tdt(const Decoder& dec, const float* frames, int n_frames, int d_enc,
                        int /*n_threads*/, std::vector<DecodedToken>& out, DecoderGraphs* graphs) {
    return decode_alone(dec, frames, n_frames, d_enc, true, out, graphs);
}

talvo_status decode_rnnt(const Decoder& dec, const float* frames, int n_frames, int d_enc,
                         int /*n_threads*/, std::vector<DecodedToken>& out, DecoderGraphs* graphs) {
    return decode_alone(dec, frames, n_frames, d_enc, false, out, graphs);
}

talvo_status decode_lockstep(const Decoder& dec, const float* const* frames, const int* n_frames,
                             int n_items, int d_enc, LockstepGraphs& graphs,
                             std::vector<DecodedToken>* outs, talvo_status* statuses) {
    const bool tdt = dec.head_kind == HEAD_TDT;
    // Only TDT and RNN-T heads step in lockstep, with 1 to kMaxStepWidth items.
    if (n_items < 1 || n_items > kMaxStepWidth || (!tdt && dec.head_kind != HEAD_RNNT)) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const auto t_start = Clock::now();
    // Slot w holds graphs that step w items at a time.
    graphs.by_width.resize(kMaxStepWidth + 1);
    auto step_graphs = [&](size_t n) -> DecoderGraphs* {
        // Fewer items than kMinStepWidth use the kMinStepWidth graphs.
        const int w = std::max(static_cast<int>(n), kMinStepWidth);
        DecoderGraphs& g = graphs.by_width[static_cast<size_t>(w)];
        if (ensure_decoder_graphs(dec, g, w)) return &g;
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
        return nullptr;
    };
    // The minimum-width graphs also project each item's frames.
    const DecoderGraphs* first = step_graphs(kMinStepWidth);
    if (first == nullptr) return TALVO_STATUS_BACKEND_ERROR;

    const size_t n = static_cast<size_t>(n_items);
    std::vector<GreedySearch> search(n);
    std::vector<std::vector<float>> proj(n);
    StageTimes times;
    for (size_t k = 0; k < n; ++k) {
        // A bad item gets its status and is never started; its zero frame count keeps it out of
        // every round.
        statuses[k] = check_input(dec, frames[k], n_frames[k], d_enc, tdt);
        if (statuses[k] != TALVO_STATUS_OK) continue;
        if (!project_encoder_frames(dec, *first->pg, frames[k], n_frames[k], proj[k])) {
            log_printf(TALVO_LOG_ERROR, "parakeet decoder: enc_proj graph failed");
            statuses[k] = TALVO_STATUS_BACKEND_ERROR;
            continue;
        }
        search[k].start(dec, n_frames[k], tdt);
    }
    const size_t Hj = static_cast<size_t>(dec.joint.hidden);
    const size_t n_out = static_cast<size_t>(dec.joint.n_out);
    std::vector<size_t> pred_items, joint_items;
    std::vector<int32_t> tokens;
    std::vector<const LstmState*> states;
    std::vector<LstmState*> cands;
    std::vector<const float*> enc, pred;
    std::vector<float> logits;
    int64_t rounds = 0;
    // Marks the items of a failed step; they drop out of later rounds while the rest go on.
    auto fail = [&](const std::vector<size_t>& items) {
        for (size_t k : items) statuses[k] = TALVO_STATUS_BACKEND_ERROR;
    };
    for (;;) {
        pred_items.clear();
        joint_items.clear();
        for (size_t k = 0; k < n; ++k) {
            // Every running item takes a joint step this round, and only those needing a fresh
            // prediction also take a predictor step.
            if (statuses[k] != TALVO_STATUS_OK || !search[k].running()) continue;
            joint_items.push_back(k);
            if (search[k].need_pred) pred_items.push_back(k);
        }
        if (joint_items.empty()) break;
        rounds += 1;
        // One batched predictor step serves every item that needs one.
        if (!pred_items.empty()) {
            tokens.clear();
            states.clear();
            cands.clear();
            for (size_t k : pred_items) {
                tokens.push_back(search[k].last);
                states.push_back(&search[k].state);
                cands.push_back(&search[k].cand);
            }
            const auto t0 = Clock::now();
            DecoderGraphs* g = step_graphs(pred_items.size());
            if (g == nullptr || !predictor_steps(dec, *g->pg, tokens.data(), states.data(),
                                                 cands.data(), static_cast<int>(cands.size()))) {
                fail(pred_items);
                continue;
            }
            times.pred += ms_since(t0);
            for (size_t k : pred_items) search[k].need_pred = false;
        }
        enc.clear();
        pred.clear();
        for (size_t k : joint_items) {
            // Each item's projected row for its current frame, paired with the top layer of its
            // candidate state.
            enc.push_back(proj[k].data() + static_cast<size_t>(search[k].u) * Hj);
            pred.push_back(search[k].cand.h.back().data());
        }
        const auto t0 = Clock::now();
        DecoderGraphs* g = step_graphs(joint_items.size());
        if (g == nullptr || !joint_steps(dec, *g->jg, enc.data(), pred.data(),
                                         static_cast<int>(enc.size()), logits)) {
            fail(joint_items);
            continue;
        }
        times.joint += ms_since(t0);
        for (size_t x = 0; x < joint_items.size(); ++x) {
            const size_t k = joint_items[x];
            search[k].take(logits.data() + x * n_out, outs[k], times);
        }
    }
    for (size_t k = 0; k < n; ++k) {
        if (statuses[k] == TALVO_STATUS_OK) statuses[k] = search[k].finish();
    }
    log_printf(TALVO_LOG_DEBUG,
               "decoder (lockstep): %d items, %d rounds  pred=%.1f ms  joint=%.1f ms  "
               "conf=%.1f ms  total=%.1f ms",
               n_items, static_cast<int>(rounds), times.pred, times.joint, times.conf,
               ms_since(t_start));
    // Item failures are reported only in statuses; the call returns OK once the arguments pass.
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
    // A state of the wrong shape, such as an empty one on the first call, is reset and the last
    // token is forgotten.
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
    // Works on copies, so a failed call leaves the caller's state and last token untouched.
    LstmState work = state, cand;
    int32_t last = last_token;
    // j is the frame, count is the number of tokens emitted on it, and i counts the joint steps
    // taken.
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
        // Frame indices are offset by frame_offset so that tokens carry positions across calls.
        out.push_back({token, timed_confidence(run, V), static_cast<int32_t>(frame_offset + j), 1});
        work = cand;
        last = token;
        need_pred = true;
        count += 1;
        // After max_symbols tokens on one frame the decoder moves on.
        if (C >= 1 && count >= C) {
            j += 1;
            count = 0;
        }
    }
    // Committed only after every frame has been decoded.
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
    // The weight must hold K rows of d_enc values, with one bias per class.
    const size_t want = static_cast<size_t>(K > 0 ? K : 0) * static_cast<size_t>(d_enc);
    if (K < 1 || ctc.weight.size() != want || ctc.bias.size() != static_cast<size_t>(K)) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder (ctc): head not prepared");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const auto t0 = Clock::now();
    std::vector<float> lp(static_cast<size_t>(n_frames) * K);
    // lp = frames [n_frames x d_enc] times the transposed weight, giving one row of K logits per
    // frame.
    platform::sgemm(false, true, n_frames, K, d_enc, 1.0f, frames, d_enc, ctc.weight.data(), d_enc,
                    0.0f, lp.data(), K);
    for (int f = 0; f < n_frames; ++f) {
        float* row = lp.data() + static_cast<size_t>(f) * K;
        for (int k = 0; k < K; ++k) row[k] += ctc.bias[k];
        float mx = row[0];
        for (int k = 1; k < K; ++k) mx = std::max(mx, row[k]);
        double sum = 0.0;
        for (int k = 0; k < K; ++k) sum += std::exp(static_cast<double>(row[k]) - mx);
        // shift is the log-sum-exp, so each row becomes log-probabilities.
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
    // Greedy CTC: a class is emitted when it differs from the previous frame's class and is not
    // blank, so per-frame classes a, a, blank, a, b give a, a, b.
    for (int f = 0; f < n_frames; ++f) {
        const float* row = lp.data() + static_cast<size_t>(f) * K;
        const int32_t c = argmax_first(row, K);
        // The confidence is the class probability, the exp of its log-probability.
        if (c != prev && c != ctc.blank) out.push_back({c, std::exp(row[c]), f, 1});
        prev = c;
    }
    log_printf(TALVO_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", n_frames,
               proj_ms, static_cast<int>(out.size() - tokens_before));
    return TALVO_STATUS_OK;
}

}  // namespace talvo::parakeet
