/*
 * Checks the MelFrontend spectrogram front end against references written here from their
 * definitions: a window built from the formulas, a plain DFT of the pre-emphasised and padded
 * signal, and each normalisation. Each test fills a SpectrogramConfig, constructs a MelFrontend
 * and calls compute, usually through run. compute returns a status and fills a band-major output
 * (band m, frame t at m × frames + t) with its band and frame counts. identity_config makes the
 * mel bank the identity, so the output is the log power of each FFT bin and can be compared
 * directly with reference_power. Other tests cover frame counts per pad mode, refusal of bad
 * lengths and configs, filterbank band ranges, and output that is bit-identical across thread
 * counts and concurrent callers.
 */
#include "audio/mel_frontend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/fft.h"

namespace {

using talvo::MelFrontend;
using talvo::SpectrogramConfig;

// 2^-24 is added to each power before ln when no clamp is set. The references add the same guard,
// so a silent bin comes out as ln 2^-24 rather than minus infinity.
constexpr double kGuard = 0x1p-24;

// Uniform noise in [-amp, amp) from a fixed seed, so a reference and the front end see the same
// samples.
std::vector<float> noise(size_t n, unsigned seed, float amp = 0.3f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-amp, amp);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

// Defaults of -1 show fields that compute never wrote.
struct Result {
    int status = -1;
    std::vector<float> out;
    int32_t mels = -1;
    int32_t frames = -1;
};

// keep is the kept frame count for the per_utterance and global normalisations. 0 or a negative
// value selects the default, one frame fewer than computed (KeepCountOutsideRangeIsRejected).
Result run(const MelFrontend& fe, const std::vector<float>& x, int threads = 1, int keep = 0) {
    Result r;
    r.status = fe.compute(x.data(), x.size(), r.out, r.mels, r.frames, threads, keep);
    return r;
}

// Identity filterbank: each "band" is one FFT bin, so the output is the log
// power spectrum.
SpectrogramConfig identity_config(int n_fft, int win, int hop) {
    // One band per FFT bin: n_mels = n_fft / 2 + 1, and the row-major bands × bins bank is the
    // identity, so n_fft 16 gives 9 bins and 81 weights. normalize none leaves the natural log,
    // and pre-emphasis 0.5 makes the references apply it too.
    SpectrogramConfig c;
    c.n_fft = n_fft;
    c.win_length = win;
    c.hop_length = hop;
    c.n_mels = n_fft / 2 + 1;
    c.mel_filterbank.assign(static_cast<size_t>(c.n_mels) * static_cast<size_t>(c.n_mels), 0.0f);
    for (int k = 0; k < c.n_mels; ++k) {
        c.mel_filterbank[static_cast<size_t>(k) * static_cast<size_t>(c.n_mels) +
                         static_cast<size_t>(k)] = 1.0f;
    }
    c.normalize = "none";
    c.pre_emphasis = 0.5f;
    return c;
}

// n & (n - 1) clears the lowest set bit, so the result is zero only for a power of two: 16 & 15 =
// 0, but 12 & 11 = 8. The references use it to follow the front end's choice between the FFT path
// and the generic DFT.
bool is_pow2(int n) { return n > 0 && (n & (n - 1)) == 0; }

// The window as the front end must place it, written from the formulas.
std::vector<double> reference_window(const SpectrogramConfig& c) {
    // A window of win_length samples sits among n_fft zeros starting at (n_fft - win) / 2: 16 and
    // 10 give offset 3, and 15 and 10 give offset 2.
    std::vector<double> w(static_cast<size_t>(c.n_fft), 0.0);
    const int W = c.win_length;
    int offset = (c.n_fft - W) / 2;
    if (!c.window_weights.empty()) {
        // Weights from the file are placed at offset 0 when the pad mode is none; the formula
        // windows stay centred in every pad mode.
        if (c.pad_mode == "none") offset = 0;
        for (int i = 0; i < W; ++i)
            w[static_cast<size_t>(offset + i)] = c.window_weights[static_cast<size_t>(i)];
        return w;
    }
    for (int i = 0; i < W; ++i) {
        double v;
        if (c.window == "hann_periodic") {
            v = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / W);
        } else if (c.window == "hamming_periodic") {
            v = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / W);
        } else {
            // Any other name gets the symmetric Hann over W - 1. W = 1 would divide by zero there,
            // so a one-sample window is 1.0.
            v = W == 1 ? 1.0 : 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (W - 1));
        }
        w[static_cast<size_t>(offset + i)] = v;
    }
    return w;
}

