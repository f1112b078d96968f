// moonshine recognition: the encoder over raw samples, the cross projection,
// then greedy decoding on the per-token graph (CPU-class devices, dumps) or
// on one reused step graph; batches decode together on GPU-class devices.
#include "arch/moonshine/run.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "arch/moonshine/decoder.h"
#include "arch/moonshine/encoder.h"
#include "arch/moonshine/model.h"
#include "backend.h"
#include "batch.h"
#include "dump.h"
#include "env.h"
#include "ggml-backend.h"
#include "graph/compute.h"
#include "graph/decode.h"
#include "graph/ops.h"
#include "graph/rotary_batch.h"
#include "log.h"
#include "parallel.h"

namespace talvo::moonshine {
namespace {

// Byte sizes of the metadata contexts for each graph kind (8 MiB, 4 MiB, 16 MiB); the batched step
// context is twice the single one. kSchedulerNodes is the node capacity given to the scheduler.
constexpr size_t kEncoderContextBytes = 8388608;
constexpr size_t kCrossContextBytes = 4194304;
constexpr size_t kStepContextBytes = 8388608;
constexpr size_t kDecodeOneContextBytes = 4194304;
constexpr size_t kBatchCrossContextBytes = 8388608;
constexpr size_t kBatchStepContextBytes = 16777216;
constexpr size_t kSchedulerNodes = 16384;

// Self-attention mask values: 0 leaves a cache slot visible, and minus infinity removes it from
// the softmax.
const ggml_fp16_t kF16Zero = ggml_fp32_to_fp16(0.0f);
const ggml_fp16_t kF16NegInf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());

talvo_status fail(talvo_status st, const char* text) {
    log_printf(TALVO_LOG_ERROR, "%s", text);
    return st;
}

// The descriptor test makes both downcasts valid. The function also returns false for a model that
// has no backends.
bool resolve(talvo_session* session, MoonshineSession*& s, const MoonshineModel*& m) {
    if (session == nullptr || session->model == nullptr ||
        session->model->descriptor != &kArchDescriptor) {
        return false;
    }
    s = static_cast<MoonshineSession*>(session);
    m = static_cast<const MoonshineModel*>(session->model);
    return !m->backend.backends.empty();
}

// A kv_type of 2 selects an F16 cache; every other value gives F32.
ggml_type cache_type(const MoonshineSession& s) {
    return s.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
}

// Smallest power of two at least 64 and at least the position cap.
int32_t step_window(int32_t positions) {
    // Worked examples: a cap of 448 doubles 64, 128, 256 to 512; a cap of 40 stays at 64.
    int64_t w = 64;
    while (w < positions) w *= 2;
    return static_cast<int32_t>(w);
}

// A context of a different size is freed and reallocated. For example, the first decode_one after
// the 8 MiB encoder context gets a new 4 MiB context, and later calls reuse it.
bool reset_context(MoonshineSession& s, size_t bytes) {
    // A context of the same size is cleared and kept (the per-token path makes one per token).
    if (s.graph_ctx != nullptr && ggml_get_mem_size(s.graph_ctx) == bytes) {
        ggml_reset(s.graph_ctx);
        return true;
    }
    return reset_compute_ctx(&s, bytes);
}

// Each pair is the tensor name followed by the stage label. This must only be called after the
// graph has been computed, because the values are read back from the backend.
void dump_encoder(const EncoderGraph& g) {
    dump_graph_tensor("enc.audio.in", g.audio_in, "encoder.audio.in");
    dump_graph_tensor("enc.conv1.out", g.conv1_out, "encoder.conv1");
    dump_graph_tensor("enc.groupnorm.out", g.groupnorm_out, "encoder.groupnorm");
    dump_graph_tensor("enc.conv2.out", g.conv2_out, "encoder.conv2");
    dump_graph_tensor("enc.conv3.out", g.conv3_out, "encoder.conv3");
    char name[64], stage[64];
    for (size_t i = 0; i < g.block_out.size(); ++i) {
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        std::snprintf(stage, sizeof stage, "encoder.block%zu.out", i);
        dump_graph_tensor(name, g.block_out[i], stage);
    }
    dump_graph_tensor("enc.final", g.final, "encoder.final");
}

void dump_first_pass(const DecoderGraph& g) {
    dump_graph_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_graph_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    char name[64], stage[64];
    for (size_t i = 0; i < g.blocks.size(); ++i) {
        std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
        std::snprintf(stage, sizeof stage, "decoder.block%zu.out", i);
        dump_graph_tensor(name, g.blocks[i], stage);
    }
    dump_graph_tensor("dec.out_before_head", g.before_head, "decoder.output_before_head");
    dump_graph_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_graph_tensor("dec.logits", g.logits, "decoder.logits");
}

// Message texts of the two callers of encode().
struct EncodeTexts {
    const char* context;
    const char* allocation;
    const char* compute;  // null: silent
};
constexpr EncodeTexts kRunTexts = {
    "moonshine run: compute context allocation failed (encoder) — out of memory.",
    "moonshine run: encoder graph allocation failed — out of memory.",
    "moonshine run: encoder compute failed"};
constexpr EncodeTexts kBatchTexts = {
    "moonshine encode: compute context allocation failed — out of memory.",
    "moonshine encode: encoder graph allocation failed — out of memory.", nullptr};

// Encodes one utterance into out [d, T_enc] (host floats).
talvo_status encode(MoonshineSession& s, const MoonshineModel& m, const float* samples, int n,
                    const EncodeTexts& texts, bool dumps, std::vector<float>& out, int32_t& T_enc,
                    int64_t& compute_us) {
    if (!reset_compute_ctx(&s, kEncoderContextBytes)) {
        return fail(TALVO_STATUS_OUT_OF_MEMORY, texts.context);
    }
    const EncoderGraph g =
        build_encoder_graph(s.graph_ctx, m.weights, m.hparams, n, s.flash_encoder);
    if (g.audio_in == nullptr || g.pos_ids == nullptr || g.final == nullptr || g.graph == nullptr) {
        // Audio shorter than the stem needs is the caller's input, not a model fault.
        if (stem_lengths(m.hparams, n).t_enc <= 0) return TALVO_STATUS_INVALID_ARGUMENT;
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The scheduler is created once and kept in the session; each graph then resets it before
    // allocating.
    talvo_status st = ensure_scheduler(s.sched, m.backend.backends, kSchedulerNodes,
                                       "moonshine run: ggml_backend_sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return fail(TALVO_STATUS_OUT_OF_MEMORY, texts.allocation);
    }
    ggml_backend_tensor_set(g.audio_in, samples, 0, static_cast<size_t>(n) * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(g.T_enc));
    for (int32_t i = 0; i < g.T_enc; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    set_backend_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        if (texts.compute == nullptr) return TALVO_STATUS_BACKEND_ERROR;
        return fail(TALVO_STATUS_BACKEND_ERROR, texts.compute);
    }
    compute_us = ggml_time_us() - t0;
    if (dumps) dump_encoder(g);
    T_enc = g.T_enc;
    // out holds d*T_enc floats; for example, d=288 and T_enc=40 give 11520.
    out.resize(static_cast<size_t>(ggml_nelements(g.final)));
    ggml_backend_tensor_get(g.final, out.data(), 0, out.size() * sizeof(float));
    return TALVO_STATUS_OK;
}

// Text of a token list: raw text as decoded, text without one leading space.
void fill_text(const Tokenizer& tok, const std::vector<int32_t>& tokens, std::string& raw,
               std::string& text, std::vector<SegmentEntry>& segments) {
    raw = tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    text = !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw;
    SegmentEntry seg;
    seg.text = text;
    segments.push_back(std::move(seg));
}

}  // namespace

// Frees the KV cache buffers held by the session.
MoonshineSession::~MoonshineSession() { moonshine::kv_cache_free(kv); }

// Always frees the old context, even one of the same size, and leaves graph_ctx null when
// allocation fails.
bool reset_compute_ctx(talvo_session* session, size_t bytes) {
    if (session == nullptr) return false;
    if (session->graph_ctx != nullptr) ggml_free(session->graph_ctx);
    session->graph_ctx = new_tensor_context(bytes);
    return session->graph_ctx != nullptr;
}

// Builds and runs a graph for one token at position n_past, then writes the prediction to next. If
// the graph provides an argmax tensor, it is read directly; otherwise the last row of final is
// copied to the host and scanned. On success both cache counters and r.n_past advance by one.
talvo_status decode_one(RunState& r, int32_t n_past, int32_t token, bool first,
                        const char* dump_name, int32_t& next) {
    MoonshineSession& s = *r.session;
    const MoonshineModel& m = *r.model;
    if (!reset_context(s, kDecodeOneContextBytes)) {
        return fail(TALVO_STATUS_OUT_OF_MEMORY,
                    "moonshine run: compute context allocation failed (step) — out of memory.");
    }
    const DecoderGraph g = build_decoder_kv_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 1,
                                                  n_past, r.T_enc, !first, s.flash_decoder);
    if (g.graph == nullptr || g.final == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return fail(TALVO_STATUS_OUT_OF_MEMORY,
                    "moonshine run: step graph allocation failed — out of memory.");
    }
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof n_past);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "moonshine run: decoder compute failed (n_past=%d)", n_past);
        return TALVO_STATUS_BACKEND_ERROR;
    }
    if (first) {
        dump_first_pass(g);
    } else if (dump_name != nullptr) {
        dump_graph_tensor(dump_name, g.logits_raw, "decoder.logits_raw.gen");
    }
    if (g.argmax != nullptr) {
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    } else {
        // The offset (ne[1]-1)*nb[1] selects the last token's logits row; with one token, ne[1]=1
        // and the offset is 0.
        const int64_t V = g.final->ne[0];
        std::vector<float> row(static_cast<size_t>(V));
        ggml_backend_tensor_get(g.final, row.data(),
                                static_cast<size_t>(g.final->ne[1] - 1) * g.final->nb[1],
                                row.size() * sizeof(float));
        next = argmax_first(row.data(), V);
    }
    s.kv.n_past = s.kv.n_kv = n_past + 1;
    r.n_past = n_past + 1;
    return TALVO_STATUS_OK;
}

