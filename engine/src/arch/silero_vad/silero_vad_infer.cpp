// silero_vad inference: windows are framed on the host, the STFT and encoder
// run as one batched ggml graph, and the LSTM step and head run on the host,
// window after window.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "backend.h"
#include "dump.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"
#include "silero_vad.h"

namespace talvo::silero_vad {
namespace {

// Turns windows of audio into speech probabilities in three steps per chunk of at most kMaxBatch
// windows. frame_windows builds each padded window on the host and cuts it into overlapping STFT
// frames. run_encoder uploads them to a cached ggml graph (rebuilt when the batch size changes)
// that computes STFT magnitudes, four dense encoder stages and the LSTM input gates.
// decode_windows then runs the recurrent step and the head on the host, one window at a time,
// carrying h, c and the sample context in the Session. reset_stream sizes that state and the
// scratch buffers, so it has to run before the first process_windows.
constexpr int kMaxBatch = 256;
// Chunks shorter than this still get a graph of 4 windows; the extra windows are zeros, and only
// the first `chunk` windows of gates_in are read back.
constexpr int kMinBatch = 4;
constexpr int kSingleThreadBatch = 15;  // small graphs lose more to pool start-up than they gain
// Node capacity used for both the graph context and the graph; the encoder graph built below needs
// only a few dozen nodes.
constexpr int kGraphSize = 64;
// Number of gate accumulators kept per tile in decode_windows; G = 4H is a multiple of 32 because
// derive_sizes requires H to be a multiple of 8.
constexpr int kGateTile = 32;

// The clamp keeps exp inside float range: exp(88) ≈ 1.65e38 is below FLT_MAX, and exp(-87) ≈
// 1.6e-38 is still a normal float, so sigmoid and tanh never see inf.
inline float clamped_exp(float x) { return std::exp(std::min(std::max(x, -87.0f), 88.0f)); }

// For x = -100 the argument clamps to 88 and the result is about 6e-39 rather than a division by
// inf.
inline float sigmoid(float x) { return 1.0f / (1.0f + clamped_exp(-x)); }

inline float tanh_clamped(float x) {
    // Exponent of -2|x| is never positive, so e lies in (0, 1] and t in [0, 1); the sign is put
    // back after. At x = 0, e = 1 and t = 0.
    const float e = clamped_exp(-2.0f * std::fabs(x));
    const float t = (1.0f - e) / (1.0f + e);
    return x < 0.0f ? -t : t;
}

// The session's model pointer is taken to be a silero_vad Model; the VadOps table below is the
// only route into these functions.
const Model& model_of(const Session& s) { return *static_cast<const Model*>(s.model); }

int64_t now_us() { return ggml_time_us(); }

// Builds the encoder graph for `batch` windows and allocates it.
talvo_status build_graph(Session& s, const Model& m, int batch) {
    const Hparams& hp = m.hparams;
    const DerivedWeights& d = m.derived;
    const int64_t T0 = hp.time_steps[0];

    // The cached graph is cleared first, so any early return below leaves graph_batch at 0 and the
    // next run_encoder builds again.
    s.graph = EncoderGraph{};
    s.graph_batch = 0;

    const talvo_status ctx_st = replace_graph_context(s.graph_ctx, kGraphSize, nullptr);
    if (ctx_st != TALVO_STATUS_OK) return ctx_st;
    ggml_context* ctx = s.graph_ctx;

    // ne0 is the n_fft samples of one STFT frame, ne1 the T0 frames of every window in turn; this
    // matches the batch x T0 x n_fft layout written by frame_windows.
    ggml_tensor* windows = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, T0 * batch);
    ggml_set_name(windows, "fe.windows");
    ggml_set_input(windows);

    // Real and imaginary filter blocks are each n_freq_pad rows, so both halves
    // are aligned views of one product.
    ggml_tensor* spec = ggml_mul_mat(ctx, d.stft_basis_pad, windows);
    // spec has 2 * n_freq_pad rows per frame; with n_fft 256, n_freq is 129, n_freq_pad 136 and
    // spec has 272 rows.
    const int64_t nfp = hp.n_freq_pad;
    ggml_tensor* re = ggml_view_2d(ctx, spec, nfp, spec->ne[1], spec->nb[1], 0);
    // The imaginary view starts nfp floats into each column; the padding bins of both halves come
    // from zero rows of the basis, so their magnitude is 0.
    ggml_tensor* im = ggml_view_2d(ctx, spec, nfp, spec->ne[1], spec->nb[1], nfp * sizeof(float));
    ggml_tensor* mag = ggml_sqrt(ctx, ggml_add(ctx, ggml_sqr(ctx, re), ggml_sqr(ctx, im)));
    ggml_set_name(mag, "fe.stft_mag");
    mark_dump_output(mag);

