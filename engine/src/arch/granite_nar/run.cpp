// granite_speech_nar recognition run and its host steps: stacked features,
// the importance-weighted BPE hypothesis, slot interleaving and collapsing.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "arch/granite_conformer/mel_pairs.h"
#include "arch/granite_nar/granite_nar.h"
#include "audio/sample_time.h"
#include "dump.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"

namespace talvo::granite_nar {

// Turns raw samples into stacked encoder features. The frontend fills a mel buffer of `mels` rows,
// and frame pairs are stacked into `out`, so T is half the even frame count. It returns invalid
// argument on null or empty input or when fewer than two even frames remain. It returns a load
// error when a mel row holds fewer values than the paired frames need.
talvo_status compute_features(const MelFrontend& fe, const float* samples, int64_t n,
                              int32_t n_threads, std::vector<float>& out, int32_t& T) {
    if (samples == nullptr || n < 1) return TALVO_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    const talvo_status st =
        fe.compute(samples, static_cast<uint64_t>(n), mel, mels, frames, n_threads, 0);
    if (st != TALVO_STATUS_OK) return st;
    // An odd last frame is dropped before halving: 301 frames give F = 300 and T = 150, while a
    // single frame gives F = 0 and is rejected.
    int32_t F = frames - (frames % 2);
    if (F <= 1) return TALVO_STATUS_INVALID_ARGUMENT;
    // Values per mel row; a zero `mels` yields a stride of 0, which then fails the check below.
    const int64_t stride = mels > 0 ? static_cast<int64_t>(mel.size()) / mels : 0;
    if (stride < F) {
        log_printf(TALVO_LOG_ERROR, "granite_nar: mel buffer stride (%d) < expected frames (%d)",
                   static_cast<int>(stride), F);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The pairs are read from rows of `frames` values; an odd last frame is
    // left behind by the pairing itself.
    granite_conformer::stack_mel_pairs(mel.data(), mels, frames, out);
    T = F / 2;
    return TALVO_STATUS_OK;
}

// Builds a CTC hypothesis from the BPE logits in windows of W frames. Within a window, each
// frame's logits are weighted by its importance share and summed, and the pooled row's first
// maximum is that window's label. Blanks are then dropped and repeats merged, so a repeat survives
// only when a blank window sits between its copies.
void bpe_hypothesis(const std::vector<float>& importance, const float* logits, int32_t V, int32_t T,
                    int32_t W, int32_t blank_id, std::vector<int32_t>& out) {
    out.clear();
    if (V <= 0 || T <= 0 || W <= 0 || logits == nullptr) return;
    if (importance.size() < static_cast<size_t>(T)) {
        log_printf(TALVO_LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d",
                   importance.size(), T);
        return;
    }
    if (V < 2) return;
    // Ceiling division: T = 10 and W = 4 give 3 windows, the last covering only frames 8 and 9.
    const int32_t n_w = static_cast<int32_t>((static_cast<int64_t>(T) + W - 1) / W);
    std::vector<float> pooled(static_cast<size_t>(V));
    int32_t prev = -1;
    for (int32_t j = 0; j < n_w; ++j) {
        const int32_t t0 = j * W, t1 = std::min(t0 + W, T);
        float s = 0.0f;
        for (int32_t t = t0; t < t1; ++t) s += importance[static_cast<size_t>(t)];
        int32_t e = blank_id;
        // A window whose importance sums to nearly nothing counts as blank without pooling, and as
        // blank it also breaks a run of repeats.
        if (s > 1e-9f) {
            std::fill(pooled.begin(), pooled.end(), 0.0f);
            for (int32_t t = t0; t < t1; ++t) {
                // Weights inside a window sum to one, e.g. importances 0.2 and 0.6 become weights
                // 0.25 and 0.75.
                const float wgt = importance[static_cast<size_t>(t)] / s;
                const float* row = logits + static_cast<size_t>(t) * static_cast<size_t>(V);
                for (int32_t k = 0; k < V; ++k) {
                    pooled[static_cast<size_t>(k)] =
                        std::fma(wgt, row[k], pooled[static_cast<size_t>(k)]);
                }
            }
            // The running maximum from entry 0: the first maximum of the row,
            // blank when that is entry 0.
            const int32_t a = argmax_first(pooled.data(), V);
            // Entry 0 always maps to blank_id, whatever index blank_id holds.
            e = a == 0 ? blank_id : a;
        }
        // With blank_id 0, pooled labels 5, 5, 0, 5 emit 4 and 4: the middle blank separates the
        // repeats, and each id is shifted down by one to drop the blank entry.
        if (e != blank_id && e != prev) out.push_back(blank_id == 0 ? e - 1 : e);
        prev = e;
    }
}

// Puts each hypothesis token at an odd slot with `fill` in every even slot, padded to at least 8
// slots. Tokens {a, b} give fill, a, fill, b, fill, fill, fill, fill, and 5 tokens give 11 slots.
void interleave_slots(const std::vector<int32_t>& hypothesis, int32_t fill,
                      std::vector<int32_t>& out) {
    const size_t n = hypothesis.size();
    out.assign(std::max<size_t>(2 * n + 1, 8), fill);
    for (size_t k = 0; k < n; ++k) out[2 * k + 1] = hypothesis[k];
}

// Reads n_slots rows of V logits and takes each row's first maximum. A pick is kept unless it
// equals `fill` or repeats the previous slot's pick, so a fill slot between two equal picks lets
// both through.
void collapse_slots(const float* logits, int32_t V, int32_t n_slots, int32_t fill,
                    std::vector<int32_t>& out) {
    out.clear();
    if (logits == nullptr || V < 1) return;
    int32_t prev = -1;
    for (int32_t i = 0; i < n_slots; ++i) {
        const int32_t a = argmax_first(logits + static_cast<size_t>(i) * static_cast<size_t>(V), V);
        if (a != fill && a != prev) out.push_back(a);
        prev = a;
    }
}

namespace {

// Lets unique_ptr free a ggml context when its scope ends, including the early error returns in
// the projector and decoder blocks.
struct ContextFree {
    void operator()(ggml_context* c) const { ggml_free(c); }
};
using ContextPtr = std::unique_ptr<ggml_context, ContextFree>;

ggml_context* metadata_context(size_t bytes) {
    // The fields are buffer size, no caller buffer and no_alloc set, so the context holds only
    // tensor metadata while the scheduler allocates the data.
    ggml_init_params p{bytes, nullptr, true};
    return ggml_init(p);
}

talvo_status fail(talvo_status st, const char* message) {
    log_printf(TALVO_LOG_ERROR, "%s", message);
    return st;
}

// Resets the scheduler and allocates the graph: 0 or 7 after `message`.
talvo_status allocate(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* message) {
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, graph)) {
        return fail(TALVO_STATUS_OUT_OF_MEMORY, message);
    }
    return TALVO_STATUS_OK;
}

// Copies the whole tensor, sized by its element count and read as floats.
void read_back(const ggml_tensor* t, std::vector<float>& out) {
    out.resize(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
}

// The result of a run: text (raw and shown alike) and one segment over the
// whole audio.
void store_result(talvo_session& s, const std::string& text, int64_t end_ms) {
    s.text = text;
    s.raw_text = text;
    // Timestamps are reported as not returned, even though the single segment spans 0 to end_ms.
    s.returned_timestamps = 0;
    s.has_result = 1;
    SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    seg.t1_ms = end_ms;
    // The segment is appended to whatever `segments` already holds.
    s.segments.push_back(std::move(seg));
}

}  // namespace

// Runs the pipeline in order: features, encoder, BPE hypothesis, projector, slot interleaving,
// decoder, collapse, then tokenizer decode. The run parameters are not read. An empty hypothesis
// ends the run early with an empty result, skipping the projector and decoder.
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* /*params*/) {
    if (session == nullptr || samples == nullptr || n_samples <= 0) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const talvo_model* base = session->model;
    // The descriptor check ties the session to this architecture before the static casts below.
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    auto& s = *static_cast<GraniteNarSession*>(session);
    const auto& m = *static_cast<const GraniteNarModel*>(base);
    const bool dumps = dump_enabled();
    if (m.frontend == nullptr) {
        return fail(TALVO_STATUS_INVALID_ARGUMENT, "granite_nar run: model has no MelFrontend");
    }
    const Hparams& hp = m.hparams;
    // The segment end in milliseconds, or 0 when the sample rate is not positive.
    const int64_t end_ms = hp.sample_rate > 0 ? samples_to_ms(n_samples, hp.sample_rate) : 0;

    // Features.
    int64_t t0 = ggml_time_us();
    int32_t T = 0;
    talvo_status st = compute_features(*m.frontend, samples, n_samples, s.n_threads, s.features, T);
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "granite_nar run: mel/stack failed (%s)",
                   talvo_status_string(st));
        return st;
    }
    s.T = T;
    s.mel_us = ggml_time_us() - t0;
    if (dumps) {
        const int64_t shape[2] = {T, hp.input_dim};
        dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()),
                      shape, 2, "encoder");
    }

    // Encoder.
    if (s.graph_ctx != nullptr) ggml_free(s.graph_ctx);
    // The encoder context lives in the session across runs and is rebuilt each run because the
    // graph depends on T; the previous one is freed first.
    s.graph_ctx = metadata_context(kEncoderContextBytes);
    if (s.graph_ctx == nullptr) {
        return fail(TALVO_STATUS_OUT_OF_MEMORY,
                    "granite_nar run: compute context allocation failed — out of memory.");
    }
    const EncoderGraph eg = build_encoder_graph(s.graph_ctx, m.weights, hp, T);
    // A null graph or output is reported as a load error.
    if (eg.graph == nullptr || eg.cat_out == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    // One scheduler is created on demand and shared by the encoder, projector and decoder graphs;
    // allocate resets it before each graph.
    st = ensure_scheduler(s.sched, m.backends.backends, kSchedulerGraphSize,
                          "granite_nar run: sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    st = allocate(s.sched, eg.graph,
                  "granite_nar run: encoder graph allocation failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    // Inputs are uploaded only after allocation, because until then the graph tensors have no
    // backend buffers.
    upload_encoder_inputs(eg, hp, T, s.features.data());
    set_backend_threads(s.sched, s.n_threads);
    t0 = ggml_time_us();
    ggml_status cs = ggml_backend_sched_graph_compute(s.sched, eg.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "granite_nar run: encoder compute failed (%d)",
                   static_cast<int>(cs));
        return TALVO_STATUS_BACKEND_ERROR;
    }
    s.encode_us = ggml_time_us() - t0;
    if (dumps) {
        for (const auto& [name, t] : eg.dumps) dump_graph_tensor(name.c_str(), t, "encoder");
    }
    // The concatenated captures stay in the session and are the projector's input below.
    read_back(eg.cat_out, s.captures);
    read_back(eg.ctc_logits, s.ctc_logits);
    int32_t V = 0;
    s.bpe_logits.clear();
    // The BPE head is optional; without it V stays 0, no hypothesis is built, and the run returns
    // empty text.
    if (eg.bpe_logits != nullptr) {
        read_back(eg.bpe_logits, s.bpe_logits);
        V = static_cast<int32_t>(eg.bpe_logits->ne[0]);
    }
    std::vector<float> importance;
    read_back(eg.blank_probs, importance);
    // Importance is one minus the blank probability, so frames the CTC head calls blank contribute
    // little to the pooled BPE logits.
    for (float& p : importance) p = 1.0f - p;

    std::vector<int32_t> hypothesis;
    if (V > 0 && !importance.empty()) {
        bpe_hypothesis(importance, s.bpe_logits.data(), V, T, hp.bpe_pool_window, hp.bpe_blank_id,
                       hypothesis);
    }
    if (hypothesis.empty()) {
        s.text.clear();
        store_result(s, std::string(), end_ms);
        return TALVO_STATUS_OK;
    }

    // Projector.
    {
        // This context is freed when the block ends, after its outputs have been read back to host
        // memory.
        ContextPtr pctx(metadata_context(kProjectorContextBytes));
        if (pctx == nullptr) {
            return fail(TALVO_STATUS_OUT_OF_MEMORY,
                        "granite_nar run: projector compute context allocation failed — out of "
                        "memory.");
        }
        const ProjectorGraph pg = build_projector_graph(pctx.get(), m.weights, hp, T);
        if (pg.graph == nullptr || pg.out == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
        st = allocate(s.sched, pg.graph,
                      "granite_nar run: projector graph allocation failed — out of memory.");
        if (st != TALVO_STATUS_OK) return st;
        upload_projector_inputs(pg, s.captures.data());
        cs = ggml_backend_sched_graph_compute(s.sched, pg.graph);
        if (cs != GGML_STATUS_SUCCESS) {
            log_printf(TALVO_LOG_ERROR, "granite_nar run: projector compute failed (%d)",
                       static_cast<int>(cs));
            return TALVO_STATUS_BACKEND_ERROR;
        }
        if (dumps) {
            dump_graph_tensor("proj.qformer.out", pg.qformer_out, "projector");
            dump_graph_tensor("proj.out", pg.out, "projector");
        }
        // The count of audio rows is capped by both the query count and T / downsample_rate; for
        // example, T = 150 with rate 5 allows at most 30 rows. Only those rows of llm_dim values
        // are kept.
        s.Na = std::min(pg.n_queries, T / hp.downsample_rate);
        std::vector<float> all;
        read_back(pg.out, all);
        s.audio_embd.assign(all.begin(),
                            all.begin() + static_cast<std::ptrdiff_t>(s.Na) * hp.llm_dim);
    }

    std::vector<int32_t> slots;
    // eos_id is the filler that separates hypothesis tokens, and collapse_slots drops it again.
    interleave_slots(hypothesis, hp.eos_id, slots);
    const int32_t Ns = static_cast<int32_t>(slots.size());
    // The session's n_ctx applies only when it is positive and below the model maximum; otherwise
    // the model maximum is the limit.
    const int32_t limit =
        s.n_ctx > 0 && s.n_ctx < hp.max_position_embeddings ? s.n_ctx : hp.max_position_embeddings;
    if (static_cast<int64_t>(s.Na) + Ns > limit) {
        log_printf(TALVO_LOG_ERROR,
                   "granite_nar run: input too long — %d audio + %d text tokens exceed the "
                   "%d-token context. Shorten audio or see talvo_capabilities.max_audio_ms.",
                   s.Na, Ns, limit);
        return TALVO_STATUS_AUDIO_TOO_LONG;
    }
    // Audio embeddings are divided by the multiplier only when it is positive; otherwise they are
    // left as they are.
    if (hp.embedding_multiplier > 0.0f) {
        const float inv = 1.0f / hp.embedding_multiplier;
        for (float& v : s.audio_embd) v *= inv;
    }

    // Decoder.
    std::vector<float> logits;
    {
        ContextPtr dctx(metadata_context(kDecoderContextBytes));
        if (dctx == nullptr) {
            return fail(TALVO_STATUS_OUT_OF_MEMORY,
                        "granite_nar run: decoder compute context allocation failed — out of "
                        "memory.");
        }
        // The decoder graph is sized for Na audio rows followed by Ns text slots.
        const DecoderGraph dg = build_decoder_graph(dctx.get(), m.weights, hp, s.Na, Ns);
        if (dg.graph == nullptr || dg.logits == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
        st = allocate(s.sched, dg.graph,
                      "granite_nar run: decoder graph allocation failed — out of memory.");
        if (st != TALVO_STATUS_OK) return st;
        upload_decoder_inputs(dg, s.audio_embd.data(), slots);
        t0 = ggml_time_us();
        cs = ggml_backend_sched_graph_compute(s.sched, dg.graph);
        if (cs != GGML_STATUS_SUCCESS) {
            log_printf(TALVO_LOG_ERROR, "granite_nar run: decoder compute failed (%d)",
                       static_cast<int>(cs));
            return TALVO_STATUS_BACKEND_ERROR;
        }
        s.decode_us = ggml_time_us() - t0;
        if (dumps) {
            dump_graph_tensor("dec.flat_embeds", dg.flat_embeds, "decoder");
            dump_graph_tensor("dec.text_logits", dg.logits, "decoder");
        }
        read_back(dg.logits, logits);
    }

    std::vector<int32_t> ids;
    // Each of the Ns slots has vocab_size logits; fill picks and repeats are dropped before the
    // ids are decoded into text.
    collapse_slots(logits.data(), hp.vocab_size, Ns, hp.eos_id, ids);
    store_result(s, m.tok.decode(ids.data(), static_cast<int32_t>(ids.size())), end_ms);
    return TALVO_STATUS_OK;
}

}  // namespace talvo::granite_nar
