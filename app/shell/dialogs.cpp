/*
 * Draws the window's modal questions and turns clicks into answers. A host question is first
 * turned into a plain description: texts, colours, and buttons that each carry an answer value.
 * question_dialog draws that description and maps the clicked button back to its value, and
 * pending_question_dialog sends it to the host under the question's id. The close and own-device
 * dialogs skip the description and act on the app's state directly. Each dialog is drawn anew on
 * every call, and until a button is clicked it changes nothing in the app or the host.
 */
#include "app/shell/dialogs.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <variant>

#include "app/gui/modal.hpp"
#include "app/viewer/session_slot.hpp"

namespace qv::app {

namespace {

namespace palette = gui::palette;
using Line = QuestionLine;

constexpr gui::Rgba kAutomaticLine{100, 106, 120};

gui::Button close_style(std::string text) { return gui::make_button(std::move(text), palette::red, palette::white, {}); }

// `value` is the byte sent back to the host when this button is clicked. In the questions below 0
// is the declining choice, so keep that when adding one.
QuestionButton button(gui::Button look, std::uint8_t value, std::string hover = {}) {
    return QuestionButton{std::move(look), value, std::move(hover)};
}

// The visitor behind question_look. std::visit needs an overload for every kind of request, all
// with the same return type, so a new kind without one here does not compile.
struct LookOf {
    QuestionLook operator()(const host::ApprovalRequest& r) const {
        // Decides the star, colour, title and password hint here; approval_dialog reads the same
        // flag again to choose the buttons.
        const bool trusted = r.question.known_device;
        QuestionLook look;
        look.glyph = trusted ? "\u2605" : "\U0001F5A5";
        look.colour = trusted ? palette::green : palette::accent;
        look.title = trusted ? "Trusted device" : "Connection request";
        look.lines = {{Line::Kind::Body, r.question.label + " wants to see and control this computer."},
                      {Line::Kind::Detail, r.question.source}};
        if (!trusted) look.lines.push_back({Line::Kind::Hint, "They entered this computer's password. Allow only if you expect them."});
        look.answer_kind = host::AnswerKind::Approval;
        // Only the length at which the bar is full. The time itself comes from the question's
        // deadline, so changing this number does not give the user longer.
        look.bar_seconds = 30;
        look.bar_colour = look.colour;
        look.right = approval_dialog(r.question);
        look.left = block_option(r.question.can_block);
        // The braces are filled with the seconds left when the line is drawn.
        look.automatic_line = "Denied automatically in {} s";
        return look;
    }
    QuestionLook operator()(const host::RelayCertificateRequest& r) const {
        QuestionLook look;
        look.glyph = "\U0001F512";
        look.colour = palette::amber;
        look.title = "First connection to the server";
        look.lines = {{Line::Kind::Body, "Server: " + r.server},
                      {Line::Kind::Hint,
                       "Its certificate fingerprint must match the one printed at the end of the server setup. It is "
                       "remembered after you trust it."},
                      {Line::Kind::Mono, r.fingerprint}};
        // This question names neither a bar length nor an automatic line, unlike the timed ones.
        look.answer_kind = host::AnswerKind::RelayCertificate;
        look.right = {button(gui::primary_button("Trust"), 1), button(gui::secondary_button("Cancel"), 0)};
        return look;
    }
    QuestionLook operator()(const host::SwitchSidesRequest& r) const {
        QuestionLook look;
        look.glyph = "\u21C4";
        look.colour = palette::accent;
        look.title = "Switch sides?";
        look.lines = {{Line::Kind::Body, r.label + " offers to switch: you would control their computer, and they stop "
                                                   "controlling this one."}};
        look.answer_kind = host::AnswerKind::SwitchSides;
        look.right = {button(gui::primary_button("Switch"), 1), button(gui::secondary_button("No"), 0)};
        // Sets the countdown text but, unlike the approval question, no bar length.
        look.automatic_line = "Declined automatically in {} s";
        return look;
    }
    QuestionLook operator()(const host::ShowScreenRequest& r) const {
        QuestionLook look;
        look.glyph = "\U0001F5A5";
        look.colour = palette::accent;
        look.title = "Show another screen?";
        look.lines = {{Line::Kind::Body, r.label + " asks to see " + r.title + "."},
                      {Line::Kind::Hint, "Everyone connected sees the screen you show."}};
        // The question about sharing more screens uses this kind too, so the kind alone does not
        // tell the two apart; the id sent with the answer does.
        look.answer_kind = host::AnswerKind::Screens;
        look.bar_seconds = 30;
        look.bar_colour = palette::accent;
        look.right = {button(gui::primary_button("Show " + r.title), 1),
                      button(gui::secondary_button("Keep the current screen"), 0)};
        look.automatic_line = "Declined automatically in {} s";
        return look;
    }
    QuestionLook operator()(const host::ShareScreensRequest& r) const {
        QuestionLook look;
        look.glyph = "\U0001F5A5";
        look.colour = palette::accent;
        look.title = "Share your other screens?";
        // The last number is the total: with `listed` 1 and `listed_and_unshared` 3 it reads "1 of
        // your 3 screens".
        look.lines = {{Line::Kind::Body, fmt::format("{} asks to see another screen. Viewers can see {} of your {} screens: "
                                                     "only those picked in the desktop's sharing dialog.",
                                                     r.label, r.listed, r.listed_and_unshared)},
                      {Line::Kind::Hint,
                       "Quorvane restarts and the desktop asks again: tick every screen there and keep remote "
                       "interaction on. Viewers connect again afterwards."}};
        look.answer_kind = host::AnswerKind::Screens;
        look.bar_seconds = 30;
        look.bar_colour = palette::accent;
        look.right = {button(gui::primary_button("Share screens\u2026"), 1), button(gui::secondary_button("Not now"), 0)};
        look.automatic_line = "Declined automatically in {} s";
        return look;
    }
    QuestionLook operator()(const host::FileAccessRequest& r) const {
        QuestionLook look;
        look.glyph = "\U0001F4C1";
        look.colour = palette::accent;
        look.title = "Let them use your files?";
        look.lines = {{Line::Kind::Body, r.label + " (a trusted device) wants to browse the folders and disks of this "
                                                   "computer, send files into them and take files from them."},
                      {Line::Kind::Hint, "System folders and hidden files stay out of reach. You see every file that comes and goes."},
                      {Line::Kind::Hint, "Otherwise they can use only the shared folder: " + r.shared_folder}};
        look.answer_kind = host::AnswerKind::FileAccess;
        // A longer scale than the other bars: with 45 s left this one stands at 45/60, or three
        // quarters.
        look.bar_seconds = 60;
        look.bar_colour = palette::accent;
        // Here 0 is not a full refusal: as the texts say, the shared folder stays usable, and that
        // is also the outcome when time runs out.
        look.right = {button(gui::primary_button("Allow for this session"), 1),
                      button(gui::secondary_button("Only the shared folder"), 0)};
        look.automatic_line = "Only the shared folder in {} s";
        return look;
    }
};

// Drops the answer values and keeps the order, because question_dialog finds the value again by
// the button's position.
std::vector<gui::DialogButton> dialog_row(const std::vector<QuestionButton>& buttons) {
    std::vector<gui::DialogButton> row;
    for (const QuestionButton& b : buttons) row.push_back({b.look, b.hover});
    return row;
}

}  // namespace

std::uint64_t seconds_left(Clock::time_point deadline, Clock::time_point now) {
    // Without this check a passed deadline would give a negative count, which turns into a huge
    // number once unsigned.
    if (deadline <= now) return 0;
    // Cuts to whole seconds: 29.9 s left shows as 29, and the last second shows as 0.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count());
}

QuestionLook question_look(const host::PendingQuestion& question) { return std::visit(LookOf{}, question); }

// Together with block_option this uses four values: 0 deny, 1 deny and block, 2 allow once, 3
// always allow. A known device is offered only 2 and 0 here.
std::vector<QuestionButton> approval_dialog(const host::ApprovalQuestion& question) {
    std::vector<QuestionButton> row{button(gui::primary_button("Allow"), 2, "Allow this connection")};
    if (!question.known_device) {
        row.push_back(button(gui::secondary_button("Always allow"), 3,
                             "No password next time. You still confirm every connection."));
    }
    row.push_back(button(gui::danger_button("Deny"), 0));
    return row;
}

// Kept apart from the other buttons because it goes into the left group; an empty result leaves
// that group without buttons.
std::vector<QuestionButton> block_option(bool can_block) {
    if (!can_block) return {};
    return {button(gui::muted_text("Block"), 1, "Deny, and refuse this device from now on without asking")};
}

// Returns an answer only in the call where a button was clicked, otherwise nothing. It never
// answers by itself, even at 0 seconds.
std::optional<host::PendingAnswer> question_dialog(const QuestionLook& look, std::uint64_t secs_left) {
    gui::dialog_body(look.glyph, look.colour, look.title, [&] {
        for (const QuestionLine& line : look.lines) {
            switch (line.kind) {
            case QuestionLine::Kind::Body:
                gui::dialog_line(line.text);
                break;
            case QuestionLine::Kind::Hint:
                gui::hint_text(line.text);
                break;
            case QuestionLine::Kind::Detail:
                gui::label(line.text, 12, palette::muted, gui::FontStyle::Regular, true);
                gui::hover_text(line.text);
                break;
            case QuestionLine::Kind::Mono:
                gui::label(line.text, 12, palette::text, gui::FontStyle::Mono, true);
                break;
            }
        }
    });
    ImGui::Dummy(ImVec2(0, 14));
    // Also guards the division below against zero.
    if (look.bar_seconds > 0) {
        // The casts keep the fraction: 15 of 30 s gives 0.5, where whole numbers would give 0. A
        // deadline further off than the scale, such as 45 s on a 30 s bar, would give 1.5 and is
        // held at full.
        gui::countdown_bar(std::min(1.0f, static_cast<float>(secs_left) / static_cast<float>(look.bar_seconds)),
                           look.bar_colour);
        ImGui::Dummy(ImVec2(0, 12));
    }
    std::optional<host::PendingAnswer> answer;
    if (const auto chosen = gui::dialog_buttons(dialog_row(look.right), dialog_row(look.left))) {
        // Positions count through the right group first, then the left. For an unknown device with
        // three buttons on the right, position 3 is left[0], the Block button, whose value is 1.
        const QuestionButton& b = *chosen < look.right.size() ? look.right[*chosen] : look.left[*chosen - look.right.size()];
        answer = host::PendingAnswer{look.answer_kind, b.value};
    }
    if (!look.automatic_line.empty()) {
        ImGui::Dummy(ImVec2(0, 4));
        // The text is picked at run time, so fmt cannot check it while compiling; a malformed
        // placeholder would throw when the line is drawn. Keep these lines fixed texts, never
        // built from a device's label.
        gui::label(fmt::format(fmt::runtime(look.automatic_line), secs_left), 11.5f, kAutomaticLine);
    }
    return answer;
}

void pending_question_dialog(const host::PendingView& question, AppHost& host, Clock::time_point now) {
    const QuestionLook look = question_look(question.request);
    // The id in the name gives each question a modal of its own, and the answer carries the same
    // id, so a click counts for the question that was on screen.
    gui::modal_window("question " + std::to_string(question.id), kQuestionDialogWidth, [&] {
        if (const auto answer = question_dialog(look, seconds_left(question.deadline, now))) {
            host.answer_pending_request(question.id, *answer);
        }
    });
}

// Each of the three buttons dismisses the dialog. Cancel, position 2, does nothing more.
void close_app_dialog(DesktopApp& app, gui::WindowCommands& window, std::size_t sessions) {
    gui::modal_window("close dialog", kCloseDialogWidth, [&] {
        gui::dialog_body("\u23FB", palette::red, "Close Quorvane?", [&] {
            if (sessions > 0) {
                gui::hint_text(fmt::format(
                    "{} device(s) are connected to this computer right now. Closing ends their session.", sessions));
            }
            if (app.viewer_open) gui::hint_text("Your connection to the remote computer ends too.");
            gui::hint_text("While Quorvane is closed, this computer cannot be reached remotely.");
        });
        ImGui::Dummy(ImVec2(0, 14));
        const auto chosen = gui::dialog_buttons(
            {{close_style("Close"), ""}, {gui::secondary_button("Minimize instead"), ""}, {gui::muted_text("Cancel"), ""}});
        if (!chosen) return;
        app.close_dialog_open = false;
        if (*chosen == 0) {
            // Set before the window is told to close, so the confirmation is already in place if
            // the close is handled at once.
            app.close_confirmed = true;
            window.close();
        } else if (*chosen == 1) {
            window.minimise();
        }
    });
}

void make_own_device_dialog(DesktopApp& app, const MarkOwnDevice& mark_own_device) {
    if (!app.own_device_prompt) return;
    // Copies the pair, so the texts used below do not depend on the prompt, which is reset inside
    // the dialog.
    const auto [id, label] = *app.own_device_prompt;
    gui::modal_window("own device dialog", kOwnDeviceDialogWidth, [&] {
        gui::dialog_body("\U0001F3E0", palette::amber, "Make \u201C" + label + "\u201D your device?", [] {
            gui::hint_text(
                "It will connect without the password and without asking \u2014 even when nobody is at this computer. "
                "Only do this for computers and phones you own.");
        });
        ImGui::Dummy(ImVec2(0, 14));
        const auto chosen =
            gui::dialog_buttons({{gui::primary_button("Make it my device"), ""}, {gui::secondary_button("Cancel"), ""}});
        if (!chosen) return;
        // The first test separates Cancel, the second keeps an empty function from being called,
        // which would throw. The toast appears only when the device was found and marked.
        if (*chosen == 0 && mark_own_device && mark_own_device(id, true)) {
            show_toast(app, label + " is now one of your devices");
        }
        // Reached by both buttons, so the question closes even when marking did not succeed.
        app.own_device_prompt.reset();
    });
}

// None means that nothing was clicked in this call, not that the notices were declined.
NoticesAnswer notices_answer_row() {
    const auto chosen = gui::dialog_buttons(
        {{gui::primary_button("Open Access keys"), ""}, {gui::secondary_button("OK"), "They stay on the Access keys page"}});
    if (!chosen) return NoticesAnswer::None;
    return *chosen == 0 ? NoticesAnswer::OpenAccessKeys : NoticesAnswer::Ok;
}

// A single warning among the notices is enough to give the whole dialog the warning sign.
DialogBadge notices_badge(bool any_warning) {
    return any_warning ? DialogBadge{"\u26A0", palette::amber} : DialogBadge{"\U0001F511", palette::accent};
}

}  // namespace qv::app
