// A strict reader for request lines. It reads one JSON value and maps it onto
// `Op` in a single pass, so it can report duplicate members and the fault
// texts the protocol fixes, and it caps nesting so deep input cannot exhaust
// the reader thread's stack.
#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "output.h"
#include "protocol.h"
#include "utf8.h"

namespace quelo {
namespace {

// enter() counts this budget down and fails when it reaches zero, so 127 nested brackets are
// accepted and the 128th is refused.
constexpr int kMaxDepth = 128;

// Every fault is thrown as this type and caught only in parse_op, which returns its text as the
// error.
struct Fault {
    std::string text;
};

// What a value was, as far as a request needs to know: a string's text, or a
// description of anything else for "invalid type" faults.
struct Value {
    // Only is_string tells a string apart from a description, so a string whose text reads "null"
    // is still a string.
    bool is_string = false;
    std::string text;
};

// Field names are in the order make_op takes them and the array form expects them; entries past
// n_fields are null and are never read.
struct Shape {
    const char* name;  // "Op::Load"
    const char* fields[2];
    size_t n_fields;
};

// Indexed by the result of op_variant, so entry i must describe the same kind as kOpNames[i] and
// the i-th alternative of Op::Value.
constexpr Shape kShapes[] = {
    {"Op::Load", {"model", "vad"}, 2},  {"Op::Start", {"id", nullptr}, 1},
    {"Op::Pcm", {"id", "pcm"}, 2},      {"Op::Stop", {"id", nullptr}, 1},
    {"Op::Cancel", {"id", nullptr}, 1},
};

std::string backquoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '`';
    out += s;
    out += '`';
    return out;
}

// Each used field is moved out of f. Indices 0 to 3 pick their kinds and any other index becomes
// Cancel, which parse_tag only ever produces as 4.
Op make_op(size_t variant, std::string (&f)[2]) {
    switch (variant) {
        case 0:
            return Op{Op::Load{std::move(f[0]), std::move(f[1])}};
        case 1:
            return Op{Op::Start{std::move(f[0])}};
        case 2:
            return Op{Op::Pcm{std::move(f[0]), std::move(f[1])}};
        case 3:
            return Op{Op::Stop{std::move(f[0])}};
        default:
            return Op{Op::Cancel{std::move(f[0])}};
    }
}

class RequestReader {
public:
    explicit RequestReader(std::string_view s) : s_(s) {}

    // Only an object or an array can be a request; any other value is read in full first so the
    // fault can name its type, for example 42 gives "invalid type: integer `42`, expected
    // internally tagged enum Op".
    Op read() {
        skip_ws();
        if (at_end()) fail_at("EOF while parsing a value", pos_);
        Op op;
        if (s_[pos_] == '{') {
            op = read_object_form();
        } else if (s_[pos_] == '[') {
            op = read_array_form();
        } else {
            const Value v = parse_value();
            fail_at("invalid type: " + (v.is_string ? std::string("a string") : v.text) +
                        ", expected internally tagged enum Op",
                    pos_);
        }
        skip_ws();
        // The column is pos_ + 1, the 1-based position of the first extra character: for
        // ["stop","a"]x the closing bracket ends at 12, so the fault is at column 13.
        if (!at_end()) fail_at("trailing characters", pos_ + 1);
        return op;
    }

    // Faults located in the line carry its position: `consumed` bytes read so far.
    [[noreturn]] void fail_at(const std::string& msg, size_t consumed) const {
        // The column counts bytes from the last newline before consumed, so on the first line
        // consumed is the column itself; callers pass pos_ + 1 to name the character at pos_ and
        // pos_ to name the end of what was read.
        size_t line = 1, line_start = 0;
        for (size_t i = 0; i < consumed && i < s_.size(); ++i)
            if (s_[i] == '\n') ++line, line_start = i + 1;
        throw Fault{msg + " at line " + std::to_string(line) + " column " +
                    std::to_string(consumed - line_start)};
    }

private:
    // Used for faults found only after a whole object or array was read, which carry no position.
    [[noreturn]] static void fail(const std::string& msg) { throw Fault{msg}; }

    bool at_end() const { return pos_ >= s_.size(); }

