// The operator's questions in the console host's terminal: may a viewer come in, may it use all
// folders, is a relay's certificate to be trusted. Each question rings the bell, waits a fixed time for
// one typed line and falls back to the safe answer. One reader thread, "qv-stdin", feeds typed lines
// to whichever question waits; one console lock keeps questions from overlapping. The console operator
// (operator.hpp) asks through these.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "host/approval/admission.hpp"

namespace qv::host {

inline constexpr std::uint32_t kConsoleApprovalSeconds = 30;
inline constexpr std::uint32_t kConsoleFileAccessSeconds = 60;
inline constexpr std::uint32_t kConsoleCertificateSeconds = 120;

// Creates the answer channel and starts "qv-stdin" once; later calls do nothing.
common::Expected<void> start_stdin_thread();
// Stops the reader and waits for it; typed lines not yet taken are dropped and the next question starts
// a reader again.
void stop_console_reader();

// Prints the question after the bell and waits up to `seconds` for one typed line; none after a
// time-out or when there is no terminal input (each with its console line).
// A set `abandon` (checked when the wait starts and whenever `wake_console_questions` is called) ends
// the wait at once with no answer and no line.
std::optional<std::string> read_console_answer(std::string_view question, std::uint32_t seconds,
                                               const std::atomic<bool>* abandon = nullptr);
// Wakes the waiting question so that it looks at its `abandon` flag.
void wake_console_questions();

ApprovalDecision ask_connection_approval(const ApprovalQuestion& question, const std::atomic<bool>* abandon = nullptr);
// True: the viewer may use every folder except system files; false: the shared folder only.
bool ask_file_access_console(std::string_view who, const std::atomic<bool>* abandon = nullptr);
bool ask_trust_relay_certificate(std::string_view server, std::string_view fingerprint,
                                 const std::atomic<bool>* abandon = nullptr);

// Test seams. The next reader thread reads this file descriptor (the current channel is let go; its
// thread ends at the end of its input). Questions' console text goes to `out` (empty restores
// standard output). Waits are cut to `cap` (empty restores the full time limits).
void set_console_input_for_tests(int fd);
void set_console_output_for_tests(std::function<void(std::string_view text)> out);
void set_console_wait_cap_for_tests(std::optional<std::chrono::milliseconds> cap);
// Waits until the current reader thread has ended (its input must end first); returns at once when no
// question started one.
void wait_for_console_reader_for_tests();
// Typed lines waiting in the channel.
std::size_t console_lines_waiting_for_tests();

}  // namespace qv::host
