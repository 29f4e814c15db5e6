/*
 * Decides, call by call, when a found update may install itself: the first function judges the
 * conditions, the second times how long they have held without a break.
 */
#include "app/shell/auto_install.hpp"

namespace qv::app {

bool auto_install_allowed(const std::optional<UpdateInfo>& found, bool enabled, const InstallStep& step,
                          std::size_t sessions, std::size_t questions) {
    return found && found->installer && enabled && std::holds_alternative<InstallIdle>(step) && sessions == 0 &&
           questions == 0;
}

bool auto_install_due(bool allowed, std::optional<std::chrono::steady_clock::time_point>& since,
                      std::chrono::steady_clock::time_point now) {
    if (!allowed) {
        since.reset();
        return false;
    }
    if (!since) since = now;
    if (now - *since < kAutoInstallWait) return false;
    // Cleared so that the next allowed frame begins a full wait instead of firing again at once.
    since.reset();
    return true;
}

}  // namespace qv::app
