// gigaam's own log-mel front end: the FFT against a naive DFT, framing and
// clamping rules, thread-count independence, worker faults, and the numpy
// golden for n_fft 400 and 512.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include "arch/gigaam/log_mel.h"
#include "arch/gigaam/model.h"
#include "parallel.h"
#include "support/temp_dir.h"
#include "support/tiny_gigaam.h"

namespace talvo::gigaam {
namespace {

// Reads `count` raw floats in the machine's native byte order from tests/data/<dir>/<name> under
// the source tree. A missing or short file fails the expectation, but the vector still has `count`
// elements, so the caller goes on with zeros where nothing was read.
std::vector<float> read_data(const std::string& dir, const std::string& name, size_t count) {
    const auto path = std::filesystem::path(TALVO_TEST_SOURCE_DIR) / "tests" / "data" / dir / name;
    std::vector<float> v(count);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(float)));
    EXPECT_TRUE(in.good()) << path;
    return v;
}

// A configuration with a periodic Hann window and a random filterbank.
LogMelConfig config(int32_t n_fft = 400, int32_t win = 400, int32_t hop = 160, int32_t mels = 8) {
    LogMelConfig c;
    c.n_fft = n_fft;
    c.win_length = win;
    c.hop_length = hop;
    c.n_mels = mels;
    c.n_bins = n_fft / 2 + 1;
    // Builds a periodic Hann window, which divides by `win` rather than `win - 1`, so sample 0 is
    // 0 and the last sample is not.
    for (int32_t i = 0; i < win; ++i) {
        c.window.push_back(static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / win)));
    }
    // Seed 7 makes every call return the same filterbank, so outputs from two calls of config()
    // can be compared value for value.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(0.0f, 0.05f);
    c.filterbank.resize(static_cast<size_t>(c.n_bins * mels));
    for (float& v : c.filterbank) v = d(rng);
    return c;
}

// Uniform noise in [-0.5, 0.5). It is seeded, so the same length and seed always give the same
// samples.
std::vector<float> noise(size_t n, uint32_t seed = 3) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

TEST(GigaamFft, MatchesNaiveDft) {
    // Sizes 1, 2 and 3 cover the smallest edge cases, 25 is not a power of two, and 400 and 512
    // are the two n_fft values the golden test uses.
    for (int32_t n : {1, 2, 3, 25, 400, 512}) {
        SCOPED_TRACE(n);
        std::vector<float> x = noise(static_cast<size_t>(n), static_cast<uint32_t>(n));
        // The real input sits at the front of a buffer of 2n floats, with the tail left zero. The
        // output buffer holds 4n complex values, and only the first n are checked.
        std::vector<float> buf(2 * static_cast<size_t>(n));
        std::copy(x.begin(), x.end(), buf.begin());
        std::vector<Complex32> X(4 * static_cast<size_t>(n));
        fft(buf.data(), n, X.data());
        double peak = 0.0, worst = 0.0;
        for (int32_t k = 0; k < n; ++k) {
            double re = 0.0, im = 0.0;
            for (int32_t j = 0; j < n; ++j) {
                // Angle of the forward DFT, -2*pi*j*k/n, summed in double precision as the
                // reference.
                const double th = -2.0 * M_PI * static_cast<double>(j) * k / n;
                re += x[static_cast<size_t>(j)] * std::cos(th);
                im += x[static_cast<size_t>(j)] * std::sin(th);
            }
            peak = std::max(peak, std::hypot(re, im));
            worst = std::max(worst, std::hypot(X[static_cast<size_t>(k)].re - re,
                                               X[static_cast<size_t>(k)].im - im));
        }
        // The error bound is relative to the largest reference magnitude, and is never below 1e-5
        // absolute. With n = 1 the peak is at most 0.5, so the bound stays 1e-5.
        EXPECT_LE(worst, 1e-5 * std::max(1.0, peak));
    }
}

// There is no centre padding: a signal of n >= 400 samples gives 1 + (n - 400) / 160 frames. For
// example, 16000 gives 1 + 15600 / 160 = 1 + 97 = 98; 559 gives 1 + 0 = 1; 560 gives 1 + 1 = 2. A
// signal of 399 samples is shorter than one window and is refused.
TEST(GigaamLogMel, FramingRules) {
    const LogMelConfig c = config();
    struct Case {
        int32_t n;
        talvo_status status;
        int32_t frames;
    };
    const Case cases[] = {
        {400, TALVO_STATUS_OK, 1},    {399, TALVO_STATUS_INVALID_ARGUMENT, 0},
        {16000, TALVO_STATUS_OK, 98}, {559, TALVO_STATUS_OK, 1},  // the tail short of a hop
        {560, TALVO_STATUS_OK, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.n);
        const std::vector<float> x = noise(static_cast<size_t>(k.n));
        std::vector<float> out;
        int32_t frames = 0;
        // The last argument is the thread count.
        EXPECT_EQ(log_mel(c, x.data(), k.n, out, frames, 2), k.status);
        if (k.status != TALVO_STATUS_OK) continue;
        EXPECT_EQ(frames, k.frames);
        // Output is frame-major: 8 mel values for each frame.
        EXPECT_EQ(out.size(), static_cast<size_t>(8 * k.frames));
    }
    std::vector<float> out;
    int32_t frames = 0;
    // A null sample pointer is refused even when the length is valid.
    EXPECT_EQ(log_mel(c, nullptr, 400, out, frames, 1), TALVO_STATUS_INVALID_ARGUMENT);
}

