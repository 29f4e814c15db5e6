/*
 * Passes clipboard calls on to the process's current ClipboardThread. Subscribing and sending
 * start the thread if needed; publishing goes straight to its broadcast.
 */
#include "host/clipboard/clipboard.hpp"

#include "host/clipboard/clipboard_thread.hpp"

#include <memory>

namespace qv::host {

ClipboardReceiver subscribe_clipboard() {
    const std::shared_ptr<ClipboardThread> thread = current_clipboard_thread();
    thread->start();
    return thread->copied_texts().subscribe();
}

void send_clipboard_text(std::string text) {
    if (text.size() > kMaxClipboardText) return;
    const std::shared_ptr<ClipboardThread> thread = current_clipboard_thread();
    // Must come before hand, which queues a text only while the thread's inbox exists.
    thread->start();
    thread->hand(std::move(text));
}

void publish_copied_text(std::string text) {
    current_clipboard_thread()->copied_texts().send(std::make_shared<const std::string>(std::move(text)));
}

void stop_clipboard() { current_clipboard_thread()->stop(); }

}  // namespace qv::host