// Frames x bins power spectrum by a plain DFT of the padded signal.
std::vector<std::vector<double>> reference_power(const SpectrogramConfig& c,
                                                 const std::vector<float>& x) {
    // Pre-emphasis is y[i] = x[i] - a·x[i-1] with y[0] = x[0]. The padded buffer holds n + 2P
    // samples plus n_fft + H zeros, so the last frame's read past n + 2P finds zeros, as the front
    // end must.
    const int64_t n = static_cast<int64_t>(x.size());
    const int64_t P = c.n_fft / 2;
    const int64_t H = c.hop_length;
    const bool none = c.pad_mode == "none";
    const bool constant = c.pad_mode == "constant";
    const bool fast = is_pow2(c.n_fft);
    std::vector<double> y(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        y[static_cast<size_t>(i)] =
            i == 0 ? x[0]
                   : x[static_cast<size_t>(i)] -
                         static_cast<double>(c.pre_emphasis) * x[static_cast<size_t>(i - 1)];
    }
    // The FFT path puts the signal at 0 for "none"; the generic path always at P.
    const int64_t offset = (none && fast) ? 0 : P;
    std::vector<double> padded(static_cast<size_t>(n + 2 * P + c.n_fft + H), 0.0);
    for (int64_t i = 0; i < n; ++i)
        padded[static_cast<size_t>(offset + i)] = y[static_cast<size_t>(i)];
    // Every pad mode other than none and constant reflects without repeating the edge, padded[P -
    // j] = y[j]. For j = P this reads y[n-1-P], so it needs n > P, which is the rule behind the
    // reflect refusals in the frame-count table.
    if (!none && !constant) {
        for (int64_t j = 1; j <= P; ++j) {
            padded[static_cast<size_t>(P - j)] = y[static_cast<size_t>(j)];
            padded[static_cast<size_t>(P + n - 1 + j)] = y[static_cast<size_t>(n - 1 - j)];
        }
    }
    int64_t F;
    // With pad none there are (n - win) / H + 1 full windows: 36 samples, win 10 and hop 4 give 7.
    // Centred modes give n / H + 1 frames, or ceil(n / H) with ceil_frames, so 36 samples give 10,
    // or 9 with ceil_frames.
    if (none) {
        F = (n - c.win_length) / H + 1;
    } else {
        F = c.ceil_frames ? (n + H - 1) / H : n / H + 1;
    }
    const std::vector<double> w = reference_window(c);
    const int N = c.n_fft;
    std::vector<std::vector<double>> power(static_cast<size_t>(F));
    for (int64_t t = 0; t < F; ++t) {
        for (int k = 0; k <= N / 2; ++k) {
            std::complex<double> acc = 0.0;
            for (int j = 0; j < N; ++j) {
                // Taking (j·k) mod N keeps the angle below 2π, so the cosine and sine stay
                // accurate for large j·k.
                const double a = -2.0 * std::numbers::pi * ((static_cast<int64_t>(j) * k) % N) / N;
                acc += padded[static_cast<size_t>(t * H + j)] * w[static_cast<size_t>(j)] *
                       std::complex<double>(std::cos(a), std::sin(a));
            }
            power[static_cast<size_t>(t)].push_back(std::norm(acc));
        }
    }
    return power;
}

// frames 0 marks a length the front end must refuse with status 1, leaving every output untouched.
// Traces: none with 721 gives (721 - 400) / 160 + 1 = 3; constant with 399 gives 399 / 160 + 1 =
// 3; reflect is refused at 256 because reflection needs n > P = 256. An unknown pad name is
// refused and accepted at the same lengths as reflect.
TEST(MelFrontend, FrameCountsAndValidityAcrossPadModes) {
    // n_fft 512, win 400, hop 160: P = 256.
    struct Case {
        const char* pad;
        bool ceil;
        uint64_t n;
        int frames;  // 0: status 1
    };
    const Case cases[] = {
        {"none", false, 160, 0},     {"none", false, 256, 0},     {"none", false, 257, 0},
        {"none", false, 399, 0},     {"none", false, 400, 1},     {"none", true, 400, 1},
        {"none", false, 721, 3},     {"constant", false, 160, 2}, {"constant", false, 256, 2},
        {"constant", false, 257, 2}, {"constant", false, 399, 3}, {"constant", false, 400, 3},
        {"constant", true, 160, 0},  {"constant", true, 256, 2},  {"constant", true, 257, 2},
        {"constant", true, 399, 3},  {"constant", true, 400, 3},  {"reflect", false, 160, 0},
        {"reflect", false, 256, 0},  {"reflect", false, 257, 2},  {"reflect", false, 399, 3},
        {"reflect", false, 400, 3},  {"reflect", true, 160, 0},   {"reflect", true, 256, 0},
        {"reflect", true, 257, 2},   {"reflect", true, 400, 3},   {"whatever", false, 256, 0},
        {"whatever", false, 257, 2},
    };
    for (const Case& tc : cases) {
        SpectrogramConfig c;
        c.pad_mode = tc.pad;
        c.ceil_frames = tc.ceil;
        c.normalize = "none";
        const MelFrontend fe(c);
        const std::vector<float> x = noise(tc.n, 3);
        // Sentinels that a refusal must leave as they are.
        std::vector<float> out = {42.0f};
        int32_t mels = -7;
        int32_t frames = -7;
        const int status = fe.compute(x.data(), tc.n, out, mels, frames, 1, 0);
        const std::string what =
            std::string(tc.pad) + (tc.ceil ? " ceil n=" : " n=") + std::to_string(tc.n);
        // The count a caller can ask for first agrees with compute.
        EXPECT_EQ(fe.frame_count(tc.n), tc.frames == 0 ? -1 : tc.frames) << what;
        if (tc.frames == 0) {
            EXPECT_EQ(status, TALVO_STATUS_INVALID_ARGUMENT) << what;
            EXPECT_EQ(out, std::vector<float>{42.0f}) << what;
            EXPECT_EQ(mels, -7) << what;
            EXPECT_EQ(frames, -7) << what;
        } else {
            EXPECT_EQ(status, TALVO_STATUS_OK) << what;
            EXPECT_EQ(mels, 128) << what;
            EXPECT_EQ(frames, tc.frames) << what;
            EXPECT_EQ(out.size(), static_cast<size_t>(128 * tc.frames)) << what;
        }
    }
}

