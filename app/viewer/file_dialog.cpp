/*
 * Starts desktop programs as child processes without making the window wait for them. FileDialog
 * ties one zenity process to a pipe: the constructor spawns it, poll() collects its output and
 * exit, and finish() turns both into a path or a cancel. The file manager's processes have no
 * object of their own, so their ids are kept in a shared list under a mutex and reaped when the
 * next folder is opened.
 */
#include "app/viewer/file_dialog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

extern char** environ;

namespace qv::app {

namespace {

std::mutex openers_mutex;
std::vector<pid_t> openers;

// A result of 0 means still running and keeps the entry; an ended child or an error drops it.
// Waiting for single ids, not for any child, leaves a dialog's exit status to its own poll().
void reap_openers() {
    std::lock_guard lock(openers_mutex);
    std::erase_if(openers, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

}  // namespace

FileDialog::FileDialog() {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of started programs; the copy that dup2 makes on
    // standard output does not carry the flag, so zenity can write to it.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        state_ = State::Failed;
        error_ = "Cannot open a file dialog: no pipe";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    char arg0[] = "zenity";
    char arg1[] = "--file-selection";
    char* argv[] = {arg0, arg1, nullptr};
    const int rc = ::posix_spawnp(&pid_, "zenity", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        // posix_spawnp returns the error number itself, and pid_ may be unspecified after a
        // failure; -1 keeps the destructor from signalling anything.
        pid_ = -1;
        state_ = State::Failed;
        error_ = rc == ENOENT ? std::string(kZenityMissing) : "Cannot open a file dialog: zenity did not start";
        return;
    }
    out_fd_ = fds[0];
    ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
}

FileDialog::~FileDialog() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

FileDialog::State FileDialog::poll() {
    if (state_ != State::Running) return state_;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n > 0) {
            // Reading goes on past the limit and drops the rest, so the child is not blocked on a
            // full pipe.
            if (output_.size() < 65536) output_.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        // The child is reaped and its number may be used again, so the destructor must not signal
        // it.
        pid_ = -1;
        // Whatever it printed just before it ended.
        for (;;) {
            const ssize_t n = ::read(out_fd_, buf, sizeof buf);
            if (n > 0 && output_.size() < 65536) {
                output_.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        finish(status);
    } else if (done < 0 && errno != EINTR) {
        // The child can no longer be waited for, so its exit status is unknown and the dialog
        // counts as cancelled.
        pid_ = -1;
        state_ = State::Cancelled;
    }
    return state_;
}

void FileDialog::finish(int status) {
    ::close(out_fd_);
    out_fd_ = -1;
    while (!output_.empty() && (output_.back() == '\n' || output_.back() == '\r')) output_.pop_back();
    // One file was asked for: a path with a line break in it is not one zenity gives for a single choice.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !output_.empty() && output_.find('\n') == std::string::npos) {
        state_ = State::Chosen;
    } else {
        state_ = State::Cancelled;
        // Leaves path() empty unless a file was chosen.
        output_.clear();
    }
}

bool open_in_file_manager(const std::string& folder) {
    reap_openers();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    char arg0[] = "xdg-open";
    std::string dir = folder;
    char* argv[] = {arg0, dir.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    std::lock_guard lock(openers_mutex);
    openers.push_back(pid);
    // True means only that xdg-open was started, not that the folder was shown.
    return true;
}

}  // namespace qv::app
