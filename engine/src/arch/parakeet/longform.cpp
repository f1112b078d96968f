// parakeet long-form recognition: voice-activity scan, segmentation at
// pauses, one offline run per segment and the merge of the segment results.
#include "arch/parakeet/longform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/fillers.h"
#include "arch/parakeet/model.h"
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

// Byte size of the tensor context that each scan block's vad graph is built in.
constexpr size_t kVadCtxBytes = 1024u * 1024u;

// Prints the float with six significant digits and parses the result as a double. This way a value
// such as 0.1f becomes the double nearest 0.1 instead of carrying the float's widening error into
// the second-based comparisons.
double as_short_decimal(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", static_cast<double>(v));
    return std::strtod(text, nullptr);
}

// Rounds to the nearest sample; for example, 30 s at 16000 Hz gives 480000.
int64_t samples_of(double seconds, double rate) {
    return static_cast<int64_t>(std::rint(seconds * rate));
}

// Some interval has end > 0 and start < limit (seconds).
bool holds_speech(const std::vector<SpeechInterval>& intervals, double limit) {
    for (const SpeechInterval& iv : intervals) {
        if (iv.end > 0.0 && iv.start < limit) return true;
    }
    return false;
}

// Cut point of the pending window in seconds (step 4b).
double cut_point(const std::vector<SpeechInterval>& pauses, const LongformConfig& cfg) {
    // The first pass keeps the last pause lying wholly inside [min_segment, max_segment] and cuts
    // at its middle. Failing that, the cut is at the last pause midpoint within that range, else
    // at max_segment. For example, with min 1 and max 30, the pauses {12, 13} and {29.5, 31} give
    // 12.5. The pause {29.5, 31} alone gives 30, because its midpoint 30.25 is out of range.
    const SpeechInterval* inside = nullptr;
    for (const SpeechInterval& p : pauses) {
        if (p.start >= cfg.min_segment_seconds && p.end <= cfg.max_segment_seconds) inside = &p;
    }
    if (inside != nullptr) return (inside->start + inside->end) * 0.5;
    double c = cfg.max_segment_seconds;
    for (const SpeechInterval& p : pauses) {
        const double m = (p.start + p.end) * 0.5;
        if (m >= cfg.min_segment_seconds && m <= cfg.max_segment_seconds) c = m;
    }
    return c;
}

// Frees a block's tensor context on every way out.
struct ContextGuard {
    ggml_context* ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    // The scheduler is reset before the context holding the vad graph is freed.
    ~ContextGuard() {
        if (sched != nullptr) ggml_backend_sched_reset(sched);
        if (ctx != nullptr) ggml_free(ctx);
    }
};

