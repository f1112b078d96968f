// granite_speech5_ctc runs: one utterance, and batches in one padded encoder
// pass with a one-by-one fallback; greedy CTC and the result.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "audio/sample_time.h"
#include "batch.h"
#include "dump.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"

namespace talvo::granite5_ctc {
namespace {

// Recognises audio with greedy CTC over encoder logits. run builds features for one clip, encodes
// them, copies the logits back and decodes them. run_batch builds features for each clip in
// parallel and pads them to the longest clip for one encoder pass. It decodes each item only up to
// its valid length. If any item's features or the batched encode fails, it falls back to running
// the items one by one. decode_logits takes each frame's best token, merges repeats unless a blank
// lies between them, and stores tokens, text and one segment on the session. The casts here are
// valid only when the model's descriptor is this architecture's.
bool resolve(talvo_session* session, Granite5CtcSession*& s, const Granite5CtcModel*& m) {
    const talvo_model* base = session->model;
    if (base == nullptr || base->descriptor != &kArchDescriptor) return false;
    m = static_cast<const Granite5CtcModel*>(base);
    s = static_cast<Granite5CtcSession*>(session);
    // A model without backends or a front end cannot run, and the caller treats that as an invalid
    // argument.
    return !m->backends.backends.empty() && m->frontend != nullptr;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A non-positive sample rate gives a duration of 0 rather than a division.
int64_t duration_ms(int64_t n, int32_t sample_rate) {
    return sample_rate > 0 ? samples_to_ms(n, sample_rate) : 0;
}

}  // namespace

// "  a \t b  " becomes "a b". pending is set only once out has text, so leading space is dropped,
// and it is never flushed at the end, so trailing space is dropped too.
std::string normalize_whitespace(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    bool pending = false;
    for (char c : raw) {
        if (is_space(c)) {
            pending = !out.empty();
            continue;
        }
        if (pending) out.push_back(' ');
        pending = false;
        out.push_back(c);
    }
    return out;
}

void decode_ctc(const float* logits, int32_t frames, int32_t V, int32_t blank_id,
                std::vector<CtcEmission>& out) {
    out.clear();
    // On bad input, out stays empty.
    if (logits == nullptr || frames <= 0 || V <= 0) return;
    // -1 matches no real token id, so the first non-blank frame always emits.
    int32_t prev = -1;
    for (int32_t t = 0; t < frames; ++t) {
        const float* x = logits + static_cast<size_t>(t) * static_cast<size_t>(V);
        const int32_t a = argmax_first(x, V);
        // prev is updated on every frame, blanks included. So A A blank A gives A, A, while A A A
        // gives a single A.
        if (a != prev && a != blank_id && a >= 0) {
            double sum = 0.0;
            // The softmax of the winning logit is 1 / sum of exp(x_j - x_a). Every exponent is at
            // most 0, so nothing overflows. For logits [2, 0, 0]: sum = 1 + 2e^-2 ≈ 1.27, so p ≈
            // 0.79.
            for (int32_t j = 0; j < V; ++j) sum += std::exp(static_cast<double>(x[j] - x[a]));
            const float p = sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
            out.push_back({a, p, t});
        }
        prev = a;
    }
}

void store_result(talvo_session& s, const Tokenizer& tok, const std::vector<CtcEmission>& emissions,
                  int64_t duration) {
    // Clears everything from the previous result first, so an empty decode cannot leave old text
    // behind.
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    s.raw_text.clear();
    std::vector<int32_t> ids;
    ids.reserve(emissions.size());
    for (const CtcEmission& e : emissions) {
        TokenEntry t;
        t.id = e.id;
        t.piece = tok.decode(&e.id, 1);
        t.confidence = e.p;
        t.segment = 0;
        t.word = -1;
        s.tokens.push_back(std::move(t));
        ids.push_back(e.id);
    }
    s.returned_timestamps = 0;
    s.has_result = 1;
    // With no emissions, the result is marked present but has no text and no segment.
    if (emissions.empty()) return;
    s.raw_text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    s.text = normalize_whitespace(s.raw_text);
    SegmentEntry seg;
    seg.text = s.text;
    seg.t0_ms = 0;
    // One segment covers the whole clip from 0 to its duration in milliseconds.
    seg.t1_ms = std::max<int64_t>(duration, 0);
    seg.first_token = 0;
    seg.n_tokens = static_cast<int32_t>(s.tokens.size());
    s.segments.push_back(std::move(seg));
}

void decode_logits(Granite5CtcSession& s, const Granite5CtcModel& m, const float* logits,
                   int32_t frames, int32_t V, int64_t duration, int batch_index) {
    if (dump_active()) {
        std::string name = "dec.ctc_logits";
        // Batch items get a ".b<i>" suffix so that their dumps do not overwrite each other.
        if (batch_index >= 0) name += ".b" + std::to_string(batch_index);
        const int64_t shape[2] = {frames, V};
        dump_host_f32(name.c_str(), logits, static_cast<int64_t>(frames) * V, shape, 2,
                      "decoder.ctc_logits");
    }
    const int64_t t0 = ggml_time_us();
    std::vector<CtcEmission> emissions;
    decode_ctc(logits, frames, V, m.hparams.blank_id, emissions);
    store_result(s, m.tok, emissions, duration);
    s.decode_us = ggml_time_us() - t0;
}

talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* /*params*/) {
    Granite5CtcSession* sp = nullptr;
    const Granite5CtcModel* mp = nullptr;
    if (session == nullptr || samples == nullptr || n_samples <= 0 || !resolve(session, sp, mp)) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    Granite5CtcSession& s = *sp;
    const Granite5CtcModel& m = *mp;
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    dump_enabled();
    const Hparams& hp = m.hparams;

    int64_t t0 = ggml_time_us();
    int32_t T = 0;
    talvo_status st = frontend(*m.frontend, hp, samples, n_samples, s.n_threads, s.features, T);
    if (st != TALVO_STATUS_OK) {
        // Only used to convert the sample count to seconds in the message. Rates below 2 are
        // treated as 1.
        const double rate = hp.sample_rate < 2 ? 1.0 : static_cast<double>(hp.sample_rate);
        log_printf(TALVO_LOG_ERROR,
                   "granite5_ctc run: frontend failed on %d samples (%.2f s) — the clip is too "
                   "short to produce an encoder frame.",
                   n_samples, n_samples / rate);
        return st;
    }
    s.mel_us = ggml_time_us() - t0;

    EncoderGraph g;
    // Empty lengths select the single-utterance graph with no masks.
    st = encode(s, m, T, {}, g);
    if (st != TALVO_STATUS_OK) return st;
    const int32_t V = hp.output_dim;
    const size_t count = static_cast<size_t>(V) * static_cast<size_t>(g.frames);
    s.logits.resize(count);
    // Copies frames x V floats, frame-major, to match what decode_ctc expects.
    ggml_backend_tensor_get(g.logits, s.logits.data(), 0, count * sizeof(float));
    decode_logits(s, m, s.logits.data(), g.frames, V, duration_ms(n_samples, hp.sample_rate), -1);
    return TALVO_STATUS_OK;
}

talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params) {
    Granite5CtcSession* sp = nullptr;
    const Granite5CtcModel* mp = nullptr;
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n_items <= 0 ||
        !resolve(session, sp, mp)) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    Granite5CtcSession& s = *sp;
    const Granite5CtcModel& m = *mp;
    const Hparams& hp = m.hparams;
    dump_enabled();
    s.batch_results.clear();  // records of an earlier batch never mix with these

    // Falls back to resolve_n_threads(8) when the session has no thread count.
    const int N = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
    const int W = std::max(std::min(N, n_items), 1);
    // Threads are split between workers. For example, 8 threads and 3 items give 3 workers with 2
    // spectrogram threads each.
    const int spectrogram_threads = std::max(N / W, 1);
    const size_t count = static_cast<size_t>(n_items);
    std::vector<std::vector<float>> features(count);
    std::vector<int32_t> frames(count, 0);
    const int64_t t0 = ggml_time_us();
    const bool all_ok = parallel_for(n_items, W, [&](int i) {
        if (samples[i] == nullptr || n_samples[i] <= 0) return false;
        const size_t k = static_cast<size_t>(i);
        return frontend(*m.frontend, hp, samples[i], n_samples[i], spectrogram_threads, features[k],
                        frames[k]) == TALVO_STATUS_OK &&
               frames[k] > 0;
    });
    const int64_t frontend_us = ggml_time_us() - t0;

    auto serially = [&] {
        return run_batch_serially(&s, samples, n_samples, n_items,
                                  [&](const float* pcm, int n) { return run(&s, pcm, n, params); });
    };
    // Any null clip, empty clip or front-end failure sends the whole batch through single runs.
    if (!all_ok) return serially();

    const int32_t T = *std::max_element(frames.begin(), frames.end());
    std::vector<int> widths(count);
    for (size_t i = 0; i < count; ++i) widths[i] = frames[i] * hp.input_dim;
    // Each item's rows are padded to the longest item's T frames.
    pad_batch(s.features, features, widths, 1, T * hp.input_dim);
    s.mel_us = frontend_us;

    EncoderGraph g;
    // A batched encode failure also falls back to running the items one by one.
    if (encode(s, m, T, frames, g) != TALVO_STATUS_OK) return serially();
    const int32_t V = hp.output_dim;
    // Each item takes g.frames x V floats of the padded output.
    const size_t stride = static_cast<size_t>(V) * static_cast<size_t>(g.frames);
    s.logits.resize(stride * count);
    ggml_backend_tensor_get(g.logits, s.logits.data(), 0, s.logits.size() * sizeof(float));
    return decode_batch_items(&s, n_items, s.logits.data(), stride, s.encode_us, frontend_us,
                              [&](int i, const float* slice) {
                                  const size_t k = static_cast<size_t>(i);
                                  // Decoding stops at the item's own valid frame count, so frames
                                  // that are only padding never emit tokens.
                                  const int32_t n = std::min(g.frames, g.valid[k]);
                                  decode_logits(s, m, slice, n, V,
                                                duration_ms(n_samples[i], hp.sample_rate), i);
                                  return TALVO_STATUS_OK;
                              });
}

}  // namespace talvo::granite5_ctc
