/*
 * Loads a valid GGUF file with its tensor data, then lists and writes malformed variants of it.
 * The constructor keeps the parsed keys and a ggml context holding every tensor, plus the key
 * names, tensor names and the longest string array length. `mutants()` only describes variants:
 * key changes are closures that capture the key by value and are later run on a copy of the keys,
 * tensor changes are a kind, a subject and a dimension, and cuts are a file length. `write()`
 * copies every key, applies the closure, rebuilds each tensor with its planned type and shape,
 * writes the file and, for cuts, truncates it.
 */
#include "support/gguf_mutants.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>

#include "ggml.h"
#include "gguf.h"

namespace talvo::test {
namespace {

// True for the eight GGUF integer types only; bool, floats, strings and arrays fall to false, so
// `key_mutants` gives them no out-of-range values.
bool is_integer(gguf_type t) {
    switch (t) {
        case GGUF_TYPE_UINT8:
        case GGUF_TYPE_INT8:
        case GGUF_TYPE_UINT16:
        case GGUF_TYPE_INT16:
        case GGUF_TYPE_UINT32:
        case GGUF_TYPE_INT32:
        case GGUF_TYPE_UINT64:
        case GGUF_TYPE_INT64:
            return true;
        default:
            return false;
    }
}

// Names that differ only in their digits (one per layer) share a pattern.
std::string name_pattern(const std::string& name) {
    // Each run of digits becomes a single '#', so "enc.layers.12.w" and "enc.layers.3.w" both give
    // "enc.layers.#.w", and `mutants()` varies only the first tensor of each pattern.
    std::string out;
    for (char c : name) {
        if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
            // Testing the last character is what merges a run; a literal '#' just before digits
            // absorbs them too.
            if (out.empty() || out.back() != '#') out += '#';
        } else {
            out += c;
        }
    }
    return out;
}

// The key's integer value widened, for skipping no-op edits.
int64_t integer_value(const gguf_context* g, int64_t id) {
    // Unsigned 64-bit values above INT64_MAX wrap to negative through the cast; non-integer types
    // give 0.
    switch (gguf_get_kv_type(g, id)) {
        case GGUF_TYPE_UINT8:
            return gguf_get_val_u8(g, id);
        case GGUF_TYPE_INT8:
            return gguf_get_val_i8(g, id);
        case GGUF_TYPE_UINT16:
            return gguf_get_val_u16(g, id);
        case GGUF_TYPE_INT16:
            return gguf_get_val_i16(g, id);
        case GGUF_TYPE_UINT32:
            return gguf_get_val_u32(g, id);
        case GGUF_TYPE_INT32:
            return gguf_get_val_i32(g, id);
        case GGUF_TYPE_UINT64:
            return static_cast<int64_t>(gguf_get_val_u64(g, id));
        case GGUF_TYPE_INT64:
            return gguf_get_val_i64(g, id);
        default:
            return 0;
    }
}

// Stores `value` in the key's own integer type (bit pattern kept).
void set_integer(gguf_context* g, const std::string& key, gguf_type type, int64_t value) {
    // The cast truncates to the key's width, so -1 in a UINT32 key is stored as 4294967295 (2^32 -
    // 1), and INT32_MAX in a UINT8 key becomes 255. Non-integer types leave the context unchanged.
    const char* k = key.c_str();
    switch (type) {
        case GGUF_TYPE_UINT8:
            gguf_set_val_u8(g, k, static_cast<uint8_t>(value));
            break;
        case GGUF_TYPE_INT8:
            gguf_set_val_i8(g, k, static_cast<int8_t>(value));
            break;
        case GGUF_TYPE_UINT16:
            gguf_set_val_u16(g, k, static_cast<uint16_t>(value));
            break;
        case GGUF_TYPE_INT16:
            gguf_set_val_i16(g, k, static_cast<int16_t>(value));
            break;
        case GGUF_TYPE_UINT32:
            gguf_set_val_u32(g, k, static_cast<uint32_t>(value));
            break;
        case GGUF_TYPE_INT32:
            gguf_set_val_i32(g, k, static_cast<int32_t>(value));
            break;
        case GGUF_TYPE_UINT64:
            gguf_set_val_u64(g, k, static_cast<uint64_t>(value));
            break;
        case GGUF_TYPE_INT64:
            gguf_set_val_i64(g, k, value);
            break;
        default:
            break;
    }
}

// Every key first gets a removal, then type swaps chosen by its GGUF type, then, for integer
// scalars and 32-bit integer arrays, out-of-range values. `g` is only read; each edit captures
// what it needs by value so it can run later on another context.
void key_mutants(const gguf_context* g, int64_t id, uint32_t vocab, std::vector<GgufMutant>& out) {
    const std::string key = gguf_get_key(g, id);
    const gguf_type type = gguf_get_kv_type(g, id);
    const auto add = [&](MutantKind kind, const std::string& what,
                         std::function<void(gguf_context*)> edit) {
        GgufMutant m;
        m.kind = kind;
        m.subject = key;
        m.label = key + ": " + what;
        m.edit_keys = std::move(edit);
        out.push_back(std::move(m));
    };
    // The removal closure works on the copy that `write()` builds, never on `g`.
    add(MutantKind::remove_key, "removed",
        [key](gguf_context* d) { gguf_remove_key(d, key.c_str()); });

    // String arrays become a one-element INT32 array or an empty string array; every other array
    // becomes a one-element string array. Arrays get no scalar mutants.
    if (type == GGUF_TYPE_ARRAY) {
        const gguf_type elem = gguf_get_arr_type(g, id);
        const size_t n = gguf_get_arr_n(g, id);
        if (elem == GGUF_TYPE_STRING) {
            add(MutantKind::key_type, "array of i32 for strings", [key](gguf_context* d) {
                const int32_t one = 1;
                gguf_set_arr_data(d, key.c_str(), GGUF_TYPE_INT32, &one, 1);
            });
            add(MutantKind::key_type, "empty array",
                [key](gguf_context* d) { gguf_set_arr_str(d, key.c_str(), nullptr, 0); });
        } else {
            add(MutantKind::key_type, "array of strings", [key](gguf_context* d) {
                const char* a[] = {"a"};
                gguf_set_arr_str(d, key.c_str(), a, 1);
            });
            if (elem == GGUF_TYPE_INT32 || elem == GGUF_TYPE_UINT32) {
                // UINT32 data is read through an int32 pointer of the same width and written back
                // with its own element type `elem`, so -1 lands as 4294967295 in a UINT32 array.
                const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(g, id));
                std::vector<int32_t> values(data, data + n);
                // A vocabulary of N entries has valid ids 0 to N - 1, so N itself is the first id
                // past its end.
                std::vector<int32_t> bad = {-1, std::numeric_limits<int32_t>::max()};
                if (vocab > 0) bad.push_back(static_cast<int32_t>(vocab));
                for (int32_t v : bad) {
                    // An empty array has no first element to change, and a value equal to the
                    // current one would write an unchanged file.
                    if (values.empty() || values[0] == v) continue;
                    add(MutantKind::key_value, "first element " + std::to_string(v),
                        [key, elem, values, v](gguf_context* d) {
                            std::vector<int32_t> copy = values;
                            copy[0] = v;
                            gguf_set_arr_data(d, key.c_str(), elem, copy.data(), copy.size());
                        });
                }
            }
        }
        return;
    }
    // String keys get just one variant, the number 7.
    if (type == GGUF_TYPE_STRING) {
        add(MutantKind::key_type, "u32 for a string",
            [key](gguf_context* d) { gguf_set_val_u32(d, key.c_str(), 7); });
        return;
    }
    // From here on the key is a number or a bool, and each gets the string "7".
    add(MutantKind::key_type, "string for a number",
        [key](gguf_context* d) { gguf_set_val_str(d, key.c_str(), "7"); });
    if (type == GGUF_TYPE_FLOAT32 || type == GGUF_TYPE_FLOAT64) {
        add(MutantKind::key_type, "i32 for a float",
            [key](gguf_context* d) { gguf_set_val_i32(d, key.c_str(), 1); });
        return;
    }
    if (type == GGUF_TYPE_BOOL) {
        add(MutantKind::key_type, "u32 for a bool",
            [key](gguf_context* d) { gguf_set_val_u32(d, key.c_str(), 1); });
        return;
    }
    if (!is_integer(type)) return;
    // The f32 keeps the current value so only the type differs; 64-bit values beyond float
    // precision round to the nearest float.
    const float as_float = static_cast<float>(integer_value(g, id));
    add(MutantKind::key_type, "f32 for an integer",
        [key, as_float](gguf_context* d) { gguf_set_val_f32(d, key.c_str(), as_float); });
    // The vocabulary size is pushed unchanged as a 64-bit value; `set_integer` then truncates it
    // to the key's width.
    std::vector<int64_t> bad = {0, -1, std::numeric_limits<int32_t>::max()};
    if (vocab > 0) bad.push_back(vocab);
    const int64_t current = integer_value(g, id);
    for (int64_t v : bad) {
        if (v == current) continue;
        add(MutantKind::key_value, "= " + std::to_string(v),
            [key, type, v](gguf_context* d) { set_integer(d, key, type, v); });
    }
}

}  // namespace

