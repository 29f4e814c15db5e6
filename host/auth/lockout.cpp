/*
 * Counts wrong passwords per source and over all sources together, and answers whether a source is
 * locked at a given moment. Both status and record first turn the source into a canonical key, so
 * different spellings of one address share an entry, and then work under one mutex with the time
 * the caller passes in. record does not look at running locks, so refusing a locked source is up
 * to whoever asked status. The free functions at the end apply the process's table and the steady
 * clock.
 */
#include "host/auth/lockout.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/text.hpp"
#include "host/lib/process_slot.hpp"
#include "host/status/status.hpp"

namespace qv::host {
namespace {

// RFC 5952 text: lower-case groups without leading zeros, the longest run of two or more zero groups
// (the first one on a tie) as "::", and an IPv4-mapped address with its last 32 bits dotted.
std::string canonical_ipv6(const std::array<std::uint8_t, 16>& a) {
    const bool mapped =
        std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xFF && a[11] == 0xFF;
    char buf[64];
    if (mapped) {
        std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
        return buf;
    }
    std::array<unsigned, 8> g{};
    for (int i = 0; i < 8; ++i) g[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        // The strict comparison keeps the first of two equally long runs.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best = -1;
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // The loop's own ++i steps over the run's last group. For 2001:db8:0:0:0:0:0:1 the run
            // starts at 2 with length 5, so i becomes 6, then 7, and the text ends as 2001:db8::1.
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", g[i]);
        out += buf;
    }
    return out;
}

// The cast cuts fractions off: 2.9 s left gives 2, and 0.4 s gives 0, which is raised to 1 so that
// a running lock never reports zero.
std::uint64_t whole_seconds_left(LockoutTable::TimePoint end, LockoutTable::TimePoint now) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(end - now).count();
    return secs < 1 ? 1 : static_cast<std::uint64_t>(secs);
}

}  // namespace

std::string lockout_key(std::string_view source) {
    const std::string text(source);
    // inet_pton stops at the first NUL, so without this test an address followed by NUL and more
    // text would get the plain address's key.
    if (text.find('\0') == std::string::npos) {
        std::array<std::uint8_t, 4> v4{};
        if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) {
            char buf[INET_ADDRSTRLEN];
            std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
            return buf;
        }
        std::array<std::uint8_t, 16> v6{};
        if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return canonical_ipv6(v6);
    }
    return common::first_chars(source, 80);
}

LockoutStatus LockoutTable::status(std::string_view source, TimePoint now) {
    const std::string key = lockout_key(source);
    std::lock_guard lock(mutex_);
    // The global lock is answered before the source is looked up, so no entry is added while
    // everyone is locked.
    if (global_lock_end_) {
        if (*global_lock_end_ > now) return {true, whole_seconds_left(*global_lock_end_, now)};
        global_lock_end_.reset();
    }
    auto it = sources_.find(key);
    if (it == sources_.end()) {
        // Every source asked about gets an entry; a flood of new sources must not grow the table
        // without bound, so the failure path's pruning rule applies here as well.
        if (sources_.size() >= kPruneAbove) prune(now);
        // Added after pruning, because a fresh entry has neither a lock nor a failure and prune
        // would erase it.
        it = sources_.emplace(key, Entry{}).first;
    }
    Entry& e = it->second;
    // The longest lock ends 16 minutes after a failure, so an hour without one cannot cut a
    // running lock short. The reset also takes lock_count back to 0.
    if (e.last_failure && now - *e.last_failure > kForgetTime) e = Entry{};
    if (e.lock_end) {
        if (*e.lock_end > now) return {true, whole_seconds_left(*e.lock_end, now)};
        e.lock_end.reset();
    }
    return {};
}

void LockoutTable::record(std::string_view source, bool ok, TimePoint now) {
    const std::string key = lockout_key(source);
    std::lock_guard lock(mutex_);
    if (ok) {
        // A correct password clears the pending failures but keeps lock_count, so the next lock is
        // still longer than the last, up to the cap.
        if (auto it = sources_.find(key); it != sources_.end()) it->second.failures.clear();
        return;
    }
    Entry& e = sources_[key];
    while (!e.failures.empty() && now - e.failures.front() > kFailureWindow) e.failures.pop_front();
    e.failures.push_back(now);
    e.last_failure = now;
    if (e.failures.size() >= kFailuresThatLock) {
        // The first lock has lock_count 0 and lasts 1 minute, then 2, 4, 8 and from the fifth on
        // 16. The base is 60 s, so this factor is also the number of minutes printed below.
        const std::uint32_t m = 1u << std::min(e.lock_count, kMaxDoublings);
        ++e.lock_count;
        e.failures.clear();
        e.lock_end = now + m * kBaseLock;
        print(key + ": too many wrong passwords; this source is locked for " + std::to_string(m) + " min");
    }
    while (!global_failures_.empty() && now - global_failures_.front() > kGlobalWindow) global_failures_.pop_front();
    // Failures of all sources count here, including one that has just locked its own source.
    global_failures_.push_back(now);
    if (global_failures_.size() >= kGlobalFailuresThatLock) {
        global_failures_.clear();
        global_lock_end_ = now + kGlobalLock;
        print("Wrong passwords from many sources: all connections locked for 5 min");
    }
    if (sources_.size() > kPruneAbove) prune(now);
}

// Runs with mutex_ held by record. The mutex is not recursive, so printing a line must not call
// back into this table.
void LockoutTable::print(std::string_view line) {
    if (status_) {
        status_->print_line(line);
    } else {
        print_status_line(line);
    }
}

// The caller holds mutex_. Erasing ends references to the removed entries, so record calls this
// after its last use of its own entry.
void LockoutTable::prune(TimePoint now) {
    std::erase_if(sources_, [now](const auto& item) {
        const Entry& e = item.second;
        const bool locked = e.lock_end && *e.lock_end > now;
        const bool recent = e.last_failure &&
                            std::chrono::duration_cast<std::chrono::seconds>(now - *e.last_failure) < kIdleBeforePrune;
        return !locked && !recent;
    });
}

std::size_t LockoutTable::size() const {
    std::lock_guard lock(mutex_);
    return sources_.size();
}

std::shared_ptr<LockoutTable> lockout_table() { return process_slot<LockoutTable>().get(); }

std::shared_ptr<LockoutTable> install_lockout_table(std::shared_ptr<LockoutTable> table) {
    return process_slot<LockoutTable>().install(std::move(table));
}

// The returned pointer holds the table through the call, even if another one is installed
// meanwhile.
LockoutStatus lockout_status(std::string_view source) {
    return lockout_table()->status(source, LockoutTable::Clock::now());
}

void record_login_result(std::string_view source, bool ok) {
    lockout_table()->record(source, ok, LockoutTable::Clock::now());
}

}  // namespace qv::host
