// The Devices page: the host's own, trusted and blocked devices in three cards, and the button that forgets
// every own and trusted device. It keeps no state; what the person asked for comes back for the shell to do.
#pragma once

#include <optional>
#include <vector>

#include "app/pages/lists.hpp"

namespace qv::app {

struct DevicesPageResult {
    std::optional<DeviceAction> action;
    bool forget_all = false;
};

DevicesPageResult devices_page(const std::vector<DeviceRowView>& trusted, const std::vector<BlockedRowView>& blocked,
                               const TimeLabel& time_label);

// The toast after "Forget all my and trusted devices" removed `count` records.
std::string forget_all_toast(std::size_t count);

}  // namespace qv::app
