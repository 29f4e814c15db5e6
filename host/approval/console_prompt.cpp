/*
 * Puts the operator's questions on the console and turns one typed line into a decision. A reader
 * thread cuts the input into trimmed lines and queues them in a ConsoleChannel; read_answer prints
 * a question, sleeps on that channel and takes the first line, and the ask functions map it to a
 * result, where no line means refusal. A line, the end of input, a leaving asker and a set abandon
 * flag all end the sleep through the channel's one condition variable. The channel's own lock is
 * taken last: wake() and the dropping of a Watch must not happen while it is held.
 */
#include "host/approval/console_prompt.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "common/env.hpp"
#include "common/text.hpp"
#include "host/lib/computer.hpp"
#include "host/lib/process_slot.hpp"
#include "host/lib/worker_thread.hpp"
#include "host/files/files.hpp"
#include "host/status/status.hpp"

namespace qv::host {

// Owned jointly by the Console and its reader thread, so it lasts until both have let go. The
// mutex guards the other fields, and `cv` signals a new line or the end of the reader.
struct ConsoleChannel {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> lines;
    // Stays set once the reader has ended: questions on this channel then return without waiting,
    // until stop_reader makes room for a fresh one.
    bool sender_gone = false;
    bool receiver_gone = false;
};

namespace {

// How often a reader waiting for input looks whether it is asked to stop.
constexpr int kReaderStopPollMs = 100;

// The flag changes under the lock, so a question that has just checked its condition is already
// asleep when the notification comes and cannot miss it.
void close_sender(ConsoleChannel& ch) {
    {
        std::lock_guard lock(ch.mutex);
        ch.sender_gone = true;
    }
    ch.cv.notify_all();
}

// Waits until `fd` has input (or its end) to read; false when a stop came first.
bool wait_readable(int fd, const std::stop_token& stop) {
    // The short poll bounds how long a stop takes: a request made just after poll() begins is seen
    // about 100 ms later. A time-out or an interrupting signal merely goes round again.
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
        // Looks in `pending` before reading, since one read can bring several lines: "y\nn\n"
        // gives "y" on this pass and "n" on the next without touching the descriptor.
        std::size_t newline = pending.find('\n');
        while (newline == std::string::npos) {
            if (!wait_readable(fd, stop)) {
                close_sender(*ch);
                return;
            }
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // An interrupted read is no end of input; `newline` is still npos, so the inner loop
            // waits again.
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
            // Input ending in "yes" without a newline still counts as an answer; `at_end` then
            // ends the outer loop after this line is queued.
            line = std::exchange(pending, {});  // the last line, without its line end
        } else {
            break;
        }
        // Checked on a whole line, not on each read, because a multi-byte character may be split
        // across two reads of the buffer.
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

// Expects the reader's trimmed line and ignores case, so "Yes" and "A" agree. No answer, an empty
// line and every other word count as refusal.
bool is_yes(const std::optional<std::string>& answer) {
    if (!answer) return false;
    const std::string a = common::lower_unicode(*answer);
    return a == "allow" || a == "yes" || a == "y" || a == "a";
}

}  // namespace

Console::Console(ConsoleOptions options) : options_(std::move(options)) {}

// Joins the reader while the members are still whole. The thread holds only the descriptor and its
// share of the channel, not the Console.
Console::~Console() { stop_reader(); }

void Console::write(std::string_view text) {
    if (options_.output) {
        options_.output(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed so that a question is visible before its wait starts, even where standard output is
    // buffered.
    std::fflush(stdout);
}

// Holding the lock through the start keeps two callers from starting two readers on one
// descriptor. `channel_` is set only after the thread runs, so a failed start leaves it empty and
// the next question tries again.
common::Expected<std::shared_ptr<ConsoleChannel>> Console::answer_channel() {
    std::lock_guard lock(channel_mutex_);
    if (channel_) return channel_;
    auto ch = std::make_shared<ConsoleChannel>();
    const int fd = options_.input_fd;
    auto started = WorkerThread::start("qv-stdin", [fd, ch](std::stop_token stop) { read_stdin_lines(fd, ch, stop); });
    if (!started) return common::Error("failed to start stdin thread", std::move(started).error());
    // A reader that ended with its input is joined before the next one takes its place.
    reader_ = std::move(*started);
    channel_ = ch;
    return ch;
}

common::Expected<void> Console::start_reader() {
    auto ch = answer_channel();
    if (!ch) return std::move(ch).error();
    return {};
}

// A question waiting meanwhile ends without an answer, because the stopping reader closes its side
// of the channel. Joining under `channel_mutex_` cannot deadlock: the reader takes only the
// channel's own lock.
void Console::stop_reader() {
    std::shared_ptr<ConsoleChannel> old;
    {
        std::lock_guard lock(channel_mutex_);
        reader_.stop_and_join();
        // Emptying the slot is what lets the next question start a new reader on a channel that is
        // not yet closed.
        old = std::exchange(channel_, nullptr);
    }
    if (old) {
        std::lock_guard lock(old->mutex);
        old->receiver_gone = true;
    }
}

// Holds the question lock from start to end, so a second question's time begins only once the
// first is over: two 30 s questions can take 60 s. `abandon` and `asker` may be null and must
// otherwise outlive the call.
std::optional<std::string> Console::read_answer(std::string_view question, std::uint32_t seconds,
                                                const std::atomic<bool>* abandon, const Asker* asker) {
    static constexpr std::string_view kNoInput =
        "*** no terminal input: cannot ask (use the desktop app, trusted devices or QUORVANE_AUTO_ACCEPT=1)\n";
    const auto abandoned = [abandon] { return abandon && abandon->load(); };
    const auto withdrawn = [asker] { return asker && asker->left(); };
    std::lock_guard console(question_mutex_);
    // A question whose viewer left while it waited for the console is never shown.
    if (abandoned() || withdrawn()) return std::nullopt;
    auto ch = answer_channel();
    if (!ch) {
        write(kNoInput);
        return std::nullopt;
    }
    // Dropped after the channel's lock below, which the wake-up takes.
    Asker::Watch watch;
    // Registered before the channel is locked, because an asker that has already left runs the
    // wake-up right here, and that takes the channel's lock.
    if (asker) watch = asker->on_leave([this] { wake(); });
    ConsoleChannel& c = **ch;
    std::unique_lock lock(c.mutex);
    // Lines queued before the question was shown do not answer it.
    c.lines.clear();

    std::string text = "\a";
    text += question;
    text += '\n';
    write(text);

    std::chrono::milliseconds wait = std::chrono::seconds(seconds);
    // The cap only shortens: with 50 ms set, a 30 s question waits 50 ms, while a cap of 40 s
    // leaves it at 30 s.
    if (options_.wait_cap) wait = std::min(wait, *options_.wait_cap);
    // The condition is tested before the first sleep too, so a flag set since the check above
    // still ends the wait. `woke` is false only when the time ran out with none of the conditions
    // met.
    const bool woke = c.cv.wait_for(
        lock, wait, [&] { return !c.lines.empty() || c.sender_gone || abandoned() || withdrawn(); });
    // Abandonment and withdrawal are tested before the queue, so they win over a line that arrived
    // at the same moment.
    if (abandoned()) return std::nullopt;
    if (withdrawn()) {
        // A line typed at this moment was meant for the withdrawn question: the next question drops it.
        lock.unlock();
        write("*** withdrawn: the viewer has left\n");
        return std::nullopt;
    }
    if (!c.lines.empty()) {
        std::string answer = std::move(c.lines.front());
        c.lines.pop_front();
        return answer;
    }
    // With neither flag set and no line queued, a true `woke` means the reader has ended. The lock
    // is released first so that writing does not hold up the reader.
    lock.unlock();
    write(woke ? kNoInput : "*** timed out: treated as NO\n");
    return std::nullopt;
}

// Callers set their flag first. Taking and releasing the channel's lock before notifying closes
// the gap in which a question has read the old flag but is not yet asleep. Without a channel there
// is no sleeper, and a question that starts later reads the flag itself.
void Console::wake() {
    std::shared_ptr<ConsoleChannel> ch;
    {
        std::lock_guard lock(channel_mutex_);
        ch = channel_;
    }
    if (!ch) return;
    { std::lock_guard lock(ch->mutex); }
    ch->cv.notify_all();
}

std::size_t Console::lines_waiting() {
    std::shared_ptr<ConsoleChannel> ch;
    {
        std::lock_guard lock(channel_mutex_);
        ch = channel_;
    }
    if (!ch) return 0;
    std::lock_guard lock(ch->mutex);
    return ch->lines.size();
}

std::shared_ptr<Console> install_console(std::shared_ptr<Console> console) {
    return process_slot<Console>().install(std::move(console));
}

std::shared_ptr<Console> current_console() { return process_slot<Console>().get(); }

common::Expected<void> start_stdin_thread() { return current_console()->start_reader(); }

void stop_console_reader() { current_console()->stop_reader(); }

// The returned shared pointer lasts for the whole call, so a console replaced during the wait
// stays alive until its question ends.
std::optional<std::string> read_console_answer(std::string_view question, std::uint32_t seconds,
                                               const std::atomic<bool>* abandon, const Asker* asker) {
    return current_console()->read_answer(question, seconds, abandon, asker);
}

std::string question_withdrawn_text(std::string_view who) {
    return std::string(who) + ": question withdrawn (the viewer has left)";
}

void wake_console_questions() { current_console()->wake(); }

ApprovalDecision ask_connection_approval(const ApprovalQuestion& q, const std::atomic<bool>* abandon,
                                         const Asker* asker) {
    // Control characters are removed because this text goes to the terminal, where an escape
    // sequence could move the cursor or change colours. Label "Laptop" with source "relay" becomes
    // "Laptop (relay)".
    std::string who = common::strip_control_chars(q.label);
    if (!q.source.empty()) who += " (" + common::strip_control_chars(q.source) + ")";

    // Comes before the notification and the question, so automatic acceptance disturbs nobody; it
    // grants this one connection, not lasting trust.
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
    const auto answer = read_console_answer(question, kConsoleApprovalSeconds, abandon, asker);
    // Looked at before the answer: even a "yes" typed just before the viewer left ends as Deny.
    if (asker && asker->left()) {
        print_status_line(question_withdrawn_text(who));
        return ApprovalDecision::Deny;
    }
    // Words outside the permitted choices keep the Deny set above. For a known device "t" skips
    // the trust branch, is no yes word either, and so denies; for a new device it gives Trust.
    if (answer) {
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

// Follows the same steps as the connection question, but with only two outcomes: anything except a
// yes word limits the viewer to the shared folder.
bool ask_file_access_console(std::string_view label, const std::atomic<bool>* abandon, const Asker* asker) {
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
    const bool allowed = is_yes(read_console_answer(question, kConsoleFileAccessSeconds, abandon, asker));
    if (asker && asker->left()) {
        print_status_line(question_withdrawn_text(who));
        return false;
    }
    print_status_line(allowed ? who + " may use the folders on this computer (no system files)"
                              : who + " may use only the shared folder");
    return allowed;
}

// Asked even when automatic acceptance is on. It takes no asker, so only an answer, the end of
// input, `abandon` or the 120 s limit ends it.
bool ask_trust_relay_certificate(std::string_view server, std::string_view fingerprint,
                                 const std::atomic<bool>* abandon) {
    const std::string question =
        "*** First connection to server " + common::strip_control_chars(server) +
        "\n*** Certificate fingerprint: " + common::strip_control_chars(fingerprint) +
        "\n*** Does it match the fingerprint printed at the end of the VPS setup? Trust and remember it? (y/n, 120 s)";
    return is_yes(read_console_answer(question, kConsoleCertificateSeconds, abandon));
}

}  // namespace qv::host
