// The numbers both ends of every link agree on: the native protocol's version and the default ports.
#pragma once

#include <cstdint>

namespace qv::common {

// Sent in the viewer's login, the host's welcome message and the LAN beacon; both ends must match.
inline constexpr std::uint32_t kProtocolVersion = 6;

// TCP: the host's native listener.
inline constexpr std::uint16_t kDefaultNativePort = 33200;
// TCP: the host's web server.
inline constexpr std::uint16_t kDefaultWebPort = 33201;
// UDP: the LAN announce beacon. Fixed: it does not follow the web port's setting.
inline constexpr std::uint16_t kBeaconUdpPort = 33201;
// TCP: the relay server, when its address names no port.
inline constexpr std::uint16_t kDefaultRelayPort = 33202;
// UDP: STUN on the relay host.
inline constexpr std::uint16_t kDefaultStunPort = 3478;

}  // namespace qv::common
