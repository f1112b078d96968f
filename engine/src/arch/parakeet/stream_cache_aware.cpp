// Cache-aware streaming of "chunked_limited" encoders: mel chunks pass once
// through the streaming encoder graph, whose per-layer caches carry the past
// attention inputs (or keys and values) and the convolution's left context,
// and the new encoder frames go straight into the RNN-T stream decoder.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/fillers.h"
#include "arch/parakeet/inputs.h"
#include "arch/parakeet/model.h"
#include "arch/parakeet/run.h"
#include "arch/parakeet/stream.h"
#include "dump.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"

namespace talvo::parakeet {
namespace {

// Size of the metadata context for the one-off projection graph that refresh_memo builds and
// frees; kMemoGraphNodes is that graph's node budget.
constexpr size_t kMemoCtxBytes = 4u * 1024u * 1024u;
constexpr size_t kMemoGraphNodes = 512;
// Mask value for keys a query may not see; fill_chunk_mask writes 0.0f for the visible ones.
constexpr float kHidden = -std::numeric_limits<float>::infinity();

// T_cache: the model's left attention context in encoder frames.
int32_t cache_frames(const Hparams& hp) { return hp.att_context_left; }

// k - 1: frames of convolution left context the caches keep.
int32_t conv_cache_frames(const Hparams& hp) {
    // An explicit conv_context_left of zero or more wins; otherwise the kernel width minus one is
    // cached, e.g. kernel 9 keeps 8 frames.
    return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

// Extra mel frames held back beyond a chunk's new frames, so its last frames have audio after them
// for their windows: ceil((n_fft / 2) / hop), e.g. n_fft 512 and hop 160 give (160 + 255) / 160 =
// 2.
int32_t lookahead_frames(const Hparams& hp) {
    // A hop below 1 would divide by zero; no lookahead is used then.
    if (hp.hop_length < 1) return 0;
    return (hp.hop_length + hp.n_fft / 2 - 1) / hp.hop_length;
}

// Dump layers: 0, L / 2 and L - 1 within range, ascending, without repeats.
std::vector<int32_t> dump_layers(int32_t L) {
    // Small L collapses the set: L = 1 gives {0}, L = 2 gives {0, 1}, L = 0 gives nothing.
    std::vector<int32_t> out;
    for (int32_t i : {0, L / 2, L - 1}) {
        if (i >= 0 && i < L && (out.empty() || out.back() < i)) out.push_back(i);
    }
    return out;
}

// Dumps only the channel and time caches of the chosen layers, not the key/value caches; names
// carry the chunk counter, and lc/lt pick the input or output suffixes.
void dump_caches(const StreamState& st, int32_t L, const char* lc, const char* lt,
                 const char* stage) {
    // snprintf truncates a longer name to fit the buffer instead of overrunning it.
    char name[96];
    for (int32_t i : dump_layers(L)) {
        std::snprintf(name, sizeof name, "stream.chunk.%d.%s_%d", st.chunk_counter, lc, i);
        dump_tensor(name, st.caches.last_channel[static_cast<size_t>(i)], stage);
        std::snprintf(name, sizeof name, "stream.chunk.%d.%s_%d", st.chunk_counter, lt, i);
        dump_tensor(name, st.caches.last_time[static_cast<size_t>(i)], stage);
    }
}

// Keys: T_cache cache slots, then the chunk's Q encoder frames (the last Q keys).
void fill_chunk_mask(std::vector<float>& values, int64_t K, int64_t Q, int32_t T_cache,
                     int32_t cache_fill, int32_t att_left, int32_t att_right) {
    // The mask is Q rows of K keys, row-major by query; every key starts hidden and only the
    // visible span of each row is opened.
    values.assign(static_cast<size_t>(K * Q), kHidden);
    // M is the chunk length in encoder frames; an att_right below 0 makes M < 1 and leaves the
    // whole mask hidden.
    const int64_t M = static_cast<int64_t>(att_right) + 1;
    if (M < 1) return;
    // Number of whole previous chunks a query may look back over.
    const int64_t left_chunks = att_left / M;
    // Cache slots below lo_cache have held no real frame yet and stay hidden; e.g. T_cache 70 with
    // cache_fill 14 opens slots from 56 on.
    const int64_t lo_cache = static_cast<int64_t>(T_cache) - cache_fill;
    for (int64_t q = 0; q < Q; ++q) {
        // S is the query's own key index, since the chunk's frames are the last Q keys.
        const int64_t S = K - Q + q;
        const int64_t c = S / M;
        // Example: M = 2, att_left = 70 (35 chunks), K = 76, Q = 6, full cache: q = 0 gives S =
        // 70, c = 35, lo = 0, hi = 72, so row 0 sees keys 0..71.
        const int64_t lo = std::max(lo_cache, M * std::max<int64_t>(c - left_chunks, 0));
        const int64_t hi = std::min(K, M * (c + 1));
        float* row = values.data() + q * K;
        // lo is clamped at 0 so a negative bound never indexes before the row.
        for (int64_t w = std::max<int64_t>(lo, 0); w < hi; ++w) row[w] = 0.0f;
    }
}

// 1.0 (or 0.0) everywhere, then the first min(width, length) mask values.
void fill_speaker_input(ggml_tensor* t, const float* mask, int32_t len, float padding) {
    // Graphs without that speaker input, or with it unallocated, are skipped.
    if (t == nullptr || t->buffer == nullptr) return;
    // Padding is 1.0 for the speaker mask and 0.0 for the background mask, as the chunk step
    // passes them.
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)), padding);
    if (mask != nullptr && len > 0) {
        // Copies at most the tensor's width; a longer mask is cut, a shorter one is padded.
        const size_t n = std::min(v.size(), static_cast<size_t>(len));
        std::copy_n(mask, n, v.begin());
    }
    upload_input(t, v);
}

