/*
 * Draws the session bar for one frame and returns the commands its buttons gave. `bar_ui` first
 * sizes and places the window, then gathers the frame's shared values in a `BarFrame`, paints the
 * panel and hands over to the row and details functions, which append commands to that frame. The
 * mode, the last size and monitor handled and the drag flag are process-wide and outlast a frame.
 * A click on a mode button changes the window's size on the next call, because the size is worked
 * out before anything is drawn.
 */
#include "app/hosting/bar_ui.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <imgui.h>

#include "app/gui/look.hpp"
#include "common/text.hpp"

namespace qv::app {

namespace {

using gui::Rgba;
namespace palette = gui::palette;

// Holds the mode's number as an atomic byte, so reading or setting it needs no lock.
std::atomic<std::uint8_t> g_bar_mode{static_cast<std::uint8_t>(BarMode::Bar)};

// What the window was last sized and placed for. `bar_ui` calls the window when the wanted values
// differ from these, so a bar the user has moved is not pulled back on the next frame. Empty means
// that nothing was sent yet.
struct BarWindowMemory {
    std::mutex size_mutex;
    std::optional<std::pair<float, float>> size;
    std::mutex rect_mutex;
    std::optional<std::array<float, 4>> rect;
};

// Made at the first call and kept until the process ends, so the memory can outlast a window;
// `clear_bar_window_memory` empties it.
BarWindowMemory& bar_memory() {
    static BarWindowMemory memory;
    return memory;
}

// Whether a move is under way: a drag starts one move, not one per frame.
bool g_bar_moving = false;

constexpr Rgba kBarFill{21, 24, 30};
constexpr Rgba kBarOutlineGreen{37, 110, 75};
constexpr Rgba kBarOutlineAmber{136, 97, 36};
constexpr Rgba kBarDisconnectFill{168, 59, 65};
constexpr Rgba kBarOn{62, 86, 156};
constexpr float kBarText = 14.0f;

Rgba bar_status_colour(bool blocked) { return blocked ? palette::amber : palette::green; }

// Gives 0 when `since` lies after `now`: with 100 and 105 the unsigned difference would wrap round
// to an enormous time.
std::uint64_t bar_elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

// Refers to the caller's state and window, so it must not outlive the `bar_ui` call. `earliest` is
// the smallest `since` of the viewers, or `now` without viewers, which shows as 0:00.
struct BarFrame {
    const BarState& state;
    BarWindowCommands& window;
    std::vector<BarCommand> commands;
    std::uint64_t earliest = 0;
    const BarTransfer* transfer = nullptr;
};

// Starts one move per press: the first call that finds the pointer dragged by at least 2 points
// sets the flag, and a call with the button up clears it. The drag handle calls this in both row
// layouts whether or not it is pressed, so a release is noticed wherever the pointer is.
void bar_drag_started(BarWindowCommands& window, bool on_handle_or_panel) {
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        g_bar_moving = false;
        return;
    }
    if (on_handle_or_panel && !g_bar_moving && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 2.0f)) {
        g_bar_moving = true;
        window.start_move();
    }
}

void drag_handle(BarFrame& f) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The button takes the press and stays active while the mouse button is held, so the drag goes
    // on when the pointer leaves this small area.
    ImGui::InvisibleButton("##drag", ImVec2(14, 24));
    const bool hovered = ImGui::IsItemHovered();
    const Rgba dot = hovered ? palette::text : palette::muted;
    const ImVec2 c(pos.x + 7, pos.y + 12);
    for (float dx : {-3.0f, 3.0f}) {
        for (float dy : {-6.0f, 0.0f, 6.0f}) {
            ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(c.x + dx, c.y + dy), 1.6f, gui::to_u32(dot));
        }
    }
    gui::record(gui::last_item_record("shape", "drag handle"));
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    gui::hover_text("Drag to move");
    bar_drag_started(f.window, ImGui::IsItemActive());
}

