/*
 * Typed readers for GGUF key-value metadata, built on the gguf C API. Three result styles sit side
 * by side: the gguf_get_* helpers return 0 for absent, 1 for read and 2 for wrong type; the read_*
 * helpers return a KvRead that also marks a uint32 above INT32_MAX; and the talvo_status wrappers
 * log and turn any failure into TALVO_STATUS_GGUF_LOAD_ERROR. Single-key readers leave their
 * output untouched unless they succeed or fall back to a default. read_model_metadata combines
 * read_capabilities and read_languages to fill a talvo_model's capability flags and language
 * lists.
 */
#include "gguf_read.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "gguf.h"
#include "log.h"
#include "model.h"

namespace talvo {
namespace {

// A null context or key is treated as absent rather than passed into the library, which reports a
// missing key as a negative id.
int64_t find_key(const gguf_context* ctx, const char* key) {
    if (ctx == nullptr || key == nullptr) return -1;
    return gguf_find_key(ctx, key);
}

const char* name_or_empty(const char* s) { return s != nullptr ? s : ""; }

// Covers both a missing key and a wrong type, because the require helpers only know that the read
// did not return 1.
talvo_status required_failed(const char* key, const char* log_name) {
    log_printf(TALVO_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type",
               name_or_empty(log_name), name_or_empty(key));
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

talvo_status optional_failed(const char* key, const char* log_name) {
    log_printf(TALVO_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", name_or_empty(log_name),
               name_or_empty(key));
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

// A string KV whose value comes back null also counts as wrong type (2), and out is left as it
// was.
int gguf_get_str(const gguf_context* ctx, const char* key, std::string& out) {
    const int64_t id = find_key(ctx, key);
    if (id < 0) return 0;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) return 2;
    const char* value = gguf_get_val_str(ctx, id);
    if (value == nullptr) return 2;
    out = value;
    return 1;
}

int gguf_get_u32(const gguf_context* ctx, const char* key, uint32_t& out) {
    const int64_t id = find_key(ctx, key);
    if (id < 0) return 0;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_UINT32) return 2;
    out = gguf_get_val_u32(ctx, id);
    return 1;
}

int gguf_get_f32(const gguf_context* ctx, const char* key, float& out) {
    const int64_t id = find_key(ctx, key);
    if (id < 0) return 0;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_FLOAT32) return 2;
    out = gguf_get_val_f32(ctx, id);
    return 1;
}

// Accepts INT32 or UINT32. A UINT32 goes through static_cast with no range check, whereas
// read_optional_i32 reports values above INT32_MAX as above_int32.
int gguf_get_int(const gguf_context* ctx, const char* key, int32_t& out) {
    const int64_t id = find_key(ctx, key);
    if (id < 0) return 0;
    switch (gguf_get_kv_type(ctx, id)) {
        case GGUF_TYPE_INT32:
            out = gguf_get_val_i32(ctx, id);
            return 1;
        case GGUF_TYPE_UINT32:
            out = static_cast<int32_t>(gguf_get_val_u32(ctx, id));
            return 1;
        default:
            return 2;
    }
}

// Builds a local vector and moves it in only at the end, so a null element returns 2 with out
// unchanged. An empty array returns 1 with out empty.
int gguf_get_str_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out) {
    const int64_t id = find_key(ctx, key);
    if (id < 0) return 0;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return 2;
    if (gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING) return 2;
    const size_t n = gguf_get_arr_n(ctx, id);
    std::vector<std::string> values;
    values.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char* s = gguf_get_arr_str(ctx, id, i);
        if (s == nullptr) return 2;
        values.emplace_back(s);
    }
    out = std::move(values);
    return 1;
}

// Only INT32 elements are accepted here, so a UINT32 array returns 2 (read_int_array accepts
// both). A null data pointer is allowed only for an empty array.
int gguf_get_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
    const int64_t id = find_key(ctx, key);
    if (id < 0) return 0;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return 2;
    if (gguf_get_arr_type(ctx, id) != GGUF_TYPE_INT32) return 2;
    const size_t n = gguf_get_arr_n(ctx, id);
    const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, id));
    if (data == nullptr && n != 0) return 2;
    out.assign(data, data + n);
    return 1;
}

