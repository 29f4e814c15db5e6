// A private Xvfb server for tests: started on a display number that Xvfb picks itself (-displayfd), so
// parallel test processes never collide, and stopped by pid with the test. -noreset keeps the server from
// resetting (and refusing connections for a moment) whenever its last client leaves between two tests.
#pragma once

#include "tests/platform/test_process.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace qv::test {

class XvfbServer {
public:
    explicit XvfbServer(const std::string& screen = "1920x1080x24") {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        SpawnOptions options;
        options.pass_fds = {{fds[1], 3}};
        process_ = ChildProcess::spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                                       options);
        close(fds[1]);
        std::string number;
        pollfd fd{fds[0], POLLIN, 0};
        while (number.find('\n') == std::string::npos && poll(&fd, 1, 20'000) > 0) {
            char buffer[32];
            ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
        display_ = ":" + number.substr(0, number.find('\n'));
    }

    const std::string& display() const { return display_; }
    void stop() { process_.stop(); }

    // One server for the whole test process, started on first use; DISPLAY then names it, so that programs
    // the test starts (xclip, xdotool) reach it too.
    static const std::string& shared_display() {
        static std::unique_ptr<XvfbServer> server = [] {
            auto s = std::make_unique<XvfbServer>();
            setenv("DISPLAY", s->display().c_str(), 1);
            return s;
        }();
        return server->display();
    }

private:
    ChildProcess process_;
    std::string display_;
};

}  // namespace qv::test