// With hop 1 every sample adds a frame. 2^31 samples and 2^24 samples are both refused before any
// read; for 2^24 that is 2^24 + 1 frames × 128 bands, just above 2^31 values. 2^20 samples still
// give 2^20 + 1 frames.
TEST(MelFrontend, NullSamplesAndOversizedFrameCountsAreRejected) {
    SpectrogramConfig c;
    c.hop_length = 1;
    const MelFrontend fe(c);
    std::vector<float> out;
    int32_t mels = 0;
    int32_t frames = 0;
    EXPECT_EQ(fe.compute(nullptr, 1000, out, mels, frames), TALVO_STATUS_INVALID_ARGUMENT);
    // The counts are refused before any sample is read, so a short buffer
    // stands in for 2^31 samples.
    const std::vector<float> x(16, 0.0f);
    EXPECT_EQ(fe.compute(x.data(), uint64_t{1} << 31, out, mels, frames),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(fe.compute(x.data(), uint64_t{1} << 24, out, mels, frames),  // 128 x F > 2^31
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(fe.frame_count(uint64_t{1} << 24), -1);
    EXPECT_EQ(fe.frame_count(uint64_t{1} << 20), (int64_t{1} << 20) + 1);
}

// Compares the built analysis_window with the reference to 1e-15. The cases cover odd n_fft, an
// unknown window name, file weights with and without padding, a one-sample window and a window
// that fills all of n_fft.
TEST(MelFrontend, WindowPlacement) {
    struct Case {
        int n_fft, win;
        const char* window;
        const char* pad;
        bool weights;
    };
    const Case cases[] = {
        {16, 10, "hann_symmetric", "constant", false}, {16, 10, "hann_periodic", "reflect", false},
        {16, 10, "hamming_periodic", "none", false},   {16, 10, "unknown", "constant", false},
        {16, 11, "hann_symmetric", "none", false},     {16, 10, "hann_periodic", "none", true},
        {16, 10, "hann_periodic", "constant", true},   {15, 10, "hann_symmetric", "reflect", true},
        {4, 1, "hann_symmetric", "constant", false},   {8, 8, "hann_periodic", "reflect", false},
    };
    for (const Case& tc : cases) {
        SpectrogramConfig c = identity_config(tc.n_fft, tc.win, 4);
        c.window = tc.window;
        c.pad_mode = tc.pad;
        if (tc.weights) {
            for (int i = 0; i < tc.win; ++i)
                c.window_weights.push_back(0.1f * static_cast<float>(i + 1));
        }
        const MelFrontend fe(c);
        const std::vector<double> want = reference_window(c);
        ASSERT_EQ(fe.analysis_window.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_NEAR(fe.analysis_window[i], want[i], 1e-15)
                << tc.window << " " << tc.pad << " n_fft " << tc.n_fft << " i=" << i;
        }
    }
}

// Both paths, all pad modes and windows: the output is ln(|X[k]|² + 2^-24) of
// the plain DFT of each padded frame (frames past n/hop zeroed by "none").
TEST(MelFrontend, PowerSpectrumMatchesPlainDft) {
    const char* pads[] = {"none", "constant", "reflect", "mirror"};
    const char* windows[] = {"hann_symmetric", "hann_periodic", "hamming_periodic", "file"};
    // Sizes 16, 12 and 15 cover the FFT path and the generic DFT with even and odd lengths; with
    // hop 4, both 36 and 37 samples have frames 0 to 8 inside the signal.
    for (int n_fft : {16, 12, 15}) {
        for (const char* pad : pads) {
            for (const char* window : windows) {
                for (size_t n : {36u, 37u}) {
                    SpectrogramConfig c = identity_config(n_fft, 10, 4);
                    c.pad_mode = pad;
                    c.window = window;
                    if (std::string(window) == "file") c.window_weights = noise(10, 5, 1.0f);
                    const MelFrontend fe(c);
                    const std::vector<float> x = noise(n, 11);
                    const Result r = run(fe, x);
                    const std::string what = "n_fft " + std::to_string(n_fft) + " " + pad + " " +
                                             window + " n=" + std::to_string(n);
                    ASSERT_EQ(r.status, 0) << what;
                    const auto power = reference_power(c, x);
                    ASSERT_EQ(r.frames, static_cast<int32_t>(power.size())) << what;
                    const int nf = n_fft / 2 + 1;
                    ASSERT_EQ(r.mels, nf);
                    double peak = 0.0;
                    for (const auto& row : power) {
                        for (double p : row) peak = std::max(peak, p);
                    }
                    const bool centred = std::string(pad) != "none";
                    for (int t = 0; t < r.frames; ++t) {
                        for (int k = 0; k < nf; ++k) {
                            const float got = r.out[static_cast<size_t>(k * r.frames + t)];
                            // Centred frames from n / hop on (here t ≥ 9) are zeroed by the none
                            // normalisation, so they are checked as exact zeros instead.
                            if (centred && static_cast<size_t>(t) >= n / 4) {
                                EXPECT_EQ(got, 0.0f) << what;
                                continue;
                            }
                            const double want =
                                power[static_cast<size_t>(t)][static_cast<size_t>(k)] + kGuard;
                            // exp undoes the ln. The tolerance is relative plus 1e-6 of the
                            // largest power, because a bin near zero carries float error that is
                            // large next to its own value.
                            EXPECT_NEAR(std::exp(static_cast<double>(got)), want,
                                        1e-4 * want + 1e-6 * peak)
                                << what << " t=" << t << " k=" << k;
                        }
                    }
                }
            }
        }
    }
}

// Centred framing with an odd n_fft: when n is a multiple of the hop, the
// last frame reaches one sample past the n + 2P padded samples, which must
// read as zero. The heap is dirtied with junk of the padded buffer's size
// first, so that a read past the buffer shows in a release build as well.
TEST(MelFrontend, LastCentredFrameReadsZerosPastThePaddedSignal) {
    // P = 7, so there are n + 2P = 52 padded samples and 38 / 2 + 1 = 20 frames. The last frame
    // starts at 19 × 2 = 38 and reads indices 38 to 52, one past the padded signal.
    SpectrogramConfig c = identity_config(15, 15, 2);
    c.window = "hann_periodic";  // its last weight is not zero
    c.pad_mode = "constant";
    c.normalize = "per_utterance";
    const std::vector<float> x = noise(38, 5);
    const MelFrontend fe(c);
    const int32_t frames = 38 / 2 + 1;
    // 52 padded floats (n + 2P) share an allocation size with 54.
    for (size_t count : {52u, 53u, 54u}) {
        std::vector<float> junk(count, 1000.0f);
        // The empty asm takes the pointer and clobbers memory, so the filled allocation is not
        // optimised away before it is freed.
        asm volatile("" : : "r"(junk.data()) : "memory");
    }
    // keep = frames keeps all 20 frames, including the one that reads past the padding.
    const Result r = run(fe, x, 1, frames);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.frames, frames);
    const auto power = reference_power(c, x);
    ASSERT_EQ(power.size(), static_cast<size_t>(frames));
    double top = -1e300;
    for (const auto& row : power) {
        for (double p : row) top = std::max(top, std::log10(std::max(p, 1e-10)));
    }
    const int nf = 15 / 2 + 1;
    for (int t = 0; t < frames; ++t) {
        for (int k = 0; k < nf; ++k) {
            const double lg =
                std::log10(std::max(power[static_cast<size_t>(t)][static_cast<size_t>(k)], 1e-10));
            // per_utterance reference: log10 floored at 1e-10, then floored at the overall maximum
            // minus 8, then mapped by (x + 4) / 4.
            const double want = (std::max(lg, top - 8.0) + 4.0) * 0.25;
            EXPECT_NEAR(r.out[static_cast<size_t>(k * frames + t)], want, 1e-4)
                << "t=" << t << " k=" << k;
        }
    }
}

// One 64-sample frame goes through the FFT worker and through recursive_dft on the same windowed
// samples; the two power spectra must agree to within 1e-5 of the FFT path's peak.
TEST(MelFrontend, RecursiveDftAtPowerOfTwoMatchesFftPath) {
    SpectrogramConfig c = identity_config(64, 64, 16);
    const MelFrontend fe(c);
    const std::vector<float> x = noise(64, 21, 1.0f);
    const std::vector<double> frame(x.begin(), x.end());

    talvo::platform::RealFftD fft(6);
    std::vector<float> fast(33);
    talvo::StftJob job;
    job.fe = &fe;
    job.padded_d = frame.data();
    job.fft = &fft;
    job.out = fast.data();
    job.n_frames = 1;
    job.n_workers = 1;
    // The worker writes the power of each of the 33 bins of its single frame into fast.
    talvo::stft_worker_pow2(job, 0);

    std::vector<float> cos_t(64), sin_t(64), windowed(64), re(64), im(64);
    for (int i = 0; i < 64; ++i) {
        cos_t[static_cast<size_t>(i)] = static_cast<float>(std::cos(2 * std::numbers::pi * i / 64));
        sin_t[static_cast<size_t>(i)] = static_cast<float>(std::sin(2 * std::numbers::pi * i / 64));
        windowed[static_cast<size_t>(i)] = static_cast<float>(
            frame[static_cast<size_t>(i)] * fe.analysis_window[static_cast<size_t>(i)]);
    }
    talvo::recursive_dft(windowed.data(), 64, 1, cos_t.data(), sin_t.data(), 64, re.data(),
                         im.data());
    float peak = 0.0f;
    for (float p : fast) peak = std::max(peak, p);
    for (size_t k = 0; k < 33; ++k) {
        const float slow = re[k] * re[k] + im[k] * im[k];
        EXPECT_NEAR(slow, fast[k], 1e-5f * peak) << "k=" << k;
    }
}

// n_fft 400 is not a power of two, so the front end keeps 400-entry cosine and sine tables for the
// generic DFT; entry 100 is the angle 2π·100/400 = π/2. n_fft 512 takes the FFT path and leaves
// both tables empty, and its bank is 80 bands × 257 bins.
TEST(MelFrontend, PathSelectionAndTables) {
    SpectrogramConfig c;
    c.n_fft = 400;
    c.n_mels = 80;
    const MelFrontend generic(c);
    EXPECT_EQ(generic.n_freqs, 201);
    EXPECT_EQ(generic.dft_cos.size(), 400u);
    EXPECT_EQ(generic.dft_sin.size(), 400u);
    EXPECT_FLOAT_EQ(generic.dft_cos[100], static_cast<float>(std::cos(std::numbers::pi / 2)));
    EXPECT_FLOAT_EQ(generic.dft_sin[100], 1.0f);
    c.n_fft = 512;
    const MelFrontend fast(c);
    EXPECT_EQ(fast.n_freqs, 257);
    EXPECT_TRUE(fast.dft_cos.empty());
    EXPECT_TRUE(fast.dft_sin.empty());
    EXPECT_EQ(fast.filterbank.size(), 80u * 257u);
}

// Each band's range starts at a multiple of 4 at or below its first non-zero weight and ends one
// past its last non-zero weight. All weights outside it are zero, the last one inside is non-zero,
// and one of the first four is non-zero.
TEST(MelFrontend, BandRanges) {
    SpectrogramConfig c;
    const MelFrontend built(c);
    for (size_t m = 0; m < 128; ++m) {
        const float* row = built.filterbank.data() + m * 257;
        const int b = built.band_begin[m];
        const int e = built.band_end[m];
        EXPECT_EQ(b % 4, 0);
        ASSERT_LT(b, e);
        EXPECT_NE(row[e - 1], 0.0f);
        for (int k = 0; k < 257; ++k) {
            if (k < b || k >= e) {
                EXPECT_EQ(row[k], 0.0f) << "m=" << m << " k=" << k;
            }
        }
        EXPECT_TRUE(row[b] != 0.0f || row[b + 1] != 0.0f || row[b + 2] != 0.0f ||
                    row[b + 3] != 0.0f)
            << "m=" << m;
    }

    SpectrogramConfig g = identity_config(16, 16, 4);  // 9 bins
    g.n_mels = 3;
    g.mel_filterbank.assign(27, 0.0f);
    g.mel_filterbank[9 + 5] = 0.5f;  // band 1: bins 5..7
    g.mel_filterbank[9 + 7] = 0.25f;
    g.mel_filterbank[18 + 0] = 1.0f;  // band 2: bin 0 only
    const MelFrontend given(g);
    // A bank from the config follows the same rule: band 0 has no weight and gets 0 to 0, band 1's
    // bins 5 to 7 give 4 to 8, and band 2's bin 0 gives 0 to 1.
    EXPECT_EQ(given.band_begin, (std::vector<int32_t>{0, 4, 0}));
    EXPECT_EQ(given.band_end, (std::vector<int32_t>{0, 8, 1}));
}

// Weights are never negative, bins outside (f_min, f_max) stay zero, and a
// weight in the linear part of the scale matches the triangle formula.
TEST(MelFrontend, SlaneyBankStaysInsideItsRange) {
    SpectrogramConfig c;
    c.n_mels = 40;
    c.f_min = 300.0f;
    c.f_max = 4000.0f;
    const MelFrontend fe(c);
    for (int m = 0; m < 40; ++m) {
        for (int k = 0; k < 257; ++k) {
            const double f = k * 16000.0 / 512.0;
            const float w = fe.filterbank[static_cast<size_t>(m * 257 + k)];
            EXPECT_GE(w, 0.0f);
            if (f <= 300.0 || f >= 4000.0) {
                EXPECT_EQ(w, 0.0f) << "m=" << m << " k=" << k;
            }
        }
    }
    // Band 0 rises from 300 Hz: below 1 kHz the scale is linear, so its centre
    // edge is 300 + (mel width) * 200/3 Hz.
    const double mel_lo = 300.0 / (200.0 / 3.0);
    const double mel_hi = 15.0 + std::log(4.0) / (std::log(6.4) / 27.0);
    const double e1 = (mel_lo + (mel_hi - mel_lo) / 41.0) * (200.0 / 3.0);
    const double e2 = (mel_lo + 2.0 * (mel_hi - mel_lo) / 41.0) * (200.0 / 3.0);
    const int k = 10;  // 312.5 Hz
    const double f = k * 16000.0 / 512.0;
    const double want = (f - 300.0) / (e1 - 300.0) * 2.0 / (e2 - 300.0);
    EXPECT_NEAR(fe.filterbank[static_cast<size_t>(k)], want, 1e-9);
}

TEST(MelFrontend, InvalidConfigurationsThrow) {
    // Each edit breaks one rule and must throw std::invalid_argument. The rules: no non-positive
    // rate or size, no window longer than the default 512-point FFT, no bank or window weights of
    // the wrong size, and no empty or NaN frequency range.
    auto bad = [](auto&& edit) {
        SpectrogramConfig c;
        edit(c);
        EXPECT_THROW(MelFrontend{c}, std::invalid_argument);
    };
    bad([](SpectrogramConfig& c) { c.sample_rate = 0; });
    bad([](SpectrogramConfig& c) { c.n_mels = 0; });
    bad([](SpectrogramConfig& c) { c.n_fft = 0; });
    bad([](SpectrogramConfig& c) { c.n_fft = -4; });
    bad([](SpectrogramConfig& c) { c.win_length = 0; });
    bad([](SpectrogramConfig& c) { c.win_length = 513; });
    bad([](SpectrogramConfig& c) { c.hop_length = 0; });
    bad([](SpectrogramConfig& c) { c.mel_filterbank.assign(10, 1.0f); });
    bad([](SpectrogramConfig& c) { c.window_weights.assign(399, 1.0f); });
    bad([](SpectrogramConfig& c) { c.f_max = c.f_min; });
    bad([](SpectrogramConfig& c) { c.f_max = NAN; });
    SpectrogramConfig ok;
    ok.f_max = 0.0f;  // ignored when the file supplies the bank
    ok.mel_filterbank.assign(128u * 257u, 0.5f);
    EXPECT_NO_THROW(MelFrontend{ok});
}

// One normalisation case: clamp is log_clamp_min, top_db is the dB floor, keep is the kept frame
// count passed to compute, and atol is the tolerance.
struct NormCase {
    const char* name;
    const char* pad;
    const char* normalize;
    float clamp;
    float top_db;
    int keep;
    double atol;
};

// Expected output from the mel energies E (bands x frames), written from the
// definitions.
std::vector<double> expected_norm(const NormCase& nc, const std::vector<double>& E, int M, int F,
                                  int* out_frames) {
    // Rebuilds the output from band-major energies E. sentence_mean works in dB with an optional
    // top_db floor and subtracts each band's mean. per_utterance and global use log10, keep K
    // frames, floor and map by (x + 4) / 4. none is a natural log, and any other name is
    // per_feature.
    const std::string norm = nc.normalize;
    std::vector<double> L(E.size());
    const bool db = norm == "sentence_mean";
    const bool log10_mode = norm == "per_utterance" || norm == "global";
    // The dB floor is the clamp when one is set, otherwise the float 1e-10.
    const double g = nc.clamp > 0 ? nc.clamp : static_cast<double>(1e-10f);
    for (size_t i = 0; i < E.size(); ++i) {
        if (db) {
            L[i] = 10.0 * std::log10(std::max(E[i], g));
        } else if (log10_mode) {
            L[i] = std::log10(std::max(E[i], 1e-10));
        } else {
            L[i] = nc.clamp > 0 ? std::log(std::max(E[i], static_cast<double>(nc.clamp)))
                                : std::log(E[i] + kGuard);
        }
    }
    *out_frames = F;
    if (db) {
        if (nc.top_db > 0) {
            const double floor = *std::max_element(L.begin(), L.end()) - nc.top_db;
            for (double& v : L) v = std::max(v, floor);
        }
        for (int m = 0; m < M; ++m) {
            double mean = 0.0;
            for (int t = 0; t < F; ++t) mean += L[static_cast<size_t>(m * F + t)];
            mean /= F;
            for (int t = 0; t < F; ++t) L[static_cast<size_t>(m * F + t)] -= mean;
        }
        return L;
    }
    if (norm == "none") return L;
    if (log10_mode) {
        const int K = nc.keep >= 1 ? nc.keep : F - 1;
        double mx = -1e300;
        for (int m = 0; m < M; ++m) {
            for (int t = 0; t < K; ++t) mx = std::max(mx, L[static_cast<size_t>(m * F + t)]);
        }
        // global's floor is the fixed 1.5 - 8 = -6.5, whatever the signal. per_utterance's floor
        // is the maximum over the kept frames only, so the burst in the dropped last frame must
        // not raise it.
        const double floor = norm == "global" ? 1.5 - 8.0 : mx - 8.0;
        std::vector<double> out(static_cast<size_t>(M * K));
        for (int m = 0; m < M; ++m) {
            for (int t = 0; t < K; ++t) {
                out[static_cast<size_t>(m * K + t)] =
                    (std::max(L[static_cast<size_t>(m * F + t)], floor) + 4.0) / 4.0;
            }
        }
        *out_frames = K;
        return out;
    }
    // per_feature
    const bool constant = std::string(nc.pad) == "constant";
    // Constant padding leaves its last frame out of the statistics (V = F - 1) and sets it to 0;
    // the spread is the unbiased standard deviation, taken as 0 for a single frame.
    const int V = constant ? F - 1 : F;
    for (int m = 0; m < M; ++m) {
        double* row = L.data() + m * F;
        double mu = 0.0;
        for (int t = 0; t < V; ++t) mu += row[t];
        mu /= V;
        double sq = 0.0;
        for (int t = 0; t < V; ++t) sq += (row[t] - mu) * (row[t] - mu);
        const double sigma = V > 1 ? std::sqrt(sq / (V - 1)) : 0.0;
        for (int t = 0; t < F; ++t) row[t] = (row[t] - mu) / (sigma + static_cast<double>(1e-5f));
        if (constant) row[V] = 0.0;
    }
    return L;
}

TEST(MelFrontend, LogChoiceAndNormalisations) {
    // Noise, then silence (to reach the floors), then a burst that only the
    // last frame sees (so a maximum that wrongly includes it shows).
    std::vector<float> x = noise(160, 31, 0.1f);
    for (size_t i = 100; i < 156; ++i) x[i] = 0.0f;
    for (size_t i = 156; i < 160; ++i) x[i] = (i % 2 != 0) ? 1.0f : -1.0f;

    const NormCase cases[] = {
        {"ln guard", "constant", "none", 0.0f, 0.0f, 0, 1e-4},
        {"ln clamp", "constant", "none", 1e-3f, 0.0f, 0, 1e-4},
        {"per_feature constant", "constant", "per_feature", 0.0f, 0.0f, 0, 2e-3},
        {"per_feature reflect", "reflect", "per_feature", 0.0f, 0.0f, 0, 2e-3},
        {"unknown -> per_feature", "constant", "bogus", 0.0f, 0.0f, 0, 2e-3},
        {"per_utterance all but last", "constant", "per_utterance", 0.0f, 0.0f, 0, 1e-4},
        {"per_utterance keep 7", "reflect", "per_utterance", 0.0f, 0.0f, 7, 1e-4},
        {"per_utterance keep all", "constant", "per_utterance", 0.0f, 0.0f, 20, 1e-4},
        {"global", "constant", "global", 0.0f, 0.0f, 0, 1e-4},
        {"sentence_mean", "constant", "sentence_mean", 0.0f, 0.0f, 0, 1e-3},
        {"sentence_mean top_db", "reflect", "sentence_mean", 1e-6f, 10.0f, 0, 1e-3},
    };
    for (const NormCase& nc : cases) {
        // n_fft 32, win 24 and hop 8: 160 samples give ceil(160 / 8) = 20 frames.
        SpectrogramConfig c;
        c.n_fft = 32;
        c.win_length = 24;
        c.hop_length = 8;
        c.n_mels = 6;
        c.pre_emphasis = 0.0f;
        c.ceil_frames = true;  // n is a multiple of the hop: nothing zeroed by "none"
        c.pad_mode = nc.pad;

        // Mel energies from the same front end with a tiny clamp.
        c.normalize = "none";
        // A clamp of 1e-30 lets exp of the output recover the mel energies almost exactly, and
        // those energies are the input to the reference.
        c.log_clamp_min = 1e-30f;
        const Result base = run(MelFrontend(c), x);
        ASSERT_EQ(base.status, 0) << nc.name;
        const int F = base.frames;
        ASSERT_EQ(F, 20);
        std::vector<double> E(base.out.size());
        for (size_t i = 0; i < E.size(); ++i) E[i] = std::exp(static_cast<double>(base.out[i]));

        c.normalize = nc.normalize;
        c.log_clamp_min = nc.clamp;
        c.top_db = nc.top_db;
        // Second pass with the case's own settings, compared element by element with the
        // reference.
        const Result r = run(MelFrontend(c), x, 1, nc.keep);
        ASSERT_EQ(r.status, 0) << nc.name;
        int want_frames = 0;
        const std::vector<double> want = expected_norm(nc, E, 6, F, &want_frames);
        ASSERT_EQ(r.mels, 6) << nc.name;
        ASSERT_EQ(r.frames, want_frames) << nc.name;
        ASSERT_EQ(r.out.size(), want.size()) << nc.name;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_NEAR(r.out[i], want[i], nc.atol) << nc.name << " i=" << i;
        }
    }
}