    // One column per window, time-major: frame t, bin f at t * n_freq_pad + f.
    ggml_tensor* x = ggml_reshape_2d(ctx, mag, nfp * T0, batch);
    std::array<ggml_tensor*, kStages> enc_out{};
    for (int i = 0; i < kStages; ++i) {
        // Each stage's dense matrix spans the whole window (m_i T_i inputs to C[i+1] T[i+1]
        // outputs), so one product plus bias and ReLU replaces the strided convolution; with the
        // legacy geometry the widths go 544, 512, 128, 64, 128.
        x = ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, d.dense[i], x), d.dense_bias[i]));
        ggml_format_name(x, "enc.%d.out", i);
        mark_dump_output(x);
        enc_out[i] = x;
    }
    // Because derive_sizes forces T[4] = 1, x is one C[4]-long column per window, matching
    // lstm.weight_ih; d.lstm_bias already holds bias_ih + bias_hh, so the host step only adds W_hh
    // h.
    ggml_tensor* gates_in =
        ggml_add(ctx, ggml_mul_mat(ctx, m.weights.lstm_weight_ih, x), d.lstm_bias);
    ggml_set_name(gates_in, "dec.gates_in");
    ggml_set_output(gates_in);

    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kGraphSize, false);
    ggml_build_forward_expand(graph, gates_in);

    // The session's CPU backend is created only while there is no scheduler yet; later rebuilds
    // reuse the scheduler and the backend it was made with.
    if (s.sched == nullptr) {
        if (s.cpu == nullptr) s.cpu = ggml_backend_cpu_init();
        if (s.cpu == nullptr) {
            log_printf(TALVO_LOG_ERROR, "%s: CPU backend init failed", kLogName);
            return TALVO_STATUS_BACKEND_ERROR;
        }
    }
    // Copy of the model's backend list with any CPU entry replaced by this session's own, so
    // concurrent sessions do not share CPU backend state.
    std::vector<ggml_backend_t> backends = m.backend.backends;
    for (ggml_backend_t& b : backends) {
        if (ggml_backend_is_cpu(b)) b = s.cpu;
    }
    const talvo_status sched_st =
        ensure_scheduler(s.sched, backends, kGraphSize, "silero_vad: scheduler allocation failed",
                         TALVO_STATUS_OUT_OF_MEMORY);
    if (sched_st != TALVO_STATUS_OK) return sched_st;
    // Reset before allocating so the scheduler lays out this graph rather than the previous one.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, graph)) {
        log_printf(TALVO_LOG_ERROR, "%s: graph allocation failed (%d frames)", kLogName, batch);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // The cached tensors and batch are recorded only after allocation succeeds.
    s.graph.graph = graph;
    s.graph.windows = windows;
    s.graph.stft_mag = mag;
    s.graph.enc_out = enc_out;
    s.graph.gates_in = gates_in;
    s.graph_batch = batch;
    return TALVO_STATUS_OK;
}

// Appends the first `chunk` windows' values of the debug tensors to the history.
void record_encoder_history(Session& s, const Model& m, int chunk) {
    const Hparams& hp = m.hparams;
    const size_t nfp = static_cast<size_t>(hp.n_freq_pad);
    // Rows of stft_mag are frames of all windows in order, so the first chunk windows are the
    // first chunk * T0 rows.
    const size_t frames = static_cast<size_t>(chunk) * static_cast<size_t>(hp.time_steps[0]);
    std::vector<float> mag(nfp * frames);
    ggml_backend_tensor_get(s.graph.stft_mag, mag.data(), 0, mag.size() * sizeof(float));
    auto& h_mag = s.history[kHistStftMag];
    for (size_t j = 0; j < frames; ++j) {
        // Only the first n_freq bins of each n_freq_pad row are kept, e.g. 129 of 136, dropping
        // the zero padding bins.
        h_mag.insert(h_mag.end(), mag.begin() + j * nfp, mag.begin() + j * nfp + hp.n_freq);
    }
    for (int i = 0; i < kStages; ++i) {
        const size_t n = static_cast<size_t>(hp.encoder_channels[i + 1]) *
                         static_cast<size_t>(hp.time_steps[i + 1]) * static_cast<size_t>(chunk);
        auto& h = s.history[kHistEnc0 + i];
        const size_t at = h.size();
        h.resize(at + n);
        // Each window's stage output is one contiguous column of C[i+1] * T[i+1] floats, so the
        // first chunk columns are read in one call.
        ggml_backend_tensor_get(s.graph.enc_out[i], h.data() + at, 0, n * sizeof(float));
    }
}

