/*
 * Keeps the list of computers heard on the network, with each method holding the mutex for its
 * whole run, so that callers work on a copy and not on the shared entries.
 */
#include "app/pages/home_state.hpp"

#include <algorithm>

namespace qv::app {

void LanList::heard(const std::string& addr, const std::string& name, std::uint16_t port,
                    std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const LanEntry& e) { return e.addr == addr && e.port == port; });
    if (found != entries_.end()) {
        found->name = name;
        found->last_seen = now;
    } else {
        entries_.push_back(LanEntry{addr, name, now, port});
    }
}

void LanList::expire(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    // An entry heard at second 10 is still there at 17 and goes at 18.
    std::erase_if(entries_, [&](const LanEntry& e) { return e.last_seen <= now && now - e.last_seen >= kLanExpiry; });
}

std::vector<LanEntry> LanList::copy() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

}  // namespace qv::app
