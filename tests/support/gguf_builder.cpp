/*
 * Builds a GGUF model file in memory for tests. Metadata keys go straight into a gguf context,
 * while each tensor gets its own ggml context, and the builder keeps its data until destruction.
 * Every setter returns the builder for chaining. encode_tensor_data turns float values into a ggml
 * type's bytes, tensor_bytes registers them, and write lays out the metadata followed by each
 * tensor's aligned data.
 */
#include "support/gguf_builder.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace talvo::test {

GgufBuilder::GgufBuilder() : gguf_(gguf_init_empty()) {}

// Tensor data lives in these contexts, so write works only while the builder exists.
GgufBuilder::~GgufBuilder() {
    gguf_free(gguf_);
    for (ggml_context* ctx : tensor_ctxs_) ggml_free(ctx);
}

GgufBuilder& GgufBuilder::str(const std::string& k, const std::string& v) {
    gguf_set_val_str(gguf_, k.c_str(), v.c_str());
    return *this;
}
GgufBuilder& GgufBuilder::u8(const std::string& k, uint8_t v) {
    gguf_set_val_u8(gguf_, k.c_str(), v);
    return *this;
}
GgufBuilder& GgufBuilder::i8(const std::string& k, int8_t v) {
    gguf_set_val_i8(gguf_, k.c_str(), v);
    return *this;
}
GgufBuilder& GgufBuilder::u16(const std::string& k, uint16_t v) {
    gguf_set_val_u16(gguf_, k.c_str(), v);
    return *this;
}
GgufBuilder& GgufBuilder::i16(const std::string& k, int16_t v) {
    gguf_set_val_i16(gguf_, k.c_str(), v);
    return *this;
}
GgufBuilder& GgufBuilder::u32(const std::string& k, uint32_t v) {
    gguf_set_val_u32(gguf_, k.c_str(), v);
    return *this;
}
GgufBuilder& GgufBuilder::i32(const std::string& k, int32_t v) {
    gguf_set_val_i32(gguf_, k.c_str(), v);
    return *this;
}
GgufBuilder& GgufBuilder::u64(const std::string& k, uint64_t v) {
    gguf_set_val_u64(gguf_, k.c_str(), v);
    return *this;
}
GgufBuilder& GgufBuilder::i64(const std::string& k, int64_t v) {
    gguf_set_val_i64(gguf_, k.c_str(), v);
    return *this;
}
GgufBuilder& GgufBuilder::f32(const std::string& k, float v) {
    gguf_set_val_f32(gguf_, k.c_str(), v);
    return *this;
}
GgufBuilder& GgufBuilder::f64(const std::string& k, double v) {
    gguf_set_val_f64(gguf_, k.c_str(), v);
    return *this;
}
GgufBuilder& GgufBuilder::boolean(const std::string& k, bool v) {
    gguf_set_val_bool(gguf_, k.c_str(), v);
    return *this;
}
GgufBuilder& GgufBuilder::str_array(const std::string& k, const std::vector<std::string>& v) {
    std::vector<const char*> ptrs;
    for (const auto& s : v) ptrs.push_back(s.c_str());
    gguf_set_arr_str(gguf_, k.c_str(), ptrs.data(), ptrs.size());
    return *this;
}
GgufBuilder& GgufBuilder::i32_array(const std::string& k, const std::vector<int32_t>& v) {
    gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_INT32, v.data(), v.size());
    return *this;
}
GgufBuilder& GgufBuilder::u32_array(const std::string& k, const std::vector<uint32_t>& v) {
    gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_UINT32, v.data(), v.size());
    return *this;
}
GgufBuilder& GgufBuilder::f32_array(const std::string& k, const std::vector<float>& v) {
    gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_FLOAT32, v.data(), v.size());
    return *this;
}
GgufBuilder& GgufBuilder::u8_array(const std::string& k, const std::vector<uint8_t>& v) {
    gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_UINT8, v.data(), v.size());
    return *this;
}
GgufBuilder& GgufBuilder::remove(const std::string& k) {
    gguf_remove_key(gguf_, k.c_str());
    return *this;
}

static int64_t element_count(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
}

