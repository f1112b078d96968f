/*
 * Builds the ggml graph pieces for a decoder-only transformer layer that keeps its keys and values
 * in a cache, and runs a batched greedy decode loop over a prebuilt step graph. make_cache and the
 * kv_* functions own the cache: one flat K and one flat V tensor laid out layer by layer, then
 * sequence by sequence, then n_ctx rows of n_head_kv*head_dim elements. The block builders project
 * q, k and v, write k and v into that layout, attend over views of the written rows and add the
 * feed-forward, so kv_init or kv_init_batched must succeed before any block is built. pack_gate_up
 * fuses each layer's gate and up weights into the single tensor feed_forward multiplies by, and
 * batched_decode only uploads inputs and reads back tokens for a step graph built beforehand.
 */
#include "graph/causal_lm.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include "backend.h"
#include "env.h"
#include "graph/compute.h"
#include "graph/decode.h"
#include "graph/ops.h"
#include "log.h"
#include "session.h"

namespace talvo::causal_lm {

namespace {

// Mask entries in half precision: kF16Zero lets a key through to the softmax and kF16NegInf
// removes it.
constexpr ggml_fp16_t kF16Zero = 0x0000;
constexpr ggml_fp16_t kF16NegInf = 0xFC00;
// prefill_chunk_len returns kDefaultChunk unless the environment gives a value from 1 to
// kMaxChunk.
constexpr int32_t kDefaultChunk = 2048;
constexpr int32_t kMaxChunk = 32768;

// Allocates flat 1-D K and V tensors of n_ctx*head_dim*n_head_kv*n_layer*n_seq elements each; type
// 0 gives F32 and 1 gives F16. On every failure it logs, frees what it made and returns false with
// out untouched.
bool make_cache(KvCache& out, ggml_backend_t backend, int32_t n_ctx, int32_t head_dim,
                int32_t n_head_kv, int32_t n_layer, int32_t n_seq, int32_t type, const char* who,
                const char* k_name, const char* v_name) {
    if (type != 0 && type != 1) {
        log_printf(TALVO_LOG_ERROR, "%s: unsupported kv_type=%d", who, type);
        return false;
    }
    if (backend == nullptr || n_ctx < 1 || head_dim < 1 || n_head_kv < 1 || n_layer < 1 ||
        n_seq < 1) {
        log_printf(TALVO_LOG_ERROR,
                   "%s: bad geometry (n_ctx=%d head_dim=%d n_head_kv=%d n_layer=%d n_seq=%d)", who,
                   n_ctx, head_dim, n_head_kv, n_layer, n_seq);
        return false;
    }
    // no_alloc is true, so the context holds metadata for only the two tensors (plus 256 bytes of
    // slack); their memory comes from the backend buffer below.
    ggml_init_params params = {2 * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: ggml_init failed", who);
        return false;
    }
    const ggml_type t = type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    // 64-bit: batched caches of real models overflow 32 bits.
    const int64_t n = int64_t(n_ctx) * head_dim * n_head_kv * n_layer * n_seq;
    ggml_tensor* k = ggml_new_tensor_1d(ctx, t, n);
    ggml_tensor* v = ggml_new_tensor_1d(ctx, t, n);
    ggml_set_name(k, k_name);
    ggml_set_name(v, v_name);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buffer == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: buffer alloc failed", who);
        ggml_free(ctx);
        return false;
    }
    // Rows never written yet hold zeros rather than leftover buffer contents.
    ggml_backend_buffer_clear(buffer, 0);
    // Resetting out first leaves n_filled and n_pos at their defaults in the new cache.
    out = KvCache{};
    out.k = k;
    out.v = v;
    out.ctx = ctx;
    out.buffer = buffer;
    out.n_ctx = n_ctx;
    out.n_seq = n_seq;
    return true;
}

ggml_tensor* projection(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    return f32_if_f16(ggml_mul_mat(ctx, w, x), w);
}

ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, float eps) {
    ggml_tensor* y = ggml_rms_norm(ctx, x, eps);
    return weight != nullptr ? ggml_mul(ctx, y, weight) : y;
}

// NEOX-style rotation over all head_dim dimensions with no frequency factors, frequency scale 1,
// extension factor 0, attention factor 1 and beta values 32 and 1; only rope_base and n_ctx_orig
// come from the parameters.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const AttnParams& p) {
    return ggml_rope_ext(ctx, x, positions, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX,
                         static_cast<int>(p.n_ctx_orig), p.rope_base, 1.0f, 0.0f, 1.0f, 32.0f,
                         1.0f);
}

// Checks shared by every block builder.
bool check_block(const char* who, const AttnParams& p, const KvCache& cache, int32_t layer,
                 const ggml_tensor* x) {
    // n_head must be a whole multiple of n_head_kv so query heads divide evenly among KV heads,
    // e.g. 32 query heads over 8 KV heads gives groups of 4.
    if (p.n_head < 1 || p.n_head_kv < 1 || p.head_dim < 1 || p.n_head % p.n_head_kv != 0 ||
        cache.k == nullptr || cache.v == nullptr || cache.n_ctx < 1 || cache.n_seq < 1 ||
        x == nullptr || layer < 0) {
        log_printf(TALVO_LOG_ERROR, "causal_lm %s: bad parameters or no cache", who);
        return false;
    }
    // needed is the element count up to the end of this layer's block across all sequences; e.g.
    // layer 1, one sequence, n_ctx 1024 and a 1024-element row need 2*1024*1024 = 2,097,152
    // elements in each tensor.
    const int64_t row = int64_t(p.n_head_kv) * p.head_dim;
    const int64_t needed = (int64_t(layer) + 1) * cache.n_seq * cache.n_ctx * row;
    if (needed > ggml_nelements(cache.k) || needed > ggml_nelements(cache.v)) {
        log_printf(TALVO_LOG_ERROR, "causal_lm %s: layer %d outside the cache", who, layer);
        return false;
    }
    return true;
}