void bar_status_dot(const BarFrame& f) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // Drawing the circle takes no room in the layout, so this item reserves it; the circle's
    // radius of 5 leaves 1 point free on each side.
    ImGui::Dummy(ImVec2(12, 12));
    const Rgba colour = bar_status_colour(f.state.blocked);
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(pos.x + 6, pos.y + 6), 5.0f, gui::to_u32(colour));
    gui::DrawnItem item = gui::last_item_record("shape", "status dot");
    item.fill = colour;
    gui::record(item);
}

std::string bar_percent_text(const BarTransfer& t) {
    return fmt::format("{} {}%", t.incoming ? "\xE2\xAC\x87" : "\xE2\xAC\x86", bar_transfer_percent(t.done, t.total));
}

void bar_row_actions(BarFrame& f) {
    // Right to left from the row's right edge.
    const float right = ImGui::GetWindowContentRegionMax().x + ImGui::GetWindowPos().x;
    const float top = ImGui::GetCursorScreenPos().y;
    // The content region is relative to the window, which is why the window's position was added
    // to get a screen coordinate. The row is filled from its right end, so the order of the blocks
    // below is the order on screen from right to left, and each `place` belongs to the button
    // right after it.
    gui::RowFromRight row(right, top, 34);
    row.place(28, 28);
    if (gui::icon_button(gui::IconKind::Minus, "Make the bar small").clicked) set_bar_mode(BarMode::Collapsed);
    row.place(28, 28);
    const bool details = bar_mode() == BarMode::Details;
    if (gui::icon_button(details ? gui::IconKind::ChevronUp : gui::IconKind::ChevronDown,
                         details ? "Fewer details" : "Details: viewers, permissions, files")
            .clicked) {
        set_bar_mode(details ? BarMode::Bar : BarMode::Details);
    }
    // Needed before the button is drawn: in a row filled from the right, the width decides where
    // the left edge goes.
    auto button_width = [](const gui::Button& b) {
        return ImGui::CalcTextSize(b.text.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x + 8;
    };
    const gui::Button disconnect = gui::make_button("Disconnect", kBarDisconnectFill, palette::white, {});
    const float dw = button_width(disconnect);
    row.place(dw, 28);
    if (gui::show_button(disconnect, true, ImVec2(dw, 28)).clicked) f.commands.push_back(bar::DisconnectAll{});
    gui::hover_text("End every session now");
    const bool blocked = f.state.blocked;
    const gui::Button control = gui::secondary_button(blocked ? "Give back control" : "Take back control");
    const float cw = button_width(control);
    row.place(cw, 28);
    // Sends the wanted condition and not a toggle, so a second click before a new state arrives
    // asks for the same thing again.
    if (gui::show_button(control, true, ImVec2(cw, 28)).clicked) f.commands.push_back(bar::Block{!blocked});
    gui::hover_text(blocked ? "Viewers may use mouse and keyboard again"
                            : "Viewers can only watch until you give it back");
}

void bar_main_row(BarFrame& f) {
    const float top = ImGui::GetCursorScreenPos().y;
    ImGui::BeginGroup();
    drag_handle(f);
    ImGui::SameLine();
    // The row is 34 points high with its middle at 17; the dot's item is 12 high, so starting at
    // 11 puts its centre at 11 + 6 = 17.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top + 11));
    bar_status_dot(f);
    const std::size_t n = f.state.viewers.size();
    auto text_at = [top](const std::string& text, Rgba colour) {
        ImGui::SameLine();
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top + 8));
        return gui::label(text, kBarText, colour);
    };
    text_at(n == 1 ? std::string("1 connected") : fmt::format("{} connected", n), palette::text);
    std::string who;
    for (const BarViewer& v : f.state.viewers) {
        if (!who.empty()) who += "\n";
        who += fmt::format("{} ({})", v.label, v.access);
    }
    // Belongs to the count label drawn just before, so no other item may come between them.
    if (!who.empty()) gui::hover_text(who);
    text_at(bar_elapsed_text(bar_elapsed(f.state.now, f.earliest)), palette::muted);
    text_at(f.state.screens <= 1 ? std::string("Screen shared")
                                 : fmt::format("Screen {} of {}", f.state.screen, f.state.screens),
            palette::muted);
    if (f.transfer != nullptr) {
        const BarTransfer& t = *f.transfer;
        text_at(bar_percent_text(t), palette::accent);
        gui::hover_text(fmt::format("{} {}: {} of {}", t.incoming ? "Receiving" : "Sending", t.name,
                                    common::human_size(t.done), common::human_size(t.total)));
    }
    ImGui::EndGroup();
    // EndGroup left the cursor below the group, and `bar_row_actions` takes the row's top from the
    // cursor.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top));
    bar_row_actions(f);
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowPos().x + ImGui::GetStyle().WindowPadding.x, top + 34));
    // An item without height, so that the toolkit counts the row's space as content; moving the
    // cursor alone is not meant to do that.
    ImGui::Dummy(ImVec2(1, 0));
}

