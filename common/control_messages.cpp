/*
 * Turns control messages into compact JSON text and back, mostly driven by tables that pair a JSON
 * key with a struct member. Encoding visits the variant, builds the body through a `body_json`
 * overload and then adds "t". Decoding parses the text, looks "t" up in a map of decoders,
 * emplaces the matching type in the variant and fills it through `read_message`. Types with nested
 * lists or reading rules of their own have their own overloads; the rest use the generic
 * templates. The only shared state is one decoder map per direction, built on first use and only
 * read afterwards.
 */
#include "common/control_messages.hpp"

#include <algorithm>
#include <type_traits>
#include <unordered_map>

#include "common/base64.hpp"
#include "common/json_fields.hpp"
#include "common/text.hpp"

namespace qv::common {
namespace {

// A view that owns nothing, so the table behind it must have static storage.
template <class M>
using Fields = std::span<const JsonField<M>>;
// An empty tag that picks an overload by type without building a record; `decoder_table` also uses
// it to deduce the alternatives of a variant.
template <class M>
using Of = std::type_identity<M>;

constexpr FieldNeed kRequired = FieldNeed::Required;
constexpr FieldNeed kLenient = FieldNeed::Lenient;

// ---- Field tables. A message without one has no field besides "t".

template <class M>
Fields<M> fields(Of<M>) {
    // Chosen only when no table overload exists. A new type with fields but no QV_FIELDS entry
    // still compiles, and its fields are then neither written nor read by the generic code.
    return {};
}

// Defines a plain function, which overload resolution prefers to the template above. The table is
// static so that the returned span stays valid after the call, and the variadic part lets the
// braced entries keep their commas.
#define QV_FIELDS(M, ...)                                      \
    Fields<M> fields(Of<M>) {                                  \
        static constexpr JsonField<M> table[] = {__VA_ARGS__}; \
        return table;                                          \
    }

// Viewer to host.
QV_FIELDS(AuthMessage, {"device", &AuthMessage::device}, {"name", &AuthMessage::name}, {"resume", &AuthMessage::resume},
          {"switch", &AuthMessage::switch_sides}, {"vid", &AuthMessage::vid})
QV_FIELDS(MouseMoveMsg, {"x", &MouseMoveMsg::x, kLenient}, {"y", &MouseMoveMsg::y, kLenient})
QV_FIELDS(MouseDownMsg, {"b", &MouseDownMsg::b, kLenient})
QV_FIELDS(MouseUpMsg, {"b", &MouseUpMsg::b, kLenient})
QV_FIELDS(ScrollMsg, {"dx", &ScrollMsg::dx, kLenient}, {"dy", &ScrollMsg::dy, kLenient})
QV_FIELDS(KeyMsg, {"code", &KeyMsg::code, kLenient}, {"down", &KeyMsg::down, kLenient})
QV_FIELDS(TextMsg, {"s", &TextMsg::s, kLenient})
QV_FIELDS(AckMsg, {"s", &AckMsg::s, kRequired})
QV_FIELDS(PingMsg, {"ts", &PingMsg::ts, kLenient})
QV_FIELDS(ClipMsg, {"text", &ClipMsg::text, kRequired})
QV_FIELDS(QualityMsg, {"p", &QualityMsg::p, kRequired})
QV_FIELDS(AudioMsg, {"codec", &AudioMsg::codec, kLenient}, {"on", &AudioMsg::on, kLenient})
QV_FIELDS(MonitorMsg, {"i", &MonitorMsg::i, kRequired})
QV_FIELDS(SwitchMsg, {"id", &SwitchMsg::id, kLenient}, {"name", &SwitchMsg::name, kLenient},
          {"reply", &SwitchMsg::reply, kLenient}, {"token", &SwitchMsg::token, kLenient})
QV_FIELDS(P2pOfferMsg, {"sdp", &P2pOfferMsg::sdp, kLenient})
QV_FIELDS(ListFolderMsg, {"path", &ListFolderMsg::path, kLenient})
QV_FIELDS(GetMsg, {"id", &GetMsg::id, kLenient}, {"path", &GetMsg::path, kLenient})
QV_FIELDS(GetCancelMsg, {"id", &GetCancelMsg::id, kLenient})
QV_FIELDS(PutDirMsg, {"dir", &PutDirMsg::dir, kLenient}, {"id", &PutDirMsg::id, kLenient})
QV_FIELDS(FileCancelMsg, {"id", &FileCancelMsg::id, kLenient})

QV_FIELDS(E2eReplyMsg, {"mac", &E2eReplyMsg::mac, kRequired}, {"pub", &E2eReplyMsg::pub, kRequired})

// Host to viewer.
QV_FIELDS(E2eOfferMsg, {"dev", &E2eOfferMsg::dev, kRequired}, {"iter", &E2eOfferMsg::iter, kRequired},
          {"mode", &E2eOfferMsg::mode, kRequired}, {"norm", &E2eOfferMsg::norm, kRequired},
          {"pub", &E2eOfferMsg::pub, kRequired}, {"salt", &E2eOfferMsg::salt, kRequired},
          {"v", &E2eOfferMsg::v, kRequired})
QV_FIELDS(E2eProofMsg, {"mac", &E2eProofMsg::mac, kRequired})
QV_FIELDS(RejectMsg, {"code", &RejectMsg::code, FieldNeed::Optional}, {"msg", &RejectMsg::msg, kRequired})
QV_FIELDS(PermsMsg, {"blocked", &PermsMsg::blocked, kRequired}, {"clipboard", &PermsMsg::clipboard, kRequired},
          {"control", &PermsMsg::control, kRequired}, {"files", &PermsMsg::files, kRequired},
          {"sound", &PermsMsg::sound, kRequired})
QV_FIELDS(MonitorEntry, {"h", &MonitorEntry::h, kRequired}, {"i", &MonitorEntry::i, kRequired},
          {"name", &MonitorEntry::name, kRequired}, {"open", &MonitorEntry::open, kRequired},
          {"primary", &MonitorEntry::primary, kRequired}, {"w", &MonitorEntry::w, kRequired},
          {"x", &MonitorEntry::x, kRequired}, {"y", &MonitorEntry::y, kRequired})
QV_FIELDS(UnsharedMonitor, {"h", &UnsharedMonitor::h, kRequired}, {"i", &UnsharedMonitor::i, kRequired},
          {"name", &UnsharedMonitor::name, kRequired}, {"w", &UnsharedMonitor::w, kRequired},
          {"x", &UnsharedMonitor::x, kRequired}, {"y", &UnsharedMonitor::y, kRequired})
QV_FIELDS(MonitorsMsg, {"current", &MonitorsMsg::current, kRequired})
QV_FIELDS(WelcomeMsg, {"ask", &WelcomeMsg::ask, kRequired}, {"audio", &WelcomeMsg::audio, kRequired},
          {"codec", &WelcomeMsg::codec, kRequired}, {"cursor", &WelcomeMsg::cursor, kRequired},
          {"device", &WelcomeMsg::device, kRequired}, {"fps", &WelcomeMsg::fps, kRequired},
          {"jpeg", &WelcomeMsg::jpeg, kRequired}, {"name", &WelcomeMsg::name, kRequired},
          {"os", &WelcomeMsg::os, kRequired}, {"preset", &WelcomeMsg::preset, kRequired},
          {"resume", &WelcomeMsg::resume, kRequired}, {"safe", &WelcomeMsg::safe, kRequired},
          {"v", &WelcomeMsg::v, kRequired})
QV_FIELDS(FilesAccessMsg, {"level", &FilesAccessMsg::level, kRequired}, {"max", &FilesAccessMsg::max, kRequired},
          {"shared", &FilesAccessMsg::shared, kRequired})
QV_FIELDS(NoteMsg, {"text", &NoteMsg::text, kRequired})
QV_FIELDS(PongMsg, {"ts", &PongMsg::ts, kRequired})
QV_FIELDS(HostBusyMsg, {"on", &HostBusyMsg::on, kRequired})
QV_FIELDS(MonitorNoMsg, {"i", &MonitorNoMsg::i, kRequired})
QV_FIELDS(P2pAnswerMsg, {"sdp", &P2pAnswerMsg::sdp, kRequired})
QV_FIELDS(ListingEntry, {"d", &ListingEntry::d, kRequired}, {"n", &ListingEntry::n, kRequired},
          {"s", &ListingEntry::s, kRequired})
QV_FIELDS(ListingMsg, {"level", &ListingMsg::level, kRequired}, {"parent", &ListingMsg::parent, kRequired},
          {"path", &ListingMsg::path, kRequired})
QV_FIELDS(ListingRefusedMsg, {"error", &ListingRefusedMsg::error, kRequired},
          {"wait", &ListingRefusedMsg::wait, FieldNeed::Optional})
QV_FIELDS(GetErrMsg, {"id", &GetErrMsg::id, kRequired}, {"msg", &GetErrMsg::msg, kRequired})
QV_FIELDS(FileErrMsg, {"id", &FileErrMsg::id, kRequired}, {"msg", &FileErrMsg::msg, kRequired})
QV_FIELDS(FileProgressMsg, {"got", &FileProgressMsg::got, kRequired}, {"id", &FileProgressMsg::id, kRequired},
          {"total", &FileProgressMsg::total, kRequired})
QV_FIELDS(FileDoneMsg, {"id", &FileDoneMsg::id, kRequired}, {"name", &FileDoneMsg::name, kRequired},
          {"path", &FileDoneMsg::path, kRequired})
QV_FIELDS(EndedMsg, {"msg", &EndedMsg::msg, kRequired})

#undef QV_FIELDS

// ---- Records to JSON.

template <class R>
Json record_json(const R& record) {
    // Starting from an object rather than null means a message without fields still has a body to
    // which "t" can be added, as in {"t":"kf"}.
    Json j = Json::object();
    write_fields(j, record, fields(Of<R>{}));
    return j;
}

template <class R>
Json list_json(const std::vector<R>& records) {
    // An explicit array makes an empty vector come out as [], which `read_list` accepts; a null
    // would be refused as not a list.
    Json list = Json::array();
    for (const R& r : records) list.push_back(record_json(r));
    return list;
}

// The plain overloads below win over this template for their types. They must stay above
// `message_json`: one declared after it in this unnamed namespace would not be found there, and
// the generic form would be used without a diagnostic.
template <class M>
Json body_json(const M& message) {
    return record_json(message);
}

// The table holds only "current", so both lists are added by hand. Their items go through
// `record_json` and therefore carry no "t".
Json body_json(const MonitorsMsg& m) {
    Json j = record_json(m);
    j["list"] = list_json(m.list);
    j["unshared"] = list_json(m.unshared);
    return j;
}

Json body_json(const WelcomeMsg& m) {
    Json j = record_json(m);
    // Nested messages go through the public encoder, so each one carries its own "t" inside the
    // welcome object.
    j["monitors"] = host_message_json(m.monitors);
    j["perms"] = host_message_json(m.perms);
    return j;
}

Json body_json(const ListingMsg& m) {
    Json j = record_json(m);
    j["entries"] = list_json(m.entries);
    return j;
}

Json body_json(const ListingRefusedMsg& m) {
    // The key "error" is written even when its text is empty, because its presence is what tells a
    // refusal from a listing in `decode_as`.
    Json j = {{"error", m.error}};
    if (m.wait) j["wait"] = true;
    return j;
}

Json body_json(const RejectMsg& m) {
    Json j = {{"msg", m.msg}};
    // An unset code leaves the key out instead of writing null.
    if (m.code) j["code"] = *m.code;
    return j;
}

// Built by hand because the values sit inside `chunk`, out of reach of the member pointers a field
// table uses. The keys must match those in the `FileMsg` reader.
Json body_json(const FileMsg& m) {
    return {{"data", encode_base64(m.chunk.data)},
            {"last", m.chunk.last},
            {"name", m.chunk.name},
            {"offset", m.chunk.offset},
            {"total", m.chunk.total},
            {"transfer_id", m.chunk.transfer_id}};
}

template <class Variant>
Json message_json(const Variant& message) {
    return std::visit(
        [](const auto& m) {
            Json j = body_json(m);
            // `m` is a const reference, so the type is decayed before its static `kType` can be
            // named.
            j["t"] = std::decay_t<decltype(m)>::kType;
            return j;
        },
        message);
}

// ---- JSON to records. Each record is read in place: the decoder emplaces the message in the variant
// it returns and fills it there.

template <class R>
Expected<void> read_record(const Json& j, R& record) {
    return read_fields(j, record, fields(Of<R>{}));
}

// A missing key and a value that is not an array give the same error, while an empty array is a
// valid empty list.
template <class R>
Expected<void> read_list(const Json& object, std::string_view key, std::vector<R>& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return Error("\"" + std::string(key) + "\" is not a list");
    // Items are collected in a local list and moved out at the end, so a bad item leaves `out` as
    // it was.
    std::vector<R> list;
    list.reserve(it->size());
    for (const Json& item : *it) {
        auto read = read_record(item, list.emplace_back());
        if (!read) return std::move(read).error().context("\"" + std::string(key) + "\"");
    }
    out = std::move(list);
    return {};
}

// As with `body_json`, the specific overloads must be declared above `decode_as` to be picked
// there.
template <class M>
Expected<void> read_message(const Json& j, M& m) {
    return read_record(j, m);
}

// Keeps an absent key apart from an unusable value. It needs an object, which `decode_value` has
// checked before any reader runs.
FieldStatus read_value_at(const Json& j, std::string_view key, Bytes& out) {
    auto it = j.find(key);
    return it == j.end() ? FieldStatus::Missing : read_value(*it, out);
}

// Compares ranges directly because std::isalnum depends on the locale and is undefined for
// negative char values.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Never fails: an unusable field ends up empty or at its default, so a login attempt is not
// refused here for a malformed field.
Expected<void> read_message(const Json& j, AuthMessage& m) {
    m.device = clean_text_field(j, "device", 64);
    m.resume = clean_text_field(j, "resume", 64);
    m.name = clean_text_field(j, "name", 60);
    if (auto s = j.find("switch"); s != j.end() && s->is_boolean()) m.switch_sides = s->get<bool>();
    m.vid = clean_text_field(j, "vid", 64);
    // The upper bound comes from the cut to 64 above and the lower one is tested here. An id of 70
    // letters is kept as its first 64, while one of 15 letters, or of 20 letters and a hyphen,
    // becomes empty.
    if (m.vid.size() < 16 || !std::all_of(m.vid.begin(), m.vid.end(), is_ascii_alnum)) m.vid.clear();
    return {};
}

Expected<void> read_message(const Json& j, FileMsg& m) {
    struct Lenient {
        std::uint64_t transfer_id = 0;
        std::uint64_t offset = 0;
        std::uint64_t total = 0;
        std::string data;
        bool last = false;
    } f;
    // All four keys are lenient and keep the zero or false defaults above, which is why the result
    // of reading them is dropped.
    static constexpr JsonField<Lenient> table[] = {{"transfer_id", &Lenient::transfer_id, kLenient},
                                                   {"offset", &Lenient::offset, kLenient},
                                                   {"total", &Lenient::total, kLenient},
                                                   {"last", &Lenient::last, kLenient}};
    (void)read_fields(j, f, std::span<const JsonField<Lenient>>(table));
    // The size is checked before the text is copied.
    if (auto it = j.find("data"); it != j.end() && it->is_string()) {
        // Looks at the string by reference. Exactly 409,600 characters pass, which is at most
        // 307,200 decoded bytes at three bytes per four characters; one more is refused.
        if (it->get_ref<const std::string&>().size() > kMaxFileChunkBase64) return Error("file chunk too large");
        f.data = it->get<std::string>();
    }
    m.chunk.transfer_id = f.transfer_id;
    auto name = j.find("name");
    // Only a missing or non-string name becomes "file"; an empty string is not replaced.
    m.chunk.name =
        first_chars(name != j.end() && name->is_string() ? name->get_ref<const std::string&>() : "file", 128);
    m.chunk.offset = f.offset;
    m.chunk.total = f.total;
    // A decoding error refuses the whole message. The chunk fields already set do not matter then,
    // because `decode_value` drops the half-filled message.
    auto decoded = decode_base64_strict(f.data);
    if (!decoded) return std::move(decoded).error();
    m.chunk.data = std::move(*decoded);
    m.chunk.last = f.last;
    return {};
}

// Written out to give fixed error texts: a value that cannot be read is reported like a missing
// one, and a reply lacking both keys reports "missing key".
Expected<void> read_message(const Json& j, E2eReplyMsg& m) {
    // The key is looked at first; the lengths are left to the handshake step.
    if (read_value_at(j, "pub", m.pub) != FieldStatus::Ok) return Error("missing key");
    if (read_value_at(j, "mac", m.mac) != FieldStatus::Ok) return Error("missing proof");
    return {};
}

Expected<void> read_message(const Json& j, MonitorsMsg& m) {
    auto read = read_record(j, m);
    if (!read) return read;
    read = read_list(j, "list", m.list);
    if (!read) return read;
    return read_list(j, "unshared", m.unshared);
}

// Both nested keys are checked for presence before either is read. The added context names the
// outer key, so an error in a screen entry is reported under both "list" and "monitors".
Expected<void> read_message(const Json& j, WelcomeMsg& m) {
    auto read = read_record(j, m);
    if (!read) return read;
    auto perms = j.find("perms");
    auto monitors = j.find("monitors");
    if (perms == j.end()) return Error("\"perms\" is missing");
    if (monitors == j.end()) return Error("\"monitors\" is missing");
    read = read_message(*perms, m.perms);
    if (!read) return std::move(read).error().context("\"perms\"");
    read = read_message(*monitors, m.monitors);
    if (!read) return std::move(read).error().context("\"monitors\"");
    return {};
}

Expected<void> read_message(const Json& j, ListingMsg& m) {
    auto read = read_record(j, m);
    if (!read) return read;
    return read_list(j, "entries", m.entries);
}

// ---- Type to decoder.

template <class Variant>
using Decoder = Expected<void> (*)(const Json&, Variant&);

// Runs after "t" has selected `M`. The refusal test comes before the emplace, so
// {"t":"ls","error":"x"} ends as `ListingRefusedMsg`. The branch is compile-time because the
// viewer's variant has no such alternative to emplace.
template <class M, class Variant>
Expected<void> decode_as(const Json& j, Variant& out) {
    if constexpr (std::is_same_v<M, ListingMsg>) {
        // Both "ls" replies share the type; a refusal carries "error".
        if (j.contains("error")) return decode_as<ListingRefusedMsg, Variant>(j, out);
    }
    // The emplace creates a fresh record, so a lenient field that is absent keeps the default from
    // its struct.
    return read_message(j, out.template emplace<M>());
}

// The order of alternatives in the variant matters: with `ListingRefusedMsg` ahead of
// `ListingMsg`, every "ls" reply would be decoded as a refusal. The keys are views of the static
// `kType` constants, so they outlive the map.
template <class Variant, class... Ms>
std::unordered_map<std::string_view, Decoder<Variant>> decoder_table(Of<std::variant<Ms...>>) {
    std::unordered_map<std::string_view, Decoder<Variant>> table;
    // The first type of a name wins: "ls" decodes through ListingMsg, which also knows the refusal.
    (table.emplace(Ms::kType, &decode_as<Ms, Variant>), ...);
    return table;
}

template <class Variant>
Decoded<Variant> decode_value(const Json& j) {
    // Each direction has its own map, because the static belongs to the template instance. C++
    // guarantees that it is initialised once even when threads arrive together.
    static const auto table = decoder_table<Variant>(Of<Variant>{});
    auto t = j.is_object() ? j.find("t") : j.end();
    if (!j.is_object() || t == j.end() || !t->is_string()) {
        return MessageError{MessageFault::NotAMessage, {}, Error("not a control message")};
    }
    std::string type = t->get<std::string>();
    auto decoder = table.find(type);
    if (decoder == table.end()) {
        // `type` is copied into the error rather than moved, because the error text after it in
        // the same braces still needs it.
        return MessageError{MessageFault::UnknownType, type, Error("unknown message type \"" + type + "\"")};
    }
    // Starts as the first alternative of the variant, default-built, until the decoder emplaces
    // the real one.
    Variant message;
    auto read = decoder->second(j, message);
    if (!read) return MessageError{MessageFault::BadField, std::move(type), std::move(read).error()};
    return message;
}

// A parse failure returns with an empty type, since "t" was never reached.
template <class Variant>
Decoded<Variant> decode_text(std::string_view text) {
    Expected<Json> parsed = parse_json(text);
    if (!parsed) return MessageError{MessageFault::NotJson, {}, std::move(parsed).error()};
    return decode_value<Variant>(*parsed);
}

}  // namespace

std::string encode_viewer_message(const ViewerMessage& message) { return compact_json(message_json(message)); }

std::string encode_host_message(const HostMessage& message) { return compact_json(message_json(message)); }

// Stops before the text step, so the result can be placed inside another object without being
// encoded twice.
Json host_message_json(const HostMessage& message) { return message_json(message); }

Decoded<ViewerMessage> decode_viewer_message(std::string_view text) { return decode_text<ViewerMessage>(text); }

Decoded<HostMessage> decode_host_message(std::string_view text) { return decode_text<HostMessage>(text); }

// Skips parsing, so `MessageFault::NotJson` cannot come from here.
Decoded<ViewerMessage> decode_viewer_value(const Json& value) { return decode_value<ViewerMessage>(value); }

std::string clean_text_field(const Json& value, std::string_view key, std::size_t limit) {
    if (!value.is_object()) return {};
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return {};
    // Control characters go before the cut so that they do not use up the limit: with a limit of
    // 2, one control character followed by "ab" gives "ab", where cutting first would leave "a".
    return first_chars(strip_control_chars(it->get_ref<const std::string&>()), limit);
}

}  // namespace qv::common
