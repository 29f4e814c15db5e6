/*
 * Lets the user pick which remote screen to view, from tiles arranged like the remote desktop and
 * a list below them. show_screen_chooser copies the shared state under its lock, settles an
 * outstanding request, draws the window through screen_picker and hands a click to choose_screen,
 * whose message goes out on the port. A choice that needs the remote user's consent stays in
 * app.screen_request until an answer, the switch itself or the time limit clears it. Only one such
 * request can be outstanding.
 */
#include "app/viewer/screen_choice.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "app/gui/look.hpp"

namespace qv::app {

namespace {

namespace palette = gui::palette;

// A screen's edges in remote pixels, x1 and y1 lying just past the last one. The boxes stay
// unscaled until the tiles are made.
struct Box {
    double x0, y0, x1, y1;
};

// picker_layout and screen_picker must agree on this count, because a tile is looked up by its
// screen's position in the list.
std::size_t shown_count(const std::vector<RemoteMonitor>& screens) {
    return std::min(screens.size(), kMaxPickerScreens);
}

const char* tile_state_text(ScreenState s) {
    switch (s) {
    case ScreenState::Current:
        return "shown now";
    case ScreenState::Pending:
        return "asking\u2026";
    case ScreenState::NotShared:
        return "not shared";
    case ScreenState::AsksFirst:
        return "asks first";
    // Empty, because screen_picker shows the screen's size instead.
    case ScreenState::Switchable:
        return "";
    }
    return "";
}

const char* list_state_text(ScreenState s) {
    switch (s) {
    case ScreenState::Current:
        return "shown now";
    case ScreenState::Pending:
        return "waiting for the computer's user";
    case ScreenState::NotShared:
        return "not shared: the computer's user is asked to share it";
    case ScreenState::AsksFirst:
        return "the computer's user is asked first";
    case ScreenState::Switchable:
        return "";
    }
    return "";
}

void centred_text(ImDrawList* dl, float size, gui::Rgba colour, ImVec2 centre, const std::string& text,
                  const char* kind) {
    ImFont* font = gui::app_font(size);
    const ImVec2 ts = gui::text_size(font, size, text);
    const ImVec2 pos(centre.x - ts.x / 2, centre.y - ts.y / 2);
    gui::draw_text(dl, font, size, pos, gui::to_u32(colour), text);
    gui::DrawnItem item;
    item.kind = kind;
    item.label = text;
    item.rect = gui::Rect{pos.x, pos.y, pos.x + ts.x, pos.y + ts.y};
    item.colour = colour;
    item.font_size = size;
    gui::record(item);
}

}  // namespace

// Works in remote pixels first, falls back to a row when the positions are no use, then applies
// one scale and centres the result in row_width. Two 1920 × 1080 screens at x = 0 and x = 1920 in
// a row 384 wide get 384 / 3840 = 0.1 by width; if kPickerMaxHeight allows that scale, the tiles
// run from 3 to 189 and from 195 to 381. No screens give an empty layout.
PickerLayout picker_layout(const std::vector<RemoteMonitor>& screens, float row_width) {
    PickerLayout out;
    const std::size_t n = shown_count(screens);
    if (n == 0) return out;
    std::vector<Box> boxes;
    boxes.reserve(n);
    bool moved = false;
    for (std::size_t i = 0; i < n; ++i) {
        const RemoteMonitor& m = screens[i];
        const double x = static_cast<double>(m.x), y = static_cast<double>(m.y);
        // A size of zero counts as 1, which keeps the bounding box from being empty and the
        // divisions by its sides from dividing by zero.
        boxes.push_back(Box{x, y, x + static_cast<double>(std::max<std::uint64_t>(m.w, 1)),
                            y + static_cast<double>(std::max<std::uint64_t>(m.h, 1))});
        // Screens that all sit at the origin tell nothing about their arrangement, so they are
        // laid out in a row.
        if (m.x != 0 || m.y != 0) moved = true;
    }
    bool overlap = false;
    for (std::size_t i = 0; i < n && !overlap; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const double w = std::min(boxes[i].x1, boxes[j].x1) - std::max(boxes[i].x0, boxes[j].x0);
            const double h = std::min(boxes[i].y1, boxes[j].y1) - std::max(boxes[i].y0, boxes[j].y0);
            // Screens that merely touch have a common width or height of 0. More than one square
            // pixel in common rules the reported positions out.
            if (w > 0 && h > 0 && w * h > 1.0) {
                overlap = true;
                break;
            }
        }
    }
    if (!moved || overlap) {
        out.side_by_side = true;
        double left = 0;
        // Keeps the sizes and replaces the positions: two screens 1920 wide take 0 to 1920 and
        // 1920 to 3840, both from height 0.
        for (Box& b : boxes) {
            const double w = b.x1 - b.x0, h = b.y1 - b.y0;
            b = Box{left, 0, left + w, h};
            left += w;
        }
    }
    Box bound = boxes.front();
    for (const Box& b : boxes) {
        bound.x0 = std::min(bound.x0, b.x0);
        bound.y0 = std::min(bound.y0, b.y0);
        bound.x1 = std::max(bound.x1, b.x1);
        bound.y1 = std::max(bound.y1, b.y1);
    }
    const double bw = bound.x1 - bound.x0, bh = bound.y1 - bound.y0;
    // A single scale for both directions keeps the proportions; the smaller of the two ratios
    // makes the arrangement fit in height and in width.
    double scale = kPickerMaxHeight / bh;
    const double by_width = row_width / bw;
    if (!std::isnan(by_width)) scale = std::min(scale, by_width);
    if (std::isnan(scale) || !std::isfinite(scale)) scale = 0;
    out.scale = scale;
    out.height = static_cast<float>(bh * scale);
    const double origin = row_width / 2.0 - bw * scale / 2.0;
    for (const Box& b : boxes) {
        // The inset of 3 on each side leaves 6 between neighbours. A box scaled to less than 6
        // comes out with its edges crossed, so screen_picker widens it to at least 1.
        out.tiles.push_back(gui::Rect{static_cast<float>(origin + (b.x0 - bound.x0) * scale + 3),
                                      static_cast<float>((b.y0 - bound.y0) * scale + 3),
                                      static_cast<float>(origin + (b.x1 - bound.x0) * scale - 3),
                                      static_cast<float>((b.y1 - bound.y0) * scale - 3)});
    }
    return out;
}

