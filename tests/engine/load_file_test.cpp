// File recognition, argument checks, GGUF header checks and the registry.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch.h"
#include "support/fake_family.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"

namespace {

using talvo::test::GgufBuilder;
using talvo::test::LogCapture;
using talvo::test::RawFile;
using talvo::test::TempDir;

// The legacy magic value, written as a u32 at the start of the test files.
constexpr uint32_t kMagic = 0x67676d6c;

// Which legacy reader was reached, with what.
struct ReaderLog {
    // Order of legacy reader calls, plus the path and whether params were non-null in the latest
    // one.
    std::vector<std::string> calls;
    std::string path;
    bool params_present = false;
};
// Global because the fake readers are plain function pointers and cannot capture.
ReaderLog g_readers;

// Records the call and returns UNSUPPORTED_VARIANT without a model, so the load yields this status
// and out stays null.
talvo_status fake_silero(const char* path, const talvo_model_load_params* p, talvo_model**) {
    g_readers.calls.push_back("silero");
    g_readers.path = path;
    g_readers.params_present = p != nullptr;
    return TALVO_STATUS_UNSUPPORTED_VARIANT;
}

talvo_status fake_whisper(const char* path, const talvo_model_load_params* p, talvo_model**) {
    g_readers.calls.push_back("whisper");
    g_readers.path = path;
    g_readers.params_present = p != nullptr;
    return TALVO_STATUS_UNSUPPORTED_VARIANT;
}

// Installs both fake readers and clears the record for the object's lifetime; the destructor
// removes the override however the test ends.
struct FakeReaders {
    FakeReaders() {
        g_readers = {};
        talvo::set_test_legacy_readers(fake_silero, fake_whisper);
    }
    ~FakeReaders() { talvo::set_test_legacy_readers(nullptr, nullptr); }
};

talvo_status load(const std::string& path, talvo_model** out,
                  const talvo_model_load_params* params = nullptr) {
    return talvo_model_load_file(path.c_str(), params, out);
}

TEST(LoadRecognition, FirstBytesPickTheReader) {
    TempDir dir;
    FakeReaders readers;
    struct Case {
        const char* label;
        RawFile file;
        talvo_status status;
        const char* reader;  // "" when no legacy reader may be reached
    };
    // Files too short for a magic, or whose bytes match no format, fail as GGUF_LOAD_ERROR without
    // reaching a reader. After the magic, the Silero reader is chosen only when a u32 length of 10
    // is followed by 'silero-16k', and trailing bytes are allowed. A wrong tag, a short tag, a
    // mismatched length or a half-written length all fall back to the whisper reader.
    std::vector<Case> cases;
    cases.push_back({"empty", RawFile(), TALVO_STATUS_GGUF_LOAD_ERROR, ""});
    cases.push_back({"3 bytes", RawFile().text("lmg"), TALVO_STATUS_GGUF_LOAD_ERROR, ""});
    cases.push_back(
        {"magic only", RawFile().u32(kMagic), TALVO_STATUS_UNSUPPORTED_VARIANT, "whisper"});
    cases.push_back({"silero", RawFile().u32(kMagic).u32(10).text("silero-16k").u32(7),
                     TALVO_STATUS_UNSUPPORTED_VARIANT, "silero"});
    cases.push_back({"silero tag only", RawFile().u32(kMagic).u32(10).text("silero-16k"),
                     TALVO_STATUS_UNSUPPORTED_VARIANT, "silero"});
    cases.push_back({"other tag", RawFile().u32(kMagic).u32(10).text("silero-xxx"),
                     TALVO_STATUS_UNSUPPORTED_VARIANT, "whisper"});
    cases.push_back({"short tag", RawFile().u32(kMagic).u32(10).text("silero"),
                     TALVO_STATUS_UNSUPPORTED_VARIANT, "whisper"});
    cases.push_back({"length 7", RawFile().u32(kMagic).u32(7).text("silero-16k"),
                     TALVO_STATUS_UNSUPPORTED_VARIANT, "whisper"});
    cases.push_back({"half a length", RawFile().u32(kMagic).u8(10),
                     TALVO_STATUS_UNSUPPORTED_VARIANT, "whisper"});
    cases.push_back({"garbage", RawFile().text("this is not a model file at all"),
                     TALVO_STATUS_GGUF_LOAD_ERROR, ""});
    // The magic's bytes in the other order are not recognised, so the file counts as unknown.
    cases.push_back({"magic byte-swapped", RawFile().u32(0x6c6d6767).u32(10).text("silero-16k"),
                     TALVO_STATUS_GGUF_LOAD_ERROR, ""});
    // A GGUF signature with a cut-short header is refused on the GGUF path and never reaches a
    // legacy reader.
    cases.push_back(
        {"truncated gguf", RawFile().text("GGUF").u32(3).u64(0), TALVO_STATUS_GGUF_LOAD_ERROR, ""});

    int n = 0;
    for (const Case& c : cases) {
        const std::string path = c.file.write(dir.file(std::to_string(n++) + ".bin"));
        g_readers.calls.clear();
        // out starts as a non-null dummy, so each case proves the loader writes null on failure.
        talvo_model* model = reinterpret_cast<talvo_model*>(&n);
        EXPECT_EQ(load(path, &model), c.status) << c.label;
        EXPECT_EQ(model, nullptr) << c.label;
        if (c.reader[0] == '\0') {
            EXPECT_TRUE(g_readers.calls.empty()) << c.label;
        } else {
            ASSERT_EQ(g_readers.calls.size(), 1u) << c.label;
            EXPECT_EQ(g_readers.calls[0], c.reader) << c.label;
            EXPECT_EQ(g_readers.path, path) << c.label;
            // The reader receives the same path and a non-null params pointer, although load()
            // passed none.
            EXPECT_TRUE(g_readers.params_present) << c.label;
        }
    }
}

TEST(LoadRecognition, PathsThatCannotBeRead) {
    TempDir dir;
    FakeReaders readers;
    const std::string file = RawFile().u32(kMagic).write(dir.file("plain"));
    struct Case {
        std::string path;
        talvo_status status;
    };
    // A missing file, a path below a regular file and an empty path give FILE_NOT_FOUND. A
    // directory opens but holds no model, so it gives GGUF_LOAD_ERROR.
    const std::vector<Case> cases = {
        {dir.file("missing.gguf"), TALVO_STATUS_FILE_NOT_FOUND},
        {file + "/below-a-file", TALVO_STATUS_FILE_NOT_FOUND},
        {"", TALVO_STATUS_FILE_NOT_FOUND},
        {dir.path().string(), TALVO_STATUS_GGUF_LOAD_ERROR},
    };
    for (const Case& c : cases) {
        talvo_model* model = nullptr;
        EXPECT_EQ(load(c.path, &model), c.status) << c.path;
        EXPECT_EQ(model, nullptr);
    }
    // None of these paths gets as far as a legacy reader.
    EXPECT_TRUE(g_readers.calls.empty());
}

TEST(LoadRecognition, LegacyFilesReachTheirBuiltInReaders) {
    TempDir dir;
    LogCapture log;
    // Without FakeReaders, the built-in readers run and reject these header-only files with their
    // own error lines.
    const std::string silero =
        RawFile().u32(kMagic).u32(10).text("silero-16k").write(dir.file("silero.bin"));
    const std::string whisper = RawFile().u32(kMagic).u32(1).write(dir.file("whisper.bin"));
    talvo_model* model = nullptr;
    // Both readers are built in and refuse their header-only files.
    EXPECT_EQ(load(silero, &model), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("silero_vad: invalid or unsupported Silero .bin", TALVO_LOG_ERROR))
        << log.dump();
    EXPECT_EQ(load(whisper, &model), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("whisper-bin: short read on hparams", TALVO_LOG_ERROR)) << log.dump();
    EXPECT_EQ(model, nullptr);
}

TEST(LoadArguments, CheckedInOrderBeforeTheFile) {
    LogCapture log;
    const std::string missing = "/nonexistent/dir/model.gguf";
    talvo_model* model = nullptr;
    talvo_model* sentinel = reinterpret_cast<talvo_model*>(&model);

    // A null out pointer is refused first, even though the path does not exist either.
    EXPECT_EQ(talvo_model_load_file(missing.c_str(), nullptr, nullptr),
              TALVO_STATUS_INVALID_ARGUMENT);

    // With a null path, out is still reset to null before returning.
    model = sentinel;
    EXPECT_EQ(talvo_model_load_file(nullptr, nullptr, &model), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(model, nullptr);

    talvo_model_load_params p;
    talvo_model_load_params_init(&p);
    // A struct_size of 23 is refused with BAD_STRUCT_SIZE before the backend field is read, so the
    // out-of-range backend 7 stored beside it is never logged.
    p.struct_size = 23;
    const int32_t seven = 7;
    std::memcpy(&p.backend, &seven, sizeof seven);
    model = sentinel;
    EXPECT_EQ(talvo_model_load_file(missing.c_str(), &p, &model), TALVO_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(model, nullptr);
    EXPECT_FALSE(log.contains("invalid backend request"));

    struct Case {
        int backend;
        talvo_status status;
        const char* message;
    };
    // Backends 7 and -1 are out of range and logged. Backends 0 and 6 pass the check, and the load
    // then fails only on the missing file.
    const std::vector<Case> cases = {
        {7, TALVO_STATUS_INVALID_ARGUMENT, "talvo_model_load_file: invalid backend request 7"},
        {-1, TALVO_STATUS_INVALID_ARGUMENT, "talvo_model_load_file: invalid backend request -1"},
        {6, TALVO_STATUS_FILE_NOT_FOUND, nullptr},
        {0, TALVO_STATUS_FILE_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        log.clear();
        talvo_model_load_params_init(&p);
        std::memcpy(&p.backend, &c.backend, sizeof c.backend);  // any int, as C could store
        model = sentinel;
        EXPECT_EQ(talvo_model_load_file(missing.c_str(), &p, &model), c.status) << c.backend;
        EXPECT_EQ(model, nullptr);
        if (c.message != nullptr) {
            ASSERT_EQ(log.lines().size(), 1u) << log.dump();
            EXPECT_EQ(log.lines()[0].level, TALVO_LOG_ERROR);
            EXPECT_EQ(log.lines()[0].text, c.message);
        }
    }

    // A larger record from a newer caller is accepted.
    struct {
        talvo_model_load_params p;
        char tail[40];
    } big{};
    talvo_model_load_params_init(&big.p);
    big.p.struct_size = sizeof(big);
    EXPECT_EQ(talvo_model_load_file(missing.c_str(), &big.p, &model), TALVO_STATUS_FILE_NOT_FOUND);
}

TEST(LoadGgufHeader, ArchitectureAndVariantKeys) {
    TempDir dir;
    struct Case {
        const char* label;
        std::function<void(GgufBuilder&)> keys;
        talvo_status status;
    };
    // A missing or non-string architecture key makes the file malformed (GGUF_LOAD_ERROR). A
    // string naming no family, whether capitalised, misspelt or empty, gives
    // UNSUPPORTED_ARCHITECTURE. A non-string stt.variant is malformed too.
    const std::vector<Case> cases = {
        {"no architecture", [](GgufBuilder& b) { b.str("general.name", "x"); },
         TALVO_STATUS_GGUF_LOAD_ERROR},
        {"architecture u32", [](GgufBuilder& b) { b.u32("general.architecture", 1); },
         TALVO_STATUS_GGUF_LOAD_ERROR},
        {"architecture array",
         [](GgufBuilder& b) { b.str_array("general.architecture", {"parakeet"}); },
         TALVO_STATUS_GGUF_LOAD_ERROR},
        {"capitalised", [](GgufBuilder& b) { b.str("general.architecture", "Parakeet"); },
         TALVO_STATUS_UNSUPPORTED_ARCHITECTURE},
        {"misspelt", [](GgufBuilder& b) { b.str("general.architecture", "parakeeet"); },
         TALVO_STATUS_UNSUPPORTED_ARCHITECTURE},
        {"empty name", [](GgufBuilder& b) { b.str("general.architecture", ""); },
         TALVO_STATUS_UNSUPPORTED_ARCHITECTURE},
        {"variant i32",
         [](GgufBuilder& b) { b.str("general.architecture", "parakeet").i32("stt.variant", 2); },
         TALVO_STATUS_GGUF_LOAD_ERROR},
    };
    int n = 0;
    for (const Case& c : cases) {
        GgufBuilder b;
        // The case's lambda fills the builder, which is written under a numbered name so no two
        // cases share a file.
        c.keys(b);
        const std::string path = b.write(dir.file(std::to_string(n++) + ".gguf"));
        talvo_model* model = nullptr;
        EXPECT_EQ(load(path, &model), c.status) << c.label;
        EXPECT_EQ(model, nullptr) << c.label;
    }
}

TEST(LoadGgufHeader, DuplicateKeysAreRefusedByTheReader) {
    // GGUF v3 by hand: two string keys with the same name.
    auto str = [](RawFile& f, const std::string& s) { f.u64(s.size()).text(s); };
    RawFile f;
    // Magic, version 3, zero tensors and three key-value pairs.
    f.text("GGUF").u32(3).i64(0).i64(3);
    str(f, "general.architecture");
    // Value type 8 is the GGUF string type.
    f.u32(8);
    str(f, "parakeet");
    str(f, "general.name");
    f.u32(8);
    str(f, "first");
    str(f, "general.name");
    f.u32(8);
    str(f, "second");
    TempDir dir;
    const std::string path = f.write(dir.file("dup.gguf"));
    talvo::LoadContext ctx;
    // The repeated general.name key makes the GGUF reader fail, which surfaces as GGUF_LOAD_ERROR.
    EXPECT_EQ(talvo::open_model_gguf(&ctx, path.c_str()), TALVO_STATUS_GGUF_LOAD_ERROR);
}

// A header may declare far more tensor data than the file holds; families
// allocate by the index, so the file is refused before any family sees it.
TEST(LoadGgufHeader, TensorDataPastTheEndOfTheFileIsRefused) {
    auto str = [](RawFile& f, const std::string& s) { f.u64(s.size()).text(s); };
    // Builds a one-tensor file: an F32 tensor w with the given element count at data offset 0, its
    // header padded with zero bytes up to a 32-byte boundary.
    auto file = [&](int64_t elements, size_t data_bytes) {
        RawFile f;
        // Version 3, one tensor and one key.
        f.text("GGUF").u32(3).i64(1).i64(1);
        str(f, "general.architecture");
        f.u32(8);
        str(f, "parakeet");
        str(f, "w");
        f.u32(1).i64(elements).u32(0).u64(0);  // one F32 dimension at offset 0
        while (f.data().size() % 32 != 0) f.u8(0);
        // Appends only data_bytes of tensor data, whatever size the header declares.
        for (size_t i = 0; i < data_bytes; ++i) f.u8(0);
        return f;
    };
    TempDir dir;
    // The declared size is elements x 4 bytes. 2^30 elements give 4294967296 bytes against 16
    // present, and 4 elements give 16 against 12, so both are refused; 16 against 16 fits exactly.
    const struct {
        const char* label;
        RawFile f;
        const char* message;  // empty: the header passes
    } cases[] = {
        {"4 GiB declared", file(int64_t{1} << 30, 16),
         "talvo_model_load_file: tensor \"w\" (4294967296 bytes at offset 0) lies past the end of "
         "the file"},
        {"one float short", file(4, 12),
         "talvo_model_load_file: tensor \"w\" (16 bytes at offset 0) lies past the end of the "
         "file"},
        {"exactly in the file", file(4, 16), ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = c.f.write(dir.file(std::to_string(n++) + ".gguf"));
        LogCapture log;
        talvo::LoadContext ctx;
        const talvo_status st = talvo::open_model_gguf(&ctx, path.c_str());
        // A header that passes needs no further checks in this loop.
        if (c.message[0] == '\0') {
            EXPECT_EQ(st, TALVO_STATUS_OK) << log.dump();
            continue;
        }
        EXPECT_EQ(st, TALVO_STATUS_GGUF_LOAD_ERROR);
        // open_model_gguf logs the tensor's name, its declared size and its offset.
        EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << log.dump();
        // The full load refuses the same file the same way.
        talvo_model* model = nullptr;
        EXPECT_EQ(load(path, &model), TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(model, nullptr);
    }
}

TEST(LoadGgufHeader, OpenModelGgufFillsTheContext) {
    TempDir dir;
    const std::string path = GgufBuilder()
                                 .str("general.architecture", "moss")
                                 .str("stt.variant", "moss-small")
                                 .str("general.name", "Moss")
                                 .u32("stt.moss.n_layers", 4)
                                 .str_array("general.languages", {"en", "de"})
                                 .boolean("stt.capability.translate", true)
                                 .write(dir.file("m.gguf"));
    talvo::LoadContext ctx;
    ASSERT_EQ(talvo::open_model_gguf(&ctx, path.c_str()), TALVO_STATUS_OK);
    // The path is kept as given, while architecture and variant come from their string keys.
    EXPECT_EQ(ctx.path, path);
    EXPECT_EQ(ctx.architecture, "moss");
    EXPECT_EQ(ctx.variant, "moss-small");
    EXPECT_NE(ctx.gguf, nullptr);
    const std::map<std::string, std::string> expected = {
        {"general.architecture", "moss"},
        {"general.name", "Moss"},
        {"stt.variant", "moss-small"},
    };
    // Only string-valued keys land in metadata; the u32, string-array and bool keys are left out.
    EXPECT_EQ(ctx.metadata, expected);

    talvo::LoadContext none;
    EXPECT_EQ(talvo::open_model_gguf(&none, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(talvo::open_model_gguf(&none, dir.file("absent.gguf").c_str()),
              TALVO_STATUS_FILE_NOT_FOUND);
    // Even when the file is missing, the context keeps the path it was given.
    EXPECT_EQ(none.path, dir.file("absent.gguf"));
    // A null context is rejected in the same way as a null path.
    EXPECT_EQ(talvo::open_model_gguf(nullptr, path.c_str()), TALVO_STATUS_INVALID_ARGUMENT);
}

TEST(LoadGgufHeader, VariantAbsentIsEmpty) {
    TempDir dir;
    const std::string path =
        GgufBuilder().str("general.architecture", "moss").write(dir.file("m.gguf"));
    talvo::LoadContext ctx;
    ASSERT_EQ(talvo::open_model_gguf(&ctx, path.c_str()), TALVO_STATUS_OK);
    // An absent stt.variant key leaves the variant empty rather than failing the open.
    EXPECT_TRUE(ctx.variant.empty());
    // The context frees the GGUF context it still holds.
}

TEST(Registry, TheTwentyOneNames) {
    // Each listed name is either served by a built-in table carrying that same name or, when no
    // such table exists in the build, refused at load as UNSUPPORTED_ARCHITECTURE.
    const std::vector<std::string> names = {"parakeet",
                                            "cohere_asr",
                                            "canary",
                                            "qwen3_asr",
                                            "voxtral",
                                            "voxtral_realtime",
                                            "canary_qwen",
                                            "whisper",
                                            "moonshine",
                                            "moonshine_streaming",
                                            "sensevoice",
                                            "funasr_nano",
                                            "gigaam",
                                            "granite_speech",
                                            "granite_speech_nar",
                                            "medasr",
                                            "moss",
                                            "sortformer",
                                            "granite_speech5_ctc",
                                            "ecapa_tdnn",
                                            "silero_vad"};
    TempDir dir;
    int n = 0;
    for (const std::string& name : names) {
        const talvo::ArchDescriptor* table = talvo::find_arch_ops(name.c_str());
        if (table != nullptr) {
            // A built-in family: its table carries its own name.
            ASSERT_NE(table->name, nullptr);
            EXPECT_EQ(std::string(table->name), name);
            continue;
        }
        const std::string path = GgufBuilder()
                                     .str("general.architecture", name)
                                     .write(dir.file(std::to_string(n++) + ".gguf"));
        talvo_model* model = nullptr;
        EXPECT_EQ(load(path, &model), TALVO_STATUS_UNSUPPORTED_ARCHITECTURE) << name;
    }
    // Lookup is exact: null, a capitalised name, a trailing space and the empty string all find
    // nothing.
    EXPECT_EQ(talvo::find_arch_ops(nullptr), nullptr);
    EXPECT_EQ(talvo::find_arch_ops("Whisper"), nullptr);
    EXPECT_EQ(talvo::find_arch_ops("whisper "), nullptr);
    EXPECT_EQ(talvo::find_arch_ops(""), nullptr);
}

TEST(Registry, TestTableIsFoundByItsOwnNameOnly) {
    // The fake name resolves only while a FakeFamily is alive, and only with its exact case.
    EXPECT_EQ(talvo::find_arch_ops(talvo::test::kFakeArchName), nullptr);
    {
        talvo::test::FakeFamily fake;
        EXPECT_EQ(talvo::find_arch_ops(talvo::test::kFakeArchName), &fake.descriptor);
        EXPECT_EQ(talvo::find_arch_ops("Fake_family"), nullptr);
    }
    EXPECT_EQ(talvo::find_arch_ops(talvo::test::kFakeArchName), nullptr);

    // A test table cannot take over a built-in name.
    talvo::test::FakeFamily fake;
    // Renaming the fake to a built-in name and reinstalling it never makes that name resolve to
    // the test table.
    fake.name = "parakeet";
    fake.install();
    EXPECT_NE(talvo::find_arch_ops("parakeet"), &fake.descriptor);
}

TEST(AcceptsExtKind, AsksTheFamily) {
    talvo::test::FakeFamily fake;
    talvo_model model;
    // A null model, a model without a descriptor and a descriptor without an accepts_ext_kind
    // entry all answer 0, and none of them reaches the hook.
    EXPECT_EQ(talvo_model_accepts_ext_kind(nullptr, 0, TALVO_EXT_WHISPER_RUN), 0);
    EXPECT_EQ(talvo_model_accepts_ext_kind(&model, 0, TALVO_EXT_WHISPER_RUN), 0);  // no table
    model.descriptor = &fake.descriptor;
    EXPECT_EQ(talvo_model_accepts_ext_kind(&model, 0, TALVO_EXT_WHISPER_RUN), 0);  // no entry
    EXPECT_EQ(fake.calls.accepts_ext_kind, 0);

    fake.with_accepts_ext_kind = true;
    // The hook's answer is passed straight back. It accepts only the run slot with the whisper run
    // kind, and slot 0 answering 1 below shows that slot 0 is that run slot.
    fake.accepts_ext_kind = [](const talvo_model*, int slot, uint32_t kind) {
        return slot == TALVO_EXT_SLOT_RUN && kind == TALVO_EXT_WHISPER_RUN;
    };
    fake.install();
    EXPECT_EQ(talvo_model_accepts_ext_kind(&model, 0, TALVO_EXT_WHISPER_RUN), 1);
    EXPECT_EQ(talvo_model_accepts_ext_kind(&model, 1, TALVO_EXT_WHISPER_RUN), 0);
    EXPECT_EQ(talvo_model_accepts_ext_kind(&model, 0, TALVO_EXT_PARAKEET_STREAM), 0);
    // All three calls above reached the hook.
    EXPECT_EQ(fake.calls.accepts_ext_kind, 3);
}

}  // namespace
