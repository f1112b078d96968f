// qwen3_asr recognition run: spectrogram, encoder, ChatML prompt with the
// audio embeddings, one prefill, greedy steps, and the "<asr_text>" split.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "dump.h"
#include "env.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"
#include "text/prompt.h"

namespace talvo::qwen3_asr {

// Turns audio samples into a transcript in a fixed order of stages. The mel frontend fills s.mel,
// and encode_mel runs the encoder graph and copies its audio embeddings into s.audio_embd.
// build_prompt then places one placeholder token per embedding inside a ChatML prompt, and a
// prefill graph swaps those placeholders for the embeddings and gives the first greedy token.
// causal_lm::greedy_decode continues on a step graph that reuses the KV cache filled by prefill.
// split_transcript cuts the decoded text at the marker. The LANGUAGES table serves both ways: it
// renders a hint from a code and maps a detected name back to its code.
const Language LANGUAGES[30] = {
    {"zh", "Chinese"},    {"en", "English"},    {"yue", "Cantonese"}, {"ar", "Arabic"},
    {"de", "German"},     {"fr", "French"},     {"es", "Spanish"},    {"pt", "Portuguese"},
    {"id", "Indonesian"}, {"it", "Italian"},    {"ko", "Korean"},     {"ru", "Russian"},
    {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},   {"tr", "Turkish"},
    {"hi", "Hindi"},      {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},     {"fi", "Finnish"},    {"pl", "Polish"},     {"cs", "Czech"},
    {"fil", "Filipino"},  {"fa", "Persian"},    {"el", "Greek"},      {"ro", "Romanian"},
    {"hu", "Hungarian"},  {"mk", "Macedonian"},
};

namespace {

// Special token that ends the language prefix. language_hint appends its id to the hint, and
// split_transcript searches for its text in the output.
constexpr const char* kMarker = "<asr_text>";

// Microseconds to milliseconds, used only by the perf breakdown.
double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// Logs `what` and maps every non-success ggml status to TALVO_STATUS_BACKEND_ERROR, so callers see
// one error kind for any compute failure.
talvo_status compute(ggml_backend_sched_t sched, ggml_cgraph* gf, const char* what) {
    const ggml_status cs = ggml_backend_sched_graph_compute(sched, gf);
    if (cs == GGML_STATUS_SUCCESS) return TALVO_STATUS_OK;
    log_printf(TALVO_LOG_ERROR, "qwen3_asr run: %s graph compute failed (%d)", what,
               static_cast<int>(cs));
    return TALVO_STATUS_BACKEND_ERROR;
}

// Null taps are skipped, so a graph may leave some of its dump tensors unbuilt.
void dump_taps(std::initializer_list<ggml_tensor*> taps) {
    for (ggml_tensor* t : taps) {
        if (t != nullptr) dump_graph_tensor(ggml_get_name(t), t);
    }
}

}  // namespace

// Builds the assistant-turn hint "language <Name>" followed by the marker id, so generation starts
// right after the marker. Example: "de" encodes "language German" and then appends the marker. A
// null or empty code is INVALID_ARGUMENT, and a code missing from LANGUAGES is
// UNSUPPORTED_LANGUAGE. out is cleared first and stays empty on any failure.
talvo_status language_hint(const Tokenizer& tok, const char* code, std::vector<int32_t>& out) {
    out.clear();
    if (code == nullptr || code[0] == '\0') return TALVO_STATUS_INVALID_ARGUMENT;
    const Language* row = nullptr;
    // Exact, case-sensitive match against the 30 codes. The first match wins.
    for (const Language& l : LANGUAGES) {
        if (std::strcmp(l.code, code) == 0) {
            row = &l;
            break;
        }
    }
    if (row == nullptr) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"",
                   code);
        return TALVO_STATUS_UNSUPPORTED_LANGUAGE;
    }
    // Checked before the marker lookup because the name must be encoded from text, which needs the
    // tokenizer's encoder.
    if (!tok.can_encode()) {
        log_printf(TALVO_LOG_ERROR,
                   "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render "
                   "language hint");
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t marker = tok.token_to_id(kMarker);
    if (marker < 0) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const talvo_status st = tok.encode(std::string("language ") + row->name, out);
    if (st != TALVO_STATUS_OK) {
        out.clear();
        return st;
    }
    // The marker is pushed as its single special id rather than being encoded as text, which could
    // split it into ordinary pieces.
    out.push_back(marker);
    return TALVO_STATUS_OK;
}

