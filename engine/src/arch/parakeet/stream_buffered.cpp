// parakeet buffered streaming: windows of left context, centre and right
// context pass through the whole encoder with a window attention mask; only
// the centre's frames reach the RNN-T stream decoder, whose state carries over.
#include "arch/parakeet/stream_buffered.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/fillers.h"
#include "arch/parakeet/inputs.h"
#include "arch/parakeet/model.h"
#include "arch/parakeet/run.h"
#include "arch/parakeet/stream.h"
#include "dump.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"

namespace talvo::parakeet {
namespace {

// The buffered scheme converts samples to decoded_us at this fixed rate, matching the 16000 that
// stream_feed uses for received_us.
constexpr int64_t kStreamRate = 16000;

// Samples per encoder frame. For example, subsampling 8 and hop 160 give 1280.
int64_t samples_per_frame(const Hparams& hp) {
    return static_cast<int64_t>(hp.subsampling_factor) * static_cast<int64_t>(hp.hop_length);
}

// sample_rate is clamped to at least 1 to avoid dividing by zero, and any result under 2 ms
// becomes 1. The result is therefore never 0, so the modulo in check_pkbs is defined. For example,
// 1280 samples at 16000 Hz give 80 ms.
int32_t encoder_frame_ms(const Hparams& hp) {
    const int64_t rate = std::max<int64_t>(hp.sample_rate, 1);
    const int64_t ms = samples_per_frame(hp) * 1000 / rate;
    return ms < 2 ? 1 : static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX));
}

// Starts from 0, so an empty list or one with only negative values yields 0. check_pkbs then
// rejects 0 for the chunk.
int32_t largest_choice(const std::vector<int32_t>& list) {
    int32_t best = 0;
    for (int32_t v : list) best = std::max(best, v);
    return best;
}

