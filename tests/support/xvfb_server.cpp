/*
 * Runs an Xvfb process for tests and divides its screen into monitors. Starting it forks a child
 * whose output goes to an unlinked temporary log, then waits for the child to write its display
 * number to a pipe. That number becomes the display string that later xrandr commands and X
 * clients use. The server object owns the process id from then on, and stopping it both ends and
 * reaps the child. A lazily started instance serves the whole test program.
 */
#include "tests/support/xvfb_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace qv::testing {
namespace {

using common::Error;

// Searches PATH by hand because execv does not. An empty PATH entry means the current directory,
// and an empty result means no executable was found.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Reads with pread from offset 0, since the child's stdout and stderr share this descriptor's file
// offset and leave it after the text they wrote.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

// Polls every 5 ms and reaps the child when it has exited. A waitpid error other than EINTR, such
// as no such child, also counts as exited; false means the limit passed.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

XvfbServer::XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}

common::Expected<std::unique_ptr<XvfbServer>> XvfbServer::start(std::vector<std::string> extra_args,
                                                                const std::string& screen) {
    const std::string program = find_program("Xvfb");
    if (program.empty()) return Error("Xvfb is not installed (package xvfb)");

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
    char log_path[] = "/tmp/qv-xvfb-log-XXXXXX";
    const int log_fd = mkostemp(log_path, O_CLOEXEC);
    if (log_fd < 0) {
        close(ready[0]);
        close(ready[1]);
        return Error(std::string("cannot create the Xvfb log: ") + std::strerror(errno));
    }
    // Only read when the server fails to start; unlinked at once so that nothing is left behind.
    unlink(log_path);

    std::vector<std::string> args = {
        program, "-displayfd", std::to_string(ready[1]), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // These pointers borrow from args, which must not change before exec. The array is built
    // before the fork because allocating memory in the child is not async-signal-safe.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(ready[0]);
        close(ready[1]);
        close(log_fd);
        return Error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come, so the changed
        // parent id is checked here.
        if (getppid() != parent) _exit(1);
        // The write end must survive exec under the number already passed to -displayfd; the other
        // pipe and log descriptors still close.
        fcntl(ready[1], F_SETFD, 0);
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, 0);
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // With the parent's copy closed, a child that exits early gives end of file on the pipe
    // instead of a wait for the full 30 seconds.
    close(ready[1]);

    std::string number;
    bool complete = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!complete) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{ready[0], POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buffer[32];
        const ssize_t n = read(ready[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The number may arrive in pieces; the newline marks it complete, so "3\n" gives display
        // ":3".
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n')
                complete = true;
            else
                number.push_back(buffer[i]);
        }
    }
    close(ready[0]);

    // Wrapped before the check so that the failure path can use stop() too. Stopping first also
    // lets the log be read after the child has finished writing.
    auto server = std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + number));
    if (!complete || number.empty()) {
        server->stop();
        std::string log = read_all(log_fd);
        close(log_fd);
        while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
        return Error("Xvfb did not start", Error(log.empty() ? "it printed nothing" : log));
    }
    close(log_fd);
    return server;
}

// Asks with SIGTERM, then forces with SIGKILL after 5 seconds. Zeroing pid_ makes later calls do
// nothing and keeps kill from getting a reaped id.
void XvfbServer::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!wait_for_exit(pid_, std::chrono::seconds(5))) {
            kill(pid_, SIGKILL);
            wait_for_exit(pid_, std::chrono::seconds(5));
        }
        pid_ = 0;
    }
}

common::Expected<void> XvfbServer::set_monitors(const std::vector<std::pair<int, int>>& sizes) {
    int left = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // For {{1280, 1080}, {640, 1080}} the geometries are "1280/338x1080/285+0+0" and
        // "640/169x1080/285+1280+0", with millimetres rounded down.
        const auto [w, h] = sizes[i];
        // Physical sizes at 96 dots an inch; "screen" is the one output Xvfb has.
        const std::string geometry = std::to_string(w) + "/" + std::to_string(w * 254 / 960) + "x" + std::to_string(h) +
                                     "/" + std::to_string(h * 254 / 960) + "+" + std::to_string(left) + "+0";
        const std::string name(1, static_cast<char>('A' + i));
        const std::string command = "xrandr --display " + display_ + " --setmonitor " + name + " " + geometry + " " +
                                    (i == 0 ? "screen" : "none") + " 2>&1";
        FILE* out = popen(command.c_str(), "r");
        if (out == nullptr) return Error(std::string("cannot run xrandr: ") + std::strerror(errno));
        std::string said;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, out) != nullptr) said += buffer;
        const int status = pclose(out);
        if (status != 0) return Error("xrandr --setmonitor " + name + " " + geometry + " failed", Error(said));
        left += w;
    }
    return {};
}

// A failed start leaves server null, so the next call tries again. The check has no lock.
common::Expected<std::string> shared_xvfb_display() {
    static std::unique_ptr<XvfbServer> server;
    if (!server) {
        auto started = XvfbServer::start();
        if (!started) return std::move(started).error();
        server = std::move(*started);
        setenv("DISPLAY", server->display().c_str(), 1);
    }
    return server->display();
}

}  // namespace qv::testing
