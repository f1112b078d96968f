/*
 * talvo: speech engine C API.
 *
 * Every function reports its outcome as a talvo_status. Records that cross
 * the API are owned by the caller and begin with a 64-bit struct_size, which
 * the matching _init function fills; the engine accepts any size at least as
 * large as a record's oldest layout and never reads or writes past the size
 * the caller declares. Texts and arrays returned by getters belong to the
 * session and stay valid until its next run or its release.
 */
#ifndef TALVO_H
#define TALVO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ggml_backend_device;

/* ---- Status codes, version, logging ------------------------------------ */

typedef enum talvo_status {
    TALVO_STATUS_OK = 0,
    TALVO_STATUS_INVALID_ARGUMENT = 1,
    TALVO_STATUS_NOT_IMPLEMENTED = 2,
    TALVO_STATUS_FILE_NOT_FOUND = 3,
    TALVO_STATUS_GGUF_LOAD_ERROR = 4,
    TALVO_STATUS_UNSUPPORTED_ARCHITECTURE = 5,
    TALVO_STATUS_UNSUPPORTED_VARIANT = 6,
    TALVO_STATUS_OUT_OF_MEMORY = 7,
    TALVO_STATUS_BACKEND_ERROR = 8,
    TALVO_STATUS_SAMPLE_RATE_MISMATCH = 9,
    TALVO_STATUS_UNSUPPORTED_LANGUAGE = 10,
    TALVO_STATUS_UNSUPPORTED_TASK = 11,
    TALVO_STATUS_UNSUPPORTED_TIMESTAMPS = 12,
    TALVO_STATUS_ABORTED = 13,
    TALVO_STATUS_BAD_STRUCT_SIZE = 14,
    TALVO_STATUS_PNC_UNSUPPORTED = 15, /* reserved; never returned */
    TALVO_STATUS_ITN_UNSUPPORTED = 16, /* reserved; never returned */
    TALVO_STATUS_AUDIO_TOO_LONG = 17,
    TALVO_STATUS_OUTPUT_TRUNCATED = 18,
    TALVO_STATUS_OUTPUT_REPETITION = 19,
    TALVO_STATUS_ROLE_NOT_SERVED = 20,
    TALVO_STATUS_AUDIO_TOO_SHORT = 21
} talvo_status;

/* Fixed text of a status; "unknown status" outside 0..21. */
const char* talvo_status_string(int status);

/* "0.4.0". */
const char* talvo_version(void);

enum {
    TALVO_LOG_INFO = 1,
    TALVO_LOG_WARN = 2,
    TALVO_LOG_ERROR = 3,
    TALVO_LOG_DEBUG = 4
};

/* text: NUL-terminated, at most 1023 characters, valid during the call only.
 * Levels 0 and 5 come only from ggml (its "none" and continuation levels).
 * Called from any thread. */
typedef void (*talvo_log_callback)(int level, const char* text, void* user_data);

/* Installs the log callback; NULL silences the engine and ggml. Every call
 * also routes ggml's own log through the same callback. */
void talvo_log_set(talvo_log_callback callback, void* user_data);

/* ---- Enumerations ------------------------------------------------------- */

typedef enum talvo_backend_request {
    TALVO_BACKEND_AUTO = 0,
    TALVO_BACKEND_CPU = 1,
    TALVO_BACKEND_METAL = 2,
    TALVO_BACKEND_VULKAN = 3,
    TALVO_BACKEND_CPU_ACCEL = 4,
    TALVO_BACKEND_CUDA = 5,
    TALVO_BACKEND_ROCM = 6
} talvo_backend_request;

enum {
    TALVO_TASK_RECOGNIZE = 0,
    TALVO_TASK_TRANSLATE = 1,
    TALVO_TASK_INSTRUCT = 2
};

enum {
    TALVO_TIMESTAMPS_NONE = 0,
    TALVO_TIMESTAMPS_AUTO = 1,
    TALVO_TIMESTAMPS_SEGMENT = 2,
    TALVO_TIMESTAMPS_WORD = 3,
    TALVO_TIMESTAMPS_TOKEN = 4
};

