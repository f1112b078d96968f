// Greedy decoding of a batch of encoder-decoder sequences in lockstep, and the
// repetition guard every decoder of the engine uses.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "talvo.h"

namespace talvo {

struct SessionCore;

// The step graph's tensors, filled by the family's builder.
struct EncDecStepIO {
    ggml_tensor* tokens = nullptr;     // I32 [N]
    ggml_tensor* positions = nullptr;  // I32 [N]
    ggml_tensor* kv_slots = nullptr;   // I64 [N]
    ggml_tensor* mask = nullptr;       // F16 [capacity, N]: 0 visible, -inf hidden
    ggml_tensor* next = nullptr;       // I32 [N], the in-graph argmax
    ggml_cgraph* graph = nullptr;
};

// Builds (or rebuilds) the step graph for a KV capacity; returns a status.
using StepGraphBuilder = std::function<talvo_status(int32_t capacity, EncDecStepIO& io)>;

// Stop reasons.
enum : uint8_t {
    STOP_END_OF_TEXT = 0,  // also inactive sequences
    STOP_BUDGET = 1,       // token budget or KV capacity
    STOP_REPETITION = 2,
};

// Host state of one decode.
struct DecodeState {
    int32_t n_seq = 0;
    int32_t capacity = 0;
    std::vector<ggml_fp16_t> mask;  // capacity x n_seq
    std::vector<int32_t> tokens;
    std::vector<int32_t> positions;
    std::vector<int64_t> slots;
    std::vector<int32_t> next;
    int32_t steps = 0;
    EncDecStepIO io;
};

// Decodes N sequences on `sched`, its CPU backends on one thread meanwhile
// (StepThreads, restored to the session's count): P prompt steps, then up to `budget` tokens each
// (at least one: the token after the prompt is always taken). Generated tokens, end of text
// excluded, are appended to outputs[n] of active sequences. Returns 0, 1 (bad arguments), 7, 8, 13
// or a status of the builder; only success writes the stop reasons.
talvo_status batched_decode(SessionCore* session, ggml_backend_sched_t sched,
                            const StepGraphBuilder& build, const int32_t* prompt, int32_t n_prompt,
                            int32_t initial_capacity, int32_t budget, int32_t max_capacity,
                            int32_t eot, int32_t n_seq, const uint8_t* active,
                            std::vector<int32_t>* outputs, int32_t* n_steps_out = nullptr,
                            std::vector<uint8_t>* stop_reasons = nullptr);

// One step at index i: opens mask column i, uploads the inputs, computes and
// reads the next tokens. 8 on a failed computation.
talvo_status compute_decode_step(ggml_backend_sched_t sched, DecodeState& st, int32_t i);

// Grows the capacity (doubling, capped at max_capacity) when index i does not
// fit and rebuilds the step graph for it.
talvo_status grow_step_capacity(DecodeState& st, int32_t i, int32_t max_capacity,
                                const StepGraphBuilder& build);

// Whether the guard and the tail trim are on: TALVO_NO_REPETITION_GUARD is
// read once per process.
bool repetition_guard_enabled();

// Called after each appended token: when the tokens end in repeated copies of
// one block, drops all but one copy, logs and returns true.
bool repetition_guard(std::vector<int32_t>& tokens, const char* tag, int log_level);

// Called once at a budget or capacity stop: drops a trailing repeated block.
void trim_repetition_tail(std::vector<int32_t>& tokens, const char* tag, int log_level);

}  // namespace talvo
