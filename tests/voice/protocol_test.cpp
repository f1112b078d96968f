#include "protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "output.h"
#include "test_util.h"
#include "utf8.h"

namespace {

using quelo::Op;

// Flattens a parse result to one string: the error text on failure, or a marker that no fault text
// equals on success.
std::string fault_of(const std::string& line) {
    auto r = quelo::parse_op(line);
    return r ? "<accepted>" : r.error();
}

// Every op needs its own fields: stop, start and cancel need id, load needs model and vad, pcm
// needs id and pcm. A field given twice is refused, and an id must be a string. These texts are
// compared whole, which shows they carry no location.
TEST(ParseOp, FaultsInTheShapeOfARequest) {
    const struct {
        const char* line;
        const char* fault;
    } cases[] = {
        {R"({"op":"stop"})", "missing field `id`"},
        {R"({"op":"stop","id":"a","id":"b"})", "duplicate field `id`"},
        {R"({"op":"load","model":"m"})", "missing field `vad`"},
        {R"({"vad":"v","op":"load"})", "missing field `model`"},
        {R"({"op":"load","model":"m","vad":"v","model":"x"})", "duplicate field `model`"},
        {R"({"op":"pcm","id":"a"})", "missing field `pcm`"},
        {R"({"op":"pcm","pcm":"","id":"a","pcm":""})", "duplicate field `pcm`"},
        {R"({"op":"stop","id":5})", "invalid type: integer `5`, expected a string"},
        {R"({"op":"stop","id":-7})", "invalid type: integer `-7`, expected a string"},
        {R"({"id":null,"op":"cancel"})", "invalid type: null, expected a string"},
        {R"({"op":"start","id":true})", "invalid type: boolean `true`, expected a string"},
        // A field's first occurrence is checked before a later duplicate.
        {R"({"op":"stop","id":1,"id":"a"})", "invalid type: integer `1`, expected a string"},
        {R"(["load","m"])", "invalid length 1, expected struct variant Op::Load with 2 elements"},
        {R"(["start"])", "invalid length 0, expected struct variant Op::Start with 1 element"},
        {R"(["pcm","a"])", "invalid length 1, expected struct variant Op::Pcm with 2 elements"},
        {R"(["stop"])", "invalid length 0, expected struct variant Op::Stop with 1 element"},
        {R"(["cancel"])", "invalid length 0, expected struct variant Op::Cancel with 1 element"},
        {R"(["stop",5])", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(fault_of(c.line), c.fault) << c.line;
}

// Faults found while reading the line itself or its op tag. Only the start of each text is fixed
// here, and located checks that the rest is a column number.
TEST(ParseOp, FaultsLocatedInTheLine) {
    const std::string kinds = ", expected one of `load`, `start`, `pcm`, `stop`, `cancel`";
    const struct {
        std::string line;
        std::string prefix;
    } cases[] = {
        {R"({"id":"a"})", "missing field `op`"},
        {"[]", "missing field `op`"},
        {R"({"op":"stop","op":"stop","id":"a"})", "duplicate field `op`"},
        {R"({"op":"Start","id":"a"})", "unknown variant `Start`" + kinds},
        {R"(["bogus","a"])", "unknown variant `bogus`" + kinds},
        {R"({"op":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"op":null})", "invalid type: null, expected variant identifier"},
        {R"({"op":["stop"]})", "invalid type: sequence, expected variant identifier"},
        {R"("hello")", "invalid type: a string, expected internally tagged enum Op"},
        {"42", "invalid type: integer `42`, expected internally tagged enum Op"},
        {"1.5", "invalid type: floating point `1.5`, expected internally tagged enum Op"},
        {R"({"op":"stop","id":"a"} x)", "trailing characters"},
        {R"({"op":"stop","id":"a"}{})", "trailing characters"},
        {R"({"op":"stop","id":"\ud800"})", "lone leading surrogate"},
        {R"({"op":"stop","id":"\udc00"})", "lone trailing surrogate"},
        {R"({"op":"stop","id":"\q"})", "invalid escape"},
        {"{\"op\":\"stop\",\"id\":\"a\tb\"}", "control character"},
        {R"({op:"stop"})", "key must be a string"},
        {R"({"op":"stop","id":"a",})", "trailing comma"},
        {R"({"op":"stop" "id":"a"})", "expected `,` or `}`"},
        {R"({"op":"stop","id":01})", "invalid number"},
        {R"({"op":"stop","id":1e999})", "number out of range"},
        {R"({"op":"stop","id":tru})", "expected ident"},
        {R"({"op":"stop","id":"a")", "EOF while parsing an object"},
        {R"({"op":"stop","id":"a)", "EOF while parsing a string"},
        {"", "EOF while parsing a value"},
        {"\xc2\xa0{}", "expected value"},
    };
    // " at line 1 column N" ends every located fault.
    const auto located = [](const std::string& fault) {
        const size_t at = fault.rfind(" at line 1 column ");
        if (at == std::string::npos || at + 18 == fault.size()) return false;
        for (size_t i = at + 18; i < fault.size(); ++i)
            if (fault[i] < '0' || fault[i] > '9') return false;
        return true;
    };
    for (const auto& c : cases) {
        const std::string fault = fault_of(c.line);
        EXPECT_EQ(fault.rfind(c.prefix, 0), 0u) << c.line << " -> " << fault;
        EXPECT_TRUE(located(fault)) << c.line << " -> " << fault;
    }
    // Columns count to the last character read. The quoted "hello" is 7 characters; the object
    // before " x" is 22 characters, so the space is column 23 and x is column 24.
    EXPECT_EQ(fault_of(R"("hello")"),
              "invalid type: a string, expected internally tagged enum Op at line 1 column 7");
    EXPECT_EQ(fault_of(R"({"op":"stop","id":"a"} x)"), "trailing characters at line 1 column 24");
}

TEST(ParseOp, NestingIsCappedAt128Levels) {
    // The object is one level; 126 arrays inside make 127, one more makes 128.
    const auto nested = [](int arrays) {
        return R"({"op":"stop","id":"a","x":)" + std::string(arrays, '[') +
               std::string(arrays, ']') + "}";
    };
    EXPECT_TRUE(quelo::parse_op(nested(126)));
    EXPECT_EQ(fault_of(nested(127)).rfind("recursion limit exceeded at line 1 column ", 0), 0u);
    // A bare top-level array is refused for its type at the first bracket, so 100000 brackets
    // never reach the cap. Likewise, many braces as an object value fail on the first key, which
    // must be a string.
    EXPECT_EQ(fault_of(std::string(100000, '[')).rfind("invalid type: sequence", 0), 0u);
    EXPECT_EQ(fault_of(R"({"op":"stop","id":"a","x":)" + std::string(100000, '{'))
                  .rfind("key must be a string", 0),
              0u);
    // Here the arrays are a field value inside an object, so the parser descends into them until
    // the cap stops it.
    EXPECT_EQ(fault_of(R"({"x":)" + std::string(100000, '[')).rfind("recursion limit exceeded", 0),
              0u);
}

TEST(ParseOp, AcceptedForms) {
    auto start = quelo::parse_op(R"({"id":"a","op":"start"})");
    ASSERT_TRUE(start);
    EXPECT_EQ(std::get<Op::Start>(start.value().value).id, "a");

    // Unknown fields are skipped whatever their value, including nested ones and a name that
    // merely starts with op.
    auto extra = quelo::parse_op(R"({"op":"start","id":"b","op2":[1,{"x":null}],"n":-1.5e3})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(std::get<Op::Start>(extra.value().value).id, "b");

    // Spaces, tabs and a CR around the JSON are allowed. Array elements fill id and then pcm, and
    // the pcm text is kept without being decoded.
    auto pcm = quelo::parse_op(" \t[\"pcm\", \"a\", \"AAAA\"]\r ");
    ASSERT_TRUE(pcm);
    const auto& p = std::get<Op::Pcm>(pcm.value().value);
    EXPECT_EQ(p.id, "a");
    EXPECT_EQ(p.pcm, "AAAA");

    auto load = quelo::parse_op(R"({"op":"load","model":"abcde\u0000x","vad":"v\/\"\\"})");
    ASSERT_TRUE(load);
    EXPECT_EQ(std::get<Op::Load>(load.value().value).model, std::string("abcde\0x", 7));
    EXPECT_EQ(std::get<Op::Load>(load.value().value).vad, "v/\"\\");

    auto stop = quelo::parse_op(R"({"op":"stop","id":"\u00e9\ud83d\ude00"})");
    ASSERT_TRUE(stop);
    EXPECT_EQ(std::get<Op::Stop>(stop.value().value).id, "\xc3\xa9\xf0\x9f\x98\x80");

    auto cancel = quelo::parse_op(R"(["cancel",""])");
    ASSERT_TRUE(cancel);
    // Cancel is variant 4 of Op, the same index op_variant gives, and an empty id is accepted.
    EXPECT_EQ(cancel.value().value.index(), 4u);
    EXPECT_EQ(std::get<Op::Cancel>(cancel.value().value).id, "");
}

TEST(OpVariant, IndexesByExactName) {
    // Names match exactly: case matters and nothing is trimmed.
    EXPECT_EQ(quelo::op_variant("load"), 0u);
    EXPECT_EQ(quelo::op_variant("start"), 1u);
    EXPECT_EQ(quelo::op_variant("pcm"), 2u);
    EXPECT_EQ(quelo::op_variant("stop"), 3u);
    EXPECT_EQ(quelo::op_variant("cancel"), 4u);
    EXPECT_FALSE(quelo::op_variant("Load"));
    EXPECT_FALSE(quelo::op_variant("stop "));
}

TEST(DecodePcm, Faults) {
    const std::string kNotBase64 = "The audio isn't base64.";
    // Valid base64 can still fail as audio: seven A's decode to five bytes, which is not a whole
    // number of 4-byte samples. Every other case is rejected as not base64: a single leftover
    // character, misplaced padding, spaces, newlines, the URL-safe characters, or non-ASCII bytes.
    const std::string kNotWhole = "The audio isn't whole samples.";
    const struct {
        std::string text;
        std::string fault;
    } cases[] = {
        {"AAAAAAA", kNotWhole},
        {"AAAAA", kNotBase64},
        {"A==", kNotBase64},
        {"AAAA AAA", kNotBase64},
        {"AAA\nAAAA", kNotBase64},
        {"-AAA", kNotBase64},
        {"_AAA", kNotBase64},
        {"\xc3\xa9"
         "AA",
         kNotBase64},
        {"AA=A", kNotBase64},
    };
    for (const auto& c : cases) {
        auto r = quelo::decode_pcm(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.fault) << c.text;
    }
}

TEST(DecodePcm, Samples) {
    // Both empty text and padding alone decode to no samples.
    for (const char* empty : {"", "===="}) {
        auto r = quelo::decode_pcm(empty);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r.value().empty());
    }
    // Six data characters carry four zero bytes, one sample of 0.0.
    auto zero = quelo::decode_pcm("AAAAAA==");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero.value(), std::vector<float>{0.0f});

    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> in = {1.5f, -3.0f, std::nanf(""), inf, -inf, 0.25f, -1.0f, 1e-30f};
    // Samples are clamped to [-1, 1] and NaN and both infinities become 0. Values already in range
    // pass unchanged, even tiny ones.
    const std::vector<float> want = {1.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.25f, -1.0f, 1e-30f};
    // With and without padding, and with extra "=" at the end.
    const std::string text = voice_test::base64(voice_test::f32_bytes(in));
    // Eight floats are 32 bytes, which leave one "=" of padding; substr up to find('=') gives the
    // unpadded form.
    for (const std::string& t : {text, text + "==", text.substr(0, text.find('='))}) {
        auto r = quelo::decode_pcm(t);
        ASSERT_TRUE(r) << t;
        EXPECT_EQ(r.value(), want);
    }
}

// samples_to_seconds divides by 16000, and format_seconds rounds to whole milliseconds, with a
// half going up. So 8 samples (0.5 ms) print 0.001, 7 samples (0.4375 ms) print 0.0, and 197520
// samples print 12.345. At least one decimal is kept, trailing zeros are dropped, and huge values
// stay in fixed notation, never an exponent.
TEST(Seconds, WholeMillisecondsInFixedNotation) {
    const struct {
        uint64_t samples;
        const char* text;
    } cases[] = {
        {0, "0.0"},     {8, "0.001"},       {7, "0.0"},
        {24, "0.002"},  {16000, "1.0"},     {7168, "0.448"},
        {24000, "1.5"}, {197520, "12.345"}, {16000000000000000000ull, "1000000000000000.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quelo::format_seconds(quelo::samples_to_seconds(c.samples)), c.text) << c.samples;
    EXPECT_EQ(quelo::format_seconds(1e21), "1000000000000000000000.0");
    EXPECT_EQ(quelo::format_seconds(0.1), "0.1");
}

// Keys come out sorted, so type is always last. Sample counts become seconds (7168 is 0.448, 19456
// is 1.216), and a missing id is written as null.
TEST(Replies, BytesOnTheWire) {
    using quelo::serialize_json;
    EXPECT_EQ(serialize_json(quelo::ready_reply(0)), R"({"loadMs":0,"type":"ready"})");
    EXPECT_EQ(serialize_json(quelo::error_reply(std::nullopt, "Bad message: x")),
              R"({"id":null,"message":"Bad message: x","type":"error"})");
    EXPECT_EQ(serialize_json(quelo::error_reply("X", "The speech model isn't loaded.")),
              R"({"id":"X","message":"The speech model isn't loaded.","type":"error"})");
    EXPECT_EQ(serialize_json(quelo::speech_reply("A", 7168)),
              R"({"at":0.448,"id":"A","type":"speech"})");
    EXPECT_EQ(serialize_json(quelo::partial_reply("A", "Hello, there", " you")),
              R"({"committed":"Hello, there","id":"A","tentative":" you","type":"partial"})");
    EXPECT_EQ(serialize_json(quelo::phrase_reply("A", "hello there", 7168, 19456)),
              R"({"end":1.216,"id":"A","start":0.448,"text":"hello there","type":"phrase"})");
    EXPECT_EQ(serialize_json(quelo::done_reply("A", "")), R"({"id":"A","text":"","type":"done"})");
}

TEST(Replies, StringEscaping) {
    const std::string text = std::string("q\"b\\\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9 ") + '\0';
    EXPECT_EQ(quelo::serialize_json(quelo::Json(text)),
              "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9 \\u0000\"");
    // Never emits broken UTF-8.
    EXPECT_EQ(quelo::serialize_json(quelo::Json(std::string("a\xff"))), "\"a\xef\xbf\xbd\"");
    // Keys in byte order, arrays and nesting compact.
    quelo::Json j = quelo::Json::object();
    j["b"] = quelo::Json::array({1, -2, true, nullptr});
    j["a"] = quelo::Json::object();
    j["\xc3\xa9"] = 1;
    j["B"] = 2.5;
    // Byte order puts uppercase B before lowercase a, and the multibyte key last.
    EXPECT_EQ(quelo::serialize_json(j),
              "{\"B\":2.5,\"a\":{},\"b\":[1,-2,true,null],\"\xc3\xa9\":1}");
}

TEST(Utf8, RepairReplacesMaximalSubparts) {
    // A truncated sequence that was valid so far becomes one replacement character, while the
    // sequences broken at their second byte get one replacement per byte.
    const std::string fffd = "\xef\xbf\xbd";
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a\xff"
         "b",
         "a" + fffd + "b"},
        {"\xe2\x82", fffd},
        {"\xf0\x9f\x98"
         "x",
         fffd + "x"},
        {"\xed\xa0\x80", fffd + fffd + fffd},
        {"\xc0\xaf", fffd + fffd},
        {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quelo::repair_utf8(c.in), c.out);
        // is_valid_utf8 is true exactly when repair leaves the text unchanged.
        EXPECT_EQ(quelo::is_valid_utf8(c.in), c.in == c.out);
    }
    // The pointer overload turns null into an empty string.
    EXPECT_EQ(quelo::repair_utf8(static_cast<const char*>(nullptr)), "");
}

TEST(Utf8, BlankMeansUnicodeWhiteSpace) {
    // Blank means every character is Unicode white space, and the empty string counts as blank.
    EXPECT_TRUE(quelo::is_blank(""));
    EXPECT_TRUE(quelo::is_blank(" \t\r\x0b\x0c\xc2\xa0\xe3\x80\x80\xe2\x80\xa8\xc2\x85"));
    EXPECT_FALSE(quelo::is_blank(" x "));
    EXPECT_FALSE(quelo::is_blank("\xe2\x80\x8b"));  // zero-width space is not white space
}

}  // namespace
