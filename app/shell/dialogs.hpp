// What the app's dialogs show and what their buttons do: the host's questions (a connection, a relay
// server's certificate on first use, switching sides, showing or sharing screens, file access), closing the
// app, making a trusted device one's own, and the answer row and badge of the notices that came while the
// app was closed. The shell draws each inside the modal window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gui/look.hpp"
#include "app/gui/window.hpp"
#include "app/shell/app_host.hpp"
#include "app/shell/desktop_app.hpp"
#include "host/approval/pending.hpp"

namespace qv::app {

inline constexpr float kQuestionDialogWidth = 460;
inline constexpr float kCloseDialogWidth = 440;
inline constexpr float kOwnDeviceDialogWidth = 460;

// Whole seconds until the deadline, the fraction dropped; 0 once it has passed.
std::uint64_t seconds_left(Clock::time_point deadline, Clock::time_point now);

// One question as its dialog shows it.
struct QuestionLine {
    enum class Kind { Body, Hint, Detail, Mono } kind = Kind::Body;
    std::string text;
};
struct QuestionButton {
    gui::Button look;
    std::uint8_t value = 0;
    std::string hover;
};
struct QuestionLook {
    std::string glyph;
    gui::Rgba colour;
    std::string title;
    std::vector<QuestionLine> lines;
    host::AnswerKind answer_kind = host::AnswerKind::Approval;
    std::uint32_t bar_seconds = 0;  // 0: no countdown bar
    gui::Rgba bar_colour;
    std::vector<QuestionButton> right;  // the first is the rightmost
    std::vector<QuestionButton> left;
    std::string automatic_line;  // with "{}" for the seconds left; empty: none
};

QuestionLook question_look(const host::PendingQuestion& question);

// The answer row of a connection question: "Block" apart at the left when the asker can be blocked.
std::vector<QuestionButton> approval_dialog(const host::ApprovalQuestion& question);
std::vector<QuestionButton> block_option(bool can_block);

// Draws the question with its countdown; the answer pressed in this frame, if any.
std::optional<host::PendingAnswer> question_dialog(const QuestionLook& look, std::uint64_t secs_left);

// The first pending question in the modal window, answered through the host.
void pending_question_dialog(const host::PendingView& question, AppHost& host, Clock::time_point now);

// The close dialog: its texts for the session count and an open viewer, and its three answers.
void close_app_dialog(DesktopApp& app, gui::WindowCommands& window, std::size_t sessions);

// Marks a trusted device (by its id) as one's own; true when the device was found.
using MarkOwnDevice = std::function<bool(std::string_view id, bool own)>;
// The make-own-device dialog for `own_device_prompt`; closes it in every case.
void make_own_device_dialog(DesktopApp& app, const MarkOwnDevice& mark_own_device);

// The notices dialog's answer row and its badge.
enum class NoticesAnswer { None, OpenAccessKeys, Ok };
NoticesAnswer notices_answer_row();
struct DialogBadge {
    std::string glyph;
    gui::Rgba colour;
};
DialogBadge notices_badge(bool any_warning);

}  // namespace qv::app
