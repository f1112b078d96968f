// sortformer streaming step: chunk windows, pre-encode and inference per
// chunk, the FIFO and the compressed speaker cache.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "arch/sortformer/sortformer.h"
#include "dump.h"
#include "graph/compute.h"
#include "log.h"
#include "parallel.h"

namespace talvo::sortformer {
namespace {

// Boosts add multiples of ln 2 to scores that are in the log domain.
constexpr float kLn2 = 0.6931472f;
constexpr float kInf = std::numeric_limits<float>::infinity();

void append_rows(std::vector<float>& dst, const float* src, int64_t rows, int64_t width) {
    dst.insert(dst.end(), src, src + rows * width);
}

// Needs both the global dump switch and a non-empty TALVO_SORTFORMER_COMPRESS_DUMP.
bool compress_dumps() {
    if (!dump_active()) return false;
    const char* v = std::getenv("TALVO_SORTFORMER_COMPRESS_DUMP");
    return v != nullptr && v[0] != '\0';
}

void dump_compress(int32_t counter, const char* what, const float* data, int64_t rows,
                   int64_t cols) {
    char name[64];
    // Produces names such as "compress.003.frame_idx", numbered by the compression counter.
    std::snprintf(name, sizeof name, "compress.%03d.%s", counter, what);
    const int64_t shape[2] = {rows, cols};
    dump_host_f32(name, data, rows * cols, shape, cols > 1 ? 2 : 1, "compress");
}

// Pops the dump name on every way out of a chunk.
struct DumpName {
    explicit DumpName(const char* name) { dump_push_name(name); }
    ~DumpName() { dump_pop_name(); }
};

}  // namespace

StreamState::~StreamState() {
    if (graph_ctx != nullptr) ggml_free(graph_ctx);
}

// Example in the default mode with chunk_len 6, d 8, left_context 1, right_context 7, N 100 and h
// 48: step is 48 and left is 8, so start is 40. core_end is min(96, 100) = 96, right is min(4, 56)
// = 4 and end is 100. That gives lc (8+4)/8 = 1 and rc (4+7)/8 = 1.
bool chunk_window(const StreamConfig& cfg, int32_t d, int64_t N, int64_t h, bool first,
                  ChunkWindow& w) {
    if (d < 1 || h < 0 || h >= N) return false;
    const int64_t step = static_cast<int64_t>(cfg.chunk_len) * d;
    w = ChunkWindow{};
    if (cfg.first_chunk_frames <= 0) {
        const int64_t left = std::min<int64_t>(h, static_cast<int64_t>(cfg.left_context) * d);
        w.start = h - left;
        w.core_end = std::min(h + step, N);
        const int64_t right =
            std::min<int64_t>(N - w.core_end, static_cast<int64_t>(cfg.right_context) * d);
        w.end = w.core_end + right;
        // lc rounds to the nearest encoder frame and rc rounds up, so a partial right tail still
        // counts as one encoder frame.
        const int64_t lc = (left + d / 2) / d, rc = (right + d - 1) / d;
        if (lc > INT32_MAX || rc > INT32_MAX) return false;
        w.lc = static_cast<int32_t>(lc);
        w.rc = static_cast<int32_t>(rc);
    } else if (first) {
        w.start = 0;
        w.end = w.core_end = std::min<int64_t>(cfg.first_chunk_frames, N);
    } else {
        w.start = std::max<int64_t>(h - cfg.later_left_frames, 0);
        w.end = w.core_end = std::min(h + step, N);
        w.drop = cfg.drop_encoded_frames;
    }
    // Requiring core_end > h makes every accepted window advance h. A non-positive step therefore
    // returns false instead of looping forever.
    return w.core_end > h && w.end - w.start <= INT32_MAX;
}

// sil_mean is zeroed to width D because compression copies it into disabled slots. The graph
// context, position tables and scratch buffers are kept for reuse.
void reset_stream_state(StreamState& st, int32_t D) {
    st.cache_emb.clear();
    st.cache_preds.clear();
    st.cache_len = 0;
    st.tracking = 0;
    st.fifo_emb.clear();
    st.fifo_preds.clear();
    st.fifo_count = 0;
    st.sil_mean.assign(static_cast<size_t>(D), 0.0f);
    st.sil_count = 0;
    st.output.clear();
    st.emitted = 0;
    st.compressions = 0;
    st.chunk_times.clear();
}

// For each speaker, a partial sort puts the n highest-scoring rows first. Rows scored -inf can
// still be picked but stay -inf.
void boost_topk(std::vector<float>& scores, int64_t rows, int32_t S, int64_t k, float factor) {
    if (k <= 0 || rows <= 0) return;
    const int64_t n = std::min(k, rows);
    std::vector<int64_t> order(static_cast<size_t>(rows));
    for (int32_t s = 0; s < S; ++s) {
        std::iota(order.begin(), order.end(), int64_t{0});
        const auto at = [&](int64_t t) { return scores[static_cast<size_t>(t * S + s)]; };
        std::partial_sort(order.begin(), order.begin() + n, order.end(), [&](int64_t a, int64_t b) {
            const float sa = at(a), sb = at(b);
            return sa > sb || (sa == sb && a < b);
        });
        for (int64_t i = 0; i < n; ++i) {
            scores[static_cast<size_t>(order[static_cast<size_t>(i)] * S + s)] += factor * kLn2;
        }
    }
}

// Worked example with L 188, S 4 and sil 3: per = 47 - 3 = 44, min_pos = 22, strong = 33 and weak
// = 66.
talvo_status compress_speaker_cache(StreamState& st, const StreamConfig& cfg, int32_t S,
                                    int32_t D) {
    const int64_t c = st.cache_len;
    const int64_t L = cfg.spkcache_len;
    const int64_t sil = std::max(cfg.sil_frames_per_spk, 0);
    const int64_t rows = c + sil;
    if (S < 1 || L < 1 || static_cast<int64_t>(S) * rows >= cfg.max_index) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const float per = static_cast<float>(L / S - sil);
    const int64_t min_pos = static_cast<int64_t>(std::floor(cfg.min_pos_scores_rate * per));
    const int64_t strong = static_cast<int64_t>(std::floor(cfg.strong_boost_rate * per));
    const int64_t weak = static_cast<int64_t>(std::floor(cfg.weak_boost_rate * per));
    const float theta = cfg.pred_score_threshold;
    const std::vector<float>& p = st.cache_preds;

    std::vector<float> score(static_cast<size_t>(rows * S));
    for (int64_t t = 0; t < c; ++t) {
        float base = 0.0f;
        // base is the log-probability that every speaker is silent, with each term floored at
        // theta.
        for (int32_t s = 0; s < S; ++s) base += std::log(std::max(1.0f - p[t * S + s], theta));
        for (int32_t s = 0; s < S; ++s) {
            const float q = p[t * S + s];
            // This swaps speaker s's silence term in base for its activity term, then adds ln 2.
            float v =
                base + std::log(std::max(q, theta)) - std::log(std::max(1.0f - q, theta)) + kLn2;
            // A speaker can only claim frames where its prediction is above 0.5. NaN predictions
            // fail this test too.
            if (!(q > 0.5f)) v = -kInf;
            score[t * S + s] = v;
        }
    }
    // When a speaker has at least min_pos positive-score frames, its active frames with
    // non-positive score are removed. Speakers with fewer keep them.
    for (int32_t s = 0; s < S; ++s) {
        int64_t positive = 0;
        for (int64_t t = 0; t < c; ++t) positive += score[t * S + s] > 0.0f ? 1 : 0;
        if (positive < min_pos) continue;
        for (int64_t t = 0; t < c; ++t) {
            if (p[t * S + s] > 0.5f && !(score[t * S + s] > 0.0f)) score[t * S + s] = -kInf;
        }
    }
    // Frames from index L onward have been appended since the last compression, so they get the
    // small recency bonus.
    if (cfg.scores_boost_latest > 0.0f && L < c) {
        for (int64_t t = L; t < c; ++t) {
            for (int32_t s = 0; s < S; ++s) score[t * S + s] += cfg.scores_boost_latest;
        }
    }
    // Only the c real rows are boosted. The top strong frames gain 2 ln 2, the top weak frames
    // gain ln 2, and frames in both sets gain 3 ln 2.
    std::vector<float> head(score.begin(), score.begin() + c * S);
    boost_topk(head, c, S, strong, 2.0f);
    boost_topk(head, c, S, weak, 1.0f);
    std::copy(head.begin(), head.end(), score.begin());
    // The sil extra rows of each speaker score +inf, so they are chosen first and later become
    // silence slots, since their frame index is c or more.
    for (int64_t t = c; t < rows; ++t) {
        for (int32_t s = 0; s < S; ++s) score[t * S + s] = kInf;
    }

    // Flat index s * rows + t; the best n by score, ties by the lower index.
    const int64_t total = static_cast<int64_t>(S) * rows;
    // n is min(S × rows, L), so a small total leaves the remaining slots as markers.
    const int64_t n = std::min(total, L);
    const auto flat_score = [&](int64_t i) { return score[(i % rows) * S + i / rows]; };
    std::vector<int64_t> order(static_cast<size_t>(total));
    std::iota(order.begin(), order.end(), int64_t{0});
    std::partial_sort(order.begin(), order.begin() + n, order.end(), [&](int64_t a, int64_t b) {
        const float sa = flat_score(a), sb = flat_score(b);
        return sa > sb || (sa == sb && a < b);
    });
    // Slots not filled, or whose pick scored -inf, keep max_index. The earlier check S × rows <
    // max_index makes them sort after every real index.
    std::vector<int64_t> slots(static_cast<size_t>(L), cfg.max_index);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t idx = order[static_cast<size_t>(i)];
        if (flat_score(idx) != -kInf) slots[static_cast<size_t>(i)] = idx;
    }
    // Sorting by flat index groups the kept slots by speaker, with frames in time order and
    // markers last.
    std::sort(slots.begin(), slots.end());