// The first match wins: the screen on view is Current even while a request for it is pending, and
// a pending one no longer tells whether it is shared. Switching without asking needs both an open
// screen and the control permission.
ScreenState screen_state(const RemoteMonitor& m, std::uint64_t current, bool control,
                         std::optional<std::uint64_t> pending) {
    if (m.index == current) return ScreenState::Current;
    if (pending && m.index == *pending) return ScreenState::Pending;
    if (!m.listed) return ScreenState::NotShared;
    if (!(m.open && control)) return ScreenState::AsksFirst;
    return ScreenState::Switchable;
}

// The flag is set only when the chooser really opens, so waiting for a picture or a second screen
// does not use up the one automatic opening. Once closed by the user, it does not come back by
// itself.
void open_picker_automatically(ViewerWindowState& app, std::size_t screen_count, bool have_picture) {
    if (screen_count >= 2 && !app.picker_shown_once && have_picture) {
        app.screen_picker_open = true;
        app.picker_shown_once = true;
    }
}

// The first outcome that holds clears the request, so a request gives at most one notice. The
// answer about sharing is looked at first, then the switch having happened, then a refusal and
// last the time limit. With no request outstanding, a refusal or answer has no effect.
void resolve_screen_request(ViewerWindowState& app, std::optional<std::uint64_t> refused, ShareAnswer answer,
                            std::uint64_t current, Clock::time_point now) {
    if (!app.screen_request) return;
    const auto [index, asked_at] = *app.screen_request;
    const auto age = now > asked_at ? now - asked_at : Clock::duration::zero();
    if (answer == ShareAnswer::Yes) {
        app.screen_request.reset();
        app.viewer_notice =
            "The computer's user is sharing more screens: Quorvane restarts there. Connect again in a moment.";
    } else if (answer == ShareAnswer::No) {
        app.screen_request.reset();
        app.viewer_notice = "The computer's user keeps sharing only the screens you see.";
    } else if (current == index) {
        // The switch itself is the answer, so the chooser closes without a notice.
        app.screen_request.reset();
        app.screen_picker_open = false;
    } else if (refused) {
        app.screen_request.reset();
        // Screens are numbered from 1 for the user; kNoScreenIndex is printed as it is instead of
        // being counted up.
        app.viewer_notice = fmt::format("The computer's user kept the current screen (screen {} was not shown).",
                                        index == kNoScreenIndex ? index : index + 1);
    } else if (age > kScreenRequestLimit) {
        app.screen_request.reset();
        app.viewer_notice = "No answer from the computer's user.";
    }
}

