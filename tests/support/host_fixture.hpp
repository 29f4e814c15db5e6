// A fixture for the host's sign-in tests: a private HOME, no sign-in variables, a host state of the
// test's own (status record, lock-out, device lists, session registry, password and its rotations,
// tickets, computer name, switch-back slot, uploads) started for the test and stopped at its end, and the
// status lines captured instead of printed.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/auth/auth.hpp"
#include "host/core/host_state.hpp"

namespace qv::testing {

class HostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-host-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        if (const char* h = std::getenv("HOME")) saved_home_ = h;
        setenv("HOME", home_.c_str(), 1);
        for (const char* v : kVars) unsetenv(v);
        start_state();
    }

    void TearDown() override {
        state_.reset();
        for (const char* v : kVars) unsetenv(v);
        if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

    // A fresh state in place of the test's own, as a new host run would start it.
    void restart_state() {
        state_.reset();
        start_state();
    }

    void start_state() {
        host::HostStateOptions options = state_options_;
        options.status_output = [this](std::string_view line) {
            std::lock_guard lock(lines_mutex_);
            lines_.emplace_back(line);
        };
        options.status_clock = [this] { return status_clock_ ? status_clock_() : std::chrono::system_clock::now(); };
        options.steady_clock = [this] { return steady_clock_ ? steady_clock_() : std::chrono::steady_clock::now(); };
        state_ = std::make_unique<host::HostState>(std::move(options));
        state_->start();
    }

    std::filesystem::path config_path(const std::string& name) const { return home_ / ".config/quorvane" / name; }

    void write_config(const std::string& name, const std::string& content) const {
        std::filesystem::create_directories(home_ / ".config/quorvane");
        std::filesystem::permissions(home_ / ".config/quorvane", std::filesystem::perms::owner_all);
        std::ofstream(config_path(name), std::ios::binary) << content;
    }

    std::optional<std::string> read_config(const std::string& name) const {
        std::ifstream in(config_path(name), std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(lines_mutex_);
        return lines_;
    }

    static constexpr const char* kVars[] = {"QUORVANE_PASS", "QV_EPHEMERAL_PASSWORD", "QV_NEW_PASSWORD", "USERPROFILE"};
    std::filesystem::path home_;
    std::optional<std::string> saved_home_;
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
    // Stamps the status events when set (before the test's first status line).
    std::function<std::chrono::system_clock::time_point()> status_clock_;
    // Ages the tickets and the uploads when set (before the test's first ticket or upload).
    std::function<std::chrono::steady_clock::time_point()> steady_clock_;
    // The rest of the state's options (set before SetUp; the status output and both clocks are the
    // fixture's own).
    host::HostStateOptions state_options_;
    std::unique_ptr<host::HostState> state_;
};

}  // namespace qv::testing