// Encodes row by row along ne0. Example: F16 with shape {4, 2} gives 2 rows of 8 bytes, 16 in all.
std::vector<uint8_t> encode_tensor_data(ggml_type type, const std::vector<int64_t>& shape,
                                        const std::vector<float>& values) {
    if (shape.empty() || shape.size() > GGML_MAX_DIMS) throw std::invalid_argument("bad shape");
    const int64_t n = element_count(shape);
    std::vector<float> src(values);
    // No values means an all-zero tensor of the shape's size; any other count must equal the
    // element count.
    if (src.empty()) src.assign(static_cast<size_t>(n), 0.0f);
    if (static_cast<int64_t>(src.size()) != n)
        throw std::invalid_argument("tensor value count does not match its shape");
    const int64_t ne0 = shape[0];
    const int64_t rows = n / ne0;
    // ggml_row_size includes block packing for quantized types.
    std::vector<uint8_t> out(ggml_row_size(type, ne0) * static_cast<size_t>(rows));
    switch (type) {
        case GGML_TYPE_F32:
            std::memcpy(out.data(), src.data(), out.size());
            break;
        case GGML_TYPE_F16:
            ggml_fp32_to_fp16_row(src.data(), reinterpret_cast<ggml_fp16_t*>(out.data()), n);
            break;
        case GGML_TYPE_BF16:
            ggml_fp32_to_bf16_row(src.data(), reinterpret_cast<ggml_bf16_t*>(out.data()), n);
            break;
        default:
            // Other types are quantized by ggml, all rows at once, with no importance matrix.
            ggml_quantize_init(type);
            ggml_quantize_chunk(type, src.data(), out.data(), 0, rows, ne0, nullptr);
            break;
    }
    return out;
}

GgufBuilder& GgufBuilder::tensor_bytes(const std::string& name, ggml_type type,
                                       std::vector<int64_t> shape,
                                       const std::vector<uint8_t>& bytes) {
    // Room for one tensor header and its data plus slack; no_alloc false puts the data in this
    // context.
    ggml_init_params params{ggml_tensor_overhead() + bytes.size() + 64, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    // Kept before the size check so the destructor frees it even when the check throws.
    tensor_ctxs_.push_back(ctx);
    int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
    for (size_t i = 0; i < shape.size(); ++i) ne[i] = shape[i];
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(shape.size()), ne);
    if (ggml_nbytes(t) != bytes.size())
        throw std::invalid_argument("tensor byte count does not match its type and shape");
    ggml_set_name(t, name.c_str());
    std::memcpy(t->data, bytes.data(), bytes.size());
    gguf_add_tensor(gguf_, t);
    return *this;
}

GgufBuilder& GgufBuilder::tensor(const std::string& name, ggml_type type,
                                 std::vector<int64_t> shape, const std::vector<float>& values) {
    return tensor_bytes(name, type, shape, encode_tensor_data(type, shape, values));
}

// Returns path so a test can pass the file straight to a load call.
std::string GgufBuilder::write(const std::string& path) const {
    // Metadata through ggml's buffer writer and tensor data here: ggml's file
    // writer hands fwrite a null pointer for an empty array, which UBSan stops.
    std::vector<uint8_t> out(gguf_get_meta_size(gguf_));
    gguf_get_meta_data(gguf_, out.data());
    const size_t meta = out.size();
    const size_t align = gguf_get_alignment(gguf_);
    // Each tensor's bytes must start at meta plus its assigned offset. Example with alignment 32:
    // a 16-byte tensor is padded to 32, so the next needs offset 32.
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf_); ++i) {
        const ggml_tensor* t = nullptr;
        // Each context holds one tensor, so a name search finds its data.
        for (ggml_context* ctx : tensor_ctxs_) {
            t = ggml_get_tensor(ctx, gguf_get_tensor_name(gguf_, i));
            if (t != nullptr) break;
        }
        if (t == nullptr || out.size() != meta + gguf_get_tensor_offset(gguf_, i))
            throw std::runtime_error("cannot lay out tensor data for " + path);
        const auto* data = static_cast<const uint8_t*>(t->data);
        out.insert(out.end(), data, data + ggml_nbytes(t));
        out.resize((out.size() + align - 1) / align * align, 0);
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const bool ok = f != nullptr && std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // A failed close throws before the write result is checked; a failed open skips the close and
    // throws below.
    if (f != nullptr && std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
    if (!ok) throw std::runtime_error("cannot write " + path);
    return path;
}

}  // namespace talvo::test