// Tokens for the system turn: vocabulary terms first, then the free prompt, limited to budget by
// tokenize_prompt. Null params give an empty, successful result. A negative budget (run passes -1
// when nothing fits) is clamped to 0.
talvo_status context_tokens(const Tokenizer& tok, const talvo_run_params* params, int32_t budget,
                            std::vector<int32_t>& out) {
    out.clear();
    if (params == nullptr) return TALVO_STATUS_OK;
    const std::vector<std::string> terms = vocabulary_terms(params);
    std::string prompt = params->prompt != nullptr ? params->prompt : "";
    // When both parts are present, a leading space keeps the prompt from running into the last
    // vocabulary term.
    if (!terms.empty() && !prompt.empty()) prompt = " " + prompt;
    PromptTokens pt;
    const talvo_status st = tokenize_prompt(tok, terms, VocabularyTemplate{"", " ", ""}, prompt,
                                            std::max(budget, 0), kRunTag, pt);
    if (st != TALVO_STATUS_OK) return st;
    out = pt.vocabulary_ids;
    out.insert(out.end(), pt.prompt_ids.begin(), pt.prompt_ids.end());
    return TALVO_STATUS_OK;
}

// Lays out <im_start>system\n, the context, <im_end>\n<im_start>user\n, audio_start, n_audio audio
// placeholders, audio_end, <im_end>\n<im_start>assistant\n and the optional hint. audio_positions
// gets the index of each placeholder. With an empty context: three ids, then five ids, then
// audio_start at index 8, so the first placeholder is at index 9.
void build_prompt(const Hparams& hp, const ChatIds& c, int32_t n_audio,
                  const std::vector<int32_t>& context, const std::vector<int32_t>* hint,
                  std::vector<int32_t>& prompt, std::vector<int64_t>& audio_positions) {
    prompt.clear();
    audio_positions.clear();
    prompt.insert(prompt.end(), {c.im_start, c.system, c.newline});
    prompt.insert(prompt.end(), context.begin(), context.end());
    prompt.insert(prompt.end(), {c.im_end, c.newline, c.im_start, c.user, c.newline});
    prompt.push_back(hp.audio_start_token_id);
    for (int32_t i = 0; i < n_audio; ++i) {
        // Recorded before the push, so the value equals the placeholder's index. The placeholders
        // are contiguous, which is why run uses only the first one.
        audio_positions.push_back(static_cast<int64_t>(prompt.size()));
        prompt.push_back(hp.audio_token_id);
    }
    prompt.push_back(hp.audio_end_token_id);
    prompt.insert(prompt.end(), {c.im_end, c.newline, c.im_start, c.assistant, c.newline});
    if (hint != nullptr) prompt.insert(prompt.end(), hint->begin(), hint->end());
}

// Returns the text after the first marker, or all of raw as text with no language when there is no
// marker. Without a hint, it maps the name between "language " and the marker back to a code.
// Example: "language English<asr_text>Hello" gives text "Hello" and language "en". With a hint,
// only the text is taken.
SplitText split_transcript(const std::string& raw, bool hint_given) {
    SplitText r;
    const size_t marker = raw.find(kMarker);
    if (marker == std::string::npos) {
        r.text = raw;
        return r;
    }
    r.text = raw.substr(marker + std::strlen(kMarker));
    if (hint_given) return r;
    const size_t lang = raw.find("language ");
    // A "language " that appears after the marker is part of the transcript, not a prefix.
    if (lang == std::string::npos || lang >= marker) return r;
    const size_t begin = lang + std::strlen("language ");
    std::string name = begin <= marker ? raw.substr(begin, marker - begin) : std::string();
    // Only trailing spaces, tabs and newlines are trimmed. The name must then equal a table name
    // exactly, otherwise language stays empty.
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) {
        name.pop_back();
    }
    for (const Language& l : LANGUAGES) {
        if (name == l.name) {
            r.language = l.code;
            break;
        }
    }
    return r;
}