/* Model roles (talvo_model.roles). */
enum {
    TALVO_ROLE_ASR = 1,
    TALVO_ROLE_DIARIZE = 2,
    TALVO_ROLE_LANGID = 4,
    TALVO_ROLE_VAD = 8
};

/* Feature bits of a model's capability block. */
#define TALVO_FEATURE_PNC ((uint64_t)0x10)
#define TALVO_FEATURE_ITN ((uint64_t)0x20)
#define TALVO_FEATURE_DIARIZATION ((uint64_t)0x40)
#define TALVO_FEATURE_VOCABULARY ((uint64_t)0x80)
#define TALVO_FEATURE_CONTEXT_PROMPT ((uint64_t)0x100)
#define TALVO_FEATURE_INSTRUCT ((uint64_t)0x200)
#define TALVO_FEATURE_TRANSCRIPT_PREFIX ((uint64_t)0x400)

/* ---- Opaque handles ----------------------------------------------------- */

typedef struct talvo_model talvo_model;
typedef struct talvo_session talvo_session;
typedef struct talvo_vad_session talvo_vad_session;
typedef struct talvo_langid_session talvo_langid_session;
typedef struct talvo_diarize_session talvo_diarize_session;

/* ---- Caller-owned records ----------------------------------------------- */

typedef struct talvo_model_load_params {
    uint64_t struct_size;          /* 24; minimum 24 */
    talvo_backend_request backend; /* 7 and above are refused */
    int32_t reserved;              /* read by no operation */
    struct ggml_backend_device* device; /* explicit primary device, or NULL */
} talvo_model_load_params;

typedef struct talvo_session_params {
    uint64_t struct_size; /* 24; minimum 16 */
    int32_t n_threads;    /* 0 = the family's default */
    int32_t kv_type;      /* 0 family's choice, 1 F32, 2 F16 */
    int32_t n_ctx;        /* 0 = the family's default; read when struct_size >= 20 */
} talvo_session_params;

typedef struct talvo_run_params {
    uint64_t struct_size; /* 104; minimum 68 */
    int32_t task;         /* TALVO_TASK_* */
    int32_t timestamps;   /* TALVO_TIMESTAMPS_*, default AUTO */
    int32_t pnc;          /* 0 model default, 1 off, 2 on */
    int32_t itn;          /* 0 model default, 1 off, 2 on */
    int32_t diarize;      /* 0 model default, 1 off, 2 on */
    const char* language;
    const char* target_language;
    uint8_t keep_special_tokens;
    const void* extension; /* run extension record (slot 0), or NULL */
    int32_t family_option; /* -1 by default */
    const char* const* vocabulary;
    int32_t n_vocabulary;
    const char* prompt;
    const char* transcript_prefix;
} talvo_run_params;

typedef struct talvo_timings {
    uint64_t struct_size; /* 24; minimum 24 */
    float load_ms;
    float mel_ms;
    float encode_ms;
    float decode_ms;
} talvo_timings;

typedef struct talvo_segment {
    uint64_t struct_size; /* 56; minimum 48 */
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t first_word;
    int32_t n_words;
    int32_t first_token;
    int32_t n_tokens;
    const char* text;
    int32_t speaker; /* 1-based; 0 when speakers are not attributed */
} talvo_segment;

typedef struct talvo_word {
    uint64_t struct_size; /* 48; minimum 48 */
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t first_token;
    int32_t n_tokens;
    const char* text;
} talvo_word;

typedef struct talvo_token {
    uint64_t struct_size; /* 48; minimum 48 */
    int32_t id;
    float confidence;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t word; /* -1 when none */
    const char* text;
} talvo_token;

typedef struct talvo_speaker_segment {
    uint64_t struct_size; /* 32; minimum 32 */
    int64_t start_ms;
    int64_t end_ms;
    int32_t speaker; /* 1-based */
    float score;     /* NaN when not computed */
} talvo_speaker_segment;

typedef struct talvo_vad_info {
    uint64_t struct_size; /* 16; minimum 16 */
    int32_t sample_rate;  /* always 16000 */
    int32_t window;       /* samples per window */
} talvo_vad_info;

