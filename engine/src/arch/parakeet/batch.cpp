// parakeet batch run: features per utterance in parallel, one encoder pass over
// the zero-padded batch, then a decode per utterance; one offline run per
// utterance when the batch cannot be encoded together.
#include "batch.h"

#include <algorithm>
#include <string>
#include <vector>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/fillers.h"
#include "arch/parakeet/inputs.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/run.h"
#include "arch/parakeet/text.h"
#include "dump.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"

namespace talvo::parakeet {
namespace {

// A null buffer and a non-positive sample count both count as an empty utterance.
bool has_data(const float* const* pcm, const int* n, int i) {
    return pcm[i] != nullptr && n[i] > 0;
}

// One run per utterance: offline when it fits one segment (or `check_length`
// is false), else the long-form run.
talvo_status run_serially(ParakeetSession& s, const ParakeetModel& m, const float* const* pcm,
                          const int* n, int count, const talvo_run_params* params,
                          bool check_length) {
    const LongformConfig cfg = make_longform_config(m.hparams);
    for (int i = 0; i < count; ++i) {
        // Abort is checked before each item; items already run keep their entries in
        // batch_results.
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        // An empty item still gets an entry, with INVALID_ARGUMENT, so each input item gets
        // exactly one entry, in order.
        if (!has_data(pcm, n, i)) {
            BatchResult empty;
            empty.status = TALVO_STATUS_INVALID_ARGUMENT;
            s.batch_results.push_back(std::move(empty));
            continue;
        }
        // Result and timings are cleared for each item so nothing carries over from the previous
        // utterance.
        reset_result(&s);
        s.mel_us = s.encode_us = s.decode_us = 0;
        talvo_status st = TALVO_STATUS_OK;
        // With check_length false every item runs offline regardless of its length, as run_batch
        // asks after a feature failure.
        if (!check_length || fits_one_segment(n[i], cfg)) {
            st = run_offline(s, m, pcm[i], n[i], params, nullptr);
        } else {
            st = run_longform(s, m, pcm[i], n[i], params);
        }
        // A failed run's partial result is dropped so that the snapshot carries only the status.
        if (st != TALVO_STATUS_OK) reset_result(&s);
        s.batch_results.push_back(snapshot_result(&s, st));
    }
    // Per-item failures live in batch_results; the call itself still reports success.
    return TALVO_STATUS_OK;
}

// One item's decode: its tokens, its status and its share of its group's decode time in
// microseconds.
struct ItemDecode {
    std::vector<DecodedToken> tokens;
    talvo_status status = TALVO_STATUS_OK;
    int64_t us = 0;
};

// Every item's tokens. Items decode in lockstep groups of up to
// kMaxStepWidth (one pass over the step weights serves a whole group), the
// groups side by side on up to `threads` workers, each on one thread with
// step graphs of its own kept in the session for later batches. Each item's
// entries are those it would get alone.
std::vector<ItemDecode> decode_in_lockstep(ParakeetSession& s, const ParakeetModel& m,
                                           const float* enc, size_t stride,
                                           const std::vector<int32_t>& valid, int width,
                                           int threads) {
    const int B = static_cast<int>(valid.size());
    // groups = ceil(B / kMaxStepWidth) and per_group = ceil(B / groups) even out the group sizes:
    // 10 items with a width limit of 8 make 2 groups of 5 rather than 8 and 2.
    const int groups = (B + kMaxStepWidth - 1) / kMaxStepWidth;
    const int per_group = (B + groups - 1) / groups;
    // At least one worker, and never more workers than groups.
    const int workers = std::max(1, std::min(groups, threads));
    // Graph slots only grow, so each worker index keeps its step graphs across batches.
    if (s.batch_decoder_graphs.size() < static_cast<size_t>(workers)) {
        s.batch_decoder_graphs.resize(static_cast<size_t>(workers));
    }
    std::vector<ItemDecode> out(static_cast<size_t>(B));
    run_workers(workers, [&](int w) {
        LockstepGraphs& graphs = s.batch_decoder_graphs[static_cast<size_t>(w)];
        // Worker w takes groups w, w + workers, and so on, so no two workers share a group or a
        // graph slot.
        for (int g = w; g < groups; g += workers) {
            const int first = g * per_group;
            const int n = std::min(B, first + per_group) - first;
            std::vector<const float*> frames;
            std::vector<std::vector<DecodedToken>> tokens(static_cast<size_t>(n));
            std::vector<talvo_status> statuses(static_cast<size_t>(n), TALVO_STATUS_OK);
            for (int k = first; k < first + n; ++k) {
                // Item k's encoder frames start k * stride floats into the padded host copy.
                frames.push_back(enc + static_cast<size_t>(k) * stride);
            }
            const int64_t t0 = ggml_time_us();
            const talvo_status st =
                decode_lockstep(m.decoder, frames.data(), valid.data() + first, n, width, graphs,
                                tokens.data(), statuses.data());
            // The group's wall time is split evenly among its items, using integer division.
            const int64_t share = (ggml_time_us() - t0) / n;
            for (int k = 0; k < n; ++k) {
                ItemDecode& d = out[static_cast<size_t>(first + k)];
                d.tokens = std::move(tokens[static_cast<size_t>(k)]);
                // A failure of the whole group overrides each item's own status.
                d.status = st != TALVO_STATUS_OK ? st : statuses[static_cast<size_t>(k)];
                d.us = share;
            }
        }
    });
    return out;
}

}  // namespace

talvo_status run_batch(talvo_session* session, const float* const* pcm, const int* n_samples,
                       int n_items, const talvo_run_params* params) {
    // An empty or negative batch is refused before any work is done.
    if (session == nullptr || pcm == nullptr || n_samples == nullptr || n_items <= 0) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    talvo_model* base = session->model;
    // The descriptor check makes sure the model is a parakeet model before the static downcasts
    // below.
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    auto& m = static_cast<const ParakeetModel&>(*base);
    auto& s = static_cast<ParakeetSession&>(*session);
    if (m.backends.backends.empty() || !m.frontend) return TALVO_STATUS_INVALID_ARGUMENT;

    dump_enabled();
    // The batch path has no multitalker decode, so a diarization request is only warned about and
    // then ignored.
    if (params != nullptr && params->diarize == 2 &&
        (m.capabilities.features & TALVO_FEATURE_DIARIZATION) != 0) {
        log_printf(TALVO_LOG_WARN,
                   "parakeet: diarize=ON is not yet supported in talvo_run_batch; utterances are "
                   "decoded single-speaker (use talvo_run for multitalker)");
    }

    // With a VAD head, a single item too long for one segment sends the whole batch down the
    // serial path, where that item gets the long-form run.
    if (m.hparams.has_vad_head) {
        const LongformConfig cfg = make_longform_config(m.hparams);
        for (int i = 0; i < n_items; ++i) {
            if (has_data(pcm, n_samples, i) && !fits_one_segment(n_samples[i], cfg)) {
                return run_serially(s, m, pcm, n_samples, n_items, params, true);
            }
        }
    }

    const size_t B = static_cast<size_t>(n_items);
    std::vector<std::vector<float>> features(B);
    std::vector<int32_t> frames(B, 0), mels(B, 0);
    const int64_t t0 = ggml_time_us();
    // Features go into per-item slots, so the parallel workers never write the same vector.
    const bool all_ok = parallel_for(n_items, s.n_threads, [&](int i) {
        if (!has_data(pcm, n_samples, i)) return false;
        const size_t k = static_cast<size_t>(i);
        int32_t nm = 0, nf = 0;
        const talvo_status st =
            m.frontend->compute(pcm[i], static_cast<uint64_t>(n_samples[i]), features[k], nm, nf);
        // Zero feature frames counts as a failure, just like a bad status.
        if (st != TALVO_STATUS_OK || nf <= 0) return false;
        frames[k] = nf;
        mels[k] = nm;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t0;

    // On any feature failure every item is rerun serially and offline, without the length check.
    if (!all_ok) return run_serially(s, m, pcm, n_samples, n_items, params, false);

    // The batch is padded to the largest mel count and the longest frame count of any item.
    int32_t n_mels = 0, T_max = 0;
    for (size_t i = 0; i < B; ++i) {
        n_mels = std::max(n_mels, mels[i]);
        T_max = std::max(T_max, frames[i]);
    }
    // Raw sample counts feed the subsampled-length computation when masks are needed.
    std::vector<int32_t> samples(n_samples, n_samples + n_items);
    return run_batch_encode(s, m, features, frames, samples, n_mels, T_max, mel_us, params);
}

talvo_status run_batch_encode(ParakeetSession& s, const ParakeetModel& m,
                              const std::vector<std::vector<float>>& features,
                              const std::vector<int32_t>& mel_frames,
                              const std::vector<int32_t>& samples, int32_t n_mels, int32_t T_max,
                              int64_t mel_us, const talvo_run_params* params) {
    const Hparams& hp = m.hparams;
    const int B = static_cast<int>(features.size());
    // All three per-item vectors must have the same length, and the padded sizes must be positive.
    if (B < 1 || mel_frames.size() != features.size() || samples.size() != features.size() ||
        n_mels < 1 || T_max < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    // Masks are needed when the model always masks or when any item is shorter than T_max: frame
    // counts {100, 100} need none, but {100, 80} do.
    bool masks = hp.kestrel_masking;
    for (int32_t f : mel_frames) masks = masks || f != T_max;

    std::vector<int> lengths(mel_frames.begin(), mel_frames.end());
    pad_batch(s.mel, features, lengths, n_mels, T_max);

    // The previous graph and its output tensor are released first, so enc_out never points into a
    // freed context.
    release_graph_context(s);
    s.enc_out = nullptr;
    const talvo_status ctx_st = replace_graph_context(
        s.graph_ctx, kDefaultGraphSize, "parakeet run_batch: ggml_init for compute_ctx failed");
    if (ctx_st != TALVO_STATUS_OK) return ctx_st;

    const EncoderGraph g =
        build_encoder_graph(s.graph_ctx, m.weights, hp, T_max, flash_kv_type_for(s.kv_type),
                            m.backend_name.c_str(), nullptr, B, encoder_options(masks, false, 0));
    if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // A chunk mask input was built, and filling it needs a non-negative right context.
    if (g.chunk_mask_in != nullptr && hp.att_context_right < 0) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet run_batch: chunked attention needs att_context_right >= 0 (got %d)",
                   hp.att_context_right);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }

    const talvo_status sched_st =
        ensure_scheduler(s.sched, m.backends.backends, kDefaultGraphSize,
                         "parakeet run_batch: ggml_backend_sched_new failed");
    if (sched_st != TALVO_STATUS_OK) return sched_st;
    ggml_backend_sched_reset(s.sched);
    // A failed allocation is reported as out of memory.
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_printf(TALVO_LOG_ERROR, "parakeet run_batch: ggml_backend_sched_alloc_graph failed");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }

    upload_input(g.mel_in, s.mel);
    // ne[0] is the encoder width D and ne[1] is the number of frames per item, Te.
    const int64_t D = g.out->ne[0], Te = g.out->ne[1];
    if (D < 1 || Te < 1) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet run_batch: encoder output has degenerate shape [%d, %d]",
                   static_cast<int>(D), static_cast<int>(Te));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    // Without masks every item's valid length is the full Te; with masks, fill_length_masks writes
    // each item's real length.
    std::vector<int32_t> valid(static_cast<size_t>(B), static_cast<int32_t>(Te));
    if (masks) {
        std::vector<std::array<int32_t, 4>> L(static_cast<size_t>(B));
        for (size_t i = 0; i < L.size(); ++i) {
            L[i] = subsampled_lengths(hp, samples[i], mel_frames[i]);
        }
        fill_length_masks(g, L, mel_frames, static_cast<int32_t>(Te), valid);
    }

