// granite_speech recognition run: features, encoder, projector, prompt,
// prefill and greedy steps; then the task's parse of the text (word times
// from time tags, speaker turns from speaker tags, or one plain segment).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "arch/granite/granite.h"
#include "audio/sample_time.h"
#include "batch.h"
#include "dump.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"
#include "text/prompt.h"

namespace talvo::granite {
namespace {

// Turns one clip of PCM samples into a transcript on the session. Mel features feed the encoder
// graph. Its output is read back to host and uploaded into the projector graph. The projector's
// audio embeddings are placed between the prompt's prefix and suffix ids for one prefill over the
// decoder. Greedy steps then extend the tokens within a budget derived from the audio length, and
// the decoded text is parsed into word times, speaker turns or one plain segment. Each stage
// replaces the session's graph context and resets the shared scheduler before allocating, so
// stages must run in this order; data passes between them through host vectors and the KV cache.
constexpr const char* kTruncated =
    "granite run: output truncated at %d tokens — decode reached the generation budget before "
    "end-of-stream; the transcript may be incomplete.";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Strips spaces, tabs, CR and LF from the two ends only; inner blanks stay, so several words
// between two time tags remain one string.
std::string trim_blanks(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && blank(s[a])) ++a;
    while (b > a && blank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// Digits from i: their value in 64 bits, saturating above INT32_MAX (the
// caller treats such a value as text). False without a digit.
bool read_number(const std::string& s, size_t& i, int64_t& value) {
    const size_t start = i;
    value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Accumulation stops once the value passes INT32_MAX, so the int64 never overflows: for
        // "99999999999" the value stays at 9999999999 after ten digits while i still moves past
        // all eleven.
        if (value <= 2147483647) value = value * 10 + (s[i] - '0');
        ++i;
    }
    return i > start;
}

void dump(ggml_tensor* t, const char* name, const char* stage) {
    if (t != nullptr) dump_tensor(name, t, stage);
}

// Builds names such as "enc.block.11.out"; a null tensor is skipped without dumping.
void dump_block(ggml_tensor* t, const char* prefix, int index, const char* stage) {
    if (t == nullptr) return;
    char name[64];
    std::snprintf(name, sizeof name, "%s.block.%d.out", prefix, index);
    dump_tensor(name, t, stage);
}

// fmt must carry exactly one %d, which receives the ggml status code on failure; any non-success
// status maps to a backend error.
talvo_status compute(ggml_backend_sched_t sched, ggml_cgraph* gf, const char* fmt) {
    const ggml_status cs = ggml_backend_sched_graph_compute(sched, gf);
    if (cs == GGML_STATUS_SUCCESS) return TALVO_STATUS_OK;
    log_printf(TALVO_LOG_ERROR, fmt, static_cast<int>(cs));
    return TALVO_STATUS_BACKEND_ERROR;
}

// Resets the scheduler before allocating, so the previous stage's layout is dropped and the new
// graph is laid out from scratch; a failed allocation is reported as out of memory.
talvo_status allocate(ggml_backend_sched_t sched, ggml_cgraph* gf, const char* message) {
    ggml_backend_sched_reset(sched);
    if (ggml_backend_sched_alloc_graph(sched, gf)) return TALVO_STATUS_OK;
    log_printf(TALVO_LOG_ERROR, "%s", message);
    return TALVO_STATUS_OUT_OF_MEMORY;
}

}  // namespace

// Allows twelve new tokens per second of projected audio. With ms_per_frame 40 and 250 audio
// frames, that is 10 s and 120 tokens, or 360 when word timestamps are requested. Without a
// positive ms_per_frame the budget is one token per audio frame; no audio gives 0.
int32_t generation_budget(const GraniteModel& model, const talvo_run_params* params,
                          int32_t n_audio) {
    if (n_audio <= 0) return 0;
    const double m = model.capabilities.sizing.ms_per_frame;
    int64_t budget = n_audio;
    if (m > 0.0) {
        const double w = m * n_audio / 1000.0 * 12.0;
        // The double is clamped before the cast, so a huge or negative product cannot overflow the
        // int64.
        budget = w >= 2147483647.0 ? 2147483647 : (w <= 0.0 ? 0 : static_cast<int64_t>(w));
    }
    if (word_timestamps_requested(model, params)) budget *= 3;
    // Tripling can pass INT32_MAX in 64 bits; the min brings it back before the narrowing cast.
    return static_cast<int32_t>(std::min<int64_t>(budget, 2147483647));
}

// Splits text at [T:n] tags, where n counts 10 ms steps. The text since the previous tag becomes
// one word entry, spanning the previous tag's time to this tag's time. Text before the first tag
// starts at 0 ms. Appends to words and segments, rebuilds cleaned from the new words, and returns
// false when no word came out.
bool parse_word_timestamps(const std::string& text, int64_t duration_ms, std::string& cleaned,
                           std::vector<WordEntry>& words, std::vector<SegmentEntry>& segments) {
    std::string pending;
    bool have_prev = false;
    int64_t prev = 0, wraps = 0, last_ms = 0;
    const size_t first_word = words.size();
    // Emits the pending text as a word ending at end_ms; empty text and a lone underscore are
    // dropped, and pending is cleared either way.
    auto flush = [&](int64_t end_ms) {
        const std::string w = trim_blanks(pending);
        pending.clear();
        if (w.empty() || w == "_") return;
        WordEntry e;
        e.text = w;
        e.t0_ms = last_ms;
        e.t1_ms = end_ms;
        words.push_back(e);
    };
    size_t i = 0;
    while (i < text.size()) {
        // A tag is "[T:", optional blanks, digits up to INT32_MAX, optional blanks and "]".
        // Anything else falls through, and its characters stay in the word text.
        if (text.compare(i, 3, "[T:") == 0) {
            size_t j = i + 3;
            while (j < text.size() && blank(text[j])) ++j;
            int64_t v = 0;
            if (read_number(text, j, v) && v <= 2147483647) {
                while (j < text.size() && blank(text[j])) ++j;
                if (j < text.size() && text[j] == ']') {
                    // A value below the previous tag counts as a wrap, and each wrap adds 10000
                    // ms: tags 950 then 20 give 9500 ms, then 200 + 10000 = 10200 ms.
                    if (have_prev && v < prev) ++wraps;
                    const int64_t t = v * 10 + 10000 * wraps;
                    flush(t);
                    last_ms = t;
                    prev = v;
                    have_prev = true;
                    i = j + 1;
                    continue;
                }
            }
        }
        pending.push_back(text[i]);
        ++i;
    }
    // Text after the last tag ends at the clip length, or at the last tag time if that is later,
    // so its end is never before its start.
    flush(std::max(duration_ms, last_ms));
    cleaned.clear();
    for (size_t k = first_word; k < words.size(); ++k) {
        if (!cleaned.empty()) cleaned.push_back(' ');
        cleaned += words[k].text;
    }
    // No new word means no segment; cleaned is then empty.
    if (words.size() == first_word) return false;
    // One segment covers all new words, from the first word's start to the last word's end.
    SegmentEntry seg;
    seg.text = cleaned;
    seg.t0_ms = words[first_word].t0_ms;
    seg.t1_ms = words.back().t1_ms;
    seg.first_word = 0;
    seg.n_words = static_cast<int32_t>(words.size() - first_word);
    segments.push_back(seg);
    return true;
}

// Splits text at "[Speaker N]" tags, with N at least 1 and no blanks inside the brackets. A colon
// and then one space right after the tag are skipped. Text before any tag goes to a speaker-0
// turn. Returns false, leaving all three outputs untouched, when no tag is found.
bool parse_speaker_turns(const std::string& text, std::vector<SegmentEntry>& segments,
                         std::vector<SpeakerSegmentEntry>& speakers, std::string& out_text) {
    struct Turn {
        int32_t speaker;
        std::string text;
    };
    // Holds text before the first tag; it is dropped later only if blank.
    std::vector<Turn> turns{{0, ""}};
    bool found = false;
    static const char kTag[] = "[Speaker ";
    const size_t tag_len = sizeof kTag - 1;
    size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, tag_len, kTag) == 0) {
            size_t j = i + tag_len;
            int64_t v = 0;
            if (read_number(text, j, v) && v >= 1 && v <= 2147483647 && j < text.size() &&
                text[j] == ']') {
                ++j;
                if (j < text.size() && text[j] == ':') ++j;
                if (j < text.size() && text[j] == ' ') ++j;
                turns.push_back({static_cast<int32_t>(v), ""});
                found = true;
                i = j;
                continue;
            }
        }
        turns.back().text.push_back(text[i]);
        ++i;
    }
    if (!found) return false;
    // Outputs are cleared only once a tag is known to exist, so a failed parse keeps what the
    // caller had.
    segments.clear();
    speakers.clear();
    out_text.clear();
    for (const Turn& t : turns) {
        const std::string trimmed = trim_blanks(t.text);
        // A tagged turn with no text still yields an empty segment and a speaker entry; only a
        // blank untagged lead is skipped.
        if (t.speaker == 0 && trimmed.empty()) continue;
        SegmentEntry seg;
        seg.text = trimmed;
        seg.speaker = t.speaker;
        segments.push_back(seg);
        // Joins turns with one space and adds no separator for empty turns: "[Speaker 1]: hi
        // [Speaker 2]" gives "hi".
        if (!out_text.empty() && !trimmed.empty()) out_text.push_back(' ');
        out_text += trimmed;
        // Untagged leading text gets a segment with speaker 0 but no speaker entry.
        if (t.speaker >= 1) {
            SpeakerSegmentEntry s;
            s.speaker = t.speaker;
            speakers.push_back(s);
        }
    }
    return true;
}

