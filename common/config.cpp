/*
 * Keeps two JSON records, the host settings and the relay configuration, in a folder under the
 * user's home. Loading and saving both go through config_dir, which makes the folder and refuses
 * one that others could control; a refused folder means defaults on load and an error on save.
 * Saving writes a temporary file beside the target and renames it into place, so a reader sees the
 * old or the new content, not a mixture. The relay record is finally combined with the defaults
 * compiled into the build.
 */
#include "common/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <spdlog/logger.h>

#include "common/env.hpp"
#include "common/json_fields.hpp"
#include "common/strict_json.hpp"
#include "common/hex.hpp"
#include "common/text.hpp"
#include "common/logging.hpp"

#ifndef QV_DEFAULT_RELAY
#define QV_DEFAULT_RELAY ""
#endif
#ifndef QV_DEFAULT_RELAY_FP
#define QV_DEFAULT_RELAY_FP ""
#endif
#ifndef QV_DEFAULT_RELAY_WEB
#define QV_DEFAULT_RELAY_WEB ""
#endif

namespace qv::common {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& config_log() {
    static const auto log = component_logger("quorvane_common::config");
    return log;
}

constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kRelayFile = "rendezvous.json";
constexpr auto kStaleTempAge = std::chrono::minutes(1);

// The WriteStep at which writes are made to fail, as an integer; -1 means no fault is injected.
std::atomic<int> injected_write_fault{-1};
std::atomic<bool> unsafe_folder_reported{false};

// Takes the first that is set of HOME, USERPROFILE and the system's temporary folder, with /tmp as
// the last resort, so there is a path in every case.
fs::path base_folder() {
    if (auto home = env_text("HOME")) return fs::path(*home);
    if (auto profile = env_text("USERPROFILE")) return fs::path(*profile);
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return fs::path(utf8_lossy(as_bytes(tmp.native())));
}

// Every missing folder on the way is made owner-only; existing ones are left as they are.
void make_folders(const fs::path& dir) {
    // Grows the path one part at a time, since mkdir makes a single level. Results are ignored: an
    // existing folder fails harmlessly here, and a real failure shows up when the folder is used.
    fs::path partial;
    for (const fs::path& part : dir) {
        partial /= part;
        ::mkdir(partial.c_str(), 0700);
    }
}

std::optional<std::string> unsafe_reason(const fs::path& dir) {
    struct stat st {};
    // A folder that could not be made is not a planted one; its reads and writes fail by themselves.
    if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
    // lstat does not follow a link in the last part of the path, so the link itself is seen here
    // and not the folder it points to.
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (st.st_uid != ::geteuid()) return "it belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "it is writable by group or others";
    return std::nullopt;
}

bool fault_at(WriteStep step) { return injected_write_fault.load() == static_cast<int>(step); }

Error io_error(const fs::path& path, const char* step, int err) {
    return Error("cannot write " + path.string(),
                 Error(std::string(step) + ": " + std::system_category().message(err)));
}

// Returns false with errno still set by the failed write, which the caller reads for its error
// text.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than asked: if 60 of 100 go out, the next round offers the
        // remaining 40.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Flushes the folder's entries, not the contents of its files. Best effort: by now the new file is
// in place, so a failure here is not reported.
void sync_folder(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// ".<name>.XXXXXX": what mkostemp below makes of a file's name.
bool is_writer_temp_name(std::string_view name) {
    constexpr std::size_t kSuffix = 6;
    // The shortest match has 9 characters: a dot, one character of the name, a dot and the
    // six-character suffix. ".settings.json.a1B2c3" matches; a name starting with two dots does
    // not.
    if (name.size() < 2 + 1 + kSuffix || name[0] != '.' || name[1] == '.') return false;
    if (name[name.size() - kSuffix - 1] != '.') return false;
    for (char c : name.substr(name.size() - kSuffix)) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return false;
    }
    return true;
}

// A write cut short by a crash leaves its temporary file, which may hold device keys or the password.
// One untouched for a minute belongs to no write in progress.
void remove_stale_temps(const fs::path& dir) {
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_writer_temp_name(name)) continue;
        std::error_code file_ec;
        if (!it->is_regular_file(file_ec) || it->is_symlink(file_ec)) continue;
        const auto written = it->last_write_time(file_ec);
        // A file whose time cannot be read is kept, and so is one dated in the future, because its
        // age comes out negative and thus below the limit.
        if (file_ec || now - written < kStaleTempAge) continue;
        ::unlink(it->path().c_str());
    }
}

