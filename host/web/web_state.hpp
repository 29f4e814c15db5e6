// What the web server's routes share: the computer's name and the permits of the local browser
// session limit, with the body of "/info". No sockets here; the server hands each request a copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::host {

inline constexpr std::uint64_t kDefaultWebSessionLimit = 4;

class SessionPermits;

// One unit of the session limit, returned when it goes away. Moves from the "/ws" route to the
// upgrade and on to the local browser session.
class SessionPermit {
public:
    SessionPermit(SessionPermit&& other) noexcept : pool_(std::move(other.pool_)) {}
    SessionPermit& operator=(SessionPermit&& other) noexcept;
    SessionPermit(const SessionPermit&) = delete;
    SessionPermit& operator=(const SessionPermit&) = delete;
    ~SessionPermit() { release(); }

private:
    friend class SessionPermits;
    explicit SessionPermit(std::shared_ptr<SessionPermits> pool) : pool_(std::move(pool)) {}
    void release();

    std::shared_ptr<SessionPermits> pool_;
};

// A counting semaphore that is never closed and never waited on: a permit is taken at once or not at all.
class SessionPermits : public std::enable_shared_from_this<SessionPermits> {
public:
    static std::shared_ptr<SessionPermits> make(std::uint64_t count);

    // One atomic step: two requests racing for the last permit get one permit and one refusal.
    std::optional<SessionPermit> try_take();
    std::uint64_t available() const { return free_.load(); }

private:
    friend class SessionPermit;
    explicit SessionPermits(std::uint64_t count) : free_(count) {}

    std::atomic<std::uint64_t> free_;
};

struct WebState {
    std::string computer_name;
    std::shared_ptr<SessionPermits> session_permits;
};

// QV_MAX_WEB_SESSIONS as a text: decimal digits with at most one leading "+", no white space, at
// most 2^64 - 1; absent, anything else or 0 gives kDefaultWebSessionLimit.
std::uint64_t web_session_limit(std::optional<std::string_view> value);
// The same, read from the environment now.
std::uint64_t web_session_limit_from_env();

// The "/info" body: {"name":<computer name>,"role":"host","v":6}.
std::string info_json(std::string_view computer_name);

}  // namespace qv::host
