/*
 * Builds each frame of the main window. app_update first takes in what the host and the desktop
 * brought since the last frame, then draws one of three views (viewer, welcome flow or pages) and
 * lays the dialogs on top. Everything runs on the GUI thread and meets in DesktopApp: one step
 * sets a flag or a list, and a later step of the same or the next frame draws from it. Platform
 * services arrive as optional seams, tested before use. The raw input filter stands apart: it
 * judges events by what a remote viewer has just injected.
 */
#include "app/shell/app_update.hpp"

#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "app/gui/look.hpp"
#include "app/gui/modal.hpp"
#include "app/hosting/settings.hpp"
#include "app/pages/notices.hpp"
#include "app/shell/auto_install.hpp"
#include "app/shell/app_actions.hpp"
#include "app/shell/connect.hpp"
#include "app/shell/dialogs.hpp"
#include "app/shell/status_strip.hpp"
#include "app/shell/navigation.hpp"
#include "app/viewer/viewer_windows.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

namespace qv::app {

namespace {

// Makes an ImGui window act as the plain background of the native one: no frame, no moving, no
// saved place, and a click does not lift it over a dialog.
constexpr ImGuiWindowFlags kFrameFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// Takes float noise out of a size before it meets a threshold: 799.99 * 32 is 25599.68, rounds to
// 25600 and gives 800.
float round_to_32nd(float v) { return std::round(v * 32) / 32; }

void pages_frame(DesktopApp& app, gui::UiContext& ui, AppHost& host, gui::WindowCommands& window,
                 const FrameSeams& seams) {
    const PageEdge edge{&host, &window, &seams};
    // Peers go by the steady clock, so a change of the system time cannot clear the list.
    app.lan_peers->expire(std::chrono::steady_clock::now());
    const host::HostStatus status = host.status();
    ui.request_redraw(kIdleRepaint);
    // Goes by the stored key and not by the text field: once the stored one no longer qualifies,
    // the page has nothing to work with and the home page takes its place.
    if (app.page == kAccessKeysPage && !has_access_key(common::load_relay_config().register_key)) app.page = kHomePage;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float width = round_to_32nd(display.x) - round_to_32nd(0);
    // Either source is enough here: the field, which the welcome flow fills at once, or the stored
    // setting.
    const bool narrow = width < kNarrowWindow;
    const bool access_key =
        has_access_key(app.access_key_text) || has_access_key(common::load_relay_config().register_key);

    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, gui::to_vec4(gui::palette::panel));
    ImGui::Begin("main", nullptr, kFrameFlags);
    // ImGui reads the window padding in Begin, so both values can go now. The item spacing must go
    // too, or everything drawn inside would stand without gaps.
    ImGui::PopStyleVar(2);
    navigation_panel(app, narrow, status.trusted, access_key, ui, status, &edge);
    ImGui::SameLine(0, 0);
    ImGui::BeginGroup();
    update_bar_panel(app, ui, host, seams);
    // One text line of 12 at line height 1.25 with 7 above and below: 7 + 15 + 7 = 29.
    const float footer = 7 + 12 * 1.25f + 7;
    // Read after the pop above, so it is the style's usual spacing, which ImGui puts between the
    // page area and the strip; the pushed value would give 0.
    const float gap = ImGui::GetStyle().ItemSpacing.y;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 20));
    // With 600 left and a gap of 8 the page area gets 600 - 29 - 8 = 563. The floor of 1 is needed
    // because ImGui takes a height of 0 or less as "up to the edge", which would push the strip
    // out of a very low window.
    ImGui::BeginChild("page area", ImVec2(0, std::max(1.0f, ImGui::GetContentRegionAvail().y - footer - gap)), false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding);
    {
        // Stands between BeginChild and EndChild, so position and size are those of the page area,
        // not of the whole window.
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
    page_router(app, ui, status, &edge);
    ImGui::EndChild();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 7));
    ImGui::BeginChild("status strip", ImVec2(0, footer), false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
    ImGui::PopStyleVar();
    status_footer(status, ImGui::GetContentRegionAvail().x);
    ImGui::EndChild();
    ImGui::EndGroup();
    ImGui::End();
    ImGui::PopStyleColor();
}

