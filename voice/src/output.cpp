/*
 * Builds compact JSON text by hand and writes it, with log and fatal lines, straight to file
 * descriptors. serialize_json walks a Json value recursively through write_value. Strings go
 * through write_string for UTF-8 repair and escaping, and floats go through format_seconds.
 * write_line adds a newline and hands the text to write_all, which loops until every byte is out.
 * A failed reply write ends the process with status 0, a failed log write becomes fatal_error, and
 * fatal_error ignores its own write result before exiting.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "utf8.h"

namespace quelo {
namespace {

void write_string(std::string& out, std::string_view raw) {
    // Replies only carry valid UTF-8; repair anyway rather than emit a broken line.
    std::string repaired;
    if (!is_valid_utf8(raw)) {
        repaired = repair_utf8(raw);
        raw = repaired;
    }
    out += '"';
    for (char ch : raw) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void write_value(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(v.get<int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<uint64_t>());
            break;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            // NaN and infinities have no JSON form and become null; finite floats always show a
            // decimal point, so 2.0 is written as 2.0, not 2.
            out += std::isfinite(d) ? format_seconds(d) : "null";
            break;
        }
        case Json::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                write_value(out, item);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            // The object map is ordered by std::string comparison, which is byte order.
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ',';
                first = false;
                write_string(out, key);
                out += ':';
                write_value(out, item);
            }
            out += '}';
            break;
        }
        case Json::value_t::binary:
            out += "null";
            break;
    }
}

}  // namespace

std::string format_seconds(double value) {
    char buf[400];  // the longest fixed form of a double is about 330 characters
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    // to_chars in fixed form with no precision gives the shortest round-trip digits: 1.5 gives
    // "1.5", and 2 gives "2", which the next line extends to "2.0".
    std::string text(buf, res.ec == std::errc() ? res.ptr : buf);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::string serialize_json(const Json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // An interrupted write is retried; a write of zero bytes counts as failure, so the loop
        // cannot spin without progress.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A partial write shrinks the view, so the next call sends only the bytes still unwritten.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void write_line(int fd, const Json& value) {
    std::string line = serialize_json(value);
    line += '\n';
    // _exit skips static destructors, atexit handlers and stdio flushing, so nothing else runs
    // once the reply channel is gone.
    if (!write_all(fd, line)) ::_exit(0);
}

void log_line(std::string_view message) {
    std::string line = "quelo-voice: ";
    line += message;
    line += '\n';
    // A failing stderr write escalates to fatal_error, which tries stderr once more and exits with
    // kFatalExitStatus.
    if (!write_all(STDERR_FILENO, line)) fatal_error("failed writing to stderr");
}

void fatal_error(std::string_view message) {
    std::string line = "quelo-voice: fatal error: ";
    line += message;
    line += '\n';
    (void)write_all(STDERR_FILENO, line);
    ::_exit(kFatalExitStatus);
}

}  // namespace quelo
