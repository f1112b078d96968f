// parakeet streaming. "chunked_limited" encoders stream cache-aware: chunks of
// mel frames pass once through a streaming encoder that keeps per-layer caches.
// "chunked_limited_with_rc" encoders stream buffered: windows of left context,
// centre and right context go through the whole encoder. Both feed the RNN-T
// stream decoder and publish into the session's ordinary result store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/parakeet/decoder.h"
#include "arch/parakeet/encoder.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "talvo.h"

// Stream extension "PKST" (slot 1) of cache-aware streaming.
struct talvo_parakeet_stream_ext {
    uint64_t struct_size;       // at least 24
    uint32_t kind;              // TALVO_EXT_PARAKEET_STREAM
    uint32_t reserved0;         // not read
    int32_t att_context_right;  // -1: the model's; >= 0: that entry of the training menu
    int32_t reserved1;          // not read
};

// Stream extension "PKBS" (slot 1) of buffered streaming: the window in
// milliseconds, -1 for the model's default of each field.
struct talvo_parakeet_buffered_ext {
    uint64_t struct_size;  // at least 32
    uint32_t kind;         // TALVO_EXT_PARAKEET_BUFFERED
    uint32_t reserved0;    // not read
    int32_t left_ms;
    int32_t chunk_ms;
    int32_t right_ms;
    int32_t reserved1;  // not read
};

static_assert(offsetof(talvo_parakeet_stream_ext, att_context_right) == 16, "PKST layout");
static_assert(sizeof(talvo_parakeet_stream_ext) == 24, "PKST layout");
static_assert(offsetof(talvo_parakeet_buffered_ext, left_ms) == 16, "PKBS layout");
static_assert(offsetof(talvo_parakeet_buffered_ext, right_ms) == 24, "PKBS layout");
static_assert(sizeof(talvo_parakeet_buffered_ext) == 32, "PKBS layout");

namespace talvo::parakeet {

struct ParakeetModel;
struct ParakeetSession;

// Per-layer caches of cache-aware streaming, allocated once per session.
struct StreamCaches {
    ggml_context* ctx = nullptr;  // tensor metadata only
    ggml_backend_buffer_t buffer = nullptr;
    bool initialised = false;
    std::vector<ggml_tensor*> last_channel;  // [D, T_cache]
    std::vector<ggml_tensor*> last_time;     // [k - 1, D]
    std::vector<ggml_tensor*> last_k;        // [D, T_cache]
    std::vector<ggml_tensor*> last_v;        // [D, T_cache]
};

// Positional projections of the cached positions, one tensor per layer.
struct PositionalMemo {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    std::vector<ggml_tensor*> pos_proj;  // "stream.pos_proj.<i>" [head_dim, P, n_heads]
    int32_t positions = -1;              // P, -1 when empty
};

// What a cached chunk graph was built for.
struct StreamGraphKey {
    int32_t total = 0;
    int32_t drop = 0;
    int32_t memo_positions = -1;
    int32_t kv_type = 0;
    bool speaker_masks = false;
    bool operator==(const StreamGraphKey& o) const {
        return total == o.total && drop == o.drop && memo_positions == o.memo_positions &&
               kv_type == o.kv_type && speaker_masks == o.speaker_masks;
    }
};

// The chunk graph kept between chunks of one geometry (lives in the session's
// graph context and is allocated by its scheduler).
struct CachedStreamGraph {
    EncoderGraph graph;
    StreamCacheIO io;
    StreamGraphKey key;
    bool valid = false;
};

// Chunk sizes in mel frames of cache-aware streaming.
struct ChunkGeometry {
    int32_t first_new = 0;
    int32_t first_total = 0;
    int32_t first_drop = 0;
    int32_t later_new = 0;
    int32_t later_total = 0;
    int32_t later_drop = 0;
};

// Stream state of both schemes, kept in the session between calls.
struct StreamState {
    bool begun = false;     // a stream_begin succeeded
    bool buffered = false;  // scheme flag
    // Status of a failure that left the stream inconsistent; later feeds and
    // finishes return it until the next begin.
    talvo_status failed = TALVO_STATUS_OK;

    std::vector<float> audio;     // samples not yet dropped
    int64_t dropped_samples = 0;  // removed from the buffer's front
    int64_t fed_samples = 0;

    // The run parameters given to stream_begin; `language` points into
    // `language_copy` so the caller's string may go away after begin.
    talvo_run_params params{};
    std::string language_copy;

