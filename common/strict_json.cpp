/*
 * Reads JSON at three levels of strictness and writes it back as text. Files go through
 * read_file_bytes and parse_strict_json, which also refuses byte-order marks, bad UTF-8 and
 * repeated keys; parse_json checks only depth and syntax; parse_peer_json takes its depth limit
 * from the caller and answers with nothing but a byte position. In all three the nesting scan runs
 * before the parser sees the text. Failures come back as Error values whose syntax messages do not
 * quote the input.
 */
#include "common/strict_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "common/hex.hpp"
#include "common/text.hpp"

namespace qv::common {

namespace {

// Thrown out of the parser callback. It does not derive from Json::exception, so it reaches its
// own handler in parse_strict_json.
struct DuplicateKey {
    std::string key;
};

Error too_deep() { return Error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"); }

// The library's own texts quote the input around the fault; only the position is kept.
Error malformed(const Json::exception& e) {
    // Of the library's exceptions, only parse_error carries a byte position.
    if (const auto* parse = dynamic_cast<const Json::parse_error*>(&e)) {
        return Error("malformed JSON", Error("syntax error at byte " + std::to_string(parse->byte)));
    }
    return Error("malformed JSON");
}

// The library's DOM builder, made to keep where it stopped: a number out of range fails without a position
// in the exception it would throw.
struct PositionKeepingBuilder : nlohmann::detail::json_sax_dom_parser<Json> {
    using json_sax_dom_parser::json_sax_dom_parser;
    std::size_t stopped_at = 0;
    // Hides the base class's parse_error. The parser calls it through the builder's own type, so
    // it need not be virtual; returning false ends the parse.
    template <class Exception>
    bool parse_error(std::size_t position, const std::string&, const Exception&) {
        stopped_at = position;
        return false;
    }
};

}  // namespace

bool json_nesting_within(std::string_view text, std::size_t limit) { return !json_too_deep_at(text, limit); }

// Gives the 1-based position of the first bracket that exceeds the limit: for [[1]] with limit 1
// that is 2. This is only a count, not a syntax check: a mismatched pair such as [} passes here
// and is left to the parser.
std::optional<std::size_t> json_too_deep_at(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets inside strings are not counted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > limit) return at + 1;
            break;
        case ']':
        case '}':
            // Without the guard an unmatched closing bracket would wrap the unsigned depth around.
            if (depth > 0) --depth;
            break;
        default:
            break;
        }
    }
    return std::nullopt;
}

Expected<std::string> read_file_bytes(const std::filesystem::path& path) {
    // Reads errno, so it has to run before close(), which may overwrite it.
    auto os_error = [&](const char* what) {
        return Error(what + path.string(), Error(std::system_category().message(errno)));
    };
    // Without O_NONBLOCK, opening a FIFO put in the file's place would wait for a writer for ever.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return os_error("cannot open ");
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        Error failed = os_error("cannot read ");
        ::close(fd);
        return failed;
    }
    // Checked on the open descriptor rather than the path, so the file examined is the file read.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error("cannot read " + path.string(), Error("not a regular file"));
    }
    std::string bytes;
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data came; it is simply tried again.
            if (errno == EINTR) continue;
            Error failed = os_error("cannot read ");
            ::close(fd);
            return failed;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

Expected<Json> parse_strict_json(std::string_view text) {
    // The parser itself would skip a byte-order mark silently.
    if (text.starts_with("\xEF\xBB\xBF")) return Error("JSON text starts with a byte-order mark");
    if (auto bad = utf8_error(as_bytes(text))) return Error("JSON text is not UTF-8", Error(*bad));
    if (!json_nesting_within(text, kMaxJsonDepth)) return too_deep();

    // The parser keeps the last of two equal keys; one set of seen keys per open object catches them.
    std::vector<std::set<std::string>> open_objects;
    // A key event belongs to the innermost open object, so the top set is the right one, and
    // arrays need none. In {"a":{"b":1},"b":2} the inner set is gone before the second b arrives,
    // so the text is accepted.
    Json::parser_callback_t check_keys = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            open_objects.pop_back();
            break;
        case Json::parse_event_t::key:
            if (!open_objects.back().insert(parsed.get<std::string>()).second)
                throw DuplicateKey{parsed.get<std::string>()};
            break;
        default:
            break;
        }
        // False would drop the value from the result.
        return true;
    };
    try {
        return Json::parse(text, check_keys, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const DuplicateKey& dup) {
        return Error("duplicate JSON key \"" + dup.key + "\"");
    } catch (const Json::exception& e) {
        return malformed(e);
    }
}

// Of two equal keys the last one wins: {"a":1,"a":2} gives 2.
Expected<Json> parse_json(std::string_view text) {
    if (!json_nesting_within(text, kMaxJsonDepth)) return too_deep();
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        return malformed(e);
    }
}

Expected<Json> parse_peer_json(std::string_view text, std::size_t max_depth) {
    auto invalid_at = [](std::size_t byte) { return Error("invalid JSON at byte " + std::to_string(byte)); };
    if (auto deep = json_too_deep_at(text, max_depth)) return invalid_at(*deep);
    Json value;
    // With exceptions off, a fault arrives through parse_error above, which records the position.
    PositionKeepingBuilder builder(value, /*allow_exceptions_=*/false);
    if (!Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false))
        return invalid_at(builder.stopped_at);
    return value;
}

Expected<Json> read_strict_json_file(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    // Passed on unchanged because read_file_bytes already names the path; parse errors do not, so
    // they get it as context below.
    if (!bytes) return std::move(bytes).error();
    auto json = parse_strict_json(*bytes);
    if (!json) return std::move(json).error().context("cannot use " + path.string());
    return json;
}

std::string dump_pretty(const OrderedJson& value) {
    // Indents by two spaces. The replace handler writes U+FFFD for invalid UTF-8, where the
    // default would throw.
    return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_compact(const OrderedJson& value) {
    // An indent of -1 puts everything on one line.
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Converts nothing: the number 1 or the string "true" is WrongType, and out then keeps its old
// value.
FieldStatus read_value(const Json& value, bool& out) {
    if (!value.is_boolean()) return FieldStatus::WrongType;
    out = value.get<bool>();
    return FieldStatus::Ok;
}

// Same rule for strings: null or a number is WrongType and leaves out untouched.
FieldStatus read_value(const Json& value, std::string& out) {
    if (!value.is_string()) return FieldStatus::WrongType;
    out = value.get<std::string>();
    return FieldStatus::Ok;
}

}  // namespace qv::common