    std::vector<float> emb(static_cast<size_t>(L * D)), preds(static_cast<size_t>(L * S), 0.0f);
    std::vector<float> frame_idx(static_cast<size_t>(L)), disabled(static_cast<size_t>(L));
    // Disabled slots take the silence-mean embedding and keep zero predictions.
    for (int64_t i = 0; i < L; ++i) {
        const int64_t v = slots[static_cast<size_t>(i)];
        const int64_t frame = v == cfg.max_index ? 0 : v % rows;
        const bool off = v == cfg.max_index || frame >= c;
        frame_idx[static_cast<size_t>(i)] = static_cast<float>(frame);
        disabled[static_cast<size_t>(i)] = off ? 1.0f : 0.0f;
        const float* src = off ? st.sil_mean.data() : st.cache_emb.data() + frame * D;
        std::copy(src, src + D, emb.begin() + i * D);
        if (!off) {
            std::copy(p.begin() + frame * S, p.begin() + (frame + 1) * S, preds.begin() + i * S);
        }
    }
    if (compress_dumps()) {
        dump_compress(st.compressions, "input_preds", p.data(), c, S);
        dump_compress(st.compressions, "frame_idx", frame_idx.data(), L, 1);
        dump_compress(st.compressions, "is_disabled", disabled.data(), L, 1);
        dump_compress(st.compressions, "spkcache_preds", preds.data(), L, S);
    }
    // The counter is advanced after the dumps, so dump numbering starts at 0.
    ++st.compressions;
    st.cache_emb = std::move(emb);
    st.cache_preds = std::move(preds);
    st.cache_len = static_cast<int32_t>(L);
    return TALVO_STATUS_OK;
}

