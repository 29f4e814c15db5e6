// The operator's questions in the console host's terminal: may a viewer come in, may it use all
// folders, is a relay's certificate to be trusted. Each question rings the bell, waits a fixed time for
// one typed line and falls back to the safe answer. The console operator (operator.hpp) asks through
// these, in the current Console.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "host/approval/admission.hpp"
#include "host/approval/asker.hpp"
#include "host/lib/worker_thread.hpp"

namespace qv::host {

inline constexpr std::uint32_t kConsoleApprovalSeconds = 30;
inline constexpr std::uint32_t kConsoleFileAccessSeconds = 60;
inline constexpr std::uint32_t kConsoleCertificateSeconds = 120;

// Typed lines on their way from the reader thread to the questions.
struct ConsoleChannel;

// Where a console reads typed lines from and writes its text to, and a bound on every wait.
struct ConsoleOptions {
    int input_fd = 0;  // standard input
    // Takes the questions' console text; empty: standard output.
    std::function<void(std::string_view text)> output{};
    // Cuts every wait to this; empty: the full time limits.
    std::optional<std::chrono::milliseconds> wait_cap{};
};

// The terminal the console operator asks in: one reader thread, "qv-stdin", started by the first question,
// feeds typed lines to whichever question waits; one lock keeps questions from overlapping. One owner per
// running host (HostState makes it from its options and installs it); outside a run the process's own
// serves, on standard input and output. Its end stops the reader and waits for it.
class Console {
public:
    explicit Console(ConsoleOptions options = {});
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    ~Console();

    // Creates the answer channel and starts the reader once; later calls do nothing.
    common::Expected<void> start_reader();
    // Stops the reader and waits for it; typed lines not yet taken are dropped and the next question starts
    // a reader again.
    void stop_reader();
    // read_console_answer's and wake_console_questions' work.
    std::optional<std::string> read_answer(std::string_view question, std::uint32_t seconds,
                                           const std::atomic<bool>* abandon, const Asker* asker = nullptr);
    void wake();
    // Typed lines that no question has taken yet.
    std::size_t lines_waiting();

private:
    common::Expected<std::shared_ptr<ConsoleChannel>> answer_channel();
    void write(std::string_view text);

    const ConsoleOptions options_;
    std::mutex question_mutex_;  // one question at a time
    std::mutex channel_mutex_;   // held through a start and a stop of the reader
    std::shared_ptr<ConsoleChannel> channel_;
    WorkerThread reader_;
};

// Installs `console` (null: the process's own) and returns the owner it replaces.
std::shared_ptr<Console> install_console(std::shared_ptr<Console> console);
// The current owner (the installed one, else the process's own).
std::shared_ptr<Console> current_console();

// The current console's start_reader and stop_reader.
common::Expected<void> start_stdin_thread();
void stop_console_reader();

// Prints the question after the bell and waits up to `seconds` for one typed line; none after a
// time-out or when there is no terminal input (each with its console line).
// A set `abandon` (checked when the wait starts and whenever `wake_console_questions` is called) ends
// the wait at once with no answer and no line. When `asker` leaves, the question is withdrawn at once: not
// printed when it had not been yet, else ended with its own console line; a line typed for it is dropped
// rather than taken as the answer to the next question.
std::optional<std::string> read_console_answer(std::string_view question, std::uint32_t seconds,
                                               const std::atomic<bool>* abandon = nullptr,
                                               const Asker* asker = nullptr);
// Wakes the waiting question so that it looks at its `abandon` flag.
void wake_console_questions();

// A question whose `asker` left ends with its default (Deny, the shared folder only).
ApprovalDecision ask_connection_approval(const ApprovalQuestion& question, const std::atomic<bool>* abandon = nullptr,
                                         const Asker* asker = nullptr);
// True: the viewer may use every folder except system files; false: the shared folder only.
bool ask_file_access_console(std::string_view who, const std::atomic<bool>* abandon = nullptr,
                             const Asker* asker = nullptr);

// The status line of a question withdrawn because the viewer it was asked for has left.
std::string question_withdrawn_text(std::string_view who);
bool ask_trust_relay_certificate(std::string_view server, std::string_view fingerprint,
                                 const std::atomic<bool>* abandon = nullptr);

}  // namespace qv::host
