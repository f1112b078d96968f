/*
 * Runs greedy decoding of a batch of sequences in lockstep over a step graph that a family's
 * builder callback produces, and supplies the repetition guard and the tail trim. batched_decode
 * owns a DecodeState: it builds the graph for the initial capacity, feeds the shared prompt one
 * token per step, then feeds each sequence its own last token. Every step first calls
 * grow_step_capacity, which may double the capacity, rebuild the host mask and rebuild the graph.
 * It then calls compute_decode_step, which opens mask column i, uploads the host vectors and reads
 * the in-graph argmax back into st.next.
 */
#include "graph/decode.h"

#include <algorithm>

#include "env.h"
#include "graph/compute.h"
#include "log.h"
#include "session.h"

namespace talvo {

namespace {

// Mask entries: zero leaves a key position visible to attention, negative infinity hides it after
// the softmax.
constexpr ggml_fp16_t kF16Zero = 0x0000;
constexpr ggml_fp16_t kF16NegInf = 0xFC00;

// Accepts a tensor with more than n elements, so a graph built with spare room still passes; a
// null tensor or a wrong type fails.
bool has(const ggml_tensor* t, ggml_type type, int64_t n) {
    return t != nullptr && t->type == type && ggml_nelements(t) >= n;
}

// Optional inputs the graph does not use are never allocated: skip them.
void upload(ggml_tensor* t, const void* data, size_t size) {
    if (t != nullptr && t->buffer != nullptr) ggml_backend_tensor_set(t, data, 0, size);
}

// The builder's record must name every tensor the loop writes or reads.
talvo_status check_io(const DecodeState& st) {
    const EncDecStepIO& io = st.io;
    const int64_t n = st.n_seq;
    // tokens and next are required; positions, kv_slots and mask are optional, but when present
    // they must have the right type and enough elements. For example, the mask for capacity 64 and
    // 4 sequences needs at least 256 F16 values.
    const bool ok =
        io.graph != nullptr && has(io.tokens, GGML_TYPE_I32, n) && has(io.next, GGML_TYPE_I32, n) &&
        (io.positions == nullptr || has(io.positions, GGML_TYPE_I32, n)) &&
        (io.kv_slots == nullptr || has(io.kv_slots, GGML_TYPE_I64, n)) &&
        (io.mask == nullptr || has(io.mask, GGML_TYPE_F16, static_cast<int64_t>(st.capacity) * n));
    if (!ok) {
        log_printf(TALVO_LOG_ERROR,
                   "batched decode: step graph for capacity %d lacks its inputs or outputs",
                   st.capacity);
        return TALVO_STATUS_BACKEND_ERROR;
    }
    return TALVO_STATUS_OK;
}

talvo_status build_graph(DecodeState& st, const StepGraphBuilder& build, bool growing) {
    // Cleared first so that pointers from a previous graph cannot reach check_io if the builder
    // leaves a slot unset.
    st.io = EncDecStepIO{};
    const talvo_status status = build(st.capacity, st.io);
    // The out-of-memory hint is logged only on a rebuild during growth; the initial build returns
    // the status without this log.
    if (status == TALVO_STATUS_OUT_OF_MEMORY && growing) {
        log_printf(TALVO_LOG_ERROR,
                   "batched decode: step graph allocation failed — out of memory. Lower "
                   "talvo_session_params.n_ctx or the batch size.");
    }
    if (status != TALVO_STATUS_OK) return status;
    return check_io(st);
}

// True when the last `need` tokens are copies of one b-token block.
bool ends_in_copies(const std::vector<int32_t>& t, size_t b, size_t need) {
    const size_t n = t.size();
    if (n < need) return false;
    // Starting at n - need + b compares each of the last need - b tokens with the token b places
    // earlier, so the whole tail of need tokens has period b; e.g. b 2, need 8 checks the last 6
    // positions against the positions two back.
    for (size_t k = n - need + b; k < n; ++k) {
        if (t[k] != t[k - b]) return false;
    }
    return true;
}

// Length after dropping trailing copies of the last b-token block, keeping one.
size_t keep_one_copy(const std::vector<int32_t>& t, size_t b) {
    size_t len = t.size();
    // Drops the final block while it equals the block before it; e.g. [3,1,2,1,2] with b 2 shrinks
    // the length from 5 to 3, leaving [3,1,2].
    while (len >= 2 * b &&
           std::equal(t.begin() + (len - b), t.begin() + len, t.begin() + (len - 2 * b))) {
        len -= b;
    }
    return len;
}

}  // namespace

bool repetition_guard_enabled() {
    // Static local: the environment is read on the first call only, so later changes to the
    // variable have no effect.
    static const bool enabled = !env_flag("TALVO_NO_REPETITION_GUARD");
    return enabled;
}

bool repetition_guard(std::vector<int32_t>& tokens, const char* tag, int log_level) {
    if (!repetition_guard_enabled()) return false;
    // Block sizes are tried from 1 upward and the first match is acted on, so the shortest period
    // wins. The required tail grows with b: b 1 needs 64 equal tokens, b 8 needs 64 tokens (8
    // copies), b 24 needs 192 (8 copies), and b 128 needs 4 copies, 512 tokens.
    for (size_t b = 1; b <= 128; ++b) {
        const size_t m = std::max<size_t>(8 * b, 64);
        const size_t span = b + std::min<size_t>(m, 192) - 1;
        const size_t need = std::max<size_t>(span / b, 4) * b;
        if (!ends_in_copies(tokens, b, need)) continue;
        // keep_one_copy may cut further back than need when the repeat runs longer than the tail
        // that was checked.
        tokens.resize(keep_one_copy(tokens, b));
        log_printf(log_level,
                   "%s: output began repeating a %d-token block; decode stopped with the repeats "
                   "dropped (%d tokens kept). The transcript may be incomplete.",
                   tag != nullptr ? tag : "", static_cast<int>(b), static_cast<int>(tokens.size()));
        return true;
    }
    return false;
}

void trim_repetition_tail(std::vector<int32_t>& tokens, const char* tag, int log_level) {
    if (!repetition_guard_enabled()) return;
    // Looser thresholds, since decoding has already stopped: b 1 needs 32 equal tokens, b 10 needs
    // 40 (4 copies), and b 256 needs 768 (3 copies).
    for (size_t b = 1; b <= 256; ++b) {
        const size_t m = std::max<size_t>(3 * b, 32);
        const size_t span = b + std::min<size_t>(m, 768) - 1;
        const size_t need = std::max<size_t>(span / b, 3) * b;
        if (!ends_in_copies(tokens, b, need)) continue;
        const size_t before = tokens.size();
        tokens.resize(keep_one_copy(tokens, b));
        log_printf(log_level,
                   "%s: dropped %d tokens of a repeating %d-token block at the budget "
                   "stop",
                   tag != nullptr ? tag : "", static_cast<int>(before - tokens.size()),
                   static_cast<int>(b));
        return;
    }
}

talvo_status compute_decode_step(ggml_backend_sched_t sched, DecodeState& st, int32_t i) {
    // All sequences share position i and KV slot i, because every step advances the whole batch
    // together.
    const size_t n = static_cast<size_t>(st.n_seq);
    for (size_t s = 0; s < n; ++s) {
        st.positions[s] = i;
        st.slots[s] = i;
        // Opens column i in each sequence's mask row. Columns opened by earlier steps stay open,
        // so step i attends to keys 0..i. Requires i < capacity, which grow_step_capacity ensures.
        st.mask[s * st.capacity + i] = kF16Zero;
    }
    // Clears the previous step's scheduler assignments so the graph can be allocated again.
    ggml_backend_sched_reset(sched);
    // Starts as an allocation failure so that a failed allocation, or a tokens or next tensor left
    // without a buffer, is reported without computing.
    int status = GGML_STATUS_ALLOC_FAILED;
    const EncDecStepIO& io = st.io;
    if (ggml_backend_sched_alloc_graph(sched, io.graph) && io.tokens->buffer != nullptr &&
        io.next->buffer != nullptr) {
        upload(io.tokens, st.tokens.data(), n * sizeof(int32_t));
        upload(io.positions, st.positions.data(), n * sizeof(int32_t));
        upload(io.kv_slots, st.slots.data(), n * sizeof(int64_t));
        upload(io.mask, st.mask.data(), st.mask.size() * sizeof(ggml_fp16_t));
        status = ggml_backend_sched_graph_compute(sched, io.graph);
    }
    if (status != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "batched decode: step compute failed (%d)", status);
        return TALVO_STATUS_BACKEND_ERROR;
    }
    // Read only after a successful compute; st.next then holds one argmax token per sequence, and
    // steps counts the computed steps.
    ggml_backend_tensor_get(st.io.next, st.next.data(), 0, n * sizeof(int32_t));
    ++st.steps;
    return TALVO_STATUS_OK;
}