TEST(MelFrontend, KeepCountOutsideRangeIsRejected) {
    // Default config: 1600 samples give 1600 / 160 + 1 = 11 frames. keep 11 keeps them all, 12 is
    // refused, and 0 or a negative value falls back to 10.
    SpectrogramConfig c;
    c.normalize = "per_utterance";
    const MelFrontend fe(c);
    const std::vector<float> x = noise(1600, 4);  // 11 frames
    EXPECT_EQ(run(fe, x, 1, 11).status, 0);
    EXPECT_EQ(run(fe, x, 1, 11).frames, 11);
    EXPECT_EQ(run(fe, x, 1, 12).status, TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run(fe, x, 1, 0).frames, 10);
    EXPECT_EQ(run(fe, x, 1, -3).frames, 10);
}

TEST(MelFrontend, NoneNormalisationZeroesFramesPastTheSignal) {
    // Centred frames from n / hop on are zeroed. Constant padding with 1600 samples gives 11
    // frames with frame 10 zeroed. ceil_frames with 1600 gives exactly 10 frames and zeroes none.
    // Pad none gives (1600 - 400) / 160 + 1 = 8 full windows and zeroes none. Every other value
    // must be non-zero.
    struct Case {
        const char* pad;
        bool ceil;
        size_t n;
        int frames;
        int zeroed_from;  // -1: nothing zeroed
    };
    const Case cases[] = {
        {"constant", false, 1600, 11, 10}, {"reflect", false, 1700, 11, 10},
        {"constant", true, 1600, 10, -1},  {"constant", true, 1700, 11, 10},
        {"none", false, 1600, 8, -1},
    };
    for (const Case& tc : cases) {
        SpectrogramConfig c;
        c.normalize = "none";
        c.pad_mode = tc.pad;
        c.ceil_frames = tc.ceil;
        const Result r = run(MelFrontend(c), noise(tc.n, 8));
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.frames, tc.frames) << tc.pad;
        for (int m = 0; m < 128; ++m) {
            for (int t = 0; t < r.frames; ++t) {
                const float v = r.out[static_cast<size_t>(m * r.frames + t)];
                if (tc.zeroed_from >= 0 && t >= tc.zeroed_from) {
                    EXPECT_EQ(v, 0.0f) << tc.pad << " t=" << t;
                } else {
                    EXPECT_NE(v, 0.0f) << tc.pad << " t=" << t;
                }
            }
        }
    }
}

