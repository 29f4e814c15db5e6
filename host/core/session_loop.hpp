// The session loop: one wait over everything outside a session that must reach its viewer (sound,
// clipboard texts, notes, screen changes, permission changes, the switch request, the order to end).
// Callers wait on it together with their own sources and drop it when one of theirs fires first: every
// source keeps its own backlog, so nothing is lost.
#pragma once

#include <memory>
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

}  // namespace qv::host