void write_history(Session& s, const Model& m) {
    const Hparams& hp = m.hparams;
    // Count of windows recorded since the last reset; every history tensor is written with it as
    // its leading size.
    const int64_t a = s.history_windows;
    const auto& T = hp.time_steps;
    const auto& C = hp.encoder_channels;
    const int64_t H = hp.lstm_hidden;
    auto write = [&](const char* name, HistoryIndex idx, std::initializer_list<int64_t> shape,
                     const char* group) {
        const std::vector<float>& v = s.history[idx];
        dump_host_f32(name, v.data(), static_cast<int64_t>(v.size()), shape.begin(),
                      static_cast<int32_t>(shape.size()), group);
    };
    write("fe.stft_mag", kHistStftMag, {a, T[0], hp.n_freq}, "encoder");
    write("enc.0.out", static_cast<HistoryIndex>(kHistEnc0 + 0), {a, T[1], C[1]}, "encoder");
    write("enc.1.out", static_cast<HistoryIndex>(kHistEnc0 + 1), {a, T[2], C[2]}, "encoder");
    write("enc.2.out", static_cast<HistoryIndex>(kHistEnc0 + 2), {a, T[3], C[3]}, "encoder");
    write("enc.3.out", static_cast<HistoryIndex>(kHistEnc0 + 3), {a, T[4], C[4]}, "encoder");
    write("dec.lstm_h", kHistLstmH, {a, H}, "decoder");
    write("dec.lstm_c", kHistLstmC, {a, H}, "decoder");
    write("vad.probs", kHistProbs, {a}, "decoder");
}

}  // namespace

// ---- Session ---------------------------------------------------------------

Session::~Session() {
    // The scheduler goes before the backend it runs on.
    release_compute(&sched, &graph_ctx);
    // Freed after release_compute, which frees the scheduler that was built on it.
    safe_backend_free(cpu);
}

// Drops the cached graph; graph_batch 0 makes the next run_encoder rebuild it.
void Session::after_run() {
    graph = EncoderGraph{};
    graph_batch = 0;
}

// ---- The three steps of a pass ---------------------------------------------

void frame_windows(Session& s, const Hparams& hp, const float* samples, int chunk) {
    const size_t ctx_n = static_cast<size_t>(hp.context_samples);
    const size_t frame = static_cast<size_t>(hp.frame_samples);
    const size_t unpadded = static_cast<size_t>(hp.unpadded_len);
    const size_t n_fft = static_cast<size_t>(hp.n_fft);
    const size_t hop = static_cast<size_t>(hp.hop_length);
    const size_t T0 = static_cast<size_t>(hp.time_steps[0]);
    float* pf = s.padded_frame.data();
    // Each window's frame starts with the context carried from the previous window, so windows
    // must be framed in order.
    for (int w = 0; w < chunk; ++w) {
        const float* x = samples + static_cast<size_t>(w) * frame;
        std::copy(s.context.begin(), s.context.end(), pf);
        std::copy(x, x + frame, pf + ctx_n);
        // Right reflect padding; the edge sample is not repeated.
        for (size_t p = 0; p < static_cast<size_t>(hp.reflect_pad); ++p) {
            // Mirror around the last real sample: with unpadded_len 576, pf[576] = pf[574],
            // pf[577] = pf[573], and so on; derive_sizes keeps reflect_pad below unpadded_len so
            // indexes stay non-negative.
            pf[unpadded + p] = pf[unpadded - 2 - p];
        }
        float* dst = s.windows.data() + static_cast<size_t>(w) * T0 * n_fft;
        // T0 frames of n_fft samples start hop apart; with the legacy values they start at 0, 128,
        // 256 and 384, the last ending at 640 = padded_len.
        for (size_t t = 0; t < T0; ++t) {
            std::copy(pf + t * hop, pf + t * hop + n_fft, dst + t * n_fft);
        }
        // Since context_samples never exceeds frame_samples, the carried context is the last
        // context_samples of this window's new samples.
        std::copy(pf + unpadded - ctx_n, pf + unpadded, s.context.begin());
    }
}

