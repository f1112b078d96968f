// Host side of a batched prefill for the causal-LM decoder families: the
// packed inputs of n padded prompts with audio rows at their positions, the
// batched cache kept between calls, and the per-sequence records after the
// batched greedy decode.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "graph/causal_lm.h"
#include "session.h"
#include "talvo.h"

namespace talvo::causal_lm {

// One sequence of a batched prefill. An inactive sequence is all padding.
struct PrefillSequence {
    bool active = false;
    std::vector<int32_t> ids;      // prompt ids; those at audio positions are replaced
    const float* audio = nullptr;  // n_audio rows of G floats
    int32_t n_audio = 0;
    int32_t audio_at = 0;  // position of the first audio row
};

// The inputs of a batched prefill over n sequences padded to T positions.
struct PrefillPack {
    int32_t T = 0;
    int32_t n = 0;
    int32_t G = 0;
    std::vector<int32_t> ids;        // [T, n]: the prompt, then zeros
    std::vector<float> audio_rows;   // [G, T x n]: audio row i of l at audio_at + i, else zeros
    std::vector<float> keep;         // [T x n]: 0 at audio positions, 1 elsewhere
    std::vector<int32_t> positions;  // [T x n]: 0 .. T - 1 per sequence
    std::vector<float> mask;         // [T, T]: 0 up to the diagonal, -inf after
    std::vector<int64_t> rows;       // [T, n]: cache rows 0 .. T - 1 per sequence
    std::vector<int32_t> last;       // [n]: prompt length - 1, 0 for inactive sequences
};

// False when a prompt is longer than T, T or G is below 1, or audio rows fall
// outside their prompt.
bool pack_prefill(const std::vector<PrefillSequence>& seqs, int32_t T, int32_t G, PrefillPack& out);

// Reuses the cache, its buffer cleared and its counters reset, when it holds
// tensors for n_seq sequences of capacity n_ctx; otherwise builds a new one
// with kv_init_batched (the old one is freed once the new one exists). False
// when the new cache cannot be made (the old one is kept).
bool prepare_batched_cache(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t head_dim,
                           int32_t n_head_kv, int32_t n_layer, int32_t n_seq, int32_t type);

// Status of a decoded sequence from its stop reason: 1 (budget) -> 18,
// 2 (repetition) -> 19, otherwise 0.
talvo_status stop_status(uint8_t stop_reason);

// What one sequence of a batch came to.
struct BatchedOutcome {
    bool encoded = false;
    talvo_status status = TALVO_STATUS_INVALID_ARGUMENT;  // the record's status when not encoded
    std::vector<int32_t> tokens;                          // generated ids, end of text included
    uint8_t stop_reason = 0;
};

// Fills a record from the decoded ids (one trailing end of text dropped).
using StoreBatchedFn =
    std::function<void(int item, const std::vector<int32_t>& ids, BatchResult& record)>;

// Appends one record per sequence to the session's batch results: encoded
// ones through `store`, has-result set, status from the stop reason (18 and 19
// set the session's hit_limit), the three totals shared out over the encoded
// count; the others an empty record with their status.
void append_batched_results(talvo_session* session, const std::vector<BatchedOutcome>& outcomes,
                            int32_t eos, int64_t mel_us, int64_t encode_us, int64_t decode_us,
                            const StoreBatchedFn& store);

}  // namespace talvo::causal_lm
