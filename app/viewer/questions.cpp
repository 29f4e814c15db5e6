/*
 * Draws the modal questions of a viewer session and acts on the answers. question_modal supplies
 * the centred frame around a callback, while the two show functions draw question contents into
 * the current window. The trust answer is only stored in the shared state. The switch answer
 * travels as JSON through the window's outgoing port, and agreeing runs request_switch_sides,
 * which checks that this computer is online before it issues a token.
 */
#include "app/viewer/questions.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "app/gui/look.hpp"
#include "app/viewer/session_slot.hpp"
#include "app/viewer/outgoing.hpp"

namespace qv::app {

namespace {

namespace palette = gui::palette;

// The group makes everything `column` draws one item beside the badge. Without it, the second line
// would start at the window's left edge, under the badge.
void header(std::string_view glyph, gui::Rgba colour, const std::function<void()>& column) {
    gui::icon_badge(glyph, colour);
    ImGui::SameLine(0, 6);
    ImGui::BeginGroup();
    column();
    ImGui::EndGroup();
    ImGui::Dummy(ImVec2(0, 14));
}

}  // namespace

// Call it in every frame in which the question stands. It opens the popup only when it isn't open
// yet, and opens it again if something else closed it, so the question lasts as long as the calls
// do.
void question_modal(const char* id, float width, const std::function<void()>& content) {
    if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // `width` is the room for the content: the two paddings of 22 add 44, so 400 gives a window of
    // 444. A height of zero fits the content, and the centring above is applied every frame, so it
    // holds as the height changes.
    ImGui::SetNextWindowSize(ImVec2(width + 44, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(22, 22));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 16);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
    ImGui::PushStyleColor(ImGuiCol_PopupBg, gui::to_vec4(palette::card));
    ImGui::PushStyleColor(ImGuiCol_Border, gui::to_vec4(palette::border));
    ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, ImVec4(0, 0, 0, 150.0f / 255.0f));
    // ImGui wants EndPopup only when this returns true. The pops stand outside the branch because
    // the styles were pushed in either case; their counts must follow the number of pushes.
    if (ImGui::BeginPopupModal(id, nullptr,
                               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings)) {
        gui::DrawnItem frame;
        frame.kind = "modal";
        frame.label = id;
        frame.rect = gui::Rect{ImGui::GetWindowPos().x, ImGui::GetWindowPos().y,
                               ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                               ImGui::GetWindowPos().y + ImGui::GetWindowSize().y};
        frame.fill = palette::card;
        frame.stroke = palette::border;
        gui::record(frame);
        content();
        ImGui::EndPopup();
    }
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(3);
}

void show_server_trust_window(const TrustQuestion& question, const ViewerSharedPtr& shared) {
    header("\U0001F512", palette::amber, [&] {
        gui::label("First connection to this server", 18, palette::text, gui::FontStyle::Strong);
        gui::label("Server: " + question.relay, gui::kBodySize, palette::text);
        gui::label(question.fingerprint, 12, palette::text, gui::FontStyle::Mono, true);
        // The wrap position is measured from the window's left edge, so adding the cursor's
        // position leaves the text 400 wide beside the badge.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 400);
        gui::hint_text(
            "This is normal the first time. It must match the fingerprint shown at the end of the server setup; it "
            "will be remembered.");
        ImGui::PopTextWrapPos();
    });
    const bool trust =
        gui::show_button(
            gui::primary_button("Trust and connect"), true,
            ImVec2(gui::text_size(gui::app_font(gui::kButtonSize), gui::kButtonSize, "Trust and connect").x + 24, 32))
            .clicked;
    ImGui::SameLine(0, 8);
    const bool cancel = gui::show_button(gui::secondary_button("Cancel"), true, ImVec2(90, 32)).clicked;
    // Only stores the answer and closes nothing itself. Without a shared state the click has no
    // effect.
    if ((trust || cancel) && shared) {
        shared->lock()->trust_answer = trust ? TrustAnswer::Trust : TrustAnswer::Cancel;
    }
}

void show_switch_sides_window(ViewerWindowState& app, const std::string& name) {
    header("\u21C4", palette::accent, [&] {
        gui::label("Switch sides?", 18, palette::text, gui::FontStyle::Strong);
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 380);
        gui::hint_text(fmt::format("{} asks to control this computer instead. Your view of {} closes.", name, name));
        ImGui::PopTextWrapPos();
    });
    const bool allow = gui::show_button(gui::primary_button("Allow"), true, ImVec2(90, 32)).clicked;
    ImGui::SameLine(0, 8);
    const bool no = gui::show_button(gui::secondary_button("No"), true, ImVec2(90, 32)).clicked;
    if (allow) {
        // Cleared before the request, so the question goes away even when the request is turned
        // down with a toast.
        app.switch_question_open = false;
        // A function set in the window state takes the place of the built-in request.
        if (app.request_switch_sides) {
            app.request_switch_sides(app, true);
        } else {
            request_switch_sides(app, true);
        }
    } else if (no) {
        app.switch_question_open = false;
        send_json(app.viewer_queue.get(), {{"t", "switch_no"}});
    }
}

// The status and the token source are parameters, so the rules here run without the live host; the
// two-argument overload supplies the real ones.
void request_switch_sides(ViewerWindowState& app, bool reply, const HostStatusView& status,
                          const std::function<std::string(std::string_view label)>& issue_token) {
    // Checked before a token is issued, so none is created for a computer the other side couldn't
    // reach.
    if (status.computer_id.empty() || !status.online) {
        show_toast(app, "This computer is not online, so the other side can't connect to it");
        return;
    }
    // The token's label names the other side, by its LAN name if there is one: "Desk" gives "Desk
    // (switched sides)".
    const std::string name = app.session_lan_name.empty() ? app.session_target : app.session_lan_name;
    const std::string token = issue_token(fmt::format("{} (switched sides)", name));
    app.switch_requested = true;
    // The ID, token and name describe this computer, since the other side is the one that connects
    // next. `reply` tells an accepted question from a request started here.
    send_json(app.viewer_queue.get(), {{"t", "switch"},
                                       {"id", status.computer_id},
                                       {"token", token},
                                       {"name", status.computer_name},
                                       {"reply", reply}});
}

void request_switch_sides(ViewerWindowState& app, bool reply) {
    request_switch_sides(app, reply, host_status_snapshot(),
                         [](std::string_view label) { return issue_switch_token(label); });
}

}  // namespace qv::app
