// What the host knows of the computer it runs on: its name as recorded at start-up, its operating system,
// and the desktop notification hook (which shows nothing until the desktop app installs a notifier).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::host {

// The computer's name as a host's start-up recorded it. One owner per running host (HostState installs
// it); outside a run the process's own serves.
class ComputerName {
public:
    // The first call records; later ones do nothing.
    void record(std::string_view name);
    // The recorded name, or "computer" while none is recorded.
    std::string get() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> name_;
};

// Installs `name` (null: the process's own) and returns the owner it replaces.
std::shared_ptr<ComputerName> install_computer_name(std::shared_ptr<ComputerName> name);

// The current owner's record and name.
void record_computer_name(std::string_view name);
// The recorded name, or "computer" while none is recorded.
std::string computer_name();

// The operating system the host runs on, as viewers are told: "linux", "windows", "macos" (else "unknown").
std::string_view operating_system();

// Removes double quotes, dollar signs, apostrophes, backslashes and backquotes from both texts, then hands
// them to the installed notifier; shows nothing while none is installed (the console host).
void notify_desktop(std::string_view title, std::string_view body);
using DesktopNotifier = std::function<void(std::string_view title, std::string_view body)>;
// Makes `notifier` the one notify_desktop uses (empty: none) and returns the one it replaces.
DesktopNotifier install_desktop_notifier(DesktopNotifier notifier);
// The two texts as notify_desktop cleans them.
std::string clean_notification_text(std::string_view text);

}  // namespace qv::host
