#include "host/clipboard/clipboard.hpp"

#include "host/clipboard/clipboard_thread.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace qv::host {
namespace {

// The newest text handed over, kept for tests of the sessions' side only.
std::mutex handed_mutex;
std::optional<std::string> handed;

}  // namespace

ClipboardReceiver subscribe_clipboard() {
    start_clipboard_thread();
    return copied_text_broadcast().subscribe();
}

void send_clipboard_text(std::string text) {
    if (text.size() > kMaxClipboardText) return;
    start_clipboard_thread();
    {
        std::lock_guard lock(handed_mutex);
        handed = text;
    }
    hand_to_clipboard_thread(std::move(text));
}

void publish_copied_text(std::string text) {
    copied_text_broadcast().send(std::make_shared<const std::string>(std::move(text)));
}

void stop_clipboard() { stop_clipboard_thread(); }

std::optional<std::string> take_clipboard_inbox_for_tests() {
    std::lock_guard lock(handed_mutex);
    return std::exchange(handed, std::nullopt);
}

}  // namespace qv::host