// Tries the parsers in a fixed order. Word time tags come first when word timestamps are
// requested, then speaker tags when speaker attribution is requested. Otherwise the result is one
// segment over the whole text, ending at duration_ms. Returns true only when tags were parsed;
// raw_text always keeps the unparsed input.
bool parse_result(const GraniteModel& model, const talvo_run_params* params,
                  const std::string& text, int64_t duration_ms, ParsedResult& out) {
    out = ParsedResult{};
    out.raw_text = text;
    out.text = text;
    if (word_timestamps_requested(model, params)) {
        std::string cleaned;
        const bool found =
            parse_word_timestamps(text, duration_ms, cleaned, out.words, out.segments);
        // Set even when no word was found; the fallback below overwrites it.
        out.text = cleaned;
        if (found) {
            out.returned_timestamps = 3;
            return true;
        }
    }
    if (speaker_attribution_requested(&model, params)) {
        std::string joined;
        if (parse_speaker_turns(text, out.segments, out.speaker_segments, joined)) {
            out.text = joined;
            out.returned_timestamps = 0;
            return true;
        }
    }
    // Resets the text and word and segment lists before building the single segment, whichever
    // parser ran before.
    out.text = text;
    out.returned_timestamps = 0;
    out.words.clear();
    out.segments.clear();
    SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = duration_ms;
    out.segments.push_back(seg);
    return false;
}