// Returns the message to send, or nothing. A listed, open screen with control closes the chooser
// at once. A listed one that needs consent gets the same "monitor" message, but is recorded as a
// request and the chooser stays open. An unlisted one gets "share_screens", which carries no
// index; the wanted index is kept only in app.screen_request.
std::optional<nlohmann::json> choose_screen(ViewerWindowState& app, std::uint64_t choice,
                                            const std::vector<RemoteMonitor>& screens, std::uint64_t current,
                                            bool control, Clock::time_point now) {
    // Tested before the outstanding request, so choosing the screen on view still closes the
    // chooser while an answer is awaited.
    if (choice == current) {
        app.screen_picker_open = false;
        return std::nullopt;
    }
    if (app.screen_request) return std::nullopt;
    const auto found =
        std::find_if(screens.begin(), screens.end(), [&](const RemoteMonitor& m) { return m.index == choice; });
    if (found == screens.end()) return std::nullopt;
    // Drops the outcome of an earlier request, which would otherwise still be shown beside the new
    // choice.
    app.viewer_notice.reset();
    if (found->listed && found->open && control) {
        app.screen_picker_open = false;
    } else {
        app.screen_request = std::pair{choice, now};
    }
    if (found->listed) return nlohmann::json{{"t", "monitor"}, {"i", choice}};
    return nlohmann::json{{"t", "share_screens"}};
}

void spinner(float radius) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 centre(pos.x + radius, pos.y + radius + 2);
    // The start advances 6 radians a second, so a turn takes just over a second; the arc covers
    // 4.5 radians, about 258 degrees.
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(centre, radius, start, start + 4.5f, 20);
    dl->PathStroke(gui::to_u32(palette::accent), 0, 2.0f);
    // Drawing into the list takes no layout space, so this reserves it: the diameter plus 2 above
    // and 2 below.
    ImGui::Dummy(ImVec2(2 * radius, 2 * radius + 4));
    gui::DrawnItem item;
    item.kind = "spinner";
    item.label = "spinner";
    item.rect = gui::Rect{pos.x, pos.y, pos.x + 2 * radius, pos.y + 2 * radius + 4};
    gui::record(item);
}

void screen_request_note(std::uint64_t pending) {
    spinner();
    ImGui::SameLine(0, 8);
    gui::label(fmt::format("Asked the computer's user to show screen {}", pending + 1), gui::kBodySize, palette::text);
}

