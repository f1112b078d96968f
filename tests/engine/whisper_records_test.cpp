#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "talvo.h"

namespace {

// Little-endian byte image of a record built field by field at fixed offsets.
struct Image {
    explicit Image(size_t n) : bytes(n, 0) {}
    template <class T>
    Image& put(size_t offset, T value) {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return *this;
    }
    std::vector<uint8_t> bytes;
};

template <class Record>
std::vector<uint8_t> bytes_of(const Record& r) {
    std::vector<uint8_t> out(sizeof r);
    std::memcpy(out.data(), &r, sizeof r);
    return out;
}

TEST(WhisperRecords, RunExtInitWritesEveryByte) {
    talvo_whisper_run_ext ext;
    std::memset(static_cast<void*>(&ext), 0xCD, sizeof ext);
    talvo_whisper_run_ext_init(&ext);

    Image want(80);
    want.put<uint64_t>(0, 80)
        .put<uint8_t>(8, 'W')
        .put<uint8_t>(9, 'H')
        .put<uint8_t>(10, 'R')
        .put<uint8_t>(11, 'N')
        .put<int32_t>(48, 223)
        .put<float>(52, 0.0f)
        .put<float>(56, 0.2f)
        .put<float>(60, 2.4f)
        .put<float>(64, -1.0f)
        .put<float>(68, 0.6f)
        .put<uint32_t>(72, 0)
        .put<float>(76, 1.0f);
    EXPECT_EQ(bytes_of(ext), want.bytes);
    EXPECT_EQ(ext.kind, 0x4E524857u);
    EXPECT_EQ(talvo_ext_check(&ext, TALVO_EXT_WHISPER_RUN, 80), TALVO_STATUS_OK);
    talvo_whisper_run_ext_init(nullptr);  // ignored
}

TEST(WhisperRecords, ChunkTraceInitZeroesAllButSize) {
    talvo_whisper_chunk_trace trace;
    std::memset(static_cast<void*>(&trace), 0xCD, sizeof trace);
    talvo_whisper_chunk_trace_init(&trace);
    EXPECT_EQ(bytes_of(trace), Image(48).put<uint64_t>(0, 48).bytes);
    talvo_whisper_chunk_trace_init(nullptr);  // ignored
}

}  // namespace
