/*
 * Initialises the API's caller-owned records and pins their byte layout. Each init call zeroes the
 * whole record, stamps this build's sizeof into struct_size, then applies its defaults, which only
 * the run params have; a NULL pointer comes back as NULL. The static_asserts fix the offsets that
 * the struct_size minimums and the raw header reads depend on, so any field change that moves an
 * offset breaks the build. talvo_ext_check validates an optional extension block by its leading
 * header.
 */
#include "records.h"

#include <cstddef>

namespace {

// Writes this version's size, zero gaps and the given defaults.
template <class Record, class Fill>
Record* init_record(Record* r, Fill fill) {
    if (r == nullptr) return nullptr;
    // Zeroing through void* clears the padding too and fills every field that has no default.
    // Because zeroing comes first, fill sets only the values that differ from zero.
    std::memset(static_cast<void*>(r), 0, sizeof(Record));
    // The size written is this build's, so code can later compare a caller's struct_size against
    // field offsets to learn which fields that record carries.
    r->struct_size = sizeof(Record);
    fill(*r);
    return r;
}

// A variadic no-op, so it accepts any record type as a fill.
void no_defaults(...) {}

}  // namespace

// The byte positions are part of the interface: minimum sizes are defined by them.
static_assert(sizeof(talvo_model_load_params) == 24);
// Every record here begins its fields at byte 8, after struct_size.
static_assert(offsetof(talvo_model_load_params, backend) == 8);
static_assert(offsetof(talvo_model_load_params, reserved) == 12);
static_assert(offsetof(talvo_model_load_params, device) == 16);
static_assert(sizeof(talvo_backend_request) == 4);
// Both enumeration types are pinned to 4 bytes, so their width cannot shift with the compiler.
static_assert(sizeof(talvo_status) == 4);

static_assert(sizeof(talvo_session_params) == 24);
static_assert(offsetof(talvo_session_params, n_threads) == 8);
static_assert(offsetof(talvo_session_params, kv_type) == 12);
// n_ctx ends at byte 20, the size talvo_session_init tests before it reads n_ctx.
static_assert(offsetof(talvo_session_params, n_ctx) == 16);

static_assert(sizeof(talvo_run_params) == 104);
static_assert(offsetof(talvo_run_params, task) == 8);
static_assert(offsetof(talvo_run_params, timestamps) == 12);
static_assert(offsetof(talvo_run_params, pnc) == 16);
static_assert(offsetof(talvo_run_params, itn) == 20);
static_assert(offsetof(talvo_run_params, diarize) == 24);
static_assert(offsetof(talvo_run_params, language) == 32);
static_assert(offsetof(talvo_run_params, target_language) == 40);
static_assert(offsetof(talvo_run_params, keep_special_tokens) == 48);
static_assert(offsetof(talvo_run_params, extension) == 56);
static_assert(offsetof(talvo_run_params, family_option) == 64);
static_assert(offsetof(talvo_run_params, vocabulary) == 72);
static_assert(offsetof(talvo_run_params, n_vocabulary) == 80);
static_assert(offsetof(talvo_run_params, prompt) == 88);
static_assert(offsetof(talvo_run_params, transcript_prefix) == 96);

static_assert(sizeof(talvo_timings) == 24);
static_assert(offsetof(talvo_timings, load_ms) == 8);
static_assert(offsetof(talvo_timings, mel_ms) == 12);
static_assert(offsetof(talvo_timings, encode_ms) == 16);
static_assert(offsetof(talvo_timings, decode_ms) == 20);

// These pin the layouts of the result records that the talvo_get_* functions fill from the
// session's entries.
static_assert(sizeof(talvo_segment) == 56);
static_assert(offsetof(talvo_segment, t0_ms) == 8);
static_assert(offsetof(talvo_segment, t1_ms) == 16);
static_assert(offsetof(talvo_segment, first_word) == 24);
static_assert(offsetof(talvo_segment, n_words) == 28);
static_assert(offsetof(talvo_segment, first_token) == 32);
static_assert(offsetof(talvo_segment, n_tokens) == 36);
static_assert(offsetof(talvo_segment, text) == 40);
static_assert(offsetof(talvo_segment, speaker) == 48);

static_assert(sizeof(talvo_word) == 48);
static_assert(offsetof(talvo_word, t0_ms) == 8);
static_assert(offsetof(talvo_word, t1_ms) == 16);
static_assert(offsetof(talvo_word, segment) == 24);
static_assert(offsetof(talvo_word, first_token) == 28);
static_assert(offsetof(talvo_word, n_tokens) == 32);
static_assert(offsetof(talvo_word, text) == 40);

