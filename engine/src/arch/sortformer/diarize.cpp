// sortformer diarize operation and the architecture table.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "arch/sortformer/sortformer.h"
#include "dump.h"
#include "graph/compute.h"
#include "graph/positional.h"
#include "log.h"
#include "parallel.h"

namespace talvo::sortformer {
namespace {

// Delegates to ensure_scheduler with the model's backend list and the kGraphNodes node budget,
// passing TALVO_STATUS_BACKEND_ERROR as the status for a failure.
talvo_status make_scheduler(SortformerSession& s, const SortformerModel& m) {
    return ensure_scheduler(s.sched, m.backends.backends, kGraphNodes, nullptr,
                            TALVO_STATUS_BACKEND_ERROR);
}

// Whole-recording forward for the tensor dumps; its result is not used.
talvo_status offline_forward(SortformerSession& s, const SortformerModel& m, int32_t N) {
    // The offline graph gets a fresh graph context; if one cannot be made, this is reported as out
    // of memory.
    if (replace_graph_context(s.graph_ctx, kGraphNodes, nullptr) != TALVO_STATUS_OK) {
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // N is the mel frame count from the frontend, so the encoder and the transformer head run over
    // the whole recording in one graph.
    const OfflineGraph g = build_offline_graph(s.graph_ctx, m.core, N, m.backend_name.c_str());
    // Any absent tensor in the built graph is treated as a model-file fault, not a runtime error.
    if (g.encoder.graph == nullptr || g.encoder.out == nullptr || g.probs == nullptr ||
        g.encoder.mel_in == nullptr) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    talvo_status st = make_scheduler(s, m);
    if (st != TALVO_STATUS_OK) return st;
    // Clearing the scheduler's earlier allocation lets this graph be allocated from scratch.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.encoder.graph)) {
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // Copies exactly the input tensor's byte size out of s.mel, so s.mel must hold at least that
    // many floats.
    ggml_backend_tensor_set(g.encoder.mel_in, s.mel.data(), 0, ggml_nbytes(g.encoder.mel_in));
    dump_tensor("enc.mel.in", g.encoder.mel_in, "frontend");
    // The position table is filled only when the encoder graph has a positional input; that
    // input's row count ne[1] sets the table length L.
    if (g.encoder.pos_emb_in != nullptr) {
        rel_pos_table(s.state.pos_table, s.state.pos_inv, g.encoder.pos_emb_in->ne[1],
                      m.core.encoder.d_model);
        ggml_backend_tensor_set(g.encoder.pos_emb_in, s.state.pos_table.data(), 0,
                                ggml_nbytes(g.encoder.pos_emb_in));
    }
    set_backend_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g.encoder.graph) != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "sortformer offline forward: graph_compute failed");
        return TALVO_STATUS_BACKEND_ERROR;
    }
    // Dumps follow the compute, so they record computed values.
    dump_tensor("enc.fastconformer.out", g.encoder.out, "encoder");
    dump_tensor("enc.encoder_proj.out", g.proj, "encoder");
    dump_tensor("enc.transformer.out", g.transformer, "encoder");
    dump_tensor("diar.preds_offline", g.probs, "encoder");
    return TALVO_STATUS_OK;
}

}  // namespace

int32_t max_speakers(const talvo_model* model) {
    // dynamic_cast yields null for a null model or one of another architecture, and either case
    // returns 0.
    const auto* m = dynamic_cast<const SortformerModel*>(model);
    return m != nullptr ? m->core.hparams.max_speakers : 0;
}

talvo_diarize_session* create_session() { return new SortformerSession(); }

talvo_status diarize(talvo_diarize_session* session, const float* samples, int n_samples,
                     const DiarizeParams* params, DiarizeOutput* out) {
    // Null output or a session of another architecture is rejected before any work.
    auto* s = dynamic_cast<SortformerSession*>(session);
    if (s == nullptr || out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if (s->abort_requested()) return TALVO_STATUS_ABORTED;
    const auto* m = dynamic_cast<const SortformerModel*>(s->model);
    if (m == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    // Preset stays 0 without an extension; otherwise sizeof(DiarizeExtension) bytes are copied
    // from the caller's pointer.
    uint32_t preset = 0;
    if (params != nullptr && params->extension != nullptr) {
        DiarizeExtension ext;
        std::memcpy(&ext, params->extension, sizeof ext);
        preset = static_cast<uint32_t>(ext.preset);
    }
    dump_enabled();
    // The frontend is built only by load, so a model without it cannot diarize.
    if (!m->frontend_built || m->frontend == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    int32_t B = 0, N = 0;
    // The frontend fills s->mel and sets B and N; N, the mel frame count, sizes the output below.
    talvo_status st =
        m->frontend->compute(samples, static_cast<uint64_t>(n_samples), s->mel, B, N, s->n_threads);
    if (st != TALVO_STATUS_OK) return st;

    // The offline pass runs only with dumping active and the environment variable set, but its
    // failure still ends diarize.
    if (dump_active() && std::getenv("TALVO_SORTFORMER_OFFLINE_DUMP") != nullptr) {
        st = offline_forward(*s, *m, N);
        if (st != TALVO_STATUS_OK) return st;
    }
    const StreamConfig cfg = resolve_stream_config(m->core, preset);
    st = make_scheduler(*s, *m);
    if (st != TALVO_STATUS_OK) return st;
    // encode_us times only stream_step, not the frontend.
    const int64_t t0 = ggml_time_us();
    st = stream_step(s->state, m->core, m->backend_name.c_str(), s->sched, s->n_threads, cfg,
                     s->mel.data(), B, N, s);
    if (st != TALVO_STATUS_OK) return st;
    s->encode_us = ggml_time_us() - t0;

    const int32_t d = m->core.encoder.subsampling_factor;
    const int32_t S = m->core.hparams.max_speakers;
    // F = ceil(N / d): N = 1001, d = 8 gives 126. Capping by state.emitted copies only frames the
    // stream has produced.
    int32_t F = static_cast<int32_t>((int64_t{N} + d - 1) / d);
    F = std::min(F, s->state.emitted);
    if (dump_active()) {
        const int64_t shape[2] = {F, S};
        dump_host_f32("diar.probs", s->state.output.data(), int64_t{F} * S, shape, 2, "diarize");
    }
    // Output is F rows of S speaker probabilities, frame-major.
    out->probs.assign(s->state.output.begin(), s->state.output.begin() + int64_t{F} * S);
    out->frames = F;
    out->speakers = S;
    // Milliseconds per output frame: frame_hop 1280 at 16000 Hz gives 80 ms.
    out->frame_ms = static_cast<double>(m->core.hparams.frame_hop) * 1000.0 /
                    static_cast<double>(m->core.hparams.sample_rate);
    return TALVO_STATUS_OK;
}

namespace {
// Positional initialisation, so the order must match DiarizeOps' fields.
const DiarizeOps kDiarizeOps = {&max_speakers, &create_session, &check_ext, &diarize};
}  // namespace

// Null entries mark entry points this architecture does not provide; only load, accepts_ext_kind
// and the diarize ops are set.
const ArchDescriptor kArchDescriptor = {
    "sortformer",      &load,
    nullptr,  // init_context
    nullptr,  // run
    nullptr,  // run_batch
    nullptr,  // stream_check
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finish
    nullptr,  // stream_reset
    &accepts_ext_kind,
    nullptr,  // validate_run_params
    &kDiarizeOps,
    nullptr,  // langid_ops
    nullptr,  // vad_ops
};

}  // namespace talvo::sortformer