// q [d, H, T...] and k [d, Hkv, T...] after the optional per-head norms and RoPE.
struct Projected {
    ggml_tensor* q;
    ggml_tensor* k;
    ggml_tensor* v;  // [Hkv x d, T...]
};

// x is [D, T] or [D, T, N]; tokens = T * N share the positions tensor.
Projected project_qkv(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const AttnParams& p,
                      ggml_tensor* positions) {
    // ne[2] is 1 for a 2-D input, so tokens is then just T.
    const int64_t tokens = x->ne[1] * x->ne[2];
    ggml_tensor* h = rms(ctx, x, w.attn_norm, p.rms_eps);
    ggml_tensor* q = projection(ctx, w.wq, h);
    ggml_tensor* k = projection(ctx, w.wk, h);
    ggml_tensor* v = projection(ctx, w.wv, h);
    // Split the projections into heads so the per-head norms and RoPE act on each head_dim vector.
    q = ggml_reshape_3d(ctx, q, p.head_dim, p.n_head, tokens);
    k = ggml_reshape_3d(ctx, k, p.head_dim, p.n_head_kv, tokens);
    // The per-head norms run before RoPE, and only when the layer has them.
    if (w.q_norm != nullptr) q = rms(ctx, q, w.q_norm, p.rms_eps);
    if (w.k_norm != nullptr) k = rms(ctx, k, w.k_norm, p.rms_eps);
    q = rope(ctx, q, positions, p);
    k = rope(ctx, k, positions, p);
    // v stays one flat row per token because it is written straight into cache rows of that width.
    return {q, k, ggml_reshape_2d(ctx, v, int64_t(p.n_head_kv) * p.head_dim, tokens)};
}

// Attention of q [d, T, H, N] over cached keys and values [d, n_kv, Hkv, N]
// (views into the cache): [H x d, T, N].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                    ggml_tensor* mask, const AttnParams& p, bool flash) {
    // An attn_scale of 0 selects 1/sqrt(head_dim), e.g. about 0.0884 for head_dim 128.
    const float scale =
        p.attn_scale != 0.0f ? p.attn_scale : 1.0f / std::sqrt(static_cast<float>(p.head_dim));
    const int64_t T = q->ne[1];
    const int64_t N = q->ne[3];
    ggml_tensor* out;
    if (flash) {
        // Query head h reads KV head h / (H / Hkv) through broadcasting.
        out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [d, H, T, N]
    } else {
        // Non-flash path: explicit K^T q, masked scaled softmax, then V times weights; the cache
        // views are strided, so they are made contiguous first.
        q = ggml_cont(ctx, q);
        ggml_tensor* kc = ggml_cont(ctx, k);
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [n_kv, d, Hkv, N]
        ggml_tensor* kq = ggml_mul_mat(ctx, kc, q);                          // [n_kv, T, H, N]
        ggml_tensor* a = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
        out = ggml_mul_mat(ctx, vt, a);  // [d, T, H, N]
        // Permute back to [d, H, T, N] so both paths share the final reshape.
        out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
    }
    // Merge the heads into one H*d vector per token.
    return ggml_reshape_3d(ctx, out, int64_t(p.head_dim) * p.n_head, T, N);
}

// Cached rows of one layer seen as [d, n_kv, Hkv, N].
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* rows, const AttnParams& p, int64_t n_kv,
                        int64_t N, size_t seq_stride) {
    // Rows are row_bytes apart, heads head_dim elements apart and sequences seq_stride apart;
    // offset 0 is relative to rows, which already starts at the layer's block.
    const size_t es = ggml_element_size(rows);
    const size_t row_bytes = size_t(p.n_head_kv) * p.head_dim * es;
    return ggml_view_4d(ctx, rows, p.head_dim, n_kv, p.n_head_kv, N, row_bytes,
                        size_t(p.head_dim) * es, seq_stride, 0);
}

// x + residual_scale x branch.
ggml_tensor* residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* branch, const AttnParams& p) {
    // The scale op is added only when residual_scale differs from 1.
    if (p.residual_scale != 1.0f) branch = ggml_scale(ctx, branch, p.residual_scale);
    return ggml_add(ctx, x, branch);
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                          const AttnParams& p) {
    // gate_up yields 2*intermediate values per token, which ggml_swiglu splits into a gate half
    // and an up half, matching the gate-then-up order pack_gate_up writes.
    ggml_tensor* f = rms(ctx, x, w.ffn_norm, p.rms_eps);
    if (w.ffn_norm_extra != nullptr) f = ggml_mul(ctx, f, w.ffn_norm_extra);
    ggml_tensor* g = ggml_swiglu(ctx, projection(ctx, w.gate_up, f));
    return residual(ctx, x, projection(ctx, w.down, g), p);
}