// Separates a valid UINT32 that does not fit int32. For example, 2147483648 gives above_int32 and
// leaves out unchanged.
KvRead read_optional_u32(const gguf_context* ctx, const char* key, uint32_t& out) {
    const int64_t id = find_key(ctx, key);
    if (id < 0) return KvRead::absent;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_UINT32) return KvRead::wrong_type;
    const uint32_t v = gguf_get_val_u32(ctx, id);
    if (v > static_cast<uint32_t>(INT32_MAX)) return KvRead::above_int32;
    out = v;
    return KvRead::found;
}

// Checks the same range as read_optional_u32 for UINT32 keys; INT32 values are taken as stored.
KvRead read_optional_i32(const gguf_context* ctx, const char* key, int32_t& out) {
    const int64_t id = find_key(ctx, key);
    if (id < 0) return KvRead::absent;
    switch (gguf_get_kv_type(ctx, id)) {
        case GGUF_TYPE_INT32:
            out = gguf_get_val_i32(ctx, id);
            return KvRead::found;
        case GGUF_TYPE_UINT32: {
            const uint32_t v = gguf_get_val_u32(ctx, id);
            if (v > static_cast<uint32_t>(INT32_MAX)) return KvRead::above_int32;
            out = static_cast<int32_t>(v);
            return KvRead::found;
        }
        default:
            return KvRead::wrong_type;
    }
}

KvRead read_optional_f32(const gguf_context* ctx, const char* key, float& out) {
    const int64_t id = find_key(ctx, key);
    if (id < 0) return KvRead::absent;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_FLOAT32) return KvRead::wrong_type;
    out = gguf_get_val_f32(ctx, id);
    return KvRead::found;
}

// UINT32 elements are checked one by one, so [16, 4294967295] returns above_int32 at index 1 with
// out untouched. INT32 elements are copied in a single memcpy.
KvRead read_int_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
    const int64_t id = find_key(ctx, key);
    if (id < 0) return KvRead::absent;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return KvRead::wrong_type;
    const gguf_type type = gguf_get_arr_type(ctx, id);
    if (type != GGUF_TYPE_INT32 && type != GGUF_TYPE_UINT32) return KvRead::wrong_type;
    const size_t n = gguf_get_arr_n(ctx, id);
    // The data pointer is fetched only for a non-empty array, so an empty array returns found with
    // out empty.
    const void* data = n != 0 ? gguf_get_arr_data(ctx, id) : nullptr;
    if (data == nullptr && n != 0) return KvRead::wrong_type;
    std::vector<int32_t> values(n);
    if (type == GGUF_TYPE_UINT32) {
        const auto* u = static_cast<const uint32_t*>(data);
        for (size_t i = 0; i < n; ++i) {
            if (u[i] > static_cast<uint32_t>(INT32_MAX)) return KvRead::above_int32;
            values[i] = static_cast<int32_t>(u[i]);
        }
    } else if (n != 0) {
        std::memcpy(values.data(), data, n * sizeof(int32_t));
    }
    out = std::move(values);
    return KvRead::found;
}

// Collapses a KvRead into a status. Both wrong_type and above_int32 are logged as a wrong type and
// return GGUF_LOAD_ERROR.
talvo_status check_kv_read(KvRead result, const char* key, const char* log_name) {
    if (result == KvRead::absent || result == KvRead::found) return TALVO_STATUS_OK;
    log_printf(TALVO_LOG_ERROR, "%s: \"%s\" has wrong type", name_or_empty(log_name),
               name_or_empty(key));
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

// Any result other than 1, whether the key is absent or has another type, fails and logs through
// required_failed.
talvo_status gguf_require_u32(const gguf_context* ctx, const char* key, const char* log_name,
                              uint32_t& out) {
    if (gguf_get_u32(ctx, key, out) != 1) return required_failed(key, log_name);
    return TALVO_STATUS_OK;
}

talvo_status gguf_require_f32(const gguf_context* ctx, const char* key, const char* log_name,
                              float& out) {
    if (gguf_get_f32(ctx, key, out) != 1) return required_failed(key, log_name);
    return TALVO_STATUS_OK;
}

talvo_status gguf_require_str(const gguf_context* ctx, const char* key, const char* log_name,
                              std::string& out) {
    if (gguf_get_str(ctx, key, out) != 1) return required_failed(key, log_name);
    return TALVO_STATUS_OK;
}

// Only a BOOL KV is accepted, stored as 0 or 1. A missing key takes the default, and a present key
// of another type fails.
talvo_status gguf_optional_bool(const gguf_context* ctx, const char* key, const char* log_name,
                                uint8_t default_value, uint8_t& out) {
    const int64_t id = find_key(ctx, key);
    if (id < 0) {
        out = default_value;
        return TALVO_STATUS_OK;
    }
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_BOOL) return optional_failed(key, log_name);
    out = gguf_get_val_bool(ctx, id) ? 1 : 0;
    return TALVO_STATUS_OK;
}

