// A private PulseAudio daemon for tests, with one null sink "qv_sink" as the default output, in temporary
// folders; PULSE_SERVER and HOME point at it while the object lives.
#pragma once

#include "tests/support/test_process.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

namespace qv::testing {

class PulseServer {
public:
    // `sink_format` is the null sink's sample format in PulseAudio's naming (s16le, float32le, s24le, ...).
    explicit PulseServer(const std::string& sink_format = "s16le")
        : home_(dir_.path() / "home"),
          runtime_(dir_.path() / "runtime"),
          socket_(dir_.path() / "native"),
          home_env_("HOME", home_.string()),
          server_env_("PULSE_SERVER", "unix:" + socket_.string()) {
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(runtime_);
        SpawnOptions options;
        options.stderr_path = (dir_.path() / "pulseaudio.log").string();
        options.extra_env = {"XDG_RUNTIME_DIR=" + runtime_.string(), "HOME=" + home_.string()};
        process_ = ChildProcess::spawn(
            {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr",
             "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string(), "-L",
             "module-null-sink sink_name=qv_sink rate=48000 channels=2 format=" + sink_format},
            options);
        // Generous: sixteen tests at once on a loaded machine may each start a daemon.
        if (!wait_until([&] { return accepts() || !process_.running(); }, std::chrono::seconds(60)) || !accepts()) {
            throw std::runtime_error("pulseaudio did not start; its log:\n" + log());
        }
    }

    std::string server() const { return "unix:" + socket_.string(); }
    // What the daemon wrote to its standard error, for failure messages.
    std::string log() const {
        std::ifstream in(dir_.path() / "pulseaudio.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Kills the daemon at once, as a crash would.
    void kill_now() { process_.stop(SIGKILL); }

private:
    bool accepts() const {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return ok;
    }

    TempDir dir_;
    std::filesystem::path home_, runtime_, socket_;
    ScopedEnv home_env_;
    ScopedEnv server_env_;
    ChildProcess process_;
};

}  // namespace qv::testing
