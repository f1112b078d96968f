// canary_qwen recognition run: spectrogram, FastConformer encoder, the fixed
// prompt with one locator token per audio frame, one prefill, greedy steps.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "dump.h"
#include "env.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"

namespace talvo::canary_qwen {
namespace {

// Transcribes one buffer of samples through a fixed sequence of stages that share session state.
// The mel front end fills s.mel, and encode_mel turns it into audio embeddings in s.audio_emb. run
// then builds the token prompt with one locator per audio frame, sizes the KV cache, prefills it
// in one graph and hands a single reusable step graph to greedy decoding. Each stage replaces
// s.graph_ctx and resets and reallocates the scheduler before computing, so a graph from an
// earlier stage is never used after the next one begins. The kept tokens are decoded to text and
// stored as one segment, with optional dumps and a profile log along the way.
double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// Turns a failed scheduler compute into TALVO_STATUS_BACKEND_ERROR and logs the ggml status code
// with the stage name.
talvo_status compute(ggml_backend_sched_t sched, ggml_cgraph* gf, const char* what) {
    const ggml_status cs = ggml_backend_sched_graph_compute(sched, gf);
    if (cs == GGML_STATUS_SUCCESS) return TALVO_STATUS_OK;
    log_printf(TALVO_LOG_ERROR, "canary_qwen run: %s compute failed (%d)", what,
               static_cast<int>(cs));
    return TALVO_STATUS_BACKEND_ERROR;
}

void dump(ggml_tensor* t, const char* name, const char* stage) {
    if (t != nullptr) dump_tensor(name, t, stage);
}

// Names a block output from the prefix and layer index, e.g. prefix enc and index 11 give
// enc.block.11.out; null tensors are skipped.
void dump_block(ggml_tensor* t, const char* prefix, int index, const char* stage) {
    if (t == nullptr) return;
    char name[64];
    std::snprintf(name, sizeof name, "%s.block.%d.out", prefix, index);
    dump_tensor(name, t, stage);
}

// Node counts per ggml operation of the step graph (at most 12 lines).
void log_op_counts(ggml_cgraph* gf) {
    const int n = ggml_graph_n_nodes(gf);
    log_printf(TALVO_LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
    int counts[GGML_OP_COUNT] = {};
    // Ops outside the enum range are ignored rather than indexing past counts.
    for (int i = 0; i < n; ++i) {
        const int op = static_cast<int>(ggml_graph_node(gf, i)->op);
        if (op >= 0 && op < GGML_OP_COUNT) ++counts[op];
    }
    int lines = 0;
    // Prints only op indices up to 100 that have a nonzero count, and no more than 12 lines.
    for (int op = 0; op <= 100 && op < GGML_OP_COUNT && lines < 12; ++op) {
        if (counts[op] == 0) continue;
        log_printf(TALVO_LOG_DEBUG, "[profile_decode]   op %-22s x %4d",
                   ggml_op_name(static_cast<ggml_op>(op)), counts[op]);
        ++lines;
    }
}

double percentile(const std::vector<int64_t>& sorted, double q) {
    size_t i = static_cast<size_t>(static_cast<double>(sorted.size() - 1) * q);
    i = std::min(i, sorted.size() - 1);
    return ms(sorted[i]);
}

void log_profile(int32_t t_prompt, int32_t n_kv, int32_t steps, bool flash, int64_t prefill_us,
                 const causal_lm::GreedyStats& gs) {
    log_printf(TALVO_LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d",
               t_prompt, n_kv, steps, flash ? 1 : 0);
    log_printf(TALVO_LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", ms(prefill_us));
    log_printf(TALVO_LOG_DEBUG,
               "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
               ms(gs.upload_us), ms(gs.compute_us), ms(gs.read_us));
    // The means divide totals by steps, so zero steps or no kept per-step times end the report
    // here.
    if (steps <= 0 || gs.step_compute_us.empty()) return;
    std::vector<int64_t> sorted = gs.step_compute_us;
    std::sort(sorted.begin(), sorted.end());
    log_printf(TALVO_LOG_DEBUG,
               "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f "
               "min=%.2f max=%.2f",
               ms(gs.compute_us) / steps, percentile(sorted, 0.5), percentile(sorted, 0.9),
               percentile(sorted, 0.99), ms(sorted.front()), ms(sorted.back()));
    log_printf(TALVO_LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f",
               ms(gs.upload_us) / steps);
    log_printf(TALVO_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f",
               ms(gs.read_us) / steps);
}

}  // namespace

// Builds and runs the encoder graph for n_frames mel frames and copies its output to host memory.
// t_audio is zeroed first, so callers see 0 frames on any failure. On success it is the output's
// second dimension: the number of audio embeddings the prompt needs locators for.
talvo_status encode_mel(CanaryQwenSession& s, const CanaryQwenModel& m, int32_t n_mels,
                        int32_t n_frames, bool dumps, int32_t& t_audio) {
    const Hparams& hp = m.hparams;
    t_audio = 0;
    talvo_status st = replace_graph_context(s.graph_ctx, kEncoderGraphSize,
                                            "canary_qwen run: ggml_init failed (encoder)");
    if (st != TALVO_STATUS_OK) return st;
    const EncoderGraph eg =
        build_encoder_graph(s.graph_ctx, m.weights, hp, n_frames, conformer::kFlashKvAuto,
                            s.flash_encoder != 0, m.backend_name.c_str());
    if (eg.graph == nullptr || eg.out == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    // The scheduler is sized with kPrefillGraphSize and shared by the encoder, prefill and step
    // graphs of a run.
    st = ensure_scheduler(s.sched, m.backends.backends, kPrefillGraphSize,
                          "canary_qwen run: ggml_backend_sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
        log_printf(TALVO_LOG_ERROR,
                   "canary_qwen run: encoder graph allocation failed — out of memory.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    upload_input(eg.mel_in, s.mel.data(), s.mel.size() * sizeof(float));
    if (dump_active()) {
        const int64_t shape[2] = {n_mels, n_frames};
        dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                      "frontend.mel.norm");
    }
    if (eg.pos_in != nullptr) {
        // T is recovered from the row count as (ne[1] + 1) / 2, e.g. 199 rows give T = 100.
        // rel_pos_table then fills the host table for that T before the upload.
        const int32_t T = static_cast<int32_t>((eg.pos_in->ne[1] + 1) / 2);
        rel_pos_table(s.pos_table, s.inv_freq, hp.enc_d_model, T);
        upload_input(eg.pos_in, s.pos_table.data(), s.pos_table.size() * sizeof(float));
        if (dump_active()) {
            const int64_t shape[2] = {hp.enc_d_model, eg.pos_in->ne[1]};
            dump_host_f32("enc.pos_emb", s.pos_table.data(),
                          static_cast<int64_t>(s.pos_table.size()), shape, 2, "encoder.pos_emb");
        }
    }
    // The thread count is applied just before the compute so that it covers this graph.
    set_backend_threads(s.sched, s.n_threads);
    const int64_t t = ggml_time_us();
    st = compute(s.sched, eg.graph, "encoder");
    if (st != TALVO_STATUS_OK) return st;
    s.encode_us = ggml_time_us() - t;
    if (dumps) {
        dump(eg.pre_encode, "enc.pre_encode.out", "encoder.pre_encode");
        dump(eg.block0, "enc.block.0.out", "encoder.block0");
        dump_block(eg.block_mid, "enc", hp.enc_n_layers / 2, "encoder.block_mid");
        dump_block(eg.block_last, "enc", hp.enc_n_layers - 1, "encoder.block_last");
        dump(eg.final_out, "enc.final", "encoder.final");
        dump(eg.proj, "perception.proj.out", "perception.proj.out");
    }
    t_audio = static_cast<int32_t>(eg.out->ne[1]);
    // The whole output tensor is copied to the host; run later uploads it as the prefill's audio
    // input.
    s.audio_emb.resize(static_cast<size_t>(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, s.audio_emb.data(), 0, ggml_nbytes(eg.out));

    return TALVO_STATUS_OK;
}

talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params) {
    (void)params;  // language, prompt and vocabulary steer nothing here
    // Rejects empty input, and below it models of another family, before any cast.
    if (session == nullptr || samples == nullptr || n_samples < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const talvo_model* base = session->model;
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const CanaryQwenModel& m = *static_cast<const CanaryQwenModel*>(base);
    CanaryQwenSession& s = *static_cast<CanaryQwenSession*>(session);
    if (m.backends.backends.empty() || m.frontend == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    // An abort requested before the run starts ends it with no work done.
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    const Hparams& hp = m.hparams;
    const bool dumps = dump_enabled();
    reset_result(&s);

    // 1. Spectrogram.
    int64_t t = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    talvo_status st = m.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.mel, n_mels,
                                          n_frames, s.n_threads, 0);
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "canary_qwen run: MelFrontend::compute failed (%s)",
                   talvo_status_string(st));
        return st;
    }
    s.mel_us = ggml_time_us() - t;

    // 2. Encoder.
    int32_t t_audio = 0;
    st = encode_mel(s, m, n_mels, n_frames, dumps, t_audio);
    if (st != TALVO_STATUS_OK) return st;

    // 3. Prompt, room and budget.
    std::vector<int32_t> prompt = m.prefix_ids;
    // The layout is prefix, then t_audio copies of audio_locator_id, then suffix. E.g. a 7-token
    // prefix, 100 frames and a 5-token suffix give t_prompt = 112. The prefill graph receives
    // prefix_len and suffix_len to locate the audio rows.
    prompt.insert(prompt.end(), static_cast<size_t>(t_audio), hp.audio_locator_id);
    prompt.insert(prompt.end(), m.suffix_ids.begin(), m.suffix_ids.end());
    const int32_t t_prompt = static_cast<int32_t>(prompt.size());
    const int32_t ctx_len = causal_lm::effective_context(s.n_ctx, hp.max_position_embeddings);
    // Requires room for kOutputReserve output tokens; the 64-bit sum cannot overflow.
    if (int64_t{t_prompt} + causal_lm::kOutputReserve > ctx_len) {
        log_printf(TALVO_LOG_ERROR,
                   "canary_qwen run: input too long — %d audio + %d prompt tokens leave no room "
                   "for output within the %d-token context (need %d). Shorten the audio (see "
                   "talvo_capabilities.max_audio_ms) or split it into segments.",
                   t_audio, t_prompt - t_audio, ctx_len, t_prompt + causal_lm::kOutputReserve);
        return TALVO_STATUS_AUDIO_TOO_LONG;
    }
    // budget limits generated tokens given the audio length and the room left. need is prompt plus
    // budget, and the KV capacity is derived from it within ctx_len.
    const int32_t budget =
        causal_lm::output_budget(t_audio, m.capabilities.sizing.ms_per_frame, ctx_len, t_prompt);
    const int64_t need = int64_t{t_prompt} + budget;
    const int32_t cap = causal_lm::pow2_capacity(need, ctx_len);
    if (!causal_lm::prepare_kv(s.kv, m.backends.primary, cap, hp.dec_head_dim, hp.dec_n_kv_heads,
                               hp.dec_n_layers, s.kv_type)) {
        log_printf(TALVO_LOG_ERROR,
                   "canary_qwen run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d "
                   "head-dim x %d layers) — out of memory. Lower talvo_session_params.n_ctx or "
                   "shorten the audio.",
                   cap, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }

    // 4. Prefill.
    const int64_t dec0 = ggml_time_us();
    st = replace_graph_context(
        s.graph_ctx, kPrefillGraphSize,
        "canary_qwen run: prefill compute context allocation failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    // Flash attention follows the session setting, and kFlagLastOnly is passed to the prefill
    // graph unless dumps are on.
    const int32_t flags = (s.flash_decoder != 0 ? kFlagFlash : 0) | (dumps ? 0 : kFlagLastOnly);
    const int32_t prefix_len = static_cast<int32_t>(m.prefix_ids.size());
    const int32_t suffix_len = static_cast<int32_t>(m.suffix_ids.size());
    const PrefillGraph pg = build_prefill_graph(s.graph_ctx, m.weights, hp, s.kv, t_prompt, t_audio,
                                                prefix_len, suffix_len, flags);
    if (pg.graph == nullptr || pg.logits == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) {
        log_printf(TALVO_LOG_ERROR,
                   "canary_qwen run: prefill graph allocation failed (T_prompt=%d) — out of "
                   "memory. Lower talvo_session_params.n_ctx or shorten the audio.",
                   t_prompt);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    {
        upload_input(pg.ids_in, prompt.data(), prompt.size() * sizeof(int32_t));
        if (t_audio > 0) {
            upload_input(pg.audio_in, s.audio_emb.data(), s.audio_emb.size() * sizeof(float));
        }
        // Positions run from 0 to t_prompt - 1, and the causal mask is t_prompt x t_prompt in F16
        // with offset 0, because the prompt starts at the beginning of the cache.
        std::vector<int32_t> positions(static_cast<size_t>(t_prompt));
        for (int32_t i = 0; i < t_prompt; ++i) positions[static_cast<size_t>(i)] = i;
        upload_input(pg.pos_in, positions.data(), positions.size() * sizeof(int32_t));
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(t_prompt) * t_prompt);
        causal_lm::prefill_mask(mask.data(), t_prompt, t_prompt, 0);
        upload_input(pg.mask_in, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    }
    const bool perf = env_flag("TALVO_PERF_DEBUG");
    t = ggml_time_us();
    st = compute(s.sched, pg.graph, "prefill");
    if (st != TALVO_STATUS_OK) return st;
    const int64_t prefill_us = ggml_time_us() - t;
    // Marks the prompt as cached, so the steps write their keys starting at position t_prompt.
    s.kv.n_filled = t_prompt;
    s.kv.n_pos = t_prompt;
    if (dumps) {
        dump(pg.injected, "dec.audio_injected", "decoder.audio_injected");
        dump(pg.block0, "dec.block.0.out", "decoder.block0");
        dump_block(pg.block_mid, "dec", hp.dec_n_layers / 2, "decoder.block_mid");
        dump_block(pg.block_last, "dec", hp.dec_n_layers - 1, "decoder.block_last");
        dump(pg.before_head, "dec.out_before_head", "decoder.out_before_head");
        dump(pg.logits, "dec.logits_raw.gen0", "decoder.logits.gen0");
    }
    std::vector<float> logits(static_cast<size_t>(ggml_nelements(pg.logits)));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, ggml_nbytes(pg.logits));
    std::vector<int32_t> out;
    // The first output token comes straight from the prefill logits, and greedy_decode continues
    // from it.
    out.push_back(argmax_first(logits.data(), static_cast<int64_t>(logits.size())));

    // 5. Steps.
    const int32_t n_kv = causal_lm::pow2_capacity(need, s.kv.n_ctx);
    st = replace_graph_context(
        s.graph_ctx, kStepGraphSize,
        "canary_qwen step: compute context allocation failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    // One step graph is built and allocated once, then reused for every token by greedy_decode,
    // which feeds the id, position, row and mask inputs on each step.
    const StepGraph sg =
        build_step_graph(s.graph_ctx, m.weights, hp, s.kv, n_kv, s.flash_decoder != 0);
    // Op counts are logged only when the graph exists, ahead of the null check below.
    if (perf && sg.graph != nullptr) log_op_counts(sg.graph);
    if (sg.graph == nullptr || sg.argmax == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) {
        log_printf(TALVO_LOG_ERROR,
                   "canary_qwen step: decode graph allocation failed — out of memory. Lower "
                   "talvo_session_params.n_ctx or shorten the audio.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    causal_lm::GreedyStats gs;
    gs.keep_steps = perf;
    // logits is set after the aggregate initialisation of the other members.
    causal_lm::StepGraph io{sg.id_in,  sg.pos_in, sg.row_in, sg.mask_in,
                            sg.argmax, sg.graph,  sg.n_kv};
    io.logits = sg.logits;
    const causal_lm::GreedyResult gr =
        causal_lm::greedy_decode(s.sched, s.n_threads, io, t_prompt, budget, hp.eos_id, kRunTag,
                                 "canary_qwen run: step", out, &gs);
    if (gr.status != TALVO_STATUS_OK) return gr.status;
    // Passes out, eos_id and the repetition result from greedy_decode to finish_decode, along with
    // the message used when the budget ends decoding before end-of-stream.
    causal_lm::finish_decode(
        &s, out, hp.eos_id, gr.repetition,
        "canary_qwen run: output truncated at %d tokens — decode reached the generation budget "
        "before end-of-stream; the transcript may be incomplete.",
        kRunTag);
    if (perf) {
        log_profile(t_prompt, n_kv, static_cast<int32_t>(gs.step_compute_us.size()),
                    s.flash_decoder != 0, prefill_us, gs);
    }

    // 6. Text.
    const std::string text = m.tok.decode(out.data(), static_cast<int32_t>(out.size()));
    // decode_us spans prefill, steps and text decoding, measured from dec0.
    s.decode_us = ggml_time_us() - dec0;
    causal_lm::store_single_segment(&s, text, text, n_samples, hp.sample_rate);
    // The returned status comes from flags set on the session during decoding, not from st.
    return causal_lm::status_from_flags(&s);
}

}  // namespace talvo::canary_qwen
