// Host values of the parakeet encoder inputs: chunk masks, buffered window
// mask and subsampled lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "arch/parakeet/inputs.h"

namespace talvo::parakeet {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ParakeetInputs, FullChunkMask) {
    std::vector<float> m;
    chunk_mask(m, 5, 2, 1);  // chunks {0,1}, {2,3}, {4}; one chunk back
    const bool want[5][5] = {
        {1, 1, 0, 0, 0}, {1, 1, 0, 0, 0}, {1, 1, 1, 1, 0}, {1, 1, 1, 1, 0}, {0, 0, 1, 1, 1}};
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 5; ++k) EXPECT_EQ(m[i * 5 + k], want[i][k] ? 0.0f : -kInf) << i << k;
}

TEST(ParakeetInputs, WindowedChunkMaskPaddingRowsSeeColumnZero) {
    std::vector<float> m;
    windowed_chunk_mask(m, 5, 2, 1);  // N 3 chunks of 2 rows, W 4 columns
    ASSERT_EQ(m.size(), 24u);
    // Chunk 0: keys -2..1, only 0 and 1 exist.
    const float row0[4] = {-kInf, -kInf, 0.0f, 0.0f};
    // Chunk 2, row 0 (query 4): keys 2..5, 5 is outside.
    const float row4[4] = {0.0f, 0.0f, 0.0f, -kInf};
    // Chunk 2, row 1 (query 5, padding): column 0 only.
    const float row5[4] = {0.0f, -kInf, -kInf, -kInf};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(m[0 * 4 + k], row0[k]);
        EXPECT_EQ(m[1 * 4 + k], row0[k]);
        EXPECT_EQ(m[4 * 4 + k], row4[k]);
        EXPECT_EQ(m[5 * 4 + k], row5[k]);
    }
}

TEST(ParakeetInputs, BufferedWindowMaskNeverHidesAWholeRow) {
    std::vector<float> m;
    buffered_window_mask(m, 6, 1, 2, 1, 4);  // valid 4 of 6
    for (int i = 0; i < 6; ++i) {
        int visible = 0;
        for (int k = 0; k < 6; ++k) visible += m[i * 6 + k] == 0.0f;
        EXPECT_GE(visible, 1) << i;
    }
    // Row 2 (chunk start 2): keys 1..min(2+1+1, 5)=4, below valid 4: 1, 2, 3.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(m[2 * 6 + k] == 0.0f, k >= 1 && k <= 3) << k;
    // Padding row 5: column 0 only.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(m[5 * 6 + k] == 0.0f, k == 0) << k;
}

TEST(ParakeetInputs, SubsampledLengths) {
    Hparams hp;
    hp.hop_length = 160;
    hp.kestrel_masking = true;
    EXPECT_EQ(subsampled_lengths(hp, 16000, 101), (std::array<int32_t, 4>{100, 50, 25, 13}));
    hp.kestrel_masking = false;
    EXPECT_EQ(subsampled_lengths(hp, 16000, 101), (std::array<int32_t, 4>{101, 51, 26, 13}));
    hp.att_context_style = ATT_CHUNKED_LIMITED;
    EXPECT_EQ(subsampled_lengths(hp, 16000, 101), (std::array<int32_t, 4>{101, 51, 26, 14}));
}

}  // namespace
}  // namespace talvo::parakeet