    // Cache-aware.
    int32_t att_left = 0;
    int32_t att_right = 0;
    ChunkGeometry geometry;
    bool first_chunk = true;
    int64_t consumed_frames = 0;
    int32_t cache_fill = 0;
    int32_t chunk_counter = 0;
    StreamCaches caches;
    PositionalMemo memo;
    std::vector<float> inv_freq;   // D / 2 inverse frequencies
    std::vector<float> pos_table;  // D values per row
    CachedStreamGraph cached;
    std::vector<float> enc_host;  // latest encoder output, D values per new frame

    // Buffered: window sizes in encoder frames and in samples.
    int32_t L = 0, C = 0, R = 0;
    int32_t L_samples = 0, C_samples = 0, R_samples = 0;
    int64_t window_pos = 0;  // samples already handed to windows as new audio
    int64_t left_ctx = 0;    // left context of the latest window
    int64_t centre_len = 0;  // centre of the latest window (plus final padding)
    int64_t carry = 0;       // received, not yet in a centre
    bool first_window_done = false;
    int32_t window_counter = 0;

    // RNN-T decoder state and every token emitted since the stream began.
    LstmState lstm;
    int32_t last_token = -1;
    int64_t decoded_frames = 0;
    std::vector<DecodedToken> entries;
};

// Frees the caches, the memo and forgets the cached graph.
void release_stream_state(StreamState& st);
// Marks the cached graph and the memo stale (the graph context went away).
void invalidate_stream_graph(StreamState& st);
// Forgets the cached chunk graph, keeping the memo.
void drop_cached_graph(StreamState& st);
// Frees the memo's tensors and marks it empty.
void free_memo(PositionalMemo& memo);

// ArchDescriptor streaming entries.
talvo_status stream_check(talvo_session* session, const talvo_run_params* unused,
                          const talvo_stream_params* stream);
talvo_status stream_begin(talvo_session* session, const talvo_run_params* params,
                          const talvo_stream_params* stream);
talvo_status stream_feed(talvo_session* session, const float* samples, int n_samples,
                         talvo_stream_update* out);
talvo_status stream_finish(talvo_session* session, talvo_stream_update* out);
void stream_reset(talvo_session* session);
bool accepts_ext_kind(const talvo_model* model, int slot, uint32_t kind);

// Rebuilds the session's result from the decoded entries: tokens (kind 4), the
// full and raw text; no words or segments. Buffered streams clamp token times
// to the audio received.
void stream_text_update(ParakeetSession& session, const ParakeetModel& model);

// ---- cache-aware scheme (stream_cache_aware.cpp)

// The attention context of a PKST extension (or the model's own).
talvo_status check_pkst(const ParakeetModel& model, const talvo_stream_params* stream,
                        int32_t& left, int32_t& right);
ChunkGeometry chunk_geometry(const Hparams& hp, int32_t att_right);
talvo_status init_caches(ParakeetSession& session, const ParakeetModel& model);
// Begin after the common checks: the scheme flag, the run parameters' copy and
// fed_samples are already set.
talvo_status cache_aware_begin(ParakeetSession& session, const ParakeetModel& model,
                               const talvo_stream_params* stream);
// Decodes every complete chunk of the buffered audio and drops what no later
// chunk needs; updates decoded_us. Publishing is the caller's.
talvo_status cache_aware_feed(ParakeetSession& session, const ParakeetModel& model);
// Decodes the remaining audio; publishing is the caller's.
talvo_status cache_aware_finish(ParakeetSession& session, const ParakeetModel& model);
// One chunk [n_mels x total] through encoder and decoder. The masks are null
// outside the multitalker run.
talvo_status stream_chunk_step(ParakeetSession& session, const ParakeetModel& model,
                               const std::vector<float>& chunk, int32_t total, int32_t drop,
                               int32_t n_new, const float* speaker_mask,
                               const float* background_mask, int32_t mask_len);

// ---- buffered scheme (stream_buffered.cpp)

// Window sizes in encoder frames from a PKBS extension (or the model's menu).
talvo_status check_pkbs(const ParakeetModel& model, const talvo_stream_params* stream, int32_t& L,
                        int32_t& C, int32_t& R);
talvo_status buffered_begin(ParakeetSession& session, const ParakeetModel& model,
                            const talvo_stream_params* stream);
// Runs every window the buffered audio completes; updates decoded_us.
talvo_status buffered_feed(ParakeetSession& session, const ParakeetModel& model);
// Runs the final window when audio or right context is pending.
talvo_status buffered_finish(ParakeetSession& session, const ParakeetModel& model);
talvo_status process_buffered_window(ParakeetSession& session, const ParakeetModel& model,
                                     int64_t n_new, bool final_window, int64_t extra_right);

}  // namespace talvo::parakeet