talvo_status grow_step_capacity(DecodeState& st, int32_t i, int32_t max_capacity,
                                const StepGraphBuilder& build) {
    // Growth happens only once i reaches the current capacity.
    if (i < st.capacity) return TALVO_STATUS_OK;
    int64_t grown = st.capacity;
    // Doubles until the capacity exceeds i or reaches the cap; e.g. capacity 16 at i 16 gives 32,
    // which is then clipped to 24 if max_capacity is 24.
    while (grown < max_capacity) {
        grown *= 2;
        if (grown > i) break;
    }
    grown = std::min<int64_t>(grown, max_capacity);
    // Already at the cap: returns OK without growth, so callers must stop before i reaches
    // max_capacity.
    if (grown <= st.capacity) return TALVO_STATUS_OK;
    const size_t cap = static_cast<size_t>(grown);
    // The new mask hides everything, then reopens columns 0..i-1 of each sequence so the positions
    // already computed stay visible; column i is opened by the next compute_decode_step.
    std::vector<ggml_fp16_t> mask(cap * st.n_seq, kF16NegInf);
    for (int32_t s = 0; s < st.n_seq; ++s) {
        std::fill_n(mask.begin() + s * cap, std::min<size_t>(static_cast<size_t>(i), cap),
                    kF16Zero);
    }
    st.mask.swap(mask);
    st.capacity = static_cast<int32_t>(grown);
    // true marks a rebuild, which enables the out-of-memory hint.
    return build_graph(st, build, true);
}

