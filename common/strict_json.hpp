// The JSON readers for everything that comes from outside: the strict one behind every configuration
// file, with typed field readers and the writers that give the files their fixed layout, and the
// plain one for messages from peers. A file that is not exactly well-formed JSON in UTF-8 (a
// byte-order mark, a doubled key at any depth, trailing content) is refused as a whole, so that
// callers fall back to their defaults instead of guessing at a half-understood file.
//
// Both readers refuse text nested deeper than kMaxJsonDepth before anything is built from it: the
// library copies and writes values recursively, so a deep value from a peer could exhaust the stack.
// Their error texts name the fault and where it is, never the text itself.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace qv::common {

using Json = nlohmann::json;
// Keeps keys in insertion order: the writers build the files' fixed key order with it.
using OrderedJson = nlohmann::ordered_json;

// Arrays and objects inside one another, counting the outermost.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Reads a file whole. Fails when it is missing, cannot be read or is not a regular file; it never
// waits for a writer (a FIFO put in a file's place is refused, not read).
Expected<std::string> read_file_bytes(const std::filesystem::path& path);

// One JSON value, with JSON white space around it and nothing else. Fails on invalid UTF-8, a
// leading byte-order mark, a key that occurs twice in one object, nesting deeper than kMaxJsonDepth,
// or any syntax error.
Expected<Json> parse_strict_json(std::string_view text);
// One JSON value from a peer: as parse_strict_json, except that of two equal keys the last counts and
// a leading byte-order mark is skipped.
Expected<Json> parse_json(std::string_view text);
// One JSON value from a peer as parse_json, nested at most `max_depth` deep. Any text that is not such a
// value fails with "invalid JSON at byte {n}", n counting from 1 to the byte where reading stopped.
Expected<Json> parse_peer_json(std::string_view text, std::size_t max_depth);
// Whether no array or object in the text lies deeper than `limit`; strings are skipped. Only counts:
// the text need not be valid JSON.
bool json_nesting_within(std::string_view text, std::size_t limit);
// The position (counted from 1) of the first bracket that lies deeper than `limit`, or none.
std::optional<std::size_t> json_too_deep_at(std::string_view text, std::size_t limit);
// read_file_bytes, then parse_strict_json.
Expected<Json> read_strict_json_file(const std::filesystem::path& path);

// Two-space indent, one key or element per line, no final line end; "[]" and "{}" when empty.
// Invalid UTF-8 inside a text is written as U+FFFD.
std::string dump_pretty(const OrderedJson& value);
// No white space at all.
std::string dump_compact(const OrderedJson& value);
// The same for a message built without a fixed order: keys come out in byte order.
std::string compact_json(const Json& value);

// What a typed reader found. The output is written only on `ok`.
enum class FieldStatus { Ok, Missing, WrongType, OutOfRange };

FieldStatus read_value(const Json& value, bool& out);
FieldStatus read_value(const Json& value, std::string& out);

// An integer of the target type: a negative or too large integer is out of range; a number with a
// fraction or an exponent is a wrong type unless it is whole and beyond the target's range.
template <std::integral T>
requires(!std::same_as<T, bool>) FieldStatus read_value(const Json& value, T& out) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (!std::in_range<T>(v)) return FieldStatus::OutOfRange;
        out = static_cast<T>(v);
        return FieldStatus::Ok;
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (!std::in_range<T>(v)) return FieldStatus::OutOfRange;
        out = static_cast<T>(v);
        return FieldStatus::Ok;
    }
    if (value.is_number_float()) {
        // Integers beyond 64 bits reach us as floating point (rounded, so -2^63 counts as beyond).
        double d = value.get<double>();
        if (d <= -9223372036854775808.0 || d >= 18446744073709551616.0) return FieldStatus::OutOfRange;
    }
    return FieldStatus::WrongType;
}

// A list reads only when every element reads; the first failing element decides the status.
template <class T>
FieldStatus read_value(const Json& value, std::vector<T>& out) {
    if (!value.is_array()) return FieldStatus::WrongType;
    std::vector<T> items;
    items.reserve(value.size());
    for (const Json& element : value) {
        T item{};
        FieldStatus s = read_value(element, item);
        if (s != FieldStatus::Ok) return s;
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return FieldStatus::Ok;
}

// The value of `key` in `object`: `Missing` when the key is absent, `WrongType` when `object` is
// not an object, otherwise as read_value. JSON null counts as a wrong type, not as absent.
template <class T>
FieldStatus read_field(const Json& object, std::string_view key, T& out) {
    if (!object.is_object()) return FieldStatus::WrongType;
    auto it = object.find(key);
    if (it == object.end()) return FieldStatus::Missing;
    return read_value(*it, out);
}

}  // namespace qv::common
