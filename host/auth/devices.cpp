/*
 * Keeps the trusted and blocked device lists as JSON files in the config directory and derives
 * what is stored for a device token. One field table per record type serves both directions:
 * loading turns file bytes into records through list_from_json, saving goes through list_to_json
 * to write_config_file. Each save replaces the whole list, so a change is a load, an edit and a
 * save under one hold of lock_device_lists; block_viewer expects its caller to hold that lock.
 */
#include "host/auth/devices.hpp"

#include <chrono>

#include "common/config.hpp"
#include "common/crypto.hpp"
#include "common/e2e.hpp"
#include "common/hex.hpp"
#include "common/ids.hpp"
#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "host/lib/process_slot.hpp"
#include "host/auth/auth_log.hpp"

namespace qv::host {
namespace {

constexpr const char* kTrustedFile = "trusted_devices.json";
constexpr const char* kBlockedFile = "blocked_devices.json";

using common::FieldNeed;
using common::Json;
using common::JsonField;

// The entries' keys in their written order. A required key must be there with its type; an optional
// one may be missing but not of another type.
constexpr JsonField<Device> kDeviceFields[] = {
    {"hash", &Device::hash, FieldNeed::Required},
    {"label", &Device::label, FieldNeed::Required},
    {"added", &Device::added, FieldNeed::Required},
    {"id", &Device::id},
    {"salt", &Device::salt},
    {"key", &Device::key},
    {"last_used", &Device::last_used},
    {"ask", &Device::ask},
    {"vid", &Device::vid},
};

// `vid` and `device` may be missing from an entry and then keep their empty defaults, which
// block_viewer treats as matching nothing.
constexpr JsonField<Blocked> kBlockedFields[] = {
    {"handle", &Blocked::handle, FieldNeed::Required},
    {"label", &Blocked::label, FieldNeed::Required},
    {"vid", &Blocked::vid},
    {"device", &Blocked::device},
    {"added", &Blocked::added, FieldNeed::Required},
};

template <class T, std::size_t N>
std::optional<T> entry_from_json(const Json& j, const JsonField<T> (&table)[N]) {
    auto entry = common::record_from_json<T>(j, table);
    if (!entry) return std::nullopt;
    return std::move(*entry);
}

std::optional<Device> device_from_json(const Json& j) { return entry_from_json(j, kDeviceFields); }

std::optional<Blocked> blocked_from_json(const Json& j) { return entry_from_json(j, kBlockedFields); }

template <class T, std::size_t N>
std::string list_to_json(const std::vector<T>& list, const JsonField<T> (&table)[N]) {
    common::OrderedJson array = common::OrderedJson::array();
    for (const T& entry : list) array.push_back(common::record_to_json(entry, table));
    return common::dump_pretty(array);
}

// One entry that does not fit its table rejects the whole text, so a caller gets the complete list
// or none, not a shortened one.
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
    // The lambda brings a missing directory and a failed write out as one value, so both are
    // logged and returned the same way.
    auto written = [&]() -> common::Expected<void> {
        auto dir = common::config_dir();
        if (!dir) return std::move(dir).error();
        return common::write_config_file(*dir / file, text);
    }();
    if (!written) {
        auth_log()->warn("could not write {}: {}", what, written.error().full_text());
        return common::Error(std::string("could not write ") + what, written.error());
    }
    return {};
}

}  // namespace

std::shared_ptr<DeviceLists> device_lists() { return process_slot<DeviceLists>().get(); }

std::shared_ptr<DeviceLists> install_device_lists(std::shared_ptr<DeviceLists> lists) {
    return process_slot<DeviceLists>().install(std::move(lists));
}

// The returned lock shares ownership of the lists, so its mutex stays alive even if another owner
// is installed while it is held.
DeviceListsLock lock_device_lists() { return DeviceListsLock(device_lists()); }

std::string trusted_devices_to_json(const std::vector<Device>& list) { return list_to_json(list, kDeviceFields); }

std::string blocked_devices_to_json(const std::vector<Blocked>& list) { return list_to_json(list, kBlockedFields); }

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
    // Trimming and lower-casing come before the checks, so a token in capitals gives the same hash
    // as in small letters.
    std::string t = common::trim_unicode(token);
    for (char& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (t.size() != 64) return std::nullopt;
    for (char c : t) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    // Hashes the 64 hex characters as text, not the 32 bytes they stand for; changing that would
    // make the stored hashes stop matching.
    return common::to_hex(common::sha256(common::as_bytes(t)));
}

// Fills the id, salt and key in its own copy and leaves `hash` as it was, so the caller sets that
// one separately. Salt and key come from one derivation and must be stored together.
Device set_device_secret(Device device, std::string_view token) {
    const common::DeviceKey derived = common::derive_device_key(token);
    device.id = common::device_id_of_token(token);
    device.salt = common::to_hex(derived.salt);
    device.key = common::to_hex(derived.key.span());
    return device;
}

void block_viewer(std::string_view label, std::string_view vid, std::string_view device_id) {
    // A clock set before 1970 gives a negative count, stored as 0 below because a plain cast to
    // unsigned would wrap to a huge number.
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    Blocked entry{common::random_hex_secret().substr(0, 16), common::first_chars(label, kDeviceLabelChars),
                  std::string(vid), std::string(device_id), secs < 0 ? 0 : static_cast<std::uint64_t>(secs)};
    std::vector<Device> trusted = load_trusted_devices();
    const auto removed = std::erase_if(trusted, [&](const Device& d) {
        // Either id is enough to remove an entry. The empty tests matter because devices without a
        // vid or id hold empty strings, and an empty argument would otherwise remove all of those.
        return (!vid.empty() && d.vid == vid) || (!device_id.empty() && d.id == device_id);
    });
    // The trusted file is rewritten only when an entry was removed.
    if (removed > 0) (void)save_trusted_devices(trusted);
    // New entries go to the end, so the front holds the oldest. The loop stops at 255 to leave
    // room for the new one: a file with 300 entries loses 45, and the append brings it to 256.
    std::vector<Blocked> blocked = load_blocked_devices();
    while (blocked.size() >= kBlockedDevicesKept) blocked.erase(blocked.begin());
    blocked.push_back(std::move(entry));
    (void)save_blocked_devices(blocked);
}

}  // namespace qv::host
