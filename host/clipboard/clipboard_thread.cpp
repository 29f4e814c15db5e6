#include "host/clipboard/clipboard_thread.hpp"

#include "common/bounded_queue.hpp"
#include "common/thread_wait.hpp"
#include "host/lib/worker_thread.hpp"

#include <limits>
#include <mutex>
#include <optional>

namespace qv::host {
namespace {

// The inbox is unbounded in effect: nobody could queue this many texts.
constexpr std::size_t kInboxCapacity = std::numeric_limits<std::uint32_t>::max();

// The thread's inbox and the thread; it ends when its inbox closes.
std::mutex inbox_mutex;
std::optional<common::QueueSender<std::string>>& inbox_slot_ref() {
    static std::optional<common::QueueSender<std::string>> slot;
    return slot;
}
std::mutex thread_mutex;  // held through a start and a stop
bool thread_tried = false;
WorkerThread& clipboard_thread() {
    static WorkerThread thread;
    return thread;
}

std::mutex opener_mutex;
std::function<common::Expected<std::unique_ptr<platform::Clipboard>>()> opener;

void run_clipboard_sync(common::QueueReceiver<std::string> inbox) {
    std::function<common::Expected<std::unique_ptr<platform::Clipboard>>()> open_fn;
    {
        std::lock_guard lock(opener_mutex);
        open_fn = opener;
    }
    std::unique_ptr<platform::Clipboard> clipboard;
    ClipboardSync sync(
        [&]() -> common::Expected<platform::Clipboard*> {
            if (!clipboard) {
                auto opened = open_fn ? open_fn() : platform::open_clipboard();
                if (!opened) {
                    return opened.error();
                }
                clipboard = std::move(*opened);
            }
            return clipboard.get();
        },
        copied_text_broadcast());
    sync.start();
    for (;;) {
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

const common::BroadcastSender<std::string>& copied_text_broadcast() {
    // Never destroyed: the detached clipboard thread may still publish while the process exits.
    static const auto* broadcast = new common::BroadcastSender<std::string>(kClipboardChannelCapacity);
    return *broadcast;
}

void start_clipboard_thread() {
    std::lock_guard lock(thread_mutex);
    if (thread_tried) return;
    thread_tried = true;
    auto [sender, receiver] = common::make_bounded_queue<std::string>(kInboxCapacity);
    auto shared = std::make_shared<common::QueueReceiver<std::string>>(std::move(receiver));
    auto started =
        WorkerThread::start("qv-clipboard", [shared](std::stop_token) { run_clipboard_sync(std::move(*shared)); });
    if (started) {
        clipboard_thread() = std::move(*started);
        std::lock_guard inbox_lock(inbox_mutex);
        inbox_slot_ref().emplace(std::move(sender));
    }
}

void stop_clipboard_thread() {
    std::lock_guard lock(thread_mutex);
    {
        std::lock_guard inbox_lock(inbox_mutex);
        inbox_slot_ref().reset();
    }
    clipboard_thread().join();
    thread_tried = false;
}

void hand_to_clipboard_thread(std::string text) {
    std::lock_guard lock(inbox_mutex);
    if (auto& slot = inbox_slot_ref()) {
        (void)slot->try_send(std::move(text));
    }
}

void ClipboardSync::start() {
    auto clipboard = open_();
    if (!clipboard) {
        return;
    }
    auto text = (*clipboard)->read_text();
    last_ = text ? std::move(*text) : std::string();
}

void ClipboardSync::write_viewer_text(std::string text) {
    auto clipboard = open_();
    if (!clipboard) {
        return;
    }
    if ((*clipboard)->write_text(text)) {
        last_ = std::move(text);
    }
}

void ClipboardSync::check() {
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
    if (out_.receiver_count() > 0) {
        out_.send(std::make_shared<const std::string>(std::move(*text)));
    }
}

void set_clipboard_opener_for_tests(std::function<common::Expected<std::unique_ptr<platform::Clipboard>>()> open) {
    std::lock_guard lock(opener_mutex);
    opener = std::move(open);
}

}  // namespace qv::host
