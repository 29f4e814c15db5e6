/*
 * Announces a host on the local network by sending one JSON datagram over UDP again and again. The
 * payload is built once; the calling thread then alternates between a send and a pause until a
 * stop is requested or the send limit is reached.
 */
#include "common/beacon.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/socket_base.hpp>

#include "common/strict_json.hpp"

namespace qv::common {

namespace asio = boost::asio;

std::string beacon_to_json(const Beacon& beacon) {
    OrderedJson j = OrderedJson::object();
    j["v"] = beacon.v;
    j["name"] = beacon.name;
    j["port"] = beacon.port;
    j["fp"] = beacon.fp;
    j["proto"] = beacon.proto;
    return dump_compact(j);
}

void run_lan_beacon(const std::string& name, std::uint16_t port, const BeaconRoute& route, std::stop_token stop) {
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    boost::system::error_code ec;
    auto local = asio::ip::make_address(route.bind_address, ec);
    // Each step runs only while ec is clear, so the message below reports the first failure.
    if (!ec) socket.open(local.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (!ec) socket.bind({local, route.bind_port}, ec);
    if (ec) {
        std::fprintf(stderr, "discovery bind error: %s\n", ec.message().c_str());
        return;
    }
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::broadcast(true), ignored);

    Beacon beacon;
    beacon.name = name;
    beacon.port = port;
    const std::string payload = beacon_to_json(beacon);
    const asio::ip::udp::endpoint destination(asio::ip::make_address(route.destination, ignored),
                                              route.destination_port);
    std::mutex mutex;
    std::condition_variable_any pause;
    for (std::uint64_t sent = 0; !stop.stop_requested();) {
        socket.send_to(asio::buffer(payload), destination, 0, ignored);
        // With a limit of 3 this returns right after the third send, without a last pause.
        if (route.max_sends != 0 && ++sent >= route.max_sends) return;
        std::unique_lock lock(mutex);
        // The predicate is always false, so only the interval or a stop request ends the pause.
        pause.wait_for(lock, stop, route.interval, [] { return false; });
    }
}

}  // namespace qv::common
