/*
 * Runs the two sides of the bar process, which share a BarSlot and the output mutex. The input
 * thread parses lines into the slot until the input ends and then ends the process, while each
 * frame draws the slot's state and writes the chosen commands. States are overwritten, not queued,
 * so a slow frame skips to the newest.
 */
#include "app/hosting/session_bar.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <imgui.h>

#include "common/text.hpp"

namespace qv::app {

void BarSlot::set(BarState state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
}

// Returns a copy, so a frame can draw from it without holding up the input thread.
std::optional<BarState> BarSlot::get() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::mutex& bar_output_mutex() {
    static std::mutex mutex;
    return mutex;
}

void bar_read_input(std::FILE* in, BarSlot& slot) {
    flockfile(in);
    // getline grows and reuses this one buffer, so a line's view is valid only until the next
    // read.
    char* buffer = nullptr;
    std::size_t capacity = 0;
    for (;;) {
        const ssize_t n = getline(&buffer, &capacity, in);
        if (n < 0) break;
        std::string_view line(buffer, static_cast<std::size_t>(n));
        if (!common::is_valid_utf8(line)) break;
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto state = parse_bar_state(line)) slot.set(std::move(*state));
    }
    std::free(buffer);
    funlockfile(in);
}

void bar_stdin_thread(std::shared_ptr<BarSlot> slot) {
    bar_read_input(stdin, *slot);
    {
        std::lock_guard lock(bar_output_mutex());
        // _exit does not flush stdio, so buffered command lines would be lost without this.
        std::fflush(stdout);
    }
    // Not exit(): the window's thread is still drawing, and static destructors would run under it.
    _exit(0);
}

gui::Rgba bar_clear_color() { return kBarClearColour; }

std::unique_ptr<SessionBarApp> create_bar_app(std::shared_ptr<BarSlot> slot, BarDraw draw) {
    gui::apply_app_style(ImGui::GetStyle());
    auto app = std::make_unique<SessionBarApp>();
    app->slot = std::move(slot);
    app->draw = std::move(draw);
    return app;
}

void bar_process_update(SessionBarApp& app, gui::UiContext& ui) {
    // The input thread does not wake the window; this timed repaint shows a new state when no user
    // input causes a frame.
    ui.request_redraw(kBarRepaint);
    // The window's own clear colour is the app's; the bar's lies under everything it draws.
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), io.DisplaySize, gui::to_u32(bar_clear_color()));
    const std::optional<BarState> state = app.slot->get();
    if (!state || !app.draw) return;
    // Taken before the drawing, which runs as the loop's range expression, and held until the
    // frame's lines are flushed.
    std::lock_guard lock(bar_output_mutex());
    for (const BarCommand& command : app.draw(ui, *state)) {
        const std::string line = bar_command_json(command) + "\n";
        (void)std::fwrite(line.data(), 1, line.size(), app.out);
    }
    std::fflush(app.out);
}

}  // namespace qv::app
