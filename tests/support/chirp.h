// A rising tone at 16 kHz for tests that need audio with structure:
// amplitude x sin(2 pi (f0 + sweep t) t).
#pragma once

#include <vector>

namespace talvo::test {

std::vector<float> chirp(int n, double f0, double sweep, double amplitude = 0.1);

}  // namespace talvo::test
