/*
 * Checks a Kaldi-style filterbank front end. A KaldiFbank built from an FbankConfig validates the
 * config's sizes and precomputes the window, FFT size and mel weight table. kaldi_fbank then turns
 * samples into rows of stacked log-mel frames, replacing the output vector and returning the row
 * count. The tests cover frame and row counts, low-frame-rate stacking, CMVN order, the log floor
 * and 16-bit upscaling, a frame computed by hand, table shapes, rejected configs and a match
 * against reference data.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/kaldi_fbank.h"

namespace {

using talvo::FbankConfig;
using talvo::kaldi_fbank;
using talvo::KaldiFbank;

// The same seed gives the same samples, so separate calls can build identical inputs; values are
// uniform in [-amp, amp).
std::vector<float> noise(size_t n, unsigned seed, float amp = 0.2f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-amp, amp);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

// feat_dim must equal lfr_m times the 4 mels, because each row stacks lfr_m frames and
// construction refuses any other value.
FbankConfig small_config(int lfr_m = 1, int lfr_n = 1) {
    FbankConfig c;
    c.n_mels = 4;
    c.frame_length = 16;
    c.frame_shift = 8;
    c.lfr_m = lfr_m;
    c.lfr_n = lfr_n;
    c.feat_dim = lfr_m * 4;
    return c;
}

std::vector<float> features(FbankConfig c, const std::vector<float>& x, int* rows = nullptr) {
    const KaldiFbank fe(std::move(c));
    // The stray 42 makes the size checks catch a call that appends instead of replacing.
    std::vector<float> out = {42.0f};
    const int r = kaldi_fbank(fe, x.data(), x.size(), out);
    if (rows != nullptr) *rows = r;
    return out;
}

TEST(KaldiFbank, FrameAndRowCounts) {
    struct Case {
        const char* what;
        size_t n;
        int shift;
        int lfr_n;
        int rows;
    };
    // With 16-sample frames there are 1 + (n - 16) / 8 frames for n >= 16: 88 gives 10, 95 also
    // gives 10 because the partial shift is dropped, and 15 gives none. A zero shift yields one
    // frame, lfr_n 0 no rows, and lfr_n 3 over 10 frames ceil(10 / 3) = 4.
    const Case cases[] = {
        {"one sample short", 15, 8, 1, 0},  {"exactly one frame", 16, 8, 1, 1},
        {"ten frames", 88, 8, 1, 10},       {"partial last shift", 95, 8, 1, 10},
        {"zero shift", 88, 0, 1, 1},        {"lfr_n 0", 88, 8, 0, 0},
        {"lfr_n 3 rounds up", 88, 8, 3, 4},
    };
    for (const Case& tc : cases) {
        FbankConfig c = small_config();
        c.frame_shift = tc.shift;
        c.lfr_n = tc.lfr_n;
        int rows = -1;
        const std::vector<float> out = features(c, noise(tc.n, 1), &rows);
        EXPECT_EQ(rows, tc.rows) << tc.what;
        EXPECT_EQ(out.size(), static_cast<size_t>(tc.rows) * 4) << tc.what;
    }
}

TEST(KaldiFbank, NullOrOversizedInputGivesNoRows) {
    FbankConfig c = small_config();
    c.frame_length = 1;
    c.frame_shift = 1;
    const KaldiFbank fe(std::move(c));
    std::vector<float> out = {1.0f, 2.0f};
    // A null pointer with a nonzero count gives no rows and still clears the old contents of out.
    EXPECT_EQ(kaldi_fbank(fe, nullptr, 100, out), 0);
    EXPECT_TRUE(out.empty());
    // 2^31 frames is refused before any sample is read.
    const std::vector<float> x(4, 0.0f);
    out = {1.0f};
    EXPECT_EQ(kaldi_fbank(fe, x.data(), uint64_t{1} << 31, out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(KaldiFbank, LowFrameRateStackingIndices) {
    struct Case {
        int lfr_m;
        int lfr_n;
        int frames;
        std::vector<std::vector<int>> rows;  // source frame of each stacked block
    };
    // The cases fit a row r that starts at frame r * lfr_n - (lfr_m - 1) / 2, with indexes clamped
    // to the first and last frame. For m 7, n 6 over 10 frames, row 0 starts at -3, so frame 0
    // repeats four times, and row 1 starts at 3. There are ceil(frames / lfr_n) rows.
    const Case cases[] = {
        {7, 6, 10, {{0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 7, 8, 9}}},
        {4, 2, 5, {{0, 0, 1, 2}, {1, 2, 3, 4}, {3, 4, 4, 4}}},  // even m: one frame of left context
        {7, 6, 3, {{0, 0, 0, 0, 1, 2, 2}}},                     // fewer frames than m
        {3, 5, 2, {{0, 0, 1}}},                                 // step larger than the signal
        {1, 1, 3, {{0}, {1}, {2}}},
    };
    for (const Case& tc : cases) {
        const std::vector<float> x = noise(16 + 8 * static_cast<size_t>(tc.frames - 1), 9);
        int raw_rows = 0;
        const std::vector<float> raw = features(small_config(), x, &raw_rows);
        ASSERT_EQ(raw_rows, tc.frames);
        int rows = 0;
        const std::vector<float> out = features(small_config(tc.lfr_m, tc.lfr_n), x, &rows);
        ASSERT_EQ(rows, static_cast<int>(tc.rows.size())) << "m " << tc.lfr_m << " n " << tc.lfr_n;
        for (size_t r = 0; r < tc.rows.size(); ++r) {
            for (size_t j = 0; j < tc.rows[r].size(); ++j) {
                for (size_t b = 0; b < 4; ++b) {
                    // Block j, band b of row r sits at r * 4 * lfr_m + j * 4 + b; exact equality
                    // shows stacking copies values unchanged.
                    EXPECT_EQ(out[r * 4 * static_cast<size_t>(tc.lfr_m) + j * 4 + b],
                              raw[static_cast<size_t>(tc.rows[r][j]) * 4 + b])
                        << "m " << tc.lfr_m << " n " << tc.lfr_n << " row " << r << " block " << j;
                }
            }
        }
    }
}

TEST(KaldiFbank, CmvnAddsThenScales) {
    const std::vector<float> x = noise(16 + 8 * 9, 4);
    const std::vector<float> plain = features(small_config(3, 2), x);
    FbankConfig c = small_config(3, 2);
    for (int d = 0; d < 14; ++d) {  // longer than feat_dim (12) is fine
        c.cmvn_shift.push_back(0.5f * static_cast<float>(d) - 3.0f);
        c.cmvn_scale.push_back(0.1f + 0.05f * static_cast<float>(d));
    }
    FbankConfig off = c;
    // While apply_cmvn is off the lists are ignored, so the output matches bit for bit.
    EXPECT_EQ(features(off, x), plain);
    c.apply_cmvn = true;
    const std::vector<float> normed = features(c, x);
    ASSERT_EQ(normed.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        const size_t d = i % 12;
        // d is the position within a 12-wide row (3 frames of 4 mels); exact float equality pins
        // the order: the shift is added, then the scale multiplies.
        EXPECT_EQ(normed[i], (plain[i] + c.cmvn_shift[d]) * c.cmvn_scale[d]) << i;
    }
}

TEST(KaldiFbank, SilenceHitsTheEpsilonFloorAndUpscaleIsA16BitScale) {
    for (bool upscale : {false, true}) {
        FbankConfig c = small_config();
        c.upscale_samples = upscale;
        // Zero input has zero energy in every band, floored at FLT_EPSILON = 2^-23 before the log,
        // so each value is -23 ln 2 whether or not samples are upscaled.
        for (float v : features(c, std::vector<float>(40, 0.0f))) {
            EXPECT_FLOAT_EQ(v, -15.942385f);
        }
    }
    const std::vector<float> x = noise(40, 5);
    std::vector<float> scaled(x);
    for (float& v : scaled) v *= 32768.0f;
    FbankConfig up = small_config();
    up.upscale_samples = true;
    // Upscaling must equal multiplying by 32768 beforehand; the inequality shows that the scale
    // really changes the output.
    EXPECT_EQ(features(up, x), features(small_config(), scaled));
    EXPECT_NE(features(small_config(), x), features(small_config(), scaled));
}

// One frame written out from the definition: DC removal, pre-emphasis from the
// unmodified neighbours, the first sample scaled by 1 - 0.97, symmetric
// Hamming window, zero-padded DFT, linear-Hz triangles on HTK mel edges.
TEST(KaldiFbank, SingleFrameMatchesDefinition) {
    FbankConfig c;
    c.n_mels = 3;
    c.sample_rate = 8000;
    c.frame_length = 12;
    c.frame_shift = 12;
    c.lfr_m = 1;
    c.lfr_n = 1;
    c.feat_dim = 3;
    const std::vector<float> x = noise(12, 6, 1.0f);
    FbankConfig copy = c;
    const KaldiFbank fe(std::move(copy));
    // 16 is the smallest power of two that is at least 12, giving 9 bins from DC to Nyquist.
    ASSERT_EQ(fe.fft_size, 16);

    std::vector<float> s(x);
    float sum = 0.0f;
    for (float v : s) sum += v;
    for (float& v : s) v -= sum / 12.0f;
    std::vector<float> pre(s);
    // Each term reads s, not pre, so it uses the neighbour before that neighbour's own
    // pre-emphasis.
    for (size_t i = 1; i < 12; ++i) pre[i] = s[i] - 0.97f * s[i - 1];
    pre[0] = s[0] * (1.0f - 0.97f);
    for (size_t i = 0; i < 12; ++i) {
        // The symmetric window divides by frame_length - 1 = 11, so both ends are 0.54 - 0.46 =
        // 0.08.
        pre[i] *= static_cast<float>(
            0.54 - 0.46 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / 11));
    }
    std::vector<double> power(9);
    for (int k = 0; k <= 8; ++k) {
        std::complex<double> acc = 0.0;
        for (int j = 0; j < 12; ++j)
            acc += static_cast<double>(pre[static_cast<size_t>(j)]) *
                   std::polar(1.0, -2 * std::numbers::pi * j * k / 16);
        power[static_cast<size_t>(k)] = std::norm(acc);
    }
    auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
    auto hz = [](double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); };
    const double lo = mel(20.0);
    // Three bands need five edges evenly spaced in mel between 20 Hz and the 4000 Hz Nyquist,
    // hence a quarter of the range per step.
    const double step = (mel(4000.0) - lo) / 4.0;
    int rows = 0;
    std::vector<float> out;
    rows = kaldi_fbank(fe, x.data(), x.size(), out);
    ASSERT_EQ(rows, 1);
    for (int m = 0; m < 3; ++m) {
        const double l = hz(lo + m * step), ctr = hz(lo + (m + 1) * step),
                     r = hz(lo + (m + 2) * step);
        double e = 0.0;
        for (int k = 0; k <= 8; ++k) {
            // Bins are 8000 / 16 = 500 Hz apart. Weights rise on (l, ctr] and fall on (ctr, r) in
            // linear Hz, and mel_bank stores 9 bins per band, band after band.
            const double u = k * 8000.0 / 16.0;
            double w = 0.0;
            if (l < u && u <= ctr) w = (u - l) / (ctr - l);
            if (ctr < u && u < r) w = (r - u) / (r - ctr);
            EXPECT_NEAR(fe.mel_bank[static_cast<size_t>(m * 9 + k)], w, 1e-7);
            e += w * power[static_cast<size_t>(k)];
        }
        // The reference runs in double, hence the 1e-4 slack on the floored log energy.
        EXPECT_NEAR(out[static_cast<size_t>(m)],
                    std::log(std::max(e, static_cast<double>(FLT_EPSILON))), 1e-4)
            << "band " << m;
    }
}

TEST(KaldiFbank, Tables) {
    struct Case {
        int frame_length;
        int fft_size;
    };
    for (const Case& tc :
         {Case{1, 1}, Case{2, 2}, Case{400, 512}, Case{512, 512}, Case{513, 1024}}) {
        FbankConfig c = small_config();
        c.frame_length = tc.frame_length;
        const KaldiFbank fe(std::move(c));
        EXPECT_EQ(fe.fft_size, tc.fft_size) << tc.frame_length;
        EXPECT_EQ(fe.window.size(), static_cast<size_t>(tc.frame_length));
        EXPECT_EQ(fe.mel_bank.size(), 4u * static_cast<size_t>(tc.fft_size / 2 + 1));
    }
    FbankConfig one = small_config();
    one.frame_length = 1;
    // The symmetric formula would divide by frame_length - 1 = 0, so a one-sample window must be
    // exactly 1.
    EXPECT_EQ(KaldiFbank(std::move(one)).window, std::vector<float>{1.0f});

    FbankConfig c;  // 80 mels, 400-sample frames, 16 kHz
    c.lfr_m = 1;
    c.feat_dim = 80;
    const KaldiFbank fe(std::move(c));
    EXPECT_FLOAT_EQ(fe.window[0], 0.08f);
    EXPECT_FLOAT_EQ(fe.window[399], 0.08f);
    // Bin 0 lies below the 20 Hz low edge, and bin 256 sits on the 8000 Hz top edge, where the
    // falling side is open, so both weigh zero.
    for (int m = 0; m < 80; ++m) {
        float peak = 0.0f;
        for (int k = 0; k <= 256; ++k) {
            const float w = fe.mel_bank[static_cast<size_t>(m * 257 + k)];
            EXPECT_GE(w, 0.0f);
            EXPECT_LE(w, 1.0f);
            peak = std::max(peak, w);
        }
        EXPECT_GT(peak, 0.0f) << "band " << m;
        EXPECT_EQ(fe.mel_bank[static_cast<size_t>(m * 257 + 256)], 0.0f) << "Nyquist, band " << m;
        EXPECT_EQ(fe.mel_bank[static_cast<size_t>(m * 257)], 0.0f) << "DC, band " << m;
    }
}

TEST(KaldiFbank, ConstructionTakesTheListsAndRejectsInconsistentSizes) {
    FbankConfig c = small_config(2, 1);
    c.apply_cmvn = true;
    c.cmvn_shift.assign(8, 0.0f);
    c.cmvn_scale.assign(8, 1.0f);
    const KaldiFbank fe(std::move(c));
    EXPECT_EQ(fe.config.cmvn_shift.size(), 8u);
    EXPECT_EQ(fe.config.cmvn_scale.size(), 8u);

    auto bad = [](auto&& edit) {
        FbankConfig b = small_config(2, 1);
        edit(b);
        EXPECT_THROW(KaldiFbank{std::move(b)}, std::invalid_argument);
    };
    bad([](FbankConfig& b) { b.feat_dim = 7; });
    bad([](FbankConfig& b) { b.feat_dim = 9; });
    // Each failing CMVN case leaves one list shorter than feat_dim 8; CmvnAddsThenScales shows
    // longer lists pass.
    bad([](FbankConfig& b) {
        b.apply_cmvn = true;
        b.cmvn_shift.assign(8, 0.0f);
        b.cmvn_scale.assign(7, 1.0f);
    });
    bad([](FbankConfig& b) {
        b.apply_cmvn = true;
        b.cmvn_scale.assign(8, 1.0f);
    });
    // Zero frame_shift and zero lfr_n pass, as FrameAndRowCounts uses them; only negative values
    // are refused for those two.
    bad([](FbankConfig& b) { b.n_mels = 0; });
    bad([](FbankConfig& b) { b.sample_rate = 0; });
    bad([](FbankConfig& b) { b.frame_length = 0; });
    bad([](FbankConfig& b) { b.frame_shift = -1; });
    bad([](FbankConfig& b) { b.lfr_m = 0; });
    bad([](FbankConfig& b) { b.lfr_n = -1; });
}

TEST(KaldiFbank, MatchesTorchaudioWithLinearHzBank) {
    const auto dir = std::filesystem::path(TALVO_TEST_SOURCE_DIR) / "tests" / "data" / "frontend";
    // The files hold raw float32 in native byte order; good() turns false on a missing or short
    // file.
    auto load = [&](const char* name, size_t count) {
        std::ifstream in(dir / name, std::ios::binary);
        std::vector<float> v(count);
        in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * 4));
        EXPECT_TRUE(in.good()) << name;
        return v;
    };
    const std::vector<float> x = load("input.f32", 8000);
    const std::vector<float> want = load("fbank_kaldi.f32", 48 * 80);
    FbankConfig c;
    c.lfr_m = 1;
    c.lfr_n = 1;
    c.feat_dim = 80;
    c.upscale_samples = true;
    const KaldiFbank fe(std::move(c));
    std::vector<float> out;
    ASSERT_EQ(kaldi_fbank(fe, x.data(), x.size(), out), 48);
    float worst = 0.0f;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(out[i] - want[i]));
    EXPECT_LE(worst, 2e-4f);
}

}  // namespace
