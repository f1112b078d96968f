/*
 * Provides a scriptable architecture for engine tests. install() fills an ArchDescriptor whose
 * entries are the e_* functions below, gated by the with_* flags, and registers it as the test
 * architecture. Each entry finds the live family through g_current, counts its call in `calls`,
 * then runs the test's hook if one is set or a default. The default load builds a FakeModel from
 * the family's roles, capabilities and language lists and can bind one tensor from the GGUF.
 * Destroyed models and sessions of every kind are counted. Only one family may be installed at a
 * time.
 */
#include "support/fake_family.h"

#include <cassert>
#include <new>

#include "backend.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "support/gguf_builder.h"
#include "weights.h"

namespace talvo::test {
namespace {

// The installed family, or null. Destructors check for null, so objects freed after the family is
// gone count nothing.
FakeFamily* g_current = nullptr;

FakeFamily& fam() {
    assert(g_current != nullptr);
    return *g_current;
}

void count_destroyed_session() {
    if (g_current != nullptr) ++g_current->calls.sessions_destroyed;
}

// Creates the named tensor with the GGUF's shape on a CPU backend and reads
// its data from the file.
talvo_status bind_tensor(const LoadContext* ctx, const std::string& name, FakeModel* model) {
    // A GGUF the model has taken is used ahead of the load context's.
    const gguf_context* gguf = model->gguf != nullptr ? model->gguf : ctx->gguf;
    const int64_t id = gguf_find_tensor(gguf, name.c_str());
    if (id < 0) return TALVO_STATUS_GGUF_LOAD_ERROR;
    const size_t n_bytes = gguf_get_tensor_size(gguf, id);
    // The element count assumes 4-byte floats whatever the stored type: 16 bytes give 4 elements.
    const int64_t n = static_cast<int64_t>(n_bytes / sizeof(float));

    // On any failure below, what was already created stays on the model, and FakeModel's
    // destructor frees it.
    model->backend = ggml_backend_cpu_init();
    if (model->backend == nullptr) return TALVO_STATUS_BACKEND_ERROR;
    model->backend_name = ggml_backend_name(model->backend);
    ggml_init_params ip{};
    // Room for tensor metadata only; with no_alloc the data lives in the backend buffer allocated
    // below.
    ip.mem_size = ggml_tensor_overhead() * 2;
    ip.no_alloc = true;
    model->weights_ctx = ggml_init(ip);
    if (model->weights_ctx == nullptr) return TALVO_STATUS_OUT_OF_MEMORY;
    model->weight = ggml_new_tensor_1d(model->weights_ctx, GGML_TYPE_F32, n);
    ggml_set_name(model->weight, name.c_str());
    model->weights_buf = ggml_backend_alloc_ctx_tensors(model->weights_ctx, model->backend);
    if (model->weights_buf == nullptr) return TALVO_STATUS_OUT_OF_MEMORY;
    return load_tensor_data(ctx, gguf, model->weights_ctx, "fake_family");
}

talvo_status default_load(const LoadContext* ctx, const talvo_model_load_params*,
                          talvo_model** out) {
    FakeFamily& f = fam();
    auto* model = new FakeModel();
    *out = model;  // the core destroys it on failure
    model->descriptor = &f.descriptor;
    model->roles = f.roles;
    model->capabilities = f.capabilities;
    set_model_languages(model, f.languages);
    set_translation_targets(model, f.targets);
    set_translation_pairs(model, f.pairs);
    // A file without a variant falls back to default_variant.
    model->variant = ctx->variant.empty() ? f.default_variant : ctx->variant;
    model->backend_name = "CPU";
    model->load_us = 1;
    // After take_gguf the model owns the context and frees it in its destructor.
    if (f.take_gguf) model->gguf = ctx->take_gguf();
    if (!f.tensor_name.empty()) {
        talvo_status st = bind_tensor(ctx, f.tensor_name, model);
        if (st != TALVO_STATUS_OK) return st;
    }
    // after_load runs last, and its status becomes the load's status.
    if (f.after_load) return f.after_load(ctx, model);
    return TALVO_STATUS_OK;
}

talvo_status e_load(const LoadContext* ctx, const talvo_model_load_params* params,
                    talvo_model** out) {
    FakeFamily& f = fam();
    ++f.calls.load;
    // A hook replaces the default entirely, but the call is still counted.
    if (f.load) return f.load(ctx, params, out);
    return default_load(ctx, params, out);
}

talvo_status e_init_context(talvo_model* model, const talvo_session_params* params,
                            talvo_session** out) {
    FakeFamily& f = fam();
    ++f.calls.init_context;
    if (f.init_context) return f.init_context(model, params, out);
    auto* s = new FakeSession();
    s->model = model;
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    // n_ctx is read only when the caller's struct is at least 20 bytes; a shorter struct gets 0.
    s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    *out = s;
    return TALVO_STATUS_OK;
}

talvo_status e_run(talvo_session* session, const float* samples, int n_samples,
                   const talvo_run_params* params) {
    FakeFamily& f = fam();
    ++f.calls.run;
    if (f.run) return f.run(session, samples, n_samples, params);
    SegmentEntry seg;
    seg.text = "fake text";
    // Duration in whole milliseconds at 16 kHz: 8000 samples give 500 and 100 samples give 6. The
    // widening comes before the multiply.
    seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / 16000;
    session->segments.push_back(seg);
    session->text = seg.text;
    session->raw_text = seg.text;
    session->returned_timestamps = TALVO_TIMESTAMPS_SEGMENT;
    session->has_result = 1;
    return TALVO_STATUS_OK;
}

talvo_status e_run_batch(talvo_session* session, const float* const* samples, const int* n,
                         int n_items, const talvo_run_params* params) {
    FakeFamily& f = fam();
    ++f.calls.run_batch;
    if (f.run_batch) return f.run_batch(session, samples, n, n_items, params);
    // Without a hook the batch succeeds and appends no results.
    return TALVO_STATUS_OK;
}

talvo_status e_stream_check(talvo_session*, const talvo_run_params*, const talvo_stream_params*) {
    ++fam().calls.stream_check;
    return TALVO_STATUS_OK;
}

talvo_status e_stream_begin(talvo_session*, const talvo_run_params*, const talvo_stream_params*) {
    ++fam().calls.stream_begin;
    return TALVO_STATUS_OK;
}

talvo_status e_stream_feed(talvo_session*, const float*, int, talvo_stream_update*) {
    ++fam().calls.stream_feed;
    return TALVO_STATUS_OK;
}

talvo_status e_stream_finish(talvo_session*, talvo_stream_update*) {
    ++fam().calls.stream_finish;
    return TALVO_STATUS_OK;
}

void e_stream_reset(talvo_session*) { ++fam().calls.stream_reset; }

bool e_accepts_ext_kind(const talvo_model* model, int slot, uint32_t kind) {
    FakeFamily& f = fam();
    ++f.calls.accepts_ext_kind;
    // Without a hook every extension kind is refused.
    return f.accepts_ext_kind ? f.accepts_ext_kind(model, slot, kind) : false;
}

talvo_status e_validate_run_params(talvo_session* session, const talvo_run_params* params) {
    FakeFamily& f = fam();
    ++f.calls.validate_run_params;
    return f.validate_run_params ? f.validate_run_params(session, params) : TALVO_STATUS_OK;
}

int e_window_size(const talvo_model*) {
    FakeFamily& f = fam();
    ++f.calls.vad_window_size;
    return f.window;
}

talvo_vad_session* e_vad_create_session(const talvo_model*, const talvo_vad_session_params*) {
    ++fam().calls.vad_create_session;
    return new FakeVadSession();
}

void e_vad_reset_stream(talvo_vad_session* session) {
    FakeFamily& f = fam();
    ++f.calls.vad_reset_stream;
    if (f.reset_stream) f.reset_stream(session);
}

talvo_status e_vad_process_windows(talvo_vad_session* session, const float* samples, int n_windows,
                                   float* probs) {
    FakeFamily& f = fam();
    ++f.calls.vad_process_windows;
    if (f.process_windows) return f.process_windows(session, samples, n_windows, probs);
    auto* s = static_cast<FakeVadSession*>(session);
    // Appends n_windows · window samples, for example 3 · 512 = 1536, so the caller must pass at
    // least that many.
    s->seen.insert(s->seen.end(), samples, samples + static_cast<size_t>(n_windows) * f.window);
    for (int i = 0; i < n_windows; ++i) probs[i] = 0.5f;
    return TALVO_STATUS_OK;
}

const LabelTable* e_labels(const talvo_model*) {
    FakeFamily& f = fam();
    ++f.calls.langid_labels;
    return &f.labels;
}

talvo_langid_session* e_langid_create_session(const talvo_model*) {
    ++fam().calls.langid_create_session;
    return new FakeLangIdSession();
}

talvo_status e_identify(talvo_langid_session*, const float*, int, std::vector<float>* scores) {
    FakeFamily& f = fam();
    ++f.calls.langid_identify;
    // One zero score per label code; the samples are ignored.
    scores->assign(f.labels.codes.size(), 0.0f);
    return TALVO_STATUS_OK;
}

int32_t e_max_speakers(const talvo_model*) {
    FakeFamily& f = fam();
    ++f.calls.diarize_max_speakers;
    return f.max_speakers;
}

talvo_diarize_session* e_diarize_create_session() {
    ++fam().calls.diarize_create_session;
    return new FakeDiarizeSession();
}

talvo_status e_check_ext(const DiarizeParams*) {
    ++fam().calls.diarize_check_ext;
    return TALVO_STATUS_OK;
}

talvo_status e_diarize(talvo_diarize_session*, const float*, int, const DiarizeParams*,
                       DiarizeOutput* out) {
    FakeFamily& f = fam();
    ++f.calls.diarize;
    // An empty result that still reports max_speakers speakers and 80 ms frames.
    out->probs.clear();
    out->frames = 0;
    out->speakers = f.max_speakers;
    out->frame_ms = 80.0;
    return TALVO_STATUS_OK;
}

}  // namespace

FakeModel::~FakeModel() {
    // The buffer is freed before the context and backend it was allocated from.
    safe_buffer_free(weights_buf);
    if (weights_ctx != nullptr) ggml_free(weights_ctx);
    safe_backend_free(backend);
    if (gguf != nullptr) gguf_free(gguf);
    if (g_current != nullptr) ++g_current->calls.models_destroyed;
}

FakeSession::~FakeSession() { count_destroyed_session(); }

void FakeSession::after_run() {
    // Per-run state is dropped after each run, so the next run starts without it.
    per_run_state.clear();
    if (g_current != nullptr) ++g_current->calls.after_run;
}

FakeVadSession::~FakeVadSession() { count_destroyed_session(); }
FakeLangIdSession::~FakeLangIdSession() { count_destroyed_session(); }
FakeDiarizeSession::~FakeDiarizeSession() { count_destroyed_session(); }

FakeFamily::FakeFamily() {
    capabilities.sample_rate = 16000;
    capabilities.timestamps = TALVO_TIMESTAMPS_SEGMENT;
    // install() reads the with_* flags and name at this point, so changes made later take effect
    // only when install runs again.
    install();
}

FakeFamily::~FakeFamily() {
    // Only the installed instance removes the test architecture; any other instance leaves it in
    // place.
    if (g_current == this) {
        set_test_arch(nullptr);
        g_current = nullptr;
    }
}

FakeFamily* FakeFamily::current() { return g_current; }

void FakeFamily::install() {
    // Installing a second family while one is live is rejected; installing the same one again is
    // allowed.
    assert(g_current == nullptr || g_current == this);
    vad_ops =
        VadOps{e_window_size, e_vad_create_session, e_vad_reset_stream, e_vad_process_windows};
    langid_ops = LangIdOps{e_labels, e_langid_create_session, e_identify};
    diarize_ops = DiarizeOps{e_max_speakers, e_diarize_create_session, e_check_ext, e_diarize};

    // Reset first, so an entry whose flag has since been turned off is cleared. The descriptor
    // points at this object's members, so the family must stay alive while the engine uses it.
    descriptor = ArchDescriptor{};
    descriptor.name = nameless ? nullptr : name.c_str();
    descriptor.load = with_load ? e_load : nullptr;
    descriptor.init_context = with_init_context ? e_init_context : nullptr;
    descriptor.run = with_run ? e_run : nullptr;
    descriptor.run_batch = with_run_batch ? e_run_batch : nullptr;
    if (with_streaming) {
        descriptor.stream_check = e_stream_check;
        descriptor.stream_begin = e_stream_begin;
        descriptor.stream_feed = e_stream_feed;
        descriptor.stream_finish = e_stream_finish;
        descriptor.stream_reset = e_stream_reset;
    }
    descriptor.accepts_ext_kind = with_accepts_ext_kind ? e_accepts_ext_kind : nullptr;
    descriptor.validate_run_params = with_validate_run_params ? e_validate_run_params : nullptr;
    descriptor.diarize_ops = with_diarize_ops ? &diarize_ops : nullptr;
    descriptor.langid_ops = with_langid_ops ? &langid_ops : nullptr;
    descriptor.vad_ops = with_vad_ops ? &vad_ops : nullptr;

    g_current = this;
    set_test_arch(&descriptor);
}

// Writes a minimal file: the architecture key, the variant when given, and the 4-element F32
// tensor "fake.weight" that a tensor_name set to it can bind.
std::string write_fake_model(const std::string& path, const std::string& arch,
                             const std::string& variant) {
    GgufBuilder b;
    b.str("general.architecture", arch);
    if (!variant.empty()) b.str("stt.variant", variant);
    b.tensor("fake.weight", GGML_TYPE_F32, {4}, kFakeWeightValues);
    return b.write(path);
}

}  // namespace talvo::test
