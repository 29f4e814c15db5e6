/*
 * Adds the trusted-device count to a copy of the host status and formats Unix times as short
 * labels. The one-argument `short_time_label` passes the current time and the kept UTC offset to
 * the three-argument one, which reads neither a clock nor shared state. `offset_mutex` guards the
 * kept offset.
 */
#include "app/hosting/host_status.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "host/auth/devices.hpp"

namespace qv::app {

namespace {

constexpr std::int64_t kDay = 86400;

std::mutex offset_mutex;
std::optional<std::int64_t> kept_offset;

// Rounds towards negative infinity where `/` rounds towards zero, so times before 1970 land on the
// right day: -60 / 86400 is 0, but the nonzero remainder and differing signs subtract 1, giving
// -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::int64_t read_local_offset() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

}  // namespace

host::HostStatus host_status_snapshot(host::StatusBoard& board) {
    host::HostStatus status = board.copy();
    status.trusted = host::load_trusted_devices().size();
    return status;
}

std::int64_t local_utc_offset() {
    std::lock_guard lock(offset_mutex);
    // Filled under the lock, so concurrent first callers share one reading.
    if (!kept_offset) kept_offset = read_local_offset();
    return *kept_offset;
}

void set_local_utc_offset(std::optional<std::int64_t> offset) {
    std::lock_guard lock(offset_mutex);
    kept_offset = offset;
}

std::string short_time_label(std::int64_t t) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return short_time_label(t, now, local_utc_offset());
}

std::string short_time_label(std::int64_t t, std::int64_t now, std::int64_t offset) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Far beyond any real clock; keeps the sums below from overflowing.
    constexpr std::int64_t kLimit = 1'000'000'000'000;
    offset = std::clamp(offset, -kDay, kDay);
    now = std::clamp<std::int64_t>(now, 0, kLimit);
    const std::int64_t local = std::clamp(t, -kLimit, kLimit) + offset;
    // Seconds since local midnight, 0 to 86399 for negative times too: local -60 gives -60 + 86400
    // = 86340, shown as 23:59.
    const std::int64_t of_day = local - floor_div(local, kDay) * kDay;
    char clock[8];
    std::snprintf(clock, sizeof clock, "%02d:%02d", static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60));
    const std::int64_t day = floor_div(local, kDay);
    // Both sides include the offset, so local dates are compared: with offset 3600, t = 82800 is
    // already 00:00 of day 1.
    if (day == floor_div(now + offset, kDay)) return clock;
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
    return std::to_string(static_cast<unsigned>(date.day())) + " " +
           kMonths[static_cast<unsigned>(date.month()) - 1] + " " + clock;
}

}  // namespace qv::app
