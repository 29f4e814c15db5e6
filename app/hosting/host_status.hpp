// The embedded host's status as the window shows it, and the compact clock of the app's lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/status/status.hpp"

namespace qv::app {

// A copy of the board's record with `trusted` set to the number of entries of trusted_devices.json, read
// after the record's lock is released.
host::HostStatus host_status_snapshot(host::StatusBoard& board);

// This computer's offset from UTC in seconds (east positive), read once on first use and then kept.
std::int64_t local_utc_offset();
// Replaces the kept offset (none: read it again at the next use).
void set_local_utc_offset(std::optional<std::int64_t> offset);

// "HH:MM" in local time when `t` (Unix seconds) falls on today's local date, else "{day} {Mon} HH:MM"
// ("3 Dec 14:05"), without a year.
std::string short_time_label(std::int64_t t);
// The same for a given now (Unix seconds; a time before 1970 counts as 0) and offset.
std::string short_time_label(std::int64_t t, std::int64_t now, std::int64_t offset);

}  // namespace qv::app
