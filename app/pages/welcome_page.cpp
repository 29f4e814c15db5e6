/*
 * Draws the first-run page from top to bottom in ImGui's immediate mode: a logo when there is one,
 * the title, the framed sign-in card and a centred row of ways past it. The caller owns the
 * sign-in state and the result, and both are passed by reference through the frame. Choosing the
 * access key changes the state's step, while skipping is reported through the result.
 */
#include "app/pages/welcome_page.hpp"

#include <imgui.h>

#include <cfloat>
#include <cmath>

#include "app/gui/look.hpp"
#include "app/pages/page_frames.hpp"

namespace qv::app {

namespace {

// Snaps an offset to the nearest 1/32: 10.51 becomes 336 / 32 = 10.5.
float welcome_round(float v) { return std::round(v * 32) / 32; }

float welcome_text_width(const std::string& text) {
    ImFont* font = gui::app_font(gui::kButtonSize);
    return font->CalcTextSizeA(gui::kButtonSize, FLT_MAX, 0, text.c_str()).x;
}

}  // namespace

void welcome_header(const std::optional<gui::Texture>& logo) {
    const float width = ImGui::GetContentRegionAvail().x;
    // Taken before the logo moves the cursor, so logo and title are centred from the same left
    // edge. With 400 available the logo is moved right by 168; with less than 64 it is not moved.
    const float x = ImGui::GetCursorPosX();
    if (logo) {
        ImGui::SetCursorPosX(x + welcome_round(std::max((width - 64) / 2, 0.0f)));
        ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(logo->id.value)), ImVec2(64, 64));
        gap(8);
    }
    const char* title = "Welcome to Quorvane";
    ImFont* font = gui::app_font(24, gui::FontStyle::Strong);
    const float w = font->CalcTextSizeA(24, FLT_MAX, 0, title).x;
    ImGui::SetCursorPosX(x + welcome_round(std::max((width - w) / 2, 0.0f)));
    gui::label(title, 24, gui::palette::text, gui::FontStyle::Strong);
}

void welcome_choices(SignInState& state, WelcomeResult& result) {
    // Read once, so the measured row and the drawn buttons agree even in the frame where a click
    // changes the step.
    const bool key_choice = state.step != SignInStep::EnterKey;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    float row = welcome_text_width("Skip for now") + 8 + spacing;
    if (key_choice) row += welcome_text_width("I have an access key") + 8 + spacing;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + welcome_round(std::max((ImGui::GetContentRegionAvail().x - row) / 2, 0.0f)));
    if (key_choice) {
        if (gui::show_button(gui::muted_text("I have an access key")).clicked) {
            state.step = SignInStep::EnterKey;
            state.error.reset();
        }
        ImGui::SameLine();
    }
    if (gui::show_button(gui::muted_text("Skip for now")).clicked) result.outcome = WelcomeOutcome::Finish;
    gui::hover_text("You can still connect to other computers. Sign in later from Home.");
}

void welcome_page(gui::UiContext& ui, const std::optional<gui::Texture>& logo, SignInState& state, bool pending,
                  WelcomeResult& result, const SignInIdentity& identity, const PageServices& services) {
    welcome_header(logo);
    gap(14);
    framed("sign in", card_look(), [&] { sign_in_card(ui, state, pending, result, identity, services); });
    gap(12);
    // Tested after the card has run on the same state, so a change of step made there counts in
    // this frame.
    if (state.step == SignInStep::KeyFull || state.step == SignInStep::SignedIn) return;
    welcome_choices(state, result);
}

}  // namespace qv::app
