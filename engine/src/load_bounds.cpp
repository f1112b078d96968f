/*
 * Guards used at load time. check_size_key refuses a metadata value outside an inclusive range,
 * and check_tensor_data_in_file confirms that every tensor's bytes, as the GGUF header places
 * them, end within the file on disk. Each failure logs one line and returns the load error, while
 * a null gguf or path gives an invalid-argument status.
 */
#include "load_bounds.h"

#include <sys/stat.h>

#include <limits>

#include "gguf.h"
#include "log.h"

namespace talvo {

talvo_status check_size_key(const char* log_name, const char* key, int64_t value, int64_t lo,
                            int64_t hi) {
    // Both bounds are inclusive: with lo=1 and hi=8, both 1 and 8 pass and 0 fails.
    if (value >= lo && value <= hi) return TALVO_STATUS_OK;
    log_printf(TALVO_LOG_ERROR, "%s: %s = %lld is out of range [%lld, %lld]",
               log_name != nullptr ? log_name : "", key != nullptr ? key : "",
               static_cast<long long>(value), static_cast<long long>(lo),
               static_cast<long long>(hi));
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

talvo_status check_tensor_data_in_file(const gguf_context* gguf, const char* path,
                                       const char* log_name) {
    if (gguf == nullptr || path == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    log_name = log_name != nullptr ? log_name : "";
    const int64_t n = gguf_get_n_tensors(gguf);
    // With no tensors there is nothing to place, so the file is not examined.
    if (n <= 0) return TALVO_STATUS_OK;
    struct stat sb;
    if (::stat(path, &sb) != 0 || sb.st_size < 0) {
        log_printf(TALVO_LOG_ERROR, "%s: cannot read the size of %s", log_name, path);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const uint64_t file_size = static_cast<uint64_t>(sb.st_size);
    // Tensor offsets are relative to the start of the data section.
    const uint64_t base = gguf_get_data_offset(gguf);
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (int64_t id = 0; id < n; ++id) {
        const uint64_t rel = gguf_get_tensor_offset(gguf, id);
        const uint64_t size = gguf_get_tensor_size(gguf, id);
        // Each subtraction is in range because the earlier test holds, so base+rel+size is summed
        // only when it cannot wrap.
        const bool overflow = rel > kMax - base || size > kMax - base - rel;
        // An end exactly at the file size passes: base 100, rel 50, size 30 ends at 180, which
        // fits a 180-byte file but not a 179-byte one.
        if (!overflow && base + rel + size <= file_size) continue;
        const char* name = gguf_get_tensor_name(gguf, id);
        // The message reports the relative offset, not base+rel.
        log_printf(TALVO_LOG_ERROR,
                   "%s: tensor \"%s\" (%llu bytes at offset %llu) lies past the end of the file "
                   "(%llu bytes)",
                   log_name, name != nullptr ? name : "", static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(rel),
                   static_cast<unsigned long long>(file_size));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

}  // namespace talvo
