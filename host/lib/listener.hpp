// Opening a listening TCP socket from an address text (host:port), waiting while the port is still
// held by someone else.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qv::host {

inline constexpr auto kBindRetryFor = std::chrono::seconds(8);
inline constexpr auto kBindRetryPause = std::chrono::milliseconds(250);

// Resolves the text, binds the first address that can be bound and listens. While the bind fails with
// "address in use" it tries again every 250 ms until 8 s have passed since the call; any other error,
// and the last one after the deadline, is returned at once. The listener allows address reuse, so a
// restarted host binds while the last run's connections linger; a port another listener holds still
// fails.
boost::asio::awaitable<common::Expected<boost::asio::ip::tcp::acceptor>> bind_listener(std::string_view address);

// Accept errors that pass: the process is short of descriptors or memory for a moment, or one connection
// went away before it was taken. The accept loop warns, pauses and accepts again; any other error ends it.
bool accept_error_is_temporary(const boost::system::error_code& ec);
inline constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// Connections that have not finished their handshake and login yet, counted per source address, so that
// one address cannot hold every session place with connections that never speak.
inline constexpr std::size_t kMaxHandshakesPerAddress = 4;

class HandshakeGate : public std::enable_shared_from_this<HandshakeGate> {
public:
    // One connection's place in the count; given back by release() or at its end.
    class Place {
    public:
        Place(Place&& other) noexcept : gate_(std::move(other.gate_)), address_(std::move(other.address_)) {}
        Place& operator=(Place&&) = delete;
        ~Place() { release(); }
        void release();

    private:
        friend class HandshakeGate;
        Place(std::shared_ptr<HandshakeGate> gate, std::string address)
            : gate_(std::move(gate)), address_(std::move(address)) {}
        std::shared_ptr<HandshakeGate> gate_;
        std::string address_;
    };

    static std::shared_ptr<HandshakeGate> make(std::size_t per_address = kMaxHandshakesPerAddress);
    // None when the address already has its share of connections in their handshake.
    std::optional<Place> try_enter(const std::string& address);
    std::size_t count(const std::string& address) const;

private:
    explicit HandshakeGate(std::size_t per_address) : per_address_(per_address) {}
    void leave(const std::string& address);

    const std::size_t per_address_;
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> counts_;
};

}  // namespace qv::host
