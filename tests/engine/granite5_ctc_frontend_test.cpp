/*
 * Runs g5::frontend on a model with a short analysis geometry. It checks which clip lengths
 * succeed and how many stacked frames they give, and that failure leaves the output untouched. It
 * checks that silence gives flat mel values with zero deltas. It also rebuilds every output
 * element from the model frontend's own mel spectrogram: pairs of frames are stacked, each
 * followed by its central-difference deltas when deltas are on.
 */
#include <gtest/gtest.h>

#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "support/temp_dir.h"
#include "support/tiny_ecapa.h"
#include "support/tiny_granite.h"

namespace {

namespace g5 = talvo::granite5_ctc;
using talvo::test::TinyGranite5Ctc;

// A short geometry (n_fft 32, hop 16) so clips of a few hops are valid.
TinyGranite5Ctc short_model(bool deltas) {
    TinyGranite5Ctc t;
    t.n_fft = 32;
    t.win_length = 32;
    t.hop_length = 16;
    t.deltas = deltas;
    return t;
}
using ShortModel = talvo::test::LoadedGranite5Ctc;

// A repeating pattern that cycles through 23 levels, giving values from -0.1 up to about 0.187, so
// the spectrogram is not flat.
std::vector<float> signal(size_t n) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = 0.3f * static_cast<float>((i * 37 % 23)) / 23.0f - 0.1f;
    return x;
}

TEST(Granite5CtcFrontend, FrameCounts) {
    ShortModel sm(short_model(true));
    ASSERT_TRUE(sm.model);
    struct Row {
        int64_t n;
        talvo_status status;
        int32_t frames;
    };
    // hop - 1: nothing; hop: T 2 after zero extension; 3 hop + 5: T 4 without
    // extension; 4 hop: 5 frames computed, 4 kept.
    const Row rows[] = {{15, TALVO_STATUS_INVALID_ARGUMENT, 0},
                        {16, TALVO_STATUS_OK, 1},
                        {53, TALVO_STATUS_OK, 2},
                        {64, TALVO_STATUS_OK, 2}};
    for (const Row& r : rows) {
        const std::vector<float> x = signal(static_cast<size_t>(r.n));
        // Pre-filled with a marker so a failed call can be seen to leave the output as it was.
        std::vector<float> out = {42.0f};
        int32_t frames = -1;
        EXPECT_EQ(g5::frontend(*sm.m().frontend, sm.m().hparams, x.data(), r.n, 1, out, frames),
                  r.status)
            << r.n;
        if (r.status == TALVO_STATUS_OK) {
            EXPECT_EQ(frames, r.frames) << r.n;
            // Each stacked frame here holds 16 values: 4 mel bins, doubled by the deltas, doubled
            // again by stacking two frames.
            EXPECT_EQ(out.size(), static_cast<size_t>(r.frames) * 16u);
        } else {
            EXPECT_EQ(out, std::vector<float>{42.0f});
        }
    }
}

TEST(Granite5CtcFrontend, SilenceIsFlat) {
    ShortModel sm(short_model(true));
    ASSERT_TRUE(sm.model);
    const std::vector<float> x(100, 0.0f);
    std::vector<float> out;
    int32_t frames = 0;
    ASSERT_EQ(g5::frontend(*sm.m().frontend, sm.m().hparams, x.data(), 100, 1, out, frames), 0);
    for (size_t i = 0; i < out.size(); ++i) {
        // Each 8-value half of a stacked frame holds 4 mel values followed by 4 deltas; on
        // constant input the deltas are zero.
        const bool delta = (i % 8) >= 4;
        // Every mel value of silence must equal (-10 + 4) / 4, which is -1.5.
        EXPECT_FLOAT_EQ(out[i], delta ? 0.0f : (-10.0f + 4.0f) / 4.0f) << i;
    }
}

// Deltas and interleaving element by element against the spectrogram.
TEST(Granite5CtcFrontend, DeltasAndStacking) {
    // Runs once with deltas on and once with them off, since the output width and the offsets
    // inside each frame change with the setting.
    for (bool deltas : {true, false}) {
        ShortModel sm(short_model(deltas));
        ASSERT_TRUE(sm.model);
        const int64_t n = 7 * 16 + 3;  // T0 7, T 8
        const std::vector<float> x = signal(static_cast<size_t>(n));
        std::vector<float> out;
        int32_t N = 0;
        ASSERT_EQ(g5::frontend(*sm.m().frontend, sm.m().hparams, x.data(), n, 1, out, N), 0);
        // Eight spectrogram frames stack in pairs into 4 output frames.
        ASSERT_EQ(N, 4);
        std::vector<float> mel;
        int32_t M = 0, T = 0;
        // compute returns the spectrogram bin-major: mel[m * T + t].
        ASSERT_EQ(sm.m().frontend->compute(x.data(), n, mel, M, T, 1, 8), 0);
        ASSERT_EQ(T, 8);
        const int W = deltas ? 16 : 8;
        ASSERT_EQ(out.size(), static_cast<size_t>(N * W));
        for (int i = 0; i < N; ++i)
            for (int k = 0; k < 2; ++k) {
                // Output frame i holds input frames 2i and 2i + 1, each taking half of the W
                // values.
                const int t = 2 * i + k;
                for (int m = 0; m < M; ++m) {
                    const float* row = mel.data() + m * T;
                    const int base = i * W + k * (deltas ? 8 : 4);
                    EXPECT_EQ(out[base + m], row[t]);
                    if (deltas) {
                        // A central difference halved, with neighbours clamped at the edges: at t
                        // = 0 it is (row[1] - row[0]) * 0.5.
                        const float d =
                            (row[std::min(t + 1, T - 1)] - row[std::max(t - 1, 0)]) * 0.5f;
                        EXPECT_EQ(out[base + 4 + m], d);
                    }
                }
            }
    }
}

}  // namespace