bool in_list(const std::vector<int32_t>& list, int32_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// Builds the menu for error messages, with a trailing comma after each value. For example, lists
// {70}, {13}, {13} give "L=70, C=13, R=13,".
std::string menu_text(const Hparams& hp) {
    std::string s;
    auto add = [&s](const char* label, const std::vector<int32_t>& list) {
        s += label;
        for (int32_t v : list) s += std::to_string(v) + ",";
    };
    add("L=", hp.att_chunk_left_choices);
    add(" C=", hp.att_chunk_chunk_choices);
    add(" R=", hp.att_chunk_right_choices);
    return s;
}

// Prefix of every dump name inside one window.
class DumpScope {
public:
    // The prefix is pushed only when dumping is active at construction, and the destructor pops
    // only what was pushed. This keeps the name stack balanced even if dumping is switched on
    // mid-window. Copying is deleted so the pop happens once.
    explicit DumpScope(int32_t window) {
        if (!dump_active()) return;
        char prefix[48];
        std::snprintf(prefix, sizeof prefix, "stream.chunk.%d.", window);
        dump_push_name(prefix);
        pushed_ = true;
    }
    ~DumpScope() {
        if (pushed_) dump_pop_name();
    }
    DumpScope(const DumpScope&) = delete;
    DumpScope& operator=(const DumpScope&) = delete;

private:
    bool pushed_ = false;
};

// A fresh graph context per window; the cached cache-aware graph lived in the
// old one.
talvo_status new_window_context(ParakeetSession& s) {
    invalidate_stream_graph(s.streaming);
    s.enc_out = nullptr;
    return replace_graph_context(s.graph_ctx, kDefaultGraphSize,
                                 "parakeet buffered: ggml_init for compute_ctx failed");
}

// Features, encoder and decoder of one window whose geometry is already set.
talvo_status encode_and_decode(ParakeetSession& s, const ParakeetModel& m, const BufferedWindow& w,
                               bool final_window) {
    StreamState& st = s.streaming;
    const Hparams& hp = m.hparams;
    const int64_t spf = samples_per_frame(hp);
    const bool dumps = dump_active();
    const DumpScope scope(st.window_counter);

    // The buffer is zero-filled, and only the part of the window that lies inside the received
    // audio is copied. For example, begin -1280, total 5120 and 3000 buffered samples copy
    // audio[0,3000) into pcm[1280,4280); the rest stays zero padding.
    std::vector<float> pcm(static_cast<size_t>(w.total), 0.0f);
    const int64_t n_audio = static_cast<int64_t>(st.audio.size());
    const int64_t lo = std::max<int64_t>(w.begin, 0);
    const int64_t hi = std::min<int64_t>(w.begin + w.total, n_audio);
    if (hi > lo)
        std::copy(st.audio.begin() + lo, st.audio.begin() + hi, pcm.begin() + (lo - w.begin));
    if (dumps) {
        const int64_t shape[1] = {w.total};
        dump_host_f32("audio_in", pcm.data(), w.total, shape, 1, "buffered_streaming.audio_in");
    }

    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, T_mel = 0;
    talvo_status rc =
        m.frontend->compute(pcm.data(), static_cast<uint64_t>(w.total), s.mel, n_mels, T_mel);
    if (rc != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "parakeet buffered: MelFrontend::compute failed (%s)",
                   talvo_status_string(rc));
        return rc;
    }
    s.mel_us += ggml_time_us() - t0;

    rc = new_window_context(s);
    if (rc != TALVO_STATUS_OK) return rc;
    // Counts whole encoder frames covered by the window's samples, for example 5120 / 1280 = 4.
    // The chunk info, the pad mask and the window mask all use this count.
    const int64_t valid = w.total / spf;
    ChunkInfo info;
    info.left = st.L;
    info.chunk = st.C;
    info.right = st.R;
    info.valid = static_cast<int32_t>(std::min<int64_t>(valid, INT32_MAX));
    const EncoderGraph g =
        build_encoder_graph(s.graph_ctx, m.weights, hp, T_mel, flash_kv_type_for(s.kv_type),
                            m.backend_name.c_str(), &info, 1, 0);
    if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    rc = ensure_scheduler(s.sched, m.backends.backends, kDefaultGraphSize,
                          "parakeet buffered: sched_new failed");
    if (rc != TALVO_STATUS_OK) return rc;
    // The scheduler is reset before allocating, because the graph is rebuilt every window and its
    // size can change with T_mel.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_printf(TALVO_LOG_ERROR, "parakeet buffered: alloc_graph failed");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }

    upload_input(g.mel_in, s.mel);
    if (g.pos_emb_in != nullptr) {
        const int64_t P = g.pos_emb_in->ne[1];
        positional_table(s.pos_table, s.inv_freq, hp.d_model, P, (P - 1) / 2);
        upload_input(g.pos_emb_in, s.pos_table);
    }
    if (g.conv_pad_mask_in != nullptr) {
        const int64_t F = g.conv_pad_mask_in->ne[0];
        std::vector<float> pad(static_cast<size_t>(F), 0.0f);
        // Frames up to valid get 1 and any frames beyond get 0.
        std::fill(pad.begin(), pad.begin() + std::min(F, valid), 1.0f);
        upload_input(g.conv_pad_mask_in, pad);
        if (dumps)
            dump_graph_tensor("enc.conv.pad_mask", g.conv_pad_mask_in, "encoder.conv.pad_mask");
    }
    // The window mask is uploaded only when the mask input is square.
    if (g.chunk_mask_in != nullptr && g.chunk_mask_in->ne[0] == g.chunk_mask_in->ne[1]) {
        std::vector<float> mask;
        buffered_window_mask(mask, g.chunk_mask_in->ne[0], st.L, st.C, st.R, valid);
        upload_input(g.chunk_mask_in, mask);
    }
    rc = fill_prompt(hp, g, st.params.language, 1, "parakeet buffered");
    if (rc != TALVO_STATUS_OK) return rc;

    set_backend_threads(s.sched, s.n_threads);
    t0 = ggml_time_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "parakeet buffered: sched_graph_compute failed (%d)",
                   static_cast<int>(cs));
        return TALVO_STATUS_BACKEND_ERROR;
    }
    s.encode_us += ggml_time_us() - t0;
    s.enc_out = g.out;
    if (dumps) {
        dump_graph_tensor("enc.mel.in", g.mel_in, "encoder.mel");
        dump_encoder_blocks(g);
    }

    const int64_t D = g.out->ne[0], T = g.out->ne[1];
    if (T < 1) {
        log_printf(TALVO_LOG_ERROR, "parakeet buffered: encoder produced %d frames",
                   static_cast<int>(T));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    s.enc_host.resize(static_cast<size_t>(D * T));
    ggml_backend_tensor_get(g.out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
    if (dumps) {
        const int64_t shape[2] = {T, D};
        dump_host_f32("enc.final", s.enc_host.data(), T * D, shape, 2, "encoder.final");
    }

    // Skips the left-context frames and decodes only the centre's frames, or every remaining frame
    // on the final window. The right-context frames are decoded as centre in a later window.
    const BufferedDecodeSpan span =
        buffered_decode_span(st.left_ctx, st.centre_len, spf, T, final_window);
    if (span.count < 1) return TALVO_STATUS_OK;
    const float* frames = s.enc_host.data() + span.first * D;
    if (dumps) {
        const int64_t shape[2] = {T - span.first, D};
        dump_host_f32("enc_out", frames, (T - span.first) * D, shape, 2,
                      "buffered_streaming.enc_out");
    }
    t0 = ggml_time_us();
    // The decoder appends before it knows it succeeded: collect apart.
    std::vector<DecodedToken> fresh;
    rc = decode_rnnt_stream(m.decoder, frames, static_cast<int>(span.count), static_cast<int>(D),
                            st.lstm, st.last_token, static_cast<int32_t>(st.decoded_frames),
                            s.n_threads, fresh, &s.decoder_graphs);
    if (rc != TALVO_STATUS_OK) return rc;
    s.decode_us += ggml_time_us() - t0;
    // Entries and decoded_frames change only after the decoder succeeded. Passing decoded_frames
    // as the frame offset keeps token times continuous across windows.
    st.entries.insert(st.entries.end(), fresh.begin(), fresh.end());
    st.decoded_frames += span.count;
    return TALVO_STATUS_OK;
}

}  // namespace

