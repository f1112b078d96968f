// granite_speech_nar recognition run and its host steps: stacked features,
// the importance-weighted BPE hypothesis, slot interleaving and collapsing.
#include <algorithm>
#include <cmath>
#include <vector>

#include "arch/granite_conformer/mel_pairs.h"
#include "arch/granite_nar/granite_nar.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo::granite_nar {

talvo_status compute_features(const MelFrontend& fe, const float* samples, int64_t n,
                              int32_t n_threads, std::vector<float>& out, int32_t& T) {
    if (samples == nullptr || n < 1) return TALVO_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    const talvo_status st =
        fe.compute(samples, static_cast<uint64_t>(n), mel, mels, frames, n_threads, 0);
    if (st != TALVO_STATUS_OK) return st;
    int32_t F = frames - (frames % 2);
    if (F <= 1) return TALVO_STATUS_INVALID_ARGUMENT;
    const int64_t stride = mels > 0 ? static_cast<int64_t>(mel.size()) / mels : 0;
    if (stride < F) {
        log_printf(TALVO_LOG_ERROR, "granite_nar: mel buffer stride (%d) < expected frames (%d)",
                   static_cast<int>(stride), F);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The pairs are read from rows of `frames` values; an odd last frame is
    // left behind by the pairing itself.
    granite_conformer::stack_mel_pairs(mel.data(), mels, frames, out);
    T = F / 2;
    return TALVO_STATUS_OK;
}

void bpe_hypothesis(const std::vector<float>& importance, const float* logits, int32_t V, int32_t T,
                    int32_t W, int32_t blank_id, std::vector<int32_t>& out) {
    out.clear();
    if (V <= 0 || T <= 0 || W <= 0 || logits == nullptr) return;
    if (importance.size() < static_cast<size_t>(T)) {
        log_printf(TALVO_LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d",
                   importance.size(), T);
        return;
    }
    if (V < 2) return;
    const int32_t n_w = static_cast<int32_t>((static_cast<int64_t>(T) + W - 1) / W);
    std::vector<float> pooled(static_cast<size_t>(V));
    int32_t prev = -1;
    for (int32_t j = 0; j < n_w; ++j) {
        const int32_t t0 = j * W, t1 = std::min(t0 + W, T);
        float s = 0.0f;
        for (int32_t t = t0; t < t1; ++t) s += importance[static_cast<size_t>(t)];
        int32_t e = blank_id;
        if (s > 1e-9f) {
            std::fill(pooled.begin(), pooled.end(), 0.0f);
            for (int32_t t = t0; t < t1; ++t) {
                const float wgt = importance[static_cast<size_t>(t)] / s;
                const float* row = logits + static_cast<size_t>(t) * static_cast<size_t>(V);
                for (int32_t k = 0; k < V; ++k) {
                    pooled[static_cast<size_t>(k)] =
                        std::fma(wgt, row[k], pooled[static_cast<size_t>(k)]);
                }
            }
            // The running maximum from entry 0: the first maximum of the row,
            // blank when that is entry 0.
            const int32_t a = argmax_first(pooled.data(), V);
            e = a == 0 ? blank_id : a;
        }
        if (e != blank_id && e != prev) out.push_back(blank_id == 0 ? e - 1 : e);
        prev = e;
    }
}

void interleave_slots(const std::vector<int32_t>& hypothesis, int32_t fill,
                      std::vector<int32_t>& out) {
    const size_t n = hypothesis.size();
    out.assign(std::max<size_t>(2 * n + 1, 8), fill);
    for (size_t k = 0; k < n; ++k) out[2 * k + 1] = hypothesis[k];
}

void collapse_slots(const float* logits, int32_t V, int32_t n_slots, int32_t fill,
                    std::vector<int32_t>& out) {
    out.clear();
    if (logits == nullptr || V < 1) return;
    int32_t prev = -1;
    for (int32_t i = 0; i < n_slots; ++i) {
        const int32_t a = argmax_first(logits + static_cast<size_t>(i) * static_cast<size_t>(V), V);
        if (a != fill && a != prev) out.push_back(a);
        prev = a;
    }
}

talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* /*params*/) {
    if (session == nullptr || samples == nullptr || n_samples <= 0) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    log_printf(TALVO_LOG_ERROR, "granite_nar run: recognition is not available in this build");
    return TALVO_STATUS_NOT_IMPLEMENTED;
}

}  // namespace talvo::granite_nar
