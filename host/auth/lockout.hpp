// The wrong-password lock-out: a source that guesses wrong five times within a minute is locked,
// for twice as long each time it is locked again; wrong passwords from many sources lock everyone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/status/status.hpp"

namespace qv::host {

struct LockoutStatus {
    bool locked = false;
    std::uint64_t seconds = 0;  // whole seconds until the lock ends, at least 1 while locked
};

// A source's key: an IP address in its canonical text form, any other text cut to 80 characters.
std::string lockout_key(std::string_view source);

class LockoutTable {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    static constexpr auto kFailureWindow = std::chrono::seconds(60);
    static constexpr std::size_t kFailuresThatLock = 5;
    static constexpr auto kBaseLock = std::chrono::seconds(60);
    static constexpr std::uint32_t kMaxDoublings = 4;
    static constexpr auto kForgetTime = std::chrono::seconds(3600);
    static constexpr auto kGlobalWindow = std::chrono::seconds(600);
    static constexpr std::size_t kGlobalFailuresThatLock = 30;
    static constexpr auto kGlobalLock = std::chrono::seconds(300);
    static constexpr std::size_t kPruneAbove = 1024;
    static constexpr auto kIdleBeforePrune = std::chrono::seconds(60);

    // `status` gets the lock-out's status lines (null: the process's board).
    explicit LockoutTable(std::shared_ptr<StatusBoard> status = nullptr) : status_(std::move(status)) {}

    LockoutStatus status(std::string_view source, TimePoint now);
    void record(std::string_view source, bool ok, TimePoint now);
    std::size_t size() const;

private:
    struct Entry {
        std::deque<TimePoint> failures;
        std::optional<TimePoint> lock_end;
        std::optional<TimePoint> last_failure;
        std::uint32_t lock_count = 0;
    };

    void prune(TimePoint now);
    void print(std::string_view line);

    std::shared_ptr<StatusBoard> status_;

    mutable std::mutex mutex_;
    std::deque<TimePoint> global_failures_;
    std::optional<TimePoint> global_lock_end_;
    std::unordered_map<std::string, Entry> sources_;
};

// The process's table: the one the running host installed, else the process's own.
std::shared_ptr<LockoutTable> lockout_table();
// Makes `table` the process's (null: back to the process's own); returns the one it replaces.
std::shared_ptr<LockoutTable> install_lockout_table(std::shared_ptr<LockoutTable> table);
// The process's table on the monotonic clock.
LockoutStatus lockout_status(std::string_view source);
void record_login_result(std::string_view source, bool ok);

}  // namespace qv::host
