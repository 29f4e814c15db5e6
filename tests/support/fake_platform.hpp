// Recording stand-ins for the desktop-integration interfaces of platform/: each keeps what it was asked to do
// and answers as the test sets it up.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/capture_hider.hpp"
#include "platform/openers.hpp"
#include "platform/programs.hpp"
#include "platform/restart.hpp"

namespace qv::testing {

// Runs nothing: records each argv run (answered with `answer`) or started, and fails with "cannot start
// {argv[0]}" for a program listed in `missing`.
class RecordingPrograms final : public platform::ProgramRunner {
public:
    common::Expected<platform::ProgramRun> run(const std::vector<std::string>& argv) override {
        std::lock_guard lock(mutex_);
        runs_.push_back(argv);
        if (!argv.empty()) {
            for (const std::string& name : missing) {
                if (argv[0] == name) return common::Error("cannot start " + name);
            }
        }
        return answer;
    }
    common::Expected<void> start(const std::vector<std::string>& argv, bool) override {
        std::lock_guard lock(mutex_);
        starts_.push_back(argv);
        if (!argv.empty()) {
            for (const std::string& name : missing) {
                if (argv[0] == name) return common::Error("cannot start " + name);
            }
        }
        return {};
    }
    std::vector<std::vector<std::string>> runs() const {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    std::vector<std::vector<std::string>> starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }

    platform::ProgramRun answer;
    std::vector<std::string> missing;

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> runs_;
    std::vector<std::vector<std::string>> starts_;
};

class RecordingAutostart final : public platform::AutostartStore {
public:
    bool query() override { return on; }
    common::Expected<void> add() override {
        calls.push_back("add");
        if (fail) return common::Error(*fail);
        on = true;
        return {};
    }
    common::Expected<void> remove() override {
        calls.push_back("remove");
        if (fail) return common::Error(*fail);
        on = false;
        return {};
    }

    bool on = false;
    std::optional<std::string> fail;
    std::vector<std::string> calls;
};

// Keeps the refusal of the real opener, so a caller that offers other addresses is caught.
class RecordingUrlOpener final : public platform::UrlOpener {
public:
    common::Expected<void> open_url(std::string_view address) override {
        if (!platform::openable_address(address)) return common::Error("only web and mail addresses are opened");
        opened.emplace_back(address);
        return {};
    }
    std::vector<std::string> opened;
};

class RecordingFolderOpener final : public platform::FolderOpener {
public:
    common::Expected<void> open_folder(const std::filesystem::path& folder) override {
        opened.push_back(folder);
        return {};
    }
    std::vector<std::filesystem::path> opened;
};

class RecordingRestarter final : public platform::SelfRestarter {
public:
    common::Expected<void> restart_self() override {
        ++restarts;
        if (fail) return common::Error(*fail);
        return {};
    }
    int restarts = 0;
    std::optional<std::string> fail;
};

// Records each wanted state; fails every call while `fail` holds a text.
class RecordingCaptureHider final : public platform::CaptureHider {
public:
    common::Expected<void> set_hidden(bool hidden) override {
        calls.push_back(hidden);
        if (fail) return common::Error(*fail);
        return {};
    }
    std::vector<bool> calls;
    std::optional<std::string> fail;
};

}  // namespace qv::testing
