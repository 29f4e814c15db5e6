/*
 * Draws one frame of the viewer window: the toolbar or the button that restores it, the banner,
 * the remote screen, the files panel and the questions on top. show_viewer_windows copies what the
 * session's threads left in the shared state under short locks, acts on login, clipboard and
 * switch events first, then draws from the copies. Vertical layout travels as a bottom edge:
 * toolbar_panel or restore_button returns one, draw_banner starts below it and returns its own,
 * and the default screen chooser gets what remains. An event can end or replace the session
 * mid-frame, so the picture, chooser and session-end steps first check that the slot still holds
 * the session the frame began with.
 */
#include "app/viewer/viewer_windows.hpp"

#include <algorithm>

#include <imgui.h>

#include "app/gui/look.hpp"
#include "app/viewer/session_slot.hpp"
#include "app/viewer/files_panel.hpp"
#include "app/viewer/questions.hpp"
#include "app/viewer/recent_updates.hpp"
#include "app/viewer/screen_choice.hpp"
#include "app/viewer/screen_area.hpp"
#include "app/viewer/toolbar.hpp"
#include "common/ids.hpp"

namespace qv::app {

namespace {

namespace palette = gui::palette;

// A notice is not cleared when its time is up. Each frame compares its age with this limit, so it
// shows at 5.9 seconds and is gone at 6.0.
constexpr auto kNoticeLife = std::chrono::seconds(6);
constexpr gui::Rgba kToolbarPanel{21, 24, 30};

// Uses a window of its own, centred by the 0.5 pivot, so it floats over the picture and takes no
// room in the viewer's layout. The returned bottom edge lets the banner start below it.
float restore_button(ViewerWindowState& app) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + 2), ImGuiCond_Always, ImVec2(0.5f, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
    ImGui::Begin("##show bar", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoFocusOnAppearing);
    const auto r = gui::show_button(gui::make_button("\u23F7", gui::palette::secondary, gui::palette::text,
                                                     gui::Stroke{1, gui::palette::border}));
    gui::hover_text("Show the bar");
    if (r.clicked) app.toolbar_hidden = false;
    // Position and size refer to the current window, so they must be read before End.
    const float bottom = ImGui::GetWindowPos().y + ImGui::GetWindowSize().y;
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    return bottom;
}

// Below the toolbar however many lines it wrapped onto; returns the banner's bottom edge.
float draw_banner(const Banner& banner, float below) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const gui::Rgba base = palette::card;
    const gui::Rgba fill = gui::mix(base, banner.accent, 0.18f);
    const gui::Rgba outline = gui::mix(base, banner.accent, 0.60f);
    // The banner keeps a fixed place under a one-line toolbar and moves down only for a taller
    // one. With the viewport at 0, a toolbar ending at 40 gives max(64, 54) = 64, and one ending
    // at 90 gives 104.
    const float top = std::max(vp->Pos.y + 64, below + 14);
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, top), ImGuiCond_Always, ImVec2(0.5f, 0));
    // A long notice wraps inside the window instead of running past its edges.
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(std::max(1.0f, vp->Size.x - 16), FLT_MAX));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 8));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, gui::to_vec4(fill));
    ImGui::PushStyleColor(ImGuiCol_Border, gui::to_vec4(outline));
    ImGui::Begin("##banner", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoInputs);
    const float text_width = gui::text_size(gui::app_font(gui::kBodySize), gui::kBodySize, banner.text).x;
    // The text's share of the width limit set above: 16 for the gaps at the window's sides and 28
    // for the 14-point padding on both sides. An 800-point viewport leaves 756; the floor of 1
    // keeps the width positive in a tiny window.
    const float room = std::max(1.0f, vp->Size.x - 16 - 28);
    const bool wrap = text_width > room;
    if (wrap) ImGui::Dummy(ImVec2(room, 0));  // the width the text wraps at
    gui::label(banner.text, gui::kBodySize, palette::text, gui::FontStyle::Regular, wrap);
    gui::DrawnItem frame;
    frame.kind = "banner";
    frame.label = banner.text;
    frame.rect =
        gui::Rect{ImGui::GetWindowPos().x, ImGui::GetWindowPos().y, ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                  ImGui::GetWindowPos().y + ImGui::GetWindowSize().y};
    frame.fill = fill;
    frame.stroke = outline;
    frame.colour = banner.accent;
    gui::record(frame);
    ImGui::End();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
    // ImGui sizes an auto-resized window from its previous frame's content, so after a change of
    // text this edge follows one frame later.
    return frame.rect.y1;
}