// The files' keys in their written order. Unknown keys are skipped; a known key of the wrong type
// spoils the whole record.
constexpr JsonField<HostSettings> kSettingsFields[] = {
    {"lan", &HostSettings::lan},
    {"fixed_password", &HostSettings::fixed_password},
    {"password_change", &HostSettings::password_change},
    {"direct_off", &HostSettings::direct_off},
    {"full_view", &HostSettings::full_view},
    {"private_apps", &HostSettings::private_apps},
    {"private_apps_set", &HostSettings::private_apps_set},
    {"notices_shown_upto", &HostSettings::notices_shown_upto},
    {"no_update_check", &HostSettings::no_update_check},
    {"no_auto_update", &HostSettings::no_auto_update},
    {"welcome_done", &HostSettings::welcome_done},
    {"viewer_screens", &HostSettings::viewer_screens},
};

constexpr JsonField<RvConfig> kRelayFields[] = {
    {"server", &RvConfig::server, FieldNeed::Required},
    {"fp", &RvConfig::fp, FieldNeed::Required},
    {"web_url", &RvConfig::web_url},
    {"register_key", &RvConfig::register_key},
    {"no_server", &RvConfig::no_server},
};

// Valid JSON that is not an object, such as an array or a number, is refused like a syntax error.
std::optional<Json> parse_object(std::string_view text) {
    auto json = parse_strict_json(text);
    if (!json || !json->is_object()) return std::nullopt;
    return std::move(*json);
}

std::optional<std::string> read_config_text(const char* name) {
    auto dir = config_dir();
    if (!dir) return std::nullopt;
    auto bytes = read_file_bytes(*dir / name);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

Expected<void> write_config_text(const char* name, const std::string& text) {
    auto dir = config_dir();
    if (!dir) return std::move(dir).error();
    return write_config_file(*dir / name, text);
}

}  // namespace

// Runs on each load and save, so the folder is made again if it was deleted and its owner and mode
// are checked anew each time.
Expected<fs::path> config_dir() {
    fs::path dir = base_folder() / ".config/quorvane";
    make_folders(dir);
    if (auto reason = unsafe_reason(dir)) {
        Error refused("configuration folder " + dir.string() + " is not safe to use", Error(*reason));
        // exchange returns the old value, so only the first refusal in the process is logged, even
        // with several threads; the error itself is returned each time.
        if (!unsafe_folder_reported.exchange(true))
            config_log()->warn("{}; settings are read as defaults and nothing is saved", refused.full_text());
        return refused;
    }
    return dir;
}

void fail_config_writes_at(std::optional<WriteStep> step) {
    injected_write_fault.store(step ? static_cast<int>(*step) : -1);
}

