// parakeet offline recognition: features, one encoder graph, the head's greedy
// decode and the assembly of the session result.
#include "arch/parakeet/run.h"

#include <cstdio>
#include <string>
#include <vector>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/fillers.h"
#include "arch/parakeet/inputs.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/multitalker.h"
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

// One subsampling stage roughly halves the length; chunked-limited attention gives x/2+1 and other
// styles give (x-1)/2+1, which rounds x/2 up. For example, x=100 gives 51 with chunked-limited
// attention and 50 otherwise, and x=101 gives 51 in both cases.
int32_t stage_length(int32_t x, bool chunked_limited) {
    return chunked_limited ? x / 2 + 1 : (x - 1) / 2 + 1;
}

// Encoder frames of T mel frames after the three subsampling stages.
int32_t encoder_length(const Hparams& hp, int32_t T) {
    const bool cl = hp.att_context_style == ATT_CHUNKED_LIMITED;
    // The stage is applied three times. For example, T=100 goes 50, 25, 13 normally and 51, 26, 14
    // with chunked-limited attention, so the two styles can differ by a frame or more.
    for (int s = 0; s < 3; ++s) T = stage_length(T, cl);
    return T;
}

// With kestrel masking, enc.final is not dumped here, because run_offline dumps the host copy
// trimmed to the valid frames instead. With a prompt, the unprompted final output is also read
// back and dumped as the decoder's input.
void dump_encoder(const Hparams& hp, const EncoderGraph& g) {
    dump_encoder_blocks(g);
    if (!hp.kestrel_masking) dump_graph_tensor("enc.final", g.enc_final, "encoder.final");
    dump_graph_tensor("enc.prompted", g.prompted, "encoder.prompted");
    // Reading a tensor back needs its backend buffer, so the read is skipped when the tensor was
    // never allocated.
    if (hp.has_prompt && !hp.kestrel_masking && g.enc_final != nullptr &&
        g.enc_final->buffer != nullptr) {
        const int64_t D = g.enc_final->ne[0], T = g.enc_final->ne[1];
        std::vector<float> host(static_cast<size_t>(D * T));
        ggml_backend_tensor_get(g.enc_final, host.data(), 0, host.size() * sizeof(float));
        // The shape lists frames first, the reverse of ggml's ne order, where ne[0] is the width
        // D.
        const int64_t shape[2] = {T, D};
        dump_host_f32("dec.enc_out", host.data(), D * T, shape, 2, "decoder.enc_out");
    }
}

}  // namespace

void dump_encoder_blocks(const EncoderGraph& g) {
    dump_graph_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    // Each row pairs a dump name with its label and matches g.block0_taps by index in the order
    // ff1, attn, conv, ff2, out.
    static const char* const kTaps[5][2] = {
        {"enc.block.0.ff1", "encoder.block0.ff1"},   {"enc.block.0.attn", "encoder.block0.attn"},
        {"enc.block.0.conv", "encoder.block0.conv"}, {"enc.block.0.ff2", "encoder.block0.ff2"},
        {"enc.block.0.out", "encoder.block0.out"},
    };
    for (size_t i = 0; i < 5; ++i) dump_graph_tensor(kTaps[i][0], g.block0_taps[i], kTaps[i][1]);
    char name[64];
    // The middle and last outputs are optional; their names carry the layer index, so mid_index 8
    // gives "enc.block.8.out".
    if (g.mid_out != nullptr) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", g.mid_index);
        dump_graph_tensor(name, g.mid_out, "encoder.block.mid.out");
    }
    if (g.last_out != nullptr) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_index);
        dump_graph_tensor(name, g.last_out, "encoder.block.last.out");
    }
}

