#include "host/clipboard.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace qv::host {
namespace {

const common::BroadcastSender<std::string>& clipboard_broadcast() {
    static const auto* sender = new common::BroadcastSender<std::string>(clipboard_channel_capacity);
    return *sender;
}

// Until the clipboard thread writes viewers' texts into the clipboard, only the newest one waits here.
std::mutex inbox_mutex;
std::optional<std::string> inbox;

}  // namespace

ClipboardReceiver subscribe_clipboard() { return clipboard_broadcast().subscribe(); }

void send_clipboard_text(std::string text) {
    if (text.size() > max_clipboard_text) return;
    std::lock_guard lock(inbox_mutex);
    inbox = std::move(text);
}

void publish_copied_text(std::string text) {
    clipboard_broadcast().send(std::make_shared<const std::string>(std::move(text)));
}

std::optional<std::string> take_clipboard_inbox_for_tests() {
    std::lock_guard lock(inbox_mutex);
    return std::exchange(inbox, std::nullopt);
}

}  // namespace qv::host
