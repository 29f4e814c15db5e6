// The host's start-up in its fixed order and the native listener: the accept loop within the session
// limit and the task that serves one accepted desktop-app connection, and the host's orderly end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "host/approval/operator.hpp"
#include "host/core/host_context.hpp"
#include "host/core/host_state.hpp"
#include "host/lib/listener.hpp"

namespace qv::host {

inline constexpr std::uint64_t kDefaultNativeSessionLimit = 8;
// The largest count the session-limit semaphore can hold; a larger limit reads as invalid.
inline constexpr std::uint64_t kMaxSessionLimit = (std::uint64_t{1} << 61) - 1;

// How an embedding program asks its host to end: from any thread, at any time (also before the host
// has started, which then ends right after binding).
class HostStop {
public:
    void request();
    bool requested() const;

    // The running host's wake-up, called once by request(); empty again when the host has ended.
    void attach(std::function<void()> wake);
    void detach();

private:
    mutable std::mutex mutex_;
    bool requested_ = false;
    std::function<void()> wake_;
};

struct HostOptions {
    bool new_password = false;  // renew the saved password
    bool show_banner = false;   // print the console banner at start
    // Who answers the host's questions; empty: the console.
    std::shared_ptr<Operator> questions;
    // Lets the embedding program end the host; empty: it serves until accepting fails.
    std::shared_ptr<HostStop> stop;
    // The host's own records (status, lock-out, device lists, sessions), started for the run and stopped at
    // its end; empty: the host makes its own.
    std::shared_ptr<HostState> state;
};

// Serves until it fails or is stopped, with its state started as the process's for the whole run. An error when the
// native port cannot be bound or accepting a connection fails; success after a requested stop. Either way it ends in
// order: the listener closes, the local-network announcing stops, open questions get their defaults, the relay link and
// the web server are cancelled, every session is told and ended, the blocking pool is joined and the host's worker
// threads are stopped and joined. Nothing it started is left running on the caller's executor.
boost::asio::awaitable<common::Expected<void>> run_host(HostOptions options);

// The host name, or "computer" when it cannot be read.
std::string read_computer_name();
// The first IPv4 address of an interface that carries a default route, else "127.0.0.1".
std::string local_network_address();
// QV_NATIVE_BIND / QV_WEB_BIND: the value when set and valid UTF-8 (not trimmed), else the default.
std::string bind_host_from_env(const char* name, std::string_view fallback);
// QV_MAX_NATIVE_SESSIONS as a count above 0, else 8.
std::uint64_t native_session_limit();
// QUORVANE_AUTO_ACCEPT is exactly "1" (the operator's own reading, for the status and the banner).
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

// One accepted connection to its end; gives the permit back however it ends, and its place among the
// address's connections in their handshake once the login is over.
boost::asio::awaitable<void> serve_native_connection(boost::asio::ip::tcp::socket socket,
                                                     boost::asio::ip::tcp::endpoint peer, SessionLimit::Permit permit,
                                                     std::shared_ptr<const HostContext> host,
                                                     std::optional<HandshakeGate::Place> handshake = std::nullopt);

}  // namespace qv::host
