// Host fillers of the parakeet encoder inputs: length masks, prompt lookup and
// one-hot layout, speaker masks, the stream decoder reset and the long-form
// length test of the run dispatch.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/fillers.h"
#include "arch/parakeet/inputs.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/model.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace talvo::parakeet {
namespace {

// A few allocated F32 tensors on the CPU backend.
class Tensors {
public:
    // The context has no_alloc set, so add() creates only tensor metadata (room for 64 tensors)
    // and allocate() later places them all in one CPU backend buffer.
    Tensors() {
        backend_ = ggml_backend_cpu_init();
        ggml_init_params ip{};
        ip.mem_size = 64 * ggml_tensor_overhead();
        ip.no_alloc = true;
        ctx_ = ggml_init(ip);
    }
    // The buffer is freed first because it holds the data of the context's tensors; the backend
    // goes last.
    ~Tensors() {
        if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
        ggml_backend_free(backend_);
    }
    // Sizes follow ggml order: a is the innermost, fastest-varying dimension (ne0) and d the
    // outermost.
    ggml_tensor* add(int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) {
        return ggml_new_tensor_4d(ctx_, GGML_TYPE_F32, a, b, c, d);
    }
    // Call once, after every add(); only tensors that exist at this point get memory in the
    // buffer.
    void allocate() { buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_); }
    // Copies the whole tensor to the host in ggml memory order, ne0 varying fastest.
    static std::vector<float> values(const ggml_tensor* t) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    }

private:
    ggml_backend_t backend_ = nullptr;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
};

// Takes the sample count and the mel frame count and returns the length after each of the four
// stages. Kestrel starts from samples / hop = 100 instead of 101 mel frames. The default rule
// matches (T - 1) / 2 + 1 per stage; chunked attention matches T / 2 + 1. The two agree on odd
// inputs and differ only on the even 26, giving 13 versus 14.
TEST(ParakeetRunFillers, KestrelLengths) {
    Hparams hp;
    hp.hop_length = 160;
    hp.kestrel_masking = true;
    EXPECT_EQ(subsampled_lengths(hp, 16000, 101), (std::array<int32_t, 4>{100, 50, 25, 13}));
    hp.kestrel_masking = false;
    EXPECT_EQ(subsampled_lengths(hp, 16000, 101), (std::array<int32_t, 4>{101, 51, 26, 13}));
    hp.att_context_style = ATT_CHUNKED_LIMITED;
    EXPECT_EQ(subsampled_lengths(hp, 16000, 101), (std::array<int32_t, 4>{101, 51, 26, 14}));
}