// `no_alloc = false` makes the reader load the tensor data into a ggml context stored in `data_`.
// Throws when the file cannot be parsed.
GgufMutator::GgufMutator(const std::string& path) : path_(path) {
    gguf_init_params params{};
    params.no_alloc = false;
    params.ctx = &data_;
    gguf_ = gguf_init_from_file(path.c_str(), params);
    if (gguf_ == nullptr) throw std::runtime_error("cannot read " + path);
    // `key_names_` is filled in key-id order, which `mutants()` relies on when it indexes it by
    // id.
    for (int64_t i = 0; i < gguf_get_n_kv(gguf_); ++i) {
        key_names_.emplace_back(gguf_get_key(gguf_, i));
        if (gguf_get_kv_type(gguf_, i) == GGUF_TYPE_ARRAY &&
            gguf_get_arr_type(gguf_, i) == GGUF_TYPE_STRING) {
            // The vocabulary size is the largest length over all string arrays, 0 when there are
            // none.
            vocab_ = std::max(vocab_, static_cast<uint32_t>(gguf_get_arr_n(gguf_, i)));
        }
    }
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf_); ++i) {
        tensor_names_.emplace_back(gguf_get_tensor_name(gguf_, i));
    }
}

// `data_` stays null when the constructor's read did not create it.
GgufMutator::~GgufMutator() {
    gguf_free(gguf_);
    if (data_ != nullptr) ggml_free(data_);
}

