// Child processes for tests: started with fork/exec, tied to the test's life (they get SIGTERM when the test
// process dies) and stopped by their pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/scoped_env.hpp"

extern char** environ;

namespace qv::testing {

// Looks `name` up on PATH; empty when it is not there.
inline std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return {};
}

struct SpawnOptions {
    std::string stdin_path = "/dev/null";  // file given as standard input
    bool capture_stdout = false;           // standard output to a pipe; else /dev/null
    std::string stderr_path = "/dev/null";
    std::vector<std::pair<int, int>> pass_fds;  // (parent fd, fd number in the child)
    std::vector<std::string> extra_env;         // NAME=value entries added to the test's environment
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        std::swap(pid_, other.pid_);
        std::swap(stdout_fd_, other.stdout_fd_);
        return *this;
    }
    ~ChildProcess() {
        stop();
        if (stdout_fd_ >= 0) close(stdout_fd_);
    }

    static ChildProcess spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {}) {
        std::string program = find_program(argv.at(0));
        if (program.empty()) throw std::runtime_error(argv[0] + " is not installed");
        // Everything the child needs is prepared here: between fork and exec only plain system calls run.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // An added entry replaces an inherited one of the same name: with both in the block the child would
        // read the first, the test's own (a test's HOME would then be the real one).
        auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
        std::vector<std::string> env_store;
        for (char** e = environ; *e; ++e) {
            const std::string_view inherited(*e);
            const bool replaced =
                std::any_of(options.extra_env.begin(), options.extra_env.end(),
                            [&](const std::string& added) { return name_of(added) == name_of(inherited); });
            if (!replaced) env_store.emplace_back(inherited);
        }
        for (const std::string& e : options.extra_env) env_store.push_back(e);
        std::vector<char*> env;
        for (std::string& e : env_store) env.push_back(e.data());
        env.push_back(nullptr);

        int out[2] = {-1, -1};
        if (options.capture_stdout && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            for (auto [from, to] : options.pass_fds) dup2(from, to);
            int in = open(options.stdin_path.c_str(), O_RDONLY);
            if (in >= 0) dup2(in, 0);
            if (options.capture_stdout) {
                dup2(out[1], 1);
            } else {
                int null_out = open("/dev/null", O_WRONLY);
                if (null_out >= 0) dup2(null_out, 1);
            }
            int err = open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err >= 0) dup2(err, 2);
            execve(program.c_str(), args.data(), env.data());
            _exit(127);
        }
        ChildProcess child;
        child.pid_ = pid;
        if (options.capture_stdout) {
            close(out[1]);
            child.stdout_fd_ = out[0];
        }
        return child;
    }

    pid_t pid() const { return pid_; }
    int stdout_fd() const { return stdout_fd_; }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }

    // Reads standard output until the child closes it.
    std::string read_stdout() {
        std::string text;
        char buffer[65536];
        while (stdout_fd_ >= 0) {
            ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    // Waits for the child to end; its exit status, or 128 + signal.
    int wait() {
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exit_status_;
    }

    void stop(int signal_number = SIGTERM) {
        if (pid_ <= 0) return;
        kill(pid_, signal_number);
        wait();
    }

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int exit_status_ = -1;
};

struct RunResult {
    int status = -1;
    std::string out;
};

// Runs a program to its end and returns its exit status and standard output.
inline RunResult run_program(const std::vector<std::string>& argv, const std::string& stdin_path = "/dev/null") {
    SpawnOptions options;
    options.stdin_path = stdin_path;
    options.capture_stdout = true;
    ChildProcess child = ChildProcess::spawn(argv, options);
    RunResult result;
    result.out = child.read_stdout();
    result.status = child.wait();
    return result;
}

// Polls `done` until it holds or `limit` passes; whether it held.
template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A folder under /tmp removed with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace qv::testing
