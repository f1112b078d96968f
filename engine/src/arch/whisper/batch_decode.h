// whisper batched decoding: every recording of a batch owns one sequence of
// the batched cache, and all sequences advance together through one batched
// step graph; token choice (suppression, timestamp rules, sampling) stays on
// the host, per recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/context.h"
#include "arch/whisper/graph.h"
#include "arch/whisper/model.h"
#include "ggml.h"
#include "session.h"

namespace talvo::whisper {

// One recording of a batch. Flags are bytes: the parallel mel phase writes
// each recording's own `batched` flag from its own thread.
struct BatchItem {
    uint8_t batched = 0;    // in the batched path
    uint8_t serial = 0;     // to be decoded by the single run
    uint8_t stored = 0;     // its result is final
    uint8_t finalized = 0;  // its outcome is decided
    uint8_t done = 0;       // takes no more tokens in this pass
    uint8_t ended = 0;      // this pass ended it with end-of-text

    std::vector<int32_t> initial;  // P prompt ids
    std::vector<int32_t> chosen;   // this pass, end-of-text excluded
    std::vector<int32_t> text;     // the text tokens among them
    double sum = 0.0;              // log-probabilities of this pass
    int32_t count = 0;
    int32_t last = 0;
    float no_speech_prob = 0.0f;
    std::mt19937 engine;
    std::string language;  // detected, empty when none
    BatchResult result;

    // The batch run's own per-recording data.
    std::vector<float> mel;  // frame-major, W frames
    int32_t t_enc = 0;
    std::vector<float> enc;                // t_enc x D
    std::vector<int32_t> kept, kept_text;  // the last evaluated pass
};

struct BatchDecodeState {
    WhisperSession* session = nullptr;
    const WhisperModel* model = nullptr;
    int32_t n = 0;  // = the cache's n_seq
    bool want_ts = false;
    int32_t eot = 50257;
    int32_t ts_begin = 0;
    int32_t no_speech_id = -1;
    int64_t n_vocab = 0;
    int32_t W = 3000;
    int32_t max_initial_index = -1;
    int32_t P = 0;            // prompt length, the same for every recording
    int32_t context_len = 0;  // position of the start-of-transcript token
    int32_t T_max = 0;
    int32_t cap = 0;  // the cache's n_ctx
    int32_t window = 0;
    std::vector<ggml_fp16_t> self_mask;   // window x n, row s for sequence s
    std::vector<ggml_fp16_t> cross_mask;  // T_max x n
    std::vector<int32_t> tokens;
    std::vector<int32_t> positions;
    std::vector<int64_t> rows;
    std::vector<float> logits;  // n_vocab x n, row s for sequence s
    StepGraph graph;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
    int32_t n_batched = 0;
    std::vector<BatchItem> items;
};

// Replaces the session's graph context by a new one of `bytes` (recorded in
// compute_ctx_bytes on success, 0 otherwise).
bool reset_compute_ctx(WhisperSession& s, size_t bytes);

// A fresh 32 MiB graph context, the batched step graph for `window` rows,
// allocated, with the cross mask uploaded. 0, 4 or 7.
talvo_status rebuild_batched_step(BatchDecodeState& st, int32_t window);

// One pass over every recording at temperature index t. 0, 4, 7, 8 or 13.
talvo_status decode_pass(BatchDecodeState& st, int32_t t, float temperature);

// Doubles the window (up to cap) until it holds position p, rebuilding the
// step graph when it changes.
talvo_status grow_window(BatchDecodeState& st, int32_t p);

// Position p for every sequence: opens mask column p, uploads the four inputs
// and computes the step graph (8 on failure). p must lie inside the window.
talvo_status step_batched(BatchDecodeState& st, int32_t p);

// Recording r's choice from its logits row (edited in place); its
// log-probability counts in its sum, end-of-text included.
int32_t choose_token_batched(BatchDecodeState& st, int32_t r, bool first, float temperature);

// Recording r's result from its tokens, or a hand-over to the serial path
// when the tokens end inside an unfinished segment.
void finish_item(BatchDecodeState& st, int32_t r, const std::vector<int32_t>& tokens,
                 const std::vector<int32_t>& text);

}  // namespace talvo::whisper
