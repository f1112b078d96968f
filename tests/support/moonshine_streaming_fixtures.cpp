/*
 * Test helpers that load a tiny moonshine_streaming model together with a session, make seeded
 * noise, and drive a stream through begin, feeds and finish. run_stream records each feed's update
 * and the peak sample buffer, and it stops at the first failing status. Callers check the model
 * pointer before using the session.
 */
#include "support/moonshine_streaming_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "arch/moonshine_streaming/stream.h"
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
        // The seam lives only while the model loads, so the reported device kind affects loading
        // alone; the CPU needs no seam.
        if (kind != DEVICE_KIND_CPU) seam = std::make_unique<ScopedDeviceKind>(kind);
        EXPECT_EQ(talvo_model_load_file(m.write(path).c_str(), nullptr, &raw), TALVO_STATUS_OK);
    }
    l.model.reset(static_cast<mss::MoonshineStreamingModel*>(raw));
    // A failed load returns with both pointers empty and no session opened.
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

talvo_status begin_stream(talvo_session* session, const void* ext) {
    reset_result(session);
    talvo_stream_params sp;
    sp.extension = ext;
    return mss::stream_begin(session, nullptr, &sp);
}

StreamRun run_stream(talvo_session* session, const std::vector<float>& pcm,
                     const std::vector<size_t>& pieces, const void* ext) {
    StreamRun r;
    if ((r.status = begin_stream(session, ext)) != TALVO_STATUS_OK) return r;
    const auto& s = *static_cast<const mss::MoonshineStreamingSession*>(session);
    size_t at = 0, k = 0;
    while (at < pcm.size()) {
        // Piece sizes cycle, and the last feed is clipped to what remains; 10 samples with pieces
        // {4} feed 4, 4, then 2. pieces must be non-empty because the index is taken modulo its
        // size.
        const size_t n = std::min(pieces[k++ % pieces.size()], pcm.size() - at);
        talvo_stream_update up;
        r.status = mss::stream_feed(session, pcm.data() + at, static_cast<int>(n), &up);
        if (r.status != TALVO_STATUS_OK) return r;
        r.feeds.push_back(up);
        // The session's sample buffer is read after every successful feed, so max_buffered is its
        // largest size at those points.
        r.max_buffered = std::max(r.max_buffered, s.pcm.size());
        at += n;
    }
    r.status = mss::stream_finish(session, &r.final);
    return r;
}

}  // namespace talvo::test
