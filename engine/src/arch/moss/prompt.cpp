// moss audio encoding and prompt: chunk by chunk through the encoder, one
// adaptor pass over the kept frames, the prompt with audio placeholders and
// decimal time markers, the vocabulary suffix and the injection inputs.
#include "text/prompt.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "dump.h"
#include "graph/compute.h"
#include "log.h"
#include "parallel.h"

namespace talvo::moss {
namespace {

// Turns raw samples into decoder-ready audio embeddings and builds the token prompt around them.
// encode_audio runs each fixed-length, zero-padded chunk through the mel frontend and the encoder
// graph, keeps only the frames that cover real audio, then runs one adaptor graph over all kept
// frames together. audio_segment and build_prompt lay out one placeholder token per encoded frame,
// optionally broken up by decimal second markers, between the prefix and suffix tokens, and record
// where each placeholder landed. injection_inputs turns those positions into a dense embedding
// buffer and a keep mask for the decoder. vocabulary_suffix can replace the default suffix with an
// instruction that lists hotwords.
constexpr const char* kChineseHeader =
    "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A";  // 热词提示：
// Header used when the instruction text holds no CJK lead byte; vocabulary_suffix picks between
// the two.
constexpr const char* kEnglishHeader = " Hotwords: ";

// A lead byte E4..E9 with two bytes after it: a CJK character U+4000..U+9FFF.
bool has_cjk_lead(const std::string& text) {
    // The loop stops two bytes short of the end, so a lead byte counts only when a full three-byte
    // sequence could follow it; any string shorter than three bytes yields false.
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0xE4 && c <= 0xE9) return true;
    }
    return false;
}

// Runs an already allocated graph with the session thread count. The wall time is added to acc_us
// even when compute fails. message is logged only on failure, which maps to a backend error.
talvo_status compute(MossSession& s, ggml_cgraph* gf, const char* message, int64_t& acc_us) {
    set_backend_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, gf);
    acc_us += ggml_time_us() - t0;
    if (cs == GGML_STATUS_SUCCESS) return TALVO_STATUS_OK;
    log_printf(TALVO_LOG_ERROR, "%s", message);
    return TALVO_STATUS_BACKEND_ERROR;
}

}  // namespace

// Each token covers 2 * hop_length * merge samples, rounded up. For example, hop_length 160 and
// merge 4 give 1280 samples per token, so 16000 samples yield ceil(16000/1280) = 13. Zero or
// negative input, or a non-positive span, gives 0.
int32_t audio_token_count(int64_t n_samples, const Hparams& hp) {
    const int64_t per = 2 * int64_t{hp.frontend.hop_length} * hp.merge;
    if (n_samples <= 0 || per < 1) return 0;
    return static_cast<int32_t>((n_samples + per - 1) / per);
}

