// The LAN announce beacon: while the local-network path is on, a host broadcasts one small UDP
// datagram every 2 seconds so that desktop apps on the same network can list it. The datagram
// carries no address; a listener takes it from the datagram's source.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "common/protocol.hpp"

namespace qv::common {

inline constexpr std::uint32_t kBeaconVersion = 4;

struct Beacon {
    std::uint32_t v = kBeaconVersion;
    std::string name;
    std::uint16_t port = 0;
    std::string fp;  // always empty in this version
    std::uint32_t proto = kProtocolVersion;
};

// Compact JSON with the keys v, name, port, fp, proto in that order and no white space.
std::string beacon_to_json(const Beacon& beacon);

// Where and how often the announcements go. The defaults are the real ones; tests point the
// destination at a loopback socket of their own and bound the number of sends.
struct BeaconRoute {
    std::string bind_address = "0.0.0.0";
    std::uint16_t bind_port = 0;
    std::string destination = "255.255.255.255";
    std::uint16_t destination_port = kBeaconUdpPort;
    std::chrono::milliseconds interval{2000};
    std::uint64_t max_sends = 0;  // 0: forever
};

// Announces `name` and the native session `port`. Returns when the socket cannot be bound (after one
// line "discovery bind error: {e}" on standard error), after route.max_sends sends, or as soon as `stop`
// is requested (also in the middle of a pause). Send errors are ignored: announcing resumes by itself
// when the network comes back.
void run_lan_beacon(const std::string& name, std::uint16_t port, const BeaconRoute& route = {},
                    std::stop_token stop = {});

}  // namespace qv::common
