#include "app/shell/app_update.hpp"

#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "app/gui/look.hpp"
#include "app/shell/auto_install.hpp"
#include "app/shell/connect.hpp"
#include "app/shell/navigation.hpp"
#include "app/viewer/viewer_windows.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

namespace qv::app {

namespace {

constexpr ImGuiWindowFlags kFrameFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// The dialogs' shared frame: a modal layer over the window, closed only by its own buttons.
template <class Content>
void modal_window(const std::string& id, Content content) {
    ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, ImVec4(0, 0, 0, 150.0f / 255.0f));
    ImGui::PushStyleColor(ImGuiCol_PopupBg, gui::to_vec4(gui::palette::card));
    ImGui::PushStyleColor(ImGuiCol_Border, gui::to_vec4(gui::palette::border));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(22, 22));
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 16);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1);
    if (!ImGui::IsPopupOpen(id.c_str())) ImGui::OpenPopup(id.c_str());
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // A fixed width (the height fits the content), so that wrapped lines do not move the frame from one
    // frame to the next.
    ImGui::SetNextWindowSize(ImVec2(std::min(440.0f, display.x - 40), 0), ImGuiCond_Always);
    if (ImGui::BeginPopupModal(id.c_str(), nullptr,
                               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove)) {
        content();
        ImGui::EndPopup();
    }
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(3);
}

void close_dialog(DesktopApp& app, gui::WindowCommands& window, std::size_t sessions) {
    modal_window("close dialog", [&] {
        gui::home_label("Close Quorvane?");
        std::string why;
        if (sessions > 0) why = "Viewers are connected to this computer; closing disconnects them.";
        else if (app.viewer_open) why = "You are viewing another computer; closing ends that session.";
        else why = "This computer stops being reachable until you open Quorvane again.";
        gui::label(why, 13.5f, gui::palette::muted, gui::FontStyle::Regular, true);
        ImGui::Dummy(ImVec2(0, 10));
        if (gui::show_button(gui::danger_button("Close")).clicked) {
            app.close_dialog_open = false;
            app.close_confirmed = true;
            ImGui::CloseCurrentPopup();
            window.close();
        }
        ImGui::SameLine();
        if (gui::show_button(gui::secondary_button("Minimize instead")).clicked) {
            app.close_dialog_open = false;
            ImGui::CloseCurrentPopup();
            window.minimise();
        }
        ImGui::SameLine();
        if (gui::show_button(gui::secondary_button("Cancel")).clicked) {
            app.close_dialog_open = false;
            ImGui::CloseCurrentPopup();
        }
    });
}

std::string question_text(const host::PendingQuestion& q) {
    struct Visitor {
        std::string operator()(const host::ApprovalRequest& r) const {
            return r.question.label + " wants to connect to this computer.";
        }
        std::string operator()(const host::RelayCertificateRequest& r) const {
            return "Trust the relay server " + r.server + "? Its certificate: " + r.fingerprint;
        }
        std::string operator()(const host::SwitchSidesRequest& r) const { return r.label + " asks to switch sides."; }
        std::string operator()(const host::ShowScreenRequest& r) const {
            return r.label + " asks to see " + r.title + ".";
        }
        std::string operator()(const host::ShareScreensRequest& r) const {
            return r.label + " asks to see your other screens.";
        }
        std::string operator()(const host::FileAccessRequest& r) const {
            return r.label + " asks to use all your folders, not only " + r.shared_folder + ".";
        }
    };
    return std::visit(Visitor{}, q);
}

