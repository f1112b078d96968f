// A configurable model family for tests of the core. Its table is registered
// under its own name through the registry's test seam while a FakeFamily is
// installed, so files whose "general.architecture" is that name load through
// it. Only one FakeFamily may be installed at a time.
//
//   FakeFamily fake;                       // name "fake_family", ASR role
//   fake.roles = TALVO_ROLE_ASR | TALVO_ROLE_VAD;
//   fake.with_vad_ops = true;
//   fake.process_windows = [](talvo_vad_session*, const float*, int n, float* p) {...};
//   fake.install();                        // builds the tables, registers them
//   write_fake_model(dir.file("m.gguf"));  // or any GgufBuilder file
//   talvo_model_load_file(path, nullptr, &model);
//
// Each hook is optional: an empty std::function takes the default behaviour
// described next to it. Every entry counts its calls in `calls`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "arch.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "label_table.h"
#include "model.h"
#include "session.h"

namespace talvo::test {

inline constexpr const char* kFakeArchName = "fake_family";

// Calls of each entry, and destructions of the fake objects.
struct FakeCalls {
    int load = 0;
    int init_context = 0;
    int run = 0;
    int run_batch = 0;
    int stream_check = 0;
    int stream_begin = 0;
    int stream_feed = 0;
    int stream_finish = 0;
    int stream_reset = 0;
    int accepts_ext_kind = 0;
    int validate_run_params = 0;
    int after_run = 0;
    int vad_window_size = 0;
    int vad_create_session = 0;
    int vad_reset_stream = 0;
    int vad_process_windows = 0;
    int langid_labels = 0;
    int langid_create_session = 0;
    int langid_identify = 0;
    int diarize_max_speakers = 0;
    int diarize_create_session = 0;
    int diarize_check_ext = 0;
    int diarize = 0;
    int models_destroyed = 0;
    int sessions_destroyed = 0;
};

// The fake model: a family member on the heap (so leaks show), optionally the
// GGUF context taken over from the load, and optionally one bound tensor.
struct FakeModel : talvo_model {
    ~FakeModel() override;
    std::vector<float> scratch = std::vector<float>(64, 1.0f);
    gguf_context* gguf = nullptr;  // when take_gguf was set
    ggml_backend_t backend = nullptr;
    ggml_context* weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buf = nullptr;
    ggml_tensor* weight = nullptr;  // the tensor named by FakeFamily::tensor_name
};

struct FakeSession : talvo_session {
    ~FakeSession() override;
    void after_run() override;
    std::vector<int32_t> per_run_state;  // cleared by after_run
};

struct FakeVadSession : talvo_vad_session {
    ~FakeVadSession() override;
    std::vector<float> seen;  // every sample process_windows received
};

struct FakeLangIdSession : talvo_langid_session {
    ~FakeLangIdSession() override;
};

struct FakeDiarizeSession : talvo_diarize_session {
    ~FakeDiarizeSession() override;
};

struct FakeFamily {
    FakeFamily();
    ~FakeFamily();  // unregisters
    FakeFamily(const FakeFamily&) = delete;
    FakeFamily& operator=(const FakeFamily&) = delete;

    // Builds the tables from the settings below and registers them. Call again
    // after changing which entries exist.
    void install();

    // ---- Settings ---------------------------------------------------------
    std::string name = kFakeArchName;
    bool nameless = false;  // table name NULL (the registry cannot find it then)
    // Which entries the table has (the defaults make an ASR family).
    bool with_load = true;
    bool with_init_context = true;
    bool with_run = true;
    bool with_run_batch = false;
    bool with_streaming = false;
    bool with_accepts_ext_kind = false;
    bool with_validate_run_params = false;
    bool with_diarize_ops = false;
    bool with_langid_ops = false;
    bool with_vad_ops = false;

    // What the default load puts into the model.
    uint32_t roles = TALVO_ROLE_ASR;
    talvo_capabilities capabilities;  // copied; the list fields come from below
    std::vector<std::string> languages;
    std::vector<std::string> targets;
    std::vector<std::string> pairs;
    std::string default_variant = "fake-v1";
    bool take_gguf = false;  // keep the GGUF context in the model
    // When set, the default load creates this F32 tensor with the GGUF's
    // shape on a CPU backend and reads its data with load_tensor_data.
    std::string tensor_name;
    int window = 512;          // VadOps::window_size
    int32_t max_speakers = 4;  // DiarizeOps::max_speakers
    LabelTable labels;         // LangIdOps::labels

    // ---- Hooks ------------------------------------------------------------
    // Replaces the whole default load.
    std::function<talvo_status(const LoadContext*, const talvo_model_load_params*, talvo_model**)>
        load;
    // Runs at the end of the default load with the model already in *out;
    // its status (or exception) is the load's.
    std::function<talvo_status(const LoadContext*, FakeModel*)> after_load;
    // Default run: one segment "fake text", has_result 1, 0.
    std::function<talvo_status(talvo_session*, const float*, int, const talvo_run_params*)> run;
    // Default: 0.
    std::function<talvo_status(talvo_session*, const float* const*, const int*, int,
                               const talvo_run_params*)>
        run_batch;
    // Default: 0.
    std::function<talvo_status(talvo_session*, const talvo_run_params*)> validate_run_params;
    // Default: false.
    std::function<bool(const talvo_model*, int, uint32_t)> accepts_ext_kind;
    // Default init_context: a FakeSession with model, n_threads, n_ctx, kv_type.
    std::function<talvo_status(talvo_model*, const talvo_session_params*, talvo_session**)>
        init_context;
    // Default: records the samples and writes 0.5 per window.
    std::function<talvo_status(talvo_vad_session*, const float*, int, float*)> process_windows;
    // Runs inside reset_stream (it may throw). Default: nothing.
    std::function<void(talvo_vad_session*)> reset_stream;

    FakeCalls calls;

    // ---- Tables (built by install) ----------------------------------------
    ArchDescriptor descriptor{};
    VadOps vad_ops{};
    LangIdOps langid_ops{};
    DiarizeOps diarize_ops{};

    // The installed family (NULL when none).
    static FakeFamily* current();
};

// Writes a minimal model file of the fake architecture: "general.architecture",
// "stt.variant" when given, and one F32 tensor "fake.weight" of 4 values.
std::string write_fake_model(const std::string& path, const std::string& arch = kFakeArchName,
                             const std::string& variant = "");

inline const std::vector<float> kFakeWeightValues = {0.5f, -1.25f, 3.0f, 42.0f};

}  // namespace talvo::test
