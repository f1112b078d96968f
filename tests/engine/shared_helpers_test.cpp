// Small shared pieces: the token-id range check, sample counts as
// milliseconds and the platform's matrix-vector product.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "audio/sample_time.h"
#include "platform/blas.h"
#include "token_ids.h"

namespace {

// The result is the index of the first id below 0 or not below rows, or -1 when every id fits. For
// example {0, 10} with 10 rows gives 1, and a negative id at index 0 gives 0. Rows is 64-bit, so
// INT32_MAX fits a table of INT32_MAX + 1 rows. With zero or negative rows, any id is out of range
// at index 0.
TEST(TokenIds, FirstIdOutsideTheTable) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    const struct {
        std::vector<int32_t> ids;
        int64_t rows;
        int64_t want;
    } cases[] = {
        {{}, 10, -1},      {{0, 9}, 10, -1},      {{0, 10}, 10, 1},
        {{-1, 3}, 10, 0},  {{3, 4, kMin}, 10, 2}, {{kMax}, int64_t{kMax} + 1, -1},
        {{kMax}, kMax, 0}, {{0}, 0, 0},           {{0}, -5, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(talvo::first_id_out_of_range(c.ids, c.rows), c.want)
            << c.ids.size() << " ids, " << c.rows << " rows";
    }
    // With the pointer-and-count form, null with a count of 0 is an empty list. Null with a count
    // of 3 is reported at index 0.
    EXPECT_EQ(talvo::first_id_out_of_range(nullptr, 0, 10), -1);
    EXPECT_EQ(talvo::first_id_out_of_range(nullptr, 3, 10), 0);
}

// The conversion floors in 64-bit arithmetic. 2147484 samples give 2147484000 / 16000 = 134217.75,
// which becomes 134217. INT64_MAX maps to 576460752303423487 with no overflow. -1 floors to -1, 1
// sample at 3 Hz gives 333, and a rate of zero or less gives 0.
TEST(SampleTime, MillisecondsPastThe32BitEdge) {
    const struct {
        int64_t samples, rate, want;
    } cases[] = {
        {0, 16000, 0},
        {15, 16000, 0},  // floor
        {16, 16000, 1},
        {16000, 16000, 1000},
        // samples * 1000 passes INT32_MAX (about 37 minutes at 16 kHz).
        {2147483, 16000, 134217},
        {2147484, 16000, 134217},
        {4294968, 16000, 268435},
        {int64_t{16000} * 3600 * 24, 16000, int64_t{1000} * 3600 * 24},
        {std::numeric_limits<int64_t>::max(), 16000, 576460752303423487},
        {-1, 16000, -1},  // floor, not truncation
        {-16000, 16000, -1000},
        {44100, 44100, 1000},
        {1, 3, 333},
        {100, 0, 0},
        {100, -8000, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(talvo::samples_to_ms(c.samples, c.rate), c.want) << c.samples << " @ " << c.rate;
    }
    // The rate defaults to 16 kHz, and the function is constexpr.
    EXPECT_EQ(talvo::samples_to_ms(48000), 3000);  // 16 kHz by default
    static_assert(talvo::samples_to_ms(32000) == 2000);
}

// Checks y = alpha*op(A)*x + beta*y against a double loop, with op(A) either A (m by n) or its
// transpose. Rows sit lda apart, so the two padding columns are skipped.
TEST(Blas, SgemvMatchesPlainLoop) {
    const int m = 5, n = 7, lda = 9;  // a row stride wider than the row
    std::vector<float> a(static_cast<size_t>(m * lda));
    // Every value is a multiple of 0.125 between -0.5 and 1.0, exact in float.
    for (size_t i = 0; i < a.size(); ++i) a[i] = 0.125f * static_cast<float>((i * 7) % 13) - 0.5f;
    for (bool trans : {false, true}) {
        const int nx = trans ? m : n, ny = trans ? n : m;
        std::vector<float> x(static_cast<size_t>(nx)), y(static_cast<size_t>(ny));
        for (int i = 0; i < nx; ++i)
            x[static_cast<size_t>(i)] = 0.25f * static_cast<float>(i) - 1.0f;
        for (int i = 0; i < ny; ++i) y[static_cast<size_t>(i)] = static_cast<float>(i);
        const float alpha = 1.5f, beta = -0.5f;
        std::vector<double> want(static_cast<size_t>(ny));
        for (int r = 0; r < ny; ++r) {
            double acc = 0.0;
            for (int k = 0; k < nx; ++k) {
                const float aval = trans ? a[static_cast<size_t>(k * lda + r)]
                                         : a[static_cast<size_t>(r * lda + k)];
                acc += static_cast<double>(aval) * x[static_cast<size_t>(k)];
            }
            want[static_cast<size_t>(r)] = alpha * acc + beta * y[static_cast<size_t>(r)];
        }
        talvo::platform::sgemv(trans, m, n, alpha, a.data(), lda, x.data(), beta, y.data());
        for (int r = 0; r < ny; ++r)
            EXPECT_NEAR(y[static_cast<size_t>(r)], want[static_cast<size_t>(r)], 1e-5)
                << (trans ? "trans " : "") << r;
    }
}

}  // namespace
