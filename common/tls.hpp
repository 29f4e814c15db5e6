// TCP tuning and TLS client connections to the relay: a certificate is trusted either by a pinned
// SHA-256 fingerprint or by the public roots of the system's CA store. OpenSSL and Asio's SSL layer stay
// inside tls.cpp; callers get a TlsStream, which is a ByteStream.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"
#include "common/stream.hpp"

namespace qv::common {

// TCP_NODELAY on; keep-alive after 30 s idle, every 10 s, 3 probes. Failures are ignored.
void tune_tcp(boost::asio::ip::tcp::socket& socket);

// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string certificate_fingerprint(std::span<const std::uint8_t> bytes);
// Removes every ':' and lower-cases the rest; nothing else is removed.
std::string normalize_fingerprint(std::string_view text);

// Accepts a server certificate whose fingerprint matches the pinned one, whatever its chain, validity
// period or names. The handshake signature is still checked against the certificate's key by OpenSSL.
struct FpVerifier {
    std::optional<std::string> expected;

    Expected<void> verify_relay_certificate(std::span<const std::uint8_t> end_entity_der) const;
};

struct TlsLimits {
    std::chrono::steady_clock::duration connect = std::chrono::seconds(10);
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(15);
    // Tests: PEM certificates trusted in place of the system's roots (never taken from the environment);
    // the caller keeps the text alive. A view, so that the record stays trivially destructible: g++ 12
    // destroys a defaulted `{}` argument of a coroutine twice.
    std::string_view roots_pem;
};
static_assert(std::is_trivially_destructible_v<TlsLimits>);

// A TLS client connection over TCP that owns its socket.
class TlsStream final : public ByteStream {
public:
    struct Impl;

    explicit TlsStream(std::unique_ptr<Impl> impl);
    TlsStream(TlsStream&&) noexcept;
    TlsStream& operator=(TlsStream&&) noexcept;
    ~TlsStream() override;

    asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) override;
    asio::awaitable<IoResult> write_some(std::span<const asio::const_buffer> buffers) override;

    // Closes the TCP connection at once, without a TLS close_notify.
    void close();

private:
    std::unique_ptr<Impl> impl_;
};

// Connects to "host:port" on the calling coroutine's executor. With an expected fingerprint the
// certificate must match it; without one it must chain to the system's roots and name server_name.
asio::awaitable<Expected<TlsStream>> tls_connect(std::optional<std::string> expected_fingerprint, std::string address,
                                                 std::string server_name, TlsLimits limits = {});

// Handshakes trusting any certificate and returns the fingerprint of the one the server presented, so
// that a person can decide whether to trust it. Nothing is sent after the handshake.
asio::awaitable<Expected<std::string>> fetch_server_fingerprint(std::string address, std::string server_name,
                                                                TlsLimits limits = {});

}  // namespace qv::common
