/*
 * Starts child processes with posix_spawnp and either collects their output or lets them run on.
 * Both ways go through spawn, which prepares the arguments, descriptors and signal state. A
 * collected run drains both pipes to their end before it waits for the exit status; in the other
 * order a child that fills a pipe would block and not exit. A program that is merely started gets
 * a detached thread that does the waiting.
 */
#include "platform/programs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <thread>

#include "common/text.hpp"

extern char** environ;

namespace qv::platform {

namespace {

using common::Error;
using common::Expected;

// What a started program's standard output and standard error become.
enum class Output { Inherit, Discard, Pipe };

// Releases nothing by itself: the receiver must close the read ends (drain does) and reap the pid
// (wait_for does).
struct Spawned {
    pid_t pid = -1;
    int out = -1;  // read ends with Output::Pipe
    int err = -1;
};

// Resetting to -1 makes a second close harmless and tells drain that this pipe is finished.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

Error cannot_start(const std::string& program, int code) {
    return Error("cannot start " + program, Error(std::strerror(code)));
}

Expected<Spawned> spawn(const std::vector<std::string>& argv, Output output) {
    if (argv.empty() || argv[0].empty()) return Error("no program to start");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The cast only fits the char* signature; the strings are not modified, and argv outlives the
    // call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::array<int, 2> out_pipe{-1, -1};
    std::array<int, 2> err_pipe{-1, -1};
    if (output == Output::Pipe) {
        // With close-on-exec, a child that another thread starts meanwhile does not keep a write
        // end open, which would hold back the end of file in drain. The dup2 copies below do not
        // carry the flag, so the intended child keeps its output.
        if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return cannot_start(argv[0], errno);
        if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
            // Saved because the closes below may change errno.
            const int code = errno;
            close_fd(out_pipe[0]);
            close_fd(out_pipe[1]);
            return cannot_start(argv[0], code);
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output == Output::Pipe) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    } else if (output == Output::Discard) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Sockets are opened without close-on-exec here (Asio's among them): a program started from the app
    // would otherwise hold the host's listening port for as long as it runs.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // Ignored signals stay ignored across exec (the session bar ignores SIGPIPE), and threads may block some.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    Spawned spawned;
    const int rc = ::posix_spawnp(&spawned.pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or drain would wait for an end of file that cannot
    // come.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    // posix_spawnp returns its error number, so errno is not consulted.
    if (rc != 0) {
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        return cannot_start(argv[0], rc);
    }
    spawned.out = out_pipe[0];
    spawned.err = err_pipe[0];
    return spawned;
}

// Reaps the child and maps its end to one number: the exit code, or 128 plus the signal, so
// SIGKILL (9) gives 137. It is -1 when waitpid fails for a reason other than an interruption.
int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Reads both pipes to their end at once, so that a program filling one of them never waits on the other.
void drain(Spawned& spawned, std::string& out, std::string& err) {
    std::array<char, 4096> buffer;
    while (spawned.out >= 0 || spawned.err >= 0) {
        // poll ignores negative descriptors, so a pipe already closed can keep its place in the
        // array.
        std::array<pollfd, 2> fds{pollfd{spawned.out, POLLIN, 0}, pollfd{spawned.err, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Tested for non-zero rather than POLLIN, since a closed write end may report POLLHUP
            // alone; the read then returns 0 and the pipe is closed.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            int& fd = i == 0 ? spawned.out : spawned.err;
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n > 0) {
                (i == 0 ? out : err).append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of file and real errors finish this pipe; an interrupted read leaves it open
                // for the next round.
                close_fd(fd);
            }
        }
    }
    close_fd(spawned.out);
    close_fd(spawned.err);
}

// Works on the complete output, so a UTF-8 character split between two reads is joined again
// before decoding.
std::string readable(const std::string& bytes) {
    const std::string text =
        common::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return common::trim_unicode(text);
}

class SystemPrograms final : public ProgramRunner {
public:
    Expected<ProgramRun> run(const std::vector<std::string>& argv) override {
        auto spawned = spawn(argv, Output::Pipe);
        if (!spawned) return std::move(spawned).error();
        std::string out;
        std::string err;
        drain(*spawned, out, err);
        ProgramRun result;
        result.exit_status = wait_for(spawned->pid);
        result.out = readable(out);
        result.err = readable(err);
        return result;
    }
    Expected<void> start(const std::vector<std::string>& argv, bool quiet) override {
        return start_program(argv, quiet);
    }
};

}  // namespace

ProgramRunner& system_programs() {
    // Has no state of its own, so one instance can serve all callers.
    static SystemPrograms runner;
    return runner;
}

Expected<ProgramRun> run_program(const std::vector<std::string>& argv) { return system_programs().run(argv); }

Expected<void> succeeded(const Expected<ProgramRun>& run, const std::string& program) {
    if (!run) return run.error();
    if (run->exit_status == 0) return {};
    if (!run->err.empty()) return Error(run->err);
    return Error(program + " ended with status " + std::to_string(run->exit_status));
}

Expected<void> start_program(const std::vector<std::string>& argv, bool quiet) {
    auto spawned = spawn(argv, quiet ? Output::Discard : Output::Inherit);
    if (!spawned) return std::move(spawned).error();
    // The waiting thread keeps the ended program from lingering as a zombie, whenever it ends.
    std::thread([pid = spawned->pid] { wait_for(pid); }).detach();
    return {};
}

}  // namespace qv::platform