talvo_status run_encoder(Session& s, const Model& m, int batch, int chunk) {
    // Rebuilt when the batch size changes or after after_run dropped the graph; equal batches
    // reuse the allocated graph.
    if (s.graph_batch != batch || s.graph_ctx == nullptr) {
        const talvo_status st = build_graph(s, m, batch);
        if (st != TALVO_STATUS_OK) return st;
    }
    // Batches up to kSingleThreadBatch run on one thread.
    set_backend_threads(s.sched, batch <= kSingleThreadBatch ? 1 : s.n_threads);
    // Uploads the whole batch, including the zero windows that pad a short chunk up to kMinBatch.
    ggml_backend_tensor_set(s.graph.windows, s.windows.data(), 0, s.windows.size() * sizeof(float));
    const ggml_status status = ggml_backend_sched_graph_compute(s.sched, s.graph.graph);
    if (status != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "%s: graph compute failed (%d)", kLogName,
                   static_cast<int>(status));
        return TALVO_STATUS_BACKEND_ERROR;
    }
    // Only the gates of the chunk's real windows are read back: 4H floats per window.
    const size_t n = 4 * static_cast<size_t>(m.hparams.lstm_hidden) * static_cast<size_t>(chunk);
    ggml_backend_tensor_get(s.graph.gates_in, s.gates_in.data(), 0, n * sizeof(float));
    if (dump_active()) record_encoder_history(s, m, chunk);
    return TALVO_STATUS_OK;
}

void decode_windows(Session& s, const Model& m, int chunk, float* probs_out) {
    const size_t H = static_cast<size_t>(m.hparams.lstm_hidden);
    const size_t G = 4 * H;
    const float* w_hh_t = m.weight_hh_t.data();
    float* gates = s.gates.data();
    float* h = s.lstm_h.data();
    float* c = s.lstm_c.data();
    const bool dumping = dump_active();
    for (int w = 0; w < chunk; ++w) {
        // gates_in holds one 4H column per window, in the same order as the windows.
        const float* in = s.gates_in.data() + static_cast<size_t>(w) * G;
        // gates = input part + W_hh h, in tiles of 32 gate rows kept in registers;
        // G is a multiple of 32 because H is a multiple of 8.
        for (size_t g0 = 0; g0 < G; g0 += kGateTile) {
            float acc[kGateTile];
            for (int j = 0; j < kGateTile; ++j) acc[j] = in[g0 + j];
            // w_hh_t is stored by hidden input, so for a fixed t the 32 weights of the tile are
            // contiguous.
            for (size_t t = 0; t < H; ++t) {
                const float ht = h[t];
                const float* row = w_hh_t + t * G + g0;
                for (int j = 0; j < kGateTile; ++j) acc[j] += ht * row[j];
            }
            for (int j = 0; j < kGateTile; ++j) gates[g0 + j] = acc[j];
        }
        // Gate blocks follow the weight order i, f, g, o, each H long.
        for (size_t j = 0; j < H; ++j) {
            const float ig = sigmoid(gates[j]);
            const float fg = sigmoid(gates[H + j]);
            const float gg = tanh_clamped(gates[2 * H + j]);
            const float og = sigmoid(gates[3 * H + j]);
            // h and c are updated in place and carry over to the next window and the next call
            // until reset_stream zeroes them.
            c[j] = fg * c[j] + ig * gg;
            h[j] = og * tanh_clamped(c[j]);
        }
        float logit = m.head_bias;
        // The head applies a ReLU to h before the dot product with head_weight.
        for (size_t j = 0; j < H; ++j) logit += m.head_weight[j] * std::max(h[j], 0.0f);
        const float p = sigmoid(logit);
        probs_out[w] = p;
        if (dumping) {
            s.history[kHistLstmH].insert(s.history[kHistLstmH].end(), h, h + H);
            s.history[kHistLstmC].insert(s.history[kHistLstmC].end(), c, c + H);
            s.history[kHistProbs].push_back(p);
        }
    }
}

// ---- VadOps ----------------------------------------------------------------

