// One WebRTC peer connection with one binary data channel: the operations the direct path needs and
// nothing else. The implementation (platform/webrtc/) drives a ready-made WebRTC stack on its own threads;
// this interface is plain C++ so that the rest of the tree, and its tests with a scripted engine, never see
// the stack's headers.
//
// ICE runs over UDP only, on the one local address (and port) the engine was made for. There is no trickle:
// an offer or answer is given out only once gathering has finished, with every candidate in it as
// "a=candidate" lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/waker.hpp"

namespace qv::platform {

struct WebRtcEvent {
    enum class Kind : std::uint8_t {
        Open,             // the data channel is open
        Message,          // one binary message arrived (`data`)
        Closed,           // the data channel closed
        IceDisconnected,  // the ICE connection was lost
        Error,            // the connection failed (`error`)
        Writable,         // the send buffer drained below its low mark
    };
    Kind kind = Kind::Open;
    std::vector<std::uint8_t> data;
    std::string error;
};

enum class WebRtcWrite : std::uint8_t { Accepted, NotAccepted, Error };

// The result of handling a description: the produced SDP, or why there is none.
struct SdpOutcome {
    enum class Status : std::uint8_t { Done, Unparsable, Refused };
    Status status = Status::Done;
    std::string sdp;     // Done: the local description with its candidates
    std::string detail;  // otherwise: the stack's reason
};

struct WebRtcEndpoint {
    std::string address;     // dotted IPv4: the only address ICE uses
    std::uint16_t port = 0;  // the only UDP port ICE uses; 0 lets the system pick
    // Our public address as a STUN server saw it from `address:port`; written into the description as a
    // server-reflexive candidate.
    std::optional<std::pair<std::string, std::uint16_t>> reflexive;
};

// Above this many bytes waiting in the data channel's send buffer, writes are not accepted.
inline constexpr std::size_t kWebRtcSendHighWater = 2 * 1024 * 1024;
// A Writable event follows when the send buffer drains below this.
inline constexpr std::size_t kWebRtcSendLowWater = 256 * 1024;

class WebRtcEngine {
public:
    WebRtcEngine() = default;
    WebRtcEngine(const WebRtcEngine&) = delete;
    WebRtcEngine& operator=(const WebRtcEngine&) = delete;
    // Never blocks; the stack is torn down on its own thread.
    virtual ~WebRtcEngine() = default;

    // Blocking (run it on a blocking pool): applies the peer's offer and gives the answer once gathering
    // has finished.
    virtual SdpOutcome answer_offer(const std::string& offer) = 0;
    // Blocking: adds the data channel "qv" (ordered, reliable, binary) and gives the offer once gathering
    // has finished.
    virtual SdpOutcome make_offer() = 0;
    // Blocking: applies the peer's answer to the offer made before. Done carries no SDP.
    virtual SdpOutcome accept_answer(const std::string& answer) = 0;

    // The next event, never waiting; none when nothing is pending.
    virtual std::optional<WebRtcEvent> poll_event() = 0;
    // Ready while `poll_event` would give something.
    virtual common::ReadySource& events() = 0;

    // The data channel exists and is open.
    virtual bool channel_open() const = 0;
    virtual WebRtcWrite write(std::span<const std::uint8_t> message) = 0;
    virtual std::size_t buffered_amount() const = 0;
};

// Every element the engine needs is installed; otherwise one error naming the missing element and its
// package. Checked once per process, later calls give the same answer.
common::Expected<void> webrtc_available();

// Stops the engines' loop thread "qv-webrtc" and waits for it, a moment after the engines closed last
// have taken their stacks down; call it once no engine is left. The next engine starts it again.
void stop_webrtc_loop();

// A new engine for that endpoint; fails when the stack is missing or cannot start.
common::Expected<std::unique_ptr<WebRtcEngine>> make_webrtc_engine(const WebRtcEndpoint& endpoint);

}  // namespace qv::platform