// Runs the encoder on s.mel. It plans chunks, resets the graph context, makes sure the scheduler
// exists, allocates the graph, uploads the packed mel, the positional table and the mask,
// computes, and copies the output to s.audio_embd. n_audio is set to 0 first, so it stays 0 on any
// failure. The times record stage start points for the perf log.
talvo_status encode_mel(QwenAsrSession& s, const QwenAsrModel& m, int32_t n_mels, int32_t n_frames,
                        bool dumps, int32_t& n_audio, EncodeTimes& times) {
    const Hparams& hp = m.hparams;
    n_audio = 0;
    times.build0 = ggml_time_us();
    const ChunkPlan plan = chunk_plan(n_frames, hp);
    // With zero chunks there is nothing to encode. This is reported as a load error because the
    // plan depends on the model's hparams.
    if (plan.n_chunks <= 0) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)",
                   n_frames);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The prefill graph is built in the same context after the encoder's.
    talvo_status st = replace_graph_context(s.graph_ctx, kEncoderGraphSize + kPrefillGraphSize,
                                            "qwen3_asr run: ggml_init for compute_ctx failed");
    if (st != TALVO_STATUS_OK) return st;
    const EncoderGraph eg = build_encoder_graph(s.graph_ctx, m.weights, hp, plan, s.encoder_flash);
    if (eg.graph == nullptr || eg.out == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    st = ensure_scheduler(s.sched, m.backends.backends, kPrefillGraphSize,
                          "qwen3_asr run: ggml_backend_sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    // Resets the scheduler so no earlier graph's allocation carries over into this one.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
        log_printf(TALVO_LOG_ERROR,
                   "qwen3_asr run: encoder graph allocation failed — out of memory.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    {
        // Inputs are uploaded only after allocation, when the tensors have backing memory. The
        // block frees the host copies before compute.
        std::vector<float> packed;
        pack_mel_chunks(s.mel.data(), n_mels, n_frames, plan, packed);
        upload_input(eg.mel_in, packed.data(), packed.size() * sizeof(float));
        const std::vector<float> pos = sinusoid_table(hp.enc_d_model, plan.tokens_per_chunk);
        upload_input(eg.pos_in, pos.data(), pos.size() * sizeof(float));
        const std::vector<float> mask = encoder_mask(plan);
        // The flash path takes an f16 mask and the other path f32. This must match the type
        // build_encoder_graph chose for the same flag.
        if (s.encoder_flash) {
            std::vector<ggml_fp16_t> half(mask.size());
            ggml_fp32_to_fp16_row(mask.data(), half.data(), static_cast<int64_t>(mask.size()));
            upload_input(eg.mask_in, half.data(), half.size() * sizeof(ggml_fp16_t));
        } else {
            upload_input(eg.mask_in, mask.data(), mask.size() * sizeof(float));
        }
    }
    set_backend_threads(s.sched, s.n_threads);
    times.compute0 = ggml_time_us();
    st = compute(s.sched, eg.graph, "encoder");
    if (st != TALVO_STATUS_OK) return st;
    times.compute_us = ggml_time_us() - times.compute0;
    if (dumps) dump_taps({eg.subsample, eg.pos_add, eg.block0, eg.block_last, eg.ln_post, eg.out});
    times.d2h0 = ggml_time_us();
    // ne[1] is the token dimension, so audio_embd holds n_audio rows of ne[0] floats in ggml
    // order, ready for the prefill's audio input.
    n_audio = static_cast<int32_t>(eg.out->ne[1]);
    s.audio_embd.resize(static_cast<size_t>(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, s.audio_embd.data(), 0, ggml_nbytes(eg.out));
    return TALVO_STATUS_OK;
}

talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const talvo_model* base = session->model;
    // The descriptor pointer check confirms the model belongs to this architecture before the
    // static_casts below.
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const QwenAsrModel& m = *static_cast<const QwenAsrModel*>(base);
    QwenAsrSession& s = *static_cast<QwenAsrSession*>(session);
    if (m.backends.backends.empty()) return TALVO_STATUS_INVALID_ARGUMENT;
    // Checked before any work, so an abort requested between runs costs nothing.
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    const Hparams& hp = m.hparams;

    std::vector<int32_t> hint;
    // An empty language string counts as no hint, which leaves language detection to
    // split_transcript.
    const bool has_hint =
        params != nullptr && params->language != nullptr && params->language[0] != '\0';
    if (has_hint) {
        const talvo_status st = language_hint(m.tok, params->language, hint);
        if (st != TALVO_STATUS_OK) return st;
    }
    const bool dumps = dump_enabled();
    if (m.frontend == nullptr) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr run: model has no MelFrontend");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }

    // 1. Spectrogram.
    int64_t t = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    // The spectrogram goes into the session's s.mel buffer, which encode_mel reads back. n_mels
    // and n_frames give its shape.
    talvo_status st = m.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.mel, n_mels,
                                          n_frames, s.n_threads, 0);
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr run: MelFrontend::compute failed (%s)",
                   talvo_status_string(st));
        return st;
    }
    s.mel_us = ggml_time_us() - t;
    if (dumps) {
        const int64_t shape[2] = {n_mels, n_frames};
        dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                      "frontend.mel.norm");
    }

    // 2. Encoder.
    EncodeTimes et;
    int32_t n_audio = 0;
    st = encode_mel(s, m, n_mels, n_frames, dumps, n_audio, et);
    if (st != TALVO_STATUS_OK) return st;
    s.encode_us = et.compute_us;
    // Kept for the perf breakdown. The encoder times end where the decoder clock dec0 starts.
    const int64_t enc_build0 = et.build0, enc_compute0 = et.compute0, d2h0 = et.d2h0;
    const int64_t dec0 = ggml_time_us();

    // 3. Prompt.
    const int32_t n_ctx_eff = causal_lm::effective_context(s.n_ctx, hp.max_positions);
    // Room left for context: the effective context minus the hint, the audio tokens, the fixed
    // ChatML ids and the output reserve. Example: with n_ctx_eff 4096, a 4-token hint and 1000
    // audio tokens, the result is 3092 minus (kFixedPromptIds + kOutputReserve). It is computed in
    // 64 bits, then clamped to -1 so it fits int32.
    const int64_t ctx_budget64 = int64_t{n_ctx_eff} - static_cast<int64_t>(hint.size()) - n_audio -
                                 (kFixedPromptIds + causal_lm::kOutputReserve);
    const int32_t ctx_budget = static_cast<int32_t>(std::max<int64_t>(ctx_budget64, -1));
    std::vector<int32_t> context;
    st = context_tokens(m.tok, params, ctx_budget, context);
    if (st != TALVO_STATUS_OK) return st;
    std::vector<int32_t> prompt;
    std::vector<int64_t> audio_pos;
    build_prompt(hp, m.chat, n_audio, context, has_hint ? &hint : nullptr, prompt, audio_pos);
    const int32_t t_prompt = static_cast<int32_t>(prompt.size());
    // Checks the real prompt length against the context, because the budget alone does not count
    // everything that was actually emitted.
    if (int64_t{t_prompt} + causal_lm::kOutputReserve > n_ctx_eff) {
        log_printf(TALVO_LOG_ERROR,
                   "qwen3_asr run: input too long — %d audio + %d prompt tokens leave no room for "
                   "output within the %d-token context (need %d). Shorten the audio (see "
                   "talvo_capabilities.max_audio_ms) or split it into segments.",
                   n_audio, t_prompt - n_audio, n_ctx_eff, t_prompt + causal_lm::kOutputReserve);
        return TALVO_STATUS_AUDIO_TOO_LONG;
    }
    // max_new caps the generated tokens. It is derived from the audio length and the room left
    // after the prompt.
    const int32_t max_new =
        causal_lm::output_budget(n_audio, m.capabilities.sizing.ms_per_frame, n_ctx_eff, t_prompt);

    // 4. KV cache and prefill.
    const int32_t cap = causal_lm::pow2_capacity(int64_t{t_prompt} + max_new, n_ctx_eff);
    if (!causal_lm::prepare_kv(s.kv, m.backends.primary, cap, hp.dec_head_dim, hp.dec_n_kv_heads,
                               hp.dec_n_layers, s.kv_type)) {
        log_printf(TALVO_LOG_ERROR,
                   "qwen3_asr run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d "
                   "head-dim x %d layers) — out of memory. Lower talvo_session_params.n_ctx or "
                   "shorten the audio.",
                   cap, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // Because the placeholders are contiguous, the first index plus n_audio describe them all.
    // t_prompt - audio_start - n_audio counts the tokens after them: audio_end, the chat ids and
    // the hint.
    const int32_t audio_start = audio_pos.empty() ? 0 : static_cast<int32_t>(audio_pos.front());
    const PrefillGraph pg =
        build_prefill_graph(s.graph_ctx, m.weights, hp, s.kv, t_prompt, n_audio, audio_start,
                            t_prompt - audio_start - n_audio, s.decoder_flash, !dumps);
    // Built in the graph context that encode_mel sized for both graphs, so the encoder tensors are
    // still live here.
    if (pg.graph == nullptr || pg.logits == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) {
        log_printf(TALVO_LOG_ERROR,
                   "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) — out of "
                   "memory. Lower talvo_session_params.n_ctx or shorten the audio.",
                   t_prompt);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    {
        upload_input(pg.ids_in, prompt.data(), prompt.size() * sizeof(int32_t));
        upload_input(pg.audio_in, s.audio_embd.data(), s.audio_embd.size() * sizeof(float));
        // Positions run from 0 to t_prompt-1, one per prompt token. Steps continue from t_prompt.
        std::vector<int32_t> positions(static_cast<size_t>(t_prompt));
        for (int32_t i = 0; i < t_prompt; ++i) positions[static_cast<size_t>(i)] = i;
        upload_input(pg.pos_in, positions.data(), positions.size() * sizeof(int32_t));
        // A square t_prompt x t_prompt f16 mask with offset 0, for a prefill with no earlier
        // cached tokens.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(t_prompt) * t_prompt);
        causal_lm::prefill_mask(mask.data(), t_prompt, t_prompt, 0);
        upload_input(pg.mask_in, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    }
    const int64_t prefill0 = ggml_time_us();
    st = compute(s.sched, pg.graph, "prefill");
    if (st != TALVO_STATUS_OK) return st;
    const int64_t logits0 = ggml_time_us();
    if (dumps) {
        dump_taps({pg.token_emb, pg.injected, pg.block0, pg.block_last, pg.before_head, pg.logits});
    }
    std::vector<float> logits(static_cast<size_t>(ggml_nelements(pg.logits)));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, ggml_nbytes(pg.logits));
    std::vector<int32_t> out;
    // The first generated token is the argmax of the prefill logits, taking the first index on
    // ties. With fewer than two logits it falls back to id 0.
    out.push_back(
        logits.size() < 2 ? 0 : argmax_first(logits.data(), static_cast<int64_t>(logits.size())));
    const int64_t step0 = ggml_time_us();

    // 5. Steps.
    causal_lm::GreedyStats gs;
    bool repetition = false;
    int64_t step_build_us = 0;
    // If prefill already produced eos, no step graph is built and out holds just that token.
    if (out.back() != hp.eos_id) {
        // Replacing the context drops the encoder and prefill graphs, which is safe because their
        // results have already been read back.
        st = replace_graph_context(s.graph_ctx, kStepGraphSize,
                                   "qwen3_asr step: compute context allocation failed — out of "
                                   "memory.");
        if (st != TALVO_STATUS_OK) return st;
        // Attention covers at most cap slots and never more than the cache actually holds.
        const int32_t n_kv = std::min(cap, s.kv.n_ctx);
        const StepGraph sg =
            build_step_graph(s.graph_ctx, m.weights, hp, s.kv, n_kv, s.decoder_flash);
        if (sg.graph == nullptr || sg.argmax == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) {
            log_printf(TALVO_LOG_ERROR,
                       "qwen3_asr step: decode graph allocation failed — out of memory. Lower "
                       "talvo_session_params.n_ctx or shorten the audio.");
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
        step_build_us = ggml_time_us() - step0;
        // Adapts this architecture's handles to causal_lm::StepGraph. greedy_decode appends tokens
        // to out, starting at position t_prompt.
        const causal_lm::StepGraph io{sg.id_in,  sg.pos_in, sg.row_in, sg.mask_in,
                                      sg.argmax, sg.graph,  sg.n_kv};
        const causal_lm::GreedyResult gr =
            causal_lm::greedy_decode(s.sched, s.n_threads, io, t_prompt, max_new, hp.eos_id,
                                     kRunTag, "qwen3_asr step", out, &gs);
        if (gr.status != TALVO_STATUS_OK) return gr.status;
        repetition = gr.repetition;
    }
    // Captured before finish_decode receives out by reference. The perf log uses it as the token
    // count.
    const int32_t n_out = static_cast<int32_t>(out.size());
    causal_lm::finish_decode(
        &s, out, hp.eos_id, repetition,
        "qwen3_asr run: output truncated at %d tokens — decode reached the generation budget "
        "before end-of-stream; the transcript may be incomplete.",
        kRunTag);

    // 6. Text.
    const std::string raw = m.tok.decode(out.data(), static_cast<int32_t>(out.size()));
    // s.language is changed only when a language was detected. Otherwise any earlier value is
    // kept.
    const SplitText split = split_transcript(raw, has_hint);
    if (!split.language.empty()) s.language = split.language;
    s.decode_us = ggml_time_us() - dec0;

    if (env_flag("TALVO_PERF_DEBUG")) {
        // The first token came from prefill, so the loop ran n_out-1 steps. per guards the
        // per-step division against zero steps.
        const int32_t steps = n_out - 1;
        const bool per = n_out >= 2;
        const double loop = per ? ms(gs.loop_us + step_build_us) : 0.0;
        auto per_step = [&](double v) { return per ? v / steps : 0.0; };
        // Each stage's length is the gap between consecutive timestamps taken in run and
        // encode_mel.
        const double enc_build = ms(enc_compute0 - enc_build0);
        const double d2h = ms(dec0 - d2h0);
        const double pre_build = ms(prefill0 - dec0);
        const double pre_compute = ms(logits0 - prefill0);
        const double logits_ms = ms(step0 - logits0);
        const double sum = ms(s.mel_us) + enc_build + ms(s.encode_us) + d2h + pre_build +
                           pre_compute + logits_ms + loop;
        log_printf(TALVO_LOG_DEBUG,
                   "qwen3_asr perf breakdown:\n  mel              %8.2f ms\n  enc_build        "
                   "%8.2f ms  (graph + sched + uploads)\n  enc_compute      %8.2f ms\n  enc_d2h  "
                   "        %8.2f ms  (%d floats)\n  prefill_build    %8.2f ms  (kv_init + prompt "
                   "+ graph + sched + uploads)\n  prefill_compute  %8.2f ms  (T_prompt=%d)\n  "
                   "prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n  step_loop        "
                   "%8.2f ms  (%d steps, %.2f ms/step)\n    ctx_reset    %8.2f ms  (%.3f "
                   "ms/step)\n    graph_build  %8.2f ms  (%.3f ms/step)\n    sched_alloc  %8.2f "
                   "ms  (%.3f ms/step)\n    tensor_set   %8.2f ms  (%.3f ms/step)\n    compute   "
                   "   %8.2f ms  (%.3f ms/step)\n    tensor_get   %8.2f ms  (%.3f ms/step)\n  "
                   "---\n  sum              %8.2f ms",
                   ms(s.mel_us), enc_build, ms(s.encode_us), d2h,
                   static_cast<int>(s.audio_embd.size()), pre_build, pre_compute, t_prompt,
                   logits_ms, hp.vocab_size, loop, steps, per_step(loop), 0.0, 0.0,
                   ms(step_build_us), per_step(ms(step_build_us)), 0.0, 0.0, ms(gs.upload_us),
                   per_step(ms(gs.upload_us)), ms(gs.compute_us), per_step(ms(gs.compute_us)),
                   ms(gs.read_us), per_step(ms(gs.read_us)), sum);
    }
    // Stores one segment for the whole audio, timed from n_samples at the frontend's sample rate.
    causal_lm::store_single_segment(&s, split.text, raw, n_samples, hp.frontend.sample_rate);
    return causal_lm::status_from_flags(&s);
}

}  // namespace talvo::qwen3_asr