// Needs app.welcome to be set. The poll and the layout share one `result`, so an outcome from
// either is handled at the end, after the drawing that still uses app.welcome.
void welcome_frame(DesktopApp& app, gui::UiContext& ui, const FrameSeams& seams, const host::HostStatus& status) {
    WelcomeResult result;
    const bool pending = poll_sign_in(*app.welcome, result);
    if (pending) ui.request_redraw(kWelcomeRepaint);
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 24));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, gui::to_vec4(gui::palette::panel));
    ImGui::Begin("welcome flow", nullptr, kFrameFlags);
    SignInIdentity identity{status.id, status.name.empty() ? "computer" : status.name};
    welcome_layout(ui, app, pending, result, identity);
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    // What the frame changed shows at once, not at the next idle repaint.
    if (result.outcome != WelcomeOutcome::Nothing) ui.request_redraw(std::chrono::milliseconds(0));
    // A key marks the flow as done at once but leaves it on screen; Finish is what removes it.
    if (result.outcome == WelcomeOutcome::UseKey) {
        if (seams.use_access_key) seams.use_access_key(result.key);
        app.access_key_text = result.key;
        app.reachable = true;
        if (seams.mark_welcome_done) seams.mark_welcome_done();
    } else if (result.outcome == WelcomeOutcome::Finish) {
        app.welcome.reset();
        if (seams.mark_welcome_done) seams.mark_welcome_done();
    }
}

}  // namespace

// Without seams everything stays empty, and restart is offered only when both the restarter and
// the window are there. The callback copies the two pointers out of `edge`, a local of the frame,
// but keeps a reference to `app`.
SettingsSeams settings_seams(DesktopApp& app, const PageEdge& edge) {
    SettingsSeams settings;
    if (edge.seams == nullptr) return settings;
    settings.autostart = edge.seams->autostart;
    settings.urls = edge.seams->url_opener;
    settings.folders = edge.seams->folder_opener;
    if (edge.seams->restarter != nullptr && edge.window != nullptr) {
        settings.restart_app = [&app, restarter = edge.seams->restarter, window = edge.window] {
            (void)restart_app(app, *restarter, *window);
        };
    }
    return settings;
}

namespace {

// The notices that arrived while the app was closed, looked for once per run: the chosen ones stay in
// `away_notices_shown` until the dialog is answered.
void away_notices_decision(DesktopApp& app, const FrameSeams& seams) {
    // Ends early when the question is settled for this run or the dialog is still waiting for its
    // answer.
    if (app.away_notices_done || !app.away_notices_shown.empty()) return;
    // A user already on the page that holds the notices needs no dialog, so the search ends for
    // this run.
    if (app.page == kAccessKeysPage) {
        app.away_notices_done = true;
        return;
    }
    const NoticesFields copy = app.notices->copy();
    // Not loaded yet is no answer: the flag stays unset and the next frame tries again.
    if (!copy.loaded) return;
    const std::uint64_t upto = seams.notices_shown_upto ? seams.notices_shown_upto() : 0;
    std::vector<common::Json> fresh = notices_after(copy.events, upto);
    if (fresh.empty()) {
        app.away_notices_done = true;
        return;
    }
    // The order of the notices does not matter: ids 7, 9 and 8 give 9. One without a usable id
    // counts as 0 and cannot raise the mark.
    std::uint64_t highest = 0;
    for (const common::Json& n : fresh) highest = std::max(highest, json_count(n, "id").value_or(0));
    // Raised before the dialog is answered, so closing the app with the dialog open does not bring
    // the same notices back.
    if (seams.raise_notices_shown_upto) seams.raise_notices_shown_upto(highest);
    app.away_notices_shown = std::move(fresh);
}

void away_notices_dialog(DesktopApp& app) {
    gui::modal_window("away notices", kQuestionDialogWidth, [&] {
        // One warning among the notices is enough for the warning badge; a notice without a kind
        // is not one.
        const bool warning = std::any_of(app.away_notices_shown.begin(), app.away_notices_shown.end(), [](const common::Json& n) {
            return json_text(n, "kind") == std::optional<std::string>("warning");
        });
        const DialogBadge badge = notices_badge(warning);
        gui::dialog_body(badge.glyph, badge.colour, "While you were away", [&] { away_notices(app.away_notices_shown); });
        const NoticesAnswer answer = notices_answer_row();
        if (answer == NoticesAnswer::None) return;
        // The empty list closes the dialog, and the flag keeps away_notices_decision from
        // searching again in the next frame.
        app.away_notices_done = true;
        app.away_notices_shown.clear();
        mark_notices_seen(app.notices, app.services);
        if (answer == NoticesAnswer::OpenAccessKeys) {
            open_access_keys_page(app);
            app.page = kAccessKeysPage;
        }
    });
}

}  // namespace

bool has_access_key(std::string_view text) { return register_key_qualifies(text); }

// Server and web address are read back from the stored settings, so the key can change without
// disturbing them; `true` turns the relay on.
void save_welcome_access_key(const std::string& key) {
    const common::RvConfig relay = common::load_relay_config();
    (void)save_relay_settings(relay.server, relay.web_url, key, true);
}