// Projects the positional table through every layer's positional weight once,
// so later chunk graphs of the same length skip that product.
talvo_status refresh_memo(ParakeetSession& s, const ParakeetModel& m, int32_t P) {
    StreamState& st = s.streaming;
    const Hparams& hp = m.hparams;
    const int64_t D = hp.d_model, H = hp.n_heads;
    const size_t L = m.weights.layers.size();
    // pos_table is filled by the chunk step before this is called and must already hold D * P
    // floats.
    if (st.pos_table.size() < static_cast<size_t>(D * P)) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
                   st.pos_table.size(), static_cast<int>(D), P);
        return TALVO_STATUS_BACKEND_ERROR;
    }
    // The cached graph goes first, then the memo it may point into.
    drop_cached_graph(st);
    free_memo(st.memo);
    if (H < 1 || D % H != 0) return TALVO_STATUS_BACKEND_ERROR;
    // d is the per-head width; the head check above runs after the old memo is gone, so a failure
    // leaves no memo.
    const int64_t d = D / H;

    // Holds only the L tensor headers plus slack; their data lives in the backend buffer allocated
    // below.
    st.memo.ctx = new_tensor_context((L + 2) * ggml_tensor_overhead());
    if (st.memo.ctx == nullptr) return TALVO_STATUS_OUT_OF_MEMORY;
    for (size_t i = 0; i < L; ++i) {
        // One [d, P, H] tensor per layer, the layout the permute below produces.
        ggml_tensor* t = ggml_new_tensor_3d(st.memo.ctx, GGML_TYPE_F32, d, P, H);
        if (t == nullptr) {
            free_memo(st.memo);
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
        ggml_format_name(t, "stream.pos_proj.%zu", i);
        st.memo.pos_proj.push_back(t);
    }
    st.memo.buffer = ggml_backend_alloc_ctx_tensors(st.memo.ctx, m.backends.primary);
    if (st.memo.buffer == nullptr) {
        free_memo(st.memo);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }

    // Temporary context for the projection graph; it is freed below on every path after creation.
    ggml_context* ctx = new_tensor_context(kMemoCtxBytes);
    if (ctx == nullptr) {
        free_memo(st.memo);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    talvo_status rc = TALVO_STATUS_OK;
    ggml_tensor* pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, P);
    ggml_set_name(pos, "pos_proj.pos_emb.in");
    ggml_set_input(pos);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kMemoGraphNodes, false);
    for (size_t i = 0; i < L; ++i) {
        ggml_tensor* r = ggml_mul_mat(ctx, m.weights.layers[i].pos_w, pos);  // [D, P]
        r = ggml_reshape_3d(ctx, r, d, H, P);
        r = ggml_permute(ctx, r, 0, 2, 1, 3);  // [d, P, H]
        // Copying into the memo tensor keeps each layer's result in memo.buffer after the graph
        // context is gone.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, r, st.memo.pos_proj[i]));
    }
    // The scheduler is shared with chunk graphs, which is why the cached chunk graph was dropped
    // before this reset and allocation.
    rc = ensure_scheduler(s.sched, m.backends.backends, kDefaultGraphSize,
                          "parakeet stream: sched_new failed");
    if (rc == TALVO_STATUS_OK) {
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, gf)) {
            rc = TALVO_STATUS_OUT_OF_MEMORY;
        } else {
            // pos has no backing memory until the scheduler allocates the graph, so its data is
            // set only after that.
            ggml_backend_tensor_set(pos, st.pos_table.data(), 0,
                                    static_cast<size_t>(D * P) * sizeof(float));
            set_backend_threads(s.sched, s.n_threads);
            if (ggml_backend_sched_graph_compute(s.sched, gf) != GGML_STATUS_SUCCESS) {
                rc = TALVO_STATUS_BACKEND_ERROR;
            }
        }
        // The scheduler must not keep pointers into the context freed below.
        ggml_backend_sched_reset(s.sched);
    }
    ggml_free(ctx);
    // On any failure the memo is released, positions stay unset, and chunk steps keep feeding
    // positions through their own graph input.
    if (rc != TALVO_STATUS_OK) {
        free_memo(st.memo);
        return rc;
    }
    // Recorded last, only on success; stream_chunk_step checks positions >= 0 to pass pos_proj
    // into new graphs and keys its graph cache on it.
    st.memo.positions = P;
    return TALVO_STATUS_OK;
}

