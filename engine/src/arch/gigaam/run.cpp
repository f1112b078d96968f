/*
 * Runs the encoder and decoder for one utterance or for a batch. run computes features with
 * log_mel, builds and schedules a fresh encoder graph through prepare_graph, uploads the features
 * and positions, computes, copies the encoded frames to the host and passes them to decode.
 * run_batch computes each item's features in parallel and falls back to calling run per item if
 * any item fails. Otherwise it pads the batch to the longest item, fills padding masks when
 * lengths differ, and decodes each item's slice. The session's enc_out points into the graph
 * context and is replaced on each run.
 */
#include "arch/gigaam/run.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "arch/gigaam/decoder.h"
#include "arch/gigaam/encoder.h"
#include "arch/gigaam/log_mel.h"
#include "audio/sample_time.h"
#include "batch.h"
#include "dump.h"
#include "ggml-backend.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"

namespace talvo::gigaam {
namespace {

constexpr int32_t kDefaultThreads = 8;

// Returns null unless the session's model carries this architecture's descriptor, which makes the
// downcast valid, and has at least one backend.
const GigaamModel* model_of(const talvo_session* session) {
    const talvo_model* m = session->model;
    if (m == nullptr || m->descriptor != &kArchDescriptor) return nullptr;
    const auto* model = static_cast<const GigaamModel*>(m);
    return model->backends.backends.empty() ? nullptr : model;
}

// A fresh graph context, the encoder graph and its allocation; statuses and
// messages of the run.
talvo_status prepare_graph(GigaamSession& s, const GigaamModel& model, int32_t T, int32_t B,
                           bool masks, EncoderGraph& g) {
    // enc_out points into the graph context that is about to be replaced, so it is cleared first.
    s.enc_out = nullptr;
    talvo_status st = replace_graph_context(
        s.graph_ctx, kDefaultGraphSize,
        "gigaam run: compute context allocation failed — out of memory. Split long audio into "
        "shorter segments (see talvo_capabilities.max_audio_ms).");
    if (st != TALVO_STATUS_OK) return st;
    g = build_encoder_graph(s.graph_ctx, model.weights, model.hparams, T,
                            model.backend_name.c_str(), B, masks);
    // A missing input, output or graph node is reported as a load error.
    if (g.mel_in == nullptr || g.enc_out == nullptr || g.graph == nullptr) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return schedule_graph(s.sched, model.backends.backends, g.graph,
                          "gigaam run: ggml_backend_sched_new failed",
                          "gigaam run: encoder graph allocation failed — out of memory. Split long "
                          "audio into shorter "
                          "segments (see talvo_capabilities.max_audio_ms).");
}

// Fills the tensor with 0, 1, …, ne[0] - 1.
void fill_positions(ggml_tensor* positions) {
    if (positions == nullptr) return;
    std::vector<int32_t> pos(static_cast<size_t>(positions->ne[0]));
    std::iota(pos.begin(), pos.end(), 0);
    ggml_backend_tensor_set(positions, pos.data(), 0, pos.size() * sizeof(int32_t));
}

void dump_encoder(const EncoderGraph& g) {
    dump_graph_tensor("enc.subsample.out", g.subsample_out, "encoder.subsample");
    dump_graph_tensor("enc.block.0.after_attn", g.block0_after_attn, "encoder.block.0");
    dump_graph_tensor("enc.block.0.after_conv", g.block0_after_conv, "encoder.block.0");
    dump_graph_tensor("enc.block.0.out", g.block0_out, "encoder.block.0");
    char name[64];
    // The middle and last block outputs are dumped only when the graph recorded an index for them.
    if (g.mid_index >= 0) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", g.mid_index);
        dump_graph_tensor(name, g.mid_out, "encoder.block.mid");
    }
    if (g.last_index >= 0) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_index);
        dump_graph_tensor(name, g.last_out, "encoder.block.last");
    }
    dump_graph_tensor("enc.out", g.enc_out, "encoder.out");
}

}  // namespace

// For example, 480000 samples at 16000 Hz are 30000 ms, above 25000, so it warns about 30.0 s
// against ~25 s; a non-positive sample rate skips the check.
void warn_long_audio(const GigaamHparams& hp, int64_t n_samples) {
    if (hp.sample_rate <= 0) return;
    const int64_t ms = samples_to_ms(n_samples, hp.sample_rate);
    if (ms <= kMaxAudioMs) return;
    const int limit_s = static_cast<int>(kMaxAudioMs / 1000);
    log_printf(TALVO_LOG_WARN,
               "gigaam run: audio is %.1f s, beyond the ~%d s window this model was trained on; "
               "transcription may be degraded. Split long audio into <=%d s segments. See "
               "talvo_capabilities.max_audio_ms.",
               static_cast<double>(ms) / 1000.0, limit_s, limit_s);
}

