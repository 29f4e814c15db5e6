// The e-mail sign-in card: an address, the 6-digit code the relay service mails, and the key it answers
// with; or a key typed by hand. Requests run on a thread of their own (free-key commands); the shell takes
// their answer once per frame and hands it to `apply_sign_in_answer`. What the card asks of the shell (use
// a key, leave the page) goes into the frame's `WelcomeResult`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/gui/ui_context.hpp"
#include "app/pages/relay_jobs.hpp"

namespace qv::app {

enum class SignInStep : std::uint8_t { EnterEmail = 0, EnterCode = 1, KeyFull = 2, SignedIn = 3, EnterKey = 4 };

struct SignInState {
    std::optional<RelayAnswerReceiver> request;
    bool verifying = false;
    SignInStep step = SignInStep::EnterEmail;
    std::uint64_t computers = 0;
    std::string email;
    std::string code;
    std::string key;
    std::optional<std::string> error;
};

// What one frame of the welcome asks the shell to do.
enum class WelcomeOutcome { Nothing, UseKey, Finish };
struct WelcomeResult {
    WelcomeOutcome outcome = WelcomeOutcome::Nothing;
    std::string key;
};

// This computer as the verification names it.
struct SignInIdentity {
    std::string id;
    std::string name = "computer";
};

inline constexpr std::chrono::milliseconds kSignInRepaint{200};

bool address_valid(const SignInState& state, bool pending);
bool code_valid(const SignInState& state, bool pending);
bool key_valid(const SignInState& state);

// The shell's poll: true while the request still waits (ask for a repaint then); an answer is applied.
bool poll_sign_in(SignInState& state, WelcomeResult& result);
void apply_sign_in_answer(SignInState& state, RelayAnswer answer, WelcomeResult& result);

common::Json code_request(const SignInState& state);
common::Json verify_request(const SignInState& state, const SignInIdentity& identity, bool reset);
// Replaces any pending request (its late answer is lost) and clears the error.
void start_sign_in_request(SignInState& state, common::Json request, bool verifying, const PageServices& services);
void send_code_request(SignInState& state, const PageServices& services);
void send_verify_code(SignInState& state, bool reset, const SignInIdentity& identity, const PageServices& services);

void sign_in_card(gui::UiContext& ui, SignInState& state, bool pending, WelcomeResult& result,
                  const SignInIdentity& identity, const PageServices& services);
void code_sent_actions(SignInState& state, bool pending, const PageServices& services);
void signed_in_message();

}  // namespace qv::app