// The first window must also receive its right context. Later windows need only a new centre,
// because the previous window's right context is already buffered as carry. For example, C_samples
// 2560 and R_samples 1280 need 3840 first and 2560 after that.
int64_t buffered_need(int64_t C_samples, int64_t R_samples, bool first_window_done) {
    return first_window_done ? C_samples : C_samples + R_samples;
}

// The left context grows by each decoded centre until it reaches L_samples, then slides. With
// L/C/R of 5120/2560/1280 samples, the first window is total 3840 at begin 0, the next two are
// 6400 and 8960 at begin 0, and the fourth has left_ctx 5120 and total 8960 at begin 2560. A final
// window makes all pending audio the centre and adds extra_right samples past the audio end.
BufferedWindow buffered_window_step(BufferedCursor& c, int64_t L_samples, int64_t C_samples,
                                    int64_t R_samples, int64_t n_new, bool final_window,
                                    int64_t extra_right) {
    const int64_t pending = c.carry + n_new;
    int64_t centre = 0;
    if (final_window) {
        centre = pending;
        c.carry = 0;
    } else {
        centre = C_samples;
        c.carry = pending - C_samples;
    }
    const int64_t prev = c.left_ctx + c.centre_len;
    const int64_t over =
        std::max<int64_t>(0, prev + centre + c.carry - (L_samples + C_samples + R_samples));
    // Only an oversized final centre could push this below zero.
    c.left_ctx = std::max<int64_t>(prev - over, 0);
    c.centre_len = centre + extra_right;
    BufferedWindow w;
    w.total = c.left_ctx + c.centre_len + c.carry;
    w.begin = c.window_pos + n_new + extra_right - w.total;
    return w;
}

