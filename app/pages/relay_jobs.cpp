/*
 * Runs relay commands on detached threads and reads their answers for the pages. Both command
 * functions hand a runner to start_relay_thread; the page then polls with take_answer, asks
 * reply_failure whether the reply was a success, and picks members out of it with json_text and
 * json_count.
 */
#include "app/pages/relay_jobs.hpp"

#include <thread>

#include "app/net/relay_commands.hpp"

namespace qv::app {

namespace {

// The thread owns its copies of the runner and the command, so it can outlive the PageServices
// they came from. An empty runner still produces an answer, an error.
RelayAnswerReceiver start_relay_thread(RelayRunner runner, common::Json command) {
    auto [sender, receiver] = common::make_oneshot<RelayAnswer>();
    std::thread([runner = std::move(runner), command = std::move(command), sender = std::move(sender)]() mutable {
        RelayAnswer answer = runner ? runner(command) : RelayAnswer(common::Error("no relay service"));
        (void)sender.send(std::move(answer));
    }).detach();
    return std::move(receiver);
}

}  // namespace

PageServices PageServices::real() {
    PageServices s;
    s.key = [](const common::Json& c) { return relay_request_blocking(c); };
    s.free_key = [](const common::Json& c) { return free_key_request_blocking(c); };
    // Empty lambdas instead of unset functions, because calling an unset std::function throws.
    s.wake = [] {};
    s.open_url = [](const std::string&) {};
    return s;
}

RelayAnswerReceiver relay_command_thread(const PageServices& services, common::Json command) {
    return start_relay_thread(services.key, std::move(command));
}

RelayAnswerReceiver free_key_command_thread(const PageServices& services, common::Json command) {
    return start_relay_thread(services.free_key, std::move(command));
}

std::optional<RelayAnswer> take_answer(RelayAnswerReceiver& receiver) {
    common::OneShotRecv<RelayAnswer> got = receiver.try_recv();
    if (got.status == common::OneShotStatus::Value) return std::move(*got.value);
    // Without this a page would keep polling after the sender was dropped unsent.
    if (got.status == common::OneShotStatus::Closed) return RelayAnswer(common::Error("the request ended without an answer"));
    return std::nullopt;
}

std::optional<std::string> reply_failure(const RelayAnswer& answer) {
    if (!answer) return answer.error().full_text();
    const common::Json& reply = *answer;
    if (reply.is_object()) {
        // Only a boolean true counts: {"ok": 1} is a failure even without an "error" text.
        const auto ok = reply.find("ok");
        if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return std::nullopt;
    }
    if (auto error = json_text(reply, "error")) return error;
    return "the server refused";
}

std::optional<std::string> json_text(const common::Json& object, const char* member) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(member);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::uint64_t> json_count(const common::Json& object, const char* member) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(member);
    if (it == object.end()) return std::nullopt;
    // A whole number may be held signed or unsigned, so 5 passes in either form, while -1 and 5.0
    // give none.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace qv::app
