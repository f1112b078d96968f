// Batched greedy decoding on a rotary decoder's n-sequence cache: the items'
// encoder rows, zero-padded to the longest, fill the cross cache; a cross mask
// hides the padding; the core's lockstep loop decodes every item at once on a
// step graph whose KV window doubles as the steps pass it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ggml.h"
#include "graph/rotary_decoder.h"
#include "session.h"
#include "talvo.h"

namespace talvo {

struct RotaryBatchRun {
    const char* tag = "";  // messages read "<tag> run_batch: ..."
    // The family's batched graphs over its cache (empty record: status 4).
    std::function<RotaryCrossKvGraph(ggml_context* ctx)> build_cross;
    std::function<RotaryStepGraph(ggml_context* ctx, int32_t window)> build_step;
    size_t cross_context_bytes = 0;
    size_t step_context_bytes = 0;
    int64_t width = 0;       // values per encoder row
    int32_t window = 64;     // first KV window
    int32_t max_window = 0;  // the window never grows past it
    int32_t budget = 0;      // tokens per item at most
    int32_t prompt = 0;      // the decoder's start token
    int32_t eot = 0;
};

// rows[i] holds width x T[i] values for each item with encoded[i]; T_max is the
// largest of those T. Items without rows see one zero frame and are not
// decoded. On success outputs and reasons are batched_decode's and
// *final_window (when given) the last window built. 0, 4, 7, 8 or 13.
talvo_status rotary_batch_decode(talvo_session& s, const RotaryBatchRun& run,
                                 const std::vector<std::vector<float>>& rows,
                                 const std::vector<int32_t>& T, const std::vector<uint8_t>& encoded,
                                 int32_t T_max, std::vector<std::vector<int32_t>>& outputs,
                                 std::vector<uint8_t>& reasons, int32_t* final_window = nullptr);

}  // namespace talvo
