// Installing a checked update: the installer named in the signed manifest is downloaded, refused unless its
// size and SHA-256 match the signed values, written into a private per-user folder of the temporary folder
// and handed to a launcher program by argv (no shell), which runs it silently and starts the app again;
// then the app ends. Only the file that passed the check is started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/net/update.hpp"
#include "common/error.hpp"

namespace qv::app {

struct InstallIdle {
    bool operator==(const InstallIdle&) const = default;
};
struct InstallDownloading {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const InstallDownloading&) const = default;
};
struct InstallVerifying {
    bool operator==(const InstallVerifying&) const = default;
};
struct InstallStarting {
    bool operator==(const InstallStarting&) const = default;
};
struct InstallFailed {
    std::string error;
    bool operator==(const InstallFailed&) const = default;
};
using InstallStep = std::variant<InstallIdle, InstallDownloading, InstallVerifying, InstallStarting, InstallFailed>;

// Written by the install thread after start_update_install; read by the window every frame.
struct InstallProgress {
    std::mutex mutex;
    InstallStep step = InstallIdle{};
};

struct InstallHooks {
    // Starts the launcher with these arguments (argv[0] first) and does not wait for it.
    std::function<common::Expected<void>(const std::vector<std::string>& argv)> launch;
    // Ends the app (exit status 0).
    std::function<void()> exit_app;
    std::function<void()> repaint;
    // Where the private per-user folder goes: the system's temporary folder unless set.
    std::filesystem::path temp_root;
    std::chrono::steady_clock::duration exit_delay = std::chrono::seconds(1);
};

// The real launch (posix_spawn of argv, no shell) and exit.
InstallHooks app_install_hooks(std::function<void()> repaint);

void set_download_progress(InstallProgress& progress, InstallStep step, const std::function<void()>& repaint);

// Whether settings.json allows installing without asking.
bool auto_update_enabled();

// The per-user folder "quorvane-{uid}" inside the root: made 0700 when missing; refused unless it is a real
// folder (no symbolic link) owned by this user and closed to others.
common::Expected<std::filesystem::path> private_update_root(const std::filesystem::path& temp_root);

// Writes the bytes to a new file of that name in the folder: created exclusively, never through a symbolic
// link, synced to disk before it counts as written.
common::Expected<std::filesystem::path> write_installer_file(const std::filesystem::path& folder,
                                                             std::string_view name,
                                                             std::span<const std::uint8_t> bytes);

// Without an installer nothing happens; otherwise the progress becomes downloading and the installation runs
// on a thread of its own.
void start_update_install(const UpdateInfo& info, std::shared_ptr<InstallProgress> progress, UpdateEndpoint endpoint,
                          InstallHooks hooks);

// The installation; on success the exit hook runs after the delay. On failure the progress ends as failed.
void install_update_thread(UpdateEndpoint endpoint, UpdateInstaller installer, std::string version,
                           std::shared_ptr<InstallProgress> progress, InstallHooks hooks);

}  // namespace qv::app
