/*
 * Draws the sign-in card for the current `step` and turns relay replies into the next step. A
 * click stores a waiting request in `state.request`; on a later frame poll_sign_in takes the
 * answer and apply_sign_in_answer moves the step or sets the error. `state.verifying` records
 * which command is out, because a successful reply means something different for a code request
 * than for a verification. A key, mailed or typed, leaves through WelcomeResult as UseKey, and the
 * last step's Start button reports Finish.
 */
#include "app/pages/sign_in.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "app/gui/look.hpp"
#include "app/pages/page_frames.hpp"
#include "common/text.hpp"

namespace qv::app {

namespace {

constexpr gui::Rgba kFullFill{54, 47, 36};
constexpr gui::Rgba kFullStroke{146, 104, 36};

std::string sign_in_trimmed(std::string_view text) { return std::string(common::trim_ascii_space(text)); }

void sign_in_note(std::string_view text) { gui::label(text, 12.5f, gui::palette::muted, gui::FontStyle::Regular, true); }

void sign_in_body(std::string_view text) { gui::label(text, gui::kBodySize, gui::palette::text, gui::FontStyle::Regular, true); }

// Text width at the button size plus the frame padding on both sides, but at least `min_width`: a
// 60 wide label with padding 12 gives 84, and a `min_width` of 120 would win over it.
float sign_in_button_width(const gui::Button& b) {
    ImFont* font = gui::app_font(gui::kButtonSize);
    return std::max(font->CalcTextSizeA(gui::kButtonSize, FLT_MAX, 0, b.text.c_str()).x +
                        2 * ImGui::GetStyle().FramePadding.x,
                    b.min_width);
}

// A button centred in the available width.
bool centred_button(const gui::Button& b, bool enabled) {
    // A button wider than the space left starts at the left edge instead of at a negative offset.
    const float left = std::max((ImGui::GetContentRegionAvail().x - sign_in_button_width(b)) / 2, 0.0f);
    // Snaps the offset to 1/32 of a pixel: 10.02 * 32 = 320.64 rounds to 321, which gives
    // 10.03125.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::round(left * 32) / 32);
    return gui::show_button(b, enabled).clicked;
}

// ImGui answers IsItemDeactivated for the item submitted last, so this has to run directly after
// the text field. Leaving the field by a click elsewhere gives false, because Enter was not
// pressed in that frame.
bool enter_left(const gui::Response&) {
    return ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
}

void spinner() {
    static const char* kFrames[] = {"\u25CB", "\u25D4", "\u25D1", "\u25D5", "\u25CF"};
    // Six pictures a second over five pictures: at 2.5 s the count is 15, and 15 % 5 shows the
    // first one again.
    const int at = static_cast<int>(ImGui::GetTime() * 6) % 5;
    gui::label(kFrames[at], 16, gui::palette::muted);
}

}  // namespace

// Only looks for an '@' and a '.' somewhere in the text. A pending request makes it false, so
// neither the button nor Enter can replace a request that still waits.
bool address_valid(const SignInState& state, bool pending) {
    return !pending && state.email.find('@') != std::string::npos && state.email.find('.') != std::string::npos;
}

// Exactly six ASCII digits are needed; five or seven keep Confirm disabled, and so does a pending
// request.
bool code_valid(const SignInState& state, bool pending) {
    return !pending && std::count_if(state.code.begin(), state.code.end(), [](char c) { return c >= '0' && c <= '9'; }) == 6;
}

// Tests the length without the surrounding spaces, so 15 characters padded with blanks still fail.
bool key_valid(const SignInState& state) { return common::trim_ascii_space(state.key).size() >= 16; }

// False means either that nothing was asked or that the answer was applied in this very call; in
// the second case `result` may now hold a key.
bool poll_sign_in(SignInState& state, WelcomeResult& result) {
    if (!state.request) return false;
    std::optional<RelayAnswer> answer = take_answer(*state.request);
    if (!answer) return true;
    apply_sign_in_answer(state, std::move(*answer), result);
    return false;
}

void apply_sign_in_answer(SignInState& state, RelayAnswer answer, WelcomeResult& result) {
    // Dropped before the answer is looked at, so every outcome below, errors included, ends the
    // wait.
    state.request.reset();
    if (!answer) {
        state.error = answer.error().full_text();
        return;
    }
    const common::Json& reply = *answer;
    const bool ok = !reply_failure(answer).has_value();
    if (ok && state.verifying) {
        if (const auto key = json_text(reply, "key")) {
            result.outcome = WelcomeOutcome::UseKey;
            result.key = *key;
            state.step = SignInStep::SignedIn;
        }
        return;
    }
    if (ok) {
        state.step = SignInStep::EnterCode;
        // An earlier code may still be in the field after "Send a new code"; it is emptied for the
        // one just mailed.
        state.code.clear();
        return;
    }
    // Each test guards the next, so the flag is read only from an object that has it as a boolean.
    // A reply of another shape goes on to the general error.
    if (reply.is_object() && reply.contains("full") && reply["full"].is_boolean() && reply["full"].get<bool>()) {
        state.step = SignInStep::KeyFull;
        // Without a usable count in the reply the card says 2 computers.
        state.computers = json_count(reply, "computers").value_or(2);
        return;
    }
    state.error = reply_failure(answer);
}

common::Json code_request(const SignInState& state) { return common::Json{{"cmd", "code"}, {"email", sign_in_trimmed(state.email)}}; }

// `reset` is what separates the first try from the confirmed takeover in the KeyFull step; the
// address and code are the same.
common::Json verify_request(const SignInState& state, const SignInIdentity& identity, bool reset) {
    return common::Json{{"cmd", "verify"},      {"email", sign_in_trimmed(state.email)}, {"code", sign_in_trimmed(state.code)},
                        {"id", identity.id},     {"name", identity.name},         {"reset", reset}};
}

void start_sign_in_request(SignInState& state, common::Json request, bool verifying, const PageServices& services) {
    state.request.reset();
    // Has to match the command being sent, since apply_sign_in_answer reads it when the reply
    // arrives.
    state.verifying = verifying;
    state.error.reset();
    state.request = free_key_command_thread(services, std::move(request));
}

void send_code_request(SignInState& state, const PageServices& services) {
    start_sign_in_request(state, code_request(state), false, services);
}

void send_verify_code(SignInState& state, bool reset, const SignInIdentity& identity, const PageServices& services) {
    start_sign_in_request(state, verify_request(state, identity, reset), true, services);
}

void code_sent_actions(SignInState& state, bool pending, const PageServices& services) {
    if (gui::show_button(gui::muted_text("Send a new code"), !pending).clicked) send_code_request(state, services);
    ImGui::SameLine();
    gui::label("\u00B7", 12.5f, gui::palette::muted);
    ImGui::SameLine();
    // Goes back with the address still in the field, ready to be edited.
    if (gui::show_button(gui::muted_text("Use another address")).clicked) {
        state.step = SignInStep::EnterEmail;
        state.error.reset();
    }
}

void signed_in_message() {
    const float width = ImGui::GetContentRegionAvail().x;
    // Centres an item 36 wide: in 300 of space it starts at 132.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((width - 36) / 2, 0.0f));
    gui::icon_badge("\u2714", gui::palette::green);
    gap(6);
    gui::label("This computer can be reached from anywhere now.", 16, gui::palette::text, gui::FontStyle::Strong, true);
    sign_in_note("On your other computer, sign in with the same address.");
}

void sign_in_card(gui::UiContext&, SignInState& state, bool pending, WelcomeResult& result,
                  const SignInIdentity& identity, const PageServices& services) {
    // A step changed inside the switch is drawn from the next frame on. The spinner and the error
    // below it are shared by all steps.
    switch (state.step) {
    case SignInStep::EnterEmail: {
        sign_in_body("Sign in with your email address to reach this computer from anywhere \u2014 from your phone or another "
             "computer. It's free.");
        gap(12);
        const gui::Response field = gui::text_field(state.email, "you@example.com");
        // Read before the gap and the button, which would become ImGui's last item.
        const bool enter = enter_left(field);
        gap(8);
        const bool valid = address_valid(state, pending);
        // The button stands first in the `||` so that it is drawn even in the frame where Enter
        // was pressed. The final `&& valid` is there for Enter, which does not pass through the
        // disabled button.
        if ((centred_button(gui::primary_button("Continue"), valid) || enter) && valid) send_code_request(state, services);
        sign_in_note("We'll email you a 6-digit code. Free for 2 computers, for 1 year.");
        break;
    }
    case SignInStep::EnterCode: {
        sign_in_body("Enter the code we sent to " + sign_in_trimmed(state.email));
        gap(12);
        ImGui::PushFont(gui::app_font(24));
        const gui::Response field = gui::text_field(state.code, "123456");
        ImGui::PopFont();
        const bool enter = enter_left(field);
        gap(8);
        const bool valid = code_valid(state, pending);
        if ((centred_button(gui::primary_button("Confirm"), valid) || enter) && valid) {
            send_verify_code(state, false, identity, services);
        }
        code_sent_actions(state, pending, services);
        sign_in_note("Check the spam folder too. The code works for 10 minutes.");
        break;
    }
    case SignInStep::KeyFull: {
        framed("key full", FrameLook{kFullFill, kFullStroke, 10, 12, 12}, [&] {
            gui::label("Your key is already used on " + std::to_string(state.computers) + " computers.", gui::kBodySize,
                       gui::palette::text, gui::FontStyle::Strong, true);
            sign_in_note("Use it on this computer? Your other computers lose their place; when they come online they take "
                       "a free one again, so one of them may have to sign in again.");
        });
        gap(10);
        // This button stays enabled during a request; a click in that time is ignored here
        // instead.
        if (gui::show_button(gui::primary_button("Use it on this computer")).clicked && !pending) {
            send_verify_code(state, true, identity, services);
        }
        gap(4);
        if (gui::show_button(gui::muted_text("Cancel")).clicked) {
            state.step = SignInStep::EnterEmail;
            state.code.clear();
        }
        break;
    }
    case SignInStep::SignedIn:
        signed_in_message();
        gap(12);
        if (centred_button(gui::primary_button("Start"), true)) result.outcome = WelcomeOutcome::Finish;
        break;
    case SignInStep::EnterKey: {
        sign_in_body("Type the access key you got from the server's owner.");
        gap(12);
        gui::text_field(state.key, "QV-XXXXX-XXXXX-XXXXX-XXXXX-XXXXX");
        gap(8);
        // No request is sent for a typed key: it goes to the shell trimmed, and the card moves on
        // in the same frame.
        if (centred_button(gui::primary_button("Save"), key_valid(state))) {
            result.outcome = WelcomeOutcome::UseKey;
            result.key = sign_in_trimmed(state.key);
            state.step = SignInStep::SignedIn;
        }
        if (gui::show_button(gui::muted_text("Back to email sign-in")).clicked) state.step = SignInStep::EnterEmail;
        break;
    }
    }
    if (pending) {
        gap(6);
        spinner();
    }
    if (state.error) {
        gap(6);
        gui::label(*state.error, gui::kBodySize, gui::palette::red, gui::FontStyle::Regular, true);
    }
}

}  // namespace qv::app