typedef struct talvo_vad_session_params {
    uint64_t struct_size; /* 16; minimum 12 */
    int32_t n_threads;
} talvo_vad_session_params;

typedef struct talvo_vad_result {
    uint64_t struct_size; /* 32; minimum 28 */
    int32_t n_probs;
    int64_t stream_position; /* stream window index of the last feed's first window */
    int32_t n_segments;
} talvo_vad_result;

typedef struct talvo_vad_segment {
    uint64_t struct_size; /* 24; minimum 24 */
    int64_t start;
    int64_t end;
} talvo_vad_segment;

talvo_model_load_params* talvo_model_load_params_init(talvo_model_load_params* p);
talvo_session_params* talvo_session_params_init(talvo_session_params* p);
talvo_run_params* talvo_run_params_init(talvo_run_params* p);
talvo_timings* talvo_timings_init(talvo_timings* p);
talvo_segment* talvo_segment_init(talvo_segment* p);
talvo_word* talvo_word_init(talvo_word* p);
talvo_token* talvo_token_init(talvo_token* p);
talvo_speaker_segment* talvo_speaker_segment_init(talvo_speaker_segment* p);
talvo_vad_info* talvo_vad_info_init(talvo_vad_info* p);
talvo_vad_session_params* talvo_vad_session_params_init(talvo_vad_session_params* p);
talvo_vad_result* talvo_vad_result_init(talvo_vad_result* p);
talvo_vad_segment* talvo_vad_segment_init(talvo_vad_segment* p);

/* ---- Extension records -------------------------------------------------- */

/* Every extension record begins with this header; the family's fields start
 * at byte 16. */
typedef struct talvo_ext_header {
    uint64_t struct_size; /* size of the whole extension record */
    uint32_t kind;        /* four-character code, see TALVO_EXT_KIND */
} talvo_ext_header;

/* The little-endian 32-bit value whose bytes in memory spell a b c d. */
#define TALVO_EXT_KIND(a, b, c, d)                                              \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) |                   \
     ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

#define TALVO_EXT_WHISPER_RUN TALVO_EXT_KIND('W', 'H', 'R', 'N')
#define TALVO_EXT_PARAKEET_STREAM TALVO_EXT_KIND('P', 'K', 'S', 'T')
#define TALVO_EXT_PARAKEET_BUFFERED TALVO_EXT_KIND('P', 'K', 'B', 'S')
#define TALVO_EXT_VOXTRAL_REALTIME_STREAM TALVO_EXT_KIND('V', 'R', 'S', 'T')
#define TALVO_EXT_MOONSHINE_STREAMING_STREAM TALVO_EXT_KIND('M', 'S', 'S', 'T')
#define TALVO_EXT_SORTFORMER_DIARIZE TALVO_EXT_KIND('S', 'F', 'D', 'R')

/* Extension slots. */
enum {
    TALVO_EXT_SLOT_RUN = 0,
    TALVO_EXT_SLOT_STREAM = 1,
    TALVO_EXT_SLOT_DIARIZE = 2
};

/* 0 for NULL; 14 below 16 bytes; 1 for another kind; 14 below min_size. */
talvo_status talvo_ext_check(const void* ext, uint32_t kind, uint64_t min_size);

/* Whether the model's family accepts an extension of this kind in a slot. */
int talvo_model_accepts_ext_kind(const talvo_model* model, int slot, uint32_t kind);

/* ---- Models ------------------------------------------------------------- */

/* params may be NULL (defaults). *out is NULL after any failure. */
talvo_status talvo_model_load_file(const char* path, const talvo_model_load_params* params,
                                   talvo_model** out);
void talvo_model_free(talvo_model* model);

/* ---- Recognition sessions, runs and results ----------------------------- */

talvo_status talvo_session_init(talvo_model* model, const talvo_session_params* params,
                                talvo_session** out);
void talvo_session_free(talvo_session* session);

/* samples: 16 kHz mono, finite. params may be NULL (defaults). */
talvo_status talvo_run(talvo_session* session, const float* samples, int n_samples,
                       const talvo_run_params* params);

const char* talvo_full_text(const talvo_session* session);
const char* talvo_raw_text(const talvo_session* session);
const char* talvo_detected_language(const talvo_session* session);
int talvo_returned_timestamp_kind(const talvo_session* session);