// Order of the result: key variants in key order, then tensor variants per name pattern, then one
// header cut and one or two data cuts.
std::vector<GgufMutant> GgufMutator::mutants() const {
    std::vector<GgufMutant> out;
    for (int64_t i = 0; i < gguf_get_n_kv(gguf_); ++i) {
        // ggml's writer itself refuses a misplaced alignment key.
        if (key_names_[i] == "general.alignment") continue;
        key_mutants(gguf_, i, vocab_, out);
    }

    std::set<std::string> seen;
    for (const std::string& name : tensor_names_) {
        if (!seen.insert(name_pattern(name)).second) continue;
        // `data_` holds every tensor of the file under its name, so the lookup returns the loaded
        // tensor with its type and shape.
        const ggml_tensor* t = ggml_get_tensor(data_, name.c_str());
        const auto add = [&](MutantKind kind, const std::string& what, int dim = -1) {
            GgufMutant m;
            m.kind = kind;
            m.subject = name;
            m.label = name + ": " + what;
            m.dim = dim;
            out.push_back(std::move(m));
        };
        add(MutantKind::remove_tensor, "removed");
        // `ggml_n_dims` ignores trailing dimensions of size 1, so `n_dims - 1` is the outermost
        // real dimension; a 1-D tensor of 4 elements grows to 5 in dimension 0. Growing the
        // outermost dimension adds whole rows, which quantised types can hold.
        const int n_dims = ggml_n_dims(t);
        add(MutantKind::tensor_shape, "dimension " + std::to_string(n_dims - 1) + " one longer",
            n_dims - 1);
        // Growing dimension 0 of a quantised type would break its block size, and a 1-D tensor
        // already grew dimension 0 above.
        if (n_dims > 1 && !ggml_is_quantized(t->type)) {
            add(MutantKind::tensor_shape, "dimension 0 one longer", 0);
        }
        // F32 gets an F16 variant (values converted) and an I32 one (same width); F16 and BF16 get
        // I16; other types get no type variant.
        if (t->type == GGML_TYPE_F32) {
            add(MutantKind::tensor_type, "stored as F16");
            add(MutantKind::tensor_int, "stored as I32");
        } else if (t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_BF16) {
            add(MutantKind::tensor_int, "stored as I16");
        }
    }

    // Start of the tensor data section in the loaded file; tensor offsets are relative to it.
    const uint64_t base = gguf_get_data_offset(gguf_);
    GgufMutant header;
    header.kind = MutantKind::cut_header;
    header.label = "file cut inside its header";
    // Inside the key count: ggml's reader reads a cut type field into an
    // invalid enum value, which the sanitizer flags inside ggml.
    header.cut = 12;
    out.push_back(header);
    if (!tensor_names_.empty()) {
        // Inside the first tensor's data and inside the last one's.
        const int64_t last = static_cast<int64_t>(tensor_names_.size()) - 1;
        // Ids 0 and last; the break keeps a file with one tensor from getting the same cut twice.
        for (int64_t id : {int64_t{0}, last}) {
            GgufMutant m;
            m.kind = MutantKind::cut_data;
            m.subject = tensor_names_[id];
            m.label = "file cut inside the data of " + m.subject;
            // Halfway into the tensor's bytes: with the data at 1024, offset 0 and size 48, the
            // file ends at 1048. The offsets come from the loaded file's layout.
            m.cut = base + gguf_get_tensor_offset(gguf_, id) + gguf_get_tensor_size(gguf_, id) / 2;
            out.push_back(m);
            if (last == 0) break;
        }
    }
    return out;
}

