// Greedy decoding shared by the attention encoder-decoder runs.
#include "arch/encdec/run.h"

#include <algorithm>
#include <limits>

#include "backend.h"
#include "dump.h"
#include "ggml-backend.h"
#include "graph/compute.h"
#include "graph/decode.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo::encdec {
namespace {

// One message "<tag>: <text>" at level 3; returns the status.
talvo_status fail(const GreedyRun& r, talvo_status st, const char* text) {
    // Logs "<tag>: <text>" and returns the given status, so callers can return the call directly.
    log_printf(TALVO_LOG_ERROR, "%s: %s", r.tag, text);
    return st;
}

talvo_status fail_code(const GreedyRun& r, talvo_status st, const char* text, int code) {
    log_printf(TALVO_LOG_ERROR, "%s: %s (%d)", r.tag, text, code);
    return st;
}

// Writes the whole vector at offset 0; the tensor must hold at least v.size() int32 values.
void upload_i32(ggml_tensor* t, const std::vector<int32_t>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int32_t));
}

// Block outputs are dumped up to the first null entry or kRecordedBlocks. The final logits get
// their own dump only when they are a tensor other than the raw logits.
void dump_prompt(const DecoderGraph& g) {
    dump_graph_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_graph_tensor("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
    dump_graph_tensor("dec.embed_norm", g.embed_norm, "decoder.embed_norm");
    char name[64], stage[64];
    for (int i = 0; i < kRecordedBlocks; ++i) {
        if (g.blocks[static_cast<size_t>(i)] == nullptr) break;
        std::snprintf(name, sizeof name, "dec.block.%d.out", i);
        std::snprintf(stage, sizeof stage, "decoder.block%d.out", i);
        dump_graph_tensor(name, g.blocks[static_cast<size_t>(i)], stage);
    }
    dump_graph_tensor("dec.out_before_head", g.before_head, "decoder.out_before_head");
    dump_graph_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    if (g.logits != g.logits_raw) dump_graph_tensor("dec.logits", g.logits, "decoder.logits");
}

// Sub-layer outputs of layer 0, the middle layer and the last one.
void dump_layers(const DecoderGraph& g, int n_layers) {
    // Duplicate picks are skipped. With n_layers = 1 the picks {0, 0, 0} dump layer 0 once,
    // n_layers = 2 gives {0, 1, 1} and dumps layers 0 and 1, and n_layers = 6 dumps 0, 3 and 5.
    const int picks[3] = {0, n_layers / 2, n_layers - 1};
    char name[96], stage[64];
    for (int i = 0; i < 3; ++i) {
        const int k = picks[i];
        if (k < 0 || k >= kRecordedBlocks || (i > 0 && k == 0) || (i == 2 && k == picks[1])) {
            continue;
        }
        const size_t at = static_cast<size_t>(k);
        std::snprintf(name, sizeof name, "dec.layer.%d.self_attn.out", k);
        std::snprintf(stage, sizeof stage, "decoder.layer%d.self_attn", k);
        dump_graph_tensor(name, g.self_attn_out[at], stage);
        std::snprintf(name, sizeof name, "dec.layer.%d.cross_attn.out", k);
        std::snprintf(stage, sizeof stage, "decoder.layer%d.cross_attn", k);
        dump_graph_tensor(name, g.cross_attn_out[at], stage);
        std::snprintf(name, sizeof name, "dec.layer.%d.ffn.out", k);
        std::snprintf(stage, sizeof stage, "decoder.layer%d.ffn", k);
        dump_graph_tensor(name, g.ffn_out[at], stage);
    }
}

// Reads the first int32 of the argmax tensor, which is the chosen token id.
int32_t read_argmax(const ggml_tensor* t) {
    int32_t id = -1;
    ggml_backend_tensor_get(t, &id, 0, sizeof id);
    return id;
}

// Outcome of the loop; `stored` when the loop already stored and returned.
struct LoopEnd {
    talvo_status status = TALVO_STATUS_OK;
    bool stored = false;
};

// Holds the state both decode loops share: the token list, the last id and the start time. take,
// truncate and store give the loops the same stop rules and result storage.
class Decoder {
public:
    Decoder(GreedyRun& r, int T_enc, int32_t n_prompt, std::vector<int32_t>& tokens)
        : r_(r),
          s_(*r.session),
          T_enc_(T_enc),
          n_prompt_(n_prompt),
          cap_(r.cache->n_ctx),
          tokens_(tokens) {}

    // Appends a decoded token; false when the loop must end.
    bool take(int32_t id) {
        // last_ is set even for EOS, which is not appended; run_greedy checks last_ against EOS
        // afterwards to tell a clean end from a cut-off.
        last_ = id;
        if (id == r_.eos) return false;
        tokens_.push_back(id);
        // A repetition sets both hit_limit and repetition, which run_greedy later turns into the
        // repetition status.
        if (repetition_guard(tokens_, r_.tag, TALVO_LOG_WARN)) {
            s_.hit_limit = 1;
            s_.repetition = 1;
            return false;
        }
        return true;
    }

    // r_.truncation_warning is used as the format string, receiving the token count and the cap.
    void truncate() {
        s_.hit_limit = 1;
        log_printf(TALVO_LOG_WARN, r_.truncation_warning, static_cast<int>(tokens_.size()), cap_);
    }

    // Stores the tokens collected so far and marks the end as stored, so run_greedy returns the
    // status without storing twice.
    LoopEnd end_with(talvo_status st) {
        store();
        return {st, true};
    }

    // Decode time runs from start_us to now. A null store callback leaves the tokens only in the
    // caller's vector.
    void store() {
        s_.decode_us = ggml_time_us() - start_us;
        if (r_.store) r_.store(tokens_);
    }

    // This loop builds a new one-token graph for every position. The reserve at cap - 1, the
    // longest key range, sizes the scheduler once up front.
    LoopEnd per_step(int32_t cap) {
        // The scheduler is reserved once for the largest one-token graph.
        if (replace_graph_context(s_.graph_ctx, kDecoderGraphNodes, nullptr) == TALVO_STATUS_OK) {
            const DecoderGraph big = build_decoder_graph_kv(s_.graph_ctx, r_.spec, *r_.cache, 1,
                                                            cap - 1, T_enc_, true, r_.flash);
            if (big.graph != nullptr) ggml_backend_sched_reserve(s_.sched, big.graph);
        }
        // Fewer than two free positions, or an EOS first token, end the loop with nothing stored.
        if (cap - n_prompt_ < 2 || last_ == r_.eos) return {};
        std::vector<int32_t> one(1);
        // k counts decoded tokens, with the prompt pass's token as the first. k = 2 decodes at
        // position n_prompt; with n_prompt 4 and cap 6, positions 4 and 5 run and k = 4 reaches
        // pos 6 and truncates.
        for (int32_t k = 2;; ++k) {
            if (s_.abort_requested()) return end_with(TALVO_STATUS_ABORTED);
            const int32_t pos = n_prompt_ + k - 2;
            if (pos >= cap) {
                truncate();
                return {};
            }
            // The context of the reserve graph is reused: only its objects are dropped.
            if (s_.graph_ctx != nullptr) {
                ggml_reset(s_.graph_ctx);
            } else if (replace_graph_context(s_.graph_ctx, kDecoderGraphNodes, nullptr) != 0) {
                store();
                return {fail(r_, TALVO_STATUS_OUT_OF_MEMORY, "decoder step ggml_init failed"),
                        true};
            }
            const DecoderGraph g = build_decoder_graph_kv(s_.graph_ctx, r_.spec, *r_.cache, 1, pos,
                                                          T_enc_, true, r_.flash);
            if (g.graph == nullptr || g.argmax == nullptr) {
                store();
                return {fail(r_, TALVO_STATUS_GGUF_LOAD_ERROR, "decoder step graph build failed"),
                        true};
            }
            // The scheduler is reset before each allocation because every step brings a new graph.
            ggml_backend_sched_reset(s_.sched);
            if (!ggml_backend_sched_alloc_graph(s_.sched, g.graph)) {
                store();
                return {fail(r_, TALVO_STATUS_OUT_OF_MEMORY,
                             "step graph allocation failed — out of memory."),
                        true};
            }
            // The input is the previous token at the position being decoded.
            one[0] = last_;
            upload_i32(g.token_ids, one);
            one[0] = pos;
            upload_i32(g.pos_ids, one);
            const ggml_status cs = ggml_backend_sched_graph_compute(s_.sched, g.graph);
            if (cs != GGML_STATUS_SUCCESS) {
                store();
                return {fail_code(r_, TALVO_STATUS_BACKEND_ERROR, "decoder step compute failed",
                                  static_cast<int>(cs)),
                        true};
            }
            // Counters advance only after a successful compute, so a failed step leaves them at
            // the last good position.
            r_.cache->n_past = r_.cache->n_kv = pos + 1;
            if (!take(read_argmax(g.argmax))) return {};
            // Stops once budget tokens, including the first, have been decoded; run_greedy then
            // reports truncation since the last token is not EOS.
            if (k >= r_.budget) return {};
        }
    }

    // One graph sized to a key window of max_n_kv is built and allocated once. Each step only
    // uploads token, position, cache row and mask, then computes it again.
    LoopEnd one_graph(int32_t cap) {
        const int32_t max_n_kv = step_window(n_prompt_, r_.budget, cap);
        if (replace_graph_context(s_.graph_ctx, kStepGraphNodes, nullptr) != 0) {
            store();
            return {fail(r_, TALVO_STATUS_OUT_OF_MEMORY,
                         "new_compute_ctx failed (step) — out of memory."),
                    true};
        }
        const StepGraph g =
            build_step_graph(s_.graph_ctx, r_.spec, *r_.cache, max_n_kv, T_enc_, r_.flash);
        if (g.graph == nullptr || g.argmax == nullptr) {
            store();
            return {fail(r_, TALVO_STATUS_GGUF_LOAD_ERROR, "build_step_graph failed"), true};
        }
        ggml_backend_sched_reset(s_.sched);
        if (!ggml_backend_sched_alloc_graph(s_.sched, g.graph)) {
            store();
            return {fail(r_, TALVO_STATUS_OUT_OF_MEMORY,
                         "step graph allocation failed — out of memory."),
                    true};
        }
        // The mask starts at -inf for every slot, and the prompt slots are opened to 0.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv),
                                      ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
        for (int32_t i = 0; i < n_prompt_ && i < max_n_kv; ++i) {
            mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
        }
        if (!(cap - n_prompt_ > 1) || last_ == r_.eos) return {};
        // When the window is shorter than the prompt, limit equals n_prompt, so the first step
        // truncates at once.
        const int32_t limit = std::max(max_n_kv, n_prompt_);
        int32_t pos = n_prompt_;
        for (int32_t k = 2;; ++k, ++pos) {
            if (s_.abort_requested()) return end_with(TALVO_STATUS_ABORTED);
            if (pos >= limit) {
                truncate();
                return {};
            }
            const int32_t tok = last_;
            const int64_t row = pos;
            ggml_backend_tensor_set(g.token_id, &tok, 0, sizeof tok);
            ggml_backend_tensor_set(g.pos_id, &pos, 0, sizeof pos);
            ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
            // The current row is opened before compute so the new token attends to itself; rows
            // past pos stay masked.
            mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            const ggml_status cs = ggml_backend_sched_graph_compute(s_.sched, g.graph);
            if (cs != GGML_STATUS_SUCCESS) {
                store();
                log_printf(TALVO_LOG_ERROR, "%s: step compute failed (%d, n_past=%d)", r_.tag,
                           static_cast<int>(cs), pos);
                return {TALVO_STATUS_BACKEND_ERROR, true};
            }
            r_.cache->n_past = r_.cache->n_kv = pos + 1;
            if (!take(read_argmax(g.argmax))) return {};
            if (k >= r_.budget) return {};
        }
    }

    int64_t start_us = 0;
    int32_t last_ = -1;

private:
    GreedyRun& r_;
    talvo_session& s_;
    int T_enc_;
    int32_t n_prompt_;
    int32_t cap_;
    std::vector<int32_t>& tokens_;
};

}  // namespace