// With 8 threads and 3 items this gives 3 feature workers at 8 / 3 = 2 threads each; 20 items give
// 8 workers at 1 thread each.
ThreadBudget split_threads(int32_t n_threads, int32_t n_items) {
    const int32_t budget = n_threads >= 1 ? n_threads : resolve_n_threads(kDefaultThreads);
    ThreadBudget tb;
    tb.feature_workers = std::max(std::min(budget, n_items), 1);
    tb.threads_per_item = std::max(budget / tb.feature_workers, 1);
    return tb;
}

// Item i owns R floats starting at offset i·R: ones for valid frames and zeros for padding.
void stage_valid_mask(int32_t n_items, const std::vector<int>& frames, ggml_tensor* mask,
                      int32_t stage) {
    if (mask == nullptr) return;
    const int64_t R = mask->ne[0];
    std::vector<float> values(static_cast<size_t>(R) * static_cast<size_t>(n_items), 0.0f);
    for (int32_t i = 0; i < n_items; ++i) {
        const int64_t L = frames[static_cast<size_t>(i)];
        int64_t len = L;
        // len = floor((L − 1) / 2^stage) + 1: L = 98 gives 97 / 2 + 1 = 49 at stage 1 and 97 / 4 +
        // 1 = 25 at stage 2.
        if (stage > 0) {
            len = L - 1;
            for (int32_t s = 0; s < stage; ++s) len /= 2;
            len += 1;
        }
        // Clamped to the range 0…R, so fill_n stays inside the item's own row.
        len = std::max<int64_t>(std::min(len, R), 0);
        std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(i * R), len, 1.0f);
    }
    ggml_backend_tensor_set(mask, values.data(), 0, values.size() * sizeof(float));
}

talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* /*params*/) {
    if (session == nullptr || samples == nullptr || n_samples < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const GigaamModel* mp = model_of(session);
    if (mp == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const GigaamModel& model = *mp;
    const GigaamHparams& hp = model.hparams;
    auto& s = static_cast<GigaamSession&>(*session);
    // The abort request is checked before any work starts.
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    dump_enabled();
    warn_long_audio(hp, n_samples);

    const int64_t t0 = ggml_time_us();
    int32_t frames = 0;
    talvo_status st = log_mel(model.frontend, samples, n_samples, s.mel, frames, s.n_threads);
    if (st != TALVO_STATUS_OK) return st;
    s.mel_us = ggml_time_us() - t0;
    const int64_t mel_shape[2] = {hp.num_mels, frames};
    dump_host_f32("frontend.mel.out", s.mel.data(), static_cast<int64_t>(s.mel.size()), mel_shape,
                  2, "frontend.mel");
    // Keeps the encoder graph from being built with zero frames.
    if (frames <= 0) return TALVO_STATUS_GGUF_LOAD_ERROR;

    EncoderGraph g;
    st = prepare_graph(s, model, frames, 1, false, g);
    if (st != TALVO_STATUS_OK) return st;
    // The features are uploaded only after scheduling has allocated the graph's input tensor.
    ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    fill_positions(g.positions);

    const int64_t t1 = ggml_time_us();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "gigaam: graph_compute failed");
        return TALVO_STATUS_BACKEND_ERROR;
    }
    s.encode_us = ggml_time_us() - t1;
    dump_encoder(g);
    s.enc_out = g.enc_out;

    if (g.encoded == nullptr) {
        log_printf(TALVO_LOG_ERROR, "gigaam: rnnt.encoded missing");
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // ne[0] is the width D and ne[1] the encoded frame count Tp; enc_host holds Tp rows of D
    // floats.
    const int32_t D = static_cast<int32_t>(g.encoded->ne[0]);
    const int32_t Tp = static_cast<int32_t>(g.encoded->ne[1]);
    s.enc_host.resize(static_cast<size_t>(D) * static_cast<size_t>(Tp));
    ggml_backend_tensor_get(g.encoded, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
    if (hp.head_kind == HEAD_RNNT) {
        const int64_t shape[2] = {Tp, D};
        dump_host_f32("rnnt.encoded", s.enc_host.data(), static_cast<int64_t>(s.enc_host.size()),
                      shape, 2, "decoder.rnnt.encoded");
    }
    // decode receives the whole encoded sequence; the item index is -1 here, while run_batch
    // passes each item's index.
    return decode(s, model, s.enc_host.data(), Tp, D, -1);
}

talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n_items <= 0) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const GigaamModel* mp = model_of(session);
    if (mp == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const GigaamModel& model = *mp;
    auto& s = static_cast<GigaamSession&>(*session);
    dump_enabled();

    const ThreadBudget tb = split_threads(s.n_threads, n_items);
    std::vector<std::vector<float>> mels(static_cast<size_t>(n_items));
    std::vector<int> frames(static_cast<size_t>(n_items), 0);
    const int64_t t0 = ggml_time_us();
    // Each item runs log_mel with threads_per_item threads; a null, empty or rejected item returns
    // false.
    const bool ok = parallel_for(n_items, tb.feature_workers, [&](int i) {
        const size_t k = static_cast<size_t>(i);
        if (samples[i] == nullptr || n_samples[i] <= 0) return false;
        int32_t f = 0;
        if (log_mel(model.frontend, samples[i], n_samples[i], mels[k], f, tb.threads_per_item) !=
            TALVO_STATUS_OK) {
            return false;
        }
        if (f <= 0) return false;
        frames[k] = f;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t0;

    // If any item failed, the whole batch is redone item by item through run, so each item gets
    // its own status.
    if (!ok) {
        return run_batch_serially(
            session, samples, n_samples, n_items,
            [&](const float* pcm, int n) { return run(session, pcm, n, params); });
    }
    for (int i = 0; i < n_items; ++i) warn_long_audio(model.hparams, n_samples[i]);
    // The longest item sets T_max, the padded length of every item.
    const int32_t T_max = *std::max_element(frames.begin(), frames.end());
    return run_batch_encode(s, model, mels, frames, model.hparams.num_mels, T_max, mel_us);
}

talvo_status run_batch_encode(GigaamSession& s, const GigaamModel& model,
                              const std::vector<std::vector<float>>& mels,
                              const std::vector<int>& frames, int32_t num_mels, int32_t T_max,
                              int64_t mel_us) {
    const int32_t B = static_cast<int32_t>(mels.size());
    // Masks are needed only when the lengths differ; a batch of equal lengths skips all mask work.
    const bool masks = std::any_of(frames.begin(), frames.end(), [&](int f) { return f != T_max; });
    pad_batch(s.mel, mels, frames, num_mels, T_max);

    EncoderGraph g;
    talvo_status st = prepare_graph(s, model, T_max, B, masks, g);
    if (st != TALVO_STATUS_OK) return st;
    ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
    if (g.encoded == nullptr || g.encoded->ne[0] <= 0 || g.encoded->ne[1] <= 0) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t D = static_cast<int32_t>(g.encoded->ne[0]);
    const int32_t Tp = static_cast<int32_t>(g.encoded->ne[1]);
    // Every item defaults to the full encoded length Tp.
    std::vector<int> enc_len(static_cast<size_t>(B), Tp);
    if (masks) {
        for (int32_t i = 0; i < B; ++i) {
            // Encoded length after two halvings: 98 frames give 97 / 4 + 1 = 25, capped at Tp;
            // this matches stage 2 of stage_valid_mask.
            enc_len[static_cast<size_t>(i)] =
                std::min(Tp, (frames[static_cast<size_t>(i)] - 1) / 4 + 1);
        }
        // The attention and convolution masks use encoded lengths, while the stage masks work from
        // raw frame counts.
        key_padding_mask(g.attn_pad_mask, enc_len, Tp, B);
        valid_frame_mask(g.conv_pad_mask, enc_len, Tp, B);
        stage_valid_mask(B, frames, g.mask_s1, 1);
        stage_valid_mask(B, frames, g.mask_s2, 2);
    }
    fill_positions(g.positions);
    // The batch path sets the backend thread count itself before computing.
    set_backend_threads(s.sched, s.n_threads);

    const int64_t t1 = ggml_time_us();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "gigaam run_batch: graph_compute failed");
        return TALVO_STATUS_BACKEND_ERROR;
    }
    const int64_t encode_us = ggml_time_us() - t1;
    s.enc_out = g.enc_out;
    // Item i's encoded output is the slice that starts at i·Tp·D.
    const size_t per_item = static_cast<size_t>(Tp) * static_cast<size_t>(D);
    s.enc_host.resize(per_item * static_cast<size_t>(B));
    ggml_backend_tensor_get(g.encoded, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
    return decode_batch_items(
        &s, B, s.enc_host.data(), per_item, encode_us, mel_us, [&](int i, const float* slice) {
            // Only the first enc_len[i] frames of each slice are decoded, so the padded tail is
            // ignored.
            return decode(s, model, slice, enc_len[static_cast<size_t>(i)], D, i);
        });
}

}  // namespace talvo::gigaam