std::uint64_t stored_notices_shown_upto() { return common::load_host_settings().notices_shown_upto; }

// The mark only rises: with 9 stored, an id of 7 writes nothing. The settings are loaded afresh so
// that the other fields are saved as they stand.
void raise_stored_notices_shown_upto(std::uint64_t id) {
    common::HostSettings s = common::load_host_settings();
    if (id <= s.notices_shown_upto) return;
    s.notices_shown_upto = id;
    (void)common::save_host_settings(s);
}

// Shown when three things hold: the flow was never finished, the relay is not switched off, and no
// key is stored. A key of spaces alone counts as none.
bool welcome_shown(const common::HostSettings& settings, const common::RvConfig& relay) {
    return !settings.welcome_done && !relay.no_server && common::trim_ascii_space(relay.register_key).empty();
}

bool is_computer_id_text(std::string_view target) {
    return keep_digits(target).size() == 9 && target.find_first_of(":.") == std::string_view::npos;
}

bool viewing_this_computer(const DesktopApp& app, std::string_view own_id) {
    if (!app.viewer_open) return false;
    // A target without digits never matches by ID, so a name does not equal an own ID that is
    // still empty.
    const std::string digits = keep_digits(app.session_target);
    if (!digits.empty() && digits == own_id) return true;
    return app.session_target.starts_with("127.") || app.session_target.starts_with("localhost");
}

// True lets the event through. A remote click 0.3 s ago holds back a click or wheel step but not a
// key, since each marker covers its own kinds; pointer moves pass either way.
bool app_raw_input_hook(const DesktopApp& app, AppHost& host, const gui::UiEvent& event) {
    if (host.session_count() == 0) return true;
    // When this computer views itself, the user's own clicks are the injected viewer input, and
    // the filter would lock the user out.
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

// ImGui-style parts from 0 to 1: 16, 18 and 23 of 255 are about 0.063, 0.071 and 0.090, with full
// opacity.
std::array<float, 4> app_clear_color() { return {16 / 255.0f, 18 / 255.0f, 23 / 255.0f, 1.0f}; }

// Called once per frame, and its order counts: state changes come before the drawing that reads
// them, and the dialogs come last so that they lie over the view.
void app_update(DesktopApp& app, gui::UiContext& ui, gui::WindowCommands& window, AppHost& host,
                const FrameSeams& seams) {
    // 1. Switch back: remote text never makes this app dial an address with a switch token.
    if (auto back = host.take_switch_back()) {
        if (!is_computer_id_text(back->computer_id)) {
            common::component_logger("quorvane::app")->warn("switch-back target dropped: not a computer ID");
        } else {
            // The running session ends first, because `app` holds the state of one viewer session.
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
        // An online host is reason enough to ask: closing would make this computer unreachable
        // even with no session open.
        if (status.sessions > 0 || status.online || app.viewer_open) {
            window.cancel_close();
            app.close_dialog_open = true;
        }
    }

    // 6. The host's questions: one attention request per change of the queue's counter.
    ui.request_redraw(kIdleRepaint);
    const std::uint64_t counter = host.request_counter();
    if (counter != app.seen_request_counter) {
        // Remembered at once, so several changes between two frames raise the window once and an
        // unanswered question does not pull the focus back every frame.
        app.seen_request_counter = counter;
        window.restore();
        window.focus();
        window.request_attention();
    }
    const std::vector<host::PendingView> questions = host.pending_requests();
    if (!questions.empty()) ui.request_redraw(kQuestionRepaint);

    // An open viewer goes before an unfinished welcome flow, which returns when the viewer closes.
    // Away notices are looked for only while the pages show.
    if (app.viewer_open) {
        show_viewer_windows(app, ui);
    } else if (app.welcome) {
        welcome_frame(app, ui, seams, host.status());
    } else {
        pages_frame(app, ui, host, window, seams);
        away_notices_decision(app, seams);
    }

    // The dialogs over everything, in their order.
    if (app.close_dialog_open) close_app_dialog(app, window, host.session_count());
    // One question at a time, the first of the list taken above; it shows over the viewer and the
    // welcome flow too, because someone is waiting for the answer.
    if (!questions.empty()) pending_question_dialog(questions.front(), host, Clock::now());
    // This dialog and the next can wait, so they stay hidden until the pages are back.
    if (!app.viewer_open && !app.welcome) make_own_device_dialog(app, seams.mark_own_device);
    if (!app.viewer_open && !app.welcome && !app.away_notices_shown.empty()) away_notices_dialog(app);
}

}  // namespace qv::app