// A null default becomes the empty string. A present key that is not a string fails through
// gguf_get_str.
talvo_status gguf_optional_str(const gguf_context* ctx, const char* key, const char* log_name,
                               const char* default_value, std::string& out) {
    const int64_t id = find_key(ctx, key);
    if (id < 0) {
        out = name_or_empty(default_value);
        return TALVO_STATUS_OK;
    }
    if (gguf_get_str(ctx, key, out) != 1) return optional_failed(key, log_name);
    return TALVO_STATUS_OK;
}

// Unlike gguf_get_int, only INT32 is accepted, so a key stored as UINT32 5 returns
// GGUF_LOAD_ERROR.
talvo_status gguf_optional_i32(const gguf_context* ctx, const char* key, const char* log_name,
                               int32_t default_value, int32_t& out) {
    const int64_t id = find_key(ctx, key);
    if (id < 0) {
        out = default_value;
        return TALVO_STATUS_OK;
    }
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_INT32) return optional_failed(key, log_name);
    out = gguf_get_val_i32(ctx, id);
    return TALVO_STATUS_OK;
}

// Reads UINT32 only and casts it to int32 with no range check. A missing key (result 0) takes the
// default.
talvo_status read_optional_u32_kv(const gguf_context* ctx, const char* key, const char* log_name,
                                  int32_t default_value, int32_t& out) {
    uint32_t v = 0;
    switch (gguf_get_u32(ctx, key, v)) {
        case 1:
            out = static_cast<int32_t>(v);
            return TALVO_STATUS_OK;
        case 2:
            return log_error_status(TALVO_STATUS_GGUF_LOAD_ERROR, "%s: KV %s has wrong type",
                                    name_or_empty(log_name), name_or_empty(key));
        default:
            out = default_value;
            return TALVO_STATUS_OK;
    }
}

talvo_status read_optional_f32_kv(const gguf_context* ctx, const char* key, const char* log_name,
                                  float default_value, float& out) {
    // read_optional_f32 writes out only on found, so out holds either the stored value or the
    // default.
    switch (read_optional_f32(ctx, key, out)) {
        case KvRead::found:
            return TALVO_STATUS_OK;
        case KvRead::absent:
            out = default_value;
            return TALVO_STATUS_OK;
        default:
            return log_error_status(TALVO_STATUS_GGUF_LOAD_ERROR, "%s: KV %s has wrong type",
                                    name_or_empty(log_name), name_or_empty(key));
    }
}

// Checks the key, the array kind and the element type one at a time so each failure logs its own
// message. read_int_array then repeats these checks and adds the range check.
talvo_status read_required_int_array(const gguf_context* ctx, const char* key, const char* log_name,
                                     std::vector<int32_t>& out) {
    const char* name = name_or_empty(log_name);
    const int64_t id = find_key(ctx, key);
    if (id < 0) {
        return log_error_status(TALVO_STATUS_GGUF_LOAD_ERROR, "%s: missing required KV %s", name,
                                name_or_empty(key));
    }
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) {
        return log_error_status(TALVO_STATUS_GGUF_LOAD_ERROR, "%s: KV %s is not an array", name,
                                key);
    }
    const gguf_type et = gguf_get_arr_type(ctx, id);
    if (et != GGUF_TYPE_UINT32 && et != GGUF_TYPE_INT32) {
        return log_error_status(TALVO_STATUS_GGUF_LOAD_ERROR,
                                "%s: KV %s array element type is not u32/i32 (got %d)", name, key,
                                static_cast<int>(et));
    }
    // An element above INT32_MAX would turn negative as a signed size.
    if (read_int_array(ctx, key, out) != KvRead::found) {
        return log_error_status(TALVO_STATUS_GGUF_LOAD_ERROR, "%s: KV %s has an element above %d",
                                name, key, INT32_MAX);
    }
    return TALVO_STATUS_OK;
}

