/*
 * Whole files are read into and written from byte vectors. The golden readers load a committed
 * file under tests/data, check its size and copy its bytes straight into floats or doubles.
 */
#include "support/raw_file.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace talvo::test {

std::string RawFile::write(const std::string& path) const {
    write_file(path, data_);
    return path;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Only a failure to open throws here; the iterators then read up to the end of the file.
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // The stream is checked after the write, so both a failed open and a short write throw; trunc
    // replaces any existing file.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string test_data_path(const std::string& relative) {
    return (std::filesystem::path(TALVO_TEST_SOURCE_DIR) / "tests" / "data" / relative).string();
}

namespace {

template <class T>
std::vector<T> read_golden(const std::string& relative, size_t count) {
    const std::vector<uint8_t> bytes = read_file(test_data_path(relative));
    // The size must match exactly: a golden of 3 doubles must be 24 bytes. memcpy keeps the host
    // byte order, which the header takes to be little-endian.
    if (bytes.size() != count * sizeof(T)) {
        throw std::runtime_error(relative + ": unexpected size " + std::to_string(bytes.size()));
    }
    std::vector<T> v(count);
    std::memcpy(v.data(), bytes.data(), bytes.size());
    return v;
}

}  // namespace

std::vector<double> read_f64_golden(const std::string& relative, size_t count) {
    return read_golden<double>(relative, count);
}

std::vector<float> read_f32_golden(const std::string& relative, size_t count) {
    return read_golden<float>(relative, count);
}

}  // namespace talvo::test
