// The session loop: one wait over everything outside a session that must reach its viewer (sound,
// clipboard texts, notes, screen changes, permission changes, the switch request, the order to end).
// Callers that wait on it together with their own sources use its two halves: `wait_session_core` takes
// nothing, so it may be dropped or lose the race to one of theirs (every source keeps its own backlog),
// and `take_session_event` after it has won. A whole `run_session_core` takes its event before it
// completes, and a combined wait that completes with another member throws that event away.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "host/audio/audio.hpp"

namespace qv::host {

class HostSession;

namespace core_event {
struct SoundPacket {
    std::shared_ptr<const AudioPacket> packet;
};
struct SendText {
    std::string text;  // one control message, compact JSON
};
struct EndSession {};
struct NoOutput {};
}  // namespace core_event

using CoreEvent =
    std::variant<core_event::SoundPacket, core_event::SendText, core_event::EndSession, core_event::NoOutput>;

// Waits for the next event of the session; the session is the caller's alone for the call.
boost::asio::awaitable<CoreEvent> run_session_core(HostSession& session);

// Waits until an event of the session may be ready; false when the wait was cancelled. Takes nothing.
boost::asio::awaitable<bool> wait_session_core(HostSession& session);
// The next event of the session without waiting: none when nothing was ready after all.
std::optional<CoreEvent> take_session_event(HostSession& session);

}  // namespace qv::host