// Moves each parsed field into the session and returns whether tags were found.
bool store_result(const GraniteModel& model, const talvo_run_params* params,
                  const std::string& text, int64_t duration_ms, talvo_session& s) {
    ParsedResult r;
    const bool tags = parse_result(model, params, text, duration_ms, r);
    s.text = std::move(r.text);
    s.raw_text = std::move(r.raw_text);
    s.words = std::move(r.words);
    s.segments = std::move(r.segments);
    s.speaker_segments = std::move(r.speaker_segments);
    s.returned_timestamps = r.returned_timestamps;
    return tags;
}

// Same as store_result, but fills one batch item.
bool store_batch_result(const GraniteModel& model, const talvo_run_params* params,
                        const std::string& text, int64_t duration_ms, BatchResult& b) {
    ParsedResult r;
    const bool tags = parse_result(model, params, text, duration_ms, r);
    b.text = std::move(r.text);
    b.raw_text = std::move(r.raw_text);
    b.words = std::move(r.words);
    b.segments = std::move(r.segments);
    b.speaker_segments = std::move(r.speaker_segments);
    b.returned_timestamps = r.returned_timestamps;
    return tags;
}

// Returns invalid argument for a null session or samples, no samples, a model of another
// architecture, or a model without a mel frontend or backends. After that, each stage returns its
// own failure status at once.
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const talvo_model* base = session->model;
    // Checking the descriptor before the static_casts keeps a model of another architecture from
    // being reinterpreted as a GraniteModel.
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const GraniteModel& m = *static_cast<const GraniteModel*>(base);
    GraniteSession& s = *static_cast<GraniteSession*>(session);
    const bool dumps = dump_enabled();
    if (m.frontend == nullptr) {
        log_printf(TALVO_LOG_ERROR, "granite run: model has no MelFrontend");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    if (m.backends.backends.empty()) return TALVO_STATUS_INVALID_ARGUMENT;
    const Hparams& hp = m.hparams;

    // 2. Features.
    int64_t t = ggml_time_us();
    int32_t T = 0;
    // Fills s.features with T frames of hp.enc_input_dim values each, the shape used by the dump
    // below.
    talvo_status st = compute_features(*m.frontend, samples, n_samples, s.n_threads, s.features, T);
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "granite run: mel/stack failed (%s)", talvo_status_string(st));
        return st;
    }
    s.mel_us = ggml_time_us() - t;
    if (dumps) {
        const int64_t shape[2] = {T, hp.enc_input_dim};
        dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()),
                      shape, 2, "encoder");
    }

    // 3. Encoder.
    st = replace_graph_context(s.graph_ctx, kEncoderGraphSize,
                               "granite run: compute context allocation failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    const EncoderGraph eg = build_encoder_graph(s.graph_ctx, m.weights, hp, T);
    // A graph builder that returns null is reported as a model load error, not as a compute
    // failure.
    if (eg.graph == nullptr || eg.out == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    st = ensure_scheduler(s.sched, m.backends.backends, kSchedulerGraphSize,
                          "granite run: ggml_backend_sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    st = allocate(s.sched, eg.graph,
                  "granite run: encoder graph allocation failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    upload_input(eg.mel_in, s.features.data(), s.features.size() * sizeof(float));
    upload_encoder_inputs(eg, hp);
    set_backend_threads(s.sched, s.n_threads);
    t = ggml_time_us();
    st = compute(s.sched, eg.graph, "granite run: encoder graph compute failed (%d)");
    if (st != TALVO_STATUS_OK) return st;
    s.encode_us = ggml_time_us() - t;
    if (dumps) {
        dump(eg.input_linear, "enc.input_linear.out", "encoder");
        dump(eg.block0, "enc.block.0.out", "encoder");
        dump_block(eg.block_mid, "enc", hp.enc_n_layers / 2, "encoder");
        dump_block(eg.block_last, "enc", hp.enc_n_layers - 1, "encoder");
        dump(eg.out, "enc.out", "encoder");
    }
    // The encoder output is copied to host because the projector graph is built in a new graph
    // context and takes it as an uploaded input.
    std::vector<float> enc(static_cast<size_t>(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, enc.data(), 0, ggml_nbytes(eg.out));

    // 4. Projector.
    st = replace_graph_context(
        s.graph_ctx, kProjectorGraphSize,
        "granite run: projector compute context allocation failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    const ProjectorGraph pg = build_projector_graph(s.graph_ctx, m.weights, hp, T);
    if (pg.graph == nullptr || pg.out == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    st = allocate(s.sched, pg.graph,
                  "granite run: projector graph allocation failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    upload_input(pg.enc_in, enc.data(), enc.size() * sizeof(float));
    // Only some projector graphs have enc_pad; when present it is filled with zeros.
    if (pg.enc_pad != nullptr) {
        std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.enc_pad)), 0.0f);
        upload_input(pg.enc_pad, zeros.data(), zeros.size() * sizeof(float));
    }
    st = compute(s.sched, pg.graph, "granite run: projector graph compute failed (%d)");
    if (st != TALVO_STATUS_OK) return st;
    if (dumps) {
        dump(pg.qformer_out, "proj.qformer.out", "projector");
        dump(pg.out, "proj.out", "projector");
    }
    // n_audio is the number of audio positions the decoder will see, and s.audio holds their
    // projected embeddings.
    s.n_audio = pg.n_audio;
    s.audio.resize(static_cast<size_t>(ggml_nelements(pg.out)));
    ggml_backend_tensor_get(pg.out, s.audio.data(), 0, ggml_nbytes(pg.out));

    // 5-6. Prompt and room.
    const int32_t K = causal_lm::effective_context(s.n_ctx, hp.dec_max_positions);
    std::vector<int32_t> prefix, suffix;
    // The context K is the session's n_ctx limited by the decoder's position limit. The prompt
    // builder gets only the room left after the audio and the reserved positions.
    st = build_prompt(m, params, K - s.n_audio - kReservedPositions, prefix, suffix, nullptr);
    if (st != TALVO_STATUS_OK) return st;
    const int32_t n_text = static_cast<int32_t>(prefix.size() + suffix.size());
    const int32_t t_prompt = n_text + s.n_audio;
    // Compared in 64 bits so t_prompt plus the reserve cannot overflow. Fails when fewer than
    // kOutputReserve positions stay free for output.
    if (K < int64_t{t_prompt} + causal_lm::kOutputReserve) {
        log_printf(TALVO_LOG_ERROR,
                   "granite run: input too long — %d audio + %d prompt tokens leave no room for "
                   "output within the %d-token context (need %d). Shorten the audio (see "
                   "talvo_capabilities.max_audio_ms), split it into segments, or shorten the "
                   "transcript prefix.",
                   s.n_audio, n_text, K, t_prompt + causal_lm::kOutputReserve);
        return TALVO_STATUS_AUDIO_TOO_LONG;
    }
    // Ids are the prefix, then n_audio placeholder zeros, then the suffix. The prefill graph gets
    // the audio embeddings and the prefix and suffix lengths, so it can inject the audio at those
    // positions.
    std::vector<int32_t> ids = prefix;
    ids.insert(ids.end(), static_cast<size_t>(s.n_audio), 0);
    ids.insert(ids.end(), suffix.begin(), suffix.end());

    // 7-8. Budget and cache.
    const int32_t budget = generation_budget(m, params, s.n_audio);
    // The number of new tokens is the budget raised to at least kOutputReserve, cut to the free
    // context, and never negative.
    const int32_t max_new =
        std::max(0, std::min(std::max(budget, causal_lm::kOutputReserve), K - t_prompt));
    const int64_t want = std::min<int64_t>(K, int64_t{t_prompt} + max_new);
    // KV capacity rounds the needed length up to a multiple of 256: 700 positions give 768.
    const int32_t capacity = static_cast<int32_t>((want + 255) / 256 * 256);
    if (!causal_lm::prepare_kv(s.kv, m.backends.primary, capacity, hp.dec_head_dim,
                               hp.dec_n_kv_heads, hp.dec_n_layers, s.kv_type)) {
        log_printf(TALVO_LOG_ERROR,
                   "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim "
                   "x %d layers) — out of memory. Lower talvo_session_params.n_ctx or shorten the "
                   "audio.",
                   capacity, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // Guards against a cache that came back smaller than the prompt.
    if (s.kv.n_ctx < t_prompt) {
        log_printf(TALVO_LOG_ERROR, "granite run: T_prompt=%d exceeds kv.n_ctx=%d", t_prompt,
                   s.kv.n_ctx);
        return TALVO_STATUS_AUDIO_TOO_LONG;
    }

    // 9. Prefill.
    st = replace_graph_context(
        s.graph_ctx, kPrefillGraphSize,
        "granite run: decoder compute context allocation failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    const PrefillGraph fg = build_prefill_graph(
        s.graph_ctx, m.weights, hp, s.kv, t_prompt, s.n_audio, static_cast<int32_t>(prefix.size()),
        static_cast<int32_t>(suffix.size()), s.decoder_flash);
    if (fg.graph == nullptr || fg.logits == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    st = allocate(s.sched, fg.graph,
                  "granite run: decoder prefill graph allocation failed — out of memory.");
    if (st != TALVO_STATUS_OK) return st;
    {
        upload_input(fg.ids_in, ids.data(), ids.size() * sizeof(int32_t));
        upload_input(fg.audio_in, s.audio.data(), s.audio.size() * sizeof(float));
        // Positions run from 0 to t_prompt - 1, and the mask is a square t_prompt by t_prompt
        // prefill mask at offset 0.
        std::vector<int32_t> positions(static_cast<size_t>(t_prompt));
        for (int32_t i = 0; i < t_prompt; ++i) positions[static_cast<size_t>(i)] = i;
        upload_input(fg.pos_in, positions.data(), positions.size() * sizeof(int32_t));
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(t_prompt) * t_prompt);
        causal_lm::prefill_mask(mask.data(), t_prompt, t_prompt, 0);
        upload_input(fg.mask_in, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    }
    t = ggml_time_us();
    st = compute(s.sched, fg.graph, "granite run: decoder prefill compute failed (%d)");
    if (st != TALVO_STATUS_OK) return st;
    s.decode_us = ggml_time_us() - t;
    // The cache now holds every prompt position, so steps continue at position t_prompt.
    s.kv.n_filled = t_prompt;
    s.kv.n_pos = t_prompt;
    if (dumps) {
        dump(fg.token_emb, "dec.token_emb", "decoder");
        dump(fg.injected, "dec.audio_injected", "decoder");
        dump(fg.block0, "dec.block.0.out", "decoder");
        dump_block(fg.block_mid, "dec", hp.dec_n_layers / 2, "decoder");
        dump_block(fg.block_last, "dec", hp.dec_n_layers - 1, "decoder");
        dump(fg.before_head, "dec.out_before_head", "decoder");
        dump(fg.logits, "dec.logits_raw", "decoder");
    }
    std::vector<float> logits(static_cast<size_t>(ggml_nelements(fg.logits)));
    ggml_backend_tensor_get(fg.logits, logits.data(), 0, ggml_nbytes(fg.logits));
    // The first output token is the argmax of the prefill logits.
    std::vector<int32_t> out{argmax_first(logits.data(), static_cast<int64_t>(logits.size()))};

    // 10-12. Steps.
    const int32_t limit = std::min(max_new, s.kv.n_ctx - t_prompt);
    causal_lm::GreedyResult gr;
    // The step limit is also bounded by the cache size. No step graph is built when there is no
    // room or the first token already ends the stream.
    if (limit >= 1 && out.back() != hp.eos_id) {
        st = replace_graph_context(s.graph_ctx, kStepGraphSize,
                                   "granite run: step compute context allocation failed — out of "
                                   "memory.");
        if (st != TALVO_STATUS_OK) return st;
        const StepGraph sg =
            build_step_graph(s.graph_ctx, m.weights, hp, s.kv, s.kv.n_ctx, s.decoder_flash);
        if (sg.graph == nullptr || sg.argmax == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
        st = allocate(s.sched, sg.graph,
                      "granite run: decode step graph allocation failed — out of memory.");
        if (st != TALVO_STATUS_OK) return st;
        causal_lm::StepGraph io{sg.id_in,  sg.pos_in, sg.row_in, sg.mask_in,
                                sg.argmax, sg.graph,  sg.n_kv};
        io.logits = sg.logits;
        // One token past the limit is computed: an end of text there is no
        // truncation.
        gr = causal_lm::greedy_decode(s.sched, s.n_threads, io, t_prompt, limit + 1, hp.eos_id,
                                      kRunTag, "granite run: step", out);
        if (gr.status != TALVO_STATUS_OK) return gr.status;
        // Counts the prompt plus every output token but the last as filled: 5 tokens after a
        // 300-position prompt give 304.
        s.kv.n_filled = t_prompt + static_cast<int32_t>(out.size()) - 1;
        // With limit 100, 101 tokens whose last is not end-of-stream are cut back to 100. A
        // repetition stop, or end-of-stream at the extra step, keeps all tokens.
        if (!gr.repetition && static_cast<int32_t>(out.size()) > limit && out.back() != hp.eos_id) {
            out.resize(static_cast<size_t>(limit));
        }
    } else if (limit < 1) {
        // With no room at all, even the prefill's token is dropped.
        out.clear();
    }
    causal_lm::finish_decode(&s, out, hp.eos_id, gr.repetition, kTruncated, kRunTag);

    // 13-16. Text and result.
    const std::string decoded = m.tok.decode(out.data(), static_cast<int32_t>(out.size()));
    std::string text = decoded;
    const bool with_prefix = params != nullptr && params->transcript_prefix != nullptr &&
                             params->transcript_prefix[0] != '\0';
    // With a transcript prefix, leading spaces are dropped from the text that is parsed. raw_text
    // is set after store_result, which overwrites it, to the prefix plus the untrimmed decode.
    if (with_prefix) {
        const size_t lead = text.find_first_not_of(' ');
        text = lead == std::string::npos ? std::string() : text.substr(lead);
    }
    s.has_result = 1;
    // The duration used for segment ends comes from the sample count at the model's sample rate.
    store_result(m, params, text, samples_to_ms(n_samples, hp.sample_rate), s);
    if (with_prefix) s.raw_text = std::string(params->transcript_prefix) + decoded;
    return causal_lm::status_from_flags(&s);
}

// Runs each item in turn through run on the same session.
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params) {
    return run_batch_serially(
        session, samples, n_samples, n_items,
        [session, params](const float* pcm, int n) { return run(session, pcm, n, params); });
}

}  // namespace talvo::granite