int talvo_n_segments(const talvo_session* session);
int talvo_n_words(const talvo_session* session);
int talvo_n_tokens(const talvo_session* session);
int talvo_n_speaker_segments(const talvo_session* session);

talvo_status talvo_get_segment(const talvo_session* session, int index, talvo_segment* out);
talvo_status talvo_get_word(const talvo_session* session, int index, talvo_word* out);
talvo_status talvo_get_token(const talvo_session* session, int index, talvo_token* out);
talvo_status talvo_get_speaker_segment(const talvo_session* session, int index,
                                       talvo_speaker_segment* out);
talvo_status talvo_get_timings(const talvo_session* session, talvo_timings* out);

/* ---- Voice activity ----------------------------------------------------- */

talvo_status talvo_vad_get_info(const talvo_model* model, talvo_vad_info* out);
talvo_status talvo_vad_session_init(talvo_model* model, const talvo_vad_session_params* params,
                                    talvo_vad_session** out);
void talvo_vad_session_free(talvo_vad_session* session);

/* Any number of samples; an incomplete window is kept for the next feed. */
talvo_status talvo_vad_stream_feed(talvo_vad_session* session, const float* samples,
                                   int n_samples);
void talvo_vad_stream_reset(talvo_vad_session* session);
talvo_status talvo_vad_get_result(const talvo_vad_session* session, talvo_vad_result* out);
/* n_probs values of the last feed, or NULL when it produced none. */
const float* talvo_vad_probs(const talvo_vad_session* session);
talvo_status talvo_vad_get_segment(const talvo_vad_session* session, int index,
                                   talvo_vad_segment* out);

/* ---- Whisper run extension ---------------------------------------------- */

/* prompt_condition values. */
enum {
    TALVO_WHISPER_PROMPT_FIRST_SEGMENT = 0,
    TALVO_WHISPER_PROMPT_ALL_SEGMENTS = 1
};

/* Run extension (slot 0) of kind TALVO_EXT_WHISPER_RUN; 80 bytes, minimum 80.
 * The engine reads it in place during a run and never writes to it. */
typedef struct talvo_whisper_run_ext {
    uint64_t struct_size;          /* 80 */
    uint32_t kind;                 /* TALVO_EXT_WHISPER_RUN */
    uint32_t reserved0;
    const char* initial_prompt;    /* prompt text, or NULL */
    const int32_t* prompt_tokens;  /* prompt as token ids; wins over initial_prompt */
    uint64_t n_prompt_tokens;
    int32_t prompt_condition;      /* TALVO_WHISPER_PROMPT_* */
    uint8_t condition_on_prev_tokens; /* bool */
    uint8_t reserved1[3];
    int32_t max_prev_tokens;       /* 223; 0 or below = n_text_ctx / 2 - 1 */
    float temperature;             /* 0.0 */
    float temperature_inc;         /* 0.2 */
    float compression_ratio_threshold; /* 2.4 */
    float logprob_threshold;       /* -1.0 */
    float no_speech_threshold;     /* 0.6 */
    uint32_t seed;                 /* 0 draws one from the system random source */
    float max_initial_timestamp;   /* 1.0 s */
} talvo_whisper_run_ext;

/* One decoded 30 s window of a whisper run; 48 bytes. */
typedef struct talvo_whisper_chunk_trace {
    uint64_t struct_size; /* 48 */
    int64_t start_ms;
    int64_t end_ms;
    float temperature;
    float compression_ratio;
    float avg_logprob;
    float no_speech_prob;
    uint8_t is_silence; /* bool */
    uint8_t reserved[3];
    int32_t temperature_index;
} talvo_whisper_chunk_trace;

/* Write all 80 bytes: the defaults, reserved bytes 0. NULL is ignored. */
void talvo_whisper_run_ext_init(talvo_whisper_run_ext* ext);
/* struct_size 48, every other byte 0. NULL is ignored. */
void talvo_whisper_chunk_trace_init(talvo_whisper_chunk_trace* trace);

#ifdef __cplusplus
}
#endif

#endif /* TALVO_H */
