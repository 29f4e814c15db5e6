// The trusted and blocked device lists (trusted_devices.json, blocked_devices.json) and the lock
// that serialises every read-change-write of them. The host never keeps a device token: a trusted
// device is recognised by the token's hash, and logs in with a key derived from the token.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/strict_json.hpp"

namespace qv::host {

struct Device {
    std::string hash;   // device_token_hash of the token
    std::string label;  // at most 80 characters
    std::uint64_t added = 0;
    std::string id;    // public device id, 32 hex digits; empty until the key fields are filled
    std::string salt;  // 16 bytes as hex; empty likewise
    std::string key;   // 32 bytes as hex; empty likewise
    std::uint64_t last_used = 0;
    bool ask = false;  // the operator still confirms each connection
    std::string vid;   // the viewer's install id, or empty
    friend bool operator==(const Device&, const Device&) = default;
};

struct Blocked {
    std::string handle;  // 16 hex digits naming the entry
    std::string label;   // at most 80 characters
    std::string vid;
    std::string device;  // device id, when the viewer logged in with a device key
    std::uint64_t added = 0;
    friend bool operator==(const Blocked&, const Blocked&) = default;
};

inline constexpr std::size_t kTrustedDevicesKept = 32;
inline constexpr std::size_t kBlockedDevicesKept = 256;
inline constexpr std::size_t kDeviceLabelChars = 80;

// The owner of the lock that serialises every read-change-write of the two files.
class DeviceLists {
public:
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
};

// The process's device lists: the ones the running host installed, else the process's own.
std::shared_ptr<DeviceLists> device_lists();
// Makes `lists` the process's (null: back to the process's own); returns the one it replaces.
std::shared_ptr<DeviceLists> install_device_lists(std::shared_ptr<DeviceLists> lists);

// The process's device-lists lock, held by every caller from the read of a list to its write; the
// functions below never take it. Not re-entrant, and never held together with another lock of the
// sign-in code.
class DeviceListsLock {
public:
    explicit DeviceListsLock(std::shared_ptr<DeviceLists> lists) : lists_(std::move(lists)), lock_(lists_->mutex()) {}

private:
    std::shared_ptr<DeviceLists> lists_;
    std::unique_lock<std::mutex> lock_;
};
DeviceListsLock lock_device_lists();

// A missing, unreadable or malformed file reads as an empty list, silently.
std::vector<Device> load_trusted_devices();
std::vector<Blocked> load_blocked_devices();
// Write the whole list; a failure is logged as a warning and also returned, for the callers that
// must not act as if it had been stored.
common::Expected<void> save_trusted_devices(const std::vector<Device>& list);
common::Expected<void> save_blocked_devices(const std::vector<Blocked>& list);

// Refuses a viewer from now on; the caller holds the device-lists lock. Removes every trusted device with
// the install id `vid` or the device id (an empty one matches nothing) and appends a Blocked entry (a new
// handle, the label cut to kDeviceLabelChars characters, the current time), dropping the oldest entries
// beyond kBlockedDevicesKept. Write failures are logged by the save functions.
void block_viewer(std::string_view label, std::string_view vid, std::string_view device_id);

// The file forms: a pretty JSON array, "[]" when empty; none for a text that is not exactly a list.
std::string trusted_devices_to_json(const std::vector<Device>& list);
std::string blocked_devices_to_json(const std::vector<Blocked>& list);
std::optional<std::vector<Device>> trusted_devices_from_json(std::string_view text);
std::optional<std::vector<Blocked>> blocked_devices_from_json(std::string_view text);

// The lower-case hex SHA-256 of the trimmed, lower-cased token; none when that is not 64 hex digits.
std::optional<std::string> device_token_hash(std::string_view token);
// The device with a fresh salt and key derived from the token, and the token's device id.
Device set_device_secret(Device device, std::string_view token);

}  // namespace qv::host
