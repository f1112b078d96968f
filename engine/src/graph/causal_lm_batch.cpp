/*
 * Turns n prompts into the flat host arrays of one batched prefill, readies a batched KV cache for
 * reuse, and turns decoded outcomes into session records. pack_prefill runs before the prefill
 * upload, prepare_batched_cache before the bodies are built over the cache, and
 * append_batched_results after the decode, one record per outcome in order.
 */
#include "graph/causal_lm_batch.h"

#include <algorithm>
#include <cmath>

namespace talvo::causal_lm {

bool pack_prefill(const std::vector<PrefillSequence>& seqs, int32_t T, int32_t G,
                  PrefillPack& out) {
    if (T < 1 || G < 1 || seqs.empty()) return false;
    // Only active sequences are checked, since an inactive one stays all padding; the audio span
    // must end inside its prompt, so 5 ids allow audio_at 2 with n_audio 3 but not 4.
    for (const PrefillSequence& s : seqs) {
        if (!s.active) continue;
        if (s.ids.empty() || s.ids.size() > static_cast<size_t>(T) || s.n_audio < 0 ||
            s.audio_at < 0 || (s.n_audio > 0 && s.audio == nullptr) ||
            static_cast<int64_t>(s.audio_at) + s.n_audio > static_cast<int64_t>(s.ids.size())) {
            return false;
        }
    }
    const int32_t n = static_cast<int32_t>(seqs.size());
    const size_t cells = static_cast<size_t>(T) * static_cast<size_t>(n);
    // Built in a local and moved into out at the end, so out is untouched whenever false is
    // returned.
    PrefillPack p;
    p.T = T;
    p.n = n;
    p.G = G;
    p.ids.assign(cells, 0);
    p.audio_rows.assign(cells * static_cast<size_t>(G), 0.0f);
    p.keep.assign(cells, 1.0f);
    p.positions.resize(cells);
    p.rows.resize(cells);
    p.last.assign(static_cast<size_t>(n), 0);
    for (int32_t l = 0; l < n; ++l) {
        const size_t base = static_cast<size_t>(l) * static_cast<size_t>(T);
        for (int32_t t = 0; t < T; ++t) {
            p.positions[base + t] = t;
            p.rows[base + t] = t;
        }
        const PrefillSequence& s = seqs[static_cast<size_t>(l)];
        if (!s.active) continue;
        std::copy(s.ids.begin(), s.ids.end(), p.ids.begin() + static_cast<std::ptrdiff_t>(base));
        // Example: audio_at 1, n_audio 2, G 4 sets keep to 0 at cells base+1 and base+2 and copies
        // audio floats 0..3 and 4..7 to audio_rows at (base+1)*4 and (base+2)*4.
        for (int32_t i = 0; i < s.n_audio; ++i) {
            const size_t cell = base + static_cast<size_t>(s.audio_at + i);
            p.keep[cell] = 0.0f;
            std::copy(s.audio + static_cast<size_t>(i) * G,
                      s.audio + static_cast<size_t>(i + 1) * G,
                      p.audio_rows.begin() + static_cast<std::ptrdiff_t>(cell * G));
        }
        p.last[static_cast<size_t>(l)] = static_cast<int32_t>(s.ids.size()) - 1;
    }
    // One causal mask serves all sequences: row r sees columns 0..r, so rows up to a prompt's last
    // id never see the zero ids padding it.
    p.mask.assign(static_cast<size_t>(T) * T, 0.0f);
    for (int32_t r = 0; r < T; ++r)
        for (int32_t c = r + 1; c < T; ++c) p.mask[static_cast<size_t>(r) * T + c] = -INFINITY;
    out = std::move(p);
    return true;
}

bool prepare_batched_cache(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t head_dim,
                           int32_t n_head_kv, int32_t n_layer, int32_t n_seq, int32_t type) {
    // Only the sequence count, read as at least 1, and the capacity are compared; head_dim,
    // n_head_kv, n_layer and type are not.
    const int32_t seqs = std::max(n_seq, 1);
    if (cache.k != nullptr && cache.v != nullptr && cache.buffer != nullptr &&
        cache.n_seq == seqs && cache.n_ctx == n_ctx) {
        // Zeroing leaves no K or V from an earlier batch in rows the new prompts do not write.
        ggml_backend_buffer_clear(cache.buffer, 0);
        cache.n_filled = 0;
        cache.n_pos = 0;
        return true;
    }
    return kv_init_batched(cache, backend, n_ctx, head_dim, n_head_kv, n_layer, n_seq, type);
}

talvo_status stop_status(uint8_t stop_reason) {
    if (stop_reason == 1) return TALVO_STATUS_OUTPUT_TRUNCATED;
    if (stop_reason == 2) return TALVO_STATUS_OUTPUT_REPETITION;
    return TALVO_STATUS_OK;
}

void append_batched_results(talvo_session* session, const std::vector<BatchedOutcome>& outcomes,
                            int32_t eos, int64_t mel_us, int64_t encode_us, int64_t decode_us,
                            const StoreBatchedFn& store) {
    int64_t encoded = 0;
    for (const BatchedOutcome& o : outcomes) encoded += o.encoded ? 1 : 0;
    // At least 1 so nothing is divided by zero when no sequence was encoded; integer division
    // truncates, e.g. decode_us 1000 over 3 encoded gives 333 each.
    const int64_t share = std::max<int64_t>(encoded, 1);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const BatchedOutcome& o = outcomes[i];
        BatchResult r;
        if (o.encoded) {
            std::vector<int32_t> ids = o.tokens;
            // Only one trailing end of text is dropped; an empty list passes as is.
            if (!ids.empty() && ids.back() == eos) ids.pop_back();
            store(static_cast<int>(i), ids, r);
            r.has_result = 1;
            r.status = stop_status(o.stop_reason);
            if (r.status != TALVO_STATUS_OK) session->hit_limit = 1;
            r.mel_us = mel_us / share;
            r.encode_us = encode_us / share;
            r.decode_us = decode_us / share;
        } else {
            r.status = o.status;
        }
        session->batch_results.push_back(std::move(r));
    }
}

}  // namespace talvo::causal_lm
