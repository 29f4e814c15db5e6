/*
 * Starts the installer, blocks until that process has ended, and only then starts the app, so the
 * two do not run at the same time.
 */
#include "app/net/update_launcher.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qv::app {

namespace {

common::Expected<pid_t> spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    pid_t pid = 0;
    // The error number comes back as the return value, not in errno, hence strerror(rc).
    const int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) return common::Error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

common::Expected<void> run_update_launcher(const std::vector<std::string>& args) {
    if (args.size() != 3) return common::Error("usage: installer switch program");
    const std::string& installer = args[0];
    const std::string& program = args[2];
    if (installer.empty() || installer.front() != '/' || program.empty() || program.front() != '/') {
        return common::Error("the installer and the program need absolute paths");
    }
    auto running = spawn({installer, args[1]});
    if (!running) return running.error();
    int status = 0;
    // A signal can interrupt the wait; without the retry the app would start while the installer
    // still runs.
    while (::waitpid(*running, &status, 0) < 0 && errno == EINTR) {
    }
    auto started = spawn({program});
    if (!started) return started.error();
    return {};
}

}  // namespace qv::app
