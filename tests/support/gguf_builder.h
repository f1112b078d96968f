// Writes small GGUF files for tests through ggml's own GGUF writer.
//
//   GgufBuilder()
//       .str("general.architecture", "parakeet")
//       .u32("stt.parakeet.n_layers", 2)
//       .tensor("enc.w", GGML_TYPE_F32, {4, 3}, values)   // ne0 = 4 (row length)
//       .write(dir.file("m.gguf"));
//
// Keys of every GGUF type can be set, so tests can store a key with the wrong
// type on purpose. Tensor values are given as floats and converted to the
// tensor's type (F32, F16, BF16 and the quantised types ggml can quantise).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace talvo::test {

// One tensor of a model file being assembled (edited by tests before writing).
struct TinyTensor {
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    std::vector<int64_t> shape;  // ne0 first
    std::vector<float> values;   // as written, before conversion to `type`
};

class GgufBuilder {
public:
    GgufBuilder();
    ~GgufBuilder();
    GgufBuilder(const GgufBuilder&) = delete;
    GgufBuilder& operator=(const GgufBuilder&) = delete;

    GgufBuilder& str(const std::string& key, const std::string& value);
    GgufBuilder& u8(const std::string& key, uint8_t value);
    GgufBuilder& i8(const std::string& key, int8_t value);
    GgufBuilder& u16(const std::string& key, uint16_t value);
    GgufBuilder& i16(const std::string& key, int16_t value);
    GgufBuilder& u32(const std::string& key, uint32_t value);
    GgufBuilder& i32(const std::string& key, int32_t value);
    GgufBuilder& u64(const std::string& key, uint64_t value);
    GgufBuilder& i64(const std::string& key, int64_t value);
    GgufBuilder& f32(const std::string& key, float value);
    GgufBuilder& f64(const std::string& key, double value);
    GgufBuilder& boolean(const std::string& key, bool value);
    GgufBuilder& str_array(const std::string& key, const std::vector<std::string>& values);
    GgufBuilder& i32_array(const std::string& key, const std::vector<int32_t>& values);
    GgufBuilder& u32_array(const std::string& key, const std::vector<uint32_t>& values);
    GgufBuilder& f32_array(const std::string& key, const std::vector<float>& values);
    GgufBuilder& u8_array(const std::string& key, const std::vector<uint8_t>& values);
    // Removes a key set earlier (to write "missing key" variants of a fixture).
    GgufBuilder& remove(const std::string& key);

    // shape lists ne0 first (ggml order). values: one float per element, or
    // empty for zeros.
    GgufBuilder& tensor(const std::string& name, ggml_type type, std::vector<int64_t> shape,
                        const std::vector<float>& values = {});
    // Raw payload bytes, stored as given (size must match the type and shape).
    GgufBuilder& tensor_bytes(const std::string& name, ggml_type type, std::vector<int64_t> shape,
                              const std::vector<uint8_t>& bytes);

    // Writes the file and returns its path.
    std::string write(const std::string& path) const;

    gguf_context* context() { return gguf_; }

private:
    gguf_context* gguf_;
    std::vector<ggml_context*> tensor_ctxs_;
};

// Converts floats to a tensor payload of the given type.
std::vector<uint8_t> encode_tensor_data(ggml_type type, const std::vector<int64_t>& shape,
                                        const std::vector<float>& values);

}  // namespace talvo::test
