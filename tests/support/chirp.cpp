/*
 * Samples amplitude · sin(2π(f0 + sweep·t)·t) at t = i / 16000 seconds; a non-positive n yields an
 * empty vector.
 */
#include "support/chirp.h"

#include <cmath>

namespace talvo::test {

std::vector<float> chirp(int n, double f0, double sweep, double amplitude) {
    std::vector<float> v(static_cast<size_t>(n > 0 ? n : 0));
    for (size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        v[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * (f0 + sweep * t) * t));
    }
    return v;
}

}  // namespace talvo::test
