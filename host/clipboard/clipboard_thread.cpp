/*
 * Runs one thread that moves text both ways between the clipboard and the viewers. ClipboardThread
 * owns the inbox, the broadcast and the thread's life; its loop passes each queued text to
 * ClipboardSync and lets it look for a newly copied text when the inbox stays quiet. ClipboardSync
 * remembers the last text seen or written, which keeps a viewer's text from being sent back as a
 * new copy.
 */
#include "host/clipboard/clipboard_thread.hpp"

#include "common/bounded_queue.hpp"
#include "common/thread_wait.hpp"
#include "host/lib/process_slot.hpp"
#include "host/lib/worker_thread.hpp"

#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace qv::host {
namespace {

// The inbox is unbounded in effect: nobody could queue this many texts.
constexpr std::size_t kInboxCapacity = std::numeric_limits<std::uint32_t>::max();

void run_clipboard_sync(common::QueueReceiver<std::string> inbox, const ClipboardOpener& open_fn,
                        const common::BroadcastSender<std::string>& out) {
    std::unique_ptr<platform::Clipboard> clipboard;
    ClipboardSync sync(
        [&]() -> common::Expected<platform::Clipboard*> {
            // The opened clipboard is kept for later calls; a failed opening is not remembered, so
            // the next use tries again.
            if (!clipboard) {
                auto opened = open_fn ? open_fn() : platform::open_clipboard();
                if (!opened) {
                    return opened.error();
                }
                clipboard = std::move(*opened);
            }
            return clipboard.get();
        },
        out);
    sync.start();
    for (;;) {
        // Each viewer text starts a new interval, so the check runs only after 700 ms without one.
        const auto deadline = std::chrono::steady_clock::now() + kClipboardCheckInterval;
        for (;;) {
            auto next = inbox.try_recv();
            if (next.status == common::QueueStatus::Item) {
                sync.write_viewer_text(std::move(*next.item));
                break;
            }
            if (next.status == common::QueueStatus::Closed) {
                return;
            }
            if (!common::wait_ready_until(inbox, deadline)) {
                sync.check();
                break;
            }
        }
    }
}

}  // namespace

ClipboardThread::ClipboardThread(ClipboardOpener open) : open_(std::move(open)), copied_(kClipboardChannelCapacity) {}

ClipboardThread::~ClipboardThread() { stop(); }

void ClipboardThread::start() {
    std::lock_guard lock(thread_mutex_);
    if (tried_) return;
    tried_ = true;
    auto [sender, receiver] = common::make_bounded_queue<std::string>(kInboxCapacity);
    auto shared = std::make_shared<common::QueueReceiver<std::string>>(std::move(receiver));
    // The owner outlives its thread: stopping it (at the latest at its end) joins the thread.
    auto started = WorkerThread::start(
        "qv-clipboard", [shared, this](std::stop_token) { run_clipboard_sync(std::move(*shared), open_, copied_); });
    // After a failed start inbox_ stays empty and tried_ stays true, so hand queues nothing until
    // stop resets it.
    if (started) {
        thread_ = std::move(*started);
        std::lock_guard inbox_lock(inbox_mutex_);
        inbox_.emplace(std::move(sender));
    }
}

void ClipboardThread::stop() {
    std::lock_guard lock(thread_mutex_);
    {
        std::lock_guard inbox_lock(inbox_mutex_);
        // The loop does not use its stop token, so dropping the sender is what ends it; this has
        // to happen before the join. inbox_mutex_ is released first, so hand is not held up by the
        // join.
        inbox_.reset();
    }
    thread_.join();
    tried_ = false;
}

void ClipboardThread::hand(std::string text) {
    std::lock_guard lock(inbox_mutex_);
    // Copied before the move below, and kept even when no thread is running.
    last_handed_ = text;
    if (inbox_) {
        (void)inbox_->try_send(std::move(text));
    }
}

std::optional<std::string> ClipboardThread::take_last_handed() {
    std::lock_guard lock(inbox_mutex_);
    return std::exchange(last_handed_, std::nullopt);
}

std::shared_ptr<ClipboardThread> install_clipboard_thread(std::shared_ptr<ClipboardThread> thread) {
    return process_slot<ClipboardThread>().install(std::move(thread));
}

std::shared_ptr<ClipboardThread> current_clipboard_thread() { return process_slot<ClipboardThread>().get(); }

void ClipboardSync::start() {
    auto clipboard = open_();
    if (!clipboard) {
        return;
    }
    auto text = (*clipboard)->read_text();
    // An unreadable clipboard counts as empty, so the first text read later is published as new.
    last_ = text ? std::move(*text) : std::string();
}

void ClipboardSync::write_viewer_text(std::string text) {
    auto clipboard = open_();
    if (!clipboard) {
        return;
    }
    // Only a successful write updates last_; after a failed one the clipboard's own content must
    // still compare as before.
    if ((*clipboard)->write_text(text)) {
        last_ = std::move(text);
    }
}

void ClipboardSync::check() {
    // last_ is left alone while nobody listens, so a text copied in that time goes out at the
    // first check after somebody subscribes, if it is still there.
    if (out_.receiver_count() == 0) {
        return;
    }
    auto clipboard = open_();
    if (!clipboard) {
        return;
    }
    auto text = (*clipboard)->read_text();
    if (!text || *text == last_ || text->empty() || text->size() > kClipboardTextLimit) {
        return;
    }
    last_ = *text;
    // Receivers may have left during the read. The text counts as seen either way.
    if (out_.receiver_count() > 0) {
        out_.send(std::make_shared<const std::string>(std::move(*text)));
    }
}

}  // namespace qv::host
