/*
 * Lists the monitors, keeps the choice of the captured one and builds the message that tells
 * viewers about both. The choice and its generation are process-wide atomics that select_monitor
 * changes after checking the index against a freshly read list. The list itself is not cached:
 * each call asks the display again or returns the test pattern. A monitor's id is therefore just
 * its position in the list at that moment.
 */
#include "host/video/monitors.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/config.hpp"
#include "common/env.hpp"
#include "host/video/video_frames.hpp"

namespace qv::host {
namespace {

std::atomic<std::uint64_t> current_monitor{kNoMonitorChosen};
std::atomic<std::uint64_t> generation{0};

// The caller's connection takes precedence over the thread's own; null means that neither is
// available.
platform::DisplayConnection* resolve(platform::DisplayConnection* display) {
    if (display != nullptr) {
        return display;
    }
    auto own = platform::thread_display();
    return own ? *own : nullptr;
}

}  // namespace

bool test_pattern_mode() { return common::env_flag("QV_TEST_PATTERN"); }

// Its id 0 matches the index that current_monitor_index gives in test mode while nothing is
// chosen.
std::vector<MonitorInfo> test_pattern_monitors() { return {MonitorInfo{"Test pattern", 0, 0, 0, 1280, 720, true}}; }

std::vector<MonitorInfo> read_monitors(platform::DisplayConnection* display) {
    platform::DisplayConnection* connection = resolve(display);
    if (connection == nullptr) {
        return {};
    }
    auto monitors = connection->monitors();
    if (!monitors) {
        return {};
    }
    std::vector<MonitorInfo> list;
    list.reserve(monitors->size());
    for (std::size_t i = 0; i < monitors->size(); ++i) {
        const platform::Monitor& m = (*monitors)[i];
        // The second monitor has i = 1, so without a name it becomes "Screen 2" with id 1.
        list.push_back(MonitorInfo{m.name.empty() ? "Screen " + std::to_string(i + 1) : m.name, i, m.x, m.y, m.width,
                                   m.height, m.primary});
    }
    return list;
}

std::vector<MonitorInfo> list_monitors(platform::DisplayConnection* display) {
    return test_pattern_mode() ? test_pattern_monitors() : read_monitors(display);
}

std::uint64_t chosen_monitor() { return current_monitor.load(std::memory_order_acquire); }

std::uint64_t monitor_generation() { return generation.load(std::memory_order_acquire); }

std::uint64_t current_monitor_index(platform::DisplayConnection* display) {
    const std::uint64_t chosen = chosen_monitor();
    // A stored choice is returned without asking the display, so callers must be ready for an
    // index beyond the current list.
    if (chosen != kNoMonitorChosen) {
        return chosen;
    }
    if (test_pattern_mode()) {
        return 0;
    }
    for (const MonitorInfo& m : read_monitors(display)) {
        if (m.primary) {
            return m.id;
        }
    }
    // Reached when no monitor is marked primary, and also when the list is empty.
    return 0;
}

const common::WatchSender<std::uint64_t>& monitor_changed() {
    // Built at the first call, which C++ makes thread-safe, and shared by all callers from then
    // on.
    static const common::WatchSender<std::uint64_t> sender(0);
    return sender;
}

bool select_monitor(std::uint64_t index, platform::DisplayConnection* display) {
    // With two monitors only 0 and 1 pass. An unreachable display gives an empty list, so every
    // index is refused. The check also keeps kNoMonitorChosen from being stored as a choice.
    if (index >= list_monitors(display).size()) {
        return false;
    }
    current_monitor.store(index, std::memory_order_release);
    generation.fetch_add(1, std::memory_order_acq_rel);
    // The watchers are woken after both stores, so a session that reacts at once already reads the
    // new choice.
    monitor_changed().modify([](std::uint64_t& count) { ++count; });
    // Storing true also wakes waiting capture stages, so these two requests must follow the new
    // choice as well.
    h264_keyframe_request.store(true);
    jpeg_refresh_request.store(true);
    return true;
}

bool monitor_open_to_viewers(std::uint64_t id) {
    // Loads the settings at each call, so monitors_record does this once per monitor unless
    // all_open is set.
    const common::HostSettings settings = common::load_host_settings();
    if (settings.viewer_screens.empty()) {
        return true;
    }
    for (const std::uint64_t screen : settings.viewer_screens) {
        if (screen == id) {
            return true;
        }
    }
    return false;
}

std::vector<MonitorInfo> unshared_monitors() { return {}; }

common::MonitorsMsg monitors_record(bool all_open, platform::DisplayConnection* display) {
    common::MonitorsMsg message;
    for (const MonitorInfo& m : list_monitors(display)) {
        // The fields are filled by position, in alphabetical order; height and width are far
        // apart, and a swap of the two would compile unnoticed.
        message.list.push_back(common::MonitorEntry{m.height, m.id, m.name, all_open || monitor_open_to_viewers(m.id),
                                                    m.primary, m.width, m.x, m.y});
    }
    for (const MonitorInfo& m : unshared_monitors()) {
        message.unshared.push_back(common::UnsharedMonitor{m.height, m.id, m.name, m.width, m.x, m.y});
    }
    message.current = current_monitor_index(display);
    return message;
}

nlohmann::json monitors_message(bool all_open, platform::DisplayConnection* display) {
    return common::host_message_json(monitors_record(all_open, display));
}

}  // namespace qv::host
