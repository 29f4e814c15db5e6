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

inline constexpr std::size_t kClipboardTextLimit = 262144;  // bytes of UTF-8
inline constexpr std::size_t kClipboardBroadcastCapacity = 8;
inline constexpr auto kClipboardCheckInterval = std::chrono::milliseconds(700);

// Hands a viewer's text to the clipboard thread; a text over the limit is dropped. Never waits.
void send_clipboard_text(std::string text);
// A new receiver of the texts copied on the computer; starts the clipboard thread on first use.
common::BroadcastReceiver<std::string> subscribe_clipboard();

// The thread's work apart from its waiting: the echo rule and the size limits.
class ClipboardSync {
public:
    using Open = std::function<common::Expected<platform::Clipboard*>()>;

    ClipboardSync(Open open, common::BroadcastSender<std::string> out)
        : open_(std::move(open)), out_(std::move(out)) {}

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
