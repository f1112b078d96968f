/*
 * Runs batched greedy decoding for a rotary decoder family. A cross graph first projects every
 * item's zero-padded encoder rows into the cross cache. A step-graph builder is then handed to
 * batched_decode, which calls it for each KV window it chooses. Both graphs use the session's
 * single graph context and scheduler, so each build frees the previous context and resets the
 * scheduler before allocating. The cross mask is computed once on the host and uploaded into every
 * step graph built.
 */
#include "graph/rotary_batch.h"

#include <algorithm>
#include <limits>

#include "ggml-backend.h"
#include "graph/decode.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo {
namespace {

// Additive F16 mask values: 0 lets a frame through, while -inf removes it from the soft-max.
const ggml_fp16_t kF16Zero = ggml_fp32_to_fp16(0.0f);
const ggml_fp16_t kF16NegInf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());

// Frees the previous graph context first, so any tensor or graph built in it must not be used
// afterwards.
bool fresh_context(talvo_session& s, size_t bytes) {
    if (s.graph_ctx != nullptr) ggml_free(s.graph_ctx);
    s.graph_ctx = new_tensor_context(bytes);
    return s.graph_ctx != nullptr;
}

}  // namespace

talvo_status rotary_batch_decode(talvo_session& s, const RotaryBatchRun& run,
                                 const std::vector<std::vector<float>>& rows,
                                 const std::vector<int32_t>& T, const std::vector<uint8_t>& encoded,
                                 int32_t T_max, std::vector<std::vector<int32_t>>& outputs,
                                 std::vector<uint8_t>& reasons, int32_t* final_window) {
    const size_t n = rows.size();
    if (n == 0 || T.size() != n || encoded.size() != n || T_max < 1 || s.sched == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    if (!fresh_context(s, run.cross_context_bytes)) {
        return log_error_status(TALVO_STATUS_OUT_OF_MEMORY,
                                "%s run_batch: compute context allocation failed (cross_kv) — out "
                                "of memory.",
                                run.tag);
    }
    const RotaryCrossKvGraph cg = run.build_cross(s.graph_ctx);
    // An empty record from the family's builder counts as a load error, not as lack of memory.
    if (cg.graph == nullptr || cg.encoder_out == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, cg.graph)) {
        return log_error_status(TALVO_STATUS_OUT_OF_MEMORY,
                                "%s run_batch: cross_kv graph allocation failed — out of memory.",
                                run.tag);
    }
    {
        // Each item gets T_max x width floats: with width 4 and T_max 3 it gets 12, and item i
        // starts at 12i. Items without rows stay all zero, and longer rows are cut at per_item.
        const size_t per_item = static_cast<size_t>(T_max) * static_cast<size_t>(run.width);
        std::vector<float> padded(n * per_item, 0.0f);
        for (size_t i = 0; i < n; ++i) {
            if (!encoded[i]) continue;
            std::copy_n(rows[i].begin(), std::min(rows[i].size(), per_item),
                        padded.begin() + static_cast<ptrdiff_t>(i * per_item));
        }
        // The input only has backend memory after the scheduler has allocated the graph, so the
        // upload has to come after that step.
        ggml_backend_tensor_set(cg.encoder_out, padded.data(), 0, padded.size() * sizeof(float));
    }
    if (ggml_backend_sched_graph_compute(s.sched, cg.graph) != GGML_STATUS_SUCCESS) {
        return TALVO_STATUS_BACKEND_ERROR;
    }

    // Padded frames are hidden; a row without frames sees one (zero) frame.
    std::vector<ggml_fp16_t> cross_mask(n * static_cast<size_t>(T_max), kF16NegInf);
    for (size_t i = 0; i < n; ++i) {
        // With T_max = 5 and T[i] = 3, the first three frames get 0 and the last two get -inf. An
        // item without rows keeps one finite entry, so its soft-max row is not entirely -inf.
        const int32_t visible = std::min(T_max, encoded[i] ? T[i] : 1);
        std::fill_n(cross_mask.begin() + static_cast<ptrdiff_t>(i * T_max), visible, kF16Zero);
    }
    int32_t last_window = run.window;
    // Called by batched_decode whenever it needs a graph for a window. Every call discards the
    // previous context, so the step graph and its tensors are built anew each time.
    const StepGraphBuilder build = [&](int32_t window, EncDecStepIO& io) -> talvo_status {
        if (!fresh_context(s, run.step_context_bytes)) {
            return log_error_status(TALVO_STATUS_OUT_OF_MEMORY,
                                    "%s run_batch: compute context allocation failed (step) — "
                                    "out of memory.",
                                    run.tag);
        }
        const RotaryStepGraph g = run.build_step(s.graph_ctx, window);
        if (g.graph == nullptr || g.argmax == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
            return log_error_status(TALVO_STATUS_OUT_OF_MEMORY,
                                    "%s run_batch: step graph allocation failed — out of memory.",
                                    run.tag);
        }
        // The rebuilt graph has fresh memory, so the host cross mask is uploaded again for each
        // window.
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0,
                                cross_mask.size() * sizeof(ggml_fp16_t));
        // These tensors are the step's inputs and its argmax output, which batched_decode fills
        // and reads on each step.
        io.tokens = g.token_ids;
        io.positions = g.pos_ids;
        io.kv_slots = g.kv_idx;
        io.mask = g.self_mask;
        io.next = g.argmax;
        io.graph = g.graph;
        last_window = window;
        return TALVO_STATUS_OK;
    };
    // Each item starts with an empty token list.
    outputs.assign(n, {});
    // The prompt is the single start token, and `encoded` tells the loop which of the n items to
    // decode.
    const talvo_status st = batched_decode(
        &s, s.sched, build, &run.prompt, 1, run.window, run.budget, run.max_window, run.eot,
        static_cast<int32_t>(n), encoded.data(), outputs.data(), nullptr, &reasons);
    // The last window is reported only on success.
    if (st == TALVO_STATUS_OK && final_window != nullptr) *final_window = last_window;
    return st;
}

}  // namespace talvo