// `gguf_set_kv` copies every key of the loaded file into an empty context before the variant's key
// edit runs on it.
void GgufMutator::write(const GgufMutant& mutant, const std::string& path) const {
    gguf_context* dst = gguf_init_empty();
    gguf_set_kv(dst, gguf_);
    if (mutant.edit_keys) mutant.edit_keys(dst);

    // Only tensor kinds change a tensor, so a key variant whose subject matches a tensor name
    // leaves the tensors alone.
    const bool edits_tensor =
        mutant.kind == MutantKind::remove_tensor || mutant.kind == MutantKind::tensor_shape ||
        mutant.kind == MutantKind::tensor_type || mutant.kind == MutantKind::tensor_int;
    // Source tensor, type to write and all four dimensions to write.
    struct Plan {
        const ggml_tensor* src;
        ggml_type type;
        int64_t ne[GGML_MAX_DIMS];
    };
    std::vector<Plan> plans;
    size_t bytes = 0;
    for (const std::string& name : tensor_names_) {
        const ggml_tensor* src = ggml_get_tensor(data_, name.c_str());
        Plan p{src, src->type, {src->ne[0], src->ne[1], src->ne[2], src->ne[3]}};
        if (edits_tensor && name == mutant.subject) {
            // A removed tensor gets no plan, so it is neither allocated nor written.
            if (mutant.kind == MutantKind::remove_tensor) continue;
            if (mutant.kind == MutantKind::tensor_shape) p.ne[mutant.dim] += 1;
            if (mutant.kind == MutantKind::tensor_type) p.type = GGML_TYPE_F16;
            if (mutant.kind == MutantKind::tensor_int) {
                // I32 replaces F32 and I16 replaces F16 or BF16, each of the same element width.
                p.type = src->type == GGML_TYPE_F32 ? GGML_TYPE_I32 : GGML_TYPE_I16;
            }
        }
        // Row size times the other three dimensions, plus alignment slack per tensor: F16 with ne
        // {4, 3, 1, 1} needs 8 × 3 = 24 bytes plus GGML_MEM_ALIGN.
        bytes += ggml_row_size(p.type, p.ne[0]) * p.ne[1] * p.ne[2] * p.ne[3] + GGML_MEM_ALIGN;
        plans.push_back(p);
    }
    // One tensor overhead per plan plus a spare, plus the data bytes; a null buffer lets ggml
    // allocate, and `no_alloc` false gives each new tensor its data.
    ggml_init_params params{(plans.size() + 1) * ggml_tensor_overhead() + bytes, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    for (const Plan& p : plans) {
        ggml_tensor* t = ggml_new_tensor(ctx, p.type, GGML_MAX_DIMS, p.ne);
        ggml_set_name(t, ggml_get_name(p.src));
        const size_t n_src = ggml_nbytes(p.src);
        const size_t n_dst = ggml_nbytes(t);
        // Only the F16 variant converts values; each variant makes one change, so here source and
        // target have the same element count.
        if (p.src->type == GGML_TYPE_F32 && p.type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(static_cast<const float*>(p.src->data),
                                  static_cast<ggml_fp16_t*>(t->data), ggml_nelements(t));
        } else {
            // Bytes are copied flat after zeroing: an F32 {4, 3} grown to {4, 4} keeps its 48
            // bytes and gets 16 zero bytes, while growing dimension 0 to {5, 3} shifts every later
            // row. F32 stored as I32 keeps the float bit patterns.
            std::memset(t->data, 0, n_dst);
            std::memcpy(t->data, p.src->data, std::min(n_src, n_dst));
        }
        gguf_add_tensor(dst, t);
    }
    // The third argument false writes the tensor data, not only the header. Both contexts are
    // freed before a failure throws.
    const bool ok = gguf_write_to_file(dst, path.c_str(), false);
    gguf_free(dst);
    ggml_free(ctx);
    if (!ok) throw std::runtime_error("cannot write " + path);
    // Truncation happens on the freshly written file, to the length the variant carries.
    if (mutant.kind == MutantKind::cut_header || mutant.kind == MutantKind::cut_data) {
        std::filesystem::resize_file(path, mutant.cut);
    }
}

}  // namespace talvo::test
