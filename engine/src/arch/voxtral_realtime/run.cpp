// voxtral_realtime offline run: the recording padded with silence as a live
// stream would see it, one encoder pass, the delayed prompt, and greedy
// decoding one token per audio token, either step by step or verifying
// candidates looked up in the tokens already produced.
#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "audio/sample_time.h"
#include "dump.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"
#include "text/prompt.h"

namespace talvo::voxtral_realtime {
namespace {

talvo_status encode(Session& s, const Model& m, int32_t n_frames, bool dumps) {
    const Hparams& hp = m.hparams;
    talvo_status st = replace_graph_context(s.graph_ctx, kEncoderGraphSize, kContextMessage);
    if (st != TALVO_STATUS_OK) return st;
    const EncoderGraph g =
        build_encoder_graph(s.graph_ctx, m.weights, hp, n_frames, s.encoder_flash);
    if (g.graph == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    st = allocate_graph(s, g.graph,
                        "voxtral_realtime run: encoder graph allocation failed — out of "
                        "memory.");
    if (st != TALVO_STATUS_OK) return st;
    const size_t M = static_cast<size_t>(hp.num_mel_bins), F = static_cast<size_t>(n_frames);
    std::vector<float> frames(M * F);
    for (size_t f = 0; f < F; ++f) {
        for (size_t b = 0; b < M; ++b) frames[f * M + b] = s.mel[b * F + f];
    }
    upload_input(g.mel_in, frames.data(), frames.size() * sizeof(float));
    const int32_t T = g.T_enc;
    std::vector<int32_t> positions(static_cast<size_t>(T));
    std::iota(positions.begin(), positions.end(), 0);
    upload_input(g.positions, positions.data(), positions.size() * sizeof(int32_t));
    const std::vector<ggml_fp16_t> mask = causal_mask(T, hp.enc_sliding_window);
    upload_input(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    set_backend_threads(s.sched, s.n_threads);
    st = compute_graph(s, g.graph, "voxtral_realtime run: encoder compute failed");
    if (st != TALVO_STATUS_OK) return st;
    if (dumps) {
        for (size_t il = 0; il < g.layers.size(); ++il) {
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%zu.out", il);
            dump_tensor(name, g.layers[il], "enc.block");
        }
        dump_tensor("enc.embedder.out", g.embedder_out, "enc");
        dump_tensor("enc.out", g.enc_out, "enc");
        dump_tensor("proj.out", g.proj_out, "proj");
    }
    s.audio_embd.resize(static_cast<size_t>(g.n_audio) * static_cast<size_t>(hp.dec_hidden));
    ggml_backend_tensor_get(g.proj_out, s.audio_embd.data(), 0,
                            s.audio_embd.size() * sizeof(float));
    return TALVO_STATUS_OK;
}

// Teacher-forced pass over the committed tokens for the debug dumps.
talvo_status dump_pass(Session& s, const Model& m, const std::vector<int32_t>& prompt,
                       const std::vector<int32_t>& out, int32_t n_audio) {
    const Hparams& hp = m.hparams;
    // ids is the prompt followed by every committed token, padded with kDumpFiller (or cut) to
    // exactly n_audio so each audio row is paired with a token. The cache is cleared because this
    // pass runs after decoding has filled it and writes from row 0.
    std::vector<int32_t> ids = prompt;
    ids.insert(ids.end(), out.begin(), out.end());
    ids.resize(static_cast<size_t>(n_audio), kDumpFiller);
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_filled = s.kv.n_pos = 0;
    talvo_status st = replace_graph_context(s.graph_ctx, kPrefillGraphSize, kContextMessage);
    if (st != TALVO_STATUS_OK) return st;
    // Unlike the prefill in run_offline, the graph is built over all n_audio rows with its last
    // argument true, and its per-row logits are read through logits_all together with the
    // intermediate block outputs dumped below.
    const PrefillGraph g = build_prefill_graph(s.graph_ctx, m.weights, hp, s.kv, s.ada_scale,
                                               n_audio, s.decoder_flash, true);
    if (g.graph == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    st = allocate_graph(
        s, g.graph, "voxtral_realtime run: tail-forward graph allocation failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    std::vector<int32_t> positions(static_cast<size_t>(n_audio));
    std::iota(positions.begin(), positions.end(), 0);
    // The window equals the length, so this is a plain causal mask in which row i sees columns
    // 0..i.
    const std::vector<ggml_fp16_t> mask = causal_mask(n_audio, n_audio);
    upload_input(g.ids, ids.data(), ids.size() * sizeof(int32_t));
    upload_input(g.audio, s.audio_embd.data(),
                 static_cast<size_t>(n_audio) * hp.dec_hidden * sizeof(float));
    upload_input(g.positions, positions.data(), positions.size() * sizeof(int32_t));
    upload_input(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    set_backend_threads(s.sched, s.n_threads);
    st = compute_graph(s, g.graph, "voxtral_realtime run: teacher-forced dump compute failed");
    if (st != TALVO_STATUS_OK) return st;
    dump_tensor("dec.token_emb", g.token_emb, "dec");
    dump_tensor("dec.audio_injected", g.injected, "dec");
    dump_tensor("dec.block.0.out", g.block0, "dec");
    if (g.block_mid != nullptr) dump_tensor(ggml_get_name(g.block_mid), g.block_mid, "dec");
    if (g.block_last != nullptr) dump_tensor(ggml_get_name(g.block_last), g.block_last, "dec");
    dump_tensor("dec.out_before_head", g.before_head, "dec");
    const int64_t V = hp.vocab_size;
    std::vector<float> logits(static_cast<size_t>(V) * n_audio);
    ggml_backend_tensor_get(g.logits_all, logits.data(), 0, logits.size() * sizeof(float));
    // Row P-1 is the last prompt position, whose logits picked out[0]. Row P+7 was fed out[7], so
    // its logits choose out[8], and it exists only when P+7 < n_audio.
    const int32_t P = static_cast<int32_t>(prompt.size());
    const int64_t shape[1] = {V};
    dump_host_f32("dec.logits_raw", logits.data() + static_cast<size_t>(P - 1) * V, V, shape, 1,
                  "dec");
    if (P + 7 < n_audio) {
        dump_host_f32("dec.logits_raw.gen8", logits.data() + static_cast<size_t>(P + 7) * V, V,
                      shape, 1, "dec");
    }
    return TALVO_STATUS_OK;
}

// Shared state for the two decoding loops. history and out refer to run_offline's vectors, so the
// tokens the loops append are what run_offline turns into text. P is the prompt length, and
// n_audio is the number of audio embedding rows, which bounds the positions a loop may use.
struct Decode {
    Session& s;
    const Model& m;
    int32_t P;
    int32_t n_audio;
    std::vector<int32_t>& history;
    std::vector<int32_t>& out;
};

// Greedy decoding with one decoder pass per audio row. Step i feeds the last committed token at
// position i together with audio row i, writes KV row i and reads back the argmax. The mask vector
// lives across iterations and is handed to open_step_mask with the step index each time. Decoding
// stops on end-of-text, which is never appended, or after row n_audio-1. With P=5 and n_audio=8
// the steps run at i=5,6,7, giving at most three tokens beyond the prefill's one.
talvo_status plain_loop(Decode& d) {
    Session& s = d.s;
    const Hparams& hp = d.m.hparams;
    const StepGraph g = build_step_graph(s.graph_ctx, d.m.weights, hp, s.kv, s.ada_scale, d.n_audio,
                                         s.decoder_flash);
    if (g.graph == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    talvo_status st = allocate_graph(
        s, g.graph, "voxtral_realtime run: step graph allocation failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(d.n_audio), minus_inf());
    const size_t H = static_cast<size_t>(hp.dec_hidden);
    const StepThreads one_thread(s.sched, s.n_threads);
    // At i=P the input is the token the prefill chose, so its position and audio row follow the
    // prompt directly.
    int32_t last = d.out.back();
    for (int32_t i = d.P;; ++i) {
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        causal_lm::open_step_mask(mask, i, d.P);
        const int64_t row = i;
        upload_input(g.ids, &last, sizeof last);
        upload_input(g.audio, s.audio_embd.data() + static_cast<size_t>(i) * H, H * sizeof(float));
        upload_input(g.positions, &i, sizeof i);
        upload_input(g.rows, &row, sizeof row);
        upload_input(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
        st = compute_graph(s, g.graph, "voxtral_realtime run: step compute failed");
        if (st != TALVO_STATUS_OK) return st;
        ++s.decoder_passes;
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        s.kv.n_filled = s.kv.n_pos = i + 2;
        if (next == hp.eos_id) break;
        d.out.push_back(next);
        d.history.push_back(next);
        last = next;
        if (i + 1 >= d.n_audio) break;
    }
    return TALVO_STATUS_OK;
}

talvo_status speculative_loop(Decode& d, int32_t k) {
    Session& s = d.s;
    const Hparams& hp = d.m.hparams;
    const size_t H = static_cast<size_t>(hp.dec_hidden);
    const int32_t n_audio = d.n_audio;
    // k zero rows are appended so a pass near the end can upload T rows starting at cur without
    // reading past the buffer; the resize at the end removes them again.
    s.audio_embd.resize(static_cast<size_t>(n_audio + k) * H, 0.0f);
    // T slots: the last committed token plus k candidates.
    const int32_t T = k + 1;
    const StepGraph g = build_verify_graph(s.graph_ctx, d.m.weights, hp, s.kv, s.ada_scale, T,
                                           n_audio, s.decoder_flash);
    if (g.graph == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    talvo_status st = allocate_graph(
        s, g.graph, "voxtral_realtime run: verify graph allocation failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    std::unordered_map<int32_t, int32_t> last_pos;
    // last_pos maps a token to the latest history index recorded for it. It is seeded from the
    // prompt only; committed tokens and each pass's slot-0 token are recorded as decoding goes.
    for (int32_t i = 0; i < d.P; ++i) last_pos[d.history[static_cast<size_t>(i)]] = i;
    std::vector<int32_t> ids(static_cast<size_t>(T)), positions(static_cast<size_t>(T));
    std::vector<int64_t> rows(static_cast<size_t>(T));
    std::vector<int32_t> pred(static_cast<size_t>(T));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_audio) * T);
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const StepThreads one_thread(s.sched, s.n_threads);
    int32_t cur = static_cast<int32_t>(d.history.size()) - 1;
    int32_t last = d.history.back();
    while (last != hp.eos_id && cur < n_audio) {
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        const auto found = last_pos.find(last);
        const int32_t p = found == last_pos.end() ? -1 : found->second;
        const std::vector<int32_t> cand = speculative_candidates(d.history, p, k);
        // Slot j uses position and KV row cur+j, and its mask row opens columns 0..min(cur+j,
        // n_audio-1). With cur=10, k=3 and n_audio=12 the slots use rows 10..13 and open columns
        // up to 10, 11, 11 and 11.
        for (int32_t j = 0; j < T; ++j) {
            const size_t u = static_cast<size_t>(j);
            ids[u] = j == 0 ? last : cand[u - 1];
            positions[u] = cur + j;
            rows[u] = cur + j;
            const int32_t open = std::min(cur + j, n_audio - 1);
            ggml_fp16_t* r = mask.data() + u * static_cast<size_t>(n_audio);
            for (int32_t c = 0; c < n_audio; ++c) r[c] = c <= open ? zero : minus_inf();
        }
        upload_input(g.ids, ids.data(), ids.size() * sizeof(int32_t));
        // Uploads audio rows cur..cur+k. Because k zero rows were appended and cur < n_audio, this
        // stays inside the buffer.
        upload_input(g.audio, s.audio_embd.data() + static_cast<size_t>(cur) * H,
                     static_cast<size_t>(T) * H * sizeof(float));
        upload_input(g.positions, positions.data(), positions.size() * sizeof(int32_t));
        upload_input(g.rows, rows.data(), rows.size() * sizeof(int64_t));
        upload_input(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
        st = compute_graph(s, g.graph, "voxtral_realtime run: verify compute failed");
        if (st != TALVO_STATUS_OK) return st;
        ++s.decoder_passes;
        ggml_backend_tensor_get(g.argmax, pred.data(), 0, pred.size() * sizeof(int32_t));
        int32_t accepted = 0;
        // Candidate j is accepted while the model, fed slots 0..j, predicted exactly it and one
        // more position still fits before n_audio. With cand=[a,b,c] and pred=[a,b,x,y],
        // accepted=2 and pred[0..2]=a,b,x are committed: the two confirmed guesses plus the
        // model's own next token.
        while (accepted < k &&
               pred[static_cast<size_t>(accepted)] == cand[static_cast<size_t>(accepted)] &&
               cur + accepted + 2 <= n_audio) {
            ++accepted;
        }
        int32_t committed = 0;
        bool eos_stop = false, position_stop = false;
        // Commits pred[0..accepted] in order. End-of-text stops the commit and is not appended.
        for (int32_t i = 0; i <= accepted; ++i) {
            const int32_t token = pred[static_cast<size_t>(i)];
            if (cur + i + 1 > n_audio) {
                position_stop = true;
                break;
            }
            if (token == hp.eos_id) {
                eos_stop = true;
                break;
            }
            last_pos[token] = static_cast<int32_t>(d.history.size());
            d.history.push_back(token);
            d.out.push_back(token);
            ++committed;
        }
        last_pos[last] = cur;
        // No committed token means the pass's first prediction ended decoding, so the loop exits.
        if (committed == 0) {
            if (position_stop) {
                log_printf(TALVO_LOG_INFO,
                           "voxtral_realtime spec: no commit at cur_pos=%d (n_audio=%d, "
                           "predicted[0]=%d) — breaking",
                           cur, n_audio, pred[0]);
            }
            break;
        }
        // The next pass starts at the newest token's index. Rows written for rejected candidates
        // lie at or after this cur, and the next pass rewrites rows cur..cur+k. In the example
        // above, cur advances by 3, and row cur, which held the rejected c, is rewritten with x in
        // slot 0.
        cur = static_cast<int32_t>(d.history.size()) - 1;
        last = d.history.back();
        // The KV counters follow history, whose length is now cur+1.
        s.kv.n_filled = s.kv.n_pos = static_cast<int32_t>(d.history.size());
        if (eos_stop) break;
    }
    s.audio_embd.resize(static_cast<size_t>(n_audio) * H);
    return TALVO_STATUS_OK;
}

}  // namespace

ggml_fp16_t minus_inf() { return ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()); }

// Square T x T mask in which row i opens columns max(0, i-window+1)..i and hides the rest with
// minus infinity. With T=4 and window=2, row 3 opens columns 2 and 3. A window of at least T gives
// a full causal mask.
std::vector<ggml_fp16_t> causal_mask(int32_t T, int32_t window) {
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T, minus_inf());
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    for (int32_t i = 0; i < T; ++i) {
        for (int32_t j = std::max(0, i - window + 1); j <= i; ++j) {
            mask[static_cast<size_t>(i) * T + j] = zero;
        }
    }
    return mask;
}

// Any scheduler compute failure becomes TALVO_STATUS_BACKEND_ERROR after the caller's message is
// logged.
talvo_status compute_graph(Session& s, ggml_cgraph* gf, const char* message) {
    if (ggml_backend_sched_graph_compute(s.sched, gf) != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "%s", message);
        return TALVO_STATUS_BACKEND_ERROR;
    }
    return TALVO_STATUS_OK;
}

// The scheduler is reset before allocating for a new graph, and an allocation failure is reported
// as out of memory.
talvo_status allocate_graph(Session& s, ggml_cgraph* gf, const char* message) {
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, gf)) {
        log_printf(TALVO_LOG_ERROR, "%s", message);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    return TALVO_STATUS_OK;
}

// Number of candidates k for the verify loop, where 0 selects the plain loop. Without params, or
// with struct_size under 68, family_option is not read and the result is 1. A negative option also
// gives 1, and a positive one is capped at kMaxCandidates.
int32_t candidate_count(const talvo_run_params* params) {
    if (params == nullptr || params->struct_size < 68) return 1;
    const int32_t v = params->family_option;
    if (v == 0) return 0;
    if (v < 0) return 1;
    return std::min(v, kMaxCandidates);
}

// Returns exactly max(k,0) guesses: history[p+1..p+k] where those indices exist, and
// kCandidateFiller elsewhere, or everywhere when p is negative. With a history of 10 tokens, p=7
// and k=3 the result is history[8], history[9], filler.
std::vector<int32_t> speculative_candidates(const std::vector<int32_t>& history, int32_t p,
                                            int32_t k) {
    std::vector<int32_t> cand(static_cast<size_t>(std::max(k, 0)), kCandidateFiller);
    if (p < 0) return cand;
    for (int32_t j = 0; j < k; ++j) {
        const int64_t at = int64_t{p} + 1 + j;
        if (at < static_cast<int64_t>(history.size())) {
            cand[static_cast<size_t>(j)] = history[static_cast<size_t>(at)];
        }
    }
    return cand;
}

// The stages run in order: padding and mel, encoder, ada scale for the delay, prefill over the
// prompt, greedy decoding, optional dumps, then text. Each stage replaces the graph context before
// building its own graph, so no graph from an earlier stage stays usable.
talvo_status run_offline(Session& s, const Model& m, const float* samples, int64_t n, int32_t delay,
                         bool dumps, int32_t k, std::string& text) {
    if (m.frontend == nullptr) {
        log_printf(TALVO_LOG_ERROR, "voxtral_realtime run: model has no MelFrontend");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const Hparams& hp = m.hparams;
    const int64_t t0 = ggml_time_us();
    // per_tok is the number of samples per audio token, and n_tok rounds the clip up to whole
    // tokens. With, say, per_tok=1280 and n=3000, n_tok=3. The buffer holds left_pad_tokens of
    // silence, then the clip at offset left, then zeros covering the rounding plus delay +
    // kRightPadTokens tokens.
    const int64_t per_tok = int64_t{hp.audio_length_per_tok} * hp.hop_length;
    const int64_t n_tok = (n + per_tok - 1) / per_tok;
    const int64_t left = int64_t{m.prompt.left_pad_tokens} * per_tok;
    std::vector<float> padded(
        static_cast<size_t>(per_tok * (n_tok + m.prompt.left_pad_tokens + delay + kRightPadTokens)),
        0.0f);
    std::memcpy(padded.data() + left, samples, static_cast<size_t>(n) * sizeof(float));
    int32_t n_mels = 0, n_frames = 0;
    talvo_status st =
        m.frontend->compute(padded.data(), padded.size(), s.mel, n_mels, n_frames, s.n_threads, 0);
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "voxtral_realtime run: mel compute failed (%s)",
                   talvo_status_string(st));
        return st;
    }
    if (n_mels != hp.num_mel_bins) {
        log_printf(TALVO_LOG_ERROR, "voxtral_realtime run: mel bins %d != %d", n_mels,
                   hp.num_mel_bins);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    s.mel_us = ggml_time_us() - t0;
    if (dumps) {
        const int64_t shape[2] = {n_mels, n_frames};
        dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                      "frontend.mel");
    }
    st = ensure_scheduler(s.sched, m.backends.backends, kPrefillGraphSize,
                          "voxtral_realtime run: ggml_backend_sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    const int64_t t_enc = ggml_time_us();
    st = encode(s, m, n_frames, dumps);
    if (st != TALVO_STATUS_OK) return st;
    s.encode_us = ggml_time_us() - t_enc;
    st = compute_ada_scale(s, m, delay);
    if (st != TALVO_STATUS_OK) return st;

    const size_t H = static_cast<size_t>(hp.dec_hidden);
    const int32_t n_audio = static_cast<int32_t>(s.audio_embd.size() / H);
    // The prompt is BOS followed by left_pad_tokens + delay pad tokens. P must leave at least one
    // audio row after it for the first decoding step.
    std::vector<int32_t> prompt(1, m.prompt.bos);
    prompt.insert(prompt.end(), static_cast<size_t>(m.prompt.left_pad_tokens + delay),
                  m.prompt.pad);
    const int32_t P = static_cast<int32_t>(prompt.size());
    if (P >= n_audio) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", P, n_audio);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    if (n_audio >= hp.dec_max_positions) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral_realtime run: clip needs %d positions > model max %d "
                   "(dec_max_position, ~2.9 h). See talvo_capabilities.max_audio_ms.",
                   n_audio + 1, hp.dec_max_positions);
        return TALVO_STATUS_AUDIO_TOO_LONG;
    }
    // A verify pass writes rows up to cur_pos + k: the cache holds them all.
    const int64_t need = int64_t{n_audio} + k;
    // The cache is reused when it already has more than need rows. Otherwise its size doubles from
    // kInitialKv until it exceeds need; if kInitialKv were 512, need=700 would give 1024.
    if (s.kv.k == nullptr || s.kv.n_ctx <= need) {
        int64_t cap = kInitialKv;
        while (cap <= need) cap *= 2;
        causal_lm::kv_free(s.kv);
        if (!init_decoder_kv(s.kv, m, s, static_cast<int32_t>(cap))) {
            log_printf(TALVO_LOG_ERROR,
                       "voxtral_realtime run: KV cache allocation failed — out of memory.");
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
    }
    const int64_t t_dec = ggml_time_us();
    // The cache may still hold a previous run's rows, and the prefill writes from row 0.
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_filled = s.kv.n_pos = 0;

    st = replace_graph_context(s.graph_ctx, kPrefillGraphSize, kContextMessage);
    if (st != TALVO_STATUS_OK) return st;
    const PrefillGraph pg = build_prefill_graph(s.graph_ctx, m.weights, hp, s.kv, s.ada_scale, P,
                                                s.decoder_flash, false);
    if (pg.graph == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    st = allocate_graph(s, pg.graph,
                        "voxtral_realtime run: prefill graph allocation failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    std::vector<int32_t> positions(static_cast<size_t>(P));
    std::iota(positions.begin(), positions.end(), 0);
    const std::vector<ggml_fp16_t> mask = causal_mask(P, P);
    upload_input(pg.ids, prompt.data(), prompt.size() * sizeof(int32_t));
    // Prompt row i is paired with audio row i, so the prefill consumes the first P audio rows.
    upload_input(pg.audio, s.audio_embd.data(), static_cast<size_t>(P) * H * sizeof(float));
    upload_input(pg.positions, positions.data(), positions.size() * sizeof(int32_t));
    upload_input(pg.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    set_backend_threads(s.sched, s.n_threads);
    st = compute_graph(s, pg.graph, "voxtral_realtime run: prefill compute failed");
    if (st != TALVO_STATUS_OK) return st;
    s.kv.n_filled = s.kv.n_pos = P;
    std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    // out starts with the token chosen from the prefill's last-row logits. history is the prompt
    // plus out, and it is what the loops index and extend.
    std::vector<int32_t> out(1, argmax_first(logits.data(), hp.vocab_size));
    std::vector<int32_t> history = prompt;
    history.push_back(out[0]);

    s.decoder_passes = 0;
    // If the first token is end-of-text, decoding is skipped and that token stays in out.
    if (out[0] != hp.eos_id) {
        st = replace_graph_context(s.graph_ctx, kStepGraphSize, kContextMessage);
        if (st != TALVO_STATUS_OK) return st;
        Decode d{s, m, P, n_audio, history, out};
        st = k == 0 ? plain_loop(d) : speculative_loop(d, k);
        if (st != TALVO_STATUS_OK) return st;
    }
    s.decode_us = ggml_time_us() - t_dec;
    if (dumps) {
        st = dump_pass(s, m, prompt, out, n_audio);
        if (st != TALVO_STATUS_OK) return st;
    }
    // Control tokens are dropped from text but kept in raw_text.
    std::vector<int32_t> visible;
    for (int32_t id : out) {
        if (!m.tok.is_control(id)) visible.push_back(id);
    }
    text = trim_whitespace(m.tok.decode(visible.data(), static_cast<int32_t>(visible.size())));
    s.raw_text = m.tok.decode(out.data(), static_cast<int32_t>(out.size()));
    return TALVO_STATUS_OK;
}

// Entry point for an offline run. It rejects sessions whose model belongs to another architecture
// or has no backend, then runs the offline path with the fixed kOfflineDelay and with k taken from
// params.
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
        session->model->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const Model& m = *static_cast<const Model*>(session->model);
    Session& s = *static_cast<Session*>(session);
    if (m.backends.backends.empty()) return TALVO_STATUS_INVALID_ARGUMENT;
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    dump_enabled();
    const bool dumps = dump_active();
    const int32_t k = candidate_count(params);
    std::string text;
    // raw_text is restored on failure, so a failed run leaves the previous run's raw text in
    // place.
    const std::string raw_before = s.raw_text;
    const talvo_status st = run_offline(s, m, samples, n_samples, kOfflineDelay, dumps, k, text);
    if (st != TALVO_STATUS_OK) {
        s.raw_text = raw_before;
        return st;
    }
    const std::string raw = s.raw_text;
    // Stores the text as one segment spanning the clip's n_samples at the model's sample rate.
    causal_lm::store_single_segment(&s, text, raw, n_samples, m.hparams.sample_rate);
    return TALVO_STATUS_OK;
}

}  // namespace talvo::voxtral_realtime
