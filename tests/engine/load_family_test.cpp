// Loading through a family table: the fake family end to end, the role check,
// clean-up after failures, metadata and GGUF ownership.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "arch.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "support/fake_family.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"

namespace {

using talvo::test::FakeFamily;
using talvo::test::FakeModel;
using talvo::test::GgufBuilder;
using talvo::test::LogCapture;
using talvo::test::TempDir;

// Passes null params, so each load here goes through the loader's own parameter handling.
talvo_status load(const std::string& path, talvo_model** out) {
    return talvo_model_load_file(path.c_str(), nullptr, out);
}

TEST(LoadFamily, FakeModelLoadsEndToEnd) {
    TempDir dir;
    // Constructing a FakeFamily makes it findable by name for the life of the object; install()
    // follows the field changes so the loader sees them.
    FakeFamily fake;
    fake.tensor_name = "fake.weight";
    fake.languages = {"en", "de"};
    fake.pairs = {"en>de"};
    fake.install();
    // The file names the fake_family architecture and the fake-v2 variant, which must surface as
    // model->variant.
    const std::string path =
        talvo::test::write_fake_model(dir.file("m.gguf"), "fake_family", "fake-v2");
    talvo_model* model = nullptr;
    ASSERT_EQ(load(path, &model), TALVO_STATUS_OK);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(fake.calls.load, 1);
    // The model keeps a pointer to the very descriptor that loaded it, and its roles resolve to
    // ASR.
    EXPECT_EQ(model->descriptor, &fake.descriptor);
    EXPECT_EQ(model->roles, static_cast<uint32_t>(TALVO_ROLE_ASR));
    EXPECT_EQ(model->variant, "fake-v2");
    EXPECT_EQ(model->capabilities.sample_rate, 16000);
    EXPECT_EQ(model->capabilities.n_languages, 2);
    EXPECT_STREQ(model->capabilities.languages[1], "de");
    // This direction is allowed because of the en>de pair set on the fake above.
    EXPECT_TRUE(talvo::translation_pair_allowed(model, "en", "de"));
    // Metadata is filled from the file's string keys, so the architecture key is readable after
    // loading.
    EXPECT_EQ(model->metadata.at("general.architecture"), "fake_family");
    EXPECT_EQ(model->tokenizer(), nullptr);

    auto* fm = static_cast<FakeModel*>(model);
    ASSERT_NE(fm->weight, nullptr);
    std::vector<float> values(4);
    // Reading the weight back from the backend tensor shows that the tensor named fake.weight was
    // bound and filled from the file's data.
    ggml_backend_tensor_get(fm->weight, values.data(), 0, 4 * sizeof(float));
    EXPECT_EQ(values, talvo::test::kFakeWeightValues);

    // Freeing the model runs the family's destroy path exactly once.
    talvo_model_free(model);
    EXPECT_EQ(fake.calls.models_destroyed, 1);
}

TEST(LoadFamily, DefaultVariantWhenTheFileHasNone) {
    TempDir dir;
    FakeFamily fake;
    // Given only a path, write_fake_model writes no variant key, so the variant seen is the
    // family's default.
    const std::string path = talvo::test::write_fake_model(dir.file("m.gguf"));
    talvo_model* model = nullptr;
    ASSERT_EQ(load(path, &model), TALVO_STATUS_OK);
    EXPECT_EQ(model->variant, "fake-v1");
    talvo_model_free(model);
}

TEST(LoadFamily, MetadataCopiesEveryStringKeyAfterTheLoad) {
    TempDir dir;
    FakeFamily fake;
    // Starts at 99, so the check below also fails if the hook never ran.
    size_t metadata_during_load = 99;
    // The hook sees the load context's metadata already filled with four string keys while the
    // model's own map is still empty. The copy onto the model therefore happens after the family's
    // load returns.
    fake.after_load = [&](const talvo::LoadContext* ctx, FakeModel* m) {
        metadata_during_load = m->metadata.size();
        EXPECT_EQ(ctx->metadata.size(), 4u);
        return TALVO_STATUS_OK;
    };
    // Besides four string keys, the file carries an int32, a bool and a string array, none of
    // which may reach the metadata. The empty-string tokenizer value must still be kept.
    const std::string path = GgufBuilder()
                                 .str("general.architecture", "fake_family")
                                 .str("stt.variant", "v")
                                 .str("general.name", "Fake")
                                 .str("tokenizer.ggml.model", "")
                                 .i32("stt.fake.n", 3)
                                 .boolean("stt.capability.streaming", true)
                                 .str_array("general.languages", {"en"})
                                 .write(dir.file("m.gguf"));
    talvo_model* model = nullptr;
    ASSERT_EQ(load(path, &model), TALVO_STATUS_OK);
    EXPECT_EQ(metadata_during_load, 0u);
    const std::map<std::string, std::string> expected = {
        {"general.architecture", "fake_family"},
        {"general.name", "Fake"},
        {"stt.variant", "v"},
        {"tokenizer.ggml.model", ""},
    };
    EXPECT_EQ(model->metadata, expected);
    talvo_model_free(model);
}

TEST(LoadFamily, FamilyMayTakeTheGgufContext) {
    TempDir dir;
    FakeFamily fake;
    // With take_gguf set, the fake moves the GGUF context out of the load context and keeps it on
    // the model.
    fake.take_gguf = true;
    fake.tensor_name = "fake.weight";  // bound from the taken context
    fake.install();
    const std::string path = talvo::test::write_fake_model(dir.file("m.gguf"));
    talvo_model* model = nullptr;
    ASSERT_EQ(load(path, &model), TALVO_STATUS_OK);
    auto* fm = static_cast<FakeModel*>(model);
    ASSERT_NE(fm->gguf, nullptr);
    // The taken context is still readable after the load, so the loader left it to its new owner.
    EXPECT_GE(gguf_find_key(fm->gguf, "general.architecture"), 0);
    talvo_model_free(model);  // frees the context once; the leak checker sees the rest

    // The same handover, checked directly. take_gguf hands out the handle once and clears
    // ctx.gguf, and a second call yields null, so the context has nothing left to free.
    talvo::LoadContext ctx;
    ASSERT_EQ(talvo::open_model_gguf(&ctx, path.c_str()), TALVO_STATUS_OK);
    gguf_context* taken = ctx.take_gguf();
    EXPECT_NE(taken, nullptr);
    EXPECT_EQ(ctx.gguf, nullptr);
    EXPECT_EQ(ctx.take_gguf(), nullptr);
    // Once taken, the handle belongs to the caller, which frees it.
    gguf_free(taken);
}

// Tensor data cut short is refused before the family allocates anything.
TEST(LoadFamily, TruncatedTensorDataIsRefusedBeforeTheFamilyLoads) {
    TempDir dir;
    FakeFamily fake;
    fake.tensor_name = "fake.weight";
    fake.install();
    const std::string path = talvo::test::write_fake_model(dir.file("m.gguf"));
    // The tensor's absolute file offset is the data section start plus the tensor's offset within
    // it; the scoped context closes before the file is rewritten.
    size_t data_start = 0;
    {
        talvo::LoadContext ctx;
        ASSERT_EQ(talvo::open_model_gguf(&ctx, path.c_str()), TALVO_STATUS_OK);
        const int64_t id = gguf_find_tensor(ctx.gguf, "fake.weight");
        data_start = gguf_get_data_offset(ctx.gguf) + gguf_get_tensor_offset(ctx.gguf, id);
    }
    std::vector<uint8_t> bytes = talvo::test::read_file(path);
    // Keeping 8 bytes past the start leaves half of the four-float tensor.
    bytes.resize(data_start + 8);  // half of the tensor's 16 bytes
    talvo::test::write_file(path, bytes);
    talvo_model* model = nullptr;
    // The file is refused during header checks: the family's load is never called and out stays
    // null.
    EXPECT_EQ(load(path, &model), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(fake.calls.load, 0);
}

TEST(LoadFamily, FailuresDestroyThePartialModel) {
    TempDir dir;
    const std::string path = talvo::test::write_fake_model(dir.file("m.gguf"));
    // Each case makes the fake's after_load hook fail in one way: by returning a status, or by
    // throwing bad_alloc, a runtime_error or a non-exception value.
    struct Case {
        const char* label;
        std::function<talvo_status(const talvo::LoadContext*, FakeModel*)> after_load;
        talvo_status status;
        const char* message;  // exact level-3 line, or NULL for none
    };
    // Returned statuses pass through unchanged. bad_alloc becomes OUT_OF_MEMORY, a runtime_error's
    // message is carried into a BACKEND_ERROR line, and any other thrown value gives the
    // unknown-exception line.
    const std::vector<Case> cases = {
        {"status 4",
         [](const talvo::LoadContext*, FakeModel*) { return TALVO_STATUS_GGUF_LOAD_ERROR; },
         TALVO_STATUS_GGUF_LOAD_ERROR, nullptr},
        {"status 6",
         [](const talvo::LoadContext*, FakeModel*) { return TALVO_STATUS_UNSUPPORTED_VARIANT; },
         TALVO_STATUS_UNSUPPORTED_VARIANT, nullptr},
        {"bad_alloc",
         [](const talvo::LoadContext*, FakeModel*) -> talvo_status { throw std::bad_alloc(); },
         TALVO_STATUS_OUT_OF_MEMORY, "talvo_model_load_file: out of memory"},
        {"runtime_error",
         [](const talvo::LoadContext*, FakeModel*) -> talvo_status {
             throw std::runtime_error("boom");
         },
         TALVO_STATUS_BACKEND_ERROR, "talvo_model_load_file: caught backend exception: boom"},
        {"unknown", [](const talvo::LoadContext*, FakeModel*) -> talvo_status { throw 42; },
         TALVO_STATUS_BACKEND_ERROR, "talvo_model_load_file: caught unknown backend exception"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // A fresh fake per case resets the destroy counter, which must reach 1: the loader
        // destroys the partial model whatever the failure.
        FakeFamily fake;
        fake.after_load = c.after_load;
        talvo_model* model = nullptr;
        EXPECT_EQ(load(path, &model), c.status) << c.label;
        EXPECT_EQ(model, nullptr) << c.label;
        EXPECT_EQ(fake.calls.models_destroyed, 1) << c.label;
        if (c.message != nullptr) {
            ASSERT_EQ(log.lines().size(), 1u) << log.dump();
            EXPECT_EQ(log.lines()[0].level, TALVO_LOG_ERROR);
            EXPECT_EQ(log.lines()[0].text, c.message);
        }
    }
}

TEST(LoadFamily, LoaderThatReturnsNoModelIsAFailure) {
    TempDir dir;
    LogCapture log;
    FakeFamily fake;
    // This load entry reports success without setting out, which the loader must treat as a
    // failure.
    fake.load = [](const talvo::LoadContext*, const talvo_model_load_params*, talvo_model**) {
        return TALVO_STATUS_OK;
    };
    const std::string path = talvo::test::write_fake_model(dir.file("m.gguf"));
    talvo_model* model = nullptr;
    EXPECT_EQ(load(path, &model), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains("talvo_model_load_file: loader returned no model", TALVO_LOG_ERROR))
        << log.dump();
}

TEST(LoadFamily, MissingLoadEntryGivesNotImplemented) {
    TempDir dir;
    FakeFamily fake;
    // With with_load false, the descriptor has no load entry at all.
    fake.with_load = false;
    fake.install();
    const std::string path = talvo::test::write_fake_model(dir.file("m.gguf"));
    talvo_model* model = nullptr;
    EXPECT_EQ(load(path, &model), TALVO_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(model, nullptr);
}

TEST(LoadFamily, RoleCheckRunsAfterTheLoad) {
    TempDir dir;
    LogCapture log;
    FakeFamily fake;
    // The VAD role without vad ops lets the family load, after which validate_roles rejects the
    // model and the loader destroys it.
    fake.roles = TALVO_ROLE_VAD;  // without a vad ops table
    const std::string path = talvo::test::write_fake_model(dir.file("m.gguf"));
    talvo_model* model = nullptr;
    EXPECT_EQ(load(path, &model), TALVO_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(fake.calls.models_destroyed, 1);
    EXPECT_TRUE(
        log.contains("talvo_model_load_file: arch 'fake_family' sets the VAD role "
                     "without a vad ops table (roles 0x8)"))
        << log.dump();

    // Roles 0 with ASR hooks: an ASR model.
    fake.roles = 0;
    ASSERT_EQ(load(path, &model), TALVO_STATUS_OK);
    EXPECT_EQ(model->roles, static_cast<uint32_t>(TALVO_ROLE_ASR));
    talvo_model_free(model);
}

// Legacy readers that the tests drive.
talvo_status g_legacy_status = TALVO_STATUS_OK;
// The legacy reader is a plain function pointer that cannot capture, so the test steers it through
// these globals.
bool g_legacy_makes_model = false;
uint32_t g_legacy_roles = 0;
// Points at the case's FakeFamily, so models made by the reader carry its descriptor and record
// their destruction there.
FakeFamily* g_legacy_family = nullptr;

// Can create a model even while returning an error, which exercises the loader's clean-up of a
// partial result.
talvo_status legacy_reader(const char*, const talvo_model_load_params*, talvo_model** out) {
    if (g_legacy_makes_model) {
        auto* m = new FakeModel();
        m->descriptor = &g_legacy_family->descriptor;
        m->roles = g_legacy_roles;
        *out = m;
    }
    return g_legacy_status;
}

TEST(LoadFamily, LegacyReaderResultsAreChecked) {
    TempDir dir;
    FakeFamily fake;
    g_legacy_family = &fake;
    // Both legacy slots get the same reader, so it runs whichever slot the file's header selects.
    talvo::set_test_legacy_readers(legacy_reader, legacy_reader);
    talvo::test::RawFile legacy;
    legacy.text("lmgg");  // the legacy magic, whisper layout
    const std::string path = legacy.write(dir.file("w.bin"));
    struct Case {
        const char* label;
        talvo_status status;
        bool makes_model;
        uint32_t roles;
        talvo_status expected;
        bool model_out;
    };
    // Success with an ASR model loads. Success without a model becomes GGUF_LOAD_ERROR. An error
    // that still made a model keeps the error and loses the model. An unknown role bit 16 fails
    // role validation.
    const std::vector<Case> cases = {
        {"ok", TALVO_STATUS_OK, true, TALVO_ROLE_ASR, TALVO_STATUS_OK, true},
        {"no model", TALVO_STATUS_OK, false, 0, TALVO_STATUS_GGUF_LOAD_ERROR, false},
        {"partial", TALVO_STATUS_GGUF_LOAD_ERROR, true, 0, TALVO_STATUS_GGUF_LOAD_ERROR, false},
        {"bad roles", TALVO_STATUS_OK, true, 16, TALVO_STATUS_NOT_IMPLEMENTED, false},
    };
    for (const Case& c : cases) {
        // Resetting the counters per case makes models_destroyed count only this case's model.
        fake.calls = {};
        g_legacy_status = c.status;
        g_legacy_makes_model = c.makes_model;
        g_legacy_roles = c.roles;
        talvo_model* model = nullptr;
        EXPECT_EQ(load(path, &model), c.expected) << c.label;
        EXPECT_EQ(model != nullptr, c.model_out) << c.label;
        // Frees whatever the load produced; after a failure, model is null here.
        talvo_model_free(model);
        // A model made by the reader is destroyed exactly once, either by the loader on failure or
        // by the free just above on success.
        EXPECT_EQ(fake.calls.models_destroyed, c.makes_model ? 1 : 0) << c.label;
    }
    // Clears the test override so later loads no longer reach legacy_reader.
    talvo::set_test_legacy_readers(nullptr, nullptr);
}

TEST(ValidateRoles, Table) {
    // Each row gives the roles bitmask, which hooks and ops tables the fake has and whether its
    // name is missing, followed by the expected status, the roles afterwards and the exact error
    // line.
    struct Case {
        uint32_t roles;
        bool init_context, run, diarize, langid, vad;
        bool nameless;
        talvo_status status;
        uint32_t roles_after;
        const char* message;  // exact, or NULL for none
    };
    // The messages show ASR 1, DIARIZE 2, LANGID 4 and VAD 8, with roles printed in lowercase hex.
    // Roles 0 become 1 only when both init_context and run exist. Roles 14 with diarize ops passes
    // DIARIZE and reports LANGID. A non-zero mask is kept as given, as the last row keeps 8
    // despite having ASR hooks. A nameless descriptor is reported as '(unknown)'.
    const std::vector<Case> cases = {
        {0, true, true, false, false, false, false, TALVO_STATUS_OK, 1, nullptr},
        {0, false, false, false, false, false, false, TALVO_STATUS_NOT_IMPLEMENTED, 0,
         "talvo_model_load_file: arch 'fake_family' serves no role (roles 0x0)"},
        {0, true, false, false, false, false, false, TALVO_STATUS_NOT_IMPLEMENTED, 0,
         "talvo_model_load_file: arch 'fake_family' serves no role (roles 0x0)"},
        {16, true, true, true, true, true, false, TALVO_STATUS_NOT_IMPLEMENTED, 16,
         "talvo_model_load_file: arch 'fake_family' sets an unknown role bit (roles 0x10)"},
        {1, false, false, false, false, false, false, TALVO_STATUS_NOT_IMPLEMENTED, 1,
         "talvo_model_load_file: arch 'fake_family' sets the ASR role without init_context / "
         "run hooks (roles 0x1)"},
        {1, false, true, false, false, false, false, TALVO_STATUS_NOT_IMPLEMENTED, 1,
         "talvo_model_load_file: arch 'fake_family' sets the ASR role without init_context / "
         "run hooks (roles 0x1)"},
        {2, false, false, false, false, false, false, TALVO_STATUS_NOT_IMPLEMENTED, 2,
         "talvo_model_load_file: arch 'fake_family' sets the DIARIZE role without a diarize "
         "ops table (roles 0x2)"},
        {4, false, false, false, false, false, false, TALVO_STATUS_NOT_IMPLEMENTED, 4,
         "talvo_model_load_file: arch 'fake_family' sets the LANGID role without a langid ops "
         "table (roles 0x4)"},
        {8, false, false, false, false, false, false, TALVO_STATUS_NOT_IMPLEMENTED, 8,
         "talvo_model_load_file: arch 'fake_family' sets the VAD role without a vad ops table "
         "(roles 0x8)"},
        // The first failing test is the one reported.
        {3, false, false, false, false, false, false, TALVO_STATUS_NOT_IMPLEMENTED, 3,
         "talvo_model_load_file: arch 'fake_family' sets the ASR role without init_context / "
         "run hooks (roles 0x3)"},
        {14, false, false, true, false, false, false, TALVO_STATUS_NOT_IMPLEMENTED, 14,
         "talvo_model_load_file: arch 'fake_family' sets the LANGID role without a langid ops "
         "table (roles 0xe)"},
        {0, false, false, false, false, false, true, TALVO_STATUS_NOT_IMPLEMENTED, 0,
         "talvo_model_load_file: arch '(unknown)' serves no role (roles 0x0)"},
        {2, false, false, true, false, false, false, TALVO_STATUS_OK, 2, nullptr},
        {4, false, false, false, true, false, false, TALVO_STATUS_OK, 4, nullptr},
        {8, false, false, false, false, true, false, TALVO_STATUS_OK, 8, nullptr},
        {15, true, true, true, true, true, false, TALVO_STATUS_OK, 15, nullptr},
        {8, true, true, false, false, true, false, TALVO_STATUS_OK, 8, nullptr},
    };
    FakeFamily fake;
    for (const Case& c : cases) {
        LogCapture log;
        fake.with_init_context = c.init_context;
        fake.with_run = c.run;
        fake.with_diarize_ops = c.diarize;
        fake.with_langid_ops = c.langid;
        fake.with_vad_ops = c.vad;
        fake.nameless = c.nameless;
        // install() runs after the hook flags change so that the descriptor reflects them before
        // validation.
        fake.install();
        FakeModel model;
        model.descriptor = &fake.descriptor;
        model.roles = c.roles;
        // The roles value serves as the trace label for each row.
        EXPECT_EQ(talvo::validate_roles(&model), c.status) << c.roles;
        EXPECT_EQ(model.roles, c.roles_after) << c.roles;
        if (c.message == nullptr) {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        } else {
            ASSERT_EQ(log.lines().size(), 1u) << log.dump();
            EXPECT_EQ(log.lines()[0].level, TALVO_LOG_ERROR);
            EXPECT_EQ(log.lines()[0].text, c.message);
        }
    }
    // A model with no descriptor and a null model both fail with NOT_IMPLEMENTED.
    FakeModel bare;
    EXPECT_EQ(talvo::validate_roles(&bare), TALVO_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(talvo::validate_roles(nullptr), TALVO_STATUS_NOT_IMPLEMENTED);
}

}  // namespace
