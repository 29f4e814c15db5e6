// The relay service's notices for this computer's register key: the shared record the window shows (the
// navigation's badge, the Access keys page's notices card, the "While you were away" dialog), the fetch and
// the threads that run it, the notice actions, the marking as read, and the small pieces that draw them.
// Every fetch replaces the record as a whole under its lock; no network call is made while it is held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/pages/relay_jobs.hpp"
#include "common/strict_json.hpp"

namespace qv::app {

// What the window copies out under the lock.
struct NoticesFields {
    std::vector<common::Json> events;  // the server's entries, in its order
    std::optional<std::string> message;  // the last notice action's failure
    std::uint64_t unseen = 0;
    bool mail = false;
    bool signup = false;
    bool loaded = false;  // a fetch succeeded
    bool busy = false;    // a notice action runs
};

struct NoticesState : NoticesFields {
    std::mutex mutex;
    NoticesFields copy() {
        std::lock_guard lock(mutex);
        return static_cast<const NoticesFields&>(*this);
    }
};

inline constexpr std::chrono::seconds kFirstNoticesPoll{5};
inline constexpr std::chrono::seconds kNoticesPollEvery{600};

// rendezvous.json's register key (never the environment's), trimmed: at least 16 hexadecimal digits.
bool register_key_qualifies(std::string_view key);

// One refresh, blocking: nothing is sent without a qualifying key (and the record is cleared); a failed or
// refused fetch leaves the record as it was.
void fetch_notices(NoticesState& state, const PageServices& services);

// Waits `first`, then fetches and asks for a repaint every `every`, until the process ends.
void notices_poller_thread(std::shared_ptr<NoticesState> state, PageServices services,
                           std::chrono::milliseconds first = kFirstNoticesPoll,
                           std::chrono::milliseconds every = kNoticesPollEvery);
// Starts one refresh on a thread of its own.
void refresh_notices_thread(std::shared_ptr<NoticesState> state, PageServices services);

// One notice action (the caller has set `busy`): the outcome into `message`, a fresh fetch, then `busy`
// cleared and a repaint. Blocking: the notices list runs it on a thread of its own.
void run_server_command(const common::Json& command, const std::shared_ptr<NoticesState>& state,
                        const PageServices& services);
// Marks the state busy with no message and starts `run_server_command` on a thread of its own.
void start_notice_command(common::Json command, const std::shared_ptr<NoticesState>& state,
                          const PageServices& services);

// Everything read at once (even without the server), then the server told on a thread of its own.
void mark_notices_seen(const std::shared_ptr<NoticesState>& state, const PageServices& services);
void send_events_seen_thread(PageServices services);

// One notice as its row reads it; missing or mistyped members read as empty, 0 or unseen.
struct NoticeView {
    std::uint64_t id = 0;
    std::string time_text;  // "{time} UTC"
    std::string text;
    std::string done;
    std::string action;
    common::Json key;  // the "key" member as the server sent it, null when absent
    bool warning = false;
    bool unseen = true;
};
NoticeView notice_view(const common::Json& notice);

// The head of a notice row: the "warning" or "new" badge, then the time line.
void notice_row_badge(const NoticeView& notice);
void notice_text_line(std::string_view text);

// The "While you were away" dialog's body: the heading and the first five of the chosen notices.
void away_notices(const std::vector<common::Json>& chosen);
void notice_count_heading(std::size_t count);
// One line of that list: "⚠ " before a warning's text.
std::string away_notice_line(const common::Json& notice);

// The notices offered after an absence: objects not seen whose "id" is a whole number above `shown_upto`.
std::vector<common::Json> notices_after(const std::vector<common::Json>& events, std::uint64_t shown_upto);

}  // namespace qv::app