static_assert(sizeof(talvo_token) == 48);
static_assert(offsetof(talvo_token, id) == 8);
static_assert(offsetof(talvo_token, confidence) == 12);
static_assert(offsetof(talvo_token, t0_ms) == 16);
static_assert(offsetof(talvo_token, t1_ms) == 24);
static_assert(offsetof(talvo_token, segment) == 32);
static_assert(offsetof(talvo_token, word) == 36);
static_assert(offsetof(talvo_token, text) == 40);

static_assert(sizeof(talvo_speaker_segment) == 32);
static_assert(offsetof(talvo_speaker_segment, start_ms) == 8);
static_assert(offsetof(talvo_speaker_segment, end_ms) == 16);
static_assert(offsetof(talvo_speaker_segment, speaker) == 24);
static_assert(offsetof(talvo_speaker_segment, score) == 28);

// The vad records follow the same layout, with their fields starting at byte 8.
static_assert(sizeof(talvo_vad_info) == 16);
static_assert(offsetof(talvo_vad_info, sample_rate) == 8);
static_assert(offsetof(talvo_vad_info, window) == 12);
static_assert(sizeof(talvo_vad_session_params) == 16);
static_assert(offsetof(talvo_vad_session_params, n_threads) == 8);
static_assert(sizeof(talvo_vad_result) == 32);
static_assert(offsetof(talvo_vad_result, n_probs) == 8);
static_assert(offsetof(talvo_vad_result, stream_position) == 16);
static_assert(offsetof(talvo_vad_result, n_segments) == 24);
static_assert(sizeof(talvo_vad_segment) == 24);
static_assert(offsetof(talvo_vad_segment, start) == 8);
static_assert(offsetof(talvo_vad_segment, end) == 16);

// kind at byte 8 and a 16-byte total match the memcpy reads and the < 16 tests in talvo_ext_check
// and run_with_params.
static_assert(offsetof(talvo_ext_header, kind) == 8);
static_assert(sizeof(talvo_ext_header) == 16);

extern "C" {

talvo_model_load_params* talvo_model_load_params_init(talvo_model_load_params* p) {
    return init_record(p, no_defaults);
}

talvo_session_params* talvo_session_params_init(talvo_session_params* p) {
    return init_record(p, no_defaults);
}

talvo_run_params* talvo_run_params_init(talvo_run_params* p) {
    // Only the run params need defaults other than zero: timestamps AUTO and family_option -1.
    // Every other field stays zero.
    return init_record(p, [](talvo_run_params& r) {
        r.timestamps = TALVO_TIMESTAMPS_AUTO;
        r.family_option = -1;
    });
}

talvo_timings* talvo_timings_init(talvo_timings* p) { return init_record(p, no_defaults); }
talvo_segment* talvo_segment_init(talvo_segment* p) { return init_record(p, no_defaults); }
talvo_word* talvo_word_init(talvo_word* p) { return init_record(p, no_defaults); }
talvo_token* talvo_token_init(talvo_token* p) { return init_record(p, no_defaults); }

talvo_speaker_segment* talvo_speaker_segment_init(talvo_speaker_segment* p) {
    return init_record(p, no_defaults);
}

talvo_vad_info* talvo_vad_info_init(talvo_vad_info* p) { return init_record(p, no_defaults); }

talvo_vad_session_params* talvo_vad_session_params_init(talvo_vad_session_params* p) {
    return init_record(p, no_defaults);
}

talvo_vad_result* talvo_vad_result_init(talvo_vad_result* p) {
    return init_record(p, no_defaults);
}

talvo_vad_segment* talvo_vad_segment_init(talvo_vad_segment* p) {
    return init_record(p, no_defaults);
}

talvo_status talvo_ext_check(const void* ext, uint32_t kind, uint64_t min_size) {
    // A NULL extension is accepted as the absence of one.
    if (ext == nullptr) return TALVO_STATUS_OK;
    talvo_ext_header header;
    std::memcpy(&header.struct_size, ext, sizeof header.struct_size);
    // The tests run in this order: a header shorter than 16 bytes, then a wrong kind, then a
    // record below min_size. For example, a 16-byte block of the right kind with min_size 24
    // returns BAD_STRUCT_SIZE, while the same block with the wrong kind returns INVALID_ARGUMENT.
    if (header.struct_size < 16) return TALVO_STATUS_BAD_STRUCT_SIZE;
    std::memcpy(&header.kind, static_cast<const char*>(ext) + 8, sizeof header.kind);
    if (header.kind != kind) return TALVO_STATUS_INVALID_ARGUMENT;
    if (header.struct_size < min_size) return TALVO_STATUS_BAD_STRUCT_SIZE;
    return TALVO_STATUS_OK;
}

}  // extern "C"
