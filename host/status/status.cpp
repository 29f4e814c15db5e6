/*
 * Keeps the host's status record and prints and logs its event lines. The free functions forward
 * to whichever board the process slot holds at that moment. Printing and the record have separate
 * locks that are not held together, so slow output does not block readers of the record.
 */
#include "host/status/status.hpp"

#include <cstdio>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "host/lib/process_slot.hpp"

namespace qv::host {

StatusBoard::StatusBoard(Output output, Clock clock) : output_(std::move(output)), clock_(std::move(clock)) {}

HostStatus StatusBoard::copy() const {
    std::lock_guard lock(mutex_);
    return record_;
}

void StatusBoard::print_line(std::string_view text) {
    std::string clean = common::strip_control_chars(text);
    {
        // Held while output_ runs, so lines do not mix; output_ must not print to the same board,
        // as this mutex is not recursive.
        std::lock_guard lock(output_mutex_);
        if (output_) {
            output_(clean);
        } else {
            std::fwrite(clean.data(), 1, clean.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
    }
    const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    std::lock_guard lock(mutex_);
    auto& events = record_.events;
    events.push_back(StatusEvent{event_time_of(now), std::move(clean)});
    // One line is added per call, so dropping the oldest one keeps the limit.
    if (events.size() > kStatusEventLimit) events.erase(events.begin());
}

std::shared_ptr<StatusBoard> status_board() { return process_slot<StatusBoard>().get(); }

std::shared_ptr<StatusBoard> install_status_board(std::shared_ptr<StatusBoard> board) {
    return process_slot<StatusBoard>().install(std::move(board));
}

HostStatus host_status_copy() { return status_board()->copy(); }

void print_status_line(std::string_view text) { status_board()->print_line(text); }

std::string event_time_of(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<seconds>(t.time_since_epoch()).count();
    const auto secs = since_epoch < 0 ? 0 : since_epoch;
    const auto of_day = secs % 86400;
    char buf[8];
    // For example, 45296 s into the day gives hour 12 and minute 754 % 60 = 34, so "12:34".
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(of_day / 3600), static_cast<int>((of_day / 60) % 60));
    return buf;
}

}  // namespace qv::host
