// voxtral batch run: spectrograms in parallel, one encoder graph over every
// chunk of every recording, prompts for transcription or translation, decoded
// together through the shared batched prefill and step; texts trimmed as in
// the single run.
#include "audio_llm/batch.h"

#include <algorithm>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral.h"
#include "batch.h"
#include "dump.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "log.h"
#include "parallel.h"
#include "text/prompt.h"

namespace talvo::voxtral {

// Thin adapter for the batched driver. The shared audio_llm prefill builder does the work, and
// voxtral supplies its weights, `w.output` as the head and its own graph size. run_batch's
// `build_prefill` calls it with the longest prompt length `T_max` and the batch width.
causal_lm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w,
                                                           const Hparams& hp,
                                                           causal_lm::KvCache& kv, int32_t T_max,
                                                           int32_t n_batch, bool use_flash) {
    return audio_llm::prefill_graph_batched("voxtral", ctx, w, hp, w.output, true, kv, T_max,
                                            n_batch, use_flash, kPrefillGraphSize);
}

// Same kind of adapter for the one-token batched step. `max_n_kv` bounds how many cache entries
// each sequence attends to, and `n_batch` is the number of sequences decoded together.
causal_lm::BatchedStepBody build_step_graph_batched(ggml_context* ctx, const Weights& w,
                                                    const Hparams& hp, causal_lm::KvCache& kv,
                                                    int32_t max_n_kv, int32_t n_batch,
                                                    bool use_flash) {
    return audio_llm::step_graph_batched("voxtral", ctx, w, hp, w.output, true, kv, max_n_kv,
                                         n_batch, use_flash, kStepGraphSize);
}

// Fallback path that runs each recording through the single-item `run` one after another.
// run_batch uses it whenever the batched path cannot be taken.
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params) {
    return run_batch_serially(session, samples, n_samples, n_items, params, &run);
}

