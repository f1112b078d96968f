// moonshine run pieces the tests and the bench reach: the state of one
// single-utterance decode and its one-token decoder pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arch/moonshine/model.h"
#include "talvo.h"

namespace talvo::moonshine {

struct RunState {
    MoonshineSession* session = nullptr;
    const MoonshineModel* model = nullptr;
    int32_t T_enc = 0;
    int32_t n_past = 0;
    int32_t last = -1;  // the last token chosen
    std::vector<int32_t> tokens;
};

// Frees the session's graph context and makes a no-data one of `bytes`.
bool reset_compute_ctx(talvo_session* session, size_t bytes);

// One decoder pass over `token` at n_past (the session's cache and scheduler
// must be ready). The first pass ends in log-probabilities and takes their
// first maximum, later ones in the graph's argmax; `dump_name` (or null)
// names the raw logits in a dump. Counters become n_past + 1.
talvo_status decode_one(RunState& r, int32_t n_past, int32_t token, bool first,
                        const char* dump_name, int32_t& next);

}  // namespace talvo::moonshine
