/*
 * Turns encoder frames into token ids and frame indices with one of two greedy heads and hands
 * them to the session. decode dumps the input when dumping is on, picks decode_ctc or decode_rnnt
 * from the head kind, times the run and stores the result only on success. The transducer path
 * computes the encoder half of the joint for all frames up front and keeps the LSTM state and the
 * predictor half in locals shared by two lambdas. It commits predictor state only when a symbol is
 * emitted. The CTC path computes per-frame logits, turns them into log-probabilities for the dumps
 * and collapses the best classes.
 */
#include "arch/gigaam/decoder.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "dump.h"
#include "graph/ops.h"
#include "log.h"
#include "platform/blas.h"
#include "session.h"

namespace talvo::gigaam {
namespace {

float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

// First maximum; 0 for fewer than two classes.
int32_t best_class(const float* row, int32_t V) {
    if (V < 2) return 0;
    return argmax_first(row, V);
}

// Checks every host tensor length against the sizes the hyper-parameters imply, so the raw-pointer
// products in decode_rnnt stay inside each vector. Only the first LSTM layer is used and checked,
// and the prediction bias may be absent.
bool rnnt_sizes_ok(const HostDecoderWeights& w, const GigaamHparams& hp) {
    const size_t D = static_cast<size_t>(hp.d_model), H = static_cast<size_t>(hp.pred_hidden);
    const size_t J = static_cast<size_t>(hp.joint_hidden),
                 V = static_cast<size_t>(hp.joint_classes);
    const size_t vocab = static_cast<size_t>(hp.pred_vocab);
    if (w.lstm.empty()) return false;
    const HostLstm& l = w.lstm[0];
    return D > 0 && H > 0 && J > 0 && V > 0 && w.embed.size() == vocab * H &&
           l.wx.size() == 4 * H * H && l.wh.size() == 4 * H * H && l.bias.size() == 4 * H &&
           w.joint_enc_w.size() == J * D && w.joint_enc_b.size() == J &&
           w.joint_pred_w.size() == J * H &&
           (w.joint_pred_b.empty() || w.joint_pred_b.size() == J) &&
           w.joint_out_w.size() == V * J && w.joint_out_b.size() == V;
}

}  // namespace

// Gates are four blocks of H: input, forget, cell candidate, output. The bias is copied first and
// both products are added onto it with beta 1, so gates ends as bias + Wx·x + Wh·h. The new cell
// is f·c + i·g in one fused multiply-add, and the new hidden state is o·tanh(c_out).
void lstm_step(const float* x, const float* h, const float* c, const float* wx, const float* wh,
               const float* bias, int32_t H, float* h_out, float* c_out, float* gates) {
    const int32_t G = 4 * H;
    std::copy(bias, bias + G, gates);
    platform::sgemv(false, G, H, 1.0f, wx, H, x, 1.0f, gates);
    platform::sgemv(false, G, H, 1.0f, wh, H, h, 1.0f, gates);
    for (int32_t k = 0; k < H; ++k) {
        const float i = sigmoid(gates[k]);
        const float f = sigmoid(gates[H + k]);
        const float g = std::tanh(gates[2 * H + k]);
        const float o = sigmoid(gates[3 * H + k]);
        c_out[k] = std::fma(f, c[k], i * g);
        h_out[k] = o * std::tanh(c_out[k]);
    }
}

talvo_status decode_rnnt(const HostDecoderWeights& w, const GigaamHparams& hp, const float* enc,
                         int32_t T, int32_t max_symbols, std::vector<int32_t>& ids,
                         std::vector<int32_t>& frames) {
    ids.clear();
    frames.clear();
    if (enc == nullptr || T <= 0) return TALVO_STATUS_INVALID_ARGUMENT;
    if (!rnnt_sizes_ok(w, hp)) {
        log_printf(TALVO_LOG_ERROR,
                   "gigaam decoder (rnnt): host weights do not match the model sizes");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int32_t D = hp.d_model, H = hp.pred_hidden, J = hp.joint_hidden, V = hp.joint_classes;
    // Blank is the last joint class: with V = 5, ids 0 to 3 are symbols and 4 means nothing is
    // emitted.
    const int32_t blank = V - 1;
    const HostLstm& lstm = w.lstm[0];
    const size_t Js = static_cast<size_t>(J), Vs = static_cast<size_t>(V),
                 Hs = static_cast<size_t>(H);

    // Encoder side of the joint for every frame at once.
    std::vector<float> E(static_cast<size_t>(T) * Js);
    // E = enc · joint_enc_wᵀ, a T×D input against the J×D weight, giving T×J; the bias is then
    // added per row. The predictor half is added per frame later, so this product is never
    // repeated.
    platform::sgemm(false, true, T, J, D, 1.0f, enc, D, w.joint_enc_w.data(), D, 0.0f, E.data(), J);
    for (int32_t t = 0; t < T; ++t) {
        float* row = E.data() + static_cast<size_t>(t) * Js;
        for (size_t k = 0; k < Js; ++k) row[k] += w.joint_enc_b[k];
    }

    // h and c are the committed predictor state; h2 and c2 receive each trial step and are
    // committed only through emit, so a step that ends in blank leaves the state unchanged.
    std::vector<float> h(Hs, 0.0f), c(Hs, 0.0f), h2(Hs, 0.0f), c2(Hs, 0.0f);
    std::vector<float> gates(4 * Hs), x(Hs, 0.0f), P(Js);
    std::vector<float> hidden(kJointChunk * Js), logits(kJointChunk * Vs);
    std::vector<int32_t> best(kJointChunk);
    std::vector<float> hid1(Js), log1(Vs);

    // Runs one LSTM step on the embedding row of id, or on zeros for -1, from the committed state,
    // then projects the new hidden state into P, the predictor half of the joint.
    auto predictor = [&](int32_t id) {
        if (id < 0) {
            std::fill(x.begin(), x.end(), 0.0f);
        } else {
            std::copy_n(w.embed.data() + static_cast<size_t>(id) * Hs, Hs, x.begin());
        }
        lstm_step(x.data(), h.data(), c.data(), lstm.wx.data(), lstm.wh.data(), lstm.bias.data(), H,
                  h2.data(), c2.data(), gates.data());
        if (w.joint_pred_b.empty()) {
            std::fill(P.begin(), P.end(), 0.0f);
        } else {
            std::copy(w.joint_pred_b.begin(), w.joint_pred_b.end(), P.begin());
        }
        platform::sgemv(false, J, H, 1.0f, w.joint_pred_w.data(), H, h2.data(), 1.0f, P.data());
    };
    // Records the symbol and commits the state produced by the latest predictor call.
    auto emit = [&](int32_t id, int32_t frame) {
        ids.push_back(id);
        frames.push_back(frame);
        h = h2;
        c = c2;
    };

    int32_t u = 0;
    int32_t last_id = -1;  // -1: the first evaluation takes a zero input
    bool need_pred = true;
    // u is the current frame. P stays valid until something is emitted, so runs of blank frames
    // reuse it, and need_pred forces a new predictor call only when P no longer matches last_id.
    while (u < T) {
        if (need_pred) {
            predictor(last_id);
            need_pred = false;
        }
        // Up to kJointChunk frames share one matrix product against the same P; with T = 70 and u
        // = 64 only 6 frames are taken.
        const int32_t n = std::min(T - u, kJointChunk);
        for (int32_t j = 0; j < n; ++j) {
            const float* e = E.data() + static_cast<size_t>(u + j) * Js;
            float* hj = hidden.data() + static_cast<size_t>(j) * Js;
            for (size_t k = 0; k < Js; ++k) hj[k] = std::max(e[k] + P[k], 0.0f);
        }
        platform::sgemm(false, true, n, V, J, 1.0f, hidden.data(), J, w.joint_out_w.data(), J, 0.0f,
                        logits.data(), V);
        int32_t first = -1;
        // Bias and argmax are applied only up to the first non-blank frame; later rows are
        // discarded because the emission changes P.
        for (int32_t j = 0; j < n && first < 0; ++j) {
            float* row = logits.data() + static_cast<size_t>(j) * Vs;
            for (size_t k = 0; k < Vs; ++k) row[k] += w.joint_out_b[k];
            best[static_cast<size_t>(j)] = best_class(row, V);
            if (best[static_cast<size_t>(j)] != blank) first = j;
        }
        // Every frame in the chunk was blank: skip them all without rerunning the predictor.
        if (first < 0) {
            u += n;
            continue;
        }
        // For example u = 32 and first = 5 emit at frame 37.
        u += first;
        last_id = best[static_cast<size_t>(first)];
        emit(last_id, u);
        // With one symbol per frame, move to the next frame and recompute P from the new symbol
        // there.
        if (max_symbols == 1) {
            need_pred = true;
            ++u;
            continue;
        }
        int32_t count = 1;
        // Keeps emitting on frame u: each pass feeds the last symbol to the predictor and
        // evaluates the joint for this single frame with a matrix-vector product, until blank or
        // the limit.
        for (;;) {
            predictor(last_id);
            const float* e = E.data() + static_cast<size_t>(u) * Js;
            for (size_t k = 0; k < Js; ++k) hid1[k] = std::max(e[k] + P[k], 0.0f);
            std::copy(w.joint_out_b.begin(), w.joint_out_b.end(), log1.begin());
            platform::sgemv(false, V, J, 1.0f, w.joint_out_w.data(), J, hid1.data(), 1.0f,
                            log1.data());
            const int32_t k = best_class(log1.data(), V);
            // On blank, P already belongs to last_id and the committed state, so the next chunk
            // can reuse it.
            if (k == blank) {
                ++u;
                break;
            }
            last_id = k;
            emit(k, u);
            ++count;
            // At the limit, for example the tenth symbol with max_symbols 10, P was computed
            // before the last emission and is stale, hence need_pred. max_symbols below 1 never
            // stops here.
            if (max_symbols >= 1 && count >= max_symbols) {
                need_pred = true;
                ++u;
                break;
            }
        }
    }
    return TALVO_STATUS_OK;
}

talvo_status decode_ctc(const HostDecoderWeights& w, const GigaamHparams& hp, const float* enc,
                        int32_t T, std::vector<int32_t>& ids, std::vector<int32_t>& frames) {
    ids.clear();
    frames.clear();
    if (enc == nullptr || T <= 0) return TALVO_STATUS_INVALID_ARGUMENT;
    const int32_t D = hp.d_model, V = hp.head_classes;
    if (D <= 0 || V <= 0) return TALVO_STATUS_INVALID_ARGUMENT;
    const size_t Ds = static_cast<size_t>(D), Vs = static_cast<size_t>(V);
    if (w.ctc_w.size() != Ds * Vs || w.ctc_b.size() != Vs) {
        log_printf(TALVO_LOG_ERROR,
                   "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, "
                   "ctc_b=%zu expected=%d)",
                   w.ctc_w.size(), D * V, w.ctc_b.size(), V);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    std::vector<float> logits(static_cast<size_t>(T) * Vs);
    // Each frame's logits are ctc_w (V×D) times the frame's D floats, accumulated onto a copy of
    // the bias.
    for (int32_t t = 0; t < T; ++t) {
        float* row = logits.data() + static_cast<size_t>(t) * Vs;
        std::copy(w.ctc_b.begin(), w.ctc_b.end(), row);
        platform::sgemv(false, V, D, 1.0f, w.ctc_w.data(), D, enc + static_cast<size_t>(t) * Ds,
                        1.0f, row);
    }
    const int64_t shape[2] = {T, V};
    if (dump_active()) {
        dump_host_f32("ctc.logits.raw", logits.data(), static_cast<int64_t>(logits.size()), shape,
                      2, "decoder.ctc.logits_raw");
    }
    // Log-softmax per row: subtracting the maximum m keeps exp from overflowing, the sum is kept
    // in double, and each entry becomes x − (m + log Σ exp(x − m)). For a row [1, 1]: m = 1, s =
    // 2, both entries become −ln 2 ≈ −0.693.
    for (int32_t t = 0; t < T; ++t) {
        float* row = logits.data() + static_cast<size_t>(t) * Vs;
        const float m = *std::max_element(row, row + V);
        double s = 0.0;
        for (size_t k = 0; k < Vs; ++k) s += std::exp(static_cast<double>(row[k] - m));
        const double shift = static_cast<double>(m) + std::log(s);
        for (size_t k = 0; k < Vs; ++k) row[k] = static_cast<float>(row[k] - shift);
    }
    if (dump_active()) {
        dump_host_f32("ctc.log_probs", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                      "decoder.ctc.log_probs");
    }
    // Greedy collapse: a class is emitted when it is not blank and differs from the previous
    // frame's class. prev also tracks blanks, so frames a, a, blank, a, b give a, a, b at frames
    // 0, 3, 4.
    const int32_t blank = V - 1;
    int32_t prev = -1;
    for (int32_t t = 0; t < T; ++t) {
        const int32_t k = best_class(logits.data() + static_cast<size_t>(t) * Vs, V);
        if (k != prev && k != blank) {
            ids.push_back(k);
            frames.push_back(t);
        }
        prev = k;
    }
    return TALVO_STATUS_OK;
}

talvo_status decode(GigaamSession& session, const GigaamModel& model, const float* enc, int32_t T,
                    int32_t D, int32_t item) {
    // Timing starts before the input dump, so decode_us includes it; decode_us is written only
    // when decoding succeeds.
    const int64_t t0 = ggml_time_us();
    if (dump_active() && enc != nullptr && T > 0 && D > 0) {
        // Batched runs dump under a per-utterance name, e.g. item 2 gives "dec.enc_out.b2".
        const std::string name =
            item < 0 ? std::string("dec.enc_out") : "dec.enc_out.b" + std::to_string(item);
        const int64_t shape[2] = {T, D};
        dump_host_f32(name.c_str(), enc, static_cast<int64_t>(T) * D, shape, 2, "decoder.enc_out");
    }
    std::vector<int32_t> ids, frames;
    // Every head kind other than CTC takes the transducer path, capped at kMaxSymbolsPerFrame
    // symbols per frame.
    const talvo_status st =
        model.hparams.head_kind == HEAD_CTC
            ? decode_ctc(model.host, model.hparams, enc, T, ids, frames)
            : decode_rnnt(model.host, model.hparams, enc, T, kMaxSymbolsPerFrame, ids, frames);
    if (st != TALVO_STATUS_OK) return st;
    session.decode_us = ggml_time_us() - t0;
    store_frame_token_result(&session, model.tok, ids, frames, kFrameMs);
    return TALVO_STATUS_OK;
}

}  // namespace talvo::gigaam
