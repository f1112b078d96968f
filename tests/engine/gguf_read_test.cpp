/*
 * Writes GGUF files with one key of each value type, reads them back, and runs every key reader
 * against every key plus a missing one. Each call starts from a sentinel output, so the test can
 * tell whether a reader wrote anything on failure. It checks the return code, the output and the
 * captured log lines. The three-way getters return 1, 0 or 2 silently, the required and optional
 * readers return 0 or 4 and log one error, and the KvRead readers also report values above the
 * int32 range. The capability and language readers are tested for which model fields a file
 * replaces and which it keeps.
 */
#include "gguf_read.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gguf.h"
#include "model.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using talvo::test::GgufBuilder;
using talvo::test::LogCapture;
using talvo::test::TempDir;

// Deleter so each parsed context is freed when its pointer goes out of scope.
struct GgufFree {
    void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;

// Writes the builder to a temp file and parses it with no_alloc set and no ggml context, so only
// the metadata is loaded. A parse failure returns null after recording a test failure.
GgufPtr read_back(const GgufBuilder& b, const TempDir& dir) {
    const std::string path = b.write(dir.file("kv.gguf"));
    gguf_init_params params{true, nullptr};
    GgufPtr ctx(gguf_init_from_file(path.c_str(), params));
    EXPECT_NE(ctx, nullptr);
    return ctx;
}

// One key of every GGUF type, named after the type.
void add_every_type(GgufBuilder& b) {
    // u32 holds the largest uint32, so the int32 readers see it as out of range, and gguf_get_int
    // returns it as -1.
    b.u8("u8", 7)
        .i8("i8", -7)
        .u16("u16", 7)
        .i16("i16", -7)
        .u32("u32", 4294967295u)
        .i32("i32", -7)
        .u64("u64", 7)
        .i64("i64", -7)
        .f32("f32", 1.5f)
        .f64("f64", 1.5)
        .boolean("bool", true)
        .str("str", "hello")
        .str_array("arr_str", {"a", "b"})
        .str_array("arr_str_empty", {})
        .i32_array("arr_i32", {1, -2})
        .u32_array("arr_u32", {1, 2})
        .f32_array("arr_f32", {1.0f})
        .u8_array("arr_u8", {1});
}

// Must name exactly the keys added by add_every_type; the tests iterate this list and append extra
// keys to it.
const std::vector<std::string> kKeys = {
    "u8",  "i8",   "u16", "i16",     "u32",           "i32",     "u64",     "i64",     "f32",
    "f64", "bool", "str", "arr_str", "arr_str_empty", "arr_i32", "arr_u32", "arr_f32", "arr_u8",
};

// Outputs are compared as text. Floats go through to_string, so 1.5 becomes "1.500000". Vectors
// render as "[a;b;]" with a trailing semicolon, and uint8 renders as a number, not a character.
std::string render(const std::string& v) { return v; }
std::string render(uint32_t v) { return std::to_string(v); }
std::string render(int32_t v) { return std::to_string(v); }
std::string render(uint8_t v) { return std::to_string(v); }
std::string render(float v) { return std::to_string(v); }
template <class T>
std::string render(const std::vector<T>& v) {
    std::string s = "[";
    for (const auto& x : v) s += render(x) + ";";
    return s + "]";
}

// ThreeWay readers return 1 found, 0 absent or 2 wrong type, without logging. Required readers
// return 0, or 4 with one error line. Optional readers return 0 on found or absent (storing their
// default), or 4 with one error line on the wrong type.
enum class Kind { ThreeWay, Required, Optional };

// Turns a KvRead into an int so the KvRead readers fit the same Call signature.
int kv(talvo::KvRead r) { return static_cast<int>(r); }

// A reader call with its output pre-set to a sentinel; `out` receives the
// output rendered as text.
using Call = std::function<int(const gguf_context*, const char* key, std::string& out)>;

template <class T, class Read>
Call wrap(T sentinel, Read read) {
    // The output is set to the sentinel before the call, so an untouched output renders as the
    // sentinel.
    return [sentinel, read](const gguf_context* c, const char* k, std::string& out) {
        T v = sentinel;
        const int rc = read(c, k, v);
        out = render(v);
        return rc;
    };
}

struct Reader {
    const char* name;
    Kind kind;
    Call call;
    std::string sentinel;                        // rendered output before the call
    std::string absent_value;                    // optional readers: the default they store
    // Only these keys succeed; every other key must leave the sentinel in place.
    std::map<std::string, std::string> accepts;  // key -> rendered value
};

std::vector<Reader> readers() {
    using namespace talvo;
    using Str = std::string;
    const Str f99 = render(99.0f), f15 = render(1.5f);
    // Adapters with the same shape so wrap can pre-set and render any reader's output. "fam" is
    // the family name that appears in log lines.
    auto get_str = [](auto c, auto k, Str& v) { return gguf_get_str(c, k, v); };
    auto get_u32 = [](auto c, auto k, uint32_t& v) { return gguf_get_u32(c, k, v); };
    auto get_f32 = [](auto c, auto k, float& v) { return gguf_get_f32(c, k, v); };
    auto get_int = [](auto c, auto k, int32_t& v) { return gguf_get_int(c, k, v); };
    auto get_strs = [](auto c, auto k, std::vector<Str>& v) { return gguf_get_str_array(c, k, v); };
    auto get_i32s = [](auto c, auto k, std::vector<int32_t>& v) {
        return gguf_get_i32_array(c, k, v);
    };
    auto req_u32 = [](auto c, auto k, uint32_t& v) { return gguf_require_u32(c, k, "fam", v); };
    auto req_f32 = [](auto c, auto k, float& v) { return gguf_require_f32(c, k, "fam", v); };
    auto req_str = [](auto c, auto k, Str& v) { return gguf_require_str(c, k, "fam", v); };
    auto opt_bool = [](auto c, auto k, uint8_t& v) {
        return gguf_optional_bool(c, k, "fam", 0, v);
    };
    auto opt_str = [](auto c, auto k, Str& v) { return gguf_optional_str(c, k, "fam", "dflt", v); };
    auto opt_i32 = [](auto c, auto k, int32_t& v) { return gguf_optional_i32(c, k, "fam", 5, v); };
    // clang-format off
    return {
        {"gguf_get_str", Kind::ThreeWay, wrap(Str("s"), get_str), "s", "", {{"str", "hello"}}},
        {"gguf_get_u32", Kind::ThreeWay, wrap(99u, get_u32), "99", "", {{"u32", "4294967295"}}},
        {"gguf_get_f32", Kind::ThreeWay, wrap(99.0f, get_f32), f99, "", {{"f32", f15}}},
        {"gguf_get_int", Kind::ThreeWay, wrap(99, get_int), "99", "",
         {{"i32", "-7"}, {"u32", "-1"}}},
        {"gguf_get_str_array", Kind::ThreeWay, wrap(std::vector<Str>{"x"}, get_strs), "[x;]", "",
         {{"arr_str", "[a;b;]"}, {"arr_str_empty", "[]"}}},
        {"gguf_get_i32_array", Kind::ThreeWay, wrap(std::vector<int32_t>{99}, get_i32s), "[99;]",
         "", {{"arr_i32", "[1;-2;]"}}},
        {"gguf_require_u32", Kind::Required, wrap(99u, req_u32), "99", "", {{"u32", "4294967295"}}},
        {"gguf_require_f32", Kind::Required, wrap(99.0f, req_f32), f99, "", {{"f32", f15}}},
        {"gguf_require_str", Kind::Required, wrap(Str("s"), req_str), "s", "", {{"str", "hello"}}},
        {"gguf_optional_bool", Kind::Optional, wrap(uint8_t{99}, opt_bool), "99", "0",
         {{"bool", "1"}}},
        {"gguf_optional_str", Kind::Optional, wrap(Str("s"), opt_str), "s", "dflt",
         {{"str", "hello"}}},
        {"gguf_optional_i32", Kind::Optional, wrap(99, opt_i32), "99", "5", {{"i32", "-7"}}},
    };
    // clang-format on
}

TEST(GgufReaders, EveryReaderAgainstEveryKeyType) {
    TempDir dir;
    GgufBuilder b;
    add_every_type(b);
    GgufPtr ctx = read_back(b, dir);
    ASSERT_NE(ctx, nullptr);

    for (const Reader& r : readers()) {
        std::vector<std::string> keys = kKeys;
        keys.push_back("missing");
        for (const std::string& key : keys) {
            SCOPED_TRACE(std::string(r.name) + " on " + key);
            LogCapture log;
            std::string out;
            const int rc = r.call(ctx.get(), key.c_str(), out);
            const auto hit = r.accepts.find(key);
            const bool absent = key == "missing";
            const std::string required_line =
                "fam: required KV \"" + key + "\" missing or wrong type";
            const std::string optional_line = "fam: optional KV \"" + key + "\" has wrong type";
            switch (r.kind) {
                case Kind::ThreeWay:
                    // Expected code: 1 for an accepted key, 0 for missing, 2 otherwise.
                    EXPECT_EQ(rc, hit != r.accepts.end() ? 1 : absent ? 0 : 2);
                    EXPECT_EQ(out, hit != r.accepts.end() ? hit->second : r.sentinel);
                    EXPECT_TRUE(log.lines().empty()) << log.dump();
                    break;
                case Kind::Required:
                    if (hit != r.accepts.end()) {
                        EXPECT_EQ(rc, 0);
                        EXPECT_EQ(out, hit->second);
                        EXPECT_TRUE(log.lines().empty()) << log.dump();
                    } else {
                        EXPECT_EQ(rc, 4);
                        EXPECT_EQ(out, r.sentinel);
                        ASSERT_EQ(log.lines().size(), 1u) << log.dump();
                        EXPECT_EQ(log.lines()[0].text, required_line);
                        EXPECT_EQ(log.lines()[0].level, TALVO_LOG_ERROR);
                    }
                    break;
                case Kind::Optional:
                    // For optional readers a missing key succeeds and stores the default ("0",
                    // "dflt" or "5").
                    if (hit != r.accepts.end() || absent) {
                        EXPECT_EQ(rc, 0);
                        EXPECT_EQ(out, absent ? r.absent_value : hit->second);
                        EXPECT_TRUE(log.lines().empty()) << log.dump();
                    } else {
                        EXPECT_EQ(rc, 4);
                        EXPECT_EQ(out, r.sentinel);
                        ASSERT_EQ(log.lines().size(), 1u) << log.dump();
                        EXPECT_EQ(log.lines()[0].text, optional_line);
                        EXPECT_EQ(log.lines()[0].level, TALVO_LOG_ERROR);
                    }
                    break;
            }
        }
    }
}

// A null context or null key reads as absent. get_u32 leaves 9 in place, while optional_i32 stores
// its default of 4.
TEST(GgufReaders, NullContextOrKeyReadsAsAbsent) {
    GgufBuilder b;
    b.u32("k", 3);
    uint32_t v = 9;
    EXPECT_EQ(talvo::gguf_get_u32(nullptr, "k", v), 0);
    EXPECT_EQ(talvo::gguf_get_u32(b.context(), nullptr, v), 0);
    EXPECT_EQ(v, 9u);
    int32_t i = 9;
    EXPECT_EQ(talvo::gguf_optional_i32(nullptr, "k", "fam", 4, i), 0);
    EXPECT_EQ(i, 4);
}

// A stored false must overwrite the default of 1, not count as absent.
TEST(GgufReaders, OptionalBoolStoresFalse) {
    GgufBuilder b;
    b.boolean("off", false);
    uint8_t v = 1;
    EXPECT_EQ(talvo::gguf_optional_bool(b.context(), "off", "fam", 1, v), 0);
    EXPECT_EQ(v, 0);
}

TEST(GgufKvRead, OptionalReadersReportWhatTheyFound) {
    TempDir dir;
    GgufBuilder b;
    add_every_type(b);  // "u32" holds 4294967295
    // Edge keys: 2147483647 fits int32 and 2147483648 is one above it. A u32 array with a single
    // oversized element makes the whole array read as above_int32.
    b.u32("u32_edge", 2147483647u)
        .u32("u32_over", 2147483648u)
        .i32("i32_min", INT32_MIN)
        .u32_array("arr_u32_over", {1, 2147483648u})
        .i32_array("arr_i32_empty", {});
    GgufPtr ctx = read_back(b, dir);
    ASSERT_NE(ctx, nullptr);

    using talvo::KvRead;
    using Str = std::string;
    const struct {
        const char* name;
        Call read;
        Str sentinel;
        std::map<Str, Str> found;
        std::set<Str> above;
    } readers[] = {
        {"read_optional_u32",
         wrap(99u,
              [](auto c, auto k, uint32_t& v) { return kv(talvo::read_optional_u32(c, k, v)); }),
         "99",
         {{"u32_edge", "2147483647"}},
         {"u32", "u32_over"}},
        {"read_optional_i32",
         wrap(99, [](auto c, auto k, int32_t& v) { return kv(talvo::read_optional_i32(c, k, v)); }),
         "99",
         {{"i32", "-7"}, {"i32_min", "-2147483648"}, {"u32_edge", "2147483647"}},
         {"u32", "u32_over"}},
        {"read_optional_f32",
         wrap(99.0f,
              [](auto c, auto k, float& v) { return kv(talvo::read_optional_f32(c, k, v)); }),
         render(99.0f),
         {{"f32", render(1.5f)}},
         {}},
        {"read_int_array",
         wrap(std::vector<int32_t>{99},
              [](auto c, auto k, std::vector<int32_t>& v) {
                  return kv(talvo::read_int_array(c, k, v));
              }),
         "[99;]",
         {{"arr_i32", "[1;-2;]"}, {"arr_u32", "[1;2;]"}, {"arr_i32_empty", "[]"}},
         {"arr_u32_over"}},
    };
    std::vector<Str> keys = kKeys;
    for (const char* k :
         {"u32_edge", "u32_over", "i32_min", "arr_u32_over", "arr_i32_empty", "missing"}) {
        keys.push_back(k);
    }
    for (const auto& r : readers) {
        for (const Str& key : keys) {
            SCOPED_TRACE(Str(r.name) + " on " + key);
            LogCapture log;
            Str out;
            const int got = r.read(ctx.get(), key.c_str(), out);
            const auto hit = r.found.find(key);
            // Found if listed, above_int32 if in the above set, absent for "missing", wrong_type
            // otherwise. For example, u32_over gives above_int32 from read_optional_i32 with its
            // output unchanged. No KvRead reader logs.
            const KvRead want = hit != r.found.end() ? KvRead::found
                                : r.above.count(key) ? KvRead::above_int32
                                : key == "missing"   ? KvRead::absent
                                                     : KvRead::wrong_type;
            EXPECT_EQ(got, kv(want));
            EXPECT_EQ(out, hit != r.found.end() ? hit->second : r.sentinel);
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        }
    }
    // A null context or key is absent and leaves the output untouched.
    int32_t v = 5;
    EXPECT_EQ(talvo::read_optional_i32(nullptr, "i32", v), KvRead::absent);
    EXPECT_EQ(talvo::read_optional_i32(ctx.get(), nullptr, v), KvRead::absent);
    EXPECT_EQ(v, 5);
}

// Absent and found give 0 silently. Both wrong_type and above_int32 give 4 and log the same "has
// wrong type" error with the family prefix.
TEST(GgufKvRead, CheckLogsWrongTypeAndAboveRange) {
    using talvo::KvRead;
    const struct {
        KvRead result;
        int status;
    } cases[] = {
        {KvRead::absent, 0}, {KvRead::found, 0}, {KvRead::wrong_type, 4}, {KvRead::above_int32, 4}};
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(talvo::check_kv_read(c.result, "stt.fam.n", "fam"), c.status);
        if (c.status == 0) {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        } else {
            ASSERT_EQ(log.lines().size(), 1u) << log.dump();
            EXPECT_EQ(log.lines()[0].text, "fam: \"stt.fam.n\" has wrong type");
            EXPECT_EQ(log.lines()[0].level, TALVO_LOG_ERROR);
        }
    }
}

