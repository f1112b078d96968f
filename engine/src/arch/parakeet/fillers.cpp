/*
 * Host-side values for the encoder graph inputs: every filler builds a float vector on the host
 * and passes it to upload_input, which writes only into tensors the graph holds and an allocator
 * has given a backend buffer, so a filler called for a mask the graph lacks does nothing. Length
 * masks come from per-item subsampling lengths and mel frame counts, prompt inputs are one-hot per
 * frame, speaker masks are right-aligned activity optionally gathered at kept frames, and
 * reset_stream_decoder clears a session's streaming decoder state.
 */
#include "arch/parakeet/fillers.h"

#include <algorithm>
#include <cstring>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "parallel.h"

namespace talvo::parakeet {
namespace {

// An input can be filled only when the graph built it and the allocator placed it in a backend
// buffer; a null buffer means it was never allocated.
bool usable(const ggml_tensor* t) { return t != nullptr && t->buffer != nullptr; }

// Rows of `width` values: 1.0 in the first min(count_j, width), 0.0 after.
void upload_prefix_rows(ggml_tensor* mask, const std::vector<int32_t>& counts) {
    if (!usable(mask)) return;
    const int64_t width = mask->ne[1];
    // The row count comes from the element total, so 50 elements of width 25 give 2 rows; rows
    // without a count stay 0.0, and counts past the last row are ignored. The max guards a zero
    // width.
    const int64_t rows = ggml_nelements(mask) / std::max<int64_t>(width, 1);
    std::vector<float> host(static_cast<size_t>(ggml_nelements(mask)), 0.0f);
    for (int64_t j = 0; j < rows && j < static_cast<int64_t>(counts.size()); ++j) {
        // A count of 30 at width 25 fills all 25 entries; a negative count fills none.
        const int64_t n = std::clamp<int64_t>(counts[static_cast<size_t>(j)], 0, width);
        std::fill_n(host.begin() + j * width, n, 1.0f);
    }
    upload_input(mask, host);
}

}  // namespace

bool upload_input(ggml_tensor* t, const std::vector<float>& values) {
    if (!usable(t)) return false;
    const size_t n = static_cast<size_t>(ggml_nelements(t));
    // A short vector is refused; a longer one is accepted and only its first n values are written.
    if (values.size() < n) return false;
    ggml_backend_tensor_set(t, values.data(), 0, n * sizeof(float));
    return true;
}

void upload_stage_mask(ggml_tensor* mask, const std::vector<int32_t>& lengths) {
    upload_prefix_rows(mask, lengths);
}

void upload_extent_mask(ggml_tensor* mask, const std::vector<int32_t>& mel_frames, int stage) {
    std::vector<int32_t> extent(mel_frames.size());
    for (size_t j = 0; j < mel_frames.size(); ++j) {
        // For 100 mel frames at stage 2: e = 99, halved to 49 then 24, so the extent is 25; at
        // stage 3 it is halved once more to 12, giving 13.
        int32_t e = mel_frames[j] - 1;
        for (int s = 0; s < stage; ++s) e /= 2;
        extent[j] = e + 1;
    }
    upload_prefix_rows(mask, extent);
}

void fill_length_masks(const EncoderGraph& g, const std::vector<std::array<int32_t, 4>>& lengths,
                       const std::vector<int32_t>& mel_frames, int32_t Te,
                       std::vector<int32_t>& valid) {
    const size_t B = lengths.size();
    valid.resize(B);
    std::vector<int32_t> l1(B), l2(B), l3(B);
    for (size_t j = 0; j < B; ++j) {
        // The valid frame count is L3 clamped to [0, Te]; L3 = 120 with Te = 100 gives 100.
        valid[j] = std::max(0, std::min(Te, lengths[j][3]));
        l1[j] = lengths[j][1];
        l2[j] = lengths[j][2];
        l3[j] = lengths[j][3];
    }
    // The padding-mask helpers take int counts plus the row width read from each mask's first
    // dimension and the batch size.
    std::vector<int> v(valid.begin(), valid.end());
    const int n = static_cast<int>(B);
    if (usable(g.attn_pad_mask_in)) {
        key_padding_mask(g.attn_pad_mask_in, v, static_cast<int>(g.attn_pad_mask_in->ne[0]), n);
    }
    if (usable(g.conv_pad_mask_in)) {
        valid_frame_mask(g.conv_pad_mask_in, v, static_cast<int>(g.conv_pad_mask_in->ne[0]), n);
    }
    upload_stage_mask(g.sub_masks.valid_s1, l1);
    upload_stage_mask(g.sub_masks.valid_s2, l2);
    upload_stage_mask(g.sub_masks.valid_s3, l3);
    upload_extent_mask(g.sub_masks.extent_s2, mel_frames, 2);
    upload_extent_mask(g.sub_masks.extent_s3, mel_frames, 3);
}

int32_t prompt_id_for_language(const Hparams& hp, const char* language) {
    if (!hp.has_prompt) return -1;
    // An empty or null language picks the automatic prompt when one is set, else the first
    // dictionary entry.
    if (language == nullptr || language[0] == '\0') {
        if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
        return hp.prompt_indices.empty() ? -1 : hp.prompt_indices.front();
    }
    // Only pairs present in both lists are searched, and the first matching locale wins.
    const size_t n = std::min(hp.prompt_locales.size(), hp.prompt_indices.size());
    for (size_t i = 0; i < n; ++i) {
        if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
    }
    return -1;
}

bool one_hot_prompts(std::vector<float>& out, int32_t P, int32_t T, int32_t n,
                     const std::vector<int32_t>& ids) {
    out.clear();
    if (P < 1 || T < 0 || n < 0 || ids.empty()) return false;
    // Every id is checked before `out` is filled, so on failure `out` stays empty.
    for (int32_t j = 0; j < n; ++j) {
        const int32_t id =
            static_cast<size_t>(j) < ids.size() ? ids[static_cast<size_t>(j)] : ids.front();
        if (id < 0 || id >= P) return false;
    }
    out.assign(static_cast<size_t>(P) * static_cast<size_t>(T) * static_cast<size_t>(n), 0.0f);
    for (int32_t j = 0; j < n; ++j) {
        const int32_t id =
            static_cast<size_t>(j) < ids.size() ? ids[static_cast<size_t>(j)] : ids.front();
        for (int32_t t = 0; t < T; ++t) {
            // With P = 4, T = 2 and ids {3}, item 0 sets out[3] and out[7].
            out[(static_cast<size_t>(j) * T + static_cast<size_t>(t)) * P +
                static_cast<size_t>(id)] = 1.0f;
        }
    }
    return true;
}

void upload_speaker_mask(int64_t Tp, const std::vector<int32_t>& kept, ggml_tensor* mask,
                         const std::vector<float>& activity, float padding) {
    if (!usable(mask) || Tp < 0) return;
    std::vector<float> full(static_cast<size_t>(Tp), padding);
    const int64_t len = static_cast<int64_t>(activity.size());
    // With Tp = 5 and activity {a, b, c}, `full` becomes {pad, pad, a, b, c}; with more than 5
    // values only the last 5 are kept.
    if (len >= Tp) {
        std::copy(activity.end() - Tp, activity.end(), full.begin());
    } else {
        std::copy(activity.begin(), activity.end(), full.begin() + (Tp - len));
    }
    const int64_t K = static_cast<int64_t>(kept.size());
    // Without kept frames the mask takes the first min(Tp, mask size) values of `full`, padding
    // after.
    if (K < 1) {
        std::vector<float> sized(static_cast<size_t>(ggml_nelements(mask)), padding);
        std::copy_n(full.begin(), std::min<int64_t>(Tp, ggml_nelements(mask)), sized.begin());
        upload_input(mask, sized);
        return;
    }
    const int64_t Wm = ggml_nelements(mask);
    std::vector<float> picked(static_cast<size_t>(Wm), padding);
    // Kept entry i reads frame kept[i]; kept {0, 4} gives {full[0], full[4], pad, ...}, and an
    // index outside [0, Tp) leaves padding.
    for (int64_t i = 0; i < std::min(K, Wm); ++i) {
        const int32_t k = kept[static_cast<size_t>(i)];
        if (k >= 0 && k < Tp) picked[static_cast<size_t>(i)] = full[static_cast<size_t>(k)];
    }
    upload_input(mask, picked);
}

void reset_stream_decoder(ParakeetSession& session, const ParakeetModel& model) {
    reset_lstm_state(session.streaming.lstm, model.hparams.predictor_layers,
                     model.hparams.predictor_hidden);
    // Clearing the last token, the frame offset and setting the first-chunk flag makes the next
    // chunk decode as the start of a new stream.
    session.streaming.last_token = -1;
    session.streaming.decoded_frames = 0;
    session.streaming.first_chunk = true;
}

}  // namespace talvo::parakeet