// Returns a zero span when samples_per_frame is below 1 or the left context covers every output
// frame. For example, left_ctx 5120, centre_len 2560, spf 1280 and T 9 give first 4 and count 2.
BufferedDecodeSpan buffered_decode_span(int64_t left_ctx, int64_t centre_len,
                                        int64_t samples_per_frame, int64_t T, bool final_window) {
    BufferedDecodeSpan d;
    if (samples_per_frame < 1) return d;
    d.first = left_ctx / samples_per_frame;
    if (d.first >= T) return d;
    d.count = final_window ? T - d.first : std::min(T - d.first, centre_len / samples_per_frame);
    d.count = std::max<int64_t>(d.count, 0);
    return d;
}

// Each size defaults to the largest entry of its menu, and an extension field of -1 keeps that
// default. Other values must be whole multiples of the encoder frame: for example, chunk_ms 1040
// with an 80 ms frame gives 13 frames. The outputs are written only when all three sizes are in
// their menus and the chunk is at least 1.
talvo_status check_pkbs(const ParakeetModel& model, const talvo_stream_params* stream, int32_t& L,
                        int32_t& C, int32_t& R) {
    const Hparams& hp = model.hparams;
    int32_t l = largest_choice(hp.att_chunk_left_choices);
    int32_t c = largest_choice(hp.att_chunk_chunk_choices);
    int32_t r = largest_choice(hp.att_chunk_right_choices);
    const void* ext = stream != nullptr ? stream->extension : nullptr;
    const talvo_status rc = talvo_ext_check(ext, TALVO_EXT_PARAKEET_BUFFERED, 32);
    if (rc != TALVO_STATUS_OK) return rc;
    if (ext != nullptr) {
        talvo_parakeet_buffered_ext e;
        std::memcpy(&e, ext, sizeof e);
        const int32_t frame_ms = encoder_frame_ms(hp);
        const int32_t requested[3] = {e.left_ms, e.chunk_ms, e.right_ms};
        int32_t* const out[3] = {&l, &c, &r};
        for (int i = 0; i < 3; ++i) {
            if (requested[i] == -1) continue;
            if (requested[i] < 0 || requested[i] % frame_ms != 0) {
                log_printf(TALVO_LOG_ERROR,
                           "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. "
                           "Use -1 on any field to select the model default; otherwise the value "
                           "must be 0 or a positive exact multiple of the %d ms encoder frame.",
                           e.left_ms, e.chunk_ms, e.right_ms, frame_ms);
                return TALVO_STATUS_INVALID_ARGUMENT;
            }
            *out[i] = requested[i] / frame_ms;
        }
    }
    if (!in_list(hp.att_chunk_left_choices, l) || !in_list(hp.att_chunk_chunk_choices, c) ||
        !in_list(hp.att_chunk_right_choices, r)) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in "
                   "model menu. Allowed %s",
                   l, c, r, menu_text(hp).c_str());
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    if (c < 1) return TALVO_STATUS_INVALID_ARGUMENT;
    L = l;
    C = c;
    R = r;
    return TALVO_STATUS_OK;
}

talvo_status buffered_begin(ParakeetSession& s, const ParakeetModel& m,
                            const talvo_stream_params* stream) {
    int32_t L = 0, C = 0, R = 0;
    const talvo_status rc = check_pkbs(m, stream, L, C, R);
    if (rc != TALVO_STATUS_OK) return rc;
    const int64_t spf = samples_per_frame(m.hparams);
    // Sample counts are 32-bit; a window that does not fit cannot be streamed.
    const int64_t limit = std::numeric_limits<int32_t>::max();
    // The check is done in frames before multiplying, so (L + C + R) * spf itself cannot overflow.
    // Passing it makes the three int32 sample counts below fit.
    if (spf < 1 || static_cast<int64_t>(L) + C + R > limit / spf) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet buffered: window (%d, %d, %d) of %lld samples per frame is not "
                   "supported",
                   L, C, R, static_cast<long long>(spf));
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    StreamState& st = s.streaming;
    st.L = L;
    st.C = C;
    st.R = R;
    st.L_samples = static_cast<int32_t>(L * spf);
    st.C_samples = static_cast<int32_t>(C * spf);
    st.R_samples = static_cast<int32_t>(R * spf);
    st.window_counter = 0;
    st.window_pos = 0;
    st.left_ctx = 0;
    st.centre_len = 0;
    st.carry = 0;
    st.first_window_done = false;
    st.buffered = true;
    // The audio buffer is cleared here, after stream_begin already reset fed_samples, so buffered
    // window positions index from the stream's first sample.
    st.audio.clear();
    st.dropped_samples = 0;
    st.entries.clear();
    reset_stream_decoder(s, m);
    return TALVO_STATUS_OK;
}