// Draws and reports: the result is the index of the screen clicked as a tile or a line, and the
// caller acts on it. picker_open changes only through the "Keep this screen" button.
std::optional<std::uint64_t> screen_picker(const PickerInputs& in, bool& picker_open) {
    static const std::vector<RemoteMonitor> none;
    const std::vector<RemoteMonitor>& screens = in.screens ? *in.screens : none;
    const std::size_t n = shown_count(screens);
    std::optional<std::uint64_t> choice;

    const float width = std::max(1.0f, in.width);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 0));
    // An item without height but of full width, so the self-sizing window is at least this wide
    // however short its texts are.
    ImGui::Dummy(ImVec2(width, 0));
    gui::label(fmt::format("This computer has {} screens. Which one do you want to see?", screens.size()),
               gui::kBodySize, palette::muted, gui::FontStyle::Regular, true);
    ImGui::Dummy(ImVec2(0, 10));

    const float row_width = width;
    const PickerLayout layout = picker_layout(screens, row_width);
    const ImVec2 row = ImGui::GetCursorScreenPos();
    // Reserves the whole row, since the tiles are then placed over it by absolute position; after
    // the loop the cursor is set to just below the row.
    ImGui::Dummy(ImVec2(row_width, layout.height));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRect(row, ImVec2(row.x + row_width, row.y + layout.height), true);
    for (std::size_t i = 0; i < n; ++i) {
        const RemoteMonitor& m = screens[i];
        const gui::Rect& t = layout.tiles[i];
        const ImVec2 a(row.x + t.x0, row.y + t.y0),
            b(row.x + std::max(t.x1, t.x0 + 1), row.y + std::max(t.y1, t.y0 + 1));
        ImGui::SetCursorScreenPos(a);
        // The buttons are all named "tile"; the list position keeps their identifiers apart even
        // if two screens report the same index.
        ImGui::PushID(static_cast<int>(i));
        ImGui::PushID(fmt::format("screen {}", m.index).c_str());
        const bool clicked = ImGui::InvisibleButton("tile", ImVec2(b.x - a.x, b.y - a.y));
        const bool hovered = ImGui::IsItemHovered();
        ImGui::PopID();
        ImGui::PopID();
        if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        if (clicked) choice = m.index;
        const ScreenState state = screen_state(m, in.current, in.control, in.pending);
        const bool pending = in.pending && *in.pending == m.index && state != ScreenState::Current;
        gui::Rgba fill{26, 29, 36}, outline{44, 49, 60};
        float line = 1;
        if (state == ScreenState::Current) {
            fill = gui::Rgba{49, 65, 113};
            outline = palette::accent;
            line = 2;
        } else if (!m.listed) {
            // An unlisted screen keeps its darker fill even while it is asked for; only the
            // outline turns amber.
            fill = gui::Rgba{21, 24, 30};
            outline = pending ? palette::amber : gui::Rgba{100, 106, 120};
            line = pending ? 1.5f : 1;
        } else {
            if (hovered) fill = gui::Rgba{34, 38, 47};
            if (pending || state == ScreenState::AsksFirst) {
                outline = palette::amber;
                line = 1.5f;
            }
        }
        dl->AddRectFilled(a, b, gui::to_u32(fill), 6);
        dl->AddRect(a, b, gui::to_u32(outline), 6, 0, line);
        gui::DrawnItem tile;
        tile.kind = "tile";
        tile.label = fmt::format("screen {}", m.index + 1);
        tile.rect = gui::Rect{a.x, a.y, b.x, b.y};
        tile.fill = fill;
        tile.stroke = outline;
        tile.hovered = hovered;
        tile.clicked = clicked;
        tile.selected = state == ScreenState::Current;
        gui::record(tile);
        const ImVec2 centre((a.x + b.x) / 2, (a.y + b.y) / 2);
        centred_text(dl, 26, palette::text, ImVec2(centre.x, centre.y - 8), fmt::format("{}", m.index + 1),
                     "tile_number");
        std::string state_text = tile_state_text(pending ? ScreenState::Pending : state);
        // A screen that can be switched to at once has no state to tell, so its size stands there,
        // such as 1920×1080.
        if (state == ScreenState::Switchable && !pending) state_text = fmt::format("{}\u00D7{}", m.w, m.h);
        centred_text(dl, 11.5f, state == ScreenState::Current ? palette::text : palette::muted,
                     ImVec2(centre.x, centre.y + 16), state_text, "tile_state");
        if (m.primary) {
            ImFont* f = gui::app_font(10.5f);
            gui::draw_text(dl, f, 10.5f, ImVec2(a.x + 6, a.y + 4), gui::to_u32(palette::muted), "main");
        }
    }
    dl->PopClipRect();
    ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + layout.height));
    ImGui::Dummy(ImVec2(0, 8));

    for (std::size_t i = 0; i < n; ++i) {
        const RemoteMonitor& m = screens[i];
        const ScreenState state = screen_state(m, in.current, in.control, in.pending);
        const std::string text =
            state == ScreenState::Switchable ? m.label : fmt::format("{} \u2014 {}", m.label, list_state_text(state));
        ImGui::PushID(static_cast<int>(i));
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        // A line wider than the chooser wraps inside it.
        ImFont* font = ImGui::GetFont();
        const float font_size = ImGui::GetFontSize();
        // Selectable does not wrap its label, so it gets a hidden one and the height measured
        // here, and the text is drawn over it at the position taken beforehand. Measuring and
        // drawing must use the same font, size and width, or the highlight no longer covers the
        // text.
        const ImVec2 text_size = font->CalcTextSizeA(font_size, FLT_MAX, width, text.c_str());
        const bool clicked =
            ImGui::Selectable("##line", state == ScreenState::Current, 0, ImVec2(0, std::max(text_size.y, font_size)));
        ImGui::GetWindowDrawList()->AddText(font, font_size, pos, ImGui::GetColorU32(ImGuiCol_Text), text.c_str(),
                                            nullptr, width);
        ImGui::PopID();
        if (clicked) choice = m.index;
        gui::DrawnItem line;
        line.kind = "selectable";
        line.label = text;
        line.rect = gui::Rect{pos.x, pos.y, ImGui::GetItemRectMax().x, ImGui::GetItemRectMax().y};
        line.selected = state == ScreenState::Current;
        line.clicked = clicked;
        gui::record(line);
    }
    ImGui::Dummy(ImVec2(0, 8));

    // Looks only at the screens drawn, so the hint refers to one the user can find above.
    const bool some_not_shared = std::any_of(screens.begin(), screens.begin() + static_cast<std::ptrdiff_t>(n),
                                             [](const RemoteMonitor& m) { return !m.listed; });
    // At most one of these shows: a request still waiting goes before the last notice, and both go
    // before the general hints.
    if (in.pending) {
        screen_request_note(*in.pending);
    } else if (in.message) {
        gui::label(*in.message, gui::kBodySize, palette::amber, gui::FontStyle::Regular, true);
    } else if (some_not_shared) {
        gui::hint_text(
            "\"Not shared\": that computer's desktop gives Quorvane only the screens its user picked. Asking for one "
            "asks them to share more; Quorvane restarts there and you connect again.");
    } else if (!in.control) {
        gui::hint_text("Without mouse & keyboard permission, the computer's user is asked before the screen changes.");
    }
    ImGui::Dummy(ImVec2(0, 8));
    if (gui::show_button(
            gui::make_button("Keep this screen", palette::secondary, palette::text, gui::Stroke{1, palette::border}))
            .clicked) {
        picker_open = false;
    }
    ImGui::PopStyleVar();
    return choice;
}

