// The home page's records: the embedded host's fatal-error slot, the computers heard on the local network and
// the home cards' own flags. The slot and the list are shared with the threads that fill them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/video/monitors.hpp"

namespace qv::app {

// Where the host thread leaves the embedded host's fatal error, for the home page.
class HostErrorSlot {
public:
    void set(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
};

// One computer heard on the local network, known by (addr, port).
struct LanEntry {
    std::string addr;
    std::string name;
    std::chrono::steady_clock::time_point last_seen;
    std::uint16_t port = 0;
};

inline constexpr std::chrono::seconds kLanExpiry{8};

class LanList {
public:
    // An announcement: the entry of (addr, port) takes the name and the time, or a new entry is appended.
    void heard(const std::string& addr, const std::string& name, std::uint16_t port,
               std::chrono::steady_clock::time_point now);
    // Removes every entry heard kLanExpiry or longer before `now`; one heard after `now` stays.
    void expire(std::chrono::steady_clock::time_point now);
    std::vector<LanEntry> copy() const;

private:
    mutable std::mutex mutex_;
    std::vector<LanEntry> entries_;
};

struct HomeState {
    std::shared_ptr<HostErrorSlot> host_error = std::make_shared<HostErrorSlot>();
    std::shared_ptr<LanList> lan_peers = std::make_shared<LanList>();
    bool show_password = false;
    bool id_masked = false;
    std::uint8_t narrow_tab = 0;  // 0 this computer, 1 connect
    bool show_typed_password = false;
    std::optional<std::string> copied_text;
    std::chrono::steady_clock::time_point copied_at{};
    // The this-computer card's screen list, read again when older than 3 s or when the time is cleared, and
    // when its preview picture was last asked for.
    std::vector<host::MonitorInfo> monitors;
    std::optional<std::chrono::steady_clock::time_point> monitors_at;
    std::optional<std::chrono::steady_clock::time_point> preview_at;
};

}  // namespace qv::app
