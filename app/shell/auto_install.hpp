// Installing a found update without asking: allowed only for an update with an installer, with "Install
// updates automatically" on, nothing being installed, nobody connected and no question waiting; it starts
// once all of that has held for 30 s, and any frame in which one fails starts the wait over.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "app/net/update_install.hpp"

namespace qv::app {

inline constexpr std::chrono::seconds kAutoInstallWait{30};

bool auto_install_allowed(const std::optional<UpdateInfo>& found, bool enabled, const InstallStep& step,
                          std::size_t sessions, std::size_t questions);

// One frame: notes when the wait began (`since`), clears it when not allowed; true when the installation is
// due now (the wait is then cleared).
bool auto_install_due(bool allowed, std::optional<std::chrono::steady_clock::time_point>& since,
                      std::chrono::steady_clock::time_point now);

}  // namespace qv::app
