// moonshine_streaming streams: encoder frames are finalised once the sliding
// windows can no longer change them, their cross keys and values projected once
// and kept on the host, and the whole utterance re-decoded from the start
// whenever enough new frames have gathered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arch.h"
#include "arch/moonshine_streaming/model.h"
#include "talvo.h"

// Stream extension "MSST" (slot 1).
struct talvo_moonshine_streaming_stream_ext {
    uint64_t struct_size;  // at least 24
    uint32_t kind;         // TALVO_EXT_MOONSHINE_STREAMING_STREAM
    uint32_t reserved0;    // not read
    int32_t chunk_ms;      // new final audio between decodes; -1: 240
    int32_t reserved1;     // not read
};

static_assert(offsetof(talvo_moonshine_streaming_stream_ext, chunk_ms) == 16, "MSST layout");
static_assert(sizeof(talvo_moonshine_streaming_stream_ext) == 24, "MSST layout");

namespace talvo::moonshine_streaming {

inline constexpr int32_t kDefaultChunkMs = 240;

talvo_status stream_check(talvo_session* session, const talvo_run_params* unused,
                          const talvo_stream_params* stream);
talvo_status stream_begin(talvo_session* session, const talvo_run_params* params,
                          const talvo_stream_params* stream);
// 1 before any begin, for a negative count or null samples with a positive count.
talvo_status stream_feed(talvo_session* session, const float* samples, int n_samples,
                         talvo_stream_update* out);
talvo_status stream_finish(talvo_session* session, talvo_stream_update* out);
void stream_reset(talvo_session* session);

// Encodes frames [a, b) (with up to 4 warm-up frames before a) and keeps the
// new frames [e, d): adapter from position e, cross keys and values appended.
// 17 without any change when d passes the model's position table.
talvo_status encode_slice(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int a,
                          int b, int e, int d);
// Appends the cross keys and values of n adapted frames to the per-layer lists.
talvo_status cross_kv_proj(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                           const float* adapted, int n);
// Copies the host keys and values of every final frame into a fresh cache and
// decodes the whole utterance so far.
talvo_status cross_kv_commit(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                             bool dump, bool quiet);
// Tokens the newest hypotheses agree on (over the stable-history setting).
int32_t stable_prefix(MoonshineStreamingSession& s, const std::vector<int32_t>& ids);

}  // namespace talvo::moonshine_streaming
