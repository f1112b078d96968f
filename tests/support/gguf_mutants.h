// Malformed variants of a valid GGUF model file, for load-robustness tests.
//
//   GgufMutator mutator(valid_path);
//   for (const GgufMutant& m : mutator.mutants()) {
//       mutator.write(m, dir.file("bad.gguf"));
//       ... load it, expect a clear refusal (or a model that still runs)
//   }
//
// The variants: each key removed, stored with another GGUF type (a string for
// a number, a number for a string, an array of another element type, an empty
// string array; ggml's writer cannot store an empty numeric one soundly),
// integer keys set to 0, -1 (or 2^32 - 1), INT32_MAX and the
// vocabulary size, the first element of integer arrays set out of the
// vocabulary; each tensor removed, one dimension longer, stored as F16 or as an
// integer type; the file cut inside its header and inside its tensor data.
// Tensors repeated per layer (names differing only in digits) are varied once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct gguf_context;
struct ggml_context;

namespace talvo::test {

enum class MutantKind {
    remove_key,
    key_type,   // the key stored with another GGUF type
    key_value,  // an integer key (or array element) out of range
    remove_tensor,
    tensor_shape,  // one dimension one longer
    tensor_type,   // F32 stored as F16
    tensor_int,    // stored as an integer type of the same width
    cut_header,    // the file ends inside its header
    cut_data,      // the file ends inside a tensor's data
};

struct GgufMutant {
    MutantKind kind = MutantKind::remove_key;
    std::string subject;  // the key or tensor changed ("" for a cut header)
    std::string label;    // what was done, for failure messages
    std::function<void(gguf_context*)> edit_keys;  // applied to a copy of the keys
    int dim = -1;                                  // tensor_shape: the grown dimension
    uint64_t cut = 0;                              // cut_*: the file's new length
};

class GgufMutator {
public:
    // Reads the valid file whole (keys, tensor index and data).
    explicit GgufMutator(const std::string& path);
    ~GgufMutator();
    GgufMutator(const GgufMutator&) = delete;
    GgufMutator& operator=(const GgufMutator&) = delete;

    std::vector<GgufMutant> mutants() const;
    // Writes the variant to `path` (a fresh copy of the file with one change).
    void write(const GgufMutant& mutant, const std::string& path) const;

    // Every tensor and key name of the valid file.
    const std::vector<std::string>& tensor_names() const { return tensor_names_; }
    const std::vector<std::string>& key_names() const { return key_names_; }
    // The length of the longest string array (the vocabulary), 0 without one.
    uint32_t vocabulary_size() const { return vocab_; }

private:
    gguf_context* gguf_ = nullptr;
    ggml_context* data_ = nullptr;
    std::string path_;
    std::vector<std::string> tensor_names_;
    std::vector<std::string> key_names_;
    uint32_t vocab_ = 0;
};

}  // namespace talvo::test
