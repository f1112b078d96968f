// voxtral_realtime batch run: one batched encoder pass over every recording
// (the encoder is causal, so zeros after a recording's end do not reach its
// frames), one batched prefill and one batched decoder pass per position,
// each recording bounded by its own audio; the offline run per recording
// when the batched road is not available.
#include "batch.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "audio/sample_time.h"
#include "dump.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"

namespace talvo::voxtral_realtime {
namespace {

// Mel features of each recording, padded as the offline run pads.
void features(Session& s, const Model& m, const float* const* samples, const int* n_samples,
              std::vector<BatchItem>& items) {
    // per_tok is the number of samples behind one audio token. Each recording is rounded up to
    // whole tokens and zero-padded by kLeftPadTokens before it and kOfflineDelay + kRightPadTokens
    // after it. For example, if per_tok were 1280, then n=3000 gives n_tok=3, and the samples
    // start at offset kLeftPadTokens*1280.
    const Hparams& hp = m.hparams;
    const int64_t per_tok = int64_t{hp.audio_length_per_tok} * hp.hop_length;
    for (size_t i = 0; i < items.size(); ++i) {
        BatchItem& it = items[i];
        // Missing or empty inputs are marked inactive instead of failing the batch, so every item
        // still gets a result later.
        if (samples == nullptr || n_samples == nullptr || samples[i] == nullptr ||
            n_samples[i] < 1) {
            it.active = false;
            continue;
        }
        const int64_t n = n_samples[i];
        const int64_t n_tok = (n + per_tok - 1) / per_tok;
        std::vector<float> padded(static_cast<size_t>(per_tok * (n_tok + kLeftPadTokens +
                                                                 kOfflineDelay + kRightPadTokens)),
                                  0.0f);
        std::memcpy(padded.data() + kLeftPadTokens * per_tok, samples[i],
                    static_cast<size_t>(n) * sizeof(float));
        int32_t n_mels = 0;
        const talvo_status st = m.frontend->compute(padded.data(), padded.size(), it.mel, n_mels,
                                                    it.frames, s.n_threads, 0);
        // A failed frontend or an unexpected bin count drops only this item. it.frames stays as
        // the frontend set it.
        if (st != TALVO_STATUS_OK || n_mels != hp.num_mel_bins) it.active = false;
    }
}

// Builds one batched encoder graph for all items at F frames each and runs it. Each item's
// band-major mel (index b*frames+f) is transposed into a frame-major slot of F*M floats (index
// f*M+b). For example, with frames=3 and M=2, it.mel[1*3+2] lands at slot[2*2+1]. Frames past an
// item's own end, and the whole slot of an inactive item, stay zero. Afterwards each active item
// gets its own projected rows in it.audio and its count in it.n_audio.
talvo_status encode_batch(Session& s, const Model& m, std::vector<BatchItem>& items, int32_t F) {
    const Hparams& hp = m.hparams;
    const int32_t n = static_cast<int32_t>(items.size());
    // The graph context is replaced before every build, so each stage (encoder, prefill, step)
    // starts from a fresh context.
    talvo_status st = replace_graph_context(s.graph_ctx, kEncoderGraphSize, kContextMessage);
    if (st != TALVO_STATUS_OK) return st;
    const EncoderGraphBatched g =
        build_encoder_graph_batched(s.graph_ctx, m.weights, hp, F, n, s.encoder_flash);
    if (g.graph == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    st = allocate_graph(
        s, g.graph, "voxtral_realtime run_batch: encoder graph allocation failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    const size_t M = static_cast<size_t>(hp.num_mel_bins);
    std::vector<float> mel(M * static_cast<size_t>(F) * items.size(), 0.0f);
    for (size_t i = 0; i < items.size(); ++i) {
        const BatchItem& it = items[i];
        if (!it.active) continue;
        float* slot = mel.data() + i * M * static_cast<size_t>(F);
        const size_t frames = static_cast<size_t>(it.frames);
        for (size_t f = 0; f < frames; ++f) {
            for (size_t b = 0; b < M; ++b) slot[f * M + b] = it.mel[b * frames + f];
        }
    }
    // One position list and one mask serve every item, because all slots share the same padded
    // length T.
    const int32_t T = g.T_enc;
    std::vector<int32_t> positions(static_cast<size_t>(T));
    std::iota(positions.begin(), positions.end(), 0);
    const std::vector<ggml_fp16_t> mask = causal_mask(T, hp.enc_sliding_window);
    upload_input(g.mel_in, mel.data(), mel.size() * sizeof(float));
    upload_input(g.positions, positions.data(), positions.size() * sizeof(int32_t));
    upload_input(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    set_backend_threads(s.sched, s.n_threads);
    st = compute_graph(s, g.graph, "voxtral_realtime run_batch: encoder compute failed");
    if (st != TALVO_STATUS_OK) return st;
    const size_t H = static_cast<size_t>(hp.dec_hidden);
    // proj_out holds items.size() blocks of g.n_audio rows of H floats, one block per slot in item
    // order.
    std::vector<float> all(H * static_cast<size_t>(g.n_audio) * items.size());
    ggml_backend_tensor_get(g.proj_out, all.data(), 0, all.size() * sizeof(float));
    for (size_t i = 0; i < items.size(); ++i) {
        BatchItem& it = items[i];
        if (!it.active) continue;
        // The token count comes from the item's own frame count, not from F. This keeps padding
        // rows of shorter recordings out of it.audio. It is also clamped to the graph's g.n_audio.
        const int32_t n_i = encoder_frames(it.frames) / hp.downsample;
        if (n_i < 1) {
            it.active = false;
            continue;
        }
        it.n_audio = std::min(n_i, g.n_audio);
        const float* rows = all.data() + i * H * static_cast<size_t>(g.n_audio);
        it.audio.assign(rows, rows + static_cast<size_t>(it.n_audio) * H);
    }
    return TALVO_STATUS_OK;
}

// Runs the P-token prompt for all items in one graph. Ids are pad, except bos at position 0.
// Positions and KV rows are 0..P-1, and the first P audio rows of each item are added in. The
// argmax at index P-1 becomes each item's first token, and pos moves to P.
talvo_status prefill_batch(Session& s, const Model& m, std::vector<BatchItem>& items, int32_t P) {
    const Hparams& hp = m.hparams;
    const int32_t n = static_cast<int32_t>(items.size());
    const size_t H = static_cast<size_t>(hp.dec_hidden), T = static_cast<size_t>(P);
    talvo_status st = replace_graph_context(s.graph_ctx, kPrefillGraphSize, kContextMessage);
    if (st != TALVO_STATUS_OK) return st;
    const BatchedPrefillGraph g = build_prefill_graph_batched(
        s.graph_ctx, m.weights, hp, s.kv_batched, s.ada_scale, P, n, s.decoder_flash);
    if (g.graph == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    st = allocate_graph(
        s, g.graph, "voxtral_realtime run_batch: prefill graph allocation failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    std::vector<int32_t> ids(T * items.size(), m.prompt.pad), positions(T * items.size());
    std::vector<int64_t> rows(T * items.size());
    std::vector<float> audio(H * T * items.size(), 0.0f);
    std::vector<int32_t> last(items.size(), P - 1);
    for (size_t i = 0; i < items.size(); ++i) {
        ids[i * T] = m.prompt.bos;
        for (size_t t = 0; t < T; ++t) {
            positions[i * T + t] = static_cast<int32_t>(t);
            rows[i * T + t] = static_cast<int64_t>(t);
        }
        if (items[i].active) {
            // This needs at least P rows in items[i].audio. run_batch drops items with n_audio <=
            // P before calling here.
            std::copy(items[i].audio.begin(),
                      items[i].audio.begin() + static_cast<std::ptrdiff_t>(T * H),
                      audio.begin() + static_cast<std::ptrdiff_t>(i * T * H));
        }
    }
    const std::vector<ggml_fp16_t> mask = causal_mask(P, P);
    upload_input(g.ids, ids.data(), ids.size() * sizeof(int32_t));
    upload_input(g.audio, audio.data(), audio.size() * sizeof(float));
    upload_input(g.positions, positions.data(), positions.size() * sizeof(int32_t));
    upload_input(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    upload_input(g.rows, rows.data(), rows.size() * sizeof(int64_t));
    upload_input(g.last_idx, last.data(), last.size() * sizeof(int32_t));
    set_backend_threads(s.sched, s.n_threads);
    st = compute_graph(s, g.graph, "voxtral_realtime run_batch: prefill compute failed");
    if (st != TALVO_STATUS_OK) return st;
    std::vector<int32_t> first(items.size());
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    // Inactive items also get last and pos set, because they keep a slot in the batched step
    // graph. Only active items record the token.
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].last = first[i];
        items[i].pos = P;
        if (items[i].active) items[i].out.push_back(first[i]);
    }
    return TALVO_STATUS_OK;
}

}  // namespace

// Adds one result per item, in item order, carrying only its status. It is used when the batch
// stops before decoding.
void append_status_results(Session& s, const std::vector<BatchItem>& items) {
    for (const BatchItem& it : items) {
        BatchResult r;
        r.status = it.status;
        s.batch_results.push_back(std::move(r));
    }
}

// Advances every item one position per graph run until none is still going. Each item's mask row
// has max_n_kv columns. Columns 0..pos are open and the rest are -inf; for example, pos=5 opens
// columns 0..5. done starts at 1 so inactive items are never advanced. An active item starts done
// if prefill already produced eos or its audio is used up.
talvo_status decode_batched_steps(Session& s, const BatchedStepGraph& g, int32_t n,
                                  int32_t max_n_kv, int32_t eos, int32_t hidden,
                                  std::vector<BatchItem>& items) {
    const size_t H = static_cast<size_t>(hidden), K = static_cast<size_t>(max_n_kv);
    std::vector<uint8_t> done(static_cast<size_t>(n), 1);
    std::vector<ggml_fp16_t> mask(K * static_cast<size_t>(n), minus_inf());
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    for (size_t i = 0; i < items.size(); ++i) {
        const BatchItem& it = items[i];
        if (!it.active) continue;
        done[i] = it.last == eos || it.pos >= it.n_audio;
        for (int32_t k = 0; k <= std::min(it.pos, max_n_kv - 1); ++k) mask[i * K + k] = zero;
    }
    std::vector<int32_t> ids(items.size()), positions(items.size()), next(items.size());
    std::vector<int64_t> rows(items.size());
    std::vector<float> audio(H * items.size());
    const StepThreads one_thread(s.sched, s.n_threads);
    // Abort is checked once per step. Tokens decoded so far stay in items, but no results are
    // appended.
    for (;;) {
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        for (size_t i = 0; i < items.size(); ++i) {
            const BatchItem& it = items[i];
            ids[i] = it.last;
            positions[i] = it.pos;
            rows[i] = it.pos;  // below the capacity, which exceeds max_n_kv
            float* dst = audio.data() + i * H;
            // Inactive items still fill a slot with zero audio. Their outputs are ignored below.
            if (!it.active || it.audio.empty()) {
                std::fill(dst, dst + H, 0.0f);
            } else {
                // The row is clamped to the last audio row. For example, with n_audio=10 and
                // pos=12, row 9 is used.
                const size_t row =
                    static_cast<size_t>(std::max(0, std::min(it.pos, it.n_audio - 1)));
                std::copy(it.audio.begin() + static_cast<std::ptrdiff_t>(row * H),
                          it.audio.begin() + static_cast<std::ptrdiff_t>((row + 1) * H), dst);
            }
        }
        upload_input(g.ids, ids.data(), ids.size() * sizeof(int32_t));
        upload_input(g.positions, positions.data(), positions.size() * sizeof(int32_t));
        upload_input(g.rows, rows.data(), rows.size() * sizeof(int64_t));
        upload_input(g.audio, audio.data(), audio.size() * sizeof(float));
        upload_input(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
        const talvo_status st =
            compute_graph(s, g.graph, "voxtral_realtime run_batch: step compute failed");
        if (st != TALVO_STATUS_OK) return st;
        ggml_backend_tensor_get(g.argmax, next.data(), 0, next.size() * sizeof(int32_t));
        bool going = false;
        for (size_t i = 0; i < items.size(); ++i) {
            BatchItem& it = items[i];
            if (!it.active || done[i]) continue;
            it.last = next[i];
            it.pos += 1;
            // eos is not appended to out, though pos has already advanced.
            if (next[i] == eos) {
                done[i] = 1;
                continue;
            }
            it.out.push_back(next[i]);
            // Each recording stops at its own audio length. While it continues, the column for its
            // new position is opened for the next step.
            if (it.pos < it.n_audio) {
                if (it.pos < max_n_kv) mask[i * K + static_cast<size_t>(it.pos)] = zero;
                going = true;
            } else {
                done[i] = 1;
            }
        }
        // Returns OK once every active item has hit eos or the end of its audio.
        if (!going) return TALVO_STATUS_OK;
    }
}

// Runs each recording through the offline run in turn, with one result per input. Invalid inputs
// and failed runs are recorded as statuses, and the call itself returns OK. An abort between items
// returns ABORTED, keeping the results already appended.
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n, const talvo_run_params* params) {
    for (int i = 0; i < n; ++i) {
        if (session->abort_requested()) return TALVO_STATUS_ABORTED;
        if (samples == nullptr || n_samples == nullptr || samples[i] == nullptr ||
            n_samples[i] < 1) {
            BatchResult r;
            r.status = TALVO_STATUS_INVALID_ARGUMENT;
            session->batch_results.push_back(std::move(r));
            continue;
        }
        // Per-run result state and the limit and repetition flags are cleared, so one recording's
        // outcome does not carry into the next snapshot.
        reset_result(session);
        session->hit_limit = 0;
        session->repetition = 0;
        const talvo_status st = run(session, samples[i], n_samples[i], params);
        if (st == TALVO_STATUS_OK) {
            session->batch_results.push_back(snapshot_result(session, TALVO_STATUS_OK));
        } else {
            BatchResult r;
            r.status = st;
            session->batch_results.push_back(std::move(r));
        }
    }
    return TALVO_STATUS_OK;
}

talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n, const talvo_run_params* params) {
    if (session == nullptr || session->model == nullptr ||
        session->model->descriptor != &kArchDescriptor || n < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const Model& m = *static_cast<const Model*>(session->model);
    Session& s = *static_cast<Session*>(session);
    if (m.backends.backends.empty() || m.frontend == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    // The batched path needs flash decoding and no active dumps. A single item gains nothing from
    // batching, so all these cases use the serial path.
    if (!s.decoder_flash || dump_active() || n == 1) {
        return run_batch_serial(session, samples, n_samples, n, params);
    }
    const Hparams& hp = m.hparams;
    dump_enabled();
    int64_t t0 = ggml_time_us();
    std::vector<BatchItem> items(static_cast<size_t>(n));
    features(s, m, samples, n_samples, items);
    // F is the longest active frame count and sets the encoder's padded width.
    int32_t F = 0;
    for (const BatchItem& it : items) {
        if (it.active) F = std::max(F, it.frames);
    }
    const int64_t mel_us = ggml_time_us() - t0;
    // If even the longest recording has fewer than 5 frames, nothing is encoded. The results carry
    // only the statuses set so far.
    if (F < 5) {
        append_status_results(s, items);
        return TALVO_STATUS_OK;
    }
    talvo_status st = ensure_scheduler(s.sched, m.backends.backends, kPrefillGraphSize,
                                       "voxtral_realtime: ggml_backend_sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    t0 = ggml_time_us();
    st = encode_batch(s, m, items, F);
    if (st != TALVO_STATUS_OK) return st;
    const int64_t encode_us = ggml_time_us() - t0;
    // The ada scale is computed for kOfflineDelay before any decoder graph uses s.ada_scale.
    st = compute_ada_scale(s, m, kOfflineDelay);
    if (st != TALVO_STATUS_OK) return st;
    // The prompt is bos followed by the left-pad and delay positions, all fed from audio rows.
    const int32_t P = 1 + kLeftPadTokens + kOfflineDelay;
    int32_t M = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        BatchItem& it = items[i];
        if (!it.active) continue;
        // Prefill copies P audio rows, and decoding needs at least one more row, so items with
        // n_audio <= P are dropped.
        if (it.n_audio <= P) {
            it.active = false;
            continue;
        }
        // Recordings at or past the decoder's position cap fail alone with AUDIO_TOO_LONG. The
        // rest of the batch goes on.
        if (hp.dec_max_positions >= 1 && it.n_audio >= hp.dec_max_positions) {
            log_printf(TALVO_LOG_ERROR,
                       "voxtral_realtime run_batch: utterance %d input too long — %d audio tokens "
                       "exceed the model's %d-token absolute position cap (dec_max_position, ~2.9 "
                       "h). Shorten the audio. See talvo_capabilities.max_audio_ms.",
                       static_cast<int>(i), it.n_audio, hp.dec_max_positions);
            it.active = false;
            it.status = TALVO_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        M = std::max(M, it.n_audio);
    }
    if (M <= P) {
        append_status_results(s, items);
        return TALVO_STATUS_OK;
    }
    // Capacity is the first doubling of 1024 that exceeds M, capped at dec_max_positions. For
    // example, M=1500 gives 2048, and M=1024 also gives 2048 because the loop continues while C <=
    // M.
    int64_t C = 1024;
    while (C <= M) C *= 2;
    if (hp.dec_max_positions >= 1 && C > hp.dec_max_positions) C = hp.dec_max_positions;
    // The batched cache is reused across calls. It is rebuilt only when it is missing, was made
    // for a different batch size, or is too small.
    if (s.kv_batched.k == nullptr || s.kv_batched_n != n || s.kv_batched_capacity < C) {
        causal_lm::kv_free(s.kv_batched);
        s.kv_batched_n = 0;
        s.kv_batched_capacity = 0;
        if (!causal_lm::kv_init_batched(s.kv_batched, m.backends.primary, static_cast<int32_t>(C),
                                        hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers, n,
                                        causal_lm::kv_type_for_session(s.kv_type))) {
            log_printf(TALVO_LOG_ERROR,
                       "voxtral_realtime run_batch: batched KV cache allocation "
                       "failed — out of memory.");
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
        s.kv_batched_n = n;
        s.kv_batched_capacity = static_cast<int32_t>(C);
    }
    // The buffer is zeroed on every call, so rows left over from an earlier batch do not reach
    // this one.
    ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
    t0 = ggml_time_us();
    st = prefill_batch(s, m, items, P);
    if (st != TALVO_STATUS_OK) return st;
    st = replace_graph_context(s.graph_ctx, kStepGraphSize, kContextMessage);
    if (st != TALVO_STATUS_OK) return st;
    // max_n_kv is M, the longest active audio length, which is where decoding stops for every
    // item.
    const BatchedStepGraph g = build_step_graph_batched(s.graph_ctx, m.weights, hp, s.kv_batched,
                                                        s.ada_scale, M, n, s.decoder_flash);
    if (g.graph == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    st = allocate_graph(
        s, g.graph, "voxtral_realtime run_batch: step graph allocation failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    st = decode_batched_steps(s, g, n, M, hp.eos_id, hp.dec_hidden, items);
    if (st != TALVO_STATUS_OK) return st;
    const int64_t decode_us = ggml_time_us() - t0;

    int64_t A = 0;
    for (const BatchItem& it : items) A += it.active ? 1 : 0;
    // Timings are split evenly over the active items. The floor of 1 keeps the division defined
    // when none is active.
    A = std::max<int64_t>(A, 1);
    for (size_t i = 0; i < items.size(); ++i) {
        const BatchItem& it = items[i];
        BatchResult r;
        if (!it.active) {
            r.status = it.status;
            s.batch_results.push_back(std::move(r));
            continue;
        }
        r.status = TALVO_STATUS_OK;
        r.text = tokens_to_text(m, it.out);
        r.raw_text = m.tok.decode(it.out.data(), static_cast<int32_t>(it.out.size()));
        r.has_result = 1;
        SegmentEntry seg;
        seg.text = r.text;
        // One segment spans from 0 to the recording's length in ms. The sample rate is floored at
        // 1 for the conversion.
        seg.t1_ms = samples_to_ms(n_samples[i], std::max(hp.sample_rate, 1));
        r.segments.push_back(seg);
        r.mel_us = mel_us / A;
        r.encode_us = encode_us / A;
        r.decode_us = decode_us / A;
        s.batch_results.push_back(std::move(r));
    }
    return TALVO_STATUS_OK;
}

}  // namespace talvo::voxtral_realtime