// The toolbar's content over the full width with its margins, on its own fill.
float toolbar_panel(ViewerWindowState& app, const ToolbarValues& values, gui::UiContext& ui, const ViewerSharedPtr& shared,
                    const OutgoingPort* port) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    // The panel's height is known only after the toolbar has wrapped, yet its fill must lie
    // beneath. The content is therefore drawn first into channel 1, the fill later into channel 0,
    // and the merge puts channel 0 at the back.
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(start.x + 12, start.y + 8));
    // Cuts the content off at the panel's sides. The huge bottom value means no limit on height,
    // because the row count is not known yet.
    ImGui::PushClipRect(start, ImVec2(start.x + width, start.y + 100000), true);
    ImGui::BeginGroup();
    ImGui::PushItemWidth(width - 24);
    ImGui::SetNextItemWidth(width - 24);
    ImGui::Indent(0);
    // The row wraps at the panel's right margin.
    ImGui::PushTextWrapPos(start.x + width - 12);
    viewer_toolbar(app, values, ui, shared, port);
    ImGui::PopTextWrapPos();
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    ImGui::PopClipRect();
    // The last item here is the group just closed, so this is the lowest edge of all the rows,
    // plus a margin equal to the one on top. Content from 8 to 36 gives a bottom of 44. An item
    // submitted between EndGroup and this line would break the measure.
    const float bottom = ImGui::GetItemRectMax().y + 8;
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(start, ImVec2(start.x + width, bottom), gui::to_u32(kToolbarPanel));
    dl->ChannelsMerge();
    // Moves the layout cursor to the panel's bottom edge, from which the screen area and the files
    // panel take their place and height.
    ImGui::SetCursorScreenPos(ImVec2(start.x, bottom));
    gui::DrawnItem panel;
    panel.kind = "panel";
    panel.label = "toolbar";
    panel.rect = gui::Rect{start.x, start.y, start.x + width, bottom};
    panel.fill = kToolbarPanel;
    gui::record(panel);
    return bottom;
}

}  // namespace

// Lost control outranks a notice: while control is off, the notice is not shown, though its time
// keeps running. With control on and no notice there is no banner.
std::optional<Banner> banner_for(bool control, const std::optional<std::string>& notice) {
    if (!control) {
        return Banner{"View only: the computer's user turned off your mouse and keyboard.", gui::palette::amber};
    }
    if (notice) return Banner{*notice, gui::Rgba{47, 192, 113}};
    return std::nullopt;
}

// Returns false and leaves the current texture in place when the picture is empty, has too few
// bytes for its size, or exceeds the largest texture size. A picture of unchanged size is written
// into the existing texture; another size needs a new one.
bool update_screen_texture(ViewerWindowState& app, gui::UiContext& ui, const ViewerImage& picture) {
    if (picture.width == 0 || picture.height == 0) return false;
    // Widening to size_t before multiplying keeps the product from wrapping in 32 bits, where
    // 65536 x 65536 would give 0 and pass. A 1920 x 1080 picture needs 8,294,400 bytes.
    if (picture.rgba.size() < std::size_t{picture.width} * picture.height * 4) return false;
    const std::uint32_t limit = ui.max_texture_size();
    if (picture.width > limit || picture.height > limit) return false;
    if (app.screen_texture && app.screen_texture->width == picture.width &&
        app.screen_texture->height == picture.height) {
        ui.update_texture(*app.screen_texture, picture.rgba);
        return true;
    }
    // The new texture is made before the old one is freed, so if creation throws,
    // app.screen_texture still names a live texture.
    gui::Texture fresh = ui.create_texture("screen", picture.width, picture.height, picture.rgba);
    if (app.screen_texture) ui.free_texture(*app.screen_texture);
    app.screen_texture = fresh;
    return true;
}

