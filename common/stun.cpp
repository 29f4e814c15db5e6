/*
 * Builds STUN Binding requests and takes the client's public address out of the server's answer. A
 * caller sends the bytes of stun_binding_request and hands each received datagram, with the same
 * transaction ID, to parse_stun_response, which walks the attributes until it meets the XOR-ed
 * address. The functions keep no state, so the transaction ID is all that ties an answer to its
 * request.
 */
#include "common/stun.hpp"

#include <algorithm>

namespace qv::common {

namespace {

constexpr std::array<std::uint8_t, 4> kMagicCookie{0x21, 0x12, 0xA4, 0x42};
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kAttributeHeaderSize = 4;

std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace

std::array<std::uint8_t, 20> stun_binding_request(const StunTransactionId& transaction_id) {
    // The twelve transaction ID bytes land at 8 to 19, where parse_stun_response looks for them in
    // the answer.
    std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00};
    std::copy(kMagicCookie.begin(), kMagicCookie.end(), request.begin() + 4);
    std::copy(transaction_id.begin(), transaction_id.end(), request.begin() + 8);
    return request;
}

std::array<std::uint8_t, 16> stun_ipv6_xor_key(const StunTransactionId& transaction_id) {
    std::array<std::uint8_t, 16> key{};
    std::copy(kMagicCookie.begin(), kMagicCookie.end(), key.begin());
    std::copy(transaction_id.begin(), transaction_id.end(), key.begin() + 4);
    return key;
}

// The length field and the cookie of the answer are not trusted: attributes run to the datagram's real
// end, and the cookie used for the XOR is our own constant.
std::optional<StunAddress> parse_stun_response(std::span<const std::uint8_t> datagram,
                                               const StunTransactionId& transaction_id) {
    // The size test must come first: the type and ID comparisons read bytes up to index 19.
    if (datagram.size() < kHeaderSize || read_u16(datagram, 0) != kBindingSuccess ||
        !std::equal(transaction_id.begin(), transaction_id.end(), datagram.begin() + 8)) {
        return std::nullopt;
    }
    if (datagram.size() < kHeaderSize + kAttributeHeaderSize) {
        return std::nullopt;
    }
    std::size_t at = kHeaderSize;
    // Every step taken below fits in what is left, so `at` never passes the end and this unsigned
    // subtraction cannot wrap.
    while (datagram.size() - at >= kAttributeHeaderSize) {
        const std::size_t left = datagram.size() - at;
        const std::uint16_t type = read_u16(datagram, at);
        const std::size_t length = read_u16(datagram, at + 2);
        // The length comes from the datagram, so it is checked before subspan, which does no check
        // itself.
        if (left < length + kAttributeHeaderSize) {
            return std::nullopt;
        }
        const auto value = datagram.subspan(at + kAttributeHeaderSize, length);
        if (type == kXorMappedAddress && length >= 8) {
            StunAddress result;
            // 0x2112 is the first half of the cookie: a port sent as 0xA147 becomes 0x8055, which
            // is 32853.
            result.port = static_cast<std::uint16_t>(read_u16(value, 2) ^ 0x2112);
            if (value[1] == 0x01) {
                result.family = StunAddress::Family::Ipv4;
                for (std::size_t i = 0; i < 4; ++i) {
                    result.address[i] = value[4 + i] ^ kMagicCookie[i];
                }
                return result;
            }
            // Four bytes of family and port plus sixteen of address make 20; the 8 above is the
            // same sum for IPv4.
            if (value[1] == 0x02 && length >= 20) {
                const auto key = stun_ipv6_xor_key(transaction_id);
                result.family = StunAddress::Family::Ipv6;
                for (std::size_t i = 0; i < 16; ++i) {
                    result.address[i] = value[4 + i] ^ key[i];
                }
                return result;
            }
            // An unknown family, or an IPv6 value that is too short, ends the search; later
            // attributes are not tried.
            return std::nullopt;
        }
        // Values are padded to a multiple of four: a length of 5 takes 8 bytes, so the step is 12.
        const std::size_t step = kAttributeHeaderSize + ((length + 3) & ~std::size_t{3});
        if (left < step) {
            return std::nullopt;
        }
        at += step;
    }
    return std::nullopt;
}

}  // namespace qv::common