// Returns the smallest value of 1024 doubled that covers n_prompt plus budget, capped at cap. For
// example, 10 + 1500 = 1510 gives 2048, or 1000 when cap is 1000. A negative budget counts as 0.
int32_t step_window(int32_t n_prompt, int32_t budget, int32_t cap) {
    const int64_t need = static_cast<int64_t>(n_prompt) + std::max(budget, 0);
    int64_t w = 1024;
    while (w < need) w *= 2;
    return static_cast<int32_t>(std::min<int64_t>(w, cap));
}

// Runs in a fixed order. The cross-attention cache is filled from enc first; the prompt pass then
// yields the first token. Later tokens come from per_step on CPU-class devices and from one_graph
// elsewhere, and the flags set along the way choose the status.
talvo_status run_greedy(GreedyRun& r, const std::vector<float>& enc, int T_enc,
                        const std::vector<int32_t>& prompt, std::vector<int32_t>& tokens) {
    talvo_session& s = *r.session;
    KvCache& cache = *r.cache;
    tokens.clear();
    const int32_t n_prompt = static_cast<int32_t>(prompt.size());
    Decoder dec(r, T_enc, n_prompt, tokens);
    dec.start_us = ggml_time_us();

    // Cross-attention keys and values of the encoder output.
    if (replace_graph_context(s.graph_ctx, kCrossKvGraphNodes, nullptr) != TALVO_STATUS_OK) {
        return fail(r, TALVO_STATUS_OUT_OF_MEMORY,
                    "ggml_init for cross_kv failed — out of memory.");
    }
    const CrossKvGraph cg = build_cross_kv_graph(s.graph_ctx, r.spec, cache, T_enc);
    if (cg.graph == nullptr || cg.encoder_out == nullptr) {
        return fail(r, TALVO_STATUS_GGUF_LOAD_ERROR, "build_cross_kv_graph failed");
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, cg.graph)) {
        return fail(r, TALVO_STATUS_OUT_OF_MEMORY,
                    "cross_kv graph allocation failed — out of memory.");
    }
    // enc must hold spec.hidden * T_enc floats, which are uploaded in one piece.
    ggml_backend_tensor_set(cg.encoder_out, enc.data(), 0,
                            static_cast<size_t>(r.spec.hidden) * T_enc * sizeof(float));
    ggml_status cs = ggml_backend_sched_graph_compute(s.sched, cg.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        return fail_code(r, TALVO_STATUS_BACKEND_ERROR, "cross_kv compute failed",
                         static_cast<int>(cs));
    }
    // cross_ready is set only after the cross keys and values were computed without error.
    cache.cross_ready = 1;

    // The prompt pass.
    if (replace_graph_context(s.graph_ctx, kDecoderGraphNodes, nullptr) != TALVO_STATUS_OK) {
        return fail(r, TALVO_STATUS_OUT_OF_MEMORY,
                    "ggml_init for decoder prompt failed — out of memory.");
    }
    const DecoderGraph pg =
        build_decoder_graph_kv(s.graph_ctx, r.spec, cache, n_prompt, 0, T_enc, !r.dumps, r.flash);
    if (pg.graph == nullptr || pg.token_ids == nullptr || pg.pos_ids == nullptr) {
        return fail(r, TALVO_STATUS_GGUF_LOAD_ERROR, "build_decoder_graph_kv (prompt) failed");
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) {
        return fail(r, TALVO_STATUS_OUT_OF_MEMORY,
                    "decoder prompt graph allocation failed — out of memory.");
    }
    upload_i32(pg.token_ids, prompt);
    std::vector<int32_t> positions(static_cast<size_t>(n_prompt));
    // The prompt tokens take positions 0 through n_prompt - 1.
    for (int32_t i = 0; i < n_prompt; ++i) positions[static_cast<size_t>(i)] = i;
    upload_i32(pg.pos_ids, positions);
    if (pg.causal_mask != nullptr) {
        std::vector<float> mask;
        causal_mask(mask, 0, n_prompt);
        ggml_backend_tensor_set(pg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    cs = ggml_backend_sched_graph_compute(s.sched, pg.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        return fail_code(r, TALVO_STATUS_BACKEND_ERROR, "decoder prompt compute failed",
                         static_cast<int>(cs));
    }
    if (r.dumps) {
        dump_prompt(pg);
        if (r.layer_dumps) dump_layers(pg, static_cast<int>(r.spec.weights->layers.size()));
    }
    // The cache counts the prompt, and the limit and repetition flags are cleared before the first
    // take so they describe this run alone.
    cache.n_past = cache.n_kv = n_prompt;
    reset_result(&s);
    s.hit_limit = 0;
    s.repetition = 0;

    int32_t first = -1;
    if (pg.argmax != nullptr) {
        first = read_argmax(pg.argmax);
    } else {
        // Without an argmax node, the last prompt row of the raw logits is read at (n_prompt - 1)
        // * nb[1] and its first maximum is taken.
        const int64_t V = pg.logits_raw->ne[0];
        std::vector<float> row(static_cast<size_t>(V));
        ggml_backend_tensor_get(pg.logits_raw, row.data(),
                                static_cast<size_t>(n_prompt - 1) * pg.logits_raw->nb[1],
                                row.size() * sizeof(float));
        first = argmax_first(row.data(), V);
    }
    // The first token goes through take, so it may already end the run as EOS or as a repetition.
    dec.take(first);

    // Per-token graphs run on the calling thread alone.
    const StepThreads one_thread(s.sched, s.n_threads);
    const int32_t cap = cache.n_ctx;
    // A repetition on the first token skips both loops.
    const LoopEnd end =
        s.hit_limit != 0 && s.repetition != 0
            ? LoopEnd{}
            : (is_cpu_class_device(r.device_kind) ? dec.per_step(cap) : dec.one_graph(cap));
    // A stored end already saved its tokens and returns its status as is.
    if (end.stored) return end.status;

    // Ending without EOS and without a flag, such as when the budget is reached, counts as
    // truncation.
    if (s.hit_limit == 0 && dec.last_ != r.eos) dec.truncate();
    // The tail is trimmed for truncation only; the repetition path keeps its tokens.
    if (s.hit_limit != 0 && s.repetition == 0) trim_repetition_tail(tokens, r.tag, TALVO_LOG_WARN);
    dec.store();
    // Repetition sets hit_limit too, so it is checked first to take precedence over truncation.
    if (s.repetition != 0) return TALVO_STATUS_OUTPUT_REPETITION;
    if (s.hit_limit != 0) return TALVO_STATUS_OUTPUT_TRUNCATED;
    return TALVO_STATUS_OK;
}

}  // namespace talvo::encdec
