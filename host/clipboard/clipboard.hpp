// Clipboard text between the computer and its viewers: texts copied on the computer reach every session
// that subscribed; texts from viewers go to the clipboard thread, which writes them into the clipboard.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/broadcast.hpp"
#include "host/clipboard/clipboard_thread.hpp"

namespace qv::host {

using ClipboardReceiver = common::BroadcastReceiver<std::string>;

inline constexpr std::size_t kMaxClipboardText = kClipboardTextLimit;

// A new receiver of the texts copied on the computer from now on.
ClipboardReceiver subscribe_clipboard();

// Hands a viewer's text to the clipboard thread; a text over kMaxClipboardText bytes is dropped.
void send_clipboard_text(std::string text);

// Gives a text copied on the computer to every subscribed session.
void publish_copied_text(std::string text);

// Stops the clipboard thread and waits for it; the next use starts it again.
void stop_clipboard();

}  // namespace qv::host
