/*
 * Computes the host-side values of the encoder graph's inputs and copies them into the graph's
 * allocated tensors. positional_center picks the centre row of the relative positional table. The
 * three mask builders produce additive masks where 0 means visible and -inf means hidden.
 * fill_attention_inputs connects these pieces: it builds the table with positional_table, derives
 * the chunk size and the left-chunk count from the hyper-parameters, picks the windowed or the
 * full mask to match the graph, and uploads each one. subsampled_lengths stands apart and only
 * does integer arithmetic.
 */
#include "arch/parakeet/inputs.h"

#include <algorithm>
#include <limits>

#include "arch/parakeet/encoder.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace talvo::parakeet {
namespace {

// Added to an attention score, -inf gives that key a softmax weight of zero.
constexpr float kHidden = -std::numeric_limits<float>::infinity();

// Nothing is written when the tensor has no backend buffer or the vector is shorter than the
// tensor. Otherwise only the first ggml_nelements values are copied, and any extra values are
// ignored.
void upload(ggml_tensor* t, const std::vector<float>& v) {
    // Sized from the tensor itself: the graph may hold fewer frames than asked.
    const size_t n = static_cast<size_t>(ggml_nelements(t));
    if (t->buffer == nullptr || v.size() < n) return;
    ggml_backend_tensor_set(t, v.data(), 0, n * sizeof(float));
}

}  // namespace

// A windowed graph with a mask width W gives W - 1. A non-chunked-limited style with both contexts
// set gives the left context, for example 70. In every other case, a table of L = 9 rows gives 4.
int64_t positional_center(const Hparams& hp, const EncoderGraph& g) {
    if (g.windowed && g.chunk_mask_in != nullptr) return g.chunk_mask_in->ne[0] - 1;
    if (hp.att_context_style != ATT_CHUNKED_LIMITED && hp.att_context_left >= 0 &&
        hp.att_context_right >= 0) {
        return hp.att_context_left;
    }
    const int64_t L = g.pos_emb_in != nullptr ? g.pos_emb_in->ne[1] : 0;
    return (L - 1) / 2;
}

// Query i sees keys from the start of the chunk left_chunks before its own up to the end of its
// own chunk. For example, with Te = 6, chunk = 2 and left_chunks = 1, row 3 is in chunk 1, so lo =
// 0 and hi = 4, and columns 0..3 are visible.
void chunk_mask(std::vector<float>& values, int64_t Te, int32_t chunk, int32_t left_chunks) {
    values.assign(static_cast<size_t>(Te * Te), kHidden);
    for (int64_t i = 0; i < Te; ++i) {
        int64_t lo = 0, hi = 0;
        if (chunk >= 1) {
            const int64_t v = i / chunk;
            lo = std::max<int64_t>(v - left_chunks, 0) * chunk;
            hi = (v + 1) * chunk;
        } else {
            hi = chunk;  // a negative right context leaves nothing visible
        }
        for (int64_t k = lo; k < hi && k < Te; ++k) values[static_cast<size_t>(i * Te + k)] = 0.0f;
    }
}

// Rows are stored chunk by chunk: row i*C + j is query C*i + j. Column k maps to key (i -
// left_chunks)*C + k. For example, with C = 2, left_chunks = 1 and Te = 5, N = 3 and W = 4. Chunk
// 0 sees only columns 2 and 3 (keys 0 and 1), and row 5 sees column 0 alone.
void windowed_chunk_mask(std::vector<float>& values, int64_t Te, int32_t chunk,
                         int32_t left_chunks) {
    if (chunk < 1) {
        values.clear();
        return;
    }
    const int64_t C = chunk, W = C + C * left_chunks, N = (Te + C - 1) / C;
    values.assign(static_cast<size_t>(N * C * W), kHidden);
    for (int64_t i = 0; i < N; ++i) {
        for (int64_t j = 0; j < C; ++j) {
            float* row = values.data() + (i * C + j) * W;
            const int64_t q = C * i + j;
            if (q >= Te) {
                row[0] = 0.0f;
                continue;
            }
            for (int64_t k = 0; k < W; ++k) {
                const int64_t key = (i - left_chunks) * C + k;
                if (key >= 0 && key < Te) row[k] = 0.0f;
            }
        }
    }
}

// m is the first frame of query i's chunk. The row sees keys from m - left to m + chunk - 1 +
// right, clipped to [0, valid). For example, with left = 2, chunk = 4, right = 1 and i = 5, m = 4
// and columns 2..8 are visible.
void buffered_window_mask(std::vector<float>& values, int64_t size, int32_t left, int32_t chunk,
                          int32_t right, int64_t valid) {
    values.assign(static_cast<size_t>(size * size), kHidden);
    for (int64_t i = 0; i < size; ++i) {
        float* row = values.data() + i * size;
        if (i >= valid) {
            row[0] = 0.0f;  // a fully hidden row would turn the softmax into NaN
            continue;
        }
        // With chunk <= 0, every row uses m = 0, so the visible span is 0..chunk - 1 + right.
        const int64_t m = chunk > 0 ? chunk * (i / chunk) : 0;
        const int64_t lo = m - left;
        const int64_t hi = std::min<int64_t>(m + chunk - 1 + right, size - 1);
        for (int64_t k = std::max<int64_t>(lo, 0); k <= hi && k < valid; ++k) row[k] = 0.0f;
    }
}

void fill_attention_inputs(const Hparams& hp, const EncoderGraph& g, std::vector<float>& table,
                           std::vector<float>& inv) {
    if (g.pos_emb_in != nullptr) {
        positional_table(table, inv, hp.d_model, g.pos_emb_in->ne[1], positional_center(hp, g));
        upload(g.pos_emb_in, table);
    }
    if (g.chunk_mask_in != nullptr) {
        // The chunk is right + 1 frames, and the left context is counted in whole chunks. For
        // example, left = 70 and right = 13 give C = 14 and Lc = 5. A negative right context gives
        // C <= 0, which makes chunk_mask hide every row and makes the windowed mask empty.
        const int32_t R = hp.att_context_right;
        const int32_t C = R + 1;
        const int32_t Lc = R < 0 ? 0 : hp.att_context_left / C;
        std::vector<float> mask;
        if (g.windowed) {
            // The graph's own frame count: masks are sized from the tensor.
            const int64_t Te = g.out != nullptr ? g.out->ne[1] : 0;
            windowed_chunk_mask(mask, Te, C, Lc);
        } else {
            chunk_mask(mask, g.chunk_mask_in->ne[0], C, Lc);
        }
        upload(g.chunk_mask_in, mask);
    }
}

// Each stage computes (L - a) / 2 + 1. For L0 = 1000 with a = 1 this gives 500, 250, 125. For the
// chunked-limited style, a = 0 gives 501, 251, 126.
std::array<int32_t, 4> subsampled_lengths(const Hparams& hp, int64_t samples, int32_t mel_frames) {
    std::array<int32_t, 4> L{};
    L[0] = hp.kestrel_masking && hp.hop_length > 0 ? static_cast<int32_t>(samples / hp.hop_length)
                                                   : mel_frames;
    const int32_t a = hp.att_context_style == ATT_CHUNKED_LIMITED ? 0 : 1;
    for (int s = 1; s < 4; ++s) L[s] = (L[s - 1] - a) / 2 + 1;
    return L;
}

}  // namespace talvo::parakeet