void question_dialog(const host::PendingView& view, AppHost& host) {
    modal_window("question " + std::to_string(view.id), [&] {
        gui::label(question_text(view.request), 14.5f, gui::palette::text, gui::FontStyle::Regular, true);
        ImGui::Dummy(ImVec2(0, 10));
        const auto kind = static_cast<host::AnswerKind>(std::min<std::size_t>(view.request.index(), 4));
        const bool approval = kind == host::AnswerKind::Approval;
        if (gui::show_button(gui::primary_button(approval ? "Allow" : "Yes")).clicked) {
            host.answer_pending_request(view.id, {kind, static_cast<std::uint8_t>(approval ? 2 : 1)});
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        if (gui::show_button(gui::secondary_button(approval ? "Deny" : "No")).clicked) {
            host.answer_pending_request(view.id, {kind, 0});
            ImGui::CloseCurrentPopup();
        }
    });
}

float round_to_32nd(float v) { return std::round(v * 32) / 32; }

void pages_frame(DesktopApp& app, gui::UiContext& ui, AppHost& host, const SettingsSeams& settings) {
    app.lan_peers->expire(std::chrono::steady_clock::now());
    const host::HostStatus status = host.status();
    ui.request_redraw(kIdleRepaint);
    if (app.page == kAccessKeysPage && !has_access_key(common::load_relay_config().register_key)) app.page = kHomePage;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float width = round_to_32nd(display.x) - round_to_32nd(0);
    const bool narrow = width < kNarrowWindow;
    const bool access_key =
        has_access_key(app.access_key_text) || has_access_key(common::load_relay_config().register_key);

    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, gui::to_vec4(gui::palette::panel));
    ImGui::Begin("main", nullptr, kFrameFlags);
    ImGui::PopStyleVar(2);
    navigation_panel(app, narrow, status.trusted, access_key, ui, status);
    ImGui::SameLine(0, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 20));
    ImGui::BeginChild("page area", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    {
        gui::DrawnItem area;
        area.kind = "panel";
        area.label = "page area";
        area.rect = gui::Rect{ImGui::GetWindowPos().x, ImGui::GetWindowPos().y,
                              ImGui::GetWindowPos().x + ImGui::GetWindowWidth(),
                              ImGui::GetWindowPos().y + ImGui::GetWindowHeight()};
        area.fill = gui::palette::panel;
        gui::record(area);
    }
    ImGui::PopStyleVar();
    page_router(app, ui, status, host, settings);
    ImGui::EndChild();
    ImGui::End();
    ImGui::PopStyleColor();
}

void welcome_frame(DesktopApp& app, gui::UiContext& ui, const FrameSeams& seams) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 24));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, gui::to_vec4(gui::palette::panel));
    ImGui::Begin("welcome flow", nullptr, kFrameFlags);
    WelcomeResult result;
    welcome_layout(ui, *app.welcome, false, result);
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    if (result.outcome == WelcomeOutcome::UseKey) {
        app.access_key_text = result.key;
        app.reachable = true;
        if (seams.mark_welcome_done) seams.mark_welcome_done();
    } else if (result.outcome == WelcomeOutcome::Done) {
        app.welcome.reset();
        if (seams.mark_welcome_done) seams.mark_welcome_done();
    }
}

// A found update that the user did not set aside is installed without asking once the conditions have held
// for 30 s (the update bar shows the countdown).
void automatic_install(DesktopApp& app, gui::UiContext& ui, AppHost& host, const FrameSeams& seams,
                       std::size_t questions) {
    std::optional<UpdateInfo> found;
    {
        std::lock_guard lock(app.update_state->mutex);
        found = app.update_state->available;
    }
    if (found && app.dismissed_update == found->version) found.reset();
    InstallStep step;
    {
        std::lock_guard lock(app.install_state->mutex);
        step = app.install_state->step;
    }
    const bool allowed = found && found->installer &&
                         auto_install_allowed(found, auto_update_enabled(), step, host.session_count(), questions);
    if (allowed) ui.request_redraw(kCountdownRepaint);
    if (auto_install_due(allowed, app.auto_install_since, Clock::now()) && seams.start_update_install) {
        seams.start_update_install(*found);
    }
}

}  // namespace