void bar_collapsed_row(BarFrame& f) {
    const float top = ImGui::GetCursorScreenPos().y;
    drag_handle(f);
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top + 6));
    bar_status_dot(f);
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top + 3));
    gui::label(fmt::format("{} \xC2\xB7 {}", f.state.viewers.size(),
                           bar_elapsed_text(bar_elapsed(f.state.now, f.earliest))),
               kBarText, palette::text);
    if (f.transfer != nullptr) {
        ImGui::SameLine();
        gui::label(bar_percent_text(*f.transfer), kBarText, palette::accent);
    }
    const float right = ImGui::GetWindowContentRegionMax().x + ImGui::GetWindowPos().x;
    // The window padding puts `top` 6 points down in the 38-point bar, so this row runs from 1 to
    // 35 with its middle at 18. The handle (6 + 12) and the dot (6 + 6 + 6) are centred on the
    // same line.
    gui::RowFromRight row(right, top - 5, 34);
    row.place(28, 28);
    if (gui::icon_button(gui::IconKind::ChevronDown, "Show the bar").clicked) set_bar_mode(BarMode::Bar);
}

void bar_permission_toggles(BarFrame& f, const BarViewer& v) {
    // In the order of `BarViewer::perms`, since one index picks both the name and the flag.
    static const char* const kNames[4] = {"Control", "Sound", "Files", "Clipboard"};
    // Clicks change this copy while the buttons are drawn from the state, so a toggle looks
    // different only once a new state brings the change. The command carries all four flags: from
    // {true, true, false, false}, a click on Files sends {true, true, true, false}.
    std::array<bool, 4> flags = v.perms;
    bool changed = false;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) ImGui::SameLine();
        const bool on = v.perms[i];
        const gui::Button b = on ? gui::make_button(kNames[i], kBarOn, palette::white, {})
                                 : gui::make_button(kNames[i], palette::card, palette::dim, {});
        ImGui::PushID(static_cast<int>(i));
        if (gui::show_button(b).clicked) {
            flags[i] = !flags[i];
            changed = true;
        }
        ImGui::PopID();
        gui::hover_text(on ? "Allowed (click to turn off)" : "Off (click to allow)");
    }
    if (changed) f.commands.push_back(bar::Perms{v.id, flags});
}

