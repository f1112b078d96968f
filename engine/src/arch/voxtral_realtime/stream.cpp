// voxtral_realtime streaming: PCM kept only from the last mel frames' windows
// on, new mel frames through the causal embedder with its two caches, the
// sliding-window encoder over a fixed ring compacted by copying its newest
// rows to the front, and one decoder step per new audio token over a ring
// cache once the prompt is covered. Finish pads with the offline run's silence.
#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "audio/sample_time.h"
#include "dump.h"
#include "env.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"
#include "text/prompt.h"

namespace talvo::voxtral_realtime {
namespace {

// True only for a session whose model is this architecture and has at least one backend.
bool usable(const talvo_session* session) {
    if (session == nullptr || session->model == nullptr ||
        session->model->descriptor != &kArchDescriptor) {
        return false;
    }
    return !static_cast<const Model*>(session->model)->backends.backends.empty();
}

// A stream runs between stream_begin and stream_reset.
bool active(const Session& s) { return s.delay_tokens >= 0 && s.enc_ring.k != nullptr; }

// The extension pointer is cast without any check. check_extension validates it through
// talvo_ext_check before any field is read.
const talvo_voxtral_realtime_stream_ext* extension(const talvo_stream_params* stream) {
    if (stream == nullptr) return nullptr;
    return static_cast<const talvo_voxtral_realtime_stream_ext*>(stream->extension);
}

talvo_status check_extension(const talvo_stream_params* stream) {
    const talvo_voxtral_realtime_stream_ext* ext = extension(stream);
    const talvo_status st = talvo_ext_check(ext, kStreamKind, 24);
    if (st != TALVO_STATUS_OK) return st;
    if (ext == nullptr) return TALVO_STATUS_OK;
    const int32_t d = ext->num_delay_tokens;
    // Accepted delays are -1 (model default), 30, or 1..15. process_interval_ms accepts -1
    // (default) and any value from 0 up.
    if (d != -1 && d != 30 && (d < 1 || d > 15)) return TALVO_STATUS_INVALID_ARGUMENT;
    if (ext->process_interval_ms < -1) return TALVO_STATUS_INVALID_ARGUMENT;
    return TALVO_STATUS_OK;
}

// Kept at 1 or more so the divisions by the rate can never divide by zero.
int64_t rate(const Model& m) { return std::max<int64_t>(m.hparams.sample_rate, 1); }

// Resets all per-stream progress; callers set delay_tokens, the conv caches and the KV caches
// themselves. A final_audio_tokens of -1 marks that no flush has fixed a token count yet.
void clear_stream(Session& s) {
    s.pcm.clear();
    s.samples_at_last_pass = 0;
    s.ring_write_slot = 0;
    s.ring_base = 0;
    s.enc_frames_written = 0;
    s.conv0_cache.clear();
    s.conv1_cache.clear();
    s.mel_consumed = 0;
    s.pcm_dropped = 0;
    s.embd_first_row = 0;
    s.stream_embd.clear();
    s.generated.clear();
    s.audio_tokens = 0;
    s.prefilled = false;
    s.next_pos = 0;
    s.last_token = -1;
    s.eos_seen = false;
    s.final_audio_tokens = -1;
    s.pending_enc.clear();
    s.debug_logits_first.clear();
    s.debug_logits_gen8.clear();
}

// Received audio and the audio whose tokens the decoder stepped past.
void update_times(Session& s, const Model& m, bool finished) {
    // total includes dropped samples, because dropping only trims the buffer and does not change
    // how much audio was received.
    const int64_t total = s.pcm_dropped + static_cast<int64_t>(s.pcm.size());
    s.stream.received_us = total * 1000000 / rate(m);
    if (finished) {
        s.stream.decoded_us = s.stream.received_us;
        return;
    }
    const int64_t per_tok = int64_t{m.hparams.audio_length_per_tok} * m.hparams.hop_length;
    // next_pos counts the left pad tokens, so they are subtracted. With L=2, per_tok=1280, a rate
    // of 16000 and next_pos=20, that is 18*1280=23040 samples, or 1440 ms, clamped to 0..received.
    const int64_t samples = (s.next_pos - m.prompt.left_pad_tokens) * per_tok;
    s.stream.decoded_us = std::clamp<int64_t>(samples * 1000000 / rate(m), 0, s.stream.received_us);
}

// Latency is the received audio not yet decoded, in whole milliseconds.
void fill_update(const Session& s, talvo_stream_update* out, bool changed) {
    if (out == nullptr) return;
    out->changed = changed ? 1 : 0;
    out->update_counter = s.stream.revision;
    out->audio_ms = s.stream.received_us / 1000;
    out->decoded_ms = s.stream.decoded_us / 1000;
    out->latency_ms = out->audio_ms - out->decoded_ms;
}

// The embedder over mel frames [from, from + w) of this pass's band-major
// matrix of n_frames frames.
talvo_status embed(Session& s, const Model& m, const std::vector<float>& mel, int32_t n_frames,
                   int64_t from, int32_t w) {
    // Each pass's mel matrix starts at frame a, so from is an offset into it, not an absolute
    // frame index. The pass runs on one thread when w/2 is at most kOneThreadPassFrames.
    const Hparams& hp = m.hparams;
    const size_t M = static_cast<size_t>(hp.num_mel_bins);
    talvo_status st = replace_graph_context(s.graph_ctx, kPrefillGraphSize, kContextMessage);
    if (st != TALVO_STATUS_OK) return st;
    const EmbedderChunkGraph g = build_embedder_chunk_graph(s.graph_ctx, m.weights, hp, w);
    if (g.graph == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    // Copies the w-frame slice from band-major into the frame-major layout the graph input takes.
    std::vector<float> chunk(M * static_cast<size_t>(w));
    for (size_t f = 0; f < static_cast<size_t>(w); ++f) {
        for (size_t b = 0; b < M; ++b) {
            chunk[f * M + b] =
                mel[b * static_cast<size_t>(n_frames) + static_cast<size_t>(from) + f];
        }
    }
    st = compute_stream_graph(
        s, m, g.graph,
        [&] {
            upload_input(g.mel_in, chunk.data(), chunk.size() * sizeof(float));
            upload_input(g.conv0_cache, s.conv0_cache.data(), s.conv0_cache.size() * sizeof(float));
            upload_input(g.conv1_cache, s.conv1_cache.data(), s.conv1_cache.size() * sizeof(float));
        },
        nullptr, w / 2 <= kOneThreadPassFrames);
    if (st != TALVO_STATUS_OK) return st;
    // Kept until encoded, so a pass stopped in between loses no frame.
    const size_t old = s.pending_enc.size();
    s.pending_enc.resize(old + static_cast<size_t>(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, s.pending_enc.data() + old, 0, ggml_nbytes(g.out));
    // The chunk's last two mel frames become conv0_cache, and conv1_cache takes the graph's
    // conv1_cache_next. This way the next chunk's graph receives the context that precedes it.
    s.conv0_cache.assign(chunk.end() - static_cast<std::ptrdiff_t>(2 * M), chunk.end());
    ggml_backend_tensor_get(g.conv1_cache_next, s.conv1_cache.data(), 0,
                            s.conv1_cache.size() * sizeof(float));
    // mel_consumed counts absolute mel frames embedded so far, across all passes.
    s.mel_consumed += w;
    return TALVO_STATUS_OK;
}

// The encoder over the pending embedder frames, in chunks over the ring.
talvo_status encode_frames(Session& s, const Model& m) {
    const std::vector<float>& frames = s.pending_enc;
    const Hparams& hp = m.hparams;
    const int32_t d = hp.enc_d_model, ds = hp.downsample, W = hp.enc_sliding_window;
    // most is the largest multiple of ds not above kMaxEncoderChunk, and at least ds. With ds=4
    // and a cap of 250 it is 248.
    const int32_t most = std::max(ds, kMaxEncoderChunk / ds * ds);
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    while (!frames.empty()) {
        const int32_t n = static_cast<int32_t>(frames.size() / static_cast<size_t>(d));
        const int32_t n_new = std::min(most, n);
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        // ring_base + ring_write_slot always equals enc_frames_written, across both writes and
        // shifts, so ring slot r holds absolute frame ring_base+r. When n_new rows would pass the
        // ring's end, the newest min(W, write_slot) rows move to the front.
        if (int64_t{s.ring_write_slot} + n_new > s.enc_ring.n_ctx) {
            const int32_t keep = std::min(W, s.ring_write_slot);
            shift_encoder_ring(s, m, keep, s.ring_write_slot);
            s.ring_base += s.ring_write_slot - keep;
            s.ring_write_slot = keep;
        }
        // Reads the W-1 rows before the write slot plus the new rows. For example, W=4,
        // ring_base=0, write_slot=10 and n_new=2 give read_start=7 and read_len=5, so query frame
        // 10 opens frames 7..10 and frame 11 opens 8..11.
        const int32_t read_start = std::max(0, s.ring_write_slot - W + 1);
        const int32_t read_len = s.ring_write_slot + n_new - read_start;
        talvo_status st = replace_graph_context(s.graph_ctx, kEncoderGraphSize, kContextMessage);
        if (st != TALVO_STATUS_OK) return st;
        const EncoderChunkGraph g =
            build_encoder_chunk_graph(s.graph_ctx, m.weights, hp, s.enc_ring, n_new,
                                      s.ring_write_slot, read_start, read_len, s.encoder_flash);
        if (g.graph == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
        std::vector<int32_t> positions(static_cast<size_t>(n_new));
        for (int32_t i = 0; i < n_new; ++i) {
            positions[static_cast<size_t>(i)] = static_cast<int32_t>(s.enc_frames_written + i);
        }
        // Query q and key f are both absolute frame indices, so the window check stays correct
        // after the ring shifts.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_new) * read_len);
        for (int32_t i = 0; i < n_new; ++i) {
            const int64_t q = s.enc_frames_written + i;
            for (int32_t j = 0; j < read_len; ++j) {
                const int64_t f = s.ring_base + read_start + j;
                mask[static_cast<size_t>(i) * read_len + j] =
                    f <= q && q - f < W ? zero : minus_inf();
            }
        }
        int64_t compute_us = 0;
        st = compute_stream_graph(
            s, m, g.graph,
            [&] {
                upload_input(g.embed_in, frames.data(),
                             static_cast<size_t>(n_new) * d * sizeof(float));
                upload_input(g.positions, positions.data(), positions.size() * sizeof(int32_t));
                upload_input(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
            },
            &compute_us, false);
        // Compute time is added before the status check, so a failed pass still counts.
        s.t_enc_compute_us += compute_us;
        if (st != TALVO_STATUS_OK) return st;
        // Projection rows are appended to stream_embd, whose first stored row is absolute row
        // embd_first_row.
        const size_t rows = static_cast<size_t>(ggml_nelements(g.proj_out));
        const size_t old = s.stream_embd.size();
        s.stream_embd.resize(old + rows);
        ggml_backend_tensor_get(g.proj_out, s.stream_embd.data() + old, 0, rows * sizeof(float));
        s.ring_write_slot += n_new;
        s.enc_frames_written += n_new;
        // Each ds encoder frames yield one audio token.
        s.audio_tokens += n_new / ds;
        // Pending frames are erased only after their chunk succeeded, so an abort or a failure
        // leaves them for the next pass.
        s.pending_enc.erase(s.pending_enc.begin(),
                            s.pending_enc.begin() + static_cast<std::ptrdiff_t>(n_new) * d);
    }
    return TALVO_STATUS_OK;
}

// Runs once, when P audio tokens exist. It feeds BOS then pads over audio rows 0..P-1, stores the
// first token in generated and last_token, and sets next_pos to P for the steps. stream_embd still
// starts at row 0 here, because rows are dropped only up to next_pos, which is 0 before this call.
talvo_status prefill(Session& s, const Model& m, int32_t P) {
    const Hparams& hp = m.hparams;
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_filled = s.kv.n_pos = 0;
    talvo_status st = replace_graph_context(s.graph_ctx, kPrefillGraphSize, kContextMessage);
    if (st != TALVO_STATUS_OK) return st;
    const PrefillGraph g = build_prefill_graph(s.graph_ctx, m.weights, hp, s.kv, s.ada_scale, P,
                                               s.decoder_flash, false);
    if (g.graph == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    std::vector<int32_t> ids(static_cast<size_t>(P), m.prompt.pad);
    ids[0] = m.prompt.bos;
    std::vector<int32_t> positions(static_cast<size_t>(P));
    std::iota(positions.begin(), positions.end(), 0);
    const std::vector<ggml_fp16_t> mask = causal_mask(P, P);
    const size_t H = static_cast<size_t>(hp.dec_hidden);
    st = compute_stream_graph(
        s, m, g.graph,
        [&] {
            upload_input(g.ids, ids.data(), ids.size() * sizeof(int32_t));
            upload_input(g.audio, s.stream_embd.data(),  // nothing is dropped before the prefill
                         static_cast<size_t>(P) * H * sizeof(float));
            upload_input(g.positions, positions.data(), positions.size() * sizeof(int32_t));
            upload_input(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
        },
        nullptr, false);
    if (st != TALVO_STATUS_OK) return st;
    s.kv.n_filled = s.kv.n_pos = P;
    std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    const int32_t first_token = argmax_first(logits.data(), hp.vocab_size);
    if (dump_active()) s.debug_logits_first = logits;
    s.generated.push_back(first_token);
    s.last_token = first_token;
    s.next_pos = P;
    s.prefilled = true;
    return TALVO_STATUS_OK;
}

// One decoder pass per position p, from next_pos up to min(dec_max_positions, limit), over a cache
// of C rows used as a ring. Position p writes row p % C, and ring_mask opens the rows of the last
// dec_sliding_window positions. End-of-text sets eos_seen and is not added to generated;
// stream_process then makes no further calls.
talvo_status steps(Session& s, const Model& m, int32_t P, int64_t limit) {
    const Hparams& hp = m.hparams;
    const int32_t C = s.kv.n_ctx;
    talvo_status st = replace_graph_context(s.graph_ctx, kStepGraphSize, kContextMessage);
    if (st != TALVO_STATUS_OK) return st;
    const StepGraph g =
        build_step_graph(s.graph_ctx, m.weights, hp, s.kv, s.ada_scale, C, s.decoder_flash);
    if (g.graph == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    st = ensure_scheduler(s.sched, m.backends.backends, kPrefillGraphSize,
                          "voxtral_realtime: ggml_backend_sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral_realtime: stream step graph allocation failed — out of memory.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    const size_t H = static_cast<size_t>(hp.dec_hidden);
    std::vector<ggml_fp16_t> mask;
    const StepThreads one_thread(s.sched, s.n_threads);
    const int64_t end = std::min<int64_t>(hp.dec_max_positions, limit);
    for (int64_t p = s.next_pos; p < end && !s.eos_seen; ++p) {
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        ring_mask(mask, p, C, hp.dec_sliding_window);
        const int32_t pos = static_cast<int32_t>(p);
        const int64_t row = p % C;
        // The stream_embd row for position p sits at p - embd_first_row, because earlier rows were
        // dropped.
        const float* audio = s.stream_embd.data() + static_cast<size_t>(p - s.embd_first_row) * H;
        upload_input(g.ids, &s.last_token, sizeof s.last_token);
        upload_input(g.audio, audio, H * sizeof(float));
        upload_input(g.positions, &pos, sizeof pos);
        upload_input(g.rows, &row, sizeof row);
        upload_input(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
        const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
        if (cs != GGML_STATUS_SUCCESS) {
            log_printf(TALVO_LOG_ERROR, "voxtral_realtime: stream graph compute failed (%d)",
                       static_cast<int>(cs));
            return TALVO_STATUS_BACKEND_ERROR;
        }
        int32_t token = 0;
        ggml_backend_tensor_get(g.argmax, &token, 0, sizeof token);
        // This pass was fed the eighth generated token, so it matches the offline gen8 dump row.
        if (dump_active() && p == P + 7) {
            s.debug_logits_gen8.resize(static_cast<size_t>(hp.vocab_size));
            ggml_backend_tensor_get(g.logits, s.debug_logits_gen8.data(), 0,
                                    s.debug_logits_gen8.size() * sizeof(float));
        }
        s.last_token = token;
        s.next_pos = p + 1;
        s.kv.n_filled = static_cast<int32_t>(std::min<int64_t>(C, p + 2));
        s.kv.n_pos = static_cast<int32_t>((p + 1) % C);
        if (token == hp.eos_id) {
            s.eos_seen = true;
            break;
        }
        s.generated.push_back(token);
    }
    return TALVO_STATUS_OK;
}

// Logs each stage's share of the summed time, with encoder overhead computed as encoder wall time
// minus graph compute time.
void timing_lines(const Session& s, const Model& m) {
    const double mel = s.t_mel_us / 1000.0, conv = s.t_conv_us / 1000.0;
    const double enc = s.t_enc_us / 1000.0, dec = s.t_dec_us / 1000.0;
    const double comp = s.t_enc_compute_us / 1000.0, sum = mel + conv + enc + dec;
    auto share = [&](double v) { return sum > 0.0 ? 100.0 * v / sum : 0.0; };
    log_printf(TALVO_LOG_DEBUG,
               "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) "
               "[compute=%.0f overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
               mel, share(mel), conv, share(conv), enc, share(enc), comp, enc - comp, dec,
               share(dec), sum);
    log_printf(TALVO_LOG_DEBUG,
               "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d "
               "total tokens)",
               s.pcm.size(), static_cast<double>(s.pcm.size()) / static_cast<double>(rate(m)),
               s.stream_embd.size() / static_cast<size_t>(std::max(m.hparams.dec_hidden, 1)),
               static_cast<int>(s.audio_tokens));
}

}  // namespace

// Builds a mask over capacity ring slots that opens the slots of positions max(0, p-window+1)..p.
// With capacity 8, window 8 and p=10, positions 3..10 open slots 3..7 and 0..2.
void ring_mask(std::vector<ggml_fp16_t>& mask, int64_t p, int32_t capacity, int32_t window) {
    mask.assign(static_cast<size_t>(capacity), minus_inf());
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    for (int64_t q = std::max<int64_t>(0, p - window + 1); q <= p; ++q) {
        mask[static_cast<size_t>(q % capacity)] = zero;
    }
}

// Only the stream slot with this architecture's stream kind is accepted.
bool accepts_ext_kind(const talvo_model*, int slot, uint32_t kind) {
    return slot == TALVO_EXT_SLOT_STREAM && kind == kStreamKind;
}

// Validates the session and extension without changing any state.
talvo_status stream_check(talvo_session* session, const talvo_run_params*,
                          const talvo_stream_params* stream) {
    if (!usable(session)) return TALVO_STATUS_INVALID_ARGUMENT;
    return check_extension(stream);
}

// delay_tokens stays -1 until every allocation and the ada scale succeed, so a failed begin leaves
// active() false. Failures after the encoder ring is allocated free it for the same reason. The
// decoder cache is kept when it already has at least dec_sliding_window rows.
talvo_status stream_begin(talvo_session* session, const talvo_run_params*,
                          const talvo_stream_params* stream) {
    if (!usable(session)) return TALVO_STATUS_INVALID_ARGUMENT;
    Session& s = *static_cast<Session*>(session);
    const Model& m = *static_cast<const Model*>(session->model);
    const Hparams& hp = m.hparams;
    talvo_status st = check_extension(stream);
    if (st != TALVO_STATUS_OK) return st;
    const talvo_voxtral_realtime_stream_ext* ext = extension(stream);
    const int32_t delay = ext != nullptr && ext->num_delay_tokens >= 0
                              ? ext->num_delay_tokens
                              : hp.default_num_delay_tokens;
    // With no extension, or an interval of -1, the interval is 1000 ms. An interval of 0 makes
    // every feed run a pass.
    const int32_t interval =
        ext == nullptr || ext->process_interval_ms == -1 ? 1000 : ext->process_interval_ms;
    clear_stream(s);
    s.delay_tokens = -1;
    // conv0_cache holds two mel frames of num_mel_bins floats and conv1_cache holds one encoder
    // row, both zeroed for the first chunk.
    s.conv0_cache.assign(static_cast<size_t>(2 * hp.num_mel_bins), 0.0f);
    s.conv1_cache.assign(static_cast<size_t>(hp.enc_d_model), 0.0f);
    s.t_mel_us = s.t_conv_us = s.t_enc_us = s.t_enc_compute_us = s.t_dec_us = 0;
    s.hit_limit = 0;
    s.repetition = 0;
    s.stream.received_us = s.stream.decoded_us = 0;
    causal_lm::kv_free(s.enc_ring);
    if (!causal_lm::kv_init(s.enc_ring, m.backends.primary, kEncoderRingRows, hp.enc_head_dim,
                            hp.enc_n_heads, hp.enc_n_layers, 0)) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral_realtime stream_begin: encoder KV cache allocation "
                   "failed — out of memory.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_clear(s.enc_ring.buffer, 0);
    if (s.kv.k == nullptr || s.kv.n_ctx < hp.dec_sliding_window) {
        causal_lm::kv_free(s.kv);
        if (!init_decoder_kv(s.kv, m, s, hp.dec_sliding_window)) {
            log_printf(TALVO_LOG_ERROR,
                       "voxtral_realtime stream_begin: decoder KV cache "
                       "allocation failed — out of memory.");
            causal_lm::kv_free(s.enc_ring);
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
    }
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_filled = s.kv.n_pos = 0;
    st = compute_ada_scale(s, m, delay);
    if (st != TALVO_STATUS_OK) {
        causal_lm::kv_free(s.enc_ring);
        return st;
    }
    s.delay_tokens = delay;
    s.process_interval_ms = interval;
    dump_enabled();
    return TALVO_STATUS_OK;
}

// Appends PCM and runs a pass once threshold samples have arrived since the last pass; with a rate
// of 16000 and an interval of 1000, that is 16000 samples. samples_at_last_pass moves only on
// success, so a failed pass is retried on the next feed. Times are updated before and after the
// pass.
talvo_status stream_feed(talvo_session* session, const float* samples, int n_samples,
                         talvo_stream_update* out) {
    if (!usable(session)) return TALVO_STATUS_INVALID_ARGUMENT;
    Session& s = *static_cast<Session*>(session);
    const Model& m = *static_cast<const Model*>(session->model);
    if (!active(s)) return TALVO_STATUS_INVALID_ARGUMENT;
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    if (samples != nullptr && n_samples >= 1)
        s.pcm.insert(s.pcm.end(), samples, samples + n_samples);
    update_times(s, m, false);
    bool changed = false;
    const int64_t threshold = rate(m) * int64_t{s.process_interval_ms} / 1000;
    if (static_cast<int64_t>(s.pcm.size()) - s.samples_at_last_pass >= threshold) {
        const talvo_status st = stream_process(s, m, false, &changed);
        if (st != TALVO_STATUS_OK) return st;
        s.samples_at_last_pass = static_cast<int64_t>(s.pcm.size());
    }
    update_times(s, m, false);
    fill_update(s, out, changed);
    return TALVO_STATUS_OK;
}

// The flush pass pads the tail as the offline run does. Afterward, the decoded time is set to the
// received time and a change is always reported.
talvo_status stream_finish(talvo_session* session, talvo_stream_update* out) {
    if (!usable(session)) return TALVO_STATUS_INVALID_ARGUMENT;
    Session& s = *static_cast<Session*>(session);
    const Model& m = *static_cast<const Model*>(session->model);
    if (!active(s)) return TALVO_STATUS_INVALID_ARGUMENT;
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    const talvo_status st = stream_process(s, m, true, nullptr);
    if (st != TALVO_STATUS_OK) return st;
    update_times(s, m, true);
    fill_update(s, out, true);
    return TALVO_STATUS_OK;
}

// Needs no backend. It frees the encoder ring but keeps the decoder cache, which stream_begin
// reuses when it is large enough.
void stream_reset(talvo_session* session) {
    if (session == nullptr || session->model == nullptr ||
        session->model->descriptor != &kArchDescriptor) {
        return;
    }
    Session& s = *static_cast<Session*>(session);
    clear_stream(s);
    s.delay_tokens = -1;
    causal_lm::kv_free(s.enc_ring);
}

// Inputs are uploaded only after the scheduler has allocated the graph, since the graph's tensors
// get backend memory during that allocation. elapsed_us covers the compute call alone.
talvo_status compute_stream_graph(Session& s, const Model& m, ggml_cgraph* graph,
                                  const std::function<void()>& upload, int64_t* elapsed_us,
                                  bool one_thread) {
    talvo_status st = ensure_scheduler(s.sched, m.backends.backends, kPrefillGraphSize,
                                       "voxtral_realtime: ggml_backend_sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, graph)) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral_realtime: stream graph allocation failed — out of memory.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    if (upload) upload();
    set_backend_threads(s.sched, one_thread ? 1 : s.n_threads);
    const int64_t t0 = ggml_time_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, graph);
    if (elapsed_us != nullptr) *elapsed_us = ggml_time_us() - t0;
    if (cs != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "voxtral_realtime: stream graph compute failed (%d)",
                   static_cast<int>(cs));
        return TALVO_STATUS_BACKEND_ERROR;
    }
    return TALVO_STATUS_OK;
}

// Copies rows [write_slot-keep, write_slot) to [0, keep) in every layer of both k and v, where
// each layer is n_ctx rows starting at il*layer_bytes. Does nothing when keep is not positive or
// no rows lie before the kept ones.
void shift_encoder_ring(Session& s, const Model& m, int32_t keep, int32_t write_slot) {
    if (keep <= 0 || write_slot - keep <= 0) return;
    const Hparams& hp = m.hparams;
    const size_t row = ggml_row_size(s.enc_ring.k->type, int64_t{hp.enc_n_heads} * hp.enc_head_dim);
    const size_t layer_bytes = static_cast<size_t>(s.enc_ring.n_ctx) * row;
    // Source and destination overlap when keep > write_slot - keep: copy
    // through the host.
    std::vector<uint8_t> buf(static_cast<size_t>(keep) * row);
    for (ggml_tensor* t : {s.enc_ring.k, s.enc_ring.v}) {
        for (int32_t il = 0; il < hp.enc_n_layers; ++il) {
            const size_t base = static_cast<size_t>(il) * layer_bytes;
            ggml_backend_tensor_get(
                t, buf.data(), base + static_cast<size_t>(write_slot - keep) * row, buf.size());
            ggml_backend_tensor_set(t, buf.data(), base, buf.size());
        }
    }
}

// Drops control tokens before decoding and trims whitespace from the result.
std::string tokens_to_text(const Model& m, const std::vector<int32_t>& tokens) {
    std::vector<int32_t> visible;
    for (int32_t id : tokens) {
        if (!m.tok.is_control(id)) visible.push_back(id);
    }
    return trim_whitespace(m.tok.decode(visible.data(), static_cast<int32_t>(visible.size())));
}

// Replaces the result with one segment from 0 to end_ms, marks it available and resets
// returned_timestamps.
void set_stream_result(Session& s, const std::string& text, int64_t end_ms) {
    s.text = text;
    s.segments.clear();
    SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    seg.t1_ms = end_ms;
    s.segments.push_back(seg);
    s.returned_timestamps = 0;
    s.has_result = 1;
}

// Each pass rebuilds the padded signal from sample b, which is kMelOverlap frames before the first
// unconsumed frame, up to e. It then computes mel over that window, embeds the new frames in whole
// groups, encodes pending frames, prefills once enough tokens exist, steps the decoder, drops data
// no later pass reads, and republishes the text.
talvo_status stream_process(Session& s, const Model& m, bool flush, bool* changed) {
    if (changed != nullptr) *changed = false;
    if (m.frontend == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if (s.pcm.empty() && !flush) return TALVO_STATUS_OK;
    const Hparams& hp = m.hparams;
    const int64_t per_tok = int64_t{hp.audio_length_per_tok} * hp.hop_length;
    const int64_t L = m.prompt.left_pad_tokens, D = s.delay_tokens;
    const int32_t P = static_cast<int32_t>(L + D + 1);
    const int64_t total = s.pcm_dropped + static_cast<int64_t>(s.pcm.size());
    // Without flush, the signal ends at the received audio after L tokens of leading silence. With
    // flush, total is rounded up to whole tokens and L+D+kRightPadTokens tokens are added, which
    // equals the padded length run_offline builds.
    const int64_t e =
        flush ? (total + per_tok - 1) / per_tok * per_tok + (L + D + kRightPadTokens) * per_tok
              : L * per_tok + total;
    const int64_t a = std::max<int64_t>(s.mel_consumed - kMelOverlap, 0);
    const int64_t b = a * hp.hop_length;
    if (e <= b) return TALVO_STATUS_OK;
    std::vector<float> window(static_cast<size_t>(e - b), 0.0f);
    const int64_t first = L * per_tok + s.pcm_dropped;  // padded index of pcm[0]
    const int64_t lo = std::max(b, first),
                  hi = std::min(e, first + static_cast<int64_t>(s.pcm.size()));
    if (hi > lo) {
        std::memcpy(window.data() + (lo - b), s.pcm.data() + (lo - first),
                    static_cast<size_t>(hi - lo) * sizeof(float));
    }
    // No later pass needs samples before b. samples_at_last_pass shrinks with them, so
    // stream_feed's threshold stays relative to the retained buffer.
    const int64_t drop = std::clamp<int64_t>(b - first, 0, static_cast<int64_t>(s.pcm.size()));
    if (drop > 0) {
        s.pcm.erase(s.pcm.begin(), s.pcm.begin() + drop);
        s.pcm_dropped += drop;
        s.samples_at_last_pass = std::max<int64_t>(0, s.samples_at_last_pass - drop);
    }

    int64_t t0 = ggml_time_us();
    std::vector<float> mel;
    int32_t n_mels = 0, n_frames = 0;
    talvo_status st =
        m.frontend->compute(window.data(), window.size(), mel, n_mels, n_frames, s.n_threads, 0);
    s.t_mel_us += ggml_time_us() - t0;
    if (st != TALVO_STATUS_OK) return st;
    if (n_mels != hp.num_mel_bins) return TALVO_STATUS_GGUF_LOAD_ERROR;
    int64_t t;
    if (flush) {
        t = n_frames + a;
        if (t < 5) return TALVO_STATUS_OK;
        // Token count of the whole padded signal, which fixes the last position the flush decodes.
        // With t=3000 and downsample 4, (2998/2+1)/4 = 375.
        s.final_audio_tokens = ((t - 2) / 2 + 1) / hp.downsample;
    } else {
        // Without flush, only frames whose full win_length window lies before e count. With
        // e=16400, win_length 400 and hop 160, that is (16000/160)+1 = 101 frames. Fewer than 5
        // frames means the pass does nothing.
        t = std::min<int64_t>(n_frames + a,
                              std::max<int64_t>((e - hp.win_length) / hp.hop_length, -1) + 1);
        if (t < 5) return TALVO_STATUS_OK;
    }
    const int64_t group = 2 * int64_t{hp.downsample};
    // New frames are rounded down to a multiple of 2*downsample; with downsample 4, 101 new frames
    // give 96, and the rest wait for the next pass.
    const int32_t w = static_cast<int32_t>((t - s.mel_consumed) / group * group);
    if (w >= 1) {
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        t0 = ggml_time_us();
        st = embed(s, m, mel, n_frames, s.mel_consumed - a, w);
        s.t_conv_us += ggml_time_us() - t0;
        if (st != TALVO_STATUS_OK) return st;
    }
    if (!s.pending_enc.empty()) {
        t0 = ggml_time_us();
        st = encode_frames(s, m);
        s.t_enc_us += ggml_time_us() - t0;
        if (st != TALVO_STATUS_OK) return st;
    }

    t0 = ggml_time_us();
    // P equals the offline prompt length L+D+1, so prefill waits until that many audio tokens are
    // encoded.
    if (!s.prefilled && s.audio_tokens >= P) {
        st = prefill(s, m, P);
        if (st != TALVO_STATUS_OK) {
            s.t_dec_us += ggml_time_us() - t0;
            return st;
        }
    }
    int64_t limit = s.audio_tokens;
    // At flush, decoding stops at the padded signal's token count, even if encoding produced more.
    if (flush && s.final_audio_tokens >= 0) limit = std::min(limit, s.final_audio_tokens);
    if (s.prefilled && !s.eos_seen && s.next_pos < limit) {
        st = steps(s, m, P, limit);
        if (st != TALVO_STATUS_OK) {
            s.t_dec_us += ggml_time_us() - t0;
            return st;
        }
    }
    // Warns once per stream when the context cap stopped decoding before end-of-text while more
    // audio tokens were available.
    if (hp.dec_max_positions < limit && !s.eos_seen && s.next_pos >= hp.dec_max_positions &&
        s.hit_limit == 0) {
        s.hit_limit = 1;
        log_printf(TALVO_LOG_WARN,
                   "voxtral_realtime: output truncated at the %d-token context cap before "
                   "end-of-stream; transcript may be incomplete.",
                   hp.dec_max_positions);
    }
    s.t_dec_us += ggml_time_us() - t0;

    const bool dumps = dump_active();
    // After the end of text no row is decoded again: none is kept.
    const int64_t keep_from = s.eos_seen ? s.audio_tokens : s.next_pos;
    // With dumps on, every row is kept so the whole projection can be dumped at flush.
    if (!dumps && keep_from > s.embd_first_row) {
        const int64_t rows = std::min<int64_t>(
            keep_from - s.embd_first_row,
            static_cast<int64_t>(s.stream_embd.size() / static_cast<size_t>(hp.dec_hidden)));
        s.stream_embd.erase(s.stream_embd.begin(), s.stream_embd.begin() + rows * hp.dec_hidden);
        s.embd_first_row += rows;
    }
    if (flush) {
        if (env_flag("TALVO_VOXTRAL_REALTIME_STREAM_TIMING")) timing_lines(s, m);
        if (dumps) {
            const int64_t h = hp.dec_hidden, V = hp.vocab_size;
            const int64_t shape[2] = {s.audio_tokens, h};
            dump_host_f32("proj.out", s.stream_embd.data(),
                          static_cast<int64_t>(s.stream_embd.size()), shape, 2, "proj");
            const int64_t vshape[1] = {V};
            if (!s.debug_logits_first.empty()) {
                dump_host_f32("stream.logits_raw", s.debug_logits_first.data(), V, vshape, 1,
                              "stream");
            }
            if (!s.debug_logits_gen8.empty()) {
                dump_host_f32("stream.logits_raw.gen8", s.debug_logits_gen8.data(), V, vshape, 1,
                              "stream");
            }
        }
    }
    // The text is rebuilt from all generated tokens on each pass. The revision counter rises only
    // when the text differs, and a flush always reports a change.
    const std::string text = tokens_to_text(m, s.generated);
    const bool differs = text != s.text;
    set_stream_result(s, text, samples_to_ms(total, rate(m)));
    if (differs) s.stream.revision += 1;
    if (changed != nullptr) *changed = flush || differs;
    return TALVO_STATUS_OK;
}

}  // namespace talvo::voxtral_realtime