talvo_status batched_decode(SessionCore* session, ggml_backend_sched_t sched,
                            const StepGraphBuilder& build, const int32_t* prompt, int32_t n_prompt,
                            int32_t initial_capacity, int32_t budget, int32_t max_capacity,
                            int32_t eot, int32_t n_seq, const uint8_t* active,
                            std::vector<int32_t>* outputs, int32_t* n_steps_out,
                            std::vector<uint8_t>* stop_reasons) {
    // A zero capacity would never grow, and a prompt that is empty or longer
    // than the largest capacity would be read or written out of bounds.
    if (sched == nullptr || !build || prompt == nullptr || outputs == nullptr || n_seq < 1 ||
        n_prompt < 1 || initial_capacity < 1 || max_capacity < 1 || n_prompt > max_capacity) {
        log_printf(TALVO_LOG_ERROR,
                   "batched decode: invalid arguments (prompt %d, capacity %d..%d, batch %d)",
                   n_prompt, initial_capacity, max_capacity, n_seq);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    // Held for the whole decode. Per its declaration, it keeps the CPU backends on one thread and
    // restores the session's count when it leaves scope.
    const StepThreads one_thread(sched, session != nullptr ? session->n_threads : 0);
    const size_t n = static_cast<size_t>(n_seq);
    DecodeState st;
    st.n_seq = n_seq;
    st.capacity = initial_capacity;
    talvo_status status = build_graph(st, build, false);
    if (status != TALVO_STATUS_OK) return status;

    // Every key column starts hidden; each step opens its own column.
    st.mask.assign(static_cast<size_t>(st.capacity) * n, kF16NegInf);
    st.tokens.assign(n, 0);
    st.positions.assign(n, 0);
    st.slots.assign(n, 0);
    st.next.assign(n, 0);
    std::vector<uint8_t> done(n), repeated(n, 0);
    std::vector<int32_t> last(n, 0);
    // Inactive sequences start as done, so they never collect tokens and are only fed end-of-text.
    for (size_t s = 0; s < n; ++s) done[s] = (active != nullptr && !active[s]) ? 1 : 0;

    for (int32_t i = 0; i < n_prompt; ++i) {
        // An abort or a failure returns without writing n_steps or the stop reasons, and tokens
        // already appended stay in outputs.
        if (session != nullptr && session->abort_requested()) return TALVO_STATUS_ABORTED;
        if ((status = grow_step_capacity(st, i, max_capacity, build)) != TALVO_STATUS_OK) {
            return status;
        }
        // Every sequence receives the same prompt token at step i.
        std::fill(st.tokens.begin(), st.tokens.end(), prompt[i]);
        if ((status = compute_decode_step(sched, st, i)) != TALVO_STATUS_OK) return status;
    }
    // The first generated token never goes to the guard.
    for (size_t s = 0; s < n; ++s) {
        if (done[s]) continue;
        if (st.next[s] == eot) {
            done[s] = 1;
        } else {
            outputs[s].push_back(st.next[s]);
            last[s] = st.next[s];
        }
    }
    // A budget below 2 still yields that first token.
    const int64_t end = static_cast<int64_t>(n_prompt) + budget - 1;
    for (int64_t i = n_prompt; i < end; ++i) {
        if (session != nullptr && session->abort_requested()) return TALVO_STATUS_ABORTED;
        if (std::all_of(done.begin(), done.end(), [](uint8_t d) { return d != 0; })) break;
        // KV capacity is exhausted: sequences still running stop with the budget reason.
        if (i >= max_capacity) break;
        const int32_t step = static_cast<int32_t>(i);
        if ((status = grow_step_capacity(st, step, max_capacity, build)) != TALVO_STATUS_OK) {
            return status;
        }
        // Finished sequences still occupy a batch row; they are fed end-of-text and their results
        // are ignored.
        for (size_t s = 0; s < n; ++s) st.tokens[s] = done[s] ? eot : last[s];
        if ((status = compute_decode_step(sched, st, step)) != TALVO_STATUS_OK) return status;
        for (size_t s = 0; s < n; ++s) {
            if (done[s]) continue;
            const int32_t t = st.next[s];
            if (t == eot) {
                done[s] = 1;
                continue;
            }
            outputs[s].push_back(t);
            last[s] = t;
            if (repetition_guard(outputs[s], "batched decode", TALVO_LOG_WARN)) {
                done[s] = 1;
                repeated[s] = 1;
            }
        }
    }

    if (n_steps_out != nullptr) *n_steps_out = st.steps;
    // The default covers sequences that reached end of text and inactive ones. Repetition takes
    // precedence, and any sequence still running gets the budget reason and a tail trim.
    std::vector<uint8_t> reasons(n, STOP_END_OF_TEXT);
    for (size_t s = 0; s < n; ++s) {
        if (active != nullptr && !active[s]) continue;
        if (repeated[s]) {
            reasons[s] = STOP_REPETITION;
        } else if (!done[s]) {
            reasons[s] = STOP_BUDGET;
            trim_repetition_tail(outputs[s], "batched decode", TALVO_LOG_WARN);
        }
    }
    if (stop_reasons != nullptr) *stop_reasons = std::move(reasons);
    return TALVO_STATUS_OK;
}

}  // namespace talvo