bool has_access_key(std::string_view text) {
    const std::string_view t = common::trim_ascii_space(text);
    return t.size() >= 16 && std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool welcome_shown(const common::HostSettings& settings, const common::RvConfig& relay) {
    return !settings.welcome_done && !relay.no_server && common::trim_ascii_space(relay.register_key).empty();
}

bool is_computer_id_text(std::string_view target) {
    return keep_digits(target).size() == 9 && target.find_first_of(":.") == std::string_view::npos;
}

bool viewing_this_computer(const DesktopApp& app, std::string_view own_id) {
    if (!app.viewer_open) return false;
    const std::string digits = keep_digits(app.session_target);
    if (!digits.empty() && digits == own_id) return true;
    return app.session_target.starts_with("127.") || app.session_target.starts_with("localhost");
}

bool app_raw_input_hook(const DesktopApp& app, AppHost& host, const gui::UiEvent& event) {
    if (host.session_count() == 0) return true;
    if (app.viewer_open && viewing_this_computer(app, host.status().id)) return true;
    const bool pointer = host.input_injected_recently(InputMarker::Pointer);
    const bool key = host.input_injected_recently(InputMarker::Key);
    if (pointer && (std::holds_alternative<gui::ButtonEvent>(event) || std::holds_alternative<gui::WheelEvent>(event))) {
        return false;
    }
    if (key && (std::holds_alternative<gui::KeyEvent>(event) || std::holds_alternative<gui::TextEvent>(event) ||
                std::holds_alternative<gui::CopyEvent>(event) || std::holds_alternative<gui::CutEvent>(event) ||
                std::holds_alternative<gui::PasteEvent>(event))) {
        return false;
    }
    return true;
}

std::array<float, 4> app_clear_color() { return {16 / 255.0f, 18 / 255.0f, 23 / 255.0f, 1.0f}; }

void app_update(DesktopApp& app, gui::UiContext& ui, gui::WindowCommands& window, AppHost& host,
                const FrameSeams& seams) {
    // 1. Switch back: remote text never makes this app dial an address with a switch token.
    if (auto back = host.take_switch_back()) {
        if (!is_computer_id_text(back->computer_id)) {
            common::component_logger("quorvane::app")->warn("switch-back target dropped: not a computer ID");
        } else {
            if (app.viewer_open) end_viewer_session(app, &ui);
            show_toast(app, "Switched sides: you now control " + back->label);
            start_connection(app, back->computer_id, "", back->switch_token, &ui);
        }
    }

    // 2. Capture hiding, tried once per change of the wanted state.
    const bool hide = host.session_count() > 0 && !host.full_view();
    if (seams.capture_hider != nullptr) {
        platform::follow_capture_hiding(*seams.capture_hider, app.capture_hidden, hide);
    } else {
        app.capture_hidden = hide;
    }

    // 3. The session bar, inside this window.
    if (host.session_count() > 0) {
        if (seams.session_bar) seams.session_bar(ui);
    } else if (seams.forget_bar_place) {
        seams.forget_bar_place();
    }

    // 4. A close request while something still matters asks first.
    if (window.close_requested() && !app.close_confirmed) {
        const host::HostStatus status = host.status();
        if (status.sessions > 0 || status.online || app.viewer_open) {
            window.cancel_close();
            app.close_dialog_open = true;
        }
    }

    // 6. The host's questions: one attention request per change of the queue's counter.
    ui.request_redraw(kIdleRepaint);
    const std::uint64_t counter = host.request_counter();
    if (counter != app.seen_request_counter) {
        app.seen_request_counter = counter;
        window.restore();
        window.focus();
        window.request_attention();
    }
    const std::vector<host::PendingView> questions = host.pending_requests();
    if (!questions.empty()) ui.request_redraw(kQuestionRepaint);

    if (app.viewer_open) {
        show_viewer_windows(app, ui);
    } else if (app.welcome) {
        welcome_frame(app, ui, seams);
    } else {
        pages_frame(app, ui, host, seams.settings);
        automatic_install(app, ui, host, seams, questions.size());
    }

    // The dialogs over everything, in their order.
    if (app.close_dialog_open) close_dialog(app, window, host.session_count());
    if (!questions.empty()) question_dialog(questions.front(), host);
}

}  // namespace qv::app
