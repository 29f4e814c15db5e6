// The embedded host's questions as the window reads and answers them, and the desktop notification that
// tells the person at the computer a question is waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "host/approval/pending.hpp"
#include "platform/programs.hpp"

namespace qv::app {

struct PendingRequestView {
    host::PendingQuestion question;
    std::uint64_t id = 0;
    // Whole seconds from now until the question's deadline, the fraction dropped.
    std::uint64_t seconds_left = 0;
};

// Drops the questions whose deadline has passed (their askers then get no answer) and copies the rest,
// oldest first. `now` is the queue's clock's reading.
std::vector<PendingRequestView> pending_requests(host::PendingQueue& queue,
                                                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Sends the answer (kind 0 approval, 1 certificate, 2 switch sides, 3 screens, 4 files) to the question's
// asker. False, and nothing sent, when the question is no longer queued (expired, answered, given up).
bool answer_pending_request(host::PendingQueue& queue, std::uint64_t id, std::uint8_t kind, std::uint8_t value);

// Shows a desktop notification through "notify-send" when it is installed, else nothing; never waits for
// it. The texts are passed as plain arguments and the body's markup characters are escaped, so a viewer's
// name can neither become an option of the program nor draw links or pictures into the notification.
void notify_desktop(platform::ProgramRunner& programs, std::string_view title, std::string_view body);
// Makes notify_desktop on `programs` the host's notification hook (the host calls it when it posts a
// question); `programs` must outlive the host.
void install_desktop_notifications(platform::ProgramRunner& programs);

}  // namespace qv::app
