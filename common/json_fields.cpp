/*
 * Moves single record members to and from JSON. A member arrives as an untyped pointer with a
 * `FieldKind`, and a switch on the kind restores its C++ type: `write_kind` passes it to
 * `write_as`, `read_member` to `read_as` and from there to a `read_value` overload. The table
 * loops in the header call in here once per field. Reading yields a `FieldStatus`, which the keyed
 * and positional readers turn into an error naming the key.
 */
#include "common/json_fields.hpp"

#include "common/base64.hpp"

namespace qv::common {

// Integers are accepted too: 3 reads as 3.0, and one beyond 2^53 may be rounded to the nearest
// double.
FieldStatus read_value(const Json& value, double& out) {
    if (!value.is_number()) return FieldStatus::WrongType;
    out = value.get<double>();
    return FieldStatus::Ok;
}

FieldStatus read_value(const Json& value, std::optional<std::string>& out) {
    // Null is a successful read that clears the member, unlike a missing key, which never gets as
    // far as this function.
    if (value.is_null()) {
        out.reset();
        return FieldStatus::Ok;
    }
    if (!value.is_string()) return FieldStatus::WrongType;
    out = value.get<std::string>();
    return FieldStatus::Ok;
}

FieldStatus read_value(const Json& value, Bytes& out) {
    if (!value.is_string()) return FieldStatus::WrongType;
    // `get_ref` borrows the text without copying it and throws on any other type, so the
    // `is_string` check has to come first.
    auto decoded = decode_base64_strict(value.get_ref<const std::string&>());
    if (!decoded) return FieldStatus::WrongType;
    out = std::move(*decoded);
    return FieldStatus::Ok;
}

FieldStatus read_value(const Json& value, Json& out) {
    out = value;
    return FieldStatus::Ok;
}

namespace fields_detail {
namespace {

// `member` must point to a `V`, since the cast is unchecked. An entry already stored under the key
// is overwritten.
template <class J, class V>
void write_as(J& object, std::string_view key, const void* member) {
    const V& value = *static_cast<const V*>(member);
    const std::string name(key);
    if constexpr (std::is_same_v<V, std::optional<std::string>>) {
        // None is written as null instead of leaving the key out, and `read_value` turns that null
        // back into none.
        object[name] = value ? J(*value) : J(nullptr);
    } else if constexpr (std::is_same_v<V, Bytes>) {
        object[name] = encode_base64(value);
    } else if constexpr (std::is_same_v<V, Json> && !std::is_same_v<J, Json>) {
        // `Json` and `OrderedJson` are different types, so a nested value crosses over as text:
        // dumped from one and parsed by the other.
        object[name] = J::parse(value.dump());
    } else {
        object[name] = value;
    }
}

template <class J>
void write_kind(J& object, std::string_view key, FieldKind kind, const void* member) {
    // A new kind needs a case here, in `read_member` and in `JsonField::in`; all three must agree
    // on the type it stands for.
    switch (kind) {
    case FieldKind::Bool:
        return write_as<J, bool>(object, key, member);
    case FieldKind::Text:
        return write_as<J, std::string>(object, key, member);
    case FieldKind::Unsigned:
        return write_as<J, std::uint64_t>(object, key, member);
    case FieldKind::Signed:
        return write_as<J, std::int64_t>(object, key, member);
    case FieldKind::Number:
        return write_as<J, double>(object, key, member);
    case FieldKind::OptionalText:
        return write_as<J, std::optional<std::string>>(object, key, member);
    case FieldKind::Texts:
        return write_as<J, std::vector<std::string>>(object, key, member);
    case FieldKind::Unsigneds:
        return write_as<J, std::vector<std::uint64_t>>(object, key, member);
    case FieldKind::Value:
        return write_as<J, Json>(object, key, member);
    case FieldKind::Bytes:
        return write_as<J, Bytes>(object, key, member);
    }
}

// Reads into a copy, so that the member keeps its value when the JSON value does not read.
template <class V>
FieldStatus read_as(const Json& value, void* member) {
    V& target = *static_cast<V*>(member);
    V read = target;
    const FieldStatus status = read_value(value, read);
    if (status == FieldStatus::Ok) target = std::move(read);
    return status;
}

}  // namespace

void write_member(Json& object, std::string_view key, FieldKind kind, const void* member) {
    write_kind(object, key, kind, member);
}

void write_member(OrderedJson& object, std::string_view key, FieldKind kind, const void* member) {
    write_kind(object, key, kind, member);
}

FieldStatus read_member(const Json& value, FieldKind kind, void* member) {
    switch (kind) {
    case FieldKind::Bool:
        return read_as<bool>(value, member);
    case FieldKind::Text:
        return read_as<std::string>(value, member);
    case FieldKind::Unsigned:
        return read_as<std::uint64_t>(value, member);
    case FieldKind::Signed:
        return read_as<std::int64_t>(value, member);
    case FieldKind::Number:
        return read_as<double>(value, member);
    case FieldKind::OptionalText:
        return read_as<std::optional<std::string>>(value, member);
    case FieldKind::Texts:
        return read_as<std::vector<std::string>>(value, member);
    case FieldKind::Unsigneds:
        return read_as<std::vector<std::uint64_t>>(value, member);
    case FieldKind::Value:
        return read_as<Json>(value, member);
    case FieldKind::Bytes:
        return read_as<Bytes>(value, member);
    }
    // Reached only when `kind` holds a number that is none of the enumerators.
    return FieldStatus::WrongType;
}

Expected<void> read_keyed_member(const Json& object, std::string_view key, FieldNeed need, FieldKind kind,
                                 void* member) {
    auto it = object.find(key);
    const FieldStatus status = it == object.end() ? FieldStatus::Missing : read_member(*it, kind, member);
    // Lenient forgives whatever went wrong: a text where a number belongs still gives success, and
    // the member keeps its value. The next line forgives an Optional field only for being absent.
    if (status == FieldStatus::Ok || need == FieldNeed::Lenient) return {};
    if (status == FieldStatus::Missing && need == FieldNeed::Optional) return {};
    const std::string name = "\"" + std::string(key) + "\"";
    switch (status) {
    case FieldStatus::Missing:
        return Error(name + " is missing");
    case FieldStatus::OutOfRange:
        return Error(name + " is out of range");
    // Ok has returned above, so only a wrong type is left for this branch.
    default:
        return Error(name + " has the wrong type");
    }
}

Expected<void> check_positional_list(const Json& array, std::size_t fields) {
    // The type is tested first because `size()` also answers for objects and scalars. The count
    // must match exactly: with three fields, lists of two and of four are both refused, which
    // keeps the caller's `array[i]` in range.
    if (!array.is_array() || array.size() != fields) return Error("not a list of " + std::to_string(fields));
    return {};
}

Expected<void> read_positional_member(const Json& value, std::string_view key, FieldKind kind, void* member) {
    // Any failed status is reported as a wrong type, out of range included. Members filled by
    // earlier positions keep their new values.
    if (read_member(value, kind, member) != FieldStatus::Ok) return Error("\"" + std::string(key) + "\" has the wrong type");
    return {};
}

}  // namespace fields_detail
}  // namespace qv::common
