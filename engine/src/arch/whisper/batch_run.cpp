/*
 * Transcribes several recordings at once, falling back to one single run per recording whenever
 * the batched path cannot reproduce that run. whisper_run_batch checks its inputs, then batch_body
 * decides: either the whole batch goes serial, or a shared prompt plan is built. In the batched
 * case it computes mel spectrograms in parallel, encodes each recording in turn (with language
 * detection), and fills one batched cache with every recording's cross rows. It then runs decode
 * passes over the temperature list, accepting or retrying each recording on compression-ratio,
 * log-probability and no-speech thresholds. Recordings marked serial along the way are run singly
 * afterwards, and all results are appended to the session in input order.
 */
#include "arch/whisper/batch_run.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "arch/whisper/batch_decode.h"
#include "arch/whisper/decode.h"
#include "arch/whisper/fallback.h"
#include "arch/whisper/graph.h"
#include "arch/whisper/model.h"
#include "arch/whisper/prompt.h"
#include "arch/whisper/run.h"
#include "backend.h"
#include "batch.h"
#include "dump.h"
#include "env.h"
#include "ggml-backend.h"
#include "log.h"
#include "parallel.h"

namespace talvo::whisper {
namespace {

// Used when the extension's seed is 0; recording r's engine gets this seed plus r.
constexpr uint32_t kDefaultBatchSeed = 1463005566u;
constexpr ggml_fp16_t kF16Zero = 0x0000;
constexpr ggml_fp16_t kF16NegInf = 0xFC00;

bool non_empty(const char* s) { return s != nullptr && s[0] != '\0'; }

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

BatchResult empty_result(talvo_status status) {
    BatchResult r;
    r.status = status;
    return r;
}

// One recording through the single run.
BatchResult run_one(WhisperSession& s, const float* samples, int count,
                    const talvo_run_params* params) {
    // Catches null or empty input here, so run is never called with it.
    if (samples == nullptr || count < 1) return empty_result(TALVO_STATUS_INVALID_ARGUMENT);
    const talvo_status status = run(&s, samples, count, params);
    return status == TALVO_STATUS_OK ? snapshot_result(&s, TALVO_STATUS_OK) : empty_result(status);
}

// What the batched path shares across recordings, or why it cannot run.
struct Plan {
    talvo_whisper_run_ext ext{};
    int32_t timestamps = TALVO_TIMESTAMPS_NONE;
    bool want_ts = false;
    bool multilingual = false;
    int32_t task_token = -1;
    int32_t language_token = -1;   // -1: detected per recording
    // Built once and shared, so every batched recording gets the same prompt length P.
    std::vector<int32_t> context;  // [sop] + ids, or empty
};

// Steps 6 and 8: false sends the whole batch to the serial path.
bool plan_prompt(const WhisperModel& model, const talvo_run_params* params, Plan& plan) {
    const Hparams& hp = model.hparams;
    const int32_t task = params != nullptr ? params->task : TALVO_TASK_RECOGNIZE;
    const char* language = params != nullptr ? params->language : nullptr;
    // Multilingual models need a task token and a known language code; otherwise only
    // transcription in English, or with no language given, stays batched.
    if (plan.multilingual) {
        plan.task_token =
            task == TALVO_TASK_TRANSLATE ? hp.translate_token_id : hp.transcribe_token_id;
        if (plan.task_token < 0) return false;
        if (non_empty(language)) {
            const auto it =
                std::find(model.language_codes.begin(), model.language_codes.end(), language);
            if (it == model.language_codes.end()) return false;
            const size_t i = static_cast<size_t>(it - model.language_codes.begin());
            // A code with no matching token id maps to -1 and is refused just below.
            plan.language_token =
                i < model.language_token_ids.size() ? model.language_token_ids[i] : -1;
            // Outside the vocabulary the single run refuses it.
            if (plan.language_token < 0 || plan.language_token >= hp.dec_vocab_size) return false;
        }
    } else {
        if (task == TALVO_TASK_TRANSLATE) return false;
        if (non_empty(language) && std::strcmp(language, "en") != 0) return false;
    }

    const int32_t sop = prev_sot_id(model);
    const int32_t eot = eot_id(model);
    const talvo_whisper_run_ext& ext = plan.ext;
    // By default this is half the decoder positions minus one, for example 448 / 2 - 1 = 223.
    const int32_t budget =
        ext.max_prev_tokens > 0 ? ext.max_prev_tokens : hp.dec_max_target_positions / 2 - 1;
    std::vector<int32_t> ids;
    // A prompt or vocabulary in the run parameters takes precedence over the extension's prompt
    // tokens and initial prompt; either way, a model without a previous-context token sends the
    // batch serial.
    if (params != nullptr && (params->n_vocabulary > 0 || non_empty(params->prompt))) {
        if (sop < 0) return false;
        if (build_generic_prompt(model, params, budget, eot, ids) != TALVO_STATUS_OK) return false;
    } else if ((ext.prompt_tokens != nullptr && ext.n_prompt_tokens > 0) ||
               non_empty(ext.initial_prompt)) {
        if (sop < 0) return false;
        if (ext.prompt_tokens != nullptr && ext.n_prompt_tokens > 0) {
            // A prompt that already begins with the previous-context token is left to the single
            // run.
            if (ext.prompt_tokens[0] == sop) return false;
            ids.assign(ext.prompt_tokens, ext.prompt_tokens + ext.n_prompt_tokens);
        } else if (initial_prompt_tokens(model, ext.initial_prompt, eot, ids) != TALVO_STATUS_OK) {
            return false;
        }
        // Keeps only the newest ids: 300 ids with a budget of 223 drops the first 77; a budget of
        // 0 or less drops them all, which leaves the context empty.
        const size_t keep = std::min(ids.size(), static_cast<size_t>(std::max(budget, 0)));
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
    }
    plan.context.clear();
    if (!ids.empty()) {
        plan.context.push_back(sop);
        plan.context.insert(plan.context.end(), ids.begin(), ids.end());
    }
    return true;
}

// Step 11: an S-sample window's log-mel, frame-major. A front end giving
// another frame count than W goes to the single run, whose own check
// answers it; uploading W frames from a shorter window would read past it.
void mel_of(const WhisperModel& model, BatchDecodeState& st, BatchItem& item, const float* pcm,
            int count, int64_t S) {
    const Hparams& hp = model.hparams;
    // Recordings longer than S never reach here, so zero-padding up to S is all that is needed.
    std::vector<float> padded(static_cast<size_t>(S), 0.0f);
    std::memcpy(padded.data(), pcm,
                static_cast<size_t>(std::min<int64_t>(S, count)) * sizeof(float));
    std::vector<float> features;
    int32_t n_mels = 0, n_frames = 0;
    const talvo_status status = model.frontend->compute(padded.data(), static_cast<uint64_t>(S),
                                                        features, n_mels, n_frames, 1);
    if (status != TALVO_STATUS_OK || n_mels != hp.enc_num_mel_bins || n_frames < 1 ||
        n_frames != st.W) {
        // Clearing the flag is enough, because batch_body marks such recordings serial after the
        // parallel phase.
        item.batched = 0;
        return;
    }
    item.mel.resize(static_cast<size_t>(n_frames) * static_cast<size_t>(n_mels));
    for (int32_t m = 0; m < n_mels; ++m) {
        // The front end returns one row of n_frames values per mel bin; the loop transposes this
        // into frame-major order for encode_window.
        const float* row = features.data() + static_cast<size_t>(m) * n_frames;
        for (int32_t f = 0; f < n_frames; ++f) {
            item.mel[static_cast<size_t>(f) * n_mels + m] = row[f];
        }
    }
}

// Steps 12 and 13: each batched recording encoded in turn, its output kept on
// the host, its language detected when needed.
talvo_status encode_all(BatchDecodeState& st, const Plan& plan, std::vector<int32_t>& languages) {
    WhisperSession& s = *st.session;
    const WhisperModel& model = *st.model;
    const Hparams& hp = model.hparams;
    const size_t D = static_cast<size_t>(hp.dec_d_model);
    std::vector<float> logits;
    // Encoding runs one recording at a time on the session, and each output is copied into
    // item.enc before the next encode.
    for (size_t r = 0; r < st.items.size(); ++r) {
        BatchItem& item = st.items[r];
        if (!item.batched) continue;
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        const int64_t t0 = ggml_time_us();
        int32_t t_enc = 0;
        const talvo_status status =
            encode_window(s, model, item.mel.data(), hp.enc_num_mel_bins, st.W, false, t_enc);
        st.encode_us += ggml_time_us() - t0;
        // A failed or empty encode moves only this recording to the serial path.
        if (status != TALVO_STATUS_OK || t_enc < 1) {
            item.batched = 0;
            item.serial = 1;
            continue;
        }
        item.t_enc = t_enc;
        item.enc.resize(static_cast<size_t>(t_enc) * D);
        ggml_backend_tensor_get(s.enc_out.tensor, item.enc.data(), 0,
                                item.enc.size() * sizeof(float));
        // T_max is the longest encoder output; every sequence's cross rows and mask are sized to
        // it.
        st.T_max = std::max(st.T_max, t_enc);

        languages[r] = plan.language_token;
        if (plan.language_token < 0 && plan.multilingual && !model.language_token_ids.empty()) {
            int32_t index = -1;
            const talvo_status ds = detect_language_token(s, model, item.enc.data(), t_enc, logits,
                                                          languages[r], index);
            // A detection failure ends the whole batch with that status.
            if (ds != TALVO_STATUS_OK) return ds;
            if (index >= 0 && static_cast<size_t>(index) < model.language_codes.size()) {
                item.language = model.language_codes[static_cast<size_t>(index)];
            }
        }
        // A multilingual prompt needs a language token, so a recording left without one is decoded
        // serially.
        if (plan.multilingual && languages[r] < 0) {
            item.batched = 0;
            item.serial = 1;
        }
    }
    return TALVO_STATUS_OK;
}

// Steps 17 to 20: the batched cache (kept when n, T_max and cap repeat), every
// recording's cross rows in one graph, and the cross mask.
talvo_status prepare_cache(BatchDecodeState& st) {
    WhisperSession& s = *st.session;
    const WhisperModel& model = *st.model;
    const Hparams& hp = model.hparams;
    KvCache& kv = s.kv;
    // When n, T_max and cap match, the existing cache is cleared and its counters reset instead of
    // being reallocated.
    if (kv.ctx != nullptr && kv.n_seq == st.n && kv.n_audio_ctx == st.T_max && kv.n_ctx == st.cap) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_past = 0;
        kv.n_used = 0;
        kv.cross_valid = false;
    } else {
        kv_cache_free(kv);
        if (!kv_cache_init_batched(kv, model.backend.primary, st.cap, st.T_max, hp.dec_d_model,
                                   hp.dec_n_layers, st.n, cache_type(model, s.kv_type))) {
            log_printf(TALVO_LOG_ERROR, "whisper run_batch: kv_cache_init_batched failed");
            return TALVO_STATUS_OUT_OF_MEMORY;
        }
    }