// Builds one chunk [n_mels x total] from the buffered mel (band-major, `frames`
// columns starting at absolute frame `offset`). Frames before the stream start
// or already dropped are zero.
void build_chunk(std::vector<float>& chunk, const std::vector<float>& mel, int32_t n_mels,
                 int32_t frames, int64_t offset, int64_t first_abs, int32_t total) {
    // Zero-filled first, so every column that has no mel frame stays zero.
    chunk.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(total), 0.0f);
    for (int32_t r = 0; r < n_mels; ++r) {
        // The mel is band-major: row r holds `frames` consecutive columns.
        const float* src = mel.data() + static_cast<size_t>(r) * static_cast<size_t>(frames);
        float* dst = chunk.data() + static_cast<size_t>(r) * static_cast<size_t>(total);
        for (int32_t t = 0; t < total; ++t) {
            // rel maps absolute frame first_abs + t to a mel column; e.g. offset 0, first_abs 8, t
            // 3 reads column 11, while a negative absolute frame before the stream start reads
            // nothing.
            const int64_t rel = first_abs + t - offset;
            if (first_abs + t >= 0 && rel >= 0 && rel < frames) dst[t] = src[rel];
        }
    }
}

}  // namespace

// Picks the attention context for streaming: the model default, or the right-context entry asked
// for in the stream's extension.
talvo_status check_pkst(const ParakeetModel& model, const talvo_stream_params* stream,
                        int32_t& left, int32_t& right) {
    // With no stream params there is no extension, and the request falls back to -1, the model
    // default.
    const void* ext = stream != nullptr ? stream->extension : nullptr;
    // An extension that fails talvo_ext_check ends the call with its status before anything is
    // chosen.
    const talvo_status rc = talvo_ext_check(ext, TALVO_EXT_PARAKEET_STREAM, 24);
    if (rc != TALVO_STATUS_OK) return rc;
    const Hparams& hp = model.hparams;
    const int32_t want =
        ext != nullptr ? static_cast<const talvo_parakeet_stream_ext*>(ext)->att_context_right : -1;
    if (want == -1) {
        if (hp.att_context_right < 0) {
            // Chunks of b * (right + 1) frames would be empty and the mask all hidden.
            log_printf(TALVO_LOG_ERROR,
                       "parakeet: att_context_right=%d cannot stream cache-aware (needs >= 0)",
                       hp.att_context_right);
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
        left = hp.att_context_left;
        right = hp.att_context_right;
        return TALVO_STATUS_OK;
    }
    if (want < -1) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet: att_context_right=%d is invalid; use -1 for the model default or "
                   ">=0 to pick an entry from the model's training menu",
                   want);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    // A requested right context must match the second value of a pair in att_context_size_choices;
    // the first match wins and supplies the left context too.
    std::string menu;
    for (const auto& pair : hp.att_context_size_choices) {
        if (pair.second == want) {
            left = pair.first;
            right = pair.second;
            return TALVO_STATUS_OK;
        }
        // Collects every available right value for the error message.
        menu += std::to_string(pair.second) + " ";
    }
    log_printf(TALVO_LOG_ERROR,
               "parakeet: requested att_context_right=%d not in model's training menu; "
               "available: %s",
               want, menu.c_str());
    return TALVO_STATUS_INVALID_ARGUMENT;
}

