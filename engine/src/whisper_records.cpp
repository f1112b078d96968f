// Initialisers of the whisper family's exported records. They live in the core
// so that callers can fill the records without the family being built in.
#include <cstddef>
#include <cstring>

#include "talvo.h"

// These asserts fix the record's size and each field's offset, so a header change that moves any
// field fails the build instead of silently disagreeing with callers built against this layout.
// The offsets also show the gaps: reserved0 fills 12..15 before the pointer at 16, and reserved1
// follows condition_on_prev_tokens at 45, so the next field can start at 48.
static_assert(sizeof(talvo_whisper_run_ext) == 80);
static_assert(offsetof(talvo_whisper_run_ext, kind) == 8);
static_assert(offsetof(talvo_whisper_run_ext, reserved0) == 12);
static_assert(offsetof(talvo_whisper_run_ext, initial_prompt) == 16);
static_assert(offsetof(talvo_whisper_run_ext, prompt_tokens) == 24);
static_assert(offsetof(talvo_whisper_run_ext, n_prompt_tokens) == 32);
static_assert(offsetof(talvo_whisper_run_ext, prompt_condition) == 40);
static_assert(offsetof(talvo_whisper_run_ext, condition_on_prev_tokens) == 44);
static_assert(offsetof(talvo_whisper_run_ext, reserved1) == 45);
static_assert(offsetof(talvo_whisper_run_ext, max_prev_tokens) == 48);
static_assert(offsetof(talvo_whisper_run_ext, temperature) == 52);
static_assert(offsetof(talvo_whisper_run_ext, temperature_inc) == 56);
static_assert(offsetof(talvo_whisper_run_ext, compression_ratio_threshold) == 60);
static_assert(offsetof(talvo_whisper_run_ext, logprob_threshold) == 64);
static_assert(offsetof(talvo_whisper_run_ext, no_speech_threshold) == 68);
static_assert(offsetof(talvo_whisper_run_ext, seed) == 72);
static_assert(offsetof(talvo_whisper_run_ext, max_initial_timestamp) == 76);
// The kind tag's value is part of the exported contract and is pinned here too, so it cannot drift
// from what callers compare against.
static_assert(TALVO_EXT_WHISPER_RUN == 0x4E524857u);

// The trace record's layout is pinned the same way: 48 bytes, with reserved starting right after
// the one-byte-offset is_silence.
static_assert(sizeof(talvo_whisper_chunk_trace) == 48);
static_assert(offsetof(talvo_whisper_chunk_trace, start_ms) == 8);
static_assert(offsetof(talvo_whisper_chunk_trace, end_ms) == 16);
static_assert(offsetof(talvo_whisper_chunk_trace, temperature) == 24);
static_assert(offsetof(talvo_whisper_chunk_trace, compression_ratio) == 28);
static_assert(offsetof(talvo_whisper_chunk_trace, avg_logprob) == 32);
static_assert(offsetof(talvo_whisper_chunk_trace, no_speech_prob) == 36);
static_assert(offsetof(talvo_whisper_chunk_trace, is_silence) == 40);
static_assert(offsetof(talvo_whisper_chunk_trace, reserved) == 41);
static_assert(offsetof(talvo_whisper_chunk_trace, temperature_index) == 44);

extern "C" {

// Returns without touching anything when given null. Otherwise it zeroes the whole record first,
// so the prompt pointers are null, the token count is 0 and the reserved bytes are zero. Only then
// does it write the size, the tag and the defaults. Writing a field before the memset would lose
// it. The explicit 0.0f temperature and 0 seed repeat what the zeroing already gave.
void talvo_whisper_run_ext_init(talvo_whisper_run_ext* ext) {
    if (ext == nullptr) return;
    std::memset(static_cast<void*>(ext), 0, sizeof *ext);
    // struct_size takes sizeof as compiled into the core, not the caller's idea of the size.
    ext->struct_size = sizeof *ext;
    ext->kind = TALVO_EXT_WHISPER_RUN;
    ext->prompt_condition = TALVO_WHISPER_PROMPT_FIRST_SEGMENT;
    ext->max_prev_tokens = 223;
    ext->temperature = 0.0f;
    ext->temperature_inc = 0.2f;
    ext->compression_ratio_threshold = 2.4f;
    ext->logprob_threshold = -1.0f;
    ext->no_speech_threshold = 0.6f;
    ext->seed = 0;
    ext->max_initial_timestamp = 1.0f;
}

// Uses the same null check and zero-then-fill order as the run record. Only struct_size is set;
// every measurement and the reserved bytes stay zero.
void talvo_whisper_chunk_trace_init(talvo_whisper_chunk_trace* trace) {
    if (trace == nullptr) return;
    std::memset(static_cast<void*>(trace), 0, sizeof *trace);
    trace->struct_size = sizeof *trace;
}

}  // extern "C"