// RoPE aborts unless there is one I32 position per token.
bool check_positions(const char* who, const ggml_tensor* positions, int64_t tokens) {
    // positions must be a 1-D I32 tensor with exactly one entry per token.
    if (positions == nullptr || positions->type != GGML_TYPE_I32 || !ggml_is_vector(positions) ||
        positions->ne[0] != tokens) {
        log_printf(TALVO_LOG_ERROR, "causal_lm %s: positions must be I32 [%lld]", who,
                   (long long)tokens);
        return false;
    }
    return true;
}

bool check_mask(const char* who, const ggml_tensor* mask, int64_t n_kv, int64_t T) {
    // The mask may have more than T rows (extra rows are ignored) but must have exactly n_kv
    // columns.
    if (mask == nullptr || mask->ne[0] != n_kv || mask->ne[1] < T || !ggml_is_contiguous(mask)) {
        log_printf(TALVO_LOG_ERROR, "causal_lm %s: mask must be a contiguous [%lld, %lld] tensor",
                   who, (long long)n_kv, (long long)T);
        return false;
    }
    return true;
}

// Shared by block_step and block_chunk: scatter T rows, attend to n_kv rows.
ggml_tensor* block_rows(const char* who, ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                        const LayerWeights& w, const AttnParams& p, KvCache& cache, int32_t layer,
                        int32_t T, int32_t n_kv, ggml_tensor* mask, ggml_tensor* positions,
                        ggml_tensor* rows, bool flash) {
    // All checks run before any node is added, so a rejected call leaves the graph untouched apart
    // from the nullptr it returns.
    if (!check_block(who, p, cache, layer, x)) return nullptr;
    if (T < 1 || x->ne[1] != T || rows == nullptr || ggml_nelements(rows) != T) {
        log_printf(TALVO_LOG_ERROR, "causal_lm %s: %d tokens do not match the input or rows", who,
                   T);
        return nullptr;
    }
    // Attention reads the first n_kv rows of the block, which must not pass its end.
    if (n_kv < 1 || n_kv > cache.n_ctx) {
        log_printf(TALVO_LOG_ERROR, "causal_lm %s: n_kv=%d outside the cache (n_ctx=%d)", who, n_kv,
                   cache.n_ctx);
        return nullptr;
    }
    if (!check_mask(who, mask, n_kv, T) || !check_positions(who, positions, T)) return nullptr;
    const Projected pr = project_qkv(ctx, x, w, p, positions);
    const int64_t row_elems = int64_t(p.n_head_kv) * p.head_dim;
    // row_bytes follows the cache type, so an F16 cache halves it relative to F32.
    const size_t row_bytes = ggml_row_size(cache.k->type, row_elems);
    // Offset of sequence 0 of this layer; e.g. layer 2, one sequence, n_ctx 1024 and 2048-byte
    // rows start at 2*1024*2048 = 4,194,304 bytes.
    const size_t base = size_t(layer) * cache.n_seq * cache.n_ctx * row_bytes;
    ggml_tensor* k_rows = ggml_view_2d(ctx, cache.k, row_elems, cache.n_ctx, row_bytes, base);
    ggml_tensor* v_rows = ggml_view_2d(ctx, cache.v, row_elems, cache.n_ctx, row_bytes, base);
    // Each entry of rows is the cache row that token's k and v go to; ggml_set_rows scatters them
    // there.
    ggml_tensor* idx = ggml_reshape_1d(ctx, rows, T);
    ggml_tensor* k_set = ggml_set_rows(ctx, k_rows, ggml_reshape_2d(ctx, pr.k, row_elems, T), idx);
    ggml_tensor* v_set = ggml_set_rows(ctx, v_rows, pr.v, idx);
    // Both writes are expanded into the graph explicitly so they run even though attention reads
    // them only through views.
    ggml_build_forward_expand(gf, k_set);
    ggml_build_forward_expand(gf, v_set);
    const size_t seq_bytes = size_t(cache.n_ctx) * row_bytes;
    // q becomes [d, T, H, 1], the layout attend expects.
    ggml_tensor* q =
        ggml_permute(ctx, ggml_reshape_4d(ctx, pr.q, p.head_dim, p.n_head, T, 1), 0, 2, 1, 3);
    // The views are taken of the set_rows results, not of the raw cache, so the reads depend on
    // this step's writes and see the new rows.
    ggml_tensor* att = attend(ctx, q, cache_view(ctx, k_set, p, n_kv, 1, seq_bytes),
                              cache_view(ctx, v_set, p, n_kv, 1, seq_bytes), mask, p, flash);
    // Merge heads, project through wo and add the residual before the feed-forward.
    ggml_tensor* x1 =
        residual(ctx, x, projection(ctx, w.wo, ggml_reshape_2d(ctx, att, att->ne[0], T)), p);
    return feed_forward(ctx, x1, w, p);
}

}  // namespace

// Frees the buffer before the context and nulls both, so calling it again does nothing.
void PackedWeights::release() {
    if (buffer != nullptr) safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
}

bool kv_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t head_dim,
             int32_t n_head_kv, int32_t n_layer, int32_t type) {
    // The new cache is built aside first, so on failure the old cache stays valid and in use.
    KvCache fresh;
    if (!make_cache(fresh, backend, n_ctx, head_dim, n_head_kv, n_layer, 1, type,
                    "causal_lm kv_init", "kv_self_k", "kv_self_v")) {
        return false;
    }
    kv_free(cache);
    cache = fresh;
    return true;
}

bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t head_dim,
                     int32_t n_head_kv, int32_t n_layer, int32_t n_seq, int32_t type) {
    // One or fewer sequences falls back to the single-sequence cache and its tensor names.
    if (n_seq <= 1) return kv_init(cache, backend, n_ctx, head_dim, n_head_kv, n_layer, type);
    KvCache fresh;
    if (!make_cache(fresh, backend, n_ctx, head_dim, n_head_kv, n_layer, n_seq, type,
                    "causal_lm kv_init_batched", "kv_self_k_batched", "kv_self_v_batched")) {
        return false;
    }
    kv_free(cache);
    cache = fresh;
    return true;
}

bool kv_grow(KvCache& cache, ggml_backend_t backend, int32_t new_n_ctx, int32_t head_dim,
             int32_t n_head_kv, int32_t n_layer) {
    // Only a single-sequence cache can grow, and only to a strictly larger n_ctx; otherwise it
    // returns false without logging.
    if (cache.k == nullptr || cache.v == nullptr || cache.buffer == nullptr || cache.n_seq != 1 ||
        cache.n_ctx >= new_n_ctx) {
        return false;
    }
    const int64_t row_elems = int64_t(head_dim) * n_head_kv;
    // The caller's geometry must reproduce the cache's element count exactly, or the per-layer
    // offsets below would be wrong.
    if (row_elems < 1 || n_layer < 1 ||
        int64_t(cache.n_ctx) * row_elems * n_layer != ggml_nelements(cache.k)) {
        log_printf(TALVO_LOG_ERROR, "causal_lm kv_grow: geometry does not match the cache");
        return false;
    }
    // The element type is recovered from the K tensor so the grown cache keeps it.
    const int32_t type = cache.k->type == GGML_TYPE_F32 ? 0 : 1;
    KvCache grown;
    if (!kv_init(grown, backend, new_n_ctx, head_dim, n_head_kv, n_layer, type)) return false;
    const size_t row_bytes = ggml_row_size(cache.k->type, row_elems);
    // Only the first n_filled rows (clamped to the old n_ctx) are copied; every row after them
    // stays zero in the grown cache.
    const int64_t rows = std::clamp<int64_t>(cache.n_filled, 0, cache.n_ctx);
    std::vector<uint8_t> host(static_cast<size_t>(rows) * row_bytes);
    for (int32_t l = 0; l < n_layer && rows > 0; ++l) {
        // The layer stride changes with n_ctx, so each layer is copied separately; e.g. growing
        // 1024 to 2048 rows of 2048 bytes moves layer 3 from offset 6,291,456 to 12,582,912.
        const size_t from = size_t(l) * cache.n_ctx * row_bytes;
        const size_t to = size_t(l) * new_n_ctx * row_bytes;
        ggml_backend_tensor_get(cache.k, host.data(), from, host.size());
        ggml_backend_tensor_set(grown.k, host.data(), to, host.size());
        ggml_backend_tensor_get(cache.v, host.data(), from, host.size());
        ggml_backend_tensor_set(grown.v, host.data(), to, host.size());
    }
    // Fill and position counters carry over so decoding continues where it stopped.
    grown.n_filled = cache.n_filled;
    grown.n_pos = cache.n_pos;
    kv_free(cache);
    cache = grown;
    return true;
}

// Safe to call on an empty cache; it also zeroes n_filled and n_pos.
void kv_free(KvCache& cache) {
    if (cache.buffer != nullptr) safe_buffer_free(cache.buffer);
    if (cache.ctx != nullptr) ggml_free(cache.ctx);
    cache.buffer = nullptr;
    cache.ctx = nullptr;
    cache.k = nullptr;
    cache.v = nullptr;
    cache.n_filled = 0;
    cache.n_pos = 0;
}

// Rounds need up to 1024, 2048 or 4096, or above 4096 to the next multiple of 4096, then caps at
// max; e.g. need 5000 gives 8192, or 6000 when max is 6000. Any need up to 1024, zero or negative
// included, gives 1024, and max of 0 or less gives 0.
int32_t kv_capacity(int64_t need, int32_t max) {
    if (max <= 0) return 0;
    int64_t cap;
    if (need > 4096) {
        cap = (need + 4095) / 4096 * 4096;
    } else if (need > 2048) {
        cap = 4096;
    } else if (need > 1024) {
        cap = 2048;
    } else {
        cap = 1024;
    }
    return static_cast<int32_t>(std::min<int64_t>(cap, max));
}

// Fills t_chunk rows of n_kv entries; row i opens columns 0 to n_past+i. E.g. n_kv 8, t_chunk 2,
// n_past 3: row 0 opens columns 0..3 and row 1 columns 0..4, the rest are negative infinity. Bad
// geometry logs and leaves buf unwritten.
void prefill_mask(ggml_fp16_t* buf, int32_t n_kv, int32_t t_chunk, int32_t n_past) {
    if (buf == nullptr || n_kv < 1 || t_chunk < 1 || n_past < 0 ||
        int64_t(n_kv) < int64_t(t_chunk) + n_past) {
        log_printf(TALVO_LOG_ERROR,
                   "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", n_kv,
                   t_chunk, n_past);
        return;
    }
    for (int32_t i = 0; i < t_chunk; ++i) {
        ggml_fp16_t* row = buf + size_t(i) * n_kv;
        for (int32_t c = 0; c < n_kv; ++c) row[c] = c <= n_past + i ? kF16Zero : kF16NegInf;
    }
}

