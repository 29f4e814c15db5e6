// The computer's monitors (or the one test-pattern monitor), the process-wide choice of the captured
// monitor, which monitors viewers may see without asking, and the "monitors" control message.
//
// Functions that read the monitors take the display connection to ask; none (the default) means the
// calling thread's own connection to $DISPLAY. A display that cannot be reached reads as no monitors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/control_messages.hpp"
#include "common/watch.hpp"
#include "platform/display.hpp"

namespace qv::host {

struct MonitorInfo {
    std::string name;      // "Screen {n}" (n counted from 1) when the display names none
    std::uint64_t id = 0;  // position in the list, from 0
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;

    bool operator==(const MonitorInfo&) const = default;
};

inline constexpr std::uint64_t kNoMonitorChosen = ~std::uint64_t{0};

// QV_TEST_PATTERN is exactly "1"; read afresh at every call.
bool test_pattern_mode();

std::vector<MonitorInfo> test_pattern_monitors();
std::vector<MonitorInfo> read_monitors(platform::DisplayConnection* display = nullptr);
std::vector<MonitorInfo> list_monitors(platform::DisplayConnection* display = nullptr);

// The chosen position (kept as stored even when that monitor is gone), else the primary's, else 0.
std::uint64_t current_monitor_index(platform::DisplayConnection* display = nullptr);

// False and no change when index is not in the list. Otherwise stores the choice, raises the
// generation, wakes monitor_changed and requests a key picture and a JPEG refresh.
bool select_monitor(std::uint64_t index, platform::DisplayConnection* display = nullptr);

// The stored choice (kNoMonitorChosen before any) and its generation. Both are published with
// release ordering and read with acquire, so whoever sees a new generation sees its choice too.
std::uint64_t chosen_monitor();
std::uint64_t monitor_generation();

// Counts successful selections and wakes every session that watches it.
const common::WatchSender<std::uint64_t>& monitor_changed();

// settings.json's viewer_screens is empty or names the monitor; read at every call.
bool monitor_open_to_viewers(std::uint64_t id);

// Monitors that cannot be shared at all: none on this platform.
std::vector<MonitorInfo> unshared_monitors();

// {"current":..,"list":[..],"t":"monitors","unshared":[]}; keys serialise in byte order.
common::MonitorsMsg monitors_record(bool all_open, platform::DisplayConnection* display = nullptr);
nlohmann::json monitors_message(bool all_open, platform::DisplayConnection* display = nullptr);

}  // namespace qv::host
