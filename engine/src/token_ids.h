// Range check of token ids before they index an embedding table: ggml's
// get_rows aborts the process on a row outside the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvo {

// Index of the first id outside [0, n_rows), or -1 when every id is a row.
// A NULL list with n > 0 fails at index 0. Families refuse a model file with
// 4 and a caller's id with 1, each with its own message.
inline int64_t first_id_out_of_range(const int32_t* ids, size_t n, int64_t n_rows) {
    if (n == 0) return -1;
    if (ids == nullptr) return 0;
    for (size_t i = 0; i < n; ++i) {
        if (ids[i] < 0 || ids[i] >= n_rows) return static_cast<int64_t>(i);
    }
    return -1;
}

inline int64_t first_id_out_of_range(const std::vector<int32_t>& ids, int64_t n_rows) {
    return first_id_out_of_range(ids.data(), ids.size(), n_rows);
}

}  // namespace talvo