    fill_attention_inputs(hp, g, s.pos_table, s.inv_freq);

    // Prompted models get one language id, taken from params, for every item in the batch.
    if (g.prompt_one_hot_in != nullptr) {
        const char* language = params != nullptr ? params->language : nullptr;
        const int32_t id = prompt_id_for_language(hp, language);
        if (id < 0) {
            log_printf(TALVO_LOG_ERROR,
                       "parakeet run_batch: language %s%s%s not in prompt dictionary",
                       language != nullptr ? "\"" : "", language != nullptr ? language : "<null>",
                       language != nullptr ? "\"" : "");
            return TALVO_STATUS_UNSUPPORTED_LANGUAGE;
        }
        const int32_t P = static_cast<int32_t>(g.prompt_one_hot_in->ne[0]);
        std::vector<float> one_hot;
        // P is the number of prompt ids; an id outside [0, P) fails here.
        if (!one_hot_prompts(one_hot, P, static_cast<int32_t>(g.prompt_one_hot_in->ne[1]), B,
                             {id})) {
            log_printf(TALVO_LOG_ERROR, "parakeet run_batch: prompt_id %d out of range [0, %d)", id,
                       P);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        upload_input(g.prompt_one_hot_in, one_hot);
    }

    set_backend_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "parakeet run_batch: graph_compute failed (%d)",
                   static_cast<int>(cs));
        return TALVO_STATUS_BACKEND_ERROR;
    }
    s.encode_us = ggml_time_us() - t0;
    s.enc_out = g.out;

    // Each item occupies Te * D floats, so the host copy holds B such blocks.
    const size_t stride = static_cast<size_t>(Te * D);
    s.enc_host.resize(stride * static_cast<size_t>(B));
    ggml_backend_tensor_get(g.out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));

    // Only prompted models tag their decoder input dumps.
    const char* tag = hp.has_prompt ? "dec.enc_out_prompted" : nullptr;
    // Each item's final encoder output is dumped with only its valid frames.
    if (hp.has_prompt && dump_active() && g.enc_final != nullptr &&
        g.enc_final->buffer != nullptr) {
        std::vector<float> fin(stride * static_cast<size_t>(B));
        ggml_backend_tensor_get(g.enc_final, fin.data(), 0, fin.size() * sizeof(float));
        for (int i = 0; i < B; ++i) {
            const std::string name = "dec.enc_out.b" + std::to_string(i);
            const int64_t v = valid[static_cast<size_t>(i)];
            const int64_t shape[2] = {v, D};
            dump_host_f32(name.c_str(), fin.data() + static_cast<size_t>(i) * stride, v * D, shape,
                          2, "decoder.enc_out");
        }
    }

    const int64_t encode_us = s.encode_us;
    // Transducer heads decode token by token on one thread: items share
    // steps. A CTC head's decode is a light pass over the frames.
    const bool transducer = m.decoder.head_kind == HEAD_TDT || m.decoder.head_kind == HEAD_RNNT;
    // CTC heads, and any run with dumps active, decode item by item through the single-run path.
    if (!transducer || dump_active()) {
        return decode_batch_items(
            &s, B, s.enc_host.data(), stride, encode_us, mel_us, [&](int i, const float* slice) {
                // Decode time is reset so that each item reports only its own.
                s.decode_us = 0;
                return decode_encoder_output(s, m, params, slice, valid[static_cast<size_t>(i)],
                                             static_cast<int>(D), i, tag);
            });
    }
    // Transducer items are all decoded together first; the loop below then only installs each
    // item's tokens and builds its result.
    const std::vector<ItemDecode> decoded =
        decode_in_lockstep(s, m, s.enc_host.data(), stride, valid, static_cast<int>(D),
                           set_backend_threads(nullptr, s.n_threads));
    return decode_batch_items(&s, B, s.enc_host.data(), stride, encode_us, mel_us,
                              [&](int i, const float*) {
                                  const ItemDecode& d = decoded[static_cast<size_t>(i)];
                                  s.decoded = d.tokens;
                                  s.decode_us = d.us;
                                  // An item whose decode failed skips result assembly and returns
                                  // its own status.
                                  if (d.status != TALVO_STATUS_OK) return d.status;
                                  return assemble_result(s, m, params);
                              });
}

}  // namespace talvo::parakeet
