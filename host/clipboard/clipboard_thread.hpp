// The clipboard thread "qv-clipboard": writes viewers' texts into the computer's clipboard and publishes text
// that the person at the computer copies to every subscribed session.
#pragma once

#include "common/broadcast.hpp"
#include "common/error.hpp"
#include "platform/clipboard.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qv::host {

inline constexpr std::size_t kClipboardChannelCapacity = 8;
inline constexpr std::size_t kClipboardTextLimit = 262'144;  // bytes of UTF-8
inline constexpr auto kClipboardCheckInterval = std::chrono::milliseconds(700);

// The broadcast of texts copied on the computer, made on first use and never closed.
const common::BroadcastSender<std::string>& copied_text_broadcast();
// Starts the clipboard thread once; a failed start is not tried again until the thread is stopped.
void start_clipboard_thread();
// Closes the thread's inbox and waits for it to end; a later start runs a new one.
void stop_clipboard_thread();
// Puts a text into the clipboard thread's inbox (dropped when the thread could not start). Never waits.
void hand_to_clipboard_thread(std::string text);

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

// Test seam: how the clipboard thread opens the clipboard (empty: the default display). Takes effect for a
// thread started afterwards only, so set it before the first use.
void set_clipboard_opener_for_tests(std::function<common::Expected<std::unique_ptr<platform::Clipboard>>()> open);

}  // namespace qv::host
