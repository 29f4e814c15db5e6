// The first-run welcome: a heading, the e-mail sign-in card and the two ways out ("I have an access key",
// "Skip for now"). The shell decides when it shows and carries out what a frame asked for.
#pragma once

#include <optional>

#include "app/gui/ui_context.hpp"
#include "app/pages/sign_in.hpp"

namespace qv::app {

void welcome_header(const std::optional<gui::Texture>& logo);
void welcome_choices(SignInState& state, WelcomeResult& result);
void welcome_page(gui::UiContext& ui, const std::optional<gui::Texture>& logo, SignInState& state, bool pending,
                  WelcomeResult& result, const SignInIdentity& identity, const PageServices& services);

}  // namespace qv::app
