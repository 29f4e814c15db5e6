// The host's status record (what it is, how it is reached, its sessions) and the event log, owned by a
// StatusBoard: every event the host reports to the person at the computer goes through print_status_line,
// onto the board that the running host installed for the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The status record and event log of one host behind one lock, and where its status lines are printed.
class StatusBoard {
public:
    using Output = std::function<void(std::string_view line)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `output` receives each status line (empty: standard output); `clock` stamps the events (empty: the
    // system clock).
    explicit StatusBoard(Output output = {}, Clock clock = {});
    StatusBoard(const StatusBoard&) = delete;
    StatusBoard& operator=(const StatusBoard&) = delete;

    // Runs f on the record under its lock; writers keep f to plain assignments.
    template <class F>
    void update(F&& f) {
        std::lock_guard lock(mutex_);
        f(record_);
    }
    HostStatus copy() const;
    // Prints the text (with control characters removed) as one line and appends it, with the UTC time of
    // day, to the event log. Never fails.
    void print_line(std::string_view text);

private:
    mutable std::mutex mutex_;
    HostStatus record_;
    std::mutex output_mutex_;
    Output output_;
    Clock clock_;
};

// The process's board: the one the running host installed, else the process's own.
std::shared_ptr<StatusBoard> status_board();
// Makes `board` the process's (null: back to the process's own); returns the one it replaces.
std::shared_ptr<StatusBoard> install_status_board(std::shared_ptr<StatusBoard> board);

// The process's board, as the modules write and read it.
template <class F>
void update_host_status(F&& f) {
    status_board()->update(std::forward<F>(f));
}
HostStatus host_status_copy();
void print_status_line(std::string_view text);

// "HH:MM" of the UTC time of day; a time before 1970 counts as midnight.
std::string event_time_of(std::chrono::system_clock::time_point t);

}  // namespace qv::host