// 700 samples give 1 + 300 / 160 = 2 frames, the same as 560 samples. Frame 1 ends at sample 559,
// so samples 560..699 are never read. Setting them to 1000 therefore must not change a single bit
// of the output.
TEST(GigaamLogMel, TrailingSamplesAreIgnored) {
    const LogMelConfig c = config();
    std::vector<float> x = noise(700);
    std::vector<float> a, b;
    int32_t fa = 0, fb = 0;
    ASSERT_EQ(log_mel(c, x.data(), 560, a, fa, 1), TALVO_STATUS_OK);
    for (size_t i = 560; i < x.size(); ++i) x[i] = 1000.0f;
    ASSERT_EQ(log_mel(c, x.data(), 700, b, fb, 1), TALVO_STATUS_OK);
    EXPECT_EQ(fa, fb);
    EXPECT_EQ(a, b);
}

// 800 samples give 3 frames. Silence must come out as exactly log(1e-9), and a constant 1e6 signal
// as exactly log(1e9), so both clamp bounds are checked with exact equality.
TEST(GigaamLogMel, ClampsBothEnds) {
    const LogMelConfig c = config();
    std::vector<float> zeros(800, 0.0f), huge(800, 1e6f);
    std::vector<float> out;
    int32_t frames = 0;
    ASSERT_EQ(log_mel(c, zeros.data(), 800, out, frames, 1), TALVO_STATUS_OK);
    for (float v : out) ASSERT_EQ(v, std::log(1e-9f));
    ASSERT_EQ(log_mel(c, huge.data(), 800, out, frames, 1), TALVO_STATUS_OK);
    for (float v : out) ASSERT_EQ(v, std::log(1e9f));
}

TEST(GigaamLogMel, ThreadCountsGiveIdenticalOutput) {
    const LogMelConfig c = config();
    const std::vector<float> x = noise(16000);
    std::vector<float> ref;
    int32_t frames = 0;
    ASSERT_EQ(log_mel(c, x.data(), 16000, ref, frames, 1), TALVO_STATUS_OK);
    // Pins the reported hardware thread count to 8, so the `0` case does not depend on the
    // machine. It is reset at the end because the setting is global.
    set_hardware_threads_for_test(8);
    // 200 threads is more than the 98 frames. Every count must reproduce the single-thread output
    // exactly.
    for (int32_t t : {3, 8, 0, 200}) {
        SCOPED_TRACE(t);
        std::vector<float> out;
        ASSERT_EQ(log_mel(c, x.data(), 16000, out, frames, t), TALVO_STATUS_OK);
        EXPECT_EQ(out, ref);
    }
    set_hardware_threads_for_test(0);
}

// Worker threads are numbered from 1; the caller is worker 0.
TEST(GigaamLogMel, ThreadStartFaultIsRethrown) {
    const LogMelConfig c = config();
    const std::vector<float> x = noise(16000);
    std::vector<float> out;
    int32_t frames = 0;
    // Makes worker 2 fail to start. With 4 threads over 98 frames, that worker is launched, and
    // the std::system_error escapes log_mel rather than becoming a status.
    set_thread_start_fault_for_test(2);
    EXPECT_THROW(log_mel(c, x.data(), 16000, out, frames, 4), std::system_error);
    // Two frames start only one thread: the fault on the second is never reached.
    EXPECT_EQ(log_mel(c, x.data(), 560, out, frames, 8), TALVO_STATUS_OK);
    EXPECT_EQ(frames, 2);
    // The fault setting is global, so it is cleared for later tests.
    set_thread_start_fault_for_test(0);
}

TEST(GigaamLogMel, MatchesNumpyGolden) {
    // 8000 samples give 1 + 7600 / 160 = 48 frames. The same 400-sample window is used under both
    // FFT sizes, so with 512 it is shorter than the FFT.
    const std::vector<float> x = read_data("frontend", "input.f32", 8000);
    const std::vector<float> window = read_data("gigaam", "window_400.f32", 400);
    for (int32_t n_fft : {400, 512}) {
        SCOPED_TRACE(n_fft);
        // 201 bins for n_fft 400 and 257 for n_fft 512.
        const size_t bins = static_cast<size_t>(n_fft / 2 + 1);
        const std::string suffix = "_" + std::to_string(n_fft) + ".f32";
        test::TinyGigaam m;
        m.num_mels = 64;
        m.n_fft = n_fft;
        m.window = window;
        m.filterbank = read_data("gigaam", "fb" + suffix, 64 * bins);
        test::TempDir dir;
        talvo_model* raw = nullptr;
        // The model goes through the real loader, so the config under test is the one the loader
        // builds from the file, not one from config().
        ASSERT_EQ(test::load_gigaam(m.write(dir.file("m.gguf")), &raw), TALVO_STATUS_OK);
        std::unique_ptr<talvo_model, void (*)(talvo_model*)> model(raw, talvo_model_free);
        // The downcast relies on load_gigaam returning a GigaamModel.
        const LogMelConfig& c = static_cast<const GigaamModel&>(*model).frontend;
        std::vector<float> out;
        int32_t frames = 0;
        ASSERT_EQ(log_mel(c, x.data(), 8000, out, frames, 3), TALVO_STATUS_OK);
        ASSERT_EQ(frames, 48);
        const std::vector<float> want = read_data("gigaam", "logmel" + suffix, 64 * 48);
        double worst = 0.0;
        for (size_t i = 0; i < want.size(); ++i) {
            worst = std::max(worst, static_cast<double>(std::fabs(out[i] - want[i])));
        }
        // Absolute tolerance on log values against the stored numpy output.
        EXPECT_LE(worst, 1e-4);
    }
}

}  // namespace
}  // namespace talvo::gigaam
