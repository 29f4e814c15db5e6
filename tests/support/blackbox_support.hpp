// Test support for driving the real quorvane_host program: a host process with a private HOME, free
// ports on 127.0.0.1 and its console captured, and a scripted desktop-app viewer built from the
// foundation's viewer half (frames, the client handshake and sealed messages). The bodies live in
// blackbox_support.cpp, compiled once for every test program.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/e2e.hpp"
#include "common/frames.hpp"
#include "common/wire.hpp"
#include "tests/support/test_process.hpp"

namespace qv::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Long enough never to matter on a slow machine; only there so that a broken host fails a test
// instead of hanging it.
inline constexpr auto kPatience = std::chrono::seconds(60);

std::uint16_t free_port();

std::string read_file(const std::filesystem::path& p);

// ffprobe's answer on the pictures written one after another to `path` as a raw H.264 stream, counting
// the pictures it decodes; `entries` are ffprobe's -show_entries. None when ffprobe is not installed.
std::optional<RunResult> probe_h264_stream(const std::vector<common::VideoFrame>& frames,
                                           const std::filesystem::path& path, const std::string& entries);

// The variables every host of these tests runs with; a test adds or overrides its own.
struct HostEnv {
    std::vector<std::pair<std::string, std::optional<std::string>>> vars;

    void set(const std::string& name, std::optional<std::string> value);
};

class HostProcess {
public:
    struct Options {
        std::vector<std::string> args;
        HostEnv env;
        bool stdin_pipe = false;  // answers are written with answer()
    };

#ifdef QV_HOST_BINARY
    // The program comes from the test program's build, so that this library is built once for all of them.
    HostProcess(const std::filesystem::path& home, std::uint16_t native_port, std::uint16_t web_port, Options options)
        : HostProcess(QV_HOST_BINARY, home, native_port, web_port, std::move(options)) {}
#endif
    HostProcess(const std::string& program, const std::filesystem::path& home, std::uint16_t native_port,
                std::uint16_t web_port, Options options);
    ~HostProcess();

    // Waits for the text to appear on standard output; false after kPatience.
    bool wait_for(const std::string& text, std::size_t count = 1);

    // Waits for the whole start-up banner: the host prints it line by line, and the video line and the empty
    // line after it come last.
    bool wait_for_banner() { return wait_for(" kbit/s)\n\n"); }

    std::size_t count(const std::string& text);
    std::string output();

    // Waits until standard output closes and the process ends; its exit status.
    int wait_exit();

    std::string error_output() const { return read_file(stderr_path_); }
    pid_t pid() const { return child_.pid(); }

    void answer(const std::string& line);
    void stop();

private:
    std::size_t occurrences(const std::string& text) const;
    void read_output();

    ChildProcess child_;
    std::filesystem::path stderr_path_;
    int stdin_fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    bool closed_ = false;
};

// A desktop-app viewer driven step by step from a test.
class ScriptedViewer {
public:
    explicit ScriptedViewer(std::uint16_t port);

    common::Expected<common::Bytes> read_frame(std::size_t limit = 1024);
    common::Expected<void> write_frame(const common::Bytes& body);

    // The handshake with the password; the host's verdict as an error when it refuses.
    common::Expected<void> handshake(const std::string& password);
    common::Expected<void> finish_handshake(const common::Bytes& hello, const std::string& secret);

    // The handshake as a trusted device: the device record first, then the device-mode hello.
    common::Expected<void> handshake_device(const std::string& token);

    common::Expected<void> send(const common::WireMsg& msg);
    common::Expected<common::WireMsg> receive();

    // Login with the protocol version, then the "auth" message.
    common::Expected<void> login(const std::string& auth_json, std::uint32_t version = common::kProtocolVersion);

    // Whether the host closed the connection (a read ends with end of stream or an error).
    bool closed_by_host();

    tcp::socket& socket() { return socket_; }
    // The session's keys after the handshake (the direct-path ciphers are taken from here).
    common::SessionKeys& keys() { return *keys_; }

private:
    // Runs `task` on the viewer's own context, bounded by kPatience; throws when the host does not answer.
    template <class T>
    T run(asio::awaitable<T> task);

    asio::io_context io_;
    tcp::socket socket_;
    common::StreamRef<tcp::socket> stream_{socket_};
    std::optional<common::SessionKeys> keys_;
};

}  // namespace qv::testing
