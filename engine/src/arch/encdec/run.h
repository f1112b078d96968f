// The part of a single run the attention encoder-decoder families share: the
// cross-attention step, the prompt pass, greedy decoding on the CPU-class
// (per-step graph) or GPU-class (one reused step graph) path with the
// repetition guard, and the ending (truncation warning, tail trim, status).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "arch/encdec/decoder.h"
#include "arch/encdec/kv_cache.h"
#include "session.h"
#include "talvo.h"

namespace talvo::encdec {

struct GreedyRun {
    talvo_session* session = nullptr;  // its scheduler serves every graph
    DecoderSpec spec;
    KvCache* cache = nullptr;
    const char* tag = "";  // "cohere run": every message starts "<tag>: "
    int32_t device_kind = 0;
    bool flash = true;
    bool dumps = false;
    // With dumps: also the sub-layer outputs of decoder layers 0, n / 2 and n - 1.
    bool layer_dumps = false;
    int32_t eos = -1;
    int32_t budget = 0;  // tokens after the prompt, the first one included
    // Level-2 warning for a stop before end-of-stream: its first %d is the token
    // count, an optional second one the decoder capacity.
    const char* truncation_warning = "";
    // Stores the tokens as the session's result (called with at least no tokens).
    std::function<void(const std::vector<int32_t>& tokens)> store;
};

// Runs everything from the cross-attention step to the stored result over the
// encoder output `enc` ([hidden, T_enc] host floats) and the prompt ids.
// Returns 0, 18 (truncated), 19 (repetition), 13 (aborted) or the failing
// step's status; failures inside the decoding loop store the tokens first.
talvo_status run_greedy(GreedyRun& r, const std::vector<float>& enc, int T_enc,
                        const std::vector<int32_t>& prompt, std::vector<int32_t>& tokens);

// The step graph's attention span: the first of 1024, 2048, ... at least
// n_prompt + max(budget, 0), capped at cap.
int32_t step_window(int32_t n_prompt, int32_t budget, int32_t cap);

}  // namespace talvo::encdec