talvo_status update_stream_state(StreamState& st, const StreamConfig& cfg, int32_t S, int32_t D,
                                 const float* emb, int32_t E, const float* probs, int32_t K,
                                 int32_t lc, int32_t rc) {
    // probs rows follow concat order: c cache rows, f FIFO rows, then the chunk's E rows, split
    // into lc context rows, o core rows and rc context rows.
    const int64_t c = st.cache_len, f = st.fifo_count;
    const int64_t o = static_cast<int64_t>(E) - lc - rc;
    if (o < 0 || lc < 0 || rc < 0 || c + f + lc + o > K) return TALVO_STATUS_GGUF_LOAD_ERROR;
    // 1. The FIFO's frames as this inference predicts them.
    st.fifo_preds.assign(probs + c * S, probs + (c + f) * S);
    // 2./3. The chunk's core frames join the FIFO.
    const float* chunk_preds = probs + (c + f + lc) * S;
    append_rows(st.fifo_emb, emb + static_cast<int64_t>(lc) * D, o, D);
    append_rows(st.fifo_preds, chunk_preds, o, S);
    int64_t fifo = f + o;
    // At least spkcache_update_period frames are popped. For example, with fifo_len 188, a period
    // of 144 and fifo 194, pop is max(6, 144) = 144, leaving 50.
    if (fifo > cfg.fifo_len) {
        int64_t pop = std::max<int64_t>(fifo - cfg.fifo_len, cfg.spkcache_update_period);
        pop = std::min(pop, fifo);
        // Silence profile: a running mean of the popped frames with low activity.
        int64_t silent = 0;
        std::vector<double> sum(static_cast<size_t>(D), 0.0);
        for (int64_t t = 0; t < pop; ++t) {
            float total = 0.0f;
            for (int32_t s = 0; s < S; ++s) total += st.fifo_preds[t * S + s];
            // A frame counts as silent when its summed activity is below sil_threshold. NaN totals
            // are skipped.
            if (!(total < cfg.sil_threshold)) continue;
            ++silent;
            for (int32_t j = 0; j < D; ++j) sum[j] += st.fifo_emb[t * D + j];
        }
        if (silent > 0) {
            const int64_t count = st.sil_count + silent;
            for (int32_t j = 0; j < D; ++j) {
                // Merges the running mean in double: (new sum + old mean × old count) / new count.
                st.sil_mean[j] = static_cast<float>(
                    (sum[j] + static_cast<double>(st.sil_mean[j]) * st.sil_count) /
                    static_cast<double>(std::max<int64_t>(count, 1)));
            }
            st.sil_count = count;
        }
        const std::vector<float> popped_preds(st.fifo_preds.begin(),
                                              st.fifo_preds.begin() + pop * S);
        append_rows(st.cache_emb, st.fifo_emb.data(), pop, D);
        st.fifo_emb.erase(st.fifo_emb.begin(), st.fifo_emb.begin() + pop * D);
        st.fifo_preds.erase(st.fifo_preds.begin(), st.fifo_preds.begin() + pop * S);
        fifo -= pop;
        const int64_t c2 = c + pop;
        // Cache predictions are only kept after the first compression. Before that they are
        // rebuilt from this inference when needed.
        if (st.tracking) append_rows(st.cache_preds, popped_preds.data(), pop, S);
        st.cache_len = static_cast<int32_t>(c2);
        if (c2 > cfg.spkcache_len) {
            // The first time the cache overflows, its predictions are seeded from this inference's
            // cache rows followed by the popped rows.
            if (!st.tracking) {
                st.cache_preds.assign(probs, probs + c * S);
                append_rows(st.cache_preds, popped_preds.data(), pop, S);
                st.tracking = 1;
            }
            const int64_t t0 = ggml_time_us();
            const talvo_status rcode = compress_speaker_cache(st, cfg, S, D);
            // Compression time is charged to the current chunk, and stream_step subtracts it from
            // update_us.
            if (!st.chunk_times.empty()) st.chunk_times.back().compress_us += ggml_time_us() - t0;
            if (rcode != TALVO_STATUS_OK) return rcode;
        }
    }
    st.fifo_count = static_cast<int32_t>(fifo);
    // Only core-frame predictions are emitted, each exactly once. Context rows and the refreshed
    // FIFO rows are never output.
    append_rows(st.output, chunk_preds, o, S);
    st.emitted += static_cast<int32_t>(o);
    return TALVO_STATUS_OK;
}