// An absent key leaves its field as it was. A non-BOOL key stops the loop, with fields from
// earlier table entries already written.
talvo_status read_capabilities(const gguf_context* ctx, talvo_capabilities& caps) {
    if (ctx == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const struct {
        const char* key;
        uint8_t* field;
    } keys[] = {
        {"stt.capability.translate", &caps.translate},
        {"stt.capability.lang_detect", &caps.lang_detect},
        {"stt.capability.streaming", &caps.streaming},
    };
    for (const auto& k : keys) {
        const int64_t id = gguf_find_key(ctx, k.key);
        if (id < 0) continue;
        if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_BOOL) return TALVO_STATUS_GGUF_LOAD_ERROR;
        *k.field = gguf_get_val_bool(ctx, id) ? 1 : 0;
    }
    return TALVO_STATUS_OK;
}

// The three lists are read in order, and each list found is handed to its model setter at once. A
// wrong-type list returns with the earlier lists already set on the model.
talvo_status read_languages(const gguf_context* ctx, talvo_model& model) {
    if (ctx == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    std::vector<std::string> list;
    int rc = gguf_get_str_array(ctx, "general.languages", list);
    if (rc == 2) return TALVO_STATUS_GGUF_LOAD_ERROR;
    if (rc == 1) set_model_languages(&model, std::move(list));

    // Puts the possibly moved-from vector back into a known empty state before it is reused.
    list.clear();
    rc = gguf_get_str_array(ctx, "stt.translation.target_languages", list);
    if (rc == 2) return TALVO_STATUS_GGUF_LOAD_ERROR;
    if (rc == 1) set_translation_targets(&model, std::move(list));

    list.clear();
    rc = gguf_get_str_array(ctx, "stt.translation.pairs", list);
    if (rc == 2) return TALVO_STATUS_GGUF_LOAD_ERROR;
    if (rc == 1) set_translation_pairs(&model, std::move(list));
    return TALVO_STATUS_OK;
}

// Reads through gguf_require_u32, so only UINT32 is accepted. out is written only on success; for
// example, a stored 7 gives 7.
talvo_status gguf_require_int(const gguf_context* ctx, const char* key, const char* log_name,
                              int32_t& out) {
    uint32_t v = 0;
    const talvo_status st = gguf_require_u32(ctx, key, log_name, v);
    if (st == TALVO_STATUS_OK) out = static_cast<int32_t>(v);
    return st;
}

// Bridges the uint8_t helper to a bool. A missing key still gives OK, so out then gets the
// default.
talvo_status gguf_optional_flag(const gguf_context* ctx, const char* key, const char* log_name,
                                bool default_value, bool& out) {
    uint8_t v = 0;
    const talvo_status st = gguf_optional_bool(ctx, key, log_name, default_value ? 1 : 0, v);
    if (st == TALVO_STATUS_OK) out = v != 0;
    return st;
}

// Adds the log line that neither helper writes. Any non-OK result, including INVALID_ARGUMENT for
// a null context, is returned as GGUF_LOAD_ERROR.
talvo_status read_model_metadata(const gguf_context* ctx, const char* log_name,
                                 talvo_model& model) {
    if (read_capabilities(ctx, model.capabilities) != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "%s: a stt.capability.* key has the wrong type",
                   name_or_empty(log_name));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (read_languages(ctx, model) != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "%s: a language list key has the wrong type",
                   name_or_empty(log_name));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

}  // namespace talvo
