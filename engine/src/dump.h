// Debug tensor dumps: with TALVO_DUMP_DIR set, families write chosen graph
// tensors and host arrays as raw little-endian floats ("<name>.f32") plus a
// JSON description ("<name>.json") for comparison with a reference
// implementation. Unset or empty, every call here is a cheap no-op.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ggml_tensor;

namespace talvo {

// Directory and name-prefix stack (only the top prefix is used).
extern std::string dump_dir;
extern std::vector<std::string> dump_name_stack;

// Reads TALVO_DUMP_DIR on the first call only and says whether dumps are on.
bool dump_enabled();
// On, without ever reading the environment (false until dump_enabled ran).
bool dump_active();
// Per-layer dump switches of the encoder builders; fixed off in this build.
bool dump_all_layers();
const char* dump_layer_list();

// Bracket one unit of work (a segment, a chunk, a speaker) with a prefix that
// is prepended to every dump name inside it. No-ops while dumps are off.
void dump_push_name(const char* prefix);
void dump_pop_name();
// Top prefix followed directly by the name, or the name alone.
std::string dump_file_name(const char* name);

// Flags the tensor as a graph output (own memory, readable after compute)
// when dumps are on; returns the tensor.
ggml_tensor* mark_dump_output(ggml_tensor* t);

// Copies a computed, contiguous F32 tensor from its backend and writes the two
// files; the JSON "name" is the name as passed.
void dump_tensor(const char* name, const ggml_tensor* t, const char* stage = nullptr);
// dump_tensor for a tap a graph may leave out: skips a null or unallocated tensor.
void dump_graph_tensor(const char* name, const ggml_tensor* t, const char* stage = nullptr);
// Writes a host float array with the given shape (outermost first); the JSON
// "name" is the prefixed name.
void dump_host_f32(const char* name, const float* data, int64_t n_elem, const int64_t* shape,
                   int32_t n_dims, const char* stage = nullptr);

// "talvo-debug: " + text + newline, straight to stderr (never through the log
// callback, so a silenced engine still shows it).
void debug_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace talvo
