// Opens tiny moonshine_streaming models with a session.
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

}  // namespace talvo::test
