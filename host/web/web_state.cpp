/*
 * Limits how many local browser sessions run at once and builds the "/info" body. try_take lowers
 * a shared counter and returns a permit that keeps the pool alive; releasing the permit raises the
 * counter again. The starting count comes from the environment text, with the default for unusable
 * values.
 */
#include "host/web/web_state.hpp"

#include <limits>

#include "common/strict_json.hpp"
#include "common/wire.hpp"
#include "host/lib/host_env.hpp"

namespace qv::host {

SessionPermit& SessionPermit::operator=(SessionPermit&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
    }
    return *this;
}

// Clearing pool_ makes a second call do nothing; a moved-from permit is empty too, so one unit is
// never returned twice.
void SessionPermit::release() {
    if (pool_) pool_->free_.fetch_add(1);
    pool_.reset();
}

std::shared_ptr<SessionPermits> SessionPermits::make(std::uint64_t count) {
    return std::shared_ptr<SessionPermits>(new SessionPermits(count));
}

std::optional<SessionPermit> SessionPermits::try_take() {
    std::uint64_t n = free_.load();
    while (n > 0) {
        // On failure n is reloaded and tested again, so the counter cannot fall below 0.
        if (free_.compare_exchange_weak(n, n - 1)) return SessionPermit(shared_from_this());
    }
    return std::nullopt;
}

std::uint64_t web_session_limit(std::optional<std::string_view> value) {
    if (!value) return kDefaultWebSessionLimit;
    std::string_view text = *value;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return kDefaultWebSessionLimit;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return kDefaultWebSessionLimit;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying: after 1844674407370955161 a digit 5 still fits, a 6 does not.
        if (n > (kMax - digit) / 10) return kDefaultWebSessionLimit;
        n = n * 10 + digit;
    }
    return n == 0 ? kDefaultWebSessionLimit : n;
}

std::uint64_t web_session_limit_from_env() {
    const auto value = env_text("QV_MAX_WEB_SESSIONS");
    return web_session_limit(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

std::string info_json(std::string_view computer_name) {
    common::OrderedJson body;
    body["name"] = computer_name;
    body["role"] = "host";
    body["v"] = common::kProtocolVersion;
    return common::dump_compact(body);
}

}  // namespace qv::host