TEST(ReadCapabilities, FileOverridesDefaultsAndAbsentKeysKeepThem) {
    GgufBuilder b;
    b.boolean("stt.capability.translate", false).boolean("stt.capability.streaming", true);
    talvo_capabilities caps;
    // Seeds distinct values so the test can see which of them the file overrides.
    caps.translate = 1;
    caps.lang_detect = 1;
    caps.streaming = 0;
    EXPECT_EQ(talvo::read_capabilities(b.context(), caps), 0);
    EXPECT_EQ(caps.translate, 0);
    EXPECT_EQ(caps.lang_detect, 1);
    EXPECT_EQ(caps.streaming, 1);
}

TEST(ReadCapabilities, NonBooleanStopsAtOnceWithoutLogging) {
    LogCapture log;
    GgufBuilder b;
    // Reading stops at the first non-boolean key, returning 4 without logging, so the file's true
    // for lang_detect never lands.
    b.str("stt.capability.translate", "yes")
        .boolean("stt.capability.lang_detect", true)
        .boolean("stt.capability.streaming", true);
    talvo_capabilities caps;
    EXPECT_EQ(talvo::read_capabilities(b.context(), caps), 4);
    EXPECT_EQ(caps.translate, 0);
    EXPECT_EQ(caps.lang_detect, 0);
    EXPECT_EQ(caps.streaming, 0);  // never read
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    // A key read before the failing one keeps its new value. A null context returns 1.
    GgufBuilder late;
    late.boolean("stt.capability.translate", true).u32("stt.capability.streaming", 1);
    EXPECT_EQ(talvo::read_capabilities(late.context(), caps), 4);
    EXPECT_EQ(caps.translate, 1);
    EXPECT_EQ(talvo::read_capabilities(nullptr, caps), 1);
}

