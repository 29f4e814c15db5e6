/*
 * Answers viewer requests that may need the consent of the computer's user. Each handler checks
 * the request quickly on the session and, where more is needed, spawns a detached task that asks
 * on the blocking pool and replies through the outgoing queue. Questions about screens share one
 * flag per session, so a second request is dropped while the first is open or its refusal pause
 * runs. An agreed switch of sides is left in a process-wide slot for whoever calls
 * take_switch_back, and a direct-path offer uses up the session's only kit.
 */
#include "host/core/screens.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_waits.hpp"
#include "common/blocking.hpp"
#include "common/config.hpp"
#include "host/p2p/direct_path.hpp"
#include "host/video/monitors.hpp"
#include "host/core/host_context.hpp"
#include "host/lib/process_slot.hpp"
#include "host/status/status.hpp"

namespace qv::host {
namespace {

namespace asio = boost::asio;

// Exactly nine ASCII digits, leading zeros included: "012345678" passes, "12345678" does not.
bool is_computer_id(std::string_view id) {
    return id.size() == 9 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Sends a task's reply, waiting for room; a closed queue drops it.
asio::awaitable<void> send_reply(const OutgoingSender& outgoing, std::string text) {
    (void)co_await common::send(outgoing, std::move(text));
}

// Keeps the flag set for the length of the pause, so that new screen questions are dropped
// meanwhile. An error of the wait lands in `ec` instead of being thrown, so the flag is cleared in
// that case too.
asio::awaitable<void> pause_then_clear(std::chrono::milliseconds pause, std::shared_ptr<std::atomic<bool>> flag) {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    flag->store(false);
}

}  // namespace

// Holds one record at most; a later one replaces a record nobody has taken yet.
void SwitchBackSlot::put(SwitchBack record) {
    std::lock_guard lock(mutex_);
    record_ = std::move(record);
}

// Empties the slot under the lock, so one record goes to one caller even when several ask at once.
std::optional<SwitchBack> SwitchBackSlot::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(record_, std::nullopt);
}

std::shared_ptr<SwitchBackSlot> install_switch_back_slot(std::shared_ptr<SwitchBackSlot> slot) {
    return process_slot<SwitchBackSlot>().install(std::move(slot));
}

std::optional<SwitchBack> take_switch_back() { return process_slot<SwitchBackSlot>().get()->take(); }

// The index counts from 0 and the title from 1: index 1 named "Left" gives "Screen 2 (Left)",
// while index 1 named "Screen 2" stays "Screen 2".
std::string screen_title(std::uint64_t i, std::string_view name) {
    const std::string plain = "Screen " + std::to_string(i + 1);
    return name == plain ? plain : plain + " (" + std::string(name) + ")";
}

bool direct_path_allowed() { return !common::load_host_settings().direct_off; }

// Goes from the cheapest answer to the dearest: an unknown or already current monitor is ignored
// without a reply, the owner's own device switches at once, and so does a viewer with control if
// the monitor is open to viewers. Everyone else leads to a question.
void handle_monitor_choice(HostSession& session, std::uint64_t i) {
    const std::vector<MonitorInfo> monitors = list_monitors();
    auto it = std::find_if(monitors.begin(), monitors.end(), [i](const MonitorInfo& m) { return m.id == i; });
    if (it == monitors.end()) return;
    if (i == current_monitor_index()) return;
    if (session.registration.access_class == AccessClass::OwnDevice) {
        select_monitor(i);
        return;
    }
    if (monitor_open_to_viewers(i) && may_control(session.registration)) {
        select_monitor(i);
        return;
    }
    // The exchange tests and claims the flag in one step. If it was already set, a question is
    // open or its pause is running, and this request is dropped without a reply. The spawned task
    // now has to clear it.
    if (session.control_state.screen_question->exchange(true)) return;
    std::string title = screen_title(i, it->name);
    print_status_line(session.display_label + " asks to see " + title);
    asio::co_spawn(session.host->tasks,
                   run_monitor_request(session.host, session.display_label, std::move(title), session.outgoing,
                                       session.control_state.screen_question, i, session.control_state.asker),
                   asio::detached);
}

// Takes its arguments by value because the coroutine runs detached and may outlive the session;
// the shared pointers keep the host and the flag alive until it ends.
asio::awaitable<void> run_monitor_request(std::shared_ptr<const HostContext> host, std::string label, std::string title,
                                          OutgoingSender outgoing, std::shared_ptr<std::atomic<bool>> flag,
                                          std::uint64_t i, Asker asker) {
    auto ask = [op = host->questions, label, title, asker] { return op->ask_show_screen(label, title, asker); };
    // The question blocks its thread until it is answered, so it runs on the blocking pool while
    // this coroutine is suspended.
    const common::Expected<bool> answer = co_await common::run_blocking(*host->blocking, std::move(ask));
    // A call that failed counts as a refusal, just like a plain no.
    if (answer && *answer) {
        select_monitor(i);
        // After a yes the flag is cleared at once, so the viewer may ask for another screen
        // straight away; after a refusal it stays set for the pause.
        flag->store(false);
        co_return;
    }
    std::string text = common::encode_host_message(common::MonitorNoMsg{i});
    co_await send_reply(outgoing, std::move(text));
    co_await pause_then_clear(host->screen_question_pause, std::move(flag));
}

void handle_share_screens(HostSession& session) {
    const std::uint64_t listed = list_monitors().size();
    const std::uint64_t unshared = unshared_monitors().size();
    if (unshared == 0) return;
    // The same flag as in handle_monitor_choice, so the two kinds of screen question exclude each
    // other.
    if (session.control_state.screen_question->exchange(true)) return;
    print_status_line(session.display_label + " asks to see your other screens");
    asio::co_spawn(session.host->tasks,
                   run_share_screens_request(session.host, session.display_label, session.outgoing,
                                             session.control_state.screen_question, listed, unshared,
                                             session.control_state.asker),
                   asio::detached);
}

asio::awaitable<void> run_share_screens_request(std::shared_ptr<const HostContext> host, std::string label,
                                                OutgoingSender outgoing, std::shared_ptr<std::atomic<bool>> flag,
                                                std::uint64_t listed, std::uint64_t unshared, Asker asker) {
    auto ask = [op = host->questions, label, listed, unshared, asker] {
        // Passes the count shown now and the count after a yes: with 2 listed and 1 unshared
        // monitor the arguments are 2 and 3.
        return op->ask_share_screens(label, listed, listed + unshared, asker);
    };
    const common::Expected<bool> answer = co_await common::run_blocking(*host->blocking, std::move(ask));
    if (answer && *answer) {
        std::string text = common::encode_host_message(common::ShareOkMsg{});
        co_await send_reply(outgoing, std::move(text));
        flag->store(false);
        co_return;
    }
    std::string text = common::encode_host_message(common::ShareNoMsg{});
    co_await send_reply(outgoing, std::move(text));
    co_await pause_then_clear(host->screen_question_pause, std::move(flag));
}

void handle_switch_request(HostSession& session, const common::SwitchMsg& message) {
    std::string id = message.id;
    std::string token = message.token;
    bool reply = message.reply;
    // A malformed id or token is ignored without a reply, before the outstanding request is
    // touched.
    if (!is_computer_id(id) || token.size() != 64) return;
    if (reply) {
        // Only an answer to this session's own outstanding request goes through without asking; anything
        // else could make the desktop app connect wherever a viewer likes.
        const auto sent = std::exchange(session.control_state.switch_req_sent, std::nullopt);
        // The exchange has already used up the stamp, whatever its age, so one request lets one
        // reply through at most. A reply after 59 s skips the question; one after exactly 60 s, or
        // with no request sent, is treated as a new request and asks the user.
        reply = sent && std::chrono::steady_clock::now() - *sent < kSwitchReplyWindow;
    }
    asio::co_spawn(session.host->tasks,
                   run_switch_sides_request(session.host, session.display_label, std::move(id), std::move(token),
                                            session.outgoing, reply, session.control_state.asker),
                   asio::detached);
}

asio::awaitable<void> run_switch_sides_request(std::shared_ptr<const HostContext> host, std::string label,
                                               std::string id, std::string token, OutgoingSender outgoing, bool reply,
                                               Asker asker) {
    if (!reply) {
        auto ask = [op = host->questions, label, asker] { return op->ask_switch_sides(label, asker); };
        const common::Expected<bool> answer = co_await common::run_blocking(*host->blocking, std::move(ask));
        if (!answer || !*answer) {
            std::string text = common::encode_host_message(common::SwitchNoMsg{});
            co_await send_reply(outgoing, std::move(text));
            co_return;
        }
    }
    { process_slot<SwitchBackSlot>().get()->put(SwitchBack{std::move(id), std::move(token), std::move(label)}); }
    // Sent after the record is in the slot, so the record is there to be taken by the time the
    // viewer learns of the agreement.
    std::string text = common::encode_host_message(common::SwitchOkMsg{});
    co_await send_reply(outgoing, std::move(text));
}

void handle_p2p_offer(HostSession& session, std::string_view sdp) {
    // 20,000 bytes is still accepted. An empty or larger offer, or a disabled direct path, is
    // answered with P2pOffMsg below.
    if (direct_path_allowed() && !sdp.empty() && sdp.size() <= kMaxOfferBytes) {
        // The kit went to an earlier offer; a further one gets no reply.
        if (!session.direct_path_kit) return;
        DirectPathKit kit = std::move(*session.direct_path_kit);
        // Moving out of an optional leaves it engaged, so without this reset the check above would
        // let a second offer through with an emptied kit.
        session.direct_path_kit.reset();
        // The task waits on several things at once, so it runs on a strand of its own.
        asio::co_spawn(asio::make_strand(session.host->tasks),
                       run_p2p_session(std::move(kit), session.outgoing, session.registration.id, session.display_label,
                                       std::string(sdp), session.host->blocking),
                       asio::detached);
        return;
    }
    queue_control_message(session.outgoing, common::P2pOffMsg{});
}

}  // namespace qv::host