talvo_status fill_prompt(const Hparams& hp, const EncoderGraph& g, const char* language,
                         int32_t items, const char* who) {
    // A graph without a prompt input needs nothing, so any language, null included, is accepted.
    if (g.prompt_one_hot_in == nullptr) return TALVO_STATUS_OK;
    const int32_t id = prompt_id_for_language(hp, language);
    // A negative id means the language is absent from the dictionary; the message quotes the
    // language, or prints <null> when none was given.
    if (id < 0) {
        log_printf(TALVO_LOG_ERROR, "%s: language %s%s%s not in prompt dictionary", who,
                   language != nullptr ? "\"" : "", language != nullptr ? language : "<null>",
                   language != nullptr ? "\"" : "");
        return TALVO_STATUS_UNSUPPORTED_LANGUAGE;
    }
    // The one-hot input is P prompt ids wide (ne[0]) by T frames (ne[1]), filled for `items` items
    // with the single id; a fill failure is reported as an id outside [0, P).
    const int32_t P = static_cast<int32_t>(g.prompt_one_hot_in->ne[0]);
    const int32_t T = static_cast<int32_t>(g.prompt_one_hot_in->ne[1]);
    std::vector<float> one_hot;
    if (!one_hot_prompts(one_hot, P, T, items, {id})) {
        log_printf(TALVO_LOG_ERROR, "%s: prompt_id %d out of range [0, %d)", who, id, P);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    upload_input(g.prompt_one_hot_in, one_hot);
    return TALVO_STATUS_OK;
}

void release_graph_context(ParakeetSession& session) {
    // Without a context there is nothing to free; after_run empties the per-run scratch before the
    // context goes, and clearing the pointer makes a repeated call do nothing.
    if (session.graph_ctx == nullptr) return;
    session.after_run();
    ggml_free(session.graph_ctx);
    session.graph_ctx = nullptr;
}

talvo_status run(talvo_session* session, const float* pcm, int n_samples,
                 const talvo_run_params* params) {
    if (session == nullptr || pcm == nullptr || n_samples <= 0) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    talvo_model* base = session->model;
    // The descriptor check makes sure the model belongs to this architecture before the static
    // casts below.
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    auto& model = static_cast<const ParakeetModel&>(*base);
    auto& s = static_cast<ParakeetSession&>(*session);
    if (model.backends.backends.empty()) return TALVO_STATUS_INVALID_ARGUMENT;
    // The result is cleared up front so a new run never shows the previous one, and it is cleared
    // again on failure so no partial result is left.
    reset_result(session);

    talvo_status st = TALVO_STATUS_OK;
    // Dispatch order: multitalker only when params ask for diarize 2 and the model embeds a
    // diarizer (null params never qualify); long-form only when the model has a VAD head and the
    // buffer does not fit one segment; otherwise one offline pass without supervision.
    if (params != nullptr && params->diarize == 2 && model.diarizer != nullptr) {
        st = run_multitalker(s, model, pcm, n_samples, params);
    } else if (model.hparams.has_vad_head &&
               !fits_one_segment(n_samples, make_longform_config(model.hparams))) {
        st = run_longform(s, model, pcm, n_samples, params);
    } else {
        st = run_offline(s, model, pcm, n_samples, params, nullptr);
    }
    if (st != TALVO_STATUS_OK) reset_result(session);
    return st;
}

talvo_status run_offline(ParakeetSession& s, const ParakeetModel& model, const float* pcm,
                         int n_samples, const talvo_run_params* params,
                         const SpeakerSupervision* sup) {
    if (pcm == nullptr || n_samples <= 0) return TALVO_STATUS_INVALID_ARGUMENT;
    // An abort requested before the call returns before any work is done.
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    const bool dumps = dump_enabled();
    if (!model.frontend) {
        log_printf(TALVO_LOG_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const Hparams& hp = model.hparams;

    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, T = 0;
    talvo_status st =
        model.frontend->compute(pcm, static_cast<uint64_t>(n_samples), s.mel, n_mels, T);
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "parakeet run: MelFrontend::compute failed (%s)",
                   talvo_status_string(st));
        return st;
    }
    s.mel_us = ggml_time_us() - t0;

    // Feature masking, mode 0: s.mel is bands by T, one row per band, and mel frame t belongs to
    // encoder frame t/sf. Exact zeros are first replaced with zero_replacement, even in masked
    // frames, so only masked frames end up exactly zero. With sf=8 and target_activity[0]=0.3, mel
    // frames 0 to 7 are zeroed, as are frames past the end of the activity vector.
    if (sup != nullptr && sup->mode == 0) {
        const int32_t sf = hp.subsampling_factor >= 1 ? hp.subsampling_factor : 8;
        const size_t n_act = sup->target_activity.size();
        for (int32_t r = 0; r < n_mels; ++r) {
            float* row = s.mel.data() + static_cast<size_t>(r) * static_cast<size_t>(T);
            for (int32_t t = 0; t < T; ++t) {
                const size_t u = static_cast<size_t>(t / sf);
                if (row[t] == 0.0f) {
                    row[t] = sup->zero_replacement;
                } else if (u >= n_act || sup->target_activity[u] <= sup->activity_threshold) {
                    row[t] = 0.0f;
                }
            }
        }
    }

    // enc_out points into the graph context, so it is cleared before that context is freed.
    s.enc_out = nullptr;
    release_graph_context(s);
    st = replace_graph_context(s.graph_ctx, kDefaultGraphSize,
                               "parakeet run: ggml_init for compute_ctx failed");
    if (st != TALVO_STATUS_OK) return st;

    const int32_t Te = encoder_length(hp, T);
    const bool speaker_mode = sup != nullptr && sup->mode == 1;
    // Kept indices outside [0, Te) are dropped, so kept.size() sizes the graph by the frames that
    // can actually be gathered.
    std::vector<int32_t> kept;
    if (speaker_mode) {
        for (int32_t k : sup->kept_frames) {
            if (k >= 0 && k < Te) kept.push_back(k);
        }
    }

    const EncoderGraph g = build_encoder_graph(
        s.graph_ctx, model.weights, hp, T, flash_kv_type_for(s.kv_type), model.backend_name.c_str(),
        nullptr, 1,
        encoder_options(hp.kestrel_masking, speaker_mode, static_cast<int32_t>(kept.size())));
    // A graph missing its input, output or compute graph is treated as a load error.
    if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (speaker_mode && g.spk_mask_in == nullptr) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet run: speaker supervision requested but model has no spk kernel");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    // This check runs only when the graph has a chunked attention mask.
    if (g.chunk_mask_in != nullptr && hp.att_context_right < 0) {
        // Such a mask would hide every key from every query.
        log_printf(TALVO_LOG_ERROR,
                   "parakeet run: chunked attention needs att_context_right >= 0 (got %d)",
                   hp.att_context_right);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }

    // The scheduler is made once per session and reset before each allocation, so a graph of
    // another size can be allocated on the next run.
    st = ensure_scheduler(s.sched, model.backends.backends, kDefaultGraphSize,
                          "parakeet run: ggml_backend_sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_printf(TALVO_LOG_ERROR, "parakeet run: ggml_backend_sched_alloc_graph failed");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }

    upload_input(g.mel_in, s.mel);
    if (dumps) dump_graph_tensor("enc.mel.in", g.mel_in, "encoder.mel");

    // valid stays -1 (decode every output frame) unless kestrel masking derives the true length
    // from the subsampled lengths, which are at most the padded graph output.
    int32_t valid = -1;
    if (hp.kestrel_masking) {
        const std::array<int32_t, 4> L = subsampled_lengths(hp, n_samples, T);
        std::vector<int32_t> v;
        fill_length_masks(g, {L}, {T}, static_cast<int32_t>(g.out->ne[1]), v);
        valid = v.front();
    }

    // Masks are uploaded whenever supervision is given and the graph has a speaker mask input, in
    // either mode; target and background differ only in the last argument, 1.0 versus 0.0. The
    // keep indices are set only if that tensor was allocated and there is something to keep.
    if (sup != nullptr && g.spk_mask_in != nullptr) {
        const int64_t Tp = g.pre_encode_out != nullptr ? g.pre_encode_out->ne[1] : 0;
        upload_speaker_mask(Tp, kept, g.spk_mask_in, sup->target_activity, 1.0f);
        upload_speaker_mask(Tp, kept, g.bg_mask_in, sup->background_activity, 0.0f);
        if (g.keep_in != nullptr && g.keep_in->buffer != nullptr && !kept.empty()) {
            ggml_backend_tensor_set(g.keep_in, kept.data(), 0, kept.size() * sizeof(int32_t));
        }
    }

    // Without params the language is null, which is accepted only by graphs without a prompt
    // input.
    st = fill_prompt(hp, g, params != nullptr ? params->language : nullptr, 1, "parakeet run");
    if (st != TALVO_STATUS_OK) return st;

    fill_attention_inputs(hp, g, s.pos_table, s.inv_freq);
    if (dumps) {
        dump_graph_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
        dump_graph_tensor("enc.attn.chunked_mask", g.chunk_mask_in, "encoder.attn.chunked_mask");
    }

    set_backend_threads(s.sched, s.n_threads);
    t0 = ggml_time_us();
    // The compute uses the thread count set on the line above.
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "parakeet run: ggml_backend_sched_graph_compute failed (%d)",
                   static_cast<int>(cs));
        return TALVO_STATUS_BACKEND_ERROR;
    }
    s.encode_us = ggml_time_us() - t0;
    // decode_us stays zero until a decode succeeds.
    s.decode_us = 0;

    if (dumps) dump_encoder(hp, g);

    s.enc_out = g.out;
    const int64_t D = g.out->ne[0], frames = g.out->ne[1];
    // An empty output is reported as a model problem rather than decoded.
    if (D < 1 || frames < 1) {
        log_printf(TALVO_LOG_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]",
                   static_cast<int>(D), static_cast<int>(frames));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The output is copied to the host; s.enc_out still points at the device tensor for later use
    // in this run.
    s.enc_host.resize(static_cast<size_t>(D * frames));
    ggml_backend_tensor_get(g.out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));

    // The host copy is frames by D, frames contiguous, so decoding only the first n_frames rows
    // leaves out the padding past the valid length.
    const int n_frames = valid >= 0 ? valid : static_cast<int>(frames);
    if (dumps && hp.kestrel_masking) {
        const int64_t shape[2] = {n_frames, D};
        dump_host_f32("enc.final", s.enc_host.data(), n_frames * D, shape, 2, "encoder.final");
    }
    return decode_encoder_output(s, model, params, s.enc_host.data(), n_frames, static_cast<int>(D),
                                 -1, hp.has_prompt ? "dec.enc_out_prompted" : nullptr);
}

