// The HTK filterbank builder against torchaudio's banks and an exact table,
// and the whole front end with it against a torch emulation (goldens from
// scripts/make_frontend_goldens.py).
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "audio/mel_frontend.h"
#include "support/raw_file.h"

namespace {

// Reads a float32 golden stored under frontend/, expecting exactly count values.
std::vector<float> load(const std::string& name, size_t count) {
    return talvo::test::read_f32_golden("frontend/" + name, count);
}

// Returns the largest absolute difference over the shared prefix, computed in double. A length
// mismatch starts the maximum at infinity, so any size difference fails every EXPECT_LE tolerance
// check.
double worst(const std::vector<float>& a, const std::vector<float>& b) {
    double w = a.size() == b.size() ? 0.0 : INFINITY;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        w = std::max(w, std::fabs(double(a[i]) - b[i]));
    return w;
}

TEST(HtkMelFilterbank, MatchesTorchaudio) {
    // The bank is stored row by row, one row per mel band, each with n_fft/2 + 1 bins. For n_fft
    // 512 that is 257 bins, so the golden holds mels * 257 values.
    for (int mels : {80, 128}) {  // 128 bands leave some rows all zero
        std::vector<float> bank;
        ASSERT_TRUE(talvo::htk_mel_filterbank(16000, 512, mels, 0.0, 8000.0, bank));
        const std::vector<float> want =
            load("htk_bank_" + std::to_string(mels) + ".f32", static_cast<size_t>(mels) * 257);
        EXPECT_LE(worst(bank, want), 2e-5) << mels;
    }
}

TEST(HtkMelFilterbank, ExactSmallTableAndSpotValues) {
    std::vector<float> bank;
    // A 16-point FFT gives 9 bins, so 4 bands make 36 values in row-major order. The literal's
    // ten-per-line wrapping does not follow the 9-bin rows.
    ASSERT_TRUE(talvo::htk_mel_filterbank(16000, 16, 4, 0.0, 8000.0, bank));
    const std::vector<double> want = {
        0,           0.287192230, 0,           0,           0,           0, 0, 0, 0, 0,
        0.712807770, 0.377933112, 0,           0,           0,           0, 0, 0, 0, 0,
        0.622066888, 0.747706078, 0.267099124, 0,           0,           0, 0, 0, 0, 0,
        0.252293922, 0.732900876, 0.871017864, 0.580678576, 0.290339288, 0,
    };
    ASSERT_EQ(bank.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(bank[i], want[i], 1e-7) << i;

    // The same vector is filled again, so the call replaces the 36-value table rather than
    // appending to it. Spot values are indexed as band * 257 + bin.
    ASSERT_TRUE(talvo::htk_mel_filterbank(16000, 512, 80, 0.0, 8000.0, bank));
    EXPECT_NEAR(std::accumulate(bank.begin(), bank.end(), 0.0), 251.221398, 1e-4);
    EXPECT_NEAR(bank[0 * 257 + 1], 0.599898790, 1e-7);
    EXPECT_NEAR(bank[40 * 257 + 58], 0.924001218, 1e-7);
    EXPECT_NEAR(bank[79 * 257 + 247], 0.942901527, 1e-7);
}

TEST(HtkMelFilterbank, RefusesBadArguments) {
    struct Bad {
        int32_t rate, n_fft, mels;
        double lo, hi;
    };
    // The rows cover a zero rate, zero n_fft, zero bands, a negative low edge, equal edges, and a
    // low edge above the high one. An upper edge of 8000 at rate 16000 is accepted elsewhere.
    const Bad rows[] = {{0, 512, 80, 0, 8000},        {16000, 0, 80, 0, 8000},
                        {16000, 512, 0, 0, 8000},     {16000, 512, 80, -1, 8000},
                        {16000, 512, 80, 8000, 8000}, {16000, 512, 80, 100, 50}};
    for (const Bad& b : rows) {
        // The bank starts non-empty, but only the false return is checked, not what happens to its
        // contents.
        std::vector<float> bank = {1.0f};
        EXPECT_FALSE(talvo::htk_mel_filterbank(b.rate, b.n_fft, b.mels, b.lo, b.hi, bank));
    }
}

// A Slaney bank misses this golden by about 1.7.
TEST(HtkMelFilterbank, WholeFrontEndMatchesTorch) {
    talvo::SpectrogramConfig c;
    c.n_fft = 512;
    c.win_length = 400;
    c.hop_length = 160;
    c.n_mels = 80;
    c.pre_emphasis = 0.0f;
    c.f_max = 8000.0f;
    c.window = "hann_periodic";
    c.pad_mode = "reflect";
    c.normalize = "per_utterance";
    // The bank is placed in the config before the front end is built from that config.
    ASSERT_TRUE(talvo::htk_mel_filterbank(16000, 512, 80, 0.0, 8000.0, c.mel_filterbank));
    const talvo::MelFrontend fe(c);
    const std::vector<float> x = load("input.f32", 8000);
    std::vector<float> out;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(fe.compute(x.data(), x.size(), out, mels, frames, 2, 0), 0);
    ASSERT_EQ(mels, 80);
    ASSERT_EQ(frames, 50);
    EXPECT_LE(worst(out, load("mel_htk_per_utterance.f32", 80 * 50)), 1e-4);
}

}  // namespace