// The order matters: the data is written and synced before the rename, so that the target's name
// does not come to stand for content that a crash could still lose. Up to the rename, a failure
// leaves the old file untouched.
Expected<void> write_config_file(const fs::path& path, std::string_view bytes) {
    const fs::path dir = path.parent_path();
    remove_stale_temps(dir);
    std::string temp_name = ".";
    temp_name += path.filename().string();
    temp_name += ".XXXXXX";
    std::string temp = (dir / temp_name).string();

    // mkostemp creates the file owner-only with a name no one else holds.
    int fd = fault_at(WriteStep::Create) ? (errno = EACCES, -1) : ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return io_error(path, "create", errno);

    // err is passed by value, so errno is read before close and unlink can change it. The
    // temporary file is removed on each failure after its creation.
    auto fail = [&](const char* step, int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return io_error(path, step, err);
    };
    if (fault_at(WriteStep::Write) || !write_all(fd, bytes))
        return fail("write", fault_at(WriteStep::Write) ? EIO : errno);
    if (fault_at(WriteStep::Sync) || ::fsync(fd) != 0) return fail("sync", fault_at(WriteStep::Sync) ? EIO : errno);
    int closed = ::close(fd);
    // The descriptor is given up even if close reported an error; -1 keeps fail from closing the
    // number again, which another thread may have reused by then.
    fd = -1;
    if (closed != 0) return fail("write", errno);
    if (fault_at(WriteStep::Rename) || ::rename(temp.c_str(), path.c_str()) != 0)
        return fail("rename", fault_at(WriteStep::Rename) ? EIO : errno);
    // The rename itself must reach the disk too, or a crash could bring back the old file.
    sync_folder(dir);
    return {};
}

std::string host_settings_to_json(const HostSettings& s) { return dump_pretty(record_to_json(s, kSettingsFields)); }

// Gives nullopt for text that does not parse or does not fit the record, leaving the choice of a
// fallback to the caller.
std::optional<HostSettings> host_settings_from_json(std::string_view text) {
    auto json = parse_object(text);
    if (!json) return std::nullopt;
    auto s = record_from_json<HostSettings>(*json, kSettingsFields);
    if (!s) return std::nullopt;
    return std::move(*s);
}

std::string relay_config_to_json(const RvConfig& c) { return dump_pretty(record_to_json(c, kRelayFields)); }

std::optional<RvConfig> relay_config_from_json(std::string_view text) {
    auto json = parse_object(text);
    if (!json) return std::nullopt;
    auto c = record_from_json<RvConfig>(*json, kRelayFields);
    if (!c) return std::nullopt;
    return std::move(*c);
}

// Does not report failure: a refused folder, an unreadable file and a spoiled record all give the
// default settings.
HostSettings load_host_settings() {
    auto text = read_config_text(kSettingsFile);
    if (!text) return {};
    return host_settings_from_json(*text).value_or(HostSettings{});
}

Expected<void> save_host_settings(const HostSettings& settings) {
    return write_config_text(kSettingsFile, host_settings_to_json(settings));
}

RvConfig load_relay_config() {
    auto text = read_config_text(kRelayFile);
    if (!text) return {};
    return relay_config_from_json(*text).value_or(RvConfig{});
}

Expected<void> save_relay_config(const RvConfig& config) {
    return write_config_text(kRelayFile, relay_config_to_json(config));
}

DefaultRelay built_in_relay() { return {QV_DEFAULT_RELAY, QV_DEFAULT_RELAY_FP, QV_DEFAULT_RELAY_WEB}; }

// Decides in order: no_server wins over a configured server, a configured server wins over the
// fallback, and an empty fallback turns into no_server. A caller therefore gets either a server or
// no_server set.
RvConfig apply_default_relay(RvConfig config, const DefaultRelay& fallback) {
    if (config.no_server) {
        config.server.clear();
        return config;
    }
    // A server made up only of white space counts as not configured.
    if (!trim_unicode(config.server).empty()) return config;
    if (fallback.server.empty()) {
        // A build without a default relay reaches no relay unless one is configured.
        config.server.clear();
        config.no_server = true;
        return config;
    }
    config.server = fallback.server;
    // The fingerprint field is replaced together with the server, even if the configuration had
    // one, so the pair comes from the same source. web_url is different: a configured one is kept.
    config.fp = fallback.fp;
    if (trim_unicode(config.web_url).empty()) config.web_url = fallback.web_url;
    return config;
}

// The result is computed afresh from the file on each call and is not written back, so the
// defaults do not end up in the saved record.
RvConfig effective_relay_config() { return apply_default_relay(load_relay_config(), built_in_relay()); }

}  // namespace qv::common