    void skip_ws() {
        while (!at_end() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    // Consumes the opening bracket and spends one level of the nesting budget; leave() gives it
    // back after the matching close, and a throw abandons the reader, so an unbalanced count never
    // matters.
    void enter() {
        if (--depth_ == 0) fail_at("recursion limit exceeded", pos_ + 1);
        ++pos_;
    }
    void leave() { ++depth_; }

    void expect_colon(const char* eof_msg) {
        skip_ws();
        if (at_end()) fail_at(eof_msg, pos_);
        if (s_[pos_] != ':') fail_at("expected `:`", pos_ + 1);
        ++pos_;
        skip_ws();
    }

    // After a member or element: true when another one follows.
    bool next_item(char close, const char* eof_msg, const char* expected_msg) {
        skip_ws();
        if (at_end()) fail_at(eof_msg, pos_);
        if (s_[pos_] == close) {
            ++pos_;
            return false;
        }
        if (s_[pos_] != ',') fail_at(expected_msg, pos_ + 1);
        ++pos_;
        skip_ws();
        if (at_end()) fail_at(eof_msg, pos_);
        // A comma directly before the closing bracket is refused, so ["stop","a",] fails here.
        if (s_[pos_] == close) fail_at("trailing comma", pos_ + 1);
        return true;
    }

    // The value of "op" (or the first array element): a kind name.
    size_t parse_tag() {
        if (at_end()) fail_at("EOF while parsing a value", pos_);
        const char c = s_[pos_];
        // A container fails before it is read, pointing at its bracket; any other non-string value
        // is read first so its fault can name it, for example "invalid type: boolean `true`,
        // expected variant identifier".
        if (c == '[' || c == '{') {
            fail_at(std::string("invalid type: ") + (c == '[' ? "sequence" : "map") +
                        ", expected variant identifier",
                    pos_ + 1);
        }
        if (c != '"') {
            const Value v = parse_value();
            fail_at("invalid type: " + v.text + ", expected variant identifier", pos_);
        }
        const std::string name = parse_string();
        const auto variant = op_variant(name);
        if (!variant) {
            fail_at("unknown variant " + backquoted(name) +
                        ", expected one of `load`, `start`, `pcm`, `stop`, `cancel`",
                    pos_);
        }
        return *variant;
    }

    // "op" may sit anywhere among the members. Its value is checked as a kind name at once; other
    // members are only stored and matched once the closing brace has been read.
    Op read_object_form() {
        enter();
        std::optional<size_t> variant;
        std::vector<std::pair<std::string, Value>> members;
        skip_ws();
        if (at_end()) fail_at("EOF while parsing an object", pos_);
        if (s_[pos_] == '}') {
            ++pos_;
        } else {
            do {
                if (s_[pos_] != '"') fail_at("key must be a string", pos_ + 1);
                std::string key = parse_string();
                if (key == "op") {
                    // A second "op" fails at its key, before its value is read.
                    if (variant) fail_at("duplicate field `op`", pos_);
                    expect_colon("EOF while parsing an object");
                    variant = parse_tag();
                } else {
                    expect_colon("EOF while parsing an object");
                    members.emplace_back(std::move(key), parse_value());
                }
            } while (next_item('}', "EOF while parsing an object", "expected `,` or `}`"));
        }
        leave();
        // An empty object, or one without "op", fails here at the position just past the closing
        // brace.
        if (!variant) fail_at("missing field `op`", pos_);

        // Fields are matched after the whole object is read, in member order.
        const Shape& shape = kShapes[*variant];
        std::string fields[2];
        bool seen[2] = {false, false};
        // Unknown members are ignored. A field given twice fails as a duplicate before its type is
        // looked at, and a non-string fails, so {"op":"stop","id":1} gives "invalid type: integer
        // `1`, expected a string".
        for (auto& [key, value] : members) {
            for (size_t f = 0; f < shape.n_fields; ++f) {
                if (key != shape.fields[f]) continue;
                if (seen[f]) fail("duplicate field " + backquoted(key));
                if (!value.is_string) fail("invalid type: " + value.text + ", expected a string");
                seen[f] = true;
                fields[f] = std::move(value.text);
            }
        }
        for (size_t f = 0; f < shape.n_fields; ++f)
            if (!seen[f]) fail("missing field " + backquoted(shape.fields[f]));
        return make_op(*variant, fields);
    }

    // The first element is the kind name and the rest are the fields by position, with no names.
    Op read_array_form() {
        enter();
        skip_ws();
        if (at_end()) fail_at("EOF while parsing a list", pos_);
        // An empty array has no tag, so the fault is missing op at the position past the bracket.
        if (s_[pos_] == ']') {
            ++pos_;
            leave();
            fail_at("missing field `op`", pos_);
        }
        const size_t variant = parse_tag();
        std::vector<Value> rest;
        while (next_item(']', "EOF while parsing a list", "expected `,` or `]`"))
            rest.push_back(parse_value());
        leave();

        const Shape& shape = kShapes[variant];
        const std::string expected = std::string(", expected struct variant ") + shape.name +
                                     " with " + std::to_string(shape.n_fields) +
                                     (shape.n_fields == 1 ? " element" : " elements");
        std::string fields[2];
        for (size_t f = 0; f < shape.n_fields; ++f) {
            // Too few elements: ["pcm","a"] has one field, so f reaches 1 and the fault is
            // "invalid length 1, expected struct variant Op::Pcm with 2 elements".
            if (f >= rest.size()) fail("invalid length " + std::to_string(f) + expected);
            if (!rest[f].is_string) fail("invalid type: " + rest[f].text + ", expected a string");
            fields[f] = std::move(rest[f].text);
        }
        // Too many elements: ["stop","a","b"] gives "invalid length 2, expected struct variant
        // Op::Stop with 1 element"; types are checked first, so a bad type in a used field is
        // reported before the length.
        if (rest.size() > shape.n_fields)
            fail("invalid length " + std::to_string(rest.size()) + expected);
        return make_op(variant, fields);
    }

    // Reads any JSON value but keeps only what a request needs, a string's text or a short
    // description of its type; containers are checked and skipped.
    Value parse_value() {
        if (at_end()) fail_at("EOF while parsing a value", pos_);
        switch (s_[pos_]) {
            case '"':
                return Value{true, parse_string()};
            case '{':
                skip_object();
                return Value{false, "map"};
            case '[':
                skip_array();
                return Value{false, "sequence"};
            case 't':
                parse_literal("true");
                return Value{false, "boolean `true`"};
            case 'f':
                parse_literal("false");
                return Value{false, "boolean `false`"};
            case 'n':
                parse_literal("null");
                return Value{false, "null"};
            default:
                if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return parse_number();
                fail_at("expected value", pos_ + 1);
        }
    }

    void skip_object() {
        enter();
        skip_ws();
        if (at_end()) fail_at("EOF while parsing an object", pos_);
        if (s_[pos_] == '}') {
            ++pos_;
        } else {
            do {
                if (s_[pos_] != '"') fail_at("key must be a string", pos_ + 1);
                parse_string();
                expect_colon("EOF while parsing an object");
                parse_value();
            } while (next_item('}', "EOF while parsing an object", "expected `,` or `}`"));
        }
        leave();
    }

    void skip_array() {
        enter();
        skip_ws();
        if (at_end()) fail_at("EOF while parsing a list", pos_);
        if (s_[pos_] == ']') {
            ++pos_;
        } else {
            do parse_value();
            while (next_item(']', "EOF while parsing a list", "expected `,` or `]`"));
        }
        leave();
    }

    // Matches the word byte by byte: "nul" at the end of the line gives an EOF fault, and "nulx"
    // gives "expected ident".
    void parse_literal(std::string_view word) {
        for (char expected : word) {
            if (at_end()) fail_at("EOF while parsing a value", pos_);
            if (s_[pos_] != expected) fail_at("expected ident", pos_ + 1);
            ++pos_;
        }
    }

    bool digit_at(size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }

    // Follows the JSON number grammar: a leading zero may not be followed by a digit, so 01 fails,
    // and both a fraction and an exponent need at least one digit.
    Value parse_number() {
        const size_t start = pos_;
        if (s_[pos_] == '-') ++pos_;
        if (at_end()) fail_at("EOF while parsing a value", pos_);
        if (s_[pos_] == '0') {
            ++pos_;
            if (digit_at(pos_)) fail_at("invalid number", pos_ + 1);
        } else if (digit_at(pos_)) {
            while (digit_at(pos_)) ++pos_;
        } else {
            fail_at("invalid number", pos_ + 1);
        }
        bool integral = true;
        if (!at_end() && s_[pos_] == '.') {
            integral = false;
            ++pos_;
            if (at_end()) fail_at("EOF while parsing a value", pos_);
            if (!digit_at(pos_)) fail_at("invalid number", pos_ + 1);
            while (digit_at(pos_)) ++pos_;
        }
        if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            integral = false;
            ++pos_;
            if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (at_end()) fail_at("EOF while parsing a value", pos_);
            if (!digit_at(pos_)) fail_at("invalid number", pos_ + 1);
            while (digit_at(pos_)) ++pos_;
        }
        const char* first = s_.data() + start;
        const char* last = s_.data() + pos_;
        // An integer is described as integer `n` when it fits int64 (negative) or uint64; a larger
        // one falls through to the double path, so 18446744073709551616 is described as a floating
        // point value.
        if (integral) {
            if (*first == '-') {
                int64_t v = 0;
                if (std::from_chars(first, last, v).ec == std::errc())
                    return Value{false, "integer " + backquoted(std::to_string(v))};
            } else {
                uint64_t v = 0;
                if (std::from_chars(first, last, v).ec == std::errc())
                    return Value{false, "integer " + backquoted(std::to_string(v))};
            }
        }
        double d = 0;
        if (std::from_chars(first, last, d).ec != std::errc()) {
            // Out of range: tiny magnitudes read as zero, huge ones are a fault.
            d = std::strtod(std::string(first, last).c_str(), nullptr);
            // So 1e400 fails with "number out of range", while 1e-400 reads as zero and is
            // described as floating point `0.0`.
            if (d == HUGE_VAL || d == -HUGE_VAL) fail_at("number out of range", pos_);
        }
        // The value is shown in plain decimal with a point, so 1.5e3 is described as floating
        // point `1500.0`.
        return Value{false, "floating point " + backquoted(format_seconds(d))};
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u".
    char32_t parse_hex4() {
        char32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) fail_at("EOF while parsing a string", pos_);
            const int h = hex_value(s_[pos_]);
            if (h < 0) fail_at("invalid escape", pos_ + 1);
            v = (v << 4) | static_cast<char32_t>(h);
            ++pos_;
        }
        return v;
    }