TEST(MelFrontend, GenericPathIgnoresLogClampMin) {
    // The generic path (n_fft 400) gives the same output whatever log_clamp_min is. With n_fft
    // 512, the test expects a clamp of 10 to exceed every energy of this 0.01-amplitude noise, so
    // each band reads ln 10. 800 samples give 6 frames, and frame 5 is zeroed, so only t < 5 is
    // checked.
    SpectrogramConfig c;
    c.n_fft = 400;
    c.n_mels = 40;
    c.normalize = "none";
    const std::vector<float> x = noise(800, 9, 0.01f);
    const Result plain = run(MelFrontend(c), x);
    c.log_clamp_min = 10.0f;
    const Result clamped = run(MelFrontend(c), x);
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, clamped.out);

    c.n_fft = 512;  // the FFT path honours it
    const Result fast = run(MelFrontend(c), x);
    ASSERT_EQ(fast.status, 0);
    for (int m = 0; m < 40; ++m) {
        for (int t = 0; t < 5; ++t) {
            EXPECT_FLOAT_EQ(fast.out[static_cast<size_t>(m * fast.frames + t)], std::log(10.0f));
        }
    }
}

TEST(MelFrontend, DegenerateCasesStayFinite) {
    // A single valid frame (per_feature has no spread) and a one-sample
    // symmetric window.
    {
        SpectrogramConfig c;
        c.pad_mode = "none";
        const Result r = run(MelFrontend(c), noise(400, 1));
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.frames, 1);
        for (float v : r.out) EXPECT_EQ(v, 0.0f);
    }
    {
        SpectrogramConfig c;  // constant: F = 2, V = 1
        const Result r = run(MelFrontend(c), noise(160, 1));
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.frames, 2);
        for (float v : r.out) EXPECT_EQ(v, 0.0f);
    }
    {
        SpectrogramConfig c = identity_config(4, 1, 2);
        const MelFrontend fe(c);
        EXPECT_EQ(fe.analysis_window, (std::vector<double>{0.0, 1.0, 0.0, 0.0}));
        const Result r = run(fe, noise(10, 2));
        ASSERT_EQ(r.status, 0);
        for (float v : r.out) EXPECT_TRUE(std::isfinite(v));
    }
}

