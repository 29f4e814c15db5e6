// The Privacy tab's list of open applications: one row card each with a switch that blacks its windows
// out for viewers, and a warning while viewers see everything.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::app {

struct AppWindowSwitch {
    std::string name;
    bool hidden = false;
};

// What the person did in the list this frame.
struct AppWindowsListResult {
    std::optional<AppWindowSwitch> change;  // an application switched
    bool switch_to_safe_view = false;       // "Switch to Safe view"
};

void app_windows_list(const std::string& title, const std::string& subtitle, bool full_view,
                      const std::vector<std::pair<std::string, bool>>& apps, AppWindowsListResult& result);

}  // namespace qv::app
