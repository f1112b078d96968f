#include "support/moonshine_streaming_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "session.h"
#include "support/device_kind_seam.h"

namespace talvo::test {

namespace mss = moonshine_streaming;

LoadedStreaming open_streaming(const TinyMoonshineStreaming& m, const std::string& path,
                               int32_t kind) {
    LoadedStreaming l;
    talvo_model* raw = nullptr;
    {
        std::unique_ptr<ScopedDeviceKind> seam;
        if (kind != DEVICE_KIND_CPU) seam = std::make_unique<ScopedDeviceKind>(kind);
        EXPECT_EQ(talvo_model_load_file(m.write(path).c_str(), nullptr, &raw), TALVO_STATUS_OK);
    }
    l.model.reset(static_cast<mss::MoonshineStreamingModel*>(raw));
    if (!l.model) return l;
    talvo_session_params p{};
    p.struct_size = sizeof p;
    p.n_threads = 1;
    p.kv_type = 1;
    talvo_session* s = nullptr;
    EXPECT_EQ(mss::init_context(l.model.get(), &p, &s), TALVO_STATUS_OK);
    l.session.reset(static_cast<mss::MoonshineStreamingSession*>(s));
    return l;
}

std::vector<float> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

}  // namespace talvo::test
