// A display connection whose monitors, screen pixels, pointer and windows a test sets directly.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <cstdlib>

#include "common/config.hpp"
#include "platform/display.hpp"
#include "tests/support/scoped_env.hpp"

namespace qv::testing {

class FakeDisplay : public platform::DisplayConnection {
public:
    std::vector<platform::Monitor> monitor_list;
    bool fail_monitors = false;
    bool fail_capture = false;
    int monitor_calls = 0;
    // The virtual screen: every pixel of it is `fill`, except where a paint says otherwise.
    std::uint8_t fill[4] = {10, 20, 30, 255};
    std::optional<platform::Point> cursor;
    std::vector<platform::WindowInfo> window_list;

    common::Expected<std::vector<platform::Monitor>> monitors() override {
        ++monitor_calls;
        if (fail_monitors) return common::Error("no server");
        return monitor_list;
    }
    common::Expected<void> capture(const platform::Monitor& monitor, std::span<std::uint8_t> rgba) override {
        if (fail_capture) return common::Error("grab refused");
        for (std::size_t i = 0; i + 4 <= std::size_t{monitor.width} * monitor.height * 4; i += 4) {
            std::memcpy(&rgba[i], fill, 4);
        }
        return {};
    }
    common::Expected<platform::Point> cursor_position() override {
        if (!cursor) return common::Error("no pointer");
        return *cursor;
    }
    common::Expected<std::vector<platform::WindowInfo>> windows() override { return window_list; }
    common::Expected<void> set_excluded_from_capture(std::uint64_t, bool) override { return {}; }
};

// HOME (and so the configuration folder) in a fresh temporary folder for the test's life.
class TempHome {
public:
    TempHome() {
        char pattern[] = "/tmp/qv-host-test-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        const char* old = std::getenv("HOME");
        if (old != nullptr) old_ = old;
        ::setenv("HOME", dir_.c_str(), 1);
    }
    ~TempHome() {
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    void save(const common::HostSettings& settings) { (void)common::save_host_settings(settings); }

private:
    std::string dir_;
    std::optional<std::string> old_;
};

}  // namespace qv::testing
