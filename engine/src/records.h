// Copy rules for caller-owned records: parameters are overlaid on this
// version's defaults; results are copied back up to the smaller size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "talvo.h"

namespace talvo {

// Minimum accepted struct_size of each record (its oldest layout).
inline constexpr uint64_t kMinModelLoadParams = 24;
inline constexpr uint64_t kMinSessionParams = 16;
inline constexpr uint64_t kMinRunParams = 68;
inline constexpr uint64_t kMinTimings = 24;
inline constexpr uint64_t kMinSegment = 48;
inline constexpr uint64_t kMinWord = 48;
inline constexpr uint64_t kMinToken = 48;
inline constexpr uint64_t kMinSpeakerSegment = 32;
inline constexpr uint64_t kMinVadInfo = 16;
inline constexpr uint64_t kMinVadSessionParams = 12;
inline constexpr uint64_t kMinVadResult = 28;
inline constexpr uint64_t kMinVadSegment = 24;

// Defaults overlaid with min(caller's struct_size, current size) bytes of the
// caller's record. The caller has already checked the minimum size.
template <class Record>
Record overlay_params(const Record& defaults, const Record* caller) {
    Record out = defaults;
    if (caller != nullptr) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(caller->struct_size, sizeof(Record)));
        std::memcpy(&out, caller, n);
    }
    return out;
}

// Copies a complete result record into the caller's, keeping the caller's
// struct_size and writing no more than it declares.
template <class Record>
void copy_result(Record& full, Record* caller) {
    full.struct_size = caller->struct_size;
    size_t n = static_cast<size_t>(std::min<uint64_t>(caller->struct_size, sizeof(Record)));
    std::memcpy(caller, &full, n);
}

}  // namespace talvo
