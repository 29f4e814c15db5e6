/*
 * Draws the remote picture and turns the window's input into messages for the outgoing port.
 * remote_screen_area paints the picture, fitted or zoomed, and map_to_remote uses the painted
 * rectangle to turn pointer positions into remote pixels. With control allowed, the pointer goes
 * out first, then the events in their order, and last the modifier state. What the host was told
 * is pressed is kept in app, so that a chord key or mouse button is released only after its press
 * went out.
 */
#include "app/viewer/screen_area.hpp"

#include <cmath>
#include <limits>

#include <imgui.h>

#include "app/gui/fonts.hpp"
#include "app/viewer/session_slot.hpp"

namespace qv::app {

namespace {

using common::KeyCode;
using common::NamedKey;
using gui::Key;

ImTextureID texture_id(const gui::Texture& t) {
    return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(t.id.value));
}

common::WireMsg input(common::InputEvent e) { return common::WireMsg{std::move(e)}; }

// Draws the picture into an interactive rectangle of `size` at the cursor.
gui::Response paint_picture(const gui::Texture& picture, ImVec2 size) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // Dear ImGui does not accept a zero-sized button, hence the minimum of 1. All three mouse
    // buttons are named so that each can make the picture the active item, not just the left one.
    ImGui::InvisibleButton(
        "remote screen", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)),
        ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight | ImGuiButtonFlags_MouseButtonMiddle);
    const ImVec2 end(pos.x + size.x, pos.y + size.y);
    ImGui::GetWindowDrawList()->AddImage(texture_id(picture), pos, end, ImVec2(0, 0), ImVec2(1, 1));
    gui::DrawnItem item;
    item.kind = "picture";
    item.label = picture.name;
    item.rect = gui::Rect{pos.x, pos.y, end.x, end.y};
    item.hovered = ImGui::IsItemHovered();
    gui::record(item);
    return gui::Response{false, item.hovered, false, item.rect};
}

std::optional<common::MouseButton> button_of(gui::PointerButton b) {
    switch (b) {
    case gui::PointerButton::Primary:
        return common::MouseButton::Left;
    case gui::PointerButton::Secondary:
        return common::MouseButton::Right;
    case gui::PointerButton::Middle:
        return common::MouseButton::Middle;
    default:
        return std::nullopt;
    }
}

// Returns a reference, so handle_events reads and updates the same flag; whatever is neither left
// nor right uses the middle flag.
bool& down_flag(ButtonsDown& b, common::MouseButton m) {
    return m == common::MouseButton::Left ? b.left : m == common::MouseButton::Right ? b.right : b.middle;
}

// Sends only the difference between what the host was told and what is wanted: with Shift sent and
// Ctrl wanted, Shift goes up, then Ctrl goes down.
void send_modifiers(ViewerWindowState& app, const OutgoingPort* port, ModifierState wanted) {
    const std::pair<bool ModifierState::*, NamedKey> order[] = {{&ModifierState::shift, NamedKey::Shift},
                                                                {&ModifierState::ctrl, NamedKey::Ctrl},
                                                                {&ModifierState::alt, NamedKey::Alt},
                                                                {&ModifierState::meta, NamedKey::Meta}};
    for (const auto& [member, key] : order) {
        if (app.modifiers_sent.*member == wanted.*member) continue;
        // A press that did not go out is tried again next frame; a release always goes.
        if (send_key_event(port, KeyCode::named(key), wanted.*member) || !(wanted.*member)) {
            app.modifiers_sent.*member = wanted.*member;
        }
    }
}

ModifierState wanted_modifiers(const gui::Modifiers& m) {
    ModifierState wanted;
    wanted.shift = m.shift;
    wanted.ctrl = m.ctrl;
    wanted.alt = m.alt;
    // command together with ctrl counts as Ctrl alone, so one key reported as both does not also
    // press Meta on the host.
    wanted.meta = m.mac_cmd || (m.command && !m.ctrl);
    return wanted;
}

