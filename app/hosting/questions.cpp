/*
 * Hands the host's waiting questions to the window, carries the answers back and starts the
 * desktop notification as a separate program. The id in each view is what the window returns to
 * answer_pending_request, and the queue decides then whether that question still stands.
 */
#include "app/hosting/questions.hpp"

#include <string>

#include "host/lib/computer.hpp"

namespace qv::app {

namespace {

std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going byte by byte leaves UTF-8 text intact, since bytes of longer sequences never equal
    // these ASCII characters. The single pass also keeps the ampersands it writes from being
    // escaped again.
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::vector<PendingRequestView> pending_requests(host::PendingQueue& queue, std::chrono::steady_clock::time_point now) {
    std::vector<PendingRequestView> views;
    for (host::PendingView& pending : queue.list()) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(pending.deadline - now).count();
        // A deadline just passed gives a negative count, which would turn into a huge number if
        // cast unsigned.
        views.push_back(PendingRequestView{std::move(pending.request), pending.id,
                                           left < 0 ? 0 : static_cast<std::uint64_t>(left)});
    }
    return views;
}

bool answer_pending_request(host::PendingQueue& queue, std::uint64_t id, std::uint8_t kind, std::uint8_t value) {
    return queue.answer(id, host::PendingAnswer{static_cast<host::AnswerKind>(kind), value});
}

void notify_desktop(platform::ProgramRunner& programs, std::string_view title, std::string_view body) {
    // Without a notification service notify-send waits for one: the question must not wait behind it.
    (void)programs.start({"notify-send", "--app-name=Quorvane", "--", std::string(title), escape_markup(body)}, true);
}

void install_desktop_notifications(platform::ProgramRunner& programs) {
    host::install_desktop_notifier(
        [&programs](std::string_view title, std::string_view body) { notify_desktop(programs, title, body); });
}

}  // namespace qv::app
