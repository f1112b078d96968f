/*
 * Builds the host table of relative positions for the conformer attention. The inverse frequencies
 * are computed once into `inv`. Each row r then holds the sine and cosine of (e0 - r) times each
 * frequency, written in interleaved pairs.
 */
#include "graph/positional.h"

#include <cmath>

namespace talvo {

void positional_table(std::vector<float>& table, std::vector<float>& inv, int D, int64_t L,
                      int64_t e0) {
    const int half = D / 2;
    inv.assign(static_cast<size_t>(half > 0 ? half : 0), 0.0f);
    const float c = -9.2103405f / static_cast<float>(D);  // -ln(10000) / D
    for (int k = 0; k < half; ++k)
        inv[static_cast<size_t>(k)] = std::exp(c * static_cast<float>(2 * k));
    // A non-positive L or D leaves the table empty. With an odd D the last value of every row
    // stays 0, since the pairs end at index D - 2.
    table.assign(static_cast<size_t>(L > 0 && D > 0 ? L * D : 0), 0.0f);
    for (int64_t r = 0; r < L; ++r) {
        // Distances count down from e0: with e0 = 2 and L = 5 the rows encode 2, 1, 0, -1, -2.
        const float p = static_cast<float>(e0 - r);
        float* row = table.data() + r * D;
        for (int k = 0; k < half; ++k) {
            const float a = p * inv[static_cast<size_t>(k)];
            row[2 * k] = std::sin(a);
            row[2 * k + 1] = std::cos(a);
        }
    }
}

}  // namespace talvo
