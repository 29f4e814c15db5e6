#include "host/approval/console_prompt.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/env.hpp"
#include "common/text.hpp"
#include "host/lib/computer.hpp"
#include "host/lib/worker_thread.hpp"
#include "host/files/files.hpp"
#include "host/status/status.hpp"

namespace qv::host {
namespace {

// Typed lines from the reader thread to the questions.
struct ConsoleChannel {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool sender_gone = false;
    bool receiver_gone = false;
};

std::mutex console_mutex;  // one question at a time

std::mutex channel_holder_mutex;
std::shared_ptr<ConsoleChannel> channel_holder;
int input_fd = STDIN_FILENO;
// Every reader started and not yet joined (a test may hand over to a new input while the old reader still
// waits for the end of its own).
std::vector<WorkerThread> readers;  // guarded by channel_holder_mutex

// How often a reader waiting for input looks whether it is asked to stop.
constexpr int kReaderStopPollMs = 100;

std::mutex seam_mutex;
std::function<void(std::string_view)> test_output;
std::optional<std::chrono::milliseconds> wait_cap;

void console_write(std::string_view text) {
    std::function<void(std::string_view)> out;
    {
        std::lock_guard lock(seam_mutex);
        out = test_output;
    }
    if (out) {
        out(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::chrono::milliseconds real_wait(std::uint32_t seconds) {
    std::chrono::milliseconds wait = std::chrono::seconds(seconds);
    std::lock_guard lock(seam_mutex);
    return wait_cap ? std::min(wait, *wait_cap) : wait;
}

void close_sender(ConsoleChannel& ch) {
    {
        std::lock_guard lock(ch.mutex);
        ch.sender_gone = true;
    }
    ch.cv.notify_all();
}

// Waits until `fd` has input (or its end) to read; false when a stop came first.
bool wait_readable(int fd, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, kReaderStopPollMs);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the read tells what is wrong
    }
    return false;
}

// The body of "qv-stdin": one trimmed line per send, until the input ends, fails or is not UTF-8, or the
// reader is stopped.
void read_stdin_lines(int fd, std::shared_ptr<ConsoleChannel> ch, const std::stop_token& stop) {
    std::string pending;
    char buf[512];
    bool at_end = false;
    while (!at_end) {
        std::size_t newline = pending.find('\n');
        while (newline == std::string::npos) {
            if (!wait_readable(fd, stop)) {
                close_sender(*ch);
                return;
            }
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                at_end = true;
                break;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            newline = pending.find('\n');
        }
        std::string line;
        if (newline != std::string::npos) {
            line = pending.substr(0, newline + 1);
            pending.erase(0, newline + 1);
        } else if (!pending.empty()) {
            line = std::exchange(pending, {});  // the last line, without its line end
        } else {
            break;
        }
        if (!common::is_valid_utf8(line)) break;
        {
            std::lock_guard lock(ch->mutex);
            if (ch->receiver_gone) break;
            ch->lines.push_back(common::trim_unicode(line));
        }
        ch->cv.notify_all();
    }
    close_sender(*ch);
}

common::Expected<std::shared_ptr<ConsoleChannel>> answer_channel() {
    std::lock_guard lock(channel_holder_mutex);
    if (channel_holder) return channel_holder;
    auto ch = std::make_shared<ConsoleChannel>();
    const int fd = input_fd;
    auto started = WorkerThread::start("qv-stdin", [fd, ch](std::stop_token stop) { read_stdin_lines(fd, ch, stop); });
    if (!started) return common::Error("failed to start stdin thread", std::move(started).error());
    readers.push_back(std::move(*started));
    channel_holder = ch;
    return ch;
}

bool is_yes(const std::optional<std::string>& answer) {
    if (!answer) return false;
    const std::string a = common::lower_unicode(*answer);
    return a == "allow" || a == "yes" || a == "y" || a == "a";
}

}  // namespace

common::Expected<void> start_stdin_thread() {
    auto ch = answer_channel();
    if (!ch) return std::move(ch).error();
    return {};
}

std::optional<std::string> read_console_answer(std::string_view question, std::uint32_t seconds,
                                               const std::atomic<bool>* abandon) {
    static constexpr std::string_view kNoInput =
        "*** no terminal input: cannot ask (use the desktop app, trusted devices or QUORVANE_AUTO_ACCEPT=1)\n";
    const auto abandoned = [abandon] { return abandon && abandon->load(); };
    std::lock_guard console(console_mutex);
    if (abandoned()) return std::nullopt;
    auto ch = answer_channel();
    if (!ch) {
        console_write(kNoInput);
        return std::nullopt;
    }
    ConsoleChannel& c = **ch;
    std::unique_lock lock(c.mutex);
    c.lines.clear();

    std::string text = "\a";
    text += question;
    text += '\n';
    console_write(text);

    const bool woke =
        c.cv.wait_for(lock, real_wait(seconds), [&] { return !c.lines.empty() || c.sender_gone || abandoned(); });
    if (abandoned()) return std::nullopt;
    if (!c.lines.empty()) {
        std::string answer = std::move(c.lines.front());
        c.lines.pop_front();
        return answer;
    }
    lock.unlock();
    console_write(woke ? kNoInput : "*** timed out: treated as NO\n");
    return std::nullopt;
}

void wake_console_questions() {
    std::shared_ptr<ConsoleChannel> ch;
    {
        std::lock_guard lock(channel_holder_mutex);
        ch = channel_holder;
    }
    if (!ch) return;
    { std::lock_guard lock(ch->mutex); }
    ch->cv.notify_all();
}

ApprovalDecision ask_connection_approval(const ApprovalQuestion& q, const std::atomic<bool>* abandon) {
    std::string who = common::strip_control_chars(q.label);
    if (!q.source.empty()) who += " (" + common::strip_control_chars(q.source) + ")";

    if (auto_accept_enabled()) {
        print_status_line(who + ": accepted automatically (QUORVANE_AUTO_ACCEPT=1)");
        return ApprovalDecision::AllowOnce;
    }

    ApprovalDecision decision = ApprovalDecision::Deny;
    notify_desktop("Quorvane", who + (q.known_device ? " (trusted)" : "") +
                                   " wants to connect to this computer. Answer in the Quorvane terminal.");
    const char* header = q.known_device ? "Trusted device" : "Connection request";
    const char* choices = q.known_device ? "A = allow / N = deny / B = block"
                                         : "A = allow once / T = trust (no password next time, still asked) / "
                                           "M = my own device (never asked) / N = deny / B = block";
    const std::string question =
        std::string("*** ") + header + ": " + who + "\n*** " + choices + "  (30 s, default: deny)";
    if (auto answer = read_console_answer(question, kConsoleApprovalSeconds, abandon)) {
        const std::string a = common::lower_unicode(*answer);
        if (!q.known_device && (a == "trust" || a == "t")) {
            decision = ApprovalDecision::Trust;
        } else if (!q.known_device && (a == "mine" || a == "m")) {
            decision = ApprovalDecision::Mine;
        } else if (q.can_block && (a == "block" || a == "b")) {
            decision = ApprovalDecision::Block;
        } else if (is_yes(answer)) {
            decision = ApprovalDecision::AllowOnce;
        }
    }
    print_status_line(who + ": " + approval_outcome_text(decision));
    return decision;
}

bool ask_file_access_console(std::string_view label, const std::atomic<bool>* abandon) {
    const std::string who = common::strip_control_chars(label);
    if (auto_accept_enabled()) {
        print_status_line(who + ": file access allowed automatically (QUORVANE_AUTO_ACCEPT)");
        return true;
    }
    const std::string shared = display_path(received_files_dir());
    notify_desktop("Quorvane: file access", who + " wants to use the files on this computer");
    const std::string question = "*** " + who + " wants to use the folders on this computer (no system files).\n" +
                                 "*** A = allow / N = only the shared folder " + common::strip_control_chars(shared) +
                                 "  (60 s, default: only the shared folder)";
    const bool allowed = is_yes(read_console_answer(question, kConsoleFileAccessSeconds, abandon));
    print_status_line(allowed ? who + " may use the folders on this computer (no system files)"
                              : who + " may use only the shared folder");
    return allowed;
}

bool ask_trust_relay_certificate(std::string_view server, std::string_view fingerprint,
                                 const std::atomic<bool>* abandon) {
    const std::string question =
        "*** First connection to server " + common::strip_control_chars(server) +
        "\n*** Certificate fingerprint: " + common::strip_control_chars(fingerprint) +
        "\n*** Does it match the fingerprint printed at the end of the VPS setup? Trust and remember it? (y/n, 120 s)";
    return is_yes(read_console_answer(question, kConsoleCertificateSeconds, abandon));
}

void stop_console_reader() {
    std::vector<WorkerThread> stopping;
    std::shared_ptr<ConsoleChannel> old;
    {
        std::lock_guard lock(channel_holder_mutex);
        stopping = std::exchange(readers, {});
        old = std::exchange(channel_holder, nullptr);
    }
    for (WorkerThread& reader : stopping) reader.stop_and_join();
    if (old) {
        std::lock_guard lock(old->mutex);
        old->receiver_gone = true;
    }
}

void set_console_input_for_tests(int fd) {
    std::shared_ptr<ConsoleChannel> old;
    {
        std::lock_guard lock(channel_holder_mutex);
        old = std::exchange(channel_holder, nullptr);
        input_fd = fd;
    }
    if (old) {
        std::lock_guard lock(old->mutex);
        old->receiver_gone = true;
    }
}

void set_console_output_for_tests(std::function<void(std::string_view)> out) {
    std::lock_guard lock(seam_mutex);
    test_output = std::move(out);
}

void set_console_wait_cap_for_tests(std::optional<std::chrono::milliseconds> cap) {
    std::lock_guard lock(seam_mutex);
    wait_cap = cap;
}

void wait_for_console_reader_for_tests() {
    std::shared_ptr<ConsoleChannel> ch;
    {
        std::lock_guard lock(channel_holder_mutex);
        ch = channel_holder;
    }
    if (!ch) return;
    std::unique_lock lock(ch->mutex);
    ch->cv.wait(lock, [&] { return ch->sender_gone; });
}

std::size_t console_lines_waiting_for_tests() {
    std::shared_ptr<ConsoleChannel> ch;
    {
        std::lock_guard lock(channel_holder_mutex);
        ch = channel_holder;
    }
    if (!ch) return 0;
    std::lock_guard lock(ch->mutex);
    return ch->lines.size();
}

}  // namespace qv::host
