// The viewer's offer of a direct peer-to-peer path: the local UDP address with its STUN-mapped twin, the
// WebRTC offer, and the data loop that waits for the host's answer and tells when the channel is open.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <string>

#include "app/net/session_tasks.hpp"
#include "common/oneshot.hpp"
#include "host/p2p/p2p_session.hpp"

namespace qv::app {

struct DirectOffer {
    std::string offer;                              // the SDP offer
    common::OneShotSender<std::string> answer;      // carries the host's answer to the data loop
    common::OneShotReceiver<DirectChannels> ready;  // gives the channels once the data channel is open
};

// Starts the data loop on success. Errors: "no local network address", "cannot create an offer", or what
// the socket or the stack reported.
boost::asio::awaitable<common::Expected<DirectOffer>> offer_direct_path(
    std::optional<boost::asio::ip::udp::endpoint> stun_server, const host::DirectPathPlatform& platform,
    boost::asio::thread_pool& blocking);

// The session's one attempt: the STUN server looked up off the runtime, then the offer.
boost::asio::awaitable<common::Expected<DirectOffer>> try_direct_path(host::DirectPathPlatform platform,
                                                                      boost::asio::thread_pool& blocking);

// {"sdp":offer,"t":"p2p_offer"}
std::string make_offer_text(const std::string& offer);

}  // namespace qv::app
