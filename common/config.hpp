// The per-user configuration folder, the one way configuration files are written, and the two
// shared JSON files: settings.json (`HostSettings`) and rendezvous.json (`RvConfig`).
// Nothing is cached: every load reads the file again, every save replaces it whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace qv::common {

// HOME, else USERPROFILE (each when set and valid UTF-8; empty counts as set), else the temporary
// folder, joined with ".config/quorvane"; created (owner-only) with its parents on every call.
// Fails, with a warning logged once per process, when the folder is a symbolic link, belongs to
// another user or is writable by group or others: its files could have been planted. A folder that
// cannot be created is still returned; reads of it then fail and writes return their I/O error.
Expected<std::filesystem::path> config_dir();

// Writes a whole file so that it is either the old or the new content after a crash: a temporary
// file in the same folder (owner-only), flushed to stable storage, then renamed over `path`.
// Temporary files of earlier writes that were cut short (".<name>.XXXXXX", untouched for a minute)
// are removed from the folder first.
Expected<void> write_config_file(const std::filesystem::path& path, std::string_view bytes);

// Test seam: the step of write_config_file to fail on, or none.
enum class WriteStep { Create, Write, Sync, Rename };
void fail_config_writes_at(std::optional<WriteStep> step);

struct HostSettings {
    bool lan = false;
    bool fixed_password = false;
    std::string password_change;
    bool direct_off = false;
    bool full_view = false;
    std::vector<std::string> private_apps;
    bool private_apps_set = false;
    std::uint64_t notices_shown_upto = 0;
    bool no_update_check = false;
    bool no_auto_update = false;
    bool welcome_done = false;
    std::vector<std::uint64_t> viewer_screens;

    bool operator==(const HostSettings&) const = default;
};

struct RvConfig {
    std::string server;
    std::string fp;
    std::string web_url;
    std::string register_key;
    bool no_server = false;

    bool operator==(const RvConfig&) const = default;
};

// The file forms. A text that is not a JSON object of the record's keys with their types gives none.
std::string host_settings_to_json(const HostSettings& settings);
std::optional<HostSettings> host_settings_from_json(std::string_view text);
std::string relay_config_to_json(const RvConfig& config);
std::optional<RvConfig> relay_config_from_json(std::string_view text);

// Any unusable settings.json / rendezvous.json reads silently as the default record.
HostSettings load_host_settings();
Expected<void> save_host_settings(const HostSettings& settings);
RvConfig load_relay_config();
Expected<void> save_relay_config(const RvConfig& config);

// The relay this build falls back to; all empty when the build names none.
struct DefaultRelay {
    std::string server;
    std::string fp;
    std::string web_url;
};
DefaultRelay built_in_relay();

// rendezvous.json with the default relay filled in; never saved.
RvConfig effective_relay_config();
RvConfig apply_default_relay(RvConfig config, const DefaultRelay& fallback);

}  // namespace qv::common
