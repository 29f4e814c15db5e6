// The clipboard thread "qv-clipboard": writes viewers' texts into the computer's clipboard and publishes text
// that the person at the computer copies to every subscribed session.
#pragma once

#include "common/bounded_queue.hpp"
#include "common/broadcast.hpp"
#include "common/error.hpp"
#include "host/lib/worker_thread.hpp"
#include "platform/clipboard.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv::host {

inline constexpr std::size_t kClipboardChannelCapacity = 8;
inline constexpr std::size_t kClipboardTextLimit = 262'144;  // bytes of UTF-8
inline constexpr auto kClipboardCheckInterval = std::chrono::milliseconds(700);

using ClipboardOpener = std::function<common::Expected<std::unique_ptr<platform::Clipboard>>()>;

// The clipboard thread "qv-clipboard", its inbox of viewers' texts and the broadcast of texts copied on the
// computer. One owner per running host (HostState makes it with the opener its options name and installs
// it); outside a run the process's own serves, on the default display. Its end stops the thread and waits
// for it; receivers still held then get `Closed`.
class ClipboardThread {
public:
    // `open` opens the clipboard, on the thread, at its first need; empty: the default display's.
    explicit ClipboardThread(ClipboardOpener open = {});
    ClipboardThread(const ClipboardThread&) = delete;
    ClipboardThread& operator=(const ClipboardThread&) = delete;
    ~ClipboardThread();

    const common::BroadcastSender<std::string>& copied_texts() const { return copied_; }
    // Starts the thread once; a failed start is not tried again until the thread is stopped.
    void start();
    // Closes the thread's inbox and waits for it to end; a later start runs a new one.
    void stop();
    // Puts a text into the inbox (dropped when the thread is not running). Never waits. The last text handed
    // over is kept until take_last_handed.
    void hand(std::string text);
    std::optional<std::string> take_last_handed();

private:
    const ClipboardOpener open_;
    const common::BroadcastSender<std::string> copied_;
    std::mutex inbox_mutex_;
    std::optional<common::QueueSender<std::string>> inbox_;
    std::optional<std::string> last_handed_;
    std::mutex thread_mutex_;  // held through a start and a stop
    bool tried_ = false;
    WorkerThread thread_;
};

// Installs `thread` (null: the process's own) and returns the owner it replaces.
std::shared_ptr<ClipboardThread> install_clipboard_thread(std::shared_ptr<ClipboardThread> thread);
// The current owner (the installed one, else the process's own).
std::shared_ptr<ClipboardThread> current_clipboard_thread();

// The thread's work apart from its waiting: the echo rule and the size limits.
class ClipboardSync {
public:
    using Open = std::function<common::Expected<platform::Clipboard*>()>;

    ClipboardSync(Open open, common::BroadcastSender<std::string> out) : open_(std::move(open)), out_(std::move(out)) {}

    // The clipboard's content at start counts as seen.
    void start();
    void write_viewer_text(std::string text);
    // The periodic look: publishes a changed text while somebody listens.
    void check();

private:
    Open open_;
    common::BroadcastSender<std::string> out_;
    std::string last_;
};

}  // namespace qv::host
