// Typed GGUF key readers shared by every loader. ggml's own getters abort on a
// type mismatch, so each reader checks the stored type before fetching.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "talvo.h"

struct gguf_context;
struct talvo_capabilities;
struct talvo_model;

namespace talvo {

// Three-way readers: 0 key absent, 1 value stored, 2 key has another type.
// On 0 and 2 the output is untouched. They never log. A NULL context or key
// reads as absent.
int gguf_get_str(const gguf_context* ctx, const char* key, std::string& out);
int gguf_get_u32(const gguf_context* ctx, const char* key, uint32_t& out);
int gguf_get_f32(const gguf_context* ctx, const char* key, float& out);
// Signed or unsigned 32-bit; an unsigned value keeps its bit pattern.
int gguf_get_int(const gguf_context* ctx, const char* key, int32_t& out);
// On 1 the output list is replaced.
int gguf_get_str_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out);
int gguf_get_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);

// What an optional reader found. The output is written only on `found`.
enum class KvRead {
    absent,       // no such key (or a NULL context or key)
    found,        // the value was stored
    wrong_type,   // the key holds another GGUF type
    above_int32,  // a u32 value (or array element) above INT32_MAX
};

// u32 keys holding at most INT32_MAX. Families that need the full unsigned
// range use gguf_get_u32.
KvRead read_optional_u32(const gguf_context* ctx, const char* key, uint32_t& out);
// i32 keys, or u32 keys holding at most INT32_MAX.
KvRead read_optional_i32(const gguf_context* ctx, const char* key, int32_t& out);
KvRead read_optional_f32(const gguf_context* ctx, const char* key, float& out);
// Arrays of i32 or of u32 (every element at most INT32_MAX); on `found` the
// list is replaced.
KvRead read_int_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);

// For families whose own texts name no message: 0 for absent or found, else 4
// after "<log_name>: "<key>" has wrong type" (a u32 above INT32_MAX counts as
// a wrong type). Use: check_kv_read(read_optional_u32(g, key, v), key, name).
talvo_status check_kv_read(KvRead result, const char* key, const char* log_name);

// Required readers: 0, or 4 after "<log_name>: required KV "<key>" missing or
// wrong type". The output is untouched on failure.
talvo_status gguf_require_u32(const gguf_context* ctx, const char* key, const char* log_name,
                              uint32_t& out);
talvo_status gguf_require_f32(const gguf_context* ctx, const char* key, const char* log_name,
                              float& out);
talvo_status gguf_require_str(const gguf_context* ctx, const char* key, const char* log_name,
                              std::string& out);
// A required u32 kept bit for bit in a signed field: values of 2^31 and more
// read as negative for the family's range rules to refuse.
talvo_status gguf_require_int(const gguf_context* ctx, const char* key, const char* log_name,
                              int32_t& out);

// Optional readers: an absent key stores the default; a key of another type
// gives 4 after "<log_name>: optional KV "<key>" has wrong type".
talvo_status gguf_optional_bool(const gguf_context* ctx, const char* key, const char* log_name,
                                uint8_t default_value, uint8_t& out);
// gguf_optional_bool into a bool field; untouched on failure.
talvo_status gguf_optional_flag(const gguf_context* ctx, const char* key, const char* log_name,
                                bool default_value, bool& out);
// A NULL default stores the empty string.
talvo_status gguf_optional_str(const gguf_context* ctx, const char* key, const char* log_name,
                               const char* default_value, std::string& out);
// Signed 32-bit only: an unsigned key is a wrong type.
talvo_status gguf_optional_i32(const gguf_context* ctx, const char* key, const char* log_name,
                               int32_t default_value, int32_t& out);

// The rotary encoder-decoder families' readers (their own texts). An optional
// u32 kept bit for bit in a signed field, or an f32: absent stores the
// default, another type gives 4 after "<log_name>: KV <key> has wrong type".
talvo_status read_optional_u32_kv(const gguf_context* ctx, const char* key, const char* log_name,
                                  int32_t default_value, int32_t& out);
talvo_status read_optional_f32_kv(const gguf_context* ctx, const char* key, const char* log_name,
                                  float default_value, float& out);
// A required array of u32 or i32 elements: 4 after "<log_name>: missing
// required KV <key>", "... KV <key> is not an array", "... KV <key> array
// element type is not u32/i32 (got <type>)" or "... KV <key> has an element
// above 2147483647".
talvo_status read_required_int_array(const gguf_context* ctx, const char* key, const char* log_name,
                                     std::vector<int32_t>& out);

// Overrides the family's translate, lang_detect and streaming defaults from
// "stt.capability.*". A non-boolean key gives 4 at once, silently.
talvo_status read_capabilities(const gguf_context* ctx, talvo_capabilities& caps);

// Replaces the language, translation-target and pair lists that the file
// declares; absent keys leave the lists as they are. A list of another type
// gives 4, silently (the loader reports it).
talvo_status read_languages(const gguf_context* ctx, talvo_model& model);

// read_capabilities then read_languages into the model, as every loader starts:
// 0, or 4 after "<log_name>: a stt.capability.* key has the wrong type" or
// "<log_name>: a language list key has the wrong type".
talvo_status read_model_metadata(const gguf_context* ctx, const char* log_name, talvo_model& model);

}  // namespace talvo
