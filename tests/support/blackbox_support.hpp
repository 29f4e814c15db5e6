// Test support for driving the real quorvane_host program: a host process with a private HOME, free
// ports on 127.0.0.1 and its console captured, and a scripted desktop-app viewer built from the
// foundation's viewer half (frames, the client handshake and sealed messages).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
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

inline std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ffprobe's answer on the pictures written one after another to `path` as a raw H.264 stream, counting
// the pictures it decodes; `entries` are ffprobe's -show_entries. None when ffprobe is not installed.
inline std::optional<RunResult> probe_h264_stream(const std::vector<common::VideoFrame>& frames,
                                                  const std::filesystem::path& path, const std::string& entries) {
    const std::string ffprobe = find_program("ffprobe");
    if (ffprobe.empty()) return std::nullopt;
    {
        std::ofstream out(path, std::ios::binary);
        for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f.data.data()), f.data.size());
    }
    return run_program({ffprobe, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", entries,
                        "-of", "csv=p=0", path.string()});
}

// The variables every host of these tests runs with; a test adds or overrides its own.
struct HostEnv {
    std::vector<std::pair<std::string, std::optional<std::string>>> vars;

    void set(const std::string& name, std::optional<std::string> value) {
        for (auto& [n, v] : vars) {
            if (n == name) {
                v = std::move(value);
                return;
            }
        }
        vars.emplace_back(name, std::move(value));
    }
};

class HostProcess {
public:
    struct Options {
        std::vector<std::string> args;
        HostEnv env;
        bool stdin_pipe = false;  // answers are written with answer()
    };

    HostProcess(const std::filesystem::path& home, std::uint16_t native_port, std::uint16_t web_port, Options options) {
        HostEnv env;
        env.set("HOME", home.string());
        env.set("USERPROFILE", std::nullopt);
        env.set("QV_NATIVE_PORT", std::to_string(native_port));
        env.set("QV_HTTP_PORT", std::to_string(web_port));
        env.set("QV_NATIVE_BIND", std::nullopt);
        env.set("QV_WEB_BIND", std::nullopt);
        env.set("QV_LAN", "0");
        env.set("QV_TEST_PATTERN", "1");
        env.set("QV_TEST_TONE", "1");
        env.set("QV_INPUT_DRY", "1");
        env.set("NO_COLOR", "1");
        env.set("SPDLOG_LEVEL", std::nullopt);
        for (const char* v : {"QUORVANE_PASS", "QV_EPHEMERAL_PASSWORD", "QV_NEW_PASSWORD", "QUORVANE_AUTO_ACCEPT",
                              "QV_MAX_NATIVE_SESSIONS", "QV_RV_SERVER", "QV_RV_FP", "QV_WEB_URL", "QV_QUALITY",
                              "QV_FPS", "QV_MAX_WIDTH", "QV_BITRATE_BPS", "QUORVANE_DIR"}) {
            env.set(v, std::nullopt);
        }
        for (auto& [n, v] : options.env.vars) env.set(n, v);

        std::vector<std::unique_ptr<ScopedEnv>> scoped;
        for (auto& [n, v] : env.vars) scoped.push_back(std::make_unique<ScopedEnv>(n.c_str(), v));

        stderr_path_ = home / "host-stderr.txt";
        SpawnOptions spawn;
        spawn.capture_stdout = true;
        spawn.stderr_path = stderr_path_.string();
        int in[2] = {-1, -1};
        if (options.stdin_pipe) {
            if (pipe(in) != 0) throw std::runtime_error("pipe failed");
            spawn.pass_fds.emplace_back(in[0], 0);
            spawn.stdin_path = "";
        }
        std::vector<std::string> argv{QV_HOST_BINARY};
        argv.insert(argv.end(), options.args.begin(), options.args.end());
        child_ = ChildProcess::spawn(argv, spawn);
        if (options.stdin_pipe) {
            close(in[0]);
            stdin_fd_ = in[1];
        }
        reader_ = std::thread([this] { read_output(); });
    }

    ~HostProcess() {
        child_.stop();
        if (stdin_fd_ >= 0) close(stdin_fd_);
        if (reader_.joinable()) reader_.join();
    }

    // Waits for the text to appear on standard output; false after kPatience.
    bool wait_for(const std::string& text, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return occurrences(text) >= count || closed_; }) &&
               occurrences(text) >= count;
    }

    // Waits for the whole start-up banner: the host prints it line by line, and the video line and the empty
    // line after it come last.
    bool wait_for_banner() { return wait_for(" kbit/s)\n\n"); }

    std::size_t count(const std::string& text) {
        std::lock_guard lock(mutex_);
        return occurrences(text);
    }

    std::string output() {
        std::lock_guard lock(mutex_);
        return out_;
    }

    // Waits until standard output closes and the process ends; its exit status.
    int wait_exit() {
        if (!wait_until([&] { return !child_.running(); }, kPatience)) child_.stop(SIGKILL);
        const int status = child_.wait();
        if (reader_.joinable()) reader_.join();
        return status;
    }

    std::string error_output() const { return read_file(stderr_path_); }
    pid_t pid() const { return child_.pid(); }

    void answer(const std::string& line) {
        const std::string text = line + "\n";
        (void)!write(stdin_fd_, text.data(), text.size());
    }

    void stop() {
        child_.stop();
        if (reader_.joinable()) reader_.join();
    }

