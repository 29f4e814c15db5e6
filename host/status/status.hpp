// The host's process-wide status record (what it is, how it is reached, its sessions) and the event
// log: every event the host reports to the person at the computer goes through print_status_line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::host {

struct StatusEvent {
    std::string time;  // "HH:MM", UTC time of day
    std::string text;
};

inline constexpr std::size_t kStatusEventLimit = 50;

struct HostStatus {
    std::string name;
    std::string id;                   // the 9 digits, without display spaces
    std::string password;             // as shown to the user
    std::string local_url;            // empty when the local-network path is off
    std::vector<StatusEvent> events;  // oldest first, at most kStatusEventLimit
    std::optional<std::string> relay_server;
    std::optional<std::string> relay_error;
    std::optional<std::string> web_url;
    std::uint64_t sessions = 0;
    std::uint64_t trusted = 0;
    bool password_from_env = false;
    bool online = false;
    bool auto_accept = false;
};

// The lock and record behind update_host_status and host_status_copy.
std::mutex& host_status_mutex();
HostStatus& host_status_record();

// Runs f on the record under its lock; writers keep f to plain assignments.
template <class F>
void update_host_status(F&& f) {
    std::lock_guard lock(host_status_mutex());
    f(host_status_record());
}

HostStatus host_status_copy();

// Prints the text (with control characters removed) as one console line and appends it, with the
// UTC time of day, to the event log. Never fails.
void print_status_line(std::string_view text);

// "HH:MM" of the UTC time of day; a time before 1970 counts as midnight.
std::string event_time_of(std::chrono::system_clock::time_point t);

// Test seams: where status lines are written and which clock stamps them (empty functions restore
// standard output and the system clock), and a fresh record.
void set_status_output_for_tests(std::function<void(std::string_view line)> out);
void set_status_clock_for_tests(std::function<std::chrono::system_clock::time_point()> clock);
void reset_host_status_for_tests();

}  // namespace qv::host