int window_size(const talvo_model* model) {
    // Windows passed to process_windows are this many new samples each (512 in the legacy
    // geometry).
    return static_cast<const Model*>(model)->hparams.frame_samples;
}

talvo_vad_session* create_session(const talvo_model*, const talvo_vad_session_params*) {
    // The session starts with empty buffers; reset_stream gives them their sizes.
    return new Session();
}

void reset_stream(talvo_vad_session* session) {
    Session& s = *static_cast<Session*>(session);
    const Model& m = model_of(s);
    const Hparams& hp = m.hparams;
    // Debug history from the finished stream is written before it is cleared.
    if (dump_active() && s.history_windows != 0) write_history(s, m);
    // Swapping with empty vectors also frees the history's memory, not just its contents.
    for (auto& h : s.history) std::vector<float>().swap(h);
    s.history_windows = 0;
    s.lstm_h.assign(static_cast<size_t>(hp.lstm_hidden), 0.0f);
    s.lstm_c.assign(static_cast<size_t>(hp.lstm_hidden), 0.0f);
    s.context.assign(static_cast<size_t>(hp.context_samples), 0.0f);
    // padded_frame holds context, frame and reflect padding: 640 floats in the legacy geometry.
    s.padded_frame.assign(static_cast<size_t>(hp.padded_len), 0.0f);
    s.gates.assign(4 * static_cast<size_t>(hp.lstm_hidden), 0.0f);
}

talvo_status process_windows(talvo_vad_session* session, const float* samples, int n_windows,
                             float* probs_out) {
    Session& s = *static_cast<Session*>(session);
    const Model& m = model_of(s);
    const Hparams& hp = m.hparams;
    dump_enabled();
    // An unset thread count is resolved once and kept on the session.
    if (s.n_threads <= 0) s.n_threads = resolve_n_threads(8);
    // With no windows nothing is framed, computed or written.
    if (n_windows <= 0) return TALVO_STATUS_OK;

    const size_t window_values =
        static_cast<size_t>(hp.time_steps[0]) * static_cast<size_t>(hp.n_fft);
    int done = 0;
    while (done < n_windows) {
        // Work goes in chunks of at most 256 windows: 600 windows run as 256, 256 and 88.
        const int chunk = std::min(n_windows - done, kMaxBatch);
        // Checked before each chunk; probabilities of earlier chunks are already in probs_out when
        // this returns.
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        // A chunk of 2 windows runs a batch of 4, while 88 stays 88; since the graph is rebuilt
        // whenever the batch changes, 600 windows cause two builds.
        const int batch = std::max(chunk, kMinBatch);
        int64_t t0 = now_us();
        // Re-zeroed every chunk so padding windows beyond `chunk` never hold samples from an
        // earlier chunk.
        s.windows.assign(static_cast<size_t>(batch) * window_values, 0.0f);
        s.gates_in.resize(static_cast<size_t>(batch) * 4 * static_cast<size_t>(hp.lstm_hidden));
        // The samples of window done start done * frame_samples floats into the input.
        frame_windows(s, hp, samples + static_cast<size_t>(done) * hp.frame_samples, chunk);
        const talvo_status st = run_encoder(s, m, batch, chunk);
        if (st != TALVO_STATUS_OK) return st;
        s.encode_us += now_us() - t0;
        t0 = now_us();
        decode_windows(s, m, chunk, probs_out + done);
        s.decode_us += now_us() - t0;
        // Counted only while dumping, to size the history tensors written by reset_stream.
        if (dump_active()) s.history_windows += chunk;
        done += chunk;
    }
    return TALVO_STATUS_OK;
}

// Positional: window size, session creation, stream reset, window processing.
const VadOps kVadOps = {
    &window_size,
    &create_session,
    &reset_stream,
    &process_windows,
};

// Only the load entry and the voice-activity table: the model serves no other role.
const ArchDescriptor kArchDescriptor = {
    "silero_vad",  // name
    &load,         // load
    nullptr,       // init_context
    nullptr,       // run
    nullptr,       // run_batch
    nullptr,       // stream_check
    nullptr,       // stream_begin
    nullptr,       // stream_feed
    nullptr,       // stream_finish
    nullptr,       // stream_reset
    nullptr,       // accepts_ext_kind
    nullptr,       // validate_run_params
    nullptr,       // diarize_ops
    nullptr,       // langid_ops
    &kVadOps,      // vad_ops
};

}  // namespace talvo::silero_vad