void show_viewer_windows(ViewerWindowState& app, gui::UiContext& ui) {
    // 1. This frame's own references: ending the slot mid-frame leaves them valid.
    const ViewerSharedPtr shared = app.viewer_shared;
    const OutgoingHandle port_handle = app.viewer_queue;
    const OutgoingPort* port = port_handle.get();
    if (!shared) return;

    // 2.
    std::optional<ViewerImage> picture;
    std::string status_text;
    std::uint32_t screen_width = 0, screen_height = 0;
    float frame_rate = 0;
    // 3.
    LoginEvents login;
    std::optional<std::string> host_clipboard;
    bool switch_requested = false, switch_accepted = false, clipboard_allowed = false;
    {
        auto s = shared->lock();
        picture = std::move(s->latest_image);
        // Moving out of an optional leaves it engaged. Without this reset, the next frame would
        // take the emptied picture for a new one.
        s->latest_image.reset();
        status_text = s->status_text;
        screen_width = s->screen_width;
        screen_height = s->screen_height;
        frame_rate = s->frame_rate;
    }
    {
        auto s = shared->lock();
        // These are one-time events: each is read and cleared under the same lock, so it is acted
        // on in one frame only and an event set afterwards waits for the next.
        login.device_rejected = std::exchange(s->device_rejected, false);
        login.granted_device_token = std::exchange(s->granted_device_token, std::nullopt);
        host_clipboard = std::exchange(s->host_clipboard, std::nullopt);
        switch_requested = std::exchange(s->switch_requested, false);
        switch_accepted = std::exchange(s->switch_accepted, false);
        login.accepted = std::exchange(s->accepted, false);
        login.wrong_password = std::exchange(s->wrong_password, false);
        clipboard_allowed = s->permissions.clipboard;
    }

    // The question's modal frame opens inside the viewer's window, below.
    std::optional<std::string> switch_question_for;

    // 4.
    const bool replaced = apply_login_events(app, login, &ui);
    // When the login step replaced the session, the clipboard text and switch events taken above
    // belong to the old one and are dropped.
    if (!replaced) {
        // 5.
        if (host_clipboard && clipboard_allowed && app.share_clipboard && !host_clipboard->empty()) {
            // The text was already taken from the shared state, so one that arrives while sharing
            // is off is lost, not delivered once sharing is turned on. An empty text does not
            // overwrite the local clipboard.
            ui.set_clipboard(*host_clipboard);
        }
        // 6.
        if (switch_requested) app.switch_question_open = true;
        // 7. / 8.
        if (switch_accepted) {
            app.switch_requested = false;
            // The function does not return here. The rest of the frame still draws from the local
            // references and copies, which outlast the slot.
            end_viewer_session(app, &ui);
            app.switched_sides = true;
            show_toast(app, "Switched sides: the other computer now controls this one");
        } else if (app.switch_question_open) {
            const std::string who = app.session_lan_name.empty() ? app.session_target : app.session_lan_name;
            if (app.parts.switch_sides_window) {
                app.parts.switch_sides_window(app, ui, who);
            } else {
                switch_question_for = who;
            }
        }
    }

    // 9.
    std::optional<std::string> notice;
    SessionSnapshot snapshot;
    std::optional<UploadStatus> upload;
    std::size_t monitor_count = 0;
    std::uint64_t current_monitor = 0;
    bool remote_cursor = false;
    {
        // Values are copied out and the lock released before any drawing, so the session's threads
        // are not held up by the frame.
        auto s = shared->lock();
        if (s->notice && Clock::now() - s->notice_at < kNoticeLife) notice = s->notice;
        snapshot.permissions = s->permissions;
        upload = s->upload;
        snapshot.quality_preset = s->quality_preset;
        snapshot.round_trip_ms = s->round_trip_ms;
        monitor_count = s->monitors.size();
        current_monitor = s->current_monitor;
        snapshot.direct_active = s->direct_active;
        remote_cursor = s->remote_cursor;
        snapshot.remote_os = s->remote_os;
    }
    snapshot.address = direct_address(app.session_target);
    snapshot.screen_width = screen_width;
    snapshot.screen_height = screen_height;
    snapshot.frame_rate = frame_rate;

    // 10. The picture of a session that was just replaced belongs to the old one: no texture for it.
    if (picture && app.viewer_shared == shared) {
        thumbnail_step(app, *picture);
        update_screen_texture(app, ui, *picture);
    }

    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    // The banner and the restore button are separate windows, so this one must not come to the
    // front when clicked or it would cover them.
    ImGui::Begin("##viewer", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
    // Begin has already taken the zero padding for this window. Popping now gives the widgets
    // inside their normal spacing, and leaves no style entries to undo at the early return below.
    ImGui::PopStyleVar(2);

    if (switch_question_for) {
        question_modal("##switch sides", 440, [&] { show_switch_sides_window(app, *switch_question_for); });
    }

    // 12.
    const std::string title =
        app.session_lan_name.empty() ? common::format_id(app.session_target) : app.session_lan_name;

    // 13. What lies below the toolbar (or the button that brings it back) is free for the others.
    float taken_top = vp->Pos.y;
    if (app.toolbar_hidden) taken_top = restore_button(app);
    // A second test instead of an else: a click on the restore button clears the flag, and the
    // toolbar then appears in the same frame and replaces the button's edge.
    if (!app.toolbar_hidden) {
        ToolbarValues values;
        values.title = title;
        values.status_text = status_text;
        values.snapshot = snapshot;
        values.monitor_count = monitor_count;
        values.current_monitor = current_monitor;
        values.upload = upload;
        taken_top = toolbar_panel(app, values, ui, shared, port);
    }

    // 14.
    if (auto banner = banner_for(snapshot.permissions.control, notice)) taken_top = draw_banner(*banner, taken_top);

    float files_width = 0;
    if (app.files_panel_open) {
        app.files_panel_width = std::clamp(app.files_panel_width, kFilesPanelMinWidth, kFilesPanelMaxWidth);
        // Fixed for the rest of the frame. Dragging the edge or closing the panel later on changes
        // the layout from the next frame, so the screen area and the panel always add up to the
        // window's width.
        files_width = app.files_panel_width;
    }

    // 11. The chooser over the picture's part of the window, below the toolbar and the banner (over the files
    // panel too when the window is too narrow to leave it room).
    if (app.viewer_shared == shared) {
        if (app.parts.screen_chooser) {
            app.parts.screen_chooser(app, ui, shared, port);
        } else {
            const float width =
                vp->Size.x - files_width >= kPickerMinWindowWidth ? vp->Size.x - files_width : vp->Size.x;
            show_screen_chooser(app, ui, shared, port,
                                gui::Rect{vp->Pos.x, taken_top, vp->Pos.x + width, vp->Pos.y + vp->Size.y});
        }
    }

    // 15.
    if (app.files_panel_open) {
        bool granted = false;
        {
            // The flag is taken only while the panel is open, so a grant that arrives earlier
            // stays set and triggers the listing once the panel opens. The lock is released before
            // the request goes out.
            auto s = shared->lock();
            granted = std::exchange(s->files_granted, false);
        }
        if (granted) request_remote_listing(shared, port, "");
    }
    // Runs with the panel closed too, so a dialog opened from it is still followed after the panel
    // is gone.
    poll_file_dialog(app, shared, port);

    // 16.
    std::optional<TrustQuestion> trust;
    {
        auto s = shared->lock();
        // Copied, not taken: the question is drawn again each frame for as long as the shared
        // state holds it.
        trust = s->trust_question;
    }
    if (trust) {
        if (app.parts.server_trust_window) {
            app.parts.server_trust_window(app, ui, *trust, shared);
        } else {
            question_modal("##server trust", 460, [&] { show_server_trust_window(*trust, shared); });
        }
    }

    // 17.
    bool finished = false, connected = false;
    {
        auto s = shared->lock();
        finished = s->finished;
        connected = s->connected;
    }
    // A session that ends after connecting or showing a picture closes with a toast. One that
    // fails before either stays in the window, where the screen area receives its finished flag
    // and status text. If the slot was already ended or replaced in this frame, it is left alone.
    if (finished && (connected || app.screen_texture.has_value()) && app.viewer_shared == shared) {
        end_viewer_session(app, &ui);
        show_toast(app, "Session ended: " + status_text);
        ui.request_redraw(std::chrono::milliseconds(0));
        // This return must close the viewer window itself, since ImGui requires an End for every
        // Begin.
        ImGui::End();
        return;
    }

    // 18.
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // ImGui reads a child size of zero or below as relative to the space left, so the floor of 1
    // keeps a narrow window from giving a full-width child. With 1000 points available and a
    // 380-point panel, the screen area gets 620.
    ImGui::BeginChild("##central", ImVec2(std::max(1.0f, avail.x - files_width), std::max(1.0f, avail.y)), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ScreenInputs in;
    // Points into app's own texture, which was updated earlier in this frame; null while no usable
    // picture has arrived.
    in.picture = app.screen_texture ? &*app.screen_texture : nullptr;
    in.remote_width = screen_width;
    in.remote_height = screen_height;
    in.remote_cursor = remote_cursor;
    in.control = snapshot.permissions.control;
    in.clipboard = snapshot.permissions.clipboard;
    in.finished = finished;
    in.status_text = status_text;
    remote_screen_area(app, ui, in, port, shared);
    ImGui::EndChild();

    if (files_width > 0) {
        ImGui::SameLine(0, 0);
        // The panel's left edge is its separator line, and dragging it resizes the panel.
        const ImVec2 edge = ImGui::GetCursorScreenPos();
        ImGui::InvisibleButton("##files edge", ImVec2(1, std::max(1.0f, avail.y)));
        if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        if (ImGui::IsItemActive()) {
            // The panel is on the right, so moving the mouse left widens it: a delta of -10 turns
            // 380 into 390, within the limits.
            app.files_panel_width = std::clamp(app.files_panel_width - ImGui::GetIO().MouseDelta.x, kFilesPanelMinWidth,
                                               kFilesPanelMaxWidth);
        }
        ImGui::GetWindowDrawList()->AddLine(edge, ImVec2(edge.x, edge.y + avail.y), gui::to_u32(palette::border));
        ImGui::SameLine(0, 0);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 14));
        ImGui::PushStyleColor(ImGuiCol_ChildBg, gui::to_vec4(palette::card));
        // The edge button takes one point of the panel's width, so the child gets the rest: 1 +
        // 379 for a 380-point panel. A borderless child ignores its padding unless the flag asks
        // for it.
        ImGui::BeginChild("##files", ImVec2(files_width - 1, std::max(1.0f, avail.y)), false,
                          ImGuiWindowFlags_AlwaysUseWindowPadding);
        gui::DrawnItem panel;
        panel.kind = "panel";
        panel.label = "files";
        panel.rect = gui::Rect{edge.x, edge.y, edge.x + files_width, edge.y + avail.y};
        panel.fill = palette::card;
        gui::record(panel);
        if (app.parts.files_panel) {
            if (gui::icon_button(gui::IconKind::Close, "Close").clicked) app.files_panel_open = false;
            app.parts.files_panel(app, ui, shared, port);
        } else {
            files_panel(app, ui, shared, port);
        }
        ImGui::EndChild();
        ImGui::PopStyleColor();
        ImGui::PopStyleVar();
    }
    ImGui::End();
    // Asks for another frame about 60 times a second, so that new pictures and expiring notices
    // show without any local input.
    ui.request_redraw(std::chrono::milliseconds(16));
}

}  // namespace qv::app
