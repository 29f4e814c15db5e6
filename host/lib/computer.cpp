/*
 * Holds the recorded computer name and the desktop notifier, and names the operating system chosen
 * at compile time. The name belongs to the owner in the process slot, while the notifier is a
 * single process-wide function behind its own mutex.
 */
#include "host/lib/computer.hpp"

#include "host/lib/process_slot.hpp"

#include <utility>

namespace qv::host {

void ComputerName::record(std::string_view name) {
    std::lock_guard lock(mutex_);
    // An empty name counts as recorded too, and then blocks later ones.
    if (!name_) name_.emplace(name);
}

std::string ComputerName::get() const {
    std::lock_guard lock(mutex_);
    return name_.value_or("computer");
}

std::shared_ptr<ComputerName> install_computer_name(std::shared_ptr<ComputerName> name) {
    return process_slot<ComputerName>().install(std::move(name));
}

void record_computer_name(std::string_view name) { process_slot<ComputerName>().get()->record(name); }

std::string computer_name() { return process_slot<ComputerName>().get()->get(); }

std::string clean_notification_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Only these ASCII bytes are dropped, so multi-byte UTF-8 characters stay whole.
        if (c != '"' && c != '$' && c != '\'' && c != '\\' && c != '`') out.push_back(c);
    }
    return out;
}

namespace {

std::mutex notifier_mutex;
DesktopNotifier installed_notifier;

}  // namespace

DesktopNotifier install_desktop_notifier(DesktopNotifier notifier) {
    std::lock_guard lock(notifier_mutex);
    return std::exchange(installed_notifier, std::move(notifier));
}

void notify_desktop(std::string_view title, std::string_view body) {
    DesktopNotifier notifier;
    {
        // The notifier is copied under the lock and called after it is released, so a slow one
        // blocks nobody and one that calls install_desktop_notifier cannot deadlock.
        std::lock_guard lock(notifier_mutex);
        notifier = installed_notifier;
    }
    if (notifier) notifier(clean_notification_text(title), clean_notification_text(body));
}

std::string_view operating_system() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#elif defined(__linux__)
    return "linux";
#else
    return "unknown";
#endif
}

}  // namespace qv::host