// Runs the mel frontend and the vad graph over samples [start, start + k). It appends the kept
// per-frame probabilities to probs and writes speech intervals in seconds, relative to the block
// start, into out. scan_blocks counts only blocks that were actually scanned and tags their dumps.
talvo_status scan_one_block(const LongformConfig& cfg, ParakeetSession& s, const ParakeetModel& m,
                            const float* pcm, int32_t& scan_blocks, std::vector<float>& probs,
                            int64_t start, int64_t k, std::vector<SpeechInterval>& out) {
    const double rate = static_cast<double>(cfg.sample_rate);
    out.clear();
    // A block shorter than min_block_samples is not scanned; it is reported as one interval of
    // speech covering the whole block.
    if (k < cfg.min_block_samples) {
        out.push_back({0.0, static_cast<double>(k) / rate});
        return TALVO_STATUS_OK;
    }
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    const int32_t b = scan_blocks++;
    if (!m.frontend) {
        log_printf(TALVO_LOG_ERROR, "parakeet long-form: model has no MelFrontend");
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const Hparams& hp = m.hparams;

    std::vector<float> mel;
    int32_t n_mels = 0, T = 0;
    talvo_status st = m.frontend->compute(pcm + start, static_cast<uint64_t>(k), mel, n_mels, T);
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "parakeet long-form: MelFrontend::compute failed (%s)",
                   talvo_status_string(st));
        return st;
    }

    ContextGuard guard;
    guard.ctx = new_tensor_context(kVadCtxBytes);
    if (guard.ctx == nullptr) {
        log_printf(TALVO_LOG_ERROR, "parakeet long-form: ggml_init for the vad graph failed");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    const VadGraph g = build_vad_graph(guard.ctx, m.weights, hp, T, m.backend_name.c_str());
    if (g.graph == nullptr || g.mel_in == nullptr || g.prob == nullptr) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    st = ensure_scheduler(s.sched, m.backends.backends, kDefaultGraphSize,
                          "parakeet long-form: ggml_backend_sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    guard.sched = s.sched;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_printf(TALVO_LOG_ERROR, "parakeet long-form: ggml_backend_sched_alloc_graph failed");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }

    upload_input(g.mel_in, mel);
    // v is the valid frame count, taken from samples with kestrel masking and from the mel frames
    // otherwise. Each stride-2 stage then computes (L - 1) / 2 + 1, so v = 1000 gives 500, 250,
    // 125.
    const int32_t v =
        hp.kestrel_masking && hp.hop_length > 0 ? static_cast<int32_t>(k / hp.hop_length) : T;
    const int32_t L1 = (v - 1) / 2 + 1;
    const int32_t L2 = (L1 - 1) / 2 + 1;
    const int32_t L3 = (L2 - 1) / 2 + 1;
    // Each stage's valid mask receives that stage's length; the extent masks are filled with ones.
    if (hp.kestrel_masking) {
        upload_stage_mask(g.sub_masks.valid_s1, {L1});
        upload_stage_mask(g.sub_masks.valid_s2, {L2});
        upload_stage_mask(g.sub_masks.valid_s3, {L3});
        for (ggml_tensor* e : {g.sub_masks.extent_s2, g.sub_masks.extent_s3}) {
            if (e != nullptr) upload_input(e, std::vector<float>(ggml_nelements(e), 1.0f));
        }
    }

    set_backend_threads(s.sched, s.n_threads);
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet long-form: ggml_backend_sched_graph_compute failed (%d)",
                   static_cast<int>(cs));
        return TALVO_STATUS_BACKEND_ERROR;
    }

    const int64_t n_prob = ggml_nelements(g.prob);
    // Only the first L3 probabilities are kept, so frames past the valid length never reach the
    // interval search.
    const int64_t keep = std::max<int64_t>(0, std::min<int64_t>(L3, n_prob));
    std::vector<float> block(static_cast<size_t>(n_prob));
    if (n_prob > 0) {
        ggml_backend_tensor_get(g.prob, block.data(), 0, block.size() * sizeof(float));
    }
    block.resize(static_cast<size_t>(keep));

    if (dump_active()) {
        const std::string tag = "vad.b" + std::to_string(b) + ".";
        const int64_t mel_shape[2] = {n_mels, T};
        dump_host_f32((tag + "mel").c_str(), mel.data(), static_cast<int64_t>(n_mels) * T,
                      mel_shape, 2, "vad.mel");
        dump_graph_tensor((tag + "pre_encode").c_str(), g.pre_encode_out, "vad.pre_encode");
        dump_graph_tensor((tag + "proj").c_str(), g.proj, "vad.proj");
        dump_graph_tensor((tag + "ctx").c_str(), g.ctx, "vad.ctx");
        const int64_t prob_shape[1] = {keep};
        dump_host_f32((tag + "prob").c_str(), block.data(), keep, prob_shape, 1, "vad.prob");
    }

    // probs collects every scanned block's kept frames in scan order; run_longform dumps it.
    probs.insert(probs.end(), block.begin(), block.end());
    // Intervals are clipped to the block's duration in seconds.
    const double limit = static_cast<double>(k) / rate;
    for (const SpeechInterval& iv :
         speech_intervals_from_probs(block.data(), static_cast<uint32_t>(keep), cfg)) {
        out.push_back({iv.start, std::min(iv.end, limit)});
    }
    return TALVO_STATUS_OK;
}

// One segment's records moved into the accumulated result (step 5e-g).
struct Accumulated {
    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::string text;
    std::string raw_text;

    // Empty pieces are skipped, and non-empty ones are joined with a single space.
    void append_text(std::string& to, const std::string& piece) {
        if (piece.empty()) return;
        if (!to.empty()) to += ' ';
        to += piece;
    }

