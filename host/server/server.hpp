// The host's start-up in its fixed order and the native listener: the accept loop within the session
// limit and the task that serves one accepted desktop-app connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qv::host {

inline constexpr std::uint64_t kDefaultNativeSessionLimit = 8;
// The largest count the session-limit semaphore can hold; a larger limit reads as invalid.
inline constexpr std::uint64_t kMaxSessionLimit = (std::uint64_t{1} << 61) - 1;

// Serves until it fails: returns only with an error (the native port cannot be bound, or accepting a
// connection fails).
boost::asio::awaitable<common::Error> run_host(bool new_password, bool show_banner);

// The host name, or "computer" when it cannot be read.
std::string read_computer_name();
// The first IPv4 address of an interface that carries a default route, else "127.0.0.1".
std::string local_network_address();
// QV_NATIVE_BIND / QV_WEB_BIND: the value when set and valid UTF-8 (not trimmed), else the default.
std::string bind_host_from_env(const char* name, std::string_view fallback);
// QV_MAX_NATIVE_SESSIONS as a count above 0, else 8.
std::uint64_t native_session_limit();
// QUORVANE_AUTO_ACCEPT is exactly "1".
bool auto_accept_flag();

// A counting semaphore whose permits are taken without waiting.
class SessionLimit : public std::enable_shared_from_this<SessionLimit> {
public:
    class Permit {
    public:
        Permit(Permit&& other) noexcept : limit_(std::move(other.limit_)) {}
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (limit_) limit_->available_.fetch_add(1, std::memory_order_acq_rel);
        }

    private:
        friend class SessionLimit;
        explicit Permit(std::shared_ptr<SessionLimit> limit) : limit_(std::move(limit)) {}
        std::shared_ptr<SessionLimit> limit_;
    };

    static std::shared_ptr<SessionLimit> make(std::uint64_t permits);
    std::optional<Permit> try_acquire();
    std::uint64_t available() const { return available_.load(std::memory_order_acquire); }

private:
    explicit SessionLimit(std::uint64_t permits) : available_(permits) {}
    std::atomic<std::uint64_t> available_;
};

// "a.b.c.d:port" or "[v6]:port".
std::string peer_address_text(const boost::asio::ip::tcp::endpoint& peer);

// One accepted connection to its end; gives the permit back however it ends.
boost::asio::awaitable<void> serve_native_connection(boost::asio::ip::tcp::socket socket,
                                                     boost::asio::ip::tcp::endpoint peer, SessionLimit::Permit permit);

}  // namespace qv::host
