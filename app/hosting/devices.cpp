/*
 * Turns the stored trusted and blocked device lists into rows for display and applies changes to
 * them. The two listing functions take no lock here; the changing ones take it before loading, so
 * that the list they edit is still the current one when it is saved. Entries are looked up by
 * `hash` or `handle` rather than by row position, so a changed order does no harm.
 */
#include "app/hosting/devices.hpp"

#include <algorithm>

#include "host/auth/devices.hpp"

namespace qv::app {

std::vector<TrustedDeviceRow> trusted_devices_for_ui() {
    std::vector<TrustedDeviceRow> rows;
    for (const host::Device& d : host::load_trusted_devices()) {
        // A device whose `last_used` is below `added`, for example 0, gets `added` as its
        // last-seen time; `own` is the inverse of the stored `ask`.
        rows.push_back(TrustedDeviceRow{d.hash, d.label, d.added, std::max(d.added, d.last_used), !d.ask});
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const TrustedDeviceRow& a, const TrustedDeviceRow& b) { return a.last_seen > b.last_seen; });
    return rows;
}

std::vector<BlockedDeviceRow> blocked_devices_for_ui() {
    std::vector<BlockedDeviceRow> rows;
    for (const host::Blocked& b : host::load_blocked_devices()) rows.push_back(BlockedDeviceRow{b.handle, b.label, b.added});
    // The order comes from the position in the loaded list, not from comparing `added`: A, B, C
    // becomes C, B, A.
    std::reverse(rows.begin(), rows.end());
    return rows;
}

bool forget_trusted_device(std::string_view hash) {
    const host::DeviceListsLock lock = host::lock_device_lists();
    std::vector<host::Device> trusted = host::load_trusted_devices();
    // Nothing erased means returning before the save, so an unknown hash causes no write.
    if (std::erase_if(trusted, [&](const host::Device& d) { return d.hash == hash; }) == 0) return false;
    (void)host::save_trusted_devices(trusted);
    return true;
}

bool mark_own_device(std::string_view hash, bool own) {
    const host::DeviceListsLock lock = host::lock_device_lists();
    std::vector<host::Device> trusted = host::load_trusted_devices();
    auto it = std::find_if(trusted.begin(), trusted.end(), [&](const host::Device& d) { return d.hash == hash; });
    if (it == trusted.end()) return false;
    it->ask = !own;
    (void)host::save_trusted_devices(trusted);
    return true;
}

bool block_trusted_device(std::string_view hash) {
    const host::DeviceListsLock lock = host::lock_device_lists();
    std::vector<host::Device> trusted = host::load_trusted_devices();
    auto it = std::find_if(trusted.begin(), trusted.end(), [&](const host::Device& d) { return d.hash == hash; });
    if (it == trusted.end()) return false;
    // A copy, since the erase below invalidates `it` while the block at the end still needs the
    // label and both ids.
    const host::Device device = *it;
    // A record without device id and install id matches nothing in the block: it leaves by its hash.
    if (device.id.empty() && device.vid.empty()) {
        trusted.erase(it);
        (void)host::save_trusted_devices(trusted);
    }
    host::block_viewer(device.label, device.vid, device.id);
    return true;
}

bool unblock_device(std::string_view handle) {
    const host::DeviceListsLock lock = host::lock_device_lists();
    std::vector<host::Blocked> blocked = host::load_blocked_devices();
    if (std::erase_if(blocked, [&](const host::Blocked& b) { return b.handle == handle; }) == 0) return false;
    (void)host::save_blocked_devices(blocked);
    return true;
}

}  // namespace qv::app