namespace {

// Appends a generated token under the repetition guard; false ends decoding.
bool take(RunState& r, int32_t id) {
    // last is recorded even for end-of-stream, so both decode loops see it and stop. The end token
    // itself is never appended to tokens.
    r.last = id;
    if (id == r.model->hparams.eos_token_id) return false;
    r.tokens.push_back(id);
    if (repetition_guard(r.tokens, "moonshine run", TALVO_LOG_WARN)) {
        r.session->hit_limit = 1;
        r.session->repetition = 1;
        return false;
    }
    return true;
}

// Decodes one token per freshly built graph until end-of-stream or P positions. Before the loop,
// the scheduler is reserved once with the graph at position P-1. If that reservation context
// cannot be had, the loop still runs and decode_one reports any allocation failure.
talvo_status decode_per_token(RunState& r) {
    MoonshineSession& s = *r.session;
    const Hparams& hp = r.model->hparams;
    const int32_t P = hp.max_position_embeddings;
    // The scheduler is sized once for the largest one-token graph.
    if (reset_context(s, kDecodeOneContextBytes)) {
        const DecoderGraph big = build_decoder_kv_graph(s.graph_ctx, r.model->weights, hp, s.kv, 1,
                                                        P - 1, r.T_enc, true, s.flash_decoder);
        if (big.graph != nullptr) ggml_backend_sched_reserve(s.sched, big.graph);
    }
    while (r.last != hp.eos_token_id && r.n_past < P) {
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        int32_t next = -1;
        const talvo_status st = decode_one(r, r.n_past, r.last, false,
                                           r.n_past == 20 ? "dec.logits_raw.gen20" : nullptr, next);
        if (st != TALVO_STATUS_OK) return st;
        if (!take(r, next)) break;
    }
    return TALVO_STATUS_OK;
}

// One graph of max_n_kv slots is built once and reused for every step. Each step rewrites only the
// token, the position, the cache slot and the mask. For example, P=448 with n_ctx=448 gives
// max_n_kv = min(512, 448) = 448.
talvo_status decode_step_graph(RunState& r) {
    MoonshineSession& s = *r.session;
    const Hparams& hp = r.model->hparams;
    const int32_t P = hp.max_position_embeddings;
    const int32_t max_n_kv = std::min(step_window(P), s.kv.n_ctx);
    if (!reset_compute_ctx(&s, kStepContextBytes)) {
        return fail(TALVO_STATUS_OUT_OF_MEMORY,
                    "moonshine run: compute context allocation failed (step) — out of memory.");
    }
    const StepGraph g = build_step_graph(s.graph_ctx, r.model->weights, hp, s.kv, max_n_kv, r.T_enc,
                                         s.flash_decoder);
    if (g.graph == nullptr || g.argmax == nullptr) {
        return fail(TALVO_STATUS_GGUF_LOAD_ERROR, "moonshine run: build_step_graph failed");
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return fail(TALVO_STATUS_OUT_OF_MEMORY,
                    "moonshine run: step graph allocation failed — out of memory.");
    }
    // Every slot starts masked, and the slots already filled are opened; after the first pass,
    // n_past=1 opens slot 0.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), kF16NegInf);
    for (int32_t i = 0; i < r.n_past && i < max_n_kv; ++i) mask[static_cast<size_t>(i)] = kF16Zero;
    while (r.last != hp.eos_token_id && r.n_past < P) {
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        // Stopping here leaves last different from end-of-stream, so run reports the output as
        // truncated.
        if (r.n_past >= max_n_kv) {
            log_printf(TALVO_LOG_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", max_n_kv,
                       r.n_past);
            break;
        }
        const int32_t pos = r.n_past;
        // The slot is 64-bit because that many bytes are copied into kv_idx.
        const int64_t slot = pos;
        ggml_backend_tensor_set(g.token_ids, &r.last, 0, sizeof r.last);
        ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(g.kv_idx, &slot, 0, sizeof slot);
        // The current slot is opened before compute so the new token attends to its own key.
        mask[static_cast<size_t>(pos)] = kF16Zero;
        ggml_backend_tensor_set(g.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
            log_printf(TALVO_LOG_ERROR, "moonshine run: step compute failed (n_past=%d)", pos);
            return TALVO_STATUS_BACKEND_ERROR;
        }
        r.n_past = pos + 1;
        s.kv.n_past = s.kv.n_kv = r.n_past;
        int32_t next = -1;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        if (!take(r, next)) break;
    }
    return TALVO_STATUS_OK;
}

}  // namespace