    // S and E are the segment's start and end in milliseconds within the whole audio. Each time is
    // moved by S, clamped to E and rounded. For example, with S = 30000 and E = 58000, t = 27990
    // gives 57990 and t = 28500 gives 58000. Indices are rebased by the counts held before this
    // call, and all tokens and words are tagged with n_seg, the first segment index this call
    // appends. The entries are moved out of s.
    void add(talvo_session& s, double S, double E) {
        auto shift = [S, E](int64_t t) {
            return static_cast<int64_t>(std::llround(std::min(E, S + static_cast<double>(t))));
        };
        const int32_t n_tok = static_cast<int32_t>(tokens.size());
        const int32_t n_word = static_cast<int32_t>(words.size());
        const int32_t n_seg = static_cast<int32_t>(segments.size());
        for (TokenEntry& t : s.tokens) {
            t.t0_ms = shift(t.t0_ms);
            t.t1_ms = shift(t.t1_ms);
            t.segment = n_seg;
            if (t.word >= 0) t.word += n_word;  // -1 (no word) stays -1
            tokens.push_back(std::move(t));
        }
        for (WordEntry& w : s.words) {
            w.t0_ms = shift(w.t0_ms);
            w.t1_ms = shift(w.t1_ms);
            w.segment = n_seg;
            w.first_token += n_tok;
            words.push_back(std::move(w));
        }
        for (SegmentEntry& g : s.segments) {
            g.t0_ms = shift(g.t0_ms);
            g.t1_ms = shift(g.t1_ms);
            g.first_word += n_word;
            g.first_token += n_tok;
            segments.push_back(std::move(g));
        }
        append_text(text, s.text);
        append_text(raw_text, s.raw_text);
    }
};

}  // namespace

LongformConfig make_longform_config(const Hparams& hp) {
    LongformConfig c;
    c.sample_rate = hp.sample_rate;
    // frame_seconds is the duration of one subsampled frame: hop 160 at 16000 Hz with factor 8
    // gives 0.08 s. A sample rate of 0 gives 0.
    c.frame_seconds = hp.sample_rate > 0 ? static_cast<double>(hp.hop_length) /
                                               static_cast<double>(hp.sample_rate) *
                                               static_cast<double>(hp.subsampling_factor)
                                         : 0.0;
    c.speech_threshold = hp.speech_threshold;
    c.min_speech_seconds = as_short_decimal(hp.min_speech_seconds);
    c.min_gap_seconds = as_short_decimal(hp.min_gap_seconds);
    c.max_segment_seconds = as_short_decimal(hp.max_segment_seconds);
    c.min_segment_seconds = as_short_decimal(hp.min_segment_seconds);
    c.min_pause_seconds = as_short_decimal(hp.min_pause_seconds);
    c.scan_block_seconds = as_short_decimal(hp.scan_block_seconds);
    return c;
}

bool fits_one_segment(int64_t n_samples, const LongformConfig& cfg) {
    // True when max_segment_seconds, rounded to samples, covers all of n_samples.
    const double limit = std::rint(cfg.max_segment_seconds * static_cast<double>(cfg.sample_rate));
    return limit >= static_cast<double>(n_samples);
}

// Splits n samples into scan blocks of at most B. While the remainder R is longer than B, a block
// takes min(R - T, B), so the final block keeps at least T samples. For example, with B = 1920000,
// T = 100000 and n = 2000000, the blocks are 1900000 and 100000 rather than 1920000 and 80000.
std::vector<int64_t> plan_scan_blocks(int64_t n, const LongformConfig& cfg) {
    std::vector<int64_t> blocks;
    if (n <= 0) return blocks;
    const double rate = static_cast<double>(cfg.sample_rate);
    const int64_t B = samples_of(cfg.scan_block_seconds, rate);
    const int64_t T = std::max(
        {samples_of(cfg.tail_floor_seconds, rate), samples_of(cfg.tail_seconds, rate), int64_t{4}});
    int64_t done = 0;
    while (done < n) {
        const int64_t R = n - done;
        int64_t block = R <= B ? R : std::min(R - T, B);
        if (block < 1) block = R;  // a scan block not longer than the tail
        blocks.push_back(block);
        done += block;
    }
    return blocks;
}

// Frame i covers [i*fs, (i + 1)*fs). Runs of frames at or above the threshold become intervals,
// and the loop goes one step past count to close a trailing run. A run starting less than min_gap
// after the previous interval extends it. For example, with fs = 0.08 and min_gap 0.1, probs 0.9,
// 0.9, 0.2, 0.8 give [0, 0.32). Intervals shorter than min_speech are dropped only after all
// merging.
std::vector<SpeechInterval> speech_intervals_from_probs(const float* probs, uint32_t count,
                                                        const LongformConfig& cfg) {
    std::vector<SpeechInterval> out;
    if (probs == nullptr && count > 0) return out;
    const double fs = cfg.frame_seconds;
    int64_t a = -1;
    for (int64_t i = 0; i <= static_cast<int64_t>(count); ++i) {
        const bool speech = i < static_cast<int64_t>(count) &&
                            probs[static_cast<size_t>(i)] >= cfg.speech_threshold;
        if (speech) {
            if (a < 0) a = i;
            continue;
        }
        if (a < 0) continue;
        const double start = static_cast<double>(a) * fs;
        const double end = static_cast<double>(i) * fs;
        if (!out.empty() && start - out.back().end < cfg.min_gap_seconds) {
            out.back().end = end;
        } else {
            out.push_back({start, end});
        }
        a = -1;
    }
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const SpeechInterval& iv) {
                                 return iv.end - iv.start < cfg.min_speech_seconds;
                             }),
              out.end());
    return out;
}