// n_fft 1: every frame is one sample, and the last centred frame starts at
// n, past the signal; it must read zeros, not whatever follows the buffer.
TEST(MelFrontend, SingleBinTransform) {
    // P = 0 and hop 1, so 3 samples give 3 / 1 + 1 = 4 frames. Each frame is one sample weighted
    // by 1.0, so its power is x[t]².
    SpectrogramConfig c = identity_config(1, 1, 1);
    c.pre_emphasis = 0.0f;
    c.pad_mode = "reflect";
    const std::vector<float> x = {0.5f, -0.25f, 1.0f};
    const Result r = run(MelFrontend(c), x);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.frames, 4);
    ASSERT_EQ(r.mels, 1);
    for (int t = 0; t < 3; ++t) {
        EXPECT_FLOAT_EQ(r.out[static_cast<size_t>(t)],
                        std::log(x[static_cast<size_t>(t)] * x[static_cast<size_t>(t)] + 0x1p-24f));
    }
    EXPECT_EQ(r.out[3], 0.0f);  // zeroed by "none" normalisation
    c.normalize = "per_utterance";
    const Result kept = run(MelFrontend(c), x, 1, 4);
    ASSERT_EQ(kept.status, 0);
    // The empty frame sits at the floor: max (log10 1 = 0) - 8, then (x + 4) / 4.
    EXPECT_FLOAT_EQ(kept.out[3], -1.0f);
}