private:
    std::size_t occurrences(const std::string& text) const {
        std::size_t n = 0;
        for (auto pos = out_.find(text); pos != std::string::npos; pos = out_.find(text, pos + text.size())) ++n;
        return n;
    }

    void read_output() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(child_.stdout_fd(), buffer, sizeof buffer);
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                closed_ = true;
                changed_.notify_all();
                return;
            }
            out_.append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
    }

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
    explicit ScriptedViewer(std::uint16_t port) : socket_(io_) {
        boost::system::error_code ec;
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) throw std::runtime_error("connect failed: " + ec.message());
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        using namespace asio::experimental::awaitable_operators;
        auto guarded = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
            asio::steady_timer timer(co_await asio::this_coro::executor, kPatience);
            auto r = co_await (std::move(t) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (r.index() == 0) co_return std::move(std::get<0>(r));
            co_return std::nullopt;
        };
        auto fut = asio::co_spawn(io_, guarded(std::move(task)), asio::use_future);
        io_.restart();
        io_.run();
        auto out = fut.get();
        if (!out) throw std::runtime_error("the host did not answer in time");
        return std::move(*out);
    }

    common::Expected<common::Bytes> read_frame(std::size_t limit = 1024) {
        return run(common::read_blob(stream_, limit));
    }
    common::Expected<void> write_frame(const common::Bytes& body) { return run(common::write_blob(stream_, body)); }

    // The handshake with the password; the host's verdict as an error when it refuses.
    common::Expected<void> handshake(const std::string& password) {
        auto hello = read_frame();
        if (!hello) return std::move(hello).error();
        return finish_handshake(*hello, password);
    }

    common::Expected<void> finish_handshake(const common::Bytes& hello, const std::string& secret) {
        auto client = common::run_client_handshake(hello, secret);
        if (!client) return std::move(client).error();
        if (auto w = write_frame(client->reply); !w) return w;
        auto verdict = read_frame();
        if (!verdict) return std::move(verdict).error();
        auto proof = common::parse_handshake_result(*verdict);
        if (!proof) return std::move(proof).error();
        auto keys = common::verify_host_proof(client->host_proof_key.span(), client->transcript,
                                              std::move(client->keys), *proof);
        if (!keys) return std::move(keys).error();
        keys_.emplace(std::move(*keys));
        return {};
    }

    // The handshake as a trusted device: the device record first, then the device-mode hello.
    common::Expected<void> handshake_device(const std::string& token) {
        auto hello = read_frame();
        if (!hello) return std::move(hello).error();
        if (auto w = write_frame(common::make_device_record(token)); !w) return w;
        auto device_hello = read_frame();
        if (!device_hello) return std::move(device_hello).error();
        if (!common::parse_host_hello(*device_hello)) {
            auto refusal = common::parse_handshake_result(*device_hello);
            return refusal ? common::Error("unexpected verdict") : refusal.error();
        }
        return finish_handshake(*device_hello, token);
    }

    common::Expected<void> send(const common::WireMsg& msg) {
        return run(common::write_secure_message(stream_, keys_->send, msg));
    }
    common::Expected<common::WireMsg> receive() {
        return run(common::read_secure_message(stream_, keys_->receive, common::kMaxBlob));
    }

    // Login with the protocol version, then the "auth" message.
    common::Expected<void> login(const std::string& auth_json, std::uint32_t version = common::kProtocolVersion) {
        common::Login l;
        l.version = version;
        if (auto w = send(common::WireMsg{l}); !w) return w;
        return send(common::WireMsg{common::wire::Json{auth_json}});
    }

    // Whether the host closed the connection (a read ends with end of stream or an error).
    bool closed_by_host() {
        std::uint8_t byte;
        auto r = run(stream_.read_some(std::span(&byte, 1)));
        return static_cast<bool>(r.ec);
    }

    tcp::socket& socket() { return socket_; }
    // The session's keys after the handshake (the direct-path ciphers are taken from here).
    common::SessionKeys& keys() { return *keys_; }

private:
    asio::io_context io_;
    tcp::socket socket_;
    common::StreamRef<tcp::socket> stream_{socket_};
    std::optional<common::SessionKeys> keys_;
};

}  // namespace qv::testing