std::vector<SpeechInterval> find_pauses(const std::vector<SpeechInterval>& intervals,
                                        const LongformConfig& cfg, double window_seconds) {
    std::vector<SpeechInterval> sorted = intervals;
    std::sort(sorted.begin(), sorted.end(), [](const SpeechInterval& x, const SpeechInterval& y) {
        return x.start != y.start ? x.start < y.start : x.end < y.end;
    });
    // The one-microsecond slack lets a gap equal to min_pause count despite rounding.
    const double P = cfg.min_pause_seconds - 0.000001;
    std::vector<SpeechInterval> pauses;
    double r = 0.0;
    // r is the furthest end seen so far, starting at 0. Leading silence therefore counts as a
    // pause, and overlapping intervals never yield a negative gap. For example, {0.5, 3} and {3.1,
    // 8} in a 10 s window with min_pause 0.2 give the pauses {0, 0.5} and {8, 10}.
    for (const SpeechInterval& iv : sorted) {
        if (iv.start - r >= P) pauses.push_back({r, iv.start});
        r = std::max(r, iv.end);
    }
    if (window_seconds - r >= P) pauses.push_back({r, window_seconds});
    return pauses;
}

// Audio no longer than max_segment is one segment. Otherwise blocks are scanned in order into a
// pending window that begins at origin. Whenever the window exceeds M samples, it is cut at a
// pause and the part before the cut becomes a segment. Speechless parts are dropped, so the
// segments need not be contiguous.
talvo_status segment_long_audio(int64_t n, const LongformConfig& cfg, const ScanFn& scan,
                                std::vector<AudioSegment>& out) {
    out.clear();
    if (n <= 0) return TALVO_STATUS_OK;
    const double rate = static_cast<double>(cfg.sample_rate);
    const int64_t M = samples_of(cfg.max_segment_seconds, rate);
    if (M >= n) {
        out.push_back({0, n});
        return TALVO_STATUS_OK;
    }
    int64_t block_start = 0, origin = 0, pending = 0, cuts = 0;
    std::vector<SpeechInterval> intervals, found;
    for (const int64_t k : plan_scan_blocks(n, cfg)) {
        const talvo_status st = scan(block_start, k, found);
        if (st != TALVO_STATUS_OK) return st;
        // Before this block is added, pending equals the block's offset inside the window, so
        // block-relative intervals become window-relative.
        const double shift = static_cast<double>(pending) / rate;
        for (const SpeechInterval& iv : found)
            intervals.push_back({iv.start + shift, iv.end + shift});
        block_start += k;
        pending += k;

        while (pending > M) {
            const double W = static_cast<double>(pending) / rate;
            const double c = cut_point(find_pauses(intervals, cfg, W), cfg);
            // A cut of 0 samples would repeat forever: at least one sample.
            const int64_t h = std::clamp<int64_t>(samples_of(c, rate), 1, pending);
            const double cs = static_cast<double>(h) / rate;
            // A cut span without speech is skipped, but origin still moves past it.
            if (holds_speech(intervals, cs)) out.push_back({origin, h});
            std::vector<SpeechInterval> rest;
            for (const SpeechInterval& iv : intervals) {
                // Intervals ending before the cut are dropped, and those straddling it are clipped
                // to start at 0 in the new window.
                if (iv.end > cs) rest.push_back({std::max(iv.start - cs, 0.0), iv.end - cs});
            }
            intervals = std::move(rest);
            origin += h;
            cuts += 1;
            pending -= h;
        }
    }
    // With no cut at all, the whole audio is kept. After a cut, the tail is kept only when it is
    // long enough and holds speech.
    if (cuts == 0) {
        out.push_back({origin, pending});
    } else if (pending >= cfg.min_block_samples &&
               holds_speech(intervals, static_cast<double>(pending) / rate)) {
        out.push_back({origin, pending});
    }
    return TALVO_STATUS_OK;
}

ScanFn scan_block_vad(const LongformConfig& cfg, ParakeetSession& session,
                      const ParakeetModel& model, const float* pcm, int32_t& scan_blocks,
                      std::vector<float>& probs) {
    // cfg is captured by copy; session, model, scan_blocks and probs are captured by reference and
    // must outlive the returned function.
    return [cfg, &session, &model, pcm, &scan_blocks, &probs](int64_t start, int64_t length,
                                                              std::vector<SpeechInterval>& out) {
        return scan_one_block(cfg, session, model, pcm, scan_blocks, probs, start, length, out);
    };
}