void bar_viewer_card(BarFrame& f, const BarViewer& v) {
    // The toolkit's integer IDs have 32 bits, so the viewer's id goes in as two parts. Ids 1 and
    // 2147483649 share their low 31 bits, and the second part (0 and 1) tells them apart.
    ImGui::PushID(static_cast<int>(v.id & 0x7FFFFFFF));
    ImGui::PushID(static_cast<int>(v.id >> 31));
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // A splitter of the card's own: the transfer card inside splits the draw list's channels too, and
    // nested splits of one splitter are not allowed.
    ImDrawListSplitter layers;
    // The card's height is known only after its content is laid out, yet its background has to lie
    // underneath. The content therefore goes to channel 1 first, the background to channel 0
    // later, and the merge puts them in order.
    layers.Split(dl, 2);
    layers.SetCurrentChannel(dl, 1);
    ImGui::SetCursorScreenPos(ImVec2(start.x + 10, start.y + 10));
    ImGui::BeginGroup();
    ImGui::PushItemWidth(width - 20);
    {
        // The header, right to left: Disconnect, then the title in the rest.
        const gui::Button disconnect =
            gui::make_button("Disconnect", Rgba{71, 38, 45}, Rgba{255, 196, 198}, {1.0f, Rgba{128, 51, 57}});
        const float dw = ImGui::CalcTextSize("Disconnect").x + 2 * ImGui::GetStyle().FramePadding.x + 8;
        const float top = ImGui::GetCursorScreenPos().y;
        ImGui::SetCursorScreenPos(ImVec2(start.x + width - 10 - dw, top));
        if (gui::show_button(disconnect, true, ImVec2(dw, 24)).clicked) f.commands.push_back(bar::Disconnect{v.id});
        ImGui::SetCursorScreenPos(ImVec2(start.x + 10, top));
        // The title gets what the button leaves: a card 684 wide with a 90-point button gives 684
        // - 30 - 90 = 564, the 30 being both margins and the gap. The lower bound of 1 matters
        // because the toolkit reads a zero or negative child width as relative to the space
        // available.
        ImGui::BeginChild("##title", ImVec2(std::max(width - 30 - dw, 1.0f), 36), false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
        gui::scoped_ui("title", v.label,
                       fmt::format("{} \xC2\xB7 {} \xC2\xB7 {}", v.access,
                                   bar_elapsed_text(bar_elapsed(f.state.now, v.since)),
                                   v.direct ? "direct" : "via server"));
        ImGui::EndChild();
    }
    bar_permission_toggles(f, v);
    if (v.transfer) {
        // 4 points below the toggles, without the toolkit's spacing.
        ImGui::SetCursorScreenPos(ImVec2(start.x + 10, ImGui::GetItemRectMax().y + 4));
        gui::tinted_frame(v.transfer->incoming ? "Receiving" : "Sending", v.transfer->name, v.transfer->done,
                          v.transfer->total, false);
    }
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    // After EndGroup the last item is the whole group, so this is the end of the content plus a
    // margin equal to the one at the top.
    const float bottom = ImGui::GetItemRectMax().y + 10;
    layers.SetCurrentChannel(dl, 0);
    dl->AddRectFilled(start, ImVec2(start.x + width, bottom), gui::to_u32(palette::secondary), 10.0f);
    layers.Merge(dl);
    // Back to the corner, so that one item of the card's full size stands for it in the
    // surrounding list.
    ImGui::SetCursorScreenPos(start);
    // The card's own height, without the toolkit's spacing after it: the details height counts only it and
    // the 4-point gap.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    ImGui::Dummy(ImVec2(width, bottom - start.y));
    ImGui::PopStyleVar();
    ImGui::PopID();
    ImGui::PopID();
}

void bar_screen_row(BarFrame& f) {
    gui::label("Shared screen:", kBarText, palette::muted);
    // The state's screen count has no upper limit of its own, so the loop stops at 64 buttons.
    for (std::uint64_t i = 1; i <= f.state.screens && i <= 64; ++i) {
        ImGui::SameLine();
        const bool current = i == f.state.screen;
        const gui::Button b = current ? gui::make_button(fmt::format("Screen {}", i), kBarOn, palette::white, {})
                                      : gui::make_button(fmt::format("Screen {}", i), palette::card, palette::text, {});
        // The state counts screens from 1 and the command from 0: a click on "Screen 3" sends
        // index 2. The current screen's button sends nothing.
        if (gui::show_button(b).clicked && !current) f.commands.push_back(bar::Screen{i - 1});
    }
}

void bar_details_list(BarFrame& f) {
    for (const BarViewer& v : f.state.viewers) {
        bar_viewer_card(f, v);
        // With the vertical spacing at zero the gap is exactly the 4 points of the item below;
        // otherwise the toolkit would add its own.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
        ImGui::Dummy(ImVec2(1, 4));
        ImGui::PopStyleVar();
    }
    if (f.state.screens > 1) bar_screen_row(f);
    if (gui::show_button(gui::secondary_button("Open Quorvane")).clicked) f.commands.push_back(bar::Open{});
}

void bar_body(BarFrame& f) {
    // Read once, so a mode button clicked while the row is drawn does not switch the layout
    // halfway through the frame.
    const BarMode mode = bar_mode();
    if (mode == BarMode::Collapsed) {
        bar_collapsed_row(f);
    } else {
        const float row_top = ImGui::GetCursorScreenPos().y;
        bar_main_row(f);
        if (mode == BarMode::Details) {
            // 6 points below the 34-point row, as the details height counts them.
            ImGui::SetCursorScreenPos(
                ImVec2(ImGui::GetWindowPos().x + ImGui::GetStyle().WindowPadding.x, row_top + 34 + 6));
            // A size of zero takes the rest of the window, and the list scrolls inside it when it
            // is longer, as it can be once the window's height is capped.
            ImGui::BeginChild("##details", ImVec2(0, 0), false);
            bar_details_list(f);
            ImGui::EndChild();
        }
    }
    // The panel's own area moves the window too, where no widget took the press.
    const bool on_panel = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
                          !ImGui::IsAnyItemActive() && ImGui::IsMouseDown(ImGuiMouseButton_Left);
    // Reached only with the button held, so this call cannot clear the moving flag; the handle's
    // call earlier in the frame does that.
    if (on_panel) bar_drag_started(f.window, true);
}

}  // namespace

