/*
 * Downloads the installer, checks it against the manifest's size and digest, writes it to a
 * private folder, starts it through the launcher and exits the app. start_update_install hands the
 * work to a detached thread running install_update_thread, which calls install_steps and turns an
 * error into the InstallFailed step. InstallProgress is shared with the window and changed under
 * its mutex. The order matters: nothing reaches the disk before the digest matches, and the app
 * exits only after the launch succeeded.
 */
#include "app/net/update_install.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/config.hpp"
#include "common/crypto.hpp"
#include "common/hex.hpp"
#include "common/logging.hpp"

extern char** environ;

namespace qv::app {

namespace fs = std::filesystem;
using common::Error;
using common::Expected;

namespace {

// Reads errno, so it must run before another system call can change it; write_installer_file
// therefore builds its error before closing the descriptor.
Error system_error(const std::string& what) { return Error(what, Error(std::strerror(errno))); }

}  // namespace

InstallHooks app_install_hooks(std::function<void()> repaint) {
    InstallHooks hooks;
    hooks.launch = [](const std::vector<std::string>& argv) -> Expected<void> {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // posix_spawn needs a null-terminated array. The pointers borrow from argv, which outlives
        // the call.
        args.push_back(nullptr);
        pid_t pid = 0;
        // No PATH search is done, so the first argument must be a path to the program. The error
        // comes back as the return value, not in errno. Success says nothing about how the
        // installer ends, as the child is not waited for.
        const int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
        if (rc != 0) return Error("could not start the installer", Error(std::strerror(rc)));
        return {};
    };
    // Ends the process from the worker thread without running destructors or exit handlers.
    hooks.exit_app = [] { std::_Exit(0); };
    hooks.repaint = std::move(repaint);
    return hooks;
}

void set_download_progress(InstallProgress& progress, InstallStep step, const std::function<void()>& repaint) {
    {
        std::lock_guard lock(progress.mutex);
        progress.step = std::move(step);
    }
    // Outside the lock, so that a repaint reading the progress does not block on this mutex.
    if (repaint) repaint();
}

bool auto_update_enabled() { return !common::load_host_settings().no_auto_update; }

Expected<fs::path> private_update_root(const fs::path& temp_root) {
    const fs::path root = temp_root / ("quorvane-" + std::to_string(::getuid()));
    // An existing folder is accepted here because the checks below decide whether it may be used.
    // For user 1000 the name is "quorvane-1000".
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return system_error("could not make " + root.string());
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link fails the directory test instead of
    // being followed to its target.
    if (::lstat(root.c_str(), &st) != 0) return system_error("could not read " + root.string());
    // The mask 077 covers group and other permissions: 0700 leaves 0 and passes, 0755 leaves 055
    // and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        return Error("the temporary folder " + root.string() + " is not private to this user");
    }
    return root;
}

Expected<fs::path> write_installer_file(const fs::path& folder, std::string_view name,
                                        std::span<const std::uint8_t> bytes) {
    const fs::path path = folder / std::string(name);
    // O_EXCL makes an existing file an error instead of reusing it, 0700 lets the owner run the
    // file, and O_CLOEXEC keeps the descriptor out of the launched process.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return system_error("could not create " + path.string());
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Error error = system_error("could not write " + path.string());
            ::close(fd);
            return error;
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        Error error = system_error("could not write " + path.string());
        ::close(fd);
        return error;
    }
    // close can report a late write error, so its result counts too.
    if (::close(fd) != 0) return system_error("could not write " + path.string());
    return path;
}

namespace {

Expected<void> install_steps(const UpdateEndpoint& endpoint, const UpdateInstaller& installer,
                             const std::string& version, InstallProgress& progress, const InstallHooks& hooks) {
    if (!is_safe_version_text(version)) return Error("invalid version text");
    boost::asio::io_context io(1);
    const std::uint64_t total = installer.size;
    DownloadProgress sink = [&](std::uint64_t done, std::uint64_t expected) {
        set_download_progress(progress, InstallDownloading{done, expected}, hooks.repaint);
    };
    // The expected size is also the download limit, so one byte too many ends the transfer.
    // io.run() returns once the coroutine is done, so the future is ready and the references held
    // by the sink are still valid.
    auto future = boost::asio::co_spawn(
        io, https_get(endpoint, std::string(kUpdatePathPrefix) + installer.file, total, std::move(sink), total),
        boost::asio::use_future);
    io.run();
    auto body = future.get();
    if (!body) return std::move(body).error();

    set_download_progress(progress, InstallVerifying{}, hooks.repaint);
    if (body->size() != installer.size || common::to_hex(common::sha256(*body)) != installer.sha256) {
        return Error("the download does not match the signed checksum");
    }

    const fs::path temp_root = hooks.temp_root.empty() ? fs::temp_directory_path() : hooks.temp_root;
    auto root = private_update_root(temp_root);
    if (!root) return std::move(root).error();
    const fs::path folder = *root / ("quorvane-update-" + version);
    std::error_code ignored;
    // Removes what an earlier attempt left. The error can be ignored because mkdir fails if the
    // folder is still there.
    fs::remove_all(folder, ignored);
    if (::mkdir(folder.c_str(), 0700) != 0) return system_error("could not make " + folder.string());
    auto file = write_installer_file(folder, installer.file, *body);
    if (!file) return std::move(file).error();

    set_download_progress(progress, InstallStarting{}, hooks.repaint);
    if (!installed_per_user(endpoint.program_path)) return Error("unknown install place");
    if (endpoint.launcher.empty()) return Error("no installer launcher");
    auto launched = hooks.launch({endpoint.launcher, file->string(), "/S", endpoint.program_path});
    if (!launched) return std::move(launched).error();
    std::this_thread::sleep_for(hooks.exit_delay);
    hooks.exit_app();
    // Reached only when the exit_app hook returns, which the one from app_install_hooks does not.
    return {};
}

}  // namespace

void install_update_thread(UpdateEndpoint endpoint, UpdateInstaller installer, std::string version,
                           std::shared_ptr<InstallProgress> progress, InstallHooks hooks) {
    auto done = install_steps(endpoint, installer, version, *progress, hooks);
    // Success sets no further step, so InstallStarting stays the last one shown.
    if (!done) {
        const std::string text = done.error().full_text();
        common::component_logger("quorvane::update")->warn("update failed: {}", text);
        set_download_progress(*progress, InstallFailed{text}, hooks.repaint);
    }
}

void start_update_install(const UpdateInfo& info, std::shared_ptr<InstallProgress> progress, UpdateEndpoint endpoint,
                          InstallHooks hooks) {
    if (!info.installer) return;
    // Set before the thread starts, so the window shows a download at 0 bytes right away.
    set_download_progress(*progress, InstallDownloading{0, info.installer->size}, hooks.repaint);
    // The thread gets its own copies of the installer record and version, since it may outlive the
    // caller's info.
    std::thread(install_update_thread, std::move(endpoint), *info.installer, info.version, std::move(progress),
                std::move(hooks))
        .detach();
}

}  // namespace qv::app