// Splits the audio with the vad scan, runs each segment offline and merges the results into the
// session. Any failure or abort resets the result and returns that status.
talvo_status run_longform(ParakeetSession& s, const ParakeetModel& model, const float* pcm,
                          int n_samples, const talvo_run_params* params) {
    if (pcm == nullptr || n_samples <= 0) return TALVO_STATUS_INVALID_ARGUMENT;
    const bool dumps = dump_enabled();
    const LongformConfig cfg = make_longform_config(model.hparams);
    const double rate = static_cast<double>(cfg.sample_rate);
    const int64_t t0 = ggml_time_us();
    int32_t scan_blocks = 0;
    std::vector<float> probs;
    std::vector<AudioSegment> segments;
    talvo_status st = segment_long_audio(
        n_samples, cfg, scan_block_vad(cfg, s, model, pcm, scan_blocks, probs), segments);
    if (st != TALVO_STATUS_OK) {
        reset_result(&s);
        return st;
    }
    const int64_t t1 = ggml_time_us();

    if (dumps && !probs.empty()) {
        const int64_t shape[1] = {static_cast<int64_t>(probs.size())};
        dump_host_f32("vad.prob", probs.data(), shape[0], shape, 1, "vad.prob");
    }
    log_printf(TALVO_LOG_DEBUG, "parakeet long-form: %d scan blocks, %zu segments", scan_blocks,
               segments.size());
    if (dumps && !segments.empty()) {
        std::vector<float> table;
        for (const AudioSegment& g : segments) {
            table.push_back(static_cast<float>(g.start));
            table.push_back(static_cast<float>(g.length));
        }
        const int64_t shape[2] = {static_cast<int64_t>(segments.size()), 2};
        dump_host_f32("longform.segments", table.data(), shape[0] * 2, shape, 2,
                      "longform.segments");
    }

    // The time spent on the vad scan is counted as encode time.
    int64_t mel_us = 0, encode_us = t1 - t0, decode_us = 0;
    talvo_run_params seg_params{};
    if (params != nullptr) seg_params = *params;
    // Segments are always decoded with token timestamps, so the merge keeps the finest times;
    // reduce_granularity later lowers them to the requested level.
    seg_params.timestamps = TALVO_TIMESTAMPS_TOKEN;

    Accumulated acc;
    for (size_t i = 0; i < segments.size(); ++i) {
        const AudioSegment& g = segments[i];
        // Abort is checked before each segment, and the result is reset on the way out.
        if (s.abort_requested()) st = TALVO_STATUS_ABORTED;
        if (st == TALVO_STATUS_OK) {
            reset_result(&s);
            const std::string prefix = "seg." + std::to_string(i) + ".";
            dump_push_name(prefix.c_str());
            st = run_offline(s, model, pcm + g.start, static_cast<int>(g.length), &seg_params,
                             nullptr);
            dump_pop_name();
        }
        if (st != TALVO_STATUS_OK) {
            reset_result(&s);
            return st;
        }
        mel_us += s.mel_us;
        encode_us += s.encode_us;
        decode_us += s.decode_us;
        // For example, a segment starting at sample 480000 at 16000 Hz gives S = 30000 ms.
        const double S = static_cast<double>(g.start) * 1000.0 / rate;
        const double E = static_cast<double>(g.start + g.length) * 1000.0 / rate;
        acc.add(s, S, E);
    }

    reset_result(&s);
    s.tokens = std::move(acc.tokens);
    s.words = std::move(acc.words);
    s.segments = std::move(acc.segments);
    s.text = std::move(acc.text);
    s.raw_text = std::move(acc.raw_text);
    s.mel_us = mel_us;
    s.encode_us = encode_us;
    s.decode_us = decode_us;

    // When every part was silent, no segments exist, has_result stays unset and the call still
    // returns OK. The granularity is params->timestamps unless params is null or AUTO, in which
    // case the model's capability is used.
    if (!s.segments.empty()) {
        int32_t G = params != nullptr ? params->timestamps : TALVO_TIMESTAMPS_AUTO;
        if (params == nullptr || G == TALVO_TIMESTAMPS_AUTO) G = model.capabilities.timestamps;
        reduce_granularity(s, G);
        s.returned_timestamps = G;
        s.has_result = 1;
    }
    return TALVO_STATUS_OK;
}

}  // namespace talvo::parakeet
