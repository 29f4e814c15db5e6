// STUN Binding (RFC 5389): the 20-byte request the host sends to learn its public UDP address, and the
// parser of the server's answer. Pure byte work; the socket, retries and time limit belong to the caller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace qv::common {

using StunTransactionId = std::array<std::uint8_t, 12>;

// The reflexive transport address the server saw. IPv4 uses the first 4 bytes of `address`.
struct StunAddress {
    enum class Family : std::uint8_t { Ipv4, Ipv6 };

    Family family = Family::Ipv4;
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;

    bool operator==(const StunAddress&) const = default;
};

// Binding Request: type 0x0001, length 0, the magic cookie, the transaction ID; no attributes.
std::array<std::uint8_t, 20> stun_binding_request(const StunTransactionId& transaction_id);

// The magic cookie followed by the transaction ID: the XOR key of an IPv6 XOR-MAPPED-ADDRESS.
std::array<std::uint8_t, 16> stun_ipv6_xor_key(const StunTransactionId& transaction_id);

// The first XOR-MAPPED-ADDRESS of a Binding Success Response to this transaction; nothing for any
// datagram that is malformed, foreign or unsupported.
std::optional<StunAddress> parse_stun_response(std::span<const std::uint8_t> datagram,
                                               const StunTransactionId& transaction_id);

}  // namespace qv::common