// Chunk sizes in mel frames: b is the subsampling factor, c the frames carried from the previous
// chunk, d the encoder frames dropped from a later chunk's front.
ChunkGeometry chunk_geometry(const Hparams& hp, int32_t att_right) {
    const int32_t b = hp.subsampling_factor;
    // With no configured pre-encode cache, b + 1 frames are carried.
    const int32_t c = hp.pre_encode_cache_size > 0 ? hp.pre_encode_cache_size : b + 1;
    int32_t d = hp.drop_extra_pre_encoded;
    if (d <= 0 && c >= 1) {
        // Only when no drop is configured, d = ceil(c / b), e.g. b 8 and c 9 give 8 / 8 + 1 = 2;
        // max(b, 1) avoids dividing by zero.
        d = static_cast<int32_t>(static_cast<uint32_t>(c - 1) /
                                 static_cast<uint32_t>(std::max(b, 1))) +
            1;
    }
    const int32_t s = hp.sampling_frames_first >= 1 ? hp.sampling_frames_first : b;
    ChunkGeometry g;
    // Example: b 8, att_right 1, s 1 give a first chunk of 9 new frames with no carried ones, then
    // chunks of 16 new plus 9 carried (25), dropping 2.
    g.first_new = g.first_total = s + b * att_right;
    g.first_drop = 0;
    g.later_new = b * (att_right + 1);
    g.later_total = g.later_new + c;
    g.later_drop = d;
    return g;
}