// Encodes n samples into audio_embd and sets T_enc from the adaptor output. mel_us and encode_us
// are added to, not reset. Needs a frontend and a positive chunk length. Intermediate dumps happen
// only when dumps_allowed, and encoder-side dumps only for the first chunk.
talvo_status encode_audio(MossSession& s, const MossModel& m, const float* samples, int n,
                          bool dumps_allowed, std::vector<float>& audio_embd, int32_t& T_enc,
                          int64_t& mel_us, int64_t& encode_us) {
    const Hparams& hp = m.hparams;
    // The chunk length in samples is the frontend's configured n_samples, or 30 seconds at the
    // frontend sample rate when that is unset.
    const int64_t C = hp.frontend.n_samples >= 1 ? int64_t{hp.frontend.n_samples}
                                                 : 30 * int64_t{hp.frontend.sample_rate};
    if (C < 1 || m.frontend == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    talvo_status st = ensure_scheduler(s, m);
    if (st != TALVO_STATUS_OK) return st;
    const int64_t D = hp.enc_d_model;
    std::vector<float> frames;
    int64_t T_trim = 0;
    // This buffer is reused for every chunk, so every frontend call gets exactly C samples.
    std::vector<float> chunk(static_cast<size_t>(C));
    std::vector<float> out;
    for (int64_t start = 0, index = 0; start < n; start += C, ++index) {
        // Only the tail chunk can be shorter. For example, 70 s of audio with C = 30 s gives real
        // lengths of 30 s, 30 s and 10 s. keep counts the tokens that the real samples cover, so
        // frames that cover padding can be dropped below.
        const int64_t real = std::min<int64_t>(C, n - start);
        const int32_t keep = audio_token_count(real, hp);
        if (keep <= 0) {
            log_printf(TALVO_LOG_ERROR, "moss encode: degenerate token_len for chunk (real_len=%d)",
                       static_cast<int>(real));
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        // Zeroing before the copy pads a short final chunk with silence, not with leftover samples
        // from the previous chunk.
        std::fill(chunk.begin(), chunk.end(), 0.0f);
        std::memcpy(chunk.data(), samples + start, static_cast<size_t>(real) * sizeof(float));
        int32_t n_mels = 0, n_frames = 0;
        const int64_t t0 = ggml_time_us();
        st = m.frontend->compute(chunk.data(), static_cast<uint64_t>(C), s.mel, n_mels, n_frames,
                                 s.n_threads, 0);
        mel_us += ggml_time_us() - t0;
        if (st != TALVO_STATUS_OK) {
            log_printf(TALVO_LOG_ERROR, "moss encode: mel compute failed (%s)",
                       talvo_status_string(st));
            return st;
        }
        const bool first = index == 0;
        if (first && dumps_allowed && dump_active()) {
            const int64_t shape[2] = {n_mels, n_frames};
            dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                          "frontend.mel.norm");
        }
        // Each chunk gets a fresh graph context and scheduler allocation, built for that chunk's
        // n_frames.
        st = new_graph_context(s, kEncoderGraphSize, "moss encode: graph context failed");
        if (st != TALVO_STATUS_OK) return st;
        const EncoderGraph eg =
            build_encoder_graph(s.graph_ctx, m.weights, hp, n_frames, s.encoder_flash);
        if (eg.graph == nullptr || eg.out == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
            log_printf(TALVO_LOG_ERROR, "moss encode: encoder graph allocation failed");
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
        // The input is uploaded only after alloc_graph, because the scheduler assigns tensor
        // memory during allocation.
        upload_input(eg.mel_in, s.mel.data(), s.mel.size() * sizeof(float));
        st = compute(s, eg.graph, "moss encode: encoder graph compute failed", encode_us);
        if (st != TALVO_STATUS_OK) return st;
        if (first && dumps_allowed) {
            dump_graph_tensor("enc.pos_add.out", eg.pos_add, "enc.pos_add");
            dump_graph_tensor("enc.block.0.out", eg.block0, "enc.block.0");
            if (eg.block_last != nullptr) {
                dump_graph_tensor(ggml_get_name(eg.block_last), eg.block_last, "enc.block.last");
            }
            dump_graph_tensor("enc.ln_post.out", eg.ln_post, "enc.ln_post");
        }
        // keep tokens map to keep * merge encoder frames, and only those leading columns of the
        // output are copied. With merge 4 and keep 13, 52 frames are kept and the rest are
        // discarded.
        const int64_t keep_cols = int64_t{keep} * hp.merge;
        const int64_t T_frames = eg.out->ne[1];
        // This check stops the copy below from reading past the encoder output.
        if (keep_cols > T_frames) {
            log_printf(TALVO_LOG_ERROR, "moss encode: keep_cols=%lld > T_whisper=%lld",
                       static_cast<long long>(keep_cols), static_cast<long long>(T_frames));
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        out.resize(static_cast<size_t>(ggml_nelements(eg.out)));
        ggml_backend_tensor_get(eg.out, out.data(), 0, ggml_nbytes(eg.out));
        // Frames are appended chunk after chunk, so frames is one contiguous D-wide buffer of
        // T_trim frames in time order.
        frames.insert(frames.end(), out.begin(), out.begin() + keep_cols * D);
        T_trim += keep_cols;
    }
    // Each chunk adds a multiple of merge frames, so the total is checked for that and for fitting
    // in int32 before it sizes the adaptor graph.
    if (T_trim < 1 || T_trim % hp.merge != 0 || T_trim > INT32_MAX) {
        log_printf(TALVO_LOG_ERROR, "moss encode: bad T_trim_total=%lld",
                   static_cast<long long>(T_trim));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // All chunks share a single adaptor pass over the joined frames, not one pass per chunk.
    st = new_graph_context(s, kEncoderGraphSize, "moss encode: graph context failed");
    if (st != TALVO_STATUS_OK) return st;
    const AdaptorGraph ag =
        build_adaptor_graph(s.graph_ctx, m.weights, hp, static_cast<int32_t>(T_trim));
    if (ag.graph == nullptr || ag.output == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, ag.graph)) {
        log_printf(TALVO_LOG_ERROR, "moss encode: adaptor graph allocation failed");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    upload_input(ag.input, frames.data(), frames.size() * sizeof(float));
    st = compute(s, ag.graph, "moss encode: adaptor graph compute failed", encode_us);
    if (st != TALVO_STATUS_OK) return st;
    if (dumps_allowed) {
        dump_graph_tensor("enc.merge.out", ag.merge_out, "enc.merge");
        dump_graph_tensor("enc.adaptor.out", ag.adaptor_out, "enc.adaptor");
    }
    // T_enc comes from the adaptor graph's own output length; run later checks it against the
    // placeholder count.
    T_enc = ag.T_out;
    audio_embd.resize(static_cast<size_t>(ggml_nelements(ag.output)));
    ggml_backend_tensor_get(ag.output, audio_embd.data(), 0, ggml_nbytes(ag.output));
    return TALVO_STATUS_OK;
}

// Appends k audio placeholder tokens and records each one's index within segment, so placeholders
// stays in the same order as the encoded frames.
void append_audio_tokens(const Hparams& hp, int32_t k, std::vector<int32_t>& segment,
                         std::vector<int32_t>& placeholders) {
    for (int32_t i = 0; i < k; ++i) {
        placeholders.push_back(static_cast<int32_t>(segment.size()));
        segment.push_back(hp.audio_token_id);
    }
}

// Builds the audio span of the prompt: T placeholders, with the decimal digits of the elapsed
// second count inserted after every time_marker_every_seconds of audio. It falls back to plain
// placeholders, or none if T < 1, unless markers are enabled, the interval is valid, the token
// rate is positive and there are exactly ten digit tokens.
void audio_segment(const Hparams& hp, int32_t T, std::vector<int32_t>& segment,
                   std::vector<int32_t>& placeholders) {
    segment.clear();
    placeholders.clear();
    const int32_t every = hp.time_marker_every_seconds;
    const double tps = hp.audio_tokens_per_second;
    if (T < 1 || !hp.enable_time_marker || every < 1 || !(tps > 0.0) ||
        hp.digit_tokens.size() != 10) {
        append_audio_tokens(hp, std::max(T, 0), segment, placeholders);
        return;
    }
    // tpm is placeholders per marker interval and total is whole seconds of audio; both are
    // truncated. With 12.5 tokens per second, every = 5 and T = 130, tpm = 62 and total = 10.
    const int64_t tpm = static_cast<int64_t>(tps * every);
    const int64_t total = static_cast<int64_t>(T / tps);
    // Audio shorter than one interval gets no markers.
    if (tpm < 1 || every > total) {
        append_audio_tokens(hp, T, segment, placeholders);
        return;
    }
    int64_t emitted = 0;
    // Continuing the example: s = 5 emits 62 placeholders and then the digit 5; s = 10 emits 62
    // more (target 124) and then the digits 1 and 0. The tail adds the remaining 6, so all 130
    // placeholders appear.
    for (int64_t s = every; s <= total; s += every) {
        // Clamping target to T keeps the placeholder count at most T. The difference check skips
        // intervals with nothing new to emit.
        const int64_t target = std::min<int64_t>((s / every) * tpm, T);
        if (target - emitted >= 1) {
            append_audio_tokens(hp, static_cast<int32_t>(target - emitted), segment, placeholders);
            emitted = target;
        }
        // Each character of s is a decimal digit, looked up in digit_tokens by index 0-9.
        for (const char c : std::to_string(s)) {
            segment.push_back(hp.digit_tokens[static_cast<size_t>(c - '0')]);
        }
    }
    if (T - emitted > 0) {
        append_audio_tokens(hp, static_cast<int32_t>(T - emitted), segment, placeholders);
    }
}

// The result is prefix + audio segment + suffix, where suffix is replacement_suffix when given and
// the model default otherwise. audio_positions holds each placeholder's absolute prompt index,
// shifted by the prefix length.
void build_prompt(const Hparams& hp, int32_t T_enc, std::vector<int32_t>& prompt,
                  std::vector<int32_t>& audio_positions,
                  const std::vector<int32_t>* replacement_suffix) {
    std::vector<int32_t> segment, placeholders;
    audio_segment(hp, T_enc, segment, placeholders);
    prompt = hp.prompt_prefix_tokens;
    prompt.insert(prompt.end(), segment.begin(), segment.end());
    const std::vector<int32_t>& suffix =
        replacement_suffix != nullptr ? *replacement_suffix : hp.prompt_suffix_tokens;
    prompt.insert(prompt.end(), suffix.begin(), suffix.end());
    const int32_t offset = static_cast<int32_t>(hp.prompt_prefix_tokens.size());
    audio_positions.clear();
    for (const int32_t p : placeholders) audio_positions.push_back(offset + p);
}

// Leaves suffix as the default suffix when there are no terms or none fit in budget tokens.
// Otherwise suffix becomes head tokens, then the encoded instruction and term list, then tail
// tokens. n_context_tokens reports the tokenized vocabulary and prompt size even when no term was
// kept.
talvo_status vocabulary_suffix(const MossModel& m, const talvo_run_params* params, int32_t budget,
                               std::vector<int32_t>& suffix, int32_t& n_context_tokens) {
    const Hparams& hp = m.hparams;
    suffix = hp.prompt_suffix_tokens;
    n_context_tokens = 0;
    const std::vector<std::string> terms = vocabulary_terms(params);
    if (terms.empty()) return TALVO_STATUS_OK;
    // The term-list header follows the instruction's script: the Chinese header when the
    // instruction holds a CJK lead byte, the English one otherwise. Terms are joined with a comma
    // and a space.
    const VocabularyTemplate format{
        has_cjk_lead(hp.prompt_instruction) ? kChineseHeader : kEnglishHeader, ", ", ""};
    PromptTokens pt;
    // A negative budget is clamped to zero before tokenize_prompt decides which terms fit.
    talvo_status st = tokenize_prompt(m.tok, terms, format, "", std::max(budget, 0), kRunTag, pt);
    if (st != TALVO_STATUS_OK) return st;
    n_context_tokens = static_cast<int32_t>(pt.vocabulary_ids.size() + pt.prompt_ids.size());
    if (pt.n_terms_kept == 0) return TALVO_STATUS_OK;
    std::vector<int32_t> ids;
    // The instruction and the term text are encoded as one string, not as separate token runs
    // joined together.
    st = m.tok.encode(hp.prompt_instruction + pt.vocabulary_text, ids);
    if (st != TALVO_STATUS_OK) return st;
    std::vector<int32_t> replaced = hp.instruction_head_tokens;
    replaced.insert(replaced.end(), ids.begin(), ids.end());
    replaced.insert(replaced.end(), hp.instruction_tail_tokens.begin(),
                    hp.instruction_tail_tokens.end());
    suffix = std::move(replaced);
    return TALVO_STATUS_OK;
}

// dense holds T_prompt rows of dec_hidden floats: zero except at placeholder positions, which get
// the matching audio_embd row. keep is 1 for text positions and 0 where audio replaces the token.
// Negative sizes count as zero.
void injection_inputs(int32_t dec_hidden, int32_t T_prompt, const std::vector<float>& audio_embd,
                      const std::vector<int32_t>& audio_positions, std::vector<float>& dense,
                      std::vector<float>& keep) {
    const size_t H = static_cast<size_t>(std::max(dec_hidden, 0));
    const size_t T = static_cast<size_t>(std::max(T_prompt, 0));
    dense.assign(T * H, 0.0f);
    keep.assign(T, 1.0f);
    for (size_t i = 0; i < audio_positions.size(); ++i) {
        const size_t p = static_cast<size_t>(audio_positions[i]);
        // Positions outside the prompt, and placeholders with no matching embedding row, are
        // skipped, so those slots stay as text with keep 1.
        if (p >= T || (i + 1) * H > audio_embd.size()) continue;
        std::memcpy(dense.data() + p * H, audio_embd.data() + i * H, H * sizeof(float));
        keep[p] = 0.0f;
    }
}

}  // namespace talvo::moss