talvo_status stream_step(StreamState& st, const SortformerCore& core, const char* backend_name,
                         ggml_backend_sched_t sched, int n_threads, const StreamConfig& cfg,
                         const float* mel, int32_t B, int32_t N, SessionCore* session) {
    const int32_t d = core.encoder.subsampling_factor;
    const int32_t D = core.encoder.d_model;
    const int32_t S = core.hparams.max_speakers;
    if (d < 1 || mel == nullptr || sched == nullptr || cfg.chunk_len < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    // Fixed-window mode carries its context in the mel window, so lc and rc must be zero.
    if (cfg.first_chunk_frames >= 1 && (cfg.left_context != 0 || cfg.right_context != 0)) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    // Values the environment can set that the arithmetic below cannot take.
    if (cfg.left_context < 0 || cfg.right_context < 0 || cfg.fifo_len < 0 || cfg.spkcache_len < 1 ||
        cfg.later_left_frames < 0 || cfg.drop_encoded_frames < 0 || B != core.encoder.num_mels ||
        S < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    // A compressed cache needs flat indices below the unfilled-slot marker.
    const int64_t least_rows =
        int64_t{cfg.spkcache_len} + 1 + std::max(cfg.sil_frames_per_spk, int32_t{0});
    if (int64_t{S} * least_rows >= cfg.max_index) return TALVO_STATUS_INVALID_ARGUMENT;
    reset_stream_state(st, D);
    // An empty input gives success with no emitted frames.
    if (N < 1) return TALVO_STATUS_OK;

    int64_t h = 0;
    bool first = true;
    while (h < N) {
        // Abort is checked once per chunk, before any work on that chunk.
        if (session != nullptr && session->abort_requested()) return TALVO_STATUS_ABORTED;
        ChunkWindow w;
        if (!chunk_window(cfg, d, N, h, first, w)) return TALVO_STATUS_INVALID_ARGUMENT;
        first = false;
        DumpName dump_name("stream.chunk");

        st.chunk_times.emplace_back();
        int64_t t_start = ggml_time_us();
        // Pre-encode of the chunk's own mel frames.
        const int32_t frames = static_cast<int32_t>(w.end - w.start);
        // chunk_mel holds B rows of frames values, each row copied from the same window of that
        // mel bin's row.
        st.chunk_mel.resize(static_cast<size_t>(frames) * B);
        for (int32_t b = 0; b < B; ++b) {
            const float* row = mel + static_cast<int64_t>(b) * N;
            std::copy(row + w.start, row + w.end, st.chunk_mel.begin() + int64_t{b} * frames);
        }
        // The graph context is recreated for each graph because its shapes depend on frames and K.
        if (replace_graph_context(st.graph_ctx, kGraphNodes, nullptr) != TALVO_STATUS_OK) {
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
        const PreEncodeGraph pg = build_pre_encode_graph(st.graph_ctx, core, frames, backend_name);
        if (pg.graph == nullptr || pg.out == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
        // The scheduler is reset before every allocation because consecutive graphs differ.
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, pg.graph)) return TALVO_STATUS_OUT_OF_MEMORY;
        ggml_backend_tensor_set(pg.mel_in, st.chunk_mel.data(), 0, ggml_nbytes(pg.mel_in));
        set_backend_threads(sched, n_threads);
        if (ggml_backend_sched_graph_compute(sched, pg.graph) != GGML_STATUS_SUCCESS) {
            log_printf(TALVO_LOG_ERROR, "sortformer streaming: pre_encode compute failed");
            return TALVO_STATUS_BACKEND_ERROR;
        }
        int64_t E = pg.out->ne[1];
        st.chunk_times.back().pre_encode_us = ggml_time_us() - t_start;
        t_start = ggml_time_us();
        st.chunk_emb.resize(static_cast<size_t>(E) * D);
        ggml_backend_tensor_get(pg.out, st.chunk_emb.data(), 0, ggml_nbytes(pg.out));
        if (w.drop >= 1) {
            // When the drop covers every encoder frame, the chunk is skipped: no inference runs
            // and nothing is emitted.
            if (w.drop >= E) {
                h = w.core_end;
                continue;
            }
            st.chunk_emb.erase(st.chunk_emb.begin(), st.chunk_emb.begin() + int64_t{w.drop} * D);
            E -= w.drop;
        }

        // Inference over cache + FIFO + chunk.
        const int64_t K = int64_t{st.cache_len} + st.fifo_count + E;
        // This bound keeps the 2K - 1 position rows, and the int32 casts of K, within range.
        if (K > INT32_MAX / 2) return TALVO_STATUS_INVALID_ARGUMENT;
        st.concat.clear();
        st.concat.reserve(static_cast<size_t>(K) * D);
        // The order cache, FIFO, chunk must match the row layout that update_stream_state reads
        // from probs.
        st.concat.insert(st.concat.end(), st.cache_emb.begin(), st.cache_emb.end());
        st.concat.insert(st.concat.end(), st.fifo_emb.begin(), st.fifo_emb.end());
        st.concat.insert(st.concat.end(), st.chunk_emb.begin(), st.chunk_emb.end());
        if (replace_graph_context(st.graph_ctx, kGraphNodes, nullptr) != TALVO_STATUS_OK) {
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
        const InferGraph ig = build_infer_graph(st.graph_ctx, core, K, backend_name);
        if (ig.graph == nullptr || ig.probs == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
        rel_pos_table(st.pos_table, st.pos_inv, 2 * K - 1, D);
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, ig.graph)) return TALVO_STATUS_OUT_OF_MEMORY;
        ggml_backend_tensor_set(ig.concat_in, st.concat.data(), 0, ggml_nbytes(ig.concat_in));
        ggml_backend_tensor_set(ig.pos_in, st.pos_table.data(), 0, ggml_nbytes(ig.pos_in));
        set_backend_threads(sched, n_threads);
        if (ggml_backend_sched_graph_compute(sched, ig.graph) != GGML_STATUS_SUCCESS) {
            log_printf(TALVO_LOG_ERROR, "sortformer streaming: infer compute failed");
            return TALVO_STATUS_BACKEND_ERROR;
        }
        st.probs.resize(static_cast<size_t>(K) * S);
        ggml_backend_tensor_get(ig.probs, st.probs.data(), 0, ggml_nbytes(ig.probs));

        st.chunk_times.back().infer_us = ggml_time_us() - t_start;
        t_start = ggml_time_us();
        const talvo_status rcode =
            update_stream_state(st, cfg, S, D, st.chunk_emb.data(), static_cast<int32_t>(E),
                                st.probs.data(), static_cast<int32_t>(K), w.lc, w.rc);
        if (rcode != TALVO_STATUS_OK) return rcode;
        st.chunk_times.back().update_us =
            ggml_time_us() - t_start - st.chunk_times.back().compress_us;
        // The next chunk starts at this chunk's core end, so the right-context frames are
        // processed again as core frames.
        h = w.core_end;
    }
    return TALVO_STATUS_OK;
}

}  // namespace talvo::sortformer
