// moonshine_streaming recognition of whole recordings and the stage runners the
// streams share: encoder window, adapter, cache keeper and the greedy decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arch/moonshine_streaming/model.h"
#include "talvo.h"

namespace talvo::moonshine_streaming {

// This family's session and model, the model with backends; false otherwise.
bool resolve_session(talvo_session* session, MoonshineStreamingSession*& s,
                     const MoonshineStreamingModel*& m);
// Creates the session's scheduler when it has none (8 after its message).
talvo_status ensure_session_scheduler(MoonshineStreamingSession& s,
                                      const MoonshineStreamingModel& m);

// The n samples right-padded with zeros to a multiple of L (L <= 0: unpadded).
std::vector<float> pad_to_frames(const float* samples, int n, int L);

// Frees the session's graph context and makes a no-data one of `bytes`.
bool reset_compute_ctx(talvo_session* session, size_t bytes);

// Encodes n samples (a positive multiple of frame_len) into out, d values per
// frame, frame after frame.
talvo_status encode_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                           const float* samples, int n, bool dump, std::vector<float>& out,
                           int32_t& T_enc);

// Adds the position rows first .. first + T - 1 (and the projection) to T
// encoder frames: dd values per frame in out.
talvo_status adapter(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                     const float* frames, int T, int first, bool dump, std::vector<float>& out);

// Keeps the cache when its cross capacity is T (counters and flag cleared),
// else makes a single-sequence one of P positions.
talvo_status ensure_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T);

// Greedy decode over the filled cross cache of T_enc frames into the result
// store; quiet logs the stop messages at debug level.
talvo_status decode(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T_enc,
                    bool dump, bool quiet);

struct DecodeState {
    MoonshineStreamingSession* session = nullptr;
    const MoonshineStreamingModel* model = nullptr;
    int32_t T_enc = 0;
    bool dump = false;
    int32_t n_past = 0;
};

// One decoder pass of `token` at n_past; the first pass picks on the host from
// log-probabilities, later ones take the graph's argmax. n_past grows by one.
talvo_status decode_one(DecodeState& d, int32_t n_past, int32_t token, bool first,
                        const char* dump_name, int32_t& next);

talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params);
// Together on GPU-class devices (n >= 2, no dumps), else one run each.
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params);
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params);

}  // namespace talvo::moonshine_streaming
