// The trusted and blocked device lists as the Devices page shows and changes them. Every change reads the
// file, changes it and writes it back while holding the device-lists lock, so it cannot interleave with the
// host trusting or blocking a viewer at the same moment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::app {

struct TrustedDeviceRow {
    std::string hash;  // the key for the changes below
    std::string label;
    std::uint64_t added = 0;
    std::uint64_t last_seen = 0;  // the later of added and last used
    bool own = false;             // "my device": never asked
    friend bool operator==(const TrustedDeviceRow&, const TrustedDeviceRow&) = default;
};

struct BlockedDeviceRow {
    std::string handle;
    std::string label;
    std::uint64_t added = 0;
    friend bool operator==(const BlockedDeviceRow&, const BlockedDeviceRow&) = default;
};

// Most recently seen first; equal times keep the file's order.
std::vector<TrustedDeviceRow> trusted_devices_for_ui();
// Newest first.
std::vector<BlockedDeviceRow> blocked_devices_for_ui();

// Each is true when the device or entry was found; a file without it is left untouched.
bool forget_trusted_device(std::string_view hash);
bool mark_own_device(std::string_view hash, bool own);
// Moves the device, and every other trusted device of the same viewer install, to the blocked list.
bool block_trusted_device(std::string_view hash);
bool unblock_device(std::string_view handle);

}  // namespace qv::app