// Copies a C array of n strings into a vector for comparison.
std::vector<std::string> view(const char* const* items, int32_t n) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < n; ++i) out.emplace_back(items[i]);
    return out;
}

TEST(ReadLanguages, ListsReplaceOnlyWhatTheFileDeclares) {
    talvo_model model;
    // Seeds prior lists so the test can see which ones the file replaces.
    talvo::set_model_languages(&model, {"xx"});
    talvo::set_translation_targets(&model, {"yy"});
    GgufBuilder b;
    // An empty languages array clears the list to null with count 0. Targets are absent here, so
    // "yy" is kept, and the pairs are stored verbatim even when malformed.
    b.str_array("general.languages", {})
        .str_array("stt.translation.pairs", {"en>de", "weird pair>"});
    EXPECT_EQ(talvo::read_languages(b.context(), model), 0);
    EXPECT_EQ(model.capabilities.n_languages, 0);  // empty: any language
    EXPECT_EQ(model.capabilities.languages, nullptr);
    EXPECT_EQ(view(model.capabilities.targets, model.capabilities.n_targets),
              std::vector<std::string>{"yy"});
    EXPECT_EQ(model.translation_pairs, (std::vector<std::string>{"en>de", "weird pair>"}));

    GgufBuilder full;
    full.str_array("general.languages", {"en", "de"})
        .str_array("stt.translation.target_languages", {"fr"});
    EXPECT_EQ(talvo::read_languages(full.context(), model), 0);
    EXPECT_EQ(view(model.capabilities.languages, model.capabilities.n_languages),
              (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(view(model.capabilities.targets, model.capabilities.n_targets),
              std::vector<std::string>{"fr"});
}

// Each key, stored as an int array or as a single string, makes read_languages return 4 without
// logging.
TEST(ReadLanguages, WrongTypesGiveFourSilently) {
    const char* keys[] = {"general.languages", "stt.translation.target_languages",
                          "stt.translation.pairs"};
    for (const char* key : keys) {
        LogCapture log;
        GgufBuilder as_ints, as_str;
        as_ints.i32_array(key, {1});
        as_str.str(key, "en");
        talvo_model model;
        EXPECT_EQ(talvo::read_languages(as_ints.context(), model), 4) << key;
        EXPECT_EQ(talvo::read_languages(as_str.context(), model), 4) << key;
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
    talvo_model model;
    EXPECT_EQ(talvo::read_languages(nullptr, model), 1);
}

}  // namespace