    if (!reset_compute_ctx(s, 16 * kMiB)) {
        log_printf(TALVO_LOG_ERROR, "whisper run_batch: ggml_init for cross_kv failed");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    const DecoderGraph g =
        build_cross_kv_graph_batched(s.graph_ctx, model.weights, hp, kv, st.T_max, st.n);
    if (g.graph == nullptr || g.encoder_out == nullptr) {
        log_printf(TALVO_LOG_ERROR, "whisper run_batch: build_cross_kv_graph_batched failed");
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_printf(TALVO_LOG_ERROR, "whisper run_batch: alloc_graph failed (cross_kv)");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    const size_t D = static_cast<size_t>(hp.dec_d_model);
    // Sequence r's encoder output occupies block r; shorter outputs and non-batched rows stay
    // zero, for example 1200 of 1500 frames leaves 300 zero frames.
    const size_t block = static_cast<size_t>(st.T_max) * D;
    std::vector<float> input(block * static_cast<size_t>(st.n), 0.0f);
    for (size_t r = 0; r < st.items.size(); ++r) {
        const BatchItem& item = st.items[r];
        if (item.batched) std::copy(item.enc.begin(), item.enc.end(), input.begin() + r * block);
    }
    ggml_backend_tensor_set(g.encoder_out, input.data(), 0, input.size() * sizeof(float));
    const ggml_status cst = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "whisper run_batch: cross_kv compute failed (%d)",
                   static_cast<int>(cst));
        return TALVO_STATUS_BACKEND_ERROR;
    }
    kv.cross_valid = true;

