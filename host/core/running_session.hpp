// The running session of one admitted viewer, whatever carries it: pictures under the flow control of
// the viewer's send window, sound and control texts from the session core, the viewer's messages routed
// to their handlers, the silence clock, and the end notice when the host ends the session. A carrier
// (the native channels, a browser's records) plugs in through a `SessionOutlet` and its inbound queues.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "common/bounded_queue.hpp"
#include "common/error.hpp"
#include "common/wire.hpp"
#include "host/audio/audio.hpp"
#include "host/core/host_session.hpp"
#include "host/video/video_frames.hpp"

namespace qv::host {

inline constexpr auto kViewerSilenceLimit = std::chrono::seconds(45);
inline constexpr auto kEndNoticeGrace = std::chrono::milliseconds(300);

// The running session's waits, in one place so that tests can shorten them.
struct SessionLoopTimers {
    std::chrono::steady_clock::duration silence_limit = kViewerSilenceLimit;
    std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
    std::chrono::steady_clock::duration end_notice_grace = kEndNoticeGrace;
};

// The viewer has been silent for longer than the limit; exactly the limit is not yet too long.
constexpr bool silent_too_long(std::chrono::steady_clock::duration silent, std::chrono::steady_clock::duration limit) {
    return silent > limit;
}

// Where the running session's output goes. Only the end notice may wait; everything else is offered
// and dropped when there is no room.
class SessionOutlet {
public:
    virtual ~SessionOutlet() = default;
    virtual common::TrySend offer_picture(const EncodedFrame& frame) = 0;
    virtual void offer_sound(const AudioPacket& packet) = 0;
    virtual void offer_text(std::string text) = 0;
    // The host ended the session; `host_closing`: the whole host is going away.
    virtual boost::asio::awaitable<void> send_end_notice(bool host_closing) = 0;
};

// What the viewer sends, already opened and decoded: over the connection and over the direct path.
// A closed `inbound` ends the session; a closed `direct_inbound` is only ignored.
struct SessionInbound {
    common::QueueReceiver<common::WireMsg> inbound;
    common::QueueReceiver<common::WireMsg> direct_inbound;
};

// Hands one message of the viewer to its handler; messages a viewer has no business sending are dropped.
void route_viewer_message(HostSession& session, common::WireMsg msg, const std::string& label);

// Runs until the viewer goes (success), falls silent for more than 45 s (error), the pictures stop
// (success) or the host ends the session (success, after the end notice). `frames` may be absent when
// no encoder could start.
boost::asio::awaitable<common::Expected<void>> run_session_loop(HostSession& session,
                                                                std::optional<FrameReceiver>& frames,
                                                                SessionInbound& inbound, SessionOutlet& outlet,
                                                                const std::string& label,
                                                                SessionLoopTimers timers = {});

}  // namespace qv::host