talvo_status buffered_feed(ParakeetSession& s, const ParakeetModel& m) {
    StreamState& st = s.streaming;
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    bool ran = false;
    talvo_status rc = TALVO_STATUS_OK;
    int64_t need = buffered_need(st.C_samples, st.R_samples, st.first_window_done);
    // Runs windows as long as the buffer holds window_pos plus the next window's new samples. A
    // failure or abort stops the loop and returns that status.
    while (st.window_pos + need <= static_cast<int64_t>(st.audio.size())) {
        rc = process_buffered_window(s, m, need, false, 0);
        if (rc != TALVO_STATUS_OK) break;
        ran = true;
        if (s.abort_requested()) {
            rc = TALVO_STATUS_ABORTED;
            break;
        }
        need = buffered_need(st.C_samples, st.R_samples, st.first_window_done);
    }
    // Windows that completed before a stop still count as decoded.
    if (ran) s.stream.decoded_us = (st.window_pos - st.carry) * 1000000 / kStreamRate;
    return rc;
}

talvo_status buffered_finish(ParakeetSession& s, const ParakeetModel& m) {
    StreamState& st = s.streaming;
    const int64_t n_audio = static_cast<int64_t>(st.audio.size());
    // With no unprocessed audio and no carried right context, finish runs no window.
    if (st.window_pos >= n_audio && st.carry <= 0) return TALVO_STATUS_OK;
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    // After a reset the buffer may be shorter than window_pos: nothing new then.
    const int64_t n_new = std::max<int64_t>(n_audio - st.window_pos, 0);
    // The final window adds R_samples of zero-padded right context, so the last centre still sees
    // a full right context.
    return process_buffered_window(s, m, n_new, true, st.R_samples);
}

talvo_status process_buffered_window(ParakeetSession& s, const ParakeetModel& m, int64_t n_new,
                                     bool final_window, int64_t extra_right) {
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    if (!m.frontend) {
        log_printf(TALVO_LOG_ERROR, "parakeet buffered: model has no MelFrontend");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    if (samples_per_frame(m.hparams) < 1 || n_new < 0 || extra_right < 0) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    StreamState& st = s.streaming;
    // Works on a copy of the cursor, then writes the new geometry back before encoding. window_pos
    // is advanced only after the window succeeds.
    BufferedCursor cursor{st.window_pos, st.left_ctx, st.centre_len, st.carry};
    const BufferedWindow w = buffered_window_step(cursor, st.L_samples, st.C_samples, st.R_samples,
                                                  n_new, final_window, extra_right);
    st.left_ctx = cursor.left_ctx;
    st.centre_len = cursor.centre_len;
    st.carry = cursor.carry;
    // An empty window leaves the stream unusable, so it is recorded as a sticky failure.
    if (w.total < 1) {
        st.failed = TALVO_STATUS_INVALID_ARGUMENT;
        return st.failed;
    }
    const talvo_status rc = encode_and_decode(s, m, w, final_window);
    if (rc != TALVO_STATUS_OK) {
        // The geometry moved but window_pos did not: the stream cannot go on.
        st.failed = rc;
        return rc;
    }
    st.window_pos += n_new;
    st.window_counter += 1;
    st.first_window_done = true;
    return TALVO_STATUS_OK;
}

}  // namespace talvo::parakeet
