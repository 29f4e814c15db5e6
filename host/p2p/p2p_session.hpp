// The host's answer to a viewer's direct-path offer, and the hand-over of the opened path to the session:
// STUN through the relay's host, a local UDP address with its candidates, the answer sent inside the
// session, the data loop started, and once the channel opens the session's records moved onto it. The
// session's own connection stays up and carries everything again when the path ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/bounded_queue.hpp"
#include "common/e2e_record.hpp"
#include "common/error.hpp"
#include "common/oneshot.hpp"
#include "host/p2p/direct_loop.hpp"
#include "platform/webrtc_engine.hpp"

namespace qv::host {

// Completes (closes) when the session's inbound direct pump has ended.
using InboundPumpDone = common::OneShotReceiver<bool>;

// What the session that runs the viewer gives its direct path, taken out of the session whole.
struct DirectPathHandover {
    // Starts the session's inbound direct pump on the joined records, opening them with the cipher. Once.
    std::function<InboundPumpDone(common::QueueReceiver<common::Bytes> inbound, common::RecordCipher receive)>
        attach_inbound;
    common::RecordCipher send_cipher;     // host to viewer, counter at 0
    common::RecordCipher receive_cipher;  // viewer to host, counter at 0
    // Read by the session's writer, which sends with `direct_path_send` from the moment it gets a sender.
    common::QueueSender<DirectPathSender> switch_over;
};

// The system services the answer uses; the defaults are the real ones, tests put in their own.
struct DirectPathPlatform {
    std::function<common::Expected<void>()> available;
    std::function<common::Expected<std::vector<std::string>>()> local_addresses;
    std::function<common::Expected<std::unique_ptr<platform::WebRtcEngine>>(const platform::WebRtcEndpoint&)>
        make_engine;
    std::function<std::optional<boost::asio::ip::udp::endpoint>()> stun_server;
    // Where the blocking steps run (the stack's check and start, the name lookup, the answer): the host's
    // pool; the process's default pool when empty.
    std::shared_ptr<boost::asio::thread_pool> blocking = {};
};
DirectPathPlatform real_direct_path_platform();

// A light check that the text is an SDP description with a version line and a media section; the reason
// when it is not.
std::optional<std::string> sdp_shape_error(std::string_view sdp);

// The local address of the direct path (first IPv4 of a default-route interface) with a port the system
// picked, and our public address when the STUN server gives one that differs. The port is free again
// afterwards, for the ICE agent to take. Error "no local network address" when there is none.
boost::asio::awaitable<common::Expected<platform::WebRtcEndpoint>> prepare_direct_socket(
    const DirectPathPlatform& platform, std::optional<boost::asio::ip::udp::endpoint> stun_server);

struct DirectAnswer {
    std::string sdp;
    common::OneShotReceiver<DirectPathOpened> opened;
};

// Answers the offer and starts the data loop. Errors: "invalid offer", "no local network address",
// "offer not accepted", or what the socket or the stack reported.
boost::asio::awaitable<common::Expected<DirectAnswer>> answer_direct_offer(
    std::string offer, std::optional<boost::asio::ip::udp::endpoint> stun_server, const DirectPathPlatform& platform);

// The whole answering task of one accepted offer; `outgoing` is the session's control channel.
boost::asio::awaitable<void> run_p2p_session(DirectPathHandover handover, common::QueueSender<std::string> outgoing,
                                             std::uint64_t session_id, std::string who, std::string offer,
                                             DirectPathPlatform platform);

}  // namespace qv::host
