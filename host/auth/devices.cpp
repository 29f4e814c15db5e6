#include "host/auth/devices.hpp"

#include <spdlog/spdlog.h>

#include "common/config.hpp"
#include "common/crypto.hpp"
#include "common/e2e.hpp"
#include "common/hex.hpp"
#include "common/text.hpp"

namespace qv::host {
namespace {

constexpr const char* kTrustedFile = "trusted_devices.json";
constexpr const char* kBlockedFile = "blocked_devices.json";

using common::FieldStatus;
using common::Json;

// A required key must be there with its type; an optional one may be missing but not of another type.
template <class T>
bool take(const Json& object, const char* key, T& out, bool required) {
    const FieldStatus s = common::read_field(object, key, out);
    return s == FieldStatus::ok || (!required && s == FieldStatus::missing);
}

std::optional<Device> device_from_json(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    Device d;
    if (!take(j, "hash", d.hash, true) || !take(j, "label", d.label, true) || !take(j, "added", d.added, true) ||
        !take(j, "id", d.id, false) || !take(j, "salt", d.salt, false) || !take(j, "key", d.key, false) ||
        !take(j, "last_used", d.last_used, false) || !take(j, "ask", d.ask, false) || !take(j, "vid", d.vid, false)) {
        return std::nullopt;
    }
    return d;
}

std::optional<Blocked> blocked_from_json(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    Blocked b;
    if (!take(j, "handle", b.handle, true) || !take(j, "label", b.label, true) || !take(j, "added", b.added, true) ||
        !take(j, "vid", b.vid, false) || !take(j, "device", b.device, false)) {
        return std::nullopt;
    }
    return b;
}

template <class T, class FromJson>
std::optional<std::vector<T>> list_from_json(std::string_view text, FromJson from_json) {
    auto parsed = common::parse_strict_json(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<T> list;
    list.reserve(parsed->size());
    for (const Json& item : *parsed) {
        auto record = from_json(item);
        if (!record) return std::nullopt;
        list.push_back(std::move(*record));
    }
    return list;
}

template <class T, class FromJson>
std::vector<T> load_list(const char* file, FromJson from_json) {
    auto dir = common::config_dir();
    if (!dir) return {};
    auto bytes = common::read_file_bytes(*dir / file);
    if (!bytes) return {};
    auto list = list_from_json<T>(*bytes, from_json);
    return list ? std::move(*list) : std::vector<T>{};
}

common::Expected<void> save_list(const char* file, const std::string& text, const char* what) {
    auto written = [&]() -> common::Expected<void> {
        auto dir = common::config_dir();
        if (!dir) return std::move(dir).error();
        return common::write_config_file(*dir / file, text);
    }();
    if (!written) {
        spdlog::warn("could not write {}: {}", what, written.error().full_text());
        return common::Error(std::string("could not write ") + what, written.error());
    }
    return {};
}

}  // namespace

std::mutex& device_lists_lock() {
    static std::mutex m;
    return m;
}

std::string trusted_devices_to_json(const std::vector<Device>& list) {
    common::OrderedJson array = common::OrderedJson::array();
    for (const Device& d : list) {
        common::OrderedJson j = common::OrderedJson::object();
        j["hash"] = d.hash;
        j["label"] = d.label;
        j["added"] = d.added;
        j["id"] = d.id;
        j["salt"] = d.salt;
        j["key"] = d.key;
        j["last_used"] = d.last_used;
        j["ask"] = d.ask;
        j["vid"] = d.vid;
        array.push_back(std::move(j));
    }
    return common::dump_pretty(array);
}

std::string blocked_devices_to_json(const std::vector<Blocked>& list) {
    common::OrderedJson array = common::OrderedJson::array();
    for (const Blocked& b : list) {
        common::OrderedJson j = common::OrderedJson::object();
        j["handle"] = b.handle;
        j["label"] = b.label;
        j["vid"] = b.vid;
        j["device"] = b.device;
        j["added"] = b.added;
        array.push_back(std::move(j));
    }
    return common::dump_pretty(array);
}

std::optional<std::vector<Device>> trusted_devices_from_json(std::string_view text) {
    return list_from_json<Device>(text, device_from_json);
}

std::optional<std::vector<Blocked>> blocked_devices_from_json(std::string_view text) {
    return list_from_json<Blocked>(text, blocked_from_json);
}

std::vector<Device> load_trusted_devices() { return load_list<Device>(kTrustedFile, device_from_json); }

std::vector<Blocked> load_blocked_devices() { return load_list<Blocked>(kBlockedFile, blocked_from_json); }

common::Expected<void> save_trusted_devices(const std::vector<Device>& list) {
    return save_list(kTrustedFile, trusted_devices_to_json(list), "trusted device list");
}

common::Expected<void> save_blocked_devices(const std::vector<Blocked>& list) {
    return save_list(kBlockedFile, blocked_devices_to_json(list), "blocked device list");
}

std::optional<std::string> device_token_hash(std::string_view token) {
    std::string t = common::trim_unicode(token);
    for (char& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (t.size() != 64) return std::nullopt;
    for (char c : t) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return common::to_hex(common::sha256(common::as_bytes(t)));
}

Device set_device_secret(Device device, std::string_view token) {
    const common::DeviceKey derived = common::derive_device_key(token);
    device.id = common::device_id_of_token(token);
    device.salt = common::to_hex(derived.salt);
    device.key = common::to_hex(derived.key.span());
    return device;
}

}  // namespace qv::host