// Allocates the per-layer caches once per session; a later call finds them initialised and returns
// at once, so zeroing is left to cache_aware_begin.
talvo_status init_caches(ParakeetSession& session, const ParakeetModel& model) {
    StreamCaches& c = session.streaming.caches;
    if (c.initialised) return TALVO_STATUS_OK;
    const Hparams& hp = model.hparams;
    const int32_t L = static_cast<int32_t>(model.weights.layers.size());
    const int32_t D = hp.d_model, T = cache_frames(hp), K1 = conv_cache_frames(hp);
    if (L < 1 || D < 1 || T < 1 || K1 < 1) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, "
                   "T_cache=%d, k-1=%d)",
                   L, D, T, K1);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    // Everything is built in a separate object and moved into the session only after all tensors
    // and the buffer exist.
    StreamCaches fresh;
    fresh.ctx = new_tensor_context(static_cast<size_t>(4 * L + 8) * ggml_tensor_overhead());
    if (fresh.ctx == nullptr) {
        log_printf(TALVO_LOG_ERROR, "parakeet stream init_caches: ggml_init failed");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    auto make = [&](std::vector<ggml_tensor*>& list, int64_t ne0, int64_t ne1, const char* kind,
                    int32_t i) {
        ggml_tensor* t = ggml_new_tensor_2d(fresh.ctx, GGML_TYPE_F32, ne0, ne1);
        if (t == nullptr) return false;
        ggml_format_name(t, "stream.cache.%s.%d", kind, i);
        list.push_back(t);
        return true;
    };
    for (int32_t i = 0; i < L; ++i) {
        // Per layer: attention input [D, T_cache], convolution context [k-1, D], keys and values
        // [D, T_cache] each.
        if (!make(fresh.last_channel, D, T, "last_channel", i) ||
            !make(fresh.last_time, K1, D, "last_time", i) ||
            !make(fresh.last_k, D, T, "last_k", i) || !make(fresh.last_v, D, T, "last_v", i)) {
            ggml_free(fresh.ctx);
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
    }
    fresh.buffer = ggml_backend_alloc_ctx_tensors(fresh.ctx, model.backends.primary);
    if (fresh.buffer == nullptr) {
        log_printf(TALVO_LOG_ERROR, "parakeet stream init_caches: backend buffer alloc failed");
        ggml_free(fresh.ctx);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    fresh.initialised = true;
    c = std::move(fresh);
    // Fresh caches hold no frames, so the fill and consumed counters restart.
    session.streaming.cache_fill = 0;
    session.streaming.consumed_frames = 0;
    return TALVO_STATUS_OK;
}

// Starts a cache-aware stream; parameters are checked before any state is cleared, so a rejected
// request leaves the previous stream state as it was.
talvo_status cache_aware_begin(ParakeetSession& session, const ParakeetModel& model,
                               const talvo_stream_params* stream) {
    StreamState& st = session.streaming;
    const Hparams& hp = model.hparams;
    int32_t left = 0, right = 0;
    talvo_status rc = check_pkst(model, stream, left, right);
    if (rc != TALVO_STATUS_OK) return rc;
    st.audio.clear();
    st.entries.clear();
    // A diarize request is only warned about; the stream still decodes one speaker.
    if (st.params.diarize == 2 && (model.capabilities.features & TALVO_FEATURE_DIARIZATION) != 0) {
        log_printf(TALVO_LOG_WARN,
                   "parakeet: diarize=ON is not yet supported on the streaming API; the stream "
                   "is decoded single-speaker (use talvo_run for multitalker)");
    }
    rc = init_caches(session, model);
    if (rc != TALVO_STATUS_OK) return rc;
    // Zeroed caches plus cache_fill 0 make fill_chunk_mask hide every cache slot for the first
    // chunk.
    ggml_backend_buffer_clear(st.caches.buffer, 0);
    st.cache_fill = 0;
    st.consumed_frames = 0;
    st.dropped_samples = 0;
    reset_stream_decoder(session, model);
    st.att_left = left;
    st.att_right = right;
    // The geometry is fixed for the whole stream by the chosen right context.
    st.geometry = chunk_geometry(hp, right);
    st.first_chunk = true;
    st.chunk_counter = 0;
    return TALVO_STATUS_OK;
}

// Encodes one mel chunk against the caches, decodes its frames, then commits caches and counters;
// on an error return, the cache copies and the counter updates at the end have not run.
talvo_status stream_chunk_step(ParakeetSession& session, const ParakeetModel& model,
                               const std::vector<float>& chunk, int32_t total, int32_t drop,
                               int32_t n_new, const float* speaker_mask,
                               const float* background_mask, int32_t mask_len) {
    StreamState& st = session.streaming;
    const Hparams& hp = model.hparams;
    const int32_t L = static_cast<int32_t>(model.weights.layers.size());
    const int32_t D = hp.d_model;
    const int32_t T_cache = cache_frames(hp);
    // The chunk must hold num_mels * total floats, and the caches must exist.
    if (!st.caches.initialised || total < 1 || n_new < 0 ||
        chunk.size() < static_cast<size_t>(hp.num_mels) * static_cast<size_t>(total)) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const bool dumps = dump_enabled();
    if (dumps) {
        char name[96];
        std::snprintf(name, sizeof name, "stream.chunk.%d.mel_in", st.chunk_counter);
        const int64_t shape[2] = {hp.num_mels, total};
        dump_host_f32(name, chunk.data(), static_cast<int64_t>(hp.num_mels) * total, shape, 2,
                      "streaming.mel_in");
        dump_caches(st, L, "cache_lc_in", "cache_lt_in", "streaming.cache_in");
    }

    // A built graph can be reused only when everything that shapes it matches: length, drop, memo
    // use, KV type and speaker masks.
    StreamGraphKey key;
    key.total = total;
    key.drop = drop;
    key.memo_positions = st.memo.positions;
    key.kv_type = flash_kv_type_for(session.kv_type);
    key.speaker_masks = speaker_mask != nullptr;
    // With dumps on, a graph is built for every chunk and never stored.
    const bool reuse = !dumps && st.cached.valid && session.graph_ctx != nullptr &&
                       session.sched != nullptr && st.cached.key == key;

    EncoderGraph g;
    StreamCacheIO io;
    if (reuse) {
        g = st.cached.graph;
        io = st.cached.io;
    } else {
        // The cached graph's tensors live in graph_ctx, so it is dropped before that context is
        // replaced.
        drop_cached_graph(st);
        // Freed directly: the session's after-run hook would also forget the memo.
        const talvo_status ctx_st = replace_graph_context(
            session.graph_ctx, kDefaultGraphSize, "parakeet stream: ggml_init compute_ctx failed");
        if (ctx_st != TALVO_STATUS_OK) return ctx_st;
        // The persistent caches are the graph's inputs; the output lists checked after compute
        // come from the builder.
        io.attn_in = st.caches.last_channel;
        io.conv_in = st.caches.last_time;
        io.k_in = st.caches.last_k;
        io.v_in = st.caches.last_v;
        // With a memo, new graphs take the pre-projected positions instead of a positional input.
        if (st.memo.positions >= 0) {
            io.pos_proj = st.memo.pos_proj;
            io.pos_len = st.memo.positions;
        }
        g = build_stream_encoder_graph(session.graph_ctx, model.weights, hp, total, drop, io,
                                       key.kv_type, model.backend_name.c_str(), key.speaker_masks);
        // A graph the builder could not produce is reported as a load error.
        if (g.graph == nullptr || g.out == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
        talvo_status rc = ensure_scheduler(session.sched, model.backends.backends,
                                           kDefaultGraphSize, "parakeet stream: sched_new failed");
        if (rc != TALVO_STATUS_OK) return rc;
        ggml_backend_sched_reset(session.sched);
        if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
            log_printf(TALVO_LOG_ERROR, "parakeet stream: alloc_graph failed");
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
        // Only graphs without a positional input are stored; one that has it leads to refresh_memo
        // below, which changes the key anyway.
        if (!dumps && g.pos_emb_in == nullptr) {
            st.cached.graph = g;
            st.cached.io = io;
            st.cached.key = key;
            st.cached.valid = true;
        }
    }

    // Inputs.
    upload_input(g.mel_in, chunk);
    fill_speaker_input(g.spk_mask_in, speaker_mask, mask_len, 1.0f);
    fill_speaker_input(g.bg_mask_in, background_mask, mask_len, 0.0f);
    // K counts cache slots plus chunk frames, Q the chunk's query frames; both are 0 when the
    // graph has no mask input.
    const int64_t K = g.chunk_mask_in != nullptr ? g.chunk_mask_in->ne[0] : 0;
    const int64_t Q = g.chunk_mask_in != nullptr ? g.chunk_mask_in->ne[1] : 0;
    int32_t P = -1;
    if (g.pos_emb_in != nullptr) {
        P = static_cast<int32_t>(g.pos_emb_in->ne[1]);
        // The host table is kept in st.pos_table because refresh_memo reads it afterwards.
        positional_table(st.pos_table, st.inv_freq, D, P, K - 1);
        upload_input(g.pos_emb_in, st.pos_table);
    }
    if (g.chunk_mask_in != nullptr) {
        std::vector<float> mask;
        // Rebuilt and uploaded on every chunk, reused graph or not, because it depends on
        // cache_fill.
        fill_chunk_mask(mask, K, Q, T_cache, st.cache_fill, st.att_left, st.att_right);
        upload_input(g.chunk_mask_in, mask);
    }
    const talvo_status prompt_rc = fill_prompt(hp, g, st.params.language, 1, "parakeet stream");
    if (prompt_rc != TALVO_STATUS_OK) return prompt_rc;

    set_backend_threads(session.sched, session.n_threads);
    const ggml_status cs = ggml_backend_sched_graph_compute(session.sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        // A failed compute discards the stored graph so the next chunk builds a fresh one.
        drop_cached_graph(st);
        log_printf(TALVO_LOG_ERROR, "parakeet stream: graph_compute failed (%d)",
                   static_cast<int>(cs));
        return TALVO_STATUS_BACKEND_ERROR;
    }

    const int64_t E = g.out->ne[1];
    // The encoder must yield one frame per non-cache key, K - T_cache, and at least one.
    if (E != K - T_cache || E < 1) {
        log_printf(TALVO_LOG_ERROR, "parakeet stream: encoder produced %lld frames",
                   static_cast<long long>(E));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    st.enc_host.resize(static_cast<size_t>(E) * static_cast<size_t>(D));
    ggml_backend_tensor_get(g.out, st.enc_host.data(), 0, st.enc_host.size() * sizeof(float));
    if (dumps) {
        char name[96];
        std::snprintf(name, sizeof name, "stream.chunk.%d.enc_out", st.chunk_counter);
        const int64_t shape2[2] = {E, D};
        const int64_t shape1[1] = {D};
        // A single frame is dumped with a one-dimensional shape.
        dump_host_f32(name, st.enc_host.data(), E * D, E == 1 ? shape1 : shape2, E == 1 ? 1 : 2,
                      "streaming.enc_out");
    }

    // Every cache output must exist before anything moves.
    const bool kv = io.k_out.size() == static_cast<size_t>(L) &&
                    io.v_out.size() == static_cast<size_t>(L) && L > 0 && io.k_out[0] != nullptr;
    auto allocated = [](const std::vector<ggml_tensor*>& v, int32_t i) {
        return static_cast<size_t>(i) < v.size() && v[static_cast<size_t>(i)] != nullptr &&
               v[static_cast<size_t>(i)]->buffer != nullptr;
    };
    for (int32_t i = 0; i < L; ++i) {
        const bool ok =
            allocated(io.conv_out, i) &&
            (kv ? allocated(io.k_out, i) && allocated(io.v_out, i) : allocated(io.attn_out, i));
        if (!ok) {
            log_printf(TALVO_LOG_ERROR,
                       "parakeet stream: cache_out unallocated at layer %d "
                       "(att_context_right=%d) \xE2\x80\x94 builder bug",
                       i, st.att_right);
            return TALVO_STATUS_BACKEND_ERROR;
        }
    }

    // Decode before committing, so a failed decode leaves caches and counters
    // where they were and the chunk can be fed again.
    std::vector<DecodedToken> tokens;
    const talvo_status dec =
        decode_rnnt_stream(model.decoder, st.enc_host.data(), static_cast<int>(E), D, st.lstm,
                           st.last_token, static_cast<int32_t>(st.decoded_frames),
                           session.n_threads, tokens, &session.decoder_graphs);
    if (dec != TALVO_STATUS_OK) return dec;

    // Output caches are copied into the persistent tensors, which the next chunk's graph reads as
    // inputs.
    for (int32_t i = 0; i < L; ++i) {
        const size_t u = static_cast<size_t>(i);
        if (kv) {
            ggml_backend_tensor_copy(io.k_out[u], st.caches.last_k[u]);
            ggml_backend_tensor_copy(io.v_out[u], st.caches.last_v[u]);
        } else {
            ggml_backend_tensor_copy(io.attn_out[u], st.caches.last_channel[u]);
        }
        ggml_backend_tensor_copy(io.conv_out[u], st.caches.last_time[u]);
    }
    // Saturates at T_cache, e.g. T_cache 70, fill 63 and E 13 give 70.
    st.cache_fill = static_cast<int32_t>(std::min<int64_t>(st.cache_fill + E, T_cache));
    if (dumps) dump_caches(st, L, "cache_lc_out", "cache_lt_out", "streaming.cache_out");

    // When the graph used its own positional input, the projection is memoized once for that P; a
    // failure is only logged, since the chunk is already committed.
    if (P >= 0 && P != st.memo.positions) {
        const talvo_status mr = refresh_memo(session, model, P);
        if (mr != TALVO_STATUS_OK) {
            log_printf(TALVO_LOG_WARN,
                       "parakeet stream: pos_proj cache fill failed (%s) \xE2\x80\x94 continuing "
                       "without memoization",
                       talvo_status_string(mr));
        }
    }
    if (dumps) {
        char name[96];
        std::snprintf(name, sizeof name, "stream.chunk.%d.channel_len", st.chunk_counter);
        const float fill = static_cast<float>(st.cache_fill);
        const int64_t shape[1] = {1};
        dump_host_f32(name, &fill, 1, shape, 1, "streaming.channel_len");
    }
    // Counters move only after a full success: decoded_frames counts encoder frames,
    // consumed_frames counts new mel frames.
    st.chunk_counter += 1;
    st.entries.insert(st.entries.end(), tokens.begin(), tokens.end());
    st.decoded_frames += E;
    st.consumed_frames += n_new;
    return TALVO_STATUS_OK;
}

namespace {

// Features of the buffered audio, then every chunk they complete.
talvo_status cache_aware_chunks(ParakeetSession& session, const ParakeetModel& model,
                                int64_t offset, int32_t lookahead) {
    // Computes the mel of all buffered audio, whose first column is absolute frame `offset`, then
    // runs every chunk it completes in order.
    StreamState& st = session.streaming;
    const ChunkGeometry& geo = st.geometry;
    int64_t t0 = ggml_time_us();
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    talvo_status rc = model.frontend->compute(st.audio.data(), st.audio.size(), mel, n_mels, frames,
                                              session.n_threads);
    // The frontend's INVALID_ARGUMENT is taken as too little audio and ends the call quietly.
    if (rc == TALVO_STATUS_INVALID_ARGUMENT) return TALVO_STATUS_OK;  // too little audio
    if (rc != TALVO_STATUS_OK) return rc;
    session.mel_us += ggml_time_us() - t0;

    std::vector<float> chunk;
    for (;;) {
        if (session.abort_requested()) return TALVO_STATUS_ABORTED;
        const int32_t n_new = st.first_chunk ? geo.first_new : geo.later_new;
        const int32_t total = st.first_chunk ? geo.first_total : geo.later_total;
        const int32_t drop = st.first_chunk ? geo.first_drop : geo.later_drop;
        // A chunk runs only once the frames past consumed_frames cover its new frames plus the
        // lookahead, e.g. offset 0, 30 frames, 9 consumed, need 16 + 2: 21 >= 18 runs.
        if (offset + frames - st.consumed_frames < static_cast<int64_t>(n_new) + lookahead) break;
        // Carried frames (total - n_new) come right before the consumed point.
        build_chunk(chunk, mel, n_mels, frames, offset, st.consumed_frames - (total - n_new),
                    total);
        const bool was_first = st.first_chunk;
        // Cleared before the step and restored on failure, so a failed chunk is retried with the
        // same geometry.
        st.first_chunk = false;
        t0 = ggml_time_us();
        rc = stream_chunk_step(session, model, chunk, total, drop, n_new, nullptr, nullptr, 0);
        session.encode_us += ggml_time_us() - t0;
        if (rc != TALVO_STATUS_OK) {
            st.first_chunk = was_first;  // the chunk did not happen
            return rc;
        }
    }
    return TALVO_STATUS_OK;
}

}  // namespace

talvo_status cache_aware_feed(ParakeetSession& session, const ParakeetModel& model) {
    StreamState& st = session.streaming;
    const Hparams& hp = model.hparams;
    if (!model.frontend || hp.hop_length < 1 || hp.sample_rate < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    // dropped_samples only grows in whole hops, so offset is the exact absolute frame of audio[0].
    const int64_t offset = st.dropped_samples / hp.hop_length;
    const int32_t lookahead = lookahead_frames(hp);
    const ChunkGeometry& geo = st.geometry;
    // Most feeds complete no chunk: their features would only be thrown away.
    const int64_t expected = model.frontend->frame_count(st.audio.size());
    if (expected < 1) return TALVO_STATUS_OK;  // too little audio
    const int32_t next_new = st.first_chunk ? geo.first_new : geo.later_new;
    if (offset + expected - st.consumed_frames >= static_cast<int64_t>(next_new) + lookahead) {
        const talvo_status rc = cache_aware_chunks(session, model, offset, lookahead);
        if (rc != TALVO_STATUS_OK) return rc;
    }

    // Keep only what the next chunk's cache frames and their windows need.
    const int64_t target = static_cast<int64_t>(hp.hop_length) *
                               (st.consumed_frames - (geo.later_total - geo.later_new)) -
                           hp.n_fft / 2;
    if (target > st.dropped_samples) {
        // Drops whole hops only, e.g. 2304 becomes 2240, keeping offset exact; while nothing is
        // consumed, the target is negative and nothing is dropped.
        const int64_t n = hp.hop_length * ((target - st.dropped_samples) / hp.hop_length);
        if (n >= 1 && n <= static_cast<int64_t>(st.audio.size())) {
            st.audio.erase(st.audio.begin(), st.audio.begin() + n);
            st.dropped_samples += n;
        }
    }
    // Consumed mel frames in microseconds, e.g. 25 frames, hop 160, 16000 Hz give 250000.
    session.stream.decoded_us = st.consumed_frames * 1000000 * hp.hop_length / hp.sample_rate;
    return TALVO_STATUS_OK;
}

// Flushes everything left as one last chunk, without waiting for the lookahead.
talvo_status cache_aware_finish(ParakeetSession& session, const ParakeetModel& model) {
    StreamState& st = session.streaming;
    const Hparams& hp = model.hparams;
    if (!model.frontend || hp.hop_length < 1) return TALVO_STATUS_INVALID_ARGUMENT;
    if (st.audio.empty()) return TALVO_STATUS_OK;
    int64_t t0 = ggml_time_us();
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    talvo_status rc = model.frontend->compute(st.audio.data(), st.audio.size(), mel, n_mels, frames,
                                              session.n_threads);
    if (rc == TALVO_STATUS_INVALID_ARGUMENT) return TALVO_STATUS_OK;
    if (rc != TALVO_STATUS_OK) return rc;
    session.mel_us += ggml_time_us() - t0;

    const int64_t offset = st.dropped_samples / hp.hop_length;
    // w counts mel frames not yet consumed; none left means nothing to flush.
    const int64_t w = offset + frames - st.consumed_frames;
    if (w <= 0) return TALVO_STATUS_OK;
    const ChunkGeometry& geo = st.geometry;
    const int32_t cached =
        st.first_chunk ? geo.first_total - geo.first_new : geo.later_total - geo.later_new;
    const int32_t drop = st.first_chunk ? geo.first_drop : geo.later_drop;
    // The last chunk is the carried frames plus the rest, e.g. 9 + 5 = 14, usually shorter than a
    // regular chunk, so it gets its own graph.
    const int32_t total = cached + static_cast<int32_t>(w);
    std::vector<float> chunk;
    build_chunk(chunk, mel, n_mels, frames, offset, st.consumed_frames - cached, total);
    t0 = ggml_time_us();
    rc = stream_chunk_step(session, model, chunk, total, drop, static_cast<int32_t>(w), nullptr,
                           nullptr, 0);
    session.encode_us += ggml_time_us() - t0;
    // first_chunk clears only on success, matching the feed path.
    if (rc == TALVO_STATUS_OK) st.first_chunk = false;
    return rc;
}

}  // namespace talvo::parakeet