// The modifiers an event was typed or clicked with; none for the events that carry none.
std::optional<gui::Modifiers> modifiers_of(const gui::UiEvent& event) {
    if (const auto* key = std::get_if<gui::KeyEvent>(&event)) return key->modifiers;
    if (const auto* text = std::get_if<gui::TextEvent>(&event)) return text->modifiers;
    if (const auto* button = std::get_if<gui::ButtonEvent>(&event)) return button->modifiers;
    return std::nullopt;
}

// Plain characters are taken from text events and sent as press and release; key events supply the
// named keys and the chords, so a typed letter is not sent twice. `rect` must be the rectangle the
// picture was just painted in, since clicks are mapped through it.
void handle_events(ViewerWindowState& app, gui::UiContext& ui, const ScreenInputs& in, const OutgoingPort* port,
                   const ViewerSharedPtr& shared, const gui::Rect& rect, bool hovered) {
    for (const gui::UiEvent& event : ui.input().events) {
        // Each key, character and click reaches the host after the modifiers it came with: a frame may hold
        // a whole typed word, Shift going down and up within it.
        if (auto held = modifiers_of(event)) send_modifiers(app, port, wanted_modifiers(*held));
        if (std::holds_alternative<gui::CopyEvent>(event)) {
            send_shortcut(port, app.modifiers_sent, shared, U'c');
        } else if (std::holds_alternative<gui::CutEvent>(event)) {
            send_shortcut(port, app.modifiers_sent, shared, U'x');
        } else if (const auto* paste = std::get_if<gui::PasteEvent>(&event)) {
            // The text goes ahead of the shortcut, so it is queued before the paste that needs it.
            // With clipboard sharing off, the shortcut still goes out alone.
            if (in.clipboard && app.share_clipboard) send_json(port, {{"t", "clip"}, {"text", paste->text}});
            send_shortcut(port, app.modifiers_sent, shared, U'v');
        } else if (const auto* text = std::get_if<gui::TextEvent>(&event)) {
            for (char32_t c : gui::utf8_code_points(text->text)) {
                // Drops control characters: the codes below 32, DEL and the range 128 to 159.
                if (c < 32 || (c >= 127 && c <= 159)) continue;
                // No orphan release: the release follows only a press that went out.
                if (send_key_event(port, KeyCode::character(c), true))
                    send_key_event(port, KeyCode::character(c), false);
            }
        } else if (const auto* key = std::get_if<gui::KeyEvent>(&event)) {
            // A held key is thus pressed once and released once.
            if (key->repeat) continue;
            if (auto named = named_key_code(key->key)) {
                send_key_event(port, *named, key->pressed);
                continue;
            }
            auto c = character_key(key->key);
            if (!c) continue;
            if (key->pressed) {
                // Shift alone makes no chord, as a shifted letter arrives as text. A key whose
                // press went out is remembered, so its release is sent even when the modifier is
                // let go first: Ctrl down, C down, Ctrl up, C up still releases C.
                const bool chord = key->modifiers.ctrl || key->modifiers.alt || key->modifiers.mac_cmd;
                if (chord && send_key_event(port, KeyCode::character(*c), true)) app.pressed_keys.insert(*c);
            } else if (app.pressed_keys.erase(*c) > 0) {
                send_key_event(port, KeyCode::character(*c), false);
            }
        } else if (const auto* button = std::get_if<gui::ButtonEvent>(&event)) {
            auto which = button_of(button->button);
            if (!which) continue;
            const auto mapped = map_to_remote(button->pos, rect, in.remote_width, in.remote_height);
            bool& down = down_flag(app.buttons_down, *which);
            if (button->pressed) {
                // A press on a window over the picture (the screen chooser, a drop-down) is not the remote's.
                if (!hovered || !rect.contains(button->pos.x, button->pos.y) || !mapped || port == nullptr) continue;
                // The move goes first to put the remote pointer under the click, which may lie
                // elsewhere than the last position sent.
                port->offer(input(common::input::MouseMove{mapped->first, mapped->second}));
                // A press the queue dropped leaves nothing to release.
                if (port->offer(input(common::input::MouseDown{*which}))) down = true;
            } else if (down) {
                // A drag may end outside the picture; then nothing maps and only the release is
                // sent. It uses deliver rather than offer, because a dropped release would leave
                // the button held on the host.
                if (mapped && port) port->offer(input(common::input::MouseMove{mapped->first, mapped->second}));
                if (port) port->deliver(input(common::input::MouseUp{*which}));
                down = false;
            }
        } else if (const auto* wheel = std::get_if<gui::WheelEvent>(&event)) {
            if (!hovered || !ui.input().pointer) continue;
            // Converts to scroll steps: 50 points or one line make one step, and one of the
            // remaining unit makes ten.
            const float factor = wheel->unit == gui::WheelUnit::Point  ? 0.02f
                                 : wheel->unit == gui::WheelUnit::Line ? 1.0f
                                                                       : 10.0f;
            // The signs are reversed, and fractions carry over: two events of dy = -30 points add
            // 0.6 each, so the first sends nothing, and the second sends 1 and keeps 0.2.
            app.wheel_remainder.first -= wheel->dx * factor;
            app.wheel_remainder.second -= wheel->dy * factor;
            const std::int32_t sx = to_i32_saturating(app.wheel_remainder.first);
            const std::int32_t sy = to_i32_saturating(app.wheel_remainder.second);
            if (sx != 0 || sy != 0) {
                app.wheel_remainder.first -= static_cast<float>(sx);
                app.wheel_remainder.second -= static_cast<float>(sy);
                if (port) port->offer(input(common::input::Scroll{sx, sy}));
            }
        }
    }
}

}  // namespace