int32_t prefill_chunk_len() {
    const char* text = getenv_nonempty("TALVO_PREFILL_CHUNK");
    // An unset or empty variable silently gives the default.
    if (text == nullptr) return kDefaultChunk;
    const char* end = text + std::strlen(text);
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text, end, value);
    // The whole text must be the number: "12abc" is refused.
    if (ec != std::errc() || ptr != end || value < 1 || value > kMaxChunk) {
        log_printf(TALVO_LOG_WARN, "TALVO_PREFILL_CHUNK=%s out of range (1..%d) — using %d", text,
                   kMaxChunk, kDefaultChunk);
        return kDefaultChunk;
    }
    return static_cast<int32_t>(value);
}

ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                           const LayerWeights& w, const AttnParams& p, KvCache& cache,
                           int32_t layer, int32_t T, ggml_tensor* mask, ggml_tensor* positions,
                           int32_t flags, int32_t seq, int32_t n_seq) {
    // Writes the T new rows contiguously from row 0 of the sequence's block and attends over
    // exactly those T rows, so the mask is at least [T, T] and no earlier rows are read.
    if (!check_block("block_prefill", p, cache, layer, x)) return nullptr;
    // A prompt longer than the cache would write into the next block's rows.
    if (T < 1 || x->ne[1] != T || T > cache.n_ctx || n_seq < 1 || seq < 0 || seq >= n_seq ||
        n_seq > cache.n_seq) {
        log_printf(TALVO_LOG_ERROR,
                   "causal_lm block_prefill: T=%d (sequence %d of %d) does not fit the cache "
                   "(n_ctx=%d, %d sequences)",
                   T, seq, n_seq, cache.n_ctx, cache.n_seq);
        return nullptr;
    }
    if (!check_mask("block_prefill", mask, T, T) ||
        !check_positions("block_prefill", positions, T)) {
        return nullptr;
    }
    const bool flash = (flags & kPrefillFlash) != 0;
    const Projected pr = project_qkv(ctx, x, w, p, positions);
    const int64_t row_elems = int64_t(p.n_head_kv) * p.head_dim;
    const size_t row_bytes = ggml_row_size(cache.k->type, row_elems);
    // e.g. layer 1, two sequences, sequence 1, n_ctx 1024 and 2048-byte rows: (1*2+1)*1024*2048 =
    // 6,291,456 bytes.
    const size_t base = (size_t(layer) * n_seq + seq) * cache.n_ctx * row_bytes;
    ggml_tensor* k_dst = ggml_view_2d(ctx, cache.k, row_elems, T, row_bytes, base);
    ggml_tensor* v_dst = ggml_view_2d(ctx, cache.v, row_elems, T, row_bytes, base);
    // ggml_cpy converts the projected rows to the cache's element type as it writes.
    ggml_tensor* k_cpy = ggml_cpy(ctx, ggml_reshape_2d(ctx, pr.k, row_elems, T), k_dst);
    ggml_tensor* v_cpy = ggml_cpy(ctx, pr.v, v_dst);
    ggml_build_forward_expand(gf, k_cpy);
    ggml_build_forward_expand(gf, v_cpy);
    ggml_tensor* q =
        ggml_permute(ctx, ggml_reshape_4d(ctx, pr.q, p.head_dim, p.n_head, T, 1), 0, 2, 1, 3);
    // With one sequence in the view the sequence stride is never stepped over.
    const size_t seq_bytes = size_t(T) * row_bytes;
    ggml_tensor* att = attend(ctx, q, cache_view(ctx, k_cpy, p, T, 1, seq_bytes),
                              cache_view(ctx, v_cpy, p, T, 1, seq_bytes), mask, p, flash);
    ggml_tensor* x1 =
        residual(ctx, x, projection(ctx, w.wo, ggml_reshape_2d(ctx, att, att->ne[0], T)), p);
    // kPrefillLastRow keeps only the last token's column, so the feed-forward runs on one token
    // and the output has a single column.
    if (flags & kPrefillLastRow) {
        x1 = ggml_cont(ctx, ggml_view_2d(ctx, x1, x1->ne[0], 1, x1->nb[1], (T - 1) * x1->nb[1]));
    }
    return feed_forward(ctx, x1, w, p);
}

// One token written to the cache row given by row, attending to the first n_kv rows.
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                        const AttnParams& p, KvCache& cache, int32_t layer, int32_t n_kv,
                        ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row, bool flash) {
    return block_rows("block_step", ctx, gf, x, w, p, cache, layer, 1, n_kv, mask, positions, row,
                      flash);
}

// T tokens scattered to the given rows, attending to the first n_kv rows, so a chunk can follow
// earlier content already in the cache.
ggml_tensor* block_chunk(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                         const AttnParams& p, KvCache& cache, int32_t layer, int32_t T,
                         int32_t n_kv, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                         bool flash) {
    return block_rows("block_chunk", ctx, gf, x, w, p, cache, layer, T, n_kv, mask, positions, rows,
                      flash);
}

