#include "host/lib/computer.hpp"

#include <mutex>

namespace qv::host {
namespace {

std::mutex name_mutex;
std::optional<std::string> recorded_name;

}  // namespace

void record_computer_name(std::string_view name) {
    std::lock_guard lock(name_mutex);
    if (!recorded_name) recorded_name.emplace(name);
}

std::string computer_name() {
    std::lock_guard lock(name_mutex);
    return recorded_name.value_or("computer");
}

std::string clean_notification_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '"' && c != '$' && c != '\'' && c != '\\' && c != '`') out.push_back(c);
    }
    return out;
}

void notify_desktop(std::string_view title, std::string_view body) {
    (void)clean_notification_text(title);
    (void)clean_notification_text(body);
}

void reset_computer_name_for_tests() {
    std::lock_guard lock(name_mutex);
    recorded_name.reset();
}

}  // namespace qv::host