std::uint32_t to_u32_saturating(float v) {
    // Negated so that NaN, which fails every comparison, ends here too. The upper limit is 2^32
    // because float cannot hold 2^32 - 1, and casting a value outside the range is undefined.
    if (!(v >= 0.0f)) return 0;
    if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

std::int32_t to_i32_saturating(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (v < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// Scales the point's share of the rectangle, so fitted and zoomed pictures need no separate
// treatment. With 1920 × 1080 shown in 960 × 540, a point 480 right and 270 down gives (960, 540).
// A point outside, or a remote size of zero, gives no result.
std::optional<std::pair<std::uint32_t, std::uint32_t>> map_to_remote(gui::Point p, const gui::Rect& r, std::uint32_t rw,
                                                                     std::uint32_t rh) {
    if (rw == 0 || rh == 0) return std::nullopt;
    const float rx = p.x - r.x0;
    const float ry = p.y - r.y0;
    if (rx < 0 || ry < 0 || rx > r.width() || ry > r.height()) return std::nullopt;
    // A rectangle without width leaves 0 / 0 here, which to_u32_saturating turns into 0.
    const float x = static_cast<float>(rw) * (rx / r.width());
    const float y = static_cast<float>(rh) * (ry / r.height());
    return std::pair{to_u32_saturating(x), to_u32_saturating(y)};
}

// The smaller ratio wins so that the whole picture shows: 1000 × 600 for 1920 × 1080 gives 0.52 by
// width and 0.56 by height, hence 0.52. A ratio that is NaN, such as 0 / 0, is left out. At the
// floor of 0.1 the picture can be larger than the area.
float fit_scale(float aw, float ah, float pw, float ph) {
    const float rw = aw / pw;
    const float rh = ah / ph;
    float scale = std::numeric_limits<float>::quiet_NaN();
    if (!std::isnan(rw)) scale = rw;
    if (!std::isnan(rh)) scale = std::isnan(scale) ? rh : std::min(scale, rh);
    if (std::isnan(scale)) return 0.1f;
    return std::max(scale, 0.1f);
}

std::optional<KeyCode> named_key_code(Key key) {
    switch (key) {
    case Key::Enter:
        return KeyCode::named(NamedKey::Enter);
    case Key::Tab:
        return KeyCode::named(NamedKey::Tab);
    case Key::Backspace:
        return KeyCode::named(NamedKey::Backspace);
    case Key::Escape:
        return KeyCode::named(NamedKey::Escape);
    case Key::Delete:
        return KeyCode::named(NamedKey::Delete);
    case Key::Insert:
        return KeyCode::named(NamedKey::Insert);
    case Key::Home:
        return KeyCode::named(NamedKey::Home);
    case Key::End:
        return KeyCode::named(NamedKey::End);
    case Key::PageUp:
        return KeyCode::named(NamedKey::PageUp);
    case Key::PageDown:
        return KeyCode::named(NamedKey::PageDown);
    case Key::ArrowUp:
        return KeyCode::named(NamedKey::Up);
    case Key::ArrowDown:
        return KeyCode::named(NamedKey::Down);
    case Key::ArrowLeft:
        return KeyCode::named(NamedKey::Left);
    case Key::ArrowRight:
        return KeyCode::named(NamedKey::Right);
    default:
        break;
    }
    // Relies on F1 to F12 being consecutive in both enumerations: F3 is two past F1 in each.
    if (key >= Key::F1 && key <= Key::F12) {
        return KeyCode::named(static_cast<NamedKey>(static_cast<int>(NamedKey::F1) +
                                                    (static_cast<int>(key) - static_cast<int>(Key::F1))));
    }
    return std::nullopt;
}

// Letters come out in lower case; the Shift of a chord reaches the host through send_modifiers.
// The offsets need A to Z and Num0 to Num9 to stay consecutive in Key.
std::optional<char32_t> character_key(Key key) {
    if (key >= Key::A && key <= Key::Z) return U'a' + (static_cast<int>(key) - static_cast<int>(Key::A));
    if (key >= Key::Num0 && key <= Key::Num9) return U'0' + (static_cast<int>(key) - static_cast<int>(Key::Num0));
    switch (key) {
    case Key::Colon:
        return U':';
    case Key::Comma:
        return U',';
    case Key::Backslash:
        return U'\\';
    case Key::Slash:
        return U'/';
    case Key::Pipe:
        return U'|';
    case Key::Questionmark:
        return U'?';
    case Key::Exclamationmark:
        return U'!';
    case Key::OpenBracket:
        return U'[';
    case Key::CloseBracket:
        return U']';
    case Key::OpenCurlyBracket:
        return U'{';
    case Key::CloseCurlyBracket:
        return U'}';
    case Key::Backtick:
        return U'`';
    case Key::Period:
        return U'.';
    case Key::Plus:
        return U'+';
    case Key::Equals:
        return U'=';
    case Key::Semicolon:
        return U';';
    case Key::Minus:
        return U'\u2212';
    default:
        return std::nullopt;
    }
}

void could_not_connect_page(const std::string& reason, ViewerWindowState& app, gui::UiContext& ui) {
    gui::label("Could not connect", gui::kHeadingSize, gui::palette::text, gui::FontStyle::Strong);
    gui::label(reason, gui::kBodySize, gui::palette::text, gui::FontStyle::Regular, true);
    ImGui::Dummy(ImVec2(0, 8));
    if (gui::show_button(gui::secondary_button("\u27F5 Back")).clicked) end_viewer_session(app, &ui);
}

gui::Response paint_zoomed_screen(const gui::Texture& picture, float zoom, float ppp) {
    // Zoom counts physical pixels, while the drawing size is in points: at 2 pixels per point, a
    // picture 1920 wide takes 960 points at zoom 1. A ratio of zero or less is taken as 1.
    const float scale = zoom / (ppp > 0 ? ppp : 1.0f);
    return paint_picture(picture,
                         ImVec2(static_cast<float>(picture.width) * scale, static_cast<float>(picture.height) * scale));
}

void remote_screen_area(ViewerWindowState& app, gui::UiContext& ui, const ScreenInputs& in, const OutgoingPort* port,
                        const ViewerSharedPtr& shared) {
    // Without a picture there is no rectangle to map through, so this branch returns before any
    // input is handled.
    if (in.picture == nullptr) {
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        const ImVec2 origin = ImGui::GetCursorPos();
        if (in.finished) {
            // Centres a column 400 wide, matching the wrap position below; in a narrower area it
            // starts at the left edge.
            ImGui::SetCursorPos(ImVec2(origin.x + std::max(0.0f, avail.x / 2 - 200), origin.y + avail.y / 3));
            ImGui::BeginGroup();
            ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 400);
            could_not_connect_page(in.status_text, app, ui);
            ImGui::PopTextWrapPos();
            ImGui::EndGroup();
        } else {
            const std::string text =
                in.status_text + "\n\nWaiting for the screen... the remote computer may need to accept the connection.";
            const ImVec2 size = ImGui::CalcTextSize(text.c_str());
            ImGui::SetCursorPos(ImVec2(origin.x + std::max(0.0f, (avail.x - size.x) / 2),
                                       origin.y + std::max(0.0f, (avail.y - size.y) / 2)));
            gui::label(text, gui::kBodySize, gui::palette::text, gui::FontStyle::Regular, false);
        }
        return;
    }

    gui::Response pic;
    const float pw = static_cast<float>(in.picture->width);
    const float ph = static_cast<float>(in.picture->height);
    // A picture smaller than the area sits in its middle, the space left over shared on both sides.
    auto centre_in_area = [](ImVec2 size) {
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        const ImVec2 at = ImGui::GetCursorPos();
        ImGui::SetCursorPos(
            ImVec2(at.x + std::max(0.0f, (avail.x - size.x) / 2), at.y + std::max(0.0f, (avail.y - size.y) / 2)));
    };
    if (!app.zoom) {
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        const float scale = fit_scale(avail.x, avail.y, pw, ph);
        centre_in_area(ImVec2(pw * scale, ph * scale));
        pic = paint_picture(*in.picture, ImVec2(pw * scale, ph * scale));
    } else {
        ImGui::BeginChild("zoomed screen", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
        const float ppp = ui.pixels_per_point() > 0 ? ui.pixels_per_point() : 1.0f;
        // Repeats the size that paint_zoomed_screen works out, with the same fallback for the
        // ratio; if the two differed, the picture would sit off centre.
        centre_in_area(ImVec2(pw * *app.zoom / ppp, ph * *app.zoom / ppp));
        pic = paint_zoomed_screen(*in.picture, *app.zoom, ui.pixels_per_point());
        ImGui::EndChild();
        // Positions are mapped through pic.rect, so hovering here also needs a pointer inside that
        // rectangle.
        pic.hovered =
            pic.hovered && ui.input().pointer && pic.rect.contains(ui.input().pointer->x, ui.input().pointer->y);
    }

    if (in.remote_cursor && pic.hovered) ui.hide_pointer();

    // Starts with nothing held, so when control is withdrawn the final send_modifiers releases the
    // modifiers the host still holds.
    ModifierState wanted;
    if (in.control) {
        if (pic.hovered && ui.input().pointer) {
            if (auto mapped = map_to_remote(*ui.input().pointer, pic.rect, in.remote_width, in.remote_height)) {
                // Compared in remote pixels: a still pointer sends nothing, nor does a small
                // movement within one enlarged pixel.
                if (!app.pointer_sent || *app.pointer_sent != *mapped) {
                    app.pointer_sent = *mapped;
                    if (port) port->offer(input(common::input::MouseMove{mapped->first, mapped->second}));
                }
            }
        }
        handle_events(app, ui, in, port, shared, pic.rect, pic.hovered);
        // The events leave the modifiers as the last of them had them; this final state also
        // covers a modifier that changed without a key, text or click event.
        wanted = wanted_modifiers(ui.input().modifiers);
    }
    send_modifiers(app, port, wanted);
}

}  // namespace qv::app
