// The person at the computer, scripted: a pipe stands in for the terminal's input, everything the console
// prints is kept, and the next answer is typed each time a question (text starting with the bell) appears.
// The host state's console is made with console_options().
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/approval/console_prompt.hpp"

namespace qv::testing {

class ScriptedOperator {
public:
    ScriptedOperator() = default;
    ScriptedOperator(const ScriptedOperator&) = delete;
    ScriptedOperator& operator=(const ScriptedOperator&) = delete;
    // Closed only now, once the console's reader thread can no longer be blocked in it (the host state that
    // owns the console has stopped it).
    ~ScriptedOperator() {
        if (read_end_ >= 0) ::close(read_end_);
    }

    void start() {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        read_end_ = fds[0];
        write_end_ = fds[1];
    }

    // A console that reads what this operator types and shows it the questions.
    host::ConsoleOptions console_options() {
        return host::ConsoleOptions{.input_fd = read_end_,
                                    .output = [this](std::string_view text) { on_output(text); }};
    }

    // The console's reader thread ends at the end of its input.
    void stop() { close_input(); }

    void type(const std::string& line) {
        ASSERT_EQ(::write(write_end_, line.data(), line.size()), ssize_t(line.size()));
    }

    void close_input() {
        if (write_end_ >= 0) ::close(write_end_);
        write_end_ = -1;
    }

    // Typed one per question printed.
    void answer_with(std::vector<std::string> answers) {
        std::lock_guard lock(mutex_);
        answers_ = std::move(answers);
    }

    std::string console() {
        std::lock_guard lock(mutex_);
        return console_;
    }

private:
    void on_output(std::string_view text) {
        std::string answer;
        {
            std::lock_guard lock(mutex_);
            console_.append(text);
            if (text.empty() || text[0] != '\a' || answers_.empty()) return;
            answer = answers_.front();
            answers_.erase(answers_.begin());
        }
        type(answer);
    }

    int read_end_ = -1;
    int write_end_ = -1;
    std::mutex mutex_;
    std::string console_;
    std::vector<std::string> answers_;
};

}  // namespace qv::testing
