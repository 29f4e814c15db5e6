// The update check: a small manifest and its Ed25519 signature fetched over HTTPS from the update server,
// the version compared with the running one, and the result published in `UpdateState` for the window. An
// unsigned or badly signed manifest can announce a version but never makes it installable. Where the
// server is, which roots it chains to, which key signs the releases and where the running program sits all
// come in one `UpdateEndpoint`; the app's is built in (empty in the source tree: then nothing is checked).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/strict_json.hpp"
#include "common/wire.hpp"

namespace qv::app {

inline constexpr std::string_view kRunningVersion = "0.15.1";
inline constexpr std::string_view kUpdatePathPrefix = "/downloads/quorvane/";
inline constexpr std::string_view kInstallerFileName = "Quorvane-Setup.exe";
inline constexpr std::uint64_t kMaxInstallerBytes = 536'870'911;
inline constexpr std::size_t kMaxManifestBytes = 65'536;
inline constexpr std::size_t kMaxSignatureBytes = 4'096;
inline constexpr std::size_t kMaxManifestDepth = 128;
// The answer's header, blank line included; only the body has a caller-given limit.
inline constexpr std::size_t kMaxHttpHeaderBytes = 16 * 1024;

struct UpdateEndpoint {
    std::string host;
    std::uint16_t port = 443;
    // PEM roots trusted in place of the system's (tests); empty: the system's roots.
    std::string ca_bundle_pem;
    // The release key: 32 bytes as 44 characters of standard Base64.
    std::string public_key_base64;
    // The running program's path; empty where it is not known (then nothing is installable).
    std::string program_path;
    // What starts the installer (used by the installation).
    std::string launcher;
    // How long one read may take before the download counts as stalled.
    std::chrono::steady_clock::duration stall_limit = std::chrono::seconds(30);

    bool configured() const { return !host.empty() && !public_key_base64.empty(); }
};

// The app's own endpoint, from the build's settings; on Linux the program path stays empty, so updates are
// announced but never installed.
UpdateEndpoint app_update_endpoint();

struct UpdateInstaller {
    std::string file;
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;

    bool operator==(const UpdateInstaller&) const = default;
};

struct UpdateInfo {
    std::string version;
    std::optional<UpdateInstaller> installer;
    bool security = false;

    bool operator==(const UpdateInfo&) const = default;
};

// Written by the check alone; read by the window under the lock.
struct UpdateState {
    std::mutex mutex;
    std::optional<UpdateInfo> available;
};

struct VersionNumber {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    auto operator<=>(const VersionNumber&) const = default;
};

std::optional<VersionNumber> parse_version(std::string_view text);

// The version text later names a folder: only [0-9A-Za-z.+_-], 1 to 64 characters, not "." or "..".
bool is_safe_version_text(std::string_view text);

// Whether the path is the per-user install place (…/programs/quorvane/quorvane.exe, any case, either
// slash). A pure function of the path.
bool installed_per_user(std::string_view program_path);

// Whether settings.json allows the check; read afresh before every check.
bool update_check_enabled();

// The installer record of a manifest: the first "files" entry named "Quorvane-Setup.exe" decides; its digest
// is lower-cased and must be 64 hexadecimal digits, its size 1 to kMaxInstallerBytes.
std::optional<UpdateInstaller> copy_update_bytes(const common::Json& manifest);

// Whether the signature body (standard Base64 text, white space around it ignored) is the release key's
// Ed25519 signature of exactly these manifest bytes.
bool manifest_signed(std::string_view public_key_base64, std::span<const std::uint8_t> manifest,
                     std::span<const std::uint8_t> signature_body);

// Called after every piece of the body: bytes so far and the expected total.
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// One GET over TLS (HTTP/1.0, one request per connection). The body only when the status is 200, it fits
// the limit and the header ended; a close without close_notify ends the body.
boost::asio::awaitable<common::Expected<common::Bytes>> https_get(const UpdateEndpoint& endpoint, std::string path,
                                                                  std::size_t limit, DownloadProgress progress,
                                                                  std::uint64_t expected_total);

// One check: an update, none (no newer version), or an error.
boost::asio::awaitable<common::Expected<std::optional<UpdateInfo>>> fetch_update_manifest(
    const UpdateEndpoint& endpoint);

struct UpdateTimes {
    std::chrono::steady_clock::duration first_check = std::chrono::seconds(20);
    std::chrono::steady_clock::duration interval = std::chrono::hours(12);
};

// Checks after `first_check` and then every `interval` while `enabled` says yes, storing each result and
// asking the window to repaint. Returns at once when the endpoint is not configured; otherwise never.
boost::asio::awaitable<void> update_check_loop(std::shared_ptr<UpdateState> state, UpdateEndpoint endpoint,
                                               UpdateTimes times, std::function<void()> repaint,
                                               std::function<bool()> enabled);

// The body of the app's update thread: the loop on a single-thread runtime of its own.
void update_check_thread(std::shared_ptr<UpdateState> state, UpdateEndpoint endpoint, std::function<void()> repaint);

}  // namespace qv::app
