/*
 * Turns PCM samples into CTC token results for medasr. The mel front end yields band-major
 * features, which are transposed to frame-major and fed to an encoder graph. The graph is built in
 * a fresh graph context, scheduled, given positions and the folded batch-norm lists, then
 * computed; its raw CTC logits are copied to the host and greedily decoded. run handles one
 * utterance. run_batch featurises items in parallel and pads them into one batched graph through
 * run_batch_encode, or falls back to calling run per item. The session's mel, logits and enc_out
 * vectors are reused across runs, and last_logits points into the latest graph.
 */
#include "arch/medasr/run.h"

#include <algorithm>
#include <numeric>

#include "arch/medasr/encoder.h"
#include "batch.h"
#include "dump.h"
#include "ggml-backend.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"

namespace talvo::medasr {
namespace {

// Null means the session cannot be run: its model is missing, comes from another architecture's
// descriptor, or has no backend or no front end. Both entry points reject that with a single
// check.
const MedAsrModel* model_of(const talvo_session* session) {
    const talvo_model* m = session->model;
    if (m == nullptr || m->descriptor != &kArchDescriptor) return nullptr;
    const auto* model = static_cast<const MedAsrModel*>(m);
    return model->backends.backends.empty() || model->frontend == nullptr ? nullptr : model;
}

// Band-major features from the front end, transposed to frames x num_mels.
talvo_status features(const MelFrontend& fe, const float* samples, int n, int32_t threads,
                      std::vector<float>& out, int32_t& frames) {
    std::vector<float> bands;
    int32_t n_mels = 0;
    // Zeroed first so a failing compute never leaves a stale count in the caller's variable.
    frames = 0;
    const talvo_status st =
        fe.compute(samples, static_cast<uint64_t>(n), bands, n_mels, frames, threads);
    if (st != TALVO_STATUS_OK) return st;
    // Element (m, t) sits at m * frames + t in bands and moves to t * n_mels + m. For example,
    // with 2 mels and 3 frames, [a0 a1 a2 b0 b1 b2] becomes [a0 b0 a1 b1 a2 b2].
    out.resize(static_cast<size_t>(n_mels) * static_cast<size_t>(frames));
    for (int32_t m = 0; m < n_mels; ++m) {
        for (int32_t t = 0; t < frames; ++t) {
            out[static_cast<size_t>(t) * n_mels + m] = bands[static_cast<size_t>(m) * frames + t];
        }
    }
    return TALVO_STATUS_OK;
}

// A fresh graph context, the encoder graph, the scheduler and the allocation.
talvo_status prepare_graph(MedAsrSession& s, const MedAsrModel& model, int32_t T, int32_t B,
                           bool masks, EncoderGraph& g) {
    // Cleared before the graph context is replaced, because the old logits tensor belongs to that
    // context.
    s.last_logits = nullptr;
    talvo_status st = replace_graph_context(
        s.graph_ctx, kDefaultGraphSize,
        "medasr run: compute context allocation failed — out of memory. Split long audio into "
        "shorter segments (see talvo_capabilities.max_audio_ms).");
    if (st != TALVO_STATUS_OK) return st;
    g = build_encoder_graph(s.graph_ctx, model.weights, model.hparams, T,
                            model.backend_name.c_str(), B, masks);
    // A null tensor or graph from the builder is reported as a load error, not as a memory
    // failure.
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Tensor data may only be set after this allocation, so uploads always follow prepare_graph.
    return schedule_graph(s.sched, model.backends.backends, g.graph,
                          "medasr run: ggml_backend_sched_new failed",
                          "medasr run: encoder graph allocation failed — out of memory. Split long "
                          "audio into shorter "
                          "segments (see talvo_capabilities.max_audio_ms).");
}

// Positions 0 .. T2 - 1 and every layer's folded batch norm.
void upload_inputs(const EncoderGraph& g, const MedAsrModel& model) {
    if (g.positions != nullptr) {
        // The count comes from the graph's own positions tensor, so it matches the encoder length
        // the builder chose.
        std::vector<int32_t> pos(static_cast<size_t>(g.positions->ne[0]));
        std::iota(pos.begin(), pos.end(), 0);
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    }
    const MedAsrWeights& w = model.weights;
    // Bounded by both lists: when the graph and the folded weights disagree on layer count, only
    // the common layers are copied.
    for (size_t il = 0; il < g.bn_scale.size() && il < w.bn_scale.size(); ++il) {
        ggml_backend_tensor_set(g.bn_scale[il], w.bn_scale[il].data(), 0,
                                w.bn_scale[il].size() * sizeof(float));
        ggml_backend_tensor_set(g.bn_shift[il], w.bn_shift[il].data(), 0,
                                w.bn_shift[il].size() * sizeof(float));
    }
}

void dump_encoder(const EncoderGraph& g) {
    dump_graph_tensor("enc.subsampling.out", g.subsampling_out, "encoder.subsampling");
    dump_graph_tensor("enc.block.0.post_ff1", g.post_ff1, "encoder.block.0");
    dump_graph_tensor("enc.block.0.post_attn", g.post_attn, "encoder.block.0");
    dump_graph_tensor("enc.block.0.post_conv", g.post_conv, "encoder.block.0");
    dump_graph_tensor("enc.block.0.post_ff2", g.post_ff2, "encoder.block.0");
    char name[64];
    // Every layer's output is dumped; only block 0 also has its four inner taps.
    for (size_t il = 0; il < g.layer_outs.size(); ++il) {
        std::snprintf(name, sizeof name, "enc.block.%zu.out", il);
        dump_graph_tensor(name, g.layer_outs[il], "encoder.block");
    }
    dump_graph_tensor("enc.out_norm.out", g.out_norm, "encoder.out_norm");
    dump_graph_tensor("enc.ctc_logits", g.logits, "encoder.ctc_logits");
}

}  // namespace

void warn_rotary_range(const MedAsrHparams& hp, int32_t e, int32_t utterance) {
    // A length equal to max_pos_emb still fits and gives no warning.
    if (e <= hp.max_pos_emb) return;
    // For example, 1500 encoder frames at 40 ms per frame are reported as 60.0 s.
    const double seconds =
        static_cast<double>(e) * static_cast<double>(ms_per_encoder_frame(hp)) / 1000.0;
    if (utterance < 0) {
        log_printf(TALVO_LOG_WARN,
                   "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE "
                   "range this model was trained on; transcription may be degraded past this "
                   "point. See talvo_capabilities.max_audio_ms.",
                   seconds, e, hp.max_pos_emb);
    } else {
        log_printf(TALVO_LOG_WARN,
                   "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the "
                   "%d-frame RoPE range this model was trained on; transcription may be degraded "
                   "past this point. See talvo_capabilities.max_audio_ms.",
                   utterance, seconds, e, hp.max_pos_emb);
    }
}

void decode_ctc(const float* logits, int32_t vocab, int32_t frames, int32_t blank_id,
                std::vector<int32_t>& ids, std::vector<int32_t>& id_frames) {
    ids.clear();
    id_frames.clear();
    // Null logits or an empty vocabulary yield empty id and frame lists.
    if (logits == nullptr || vocab < 1) return;
    int32_t prev = -1;
    for (int32_t t = 0; t < frames; ++t) {
        const int32_t k =
            vocab < 2 ? 0 : argmax_first(logits + static_cast<size_t>(t) * vocab, vocab);
        // A blank splits repeats, so the same token on both sides of a blank is emitted twice.
        if (k == blank_id) {
            prev = -1;
            continue;
        }
        // Repeats collapse; ids 1 to 3 are dropped but still become prev. Trace with blank 0 and
        // frame maxima 5 5 0 5 2 5: ids 5, 5, 5 at frames 0, 3 and 5. The 2 is skipped, yet it
        // breaks the run of fives.
        if (k != prev && (k < 1 || k > 3)) {
            ids.push_back(k);
            id_frames.push_back(t);
        }
        prev = k;
    }
}

talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* /*params*/) {
    if (session == nullptr || samples == nullptr || n_samples <= 0) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const MedAsrModel* mp = model_of(session);
    if (mp == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const MedAsrModel& model = *mp;
    const MedAsrHparams& hp = model.hparams;
    auto& s = static_cast<MedAsrSession&>(*session);
    // Checked before any feature or graph work, so an abort costs nothing.
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    const bool dumps = dump_enabled();

    const int64_t t0 = ggml_time_us();
    int32_t frames = 0;
    talvo_status st = features(*model.frontend, samples, n_samples, s.n_threads, s.mel, frames);
    if (st != TALVO_STATUS_OK) return st;
    s.mel_us = ggml_time_us() - t0;
    // A front end that succeeds with no frames is treated as an unusable model.
    if (frames <= 0) return TALVO_STATUS_GGUF_LOAD_ERROR;
    // Uses the length formula, because the graph, and so its real length, does not exist yet.
    warn_rotary_range(hp, encoder_length(frames, hp.sub_kernel, hp.sub_stride), -1);

    EncoderGraph g;
    st = prepare_graph(s, model, frames, 1, false, g);
    if (st != TALVO_STATUS_OK) return st;
    // The mel data can only be uploaded here, after prepare_graph has allocated mel_in.
    ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
    dump_tensor("mel.in", g.mel_in, "encoder.mel");
    upload_inputs(g, model);

    const int64_t t1 = ggml_time_us();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "medasr: graph_compute failed");
        return TALVO_STATUS_BACKEND_ERROR;
    }
    s.encode_us = ggml_time_us() - t1;
    dump_encoder(g);
    // The normalised encoder output is read back only while dumping. Its shape is given rows
    // first: frames, then hidden.
    if (dumps && g.out_norm != nullptr) {
        s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.out_norm)));
        ggml_backend_tensor_get(g.out_norm, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
        const int64_t shape[2] = {g.out_norm->ne[1], g.out_norm->ne[0]};
        dump_host_f32("dec.enc_out", s.enc_out.data(), static_cast<int64_t>(s.enc_out.size()),
                      shape, 2, "decoder.enc_out");
    }
    // Set before the shape check, so after_run can clear it even when this run fails.
    s.last_logits = g.logits_raw;

    ggml_tensor* lg = g.logits_raw;
    if (lg == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    // T2 is the graph's actual frame count, not the formula's.
    const int32_t T2 = static_cast<int32_t>(lg->ne[1]);
    if (lg->ne[0] != hp.vocab_size || T2 <= 0) {
        return log_error_status(TALVO_STATUS_GGUF_LOAD_ERROR,
                                "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)",
                                static_cast<int32_t>(lg->ne[0]), T2);
    }
    const int64_t t2 = ggml_time_us();
    s.logits.resize(static_cast<size_t>(T2) * static_cast<size_t>(hp.vocab_size));
    ggml_backend_tensor_get(lg, s.logits.data(), 0, s.logits.size() * sizeof(float));
    std::vector<int32_t> ids, id_frames;
    decode_ctc(s.logits.data(), hp.vocab_size, T2, hp.blank_id, ids, id_frames);
    s.decode_us = ggml_time_us() - t2;
    // Frame indices become timestamps at kFrameMs each, so frame 3 maps to 120 ms.
    store_frame_token_result(&s, model.tok, ids, id_frames, kFrameMs);
    return TALVO_STATUS_OK;
}

talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n_items <= 0) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const MedAsrModel* mp = model_of(session);
    if (mp == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const MedAsrModel& model = *mp;
    auto& s = static_cast<MedAsrSession&>(*session);
    dump_enabled();

    std::vector<std::vector<float>> mels(static_cast<size_t>(n_items));
    std::vector<int> frames(static_cast<size_t>(n_items), 0);
    const int64_t t0 = ggml_time_us();
    // Each item gets one thread, since items already run side by side. The lambda returns false
    // for a null buffer, no samples, a front-end failure or zero frames.
    const bool ok = parallel_for(n_items, s.n_threads, [&](int i) {
        const size_t k = static_cast<size_t>(i);
        if (samples[i] == nullptr || n_samples[i] <= 0) return false;
        int32_t f = 0;
        if (features(*model.frontend, samples[i], n_samples[i], 1, mels[k], f) != TALVO_STATUS_OK) {
            return false;
        }
        if (f <= 0) return false;
        frames[k] = f;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t0;
    if (!ok) {
        // On any bad item, the whole batch is run again one utterance at a time, so each item gets
        // run's own checks and errors.
        return run_batch_serially(
            session, samples, n_samples, n_items,
            [&](const float* pcm, int n) { return run(session, pcm, n, params); });
    }
    // frames is non-empty here because n_items is at least 1.
    const int32_t T_max = *std::max_element(frames.begin(), frames.end());
    return run_batch_encode(s, model, mels, frames, model.hparams.num_mels, T_max, mel_us);
}

talvo_status run_batch_encode(MedAsrSession& s, const MedAsrModel& model,
                              const std::vector<std::vector<float>>& mels,
                              const std::vector<int>& frames, int32_t num_mels, int32_t T_max,
                              int64_t mel_us) {
    const MedAsrHparams& hp = model.hparams;
    const int32_t B = static_cast<int32_t>(mels.size());
    // Masks are built only when lengths differ; a batch of equal lengths gets a mask-free graph.
    const bool masks = std::any_of(frames.begin(), frames.end(), [&](int f) { return f != T_max; });
    // Frame-major: an item's frames are T_max rows of num_mels values.
    const size_t block = static_cast<size_t>(T_max) * static_cast<size_t>(num_mels);
    // Zero-filled, so each shorter item is padded with zero frames. For example, with frames {3,
    // 5} and 80 mels, block is 400: item 0 fills [0, 240) and keeps zeros to 400, and item 1
    // starts at 400.
    s.mel.assign(block * static_cast<size_t>(B), 0.0f);
    for (int32_t i = 0; i < B; ++i) {
        const size_t n = static_cast<size_t>(frames[static_cast<size_t>(i)]) * num_mels;
        const std::vector<float>& item = mels[static_cast<size_t>(i)];
        // An item shorter than its frame count claims, or longer than a block, is not copied and
        // stays all zeros.
        if (item.size() >= n && n <= block) {
            std::copy_n(item.begin(), n, s.mel.begin() + static_cast<std::ptrdiff_t>(block * i));
        }
    }

    EncoderGraph g;
    talvo_status st = prepare_graph(s, model, T_max, B, masks, g);
    if (st != TALVO_STATUS_OK) return st;
    ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
    upload_inputs(g, model);

    std::vector<int> enc_len(static_cast<size_t>(B), 0);
    for (int32_t i = 0; i < B; ++i) {
        enc_len[static_cast<size_t>(i)] =
            encoder_length(frames[static_cast<size_t>(i)], hp.sub_kernel, hp.sub_stride);
        // Warnings carry the item index, so each long utterance is named.
        warn_rotary_range(hp, enc_len[static_cast<size_t>(i)], i);
    }
    ggml_tensor* lg = g.logits_raw;
    if (lg == nullptr || lg->ne[0] != hp.vocab_size || lg->ne[1] < 1) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t T2 = static_cast<int32_t>(lg->ne[1]);
    // The graph's own length pads the masks: the formula can say 0 where the
    // graph still has one frame.
    std::vector<int> capped(enc_len.size());
    // Capped so no mask entry claims more valid frames than the graph holds.
    for (size_t i = 0; i < enc_len.size(); ++i) capped[i] = std::min(enc_len[i], T2);
    if (masks) {
        // Filled after allocation and before compute; without masks the padded frames would join
        // attention and convolution.
        key_padding_mask(g.attn_pad_mask, capped, T2, B);
        valid_frame_mask(g.conv_pad_mask, capped, T2, B);
    }
    set_backend_threads(s.sched, s.n_threads);

    const int64_t t1 = ggml_time_us();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "medasr run_batch: graph_compute failed");
        return TALVO_STATUS_BACKEND_ERROR;
    }
    const int64_t encode_us = ggml_time_us() - t1;
    s.last_logits = lg;
    if (dump_active() && g.out_norm != nullptr) {
        s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.out_norm)));
        ggml_backend_tensor_get(g.out_norm, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
        // Assumes out_norm is item-major, T2 rows of hidden values per item.
        const size_t per = static_cast<size_t>(T2) * static_cast<size_t>(hp.hidden);
        const int64_t shape[2] = {T2, hp.hidden};
        char name[48];
        for (int32_t i = 0; i < B; ++i) {
            std::snprintf(name, sizeof name, "dec.enc_out.b%d", i);
            dump_host_f32(name, s.enc_out.data() + per * i, static_cast<int64_t>(per), shape, 2,
                          "decoder.enc_out");
        }
    }
    // Each item's slice of logits is T2 x vocab_size. The decode reads only enc_len[i] frames of
    // it, so trailing padding frames are not decoded.
    const size_t per_item = static_cast<size_t>(T2) * static_cast<size_t>(hp.vocab_size);
    s.logits.resize(per_item * static_cast<size_t>(B));
    ggml_backend_tensor_get(lg, s.logits.data(), 0, s.logits.size() * sizeof(float));
    return decode_batch_items(&s, B, s.logits.data(), per_item, encode_us, mel_us,
                              [&](int i, const float* slice) {
                                  const int64_t t = ggml_time_us();
                                  std::vector<int32_t> ids, id_frames;
                                  decode_ctc(slice, hp.vocab_size, enc_len[static_cast<size_t>(i)],
                                             hp.blank_id, ids, id_frames);
                                  s.decode_us = ggml_time_us() - t;
                                  store_frame_token_result(&s, model.tok, ids, id_frames, kFrameMs);
                                  return TALVO_STATUS_OK;
                              });
}

}  // namespace talvo::medasr
