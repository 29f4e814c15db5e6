// Field tables: a JSON record's keys listed once, each with the struct member it fills, so that one
// table drives both the writer and the reader of the record. Used by the configuration files and by
// the control messages of a session.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/base64.hpp"
#include "common/error.hpp"
#include "common/strict_json.hpp"

namespace qv::common {

// What the reader makes of a key that is missing or holds a value of another type.
enum class FieldNeed {
    Required,  // missing or of another type: the record does not read
    Optional,  // missing keeps the member's default; another type: the record does not read
    Lenient,   // missing or of another type keeps the member's default
};

template <class R>
struct JsonField {
    using Member = std::variant<bool R::*, std::string R::*, std::uint64_t R::*, std::int64_t R::*, double R::*,
                                std::optional<std::string> R::*, std::vector<std::string> R::*,
                                std::vector<std::uint64_t> R::*, Json R::*, Bytes R::*>;
    std::string_view key;
    Member member;
    FieldNeed need = FieldNeed::Optional;
};

// Any JSON number, taken as a 64-bit float.
inline FieldStatus read_value(const Json& value, double& out) {
    if (!value.is_number()) return FieldStatus::WrongType;
    out = value.get<double>();
    return FieldStatus::Ok;
}

// A text, or JSON null for none.
inline FieldStatus read_value(const Json& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return FieldStatus::Ok;
    }
    if (!value.is_string()) return FieldStatus::WrongType;
    out = value.get<std::string>();
    return FieldStatus::Ok;
}

// Bytes as a text of standard Base64; anything else, non-canonical Base64 included, is a wrong type.
inline FieldStatus read_value(const Json& value, Bytes& out) {
    if (!value.is_string()) return FieldStatus::WrongType;
    auto decoded = decode_base64_strict(value.get_ref<const std::string&>());
    if (!decoded) return FieldStatus::WrongType;
    out = std::move(*decoded);
    return FieldStatus::Ok;
}

// Any JSON value, kept as it is.
inline FieldStatus read_value(const Json& value, Json& out) {
    out = value;
    return FieldStatus::Ok;
}

// Adds every field of the table to `object` (a Json or an OrderedJson object), in table order.
template <class J, class R>
void write_fields(J& object, const R& record, std::type_identity_t<std::span<const JsonField<R>>> table) {
    for (const JsonField<R>& field : table) {
        std::visit(
            [&](auto member) {
                const auto& value = record.*member;
                using V = std::remove_cvref_t<decltype(value)>;
                const std::string key(field.key);
                if constexpr (std::is_same_v<V, std::optional<std::string>>) {
                    object[key] = value ? J(*value) : J(nullptr);
                } else if constexpr (std::is_same_v<V, Bytes>) {
                    object[key] = encode_base64(value);
                } else if constexpr (std::is_same_v<V, Json> && !std::is_same_v<J, Json>) {
                    object[key] = J::parse(value.dump());
                } else {
                    object[key] = value;
                }
            },
            field.member);
    }
}

// Reads every field of the table from `object`; keys the table does not name are skipped. The error
// names the first key that failed.
template <class R>
Expected<void> read_fields(const Json& object, R& record, std::type_identity_t<std::span<const JsonField<R>>> table) {
    if (!object.is_object()) return Error("not a JSON object");
    for (const JsonField<R>& field : table) {
        const FieldStatus status = std::visit(
            [&](auto member) {
                auto it = object.find(field.key);
                if (it == object.end()) return FieldStatus::Missing;
                auto value = record.*member;
                const FieldStatus s = read_value(*it, value);
                if (s == FieldStatus::Ok) record.*member = std::move(value);
                return s;
            },
            field.member);
        if (status == FieldStatus::Ok || field.need == FieldNeed::Lenient) continue;
        if (status == FieldStatus::Missing && field.need == FieldNeed::Optional) continue;
        const std::string key = "\"" + std::string(field.key) + "\"";
        switch (status) {
        case FieldStatus::Missing:
            return Error(key + " is missing");
        case FieldStatus::OutOfRange:
            return Error(key + " is out of range");
        default:
            return Error(key + " has the wrong type");
        }
    }
    return {};
}

// The record as a JSON object with the table's keys in table order.
template <class R>
OrderedJson record_to_json(const R& record, std::type_identity_t<std::span<const JsonField<R>>> table) {
    OrderedJson object = OrderedJson::object();
    write_fields(object, record, table);
    return object;
}

// A default record filled from `object` by the table.
template <class R>
Expected<R> record_from_json(const Json& object, std::type_identity_t<std::span<const JsonField<R>>> table) {
    R record{};
    auto read = read_fields(object, record, table);
    if (!read) return std::move(read).error();
    return record;
}

// The older form of a record: a JSON array of exactly the table's fields, in table order, each one
// required.
template <class R>
Expected<void> read_positional_fields(const Json& array, R& record,
                                      std::type_identity_t<std::span<const JsonField<R>>> table) {
    if (!array.is_array() || array.size() != table.size())
        return Error("not a list of " + std::to_string(table.size()));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const FieldStatus status = std::visit(
            [&](auto member) {
                auto value = record.*member;
                const FieldStatus s = read_value(array[i], value);
                if (s == FieldStatus::Ok) record.*member = std::move(value);
                return s;
            },
            table[i].member);
        if (status != FieldStatus::Ok) return Error("\"" + std::string(table[i].key) + "\" has the wrong type");
    }
    return {};
}

}  // namespace qv::common