namespace {

// Batched forms: x [D, T, N] with one cache block per sequence.
ggml_tensor* block_batched(const char* who, ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                           const LayerWeights& w, const AttnParams& p, KvCache& cache,
                           int32_t layer, int32_t T, int32_t N, int32_t n_kv, ggml_tensor* mask,
                           ggml_tensor* positions, ggml_tensor* rows) {
    // N must equal the cache's sequence count, because the layer's block below spans exactly N
    // sequence blocks.
    if (!check_block(who, p, cache, layer, x)) return nullptr;
    if (N < 1 || N != cache.n_seq || T < 1 || x->ne[1] * x->ne[2] != int64_t(T) * N ||
        rows == nullptr || ggml_nelements(rows) != int64_t(T) * N) {
        log_printf(TALVO_LOG_ERROR,
                   "causal_lm %s: %d x %d tokens do not match the input, rows or cache (%d "
                   "sequences)",
                   who, T, N, cache.n_seq);
        return nullptr;
    }
    if (n_kv < 1 || n_kv > cache.n_ctx) {
        log_printf(TALVO_LOG_ERROR, "causal_lm %s: n_kv=%d outside the cache (n_ctx=%d)", who, n_kv,
                   cache.n_ctx);
        return nullptr;
    }
    if (mask == nullptr || mask->ne[0] != n_kv || !ggml_is_contiguous(mask) ||
        ggml_nelements(mask) % (int64_t(n_kv) * T) != 0) {
        log_printf(TALVO_LOG_ERROR,
                   "causal_lm %s: mask must be a contiguous [%d, %d, 1, N] "
                   "tensor",
                   who, n_kv, T);
        return nullptr;
    }
    if (!check_positions(who, positions, int64_t(T) * N)) return nullptr;
    // A single mask sequence is broadcast to all N sequences; otherwise each sequence has its own.
    const int64_t mask_seqs = ggml_nelements(mask) / (int64_t(n_kv) * T);
    if (mask_seqs != 1 && mask_seqs != N) {
        log_printf(TALVO_LOG_ERROR, "causal_lm %s: mask covers %lld sequences, not %d", who,
                   (long long)mask_seqs, N);
        return nullptr;
    }
    ggml_tensor* m4 = ggml_reshape_4d(ctx, mask, n_kv, T, 1, mask_seqs);
    ggml_tensor* x3 = ggml_reshape_3d(ctx, x, x->ne[0], T, N);
    const Projected pr = project_qkv(ctx, x3, w, p, positions);
    const int64_t row_elems = int64_t(p.n_head_kv) * p.head_dim;
    const size_t row_bytes = ggml_row_size(cache.k->type, row_elems);
    const size_t seq_bytes = size_t(cache.n_ctx) * row_bytes;
    // Layer offset covering all N sequence blocks of the layers before it.
    const size_t base = size_t(layer) * N * seq_bytes;
    ggml_tensor* k_rows =
        ggml_view_3d(ctx, cache.k, row_elems, cache.n_ctx, N, row_bytes, seq_bytes, base);
    ggml_tensor* v_rows =
        ggml_view_3d(ctx, cache.v, row_elems, cache.n_ctx, N, row_bytes, seq_bytes, base);
    // idx is [T, N]: each column's row numbers index into that sequence's own block.
    ggml_tensor* idx = ggml_reshape_2d(ctx, rows, T, N);
    ggml_tensor* k_set =
        ggml_set_rows(ctx, k_rows, ggml_reshape_3d(ctx, pr.k, row_elems, T, N), idx);
    ggml_tensor* v_set =
        ggml_set_rows(ctx, v_rows, ggml_reshape_3d(ctx, pr.v, row_elems, T, N), idx);
    ggml_build_forward_expand(gf, k_set);
    ggml_build_forward_expand(gf, v_set);
    ggml_tensor* q =
        ggml_permute(ctx, ggml_reshape_4d(ctx, pr.q, p.head_dim, p.n_head, T, N), 0, 2, 1, 3);
    // The batched forms always use flash attention; the wrappers refuse the non-flash path.
    ggml_tensor* att = attend(ctx, q, cache_view(ctx, k_set, p, n_kv, N, seq_bytes),
                              cache_view(ctx, v_set, p, n_kv, N, seq_bytes), m4, p, true);
    ggml_tensor* x1 = residual(ctx, x3, projection(ctx, w.wo, att), p);
    ggml_tensor* y = feed_forward(ctx, x1, w, p);
    // A single step from 2-D input returns [D, N] to match that input's shape.
    return x->ne[2] == 1 && T == 1 ? ggml_reshape_2d(ctx, y, y->ne[0], N) : y;
}

}  // namespace

ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                                const LayerWeights& w, const AttnParams& p, KvCache& cache,
                                int32_t layer, int32_t n_kv, int32_t N, ggml_tensor* mask,
                                ggml_tensor* positions, ggml_tensor* rows, bool flash) {
    if (!flash) {
        log_printf(TALVO_LOG_ERROR, "causal_lm block_step_batched: non-flash path unsupported");
        return nullptr;
    }
    return block_batched("block_step_batched", ctx, gf, x, w, p, cache, layer, 1, N, n_kv, mask,
                         positions, rows);
}

ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                                   const LayerWeights& w, const AttnParams& p, KvCache& cache,
                                   int32_t layer, int32_t T, int32_t N, ggml_tensor* mask,
                                   ggml_tensor* positions, ggml_tensor* rows, bool flash) {
    if (!flash) {
        log_printf(TALVO_LOG_ERROR, "causal_lm block_prefill_batched: non-flash unsupported");
        return nullptr;
    }
    if (T > cache.n_ctx) {
        log_printf(TALVO_LOG_ERROR,
                   "causal_lm block_prefill_batched: T=%d exceeds the cache (n_ctx=%d)", T,
                   cache.n_ctx);
        return nullptr;
    }
    // Prefill attends over exactly its own T rows, so n_kv is T and rows must place them within
    // the first T rows.
    return block_batched("block_prefill_batched", ctx, gf, x, w, p, cache, layer, T, N, T, mask,
                         positions, rows);
}

