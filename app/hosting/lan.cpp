/*
 * Receives UDP datagrams, parses them as beacons and passes the accepted ones to a callback with
 * the sender's address. `listen_lan_beacons` gets its socket from `bind_udp` and then loops on the
 * calling thread until stopped, with `parse_beacon_json` deciding what counts as a beacon. `send`
 * runs inside that loop, so the next datagram is not read until it returns.
 */
#include "app/hosting/lan.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <optional>

#include "common/strict_json.hpp"
#include "common/text.hpp"

namespace qv::app {

namespace {

constexpr std::size_t kDatagramLimit = 2048;

template <class T>
bool read_into(const common::Json& value, T& out) {
    return common::read_value(value, out) == common::FieldStatus::Ok;
}

// One bound socket, or -1.
int bind_udp(std::string_view address) {
    // Splitting at the last colon leaves those of an IPv6 literal alone: "[::1]:33201" gives
    // "[::1]" and "33201". The brackets come off below because getaddrinfo takes the bare address.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return -1;
    std::string host(address.substr(0, colon));
    const std::string port(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    // Numeric host and port only, so no name lookup can delay the call.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* at = found; at && fd < 0; at = at->ai_next) {
        fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd >= 0 && ::bind(fd, at->ai_addr, at->ai_addrlen) != 0) {
            ::close(fd);
            // Back to -1, so that the loop tries the next address and a closed descriptor is not
            // returned.
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

std::string address_text(const sockaddr_storage& from) {
    char text[INET6_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, text, sizeof text);
    } else if (from.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, text, sizeof text);
    }
    return text;
}

}  // namespace

common::Expected<common::Beacon> parse_beacon_json(std::string_view bytes) {
    auto parsed = common::parse_strict_json(bytes);
    if (!parsed) return common::Error("not a beacon", std::move(parsed).error());
    const common::Json& json = *parsed;
    common::Beacon beacon;
    bool ok = false;
    if (json.is_object()) {
        auto field = [&](const char* key, auto& out) {
            return common::read_field(json, key, out) == common::FieldStatus::Ok;
        };
        ok = field("v", beacon.v) && field("name", beacon.name) && field("port", beacon.port) &&
             field("fp", beacon.fp) && field("proto", beacon.proto);
    } else if (json.is_array() && json.size() == 5) {
        // The size test above keeps these indexes in range.
        ok = read_into(json[0], beacon.v) && read_into(json[1], beacon.name) && read_into(json[2], beacon.port) &&
             read_into(json[3], beacon.fp) && read_into(json[4], beacon.proto);
    }
    if (!ok) return common::Error("not a beacon");
    return beacon;
}

void listen_lan_beacons(const std::function<void(LanPeer)>& send, std::string_view address, std::stop_token stop) {
    const int fd = bind_udp(address);
    if (fd < 0) return;
    // A wait without traffic ends after one second with -1, so the loop tests `stop` again even
    // without the wake below.
    timeval second{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    std::array<char, kDatagramLimit> buffer;
    // A stop wakes the waiting read at once (Linux wakes a read on any socket that is shut down).
    std::optional<std::stop_callback<std::function<void()>>> wake;
    // If stop was requested before this point, the callback runs right here and the loop is not
    // entered.
    wake.emplace(stop, std::function<void()>([fd] { ::shutdown(fd, SHUT_RDWR); }));
    while (!stop.stop_requested()) {
        sockaddr_storage from{};
        socklen_t from_size = sizeof from;
        // MSG_TRUNC gives a longer datagram's whole length: such a datagram is dropped, not read cut short.
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &from_size);
        // A datagram of 2048 bytes passes, one of 2049 is dropped. A read ended by the shutdown
        // gives 0 bytes, which fail to parse and lead back to the stop test.
        if (n < 0 || static_cast<std::size_t>(n) > buffer.size()) continue;
        auto beacon = parse_beacon_json(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (!beacon || beacon->v != common::kBeaconVersion) continue;
        beacon->name = common::strip_control_chars(beacon->name);
        send(LanPeer{address_text(from), std::move(*beacon)});
    }
    // Has to come before the close: destroying the callback waits for one running on another
    // thread, so `shutdown` cannot hit a descriptor number that was closed and reused.
    wake.reset();
    ::close(fd);
}

}  // namespace qv::app
