// Byte-level file writer for legacy model formats and deliberately broken files,
// and readers of whole files and of the committed float64 goldens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvo::test {

class RawFile {
public:
    RawFile& u8(uint8_t v) { return bytes(&v, 1); }
    RawFile& u32(uint32_t v) { return bytes(&v, 4); }
    RawFile& i32(int32_t v) { return bytes(&v, 4); }
    RawFile& u64(uint64_t v) { return bytes(&v, 8); }
    RawFile& i64(int64_t v) { return bytes(&v, 8); }
    RawFile& f32(float v) { return bytes(&v, 4); }
    RawFile& f32s(const std::vector<float>& v) { return bytes(v.data(), v.size() * 4); }
    // The characters without a terminator.
    RawFile& text(const std::string& s) { return bytes(s.data(), s.size()); }
    RawFile& bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        data_.insert(data_.end(), b, b + n);
        return *this;
    }
    // Drops bytes from the end (to make truncated files).
    RawFile& truncate(size_t keep) {
        if (keep < data_.size()) data_.resize(keep);
        return *this;
    }

    const std::vector<uint8_t>& data() const { return data_; }
    std::string write(const std::string& path) const;

private:
    std::vector<uint8_t> data_;  // little-endian host assumed, as on every target
};

// Reads a whole file (to corrupt a written GGUF file, for example).
std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// Path of a committed file under tests/data/ (e.g. "reference/gelu_in.f64").
std::string test_data_path(const std::string& relative);
// A raw little-endian float64 golden; throws unless it holds exactly `count` values.
std::vector<double> read_f64_golden(const std::string& relative, size_t count);
// The same for a float32 golden.
std::vector<float> read_f32_golden(const std::string& relative, size_t count);

}  // namespace talvo::test