// Validates, clears the previous result, encodes, then prepares the cache and the cross
// projection. It runs the first pass, then the remaining tokens. Repetition takes precedence over
// truncation in the returned status.
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params*) {
    MoonshineSession* sp = nullptr;
    const MoonshineModel* mp = nullptr;
    if (samples == nullptr || n_samples <= 0 || !resolve(session, sp, mp)) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    MoonshineSession& s = *sp;
    const MoonshineModel& m = *mp;
    const Hparams& hp = m.hparams;
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;

    const bool dumps = dump_enabled();
    reset_result(&s);
    s.hit_limit = 0;
    s.repetition = 0;
    s.mel_us = s.encode_us = s.decode_us = 0;
    const int64_t start = ggml_time_us();

    int64_t compute_us = 0;
    talvo_status st =
        encode(s, m, samples, n_samples, kRunTexts, dumps, s.encoder_out, s.T_enc, compute_us);
    if (st != TALVO_STATUS_OK) return st;
    const int32_t T_enc = s.T_enc;

    // A cache built for the same T_enc is reused with its counters zeroed; any other T_enc frees
    // it and builds a cache with P self positions.
    if (s.kv.buffer != nullptr && s.kv.t_enc == T_enc) {
        s.kv.n_past = s.kv.n_kv = 0;
        s.kv.cross_ready = 0;
    } else {
        moonshine::kv_cache_free(s.kv);
        if (!kv_cache_init(s.kv, m.backend.primary, hp.max_position_embeddings, T_enc,
                           hp.dec_d_model, hp.dec_n_layers, cache_type(s))) {
            return fail(TALVO_STATUS_OUT_OF_MEMORY,
                        "moonshine run: KV cache allocation failed — out of memory.");
        }
    }

    if (!reset_compute_ctx(&s, kCrossContextBytes)) {
        return fail(TALVO_STATUS_OUT_OF_MEMORY,
                    "moonshine run: compute context allocation failed (cross_kv) — out of memory.");
    }
    // The cross keys and values are computed once per utterance from encoder_out; cross_ready
    // marks them as present for the decode graphs.
    const CrossKvGraph cg = build_cross_kv_graph(s.graph_ctx, m.weights, hp, s.kv, T_enc);
    if (cg.graph == nullptr || cg.encoder_out == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, cg.graph)) {
        return fail(TALVO_STATUS_OUT_OF_MEMORY,
                    "moonshine run: cross_kv graph allocation failed — out of memory.");
    }
    ggml_backend_tensor_set(cg.encoder_out, s.encoder_out.data(), 0,
                            s.encoder_out.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(s.sched, cg.graph) != GGML_STATUS_SUCCESS) {
        return fail(TALVO_STATUS_BACKEND_ERROR, "moonshine run: cross_kv compute failed");
    }
    s.kv.cross_ready = 1;
    // encode_us covers both the encoder and the cross projection, measured from the start of the
    // call.
    s.encode_us = ggml_time_us() - start;
    const int64_t decode_start = ggml_time_us();

    RunState r;
    r.session = &s;
    r.model = &m;
    r.T_enc = T_enc;
    {
        // Per-token graphs run on the calling thread alone.
        const StepThreads one_thread(s.sched, s.n_threads);
        int32_t first = -1;
        st = decode_one(r, 0, hp.decoder_start_token_id, true, nullptr, first);
        if (st != TALVO_STATUS_OK) return st;
        // The first token never goes to the repetition guard.
        r.last = first;
        // If the first token is end-of-stream, tokens stays empty: no result is set, but the
        // status is still OK.
        if (first != hp.eos_token_id) r.tokens.push_back(first);
        // CPU-class devices, and runs with dumps active, use per-token graphs; every other case
        // reuses a single step graph.
        const bool per_token = is_cpu_class_device(m.backend.kind) || dump_active();
        st = per_token ? decode_per_token(r) : decode_step_graph(r);
        if (st != TALVO_STATUS_OK) return st;
    }

    // Ending without end-of-stream or repetition means the position cap or the step window was
    // reached, so the tail is trimmed and the output is marked truncated.
    if (s.repetition == 0 && r.last != hp.eos_token_id) {
        s.hit_limit = 1;
        log_printf(TALVO_LOG_WARN,
                   "moonshine run: output truncated at %d tokens — decode reached the position "
                   "cap (%d) before end-of-stream; the transcript may be incomplete. This model "
                   "is intended for short utterances. See talvo_capabilities.max_audio_ms.",
                   static_cast<int>(r.tokens.size()), hp.max_position_embeddings);
        trim_repetition_tail(r.tokens, "moonshine run", TALVO_LOG_WARN);
    }
    s.decode_us = ggml_time_us() - decode_start;
    if (!r.tokens.empty()) {
        fill_text(m.tok, r.tokens, s.raw_text, s.text, s.segments);
        s.returned_timestamps = 0;
        s.has_result = 1;
    }
    if (s.repetition != 0) return TALVO_STATUS_OUTPUT_REPETITION;
    if (s.hit_limit != 0) return TALVO_STATUS_OUTPUT_TRUNCATED;
    return TALVO_STATUS_OK;
}

