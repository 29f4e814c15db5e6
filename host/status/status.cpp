#include "host/status/status.hpp"

#include <cstdio>

#include "common/hex.hpp"
#include "common/text.hpp"

namespace qv::host {
namespace {

std::mutex output_mutex;
std::function<void(std::string_view)> output_override;  // guarded by output_mutex
std::mutex clock_mutex;
std::function<std::chrono::system_clock::time_point()> clock_override;  // guarded by clock_mutex

std::chrono::system_clock::time_point status_now() {
    std::lock_guard lock(clock_mutex);
    return clock_override ? clock_override() : std::chrono::system_clock::now();
}

void write_console_line(std::string_view text) {
    std::lock_guard lock(output_mutex);
    if (output_override) {
        output_override(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

std::mutex& host_status_mutex() {
    static std::mutex m;
    return m;
}

HostStatus& host_status_record() {
    static HostStatus record;
    return record;
}

HostStatus host_status_copy() {
    std::lock_guard lock(host_status_mutex());
    return host_status_record();
}

std::string event_time_of(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<seconds>(t.time_since_epoch()).count();
    const auto secs = since_epoch < 0 ? 0 : since_epoch;
    const auto of_day = secs % 86400;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(of_day / 3600), static_cast<int>((of_day / 60) % 60));
    return buf;
}

void print_status_line(std::string_view text) {
    std::string clean = common::strip_control_chars(text);
    write_console_line(clean);
    std::lock_guard lock(host_status_mutex());
    auto& events = host_status_record().events;
    events.push_back(StatusEvent{event_time_of(status_now()), std::move(clean)});
    if (events.size() > kStatusEventLimit) events.erase(events.begin());
}

void set_status_output_for_tests(std::function<void(std::string_view)> out) {
    std::lock_guard lock(output_mutex);
    output_override = std::move(out);
}

void set_status_clock_for_tests(std::function<std::chrono::system_clock::time_point()> clock) {
    std::lock_guard lock(clock_mutex);
    clock_override = std::move(clock);
}

void reset_host_status_for_tests() {
    std::lock_guard lock(host_status_mutex());
    host_status_record() = HostStatus{};
}

}  // namespace qv::host