BarMode bar_mode() { return static_cast<BarMode>(g_bar_mode.load()); }
void set_bar_mode(BarMode mode) { g_bar_mode.store(static_cast<std::uint8_t>(mode)); }

// Makes the next `bar_ui` call send the size again, and the position too if the state names a
// monitor. The first lock is released before the second is taken, so the two are not held
// together.
void clear_bar_window_memory() {
    BarWindowMemory& m = bar_memory();
    {
        std::lock_guard lock(m.size_mutex);
        m.size.reset();
    }
    std::lock_guard lock(m.rect_mutex);
    m.rect.reset();
}

// The details height is a sum of fixed parts that has to follow what the drawing functions lay
// out. Two viewers, one of them with a transfer, and two screens give 56 + 168 + 96 + 40 + 50 =
// 410. Five viewers with transfers and one screen would need 946 and get 520.
std::pair<float, float> bar_window_size(BarMode mode, const BarState& state) {
    if (mode == BarMode::Collapsed) return {250, 38};
    if (mode == BarMode::Bar) return {700, 46};
    float height = 56;
    for (const BarViewer& v : state.viewers) height += v.transfer ? 168 : 96;
    if (state.screens >= 2) height += 40;
    height += 50;
    return {700, std::min(height, 520.0f)};
}

// 75 seconds give 1:15 and 3675 give 1:01:15. Hours are not folded into days, so 90000 seconds
// read 25:00:00.
std::string bar_elapsed_text(std::uint64_t seconds) {
    if (seconds < 3600) return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// Rounds down, so 199 of 200 is 99, and does not stop at 100: 300 of 200 is 150. An unknown or
// empty total gives 0 instead of a division by zero. The product is taken in 128 bits because
// `done` times 100 can exceed 64, and a quotient too large for the result becomes its maximum.
std::uint64_t bar_transfer_percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 0;
    const unsigned __int128 p = static_cast<unsigned __int128>(done) * 100 / total;
    return p > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(p);
}

