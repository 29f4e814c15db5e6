// Hearing computers on the local network: the announcements (Beacon) that hosts broadcast to UDP port
// 33201, read and handed on with the sender's address.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/beacon.hpp"
#include "common/error.hpp"

namespace qv::app {

struct LanPeer {
    std::string address;  // the sender's IP address; its UDP port is not kept
    common::Beacon beacon;
};

inline constexpr std::string_view kLanListenAddress = "0.0.0.0:33201";

// One datagram as an announcement: one JSON value (strict: a repeated key refuses it), either an object
// with "v", "name", "port", "fp" and "proto" (other keys ignored) or an array of these five in that order;
// v and proto unsigned 32-bit integers, port 16-bit, name and fp texts.
common::Expected<common::Beacon> parse_beacon_json(std::string_view bytes);

// Binds a UDP socket to `address` ("host:port"; IPv4 or IPv6 literal) and hands every announcement of
// version 4 to `send`, its name with control characters removed (it is shown in the window). Datagrams
// that are not announcements, or longer than 2048 bytes, are dropped. Returns at once, without a message,
// when the socket cannot be bound (another program holds the port); otherwise only when `stop` is
// requested, which wakes its wait at once.
void listen_lan_beacons(const std::function<void(LanPeer)>& send, std::string_view address = kLanListenAddress,
                        std::stop_token stop = {});

}  // namespace qv::app