// An outstanding request is settled before the test whether the chooser is open, so an answer is
// handled even while it is closed. `free` is the space the window may use, less a margin.
void show_screen_chooser(ViewerWindowState& app, gui::UiContext& ui, const ViewerSharedPtr& shared, const OutgoingPort* port,
                         const gui::Rect& free) {
    (void)ui;
    std::vector<RemoteMonitor> screens;
    std::uint64_t current = 0;
    bool control = true;
    std::optional<std::uint64_t> refused;
    ShareAnswer answer = ShareAnswer::None;
    {
        // Copies keep the lock short: it is released before anything is drawn.
        auto s = shared->lock();
        screens = s->monitors;
        current = s->current_monitor;
        control = s->permissions.control;
    }
    // 1.
    open_picker_automatically(app, screens.size(), app.screen_texture.has_value());
    // 2. / 3.
    {
        auto s = shared->lock();
        // Read and reset in one step under the lock, so a refusal or an answer is acted on once
        // and cannot settle a later request.
        refused = std::exchange(s->screen_refused, std::nullopt);
        answer = std::exchange(s->share_answer, ShareAnswer::None);
    }
    const Clock::time_point now = Clock::now();
    resolve_screen_request(app, refused, answer, current, now);
    // 4.
    if (!app.screen_picker_open) return;
    // Begin sets this to false when the window's close button is clicked.
    bool open = true;
    constexpr float kMargin = 8, kPadding = 14;
    const ImVec2 room(std::max(1.0f, free.width() - 2 * kMargin), std::max(1.0f, free.height() - 2 * kMargin));
    // Hung from the top of the free space: a height that settles over the first frames moves no tile.
    ImGui::SetNextWindowPos(ImVec2((free.x0 + free.x1) / 2, free.y0 + kMargin), ImGuiCond_Always, ImVec2(0.5f, 0));
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), room);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPadding, kPadding));
    const bool visible =
        ImGui::Begin("Choose a screen", &open,
                     ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
    // Begin has already taken the padding, so popping it here keeps it from windows opened inside
    // this one.
    ImGui::PopStyleVar();
    std::optional<std::uint64_t> choice;
    if (visible) {
        gui::DrawnItem window;
        window.kind = "window";
        window.label = "Choose a screen";
        window.rect = gui::Rect{ImGui::GetWindowPos().x, ImGui::GetWindowPos().y,
                                ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                                ImGui::GetWindowPos().y + ImGui::GetWindowSize().y};
        gui::record(window);
        PickerInputs in;
        in.screens = &screens;
        in.current = current;
        in.control = control;
        if (app.screen_request) in.pending = app.screen_request->first;
        in.message = app.viewer_notice;
        // Room for a vertical scroll bar, which a window lower than its content shows.
        in.width = std::min(kPickerWidth, room.x - 2 * kPadding - ImGui::GetStyle().ScrollbarSize);
        choice = screen_picker(in, app.screen_picker_open);
    }
    // Dear ImGui needs End for every Begin, including one that returned false.
    ImGui::End();
    if (!open) app.screen_picker_open = false;
    if (choice) {
        // Uses the same copies the tiles were drawn from, so a click does what the tile's state
        // promised. Most choices that give no message, such as the screen on view, end here
        // without anything being sent.
        if (auto msg = choose_screen(app, *choice, screens, current, control, now)) send_json(port, *msg);
    }
}

}  // namespace qv::app