    const size_t T = static_cast<size_t>(st.T_max);
    st.cross_mask.assign(T * static_cast<size_t>(st.n), kF16NegInf);
    for (size_t r = 0; r < st.items.size(); ++r) {
        const BatchItem& item = st.items[r];
        // A batched row opens only its real encoder frames; a non-batched row opens one column so
        // that no row is fully masked.
        const size_t open = item.batched ? std::min(T, static_cast<size_t>(item.t_enc)) : 1;
        std::fill_n(st.cross_mask.begin() + r * T, open, kF16Zero);
    }
    return TALVO_STATUS_OK;
}

talvo_status batch_body(WhisperSession& s, const float* const* samples, const int* n_samples, int n,
                        const talvo_run_params* params) {
    const auto& model = static_cast<const WhisperModel&>(*s.model);
    const Hparams& hp = model.hparams;

    Plan plan;
    const void* ext = params != nullptr ? params->extension : nullptr;
    talvo_status status = talvo_ext_check(ext, TALVO_EXT_WHISPER_RUN, 80);
    if (status != TALVO_STATUS_OK) return status;
    if (ext != nullptr) {
        // The extension is copied, so the plan does not depend on the caller's struct after this
        // point.
        std::memcpy(&plan.ext, ext, sizeof plan.ext);
    } else {
        talvo_whisper_run_ext_init(&plan.ext);
    }
    // Refused extension values: each single run repeats the check and answers it.
    const bool ext_usable = ext == nullptr || check_run_ext(model, plan.ext) == TALVO_STATUS_OK;
    plan.timestamps = params != nullptr ? params->timestamps : TALVO_TIMESTAMPS_NONE;
    plan.want_ts =
        plan.timestamps == TALVO_TIMESTAMPS_AUTO || plan.timestamps == TALVO_TIMESTAMPS_SEGMENT;

    // Any of these conditions sends every recording through the single run.
    const bool whole_serial = n == 1 || !s.flash_dec || is_cpu_class_device(model.backend.kind) ||
                              dump_active() || plan.timestamps == TALVO_TIMESTAMPS_WORD ||
                              (plan.ext.prompt_condition == TALVO_WHISPER_PROMPT_ALL_SEGMENTS &&
                               plan.ext.condition_on_prev_tokens == 0) ||
                              !ext_usable;
    if (whole_serial) return run_batch_serial(&s, samples, n_samples, n, params);
    dump_enabled();

    plan.multilingual = model.capabilities.lang_detect != 0;
    // A prompt the batched path cannot build sends the whole batch serial, before any audio is
    // processed.
    if (!plan_prompt(model, params, plan))
        return run_batch_serial(&s, samples, n_samples, n, params);

    BatchDecodeState st;
    st.session = &s;
    st.model = &model;
    st.n = n;
    st.want_ts = plan.want_ts;
    st.eot = eot_id(model);
    // Both ids are derived from the no-timestamps token id, one above it and one below it.
    st.ts_begin = hp.no_timestamps_token_id + 1;
    st.no_speech_id = hp.no_timestamps_token_id - 1;
    st.n_vocab = hp.dec_vocab_size;
    st.W = hp.fe_nb_max_frames > 0 ? hp.fe_nb_max_frames : 3000;
    const int64_t S = hp.fe_n_samples > 0 ? hp.fe_n_samples : 480000;
    const std::vector<float> temperatures =
        temperature_list(plan.ext.temperature, plan.ext.temperature_inc);
    st.max_initial_index = max_initial_index(plan.ext.max_initial_timestamp,
                                             static_cast<int32_t>(st.n_vocab - st.ts_begin));
    st.context_len = static_cast<int32_t>(plan.context.size());

    st.items.resize(static_cast<size_t>(n));
    // Invalid input gets an immediate error result; input longer than one window goes serial;
    // everything else starts batched.
    for (int r = 0; r < n; ++r) {
        BatchItem& item = st.items[static_cast<size_t>(r)];
        if (samples[r] == nullptr || n_samples[r] < 1) {
            item.result = empty_result(TALVO_STATUS_INVALID_ARGUMENT);
            item.stored = 1;
        } else if (n_samples[r] > S) {
            item.serial = 1;
        } else {
            item.batched = 1;
        }
    }

    int64_t t0 = ggml_time_us();
    const int threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
    // Each task writes only its own item, which is why the flags are separate bytes.
    parallel_for(n, threads, [&](int r) {
        BatchItem& item = st.items[static_cast<size_t>(r)];
        if (item.batched) mel_of(model, st, item, samples[r], n_samples[r], S);
        return true;
    });
    for (BatchItem& item : st.items) {
        // Recordings whose mel was refused lost their batched flag and are now routed to the
        // single run.
        if (!item.stored && !item.serial && !item.batched) item.serial = 1;
    }
    st.mel_us = ggml_time_us() - t0;

    std::vector<int32_t> languages(static_cast<size_t>(n), -1);
    status = encode_all(st, plan, languages);
    if (status != TALVO_STATUS_OK) return status;

    // The prompt is: context, then the start token, then language and task tokens when
    // multilingual, then no-timestamps when timestamps are off.
    for (size_t r = 0; r < st.items.size(); ++r) {
        BatchItem& item = st.items[r];
        if (!item.batched) continue;
        item.initial = plan.context;
        item.initial.push_back(hp.decoder_start_token_id);
        if (plan.multilingual) {
            item.initial.push_back(languages[r]);
            item.initial.push_back(plan.task_token);
        }
        if (!plan.want_ts) item.initial.push_back(hp.no_timestamps_token_id);
    }
    const auto first = std::find_if(st.items.begin(), st.items.end(),
                                    [](const BatchItem& item) { return item.batched != 0; });
    const int32_t n_text_ctx = hp.dec_max_target_positions;
    // A prompt that fills the decoder would write past the mask and the cache
    // rows; the single run refuses it.
    const bool batched = first != st.items.end() && st.T_max >= 1 &&
                         static_cast<int64_t>(first->initial.size()) < n_text_ctx;

    bool decoded = false;
    if (batched) {
        decoded = true;
        st.P = static_cast<int32_t>(first->initial.size());
        // cap is the smallest doubling of 256 that is at least P + 256, clamped to the decoder's
        // positions; for example P = 6 gives 512, clamped to 448.
        int64_t want = 256;
        while (want < static_cast<int64_t>(st.P) + 256) want *= 2;
        st.cap = static_cast<int32_t>(std::min<int64_t>(want, n_text_ctx));
        st.n_batched = static_cast<int32_t>(std::count_if(
            st.items.begin(), st.items.end(), [](const BatchItem& item) { return item.batched; }));

        t0 = ggml_time_us();
        status = prepare_cache(st);
        if (status != TALVO_STATUS_OK) return status;
        // Starts at 64 rows, or at the largest power of two not above cap when cap is smaller.
        st.window = 64;
        if (st.cap < 64) {
            st.window = 1;
            while (st.window * 2 <= st.cap) st.window *= 2;
        }
        st.self_mask.assign(static_cast<size_t>(st.window) * static_cast<size_t>(n), kF16NegInf);
        status = rebuild_batched_step(st, st.window);
        if (status != TALVO_STATUS_OK) return status;

        const uint32_t seed = plan.ext.seed != 0 ? plan.ext.seed : kDefaultBatchSeed;
        for (size_t r = 0; r < st.items.size(); ++r) {
            st.items[r].engine.seed(static_cast<uint32_t>(seed + static_cast<uint32_t>(r)));
        }
        st.logits.resize(static_cast<size_t>(st.n_vocab) * static_cast<size_t>(n));

        auto open = [](const BatchItem& item) { return item.batched && !item.finalized; };
        // Each temperature tier decodes only while some batched recording is still undecided;
        // recordings finalized earlier still step, but their outcome stays fixed.
        for (size_t t = 0; t < temperatures.size(); ++t) {
            if (std::none_of(st.items.begin(), st.items.end(), open)) break;
            status = decode_pass(st, static_cast<int32_t>(t), temperatures[t]);
            if (status != TALVO_STATUS_OK) return status;
            for (size_t r = 0; r < st.items.size(); ++r) {
                BatchItem& item = st.items[r];
                if (!open(item)) continue;
                std::vector<int32_t> measured = item.chosen;
                // The end-of-text token counts toward the compression ratio, although chosen
                // excludes it.
                if (item.ended) measured.push_back(st.eot);
                const float ratio = compression_ratio(measured, st.n_vocab);
                // With no tokens, the average is negative infinity, which fails any finite
                // log-probability threshold.
                const float avg = item.count < 1 ? -std::numeric_limits<float>::infinity()
                                                 : static_cast<float>(item.sum / item.count);
                // The kept tokens are refreshed every pass, so the last evaluated tier is what
                // remains if no tier passes.
                item.kept = item.chosen;
                item.kept_text = item.text;
                const int32_t ri = static_cast<int32_t>(r);
                if (item.no_speech_prob > plan.ext.no_speech_threshold &&
                    avg < plan.ext.logprob_threshold) {
                    // Likely silence: the recording finishes with no tokens.
                    finish_item(st, ri, {}, {});
                } else if (ratio <= plan.ext.compression_ratio_threshold &&
                           avg >= plan.ext.logprob_threshold) {
                    finish_item(st, ri, item.kept, item.kept_text);
                }
            }
        }
        // Recordings that passed no tier take the tokens from the last tier they ran.
        for (size_t r = 0; r < st.items.size(); ++r) {
            BatchItem& item = st.items[r];
            if (open(item)) finish_item(st, static_cast<int32_t>(r), item.kept, item.kept_text);
        }
        st.decode_us = ggml_time_us() - t0;
        const int64_t share = std::max(st.n_batched, 1);
        for (BatchItem& item : st.items) {
            // finish_item ran before decode_us was measured and read it as 0, so stored batched
            // results get their share here.
            if (item.batched && item.stored) item.result.decode_us = st.decode_us / share;
        }
    } else {
        for (BatchItem& item : st.items) {
            if (!item.stored) item.serial = 1;
        }
    }

    // These are recordings marked serial during triage, mel or encode, plus those handed over by
    // finish_item; they run in input order.
    for (int r = 0; r < n; ++r) {
        BatchItem& item = st.items[static_cast<size_t>(r)];
        if (!item.serial || item.stored) continue;
        if (decoded && s.abort_requested()) return TALVO_STATUS_ABORTED;
        item.result = run_one(s, samples[r], n_samples[r], params);
        item.stored = 1;
    }

    if (decoded && env_flag("TALVO_PERF_DEBUG")) {
        const int n_serial = static_cast<int>(std::count_if(
            st.items.begin(), st.items.end(), [](const BatchItem& item) { return item.serial; }));
        log_printf(TALVO_LOG_DEBUG,
                   "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d "
                   "T_enc_max=%d kv_window=%d (cap %d) prompt=%d\n  mel=%.1fms (parallel)  "
                   "enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                   n, st.n_batched, n_serial, static_cast<int>(temperatures.size()),
                   plan.want_ts ? 1 : 0, st.T_max, st.window, st.cap, st.P, ms(st.mel_us),
                   ms(st.encode_us), st.n_batched, ms(st.decode_us));
    }
    // One result per input in input order, including the immediate invalid-argument results.
    for (BatchItem& item : st.items) s.batch_results.push_back(std::move(item.result));
    return TALVO_STATUS_OK;
}

}  // namespace

// Serves both the whole-serial case and direct callers; the abort check sits between recordings,
// so earlier results stay pushed.
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n, const talvo_run_params* params) {
    auto& s = static_cast<WhisperSession&>(*session);
    for (int r = 0; r < n; ++r) {
        if (s.abort_requested()) return TALVO_STATUS_ABORTED;
        s.batch_results.push_back(run_one(s, samples[r], n_samples[r], params));
    }
    return TALVO_STATUS_OK;
}

talvo_status whisper_run_batch(talvo_session* session, const float* const* samples,
                               const int* n_samples, int n, const talvo_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const talvo_model* base = session->model;
    // Only sessions whose model uses this architecture's descriptor are accepted.
    if (base == nullptr || base->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const auto& model = static_cast<const WhisperModel&>(*base);
    if (model.backend.backends.empty() || !model.frontend) return TALVO_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<WhisperSession&>(*session);
    // batch_body runs inside guard_api under the given name.
    return guard_api("whisper run_batch",
                     [&] { return batch_body(s, samples, n_samples, n, params); });
}

}  // namespace talvo::whisper