// Puts every chunk of every recording that passed feature extraction through one batched encoder
// graph, then copies each chunk's projector rows back to its own recording. Items with `ok[i] ==
// 0` keep empty audio and `n_audio` 0, which the `encode` callback later rejects.
talvo_status encode_all_batched(VoxtralSession& s, const VoxtralModel& m,
                                const std::vector<PaddedMel>& mels, const std::vector<uint8_t>& ok,
                                std::vector<std::vector<float>>& audio,
                                std::vector<int32_t>& n_audio) {
    const Hparams& hp = m.hparams;
    const size_t n = ok.size();
    // Both outputs are reset up front, so skipped or failed items end with zero audio tokens
    // rather than stale data.
    audio.assign(n, {});
    n_audio.assign(n, 0);
    // A (recording, chunk-within-recording) pair. The order of `chunks` is the order of planes
    // along the graph's batch dimension, both for input and output.
    struct Chunk {
        size_t item;
        int32_t index;
    };
    std::vector<Chunk> chunks;
    for (size_t i = 0; i < n; ++i) {
        if (!ok[i] || i >= mels.size()) continue;
        for (int32_t j = 0; j < mels[i].n_chunks; ++j) chunks.push_back({i, j});
    }
    // No usable recording leaves nothing to encode. This still counts as success, and every item
    // keeps `n_audio` 0.
    if (chunks.empty()) return TALVO_STATUS_OK;
    // Length 1 is passed because only per-chunk sizes (`frames_per_chunk`, `tokens_per_chunk`) are
    // read from this geometry.
    const Geometry geo = geometry(hp, 1);
    const int32_t fpc = static_cast<int32_t>(geo.frames_per_chunk);
    const int32_t n_total = static_cast<int32_t>(chunks.size());
    // The scheduler is shared with the decoder graphs, so it is ensured at prefill size here and
    // reset before the encoder graph is allocated.
    talvo_status st = ensure_scheduler(s.sched, m.backends.backends, kPrefillGraphSize, nullptr);
    if (st != TALVO_STATUS_OK) return st;
    st = replace_graph_context(s.graph_ctx, kEncoderGraphSize,
                               "voxtral run_batch: ggml_init (encoder) failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    const BatchedEncoderGraph g =
        build_encoder_graph_batched(s.graph_ctx, m.weights, hp, fpc, n_total, s.encoder_flash);
    // A null graph means the builder rejected its arguments or a layer failed to build; this is
    // reported as a model-load error.
    if (g.graph == nullptr || g.output == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    const size_t H = static_cast<size_t>(hp.dec_hidden);
    const size_t per = static_cast<size_t>(geo.tokens_per_chunk) * H;
    // The projector output must hold `per` floats for each chunk, for example 3 chunks giving
    // 3·per elements, with chunk c starting at c·per. Any other size would make the copy-back read
    // out of range.
    if (static_cast<size_t>(ggml_nelements(g.output)) != per * chunks.size())
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral run_batch: encoder graph allocation failed — out of memory.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // One chunk's input plane is `fpc × num_mel_bins` floats. `chunk_frames` writes chunk c at
    // offset c·plane, which matches the `[M, frames, B]` input layout.
    const size_t plane = static_cast<size_t>(fpc) * static_cast<size_t>(hp.num_mel_bins);
    std::vector<float> frames(plane * chunks.size());
    for (size_t c = 0; c < chunks.size(); ++c) {
        const PaddedMel& pm = mels[chunks[c].item];
        chunk_frames(pm.mel, hp.num_mel_bins, pm.n_frames, chunks[c].index, fpc,
                     frames.data() + c * plane);
    }
    // Uploading happens only after `sched_alloc_graph`, because allocation is what gives `mel_in`
    // its buffer.
    upload_input(g.mel_in, frames.data(), frames.size() * sizeof(float));
    set_backend_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return TALVO_STATUS_BACKEND_ERROR;
    }
    // Chunks of one item were pushed consecutively starting at index 0. So index 0 sizes the
    // item's buffer before later chunks copy into it. For example, an item with 2 chunks gets
    // 2·per floats, and its chunk 1 lands at offset per.
    for (size_t c = 0; c < chunks.size(); ++c) {
        const size_t i = chunks[c].item;
        if (chunks[c].index == 0) {
            audio[i].resize(per * static_cast<size_t>(mels[i].n_chunks));
            n_audio[i] = static_cast<int32_t>(geo.tokens_per_chunk) * mels[i].n_chunks;
        }
        ggml_backend_tensor_get(g.output, audio[i].data() + chunks[c].index * per,
                                c * per * sizeof(float), per * sizeof(float));
    }
    return TALVO_STATUS_OK;
}

// Batched entry point. It validates the arguments, falls back to serial execution when batching is
// not possible, and otherwise wires voxtral's spectrogram, encoder, prompt, graph and result
// callbacks into the shared BatchDriver.
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n_items < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const talvo_model* base = session->model;
    // The descriptor check proves the model is voxtral before the two `static_cast`s below.
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const VoxtralModel& m = *static_cast<const VoxtralModel*>(base);
    VoxtralSession& s = *static_cast<VoxtralSession*>(session);
    if (m.backends.backends.empty() || m.frontend == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    auto serial = [&] { return run_batch_serial(session, samples, n_samples, n_items, params); };
    // The batched encoder graph refuses to build without flash attention, so `encoder_flash` is
    // required. Decoding must also be allowed to batch, and instruct tasks always go serial.
    if (!s.encoder_flash || !batch_decodes_together(n_items, m.backends.kind, s.decoder_flash) ||
        (params != nullptr && params->task == TALVO_TASK_INSTRUCT)) {
        return serial();
    }
    dump_enabled();
    const Hparams& hp = m.hparams;
    const int32_t chunk = causal_lm::prefill_chunk_len();
    // Every recording's audio must fit in one prefill chunk. A single over-long recording sends
    // the whole batch serially. Null or empty entries are skipped by this check.
    for (int i = 0; i < n_items; ++i) {
        if (samples[i] == nullptr || n_samples[i] < 1) continue;
        const int64_t V = geometry(hp, n_samples[i]).n_audio;
        if (V > chunk) {
            log_printf(TALVO_LOG_DEBUG,
                       "voxtral run_batch: recording %d needs %lld audio tokens, above the "
                       "%d-token prefill chunk; running the batch serially",
                       i, static_cast<long long>(V), chunk);
            return serial();
        }
    }
    std::string instruction;
    const bool instruct = instruction_text(params, instruction);
    // The effective context bounds both the per-item prompt check and the generation budget below.
    const int32_t limit = causal_lm::effective_context(s.n_ctx, hp.max_positions);

    audio_llm::BatchDriver d(&s, m.backends, s.kv_batched, s.kv_batched_n_seqs,
                             s.kv_batched_capacity);
    audio_llm::set_decoder_sizes(d, hp);
    d.n_ctx_eff = limit;
    d.tag = "voxtral run_batch";
    d.cache_failure =
        "voxtral run_batch: batched KV cache allocation failed (n_ctx=%d, n_batch=%d) — out of "
        "memory.";
    // Sized before any callback runs, so the index-based access from the `features` and
    // `encode_all` lambdas stays valid.
    std::vector<PaddedMel> mels(static_cast<size_t>(n_items));
    d.features = [&](int i) {
        PaddedMel& pm = mels[static_cast<size_t>(i)];
        return padded_spectrogram(m, samples[i], n_samples[i], 1, pm.mel, pm.n_frames,
                                  pm.n_chunks) == TALVO_STATUS_OK;
    };
    std::vector<std::vector<float>> encoded;
    std::vector<int32_t> encoded_n;
    // Runs once for all items; the per-item `encode` callback then takes each result out.
    d.encode_all = [&](const std::vector<uint8_t>& ok) {
        return encode_all_batched(s, m, mels, ok, encoded, encoded_n);
    };
    // Swapping moves the encoded rows into the item and leaves `encoded[k]` empty. The prompt
    // builder then records where the audio rows go in `audio_at`.
    d.encode = [&](int i, audio_llm::BatchItem& item, bool*) {
        const size_t k = static_cast<size_t>(i);
        item.n_audio = encoded_n[k];
        // Items whose spectrogram or batched encoding failed arrive here with `n_audio` 0.
        if (item.n_audio < 1) return TALVO_STATUS_INVALID_ARGUMENT;
        item.audio.swap(encoded[k]);
        int32_t suffix = 0;
        const talvo_status st =
            instruct ? build_instruct_prompt(m, instruction, item.n_audio, item.ids, item.audio_at,
                                             suffix)
                     : build_recognition_prompt(m, params != nullptr ? params->language : nullptr,
                                                item.n_audio, item.ids, item.audio_at, suffix);
        if (st != TALVO_STATUS_OK) {
            item.ids.clear();
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
        const int64_t T = static_cast<int64_t>(item.ids.size());
        // The prompt plus `kOutputReserve` must fit the context. For example, with `limit` 4096
        // and T 4000, any reserve above 96 rejects the item.
        if (T + kOutputReserve > limit) {
            log_printf(TALVO_LOG_ERROR,
                       "voxtral run_batch: recording %d too long — %d audio tokens + %d prompt "
                       "exceed the %d-token context (need %lld incl. generation reserve).",
                       i, item.n_audio, static_cast<int>(T - item.n_audio), limit,
                       static_cast<long long>(T + kOutputReserve));
            // Clearing `ids` on every failure keeps a rejected item from carrying a partial
            // prompt.
            item.ids.clear();
            return TALVO_STATUS_AUDIO_TOO_LONG;
        }
        return TALVO_STATUS_OK;
    };
    d.serial = serial;
    // Tokens to generate are `min(max(audio_max, kOutputReserve), limit − t_max)`, floored at 0.
    // With audio_max 375 (reserve ≤ 375) and limit 4096: t_max 420 gives 375, t_max 3900 gives
    // 196, and t_max above 4096 gives 0.
    d.budget = [&](int32_t t_max, int32_t audio_max) {
        return std::max(0, std::min(std::max(audio_max, kOutputReserve), limit - t_max));
    };
    d.build_prefill = [&](ggml_context* ctx, int32_t T, int32_t nb) {
        return build_prefill_graph_batched(ctx, m.weights, hp, s.kv_batched, T, nb,
                                           s.decoder_flash);
    };
    d.build_step = [&](ggml_context* ctx, int32_t n_kv, int32_t nb) {
        return build_step_graph_batched(ctx, m.weights, hp, s.kv_batched, n_kv, nb,
                                        s.decoder_flash);
    };
    d.prefill_graph_size = kPrefillGraphSize;
    d.step_graph_size = kStepGraphSize;
    // The generated ids become one segment spanning the whole recording, with duration taken from
    // its sample count and the frontend sample rate. Both the trimmed text and the raw text are
    // kept.
    d.store = [&](int item, const std::vector<int32_t>& ids, BatchResult& r) {
        const std::string raw = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
        causal_lm::single_segment_record(r, trim_whitespace(raw), raw, n_samples[item],
                                         hp.frontend.sample_rate);
    };
    return audio_llm::run_batched(d, samples, n_samples, n_items);
}

}  // namespace talvo::voxtral
