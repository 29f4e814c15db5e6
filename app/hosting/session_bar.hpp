// The session bar as a process of its own: one thread reads a state per line from standard input into a
// shared slot, the bar's window draws the newest one and writes each chosen command as a line on standard
// output. The process ends when its input ends.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/gui/look.hpp"
#include "app/gui/ui_context.hpp"
#include "app/hosting/bar_state.hpp"

namespace qv::app {

// The newest valid state read from the input, none before the first.
class BarSlot {
public:
    void set(BarState state);
    std::optional<BarState> get() const;

private:
    mutable std::mutex mutex_;
    std::optional<BarState> state_;
};

// Held while a frame writes its command lines and while the process flushes them at its end, so that it
// never ends in the middle of a line.
std::mutex& bar_output_mutex();

// Reads `in` line by line into the slot (one "\n" cut, then one "\r"; lines that are not a valid state are
// dropped) and returns at its end, on a read error or at a line that is not valid UTF-8.
void bar_read_input(std::FILE* in, BarSlot& slot);

// The input thread's body: bar_read_input on standard input, then standard output flushed under its lock and
// the process ended with status 0.
[[noreturn]] void bar_stdin_thread(std::shared_ptr<BarSlot> slot);

inline constexpr gui::Rgba kBarClearColour{21, 24, 30, 255};
inline constexpr std::chrono::milliseconds kBarRepaint{500};

gui::Rgba bar_clear_color();

// What one frame draws of a state and which commands were chosen on it.
using BarDraw = std::function<std::vector<BarCommand>(gui::UiContext&, const BarState&)>;

struct SessionBarApp {
    std::shared_ptr<BarSlot> slot;
    BarDraw draw;
    std::FILE* out = stdout;
};

// Applies the app's look to the current toolkit context and makes the bar's app over the slot.
std::unique_ptr<SessionBarApp> create_bar_app(std::shared_ptr<BarSlot> slot, BarDraw draw);

// One frame: a repaint in 0.5 s, the background, and with a state its drawing and its command lines.
void bar_process_update(SessionBarApp& app, gui::UiContext& ui);

}  // namespace qv::app