std::vector<BarCommand> bar_ui(gui::UiContext& ui, BarWindowCommands& window, const BarState& state) {
    BarWindowMemory& memory = bar_memory();
    const auto size = bar_window_size(bar_mode(), state);
    {
        std::lock_guard lock(memory.size_mutex);
        // The lock is held during the window call, so the stored size and the one sent stay in
        // step. The mutex is not recursive: `set_inner_size` must not lead back to
        // `clear_bar_window_memory`.
        if (memory.size != size) {
            memory.size = size;
            window.set_inner_size(size.first, size.second);
        }
    }
    if (state.monitor) {
        std::lock_guard lock(memory.rect_mutex);
        // Compares the monitor alone, so going from the 700-point bar to the 250-point one resizes
        // the window without centring it again.
        if (memory.rect != state.monitor) {
            memory.rect = state.monitor;
            const auto [mx, my, mw, mh] = *state.monitor;
            (void)mh;
            const float ppp = ui.pixels_per_point() > 0 ? ui.pixels_per_point() : 1.0f;
            // The monitor is in physical pixels and the bar in points. At 2 pixels per point, a
            // monitor at x 1920 that is 2560 wide gives 1920 + (2560 - 1400) / 2 = 2500, sent as
            // 1250 points. A bar wider than the monitor starts at its left edge.
            const float x = mx + std::max((mw - size.first * ppp) / 2, 0.0f);
            window.set_outer_position(x / ppp, my / ppp + 4);
        }
    }

    BarFrame f{state, window, {}, state.now, nullptr};
    bool any = false;
    for (const BarViewer& v : state.viewers) {
        // The first viewer replaces the default `now`; the later ones can only lower the value.
        f.earliest = any ? std::min(f.earliest, v.since) : v.since;
        any = true;
        // Points into the caller's state. The first viewer with a transfer supplies the one in the
        // row; the details show each viewer's own.
        if (f.transfer == nullptr && v.transfer) f.transfer = &*v.transfer;
    }

    const ImGuiIO& io = ImGui::GetIO();
    // Without an area given by the window, the bar fills the whole display.
    const gui::Rect area = window.drawing_area().value_or(gui::Rect{0, 0, io.DisplaySize.x, io.DisplaySize.y});
    ImGui::SetNextWindowPos(ImVec2(area.x0, area.y0));
    ImGui::SetNextWindowSize(ImVec2(area.width(), area.height()));
    // Begin reads the padding, so it is pushed before. It also has to stay until after End,
    // because the rows take their left edge from the style's value.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 6));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    // Never focused by appearing: inside the main window it must not take the keys from a field there. It
    // comes to the front when clicked (a window that never does is made behind the others).
    ImGui::Begin("Quorvane session###session_bar", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoFocusOnAppearing);
    const Rgba outline = state.blocked ? kBarOutlineAmber : kBarOutlineGreen;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The toolkit's own background is switched off, so the panel is painted here, before the body,
    // to lie beneath it.
    dl->AddRectFilled(ImVec2(area.x0, area.y0), ImVec2(area.x1, area.y1), gui::to_u32(kBarFill), 10.0f);
    // The toolkit centres a rectangle's line on its pixels by itself: the outline is the panel's outer pixel.
    dl->AddRect(ImVec2(area.x0, area.y0), ImVec2(area.x1, area.y1), gui::to_u32(outline), 10.0f, 0, 1.0f);
    gui::DrawnItem panel;
    panel.kind = "frame";
    panel.label = "session bar";
    panel.rect = area;
    panel.fill = kBarFill;
    panel.stroke = outline;
    gui::record(panel);
    bar_body(f);
    ImGui::End();
    ImGui::PopStyleVar(2);
    // A member of a local is not moved on return by itself; the explicit move spares a copy of the
    // list.
    return std::move(f.commands);
}

}  // namespace qv::app