TEST(MelFrontend, OutputIsIdenticalForAnyThreadCountAndConcurrentCalls) {
    // The output must be bit-identical under memcmp for 1, 2, 3 and 8 threads, and for four
    // callers running compute at once on one const front end, on both the FFT path and the generic
    // path.
    SpectrogramConfig fast;
    SpectrogramConfig generic;
    generic.n_fft = 400;
    generic.n_mels = 80;
    generic.window = "hann_periodic";
    generic.pad_mode = "reflect";
    generic.normalize = "per_utterance";
    const std::vector<float> x = noise(16000, 77);
    for (const SpectrogramConfig* c : {&fast, &generic}) {
        const MelFrontend fe(*c);
        const Result one = run(fe, x, 1);
        ASSERT_EQ(one.status, 0);
        for (int threads : {2, 3, 8}) {
            const Result r = run(fe, x, threads);
            ASSERT_EQ(r.status, 0);
            ASSERT_EQ(r.out.size(), one.out.size());
            EXPECT_EQ(std::memcmp(r.out.data(), one.out.data(), one.out.size() * sizeof(float)), 0)
                << "n_fft " << c->n_fft << " threads " << threads;
        }
        std::vector<Result> results(4);
        std::vector<std::thread> callers;
        for (size_t i = 0; i < results.size(); ++i) {
            // i is captured by value so each thread writes its own slot; the 1 to 3 threads per
            // caller also vary the worker split between callers.
            callers.emplace_back([&, i] { results[i] = run(fe, x, static_cast<int>(i % 3) + 1); });
        }
        for (auto& t : callers) t.join();
        for (const Result& r : results) {
            ASSERT_EQ(r.status, 0);
            ASSERT_EQ(r.out.size(), one.out.size());
            EXPECT_EQ(std::memcmp(r.out.data(), one.out.data(), one.out.size() * sizeof(float)), 0)
                << "concurrent, n_fft " << c->n_fft;
        }
    }
}

TEST(MelFrontend, DefaultThreadCountAndMoreThreadsThanFrames) {
    // 480 samples give 480 / 160 + 1 = 4 frames. A thread count of 0 and one of 64, far above the
    // frame count, must both match the single-thread output.
    SpectrogramConfig c;
    const MelFrontend fe(c);
    const std::vector<float> x = noise(480, 6);  // 4 frames
    const Result one = run(fe, x, 1);
    EXPECT_EQ(run(fe, x, 0).out, one.out);
    EXPECT_EQ(run(fe, x, 64).out, one.out);
}

}  // namespace