    // Expects pos_ on the opening quote. Plain runs are appended in bulk and escapes are decoded;
    // raw bytes below 0x20 are refused, while bytes from 0x80 pass through because parse_op checks
    // UTF-8 first.
    std::string parse_string() {
        ++pos_;  // opening quote
        std::string out;
        for (;;) {
            const size_t run = pos_;
            while (!at_end() && s_[pos_] != '"' && s_[pos_] != '\\' &&
                   static_cast<unsigned char>(s_[pos_]) >= 0x20)
                ++pos_;
            out.append(s_.substr(run, pos_ - run));
            if (at_end()) fail_at("EOF while parsing a string", pos_);
            const char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c != '\\')
                fail_at("control character (\\u0000-\\u001F) found while parsing a string",
                        pos_ + 1);
            ++pos_;
            if (at_end()) fail_at("EOF while parsing a string", pos_);
            const char e = s_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    char32_t cp = parse_hex4();
                    // A trailing surrogate is accepted only as the second half of a pair, never
                    // first.
                    if (cp >= 0xDC00 && cp <= 0xDFFF)
                        fail_at("lone trailing surrogate in hex escape", pos_);
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // A leading surrogate must pair with a trailing one;
                        // alone it would make text that is not UTF-8.
                        if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                            fail_at("lone leading surrogate in hex escape", pos_);
                        pos_ += 2;
                        const char32_t low = parse_hex4();
                        if (low < 0xDC00 || low > 0xDFFF)
                            fail_at("lone leading surrogate in hex escape", pos_);
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    // Any other escaped character, such as \x, is refused at the position just
                    // past it.
                    fail_at("invalid escape", pos_);
            }
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
    // Starts at kMaxDepth and is counted down by enter() and back up by leave().
    int depth_ = kMaxDepth;
};

}  // namespace

// The whole line is checked for UTF-8 before parsing, so that fault's column is the 1-based offset
// of the first bad byte; each Fault becomes the error text, and other exceptions are not caught
// here.
Result<Op, std::string> parse_op(std::string_view line) {
    RequestReader reader(line);
    try {
        if (const size_t bad = utf8_error_offset(line); bad != std::string_view::npos)
            reader.fail_at("invalid UTF-8", bad + 1);
        return reader.read();
    } catch (const Fault& fault) {
        return fault.text;
    }
}

}  // namespace quelo
