// The recent computers: the record, recents.json in the configuration folder, and whether two typed
// targets name one computer. The saved password and device token never reach the file in the clear: each is
// protected text (app/recents/protected_text.hpp), which a value of an older plain file is at the next save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace qv::app {

struct RecentEntry {
    std::string addr;
    std::string name;
    bool fav = false;
    std::uint64_t last_seen = 0;  // Unix seconds
    std::optional<std::string> thumb;
    std::string device;    // plain in memory
    std::string password;  // plain in memory
    friend bool operator==(const RecentEntry&, const RecentEntry&) = default;
};

// The file's text for these entries, protecting with `key` (32 bytes); an empty value stays empty.
std::string recents_to_json(const std::vector<RecentEntry>& entries, std::string_view key);
// Every entry of the text, or none when it is not such an array; `key` may be empty (nothing unseals).
std::optional<std::vector<RecentEntry>> recents_from_json(std::string_view text, std::string_view key);

// recents.json of the configuration folder; a missing or unreadable file gives an empty list.
std::vector<RecentEntry> load_recents();
// Replaces recents.json (owner-only, atomically); making the key first when there is none.
common::Expected<void> write_recents(const std::vector<RecentEntry>& entries);
// As write_recents; a failure is ignored.
void save_recents(const std::vector<RecentEntry>& entries);

// Texts without ':' or '.' with exactly 9 ASCII digits compare by their digits; others trimmed, byte for byte.
bool same_computer(std::string_view a, std::string_view b);

// The ASCII digits of a text in their order.
std::string keep_digits(std::string_view text);

}  // namespace qv::app
