// How the pages reach the relay service without blocking the window: a command runs on a short-lived thread
// of its own and sends exactly one answer (the reply's JSON value or the failure's text) into a one-shot
// channel that the page polls each frame. The runners and the window's wake-up are held in `PageServices`,
// so that tests put in their own relay and count the repaints.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/oneshot.hpp"
#include "common/strict_json.hpp"

namespace qv::app {

using RelayAnswer = common::Expected<common::Json>;
using RelayAnswerReceiver = common::OneShotReceiver<RelayAnswer>;
using RelayRunner = std::function<RelayAnswer(const common::Json&)>;

struct PageServices {
    // Key commands (access keys, notices) and free-key commands (the e-mail sign-in), blocking.
    RelayRunner key;
    RelayRunner free_key;
    // Asks the window for a frame from any thread.
    std::function<void()> wake;
    // Hands a web or mailto address to the system's opener.
    std::function<void(const std::string&)> open_url;
    // The relay service's real commands; no wake-up and no opener.
    static PageServices real();
};

// Starts the command on a thread of its own; its one answer arrives on the returned end.
RelayAnswerReceiver relay_command_thread(const PageServices& services, common::Json command);
RelayAnswerReceiver free_key_command_thread(const PageServices& services, common::Json command);

// Takes the answer when there is one. A thread that ended without answering counts as an answer of its own
// (the request is over) with the text given.
std::optional<RelayAnswer> take_answer(RelayAnswerReceiver& receiver);

// The reply convention: none when the reply is an object whose "ok" is true; else the failure's text, the
// reply's "error" when that is a text, or "the server refused".
std::optional<std::string> reply_failure(const RelayAnswer& answer);

// The reply's member when it is a text.
std::optional<std::string> json_text(const common::Json& object, const char* member);
// The reply's member when it is a non-negative whole number.
std::optional<std::uint64_t> json_count(const common::Json& object, const char* member);

}  // namespace qv::app