// Runs each item through run, so every utterance follows the single-utterance path.
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params) {
    return run_batch_serially(
        session, samples, n_samples, n_items,
        [&](const float* pcm, int count) { return run(session, pcm, count, params); });
}

// CPU-class devices, single items and dump runs go through the serial path. Otherwise each item is
// encoded in turn, one cache holding n_items sequences is prepared, and all items are decoded
// together. One record per item is appended to batch_results.
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params) {
    MoonshineSession* sp = nullptr;
    const MoonshineModel* mp = nullptr;
    if (samples == nullptr || n_samples == nullptr || n_items <= 0 || !resolve(session, sp, mp)) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    MoonshineSession& s = *sp;
    const MoonshineModel& m = *mp;
    const Hparams& hp = m.hparams;
    if (is_cpu_class_device(m.backend.kind) || n_items == 1 || dump_enabled()) {
        return run_batch_serial(session, samples, n_samples, n_items, params);
    }
    const size_t n = static_cast<size_t>(n_items);
    const int64_t d = hp.dec_d_model;

    // Encodes one by one; an utterance that fails here gets status 1 at the end.
    std::vector<std::vector<float>> enc(n);
    std::vector<int32_t> T(n, 0);
    std::vector<uint8_t> encoded(n, 0);
    int64_t encode_us = 0;
    int32_t T_max = 0, n_encoded = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        // A null or empty item is skipped here and later receives INVALID_ARGUMENT.
        if (samples[i] == nullptr || n_samples[i] <= 0) continue;
        int64_t us = 0;
        if (encode(s, m, samples[i], n_samples[i], kBatchTexts, false, enc[i], T[i], us) !=
                TALVO_STATUS_OK ||
            T[i] < 1) {
            continue;
        }
        encode_us += us;
        encoded[i] = 1;
        ++n_encoded;
        T_max = std::max(T_max, T[i]);
    }
    // When no item encodes, every record is INVALID_ARGUMENT, yet the call itself returns OK.
    if (n_encoded == 0) {
        for (size_t i = 0; i < n; ++i) {
            BatchResult r;
            r.status = TALVO_STATUS_INVALID_ARGUMENT;
            s.batch_results.push_back(std::move(r));
        }
        return TALVO_STATUS_OK;
    }

    const int32_t P = hp.max_position_embeddings;
    // Unlike the single-run cache, whose self length is P, the batched cache uses the power-of-two
    // window; for example, P=448 gives 512.
    const int32_t n_kv = step_window(P);
    // A cache is reused only if its sequence count, encoder length and window all match; it is
    // zeroed before reuse.
    if (s.kv.buffer != nullptr && s.kv.n_seq == n_items && s.kv.t_enc == T_max &&
        s.kv.n_ctx == n_kv) {
        ggml_backend_buffer_clear(s.kv.buffer, 0);
        s.kv.n_past = s.kv.n_kv = 0;
        s.kv.cross_ready = 0;
    } else {
        moonshine::kv_cache_free(s.kv);
        if (!kv_cache_init_batched(s.kv, m.backend.primary, n_kv, T_max, hp.dec_d_model,
                                   hp.dec_n_layers, n_items, cache_type(s))) {
            return fail(TALVO_STATUS_OUT_OF_MEMORY,
                        "moonshine run_batch: batched KV cache allocation failed — out of memory.");
        }
    }

    const int64_t decode_start = ggml_time_us();
    RotaryBatchRun br;
    br.tag = "moonshine";
    // Both builders capture locals by reference and are only valid during rotary_batch_decode.
    br.build_cross = [&](ggml_context* ctx) {
        return build_cross_kv_graph_batched(ctx, m.weights, hp, s.kv, T_max, n_items);
    };
    br.build_step = [&](ggml_context* ctx, int32_t window) {
        return build_step_graph_batched(ctx, m.weights, hp, s.kv, window, T_max, n_items, true);
    };
    br.cross_context_bytes = kBatchCrossContextBytes;
    br.step_context_bytes = kBatchStepContextBytes;
    br.width = d;
    br.window = n_kv;
    br.max_window = n_kv;
    br.budget = P;
    br.prompt = hp.decoder_start_token_id;
    br.eot = hp.eos_token_id;
    std::vector<std::vector<int32_t>> outputs;
    std::vector<uint8_t> reasons;
    const talvo_status st = rotary_batch_decode(s, br, enc, T, encoded, T_max, outputs, reasons);
    if (st != TALVO_STATUS_OK) return st;
    s.kv.cross_ready = 1;

    int truncated = 0;
    // The count includes repetition stops as well as cap stops, because any nonzero reason counts.
    for (size_t i = 0; i < n; ++i) truncated += encoded[i] && reasons[i] != 0 ? 1 : 0;
    if (truncated > 0) {
        s.hit_limit = 1;
        log_printf(TALVO_LOG_WARN,
                   "moonshine run_batch: %d of %d utterances truncated — decode reached the "
                   "position cap (%d) or began repeating before end-of-stream; those transcripts "
                   "may be incomplete. This model is intended for short utterances. See "
                   "talvo_capabilities.max_audio_ms.",
                   truncated, n_items, P);
    }
    const int64_t decode_us = ggml_time_us() - decode_start;
    // Timings are averaged over the encoded items, with a floor of 1 to avoid dividing by zero;
    // for example, 90 ms over 3 items gives 30 ms each.
    const int64_t E = std::max<int32_t>(n_encoded, 1);
    for (size_t i = 0; i < n; ++i) {
        BatchResult r;
        if (!encoded[i]) {
            r.status = TALVO_STATUS_INVALID_ARGUMENT;
            s.batch_results.push_back(std::move(r));
            continue;
        }
        if (!outputs[i].empty()) {
            fill_text(m.tok, outputs[i], r.raw_text, r.text, r.segments);
            r.has_result = 1;
        }
        r.returned_timestamps = 0;
        // End-of-text maps to OK and repetition to OUTPUT_REPETITION; every other reason is
        // reported as truncated.
        r.status = reasons[i] == STOP_END_OF_TEXT  ? TALVO_STATUS_OK
                   : reasons[i] == STOP_REPETITION ? TALVO_STATUS_OUTPUT_REPETITION
                                                   : TALVO_STATUS_OUTPUT_TRUNCATED;
        r.mel_us = 0;
        r.encode_us = encode_us / E;
        r.decode_us = decode_us / E;
        s.batch_results.push_back(std::move(r));
    }
    if (env_flag("TALVO_PERF_DEBUG")) {
        log_printf(TALVO_LOG_DEBUG,
                   "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d) "
                   " decode=%.1fms (batched)",
                   n_items, T_max, n_kv, static_cast<double>(encode_us) / 1000.0, n_items,
                   static_cast<double>(decode_us) / 1000.0);
    }
    return TALVO_STATUS_OK;
}

}  // namespace talvo::moonshine