talvo_status decode_encoder_output(ParakeetSession& s, const ParakeetModel& model,
                                   const talvo_run_params* params, const float* enc, int frames,
                                   int width, int item, const char* dump_tag) {
    if (dump_active()) {
        // The dump name gains the batch item, so item 2 gives "dec.enc_out.b2"; nothing is written
        // for an empty or null buffer.
        std::string name = dump_tag != nullptr ? dump_tag : "dec.enc_out";
        if (item >= 0) name += ".b" + std::to_string(item);
        const int64_t shape[2] = {frames, width};
        if (enc != nullptr && frames >= 1 && width >= 1) {
            dump_host_f32(name.c_str(), enc, static_cast<int64_t>(frames) * width, shape, 2,
                          dump_tag != nullptr ? "decoder.enc_out_prompted" : "decoder.enc_out");
        }
    }
    // decode_tokens appends, so the previous run's tokens are cleared first; decode_us is updated
    // only when the decode succeeds.
    s.decoded.clear();
    const int64_t t0 = ggml_time_us();
    const talvo_status st =
        decode_tokens(model, s.n_threads, enc, frames, width, &s.decoder_graphs, s.decoded);
    if (st != TALVO_STATUS_OK) return st;
    s.decode_us = ggml_time_us() - t0;
    return assemble_result(s, model, params);
}

talvo_status decode_tokens(const ParakeetModel& model, int n_threads, const float* enc, int frames,
                           int width, DecoderGraphs* graphs, std::vector<DecodedToken>& out) {
    // The transducer heads (TDT, RNNT) get the session's reusable decoder graphs; CTC needs none.
    // An unknown head kind is an invalid argument.
    switch (model.decoder.head_kind) {
        case HEAD_TDT:
            return decode_tdt(model.decoder, enc, frames, width, n_threads, out, graphs);
        case HEAD_RNNT:
            return decode_rnnt(model.decoder, enc, frames, width, n_threads, out, graphs);
        case HEAD_CTC:
            return decode_ctc(model.decoder, enc, frames, width, n_threads, out);
        default:
            return TALVO_STATUS_INVALID_ARGUMENT;
    }
}

}  // namespace talvo::parakeet
