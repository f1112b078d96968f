// Opens tiny moonshine_streaming models with a session, and drives streams in
// the order the core's streaming entries follow (reset, begin, feeds, finish).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/moonshine_streaming/model.h"
#include "backend.h"
#include "support/tiny_moonshine_streaming.h"
#include "talvo.h"

namespace talvo::test {

struct LoadedStreaming {
    std::unique_ptr<moonshine_streaming::MoonshineStreamingModel> model;
    std::unique_ptr<moonshine_streaming::MoonshineStreamingSession> session;
};

// Loads the written model (reporting `kind` through the device-kind seam when
// it is not the CPU) and opens a session of one thread and an F32 cache.
LoadedStreaming open_streaming(const TinyMoonshineStreaming& m, const std::string& path,
                               int32_t kind = DEVICE_KIND_CPU);

// Uniform noise in [-0.5, 0.5), from the seed alone.
std::vector<float> noise(size_t n, uint32_t seed);

// reset_result, then the family's stream_begin with the record (or none).
talvo_status begin_stream(talvo_session* session, const void* ext = nullptr);

struct StreamRun {
    talvo_status status = TALVO_STATUS_OK;   // the first failure, else finish's
    std::vector<talvo_stream_update> feeds;  // one per successful feed
    talvo_stream_update final{};
    size_t max_buffered = 0;  // largest sample buffer after a feed
};

// begin_stream, then feeds of the given sizes (cycled until the audio is
// used up), then finish.
StreamRun run_stream(talvo_session* session, const std::vector<float>& pcm,
                     const std::vector<size_t>& pieces, const void* ext = nullptr);

}  // namespace talvo::test
