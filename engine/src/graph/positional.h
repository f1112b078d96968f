// Host tables of relative positions for the conformer attention.
#pragma once

#include <cstdint>
#include <vector>

namespace talvo {

// Relative positional table of L rows of D values: row r encodes the distance
// e0 - r (sines at even, cosines at odd positions). `inv` receives the D / 2
// inverse frequencies.
void positional_table(std::vector<float>& table, std::vector<float>& inv, int D, int64_t L,
                      int64_t e0);

}  // namespace talvo
