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
#include <vector>

#include "common/error.hpp"
#include "common/hex.hpp"
#include "common/strict_json.hpp"

namespace qv::common {

// What the reader makes of a key that is missing or holds a value of another type.
enum class FieldNeed {
    Required,  // missing or of another type: the record does not read
    Optional,  // missing keeps the member's default; another type: the record does not read
    Lenient,   // missing or of another type keeps the member's default
};

// The kinds of member a field can fill.
enum class FieldKind : std::uint8_t {
    Bool,
    Text,
    Unsigned,
    Signed,
    Number,
    OptionalText,
    Texts,
    Unsigneds,
    Value,
    Bytes,
};

// One key of record R and the member it fills. The member is kept by kind, so that reading and writing
// are compiled once for every record instead of once per record type.
template <class R>
struct JsonField {
    std::string_view key;
    FieldKind kind;
    FieldNeed need;

    constexpr JsonField(std::string_view k, bool R::*m, FieldNeed n = FieldNeed::Optional)
        : key(k), kind(FieldKind::Bool), need(n), member_{.flag = m} {}
    constexpr JsonField(std::string_view k, std::string R::*m, FieldNeed n = FieldNeed::Optional)
        : key(k), kind(FieldKind::Text), need(n), member_{.text = m} {}
    constexpr JsonField(std::string_view k, std::uint64_t R::*m, FieldNeed n = FieldNeed::Optional)
        : key(k), kind(FieldKind::Unsigned), need(n), member_{.unsigned_number = m} {}
    constexpr JsonField(std::string_view k, std::int64_t R::*m, FieldNeed n = FieldNeed::Optional)
        : key(k), kind(FieldKind::Signed), need(n), member_{.signed_number = m} {}
    constexpr JsonField(std::string_view k, double R::*m, FieldNeed n = FieldNeed::Optional)
        : key(k), kind(FieldKind::Number), need(n), member_{.number = m} {}
    constexpr JsonField(std::string_view k, std::optional<std::string> R::*m, FieldNeed n = FieldNeed::Optional)
        : key(k), kind(FieldKind::OptionalText), need(n), member_{.optional_text = m} {}
    constexpr JsonField(std::string_view k, std::vector<std::string> R::*m, FieldNeed n = FieldNeed::Optional)
        : key(k), kind(FieldKind::Texts), need(n), member_{.texts = m} {}
    constexpr JsonField(std::string_view k, std::vector<std::uint64_t> R::*m, FieldNeed n = FieldNeed::Optional)
        : key(k), kind(FieldKind::Unsigneds), need(n), member_{.unsigned_numbers = m} {}
    constexpr JsonField(std::string_view k, Json R::*m, FieldNeed n = FieldNeed::Optional)
        : key(k), kind(FieldKind::Value), need(n), member_{.value = m} {}
    constexpr JsonField(std::string_view k, Bytes R::*m, FieldNeed n = FieldNeed::Optional)
        : key(k), kind(FieldKind::Bytes), need(n), member_{.bytes = m} {}

    // The member of `record` this field fills; its type is the one `kind` names.
    void* in(R& record) const {
        switch (kind) {
        case FieldKind::Bool:
            return &(record.*member_.flag);
        case FieldKind::Text:
            return &(record.*member_.text);
        case FieldKind::Unsigned:
            return &(record.*member_.unsigned_number);
        case FieldKind::Signed:
            return &(record.*member_.signed_number);
        case FieldKind::Number:
            return &(record.*member_.number);
        case FieldKind::OptionalText:
            return &(record.*member_.optional_text);
        case FieldKind::Texts:
            return &(record.*member_.texts);
        case FieldKind::Unsigneds:
            return &(record.*member_.unsigned_numbers);
        case FieldKind::Value:
            return &(record.*member_.value);
        case FieldKind::Bytes:
            return &(record.*member_.bytes);
        }
        return nullptr;
    }
    const void* in(const R& record) const { return in(const_cast<R&>(record)); }

private:
    union Member {
        bool R::*flag;
        std::string R::*text;
        std::uint64_t R::*unsigned_number;
        std::int64_t R::*signed_number;
        double R::*number;
        std::optional<std::string> R::*optional_text;
        std::vector<std::string> R::*texts;
        std::vector<std::uint64_t> R::*unsigned_numbers;
        Json R::*value;
        Bytes R::*bytes;
    } member_;
};

// Any JSON number, taken as a 64-bit float.
FieldStatus read_value(const Json& value, double& out);
// A text, or JSON null for none.
FieldStatus read_value(const Json& value, std::optional<std::string>& out);
// Bytes as a text of standard Base64; anything else, non-canonical Base64 included, is a wrong type.
FieldStatus read_value(const Json& value, Bytes& out);
// Any JSON value, kept as it is.
FieldStatus read_value(const Json& value, Json& out);

// The record-independent halves of the functions below.
namespace fields_detail {
void write_member(Json& object, std::string_view key, FieldKind kind, const void* member);
void write_member(OrderedJson& object, std::string_view key, FieldKind kind, const void* member);
// The member is written only when the value reads.
FieldStatus read_member(const Json& value, FieldKind kind, void* member);
// `object` is a JSON object; the error names the key.
Expected<void> read_keyed_member(const Json& object, std::string_view key, FieldNeed need, FieldKind kind,
                                 void* member);
Expected<void> read_positional_member(const Json& value, std::string_view key, FieldKind kind, void* member);
Expected<void> check_positional_list(const Json& array, std::size_t fields);
}  // namespace fields_detail

// Adds every field of the table to `object` (a Json or an OrderedJson object), in table order.
template <class J, class R>
void write_fields(J& object, const R& record, std::type_identity_t<std::span<const JsonField<R>>> table) {
    const JsonField<R>* field = table.data();
    for (std::size_t i = 0; i < table.size(); ++i)
        fields_detail::write_member(object, field[i].key, field[i].kind, field[i].in(record));
}

// Reads every field of the table from `object`; keys the table does not name are skipped. The error
// names the first key that failed.
template <class R>
Expected<void> read_fields(const Json& object, R& record, std::type_identity_t<std::span<const JsonField<R>>> table) {
    if (!object.is_object()) return Error("not a JSON object");
    const JsonField<R>* field = table.data();
    for (std::size_t i = 0; i < table.size(); ++i) {
        auto read = fields_detail::read_keyed_member(object, field[i].key, field[i].need, field[i].kind, field[i].in(record));
        if (!read) return read;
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
    auto list = fields_detail::check_positional_list(array, table.size());
    if (!list) return list;
    for (std::size_t i = 0; i < table.size(); ++i) {
        auto read = fields_detail::read_positional_member(array[i], table[i].key, table[i].kind, table[i].in(record));
        if (!read) return read;
    }
    return {};
}

}  // namespace qv::common