// For each entry, allocates a [hidden, 2*intermediate] tensor holding gate's bytes then up's
// bytes, then points the entry's slot at it. The old packed weights are released first. On failure
// the new context and buffer are freed and no slot changes.
talvo_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                          const std::vector<GateUpEntry>& entries, PackedWeights& packed,
                          const char* log_name) {
    const char* who = log_name != nullptr ? log_name : "causal_lm";
    if (hidden <= 0 || intermediate <= 0 || entries.empty() || backend == nullptr) {
        log_printf(TALVO_LOG_ERROR,
                   "%s: pack_gate_up invalid args (hidden=%d intermediate=%d "
                   "n=%zu)",
                   who, hidden, intermediate, entries.size());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    packed.release();
    ggml_init_params params = {entries.size() * ggml_tensor_overhead() + 1024, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: pack_gate_up ggml_init failed", who);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    std::vector<ggml_tensor*> made(entries.size(), nullptr);
    // Freeing the context also discards every tensor made so far.
    auto fail = [&](talvo_status status) {
        ggml_free(ctx);
        return status;
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry& e = entries[i];
        if (e.gate == nullptr || e.up == nullptr || e.slot == nullptr ||
            e.gate->buffer == nullptr || e.up->buffer == nullptr) {
            log_printf(TALVO_LOG_ERROR, "%s: pack_gate_up entry %zu has null member", who, i);
            return fail(TALVO_STATUS_GGUF_LOAD_ERROR);
        }
        if (e.gate->type != e.up->type) {
            log_printf(TALVO_LOG_ERROR,
                       "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs "
                       "%d)",
                       who, i, static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
            return fail(TALVO_STATUS_GGUF_LOAD_ERROR);
        }
        if (hidden % ggml_blck_size(e.gate->type) != 0) {
            // ggml would abort on a row that is not a whole number of blocks.
            log_printf(TALVO_LOG_ERROR, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", who,
                       size_t(0), ggml_nbytes(e.gate), ggml_nbytes(e.up));
            return fail(TALVO_STATUS_GGUF_LOAD_ERROR);
        }
        made[i] = ggml_new_tensor_2d(ctx, e.gate->type, hidden, int64_t(2) * intermediate);
        if (made[i] == nullptr) {
            log_printf(TALVO_LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", who, i);
            return fail(TALVO_STATUS_OUT_OF_MEMORY);
        }
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buffer == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: pack_gate_up backend buffer alloc failed", who);
        return fail(TALVO_STATUS_OUT_OF_MEMORY);
    }
    // Marks the buffer as holding weights for the backend scheduler.
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<uint8_t> host;
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry& e = entries[i];
        const size_t gate_bytes = ggml_nbytes(e.gate);
        const size_t up_bytes = ggml_nbytes(e.up);
        // The fused tensor must be exactly the two inputs back to back, which also fails if gate
        // and up have the wrong shape.
        if (ggml_nbytes(made[i]) != gate_bytes + up_bytes) {
            log_printf(TALVO_LOG_ERROR, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", who,
                       ggml_nbytes(made[i]), gate_bytes, up_bytes);
            safe_buffer_free(buffer);
            return fail(TALVO_STATUS_GGUF_LOAD_ERROR);
        }
        // One host vector, sized to the larger input, stages both copies.
        host.resize(std::max(gate_bytes, up_bytes));
        ggml_backend_tensor_get(e.gate, host.data(), 0, gate_bytes);
        ggml_backend_tensor_set(made[i], host.data(), 0, gate_bytes);
        ggml_backend_tensor_get(e.up, host.data(), 0, up_bytes);
        ggml_backend_tensor_set(made[i], host.data(), gate_bytes, up_bytes);
    }
    // Slots change only once everything is packed.
    for (size_t i = 0; i < entries.size(); ++i) *entries[i].slot = made[i];
    packed.ctx = ctx;
    packed.buffer = buffer;
    return TALVO_STATUS_OK;
}

// Greedy loop: each step uploads current tokens, positions, cache rows and mask, computes the
// graph and reads one next token per sequence. A sequence stops on eot, on repetition_guard, when
// its output reaches budget, or when its position reaches n_kv.
talvo_status batched_decode(SessionCore* session, ggml_backend_sched_t sched,
                            const BatchedStepGraph& step, int32_t N, int32_t n_kv, int32_t eot,
                            int32_t budget, const BatchInput& input, std::vector<int32_t>* outputs,
                            DecodeStats* stats, std::vector<uint8_t>* stop_reasons) {
    // A negative N maps to 0 so no size is computed from it before the argument check rejects it.
    const size_t n = N > 0 ? static_cast<size_t>(N) : 0;
    if (sched == nullptr || outputs == nullptr || N < 1 || n_kv < 1 || step.graph == nullptr ||
        step.tokens == nullptr || step.next == nullptr || input.active.size() < n ||
        input.tokens.size() < n || input.positions.size() < n) {
        log_printf(TALVO_LOG_ERROR, "causal_lm batched decode: invalid arguments (N=%d n_kv=%d)", N,
                   n_kv);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const StepThreads one_thread(sched, session != nullptr ? session->n_threads : 0);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<int32_t> tokens(input.tokens.begin(), input.tokens.begin() + n);
    std::vector<int32_t> positions(input.positions.begin(), input.positions.begin() + n);
    std::vector<int32_t> last(tokens);
    std::vector<int32_t> next(n, 0);
    std::vector<int64_t> rows(n, 0);
    std::vector<uint8_t> done(n, 0), repeated(n, 0);
    std::vector<ggml_fp16_t> mask(n * static_cast<size_t>(n_kv), kF16NegInf);
    for (size_t s = 0; s < n; ++s) {
        // A sequence starts done if inactive, already at eot, or at a position outside the cache.
        const int32_t p = positions[s];
        // A position outside the cache would make the row scatter abort.
        done[s] = !input.active[s] || tokens[s] == eot || p < 0 || p >= n_kv;
        // An active sequence at position p opens columns 0..p (at most n_kv-1); e.g. p 5 with n_kv
        // 8 opens columns 0..5.
        if (input.active[s] && p >= 0) {
            std::fill_n(mask.begin() + s * n_kv, std::min(p, n_kv - 1) + 1, kF16Zero);
        } else {
            mask[s * n_kv] = kF16Zero;  // keeps the row's softmax finite
        }
    }
    int32_t steps = 0;
    // Step tensors that are absent or unallocated are skipped.
    auto upload = [](ggml_tensor* t, const void* data, size_t size) {
        if (t != nullptr && t->buffer != nullptr) ggml_backend_tensor_set(t, data, 0, size);
    };
    // The graph's shapes do not change from step to step: one allocation
    // serves the whole loop (the scheduler keeps it between computes).
    bool allocated = false;
    std::vector<int32_t> fed_pos(n);
    // Every iteration computes the whole batch, finished sequences included; their results are
    // ignored.
    while (std::any_of(done.begin(), done.end(), [](uint8_t d) { return d == 0; })) {
        if (session != nullptr && session->abort_requested()) return TALVO_STATUS_ABORTED;
        for (size_t s = 0; s < n; ++s) {
            // Finished sequences still go through the graph: keep their row in range.
            fed_pos[s] = std::clamp(positions[s], 0, n_kv - 1);
            rows[s] = fed_pos[s];
        }
        // The graph is allocated once; a failed allocation ends in the compute-failure return
        // below.
        if (!allocated) {
            ggml_backend_sched_reset(sched);
            allocated = ggml_backend_sched_alloc_graph(sched, step.graph) &&
                        step.tokens->buffer != nullptr && step.next->buffer != nullptr;
        }
        int status = GGML_STATUS_ALLOC_FAILED;
        if (allocated) {
            upload(step.tokens, tokens.data(), n * sizeof(int32_t));
            upload(step.positions, fed_pos.data(), n * sizeof(int32_t));
            upload(step.rows, rows.data(), n * sizeof(int64_t));
            upload(step.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
            status = ggml_backend_sched_graph_compute(sched, step.graph);
        }
        if (status != GGML_STATUS_SUCCESS) {
            log_printf(TALVO_LOG_ERROR, "causal_lm batched decode: step compute failed (%d)",
                       status);
            return TALVO_STATUS_BACKEND_ERROR;
        }
        // One token id per sequence is read back.
        ggml_backend_tensor_get(step.next, next.data(), 0, n * sizeof(int32_t));
        ++steps;
        for (size_t s = 0; s < n; ++s) {
            if (done[s]) continue;
            const int32_t t = next[s];
            tokens[s] = t;
            last[s] = t;
            outputs[s].push_back(t);
            // Opening the column of the new position lets the next step attend to the row this
            // step's token is written to.
            ++positions[s];
            if (positions[s] < n_kv) mask[s * n_kv + positions[s]] = kF16Zero;
            if (t == eot) {
                done[s] = 1;
            } else if (repetition_guard(outputs[s], "batched decode", TALVO_LOG_WARN)) {
                done[s] = 1;
                repeated[s] = 1;
            } else if (static_cast<int64_t>(outputs[s].size()) >= budget || positions[s] >= n_kv) {
                done[s] = 1;
            }
        }
    }
    if (stats != nullptr) {
        stats->steps = steps;
        stats->elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count();
    }
    // Inactive sequences and those ending on eot keep STOP_END_OF_TEXT; repetition gives
    // STOP_REPETITION and every other stop, including reaching the end of the cache, gives
    // STOP_BUDGET with the repeated tail trimmed.
    std::vector<uint8_t> reasons(n, STOP_END_OF_TEXT);
    for (size_t s = 0; s < n; ++s) {
        if (!input.active[s] || last[s] == eot) continue;
        if (repeated[s]) {
            reasons[s] = STOP_REPETITION;
        } else {
            reasons[s] = STOP_BUDGET;
            trim_repetition_tail(outputs[s], "batched decode", TALVO_LOG_WARN);
        }
    }
    // Reasons are returned only when the caller asks for them.
    if (stop_reasons != nullptr) *stop_reasons = std::move(reasons);
    return TALVO_STATUS_OK;
}

}  // namespace talvo::causal_lm
