/*
 * Drives the audio-LLM family models through batched and single runs, and turns both into
 * RunRecord values that compare directly with ==. BatchRig owns a temp dir, a model loaded on the
 * CPU backend under a device-kind seam, and a one-thread session. Its batch and singles methods go
 * through batch_items and single_item, which call the model descriptor's run_batch or run and then
 * end_run. The expect_* helpers build on the rig to check repetition status, reuse of the KV cache
 * buffer, aborts, injected compute failures and builder refusals. Each of these checks reads or
 * seeds the session's batch_results store, which batch_items clears before every batch.
 */
#include "support/audio_llm_batch.h"

#include <gtest/gtest.h>

#include <random>

#include "arch.h"
#include "graph/compute.h"
#include "model.h"
#include "session.h"
#include "support/compute_fault.h"
#include "support/device_kind_seam.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/tiny_canary_qwen.h"
#include "support/tiny_funasr_nano.h"
#include "support/tiny_moss.h"
#include "support/tiny_qwen3_asr.h"
#include "support/tiny_voxtral.h"

namespace talvo::test {
namespace {

// Keeps only each segment's t1_ms, and turns the nonzero has_result into a bool.
RunRecord record_of(const BatchResult& r) {
    RunRecord o;
    o.status = r.status;
    o.has_result = r.has_result != 0;
    o.text = r.text;
    o.raw = r.raw_text;
    o.language = r.language;
    for (const SegmentEntry& s : r.segments) o.segment_ends.push_back(s.t1_ms);
    return o;
}

// run_batch onto whatever the session's batch store holds, then end_run.
talvo_status run_batch_call(talvo_model* model, talvo_session* session,
                            const std::vector<std::vector<float>>& pcm,
                            const talvo_run_params* params) {
    // Parallel arrays for run_batch: an empty recording passes nullptr with length 0. pcm must
    // stay alive during the call, because only its pointers are passed.
    std::vector<const float*> ptr;
    std::vector<int> n;
    for (const std::vector<float>& x : pcm) {
        ptr.push_back(x.empty() ? nullptr : x.data());
        n.push_back(static_cast<int>(x.size()));
    }
    const talvo_status st = model->descriptor->run_batch(session, ptr.data(), n.data(),
                                                         static_cast<int>(pcm.size()), params);
    // end_run runs whatever status run_batch returned.
    end_run(session);
    return st;
}

}  // namespace

std::ostream& operator<<(std::ostream& o, const RunRecord& r) {
    o << "{" << r.status << (r.has_result ? " result" : " none") << ", \"" << r.text << "\", \""
      << r.raw << "\", lang \"" << r.language << "\", ends";
    for (int64_t e : r.segment_ends) o << " " << e;
    return o << "}";
}

std::vector<RunRecord> batch_items(talvo_model* model, talvo_session* session,
                                   const std::vector<std::vector<float>>& pcm,
                                   const talvo_run_params* params, talvo_status* status) {
    // Clearing first means the returned items are only this run's. On a failure they are whatever
    // the run appended.
    session->batch_results.clear();
    const talvo_status st = run_batch_call(model, session, pcm, params);
    if (status != nullptr) *status = st;
    std::vector<RunRecord> out;
    for (const BatchResult& r : session->batch_results) out.push_back(record_of(r));
    return out;
}

RunRecord single_item(talvo_model* model, talvo_session* session, const std::vector<float>& pcm,
                      const talvo_run_params* params) {
    // Clears the previous result and the hit_limit and repetition flags, so a flag from an earlier
    // run cannot show up in this record.
    reset_result(session);
    session->hit_limit = 0;
    session->repetition = 0;
    const talvo_status st =
        model->descriptor->run(session, pcm.data(), static_cast<int>(pcm.size()), params);
    end_run(session);
    // Copies the session's result into a BatchResult, so single runs go through the same record_of
    // conversion as batch items.
    BatchResult r;
    r.status = st;
    r.has_result = session->has_result;
    r.text = session->text;
    r.raw_text = session->raw_text;
    r.language = session->language;
    r.segments = session->segments;
    return record_of(r);
}

void randomize_decoder(std::vector<TinyTensor>& tensors, const std::string& prefix, uint32_t seed,
                       float scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    for (TinyTensor& t : tensors) {
        // rfind(prefix, 0) == 0 is a prefix test, and any name containing "norm" is skipped.
        // Values come from one generator in tensor order, so the same seed and tensor list give
        // the same weights.
        if (t.name.rfind(prefix, 0) != 0 || t.name.find("norm") != std::string::npos) continue;
        for (float& v : t.values) v = d(rng);
    }
}

BatchRig::BatchRig(const std::function<std::string(const std::string&)>& write, int32_t kind,
                   int32_t n_ctx, int32_t kv_type) {
    const std::string path = write(dir.file("model.gguf"));
    talvo_model_load_params p;
    talvo_model_load_params_init(&p);
    p.backend = TALVO_BACKEND_CPU;
    {
        // The device-kind seam is active only during the load. Session init happens after the
        // scope ends.
        ScopedDeviceKind seam(kind);
        // On a failed load the constructor returns with session still null, so tests must check
        // it.
        if (talvo_model_load_file(path.c_str(), &p, &model) != TALVO_STATUS_OK) return;
    }
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    // Resetting to nullptr on failure makes the destructor skip freeing the session.
    if (talvo_session_init(model, &sp, &session) != TALVO_STATUS_OK) session = nullptr;
}

BatchRig::~BatchRig() {
    if (session != nullptr) talvo_session_free(session);
    if (model != nullptr) talvo_model_free(model);
}

std::vector<RunRecord> BatchRig::batch(const std::vector<std::vector<float>>& pcm,
                                       const talvo_run_params* params, talvo_status* status) {
    return batch_items(model, session, pcm, params, status);
}

std::vector<RunRecord> BatchRig::singles(const std::vector<std::vector<float>>& pcm,
                                         const talvo_run_params* params) {
    std::vector<RunRecord> out;
    for (const std::vector<float>& x : pcm) {
        // An empty recording is not run. It becomes a record with INVALID_ARGUMENT and default
        // fields.
        if (x.empty()) {
            RunRecord r;
            r.status = TALVO_STATUS_INVALID_ARGUMENT;
            out.push_back(r);
        } else {
            out.push_back(single_item(model, session, x, params));
        }
    }
    return out;
}

bool AbortAt::callback(void* self) {
    auto* a = static_cast<AbortAt*>(self);
    // Pre-increment: with at = 3, calls 1 and 2 answer false and call 3 answers true. With at = 0
    // or 1, the first call already aborts.
    return ++a->calls >= a->at;
}

void expect_repetition_reuse_and_aborts(BatchRig& rig, const std::vector<std::vector<float>>& pcm,
                                        const causal_lm::KvCache& cache,
                                        const std::vector<int>& abort_at) {
    const std::vector<RunRecord> got = rig.batch(pcm);
    // The repeating decoder must set hit_limit once for the batch, and every item must equal its
    // single run.
    EXPECT_EQ(rig.session->hit_limit, 1);
    ASSERT_EQ(got.size(), pcm.size());
    for (const RunRecord& g : got) EXPECT_EQ(g.status, TALVO_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(got, rig.singles(pcm));

    // Saves the cache buffer so the second batch of the same shape can be checked to reuse it and
    // not reallocate.
    const ggml_backend_buffer_t first = cache.buffer;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cache.n_seq, static_cast<int32_t>(pcm.size()));
    rig.batch(pcm);
    EXPECT_EQ(cache.buffer, first);

    // Each abort point gets a fresh counter, and the run must stop exactly at that call with no
    // items. The callback is cleared afterwards so later batches on the rig are not aborted.
    for (int at : abort_at) {
        AbortAt a;
        a.at = at;
        rig.session->abort_callback = &AbortAt::callback;
        rig.session->abort_user_data = &a;
        talvo_status st = TALVO_STATUS_OK;
        EXPECT_TRUE(rig.batch(pcm, nullptr, &st).empty()) << "abort at call " << at;
        EXPECT_EQ(st, TALVO_STATUS_ABORTED) << "abort at call " << at;
        EXPECT_EQ(a.calls, at);
    }
    rig.session->abort_callback = nullptr;
}

void expect_compute_failures_append_nothing(BatchRig& rig,
                                            const std::vector<std::vector<float>>& pcm,
                                            const std::vector<ggml_backend_t>& backends,
                                            const std::vector<int>& fail_at) {
    const std::vector<RunRecord> want = rig.batch(pcm);
    ASSERT_EQ(want.size(), pcm.size());
    BatchResult earlier;
    earlier.text = "an earlier record";
    for (int at : fail_at) {
        // Seeds the store with one earlier record before each failing run. The run must leave
        // exactly that record behind.
        rig.session->batch_results.assign(1, earlier);
        talvo_status st = TALVO_STATUS_OK;
        {
            // The scope removes the failure injection before the status checks and the final
            // batch.
            ComputeFailAt fail(rig.session, backends, at);
            st = run_batch_call(rig.model, rig.session, pcm, nullptr);
            EXPECT_TRUE(fail.failed()) << "compute after check " << at;
            EXPECT_EQ(fail.calls(), at) << "compute after check " << at;
        }
        EXPECT_EQ(st, TALVO_STATUS_BACKEND_ERROR) << "compute after check " << at;
        ASSERT_EQ(rig.session->batch_results.size(), 1u) << "compute after check " << at;
        EXPECT_EQ(rig.session->batch_results[0].text, earlier.text);
    }
    // A clean batch after all the failures must match the first, so the failures left no state
    // behind.
    EXPECT_EQ(rig.batch(pcm), want);
}

void expect_batched_refusals(ggml_backend_t backend, int32_t head_dim, int32_t n_kv_heads,
                             int32_t n_layers, const BuildsBatched& prefill,
                             const BuildsBatched& step, const std::string& prefill_message,
                             const std::string& step_message) {
    causal_lm::KvCache kv;
    // A 64-row batched cache for two sequences, the shape that the refusal cases are measured
    // against.
    ASSERT_TRUE(causal_lm::kv_init_batched(kv, backend, 64, head_dim, n_kv_heads, n_layers, 2, 1));
    ggml_context* ctx = nullptr;
    ASSERT_EQ(replace_graph_context(ctx, 16384, nullptr), TALVO_STATUS_OK);
    struct Case {
        int32_t n, size;
        bool flash;
    };
    // Three refusals: two sequences without flash, three sequences, and 65 rows, one more than the
    // cache holds. Each builder must fail and log its own message.
    for (const Case c : {Case{2, 8, false}, Case{3, 8, true}, Case{2, 65, true}}) {
        LogCapture log;
        EXPECT_FALSE(prefill(ctx, kv, c.size, c.n, c.flash)) << c.n << " " << c.size;
        EXPECT_TRUE(log.contains(prefill_message)) << log.dump();
        EXPECT_FALSE(step(ctx, kv, c.size, c.n, c.flash)) << c.n << " " << c.size;
        EXPECT_TRUE(log.contains(step_message)) << log.dump();
    }
    // The valid shapes build: an 8-row prefill and a 64-row step, the full cache, for two
    // sequences with flash.
    EXPECT_TRUE(prefill(ctx, kv, 8, 2, true));
    EXPECT_TRUE(step(ctx, kv, 64, 2, true));
    ggml_free(ctx);
    causal_lm::kv_free(kv);
}

std::vector<TinyFamily> tiny_audio_llm_families() {
    return {
        {"qwen3_asr", [](const std::string& p) { return TinyQwen3Asr{}.write(p); }, 8000},
        {"canary_qwen", [](const std::string& p) { return TinyCanaryQwen{}.write(p); }, 8000},
        {"funasr_nano", [](const std::string& p) { return TinyFunAsrNano{}.write(p); }, 16000},
        {"moss", [](const std::string& p) { return TinyMoss{}.write(p); }, 6400},
        {"voxtral", [](const std::string& p) { return TinyVoxtral{}.write(p); }, 4000},
    };
}

bool batch_decoded_together(BatchRig& rig, const std::vector<std::vector<float>>& pcm) {
    // The environment guard turns perf logging on only for this call, so the " run_batch perf: n="
    // line can be found in the captured log.
    EnvGuard perf("TALVO_PERF_DEBUG", "1");
    LogCapture log;
    talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
    const std::vector<RunRecord> got = rig.batch(pcm, nullptr, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    EXPECT_EQ(got, rig.singles(pcm));
    return log.contains(" run_batch perf: n=");
}

std::vector<float> noise_audio(int n, uint32_t seed, float amp) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amp, amp);
    // A negative n gives an empty vector and not a huge allocation.
    std::vector<float> v(static_cast<size_t>(n > 0 ? n : 0));
    for (float& x : v) x = d(rng);
    return v;
}

}  // namespace talvo::test