// Passes per-item stage lengths, per-item mel frame counts and the batch's encoder frame count.
// The valid count of each item is its last stage length capped at 4, so 4 and 2.
TEST(ParakeetRunFillers, LengthMasks) {
    Tensors ts;
    EncoderGraph g;
    // Two items, 4 encoder frames; stage widths 13, 7, 4.
    g.attn_pad_mask_in = ts.add(4, 1, 1, 2);
    // The attention mask keeps items in ne3 and the conv mask in ne2, with four frames in ne0 for
    // both, so both read back as item 0's four values followed by item 1's.
    g.conv_pad_mask_in = ts.add(4, 1, 2, 1);
    g.sub_masks.valid_s1 = ts.add(1, 13, 1, 2);
    g.sub_masks.valid_s2 = ts.add(1, 7, 1, 2);
    g.sub_masks.valid_s3 = ts.add(1, 4, 1, 2);
    g.sub_masks.extent_s2 = ts.add(1, 7, 1, 2);
    g.sub_masks.extent_s3 = ts.add(1, 4, 1, 2);
    ts.allocate();

    // Item 0 fills the batch (25 mel frames); item 1 has 17 mel frames but
    // only 12 / 6 / 3 / 2 valid by length.
    std::vector<int32_t> valid;
    fill_length_masks(g, {{25, 13, 7, 4}, {12, 6, 3, 2}}, {25, 17}, 4, valid);
    EXPECT_EQ(valid, (std::vector<int32_t>{4, 2}));

    // The attention mask is additive: 0 keeps a frame and -1e30 drives a padded frame's score to
    // nothing. The conv mask just below is multiplicative 1 / 0.
    const float H = -1e30f;
    EXPECT_EQ(Tensors::values(g.attn_pad_mask_in), (std::vector<float>{0, 0, 0, 0, 0, 0, H, H}));
    EXPECT_EQ(Tensors::values(g.conv_pad_mask_in), (std::vector<float>{1, 1, 1, 1, 1, 1, 0, 0}));
    const std::vector<float> s1 = Tensors::values(g.sub_masks.valid_s1);
    // Each valid_s1 row is 13 wide. Item 0 has all 13 valid and item 1 has only its first 6.
    EXPECT_EQ(std::vector<float>(s1.begin(), s1.begin() + 13), std::vector<float>(13, 1.0f));
    std::vector<float> row1(13, 0.0f);
    std::fill(row1.begin(), row1.begin() + 6, 1.0f);
    EXPECT_EQ(std::vector<float>(s1.begin() + 13, s1.end()), row1);
    EXPECT_EQ(Tensors::values(g.sub_masks.valid_s3), (std::vector<float>{1, 1, 1, 1, 1, 1, 0, 0}));
    // Extent: e = F - 1 halved s times; 24 -> 6 -> 3 and 16 -> 4 -> 2.
    EXPECT_EQ(Tensors::values(g.sub_masks.extent_s2),
              (std::vector<float>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
    // Extents come from the mel frame count, not the valid length, and frame j counts while j <=
    // e. At stage 3, item 0 has e = 24 >> 3 = 3 and gets 4 ones, while item 1 has e = 16 >> 3 = 2
    // and gets 3 ones and a zero.
    EXPECT_EQ(Tensors::values(g.sub_masks.extent_s3), (std::vector<float>{1, 1, 1, 1, 1, 1, 1, 0}));
}

// Only the attention mask exists and it has no buffer, so the filler has to skip it and the absent
// tensors; the valid count is still the stage length 4 capped by the encoder frame count 3.
TEST(ParakeetRunFillers, MasksSkipMissingAndUnallocatedInputs) {
    Tensors ts;
    EncoderGraph g;
    g.attn_pad_mask_in = ts.add(4, 1, 1, 1);  // never allocated
    std::vector<int32_t> valid;
    fill_length_masks(g, {{25, 13, 7, 4}}, {25}, 3, valid);
    EXPECT_EQ(valid, (std::vector<int32_t>{3}));
}

// Without a prompt head, every lookup gives -1.
TEST(ParakeetRunFillers, PromptLookup) {
    Hparams hp;
    EXPECT_EQ(prompt_id_for_language(hp, "en-US"), -1);  // no prompt head
    hp.has_prompt = true;
    hp.num_prompts = 4;
    hp.prompt_locales = {"en-US", "de-DE", "fr-FR"};
    hp.prompt_indices = {2, 0, 3};
    // With no language and no auto id, the id is the first entry of prompt_indices (2), not a
    // position in the list.
    EXPECT_EQ(prompt_id_for_language(hp, nullptr), 2);  // first dictionary index
    EXPECT_EQ(prompt_id_for_language(hp, ""), 2);
    // An auto id replaces the dictionary default for a null language, while named locales still
    // map through the dictionary by exact, case-sensitive match.
    hp.prompt_auto_id = 1;
    EXPECT_EQ(prompt_id_for_language(hp, nullptr), 1);
    EXPECT_EQ(prompt_id_for_language(hp, "de-DE"), 0);
    EXPECT_EQ(prompt_id_for_language(hp, "fr-FR"), 3);
    EXPECT_EQ(prompt_id_for_language(hp, "xx"), -1);
    EXPECT_EQ(prompt_id_for_language(hp, "de-de"), -1);
    hp.prompt_auto_id = -1;
    hp.prompt_locales.clear();
    hp.prompt_indices.clear();
    // With no auto id and an empty dictionary there is no default, so the result is -1.
    EXPECT_EQ(prompt_id_for_language(hp, nullptr), -1);
}

// The output holds one row per (list slot, step) pair, and each row is as wide as the first count.
// The single 1 of slot b at step t sits at (b * 2 + t) * 3 + id.
TEST(ParakeetRunFillers, OneHotLayout) {
    std::vector<float> v;
    ASSERT_TRUE(one_hot_prompts(v, 3, 2, 2, {2, 0}));
    ASSERT_EQ(v.size(), 12u);
    std::vector<float> expected(12, 0.0f);
    for (int t = 0; t < 2; ++t) {
        expected[static_cast<size_t>((0 * 2 + t) * 3 + 2)] = 1.0f;
        expected[static_cast<size_t>((1 * 2 + t) * 3 + 0)] = 1.0f;
    }
    EXPECT_EQ(v, expected);
    // A shorter list repeats its first id.
    ASSERT_TRUE(one_hot_prompts(v, 3, 1, 3, {1}));
    EXPECT_EQ(v, (std::vector<float>{0, 1, 0, 0, 1, 0, 0, 1, 0}));
    // Any id outside [0, 3), whether too large or negative, makes the call return false.
    EXPECT_FALSE(one_hot_prompts(v, 3, 2, 1, {3}));
    EXPECT_FALSE(one_hot_prompts(v, 3, 2, 1, {-1}));
    EXPECT_FALSE(one_hot_prompts(v, 3, 2, 2, {0, 5}));
}

// The value list is right-aligned against the 5 frames. Two values leave the first 3 frames at the
// pad value, and seven values keep only the last five.
TEST(ParakeetRunFillers, SpeakerMaskRightAligned) {
    Tensors ts;
    ggml_tensor* m = ts.add(1, 5);
    ggml_tensor* k = ts.add(1, 3);
    ts.allocate();
    upload_speaker_mask(5, {}, m, {0.2f, 0.4f}, 1.0f);
    EXPECT_EQ(Tensors::values(m), (std::vector<float>{1, 1, 1, 0.2f, 0.4f}));
    upload_speaker_mask(5, {}, m, {1, 2, 3, 4, 5, 6, 7}, 0.0f);
    EXPECT_EQ(Tensors::values(m), (std::vector<float>{3, 4, 5, 6, 7}));
    // Kept frames pick from the right-aligned list; out-of-range picks pad.
    upload_speaker_mask(5, {4, 9, 1}, k, {0.5f, 0.6f, 0.7f}, 0.0f);
    EXPECT_EQ(Tensors::values(k), (std::vector<float>{0.7f, 0.0f, 0.0f}));
    // The tensor has 3 rows, so only the first three kept frames are used (3 -> 0.6, 2 -> 0.5, 0
    // -> pad 1.0) and the fourth is ignored.
    upload_speaker_mask(5, {3, 2, 0, 4}, k, {0.5f, 0.6f, 0.7f}, 1.0f);
    EXPECT_EQ(Tensors::values(k), (std::vector<float>{0.6f, 0.5f, 1.0f}));
}

TEST(ParakeetRunFillers, ResetStreamDecoder) {
    ParakeetModel model;
    model.hparams.predictor_layers = 2;
    model.hparams.predictor_hidden = 3;
    ParakeetSession s;
    s.streaming.last_token = 7;
    s.streaming.decoded_frames = 40;
    s.streaming.first_chunk = false;
    // The LSTM state is rebuilt as predictor_layers vectors of predictor_hidden zeros, and the
    // token, frame count and first-chunk flag go back to their start values.
    reset_stream_decoder(s, model);
    ASSERT_EQ(s.streaming.lstm.h.size(), 2u);
    ASSERT_EQ(s.streaming.lstm.c.size(), 2u);
    EXPECT_EQ(s.streaming.lstm.h[1], std::vector<float>(3, 0.0f));
    EXPECT_EQ(s.streaming.last_token, -1);
    EXPECT_EQ(s.streaming.decoded_frames, 0);
    EXPECT_TRUE(s.streaming.first_chunk);
}

TEST(ParakeetRunFillers, OneSegmentLimit) {
    Hparams hp;
    hp.sample_rate = 16000;
    hp.hop_length = 160;
    hp.subsampling_factor = 8;
    const LongformConfig cfg = make_longform_config(hp);
    EXPECT_DOUBLE_EQ(cfg.max_segment_seconds, 30.0);
    // One encoder frame lasts hop * subsampling / rate = 160 * 8 / 16000 = 0.08 s.
    EXPECT_DOUBLE_EQ(cfg.frame_seconds, 0.08);
    // The limit is inclusive: 30 s * 16000 = 480000 samples still fit in one segment.
    EXPECT_TRUE(fits_one_segment(480000, cfg));
    EXPECT_FALSE(fits_one_segment(480001, cfg));
    hp.min_gap_seconds = 0.1f;
    // The float 0.1f must come out as the double 0.1, not as its exact widened value.
    EXPECT_EQ(make_longform_config(hp).min_gap_seconds, 0.1);  // not 0.100000001
}

}  // namespace
}  // namespace talvo::parakeet
